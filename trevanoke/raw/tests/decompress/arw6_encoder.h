// A writer of ARW6 strips for the tests, built from the format's description alone: the tile
// table and headers, the 13 streams with their nibble indexes, LLVC lines, the forward 5/3
// lifting that the decoder's inverse undoes, and the diagonal lift of the 2 × 2 cells. Only
// lossless content is written (every shift 0), so a decode must give back the cells exactly.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <vector>

#include "trevanoke/raw/tests/decompress/msb_bit_sink.h"

namespace trevanoke::raw::testing {

// The LLVC writer's bits: a depth code is c zero bits, then a one bit.
class BitSink : public MsbBitSink {
 public:
  void depth_code(uint32_t c) {
    put(0, c);
    bit(1);
  }
};

// One LLVC line: groups of four, each at the bit depth of its largest magnitude.
inline void write_llvc_line(BitSink& s, const std::vector<int32_t>& values) {
  const std::size_t groups = (values.size() + 3) / 4;
  auto value = [&](std::size_t i) -> int32_t { return i < values.size() ? values[i] : 0; };
  auto mag = [](int32_t v) -> uint32_t { return static_cast<uint32_t>(v < 0 ? -int64_t{v} : v); };
  std::vector<uint32_t> depth(groups, 0);
  for (std::size_t k = 0; k < groups; ++k) {
    uint32_t m = 0;
    for (std::size_t i = 0; i < 4; ++i) m = std::max(m, mag(value(4 * k + i)));
    depth[k] = static_cast<uint32_t>(std::bit_width(m));
  }
  enum { kNormal, kZero, kRun } mode = kNormal;
  uint32_t current = 0;
  uint64_t run_end = 0;  // in run mode: the group that reads a depth code
  auto signs_of = [&](std::size_t k) {
    for (std::size_t i = 0; i < 4; ++i) {
      const int32_t v = value(4 * k + i);
      if (v != 0) s.bit(v < 0 ? 1 : 0);
    }
  };
  for (std::size_t k = 0; k < groups; ++k) {
    const uint32_t d = depth[k];
    if (mode == kNormal) {
      if (d == current) {
        s.bit(0);
        if (current == 0) mode = kZero;
      } else if (d > current) {
        s.bit(1);
        s.bit(0);
        s.depth_code(d - current - 1);
      } else {
        s.bit(1);
        s.bit(1);
        if (d == 0) {
          s.put(0, current - 1);  // no one bit: depth 0, zero-depth mode
          mode = kZero;
        } else {
          s.put(0, current - 1 - d);
          s.bit(1);
        }
      }
    } else if (mode == kZero) {
      if (d > 0) {
        s.bit(1);
        s.depth_code(d - 1);
        mode = kNormal;
      } else {
        s.bit(0);
        std::size_t zeros = 0;
        while (k + zeros < groups && depth[k + zeros] == 0) ++zeros;
        const uint64_t left = groups - k;
        if (k + zeros == groups) {
          s.put(0, static_cast<uint32_t>(std::bit_width(left)) - 1);
          run_end = groups;
        } else {
          const uint64_t r = zeros + 1;
          const uint32_t j = static_cast<uint32_t>(std::bit_width(r)) - 1;
          s.put(0, j - 1);
          s.bit(1);
          s.put(r - (uint64_t{1} << j), j);
          run_end = k + zeros;
        }
        mode = kRun;
      }
    } else if (k == run_end) {
      s.depth_code(d - 1);
      mode = kNormal;
    }
    current = mode == kRun ? 0 : d;
    if (k > 0) signs_of(k - 1);
    for (std::size_t i = 0; i < 4; ++i) s.put(mag(value(4 * k + i)), current);
  }
  if (groups > 0) signs_of(groups - 1);
}

// Forward of the decoder's one-line lifting: splits y into lows and highs for the phase.
inline void forward_lift(const std::vector<int64_t>& y, uint32_t phase, std::vector<int64_t>& low,
                         std::vector<int64_t>& high) {
  const std::size_t n = y.size();
  low.clear();
  high.clear();
  for (std::size_t i = 0; i < n; ++i) ((i % 2 == phase) ? low : high).push_back(y[i]);
  const int64_t nl = static_cast<int64_t>(low.size()), nh = static_cast<int64_t>(high.size());
  auto cl = [&](int64_t i) { return std::clamp<int64_t>(i, 0, nl - 1); };
  auto ch = [&](int64_t i) { return std::clamp<int64_t>(i, 0, nh - 1); };
  const std::vector<int64_t> r = low;
  const int64_t q = phase;
  for (int64_t k = 0; k < nh && nl > 0; ++k) {
    high[k] -= (r[cl(k - q)] + r[cl(k - q + 1)]) >> 1;
  }
  for (int64_t k = 0; k < nl && nh > 0; ++k) {
    low[k] = r[k] + ((high[ch(k + q - 1)] + high[ch(k + q)] + 2) >> 2);
  }
}

struct Band {
  std::size_t width = 0, height = 0;
  std::vector<int64_t> v;
  int64_t& at(std::size_t y, std::size_t x) { return v[y * width + x]; }
};

// One forward level: rows split with phase 0, then columns with the vertical phase.
inline std::array<Band, 4> forward_level(Band& x, uint32_t phase) {  // LL, LH, HL, HH
  Band left{x.width / 2, x.height, {}}, right{x.width / 2, x.height, {}};
  left.v.resize(left.width * left.height);
  right.v.resize(right.width * right.height);
  std::vector<int64_t> row(x.width), lo, hi;
  for (std::size_t y = 0; y < x.height; ++y) {
    for (std::size_t i = 0; i < x.width; ++i) row[i] = x.at(y, i);
    forward_lift(row, 0, lo, hi);
    for (std::size_t i = 0; i < left.width; ++i) left.at(y, i) = lo[i];
    for (std::size_t i = 0; i < right.width; ++i) right.at(y, i) = hi[i];
  }
  std::array<Band, 4> out;
  auto split = [&](Band& b, Band& low, Band& high) {
    std::vector<int64_t> col(b.height);
    for (std::size_t i = 0; i < b.width; ++i) {
      for (std::size_t y = 0; y < b.height; ++y) col[y] = b.at(y, i);
      forward_lift(col, phase, lo, hi);
      if (i == 0) {
        low = Band{b.width, lo.size(), std::vector<int64_t>(b.width * lo.size())};
        high = Band{b.width, hi.size(), std::vector<int64_t>(b.width * hi.size())};
      }
      for (std::size_t y = 0; y < lo.size(); ++y) low.at(y, i) = lo[y];
      for (std::size_t y = 0; y < hi.size(); ++y) high.at(y, i) = hi[y];
    }
  };
  split(left, out[0], out[1]);
  split(right, out[2], out[3]);
  return out;
}

// The content of one tile: per 2 × 2 cell the top-right sample a, the bottom-left b and the two
// colour differences; the tile's samples follow from them (top-left m + 2 c1, bottom-right
// m + 2 c2 with m = (a + b) >> 1).
struct Arw6Tile {
  uint32_t x = 0, y = 0, width = 0, height = 0;  // width a multiple of 16, height even
  uint32_t unit_rows = 4;                        // lines of the first unit, 2 to 7
  std::vector<int32_t> a, b, c1, c2;             // width / 2 × height / 2 each
};

inline std::vector<uint8_t> write_arw6_tile(const Arw6Tile& t) {
  const std::size_t w2 = t.width / 2, h2 = t.height / 2;
  auto idx = [&](std::size_t r, std::size_t x) { return r * w2 + x; };
  // P = a; D from b; G from P and D.
  std::vector<int64_t> p(t.a.begin(), t.a.end()), d(w2 * h2), g(w2 * h2);
  auto fdiv = [](int64_t v, int64_t k) { return v >= 0 ? v / k : -((-v + k - 1) / k); };
  for (std::size_t r = 0; r < h2; ++r) {
    const std::size_t rn = std::min(r + 1, h2 - 1);
    for (std::size_t x = 0; x < w2; ++x) {
      const std::size_t xm = x == 0 ? 0 : x - 1;
      const int64_t s = p[idx(r, x)] + p[idx(r, xm)] + p[idx(rn, xm)] + p[idx(rn, x)];
      d[idx(r, x)] = t.b[idx(r, x)] - fdiv(s, 4);
    }
  }
  for (std::size_t r = 0; r < h2; ++r) {
    const std::size_t rp = r == 0 ? 0 : r - 1;
    for (std::size_t x = 0; x < w2; ++x) {
      const std::size_t xp = std::min(x + 1, w2 - 1);
      const int64_t s = d[idx(rp, x)] + d[idx(rp, xp)] + d[idx(r, x)] + d[idx(r, xp)] + 4;
      g[idx(r, x)] = p[idx(r, x)] + fdiv(s, 8);
    }
  }
  // Units and phases.
  static constexpr uint32_t kPhases[6][3] = {{0, 1, 1}, {1, 1, 1}, {0, 0, 0},
                                             {1, 0, 0}, {0, 1, 0}, {1, 1, 0}};
  // Only 2 to 7 first-unit lines are valid; other counts are written (for refusal tests) with
  // the nearest phases.
  const int64_t T = int64_t{t.unit_rows} - 2;
  const uint32_t* q = kPhases[std::clamp<int64_t>(T, 0, 5)];
  const std::size_t units = (h2 > t.unit_rows ? (h2 - t.unit_rows + 7) / 8 : 0) + 1;
  struct Rows {
    std::vector<std::size_t> plane;
    std::array<std::vector<std::size_t>, 3> low, high;
  };
  std::vector<Rows> unit_rows(units);
  for (std::size_t u = 0; u < units; ++u) {
    const int64_t from = std::max<int64_t>(T + 8 * int64_t(u) - 6, 0);
    const int64_t to = std::min<int64_t>(T + 8 * int64_t(u) + 2, int64_t(h2));
    for (int64_t r = from; r < to; ++r) unit_rows[u].plane.push_back(std::size_t(r));
    std::vector<std::size_t> cur = unit_rows[u].plane;
    for (int l = 0; l < 3; ++l) {
      for (std::size_t r : cur) {
        if (r % 2 == q[l]) {
          unit_rows[u].low[l].push_back((r - q[l]) / 2);
        } else {
          unit_rows[u].high[l].push_back((r + q[l] - 1) / 2);
        }
      }
      cur = unit_rows[u].low[l];
    }
  }
  // Streams: group g, plane p -> per unit, the bytes of its lines.
  std::vector<std::vector<std::vector<uint8_t>>> streams;  // 13 × units
  auto plane_streams = [&](const std::vector<int64_t>& plane, int32_t start) {
    Band x{w2, h2, plane};
    auto l0 = forward_level(x, q[0]);
    auto l1 = forward_level(l0[0], q[1]);
    auto l2 = forward_level(l1[0], q[2]);
    // Group 0: LL2 (low rows, level 2); group 1: HL2, LH2, HH2; 2: HL1, LH1, HH1; 3: level 0.
    struct Src {
      Band* band;
      int level;
      bool high;
      bool sums;
    };
    const std::vector<std::vector<Src>> groups = {
        {{&l2[0], 2, false, true}},
        {{&l2[2], 2, false, false}, {&l2[1], 2, true, false}, {&l2[3], 2, true, false}},
        {{&l1[2], 1, false, false}, {&l1[1], 1, true, false}, {&l1[3], 1, true, false}},
        {{&l0[2], 0, false, false}, {&l0[1], 0, true, false}, {&l0[3], 0, true, false}}};
    std::vector<std::vector<std::vector<uint8_t>>> out;
    for (const auto& group : groups) {
      std::vector<std::vector<uint8_t>> per_unit;
      for (std::size_t u = 0; u < units; ++u) {
        BitSink sink;
        for (const Src& src : group) {
          const auto& rows = src.high ? unit_rows[u].high[src.level] : unit_rows[u].low[src.level];
          for (std::size_t r : rows) {
            std::vector<int32_t> line(src.band->width);
            int64_t prev = start;
            for (std::size_t i = 0; i < line.size(); ++i) {
              const int64_t v = src.band->at(r, i);
              line[i] = static_cast<int32_t>(src.sums ? v - prev : v);
              prev = v;
            }
            write_llvc_line(sink, line);
          }
        }
        per_unit.push_back(sink.bytes());
      }
      out.push_back(std::move(per_unit));
    }
    return out;
  };
  std::array<std::vector<std::vector<std::vector<uint8_t>>>, 3> planes;
  std::vector<int64_t> c1(t.c1.begin(), t.c1.end()), c2(t.c2.begin(), t.c2.end());
  planes[0] = plane_streams(g, 2048);
  planes[1] = plane_streams(c1, 0);
  planes[2] = plane_streams(c2, 0);
  for (int grp = 0; grp < 4; ++grp) {
    for (int pl = 0; pl < 3; ++pl) streams.push_back(planes[pl][grp]);
  }
  std::vector<std::vector<uint8_t>> direct;
  for (std::size_t u = 0; u < units; ++u) {
    BitSink sink;
    for (std::size_t r : unit_rows[u].plane) {
      std::vector<int32_t> line(w2);
      for (std::size_t x = 0; x < w2; ++x) line[x] = static_cast<int32_t>(d[idx(r, x)]);
      write_llvc_line(sink, line);
    }
    direct.push_back(sink.bytes());
  }
  streams.push_back(direct);

  // Tile bytes: header, group table, streams.
  std::vector<uint8_t> tile(128, 0);
  tile[8] = static_cast<uint8_t>(t.width >> 8);
  tile[9] = static_cast<uint8_t>(t.width);
  tile[10] = static_cast<uint8_t>(h2 >> 8);
  tile[11] = static_cast<uint8_t>(h2);
  const uint32_t word = 16u << 20 | 27u << 10 | 512u;
  for (int i = 0; i < 4; ++i) tile[12 + i] = static_cast<uint8_t>(word >> (24 - 8 * i));
  static constexpr int kCounts[5] = {3, 3, 3, 3, 1};
  std::size_t s_index = 0;
  for (int grp = 0; grp < 5; ++grp) {
    tile[48 + 16 * grp] = static_cast<uint8_t>(kCounts[grp]);
    for (int i = 0; i < kCounts[grp]; ++i, ++s_index) {
      const auto& entries = streams[s_index];
      const uint32_t k = grp == 0 || grp == 4 ? 1 : 3;
      // Index: entries in pairs of nibbles (length, then k zero shifts).
      std::vector<uint8_t> nibbles;
      for (const auto& e : entries) {
        for (int n = 3; n >= 0; --n)
          nibbles.push_back(static_cast<uint8_t>((e.size() >> (4 * n)) & 15));
        for (uint32_t j = 0; j < k; ++j) nibbles.push_back(0);
      }
      if (entries.size() % 2) nibbles.insert(nibbles.end(), 4 + k, 0);  // the dropped entry
      std::vector<uint8_t> index((nibbles.size() + 1) / 2, 0);
      for (std::size_t n = 0; n < nibbles.size(); ++n) {
        index[n / 2] |= static_cast<uint8_t>(n % 2 == 0 ? nibbles[n] << 4 : nibbles[n]);
      }
      std::vector<uint8_t> data;
      for (const auto& e : entries) data.insert(data.end(), e.begin(), e.end());
      const std::size_t A = (index.size() + 15) / 16, B = (data.size() + 15) / 16;
      index.resize(16 * A, 0);
      data.resize(16 * B, 0);
      const std::size_t S = A + B + 1;
      tile[48 + 16 * grp + 1 + 3 * i] = static_cast<uint8_t>(S >> 16);
      tile[48 + 16 * grp + 2 + 3 * i] = static_cast<uint8_t>(S >> 8);
      tile[48 + 16 * grp + 3 + 3 * i] = static_cast<uint8_t>(S);
      std::vector<uint8_t> header(16, 0);
      header[0] = static_cast<uint8_t>(A >> 8);
      header[1] = static_cast<uint8_t>(A);
      header[2] = static_cast<uint8_t>(B >> 16);
      header[3] = static_cast<uint8_t>(B >> 8);
      header[4] = static_cast<uint8_t>(B);
      tile.insert(tile.end(), header.begin(), header.end());
      tile.insert(tile.end(), index.begin(), index.end());
      tile.insert(tile.end(), data.begin(), data.end());
    }
  }
  return tile;
}

// The strip: the tile table, then the tiles in order.
inline std::vector<uint8_t> write_arw6_strip(const std::vector<Arw6Tile>& tiles) {
  std::vector<std::vector<uint8_t>> bodies;
  for (const Arw6Tile& t : tiles) bodies.push_back(write_arw6_tile(t));
  std::vector<uint8_t> strip(8 + 24 * tiles.size(), 0);
  auto le = [&](std::size_t at, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) strip[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  le(0, tiles.size(), 4);
  uint64_t offset = strip.size();
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    le(8 + 24 * i, offset, 8);
    le(16 + 24 * i, tiles[i].x, 4);
    le(20 + 24 * i, tiles[i].y, 4);
    le(24 + 24 * i, tiles[i].width, 4);
    le(28 + 24 * i, tiles[i].height, 4);
    offset += bodies[i].size();
  }
  for (const auto& b : bodies) strip.insert(strip.end(), b.begin(), b.end());
  return strip;
}

// The samples the decoder must give for a tile's cells (row stride `width`).
inline void expected_arw6_samples(const Arw6Tile& t, std::vector<uint16_t>& out, uint32_t width) {
  const std::size_t w2 = t.width / 2, h2 = t.height / 2;
  for (std::size_t r = 0; r < h2; ++r) {
    for (std::size_t x = 0; x < w2; ++x) {
      const std::size_t i = r * w2 + x;
      const int32_t m = (t.a[i] + t.b[i]) >> 1;
      const std::size_t top = (t.y + 2 * r) * std::size_t{width} + t.x + 2 * x;
      const std::size_t bottom = top + width;
      out[top] = static_cast<uint16_t>(m + 2 * t.c1[i]);
      out[top + 1] = static_cast<uint16_t>(t.a[i]);
      out[bottom] = static_cast<uint16_t>(t.b[i]);
      out[bottom + 1] = static_cast<uint16_t>(m + 2 * t.c2[i]);
    }
  }
}

}  // namespace trevanoke::raw::testing
