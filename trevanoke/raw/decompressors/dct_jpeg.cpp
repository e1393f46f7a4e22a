#include "trevanoke/raw/decompressors/dct_jpeg.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include <tbb/parallel_for.h>
#include <tbb/parallel_pipeline.h>
#include <tbb/task_group.h>

#include "trevanoke/raw/bitstreams/bit_reader.h"
#include "trevanoke/raw/decompressors/dct_lanes.h"
#include "trevanoke/raw/decompressors/huffman.h"
#include "trevanoke/raw/decompressors/jpeg_segments.h"
#include "trevanoke/raw/decompressors/parallel.h"

namespace trevanoke::raw {

namespace {

constexpr std::array<uint8_t, 64> kZigzag{
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// Rounds to the nearest integer, halves away from zero, and clamps to 0 .. maxv. The values of
// the transform stay far below 2^62, so the truncating conversion and the fraction are exact.
inline uint16_t round_clamp(double x, int64_t maxv) {
  int64_t i = static_cast<int64_t>(x);
  const double frac = x - static_cast<double>(i);
  if (frac >= 0.5) {
    ++i;
  } else if (frac <= -0.5) {
    --i;
  }
  return static_cast<uint16_t>(std::clamp<int64_t>(i, 0, maxv));
}

typedef int32_t V8i __attribute__((vector_size(32)));
typedef uint16_t V8u __attribute__((vector_size(16)));

// M[x][u] = c(u) cos((2x + 1) u pi / 16), and its transpose.
struct IdctMatrix : DctMatrix {
  IdctMatrix() {
    for (int x = 0; x < 8; ++x) {
      for (int u = 0; u < 8; ++u) {
        const double c = u == 0 ? std::sqrt(1.0 / 8.0) : 0.5;
        m[x][u] = c * std::cos((2 * x + 1) * u * M_PI / 16.0);
        t[u][x] = m[x][u];
      }
    }
  }
};
const IdctMatrix& idct_matrix() {
  static const IdctMatrix m;
  return m;
}

// The inverse transform of one block in the fixed order of the double-precision product:
// T[v][x] = sum over u of F[v][u] * M[x][u] (increasing u), then S[y][x] = sum over v of
// M[y][v] * T[v][x] (increasing v), plus the level offset, rounded half away from zero and
// clamped. Terms whose coefficient is 0 add exactly 0.0, so they may be left out: rows with no
// non-zero coefficient, and columns past the block's last non-zero one (in fours). Bit k of
// `nonzero` is set when coefficient k (natural order) may be non-zero; extra bits only add zero
// terms.
// `lanes` is the vector transform for blocks with more than their DC term.
[[gnu::always_inline]] inline void idct_into(const int32_t* coefficients,
                                             const double* quantisation, uint8_t precision,
                                             uint16_t* base, std::size_t stride, uint64_t nonzero,
                                             IdctLanesFunction lanes = idct_lanes_function()) {
  const IdctMatrix& mat = idct_matrix();
  if ((nonzero & ~uint64_t{1}) == 0) {
    // Only the DC term: M[x][0] is the same for every x, so every sample is the same value.
    const double f = static_cast<double>(coefficients[0]) * quantisation[0];
    const double t = f * mat.m[0][0];
    double sv = 0.0;
    sv += mat.m[0][0] * t;
    const uint16_t v =
        round_clamp(sv + static_cast<double>(1 << (precision - 1)), (int64_t{1} << precision) - 1);
    for (int y = 0; y < 8; ++y) std::fill_n(base + y * stride, 8, v);
    return;
  }
  lanes(mat, coefficients, quantisation, precision, base, stride, nonzero);
}

// The same with the quantisation table in 16-bit entries (the same values in doubles, so the
// same products).
void idct_into(const int32_t* coefficients, const uint16_t* quantisation, uint8_t precision,
               uint16_t* base, std::size_t stride, uint64_t nonzero) {
  double q[64];
  for (int k = 0; k < 64; ++k) q[k] = quantisation[k];
  idct_into(coefficients, q, precision, base, stride, nonzero);
}

// Zeroes a block's 64 coefficients (64-byte aligned) with whole-vector stores, which beat both
// a walk over the written positions and a string store of the compiler's choosing.
[[gnu::always_inline]] inline void clear_block(int32_t* block) {
  typedef int32_t V4i __attribute__((vector_size(16)));
  const V4i zero{};
#pragma GCC unroll 16
  for (int k = 0; k < 64; k += 4) {
    *reinterpret_cast<V4i*>(block + k) = zero;
  }
}

uint64_t nonzero_mask(const int32_t* coefficients) {
  uint64_t nonzero = 0;
  for (int k = 0; k < 64; ++k) nonzero |= static_cast<uint64_t>(coefficients[k] != 0) << k;
  return nonzero;
}

// extend(v, s) for s of 0 to 16. The sign bit of v's s bits follows the picture, so it chooses
// the value without a branch (a mispredicted one would cost more than the arithmetic).
inline int32_t extend(uint32_t v, uint32_t s) {
  if (s == 0) return 0;
  const uint32_t positive = static_cast<uint32_t>(static_cast<int32_t>(v << (32 - s)) >> 31);
  return static_cast<int32_t>(v - (((1u << s) - 1) & ~positive));
}

uint32_t receive(BitReader& r, uint32_t n) {
  return static_cast<uint32_t>(r.fill(n));
}

// The look-ahead of the sequential Huffman decoding: the next kFastBits bits index a small table.
constexpr uint32_t kFastBits = 10;
constexpr uint32_t kFastSize = 1u << kFastBits;

// A look-ahead over an AC table: codes of up to kFastBits bits whose extra bits fit in the same
// bits are decoded whole (run and value); other codes of up to kFastBits bits give their run/size
// symbol; longer codes fall back to the full table. Entry: bits 0-5 bits to take (so that a shift
// by the entry takes them: the machine's 64-bit shifts use only the count's low six bits), bit 6
// set for a whole coefficient, bit 7 for a symbol only (neither: fall back), bits 8-15 run or
// symbol, bits 16-31 value.
struct FastAc {
  std::array<uint32_t, kFastSize> e{};
};
constexpr uint32_t kFastWhole = 1u << 6, kFastSymbol = 1u << 7;

FastAc build_fast_ac(const HuffmanTable& t) {
  FastAc f;
  for (uint32_t idx = 0; idx < kFastSize; ++idx) {
    const uint16_t entry = t.entries[idx << (16 - kFastBits)];
    const uint32_t len = entry & 0xFF, rs = entry >> 8;
    if (len == 0 || len > kFastBits) continue;
    const uint32_t size = rs & 15, run = rs >> 4;
    if (size != 0 && len + size <= kFastBits) {
      const uint32_t extra = (idx >> (kFastBits - len - size)) & ((1u << size) - 1);
      const int32_t value = extend(extra, size);
      f.e[idx] = (len + size) | kFastWhole | (run << 8) |
                 (static_cast<uint32_t>(static_cast<uint16_t>(value)) << 16);
    } else {
      f.e[idx] = len | kFastSymbol | (rs << 8);
    }
  }
  return f;
}

// A look-ahead over a table's codes: the table's entry (length | symbol << 8) for codes of up to
// kFastBits bits, 0 where the code is longer or no code begins. It fits the first-level cache,
// where the full table does not.
struct FastCodes {
  std::array<uint16_t, kFastSize> e{};
};

FastCodes build_fast_codes(const HuffmanTable& t) {
  FastCodes f;
  for (uint32_t idx = 0; idx < kFastSize; ++idx) {
    const uint16_t entry = t.entries[idx << (16 - kFastBits)];
    const uint32_t len = entry & 0xFF;
    if (len != 0 && len <= kFastBits) f.e[idx] = entry;
  }
  return f;
}

// The next code's symbol through the look-ahead, the full table for longer codes.
[[gnu::always_inline]] inline std::expected<uint32_t, RawError> symbol(const HuffmanTable& t,
                                                                       const FastCodes& fast,
                                                                       BitReader& r) {
  if (r.count < 16) r.refill();
  uint32_t e = fast.e[r.buffer >> (64 - kFastBits)];
  if (e == 0) {
    e = t.entries[r.buffer >> 48];
    if ((e & 0xFF) == 0) return corrupt("invalid Huffman code");
  }
  r.consume(e & 0xFF);
  return e >> 8;
}

struct ScanComponent {
  std::size_t comp = 0;  // frame component index
  uint8_t td = 0;
  uint8_t ta = 0;
  const HuffmanTable* dc = nullptr;
  const HuffmanTable* ac = nullptr;
  std::shared_ptr<const FastAc> fast_ac;        // sequential
  std::shared_ptr<const FastCodes> fast_dc;     // every scan with DC codes
  std::shared_ptr<const FastCodes> fast_codes;  // progressive AC
  std::array<uint16_t, 64> quant{};
};

struct ScanState {
  std::array<int32_t, 4> pred{};
  int32_t eobrun = 0;
  uint64_t ss = 0, se = 0;
  uint32_t ah = 0, al = 0;
};

std::expected<void, RawError> dc_difference(const HuffmanTable& t, const FastCodes& fast,
                                            BitReader& r, int32_t& pred) {
  TREVANOKE_ASSIGN_OR_RETURN(uint32_t s, symbol(t, fast, r));
  if (s > 16) return corrupt("DC difference");
  pred = static_cast<int32_t>(static_cast<uint32_t>(pred) +
                              static_cast<uint32_t>(extend(receive(r, s), s)));
  return {};
}

// The buffered bits and the position of a BitReader held in locals (registers) while a block is
// decoded: the reader itself is touched only to refill byte by byte, and gets them back at the
// end.
struct RegisterBits : HeldBits {
  uint64_t pos;
  uint64_t limit;  // the fast refill reads below it: the data's end, 0 once a marker is met
  explicit RegisterBits(BitReader& r) : HeldBits(r), pos(r.pos), limit(r.marker ? 0 : r.len) {}
  RegisterBits(const RegisterBits&) = delete;
  ~RegisterBits() { give_back(); }
  void give_back() {
    store();
    reader.pos = pos;
  }
  // After the reader was used directly (a restart), takes its state again.
  void reload() {
    load();
    pos = reader.pos;
    limit = reader.marker ? 0 : reader.len;
  }
  // At least kMin (at most 56) valid bits afterwards (the reader feeds zeros past the data).
  // Where the next 8 bytes hold no 0xFF (no stuffing, no marker) they are loaded whatever the
  // count, without a branch on it, leaving 56 or more: the bits below the valid ones are then the
  // stream's next bits (loading them again ORs in the same bits), and store() clears them before
  // the reader sees its buffer. A DC code with its extra bits takes at most 32; 56 leave room for
  // two AC codes with their extra bits when the first is one the look-ahead decodes (at most 25
  // bits), one otherwise.
  template <uint32_t kMin>
  [[gnu::always_inline]] void ensure() {
    static_assert(kMin <= 56);
    if (pos + 8 <= limit) [[likely]] {
      uint64_t v;
      std::memcpy(&v, reader.data + pos, 8);
      v = __builtin_bswap64(v);
      const uint64_t inv = ~v;
      if (((inv - 0x0101010101010101ull) & ~inv & 0x8080808080808080ull) == 0) [[likely]] {
        buffer |= count < 64 ? v >> count : 0;
        pos += (63 - std::min<uint32_t>(count, 63)) >> 3;
        count = count < 64 ? count | 56 : count;
        return;
      }
    }
    if (count >= kMin) return;
    give_back();
    reader.refill();
    reload();
  }
  // Takes the bits a look-ahead entry names: its low six bits (below 64), taken by the shift
  // as they are.
  [[gnu::always_inline]] void consume_entry(uint32_t e) {
    buffer <<= e & 63;
    count -= e & 63;
  }
  // The next n (1 to 16) bits, already made available by ensure().
  uint32_t take(uint32_t n) {
    const uint32_t v = static_cast<uint32_t>(buffer >> (64 - n));
    consume(n);
    return v;
  }
};

// dc_difference through the look-ahead of a sequential scan's DC table. Inlined, like the AC walk
// below, into the block decoder, so that the held bits and the block's mask stay in registers.
[[gnu::always_inline]] inline std::expected<void, RawError> dc_difference_fast(
    const HuffmanTable& t, const FastCodes& fast, RegisterBits& r, int32_t& pred) {
  // One refill serves the code (at most 16 bits) and its extra bits (at most 16).
  r.ensure<32>();
  uint32_t e = fast.e[r.buffer >> (64 - kFastBits)];
  if (e == 0) {
    e = t.entries[r.buffer >> 48];
    if ((e & 0xFF) == 0) return corrupt("invalid Huffman code");
  }
  r.consume(e & 0xFF);
  const uint32_t s = e >> 8;
  if (s > 16) return corrupt("DC difference");
  if (s != 0)
    pred = static_cast<int32_t>(static_cast<uint32_t>(pred) +
                                static_cast<uint32_t>(extend(r.take(s), s)));
  return {};
}

// Walks the AC codes of a sequential block; store(k, value) receives each coefficient. One
// refill serves two codes when the first is one the look-ahead decodes (each code is at most 16
// bits and its extra bits at most 15; a look-ahead code with its extra bits at most 25), so the
// refill's load and its dependence on the bits taken come once for most pairs of coefficients.
template <class Store>
[[gnu::always_inline]] inline std::expected<void, RawError> baseline_ac(const HuffmanTable& t,
                                                                        const FastAc& fast,
                                                                        RegisterBits& r,
                                                                        Store&& store) {
  enum Step { kGoOn, kRefill, kEnd, kPastBlock, kInvalid };
  uint32_t k = 1;
  // One code: kGoOn when at least 31 bits are still valid for the next one.
  auto step = [&]() [[gnu::always_inline]] -> Step {
    const uint32_t fe = fast.e[r.buffer >> (64 - kFastBits)];
    if (fe & kFastWhole) {
      r.consume_entry(fe);
      k += (fe >> 8) & 0xFF;
      if (k > 63) return kPastBlock;
      store(k, static_cast<int32_t>(static_cast<int16_t>(fe >> 16)));
      return ++k == 64 ? kEnd : kGoOn;
    }
    uint32_t rs;
    Step next = kGoOn;
    if (fe & kFastSymbol) {
      r.consume_entry(fe);
      rs = (fe >> 8) & 0xFF;
    } else {
      const uint16_t e = t.entries[r.buffer >> 48];
      const uint32_t len = e & 0xFF;
      if (len == 0) return kInvalid;
      r.consume(len);
      rs = e >> 8;
      next = kRefill;
    }
    const uint32_t run = rs >> 4, s = rs & 15;
    if (s == 0) {
      if (run == 15) {
        k += 16;
        return k >= 64 ? kEnd : next;
      }
      return kEnd;
    }
    k += run;
    if (k > 63) return kPastBlock;
    store(k, extend(r.take(s), s));
    return ++k == 64 ? kEnd : next;
  };
  Step last;
  for (;;) {
    r.ensure<56>();
    last = step();
    if (last == kRefill) continue;
    if (last != kGoOn) break;
    last = step();
    if (last != kGoOn && last != kRefill) break;
  }
  if (last == kEnd) return {};
  if (last == kPastBlock) return corrupt("AC run past the block");
  return corrupt("invalid Huffman code");
}

// A decoded sequential block waiting for its inverse transform.
struct PendingBlock {
  std::array<int32_t, 64> coef;
  const std::array<uint16_t, 64>* quant;
  uint16_t* plane;
  uint64_t blocks_per_line, bx, by;
};

// Reads the block's codes into coef, whose 64 values are zero on entry, and the positions it
// wrote into nonzero (for idct_into).
[[gnu::always_inline]] inline std::expected<void, RawError> decode_baseline_block_held(
    RegisterBits& lr, const ScanComponent& sc, std::size_t p, ScanState& st, int32_t* coef,
    uint64_t& nonzero) {
  auto done = dc_difference_fast(*sc.dc, *sc.fast_dc, lr, st.pred[p]);
  if (done) {
    coef[0] = st.pred[p];
    uint64_t m = 1;
    done = baseline_ac(*sc.ac, *sc.fast_ac, lr, [&](uint32_t k, int32_t v) {
      coef[kZigzag[k]] = v;
      m |= uint64_t{1} << kZigzag[k];
    });
    nonzero = m;
  }
  return done;
}

std::expected<void, RawError> decode_baseline_block_into(BitReader& r, const ScanComponent& sc,
                                                         std::size_t p, ScanState& st,
                                                         int32_t* coef, uint64_t& nonzero) {
  RegisterBits lr(r);
  return decode_baseline_block_held(lr, sc, p, st, coef, nonzero);
}

std::expected<void, RawError> decode_baseline_block(BitReader& r, const ScanComponent& sc,
                                                    std::size_t p, ScanState& st,
                                                    std::array<int32_t, 64>& coef) {
  coef.fill(0);
  uint64_t nonzero = 0;
  return decode_baseline_block_into(r, sc, p, st, coef.data(), nonzero);
}

std::expected<void, RawError> decode_baseline_dc(BitReader& r, const ScanComponent& sc,
                                                 std::size_t p, ScanState& st, int32_t* dc_value) {
  RegisterBits lr(r);
  TREVANOKE_TRY(dc_difference_fast(*sc.dc, *sc.fast_dc, lr, st.pred[p]));
  *dc_value = st.pred[p];
  return baseline_ac(*sc.ac, *sc.fast_ac, lr, [](uint32_t, int32_t) {});
}

std::expected<void, RawError> decode_progressive_block(BitReader& r, const ScanComponent& sc,
                                                       std::size_t p, ScanState& st, int16_t* c) {
  const uint32_t al = st.al;
  const int16_t p1 = static_cast<int16_t>(1u << al);
  const int16_t m1 = static_cast<int16_t>(-(1 << al));
  if (st.ss == 0) {
    if (st.ah == 0) {
      TREVANOKE_TRY(dc_difference(*sc.dc, *sc.fast_dc, r, st.pred[p]));
      c[0] = static_cast<int16_t>(static_cast<uint32_t>(st.pred[p]) << al);
    } else if (receive(r, 1) == 1) {
      c[0] = static_cast<int16_t>(c[0] | p1);
    }
    return {};
  }
  if (st.ah == 0) {
    if (st.eobrun > 0) {
      --st.eobrun;
      return {};
    }
    uint64_t k = st.ss;
    while (k <= st.se) {
      TREVANOKE_ASSIGN_OR_RETURN(uint32_t rs, symbol(*sc.ac, *sc.fast_codes, r));
      const uint32_t run = rs >> 4, s = rs & 15;
      if (s == 0) {
        if (run < 15) {
          st.eobrun = static_cast<int32_t>(receive(r, run) + (1u << run) - 1);
          return {};
        }
        k += 16;
        continue;
      }
      k += run;
      if (k > st.se) return corrupt("AC run past the band");
      c[kZigzag[k]] = static_cast<int16_t>(static_cast<uint32_t>(extend(receive(r, s), s)) << al);
      ++k;
    }
    return {};
  }
  // AC refinement.
  uint64_t k = st.ss;
  auto refine = [&](int16_t& v) {
    if (receive(r, 1) == 1 && (v & p1) == 0) v = static_cast<int16_t>(v < 0 ? v + m1 : v + p1);
  };
  if (st.eobrun == 0) {
    for (; k <= st.se;) {
      TREVANOKE_ASSIGN_OR_RETURN(uint32_t rs, symbol(*sc.ac, *sc.fast_codes, r));
      int32_t run = static_cast<int32_t>(rs >> 4);
      const uint32_t s = rs & 15;
      int16_t t = 0;
      if (s == 1) {
        t = receive(r, 1) == 1 ? p1 : m1;
      } else if (s == 0) {
        if (run < 15) {
          st.eobrun = static_cast<int32_t>((1u << run) + receive(r, static_cast<uint32_t>(run)));
          break;
        }
        t = 0;
      } else {
        return corrupt("AC refinement size");
      }
      while (k <= st.se) {
        int16_t& cv = c[kZigzag[k]];
        if (cv != 0) {
          refine(cv);
        } else {
          if (run == 0) break;
          --run;
        }
        ++k;
      }
      if (t != 0) {
        if (k > st.se || k > 63) return corrupt("AC run past the band");
        c[kZigzag[k]] = t;
      }
      ++k;
      if (k > st.se) return {};
    }
    if (st.eobrun == 0) return {};
  }
  for (; k <= st.se; ++k) {
    int16_t& cv = c[kZigzag[k]];
    if (cv != 0) refine(cv);
  }
  --st.eobrun;
  return {};
}

std::expected<void, RawError> decode_progressive_dc(BitReader& r, const ScanComponent& sc,
                                                    std::size_t p, ScanState& st,
                                                    int32_t* dc_value) {
  if (st.ah == 0) {
    TREVANOKE_TRY(dc_difference(*sc.dc, *sc.fast_dc, r, st.pred[p]));
    *dc_value = static_cast<int16_t>(static_cast<uint32_t>(st.pred[p]) << st.al);
  } else if (receive(r, 1) == 1) {
    *dc_value = static_cast<int32_t>(static_cast<uint32_t>(*dc_value) | (1u << st.al));
  }
  return {};
}

typedef uint32_t V8w __attribute__((vector_size(32)));
typedef uint16_t V16u __attribute__((vector_size(32)));

void load8(const uint16_t* p, V8w& out) {
  V8u v;
  std::memcpy(&v, p, sizeof v);
  out = __builtin_convertvector(v, V8w);
}

// Stores even[0], odd[0], even[1], odd[1], ... as 16 samples.
void store_pairs(uint16_t* out, const V8w& even, const V8w& odd) {
  const V8u e = __builtin_convertvector(even, V8u), o = __builtin_convertvector(odd, V8u);
  const V16u v =
      __builtin_shufflevector(e, o, 0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15);
  std::memcpy(out, &v, sizeof v);
}

// The horizontal (4:2:2) and the horizontal-and-vertical (4:2:0, from t = 3 * near + far rows)
// triangle filters of a chroma row of w samples into X output samples. Built for AVX-512 and
// AVX2 as well (integer arithmetic: every clone gives the same samples).
__attribute__((target_clones("avx512f", "avx2", "default"))) void filter_row_h(const uint16_t* s,
                                                                               uint64_t w,
                                                                               uint16_t* out,
                                                                               uint64_t X) {
  auto put = [&](uint64_t x, uint32_t v) {
    if (x < X) out[x] = static_cast<uint16_t>(v);
  };
  put(0, s[0]);
  put(1, (3u * s[0] + s[1] + 2) / 4);
  uint64_t i = 1;
  const uint64_t interior = std::min(w - 1, X / 2);  // 2 * i + 1 < X for every i below it
  for (; i + 8 <= interior; i += 8) {
    V8w prev, cur, next;
    load8(s + i - 1, prev);
    load8(s + i, cur);
    load8(s + i + 1, next);
    const V8w three = cur * 3u;
    store_pairs(out + 2 * i, (three + prev + 1u) >> 2, (three + next + 2u) >> 2);
  }
  for (; i < interior; ++i) {
    out[2 * i] = static_cast<uint16_t>((3u * s[i] + s[i - 1] + 1) / 4);
    out[2 * i + 1] = static_cast<uint16_t>((3u * s[i] + s[i + 1] + 2) / 4);
  }
  for (; i + 1 < w; ++i) {
    put(2 * i, (3u * s[i] + s[i - 1] + 1) / 4);
    put(2 * i + 1, (3u * s[i] + s[i + 1] + 2) / 4);
  }
  i = w - 1;
  put(2 * i, (3u * s[i] + s[i - 1] + 1) / 4);
  put(2 * i + 1, s[i]);
}

__attribute__((target_clones("avx512f", "avx2", "default"))) void filter_row_hv(const uint32_t* t,
                                                                                uint64_t w,
                                                                                uint16_t* out,
                                                                                uint64_t X) {
  auto put = [&](uint64_t x, uint32_t v) {
    if (x < X) out[x] = static_cast<uint16_t>(v);
  };
  put(0, (4 * t[0] + 8) / 16);
  put(1, (3 * t[0] + t[1] + 7) / 16);
  uint64_t i = 1;
  const uint64_t interior = std::min(w - 1, X / 2);  // 2 * i + 1 < X for every i below it
  for (; i + 8 <= interior; i += 8) {
    V8w prev, cur, next;
    std::memcpy(&prev, t + i - 1, sizeof prev);
    std::memcpy(&cur, t + i, sizeof cur);
    std::memcpy(&next, t + i + 1, sizeof next);
    const V8w three = cur * 3u;
    store_pairs(out + 2 * i, (prev + three + 8u) >> 4, (three + next + 7u) >> 4);
  }
  for (; i < interior; ++i) {
    out[2 * i] = static_cast<uint16_t>((t[i - 1] + 3 * t[i] + 8) / 16);
    out[2 * i + 1] = static_cast<uint16_t>((3 * t[i] + t[i + 1] + 7) / 16);
  }
  for (; i + 1 < w; ++i) {
    put(2 * i, (t[i - 1] + 3 * t[i] + 8) / 16);
    put(2 * i + 1, (3 * t[i] + t[i + 1] + 7) / 16);
  }
  i = w - 1;
  put(2 * i, (t[i - 1] + 3 * t[i] + 8) / 16);
  put(2 * i + 1, (4 * t[i] + 4) / 16);
}

// Output sample x of filter_row_hv from the near and far chroma rows (rows[0], rows[1]) of w
// samples, w >= 3.
uint32_t filtered_420(const uint16_t* const* rows, uint64_t w, uint64_t x) {
  auto t = [&](uint64_t i) { return 3u * rows[0][i] + rows[1][i]; };
  const uint64_t i = x / 2;
  if (x % 2 == 0) return i == 0 ? (4 * t(0) + 8) / 16 : (t(i - 1) + 3 * t(i) + 8) / 16;
  return i == w - 1 ? (4 * t(i) + 4) / 16 : (3 * t(i) + t(i + 1) + 7) / 16;
}

bool ycbcr_applies(const DctFrame& frame, bool jfif_seen, bool adobe_seen,
                   uint8_t adobe_transform) {
  if (frame.components.size() != 3) return false;
  const bool rgb_ids = frame.components[0].id == 0x52 && frame.components[1].id == 0x47 &&
                       frame.components[2].id == 0x42;
  return jfif_seen || (adobe_seen && adobe_transform != 0) || (!adobe_seen && !rgb_ids);
}

// One pixel from YCbCr to RGB (h is the chroma offset, maxv the largest sample).
inline void ycbcr_to_rgb(int32_t y, int32_t cb, int32_t cr, int32_t h, int32_t maxv, uint16_t& r,
                         uint16_t& g, uint16_t& b) {
  cb -= h;
  cr -= h;
  r = static_cast<uint16_t>(std::clamp(y + ((91881 * cr + 32768) >> 16), 0, maxv));
  g = static_cast<uint16_t>(std::clamp(y + ((-22554 * cb - 46802 * cr + 32768) >> 16), 0, maxv));
  b = static_cast<uint16_t>(std::clamp(y + ((116130 * cb + 32768) >> 16), 0, maxv));
}

void convert_pixels(uint16_t* p, std::size_t n, uint8_t precision) {
  const int32_t h = 1 << (precision - 1);
  const int32_t maxv = (1 << precision) - 1;
  for (std::size_t i = 0; i < n; ++i, p += 3)
    ycbcr_to_rgb(p[0], p[1], p[2], h, maxv, p[0], p[1], p[2]);
}

// Converts planar Y, Cb and Cr rows of n samples into n interleaved RGB pixels: whole vectors on
// the vector unit, the rest one pixel at a time (the same integer arithmetic).
void convert_row(const uint16_t* yr, const uint16_t* cbr, const uint16_t* crr, uint16_t* out,
                 uint64_t n, uint8_t precision) {
  const int32_t h = 1 << (precision - 1);
  const int32_t maxv = (1 << precision) - 1;
  for (uint64_t i = convert_row_lanes(yr, cbr, crr, out, n, precision); i < n; ++i) {
    ycbcr_to_rgb(yr[i], cbr[i], crr[i], h, maxv, out[3 * i], out[3 * i + 1], out[3 * i + 2]);
  }
}

// Writes output rows [y0, y1) from the component planes, upsampling and (when `convert` is set)
// converting the colours row by row; row_of(c, r) is row r of component c's plane. Every sample
// of those rows is written.
template <class RowOf>
void assemble_band(const DctFrame& f, RowOf&& row_of, base::PlaneView<uint16_t> out, uint64_t y0,
                   uint64_t y1, bool convert, uint64_t out_first_row = 0) {
  const uint64_t X = f.width, nf = f.components.size();
  std::vector<uint16_t> rows(nf == 1 ? 0 : nf * X);
  std::vector<uint32_t> t;
  // Full-resolution luma and both chroma planes halved each way (w >= 3): the chroma is filtered
  // and converted in one pass, with no upsampled rows between.
  const bool fused = convert && nf == 3 && f.components[0].h == f.h_max &&
                     f.components[0].v == f.v_max && f.h_max == 2 && f.v_max == 2 &&
                     f.components[1].h == 1 && f.components[1].v == 1 && f.components[2].h == 1 &&
                     f.components[2].v == 1 && f.components[1].width == f.components[2].width &&
                     f.components[1].height == f.components[2].height && f.components[1].width >= 3;
  for (uint64_t y = y0; fused && y < y1; ++y) {
    uint16_t* orow = out.row(y - out_first_row);
    const uint64_t w = f.components[1].width, ch = f.components[1].height;
    const uint64_t nrow = y / 2;
    const uint64_t frow = y % 2 == 0 ? (nrow == 0 ? 0 : nrow - 1) : std::min(nrow + 1, ch - 1);
    const uint16_t* yr = row_of(0, y);
    const uint16_t* cb[2] = {row_of(1, nrow), row_of(1, frow)};
    const uint16_t* cr[2] = {row_of(2, nrow), row_of(2, frow)};
    const uint64_t interior = std::min(w - 1, X / 2);
    const uint64_t done = convert_row_420_lanes(yr, cb, cr, orow, interior, f.precision);
    const int32_t h = 1 << (f.precision - 1), maxv = (1 << f.precision) - 1;
    for (uint64_t x = 0; x < X; x = x == 1 ? std::max<uint64_t>(done, 2) : x + 1) {
      ycbcr_to_rgb(yr[x], static_cast<int32_t>(filtered_420(cb, w, x)),
                   static_cast<int32_t>(filtered_420(cr, w, x)), h, maxv, orow[3 * x],
                   orow[3 * x + 1], orow[3 * x + 2]);
    }
  }
  for (uint64_t y = y0; !fused && y < y1; ++y) {
    uint16_t* orow = out.row(y - out_first_row);
    const uint16_t* src_rows[3] = {};  // each component's row of X samples
    for (uint64_t c = 0; c < nf; ++c) {
      const DctComponent& comp = f.components[c];
      const uint64_t hr = f.h_max / comp.h, vr = f.v_max / comp.v;
      const uint64_t w = comp.width, ch = comp.height;
      uint16_t* dst = nf == 1 ? orow : rows.data() + c * X;
      src_rows[c % 3] = dst;
      if (hr == 1) {
        // A full-width plane row (w == X) is read in place; a single component is the output.
        if (nf == 1) {
          std::memcpy(dst, row_of(c, y), std::min(w, X) * 2);
        } else {
          src_rows[c] = row_of(c, y);
        }
      } else if (w < 3) {
        const uint16_t* src = row_of(c, y / vr);
        for (uint64_t x = 0; x < std::min<uint64_t>(X, 2 * w); ++x) dst[x] = src[x / 2];
      } else if (vr == 1) {
        filter_row_h(row_of(c, y), w, dst, X);
      } else {
        const uint64_t nrow = y / 2;
        const uint64_t frow = y % 2 == 0 ? (nrow == 0 ? 0 : nrow - 1) : std::min(nrow + 1, ch - 1);
        t.resize(w);
        const uint16_t* a = row_of(c, nrow);
        const uint16_t* b = row_of(c, frow);
        for (uint64_t i = 0; i < w; ++i) t[i] = 3u * a[i] + b[i];
        filter_row_hv(t.data(), w, dst, X);
      }
    }
    if (nf == 1) continue;
    const uint16_t* r0 = src_rows[0];
    const uint16_t* r1 = src_rows[1];
    const uint16_t* r2 = src_rows[2];
    if (convert) {
      convert_row(r0, r1, r2, orow, X, f.precision);
    } else {
      for (uint64_t x = 0; x < X; ++x) {
        orow[3 * x] = r0[x];
        orow[3 * x + 1] = r1[x];
        orow[3 * x + 2] = r2[x];
      }
    }
  }
}

// Fills the output from whole planes, and converts the colours when `convert` is set; bands of
// rows go to the pool (each writes its own rows).
std::expected<void, RawError> assemble_output(const DctFrame& f,
                                              const std::vector<std::vector<uint16_t>>& planes,
                                              base::Plane<uint16_t>& out, bool convert) {
  const uint64_t X = f.width, Y = f.height, nf = f.components.size();
  TREVANOKE_ASSIGN_OR_RETURN(out, allocate_samples(X * nf, Y));
  const base::PlaneView<uint16_t> view = out.view();
  auto row_of = [&](uint64_t c, uint64_t r) {
    return planes[c].data() + r * f.components[c].blocks_per_line * 8;
  };
  const uint64_t band = 16;
  tbb::parallel_for(tbb::blocked_range<uint64_t>(0, (Y + band - 1) / band),
                    [&](const tbb::blocked_range<uint64_t>& r) {
                      for (uint64_t b = r.begin(); b != r.end(); ++b) {
                        assemble_band(f, row_of, view, b * band, std::min(Y, (b + 1) * band),
                                      convert);
                      }
                    });
  return {};
}

enum class Mode { kFull, kDc };

struct Decoder {
  Mode mode = Mode::kFull;
  base::ByteView stream;
  const uint8_t* d = nullptr;
  std::size_t n = 0;
  const CancelFlag* cancel = nullptr;
  std::array<std::shared_ptr<const HuffmanTable>, 4> dc_tables, ac_tables;
  std::array<std::array<uint16_t, 64>, 4> quant{};
  std::array<bool, 4> quant_present{};
  uint16_t restart_interval = 0;
  bool jfif = false, adobe = false;
  uint8_t adobe_transform = 0;
  std::optional<DctFrame> frame;
  int32_t scans = 0;
  std::vector<std::vector<uint16_t>> planes;       // full, sequential
  std::vector<std::vector<int16_t>> coefs;         // full, progressive
  std::vector<std::vector<int32_t>> dc_planes;     // reduced
  base::Plane<uint16_t>* banded_output = nullptr;  // full: where a banded scan writes
  const DctRowSink* band_sink = nullptr;           // full: takes a banded scan's rows in its stead
  std::size_t bands_in_flight = 0;                 // banded: at most this many under way; 0: auto
  bool convert_colours = false;                    // full: YCbCr to RGB in the banded scan
  bool banded = false;                             // the output was written band by band

  std::expected<void, RawError> read_dht(base::ByteView payload) {
    return for_each_dht_table(
        payload, "DHT", [&](const JpegDhtTable& t) -> std::expected<bool, RawError> {
          TREVANOKE_ASSIGN_OR_RETURN(HuffmanTable table, build_huffman_table(t.counts, t.symbols));
          if (t.table_class > 1 || t.slot > 3) return corrupt("DHT class");
          (t.table_class == 0 ? dc_tables : ac_tables)[t.slot] =
              std::make_shared<const HuffmanTable>(std::move(table));
          return true;
        });
  }

  std::expected<void, RawError> read_dqt(base::ByteView payload) {
    base::ByteCursor cursor(payload, base::ByteOrder::kBig);
    while (!cursor.at_end()) {
      const uint8_t pq_tq = *cursor.u8();
      const bool wide = (pq_tq >> 4) == 1;
      auto values = cursor.bytes(wide ? 128 : 64);
      if (!values) return corrupt("DQT");
      std::array<uint16_t, 64> t{};
      for (std::size_t i = 0; i < 64; ++i) {
        t[kZigzag[i]] = wide ? static_cast<uint16_t>(((*values)[2 * i] << 8) | (*values)[2 * i + 1])
                             : (*values)[i];
      }
      const uint8_t slot = pq_tq & 15;
      if (slot > 3) return corrupt("DQT id");
      quant[slot] = t;
      quant_present[slot] = true;
    }
    return {};
  }

  std::expected<void, RawError> read_frame(uint8_t m, base::ByteView payload) {
    if (frame) return corrupt("DCT JPEG of two frames");
    const auto header = read_jpeg_frame_header(payload);
    if (!header) return corrupt("SOF");
    const std::size_t nf = header->count;
    if (nf != 1 && nf != 3) return unsupported(fmt::format("DCT JPEG of {} components", nf));
    if (!header->components_present()) return corrupt("SOF");
    if (header->precision != 8 && header->precision != 12) return unsupported("DCT JPEG precision");
    DctFrame f;
    f.precision = header->precision;
    f.height = header->height;
    f.width = header->width;
    f.progressive = m == 0xC2;
    for (std::size_t k = 0; k < nf; ++k) {
      const JpegFrameComponent fc = header->component(k);
      DctComponent c;
      c.id = fc.id;
      c.h = fc.h;
      c.v = fc.v;
      c.quant_slot = fc.quant_slot & 3;
      if (c.h < 1 || c.h > 4 || c.v < 1 || c.v > 4) return corrupt("DCT JPEG sampling factors");
      f.components.push_back(c);
    }
    for (const auto& c : f.components) {
      f.h_max = std::max(f.h_max, c.h);
      f.v_max = std::max(f.v_max, c.v);
    }
    if (nf == 3) {
      for (const auto& c : f.components) {
        if (f.h_max % c.h != 0 || f.v_max % c.v != 0) return unsupported("DCT JPEG sampling");
        const uint64_t hr = f.h_max / c.h, vr = f.v_max / c.v;
        if (!((hr == 1 && vr == 1) || (hr == 2 && vr == 1) || (hr == 2 && vr == 2))) {
          return unsupported("DCT JPEG sampling");
        }
      }
    }
    if (f.width == 0 || f.height == 0) return corrupt("empty image");
    if (f.height * nf * f.width > kMaxImageSamples) return too_large("image samples");
    const uint64_t mcux = (f.width + 8 * f.h_max - 1) / (8 * f.h_max);
    const uint64_t mcuy = (f.height + 8 * f.v_max - 1) / (8 * f.v_max);
    for (auto& c : f.components) {
      c.width = (c.h * f.width + f.h_max - 1) / f.h_max;
      c.height = (c.v * f.height + f.v_max - 1) / f.v_max;
      c.blocks_per_line = c.h * mcux;
      c.blocks_per_column = c.v * mcuy;
    }
    try {
      for (const auto& c : f.components) {
        const uint64_t blocks = c.blocks_per_line * c.blocks_per_column;
        if (mode == Mode::kDc) {
          dc_planes.emplace_back(blocks, 0);
        } else if (f.progressive) {
          coefs.emplace_back(blocks * 64, 0);
        }
      }
    } catch (const std::bad_alloc&) {
      return too_large("image allocation");
    }
    frame = std::move(f);
    return {};
  }

  void restart(BitReader& r, ScanState& st) {
    r.restart_reset();
    if (r.pos + 1 < r.len) {
      uint64_t q = r.pos;
      bool found = false;
      for (; q + 1 < r.len; ++q) {
        if (r.data[q] == 0xFF && r.data[q + 1] >= 0xD0 && r.data[q + 1] <= 0xD7) {
          found = true;
          break;
        }
      }
      r.pos = found ? q + 2 : r.len - 1;
    }
    st.pred = {};
    st.eobrun = 0;
  }

  // Decodes a scan whose header payload is [p, p + len); returns the end of its entropy data.
  std::expected<std::size_t, RawError> read_scan(base::ByteView payload, std::size_t data_start) {
    if (!frame) return corrupt("SOS before SOF");
    const DctFrame& f = *frame;
    const auto header = read_jpeg_scan_header(payload);
    if (!header) return corrupt("SOS");
    const std::size_t ns = header->count;
    if (!header->complete() || ns == 0 || ns > f.components.size()) return corrupt("SOS");
    std::vector<ScanComponent> comps;
    for (std::size_t j = 0; j < ns; ++j) {
      const uint8_t cs = header->component_id(j);
      std::size_t idx = f.components.size();
      for (std::size_t k = 0; k < f.components.size(); ++k) {
        if (f.components[k].id == cs) {
          idx = k;
          break;
        }
      }
      if (idx == f.components.size()) return corrupt("SOS component");
      for (const auto& sc : comps) {
        if (sc.comp == idx) return corrupt("SOS component");
      }
      ScanComponent sc;
      sc.comp = idx;
      sc.td = header->table_selectors(j) >> 4;
      sc.ta = header->table_selectors(j) & 15;
      comps.push_back(sc);
    }
    ScanState st;
    st.ss = header->spectral_start();
    st.se = header->spectral_end();
    st.ah = header->approximation() >> 4;
    st.al = header->approximation() & 15;
    if (f.progressive) {
      const bool ok = st.se <= 63 && st.ss <= st.se && ((st.ss == 0) == (st.se == 0)) &&
                      (st.ss == 0 || ns == 1) && st.al <= 13;
      if (!ok) return corrupt("progressive JPEG scan");
    }
    // The entropy-coded data: up to the first marker other than a restart marker.
    std::size_t end = jpeg_entropy_data_end(stream, data_start);
    const std::size_t start = std::min(data_start, n);
    end = std::max(end, start);
    // Bind tables.
    bool decode_blocks = true;
    for (auto& sc : comps) {
      const DctComponent& c = f.components[sc.comp];
      if (!f.progressive) {
        if (!quant_present[c.quant_slot]) return corrupt("missing quantization table");
        if (sc.td > 3 || !dc_tables[sc.td]) return corrupt("DC table");
        if (sc.ta > 3 || !ac_tables[sc.ta]) return corrupt("AC table");
        sc.quant = quant[c.quant_slot];
        sc.dc = dc_tables[sc.td].get();
        sc.ac = ac_tables[sc.ta].get();
        sc.fast_ac = std::make_shared<const FastAc>(build_fast_ac(*sc.ac));
        sc.fast_dc = std::make_shared<const FastCodes>(build_fast_codes(*sc.dc));
      } else if (st.ss != 0) {
        if (mode == Mode::kDc) {
          decode_blocks = false;
          continue;
        }
        if (sc.ta > 3 || !ac_tables[sc.ta]) return corrupt("AC table");
        sc.ac = ac_tables[sc.ta].get();
        sc.fast_codes = std::make_shared<const FastCodes>(build_fast_codes(*sc.ac));
      } else if (st.ah == 0) {
        if (sc.td > 3 || !dc_tables[sc.td]) return corrupt("DC table");
        sc.dc = dc_tables[sc.td].get();
        sc.fast_dc = std::make_shared<const FastCodes>(build_fast_codes(*sc.dc));
      }
    }
    // The first scan of a sequential frame that holds every component and is the stream's last
    // (only the end of the stream or EOI follows) goes band by band into the output; others
    // fill whole planes.
    const bool last = end == n || (d[end] == 0xFF && d[end + 1] == 0xD9);
    if (mode == Mode::kFull && !f.progressive && scans == 0 &&
        comps.size() == f.components.size() && last && banded_output != nullptr) {
      BitReader r(d + start, end - start, true);
      convert_colours = ycbcr_applies(f, jfif, adobe, adobe_transform);
      banded = true;
      TREVANOKE_TRY(decode_banded(r, comps, st));
      ++scans;
      return end;
    }
    if (mode == Mode::kFull && !f.progressive && planes.empty()) {
      try {
        for (const auto& c : f.components)
          planes.emplace_back(c.blocks_per_line * c.blocks_per_column * 64, 0);
      } catch (const std::bad_alloc&) {
        return too_large("image allocation");
      }
    }
    if (decode_blocks) {
      BitReader r(d + start, end - start, true);
      auto decoded = decode_mcus(r, comps, st);
      wait_in_flight();  // the blocks in flight read this scan's tables
      pending.clear();
      TREVANOKE_TRY(decoded);
    }
    if (is_cancelled(cancel)) return cancelled();
    ++scans;
    return end;
  }

  std::expected<void, RawError> block(BitReader& r, const ScanComponent& sc, std::size_t p,
                                      ScanState& st, uint64_t bx, uint64_t by) {
    const DctFrame& f = *frame;
    const DctComponent& c = f.components[sc.comp];
    const uint64_t bi = by * c.blocks_per_line + bx;
    if (mode == Mode::kDc) {
      int32_t* v = &dc_planes[sc.comp][bi];
      return f.progressive ? decode_progressive_dc(r, sc, p, st, v)
                           : decode_baseline_dc(r, sc, p, st, v);
    }
    if (f.progressive) return decode_progressive_block(r, sc, p, st, &coefs[sc.comp][bi * 64]);
    PendingBlock& pb = pending.emplace_back();
    pb.quant = &sc.quant;
    pb.plane = planes[sc.comp].data();
    pb.blocks_per_line = c.blocks_per_line;
    pb.bx = bx;
    pb.by = by;
    return decode_baseline_block(r, sc, p, st, pb.coef);
  }

  // The inverse transforms of the pending blocks run on the pool while the next blocks are
  // decoded: the blocks write disjoint parts of the planes and read the scan's tables, so the
  // order does not matter. At most one batch is in flight; wait_in_flight() joins it.
  void flush_pending(bool last) {
    wait_in_flight();
    if (!pending.empty()) {
      std::swap(pending, in_flight);
      const uint8_t precision = frame->precision;
      auto work = [this, precision] {
        auto run = [&](std::size_t i) {
          const PendingBlock& b = in_flight[i];
          idct_block(b.coef, *b.quant, precision, b.plane, b.blocks_per_line, b.bx, b.by);
        };
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, in_flight.size(), 64),
                          [&](const tbb::blocked_range<std::size_t>& range) {
                            for (std::size_t i = range.begin(); i != range.end(); ++i) run(i);
                          });
      };
      if (in_flight.size() < 256 || pool_threads() < 2) {
        for (std::size_t i = 0; i < in_flight.size(); ++i) {
          const PendingBlock& b = in_flight[i];
          idct_block(b.coef, *b.quant, precision, b.plane, b.blocks_per_line, b.bx, b.by);
        }
        in_flight.clear();
      } else {
        busy = true;
        group.run(work);
      }
    }
    if (last) wait_in_flight();
  }
  void wait_in_flight() {
    if (busy) {
      group.wait();
      busy = false;
    }
    in_flight.clear();
  }
  ~Decoder() {
    if (busy) group.wait();
  }
  std::vector<PendingBlock> pending, in_flight;
  tbb::task_group group;
  bool busy = false;
  static constexpr std::size_t kPendingBlocks = 16384;

