/*
 * Turns a High Efficiency (JPEG XS) codestream into a 16-bit mosaic of the sensor. The stream is
 * first checked and its precincts located in one serial scan; slices are then entropy-decoded in
 * parallel into one coefficient buffer. That buffer passes through an inverse 5/3 wavelet, which
 * overwrites it and yields four half-size planes, then through lifting steps between the planes,
 * and finally through a tone table that produces the samples. The stages depend on each other's
 * finished output, so their order is fixed. Bit-plane counts carry over between precincts of a
 * slice but not between slices, which is what lets slices run side by side.
 */
#include "trevanoke/raw/decompressors/nef_he.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <new>

#include "trevanoke/base/bytes.h"
#include "trevanoke/raw/decompressors/parallel.h"

namespace trevanoke::raw {

namespace {

// 32-bit arithmetic that wraps as the format's integer pipeline does.
constexpr auto wadd = base::wrapping_add<int32_t>;
constexpr auto wsub = base::wrapping_sub<int32_t>;
int32_t wadd4(int32_t a, int32_t b, int32_t c, int32_t d) {
  return wadd(wadd(a, b), wadd(c, d));
}

constexpr uint16_t kSoc = 0xFF10, kEoc = 0xFF11, kPih = 0xFF12, kCdt = 0xFF13, kWgt = 0xFF14,
                   kSlh = 0xFF20;
// Payload bytes only: the marker and its two-byte length field are not counted, unlike
// kSliceHeaderBytes, which starts at the marker.
constexpr uint32_t kPictureHeaderBytes = 37;
constexpr uint32_t kComponents = 4;
constexpr uint32_t kSliceHeaderBytes = 6;

std::unexpected<RawError> truncated() {
  return corrupt("High Efficiency codestream is truncated");
}

uint32_t be16(const uint8_t* p) {
  return uint32_t{p[0]} << 8 | p[1];
}
uint32_t be24(const uint8_t* p) {
  return uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2];
}

// Replaces h as a whole once the checks pass, which also drops levels and weights read earlier, so
// those tables have to follow this header in the stream. On failure h is left untouched.
RawStatus parse_picture_header(base::ByteView payload, HePictureHeader& h) {
  if (payload.size() != kPictureHeaderBytes) {
    return corrupt("unknown High Efficiency picture header");
  }
  const uint8_t* p = payload.data();
  const uint32_t wf = be16(p + 8), hf = be16(p + 10), cw = be16(p + 12), hsl = be16(p + 14);
  const uint8_t nc = p[16], ng = p[17], ss = p[18];
  // Two of these tests protect later arithmetic: slice_height and significance_size are used as
  // divisors, so neither may be zero.
  if (cw != 0 || nc != 4 || hsl == 0 || ng != 4 || ss == 0 || ((p[21] >> 4) & 7) != 1 ||
      (p[22] & 0x0F) != 1) {
    return corrupt("unsupported High Efficiency layout");
  }
  // The planes have half the mosaic's width, and a precinct covers four mosaic rows (two rows of
  // each plane), hence an even width and a height divisible by four.
  if (wf % 2 != 0 || wf < 8 || hf < 8 || hf % 4 != 0) {
    return corrupt(fmt::format("unsupported High Efficiency size {}×{}", wf, hf));
  }
  if ((p[23] & 0x3F) != 0x14) {
    return corrupt(fmt::format("unsupported High Efficiency coding 0x{:02x}", p[23]));
  }
  // One byte holds both nibbles used later: 0x44 gives 4 fraction bits and 4-bit raw counts.
  if (p[20] != 0x44) {
    return corrupt(fmt::format("unsupported High Efficiency precision 0x{:02x}", p[20]));
  }
  h = HePictureHeader{};
  h.width = wf;
  h.height = hf;
  h.slice_height = hsl;
  h.group_size = ng;
  h.significance_size = ss;
  // The masks limit the offset to 12 bits and the slope to 18, which keeps the products in
  // build_nef_curve_table far inside 64 bits.
  h.tone_offset = (uint64_t{p[27]} & 0x0F) << 8 | p[28];
  h.tone_slope = (uint64_t{p[31]} & 0x03) << 16 | uint64_t{p[32]} << 8 | p[33];
  h.tone_knee = be16(p + 34);
  h.fraction_bits = p[20] >> 4;
  h.raw_bits = p[20] & 0x0F;
  return {};
}

// Entries are appended, so a second table after the same picture header leaves eight levels, and
// the caller's count check then rejects the stream.
RawStatus parse_component_table(base::ByteView payload, HePictureHeader& h) {
  if (payload.size() != 3 * kComponents) return corrupt("unknown High Efficiency component table");
  for (uint32_t c = 0; c < kComponents; ++c) {
    const uint8_t* e = payload.data() + 3 * c;
    if (e[0] != 14 || e[1] != 0x11) return corrupt("unknown High Efficiency component");
    // The high nibble is the number of horizontal levels; the low nibble must be 1 when there are
    // any and 0 otherwise. So 0x51 means five levels and 0x00 an untransformed component.
    const uint32_t levels = e[2] >> 4;
    if ((e[2] & 0x0F) != (levels > 0 ? 1u : 0u)) {
      return corrupt("unsupported High Efficiency decomposition");
    }
    h.levels.push_back(levels);
  }
  return {};
}

// Lists the bands in the order of the stream's weights and per-band header bits, and the packets
// in decoding order: the low row of each component first, then the high rows. Reordering either
// would pair bands with the wrong weights or bits.
RawResult<HeLayout> build_layout(const HePictureHeader& h) {
  HeLayout l;
  l.levels = h.levels;
  l.component_width = h.width / 2;
  l.component_height = h.height / 2;
  const uint64_t w2 = l.component_width;
  for (uint32_t pass = 0; pass < 2; ++pass) {
    for (uint64_t c = 0; c < kComponents; ++c) {
      const uint32_t levels = h.levels[c];
      HePacket packet;
      packet.first_band = l.bands.size();
      packet.high = pass == 1;
      if (pass == 0 && levels > 0) {
        // Each level splits the remaining low part, the larger half staying low. With a component
        // width of 10 and two levels the highs are 5 then 2, leaving 3, so the bands are 0-2, 3-4
        // and 5-9, coarsest first.
        uint64_t t = w2;
        std::vector<uint64_t> highs;
        for (uint32_t k = 0; k < levels; ++k) {
          highs.push_back(t / 2);
          t -= t / 2;
        }
        l.bands.push_back({c, 0, t, 0, 0, false});
        uint64_t x0 = t;
        for (auto it = highs.rbegin(); it != highs.rend(); ++it) {
          l.bands.push_back({c, x0, *it, 0, 0, false});
          x0 += *it;
        }
      } else if (pass == 0) {
        l.bands.push_back({c, 0, w2, 0, 0, false});
      } else if (levels > 0) {
        // An odd component width gives the extra column to the low half, matching the split in
        // he_inverse_53: for a picture width of 10 the bands hold 3 and 2 coefficients.
        const uint64_t split = h.width / 2 - h.width / 4;
        l.bands.push_back({c, 0, split, 0, 0, true});
        l.bands.push_back({c, split, h.width / 4, 0, 0, true});
      } else {
        // An untransformed component has one band for both of its rows. The second packet points
        // back to it and adds no band, so it shares the weight, the header bits and the prediction
        // state of the first row; packet.high alone sends its output to the other row.
        auto it = std::find_if(l.bands.begin(), l.bands.end(),
                               [&](const HeBand& b) { return b.component == c; });
        if (it == l.bands.end()) return corrupt("JPEG XS band missing");
        packet.first_band = static_cast<uint64_t>(it - l.bands.begin());
        packet.end_band = packet.first_band + 1;
        l.packets.push_back(packet);
        continue;
      }
      packet.end_band = l.bands.size();
      l.packets.push_back(packet);
    }
  }
  if (l.bands.size() != h.weights.size()) return corrupt("JPEG XS weights do not match the bands");
  for (std::size_t b = 0; b < l.bands.size(); ++b) {
    l.bands[b].gain = h.weights[b].first;
    l.bands[b].priority = h.weights[b].second;
  }
  return l;
}

// Bits of one precinct, most significant first, every read ending at or before `end`.
struct HeBits {
  // The bit positions below count from the start of the stream, not of the precinct. Precincts
  // start on whole bytes, so align() works for both.
  const uint8_t* data = nullptr;
  uint64_t size = 0;  // bytes of the stream
  uint64_t pos = 0;   // bits
  uint64_t end = 0;   // bits

