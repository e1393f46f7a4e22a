// The fuzz targets' check that a decoder which promises to write every sample of its output did:
// it decodes twice, into planes filled with two different values, and stops the run when a
// sample holds the fill value both times (a decoded sample cannot match both).
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "trevanoke/base/image.h"

namespace trevanoke::raw::fuzz {

// decode(PlaneView<uint16_t>) -> bool (true on success). The check applies when both runs succeed.
template <class Decode>
void expect_every_sample_written(std::size_t width, std::size_t height, const char* what,
                                 const Decode& decode) {
  constexpr uint16_t kFill[2] = {0xA5A5, 0x5A5A};
  auto a = base::Plane<uint16_t>::filled(width, height, kFill[0]);
  auto b = base::Plane<uint16_t>::filled(width, height, kFill[1]);
  if (!a || !b) return;
  if (!decode(a->view()) || !decode(b->view())) return;
  for (std::size_t y = 0; y < height; ++y) {
    for (std::size_t x = 0; x < width; ++x) {
      if ((*a)(x, y) == kFill[0] && (*b)(x, y) == kFill[1]) {
        std::fprintf(stderr, "%s left sample (%zu, %zu) of %zu x %zu unwritten\n", what, x, y,
                     width, height);
        std::abort();
      }
    }
  }
}

}  // namespace trevanoke::raw::fuzz
