/*
 * Decodes a strip of wavelet-coded tiles into a plane of 16-bit samples between 0 and 4095. The
 * tile table is read first, then each tile gets a decoder of its own, which locates 13 streams and
 * counts the lines in the first unit of the last one to learn how rows are spread over units. That
 * plan must exist before any plane is decoded. Three half-size planes are then rebuilt by inverse
 * wavelet steps, a fourth is read directly, and the four are merged into 2 x 2 cells. Tiles share
 * only the output plane and the cancel flag.
 */
#include "trevanoke/raw/decompressors/arw6.h"

#include <algorithm>

#include "trevanoke/raw/decompressors/llvc.h"

namespace trevanoke::raw {

namespace {

constexpr uint32_t kMaxTiles = 64;
// The sum is 13. Since the first four groups hold three streams each, stream 3 * g + p belongs to
// plane p of group g, and stream 12 is the directly coded plane.
constexpr std::array<uint32_t, 5> kStreamsPerGroup{3, 3, 3, 3, 1};
// A first unit of 2 to 7 lines gives T = 0 to 5, the six rows of kPhases; a larger limit would
// index past that table.
constexpr uint32_t kMaxUnitRows = 7;

// Offset and end are bytes within the strip, the rest are samples of the output. The fields are 64
// bits wide so that x + width cannot wrap in the bounds check.
struct Tile {
  uint64_t offset = 0, x = 0, y = 0, width = 0, height = 0, end = 0;
};

RawResult<std::vector<Tile>> read_tile_table(base::ByteView strip, uint64_t W, uint64_t H) {
  if (strip.size() < 4) return corrupt("ARW6 tile table");
  const uint32_t n = base::load_le<uint32_t>(strip.data());
  if (n == 0 || n > kMaxTiles) return corrupt("ARW6 tile count");
  std::vector<Tile> tiles;
  for (uint32_t i = 0; i < n; ++i) {
    // Entries of 24 bytes follow an 8-byte head, so entry i ends at 24 * i + 32: entry 2 fills
    // bytes 56 to 79 and needs a strip of 80.
    if (strip.size() < 24 * uint64_t{i} + 32) return corrupt("ARW6 tile table");
    const uint8_t* e = strip.data() + 8 + 24 * i;
    Tile t;
    t.offset = base::load_le<uint64_t>(e);
    t.x = base::load_le<uint32_t>(e + 8);
    t.y = base::load_le<uint32_t>(e + 12);
    t.width = base::load_le<uint32_t>(e + 16);
    t.height = base::load_le<uint32_t>(e + 20);
    // Offsets must rise strictly because a tile ends where the next begins. A width divisible by
    // 16 lets the half-width be halved three more times without remainder (16 gives 8, then 4, 2,
    // 1), and an even height gives whole 2 x 2 cells.
    if (t.offset >= strip.size() || (i > 0 && t.offset <= tiles.back().offset) || t.width == 0 ||
        t.width % 16 != 0 || t.height == 0 || t.height % 2 != 0 || t.x + t.width > W ||
        t.y + t.height > H) {
      return corrupt("ARW6 tile");
    }
    if (!tiles.empty()) tiles.back().end = t.offset;
    tiles.push_back(t);
  }
  tiles.back().end = strip.size();
  return tiles;
}

uint32_t be24(const uint8_t* p) {
  return uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2];
}

// The 13 streams of a tile, in group order.
RawResult<std::vector<Arw6Stream>> read_streams(base::ByteView tile) {
  std::array<std::array<uint32_t, 3>, 5> sizes{};
  for (uint32_t g = 0; g < 5; ++g) {
    if (tile.size() < 64 + 16 * uint64_t{g}) return corrupt("ARW6 group table");
    // A group's entry is 16 bytes: the stream count, then a 24-bit size for each stream. The fifth
    // ends at byte 127, just before the first stream.
    const uint8_t* e = tile.data() + 48 + 16 * g;
    if (e[0] != kStreamsPerGroup[g]) return unsupported("ARW6 group streams");
    for (uint32_t i = 0; i < kStreamsPerGroup[g]; ++i) sizes[g][i] = be24(e + 1 + 3 * i);
  }
  std::vector<Arw6Stream> streams;
  uint64_t unit = 8;  // byte 128 in 16-byte units
  for (uint32_t g = 0; g < 5; ++g) {
    for (uint32_t i = 0; i < kStreamsPerGroup[g]; ++i) {
      const uint64_t at = 16 * unit;
      if (at + 16 > tile.size()) return corrupt("ARW6 stream");
      const uint64_t a = base::load_be<uint16_t>(tile.data() + at);
      const uint64_t b = be24(tile.data() + at + 2);
      const uint64_t s = sizes[g][i];
      // Sizes count 16-byte units, and the 1 is the stream's own header. With a = 2, b = 10 and s
      // = 13 at byte 128, the index fills 144 to 175, the data 176 to 335, and the next stream
      // starts at 336.
      if (a + b + 1 > s || 16 * (unit + s) > tile.size()) return corrupt("ARW6 stream sizes");
      Arw6Stream st;
      st.group = g;
      st.index_start = at + 16;
      st.index_length = 16 * a;
      st.data_start = st.index_start + st.index_length;
      st.data_end = st.data_start + 16 * b;
      streams.push_back(st);
      unit += s;
    }
  }
  return streams;
}

// Phases of the vertical levels 0, 1, 2 for T = 0 .. 5.
constexpr std::array<std::array<uint32_t, 3>, 6> kPhases{
    {{0, 1, 1}, {1, 1, 1}, {0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}}};

// The tile's half-height rows that one unit carries, and for each wavelet level the band rows they
// turn into, numbered within the whole band.
struct Unit {
  std::vector<uint64_t> rows;
  std::array<std::vector<uint64_t>, 3> low, high;
};

int32_t dequantise(int32_t v, uint32_t shift) {
  if (shift == 0 || v == 0) return v;
  const int64_t m = v < 0 ? -static_cast<int64_t>(v) : v;
  // Rebuilds the middle of the quantisation step, less 1 for odd magnitudes: v = 3 with shift 2
  // covers 12 to 15 and gives 13, v = 2 gives 10, v = -3 gives -13. The 64-bit arithmetic leaves
  // room for the shift before the result is capped.
  const int64_t q = std::min<int64_t>(((2 * m + 1) << (shift - 1)) - (m % 2), INT32_MAX);
  return static_cast<int32_t>(v < 0 ? -q : q);
}

int32_t clamp12(int64_t v) {
  return static_cast<int32_t>(std::clamp<int64_t>(v, 0, 4095));
}

int64_t floor_div(int64_t a, int64_t d) {
  const int64_t q = a / d;
  // C++ division rounds toward zero, so a negative quotient with a remainder is lowered by one: -9
  // / 8 becomes -2 instead of -1.
  return (a % d != 0 && (a < 0) != (d < 0)) ? q - 1 : q;
}

// One band of a wavelet plane: where its lines come from in a unit.
struct BandSpec {
  uint32_t level;  // 0, 1, 2
  bool high_rows;  // the unit's high rows of that level, else its low rows
  int shift;       // index of the entry's shift, -1 for the running sums of LL2
};

class TileDecoder {
 public:
  TileDecoder(base::ByteView tile, const Tile& t, const CancelFlag* cancel)
      : tile_(tile), t_(t), cancel_(cancel), w2_(t.width / 2), h2_(t.height / 2) {}

