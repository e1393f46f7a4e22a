/*
 * Checks decode_rgb_table against tables built in memory. A Layout holds the fields of one table,
 * table_bytes serialises them, and table_text packs the bytes into the text the decoder reads.
 * error_of chains these with the decoder, so a layout check names just the fields it changes. The
 * later tests look at decoded entries and at the same text read through profile JSON.
 */
#include "trevanoke/decode/rgb_table.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "trevanoke/base/json.h"
#include "trevanoke/model/camera_profile_json.h"

namespace trevanoke::decode {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A character's place in the string is its digit value, so the order matters. Double quote,
// backslash and tilde are not among the 85 characters, which the JSON test relies on.
constexpr char kAlphabet[] =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?`'|()[]{}@%$#";

// Camera Raw's table text of some bytes: their length and zlib stream in base 85, least
// significant digit first.
std::string table_text(const Bytes& payload) {
  // compressBound gives the worst case; compress2 then lowers size to the bytes it wrote, so just
  // that much of z is appended.
  uLongf size = compressBound(static_cast<uLong>(payload.size()));
  Bytes z(size);
  EXPECT_EQ(compress2(z.data(), &size, payload.data(), static_cast<uLong>(payload.size()), 6),
            Z_OK);
  Bytes all(4);
  const auto n = static_cast<std::uint32_t>(payload.size());
  std::memcpy(all.data(), &n, 4);
  all.insert(all.end(), z.begin(), z.begin() + static_cast<long>(size));
  std::string out;
  for (std::size_t i = 0; i < all.size(); i += 4) {
    const std::size_t k = std::min<std::size_t>(4, all.size() - i);
    std::uint64_t v = 0;
    for (std::size_t j = 0; j < k; ++j) v |= std::uint64_t{all[i + j]} << (8 * j);
    // Four bytes take five digits and a tail of k bytes takes k + 1, which is enough because 85^(k
    // + 1) exceeds 256^k: for two bytes, 614125 against 65536.
    for (std::size_t d = 0; d < (k == 4 ? 5 : k + 1); ++d) {
      out.push_back(kAlphabet[v % 85]);
      v /= 85;
    }
  }
  return out;
}

void put32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put64(Bytes& b, double d) {
  std::uint64_t v;
  std::memcpy(&v, &d, 8);
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The defaults form a table that decodes, so a test can override one field and know what caused
// the error. n is the side of the grid in three dimensions and the entry count otherwise. Empty
// flags leave the word out of the bytes, which is not the same as writing 0.
struct Layout {
  std::uint32_t magic = 1, version = 1, dims = 3, n = 2, primaries = 0, gamma = 1, gamut = 0;
  double lo = 0.0, hi = 2.0;
  std::optional<std::uint32_t> flags;
  std::uint16_t delta = 0;
};

Bytes table_bytes(const Layout& l) {
  Bytes b;
  put32(b, l.magic);
  put32(b, l.version);
  put32(b, l.dims);
  put32(b, l.n);
  // The default grid has 2 * 2 * 2 = 8 entries of three 16-bit deltas, 48 bytes. With 16 bytes
  // before and 28 after, the payload is 92 bytes, or 96 with flags.
  const std::size_t v = l.dims == 3 ? std::size_t{l.n} * l.n * l.n : l.n;
  for (std::size_t i = 0; i < 3 * v; ++i) {
    b.push_back(static_cast<std::uint8_t>(l.delta));
    b.push_back(static_cast<std::uint8_t>(l.delta >> 8));
  }
  put32(b, l.primaries);
  put32(b, l.gamma);
  put32(b, l.gamut);
  put64(b, l.lo);
  put64(b, l.hi);
  if (l.flags) put32(b, *l.flags);
  return b;
}

std::string error_of(const Layout& l) {
  auto t = decode_rgb_table(table_text(table_bytes(l)));
  return t.has_value() ? "(read)" : t.error().message;
}

TEST(RgbTable, LayoutChecks) {
  EXPECT_EQ(error_of({}), "(read)");
  EXPECT_EQ(error_of({.magic = 2}), "Not an RGB table");
  EXPECT_EQ(error_of({.version = 3}), "Unsupported RGB table version 3");
  EXPECT_EQ(error_of({.dims = 2}), "Unsupported 2-dimensional RGB table");
  EXPECT_EQ(error_of({.dims = 1, .n = 4096}), "(read)");
  EXPECT_EQ(error_of({.dims = 1, .n = 4097}), "Invalid RGB table size");
  EXPECT_EQ(error_of({.n = 65}), "Invalid RGB table size");
  EXPECT_EQ(error_of({.flags = 1}), "(read)");
  EXPECT_EQ(error_of({.flags = 2}), "Unsupported RGB table flags");
  EXPECT_EQ(error_of({.gamut = 2}), "Unsupported RGB table gamut 2");
  EXPECT_EQ(error_of({.lo = 0, .hi = 4}), "(read)");
  EXPECT_EQ(error_of({.lo = 1, .hi = 1}), "(read)");
  EXPECT_EQ(error_of({.lo = 0, .hi = 4.5}), "Invalid RGB table amount bounds");
  EXPECT_EQ(error_of({.lo = -0.1, .hi = 1}), "Invalid RGB table amount bounds");
  EXPECT_EQ(error_of({.primaries = 5}), "Unsupported RGB table primaries 5");
  EXPECT_EQ(error_of({.gamma = 5}), "Unsupported RGB table gamma 5");
  Bytes odd = table_bytes({});
  // 93 bytes match neither the length without flags nor the one with them.
  odd.push_back(0);
  EXPECT_EQ(decode_rgb_table(table_text(odd)).error().message, "Invalid RGB table payload size");
  // Twelve bytes end inside the 16-byte header, and the expected error is about length even though
  // the magic is wrong too.
  EXPECT_EQ(decode_rgb_table(table_text(Bytes(12, 0))).error().message, "Truncated RGB table");
}

TEST(RgbTable, ZeroDeltasAreTheIdentityGrid) {
  const std::string text = table_text(table_bytes({.n = 3, .primaries = 2}));
  auto t = decode_rgb_table(text);
  ASSERT_TRUE(t.has_value()) << t.error().message;
  const model::RgbTable& table = **t;
  EXPECT_TRUE(table.three_d);
  EXPECT_EQ(table.divisions, 3u);
  ASSERT_EQ(table.data.size(), 27u);
  EXPECT_EQ(table.data[0], (std::array<float, 3>{0, 0, 0}));
  // Entry 5 is the grid point (0, 1, 2): blue varies fastest.
  EXPECT_EQ(table.data[5], (std::array<float, 3>{0, 32768.0f / 65535.0f, 1}));
  EXPECT_EQ(table.table_text, text);
  EXPECT_EQ(table.to_table[0], 0.529345f);
  EXPECT_EQ(table.from_table[0], 2.034075f);
  EXPECT_EQ(table.max_amount, 2.0f);
  // A delta wraps modulo 65536.
  auto wrapped = decode_rgb_table(table_text(table_bytes({.delta = 1})));
  ASSERT_TRUE(wrapped.has_value());
  // With two divisions, entry 7 is the corner (1, 1, 1), whose identity value is 65535.
  EXPECT_EQ((*wrapped)->data[7][0], 0.0f);  // 65535 + 1 wraps to 0
}

TEST(RgbTable, ProfileJsonReadsTablesOnceInstalled) {
  install_rgb_table_decoder();
  const std::string text = table_text(table_bytes({}));
  auto v = base::json::parse("\"" + text + "\"");
  ASSERT_TRUE(v.has_value());
  auto table = model::read_rgb_table(*v);
  ASSERT_TRUE(table.has_value()) << table.error().message_only();
  EXPECT_EQ((*table)->divisions, 2u);
  // Tilde is not a digit of the alphabet, so this is valid JSON but not valid table text.
  auto damaged = base::json::parse("\"~~~~~\"");
  EXPECT_FALSE(model::read_rgb_table(*damaged).has_value());
}

}  // namespace
}  // namespace trevanoke::decode
