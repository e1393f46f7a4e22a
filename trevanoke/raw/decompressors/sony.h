// Sony ARW sample coding: the curve-coded rows of 16-byte blocks with their knot curve, the
// column-wise Huffman coding of the first ARW files, the fixed expansion curve of ARW6 data and
// the lossless JPEG tiles of the lossless compressed files.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "trevanoke/base/byte_reader.h"
#include "trevanoke/base/image.h"
#include "trevanoke/raw/raw_types.h"

namespace trevanoke::raw {

// Curve-coded rows: each row of output.width() bytes holds groups of 32 samples in two 16-byte
// blocks (even columns, then odd columns). Writes 11-bit values, before the curve; rows past the
// data and the last width mod 32 columns keep the caller's values. Runs of up to 64 rows (fewer
// in a short band, so it still fills the threads) decode in parallel, the cancel flag tested
// before each.
std::expected<void, RawError> sony_curve_decode(base::ByteView strip,
                                                base::PlaneView<uint16_t> output,
                                                const CancelFlag* cancel);

// The tone curve of a curve-coded file from its four knots (knot k in bits 16k .. 16k + 15):
// 4096 entries whose step doubles past each knot.
std::vector<uint16_t> arw_curve_from_points(uint64_t knots);

// The first ARW coding: Huffman-coded differences added to one running sum, column by column
// from the last, even rows before odd rows. Writes final samples; short data reads as zero bits.
std::expected<void, RawError> arw_v1_decode(base::ByteView strip, base::PlaneView<uint16_t> output,
                                            const CancelFlag* cancel);

// The fixed expansion curve of 12-bit ARW6 samples (4096 entries; entry 4095 is 39002).
const std::vector<uint16_t>& arw_default_curve();

// Every sample v of the plane replaced by curve[min(index(v), curve.size() - 1)], where index is
// 2v for curve-coded data and v otherwise; runs of rows in parallel.
void apply_sony_curve(base::PlaneView<uint16_t> samples, const std::vector<uint16_t>& curve,
                      bool doubled_index);

// Lossless compressed ARW: the image in tiles, rows of tiles from the top, each row from the
// left, each tile one lossless JPEG stream. A stream of four components sampled 1 × 1 covers a
// tile twice its frame's width and height, each MCU one 2 × 2 cell (top left, top right, bottom
// left, bottom right); a stream of other 1 × 1 components covers a tile of its MCU rows (each
// the samples of one tile row). The tile size is the first stream's; a stream of another size or
// of subsampled components is Corrupt "ARW lossless JPEG tile {}". Parts of tiles past the
// output's right and bottom edges are dropped; fewer tiles than the output needs are Corrupt
// "ARW lossless JPEG tiles: {} of {}", and a tile with fewer bits than samples is Corrupt "ARW
// lossless JPEG tile {} ends early" before anything is allocated for it. Tiles decode in
// parallel; the error of the lowest tile index is the result.
std::expected<void, RawError> sony_ljpeg_decode(std::span<const base::ByteView> tiles,
                                                base::PlaneView<uint16_t> output,
                                                const CancelFlag* cancel);

// sony_ljpeg_decode in two steps, so that the image may come a band of tile rows at a time: the
// grid of tiles its first stream gives an image of width × height samples (its errors), then the
// tile rows that output's rows, from first_row (a multiple of the tile height), cover.
struct SonyLjpegTiles {
  std::span<const base::ByteView> tiles;
  bool cells = false;
  uint64_t tile_width = 0, tile_height = 0;
  uint64_t across = 0, down = 0;
};
RawResult<SonyLjpegTiles> sony_ljpeg_tiles(std::span<const base::ByteView> tiles, uint64_t width,
                                           uint64_t height);
RawStatus sony_ljpeg_decode_rows(const SonyLjpegTiles& grid, uint64_t first_row,
                                 base::PlaneView<uint16_t> output, const CancelFlag* cancel);

}  // namespace trevanoke::raw
