/*
 * Encodes a 16-bit mosaic as CRX tiles, so that decoder tests have streams with known content.
 * crx_encode cuts the picture into tiles and each tile into four planes of every second sample,
 * then codes a plane directly or as ten quantized wavelet bands. Entropy coding adapts its
 * parameters from values already written, so the coders' order of updates is part of the format.
 * Entry headers and coded data are gathered apart and joined at the end. Inputs that a code cannot
 * hold raise an internal exception, which the public functions turn into an empty result. One
 * seeded generator serves all tiles, so equal options give equal bytes.
 */
#include "trevanoke/raw/tests/decompress/crx_encoder.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <random>

namespace trevanoke::raw::testing {

namespace {

// Indexed by the run parameter p: one step of a run covers 1 << kRunBits[p] samples, for example 4
// at p = 8. put_run keeps p within 0 .. 31, the bounds of this table.
constexpr std::array<uint32_t, 32> kRunBits{0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,  2,  3,  3,  3,  3,
                                            4, 4, 5, 5, 6, 6, 7, 7, 8, 9, 10, 11, 12, 13, 14, 15};
// Six steps in units of 1/64; each further six values of the quantizer double them. Index 4 gives
// 64 / 64 = 1, and a quantizer of 10 gives (64 << 1) / 64 = 2.
constexpr std::array<int64_t, 6> kSteps{40, 45, 51, 57, 64, 72};
// Bit 3 of a plane entry's payload byte 4: the lowest band is median-predicted.
constexpr uint32_t kPredictedPlane = 0x08000000;

// Thrown deep inside the coders and caught in the public functions, so it does not leave this
// code.
struct Failure {
  std::string why;
};

class BitWriter {
 public:
  // Writes the low n bits, highest first, and ignores those above; put_code relies on this when it
  // passes a whole code and wants only its remainder. With n = 0 nothing is written.
  void put(uint64_t value, uint32_t n) {
    for (uint32_t i = n; i-- > 0;) bit((value >> i) & 1);
  }
  void bit(uint64_t b) {
    acc_ = (acc_ << 1) | (b & 1);
    if (++n_ == 8) {
      bytes_.push_back(static_cast<uint8_t>(acc_));
      acc_ = 0;
      n_ = 0;
    }
  }
  void zeros(uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) bit(0);
  }
  // Fills the last byte with zero bits and gives the bytes away, so it is the last call on a
  // writer.
  std::vector<uint8_t> finish() {
    while (n_ != 0) bit(0);
    return std::move(bytes_);
  }

