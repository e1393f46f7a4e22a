// The small operations of the reduced DNG decode (a coarse RGB grid without demosaicing): the
// sample positions spread over a range, and the averaging of summed grid cells with their holes
// filled from neighbours.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace trevanoke::raw {

// Up to `count` indices of [begin, end), spread evenly: every index when the range holds no
// more than max(count, 1); the middle one for a count of 1; else the first, the last and the
// others rounded to the nearest index between them.
std::vector<uint64_t> dng_sample_positions(uint64_t begin, uint64_t end, uint64_t count);

// A grid of width × height cells in row order, each red, green and blue.
struct DngGrid {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<std::array<float, 3>> cells;
};

// Averages cells of summed samples (3 per cell) that share one count per cell (a negative mean
// becomes 0); cells without samples take their neighbours' values (see the fill below), and a
// grid without any stays 0. Sums or counts shorter than the grid count as 0 for what is missing.
DngGrid dng_grid_average(std::span<const float> sums, std::span<const uint32_t> counts,
                         uint32_t width, uint32_t height);
// The same with a count per channel (3 per cell): a cell is known only when all three are.
DngGrid dng_grid_average_per_channel(std::span<const float> sums, std::span<const uint32_t> counts,
                                     uint32_t width, uint32_t height);

}  // namespace trevanoke::raw