  // 64 bits from pos (at least 57 of them stream bits; zeros past the stream).
  uint64_t window() const {
    const uint64_t byte = pos / 8;
    uint64_t w = 0;
    if (byte + 8 <= size) {
      w = base::load_be<uint64_t>(data + byte);
    } else {
      for (uint64_t i = 0; i < 8; ++i) w = w << 8 | (byte + i < size ? data[byte + i] : 0);
    }
    return w << (pos % 8);
  }
  bool has(uint64_t n) const { return pos + n <= end; }
  // The next n bits (1 to 32), the caller having checked has(n).
  uint32_t take(uint32_t n) {
    const auto v = static_cast<uint32_t>(window() >> (64 - n));
    pos += n;
    return v;
  }
  RawResult<uint32_t> read(uint32_t n) {
    // Zero bits must not reach take(), where the shift by 64 would be undefined.
    if (n == 0) return 0u;
    if (!has(n)) return corrupt("High Efficiency packet is truncated");
    return take(n);
  }
  // Counts the ones before a zero and consumes that zero too: 1110 gives 3 and moves four bits.
  // Runs of 32 or more are refused.
  RawResult<uint32_t> unary() {
    const auto ones = static_cast<uint32_t>(std::countl_one(window()));
    if (ones >= 32) {
      if (pos + 32 <= end) return corrupt("bad High Efficiency GCLI code");
      return corrupt("High Efficiency packet is truncated");
    }
    // The window can show bits of the following precinct, so the closing zero has to lie before
    // end to count as part of this one.
    if (pos + ones >= end) return corrupt("High Efficiency packet is truncated");
    pos += ones + 1;
    return ones;
  }
  void align() { pos = (pos + 7) / 8 * 8; }
  // Moves to a bit position that is neither behind the current one nor past the end.
  RawStatus skip_to(uint64_t target) {
    if (target < pos || target > end) {
      return corrupt("High Efficiency sub-packet overruns its length");
    }
    pos = target;
    return {};
  }
};

// What the band's latest packet leaves for predicting the next one; counts and truncation mean
// something only while has_previous is set.
struct BandState {
  bool has_previous = false;
  std::vector<int32_t> counts;
  uint32_t truncation = 0;
};

// Maps 0, 1, 2, 3, 4 to 0, -1, 1, -2, 2.
int32_t zigzag(uint32_t u) {
  return u % 2 == 0 ? static_cast<int32_t>(u / 2) : -static_cast<int32_t>((u + 1) / 2);
}

// Decodes the precincts of one slice, which must be passed in stream order because counts may be
// predicted from the packet before. It keeps references to the header and layout, so both must
// outlive it, and its mutable buffers make one instance unfit for sharing between threads.
class SliceDecoder {
 public:
  SliceDecoder(base::ByteView stream, const HePictureHeader& h, const HeLayout& l)
      : stream_(stream), h_(h), l_(l), states_(l.bands.size()) {}

