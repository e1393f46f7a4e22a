// The visit_fields members of a record whose fields are declared once, as descriptors, in its
// `template <class Self, class V> static void visit_fields_of(Self& self, V& v)`.
#pragma once

#include "trevanoke/base/json_fields.h"

namespace trevanoke::model {
// Records declare their fields as v(field("key", self.x).range(..).panel(..)...).
using base::json::field;
}  // namespace trevanoke::model
