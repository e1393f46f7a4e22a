// The reduced DNG decode (a coarse RGB grid without demosaicing) of the AI path's partial open:
// the lossy-JPEG tiles of a DNG averaged into a grid at a requested long edge, and its small
// operations (the sample positions spread over a range, the averaging of summed grid cells with
// their holes filled from neighbours).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "trevanoke/base/byte_reader.h"
#include "trevanoke/raw/containers/dng.h"
#include "trevanoke/raw/raw_error.h"
#include "trevanoke/raw/raw_types.h"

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

// Reads [offset, offset + length) of the open file (every byte of it, or nothing when the read
// fails); the view stays valid while the decode runs.
using DngRangeReader =
    std::function<std::optional<base::ByteView>(uint64_t offset, uint32_t length)>;

// The reduced image: a RawInfo whose sensor and visible area are the grid (crops scaled to it,
// no colour filter), and its pixels, red, green and blue per pixel in row order, each on the
// scale of 0 (black) to 1 (white) before white balance.
struct DngReducedImage {
  RawInfo info;
  std::vector<float> pixels;
  uint32_t width = 0;
  uint32_t height = 0;
};

// The reduced decode of a DNG whose image is made of lossy JPEG tiles (compression 34892): the
// linear-raw preview `metadata` when given (dng_metadata), else the raw image of `info`. The grid
// has the visible area's aspect and a long side of min(long edge, the visible long side); of
// the tiles over the visible area, dng_sample_positions picks at most one per grid column and
// per grid row, and each picked tile's samples (linearised, black-subtracted, scaled by the white
// level) are summed into the cells they fall in; dng_grid_average (three samples) or
// dng_grid_average_per_channel (a colour filter array) gives the grid, cells no picked tile
// reached taking their neighbours' values. Nothing when the image is not of lossy tiles, the
// long edge is above 4096 or a read fails; Corrupt "{} bytes at {} past the end of the file" for
// a tile outside the file's size, TooLarge "DNG tile {} of {} samples from {} bytes" for a tile
// size its bytes could not hold (checked before the tile buffer is allocated), Cancelled, or a
// tile decoder's error.
RawResult<std::optional<DngReducedImage>> decode_dng_tiles(
    const RawInfo& info, const std::optional<DngPreviewLayout>& metadata,
    const DngRangeReader& read, uint64_t file_size, uint32_t long_edge, const CancelFlag* cancel);

}  // namespace trevanoke::raw