  RawStatus precinct(uint64_t at, int32_t* chunk) {
    const uint64_t bands = l_.bands.size();
    // Three length bytes, q and r, then two bits per band rounded up to bytes: 25 bands take 7,
    // making 12. The scan in he_decode_coefficients steps by the same sum, so the two must change
    // together.
    const uint64_t header = 5 + (bands + 3) / 4;
    if (at + header > stream_.size()) return truncated();
    const uint8_t* p = stream_.data() + at;
    const uint64_t length = be24(p);
    const uint32_t q = p[3], r = p[4];
    const uint64_t start = at + header;
    if (start + length > stream_.size()) return truncated();
    HeBits bits{stream_.data(), stream_.size(), 8 * start, 8 * (start + length)};
    // The packets share one bit cursor; each begins where the previous one's stated lengths ended.
    for (const HePacket& packet : l_.packets) {
      TREVANOKE_TRY(decode_packet(packet, bits, p + 5, q, r, chunk));
    }
    return {};
  }

  void reset() {
    for (BandState& s : states_) s.has_previous = false;
  }

 private:
  // Scratch for one band of the current packet. The vectors are reused by later packets, so each
  // must be refilled or cleared before it is read.
  struct BandWork {
    uint32_t truncation = 0;
    uint64_t groups = 0;
    bool flagged = false;  // carries significance flags
    bool predicted = false;
    std::vector<uint8_t> flags;  // per significance group
    std::vector<int32_t> counts;
    std::vector<uint32_t> magnitudes;
    std::vector<uint8_t> negative;
  };

