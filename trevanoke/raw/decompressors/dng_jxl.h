// JPEG XL tiles of DNG files (compression 52546), decoded through libjxl with the structure and
// colour checks a DNG tile must pass, and the primaries matrix the colour check builds on.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "trevanoke/base/byte_reader.h"
#include "trevanoke/raw/raw_types.h"

namespace trevanoke::raw {

// A decoded tile: width × height × samples per pixel f32 values in row order, channels of a
// pixel interleaved, on the raw data's scale (integer images 0 .. 2^bits − 1).
struct DngJxlTile {
  std::vector<float> samples;
  uint64_t width = 0;
  uint64_t height = 0;
};

// The decoder's allocation limit for a tile: 64 bytes per tile sample, never below 16 MiB; a
// sample count whose product overflows gets the floor, the smallest limit.
uint64_t dng_jxl_allocation_limit(uint64_t tile_width, uint64_t tile_height,
                                  uint64_t samples_per_pixel);

// Decodes one tile: a single frame no larger than the tile with samples_per_pixel channels;
// lossy (XYB) tiles must carry an enumerated colour encoding with a linear or sRGB transfer.
RawResult<DngJxlTile> decode_dng_jxl_tile(base::ByteView bytes, uint32_t tile_width,
                                          uint32_t tile_height, uint32_t samples_per_pixel);

struct DngJxlSize {
  uint64_t width = 0;
  uint64_t height = 0;
};

// Where decode_dng_jxl_tile_rows delivers a tile: runs of n pixels of row y from column x, the
// channels of a pixel interleaved, on the raw scale. Lossless 16-bit integer tiles go to `words`
// when it is set (their values exactly as stored), every other tile to `floats`. Runs of
// different rows may arrive on several threads at once (with the parallel runner).
struct DngJxlSink {
  // Called once with the decoded size, before any pixels.
  std::function<void(const DngJxlSize&)> size;
  std::function<void(uint64_t x, uint64_t y, uint64_t n, const float* values)> floats;
  std::function<void(uint64_t x, uint64_t y, uint64_t n, const uint16_t* values)> words;
};
// The same checks and values as decode_dng_jxl_tile, delivered row by row into the sink with no
// tile buffer; `parallel` lets libjxl spread the tile over the pool (for an image of one tile,
// where the tiles themselves cannot be spread). Returns the decoded size.
RawResult<DngJxlSize> decode_dng_jxl_tile_rows(base::ByteView bytes, uint32_t tile_width,
                                               uint32_t tile_height, uint32_t samples_per_pixel,
                                               const DngJxlSink& sink, bool parallel);

// The linear RGB to XYZ matrix (row major) of primaries (x, y) with the D65 white, or Corrupt
// "DNG JPEG XL tile primaries" for a y at or below 0 or a degenerate set.
RawResult<std::array<double, 9>> dng_jxl_tile_primaries(double xr, double yr, double xg, double yg,
                                                        double xb, double yb);

}  // namespace trevanoke::raw
