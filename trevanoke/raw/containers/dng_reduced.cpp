#include "trevanoke/raw/containers/dng_reduced.h"

#include <algorithm>

namespace trevanoke::raw {

namespace {

// Fills the cells without samples: forward from the left and from above, then backward from the
// right and from below, so that every cell is filled when any was known.
void fill_holes(DngGrid& grid, std::vector<uint8_t>& valid) {
  const uint64_t w = grid.width, h = grid.height;
  if (w == 0 || h == 0) return;
  auto at = [&](uint64_t x, uint64_t y) { return y * w + x; };
  auto take = [&](uint64_t to, uint64_t from) {
    grid.cells[to] = grid.cells[from];
    valid[to] = 1;
  };
  for (uint64_t x = 1; x < w; ++x) {
    if (!valid[at(x, 0)] && valid[at(x - 1, 0)]) take(at(x, 0), at(x - 1, 0));
  }
  for (uint64_t y = 1; y < h; ++y) {
    if (!valid[at(0, y)] && valid[at(0, y - 1)]) take(at(0, y), at(0, y - 1));
    for (uint64_t x = 1; x < w; ++x) {
      if (valid[at(x, y)]) continue;
      if (valid[at(x - 1, y)]) {
        take(at(x, y), at(x - 1, y));
      } else if (valid[at(x, y - 1)]) {
        take(at(x, y), at(x, y - 1));
      }
    }
  }
  for (uint64_t j = w - 1; j >= 1; --j) {
    if (!valid[at(j - 1, h - 1)] && valid[at(j, h - 1)]) take(at(j - 1, h - 1), at(j, h - 1));
  }
  for (uint64_t y = h - 1; y-- > 0;) {
    for (uint64_t x = w; x-- > 0;) {
      if (valid[at(x, y)]) continue;
      if (x + 1 < w && valid[at(x + 1, y)]) {
        take(at(x, y), at(x + 1, y));
      } else if (valid[at(x, y + 1)]) {
        take(at(x, y), at(x, y + 1));
      }
    }
  }
}

template <class Mean>
DngGrid average(std::span<const float> sums, uint32_t width, uint32_t height, Mean&& mean) {
  DngGrid grid;
  grid.width = width;
  grid.height = height;
  const uint64_t n = uint64_t{width} * height;
  grid.cells.assign(n, {0.0f, 0.0f, 0.0f});
  std::vector<uint8_t> valid(n, 0);
  for (uint64_t i = 0; i < n; ++i) {
    std::array<float, 3> sum{};
    for (uint64_t c = 0; c < 3; ++c) sum[c] = 3 * i + c < sums.size() ? sums[3 * i + c] : 0.0f;
    valid[i] = mean(i, sum, grid.cells[i]) ? 1 : 0;
  }
  fill_holes(grid, valid);
  return grid;
}

}  // namespace

std::vector<uint64_t> dng_sample_positions(uint64_t begin, uint64_t end, uint64_t count) {
  std::vector<uint64_t> out;
  if (end <= begin) return out;
  const uint64_t n = end - begin;
  if (n <= std::max<uint64_t>(count, 1)) {
    out.reserve(n);
    for (uint64_t i = begin; i < end; ++i) out.push_back(i);
    return out;
  }
  if (count <= 1) return {begin + n / 2};
  out.reserve(count);
  // In 128 bits: i × (n − 1) may pass 64 bits for a range that large.
  for (uint64_t i = 0; i < count; ++i) {
    const unsigned __int128 at =
        (static_cast<unsigned __int128>(i) * (n - 1) + (count - 1) / 2) / (count - 1);
    out.push_back(begin + static_cast<uint64_t>(at));
  }
  return out;
}

DngGrid dng_grid_average(std::span<const float> sums, std::span<const uint32_t> counts,
                         uint32_t width, uint32_t height) {
  return average(sums, width, height,
                 [&](uint64_t i, const std::array<float, 3>& sum, std::array<float, 3>& cell) {
                   const uint32_t k = i < counts.size() ? counts[i] : 0;
                   if (k == 0) return false;
                   const float inverse = 1.0f / static_cast<float>(k);
                   for (int c = 0; c < 3; ++c) cell[c] = std::max(sum[c] * inverse, 0.0f);
                   return true;
                 });
}

DngGrid dng_grid_average_per_channel(std::span<const float> sums, std::span<const uint32_t> counts,
                                     uint32_t width, uint32_t height) {
  return average(sums, width, height,
                 [&](uint64_t i, const std::array<float, 3>& sum, std::array<float, 3>& cell) {
                   bool all = true;
                   for (uint64_t c = 0; c < 3; ++c) {
                     const uint32_t k = 3 * i + c < counts.size() ? counts[3 * i + c] : 0;
                     if (k == 0) {
                       all = false;
                       continue;
                     }
                     cell[c] = std::max(sum[c] / static_cast<float>(k), 0.0f);
                   }
                   return all;
                 });
}

}  // namespace trevanoke::raw