  // Reads one packet: a fixed header, significance flags, bit-plane counts, magnitudes and signs.
  // The header gives the byte lengths of the last three sections; after each, the cursor jumps to
  // the stated end, so padding is skipped and an overrun is an error.
  RawStatus decode_packet(const HePacket& packet, HeBits& bits, const uint8_t* d, uint32_t q,
                          uint32_t r, int32_t* chunk) {
    const uint64_t first = packet.first_band, end = packet.end_band;
    work_.resize(end - first);
    for (uint64_t b = first; b < end; ++b) {
      const HeBand& band = l_.bands[b];
      BandWork& w = work_[b - first];
      // Two bits per band, first band in the top bits: band 5 sits in byte 1, shifted down by 4.
      const uint32_t dbits = (d[b / 4] >> (6 - 2 * (b % 4))) & 3;
      const uint32_t rr = band.priority < r ? 1 : 0;
      const uint32_t reduced = q > band.gain ? q - band.gain : 0;
      // The number of low bit planes left out of the band, from 0 to 15. With q 8, gain 3, r 5 and
      // priority 4 it is 8 - 3 - 1 = 4. The comparisons keep the unsigned subtractions from
      // wrapping.
      w.truncation = std::min<uint32_t>(15, reduced > rr ? reduced - rr : 0);
      w.groups = (band.width + 3) / 4;
      w.flagged = (dbits & 2) != 0;
      w.predicted = (dbits & 1) != 0;
    }
    // The four fields below add up to 56 bits, whole bytes, so the flags that follow start
    // aligned.
    if (bits.end - bits.pos < 56) return corrupt("High Efficiency packet is truncated");
    TREVANOKE_ASSIGN_OR_RETURN(const uint32_t raw, bits.read(1));
    TREVANOKE_ASSIGN_OR_RETURN(const uint32_t ldat, bits.read(20));
    TREVANOKE_ASSIGN_OR_RETURN(const uint32_t lcnt, bits.read(20));
    TREVANOKE_ASSIGN_OR_RETURN(const uint32_t lsgn, bits.read(15));
    const uint64_t ss = h_.significance_size;
    if (raw == 0) {
      for (BandWork& w : work_) {
        // One flag covers ss groups, the last possibly fewer: 10 groups with ss 8 need 2 flags.
        w.flags.assign(w.flagged ? (w.groups + ss - 1) / ss : 0, 0);
        for (uint8_t& f : w.flags) {
          TREVANOKE_ASSIGN_OR_RETURN(const uint32_t v, bits.read(1));
          f = static_cast<uint8_t>(v);
        }
      }
      bits.align();
    } else {
      // Flags left from an earlier packet may be too few for this band, and the count loop would
      // index them.
      for (BandWork& w : work_) w.flags.clear();
    }
    // Bit-plane counts.
    const uint64_t c0 = bits.pos;
    for (uint64_t b = first; b < end; ++b) {
      BandWork& w = work_[b - first];
      const BandState& prev = states_[b];
      const uint32_t t = w.truncation;
      w.counts.assign(w.groups, 0);
      for (uint64_t g = 0; g < w.groups; ++g) {
        const bool flag = !w.flags.empty() && w.flags[g / ss] != 0;
        int64_t count;
        if (raw != 0) {
          TREVANOKE_ASSIGN_OR_RETURN(const uint32_t v, bits.read(h_.raw_bits));
          count = v;
        } else if (w.predicted && prev.has_previous) {
          const int64_t tm = std::max(prev.truncation, t);
          // The prediction is raised to at least both truncations. prev belongs to the same band,
          // so it has as many groups as this one and g is a valid index.
          const int64_t m = std::max<int64_t>(prev.counts[g], tm);
          if (flag) {
            count = m;
          } else {
            TREVANOKE_ASSIGN_OR_RETURN(const uint32_t u, bits.unary());
            const int64_t dd = std::max<int64_t>(m - t, 0);
            // Corrections alternate around m until the lower side reaches t, then only go up. With
            // m 5 and t 3, codes 0 to 4 give 5, 4, 6, 3, 7 and code 5 gives 8.
            count = u > 2 * dd ? m + u - dd : m + zigzag(u);
          }
        } else if (flag) {
          count = t;
        } else {
          TREVANOKE_ASSIGN_OR_RETURN(const uint32_t u, bits.unary());
          count = int64_t{t} + u;
        }
        if (count < 0 || count > 255) return corrupt("bad High Efficiency GCLI");
        w.counts[g] = static_cast<int32_t>(count);
      }
      for (int32_t c : w.counts) {
        // Counts of at most 15 keep magnitudes below 2^15, so the refinement and the fraction
        // shift further down fit in 32 bits.
        if (c >= 16) return corrupt("bad High Efficiency GCLI");
      }
    }
    bits.align();
    const uint64_t e1 = c0 + 8 * uint64_t{lcnt};
    TREVANOKE_TRY(bits.skip_to(e1));
    // Magnitudes, four bits (one per coefficient) per bit plane.
    for (BandWork& w : work_) {
      w.magnitudes.assign(4 * w.groups, 0);
      for (uint64_t g = 0; g < w.groups; ++g) {
        // A count of 5 with truncation 2 means 3 planes, 12 bits for the group. A raw count can be
        // below the truncation; n is then negative and the group stays zero.
        const int32_t n = w.counts[g] - static_cast<int32_t>(w.truncation);
        uint32_t* m = w.magnitudes.data() + 4 * g;
        if (n > 0 && !bits.has(4 * uint64_t(n))) {
          return corrupt("High Efficiency packet is truncated");
        }
        for (int32_t plane = 0; plane < n; ++plane) {
          const uint32_t v = bits.take(4);
          // Planes arrive highest first, each nibble giving one bit to each of the four
          // coefficients. Bits 1, 0, 1 build 5, which the truncation of 2 then moves up to 20.
          for (int i = 0; i < 4; ++i) m[i] = m[i] << 1 | ((v >> (3 - i)) & 1);
        }
        if (n > 0) {
          for (int i = 0; i < 4; ++i) m[i] <<= w.truncation;
        }
      }
    }
    bits.align();
    const uint64_t e2 = e1 + 8 * uint64_t{ldat};
    TREVANOKE_TRY(bits.skip_to(e2));
    for (BandWork& w : work_) {
      w.negative.assign(w.magnitudes.size(), 0);
      // Only nonzero magnitudes have a sign bit. Positions that pad the last group beyond the
      // band's width count as well; skipping them would shift the signs of the following bands.
      const auto nonzero = static_cast<uint64_t>(std::count_if(
          w.magnitudes.begin(), w.magnitudes.end(), [](uint32_t m) { return m != 0; }));
      if (!bits.has(nonzero)) return corrupt("High Efficiency packet is truncated");
      for (std::size_t i = 0; i < w.magnitudes.size(); ++i) {
        if (w.magnitudes[i] != 0) w.negative[i] = static_cast<uint8_t>(bits.take(1));
      }
    }
    bits.align();
    TREVANOKE_TRY(bits.skip_to(8 * (e2 / 8 + lsgn)));
    // Reconstruction.
    const uint32_t f = h_.fraction_bits;
    for (uint64_t b = first; b < end; ++b) {
      const HeBand& band = l_.bands[b];
      BandWork& w = work_[b - first];
      // A chunk holds eight rows: the low rows of the four components, then their high rows.
      const uint64_t row = band.component + (band.high || packet.high ? 4 : 0);
      int32_t* out = chunk + row * l_.component_width + band.x0;
      const uint32_t t = w.truncation;
      for (uint64_t i = 0; i < band.width; ++i) {
        const uint64_t m = w.magnitudes[i];
        uint64_t s = m;
        const int32_t c = w.counts[i / 4];
        // Fills in part of the dropped planes by adding m >> k, m >> 2k and so on. For m 20, count
        // 5 and truncation 2, k is 4 and the sum is 20 + 1 = 21; with 4 fraction bits the stored
        // value is 336.
        if (t != 0 && c > static_cast<int32_t>(t) && m != 0) {
          const uint32_t k = static_cast<uint32_t>(c) - t + 1;
          for (uint32_t shift = k; shift < 64; shift += k) {
            const uint64_t term = m >> shift;
            if (term == 0) break;
            s += term;
          }
        }
        const auto value = static_cast<uint32_t>(s << f);
        out[i] = static_cast<int32_t>(w.negative[i] ? 0u - value : value);
      }
      BandState& state = states_[b];
      state.has_previous = true;
      state.counts = w.counts;
      state.truncation = t;
    }
    return {};
  }

