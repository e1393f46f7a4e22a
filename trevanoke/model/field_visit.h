// The visit_fields members of a record whose fields are listed once, in its
// `template <class Self, class V> static void visit_fields_of(Self& self, V& v)`.
#pragma once

// Declares visit_fields(v) on a mutable and on a const record; both call v("key", field) for
// every field through the one list in visit_fields_of.
#define TREVANOKE_FIELD_VISITORS   \
  template <class V>               \
  void visit_fields(V&& v) {       \
    visit_fields_of(*this, v);     \
  }                                \
  template <class V>               \
  void visit_fields(V&& v) const { \
    visit_fields_of(*this, v);     \
  }