 private:
  std::vector<uint8_t> bytes_;
  uint32_t acc_ = 0;
  uint32_t n_ = 0;
};

// Interleaves the signs so that small magnitudes get small codes: 0, -1, 1, -2 become 0, 1, 2, 3.
// Working on unsigned values keeps INT32_MIN well defined.
uint32_t to_code(int32_t v) {
  const uint32_t u = static_cast<uint32_t>(v);
  return (u << 1) ^ static_cast<uint32_t>(-static_cast<int32_t>(u >> 31));
}

// Differences wrap modulo 2^32, since signed overflow would be undefined.
int32_t wrap_sub(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}

// Yields the middle one of left, above and left + above - aboveleft. With left 10 and above 14, an
// aboveleft of 15 gives 10, one of 9 gives 14, and one of 12 gives 12.
int32_t med(int32_t left, int32_t above, int32_t aboveleft) {
  const int32_t hi = std::max(left, above), lo = std::min(left, above);
  if (aboveleft >= hi) return lo;
  if (aboveleft <= lo) return hi;
  return static_cast<int32_t>(static_cast<uint32_t>(left) + static_cast<uint32_t>(above) -
                              static_cast<uint32_t>(aboveleft));
}

// Moves k towards the size of the recent codes: down by at most one, up by at most two, never
// above 20. From k = 3, s below 4 gives 2, 4 to 23 keeps 3, 24 to 47 gives 4, and larger values
// give 5.
uint32_t next_k(uint32_t s, uint32_t k) {
  if (s < (3u << k)) return (k > 0 && (s >> (k - 1)) == 0) ? k - 1 : k;
  if (s < (3u << (k + 1))) return std::min(k + 1, 20u);
  return std::min(k + 2, 20u);
}

uint32_t sat_add(uint32_t a, uint64_t b) {
  return static_cast<uint32_t>(std::min<uint64_t>(uint64_t{a} + b, 0xFFFFFFFFu));
}

void put_code(BitWriter& w, uint32_t code, uint32_t k) {
  const uint32_t z = code >> k;
  // The quotient goes out as zeros closed by a one, then the low k bits follow: code 13 with k = 2
  // is 0001 01. Beyond 40 zeros the escape applies, 41 zeros and a one, with the whole code in 21
  // bits.
  if (z <= 40) {
    w.zeros(z);
    w.bit(1);
    w.put(code, k);
    return;
  }
  if (code >= (1u << 21)) throw Failure{"code beyond the 21-bit escape"};
  w.zeros(41);
  w.bit(1);
  w.put(code, 21);
}

// A run of `length` (1 to remaining) with the adaptive run parameter p.
void put_run(BitWriter& w, uint32_t length, uint32_t remaining, uint32_t& p) {
  if (remaining < 2) return;
  // Counting starts at one because the caller's flag bit has already said that the run is not
  // empty. For length 6 of 10 and p = 0, four ones bring n to 5 and p to 4; the next step of 2
  // would overshoot, so a zero and the one-bit rest 1 follow, and p falls to 3.
  uint32_t n = 1;
  while (n < remaining) {
    const uint32_t step = 1u << kRunBits[p];
    // A run that reaches the end of the line needs no rest: a one bit may stand for more samples
    // than remain, since the line's width limits it.
    if (length == remaining && n + step >= remaining) {
      w.bit(1);
      if (n + step > remaining) return;  // cut to the rest of the line, p kept
      n += step;
      p = std::min(p + 1, 31u);
      continue;
    }
    if (n + step <= length) {
      w.bit(1);
      n += step;
      p = std::min(p + 1, 31u);
      continue;
    }
    w.bit(0);
    // The rest is smaller than the step that did not fit, so it always fits in this many bits. It
    // is written even when it is zero.
    w.put(length - n, kRunBits[p]);
    p = p > 0 ? p - 1 : 0;
    return;
  }
}

// The median-predicted band: lossless planes and the lowest wavelet band.
std::vector<uint8_t> encode_plane(const std::vector<int32_t>& v, uint32_t w, uint32_t h) {
  BitWriter out;
  // The line above the first one counts as zeros. k and p below are set once and carried from line
  // to line.
  std::vector<int32_t> prev(w, 0);
  uint32_t k = 0, p = 0;
  for (uint32_t i = 0; i < h; ++i) {
    const int32_t* cur = v.data() + uint64_t{i} * w;
    int32_t left = prev[0];
    uint32_t j = 0;
    while (j < w) {
      bool after_run = false;
      // The test looks only at samples already coded, so a reader can decide in the same way
      // whether a run flag follows.
      if (j + 1 < w && left == prev[j] && prev[j] == prev[j + 1]) {
        uint32_t run = 0;
        while (j + run < w && cur[j + run] == left) ++run;
        if (run == 0) {
          out.bit(0);
        } else {
          out.bit(1);
          put_run(out, run, w - j, p);
          j += run;
          after_run = true;
          // A run that fills the line has no sample after it. Otherwise the sample that broke the
          // run is coded below in the same pass.
          if (j == w) break;
        }
      }
      const int32_t above = prev[j];
      const int32_t aboveleft = j > 0 ? prev[j - 1] : above;
      const int32_t aboveright = j + 1 < w ? prev[j + 1] : above;
      // After a run the sample is known to differ from `left`, so the value above serves as
      // prediction instead of the median.
      const int32_t pred = after_run ? above : med(left, above, aboveleft);
      const uint32_t code = to_code(wrap_sub(cur[j], pred));
      put_code(out, code, k);
      left = cur[j];
      // The first line has no real line above and the last column has nothing above to its right,
      // so there the code alone steers k. Elsewhere half of the code is joined by the change in
      // the line above, a hint of how rough the next sample will be.
      const uint32_t s =
          (i == 0 || j + 1 == w)
              ? code
              : sat_add(code >> 1,
                        static_cast<uint64_t>(std::llabs(int64_t{aboveright} - int64_t{above})));
      k = next_k(s, k);
      ++j;
    }
    prev.assign(cur, cur + w);
  }
  return out.finish();
}

// A high-pass wavelet band: runs of zeros, per-position code parameters.
std::vector<uint8_t> encode_subband(const std::vector<int32_t>& v, uint32_t w, uint32_t h) {
  BitWriter out;
  std::vector<int32_t> prev(w, 0);
  // The parameter left behind at each column is kept for one line, for the comparison with the
  // line above.
  std::vector<uint32_t> prev_k(w, 0), cur_k(w, 0);
  uint32_t k = 0, p = 0;
  for (uint32_t i = 0; i < h; ++i) {
    const int32_t* cur = v.data() + uint64_t{i} * w;
    std::fill(cur_k.begin(), cur_k.end(), 0);
    int32_t last = 0;
    uint32_t j = 0;
    while (j < w) {
      bool nonzero = false;
      if (j + 1 < w && last == 0 && prev[j] == 0 && prev[j + 1] == 0) {
        // Set whether or not a run was written: either the run is empty because this value is not
        // zero, or the run stopped at such a value.
        nonzero = true;
        uint32_t run = 0;
        while (j + run < w && cur[j + run] == 0) ++run;
        if (run == 0) {
          out.bit(0);
        } else {
          out.bit(1);
          put_run(out, run, w - j, p);
          for (uint32_t t = j; t < j + run; ++t) cur_k[t] = 0;
          j += run;
          if (j == w) break;
        }
      }
      uint32_t code = to_code(cur[j]);
      // Codes here start at 1, so taking one off leaves no code unused. The reduced code also
      // drives next_k.
      if (nonzero) code -= 1;  // the value there cannot be zero
      put_code(out, code, k);
      last = cur[j];
      k = next_k(code, k);
      // If the line above ended up with a clearly larger parameter one column ahead, k is raised
      // by one in advance. On the first line there is nothing to compare with.
      if (i > 0 && j + 1 < w && prev_k[j + 1] > k + 1) k = std::min(k + 1, 20u);
      cur_k[j] = k;
      ++j;
    }
    prev.assign(cur, cur + w);
    // The swap hands this line's parameters to the next one; the other vector is cleared at the
    // start of each line.
    std::swap(prev_k, cur_k);
  }
  return out.finish();
}

std::vector<uint8_t> encode_map(const std::vector<int32_t>& v, uint32_t w, uint32_t h) {
  BitWriter out;
  std::vector<int32_t> zero(w, 0);
  uint32_t k = 0;
  for (uint32_t y = 0; y < h; ++y) {
    const int32_t* prev = y == 0 ? zero.data() : v.data() + uint64_t{y - 1} * w;
    const int32_t* cur = v.data() + uint64_t{y} * w;
    int32_t left = prev[0];
    for (uint32_t x = 0; x < w; ++x) {
      const int32_t above = prev[x];
      const int32_t aboveleft = x > 0 ? prev[x - 1] : above;
      const int32_t aboveright = x + 1 < w ? prev[x + 1] : above;
      const uint32_t code = to_code(wrap_sub(cur[x], med(left, above, aboveleft)));
      if (x == 0 && y == 0) {
        // The very first value is written as 32 plain bits, because nothing before it could have
        // adapted k. Its code still updates k for the next value.
        out.put(code, 32);
      } else if ((code >> k) < 23) {
        out.zeros(code >> k);
        out.bit(1);
        out.put(code, k);
      } else {
        // This escape is shorter than that of put_code: 23 zeros, a one and 8 bits. With k = 0 a
        // code of 30 takes it, while 256 or more cannot be written once the quotient reaches 23.
        if (code >= 256) throw Failure{"map code beyond the 8-bit escape"};
        out.zeros(23);
        out.bit(1);
        out.put(code, 8);
      }
      left = cur[x];
      const uint32_t s =
          (y == 0 || x + 1 == w)
              ? code
              : sat_add(code >> 1,
                        static_cast<uint64_t>(std::llabs(int64_t{aboveright} - int64_t{above})));
      k = next_k(s, k);
    }
  }
  return out.finish();
}

// One level of the wavelet geometry.
struct Level {
  uint32_t w, h, low_w, high_w, low_h, high_h;
};

// Computes the three levels from the finest on, each taking the low band of the one before.
// Heights are always halved plainly; only widths grow by extra coefficients, where a tile has a
// neighbour at its left or right.
std::array<Level, 3> geometry(uint32_t w, uint32_t h, bool left, bool right) {
  std::array<Level, 3> out{};
  for (int k = 0; k < 3; ++k) {
    Level l{w, h, 0, 0, (h + 1) / 2, h / 2};
    if (right) {
      l.high_w = w / 2 + 1;
      // The first two levels force an odd low width when there is a right neighbour: a width of
      // 100 gives low widths of 51, then 27, then 14.
      l.low_w = k < 2 ? ((w / 2 + 1) | 1) : w / 2 + 1;
    } else {
      l.low_w = (w + 1) / 2;
      l.high_w = w / 2 + (left ? 1 : 0);
    }
    out[static_cast<std::size_t>(k)] = l;
    w = l.low_w;
    h = l.low_h;
  }
  return out;
}

// Forward 5/3 lifting of n samples into nl low and nh high coefficients. a: the high line
// starts with a coefficient of the left neighbour; b: the lines end with coefficients that
// stand for the right neighbour. Those extra coefficients take the given values.
void forward_line(const std::vector<int64_t>& x, uint32_t n, std::vector<int64_t>& low, uint32_t nl,
                  std::vector<int64_t>& high, uint32_t nh, bool a_flag, bool b_flag,
                  std::mt19937_64& rng) {
  std::uniform_int_distribution<int64_t> extra(-8, 8);
  low.assign(nl, 0);
  high.assign(nh, 0);
  // Every entry gets a random value first, and the lifting then overwrites those that belong to
  // real samples. What remains stands for a neighbouring tile, and a correct decoder must cope
  // with any value there.
  for (auto& e : low) e = extra(rng);
  for (auto& e : high) e = extra(rng);
  if (n == 0) return;
  if (nh == 0) {
    low[0] = x[0];
    return;
  }
  const uint32_t a = a_flag ? 1 : 0;
  // Reads past either end repeat the outermost high coefficient.
  auto hi = [&](int64_t i) {
    return high[static_cast<std::size_t>(std::clamp<int64_t>(i, 0, nh - 1))];
  };
  const int64_t virtual_next = n >= 2 ? x[n - 2] : x[0];
  for (uint32_t i = 0; i < n / 2; ++i) {
    const int64_t next = 2 * i + 2 < n ? x[2 * i + 2] : (b_flag ? virtual_next : x[2 * i]);
    // The high values must all be ready before the low ones are computed from them. Samples 8, 16,
    // 17, 25 without flags give high 16 - 12 = 4 and 25 - 17 = 8, then low 8 + 2 = 10 and 17 + 3 =
    // 20.
    high[a + i] = x[2 * i + 1] - ((x[2 * i] + next) >> 1);
  }
  for (uint32_t i = 0; i < (n + 1) / 2; ++i) {
    low[std::min(i, nl - 1)] = x[2 * i] + ((hi(int64_t{a} + i - 1) + hi(int64_t{a} + i) + 2) >> 2);
  }
  if (b_flag && n % 2 == 0) {
    // With an even count the last odd sample leans on a sample beyond the edge. This extra low
    // coefficient makes the inverse arrive at virtual_next there, whatever the random high values
    // are.
    const uint32_t i = n / 2 - 1;
    low[i + 1] = virtual_next + ((hi(int64_t{a} + i) + hi(int64_t{a} + i + 1) + 2) >> 2);
  }
}

int64_t step_v2(int32_t qp, uint32_t m, int32_t base) {
  if (qp < 124) throw Failure{"map value below 124"};
  // The table starts at map value 124, so 136 gives (40 << 2) / 64 = 2. With m = 16 and base 1 the
  // step is then 2 * 16 / 8 + 1 = 5.
  const int64_t qs = qp > 273 ? 0x7FFFFFFF : (kSteps[(qp - 124) % 6] << ((qp - 124) / 6)) / 64;
  int64_t step = qs * m / 8 + base;
  if (step < 2) step = 1;
  if (step >= 0x7FFFFFFF) step = 0x7FFFFFFF;
  return step;
}

// Rounds the magnitude to the nearest multiple and restores the sign, so both signs behave alike:
// with step 5, 7 becomes 1 and -8 becomes -2.
int64_t quantize(int64_t c, int64_t step) {
  if (step == 1) return c;
  const int64_t q = (std::llabs(c) + step / 2) / step;
  return c < 0 ? -q : q;
}

struct Band {
  std::vector<int32_t> values;
  uint32_t w = 0, h = 0;
};

// Version 0x100 uses only q; the other branch uses base, m and the map. The map is borrowed, so
// its vector must outlive every use of this struct.
struct Quant {
  uint16_t version = 0x100;
  uint32_t q = 0;
  int32_t base = 1;
  uint32_t m = 0;
  const std::vector<int32_t>* map = nullptr;
  uint32_t map_w = 0, map_h = 0;
};

void quantize_band(std::vector<int64_t>& band, uint32_t w, uint32_t h, int s, const Quant& q) {
  // One step serves the whole band in the older version, or when the multiplier is zero and the
  // map would have no influence.
  if (q.version == 0x100 || q.m == 0) {
    int64_t step;
    if (q.version == 0x100) {
      step = crx_test_step_v1(q.q);
    } else {
      step = q.base < 0 ? 0x7FFFFFFF : (q.base == 0 ? 1 : q.base);
    }
    for (auto& c : band) c = quantize(c, step);
    return;
  }
  for (uint32_t j = 0; j < h; ++j) {
    for (uint32_t i = 0; i < w; ++i) {
      int32_t qp;
      auto at = [&](uint32_t row, uint32_t col) {
        // Without a map both sizes are zero, so this check also throws before the null pointer
        // would be followed.
        if (row >= q.map_h || col >= q.map_w) throw Failure{"map too small for a band"};
        return (*q.map)[uint64_t{row} * q.map_w + col];
      };
      // Bands 7 to 9 are the finest level, with half the plane's width and height: one map column
      // serves four coefficients and one map row a single row.
      if (s >= 7) {
        qp = at(j, i / 4);
      } else {
        // Coarser bands average two map rows, rounding down: 130 and 133 give 131. The second row
        // is held at the last one when the map has an odd height.
        qp = (at(2 * j, i / 2) + at(std::min(2 * j + 1, q.map_h - 1), i / 2)) / 2;
      }
      auto& c = band[uint64_t{j} * w + i];
      c = quantize(c, step_v2(qp, q.m, q.base));
    }
  }
}

Band to_band(const std::vector<int64_t>& v, uint32_t w, uint32_t h) {
  Band b{std::vector<int32_t>(v.size()), w, h};
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] < INT32_MIN || v[i] > INT32_MAX) throw Failure{"coefficient beyond 32 bits"};
    b.values[i] = static_cast<int32_t>(v[i]);
  }
  return b;
}