  RawStatus decode(base::PlaneView<uint16_t> out) {
    if (tile_.size() < 16) return corrupt("ARW6 tile header");
    const uint32_t word = base::load_be<uint32_t>(tile_.data() + 12);
    // The tile repeats its size, the height as half its value, and must agree with the tile table.
    // The three fields of the word are accepted with just these values.
    if (base::load_be<uint16_t>(tile_.data() + 8) != t_.width ||
        2 * uint64_t{base::load_be<uint16_t>(tile_.data() + 10)} != t_.height ||
        ((word >> 20) & 63) != 16 || ((word >> 10) & 63) != 27 || (word & 1023) != 512) {
      return unsupported("ARW6 picture header");
    }
    TREVANOKE_ASSIGN_OR_RETURN(streams_, read_streams(tile_));
    TREVANOKE_TRY(plan_units());
    std::array<IntPlane, 3> wavelet;
    for (uint32_t p = 0; p < 3; ++p) {
      TREVANOKE_ASSIGN_OR_RETURN(wavelet[p], wavelet_plane(p));
    }
    TREVANOKE_ASSIGN_OR_RETURN(IntPlane direct, direct_plane());
    return write_cells(wavelet[0], wavelet[1], wavelet[2], direct, out);
  }

 private:
  // Decodes the first unit of the direct stream only to count its lines, then derives from that
  // count the phases, the rows of each unit and the band heights.
  RawStatus plan_units() {
    TREVANOKE_ASSIGN_OR_RETURN(auto first, arw6_index_entries(tile_, streams_[12], 1));
    LineSource source(tile_.data() + first[0].start, first[0].length);
    uint64_t lines = 0;
    std::vector<int32_t> line;
    while (source.remaining() >= 8) {
      TREVANOKE_TRY(llvc_decode_line(source, w2_, line));
      if (++lines > kMaxUnitRows) return unsupported("ARW6 transmission unit rows");
    }
    if (lines < 2) return unsupported("ARW6 transmission unit rows");
    const uint64_t T = lines - 2;
    phases_ = kPhases[T];
    // The first unit holds `lines` rows and later ones up to 8. With h2_ = 20 and 7 lines there
    // are 3 units, of rows 0 to 6, 7 to 14 and 15 to 19.
    units_count_ = (h2_ > lines ? (h2_ - lines + 7) / 8 : 0) + 1;
    units_.resize(units_count_);
    for (uint64_t u = 0; u < units_count_; ++u) {
      Unit& unit = units_[u];
      // The comparison keeps the unsigned subtraction from wrapping in the first unit.
      const uint64_t from = T + 8 * u >= 6 ? T + 8 * u - 6 : 0;
      const uint64_t to = std::min<uint64_t>(T + 8 * u + 2, h2_);
      for (uint64_t r = from; r < to; ++r) unit.rows.push_back(r);
      std::vector<uint64_t> current = unit.rows;
      for (uint32_t l = 0; l < 3; ++l) {
        const uint64_t q = phases_[l];
        for (uint64_t r : current) {
          // Rows with the parity of the phase are low rows, the others high. With q = 1, rows 1
          // and 3 become low rows 0 and 1, and rows 0 and 2 become high rows 0 and 1.
          if (r % 2 == q) {
            unit.low[l].push_back((r - q) / 2);
          } else {
            unit.high[l].push_back((r + q - 1) / 2);
          }
        }
        // Only the low rows are split again at the next level.
        current = unit.low[l];
      }
    }
    // These counts must agree with the split above: 5 rows with phase 0 give 3 low rows (0, 2, 4)
    // and 2 high, with phase 1 they give 2 low and 3 high.
    const uint64_t h0l = (h2_ + 1 - phases_[0]) >> 1;
    const uint64_t h1l = (h0l + 1 - phases_[1]) >> 1;
    const uint64_t h2l = (h1l + 1 - phases_[2]) >> 1;
    low_height_ = {h0l, h1l, h2l};
    high_height_ = {h2_ - h0l, h0l - h1l, h1l - h2l};
    return {};
  }

