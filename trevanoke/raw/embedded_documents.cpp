// The camera documents' text, assembled into the library from data/camera_facts (the paths
// come from the build as TREVANOKE_CAMERA_FACTS_PATH and TREVANOKE_CAMERA_MATRICES_PATH).
#include <string_view>

#include "trevanoke/raw/facts.h"

// The outer macro lets its argument expand before the inner one applies #. With a single level,
// .incbin would get the macro's name as text and not the path it stands for.
#define TREVANOKE_STR_INNER(x) #x
#define TREVANOKE_STR(x) TREVANOKE_STR_INNER(x)

// Each document lies between a begin and an end label, so its length needs no separate count. The
// zero byte comes after the end label and is not part of the text.
__asm__(
    ".section .rodata\n"
    ".global trevanoke_camera_facts_begin\n"
    ".global trevanoke_camera_facts_end\n"
    ".global trevanoke_camera_matrices_begin\n"
    ".global trevanoke_camera_matrices_end\n"
    ".hidden trevanoke_camera_facts_begin\n"
    ".hidden trevanoke_camera_facts_end\n"
    ".hidden trevanoke_camera_matrices_begin\n"
    ".hidden trevanoke_camera_matrices_end\n"
    ".balign 16\n"
    "trevanoke_camera_facts_begin:\n"
    ".incbin \"" TREVANOKE_STR(TREVANOKE_CAMERA_FACTS_PATH) "\"\n"
    "trevanoke_camera_facts_end:\n"
    ".byte 0\n"
    ".balign 16\n"
    "trevanoke_camera_matrices_begin:\n"
    ".incbin \"" TREVANOKE_STR(TREVANOKE_CAMERA_MATRICES_PATH) "\"\n"
    "trevanoke_camera_matrices_end:\n"
    ".byte 0\n"
    ".previous\n");

extern "C" {
// Declared as arrays because the label's address is the text itself; a pointer would take the
// document's first bytes for an address.
extern const char trevanoke_camera_facts_begin[];
extern const char trevanoke_camera_facts_end[];
extern const char trevanoke_camera_matrices_begin[];
extern const char trevanoke_camera_matrices_end[];
}

namespace trevanoke::raw {

std::string_view embedded_camera_facts_text() {
  return {trevanoke_camera_facts_begin,
          static_cast<std::size_t>(trevanoke_camera_facts_end - trevanoke_camera_facts_begin)};
}

std::string_view embedded_camera_matrices_text() {
  return {
      trevanoke_camera_matrices_begin,
      static_cast<std::size_t>(trevanoke_camera_matrices_end - trevanoke_camera_matrices_begin)};
}

}  // namespace trevanoke::raw