  // The bands of the output: one MCU row each (one block row for a single component), with the
  // layout of a band's coefficients and planes in a ring slot.
  struct BandGeometry {
    uint64_t h = 1, v = 1, blocks_x = 0, stride = 0, rows = 0, coef_offset = 0, plane_offset = 0;
    std::array<double, 64> quant{};
  };
  struct BandPlan {
    uint64_t mcux = 0, bands = 0, band_rows = 0, slot_coefs = 0, slot_samples = 0;
    std::vector<BandGeometry> geo;
  };
  // Where a band's decoded blocks go: into the band's coefficients and masks in the ring, or,
  // when `planes` is set, through the inverse transform straight into the band's planes.
  struct BandBlocks {
    int32_t* coefficients = nullptr;
    uint64_t* masks = nullptr;
    uint16_t* planes = nullptr;
    uint8_t precision = 8;
    IdctLanesFunction lanes = idct_lanes_function();
    // When `planes` is set: the block in hand and the one before it, whose inverse transform waits
    // until the next block is decoded (its coefficients' stores have then reached the cache, and
    // the transform's arithmetic overlaps the next codes' decoding). Zero between uses.
    alignas(64) int32_t block[2][64] = {};
    int in_hand = 0;
    const BandGeometry* waiting = nullptr;  // the geometry of the block that waits, if any
    uint16_t* waiting_at = nullptr;
    uint64_t waiting_nonzero = 0;
    // The coefficients (zero on entry) that block b of component geometry g at block row rr,
    // column bx is to be decoded into.
    int32_t* coefficients_of(uint64_t b) {
      return planes != nullptr ? block[in_hand] : coefficients + b * 64;
    }
    // The block decoded into coefficients_of(b), with the positions it wrote in `nonzero`.
    void done(const BandGeometry& g, uint64_t b, uint64_t rr, uint64_t bx, uint64_t nonzero) {
      if (planes == nullptr) {
        masks[b] = nonzero;
        return;
      }
      finish();
      waiting = &g;
      waiting_at = planes + g.plane_offset + rr * 8 * g.stride + bx * 8;
      waiting_nonzero = nonzero;
      in_hand ^= 1;
    }
    // Transforms the block that waits, if any.
    void finish() {
      if (waiting == nullptr) return;
      int32_t* coef = block[in_hand ^ 1];
      idct_into(coef, waiting->quant.data(), precision, waiting_at, waiting->stride,
                waiting_nonzero, lanes);
      clear_block(coef);
      waiting = nullptr;
    }
  };
  BandPlan band_plan() const {
    const DctFrame& f = *frame;
    const std::size_t nf = f.components.size();
    const bool single = nf == 1;
    const DctComponent& c0 = f.components[0];
    BandPlan plan;
    plan.mcux = single ? (c0.width + 7) / 8 : (f.width + 8 * f.h_max - 1) / (8 * f.h_max);
    plan.bands = single ? (c0.height + 7) / 8 : (f.height + 8 * f.v_max - 1) / (8 * f.v_max);
    plan.band_rows = single ? 8 : 8 * f.v_max;
    plan.geo.resize(nf);
    for (std::size_t c = 0; c < nf; ++c) {
      BandGeometry& g = plan.geo[c];
      g.h = single ? 1 : f.components[c].h;
      g.v = single ? 1 : f.components[c].v;
      g.blocks_x = plan.mcux * g.h;
      g.stride = g.blocks_x * 8;
      g.rows = 8 * g.v;
      g.coef_offset = plan.slot_coefs;
      g.plane_offset = plan.slot_samples;
      plan.slot_coefs += g.blocks_x * g.v * 64;
      plan.slot_samples += g.rows * g.stride;
    }
    return plan;
  }