  RawStatus fill_band(IntPlane& band, const BandSpec& spec, LineSource& source,
                      const Arw6IndexEntry& entry, const Unit& unit, int32_t start) {
    const auto& rows = spec.high_rows ? unit.high[spec.level] : unit.low[spec.level];
    for (uint64_t r : rows) {
      TREVANOKE_TRY(llvc_decode_line(source, band.width, line_));
      // Checked before the row pointer is formed, since writing through it would otherwise leave
      // the plane.
      if (r >= band.height) return corrupt("ARW6 band rows");
      int32_t* row = band.row(r);
      if (spec.shift < 0) {
        // LL2 lines hold differences, and the sum starts anew on each row: from 2048, the values 3
        // and -1 give 2051 and 2050. Unsigned addition wraps where signed overflow would be
        // undefined.
        uint32_t sum = static_cast<uint32_t>(start);
        for (uint64_t x = 0; x < band.width; ++x) {
          sum += static_cast<uint32_t>(line_[x]);
          row[x] = static_cast<int32_t>(sum);
        }
      } else {
        const uint32_t shift = entry.shifts[spec.shift];
        for (uint64_t x = 0; x < band.width; ++x) row[x] = dequantise(line_[x], shift);
      }
    }
    return {};
  }

  RawResult<IntPlane> wavelet_plane(uint32_t p) {
    // LL2, HL2, LH2, HH2, HL1, LH1, HH1, HL0, LH0, HH0.
    static constexpr std::array<BandSpec, 10> kBands{{{2, false, -1},
                                                      {2, false, 0},
                                                      {2, true, 1},
                                                      {2, true, 2},
                                                      {1, false, 0},
                                                      {1, true, 1},
                                                      {1, true, 2},
                                                      {0, false, 0},
                                                      {0, true, 1},
                                                      {0, true, 2}}};
    // The stream group each band is read from. Bands of one group follow one another in the same
    // unit's data, so the order of kBands is the reading order and cannot be changed freely.
    static constexpr std::array<uint32_t, 10> kGroup{0, 1, 1, 1, 2, 2, 2, 3, 3, 3};
    std::array<IntPlane, 10> bands;
    for (std::size_t b = 0; b < bands.size(); ++b) {
      const BandSpec& spec = kBands[b];
      const uint64_t width = t_.width >> (spec.level + 2);
      const uint64_t height = spec.high_rows ? high_height_[spec.level] : low_height_[spec.level];
      TREVANOKE_ASSIGN_OR_RETURN(bands[b], plane_i32_new(width, height));
    }
    // Plane 0 starts at the middle of the 12-bit range; the other two are differences around zero.
    const int32_t start = p == 0 ? 2048 : 0;
    for (uint32_t g = 0; g < 4; ++g) {
      TREVANOKE_ASSIGN_OR_RETURN(auto entries,
                                 arw6_index_entries(tile_, streams_[3 * g + p], units_count_));
      for (uint64_t u = 0; u < units_count_; ++u) {
        if (is_cancelled(cancel_)) return cancelled();
        LineSource source(tile_.data() + entries[u].start, entries[u].length);
        for (std::size_t b = 0; b < bands.size(); ++b) {
          if (kGroup[b] != g) continue;
          TREVANOKE_TRY(fill_band(bands[b], kBands[b], source, entries[u], units_[u], start));
        }
      }
    }
    // Levels are undone from the coarsest up, each result serving as the low band of the next. The
    // high-row band is passed before the high-column one, so the indices are not in kBands order.
    TREVANOKE_ASSIGN_OR_RETURN(IntPlane ll1, llvc_inverse_level(bands[0], bands[2], bands[1],
                                                                bands[3], phases_[2], cancel_));
    TREVANOKE_ASSIGN_OR_RETURN(
        IntPlane ll0, llvc_inverse_level(ll1, bands[5], bands[4], bands[6], phases_[1], cancel_));
    return llvc_inverse_level(ll0, bands[8], bands[7], bands[9], phases_[0], cancel_);
  }