// The ten bands of a wavelet plane, in entry order.
std::vector<Band> wavelet_bands(const std::vector<int32_t>& plane, uint32_t w, uint32_t h,
                                bool left, bool right, const Quant& q, std::mt19937_64& rng) {
  const auto levels = geometry(w, h, left, right);
  std::vector<int64_t> x(plane.begin(), plane.end());
  std::vector<Band> bands(10);
  for (int k = 0; k < 3; ++k) {
    const Level& l = levels[static_cast<std::size_t>(k)];
    // Vertical, then horizontal.
    std::vector<int64_t> vert(uint64_t{l.w} * l.h);
    std::vector<int64_t> col(l.h), lo, hi;
    for (uint32_t c = 0; c < l.w; ++c) {
      for (uint32_t r = 0; r < l.h; ++r) col[r] = x[uint64_t{r} * l.w + c];
      // Tiles above and below add no coefficients, so both flags are false in this direction.
      forward_line(col, l.h, lo, l.low_h, hi, l.high_h, false, false, rng);
      for (uint32_t r = 0; r < l.low_h; ++r) vert[uint64_t{r} * l.w + c] = lo[r];
      for (uint32_t r = 0; r < l.high_h; ++r) vert[uint64_t{l.low_h + r} * l.w + c] = hi[r];
    }
    std::vector<int64_t> ll(uint64_t{l.low_w} * l.low_h), hl(uint64_t{l.high_w} * l.low_h),
        lh(uint64_t{l.low_w} * l.high_h), hh(uint64_t{l.high_w} * l.high_h);
    std::vector<int64_t> row(l.w);
    for (uint32_t r = 0; r < l.h; ++r) {
      std::copy_n(vert.begin() + static_cast<std::ptrdiff_t>(uint64_t{r} * l.w), l.w, row.begin());
      forward_line(row, l.w, lo, l.low_w, hi, l.high_w, left, right, rng);
      // The upper rows of the vertical result hold its low half and yield ll and hl; the lower
      // rows yield lh and hh.
      if (r < l.low_h) {
        std::copy(lo.begin(), lo.end(),
                  ll.begin() + static_cast<std::ptrdiff_t>(uint64_t{r} * l.low_w));
        std::copy(hi.begin(), hi.end(),
                  hl.begin() + static_cast<std::ptrdiff_t>(uint64_t{r} * l.high_w));
      } else {
        const uint64_t rr = r - l.low_h;
        std::copy(lo.begin(), lo.end(), lh.begin() + static_cast<std::ptrdiff_t>(rr * l.low_w));
        std::copy(hi.begin(), hi.end(), hh.begin() + static_cast<std::ptrdiff_t>(rr * l.high_w));
      }
    }
    // The loop runs from fine to coarse but the entries run the other way: k = 0, 1, 2 fill bands
    // 7, 4 and 1 onward.
    const int b = 1 + 3 * (2 - k);
    quantize_band(hl, l.high_w, l.low_h, b, q);
    quantize_band(lh, l.low_w, l.high_h, b + 1, q);
    quantize_band(hh, l.high_w, l.high_h, b + 2, q);
    bands[static_cast<std::size_t>(b)] = to_band(hl, l.high_w, l.low_h);
    bands[static_cast<std::size_t>(b + 1)] = to_band(lh, l.low_w, l.high_h);
    bands[static_cast<std::size_t>(b + 2)] = to_band(hh, l.high_w, l.high_h);
    // The low band passes on unquantized, so rounding errors do not enter the next level; only the
    // final one is quantized, after the loop.
    x = std::move(ll);
  }
  const Level& last = levels[2];
  quantize_band(x, last.low_w, last.low_h, 0, q);
  bands[0] = to_band(x, last.low_w, last.low_h);
  return bands;
}

