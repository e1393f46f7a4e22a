#include "trevanoke/raw/decompressors/crx_entropy.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <new>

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

// The median predictor; the third case wraps as 32-bit arithmetic. Written as selects: the
// cases follow the noise of the picture, and branches on them are mispredicted half the time.
[[gnu::always_inline]] inline int32_t median_prediction(int32_t left, int32_t above,
                                                        int32_t aboveleft) {
  const int32_t hi = std::max(left, above), lo = std::min(left, above);
  const int32_t mid =
      static_cast<int32_t>(static_cast<uint32_t>(left) + static_cast<uint32_t>(above) -
                           static_cast<uint32_t>(aboveleft));
  const int32_t inner = aboveleft <= lo ? hi : mid;
  return aboveleft >= hi ? lo : inner;
}

// The code parameter after statistic s: down by one when s >> (k - 1) is 0 (k > 0), kept below
// 3 << k, up by one below 3 << (k + 1), else up by two, never above kMaxK; without branches.
[[gnu::always_inline]] inline uint32_t update_k(uint32_t s, uint32_t k) {
  const uint32_t up1 = s >= (3u << k) ? 1u : 0u;
  const uint32_t up2 = s >= (3u << (k + 1)) ? 1u : 0u;
  // For k > 0, s >> (k - 1) == 0 is 2s < 2^k.
  const uint32_t down = (up1 == 0 && k > 0 && 2 * uint64_t{s} < (uint64_t{1} << k)) ? 1u : 0u;
  return std::min(k + up1 + up2 - down, kMaxK);
}

// (code >> 1) + |aboveright − above|, saturating at 2^32 − 1.
[[gnu::always_inline]] inline uint32_t neighbour_statistic(uint32_t code, int32_t aboveright,
                                                           int32_t above) {
  const int64_t d = int64_t{aboveright} - int64_t{above};
  const uint64_t s = uint64_t{code >> 1} + static_cast<uint64_t>(d < 0 ? -d : d);
  return static_cast<uint32_t>(std::min<uint64_t>(s, 0xFFFFFFFFu));
}

// The reader's buffered bits held in locals while a band is decoded: the reader itself is
// touched only to refill near the end of the data and around the out-of-line paths (long codes,
// runs). Within the data, refill() tops the buffer up without a branch on the bit count: it
// loads the next 8 bytes at once, so the bits below the valid ones are the stream's next bits
// (loading them again ORs in the same bits), and store() clears them before the reader sees
// its buffer.
struct LocalBits : HeldBits {
  using HeldBits::HeldBits;
  // At least 56 valid bits afterwards (the reader feeds zeros past the data).
  [[gnu::always_inline]] void refill() {
    if (reader.pos + 8 <= reader.len) [[likely]] {
      uint64_t v;
      std::memcpy(&v, reader.data + reader.pos, 8);
      buffer |= __builtin_bswap64(v) >> count;
      reader.pos += (63 - count) >> 3;
      count |= 56;
      return;
    }
    store();
    reader.refill();
    load();
  }
  // One bit, after refill().
  [[gnu::always_inline]] bool bit() {
    const bool one = (buffer >> 63) != 0;
    consume(1);
    return one;
  }
  // read_crx_code, after refill() and at most one bit(), when the code's zeros are fewer than 32:
  // at most 32 bits for them and their 1 and 20 for k. False, with nothing taken, for a longer
  // run of zeros.
  [[gnu::always_inline]] bool code(uint32_t k, uint32_t& out) {
    const auto top = static_cast<uint32_t>(buffer >> 32);
    if (top == 0) return false;
    const uint32_t zeros = static_cast<uint32_t>(__builtin_clz(top));
    buffer <<= zeros + 1;
    // k bits, none when k is 0 (the two shifts keep each below 64).
    out = (zeros << k) | static_cast<uint32_t>((buffer >> (63 - k)) >> 1);
    buffer <<= k;
    count -= zeros + 1 + k;
    return true;
  }
  // read_crx_code for a code of 32 zeros or more.
  [[gnu::noinline]] RawResult<uint32_t> long_code(uint32_t k) {
    store();
    auto slow = read_crx_code(reader, k);
    load();
    return slow;
  }
  RawResult<uint32_t> run_length(uint32_t& p, uint32_t remaining) {
    store();
    auto n = read_crx_run_length(reader, p, remaining);
    load();
    return n;
  }
  bool overrun() {
    store();
    return reader.overrun();
  }
};

// The previous line of row i of an output of lines `width` apart.
const int32_t* previous_line(const std::vector<int32_t>& out, const std::vector<int32_t>& zero,
                             uint64_t row, uint32_t width) {
  return row == 0 ? zero.data() : out.data() + (row - 1) * width;
}

}  // namespace

