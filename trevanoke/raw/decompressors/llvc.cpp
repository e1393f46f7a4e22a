/*
 * Decodes lines of signed coefficients from a bit stream and rebuilds larger planes from four
 * bands by inverse lifting. llvc_decode_line keeps a bit depth that adapts from one group of four
 * values to the next, and all its reads go through read_bits, which enforces the limit of the
 * LineSource. llvc_inverse_level checks the band sizes, lifts the columns of the left and right
 * halves, then lifts the rows of the two results into one plane. Both directions share
 * llvc_lift_line, and sums are formed in 64 bits and wrapped to 32 when stored.
 */
#include "trevanoke/raw/decompressors/llvc.h"

#include <algorithm>
#include <bit>
#include <new>

#include "trevanoke/base/bytes.h"

namespace trevanoke::raw {

namespace {

// Checked before any magnitude is read, so a magnitude stays below 2^24 and can be negated as an
// int32_t.
constexpr uint32_t kMaxDepth = 24;

// The limit is tested after the read, so a read that ends exactly on it still succeeds.
RawResult<uint32_t> read_bits(LineSource& s, uint32_t n) {
  const auto v = static_cast<uint32_t>(s.reader.fill(n));
  if (s.reader.position() > s.limit) return corrupt("LLVC line past the end of its data");
  return v;
}

// Wraps a 64-bit result to 32 bits.
int32_t wrap32(int64_t v) {
  return static_cast<int32_t>(static_cast<uint32_t>(v));
}

// Repeats the edge entry for neighbours outside a band: with n 4, -1 gives 0 and 5 gives 3. n must
// be at least 1, since n - 1 would wrap at 0.
uint64_t clamp_index(int64_t i, uint64_t n) {
  return i < 0 ? 0 : std::min<uint64_t>(static_cast<uint64_t>(i), n - 1);
}

}  // namespace

RawResult<IntPlane> plane_i32_new(uint64_t width, uint64_t height) {
  IntPlane p;
  uint64_t n;
  if (!base::checked_mul(width, height, &n) || n > 4 * kMaxImageSamples) {
    return too_large("ARW6 buffer");
  }
  try {
    // The cap above still admits very large planes, so a failed allocation is turned into the same
    // error.
    p.samples.assign(n, 0);
  } catch (const std::bad_alloc&) {
    return too_large("ARW6 buffer");
  }
  p.width = width;
  p.height = height;
  return p;
}

RawResult<uint32_t> llvc_read_depth_code(LineSource& s) {
  for (uint32_t zeros = 0; zeros < 25; ++zeros) {
    TREVANOKE_ASSIGN_OR_RETURN(uint32_t bit, read_bits(s, 1));
    if (bit) return zeros;
  }
  return corrupt("LLVC depth code");
}

// Each group sends its depth change, then the signs of the group before it, then its own four
// magnitudes; the last signs follow the loop. A line of 5 values is coded as 2 groups, 8 values,
// and cut back to 5 at the end.
RawStatus llvc_decode_line(LineSource& s, uint64_t n, std::vector<int32_t>& out) {
  enum class Mode { kNormal, kZeroDepth, kRun };
  const uint64_t groups = (n + 3) / 4;
  out.clear();
  out.reserve(groups * 4);
  uint32_t depth = 0;
  Mode mode = Mode::kNormal;
  uint64_t run = 0;
  std::array<uint32_t, 4> mags{};
  bool pending = false;
  auto emit_signs = [&]() -> RawStatus {
    for (uint32_t m : mags) {
      int32_t v = static_cast<int32_t>(m);
      // A zero has no sign bit in the stream, so reading one here would shift everything after it.
      if (m != 0) {
        TREVANOKE_ASSIGN_OR_RETURN(uint32_t sign, read_bits(s, 1));
        if (sign) v = -v;
      }
      out.push_back(v);
    }
    return {};
  };
  for (uint64_t k = 0; k < groups; ++k) {
    // A run set at group k is first counted down at k + 1. A run of 3 therefore leaves k and k + 1
    // at zero and brings a new depth at k + 2, where it reaches 1.
    if (run > 0) --run;
    switch (mode) {
      case Mode::kNormal: {
        TREVANOKE_ASSIGN_OR_RETURN(uint32_t v, read_bits(s, 1));
        if (v == 0) {
          if (depth == 0) mode = Mode::kZeroDepth;
          break;
        }
        TREVANOKE_ASSIGN_OR_RETURN(uint32_t w, read_bits(s, 1));
        if (w == 0) {
          TREVANOKE_ASSIGN_OR_RETURN(uint32_t c, llvc_read_depth_code(s));
          depth += c + 1;
          break;
        }
        bool found = false;
        uint32_t zeros = 0;
        // The depth falls by one plus the zeros before a one bit: from depth 5, the bits 0 0 1
        // give 2. Without a one in depth - 1 bits it falls to 0. The test for 2 keeps depth - 1
        // from wrapping at depth 0.
        for (uint32_t i = 0; depth >= 2 && i < depth - 1; ++i) {
          TREVANOKE_ASSIGN_OR_RETURN(uint32_t b, read_bits(s, 1));
          if (b) {
            found = true;
            break;
          }
          ++zeros;
        }
        if (found) {
          depth = depth - 1 - zeros;
        } else {
          depth = 0;
          mode = Mode::kZeroDepth;
        }
        break;
      }
      case Mode::kZeroDepth: {
        TREVANOKE_ASSIGN_OR_RETURN(uint32_t v, read_bits(s, 1));
        if (v == 1) {
          TREVANOKE_ASSIGN_OR_RETURN(uint32_t c, llvc_read_depth_code(s));
          depth = c + 1;
          mode = Mode::kNormal;
          break;
        }
        const uint64_t left = groups - k;
        // The length prefix is bounded by the groups left: with 5 left, digits is 3 and at most
        // two prefix bits are read.
        const auto digits = static_cast<uint32_t>(std::bit_width(left));
        bool found = false;
        for (uint32_t j = 1; j < digits; ++j) {
          TREVANOKE_ASSIGN_OR_RETURN(uint32_t b, read_bits(s, 1));
          if (b) {
            TREVANOKE_ASSIGN_OR_RETURN(uint32_t x, read_bits(s, j));
            run = (uint64_t{1} << j) + x;
            found = true;
            break;
          }
        }
        // One more than the groups left, so the countdown ends at 2 on the last group and no
        // further depth code is read.
        if (!found) run = left + 1;
        mode = Mode::kRun;
        break;
      }
      case Mode::kRun:
        if (run == 1) {
          TREVANOKE_ASSIGN_OR_RETURN(uint32_t c, llvc_read_depth_code(s));
          depth = c + 1;
          mode = Mode::kNormal;
        }
        break;
    }
    if (depth > kMaxDepth) return corrupt("LLVC depth");
    if (pending) TREVANOKE_TRY(emit_signs());
    for (uint32_t& m : mags) {
      m = 0;
      if (depth > 0) {
        TREVANOKE_ASSIGN_OR_RETURN(m, read_bits(s, depth));
      }
    }
    pending = true;
  }
  if (pending) TREVANOKE_TRY(emit_signs());
  out.resize(n);
  return {};
}

// Undoes the low step first, because the high step predicts from the finished lows in out. With
// phase 0, lows 10, 20 and highs 4, 8, the lows become 8 and 17, the highs 16 and 25, and the line
// reads 8, 16, 17, 25. The phase must be 0 or 1.
void llvc_lift_line(const int32_t* low, uint64_t nl, const int32_t* high, uint64_t nh,
                    uint32_t phase, int32_t* out) {
  const int64_t q = phase;
  const uint64_t n = nl + nh;
  // Lows first, into their positions (bands whose counts do not interleave lose the values
  // that would fall past the line).
  for (uint64_t k = 0; k < nl; ++k) {
    int64_t r = low[k];
    if (nh != 0) {
      const int64_t a = high[clamp_index(static_cast<int64_t>(k) + q - 1, nh)];
      const int64_t b = high[clamp_index(static_cast<int64_t>(k) + q, nh)];
      // The shift rounds negative sums down, where a division would round them toward zero and
      // break the exact inverse.
      r -= (a + b + 2) >> 2;
    }
    if (2 * k + phase < n) out[2 * k + phase] = wrap32(r);
  }
  const uint32_t high_offset = 1 - phase;
  for (uint64_t k = 0; k < nh; ++k) {
    int64_t v = high[k];
    if (nl != 0) {
      const uint64_t ia = 2 * clamp_index(static_cast<int64_t>(k) - q, nl) + phase;
      const uint64_t ib = 2 * clamp_index(static_cast<int64_t>(k) - q + 1, nl) + phase;
      const int64_t a = ia < n ? out[ia] : 0;
      const int64_t b = ib < n ? out[ib] : 0;
      v += (a + b) >> 1;
    }
    if (2 * k + high_offset < n) out[2 * k + high_offset] = wrap32(v);
  }
}

// Copies each column into a contiguous line for the lift and scatters the result back. The bands
// must have equal widths, which is the caller's duty.
RawResult<IntPlane> llvc_inverse_columns(const IntPlane& low, const IntPlane& high, uint32_t phase,
                                         const CancelFlag* cancel) {
  const uint64_t w = low.width, nl = low.height, nh = high.height, n = nl + nh;
  TREVANOKE_ASSIGN_OR_RETURN(IntPlane out, plane_i32_new(w, n));
  std::vector<int32_t> l(nl), h(nh), line(n);
  for (uint64_t x = 0; x < w; ++x) {
    if (x % 4 == 0 && is_cancelled(cancel)) return cancelled();
    for (uint64_t y = 0; y < nl; ++y) l[y] = low.at(y, x);
    for (uint64_t y = 0; y < nh; ++y) h[y] = high.at(y, x);
    llvc_lift_line(l.data(), nl, h.data(), nh, phase, line.data());
    for (uint64_t y = 0; y < n; ++y) out.row(y)[x] = line[y];
  }
  return out;
}

RawResult<IntPlane> llvc_inverse_rows(const IntPlane& left, const IntPlane& right,
                                      const CancelFlag* cancel) {
  const uint64_t h = left.height, nl = left.width, nh = right.width;
  TREVANOKE_ASSIGN_OR_RETURN(IntPlane out, plane_i32_new(nl + nh, h));
  for (uint64_t y = 0; y < h; ++y) {
    if (y % 16 == 0 && is_cancelled(cancel)) return cancelled();
    // Rows use phase 0 whatever phase the columns had.
    llvc_lift_line(left.row(y), nl, right.row(y), nh, 0, out.row(y));
  }
  return out;
}

RawResult<IntPlane> llvc_inverse_level(const IntPlane& ll, const IntPlane& lh, const IntPlane& hl,
                                       const IntPlane& hh, uint32_t phase,
                                       const CancelFlag* cancel) {
  // The lows take the extra row of an odd height at phase 0 and the highs take it at phase 1: a
  // total of 7 needs 4 or 3 low rows.
  const int64_t expected =
      std::max<int64_t>(0, (static_cast<int64_t>(ll.height + lh.height) + 1 - phase) >> 1);
  if (ll.width != lh.width || ll.width != hl.width || ll.width != hh.width ||
      ll.height != hl.height || lh.height != hh.height ||
      static_cast<int64_t>(ll.height) != expected) {
    return corrupt("LLVC band sizes");
  }
  TREVANOKE_ASSIGN_OR_RETURN(IntPlane left, llvc_inverse_columns(ll, lh, phase, cancel));
  TREVANOKE_ASSIGN_OR_RETURN(IntPlane right, llvc_inverse_columns(hl, hh, phase, cancel));
  return llvc_inverse_rows(left, right, cancel);
}

}  // namespace trevanoke::raw