// Numbers in the headers are stored with the highest byte first.
void put16(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
void put32(std::vector<uint8_t>& out, uint32_t v) {
  put16(out, v >> 16);
  put16(out, v & 0xFFFF);
}

}  // namespace

// An empty vector reports a failed encoding, so for a band with samples the caller should check
// for it.
std::vector<uint8_t> crx_encode_plane_band(const std::vector<int32_t>& values, uint32_t width,
                                           uint32_t height) {
  try {
    return encode_plane(values, width, height);
  } catch (const Failure&) {
    return {};
  }
}
std::vector<uint8_t> crx_encode_subband(const std::vector<int32_t>& values, uint32_t width,
                                        uint32_t height) {
  try {
    return encode_subband(values, width, height);
  } catch (const Failure&) {
    return {};
  }
}
std::vector<uint8_t> crx_encode_map(const std::vector<int32_t>& values, uint32_t width,
                                    uint32_t height) {
  try {
    return encode_map(values, width, height);
  } catch (const Failure&) {
    return {};
  }
}

int64_t crx_test_step_v1(uint32_t q) {
  // Large quantizers saturate, and small ones are held at 1: q = 0 would give 40 / 64 = 0. For q =
  // 20 the step is (51 << 3) / 64 = 6.
  if (q > 149) return 0x7FFFFFFF;
  return std::max<int64_t>(1, (kSteps[q % 6] << (q / 6)) / 64);
}

