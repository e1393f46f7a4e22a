#include "trevanoke/raw/decompressors/crx_entropy.h"

#include "trevanoke/raw/decompressors/crx_lanes.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <new>
#include <type_traits>

namespace trevanoke::raw {

namespace {

// Bits read for a run's remainder, by run parameter.
constexpr std::array<uint32_t, 32> kRunBits{0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,  2,  3,  3,  3,  3,
                                            4, 4, 5, 5, 6, 6, 7, 7, 8, 9, 10, 11, 12, 13, 14, 15};
constexpr uint32_t kMaxK = 20;
constexpr uint64_t kLinePoll = 64;

int32_t zigzag(uint32_t u) {
  return static_cast<int32_t>((u >> 1) ^ (0u - (u & 1)));
}

int32_t wrapping_add(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

// The median predictor: the smaller of left and above when aboveleft is at least the larger, the
// larger when aboveleft is at most the smaller, else left + above − aboveleft (as 32-bit
// arithmetic; in that case the sum lies between the two and does not wrap). That is the median
// of left, above and left + above − aboveleft taken without wrapping, written as minima and
// maxima: the cases follow the noise of the picture, and branches on them are mispredicted half
// the time.
// The compiler turns some minima and maxima back into branches; these are conditional moves.
[[gnu::always_inline]] inline int64_t min_of(int64_t a, int64_t b) {
#if defined(__x86_64__)
  asm("cmpq %1, %0\n\tcmovgq %1, %0" : "+r"(a) : "r"(b) : "cc");
  return a;
#else
  return std::min(a, b);
#endif
}
[[gnu::always_inline]] inline int64_t max_of(int64_t a, int64_t b) {
#if defined(__x86_64__)
  asm("cmpq %1, %0\n\tcmovlq %1, %0" : "+r"(a) : "r"(b) : "cc");
  return a;
#else
  return std::max(a, b);
#endif
}

// The median predictor from the slopes of the line above: the median of left, above and left +
// g (g = above − aboveleft) is above clamped between left + min(0, g) and left + max(0, g), two
// comparisons after left rather than four.
template <class Slopes>
[[gnu::always_inline]] inline int32_t median_from_slopes(int32_t left, int32_t above,
                                                         const Slopes& slopes) {
  const int64_t l = left;
  return static_cast<int32_t>(
      max_of(l + int64_t{slopes.low}, min_of(l + int64_t{slopes.high}, above)));
}

[[gnu::always_inline]] inline int32_t median_prediction(int32_t left, int32_t above,
                                                        int32_t aboveleft) {
  const int64_t l = left, a = above;
  const int64_t mid = l + a - aboveleft;
  return static_cast<int32_t>(max_of(min_of(l, a), min_of(max_of(l, a), mid)));
}

// (code >> 1) + |aboveright − above|.
[[gnu::always_inline]] inline uint64_t neighbour_statistic(uint32_t code, int32_t aboveright,
                                                           int32_t above) {
  const int64_t d = int64_t{aboveright} - int64_t{above};
  return uint64_t{code >> 1} + static_cast<uint64_t>(d < 0 ? -d : d);
}

// What stops a line: the errors of read_crx_code and read_crx_run_length.
enum class Fault : uint8_t { kNone, kCodeTooLong, kCodePastData, kRunPastRow };

RawError fault_error(Fault f) {
  switch (f) {
    case Fault::kCodeTooLong:
      return corrupt("CRX code too long").error();
    case Fault::kCodePastData:
      return corrupt("CRX code past the data").error();
    default:
      return corrupt("CRX run past its row").error();
  }
}

using Bits = RegisterBits;

// The most bytes one line of `width` positions can take: below 64 bits a position (a code of
// at most 63 bits and a run's flag; a run takes fewer bits than it has positions, and 16 more).
uint64_t line_bytes(uint32_t width) {
  return 12 * uint64_t{width} + 64;
}

struct CodeStep {
  Bits b;
  uint32_t code;
  Fault fault;
};

// read_crx_code for a code of 32 zeros or more, after refill().
[[gnu::noinline]] CodeStep long_code(Bits b, uint32_t k, const RegisterBitSource& src) {
  b.buf <<= 32;
  b.cnt -= 32;
  uint32_t zeros = 32;
  for (;;) {
    if (src.overrun(b)) return {b, 0, Fault::kCodePastData};
    b.refill();
    if (b.take(1) != 0) break;
    if (++zeros == 42) return {b, 0, Fault::kCodeTooLong};
  }
  b.refill();
  const uint32_t code = zeros <= 40 ? (zeros << k) | b.take(k) : b.take(21);
  return {b, code, Fault::kNone};
}

// read_crx_code where the register's bits may not hold the code: refills first.
[[gnu::noinline]] CodeStep code_after_refill(Bits b, uint32_t k, const RegisterBitSource& src) {
  b.refill();
  if ((b.buf >> 32) == 0) return long_code(b, k, src);
  const auto z = static_cast<uint32_t>(__builtin_clzll(b.buf));
  b.buf <<= z;
  const uint32_t code = ((z - 1) << k) + static_cast<uint32_t>(b.buf >> (63 - k));
  b.buf = (b.buf << 1) << k;
  b.cnt -= z + 1 + k;
  return {b, code, Fault::kNone};
}

struct RunStep {
  Bits b;
  uint32_t n;
  uint32_t p;
  Fault fault;
};

// read_crx_run_length for 2 or more remaining positions.
[[gnu::noinline]] RunStep run_length(Bits b, uint32_t p, uint32_t remaining) {
  uint32_t n = 1;
  while (n < remaining) {
    b.refill();
    if (b.take(1) != 0) {
      n += 1u << kRunBits[p];
      if (n > remaining) return {b, remaining, p, Fault::kNone};
      p = std::min(p + 1, 31u);
    } else {
      n += b.take(kRunBits[p]);
      p = p > 0 ? p - 1 : 0;
      if (n > remaining) return {b, n, p, Fault::kRunPastRow};
      return {b, n, p, Fault::kNone};
    }
  }
  return {b, remaining, p, Fault::kNone};
}

// A run's length, its parameter and the bits updated; the fault, if any, in `fault`.
[[gnu::always_inline]] inline uint32_t take_run(Bits& b, uint32_t& p, uint32_t remaining,
                                                Fault& fault) {
  const RunStep run = run_length(b, p, remaining);
  b = run.b;
  p = run.p;
  fault = run.fault;
  return run.n;
}

// The next code with parameter k: the zeros counted at once from the register. The code's z
// zeros, its 1 and its k bits are len bits; those bits as a number are the 1 and the k bits, to
// which (z − 1) << k adds back all but the 1 (64 − len is at least 12, and shifts take their
// count modulo 64). Where the register's count does not cover them and one bit more (or holds
// 32 zeros or more; a register of 0 or 1 counts as 63) it is refilled first, so that a bit is
// left for a flag. After refill() every code of fewer than 32 zeros is in the register.
#define CRX_READ_CODE(b, k, code, src, on_fault)                                     \
  do {                                                                               \
    const auto z_ = static_cast<uint32_t>(__builtin_clzll(b.buf | 1));               \
    const uint32_t len_ = z_ + 1 + (k);                                              \
    if (z_ < 32 && len_ < b.cnt) [[likely]] {                                        \
      code = static_cast<uint32_t>(b.buf >> ((0u - len_) & 63)) + ((z_ - 1) << (k)); \
      b.buf <<= len_;                                                                \
      b.cnt -= len_;                                                                 \
    } else {                                                                         \
      const CodeStep step_ = code_after_refill(b, k, src);                           \
      b = step_.b;                                                                   \
      if (step_.fault != Fault::kNone) on_fault(step_.fault);                        \
      code = step_.code;                                                             \
    }                                                                                \
  } while (false)

// The thresholds of the code parameter's update for each parameter: up by one from 3 << k, by
// two from 3 << (k + 1), never above kMaxK (the thresholds that would pass it are out of reach),
// down by one below 2^(k − 1) (k > 0). A table, so that the update is three comparisons; one
// array per threshold, so that each comparison reads its threshold in place.
struct KThresholds {
  std::array<uint64_t, kMaxK + 1> up1, up2, down;
};
constexpr KThresholds kKThresholds = [] {
  KThresholds t{};
  for (uint32_t k = 0; k <= kMaxK; ++k) {
    t.up1[k] = k + 1 <= kMaxK ? uint64_t{3} << k : ~uint64_t{0};
    t.up2[k] = k + 2 <= kMaxK ? uint64_t{6} << k : ~uint64_t{0};
    t.down[k] = (uint64_t{1} << k) >> 1;
  }
  return t;
}();

// The code parameter after statistic s (s may pass 2^32: only its order against 2^k matters).
template <class K>
[[gnu::always_inline]] inline K next_k(uint64_t s, K k, const KThresholds& t = kKThresholds) {
  return k + (s >= t.up1[k] ? 1u : 0u) + (s >= t.up2[k] ? 1u : 0u) - (s < t.down[k] ? 1u : 0u);
}

// One line of a median-predicted band from the line above it: above[j] holds its value j and
// the difference |value j + 1 − value j| (zero for the last position), slopes[j] the least and
// the greatest of 0 and value j − value j − 1 (zeros at the first position, where the value
// before repeats value 0; zeros above the first line). first: the band's first line, whose
// statistic is the code alone.
template <bool kFirst, class Slopes>
[[gnu::always_inline]] inline Fault plane_line(Bits& bits, uint32_t& k_io, uint32_t& p_io,
                                               const CrxAbove* above, const Slopes* slopes,
                                               int32_t* cur, uint32_t w, const KThresholds& t,
                                               const RegisterBitSource& src) {
  Bits b = bits;
  uint64_t k = k_io;
  Fault fault = Fault::kNone;
  auto stop = [&](Fault f) { fault = f; };
  int32_t left = above[0].value;
  // Positions count up to 0 at the last one, from both lines' last positions: the loop's state
  // then fits the registers.
  const CrxAbove* const a = above + (w - 1);
  const Slopes* const g = slopes + (w - 1);
  int32_t* const c = cur + (w - 1);
  auto j = -static_cast<std::ptrdiff_t>(w - 1);
  b.refill();
  while (j < 0) {
    // A refill gives 56 bits or more, and most pairs of codes take fewer: the register is
    // refilled before the line and at every other position, and a code it does not hold
    // refills it first.
    if ((j & 1) == 0) b.refill();
    const int32_t up = a[j].value;
    const uint32_t d = a[j].diff;
    // A run may follow where the sample to the left equals the two above.
    if ((static_cast<uint32_t>(left ^ up) | d) == 0) [[unlikely]] {
      b.refill();
      if (b.take(1) != 0) {
        const auto remaining = static_cast<uint32_t>(1 - j);
        const uint32_t n = take_run(b, p_io, remaining, fault);
        if (fault != Fault::kNone) break;
        std::fill_n(c + j, n, left);
        j += n;
        if (n == remaining) break;
        // The sample after a run is predicted from the one above.
        b.refill();
        uint32_t code;
        CRX_READ_CODE(b, k, code, src, stop);
        if (fault != Fault::kNone) break;
        left = wrapping_add(a[j].value, zigzag(code));
        c[j] = left;
        const uint64_t s = (kFirst || j == 0) ? code : uint64_t{code >> 1} + a[j].diff;
        k = next_k(s, k, t);
        ++j;
        continue;
      }
    }
    uint32_t code;
    CRX_READ_CODE(b, k, code, src, stop);
    if (fault != Fault::kNone) break;
    left = wrapping_add(median_from_slopes(left, up, g[j]), zigzag(code));
    c[j] = left;
    const uint64_t s = kFirst ? code : uint64_t{code >> 1} + d;
    k = next_k(s, k, t);
    ++j;
  }
  if (fault == Fault::kNone && j == 0) {
    // The last sample: no run, the statistic of the code alone.
    b.refill();
    uint32_t code;
    CRX_READ_CODE(b, k, code, src, stop);
    if (fault == Fault::kNone) {
      *c = wrapping_add(median_from_slopes(left, a->value, *g), zigzag(code));
      k = next_k(code, k, t);
    }
  }
  bits = b;
  k_io = static_cast<uint32_t>(k);
  return fault;
}

// One line of a high-pass subband from the line above it: above[j] holds its values j and
// j + 1 or-ed (its value j alone at the last position) and its code parameter after position
// j + 1 (0 at the last position; zeros above the first line). Each position's parameter goes
// into above[j − 1] once that is read, so that above then holds the parameters this line leaves
// for the next (above[-1] takes the first one, which is not needed).
[[gnu::always_inline]] inline Fault subband_line(Bits& bits, uint32_t& k_io, uint32_t& p_io,
                                                 CrxSubbandAbove* above, int32_t* cur, uint32_t w,
                                                 const KThresholds& t,
                                                 const RegisterBitSource& src) {
  Bits b = bits;
  uint64_t k = k_io;
  Fault fault = Fault::kNone;
  auto stop = [&](Fault f) { fault = f; };
  int32_t last = 0;
  // Positions count up to 0 at the last one, from both lines' last positions.
  CrxSubbandAbove* const a = above + (w - 1);
  int32_t* const c = cur + (w - 1);
  auto j = -static_cast<std::ptrdiff_t>(w - 1);
  b.refill();
  while (j < 0) {
    // Refilled before the line and at every other position, as in plane_line; a code leaves
    // the bit of the next position's flag.
    if ((j & 1) == 0) b.refill();
    // After a zero between zeros above, a bit says whether a run of zeros follows, and a coded
    // value is one further from zero.
    const uint32_t flagged = (last | a[j].any) == 0 ? 1u : 0u;
    const bool has_run = ((b.buf >> 63) & flagged) != 0;
    b.buf <<= flagged;
    b.cnt -= flagged;
    if (has_run) [[unlikely]] {
      const auto remaining = static_cast<uint32_t>(1 - j);
      const uint32_t n = take_run(b, p_io, remaining, fault);
      if (fault != Fault::kNone) break;
      std::fill_n(c + j, n, 0);
      for (uint32_t r = 0; r < n; ++r) a[j + r - 1].k_right = 0;
      j += n;
      if (n == remaining) break;
      b.refill();
    }
    uint32_t code;
    CRX_READ_CODE(b, k, code, src, stop);
    if (fault != Fault::kNone) break;
    // A code is below 2^26 (41 zeros at the most, then 21 bits, or k <= 20 bits after fewer), so
    // the added 1 cannot wrap.
    last = zigzag(code + flagged);
    c[j] = last;
    k = next_k(code, k, t);
    // A higher parameter above and to the right raises it by one (never past kMaxK: it is one
    // of the same band's parameters, and more than k + 1).
    k += a[j].k_right > k + 1 ? 1u : 0u;
    a[j - 1].k_right = static_cast<uint32_t>(k);
    ++j;
  }
  if (fault == Fault::kNone && j == 0) {
    b.refill();
    uint32_t code;
    CRX_READ_CODE(b, k, code, src, stop);
    if (fault == Fault::kNone) {
      *c = zigzag(code);
      k = next_k(code, k, t);
      a[-1].k_right = static_cast<uint32_t>(k);
    }
  }
  bits = b;
  k_io = static_cast<uint32_t>(k);
  return fault;
}

// The band decoders are built twice: for any x86-64, and with BMI2, LZCNT and MOVBE (one-cycle
// variable shifts and zero counts, byte-swapping loads), chosen once at run time.
struct PlainIsa {};
struct Bmi2Isa {};
#if defined(__x86_64__)
#define CRX_BMI2_TARGET [[gnu::target("bmi,bmi2,lzcnt,movbe")]]
#else
#define CRX_BMI2_TARGET
#endif

template <class Fn>
decltype(auto) with_fast_bits(Fn&& fn) {
#if defined(__x86_64__)
  static const bool bmi2 = __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("lzcnt") &&
                           __builtin_cpu_supports("movbe");
  if (bmi2) return fn(Bmi2Isa{});
#endif
  return fn(PlainIsa{});
}

RawStatus line_fault(Fault f) {
  return std::unexpected(fault_error(f));
}

// The lines of a median-predicted band, each handed to `line` as it is decoded.
[[gnu::always_inline]] inline RawStatus plane_lines_body(
    base::ByteView bytes, uint32_t w, uint32_t height, const CancelFlag* cancel,
    const std::function<void(uint64_t, const int32_t*)>& line) {
  // The line being decoded, and the one above it paired with its differences and beside its
  // slopes (zeros above the first line): in 32 bits, or in 64 for a line whose steps pass them.
  TREVANOKE_ASSIGN_OR_RETURN(std::vector<int32_t> line_buffer, crx_zeroed_buffer<int32_t>(w));
  TREVANOKE_ASSIGN_OR_RETURN(std::vector<CrxAbove> above_buffer, crx_zeroed_buffer<CrxAbove>(w));
  CrxAbove* const above = above_buffer.data();
  TREVANOKE_ASSIGN_OR_RETURN(std::vector<CrxSlopes32> slopes, crx_zeroed_buffer<CrxSlopes32>(w));
  std::vector<CrxSlopes> wide_slopes;
  bool wide = false;
  int32_t* const cur = line_buffer.data();
  RegisterBitSource src(bytes.data(), bytes.size(), line_bytes(w));
  Bits b = src.at(0, 0, 0);
  uint32_t k = 0, p = 0;
  // The thresholds on the stack, where the line's loop reads them without a register of its own.
  const KThresholds thresholds = kKThresholds;
  for (uint64_t i = 0; i < height; ++i) {
    if (i % kLinePoll == 0 && is_cancelled(cancel)) return cancelled();
    if (!src.prepare_step(b)) return too_large("CRX buffer");
    const Fault f =
        i == 0  ? plane_line<true>(b, k, p, above, slopes.data(), cur, w, thresholds, src)
        : !wide ? plane_line<false>(b, k, p, above, slopes.data(), cur, w, thresholds, src)
                : plane_line<false>(b, k, p, above, wide_slopes.data(), cur, w, thresholds, src);
    if (f != Fault::kNone) return line_fault(f);
    if (src.overrun(b)) return corrupt("CRX plane past its data");
    line(i, cur);
    crx_line_above(cur, w, above);
    wide = !crx_line_slopes32(cur, w, slopes.data());
    if (wide) {
      if (wide_slopes.empty()) {
        TREVANOKE_ASSIGN_OR_RETURN(wide_slopes, crx_zeroed_buffer<CrxSlopes>(w));
      }
      crx_line_slopes(cur, w, wide_slopes.data());
    }
  }
  return {};
}

RawStatus plane_lines(PlainIsa, base::ByteView bytes, uint32_t w, uint32_t height,
                      const CancelFlag* cancel,
                      const std::function<void(uint64_t, const int32_t*)>& line) {
  return plane_lines_body(bytes, w, height, cancel, line);
}
CRX_BMI2_TARGET RawStatus plane_lines(Bmi2Isa, base::ByteView bytes, uint32_t w, uint32_t height,
                                      const CancelFlag* cancel,
                                      const std::function<void(uint64_t, const int32_t*)>& line) {
  return plane_lines_body(bytes, w, height, cancel, line);
}

// The previous line of row i of an output of lines `width` apart.
const int32_t* previous_line(const std::vector<int32_t>& out, const std::vector<int32_t>& zero,
                             uint64_t row, uint32_t width) {
  return row == 0 ? zero.data() : out.data() + (row - 1) * width;
}

}  // namespace

template <class T>
RawResult<std::vector<T>> crx_zeroed_buffer(uint64_t n) {
  try {
    return std::vector<T>(n, T{});
  } catch (const std::bad_alloc&) {
    return too_large("CRX buffer");
  } catch (const std::length_error&) {
    return too_large("CRX buffer");
  }
}
template RawResult<std::vector<int32_t>> crx_zeroed_buffer<int32_t>(uint64_t n);
template RawResult<std::vector<uint32_t>> crx_zeroed_buffer<uint32_t>(uint64_t n);
template RawResult<std::vector<uint8_t>> crx_zeroed_buffer<uint8_t>(uint64_t n);
template RawResult<std::vector<uint16_t>> crx_zeroed_buffer<uint16_t>(uint64_t n);
template RawResult<std::vector<CrxAbove>> crx_zeroed_buffer<CrxAbove>(uint64_t n);
template RawResult<std::vector<CrxSlopes>> crx_zeroed_buffer<CrxSlopes>(uint64_t n);
template RawResult<std::vector<CrxSlopes32>> crx_zeroed_buffer<CrxSlopes32>(uint64_t n);
template RawResult<std::vector<CrxSubbandAbove>> crx_zeroed_buffer<CrxSubbandAbove>(uint64_t n);

RawResult<uint32_t> read_crx_code(BitReader& reader, uint32_t k) {
  if (reader.count < 32) reader.refill();
  const auto top = static_cast<uint32_t>(reader.buffer >> 32);
  uint32_t zeros;
  if (top != 0) {
    zeros = static_cast<uint32_t>(__builtin_clz(top));
    reader.consume(zeros + 1);
  } else {
    reader.consume(32);
    zeros = 32;
    for (;;) {
      if (reader.overrun()) return corrupt("CRX code past the data");
      if (reader.fill(1) != 0) break;
      if (++zeros == 42) return corrupt("CRX code too long");
    }
  }
  if (zeros <= 40) return (zeros << k) | static_cast<uint32_t>(reader.fill(k));
  return static_cast<uint32_t>(reader.fill(21));
}

RawResult<uint32_t> read_crx_run_length(BitReader& reader, uint32_t& p, uint32_t remaining) {
  if (remaining < 2) return remaining;
  uint32_t n = 1;
  while (n < remaining) {
    if (reader.fill(1) != 0) {
      n += 1u << kRunBits[p];
      if (n > remaining) return remaining;
      p = std::min(p + 1, 31u);
    } else {
      n += static_cast<uint32_t>(reader.fill(kRunBits[p]));
      p = p > 0 ? p - 1 : 0;
      if (n > remaining) return corrupt("CRX run past its row");
      return n;
    }
  }
  return remaining;
}

RawStatus decode_crx_plane_lines(base::ByteView bytes, uint32_t width, uint32_t height,
                                 const CancelFlag* cancel,
                                 const std::function<void(uint64_t, const int32_t*)>& line) {
  if (width == 0 || height == 0) return corrupt("CRX empty plane");
  return with_fast_bits(
      [&](auto isa) { return plane_lines(isa, bytes, width, height, cancel, line); });
}

RawResult<std::vector<int32_t>> decode_crx_plane(base::ByteView bytes, uint32_t width,
                                                 uint32_t height, const CancelFlag* cancel) {
  if (width == 0 || height == 0) return corrupt("CRX empty plane");
  TREVANOKE_ASSIGN_OR_RETURN(std::vector<int32_t> out,
                             crx_zeroed_buffer<int32_t>(uint64_t{width} * height));
  TREVANOKE_TRY(decode_crx_plane_lines(
      bytes, width, height, cancel,
      [&](uint64_t i, const int32_t* line) { std::copy_n(line, width, out.data() + i * width); }));
  return out;
}

CrxSubbandLines::CrxSubbandLines(base::ByteView bytes, uint32_t width, uint32_t height)
    : source_(bytes.data(), bytes.size(), line_bytes(width)), width_(width), height_(height) {}

RawResult<CrxSubbandLines> CrxSubbandLines::open(base::ByteView bytes, uint32_t width,
                                                 uint32_t height) {
  if (width == 0 || height == 0) return corrupt("CRX empty subband");
  CrxSubbandLines band(bytes, width, height);
  // One position before the line above, for the parameter of the line's first position.
  TREVANOKE_ASSIGN_OR_RETURN(band.above_, crx_zeroed_buffer<CrxSubbandAbove>(uint64_t{width} + 1));
  return band;
}

[[gnu::always_inline]] inline RawStatus CrxSubbandLines::next_line(int32_t* cur) {
  const uint32_t w = width_;
  CrxSubbandAbove* const above = above_.data() + 1;
  // The thresholds on the stack, where the line's loop reads them without a register of its own.
  const KThresholds thresholds = kKThresholds;
  Bits b = source_.at(offset_, buf_, cnt_);
  if (!source_.prepare_step(b)) return too_large("CRX buffer");
  const Fault f = subband_line(b, k_, p_, above, cur, w, thresholds, source_);
  if (f != Fault::kNone) return std::unexpected(fault_error(f));
  if (source_.overrun(b)) return corrupt("CRX subband past its data");
  // The parameters went one position early; the last position's (none after it) is 0.
  crx_line_neighbours_or(cur, w, above);
  offset_ = source_.offset(b);
  buf_ = b.buf;
  cnt_ = b.cnt;
  ++line_;
  return {};
}

RawStatus CrxSubbandLines::next_plain(int32_t* cur) {
  return next_line(cur);
}
CRX_BMI2_TARGET RawStatus CrxSubbandLines::next_bmi2(int32_t* cur) {
  return next_line(cur);
}

RawStatus CrxSubbandLines::next(int32_t* line) {
  if (line_ >= height_) return corrupt("CRX subband past its last line");
  return with_fast_bits([&](auto isa) {
    if constexpr (std::is_same_v<decltype(isa), Bmi2Isa>) {
      return next_bmi2(line);
    } else {
      return next_plain(line);
    }
  });
}

RawResult<std::vector<int32_t>> decode_crx_subband(base::ByteView bytes, uint32_t width,
                                                   uint32_t height, const CancelFlag* cancel) {
  TREVANOKE_ASSIGN_OR_RETURN(CrxSubbandLines band, CrxSubbandLines::open(bytes, width, height));
  TREVANOKE_ASSIGN_OR_RETURN(std::vector<int32_t> out,
                             crx_zeroed_buffer<int32_t>(uint64_t{width} * height));
  for (uint64_t i = 0; i < height; ++i) {
    if (i % kLinePoll == 0 && is_cancelled(cancel)) return cancelled();
    TREVANOKE_TRY(band.next(out.data() + i * width));
  }
  return out;
}

RawResult<CrxQuantMap> decode_crx_quantization_map(base::ByteView bytes, uint32_t width,
                                                   uint32_t height, const CancelFlag* cancel) {
  if (is_cancelled(cancel)) return cancelled();
  const uint64_t count = uint64_t{width} * height;
  if (width == 0 || height == 0 || count > kCrxMaxQuantMapValues) {
    return corrupt("CRX quantization map size");
  }
  CrxQuantMap map;
  map.width = width;
  map.height = height;
  TREVANOKE_ASSIGN_OR_RETURN(map.values, crx_zeroed_buffer<int32_t>(count));
  TREVANOKE_ASSIGN_OR_RETURN(const std::vector<int32_t> zero, crx_zeroed_buffer<int32_t>(width));
  BitReader reader(bytes.data(), bytes.size(), false);
  uint32_t k = 0;
  for (uint64_t y = 0; y < height; ++y) {
    if (y % kLinePoll == 0 && is_cancelled(cancel)) return cancelled();
    const int32_t* prev = previous_line(map.values, zero, y, width);
    int32_t* cur = map.values.data() + y * width;
    int32_t left = prev[0];
    for (uint32_t x = 0; x < width; ++x) {
      const int32_t above = prev[x];
      const int32_t aboveleft = x > 0 ? prev[x - 1] : above;
      const int32_t aboveright = x + 1 < width ? prev[x + 1] : above;
      uint32_t code;
      if (x == 0 && y == 0) {
        code = static_cast<uint32_t>(reader.fill(32));
      } else {
        if (reader.count < 24) reader.refill();
        const auto top = static_cast<uint32_t>(reader.buffer >> 40);  // the next 24 bits
        if (top == 0) return corrupt("CRX quantization map code");
        const uint32_t zeros = static_cast<uint32_t>(__builtin_clz(top)) - 8;
        if (zeros < 23) {
          reader.consume(zeros + 1);
          code = (zeros << k) | static_cast<uint32_t>(reader.fill(k));
        } else {
          reader.consume(24);
          code = static_cast<uint32_t>(reader.fill(8));
        }
      }
      cur[x] = wrapping_add(median_prediction(left, above, aboveleft), zigzag(code));
      left = cur[x];
      const uint32_t s =
          (y == 0 || x + 1 == width) ? code : neighbour_statistic(code, aboveright, above);
      k = next_k(s, k);
    }
    if (reader.overrun()) return corrupt("CRX quantization map past its data");
  }
  return map;
}

}  // namespace trevanoke::raw
