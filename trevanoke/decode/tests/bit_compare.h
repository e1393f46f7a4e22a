// A comparison of the decode tests: two developed images' rows, to the last bit.
#pragma once

#include <cstddef>
#include <cstring>

#include "trevanoke/base/image.h"

namespace trevanoke::decode {

// How many rows of the three planes of `a` differ from those of `b` in any bit; both images of
// one size.
inline std::size_t rows_unlike(base::ImageView3<const float> a, base::ImageView3<const float> b) {
  std::size_t differ = 0;
  for (std::size_t c = 0; c < 3; ++c) {
    for (std::size_t y = 0; y < a.height(); ++y) {
      differ += std::memcmp(a.row(c, y), b.row(c, y), a.width() * sizeof(float)) != 0;
    }
  }
  return differ;
}

}  // namespace trevanoke::decode