std::optional<CrxEncoded> crx_encode(const std::vector<uint16_t>& samples,
                                     const CrxEncodeOptions& o, std::string* why) {
  try {
    if (samples.size() != uint64_t{o.width} * o.height) throw Failure{"sample count"};
    const bool v2 = o.version == 0x200;
    // Rounded up, so a last column or row of tiles may be smaller than the rest.
    const uint32_t columns = (o.width + o.tile_width - 1) / o.tile_width;
    const uint32_t rows = (o.height + o.tile_height - 1) / o.tile_height;
    // Samples are coded as signed distances from mid-range: with 14 bits, 8192 becomes 0.
    const int32_t centre = 1 << (o.bits - 1);
    std::mt19937_64 rng(o.seed);
    std::vector<uint8_t> header, body;
    for (uint32_t t = 0; t < columns * rows; ++t) {
      const uint32_t tx = (t % columns) * o.tile_width, ty = (t / columns) * o.tile_height;
      const uint32_t tw = std::min(o.tile_width, o.width - tx);
      const uint32_t th = std::min(o.tile_height, o.height - ty);
      const uint32_t pw = tw / 2, ph = th / 2;
      const bool left = tx != 0, right = tx + tw < o.width;

      std::vector<uint8_t> tile;
      std::vector<int32_t> map;
      Quant quant{o.version, o.q, o.base_quantizer, o.multiplier, nullptr, 0, 0};
      if (v2) {
        if (o.multiplier != 0 && o.map_value) {
          quant.map_w = (pw + 7) / 8;
          quant.map_h = (ph + 1) / 2;
          map.resize(uint64_t{quant.map_w} * quant.map_h);
          for (uint32_t y = 0; y < quant.map_h; ++y) {
            for (uint32_t x = 0; x < quant.map_w; ++x)
              map[uint64_t{y} * quant.map_w + x] = o.map_value(t, x, y);
          }
          quant.map = &map;
          tile = encode_map(map, quant.map_w, quant.map_h);
        }
      }
      // The map's size is taken before the extra bytes are added, because the tile header states
      // the two lengths separately.
      const uint32_t map_size = static_cast<uint32_t>(tile.size());
      tile.insert(tile.end(), o.extra_size, 0xA5);

      std::vector<uint8_t> tile_header;
      for (uint32_t p = 0; p < 4; ++p) {
        std::vector<int32_t> plane(uint64_t{pw} * ph);
        for (uint32_t r = 0; r < ph; ++r) {
          for (uint32_t c = 0; c < pw; ++c) {
            // Bit 1 of p picks the row and bit 0 the column within each 2 × 2 block, so plane 2
            // holds the bottom-left samples.
            const uint64_t sy = ty + 2 * r + (p >> 1), sx = tx + 2 * c + (p & 1);
            plane[uint64_t{r} * pw + c] = int32_t{samples[sy * o.width + sx]} - centre;
          }
        }
        std::vector<std::vector<uint8_t>> coded;
        if (o.levels == 0) {
          coded.push_back(encode_plane(plane, pw, ph));
        } else {
          auto bands = wavelet_bands(plane, pw, ph, left, right, quant, rng);
          coded.push_back(encode_plane(bands[0].values, bands[0].w, bands[0].h));
          for (int b = 1; b < 10; ++b) {
            const Band& band = bands[static_cast<std::size_t>(b)];
            coded.push_back(encode_subband(band.values, band.w, band.h));
          }
        }
        // The plane entry comes before its subband entries and includes the padding, so all bands
        // have to be coded before any header is written.
        uint64_t plane_size = o.plane_padding;
        for (const auto& c : coded) plane_size += c.size();
        // Canon's plane entries carry the plane's number in the high nibble of payload byte 4 and
        // set its bit 3, which says that the plane's lowest band is coded against the line above
        // (median prediction); a file that lacks them is read otherwise by other readers.
        put16(tile_header, v2 ? 0xFF12 : 0xFF02);
        put16(tile_header, 8);
        put32(tile_header, static_cast<uint32_t>(plane_size));
        put32(tile_header, (p << 28) | kPredictedPlane);
        for (std::size_t b = 0; b < coded.size(); ++b) {
          const auto& c = coded[b];
          // The subband's number in the top four bits of its flags word.
          const uint32_t number = static_cast<uint32_t>(b) << 28;
          put16(tile_header, v2 ? 0xFF13 : 0xFF03);
          // The length counts the payload after these four bytes: size and flags make 8, and the
          // newer version adds the base quantizer and a zero word to make 16.
          put16(tile_header, v2 ? 16 : 8);
          put32(tile_header, static_cast<uint32_t>(c.size()));
          if (v2) {
            put32(tile_header, number | (o.multiplier & 0x7FFFFFF));
            put32(tile_header, static_cast<uint32_t>(o.base_quantizer));
            put32(tile_header, 0);
          } else {
            put32(tile_header, number | (o.q & 0xFF) << 19);
          }
          tile.insert(tile.end(), c.begin(), c.end());
        }
        tile.insert(tile.end(), o.plane_padding, 0x5A);
      }
      put16(header, v2 ? 0xFF11 : 0xFF01);
      put16(header, v2 ? 16 : 8);
      put32(header, static_cast<uint32_t>(tile.size()));
      put32(header, t << 16);  // the tile's number (u16), as Canon writes it
      if (v2) {
        put32(header, map_size);
        put16(header, o.extra_size);
        put16(header, 0);
      }
      // Headers and bodies are appended in the same order, so the place of each tile's data
      // follows from adding up the sizes before it.
      header.insert(header.end(), tile_header.begin(), tile_header.end());
      body.insert(body.end(), tile.begin(), tile.end());
    }
    CrxEncoded out;
    // The size must be read before the header vector is moved from.
    out.header_size = static_cast<uint32_t>(header.size());
    out.data = std::move(header);
    out.data.insert(out.data.end(), body.begin(), body.end());
    return out;
  } catch (const Failure& f) {
    if (why != nullptr) *why = f.why;
    return std::nullopt;
  }
}

}  // namespace trevanoke::raw::testing
