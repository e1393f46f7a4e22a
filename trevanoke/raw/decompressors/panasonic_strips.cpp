// Panasonic strip formats (4 and above): vertical strips, each coded on its own as 2 × 2 cells
// of prefix-coded differences from four running predictors.
#include <algorithm>
#include <numeric>

#include "trevanoke/raw/bitstreams/bit_reader.h"
#include "trevanoke/raw/decompressors/panasonic.h"
#include "trevanoke/raw/decompressors/parallel.h"

namespace trevanoke::raw {

namespace {

// Decodes each strip with its own bit reader and predictors, so strips depend on each other only
// through the shared, read-only code table. The table is built first from the code pairs; the
// strip layout is then checked against the output before decoding starts. Within a strip, a 16-bit
// peek gives a code's length and symbol, the symbol gives the number of difference bits that
// follow, and the difference updates one of four predictors.
constexpr std::size_t kCodeSymbols = 17;
constexpr uint32_t kCancelRowPairs = 64;

RawStatus decode_strip(const PanasonicStrip& strip, const HuffmanTable& table,
                       base::PlaneView<uint16_t> out, const CancelFlag* cancel) {
  BitReader reader(strip.data.data(), strip.data.size(), false);
  const uint64_t w = strip.width, h = out.height();
  int32_t p[4] = {}, saved[4] = {};
  for (uint64_t g = 0; g < (h + 1) / 2; ++g) {
    if (g % kCancelRowPairs == 0 && is_cancelled(cancel)) return cancelled();
    // Each row pair restarts from the predictors as they stood after the first cell of the pair
    // above, not from those at its right edge; the first pair starts from zeros.
    std::copy_n(saved, 4, p);
    for (uint64_t cell = 0; cell < (w + 1) / 2; ++cell) {
      for (uint32_t i = 0; i < 4; ++i) {
        const uint32_t bits16 = reader.peek16();
        const uint32_t len = table.length_at(bits16);
        if (len == 0) return corrupt("invalid Panasonic prefix code");
        reader.consume(len);
        const uint32_t n = table.symbol_at(bits16);
        int64_t d = 0;
        if (n != 0) {
          d = static_cast<int64_t>(reader.fill(n));
          // A clear top bit marks a negative difference: with n = 3, raw 5 stays 5 and raw 2
          // becomes 2 - 8 + 1 = -5.
          if (d < (int64_t{1} << (n - 1))) d = d - (int64_t{1} << n) + 1;
        }
        const int64_t next = int64_t{p[i]} + d;
        if (next > INT32_MAX || next < INT32_MIN) {
          return corrupt("Panasonic strip sample out of range");
        }
        p[i] = static_cast<int32_t>(next);
        // A cell runs down its left column, then down its right. At an odd width or height the
        // samples outside are still decoded, to keep the reader and predictors in step, but not
        // stored.
        const uint64_t y = 2 * g + (i & 1), x = 2 * cell + (i >> 1);
        if (y < h && x < w) {
          out(strip.x + x, y) = static_cast<uint16_t>(std::clamp<int32_t>(p[i], 0, 65535));
        }
      }
      if (cell == 0) std::copy_n(p, 4, saved);
    }
  }
  return {};
}

}  // namespace

RawResult<HuffmanTable> build_panasonic_code_table(std::span<const std::array<uint32_t, 2>> codes) {
  if (codes.size() != kCodeSymbols) return corrupt("Panasonic code table size");
  std::array<uint32_t, kCodeSymbols> order;
  std::iota(order.begin(), order.end(), 0u);
  // Shorter codes claim their entries first, and equal lengths keep symbol order, which settles
  // who wins where codes overlap.
  std::stable_sort(order.begin(), order.end(),
                   [&](uint32_t a, uint32_t b) { return codes[a][0] < codes[b][0]; });
  HuffmanTable table;
  table.entries.assign(65536, 0);
  for (uint32_t symbol : order) {
    const uint32_t len = codes[symbol][0], code = codes[symbol][1];
    if (len == 0) continue;
    if (len > 16 || (uint64_t{code} >> len) != 0) return corrupt("Panasonic prefix code");
    // A code owns every 16-bit value it begins: length 3, code 5 fills entries 40960 to 49151.
    // Lengths are at least 1 here, so a filled entry is never 0, even for symbol 0.
    const uint32_t first = code << (16 - len), last = (code + 1) << (16 - len);
    for (uint32_t e = first; e < last; ++e) {
      if (table.entries[e] == 0) table.entries[e] = static_cast<uint16_t>(len | symbol << 8);
    }
  }
  return table;
}

RawStatus check_panasonic_strips(std::span<const PanasonicStrip> strips, uint32_t width,
                                 uint32_t height) {
  TREVANOKE_TRY(check_image_size(width, height));
  uint64_t x = 0;
  for (const PanasonicStrip& s : strips) {
    if (s.width == 0 || s.x != x) return corrupt("Panasonic strips do not cover the image");
    x += s.width;
  }
  if (strips.empty() || x != width) return corrupt("Panasonic strips do not cover the image");
  for (const PanasonicStrip& s : strips) {
    // A sample takes at most 16 code bits and 16 difference bits, so a cell needs at most 16
    // bytes. A 5 × 3 strip has 6 cells: at most 112 bytes with the 16 spare, and at least 3.
    const uint64_t most = 16 * ((uint64_t{s.width} + 1) / 2) * ((uint64_t{height} + 1) / 2) + 16;
    if (s.data.size() > most) return corrupt("Panasonic strip longer than its samples");
    // Every sample costs at least one bit: a strip of fewer bits would "decode" zero bits fed
    // past its end into an image sized by the header alone.
    const uint64_t samples = 4 * ((uint64_t{s.width} + 1) / 2) * ((uint64_t{height} + 1) / 2);
    if (s.data.size() * 8 < samples) return corrupt("Panasonic strip shorter than its samples");
  }
  return {};
}

RawStatus panasonic_decode_strips(std::span<const PanasonicStrip> strips, const HuffmanTable& table,
                                  base::PlaneView<uint16_t> output, const CancelFlag* cancel) {
  TREVANOKE_TRY(check_panasonic_strips(strips, static_cast<uint32_t>(output.width()),
                                       static_cast<uint32_t>(output.height())));
  // Each strip writes its own columns of the output.
  return parallel_for_each_index(strips.size(), [&](std::size_t i) -> RawStatus {
    return decode_strip(strips[i], table, output, cancel);
  });
}

}  // namespace trevanoke::raw
