/*
 * Checks the walk over big-endian DNG opcode lists and the reading of radial vignettes from them.
 * Local builders make the lists byte by byte, and the tests then shorten them, overwrite bytes or
 * give a false count to see where the walk stops. The vignette tests use a shared 600 × 400
 * geometry, or variants with no known size or with a gain cap, and compare entries of the 33-point
 * table.
 */
#include "trevanoke/raw/dng_opcodes.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <optional>
#include <utility>

namespace trevanoke::raw {
namespace {

// A big-endian opcode list built from (id, block) pairs, with an optional count override.
std::vector<std::uint8_t> opcode_list(
    const std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>>& ops,
    std::optional<std::uint32_t> count = std::nullopt) {
  std::vector<std::uint8_t> out;
  auto be32 = [&](std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
  };
  // An override makes the count disagree with the opcodes that follow, as a damaged file might.
  be32(count.value_or(static_cast<std::uint32_t>(ops.size())));
  for (const auto& [id, block] : ops) {
    be32(id);
    be32(0x01030000);
    be32(0);
    be32(static_cast<std::uint32_t>(block.size()));
    out.insert(out.end(), block.begin(), block.end());
  }
  return out;
}

// Five coefficients and then the centre x and y, 7 × 8 = 56 bytes.
std::vector<std::uint8_t> vignette_block(std::array<double, 7> p) {
  std::vector<std::uint8_t> out;
  for (double d : p) {
    std::uint64_t bits;
    std::memcpy(&bits, &d, 8);
    for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(bits >> s));
  }
  return out;
}

// The size is known and the cap is switched off; its value, 2.5, takes effect only where a test
// sets cap_vignette.
const DngGeometry kGeometry{true, 600.0f, 400.0f, false, 2.5};

TEST(DngOpcodes, WalkAndVignettes) {
  const auto v1 = vignette_block({0.5, 0, 0, 0, 0, 0.5, 0.5});
  const auto v2 = vignette_block({0.2, 0.1, 0, 0, 0, 0.4, 0.6});
  const auto idle = vignette_block({0, 0, 0, 0, 0, 0.5, 0.5});
  // 68 bytes, the size of a one-plane warp, but all zero: it ends the vignettes of list 3 by its
  // presence, not by its contents.
  const std::vector<std::uint8_t> warp(8 * 8 + 4, 0);
  const auto list2 = opcode_list({{3, v1}, {9, {1, 2, 3}}, {3, v2}, {3, idle}});
  const auto list3 = opcode_list({{3, v2}, {1, warp}, {3, v1}});
  // The ids keep the order of the file and their repeats.
  EXPECT_EQ(dng_opcode_ids(list2), (std::vector<std::uint32_t>{3, 9, 3, 3}));
  EXPECT_EQ(dng_opcode_list(list2, 9), (std::vector<std::vector<std::uint8_t>>{{1, 2, 3}}));

  const auto items = dng_opcode_vignettes(std::span<const std::uint8_t>(list2),
                                          std::span<const std::uint8_t>(list3), kGeometry);
  ASSERT_EQ(items.size(), 3u);  // v1, v2 from list 2 (idle does nothing), v2 before the warp
  EXPECT_FALSE(items[0].from_list3);
  EXPECT_FALSE(items[1].from_list3);
  EXPECT_TRUE(items[2].from_list3);
  EXPECT_FLOAT_EQ(items[1].centre_x, 0.4f);
  ASSERT_EQ(items[0].table.radii.size(), 33u);
  EXPECT_EQ(items[0].table.values[0], 1.0f);
  EXPECT_FLOAT_EQ(items[0].table.values[32], 1.5f);  // k0 at the farthest corner
  EXPECT_TRUE(dng_opcode_vignettes(std::nullopt, std::nullopt, kGeometry).empty());
}

TEST(DngOpcodes, DamagedListsYieldWhatPrecedesTheDamage) {
  const auto v1 = vignette_block({0.5, 0, 0, 0, 0, 0.5, 0.5});
  auto list = opcode_list({{3, v1}, {3, v1}});
  list.resize(list.size() - 1);  // the second block runs past the end
  EXPECT_EQ(dng_opcode_ids(list).size(), 1u);
  EXPECT_EQ(dng_opcode_ids(opcode_list({{3, v1}}, 1000)).size(), 1u);  // count beyond the opcodes
  // Empty blocks are valid, so it is the limit of 64 opcodes that ends this walk and not damage.
  std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> many(70, {5, {}});
  EXPECT_EQ(dng_opcode_ids(opcode_list(many)).size(), 64u);
  EXPECT_TRUE(dng_opcode_ids(std::vector<std::uint8_t>{0, 0, 1}).empty());
  // A block length near 2^32 cannot wrap the offset.
  auto huge = opcode_list({{3, {}}});
  // Bytes 16 to 19 are the block length, after the 4-byte count and three header words. Added to
  // the offset in 32 bits, 0xFFFFFFFF would wrap to a position inside the list.
  huge[16] = huge[17] = huge[18] = huge[19] = 0xFF;
  EXPECT_TRUE(dng_opcode_ids(huge).empty());
}

TEST(DngOpcodes, VignetteRules) {
  // One byte short of the 56 that the seven doubles need.
  EXPECT_FALSE(dng_vignette_radial(std::vector<std::uint8_t>(55, 0), kGeometry));
  // A centre of 1.5 lies outside the frame, which runs from 0 to 1.
  EXPECT_FALSE(dng_vignette_radial(vignette_block({0.5, 0, 0, 0, 0, 1.5, 0.5}), kGeometry));
  DngGeometry unknown{false, 0, 0, false, 2.5};
  // Without a size a centre must lie near the middle: 0.01 off is accepted and then moved to
  // exactly 0.5, 0.03 off is refused.
  EXPECT_TRUE(dng_vignette_radial(vignette_block({0.5, 0, 0, 0, 0, 0.51, 0.49}), unknown));
  EXPECT_FALSE(dng_vignette_radial(vignette_block({0.5, 0, 0, 0, 0, 0.53, 0.5}), unknown));
  auto centred = dng_vignette_radial(vignette_block({0.5, 0, 0, 0, 0, 0.51, 0.49}), unknown);
  EXPECT_EQ(centred->centre_x, 0.5f);
  EXPECT_EQ(centred->table.radii[32], 1.0f);
  // The phone cap brings the corner gain to exactly the cap.
  DngGeometry capped = kGeometry;
  capped.cap_vignette = true;
  // Uncapped, the corner gain would be 1 + 2 = 3.
  auto v = dng_vignette_radial(vignette_block({2.0, 0, 0, 0, 0, 0.5, 0.5}), capped);
  ASSERT_TRUE(v);
  EXPECT_FLOAT_EQ(v->table.values[32], 2.5f);
  // A corner gain of 1 + 1 = 2 is under the cap and stays as it is.
  auto below = dng_vignette_radial(vignette_block({1.0, 0, 0, 0, 0, 0.5, 0.5}), capped);
  EXPECT_FLOAT_EQ(below->table.values[32], 2.0f);
}

}  // namespace
}  // namespace trevanoke::raw