template <class T>
RawResult<std::vector<T>> crx_zeroed_buffer(uint64_t n) {
  try {
    return std::vector<T>(n, T{0});
  } catch (const std::bad_alloc&) {
    return too_large("CRX buffer");
  } catch (const std::length_error&) {
    return too_large("CRX buffer");
  }
}
template RawResult<std::vector<int32_t>> crx_zeroed_buffer<int32_t>(uint64_t n);
template RawResult<std::vector<uint32_t>> crx_zeroed_buffer<uint32_t>(uint64_t n);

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
  // The previous line (zeros before the first) and the current one.
  TREVANOKE_ASSIGN_OR_RETURN(std::vector<int32_t> lines,
                             crx_zeroed_buffer<int32_t>(2 * uint64_t{width}));
  BitReader reader(bytes.data(), bytes.size(), false);
  LocalBits bits(reader);
  uint32_t k = 0, p = 0;
  const uint32_t w = width;
  int32_t* prev_line = lines.data();
  int32_t* cur_line = lines.data() + w;
  for (uint64_t i = 0; i < height; ++i) {
    if (i % kLinePoll == 0 && is_cancelled(cancel)) return cancelled();
    const int32_t* prev = prev_line;
    int32_t* cur = cur_line;
    int32_t left = prev[0];
    uint32_t j = 0;
    while (j < w) {
      bool after_run = false;
      bits.refill();
      if (j + 1 < w && left == prev[j] && left == prev[j + 1] && bits.bit()) {
        TREVANOKE_ASSIGN_OR_RETURN(const uint32_t n, bits.run_length(p, w - j));
        std::fill_n(cur + j, n, left);
        j += n;
        after_run = true;
        if (j == w) break;
        bits.refill();
      }
      const int32_t above = prev[j];
      const int32_t aboveleft = j > 0 ? prev[j - 1] : above;
      const int32_t aboveright = j + 1 < w ? prev[j + 1] : above;
      uint32_t code;
      if (!bits.code(k, code)) {
        TREVANOKE_ASSIGN_OR_RETURN(code, bits.long_code(k));
      }
      const int32_t prediction = after_run ? above : median_prediction(left, above, aboveleft);
      cur[j] = wrapping_add(prediction, zigzag(code));
      left = cur[j];
      const uint32_t s =
          (i == 0 || j + 1 == w) ? code : neighbour_statistic(code, aboveright, above);
      k = update_k(s, k);
      ++j;
    }
    if (bits.overrun()) return corrupt("CRX plane past its data");
    line(i, cur);
    std::swap(prev_line, cur_line);
  }
  return {};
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

RawResult<CrxSubbandLines> CrxSubbandLines::open(base::ByteView bytes, uint32_t width,
                                                 uint32_t height) {
  if (width == 0 || height == 0) return corrupt("CRX empty subband");
  CrxSubbandLines band(bytes, width, height);
  TREVANOKE_ASSIGN_OR_RETURN(band.lines_, crx_zeroed_buffer<int32_t>(2 * uint64_t{width}));
  TREVANOKE_ASSIGN_OR_RETURN(band.k_lines_, crx_zeroed_buffer<uint32_t>(2 * uint64_t{width}));
  return band;
}

RawResult<const int32_t*> CrxSubbandLines::next() {
  if (line_ >= height_) return corrupt("CRX subband past its last line");
  const uint32_t w = width_;
  const uint64_t i = line_;
  // The lines alternate between the two halves of the buffers; the one before the first is zero.
  const int32_t* prev = lines_.data() + ((i + 1) % 2) * w;
  int32_t* cur = lines_.data() + (i % 2) * w;
  const uint32_t* prev_k = k_lines_.data() + ((i + 1) % 2) * w;
  uint32_t* cur_k = k_lines_.data() + (i % 2) * w;
  LocalBits bits(reader_);
  uint32_t k = k_, p = p_;
  int32_t last = 0;
  uint32_t j = 0;
  while (j < w) {
    bool nonzero = false;
    bits.refill();
    if (j + 1 < w && last == 0 && prev[j] == 0 && prev[j + 1] == 0) {
      nonzero = true;
      if (bits.bit()) {
        TREVANOKE_ASSIGN_OR_RETURN(const uint32_t n, bits.run_length(p, w - j));
        std::fill_n(cur + j, n, 0);
        std::fill_n(cur_k + j, n, 0u);
        j += n;
        if (j == w) break;
        bits.refill();
      }
    }
    uint32_t code;
    if (!bits.code(k, code)) {
      TREVANOKE_ASSIGN_OR_RETURN(code, bits.long_code(k));
    }
    const uint32_t m = nonzero && code != 0xFFFFFFFFu ? code + 1 : code;
    cur[j] = zigzag(m);
    last = cur[j];
    k = update_k(code, k);
    if (i > 0 && j + 1 < w && prev_k[j + 1] > k + 1) k = std::min(k + 1, kMaxK);
    cur_k[j] = k;
    ++j;
  }
  if (bits.overrun()) return corrupt("CRX subband past its data");
  k_ = k;
  p_ = p;
  ++line_;
  return cur;
}

RawResult<std::vector<int32_t>> decode_crx_subband(base::ByteView bytes, uint32_t width,
                                                   uint32_t height, const CancelFlag* cancel) {
  TREVANOKE_ASSIGN_OR_RETURN(CrxSubbandLines band, CrxSubbandLines::open(bytes, width, height));
  TREVANOKE_ASSIGN_OR_RETURN(std::vector<int32_t> out,
                             crx_zeroed_buffer<int32_t>(uint64_t{width} * height));
  for (uint64_t i = 0; i < height; ++i) {
    if (i % kLinePoll == 0 && is_cancelled(cancel)) return cancelled();
    TREVANOKE_ASSIGN_OR_RETURN(const int32_t* line, band.next());
    std::copy_n(line, width, out.data() + i * width);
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
      k = update_k(s, k);
    }
    if (reader.overrun()) return corrupt("CRX quantization map past its data");
  }
  return map;
}

}  // namespace trevanoke::raw