  // Runs the bands through the pool into the output: decode_band(j, blocks) hands band j's blocks
  // to blocks (a BandBlocks), in band order on one thread or, when `decode_in_parallel`, on the
  // pool; the pool transforms band j into a small ring of band planes and writes the output rows
  // of band j - 1 (whose upsampling reads one plane row of the bands beside it). Where the
  // decoding runs on the pool, or the pool has one thread, each block is transformed as soon as
  // it is decoded (its coefficients stay in the cache); otherwise a band's coefficients wait in
  // the ring for the transform stage, which other threads run while the next band is decoded.
  // Tokens leave the pipeline in order, so at most `live` bands are in flight and a ring of live +
  // 2 slots is never overwritten while read. The error of the lowest failing band is the result.
  template <class DecodeBand>
  std::expected<void, RawError> run_bands(const BandPlan& plan, bool decode_in_parallel,
                                          DecodeBand&& decode_band) {
    const DctFrame& f = *frame;
    const std::size_t nf = f.components.size();
    const uint64_t bands = plan.bands, slot_coefs = plan.slot_coefs,
                   slot_samples = plan.slot_samples;
    const std::size_t live = bands_in_flight != 0
                                 ? std::clamp<std::size_t>(bands_in_flight, 2, 32)
                                 : std::clamp<std::size_t>(pool_threads() + 2, 4, 32);
    const std::size_t slots = live + 2;
    const uint64_t X = f.width, Y = f.height;
    const bool at_once = decode_in_parallel || pool_threads() < 2;
    std::vector<int32_t> coef_ring;
    std::vector<uint64_t> mask_ring;  // per block: which coefficients were written
    std::vector<uint16_t> plane_ring;
    try {
      if (!at_once) {
        coef_ring.assign(slots * slot_coefs, 0);
        mask_ring.assign(slots * slot_coefs / 64, 0);
      }
      plane_ring.resize(slots * slot_samples);
    } catch (const std::bad_alloc&) {
      return too_large("image allocation");
    }
    // Every sample of every band is written, so the plane starts unset, and a plane of the
    // right size already there is written over (a caller decoding pictures of one size reuses
    // its memory). A sink takes the rows instead: no plane.
    if (band_sink == nullptr &&
        (banded_output->width() != X * nf || banded_output->height() != Y)) {
      TREVANOKE_ASSIGN_OR_RETURN(*banded_output, allocate_unset_samples(X * nf, Y));
    } else if (band_sink == nullptr) {
#if defined(TREVANOKE_DEBUG_CHECKS)
      banded_output->fill(kUnsetSample);
#endif
    }
    const base::PlaneView<uint16_t> out =
        band_sink != nullptr ? base::PlaneView<uint16_t>() : banded_output->view();
    const uint8_t precision = f.precision;
    const bool convert = convert_colours;

    std::mutex failure_mutex;
    std::optional<std::pair<uint64_t, RawError>> failure;  // the lowest failing band and its error
    std::atomic<bool> failed{false};
    auto fail = [&](uint64_t j, RawError e) {
      std::lock_guard lock(failure_mutex);
      if (!failure || j < failure->first) failure.emplace(j, std::move(e));
      failed = true;
    };
    constexpr uint64_t kNoBand = ~uint64_t{0};
    auto decode = [&](uint64_t j) {
      BandBlocks blocks;
      blocks.precision = precision;
      if (at_once) {
        blocks.planes = plane_ring.data() + (j % slots) * slot_samples;
      } else {
        blocks.coefficients = coef_ring.data() + (j % slots) * slot_coefs;
        blocks.masks = mask_ring.data() + (j % slots) * (slot_coefs / 64);
      }
      auto done = decode_band(j, blocks);
      blocks.finish();
      if (done) return true;
      fail(j, std::move(done).error());
      return false;
    };
    uint64_t next_band = 0;
    // Hands out the bands in order, and decodes them when that is serial.
    auto take = [&](tbb::flow_control& fc) -> uint64_t {
      if (next_band == bands || failed) {
        fc.stop();
        return kNoBand;
      }
      const uint64_t j = next_band++;
      if (is_cancelled(cancel)) {
        fail(j, cancelled().error());
        fc.stop();
        return kNoBand;
      }
      if (!decode_in_parallel && !decode(j)) {
        fc.stop();
        return kNoBand;
      }
      return j;
    };
    auto decode_on_pool = [&](uint64_t j) {
      if (j == kNoBand || !decode_in_parallel) return j;
      return decode(j) ? j : kNoBand;
    };
    auto transform = [&](uint64_t j) {
      if (j == kNoBand || at_once) return j;
      int32_t* cslot = coef_ring.data() + (j % slots) * slot_coefs;
      const uint64_t* masks = mask_ring.data() + (j % slots) * (slot_coefs / 64);
      uint16_t* pslot = plane_ring.data() + (j % slots) * slot_samples;
      for (const BandGeometry& g : plan.geo) {
        for (uint64_t rr = 0; rr < g.v; ++rr) {
          for (uint64_t bx = 0; bx < g.blocks_x; ++bx) {
            const uint64_t b = g.coef_offset / 64 + rr * g.blocks_x + bx;
            int32_t* coef = cslot + b * 64;
            idct_into(coef, g.quant.data(), precision,
                      pslot + g.plane_offset + rr * 8 * g.stride + bx * 8, g.stride, masks[b]);
            // The slot's next band starts from zeros: only the written positions need clearing.
            for (uint64_t m = masks[b]; m != 0; m &= m - 1) coef[__builtin_ctzll(m)] = 0;
          }
        }
      }
      return j;
    };
    auto row_of = [&](uint64_t c, uint64_t row) -> const uint16_t* {
      const BandGeometry& g = plan.geo[c];
      const uint64_t slot = (row / g.rows) % slots;
      return plane_ring.data() + slot * slot_samples + g.plane_offset + (row % g.rows) * g.stride;
    };
    auto write_band = [&](uint64_t b) {
      const uint64_t y0 = b * plan.band_rows, y1 = std::min(Y, (b + 1) * plan.band_rows);
      if (band_sink == nullptr) {
        assemble_band(f, row_of, out, y0, y1, convert);
        return;
      }
      std::vector<uint16_t> rows((y1 - y0) * X * nf);
      const base::PlaneView<uint16_t> band(rows.data(), X * nf, y1 - y0, X * nf);
      assemble_band(f, row_of, band, y0, y1, convert, y0);
      (*band_sink)(y0, band);
    };
    auto output = [&](uint64_t j) {
      if (j == kNoBand) return j;  // a failed band: the decode returns its error
      if (j >= 1) write_band(j - 1);
      if (j + 1 == bands) write_band(j);
      return j;
    };
    try {
      tbb::parallel_pipeline(
          live,
          tbb::make_filter<void, uint64_t>(tbb::filter_mode::serial_in_order, take) &
              tbb::make_filter<uint64_t, uint64_t>(tbb::filter_mode::parallel, decode_on_pool) &
              tbb::make_filter<uint64_t, uint64_t>(tbb::filter_mode::parallel, transform) &
              tbb::make_filter<uint64_t, uint64_t>(tbb::filter_mode::serial_in_order,
                                                   [](uint64_t j) { return j; }) &
              tbb::make_filter<uint64_t, uint64_t>(tbb::filter_mode::parallel, output) &
              tbb::make_filter<uint64_t, void>(tbb::filter_mode::serial_in_order, [](uint64_t) {}));
    } catch (const std::bad_alloc&) {
      return too_large("image allocation");
    }
    if (failure) return std::unexpected(std::move(failure->second));
    return {};
  }

