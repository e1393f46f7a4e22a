// The separable Lanczos3 resize tables of the GPU finishers: one entry a destination pixel
// holding its first source index, its tap count and its normalised weights.
#pragma once

#include <cstdint>
#include <vector>

namespace trevanoke::engine {

struct Lanczos3Table {
  std::uint32_t stride = 0;
  // destination length × stride floats: first, count (exact integers as floats), the count
  // weights, zeros to the end of the entry.
  std::vector<float> table;
};

// `lanczos3_weights` from a source length to a destination length (both above 0), in single
// precision: the taps and weights of the CPU resize, stride ⌈2·3·max(a/n, 1)⌉ + 3.
Lanczos3Table lanczos3_weights(std::uint32_t source, std::uint32_t destination);

}  // namespace trevanoke::engine