  base::ByteView stream_;
  const HePictureHeader& h_;
  const HeLayout& l_;
  std::vector<BandState> states_;
  std::vector<BandWork> work_;
};

// Returns n zeroed elements and turns a failed allocation into an error result, so a large size
// from a header does not end in an exception.
template <class T>
RawResult<std::vector<T>> allocate(uint64_t n, std::string_view name) {
  std::vector<T> v;
  try {
    v.assign(n, T{});
  } catch (const std::bad_alloc&) {
    return too_large(name);
  }
  return v;
}

// Reads a sample with coordinates outside the plane pulled to the nearest edge. Neither w nor h
// may be zero.
int32_t clamped(const std::vector<int32_t>& p, uint64_t w, uint64_t h, int64_t y, int64_t x) {
  const uint64_t yy = static_cast<uint64_t>(std::clamp<int64_t>(y, 0, static_cast<int64_t>(h) - 1));
  const uint64_t xx = static_cast<uint64_t>(std::clamp<int64_t>(x, 0, static_cast<int64_t>(w) - 1));
  return p[yy * w + xx];
}

}  // namespace

// Works in three steps: read the header segments up to the first slice, walk the precinct lengths
// to find where each begins, then allocate and decode. The size in the stream must equal the size
// the caller expects.
RawResult<HeCoefficients> he_decode_coefficients(base::ByteView stream, uint64_t width,
                                                 uint64_t height, const CancelFlag* cancel) {
  TREVANOKE_TRY(check_image_size(width, height));
  if (is_cancelled(cancel)) return cancelled();
  if (stream.size() < 2) return truncated();
  if (be16(stream.data()) != kSoc) return corrupt("not a JPEG XS codestream");
  HeCoefficients out;
  HePictureHeader& h = out.header;
  bool have_header = false;
  uint64_t pos = 2;
  const uint64_t size = stream.size();
  for (;;) {
    // pos never exceeds size in this loop, because end is checked before it is assigned, so the
    // subtraction cannot wrap.
    if (size - pos < 2) return truncated();
    const uint32_t marker = be16(stream.data() + pos);
    if (marker == kEoc) return corrupt("JPEG XS codestream without slices");
    if (marker == kSlh) break;
    if (size - pos < 4) return truncated();
    // The length includes its own two bytes but not the marker, so a 37-byte payload is stored as
    // 39. Segments with other markers are skipped by it.
    const uint32_t length = be16(stream.data() + pos + 2);
    const uint64_t end = pos + 2 + length;
    if (end > size) return truncated();
    if (length < 2) return corrupt("bad JPEG XS marker length");
    const base::ByteView payload(stream.data() + pos + 4, length - 2);
    if (marker == kPih) {
      TREVANOKE_TRY(parse_picture_header(payload, h));
      have_header = true;
    } else if (marker == kCdt) {
      if (!have_header) return corrupt("JPEG XS component table before the picture header");
      TREVANOKE_TRY(parse_component_table(payload, h));
    } else if (marker == kWgt) {
      if (!have_header) return corrupt("JPEG XS weights before the picture header");
      if (length % 2 != 0) return corrupt("bad JPEG XS weights");
      // A later weights segment replaces an earlier one; the count is compared with the bands in
      // build_layout.
      h.weights.clear();
      for (uint64_t i = 0; i + 1 < payload.size(); i += 2) {
        h.weights.emplace_back(payload[i], payload[i + 1]);
      }
    }
    pos = end;
  }
  if (!have_header) return corrupt("JPEG XS codestream without a picture header");
  if (h.levels.size() != kComponents)
    return corrupt("JPEG XS codestream without a component table");
  if (h.width != width || h.height != height) {
    return corrupt(fmt::format("High Efficiency codestream is {}×{}, the raw {}×{}", h.width,
                               h.height, width, height));
  }
  TREVANOKE_ASSIGN_OR_RETURN(out.layout, build_layout(h));
  const HeLayout& l = out.layout;
  const uint64_t bands = l.bands.size();
  const uint64_t precincts = h.height / 4;
  std::vector<uint64_t> map;
  map.reserve(precincts);
  uint64_t p = pos;
  // A precinct's position follows only from the lengths before it, so this walk is serial. p may
  // step past the stream, which is why p > size is tested ahead of each subtraction.
  for (uint64_t i = 0; i < precincts; ++i) {
    if (i % h.slice_height == 0) {
      if (p > size || size - p < 2 || be16(stream.data() + p) != kSlh) {
        return corrupt("JPEG XS slice header missing");
      }
      p += kSliceHeaderBytes;
    }
    if (p > size || size - p < 3) return truncated();
    map.push_back(p);
    p += be24(stream.data() + p) + 5 + (bands + 3) / 4;
  }
  if (p > size || size - p < 2 || be16(stream.data() + p) != kEoc) {
    return corrupt("JPEG XS codestream does not end after its last precinct");
  }

  // Every precinct is in the stream: the coefficient buffer can be sized.
  const uint64_t chunk = 8 * l.component_width;
  TREVANOKE_ASSIGN_OR_RETURN(out.values,
                             allocate<int32_t>(chunk * precincts, "High Efficiency buffer"));
  const uint64_t slices = (precincts + h.slice_height - 1) / h.slice_height;
  int32_t* values = out.values.data();
  // Tasks only read the stream, header and layout, and write to separate chunks of values. A new
  // decoder per slice starts without prediction.
  TREVANOKE_TRY(parallel_for_each_index(slices, [&](std::size_t s) -> RawStatus {
    SliceDecoder decoder(stream, h, l);
    const uint64_t begin = s * h.slice_height;
    const uint64_t last = std::min(precincts, begin + h.slice_height);
    for (uint64_t i = begin; i < last; ++i) {
      if (is_cancelled(cancel)) return cancelled();
      TREVANOKE_TRY(decoder.precinct(map[i], values + i * chunk));
    }
    return {};
  }));
  return out;
}