  RawResult<IntPlane> direct_plane() {
    TREVANOKE_ASSIGN_OR_RETURN(IntPlane d, plane_i32_new(w2_, h2_));
    TREVANOKE_ASSIGN_OR_RETURN(auto entries, arw6_index_entries(tile_, streams_[12], units_count_));
    for (uint64_t u = 0; u < units_count_; ++u) {
      if (is_cancelled(cancel_)) return cancelled();
      LineSource source(tile_.data() + entries[u].start, entries[u].length);
      for (uint64_t r : units_[u].rows) {
        TREVANOKE_TRY(llvc_decode_line(source, w2_, line_));
        // No row check is needed here, as plan_units cuts each unit's rows off at h2_.
        int32_t* row = d.row(r);
        for (uint64_t x = 0; x < w2_; ++x) row[x] = dequantise(line_[x], entries[u].shifts[0]);
      }
    }
    return d;
  }

  // Two passes are needed: the first fills p for the whole tile, because the second reads p from
  // the row below as well. With g = 1600 and d = 1000 everywhere, p is 1600 - 500 = 1100, a is
  // 1100, b is 1000 + 1100 = 2100 and m is 1600, so c1 = 50 gives 1700 at top left.
  RawStatus write_cells(const IntPlane& g, const IntPlane& c1, const IntPlane& c2,
                        const IntPlane& d, base::PlaneView<uint16_t> out) {
    if (g.width != w2_ || g.height != h2_ || c1.width != w2_ || c1.height != h2_ ||
        c2.width != w2_ || c2.height != h2_) {
      return corrupt("LLVC band sizes");
    }
    std::vector<int64_t> p;
    try {
      p.resize(w2_ * h2_);
    } catch (const std::bad_alloc&) {
      return too_large("ARW6 buffer");
    }
    for (uint64_t r = 0; r < h2_; ++r) {
      if (r % 16 == 0 && is_cancelled(cancel_)) return cancelled();
      // At the tile's edges the nearest row or column is repeated, so no neighbouring tile is
      // needed.
      const uint64_t rp = r == 0 ? 0 : r - 1;
      for (uint64_t x = 0; x < w2_; ++x) {
        const uint64_t xp = std::min(x + 1, w2_ - 1);
        const int64_t sum = int64_t{d.at(rp, x)} + d.at(rp, xp) + d.at(r, x) + d.at(r, xp) + 4;
        p[r * w2_ + x] = int64_t{g.at(r, x)} - floor_div(sum, 8);
      }
    }
    for (uint64_t r = 0; r < h2_; ++r) {
      if (r % 16 == 0 && is_cancelled(cancel_)) return cancelled();
      const uint64_t rn = std::min(r + 1, h2_ - 1);
      uint16_t* top = out.row(t_.y + 2 * r) + t_.x;
      uint16_t* bottom = out.row(t_.y + 2 * r + 1) + t_.x;
      for (uint64_t x = 0; x < w2_; ++x) {
        const uint64_t xm = x == 0 ? 0 : x - 1;
        const int64_t pv = p[r * w2_ + x];
        const int32_t a = clamp12(pv);
        // The sum takes the unclamped values of p, so that clipping one sample does not alter its
        // neighbours.
        const int64_t around = pv + p[r * w2_ + xm] + p[rn * w2_ + xm] + p[rn * w2_ + x];
        const int32_t b = clamp12(d.at(r, x) + floor_div(around, 4));
        const int32_t m = (a + b) >> 1;
        top[2 * x] = static_cast<uint16_t>(clamp12(m + 2 * int64_t{c1.at(r, x)}));
        top[2 * x + 1] = static_cast<uint16_t>(a);
        bottom[2 * x] = static_cast<uint16_t>(b);
        bottom[2 * x + 1] = static_cast<uint16_t>(clamp12(m + 2 * int64_t{c2.at(r, x)}));
      }
    }
    return {};
  }

