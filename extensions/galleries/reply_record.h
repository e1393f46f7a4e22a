// The field list that gives a reply record of the gallery client its JSON form in the
// application's command table: the record's name and visit_fields over its one
//   template <class Self, class V> static void visit_fields_of(Self& self, V& v)
#pragma once

#include <string_view>

#define PELQUORA_GALLERY_REPLY(Name)                     \
  static constexpr std::string_view kRecordName = #Name; \
  template <class V>                                     \
  void visit_fields(V&& v) {                             \
    visit_fields_of(*this, v);                           \
  }                                                      \
  template <class V>                                     \
  void visit_fields(V&& v) const {                       \
    visit_fields_of(*this, v);                           \
  }
