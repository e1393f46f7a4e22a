/*
 * Converts table bytes to text and back. Decoding gathers digits into groups of five, turns each
 * into four bytes, reads the leading little-endian length and inflates the rest with that length
 * as the bound. Encoding runs the same steps backwards: deflate, prefix the length, write base85.
 * Both directions share one alphabet, and no state outlives a call.
 */
#include "trevanoke/interop/table_text.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <climits>
#include <string>

#include <fmt/format.h>

#include "trevanoke/base/byte_reader.h"

namespace trevanoke::interop {
namespace {

using base::ErrorKind;

// Adobe's table alphabet; digit values are positions, least significant digit first.
constexpr std::string_view kAlphabet =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?`'|()[]{}@%$#";
// The radix 85 is written out in flush_group and encode_base85, so the alphabet must keep exactly
// this length.
static_assert(kAlphabet.size() == 85);

// Inverts the alphabet at compile time; -1 marks characters that are no digit, and the largest
// digit, 84, fits int8_t.
constexpr std::array<int8_t, 256> make_digit_table() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  }
  return t;
}
constexpr std::array<int8_t, 256> kDigits = make_digit_table();

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Appends the bytes of one group of `count` digits (2..5) as `count - 1` little-endian bytes.
base::Status flush_group(const std::array<uint32_t, 5>& digits, std::size_t count,
                         std::vector<uint8_t>& out) {
  // A single digit cannot carry a whole byte, so no valid text ends this way.
  if (count == 1) return base::fail(ErrorKind::kTruncated, "Truncated base85 table text");
  // Needs 64 bits: five digits of 84 give 4437053124, above the 32-bit maximum of 4294967295.
  uint64_t value = 0;
  uint64_t scale = 1;
  for (std::size_t i = 0; i < count; ++i) {
    value += digits[i] * scale;
    scale *= 85;
  }
  if (value > UINT32_MAX)
    return base::fail(ErrorKind::kCorrupt, "Base85 table text overflows 32 bits");
  // Digits 12 and 1 give 12 + 85 = 97, stored as the single byte 97.
  for (std::size_t i = 0; i + 1 < count; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
  return {};
}

}  // namespace

base::Result<std::vector<uint8_t>> inflate_zlib_bounded(const uint8_t* data, std::size_t size,
                                                        std::size_t max_bytes) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return base::fail(ErrorKind::kOther, "Cannot start zlib");
  // Releases zlib's state on every return below; declared only once inflateInit has succeeded.
  struct End {
    z_stream* z;
    ~End() { inflateEnd(z); }
  } end{&z};
  std::vector<uint8_t> out;
  std::array<uint8_t, 65536> chunk;
  const uint8_t* next = data;
  std::size_t left = size;
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    // avail_in is only a uInt, so larger input is handed over in pieces, each after the previous
    // one is used up.
    if (z.avail_in == 0 && left > 0) {
      const std::size_t take = std::min<std::size_t>(left, UINT_MAX);
      z.next_in = const_cast<Bytef*>(next);
      z.avail_in = static_cast<uInt>(take);
      next += take;
      left -= take;
    }
    z.next_out = chunk.data();
    z.avail_out = static_cast<uInt>(chunk.size());
    rc = inflate(&z, Z_NO_FLUSH);
    const std::size_t produced = chunk.size() - z.avail_out;
    // Checked before appending, so out never exceeds max_bytes and this subtraction cannot wrap.
    if (produced > max_bytes - out.size()) {
      return base::fail(ErrorKind::kTooLarge, "Compressed table data is oversized");
    }
    out.insert(out.end(), chunk.data(), chunk.data() + produced);
    if (rc == Z_STREAM_END) break;
    // Every pass offers an empty output chunk, so a lack of progress means the input ran out
    // before the end marker.
    if (rc == Z_BUF_ERROR || (rc == Z_OK && produced == 0 && z.avail_in == 0 && left == 0)) {
      return base::fail(ErrorKind::kTruncated, "Truncated compressed table data");
    }
    // A stream asking for a preset dictionary also lands here; zlib may leave msg null.
    if (rc != Z_OK) {
      return base::fail(ErrorKind::kCorrupt,
                        fmt::format("Corrupt compressed table data ({})", z.msg ? z.msg : "zlib"));
    }
  }
  return out;
}

base::Result<std::vector<uint8_t>> decode_table_text(std::string_view text) {
  if (text.size() > TableTextLimits::kMaxTextBytes) {
    return base::fail(ErrorKind::kTooLarge, "Table text is too large");
  }
  std::vector<uint8_t> bytes;
  bytes.reserve(text.size() / 5 * 4 + 4);
  std::array<uint32_t, 5> digits{};
  std::size_t count = 0;
  for (char c : text) {
    if (is_space(c)) continue;
    const int8_t d = kDigits[static_cast<unsigned char>(c)];
    if (d < 0) return base::fail(ErrorKind::kCorrupt, "Invalid base85 character in table text");
    // Old digits stay in the array after a flush, which is harmless because flush_group reads only
    // the first count.
    digits[count++] = static_cast<uint32_t>(d);
    if (count == 5) {
      TREVANOKE_TRY(flush_group(digits, count, bytes));
      count = 0;
    }
  }
  if (count > 0) TREVANOKE_TRY(flush_group(digits, count, bytes));
  const auto read_length =
      base::ByteView(bytes.data(), bytes.size()).read_at<uint32_t>(0, base::ByteOrder::kLittle);
  // Also covers empty text, and guarantees the four bytes skipped below exist.
  if (!read_length) return base::fail(ErrorKind::kTruncated, "Truncated table data");
  const uint32_t stored = *read_length;
  if (stored > TableTextLimits::kMaxTableBytes) {
    return base::fail(ErrorKind::kTooLarge, "Compressed table data is oversized");
  }
  TREVANOKE_ASSIGN_OR_RETURN(auto out,
                             inflate_zlib_bounded(bytes.data() + 4, bytes.size() - 4, stored));
  // Longer output has already failed against the bound, so only a shorter one gets here.
  if (out.size() != stored)
    return base::fail(ErrorKind::kTruncated, "Truncated compressed table data");
  return out;
}

std::string encode_base85(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() / 4 * 5 + 5);
  for (std::size_t i = 0; i < bytes.size(); i += 4) {
    const std::size_t n = std::min<std::size_t>(4, bytes.size() - i);
    uint32_t v = 0;
    for (std::size_t k = 0; k < n; ++k) v |= uint32_t{bytes[i + k]} << (8 * k);
    // n bytes need n + 1 digits: the lone byte 255 becomes digits 0 and 3, since 3 * 85 = 255.
    for (std::size_t k = 0; k <= n; ++k) {
      out.push_back(kAlphabet[v % 85]);
      v /= 85;
    }
  }
  return out;
}

std::vector<uint8_t> deflate_zlib(std::span<const uint8_t> bytes, int level) {
  // The worst-case size goes in; compress2 overwrites it with the length actually written, to
  // which out is then cut.
  uLongf size = compressBound(static_cast<uLong>(bytes.size()));
  std::vector<uint8_t> out(size);
  if (compress2(out.data(), &size, bytes.data(), static_cast<uLong>(bytes.size()), level) != Z_OK) {
    return {};
  }
  out.resize(size);
  return out;
}

std::string encode_table_text(std::span<const uint8_t> bytes) {
  const std::vector<uint8_t> stream = deflate_zlib(bytes, 6);
  std::vector<uint8_t> payload;
  payload.reserve(4 + stream.size());
  const uint32_t n = static_cast<uint32_t>(bytes.size());
  // Least significant byte first, as the decoder reads it: 300 becomes 44, 1, 0, 0.
  for (int k = 0; k < 4; ++k) payload.push_back(static_cast<uint8_t>(n >> (8 * k)));
  payload.insert(payload.end(), stream.begin(), stream.end());
  return encode_base85(payload);
}

}  // namespace trevanoke::interop