  base::ByteView tile_;
  Tile t_;
  const CancelFlag* cancel_;
  uint64_t w2_, h2_;
  std::vector<Arw6Stream> streams_;
  std::array<uint32_t, 3> phases_{};
  uint64_t units_count_ = 0;
  std::vector<Unit> units_;
  std::array<uint64_t, 3> low_height_{}, high_height_{};
  std::vector<int32_t> line_;
};

}  // namespace

// Unpacks the index of a stream, a run of 4-bit digits: four for the length and one or three
// shifts. The data pieces lie end to end, so each start is the sum of the lengths before it, and
// one wrong length would displace all that follow.
RawResult<std::vector<Arw6IndexEntry>> arw6_index_entries(base::ByteView tile,
                                                          const Arw6Stream& stream,
                                                          uint64_t count) {
  const uint64_t k = stream.group == 0 || stream.group == 4 ? 1 : 3;
  // One entry takes 5 or 7 digits and so ends in mid-byte, but a pair fills 5 or 7 whole bytes.
  // For an odd count the partner is read and checked too, then dropped by the resize at the end.
  const uint64_t pairs = (count + 1) / 2;
  const uint64_t pair_bytes = 4 + k;
  if (pairs > stream.index_length / pair_bytes) return corrupt("ARW6 index entries");
  const uint8_t* a = tile.data() + stream.index_start;
  auto nibble = [&](uint64_t i) -> uint32_t { return i % 2 == 0 ? a[i / 2] >> 4 : a[i / 2] & 15; };
  std::vector<Arw6IndexEntry> entries;
  entries.reserve(2 * pairs);
  uint64_t at = stream.data_start;
  uint64_t n = 0;
  for (uint64_t e = 0; e < 2 * pairs; ++e) {
    Arw6IndexEntry entry;
    uint64_t length = 0;
    // The highest digit comes first: 0, 1, 2, 12 make 0x012C, a length of 300 bytes.
    for (int i = 0; i < 4; ++i) length = length << 4 | nibble(n++);
    for (uint64_t s = 0; s < k; ++s) entry.shifts[s] = nibble(n++);
    // With a single shift all three slots get it, so callers may index any of them.
    if (k == 1) entry.shifts[1] = entry.shifts[2] = entry.shifts[0];
    entry.start = at;
    entry.length = length;
    at += length;
    if (at > stream.data_end || at > tile.size()) return corrupt("ARW6 half");
    entries.push_back(entry);
  }
  entries.resize(count);
  return entries;
}

RawStatus arw6_decode(base::ByteView strip, base::PlaneView<uint16_t> output,
                      const CancelFlag* cancel) {
  TREVANOKE_ASSIGN_OR_RETURN(std::vector<Tile> tiles,
                             read_tile_table(strip, output.width(), output.height()));
  for (const Tile& t : tiles) {
    if (is_cancelled(cancel)) return cancelled();
    // The view cannot leave the strip, since the tile table has been checked for rising offsets
    // below its size. When a tile fails or the work is cancelled, the tiles decoded before it
    // remain in the output.
    TileDecoder decoder(base::ByteView(strip.data() + t.offset, t.end - t.offset), t, cancel);
    TREVANOKE_TRY(decoder.decode(output));
  }
  return {};
}

}  // namespace trevanoke::raw
