/*
 * Pins lens correction results that can be worked out by hand: the zoom that hides the edges a
 * distortion leaves, the radius factor of each colour channel, the limits a correction must meet,
 * and the reading of DNG opcode lists and LCP folders. The distortion tests use two-point tables,
 * so the expected factor lies on a straight line. The opcode tests assemble byte streams with
 * vignette_block and opcode_list, damage some of them, and pass them to the parsers. The folder
 * test works in a temporary directory and removes it at the end.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>

#include "trevanoke/model/file_optics.h"
#include "trevanoke/model/lens_geometry.h"

namespace trevanoke::model {
namespace {

// Fills the table directly, without the checks of radial_table_new, and leaves the other parts at
// their defaults.
LensCorrection with_distortion(std::vector<float> radii, std::vector<float> values) {
  LensCorrection c;
  c.distortion = RadialTable{std::move(radii), std::move(values)};
  return c;
}

// Same size as the 300 x 200 image used here, so the frame corners are the image corners, at
// radius 1 (half the diagonal).
const FrameRect kFrame{0.0f, 0.0f, 300.0f, 200.0f};

// Each case gives a different reason to leave the zoom at exactly 1: no table, no image size,
// strength 0, and a factor of 1 at both ends.
TEST(FillScale, NoDistortionOrNoImageIsOne) {
  EXPECT_EQ(lens_correction_fill_scale(LensCorrection{}, false, 1.0f, 300, 200, kFrame), 1.0f);
  const LensCorrection c = with_distortion({0.0f, 1.5f}, {1.0f, 1.2f});
  EXPECT_EQ(lens_correction_fill_scale(c, false, 1.0f, 0, 0, kFrame), 1.0f);
  EXPECT_EQ(lens_correction_fill_scale(c, false, 0.0f, 300, 200, kFrame), 1.0f);
  const LensCorrection flat = with_distortion({0.0f, 1.5f}, {1.0f, 1.0f});
  EXPECT_EQ(lens_correction_fill_scale(flat, true, 1.0f, 300, 200, kFrame), 1.0f);
}

TEST(FillScale, OutwardDistortionZoomsUntilTheCornersFit) {
  // f(r) = 1 + r / 15: the corner (r = 1 at scale s) maps inside when s (1 + s / 15) <= 1.
  const LensCorrection c = with_distortion({0.0f, 1.5f}, {1.0f, 1.1f});
  // Setting s (1 + s / 15) to 1 gives s * s + 15 s - 15 = 0; the expected value is its positive
  // root.
  const float s = lens_correction_fill_scale(c, false, 1.0f, 300, 200, kFrame);
  const float expected = (-15.0f + std::sqrt(225.0f + 60.0f)) / 2.0f;  // 0.93933
  EXPECT_NEAR(s, expected, 2e-5f);
  // The base zoom is 1 / f(1) = 0.9375. The root lies above it because a zoom below 1 also reads f
  // at a smaller radius, where the factor is lower.
  EXPECT_GE(s, 1.0f / (1.0f + 1.0f / 15.0f));  // never below the base zoom
  EXPECT_EQ(lens_correction_fill_scale(c, true, 1.0f, 300, 200, kFrame),
            lens_correction_fill_scale(c, true, 1.0f, 300, 200, kFrame));
}

TEST(FillScale, MappingThatFoldsBackGivesTheBaseZoom) {
  // r·f(r) = r (1.2 - r) stops rising at r = 0.6, before the corner radius 1.
  const LensCorrection c = with_distortion({0.0f, 1.0f}, {1.2f, 0.2f});
  // The result is the reciprocal of the largest factor in the table, 1.2 at the centre. The flag
  // changes nothing because the frame covers the whole image.
  EXPECT_EQ(lens_correction_fill_scale(c, false, 1.0f, 300, 200, kFrame), 1.0f / 1.2f);
  EXPECT_EQ(lens_correction_fill_scale(c, true, 1.0f, 300, 200, kFrame), 1.0f / 1.2f);
}

TEST(FillScale, FitToFrameKeepsTheFrameCorners) {
  // With the flag the bounds are the frame, and the search starts from u / g.
  const LensCorrection c = with_distortion({0.0f, 1.5f}, {1.0f, 1.1f});
  const FrameRect inner{30.0f, 20.0f, 270.0f, 180.0f};
  const float s = lens_correction_fill_scale(c, true, 1.0f, 300, 200, inner);
  EXPECT_GT(s, 0.0f);
  EXPECT_LT(s, 1.0f);
  // The frame corner maps back inside the frame.
  const float h = std::sqrt(300.0f * 300.0f + 200.0f * 200.0f) / 2.0f;
  // Offset of the inner frame's corner from the image centre (150, 100): -120 and -80, which is
  // 0.8 of the half diagonal h.
  const float rx = 30.0f - 150.0f, ry = 20.0f - 100.0f;
  const float rho = std::sqrt(rx * rx + ry * ry);
  // The corner maps to k times its offset, with the factor read at radius 0.8 s.
  const float k = (1.0f + (rho * s / h) / 15.0f) * s;
  // 150 - 120 k >= 30 means k <= 1. The vertical condition 100 - 80 k >= 20 comes to the same, so
  // checking x is enough.
  EXPECT_GE(150.0f + rx * k, 30.0f - 1e-3f);
}

TEST(ChannelScales, Tables) {
  EXPECT_EQ(lens_channel_scales(LensCorrection{}, 0.7f, 1.0f), (std::array<float, 3>{1, 1, 1}));
  LensCorrection c = with_distortion({0.0f, 1.0f}, {1.0f, 1.2f});
  // The table gives 1.1 at radius 0.5, and strength 0.5 halves its distance from 1, so g is 1.05.
  // Without colour tables the three channels share it.
  const auto plain = lens_channel_scales(c, 0.5f, 0.5f);
  EXPECT_FLOAT_EQ(plain[1], 1.05f);
  EXPECT_EQ(plain[0], plain[1]);
  EXPECT_EQ(plain[2], plain[1]);
  c.ca_red = RadialTable{{0.0f, 1.0f}, {1.0f, 1.1f}};
  c.ca_blue = RadialTable{{0.0f, 1.0f}, {1.0f, 0.9f}};
  // Red and blue multiply their own factor onto g, and the strength does not weaken that factor:
  // red reads 1.05 and blue 0.95 in full.
  const auto at_r = lens_channel_scales(c, 0.5f, 0.5f);
  EXPECT_FLOAT_EQ(at_r[0], 1.05f * 1.05f);
  EXPECT_FLOAT_EQ(at_r[2], 0.95f * 1.05f);
  c.ca_at_distorted_radius = true;
  const auto at_d = lens_channel_scales(c, 0.5f, 0.5f);
  EXPECT_FLOAT_EQ(at_d[0], (1.0f + 0.1f * 0.525f) * 1.05f);  // looked up at r·g
  const RadialTable red{{0.0f, 1.0f}, {2.0f, 2.0f}};
  const RadialTable blue{{0.0f, 1.0f}, {0.5f, 0.5f}};
  // A pair passed in takes the place of the correction's own red and blue tables, giving 2 * 1.05
  // and 0.5 * 1.05.
  const auto replaced = lens_channel_scales(c, 0.5f, 0.5f, CaTablePair{&red, &blue});
  EXPECT_FLOAT_EQ(replaced[0], 2.1f);
  EXPECT_FLOAT_EQ(replaced[2], 0.525f);
}

TEST(FileOptics, Validation) {
  const RadialTable good{{0.0f, 0.5f, 1.0f}, {1.0f, 1.1f, 1.3f}};
  LensCorrection c;
  c.vignetting = good;
  c.distortion = good;
  EXPECT_TRUE(validate_file_optics(c));
  // Changes a fresh copy each time, so c stays valid and one case cannot affect the next.
  auto fails = [&](auto change) {
    LensCorrection x = c;
    change(x);
    return !validate_file_optics(x);
  };
  EXPECT_TRUE(fails([](LensCorrection& x) { x.distortion = RadialTable{{0.0f}, {1.0f}}; }));
  EXPECT_TRUE(fails([](LensCorrection& x) {
    RadialTable t;
    // Rising radii and neutral values leave the length, 257 points, as the only reason to refuse
    // the table.
    for (int i = 0; i < 257; ++i) t.radii.push_back(float(i)), t.values.push_back(1.0f);
    x.vignetting = t;
  }));
  EXPECT_TRUE(fails([](LensCorrection& x) {
    x.distortion = RadialTable{{0.0f, 0.5f, 0.5f}, {1, 1, 1}};
  }));
  EXPECT_TRUE(fails([](LensCorrection& x) {
    // A factor of 0.1 is too small and the 6 in the next case too large, though the radii are fine
    // in both.
    x.distortion = RadialTable{{0.0f, 1.0f}, {1.0f, 0.1f}};
  }));
  EXPECT_TRUE(fails([](LensCorrection& x) {
    x.distortion = RadialTable{{0.0f, 1.0f}, {6.0f, 1.0f}};
  }));
  EXPECT_TRUE(fails([](LensCorrection& x) {
    x.distortion = RadialTable{{-0.1f, 1.0f}, {1.0f, 1.0f}};
  }));
  EXPECT_TRUE(fails([](LensCorrection& x) { x.distortion = RadialTable{{0.0f, 1.0f}, {1.0f}}; }));
  EXPECT_TRUE(fails([](LensCorrection& x) { x.centre_x = 1.5f; }));
  EXPECT_TRUE(fails([](LensCorrection& x) { x.centre_y = NAN; }));
  EXPECT_TRUE(fails([&](LensCorrection& x) { x.ca_red = good; }));  // without ca_blue
  EXPECT_FALSE(fails([&](LensCorrection& x) { x.ca_red = good, x.ca_blue = good; }));
  EXPECT_TRUE(fails([](LensCorrection& x) { x.gain_map = GainMapGrid{}; }));
}

// A big-endian opcode list built from (id, block) pairs, with an optional count override.
std::vector<std::uint8_t> opcode_list(
    const std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>>& ops,
    std::optional<std::uint32_t> count = std::nullopt) {
  std::vector<std::uint8_t> out;
  auto be32 = [&](std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
  };
  // The count may disagree with the opcodes that follow, which lets a test claim 1000 and supply
  // one.
  be32(count.value_or(static_cast<std::uint32_t>(ops.size())));
  for (const auto& [id, block] : ops) {
    // Each opcode has a 16-byte header ending in the block length. After the 4-byte count, the
    // first length therefore sits at bytes 16 to 19.
    be32(id);
    be32(0x01030000);
    be32(0);
    be32(static_cast<std::uint32_t>(block.size()));
    out.insert(out.end(), block.begin(), block.end());
  }
  return out;
}

// Packs five gain coefficients and the centre x and y into 56 bytes, each double with its high
// byte first.
std::vector<std::uint8_t> vignette_block(std::array<double, 7> p) {
  std::vector<std::uint8_t> out;
  for (double d : p) {
    std::uint64_t bits;
    // Shifts need an integer, so the bits are copied over unchanged; the output order then does
    // not depend on the host.
    std::memcpy(&bits, &d, 8);
    for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(bits >> s));
  }
  return out;
}

const DngGeometry kGeometry{true, 600.0f, 400.0f, false, 2.5};

TEST(DngOpcodes, WalkAndVignettes) {
  const auto v1 = vignette_block({0.5, 0, 0, 0, 0, 0.5, 0.5});
  const auto v2 = vignette_block({0.2, 0.1, 0, 0, 0, 0.4, 0.6});
  // All coefficients are zero, so the gain is 1 everywhere and no item comes out of it.
  const auto idle = vignette_block({0, 0, 0, 0, 0, 0.5, 0.5});
  const std::vector<std::uint8_t> warp(8 * 8 + 4, 0);
  const auto list2 = opcode_list({{3, v1}, {9, {1, 2, 3}}, {3, v2}, {3, idle}});
  // The v1 after the warp is left out of the vignettes.
  const auto list3 = opcode_list({{3, v2}, {1, warp}, {3, v1}});
  EXPECT_EQ(dng_opcode_ids(list2), (std::vector<std::uint32_t>{3, 9, 3, 3}));
  EXPECT_EQ(dng_opcode_list(list2, 9), (std::vector<std::vector<std::uint8_t>>{{1, 2, 3}}));

  const auto items = dng_opcode_vignettes(std::span<const std::uint8_t>(list2),
                                          std::span<const std::uint8_t>(list3), kGeometry);
  ASSERT_EQ(items.size(), 3u);  // v1, v2 from list 2 (idle does nothing), v2 before the warp
  EXPECT_FALSE(items[0].from_list3);
  EXPECT_FALSE(items[1].from_list3);
  EXPECT_TRUE(items[2].from_list3);
  // This is v2, so the items keep list order and the opcode with id 9 between them is passed over.
  EXPECT_FLOAT_EQ(items[1].centre_x, 0.4f);
  // The 33 samples run from the centre at index 0 to the farthest corner at index 32, where the
  // gain is 1 + 0.5.
  ASSERT_EQ(items[0].table.radii.size(), 33u);
  EXPECT_EQ(items[0].table.values[0], 1.0f);
  EXPECT_FLOAT_EQ(items[0].table.values[32], 1.5f);  // k0 at the farthest corner
  EXPECT_TRUE(dng_opcode_vignettes(std::nullopt, std::nullopt, kGeometry).empty());
}

TEST(DngOpcodes, DamagedListsYieldWhatPrecedesTheDamage) {
  const auto v1 = vignette_block({0.5, 0, 0, 0, 0, 0.5, 0.5});
  auto list = opcode_list({{3, v1}, {3, v1}});
  // The list is 4 + 2 * (16 + 56) = 148 bytes long; with 147 the last block has 55 of its 56
  // bytes, and the first opcode still counts.
  list.resize(list.size() - 1);  // the second block runs past the end
  EXPECT_EQ(dng_opcode_ids(list).size(), 1u);
  EXPECT_EQ(dng_opcode_ids(opcode_list({{3, v1}}, 1000)).size(), 1u);  // count beyond the opcodes
  // All 70 opcodes are well formed with empty blocks, yet the walk stops at 64.
  std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> many(70, {5, {}});
  EXPECT_EQ(dng_opcode_ids(opcode_list(many)).size(), 64u);
  EXPECT_TRUE(dng_opcode_ids(std::vector<std::uint8_t>{0, 0, 1}).empty());
  // A block length near 2^32 cannot wrap the offset.
  auto huge = opcode_list({{3, {}}});
  // In 32 bits, 20 + 0xFFFFFFFF would wrap to 19, which looks as if it lies inside this 20-byte
  // list.
  huge[16] = huge[17] = huge[18] = huge[19] = 0xFF;
  EXPECT_TRUE(dng_opcode_ids(huge).empty());
}

TEST(DngOpcodes, VignetteRules) {
  // One byte short of the 56 a vignette block needs.
  EXPECT_FALSE(dng_vignette_radial(std::vector<std::uint8_t>(55, 0), kGeometry));
  EXPECT_FALSE(dng_vignette_radial(vignette_block({0.5, 0, 0, 0, 0, 1.5, 0.5}), kGeometry));
  DngGeometry unknown{false, 0, 0, false, 2.5};
  // With the image size unknown, a centre 0.01 from the middle is accepted and then treated as
  // exactly 0.5, while 0.03 is refused.
  EXPECT_TRUE(dng_vignette_radial(vignette_block({0.5, 0, 0, 0, 0, 0.51, 0.49}), unknown));
  EXPECT_FALSE(dng_vignette_radial(vignette_block({0.5, 0, 0, 0, 0, 0.53, 0.5}), unknown));
  auto centred = dng_vignette_radial(vignette_block({0.5, 0, 0, 0, 0, 0.51, 0.49}), unknown);
  EXPECT_EQ(centred->centre_x, 0.5f);
  EXPECT_EQ(centred->table.radii[32], 1.0f);
  // The phone cap brings the corner gain to exactly the cap.
  DngGeometry capped = kGeometry;
  capped.cap_vignette = true;
  // Uncapped, the corner gain would be 1 + 2 = 3. The block with 1.0 below reaches 2, under the
  // cap, and keeps it.
  auto v = dng_vignette_radial(vignette_block({2.0, 0, 0, 0, 0, 0.5, 0.5}), capped);
  ASSERT_TRUE(v);
  EXPECT_FLOAT_EQ(v->table.values[32], 2.5f);
  auto below = dng_vignette_radial(vignette_block({1.0, 0, 0, 0, 0, 0.5, 0.5}), capped);
  EXPECT_FLOAT_EQ(below->table.values[32], 2.0f);
}

TEST(LcpFiles, FolderFilter) {
  // The suffix matches in either case, must come last, and needs a name in front of its dot.
  EXPECT_TRUE(is_lcp_file_name("Canon EF 50mm.LCP"));
  EXPECT_TRUE(is_lcp_file_name("a.lcp"));
  EXPECT_FALSE(is_lcp_file_name(".lcp"));
  EXPECT_FALSE(is_lcp_file_name("a.lcp.bak"));
  EXPECT_FALSE(is_lcp_file_name("alcp"));

  // A writable array, because mkdtemp replaces the X characters in place.
  char tmpl[] = "/tmp/modelB-lcp-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::filesystem::path dir(tmpl);
  for (const char* name : {"a.lcp", "B.LCP", ".lcp", "x.lcp.bak", "notes.txt"}) {
    // The temporary stream closes at the end of the statement, so all 4 bytes are on disk before
    // the folder is listed.
    std::ofstream(dir / name) << "<x/>";
  }
  // A directory must not be listed even when its name matches.
  std::filesystem::create_directory(dir / "folder.lcp");
  auto files = lcp_files_in_folder(dir);
  std::vector<std::string> names;
  for (const auto& f : files) {
    names.push_back(f.path.filename().string());
    EXPECT_EQ(f.size, 4u);
  }
  // Sorting frees the check from directory order; capitals come before small letters.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"B.LCP", "a.lcp"}));
  EXPECT_TRUE(lcp_files_in_folder(dir / "missing").empty());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace trevanoke::model