// Undoes one 5/3 lifting level in place: x holds the low half, then the high half, and y is
// scratch for n values. Even samples come first because the odd ones are built from them. For lows
// 10, 12 and highs 4, -2 the evens are 8 and 11, the odds 13 and 9, so x becomes 8, 13, 11, 9.
void he_inverse_53(int32_t* x, std::size_t n, int32_t* y) {
  if (n <= 1) return;
  const std::size_t h = n / 2, l = n - h;
  const int32_t* high = x + l;
  y[0] = wsub(x[0], wadd(wadd(high[0], high[0]), 2) >> 2);
  for (std::size_t j = 1; j < l; ++j) {
    // With an odd n the last even sample has no high value on its right, so the one on its left is
    // used twice.
    const int32_t a = high[std::min(j - 1, h - 1)], b = high[std::min(j, h - 1)];
    y[2 * j] = wsub(x[j], wadd(wadd(a, b), 2) >> 2);
  }
  for (std::size_t m = 0; m < h; ++m) {
    const std::size_t e = 2 * m + 2 < n ? 2 * m + 2 : 2 * m;
    y[2 * m + 1] = wadd(high[m], wadd(y[2 * m], y[e]) >> 1);
  }
  std::copy(y, y + n, x);
}

// Overwrites c.values with the horizontal result, so the coefficients are gone after the call and
// it must not be repeated on the same c.
RawResult<HePlanes> he_inverse_wavelet(HeCoefficients& c) {
  const HeLayout& l = c.layout;
  const uint64_t w2 = l.component_width, chunk = 8 * w2;
  const uint64_t precincts = chunk == 0 ? 0 : c.values.size() / chunk;
  // The horizontal step in place, precinct by precinct.
  std::vector<int32_t>& rows = c.values;
  TREVANOKE_TRY(parallel_for_each_index(precincts, [&](std::size_t p) -> RawStatus {
    std::vector<int32_t> scratch(w2);
    int32_t* base = rows.data() + p * chunk;
    for (uint32_t comp = 0; comp < kComponents; ++comp) {
      const uint32_t levels = l.levels[comp];
      if (levels == 0) continue;
      std::vector<uint64_t> widths{w2};
      for (uint32_t k = 1; k < levels; ++k) widths.push_back(widths.back() - widths.back() / 2);
      // Coarsest level first, each result being the low half of the next: for width 10 and two
      // levels, 5 values are rebuilt, then 10.
      for (auto it = widths.rbegin(); it != widths.rend(); ++it) {
        he_inverse_53(base + comp * w2, *it, scratch.data());
      }
      // The high row was split only once, whatever the number of levels.
      he_inverse_53(base + (4 + comp) * w2, w2, scratch.data());
    }
    return {};
  }));
  HePlanes planes;
  const uint64_t h2 = l.component_height;
  for (uint32_t comp = 0; comp < kComponents; ++comp) {
    TREVANOKE_ASSIGN_OR_RETURN(planes[comp], allocate<int32_t>(w2 * h2, "High Efficiency buffer"));
    std::vector<int32_t>& plane = planes[comp];
    const bool transformed = l.levels[comp] > 0;
    auto low = [&](uint64_t p) { return rows.data() + p * chunk + comp * w2; };
    auto high = [&](uint64_t p) { return rows.data() + p * chunk + (4 + comp) * w2; };
    TREVANOKE_TRY(parallel_for_each_index(precincts, [&](std::size_t p) -> RawStatus {
      if (2 * p + 1 >= h2) return {};
      int32_t* even_row = plane.data() + 2 * p * w2;
      int32_t* odd_row = even_row + w2;
      if (!transformed) {
        std::copy(low(p), low(p) + w2, even_row);
        std::copy(high(p), high(p) + w2, odd_row);
        return {};
      }
      // The first and last precincts use their own high row in place of the missing neighbour.
      const uint64_t before = p == 0 ? 0 : p - 1;
      const uint64_t next = p + 1 < precincts ? p + 1 : p;
      for (uint64_t x = 0; x < w2; ++x) {
        const int32_t even = wsub(low(p)[x], wadd(wadd(high(before)[x], high(p)[x]), 2) >> 2);
        // The next even row is computed again from the coefficients instead of being read from the
        // plane, where another task may not have written it yet.
        const int32_t even_next =
            next == p ? even : wsub(low(next)[x], wadd(wadd(high(p)[x], high(next)[x]), 2) >> 2);
        even_row[x] = even;
        odd_row[x] = wadd(high(p)[x], wadd(even, even_next) >> 1);
      }
      return {};
    }));
  }
  return planes;
}

