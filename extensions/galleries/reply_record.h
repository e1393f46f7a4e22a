// The field list that gives a reply record of the gallery client its JSON form in the
// application's command table: the record's shape (its name; fields required, unknown keys
// ignored) and visit_fields over its one list of field descriptors in
//   template <class Self, class V> static void visit_fields_of(Self& self, V& v)
#pragma once

#include "trevanoke/base/json_fields.h"

#define PELQUORA_GALLERY_REPLY(Name)                                \
  static constexpr ::trevanoke::base::json::RecordShape json_shape{ \
      #Name, ::trevanoke::base::json::UnknownKeys::kIgnore,         \
      ::trevanoke::base::json::Presence::kRequired};                \
  TREVANOKE_FIELD_VISITORS