  // Reads band j's codes of a sequential scan of every component, with the reader and state as
  // the serial pass has them at the band's start.
  std::expected<void, RawError> decode_sequential_band(const BandPlan& plan,
                                                       const std::vector<ScanComponent>& comps,
                                                       BitReader& reader, ScanState& state,
                                                       uint32_t& countdown, BandBlocks& blocks) {
    // The reader's bits stay in registers for the whole band, given back around restarts.
    RegisterBits held(reader);
    for (uint64_t i = 0; i < plan.mcux; ++i) {
      if (restart_interval != 0) {
        if (countdown == 0) {
          held.give_back();
          restart(reader, state);
          held.reload();
          countdown = restart_interval;
        }
        --countdown;
      }
      for (std::size_t p = 0; p < comps.size(); ++p) {
        const BandGeometry& g = plan.geo[comps[p].comp];
        for (uint64_t rr = 0; rr < g.v; ++rr) {
          for (uint64_t s = 0; s < g.h; ++s) {
            const uint64_t b = g.coef_offset / 64 + rr * g.blocks_x + i * g.h + s;
            uint64_t nonzero = 0;
            TREVANOKE_TRY(decode_baseline_block_held(held, comps[p], p, state,
                                                     blocks.coefficients_of(b), nonzero));
            blocks.done(g, b, rr, i * g.h + s, nonzero);
          }
        }
      }
    }
    return {};
  }