// Undoes the transform between the planes in five lifting passes, each finished before the next. A
// pass changes one plane and takes neighbours only from the others, so its rows can run in
// parallel. A flat area with 800 in plane 0 and zeros elsewhere ends as 800 in all four: plane 2
// gains 800 in the second pass, planes 1 and 3 in the last two.
RawStatus he_inverse_cfa(HePlanes& planes, uint64_t w, uint64_t h) {
  auto& p0 = planes[0];
  auto& p1 = planes[1];
  auto& p2 = planes[2];
  auto& p3 = planes[3];
  auto at = [&](const std::vector<int32_t>& p, uint64_t y, int64_t dy, uint64_t x, int64_t dx) {
    return clamped(p, w, h, static_cast<int64_t>(y) + dy, static_cast<int64_t>(x) + dx);
  };
  auto pass = [&](auto&& fn) {
    return parallel_for_each_index(h, [&](std::size_t y) -> RawStatus {
      for (uint64_t x = 0; x < w; ++x) fn(y, x);
      return {};
    });
  };
  TREVANOKE_TRY(pass([&](uint64_t y, uint64_t x) {
    const int32_t s =
        wadd4(at(p2, y, -1, x, 0), at(p2, y, -1, x, 1), at(p2, y, 0, x, 0), at(p2, y, 0, x, 1));
    p0[y * w + x] = wsub(p0[y * w + x], s >> 3);
  }));
  TREVANOKE_TRY(pass([&](uint64_t y, uint64_t x) {
    const int32_t a =
        wadd4(at(p0, y, 0, x, -1), at(p0, y, 0, x, 0), at(p0, y, 1, x, -1), at(p0, y, 1, x, 0));
    const int32_t b =
        wadd4(at(p1, y, 0, x, 0), at(p1, y, 1, x, 0), at(p3, y, 0, x, -1), at(p3, y, 0, x, 0));
    p2[y * w + x] = wadd(p2[y * w + x], wsub(a >> 2, b >> 3));
  }));
  TREVANOKE_TRY(pass([&](uint64_t y, uint64_t x) {
    const int32_t s =
        wadd4(at(p1, y, 0, x, 0), at(p1, y, 0, x, 1), at(p3, y, -1, x, 0), at(p3, y, 0, x, 0));
    p0[y * w + x] = wsub(p0[y * w + x], s >> 3);
  }));
  TREVANOKE_TRY(pass([&](uint64_t y, uint64_t x) {
    const int32_t s =
        wadd4(at(p0, y, 0, x, -1), at(p0, y, 0, x, 0), at(p2, y, -1, x, 0), at(p2, y, 0, x, 0));
    p1[y * w + x] = wadd(p1[y * w + x], s >> 2);
  }));
  return pass([&](uint64_t y, uint64_t x) {
    const int32_t s =
        wadd4(at(p0, y, 0, x, 0), at(p0, y, 1, x, 0), at(p2, y, 0, x, 0), at(p2, y, 0, x, 1));
    p3[y * w + x] = wadd(p3[y * w + x], s >> 2);
  });
}

