// A writer of Nikon High Efficiency codestreams for the tests, built from the format's
// description alone: the marker segments, the band and packet layout, precinct headers and the
// four subpackets of every packet (significance flags, bit-plane counts with or without vertical
// prediction, magnitude bit planes, signs). It also gives the coefficients a decoder must find,
// and the forward transforms that the decoder's inverse wavelet and inverse lifting undo.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <random>
#include <vector>

#include "trevanoke/raw/tests/decompress/msb_bit_sink.h"

namespace trevanoke::raw::testing {

// The codestream's bits: a unary count is u one bits, then a zero bit.
class HeBitSink : public MsbBitSink {
 public:
  // The closing zero ends the count, so 0 takes one bit and 3 is written as 1110.
  void unary(uint32_t u) {
    for (uint32_t i = 0; i < u; ++i) bit(1);
    bit(0);
  }
};

// x0 and width count coefficients within one component's row. A width of 0 is possible, and high
// marks the bands that occur in the high row only.
struct HeTestBand {
  uint32_t component = 0;
  uint64_t x0 = 0, width = 0;
  bool high = false;
};
// Bands first to end − 1 are coded together. high is needed beside the band's own flag, because
// the high packet of a component with 0 levels reuses a band whose flag is false.
struct HeTestPacket {
  std::size_t first = 0, end = 0;
  bool high = false;
};

// The band layout: the low row of each component (lowest band, then the high bands from the
// deepest level), then the high row (two bands, or the low row's band again for 0 levels).
inline void he_test_layout(uint32_t width, const std::array<uint32_t, 4>& levels,
                           std::vector<HeTestBand>& bands, std::vector<HeTestPacket>& packets) {
  const uint64_t w2 = width / 2;
  for (int pass = 0; pass < 2; ++pass) {
    for (uint32_t c = 0; c < 4; ++c) {
      HeTestPacket p{bands.size(), 0, pass == 1};
      if (pass == 0) {
        if (levels[c] == 0) {
          bands.push_back({c, 0, w2, false});
        } else {
          // The odd value stays with the lows at each split. For w2 = 13 and 3 levels the highs
          // are 6, 3 and 2 and t ends at 2, so the bands are 2, 2, 3 and 6 wide, at x 0, 2, 4 and
          // 7.
          uint64_t t = w2;
          std::vector<uint64_t> highs;
          for (uint32_t k = 0; k < levels[c]; ++k) {
            highs.push_back(t / 2);
            t -= t / 2;
          }
          bands.push_back({c, 0, t, false});
          uint64_t x = t;
          for (std::size_t k = highs.size(); k-- > 0;) {
            bands.push_back({c, x, highs[k], false});
            x += highs[k];
          }
        }
      } else if (levels[c] > 0) {
        // The high row is split once, however many levels the low row has. Width 18 gives 5 lows
        // and 4 highs.
        const uint64_t a = width / 2 - width / 4;
        bands.push_back({c, 0, a, true});
        bands.push_back({c, a, width / 4, true});
      } else {
        // The first pass has already pushed this component's only band, so the search finds it. No
        // second band is added, so one weight pair and one dbits entry serve both rows.
        for (std::size_t b = 0; b < bands.size(); ++b) {
          if (bands[b].component == c) {
            p.first = b;
            break;
          }
        }
        p.end = p.first + 1;
        packets.push_back(p);
        continue;
      }
      p.end = bands.size();
      packets.push_back(p);
    }
  }
}

// Width must be even and height a multiple of 4, since the buffers are sized by width / 2 and
// height / 4. A per-band vector that is not empty needs an entry for every band in the order of
// he_test_layout.
struct HeEncodeSpec {
  uint32_t width = 16, height = 8;
  std::array<uint32_t, 4> levels{1, 1, 1, 1};
  // Counted in precincts of four image rows, not in rows.
  uint32_t slice_height = 1;
  // How many groups of four coefficients share one significance flag; it is used as a divisor, so
  // it must not be 0.
  uint32_t significance_size = 2;
  uint8_t q = 0, r = 0;
  std::vector<uint8_t> gains, priorities;  // per band; empty: zeros
  std::vector<uint8_t> dbits;              // per band: 2 flags, 1 prediction; empty: zeros
  bool raw_counts = false;
  bool padded_counts = false;  // raise some counts above the least the magnitudes need
  uint16_t tone_offset = 0, tone_knee = 0;
  uint32_t tone_slope = 0;
  uint32_t seed = 1;  // for the coefficients past a band's width
};

struct HeEncoded {
  std::vector<uint8_t> stream;
  std::vector<int32_t> coefficients;  // what the decoder must find, 8 × width/2 per precinct
};

// `coded` holds, per coefficient position of the buffer, the signed value whose magnitude
// bits are coded (below 2^(15 − T) in magnitude); the decoder's coefficient is that magnitude
// shifted up by the band's truncation T, completed by the reconstruction series, times 16.
inline HeEncoded encode_he(const HeEncodeSpec& s, const std::vector<int32_t>& coded) {
  // Segments are written first, then the precincts. A precinct's packets are gathered in a body,
  // because its length stands before them. Coded values too large for their band are clamped, and
  // the expected coefficients are computed from the clamped values, so stream and expectation stay
  // in step.
  std::vector<HeTestBand> bands;
  std::vector<HeTestPacket> packets;
  he_test_layout(s.width, s.levels, bands, packets);
  const std::size_t nb = bands.size();
  const uint64_t w2 = s.width / 2;
  const uint64_t precincts = s.height / 4;
  auto gain = [&](std::size_t b) -> uint32_t { return s.gains.empty() ? 0 : s.gains[b]; };
  auto prio = [&](std::size_t b) -> uint32_t { return s.priorities.empty() ? 0 : s.priorities[b]; };
  auto dbit = [&](std::size_t b) -> uint32_t { return s.dbits.empty() ? 0 : s.dbits[b]; };
  std::mt19937 rng(s.seed);

  HeEncoded out;
  out.coefficients.assign(8 * w2 * precincts, 0);
  std::vector<uint8_t>& st = out.stream;
  auto be16 = [&](uint32_t v) {
    st.push_back(static_cast<uint8_t>(v >> 8));
    st.push_back(static_cast<uint8_t>(v));
  };
  be16(0xFF10);
  // An unknown segment, skipped by its length.
  be16(0xFF50);
  be16(4);
  be16(0xABCD);
  // Picture header.
  be16(0xFF12);
  // A segment length counts its own two bytes but not the marker: 39 for the 37 bytes of pih.
  // Index k of pih therefore lies 4 + k bytes after the start of the marker.
  be16(39);
  std::vector<uint8_t> pih(37, 0);
  pih[8] = static_cast<uint8_t>(s.width >> 8);
  pih[9] = static_cast<uint8_t>(s.width);
  pih[10] = static_cast<uint8_t>(s.height >> 8);
  pih[11] = static_cast<uint8_t>(s.height);
  pih[14] = static_cast<uint8_t>(s.slice_height >> 8);
  pih[15] = static_cast<uint8_t>(s.slice_height);
  pih[16] = 4;
  pih[17] = 4;
  pih[18] = static_cast<uint8_t>(s.significance_size);
  pih[20] = 0x44;
  pih[21] = 0x10;
  pih[22] = 0x51;
  pih[23] = 0x14;
  pih[27] = static_cast<uint8_t>(s.tone_offset >> 8);
  pih[28] = static_cast<uint8_t>(s.tone_offset);
  pih[31] = static_cast<uint8_t>(s.tone_slope >> 16);
  pih[32] = static_cast<uint8_t>(s.tone_slope >> 8);
  pih[33] = static_cast<uint8_t>(s.tone_slope);
  pih[34] = static_cast<uint8_t>(s.tone_knee >> 8);
  pih[35] = static_cast<uint8_t>(s.tone_knee);
  st.insert(st.end(), pih.begin(), pih.end());
  be16(0xFF13);
  be16(14);
  for (uint32_t c = 0; c < 4; ++c) {
    st.push_back(14);
    st.push_back(0x11);
    // The horizontal levels take the upper four bits and the single vertical step the lower ones:
    // 5 levels give 0x51, 0 levels give 0x00.
    st.push_back(static_cast<uint8_t>(s.levels[c] << 4 | (s.levels[c] > 0 ? 1 : 0)));
  }
  be16(0xFF14);
  be16(static_cast<uint32_t>(2 + 2 * nb));
  for (std::size_t b = 0; b < nb; ++b) {
    st.push_back(static_cast<uint8_t>(gain(b)));
    st.push_back(static_cast<uint8_t>(prio(b)));
  }

  // The counts and T of the row last coded for a band. A band of a 0-level component is coded
  // twice per precinct, so its high row is predicted from the low row just written, and the next
  // precinct's low row from that high row.
  struct Previous {
    bool has = false;
    std::vector<uint32_t> counts;
    uint32_t t = 0;
  };
  std::vector<Previous> previous(nb);
  const uint64_t ss = s.significance_size;
  for (uint64_t p = 0; p < precincts; ++p) {
    // A new slice drops the predictors, so none of its counts depends on an earlier slice. The
    // dbits are still written unchanged: a band with the prediction bit set codes its first row in
    // the slice against T.
    if (p % s.slice_height == 0) {
      be16(0xFF20);
      be16(4);
      be16(static_cast<uint32_t>(p / s.slice_height));
      for (auto& prev : previous) prev.has = false;
    }
    std::vector<uint8_t> body;
    for (const HeTestPacket& packet : packets) {
      HeBitSink sig, cnt, dat, sgn;
      for (std::size_t b = packet.first; b < packet.end; ++b) {
        const HeTestBand& band = bands[b];
        // T is the number of low bit planes left out. With q = 5, gain 1, r = 2 and priority 1,
        // reduced is 4, rr is 1 and T is 3.
        const uint32_t reduced = s.q > gain(b) ? s.q - gain(b) : 0;
        const uint32_t rr = prio(b) < s.r ? 1 : 0;
        const uint32_t t = std::min<uint32_t>(15, reduced > rr ? reduced - rr : 0);
        // Rounded up: a band 5 wide has 2 groups, so 3 coefficients past its edge are coded too. A
        // band of width 0 writes nothing.
        const uint64_t groups = (band.width + 3) / 4;
        const uint64_t row = band.component + (band.high || packet.high ? 4 : 0);
        const uint64_t base = p * 8 * w2 + row * w2 + band.x0;
        // The coded values of the band's groups, padding coefficients included.
        std::vector<int32_t> v(4 * groups);
        // T = 3 allows magnitudes up to 4095, T = 15 only 0. This also keeps every count at 15 or
        // less, which the four bits of a raw count can hold.
        const int32_t limit = (1 << (15 - t)) - 1;
        for (uint64_t i = 0; i < v.size(); ++i) {
          v[i] = i < band.width ? coded[base + i]
                                : static_cast<int32_t>(rng() % (limit + 1)) * (rng() % 2 ? 1 : -1);
          v[i] = std::clamp(v[i], -limit, limit);
        }
        std::vector<uint32_t> counts(groups);
        for (uint64_t g = 0; g < groups; ++g) {
          uint32_t m = 0;
          for (int i = 0; i < 4; ++i) m = std::max<uint32_t>(m, std::abs(v[4 * g + i]));
          // The count includes T: a largest magnitude of 5 at T = 2 gives 2 + 3 = 5. A group of
          // zeros gives T itself, which means no planes.
          counts[g] = t + static_cast<uint32_t>(std::bit_width(m));
          // A raised count adds a leading plane of zeros. It also changes the reconstruction
          // below, which depends on the group's count.
          if (s.padded_counts && g % 3 == 1 && counts[g] < 15) ++counts[g];
        }
        const bool predicted = (dbit(b) & 1) && previous[b].has && !s.raw_counts;
        const bool flagged = (dbit(b) & 2) && !s.raw_counts;
        // The count a group has if nothing is written for it. It is never below T: a previous
        // count of 2 with T now 4 gives 4.
        auto implied = [&](uint64_t g) -> uint32_t {
          if (!predicted) return t;
          return std::max({previous[b].counts[g], previous[b].t, t});
        };
        std::vector<uint8_t> flags;
        if (flagged) {
          for (uint64_t sg = 0; sg * ss < groups; ++sg) {
            // The flag is set if all counts it covers equal the implied ones. Without prediction
            // that means groups of zeros; with it, a flagged group can still have planes and
            // signs, which are written below as usual.
            bool all = true;
            for (uint64_t g = sg * ss; g < std::min(groups, (sg + 1) * ss); ++g) {
              all &= counts[g] == implied(g);
            }
            flags.push_back(all ? 1 : 0);
            sig.put(all ? 1 : 0, 1);
          }
        }
        for (uint64_t g = 0; g < groups; ++g) {
          if (s.raw_counts) {
            cnt.put(counts[g], 4);
            continue;
          }
          if (flagged && flags[g / ss]) continue;
          if (!predicted) {
            cnt.unary(counts[g] - t);
            continue;
          }
          // Small differences alternate in sign: 0, −1, 1, −2, 2 become 0, 1, 2, 3, 4. No count is
          // below T, so negative ones end at −d and larger positive ones follow without a gap:
          // with m = 5 and T = 3, d is 2 and a count of 8 gives 3 + 2 = 5.
          const int64_t m = implied(g), d = std::max<int64_t>(m - t, 0);
          const int64_t delta = int64_t{counts[g]} - m;
          uint32_t u;
          if (delta > d) {
            u = static_cast<uint32_t>(delta + d);
          } else {
            u = static_cast<uint32_t>(delta >= 0 ? 2 * delta : -2 * delta - 1);
          }
          cnt.unary(u);
        }
        for (uint64_t g = 0; g < groups; ++g) {
          const uint32_t n = counts[g] - t;
          // Highest plane first, four bits each with the first coefficient on top. Magnitudes 5,
          // 0, 2, 1 in three planes are written 1000, 0010, 1001.
          for (uint32_t plane = n; plane-- > 0;) {
            uint32_t bits = 0;
            for (int i = 0; i < 4; ++i) bits = bits << 1 | ((std::abs(v[4 * g + i]) >> plane) & 1);
            dat.put(bits, 4);
          }
        }
        // Zeros have no sign bit, so the signs can only be assigned once the magnitudes are known;
        // nonzero padding coefficients have one too.
        for (uint64_t i = 0; i < v.size(); ++i) {
          if (v[i] != 0) sgn.put(v[i] < 0 ? 1 : 0, 1);
        }
        // What the decoder must find.
        for (uint64_t i = 0; i < band.width; ++i) {
          const uint64_t mag = uint64_t(std::abs(v[i])) << t;
          const uint32_t c = counts[i / 4];
          uint64_t sum = mag;
          if (t != 0 && c > t && mag != 0) {
            // The step is one more than the number of coded planes. Magnitude 5 with T = 2 and
            // count 5 gives mag 20 and k = 4, so the sum is 20 + 1 = 21 and the coefficient 336.
            const uint32_t k = c - t + 1;
            for (uint32_t sh = k; (mag >> sh) != 0; sh += k) sum += mag >> sh;
          }
          const auto value = static_cast<int32_t>(static_cast<uint32_t>(sum << 4));
          out.coefficients[base + i] = v[i] < 0 ? -value : value;
        }
        previous[b] = {true, counts, t};
      }
      const auto sig_bytes = sig.bytes(), cnt_bytes = cnt.bytes(), dat_bytes = dat.bytes(),
                 sgn_bytes = sgn.bytes();
      // 1 + 20 + 20 + 15 bits make 7 bytes. The sizes stand as data, counts, signs, but the parts
      // follow as flags, counts, data, signs. The flags' size is not written.
      HeBitSink header;
      header.put(s.raw_counts ? 1 : 0, 1);
      header.put(dat_bytes.size(), 20);
      header.put(cnt_bytes.size(), 20);
      header.put(sgn_bytes.size(), 15);
      const auto h = header.bytes();
      body.insert(body.end(), h.begin(), h.end());
      for (const auto* part : {&sig_bytes, &cnt_bytes, &dat_bytes, &sgn_bytes}) {
        body.insert(body.end(), part->begin(), part->end());
      }
    }
    // The length covers the packets only, not q, r and the dbits that stand between it and them.
    st.push_back(static_cast<uint8_t>(body.size() >> 16));
    st.push_back(static_cast<uint8_t>(body.size() >> 8));
    st.push_back(static_cast<uint8_t>(body.size()));
    st.push_back(s.q);
    st.push_back(s.r);
    // Two bits per band, the first band highest: dbits 2, 1, 0, 3 make the byte 0x93.
    std::vector<uint8_t> d((nb + 3) / 4, 0);
    for (std::size_t b = 0; b < nb; ++b)
      d[b / 4] |= static_cast<uint8_t>(dbit(b) << (6 - 2 * (b % 4)));
    st.insert(st.end(), d.begin(), d.end());
    st.insert(st.end(), body.begin(), body.end());
  }
  be16(0xFF11);
  st.push_back(0x5A);  // bytes after the end are ignored
  return out;
}

// Forward 5/3 of n values (lows first, then highs): the inverse of the decoder's row transform.
inline void he_forward_53(std::vector<int32_t>& x, std::size_t n) {
  if (n <= 1) return;
  const std::size_t h = n / 2, l = n - h;
  std::vector<int64_t> y(x.begin(), x.begin() + n), high(h), low(l);
  // Highs come first, from unchanged samples, and the lows from those highs, so an inverse can
  // restore the even samples first. For even n the last odd sample uses its left neighbour twice.
  // {8, 11} gives high 3 and low 8 + ((3 + 3 + 2) >> 2) = 10.
  for (std::size_t m = 0; m < h; ++m) {
    const std::size_t e = 2 * m + 2 < n ? 2 * m + 2 : 2 * m;
    high[m] = y[2 * m + 1] - ((y[2 * m] + y[e]) >> 1);
  }
  for (std::size_t j = 0; j < l; ++j) {
    // The first low uses high[0] twice; for odd n the last low uses high[h − 1] twice.
    const int64_t a = high[std::min(j == 0 ? 0 : j - 1, h - 1)], b = high[std::min(j, h - 1)];
    low[j] = y[2 * j] + ((a + b + 2) >> 2);
  }
  for (std::size_t j = 0; j < l; ++j) x[j] = static_cast<int32_t>(low[j]);
  for (std::size_t m = 0; m < h; ++m) x[l + m] = static_cast<int32_t>(high[m]);
}

// Four planes (w × h each, h even) into the coefficient buffer: vertical step per precinct, then
// the row transforms of every level.
inline std::vector<int32_t> he_forward_wavelet(const std::array<std::vector<int32_t>, 4>& planes,
                                               uint64_t w, uint64_t h,
                                               const std::array<uint32_t, 4>& levels) {
  const uint64_t precincts = h / 2;
  std::vector<int32_t> buf(8 * w * precincts, 0);
  for (uint32_t c = 0; c < 4; ++c) {
    const auto& pl = planes[c];
    auto at = [&](uint64_t y, uint64_t x) { return int64_t{pl[y * w + x]}; };
    for (uint64_t p = 0; p < precincts; ++p) {
      int32_t* low = buf.data() + p * 8 * w + c * w;
      int32_t* high = low + 4 * w;
      for (uint64_t x = 0; x < w; ++x) {
        if (levels[c] == 0) {
          low[x] = pl[2 * p * w + x];
          high[x] = pl[(2 * p + 1) * w + x];
          continue;
        }
        // Reads the planes and not the buffer, so rows already transformed do no harm. The last
        // precinct has no row below it and uses its even row twice.
        auto high_of = [&](uint64_t q) {
          const uint64_t next = q + 1 < precincts ? 2 * q + 2 : 2 * q;
          return at(2 * q + 1, x) - ((at(2 * q, x) + at(next, x)) >> 1);
        };
        const int64_t hp = high_of(p), hb = high_of(p == 0 ? 0 : p - 1);
        high[x] = static_cast<int32_t>(hp);
        low[x] = static_cast<int32_t>(at(2 * p, x) + ((hb + hp + 2) >> 2));
      }
      if (levels[c] == 0) continue;
      // Each level transforms only the lows of the one before, the first t values, which leaves
      // the bands where he_test_layout puts them.
      std::vector<int32_t> row(low, low + w);
      uint64_t t = w;
      for (uint32_t k = 0; k < levels[c]; ++k) {
        he_forward_53(row, t);
        t -= t / 2;
      }
      std::copy(row.begin(), row.end(), low);
      // One level only, to match the two high bands of the layout.
      std::vector<int32_t> hr(high, high + w);
      he_forward_53(hr, w);
      std::copy(hr.begin(), hr.end(), high);
    }
  }
  return buf;
}

// The inverse of the decoder's five lifting passes between the planes, run backwards.
inline void he_forward_cfa(std::array<std::vector<int32_t>, 4>& p, int64_t w, int64_t h) {
  // Positions past the border read the nearest sample, in both directions.
  auto at = [&](int k, int64_t y, int64_t x) {
    y = std::clamp<int64_t>(y, 0, h - 1);
    x = std::clamp<int64_t>(x, 0, w - 1);
    return int64_t{p[k][y * w + x]};
  };
  // A pass may work in place, because each one writes a single plane and reads only others. The
  // order of the passes matters, since later ones read what earlier ones changed. If all planes
  // are 100, planes 1, 2 and 3 end at 0 and plane 0 stays 100.
  auto each = [&](auto&& fn) {
    std::vector<int32_t> next;
    for (int64_t y = 0; y < h; ++y) {
      for (int64_t x = 0; x < w; ++x) fn(y, x);
    }
  };
  // Plane 3 keeps its difference from the mean of its four direct neighbours in the mosaic: plane
  // 0 above and below, plane 2 left and right.
  each([&](int64_t y, int64_t x) {
    p[3][y * w + x] -=
        static_cast<int32_t>((at(0, y, x) + at(0, y + 1, x) + at(2, y, x) + at(2, y, x + 1)) >> 2);
  });
  each([&](int64_t y, int64_t x) {
    p[1][y * w + x] -=
        static_cast<int32_t>((at(0, y, x - 1) + at(0, y, x) + at(2, y - 1, x) + at(2, y, x)) >> 2);
  });
  each([&](int64_t y, int64_t x) {
    p[0][y * w + x] +=
        static_cast<int32_t>((at(1, y, x) + at(1, y, x + 1) + at(3, y - 1, x) + at(3, y, x)) >> 3);
  });
  // The four plane 0 samples lie diagonally around the plane 2 sample, and b is half the mean of
  // the differences next to it.
  each([&](int64_t y, int64_t x) {
    const int64_t a = (at(0, y, x - 1) + at(0, y, x) + at(0, y + 1, x - 1) + at(0, y + 1, x)) >> 2;
    const int64_t b = (at(1, y, x) + at(1, y + 1, x) + at(3, y, x - 1) + at(3, y, x)) >> 3;
    p[2][y * w + x] -= static_cast<int32_t>(a - b);
  });
  each([&](int64_t y, int64_t x) {
    p[0][y * w + x] += static_cast<int32_t>(
        (at(2, y - 1, x) + at(2, y - 1, x + 1) + at(2, y, x) + at(2, y, x + 1)) >> 3);
  });
}

}  // namespace trevanoke::raw::testing