  // A sequential scan of every component, band by band into the output. Where every band begins
  // a restart interval and the markers are all there, each band is decoded from its own marker on
  // the pool: the serial pass would restart there with the reader just past that marker
  // (restart() finds the first one at or after the reader, which never passes a marker), zero
  // predictions and a full countdown.
  std::expected<void, RawError> decode_banded(BitReader& r, const std::vector<ScanComponent>& comps,
                                              ScanState& st) {
    BandPlan plan = band_plan();
    for (const auto& sc : comps) {
      for (int k = 0; k < 64; ++k) plan.geo[sc.comp].quant[k] = sc.quant[k];
    }
    const uint64_t bands = plan.bands;
    std::vector<uint64_t> band_start;  // offset in the scan data of each band's first code
    if (restart_interval != 0 && plan.mcux % restart_interval == 0 && bands > 1) {
      const uint64_t per_band = plan.mcux / restart_interval;
      std::vector<uint64_t> markers;  // just past each restart marker, as restart() finds them
      for (uint64_t q = 0; q + 1 < r.len && markers.size() < (bands - 1) * per_band;) {
        const void* ff = std::memchr(r.data + q, 0xFF, r.len - 1 - q);
        if (ff == nullptr) break;
        q = static_cast<uint64_t>(static_cast<const uint8_t*>(ff) - r.data);
        if (jpeg_restart_marker(r.data[q + 1])) {
          markers.push_back(q + 2);
          q += 2;
        } else {
          ++q;
        }
      }
      if (markers.size() == (bands - 1) * per_band) {
        band_start.push_back(0);
        for (uint64_t j = 1; j < bands; ++j) band_start.push_back(markers[j * per_band - 1]);
      }
    }
    if (band_start.empty()) {
      uint32_t countdown = restart_interval;
      return run_bands(plan, false, [&](uint64_t, BandBlocks& blocks) {
        return decode_sequential_band(plan, comps, r, st, countdown, blocks);
      });
    }
    return run_bands(plan, true, [&](uint64_t j, BandBlocks& blocks) {
      BitReader reader(r.data + band_start[j], r.len - band_start[j], true);
      ScanState state = st;
      state.pred = {};
      state.eobrun = 0;
      uint32_t countdown = restart_interval;
      return decode_sequential_band(plan, comps, reader, state, countdown, blocks);
    });
  }

