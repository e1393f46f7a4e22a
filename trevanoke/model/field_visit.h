// The visit_fields members of a record whose fields are declared once, as descriptors, in its
// `template <class Self, class V> static void visit_fields_of(Self& self, V& v)`.
#pragma once

#include "trevanoke/base/json_fields.h"

namespace trevanoke::model {
// Records declare their fields as v(field("key", self.x).range(..).panel(..)...).
using base::json::field;
}  // namespace trevanoke::model

// Declares visit_fields(v) on a mutable and on a const record; both call v("key", field) for
// every field through the one list in visit_fields_of.
#define TREVANOKE_FIELD_VISITORS                                                                  \
  template <class V>                                                                              \
  void visit_fields(V&& v) {                                                                      \
    ::trevanoke::base::json::visit_descriptors(*this, [&](const auto& d) { v(d.key, d.ref()); }); \
  }                                                                                               \
  template <class V>                                                                              \
  void visit_fields(V&& v) const {                                                                \
    ::trevanoke::base::json::visit_descriptors(*this, [&](const auto& d) { v(d.key, d.ref()); }); \
  }
