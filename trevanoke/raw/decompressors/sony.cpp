/*
 * Turns the sample data of Sony ARW files into planes of 16-bit samples. The block coding leaves
 * 11-bit values, meant for apply_sony_curve with a curve from arw_curve_from_points;
 * arw_default_curve supplies a fixed curve instead. Lossless JPEG data takes two steps:
 * sony_ljpeg_tiles derives a tile grid from the first stream, then sony_ljpeg_decode_rows decodes
 * the tiles a band of rows covers, holding them to that form. The column-wise coding carries one
 * running sum through the image and so runs on one thread; the other loops over samples are split
 * into independent tasks.
 */
#include "trevanoke/raw/decompressors/sony.h"

#include <algorithm>
#include <array>
#include <cstring>

#include <fmt/format.h>

#include "trevanoke/raw/bitstreams/bit_reader.h"
#include "trevanoke/raw/decompressors/ljpeg_decoder.h"
#include "trevanoke/raw/decompressors/parallel.h"

namespace trevanoke::raw {

namespace {

// One 16-byte block as a 128-bit little-endian number: bits [at, at + n) with bits at 128 and
// beyond reading 0.
struct Block128 {
  uint64_t lo = 0, hi = 0;
  uint32_t bits(uint32_t at, uint32_t n) const {
    // Shifting a 128-bit value by 128 or more is undefined in C++, so such positions answer 0
    // before the shift. decode_block does reach position 128 when its two index fields are equal.
    if (at >= 128) return 0;
    unsigned __int128 v = (static_cast<unsigned __int128>(hi) << 64) | lo;
    v >>= at;
    return static_cast<uint32_t>(v & ((1u << n) - 1));
  }
};

void decode_block(const uint8_t* p, uint16_t* out, std::size_t stride) {
  Block128 b;
  b.lo = base::load_le<uint64_t>(p);
  b.hi = base::load_le<uint64_t>(p + 8);
  // Max sits in bits 0 to 10, min in 11 to 21, their positions in 22 to 25 and 26 to 29, then
  // 7-bit deltas from bit 30. With two positions taken, 14 deltas end exactly at 30 + 14 × 7 =
  // 128.
  const uint32_t max = b.bits(0, 11), min = b.bits(11, 11);
  const uint32_t imax = b.bits(22, 4), imin = b.bits(26, 4);
  // A min above max would wrap the unsigned difference; it counts as range 0, so the deltas are
  // added to min unscaled.
  const uint32_t range = min > max ? 0 : max - min;
  // The shift is the smallest, up to 4, for which 128 << shift exceeds the range. For max 1000 and
  // min 200 the range is 800 and the shift 3: a delta of 100 gives 200 + (100 << 3) = 1000.
  uint32_t shift = 4;
  if (range < 128) {
    shift = 0;
  } else if (range < 256) {
    shift = 1;
  } else if (range < 512) {
    shift = 2;
  } else if (range < 1024) {
    shift = 3;
  }
  uint32_t at = 30;
  for (uint32_t i = 0; i < 16; ++i) {
    uint32_t v;
    // When imax and imin are equal, max wins and fifteen deltas are read. The last one starts at
    // bit 128, reads 0 and so gives min.
    if (i == imax) {
      v = max;
    } else if (i == imin) {
      v = min;
    } else {
      // Min 1900 and max 2040 give shift 1, so a delta of 100 would make 2100. The clamp holds the
      // value to 11 bits, and its double, at most 4094, then fits a curve of 4096 entries.
      v = std::min<uint32_t>(min + (b.bits(at, 7) << shift), 2047);
      at += 7;
    }
    out[i * stride] = static_cast<uint16_t>(v);
  }
}

// The ARW v1 decode table: 32768 entries of (code length, difference size).
struct V1Table {
  std::array<std::array<uint8_t, 2>, 32768> entries{};
};

const V1Table& v1_table() {
  static const V1Table table = [] {
    // The codes stand in ascending order of their bits, starting from all zeros. A code of length
    // n owns the 2^(15 - n) indices that begin with it: 1 for length 15, 8192 for length 2. The
    // list adds up to exactly 32768, so a changed length would shift the entries after it.
    static constexpr uint8_t kCodes[][2] = {
        {15, 15}, {15, 16}, {14, 15}, {13, 14}, {12, 13}, {11, 12}, {10, 11}, {9, 10}, {8, 9},
        {7, 8},   {6, 7},   {5, 6},   {4, 5},   {3, 4},   {3, 3},   {3, 0},   {2, 2},  {2, 1}};
    V1Table t;
    std::size_t n = 0;
    for (const auto& code : kCodes) {
      const std::size_t slots = std::size_t{1} << (15 - code[0]);
      for (std::size_t i = 0; i < slots && n < t.entries.size(); ++i)
        t.entries[n++] = {code[0], code[1]};
    }
    return t;
  }();
  return table;
}

// Knots of the default curve, one every 8 entries from entry 1408.
constexpr std::array<uint16_t, 337> kDefaultKnots{
    1408,  1416,  1424,  1433,  1442,  1450,  1459,  1467,  1475,  1484,  1493,  1501,  1509,
    1517,  1526,  1536,  1545,  1555,  1566,  1575,  1585,  1595,  1606,  1615,  1626,  1636,
    1646,  1656,  1667,  1678,  1691,  1702,  1715,  1725,  1737,  1749,  1760,  1773,  1784,
    1797,  1811,  1824,  1837,  1851,  1864,  1878,  1891,  1904,  1918,  1933,  1947,  1963,
    1977,  1992,  2007,  2022,  2036,  2052,  2068,  2084,  2100,  2117,  2133,  2149,  2165,
    2184,  2201,  2219,  2237,  2256,  2274,  2292,  2311,  2331,  2349,  2369,  2388,  2407,
    2427,  2448,  2469,  2491,  2511,  2533,  2553,  2575,  2598,  2620,  2643,  2666,  2689,
    2713,  2736,  2761,  2785,  2810,  2835,  2860,  2886,  2912,  2938,  2965,  2992,  3019,
    3047,  3075,  3103,  3132,  3160,  3190,  3219,  3250,  3280,  3311,  3343,  3373,  3405,
    3438,  3471,  3503,  3537,  3571,  3606,  3641,  3675,  3711,  3747,  3784,  3820,  3858,
    3896,  3934,  3973,  4012,  4052,  4092,  4133,  4174,  4216,  4258,  4301,  4344,  4388,
    4432,  4478,  4522,  4569,  4615,  4662,  4710,  4758,  4808,  4856,  4907,  4958,  5008,
    5060,  5113,  5166,  5220,  5274,  5330,  5386,  5442,  5499,  5557,  5616,  5675,  5735,
    5797,  5858,  5920,  5983,  6047,  6111,  6177,  6243,  6310,  6378,  6446,  6516,  6587,
    6657,  6730,  6803,  6877,  6951,  7027,  7103,  7181,  7259,  7339,  7419,  7501,  7584,
    7667,  7751,  7836,  7923,  8010,  8099,  8189,  8279,  8372,  8464,  8559,  8654,  8750,
    8848,  8947,  9047,  9148,  9251,  9355,  9460,  9566,  9674,  9782,  9893,  10005, 10117,
    10232, 10348, 10465, 10583, 10703, 10825, 10948, 11072, 11199, 11326, 11455, 11586, 11718,
    11852, 11988, 12125, 12264, 12405, 12547, 12691, 12837, 12984, 13134, 13285, 13438, 13593,
    13750, 13909, 14070, 14232, 14397, 14564, 14732, 14903, 15076, 15251, 15428, 15607, 15789,
    15972, 16158, 16347, 16537, 16730, 16925, 17123, 17323, 17525, 17730, 17938, 18148, 18360,
    18575, 18793, 19014, 19236, 19462, 19691, 19922, 20157, 20394, 20634, 20877, 21123, 21371,
    21623, 21878, 22136, 22398, 22662, 22930, 23201, 23475, 23753, 24034, 24318, 24606, 24898,
    25193, 25491, 25794, 26100, 26410, 26723, 27040, 27362, 27687, 28016, 28349, 28686, 29028,
    29373, 29723, 30077, 30435, 30798, 31165, 31537, 31913, 32294, 32679, 33069, 33464, 33864,
    34269, 34678, 35093, 35513, 35937, 36367, 36803, 37243, 37689, 38141, 38597, 39060};

// Runs of 64 rows, or of fewer where that leaves threads idle (four rows at least).
uint64_t rows_per_task(uint64_t rows) {
  // On 8 threads, 100 rows give runs of 13; 10 rows give 2, raised to 4; 10000 rows give 1250, cut
  // to 64. The floor also keeps the result above zero for an empty plane, as the callers divide by
  // it.
  const uint64_t threads = pool_threads();
  return std::clamp<uint64_t>((rows + threads - 1) / threads, 4, 64);
}

}  // namespace

std::expected<void, RawError> sony_curve_decode(base::ByteView strip, base::PlaneView<uint16_t> out,
                                                const CancelFlag* cancel) {
  const uint64_t width = out.width();
  // The width is also the row length in bytes, since 32 samples take 32 bytes, and it divides the
  // strip size on the next line.
  if (width == 0) return {};
  const uint64_t rows = std::min<uint64_t>(out.height(), strip.size() / width);
  const uint64_t groups = width / 32;
  // Rows are independent: runs of up to 64 in parallel (shorter in a band of few rows, so that
  // its rows still spread over the threads), the cancel flag tested before each run.
  const uint64_t per_task = rows_per_task(rows);
  return parallel_for_each_index(static_cast<std::size_t>((rows + per_task - 1) / per_task),
                                 [&](std::size_t task) -> std::expected<void, RawError> {
                                   if (is_cancelled(cancel)) return cancelled();
                                   const uint64_t first = task * per_task,
                                                  end = std::min(rows, first + per_task);
                                   for (uint64_t r = first; r < end; ++r) {
                                     // Rows start every width bytes even where width is no
                                     // multiple of 32: at width 100, three groups fill columns 0
                                     // to 95 and the row's last 4 bytes are stepped over.
                                     const uint8_t* row = strip.data() + r * width;
                                     uint16_t* o = out.row(r);
                                     for (uint64_t g = 0; g < groups; ++g) {
                                       decode_block(row + 32 * g, o + 32 * g, 2);
                                       decode_block(row + 32 * g + 16, o + 32 * g + 1, 2);
                                     }
                                   }
                                   return {};
                                 });
}

std::vector<uint16_t> arw_curve_from_points(uint64_t knots) {
  std::array<uint32_t, 5> k{};
  for (uint32_t i = 0; i < 4; ++i) {
    // Knots come on a scale four times that of the index: 8000 becomes entry 2000. The cap turns
    // larger ones into 4095, a knot that no entry passes.
    k[i] = std::min<uint32_t>(static_cast<uint32_t>((knots >> (16 * i)) & 0xFFFF) >> 2, 4095);
  }
  k[4] = 4095;
  std::vector<uint16_t> curve(4096, 0);
  uint32_t f = 0;
  uint64_t sum = 0;
  // f counts the knots passed, so the step goes 1, 2, 4, 8, 16. Scaled knots 2000, 2600, 3200 and
  // 3600 give curve[2000] = 2000, curve[2600] = 3200, curve[3200] = 5600, curve[3600] = 8800 and
  // curve[4095] = 16720. With all four at 0 the last entry is 4095 × 16 = 65520, still within 16
  // bits.
  for (uint32_t h = 1; h < 4096; ++h) {
    while (f < 4 && k[f] < h) ++f;
    sum += uint64_t{1} << f;
    curve[h] = static_cast<uint16_t>(std::min<uint64_t>(sum, 65535));
  }
  return curve;
}

std::expected<void, RawError> arw_v1_decode(base::ByteView strip, base::PlaneView<uint16_t> out,
                                            const CancelFlag* cancel) {
  const V1Table& table = v1_table();
  const uint64_t width = out.width(), height = out.height();
  BitReader reader(strip.data(), strip.size(), false);
  // Not reset between columns, so a sample depends on all those decoded before it and the visiting
  // order below is part of the format.
  uint16_t sum = 0;
  uint64_t decoded = 0;
  for (uint64_t c = width; c-- > 0; ++decoded) {
    if (decoded % 64 == 0 && is_cancelled(cancel)) return cancelled();
    // At height 4, r runs 0, 2, then 4 is turned into 1, then 3, and 5 ends the loop.
    for (uint64_t r = 0; r <= height; r += 2) {
      if (r == height) r = 1;
      if (reader.count < 32) reader.refill();
      // The top 15 bits pick the entry whatever the code's length, and consume drops just that
      // length. Zero bits past the end of the data find the first entry, of length 15 and size 15,
      // so decoding carries on without an error.
      const auto& entry = table.entries[reader.buffer >> 49];
      reader.consume(entry[0]);
      const uint32_t s = entry[1];
      int32_t diff = 0;
      // Size 16 means -32768 and has no bits of its own. Otherwise a leading 1 gives the value
      // itself and a leading 0 a negative one: at size 3, 101 is 5 and 010 is 2 - 7 = -5.
      if (s == 16) {
        diff = -32768;
      } else if (s != 0) {
        const auto v = static_cast<int32_t>(reader.fill(s));
        diff = (v >> (s - 1)) & 1 ? v : v - ((1 << s) - 1);
      }
      // The sum works modulo 65536: 10 with a difference of -20 becomes 65526.
      sum = static_cast<uint16_t>(sum + static_cast<uint16_t>(diff));
      // At height 0 the loop above turns row 0 into row 1, which the plane does not have.
      if (r < height) out.row(r)[c] = sum;
    }
  }
  return {};
}

const std::vector<uint16_t>& arw_default_curve() {
  static const std::vector<uint16_t> curve = [] {
    std::vector<uint16_t> c(4096);
    for (uint32_t i = 0; i < 1408; ++i) c[i] = static_cast<uint16_t>(i);
    for (uint32_t i = 1408; i < 4096; ++i) {
      const uint32_t k = (i - 1408) >> 3, r = i % 8;
      // Linear between knots, rounded to nearest: entry 1429 has k = 2 and r = 5, so 1424 + ((9 ×
      // 10 + 8) >> 4) = 1430.
      const uint32_t lo = kDefaultKnots[k], hi = kDefaultKnots[std::min<uint32_t>(k + 1, 336)];
      c[i] = static_cast<uint16_t>(lo + (((hi - lo) * 2 * r + 8) >> 4));
    }
    // This entry departs from the interpolation, which gives 32728 here; for entry 4095 the two
    // agree.
    c[3977] = 32766;
    c[4095] = 39002;
    return c;
  }();
  return curve;
}

void apply_sony_curve(base::PlaneView<uint16_t> samples, const std::vector<uint16_t>& curve,
                      bool doubled_index) {
  // An empty curve would wrap size() - 1 to a huge index, and the clamp below would no longer
  // bound the lookup.
  if (curve.empty()) return;
  const std::size_t last = curve.size() - 1;
  const std::size_t per_task = rows_per_task(samples.height());
  (void)parallel_for_each_index(
      (samples.height() + per_task - 1) / per_task,
      [&](std::size_t task) -> std::expected<void, RawError> {
        const std::size_t end = std::min(samples.height(), (task + 1) * per_task);
        for (std::size_t y = task * per_task; y < end; ++y) {
          uint16_t* row = samples.row(y);
          for (std::size_t x = 0; x < samples.width(); ++x) {
            // Widened before doubling, so 40000 becomes 80000 and is clamped rather than wrapped
            // at 16 bits. Samples are replaced in place: a second call would map them again.
            const std::size_t index = doubled_index ? std::size_t{row[x]} * 2 : row[x];
            row[x] = curve[std::min(index, last)];
          }
        }
        return {};
      });
}

namespace {

// How one lossless JPEG stream covers its tile.
struct TileForm {
  bool cells = false;  // four components, each MCU a 2 × 2 cell
  uint64_t width = 0, height = 0;
  friend bool operator==(const TileForm&, const TileForm&) = default;
};

std::optional<TileForm> tile_form(const LjpegHeader& h, const LjpegOutputSize& size) {
  for (const LjpegComponent& c : h.components) {
    if (c.h != 1 || c.v != 1) return std::nullopt;
  }
  // With four components the frame size counts cells: a frame of 256 × 128 covers 512 × 256
  // samples.
  if (h.components.size() == 4)
    return TileForm{true, 2 * uint64_t{h.width}, 2 * uint64_t{h.height}};
  return TileForm{false, size.width, size.height};
}

RawResult<std::pair<LjpegHeader, LjpegOutputSize>> tile_header(base::ByteView bytes) {
  TREVANOKE_ASSIGN_OR_RETURN(LjpegHeader header, parse_ljpeg_header(bytes));
  TREVANOKE_ASSIGN_OR_RETURN(const LjpegOutputSize size, ljpeg_output_size(header));
  return std::pair{std::move(header), size};
}

// The stream's MCU-ordered samples placed in the output from (x0, y0), cut at its edges.
void place_tile(base::PlaneView<const uint16_t> stream, const TileForm& form, uint64_t x0,
                uint64_t y0, base::PlaneView<uint16_t> out) {
  // x0 and y0 must lie inside the output, or these unsigned subtractions wrap.
  const uint64_t w = std::min<uint64_t>(form.width, out.width() - x0);
  const uint64_t h = std::min<uint64_t>(form.height, out.height() - y0);
  if (!form.cells) {
    for (uint64_t y = 0; y < h; ++y) std::memcpy(out.row(y0 + y) + x0, stream.row(y), w * 2);
    return;
  }
  for (uint64_t y = 0; y < h; ++y) {
    // A stream row holds two output rows, four samples to a cell. Output (x 5, y 3) reads stream
    // row 1 at 2 + 4 × 2 + 1 = 11, the bottom right of cell 2.
    const uint16_t* src = stream.row(y / 2) + 2 * (y % 2);
    uint16_t* dst = out.row(y0 + y) + x0;
    for (uint64_t x = 0; x < w; ++x) dst[x] = src[4 * (x / 2) + x % 2];
  }
}

}  // namespace

RawResult<SonyLjpegTiles> sony_ljpeg_tiles(std::span<const base::ByteView> tiles, uint64_t width,
                                           uint64_t height) {
  if (tiles.empty()) return corrupt("ARW lossless JPEG tiles: 0 of 1");
  TREVANOKE_ASSIGN_OR_RETURN(const auto first, tile_header(tiles[0]));
  const auto form = tile_form(first.first, first.second);
  if (!form) return corrupt("ARW lossless JPEG tile 0");
  SonyLjpegTiles grid;
  // The grid keeps the span, not a copy, so the caller's list of tiles has to outlive it.
  grid.tiles = tiles;
  grid.cells = form->cells;
  grid.tile_width = form->width;
  grid.tile_height = form->height;
  // Rounded up, so a partial tile at the edge counts: width 6048 in tiles of 512 needs 12.
  grid.across = (width + form->width - 1) / form->width;
  grid.down = (height + form->height - 1) / form->height;
  if (tiles.size() < grid.across * grid.down) {
    return corrupt(
        fmt::format("ARW lossless JPEG tiles: {} of {}", tiles.size(), grid.across * grid.down));
  }
  return grid;
}

RawStatus sony_ljpeg_decode_rows(const SonyLjpegTiles& grid, uint64_t first_row,
                                 base::PlaneView<uint16_t> output, const CancelFlag* cancel) {
  const TileForm form{grid.cells, grid.tile_width, grid.tile_height};
  const uint64_t row0 = first_row / grid.tile_height;
  const uint64_t rows = (output.height() + grid.tile_height - 1) / grid.tile_height;
  return parallel_for_each_index(grid.across * rows, [&](std::size_t k) -> RawStatus {
    // t numbers the tile in the image, for lookup and errors; k numbers it in the band, for its
    // place in output. With 12 tiles across and first_row two tile rows down, k = 5 is tile 29.
    const std::size_t t = row0 * grid.across + k;
    const base::ByteView bytes = grid.tiles[t];
    TREVANOKE_ASSIGN_OR_RETURN(const auto header, tile_header(bytes));
    // The grid was sized from tile 0 alone, so other tiles are held to its form before place_tile
    // relies on it. A subsampled stream yields nullopt, which also compares unequal.
    if (tile_form(header.first, header.second) != form) {
      return corrupt(fmt::format("ARW lossless JPEG tile {}", t));
    }
    const LjpegOutputSize size = header.second;
    // Every sample takes at least one bit of entropy-coded data.
    if (size.width * size.height >
        (bytes.size() - std::min(bytes.size(), header.first.scan_start)) * 8) {
      return corrupt(fmt::format("ARW lossless JPEG tile {} ends early", t));
    }
    TREVANOKE_ASSIGN_OR_RETURN(base::Plane<uint16_t> stream,
                               allocate_unset_samples(size.width, size.height));
    TREVANOKE_TRY(decode_ljpeg_with_retry(header.first, bytes, cancel, stream.view()));
    place_tile(stream.const_view(), form, k % grid.across * form.width,
               k / grid.across * form.height, output);
    return {};
  });
}

std::expected<void, RawError> sony_ljpeg_decode(std::span<const base::ByteView> tiles,
                                                base::PlaneView<uint16_t> output,
                                                const CancelFlag* cancel) {
  TREVANOKE_ASSIGN_OR_RETURN(const SonyLjpegTiles grid,
                             sony_ljpeg_tiles(tiles, output.width(), output.height()));
  return sony_ljpeg_decode_rows(grid, 0, output, cancel);
}

}  // namespace trevanoke::raw