  // The last step of a progressive frame: its coefficients, band by band on the pool, into the
  // output.
  std::expected<void, RawError> progressive_output() {
    const DctFrame& f = *frame;
    BandPlan plan = band_plan();
    for (std::size_t c = 0; c < f.components.size(); ++c) {
      const DctComponent& comp = f.components[c];
      if (!quant_present[comp.quant_slot]) return corrupt("missing quantization table");
      for (int k = 0; k < 64; ++k) plan.geo[c].quant[k] = quant[comp.quant_slot][k];
    }
    convert_colours = ycbcr_applies(f, jfif, adobe, adobe_transform);
    return run_bands(
        plan, true, [&](uint64_t j, BandBlocks& blocks) -> std::expected<void, RawError> {
          for (std::size_t c = 0; c < f.components.size(); ++c) {
            const BandGeometry& g = plan.geo[c];
            const uint64_t per_line = f.components[c].blocks_per_line;
            for (uint64_t rr = 0; rr < g.v; ++rr) {
              for (uint64_t bx = 0; bx < g.blocks_x; ++bx) {
                const int16_t* src = coefs[c].data() + ((j * g.v + rr) * per_line + bx) * 64;
                const uint64_t b = g.coef_offset / 64 + rr * g.blocks_x + bx;
                int32_t* dst = blocks.coefficients_of(b);
                for (int k = 0; k < 64; ++k) dst[k] = src[k];
                blocks.done(g, b, rr, bx, nonzero_mask(dst));
              }
            }
          }
          return {};
        });
  }