// Builds the table from biased sample to 14-bit output: a square law on both sides of the knee,
// negative below it. The knee itself maps to the offset. With slope 65536, an index 1024 above the
// knee gives offset + 4 and one 1024 below gives offset - 4; the slope has no effect below the
// knee.
std::vector<uint16_t> build_nef_curve_table(uint64_t offset, uint64_t slope, uint64_t knee) {
  std::vector<uint16_t> table(65536);
  const auto a = static_cast<int64_t>(offset), s = static_cast<int64_t>(slope),
             k = static_cast<int64_t>(knee);
  for (int64_t i = 0; i < 65536; ++i) {
    int64_t q;
    if (i < k) {
      q = -(k - i) * (k - i);
    } else {
      const int64_t r = (s * (i - k) + 32768) >> 16;
      q = r * r;
    }
    table[static_cast<std::size_t>(i)] =
        static_cast<uint16_t>(std::clamp<int64_t>(a + ((q + 163840) >> 18), 0, 16383));
  }
  return table;
}

// Interleaves the planes into 2×2 cells, planes 1 and 0 on top, 2 and 3 below, so out must hold 2w
// × 2h samples. Each task writes its own pair of rows.
RawStatus he_write_mosaic(const HePlanes& planes, uint64_t w, uint64_t h,
                          const std::vector<uint16_t>& tone, base::PlaneView<uint16_t> out) {
  auto map = [&](int32_t v) {
    // Samples are centred on zero: adding 32768 makes -32768 index 0, and the clamp holds values
    // beyond 16 bits at the table's ends. The sum is done in 64 bits so it cannot overflow.
    return tone[static_cast<std::size_t>(std::clamp<int64_t>(int64_t{v} + 32768, 0, 65535))];
  };
  return parallel_for_each_index(h, [&](std::size_t y) -> RawStatus {
    uint16_t* top = out.row(2 * y);
    uint16_t* bottom = out.row(2 * y + 1);
    for (uint64_t x = 0; x < w; ++x) {
      const uint64_t i = y * w + x;
      top[2 * x] = map(planes[1][i]);
      top[2 * x + 1] = map(planes[0][i]);
      bottom[2 * x] = map(planes[2][i]);
      bottom[2 * x + 1] = map(planes[3][i]);
    }
    return {};
  });
}

RawResult<base::Plane<uint16_t>> nef_he_decode(base::ByteView stream, uint64_t width,
                                               uint64_t height, const CancelFlag* cancel) {
  TREVANOKE_ASSIGN_OR_RETURN(HeCoefficients c,
                             he_decode_coefficients(stream, width, height, cancel));
  // The output is allocated only after the stream has decoded, so a malformed one is refused
  // before this memory is requested.
  TREVANOKE_ASSIGN_OR_RETURN(base::Plane<uint16_t> out, allocate_samples(width, height));
  if (is_cancelled(cancel)) return cancelled();
  TREVANOKE_ASSIGN_OR_RETURN(HePlanes planes, he_inverse_wavelet(c));
  c.values = {};
  if (is_cancelled(cancel)) return cancelled();
  const uint64_t w2 = c.layout.component_width, h2 = c.layout.component_height;
  TREVANOKE_TRY(he_inverse_cfa(planes, w2, h2));
  if (is_cancelled(cancel)) return cancelled();
  const auto tone =
      build_nef_curve_table(c.header.tone_offset, c.header.tone_slope, c.header.tone_knee);
  TREVANOKE_TRY(he_write_mosaic(planes, w2, h2, tone, out.view()));
  return out;
}

}  // namespace trevanoke::raw