  std::expected<void, RawError> decode_mcus(BitReader& r, const std::vector<ScanComponent>& comps,
                                            ScanState& st) {
    const DctFrame& f = *frame;
    uint32_t countdown = restart_interval;
    auto before_mcu = [&]() {
      if (restart_interval != 0) {
        if (countdown == 0) {
          restart(r, st);
          countdown = restart_interval;
        }
        --countdown;
      }
    };
    if (comps.size() == 1) {
      const DctComponent& c = f.components[comps[0].comp];
      const uint64_t bw = (c.width + 7) / 8, bh = (c.height + 7) / 8;
      for (uint64_t j = 0; j < bh; ++j) {
        if (is_cancelled(cancel)) return cancelled();
        for (uint64_t i = 0; i < bw; ++i) {
          before_mcu();
          TREVANOKE_TRY(block(r, comps[0], 0, st, i, j));
        }
        if (pending.size() >= kPendingBlocks) flush_pending(false);
      }
      flush_pending(true);
      return {};
    }
    const uint64_t mcux = (f.width + 8 * f.h_max - 1) / (8 * f.h_max);
    const uint64_t mcuy = (f.height + 8 * f.v_max - 1) / (8 * f.v_max);
    for (uint64_t j = 0; j < mcuy; ++j) {
      if (is_cancelled(cancel)) return cancelled();
      for (uint64_t i = 0; i < mcux; ++i) {
        before_mcu();
        for (std::size_t p = 0; p < comps.size(); ++p) {
          const DctComponent& c = f.components[comps[p].comp];
          for (uint64_t rr = 0; rr < c.v; ++rr) {
            for (uint64_t s = 0; s < c.h; ++s) {
              TREVANOKE_TRY(block(r, comps[p], p, st, i * c.h + s, j * c.v + rr));
            }
          }
        }
      }
      if (pending.size() >= kPendingBlocks) flush_pending(false);
    }
    flush_pending(true);
    return {};
  }

  std::expected<void, RawError> walk() {
    if (n < 4 || d[0] != 0xFF || d[1] != kJpegSoi) return corrupt("DCT JPEG without SOI");
    JpegSegmentReader segments(stream);
    for (;;) {
      auto seg = segments.next();
      if (!seg) {
        // After a scan, whatever follows is not read: the image is complete as far as it goes.
        if (seg.error() == JpegSegmentFault::kEnd || seg.error() == JpegSegmentFault::kNotMarker ||
            scans > 0)
          break;
        return corrupt("DCT JPEG segment");
      }
      const uint8_t m = seg->marker;
      if (m == kJpegEoi) break;
      const base::ByteView pl = seg->payload;
      switch (m) {
        case 0xC0:
        case 0xC1:
        case 0xC2:
          TREVANOKE_TRY(read_frame(m, pl));
          break;
        case 0xC3:
        case 0xC5:
        case 0xC6:
        case 0xC7:
        case 0xC9:
        case 0xCA:
        case 0xCB:
        case 0xCD:
        case 0xCE:
        case 0xCF:
          return unsupported(fmt::format("JPEG process {:#x}", m));
        case kJpegDht:
          TREVANOKE_TRY(read_dht(pl));
          break;
        case kJpegDqt:
          TREVANOKE_TRY(read_dqt(pl));
          break;
        case kJpegDri:
          if (pl.size() != 2) return corrupt("DRI");
          restart_interval = *pl.read_at<uint16_t>(0, base::ByteOrder::kBig);
          break;
        case 0xE0:
          if (pl.size() > 4 && pl.starts_with(std::string_view("JFIF\0", 5))) jfif = true;
          break;
        case 0xEE:
          if (pl.size() > 11 && pl.starts_with("Adobe")) {
            adobe = true;
            adobe_transform = pl[11];
          }
          break;
        case kJpegSos: {
          TREVANOKE_ASSIGN_OR_RETURN(std::size_t end, read_scan(pl, seg->end));
          segments.seek(end);
          break;
        }
        default:
          break;
      }
    }
    if (scans == 0) return corrupt("DCT JPEG headers end early");
    if (!frame) return corrupt("SOS before SOF");
    return {};
  }
};

}  // namespace

void idct_block(const std::array<int32_t, 64>& coefficients,
                const std::array<uint16_t, 64>& quantisation, uint8_t precision, uint16_t* plane,
                uint64_t blocks_per_line, uint64_t block_col, uint64_t block_row) {
  const uint64_t stride = blocks_per_line * 8;
  idct_into(coefficients.data(), quantisation.data(), precision,
            plane + block_row * 8 * stride + block_col * 8, stride,
            nonzero_mask(coefficients.data()));
}

void convert_ycbcr(std::span<uint16_t> out, uint8_t precision, const DctFrame& frame,
                   bool jfif_seen, bool adobe_seen, uint8_t adobe_transform) {
  if (!ycbcr_applies(frame, jfif_seen, adobe_seen, adobe_transform)) return;
  const std::size_t n = out.size() / 3;
  // Pixels are independent: large buffers are converted in chunks on the pool.
  if (n < 65536) {
    convert_pixels(out.data(), n, precision);
  } else {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 65536),
                      [&](const tbb::blocked_range<std::size_t>& r) {
                        convert_pixels(out.data() + 3 * r.begin(), r.end() - r.begin(), precision);
                      });
  }
}

namespace {

// The whole decode into out, or, with a sink, a banded scan's rows into the sink.
std::expected<DctImageSize, RawError> decode_full(base::ByteView stream, const CancelFlag* cancel,
                                                  base::Plane<uint16_t>& out,
                                                  const DctRowSink* sink,
                                                  std::size_t bands_in_flight = 0) {
  Decoder dec;
  dec.bands_in_flight = bands_in_flight;
  dec.mode = Mode::kFull;
  dec.stream = stream;
  dec.d = stream.data();
  dec.n = stream.size();
  dec.cancel = cancel;
  dec.banded_output = &out;
  dec.band_sink = sink;
  if (auto walked = dec.walk(); !walked) {
    if (dec.banded) out = base::Plane<uint16_t>();  // no partial image beside an error
    return std::unexpected(std::move(walked).error());
  }
  const DctFrame& f = *dec.frame;
  if (dec.banded) return DctImageSize{f.width, f.height, f.components.size()};
  if (f.progressive) {
    auto written = dec.progressive_output();
    if (!written) {
      out = base::Plane<uint16_t>();  // no partial image beside an error
      return std::unexpected(std::move(written).error());
    }
    return DctImageSize{f.width, f.height, f.components.size()};
  }
  TREVANOKE_TRY(assemble_output(f, dec.planes, out,
                                ycbcr_applies(f, dec.jfif, dec.adobe, dec.adobe_transform)));
  return DctImageSize{f.width, f.height, f.components.size()};
}

}  // namespace

std::expected<DctImageSize, RawError> dct_jpeg_decode(base::ByteView stream,
                                                      const CancelFlag* cancel,
                                                      base::Plane<uint16_t>& out) {
  return decode_full(stream, cancel, out, nullptr);
}

std::expected<DctImageSize, RawError> dct_jpeg_decode_rows(base::ByteView stream,
                                                           const CancelFlag* cancel,
                                                           const DctRowSink& sink,
                                                           std::size_t bands_in_flight) {
  base::Plane<uint16_t> aside;
  TREVANOKE_ASSIGN_OR_RETURN(const DctImageSize size,
                             decode_full(stream, cancel, aside, &sink, bands_in_flight));
  // Streams that are not written band by band come back whole.
  if (!aside.empty()) {
    sink(0, aside.const_view().sub(0, 0, size.width * size.components, size.height));
  }
  return size;
}

std::expected<DctImageSize, RawError> dct_jpeg_decode_dc(base::ByteView stream,
                                                         const CancelFlag* cancel,
                                                         base::Plane<uint16_t>& out) {
  Decoder dec;
  dec.mode = Mode::kDc;
  dec.stream = stream;
  dec.d = stream.data();
  dec.n = stream.size();
  dec.cancel = cancel;
  TREVANOKE_TRY(dec.walk());
  const DctFrame& f = *dec.frame;
  const uint64_t w8 = (f.width + 7) / 8, h8 = (f.height + 7) / 8, nf = f.components.size();
  TREVANOKE_ASSIGN_OR_RETURN(out, allocate_samples(w8 * nf, h8));
  const float offset = static_cast<float>(1 << (f.precision - 1));
  const float maxv = static_cast<float>((1 << f.precision) - 1);
  for (std::size_t c = 0; c < nf; ++c) {
    const DctComponent& comp = f.components[c];
    if (!dec.quant_present[comp.quant_slot]) return corrupt("missing quantization table");
    const int32_t q0 = dec.quant[comp.quant_slot][0];
    const uint64_t hr = f.h_max / comp.h, vr = f.v_max / comp.v;
    const auto& plane = dec.dc_planes[c];
    for (uint64_t j = 0; j < h8; ++j) {
      for (uint64_t i = 0; i < w8; ++i) {
        const int32_t dv = plane[(j / vr) * comp.blocks_per_line + i / hr];
        const int32_t prod = base::saturating_mul(dv, q0);
        const float a = static_cast<float>(prod) * 0.125f + offset;
        out(i * nf + c, j) = static_cast<uint16_t>(std::clamp(std::round(a), 0.0f, maxv));
      }
    }
  }
  for (uint64_t j = 0; j < h8; ++j) {
    convert_ycbcr(std::span<uint16_t>(out.row(j), w8 * nf), f.precision, f, dec.jfif, dec.adobe,
                  dec.adobe_transform);
  }
  return DctImageSize{w8, h8, nf};
}

std::optional<SofSegment> find_sof_segment(base::ByteView stream) {
  JpegSegmentReader segments(stream);
  for (;;) {
    auto seg = segments.next();
    if (!seg) return std::nullopt;
    const uint8_t m = seg->marker;
    if (m >= 0xC0 && m <= 0xCF && m != kJpegDht && m != 0xC8 && m != 0xCC)
      return SofSegment{m, seg->payload};
  }
}

std::optional<DctImageSize> jpeg_frame_info(base::ByteView stream) {
  auto sof = find_sof_segment(stream);
  if (!sof) return std::nullopt;
  const auto header = read_jpeg_frame_header(sof->payload);
  if (!header) return std::nullopt;
  return DctImageSize{header->width, header->height, header->count};
}

}  // namespace trevanoke::raw
