/*
 * Checks how DNG opcode lists become lens corrections: radial tables from warps, a three-plane
 * grid from gain maps, and one merged correction from both lists. The inputs are big-endian bytes
 * made by the builders of dng_opcode_blocks.h, so the parsers and the builders must agree on field
 * order and size. The early tests read one block or one list on its own; the later ones pass two
 * optional lists and a frame geometry to dng_opcode_correction and look at which parts survive.
 */
#include "trevanoke/raw/dng_lens_correction.h"

#include <gtest/gtest.h>

#include <cmath>

#include "trevanoke/raw/tests/dng_opcode_blocks.h"

namespace trevanoke::raw {
namespace {

using testing::GainMapSpec;
using testing::opcode_list;

// The default 600 × 400 frame matches the rectangle of a default GainMapSpec and the size given to
// read_dng_gain_map below, so a default gain map covers the frame exactly. The size is stored
// twice, as floats and as whole pixels, and the two must agree.
DngGeometry known(float w = 600.0f, float h = 400.0f) {
  DngGeometry g;
  g.size_known = true;
  g.width = w;
  g.height = h;
  g.width_px = static_cast<std::uint32_t>(w);
  g.height_px = static_cast<std::uint32_t>(h);
  return g;
}

// The optional tells a list that is present from one that is absent. The span inside owns nothing,
// so the vector must outlive the call; the tests therefore keep their lists in named locals.
std::optional<std::span<const std::uint8_t>> span(const std::vector<std::uint8_t>& v) {
  return std::span<const std::uint8_t>(v);
}

TEST(DngWarp, PlaneCountsValuesAndTables) {
  const DngGeometry g = known(4000, 3000);
  // Two planes, or one plane with a value too many: refused.
  auto two = testing::warp({{1, 0, 0, 0}, {1, 0, 0, 0}}, 0.5, 0.5);
  // The block is well formed for two planes, so the refusal comes from the count: one and three
  // planes are accepted below.
  EXPECT_FALSE(dng_warp_rectilinear(two.second, g));
  auto one = testing::warp({{1, 0.01, 0, 0}}, 0.5, 0.5);
  // Eight zero bytes are one more double: the block grows from 4 + 48 + 16 = 68 bytes to 76 while
  // its plane count still says 1.
  one.second.insert(one.second.end(), 8, 0);
  EXPECT_FALSE(dng_warp_rectilinear(one.second, g));
  // Three bytes cannot even hold the 4-byte plane count.
  EXPECT_FALSE(dng_warp_rectilinear(std::vector<std::uint8_t>{0, 0, 1}, g));

  // One plane: the radial factor at t = r² (u = 1 for a centred 4000 × 3000 frame).
  const auto barrel = dng_warp_rectilinear(testing::warp({{1, 0.02, 0, 0}}, 0.5, 0.5).second, g);
  ASSERT_TRUE(barrel && barrel->distortion);
  EXPECT_FALSE(barrel->chromatic);
  EXPECT_EQ(barrel->distortion->radii.size(), 33u);
  EXPECT_FLOAT_EQ(barrel->distortion->values[0], 1.0f);
  EXPECT_FLOAT_EQ(barrel->distortion->values[32], 1.02f);
  // Entry 16 of 0 to 32 lies at r = 0.5, so t = 0.25 and the factor is 1.005; a term linear in r
  // would give 1.01 here.
  EXPECT_FLOAT_EQ(barrel->distortion->values[16], static_cast<float>(1.0 + 0.02 * 0.25));

  // Three planes equal to green: distortion only; red and blue apart: the ratios to green.
  const auto same = dng_warp_rectilinear(
      testing::warp({{1, 0.02, 0, 0}, {1, 0.02, 0, 0}, {1, 0.02, 0, 0}}, 0.5, 0.5).second, g);
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->distortion);
  EXPECT_FALSE(same->chromatic);
  const auto colour = dng_warp_rectilinear(
      testing::warp({{1.001, 0, 0, 0}, {1, 0, 0, 0}, {0.999, 0, 0, 0}}, 0.5, 0.5).second, g);
  ASSERT_TRUE(colour && colour->chromatic);
  EXPECT_FALSE(colour->distortion);
  // Green is 1 at every radius, so the ratios are simply kr0 of red (first) and of blue (second),
  // and an entry in the middle of the table shows them as well as the last.
  EXPECT_FLOAT_EQ(colour->chromatic->first.values[20], 1.001f);
  EXPECT_FLOAT_EQ(colour->chromatic->second.values[20], 0.999f);

  // A warp that changes nothing still gives its centre, with both tables dropped.
  const auto identity = dng_warp_rectilinear(testing::warp({{1, 0, 0, 0}}, 0.4, 0.5).second, g);
  ASSERT_TRUE(identity);
  EXPECT_FALSE(identity->distortion);
  EXPECT_FLOAT_EQ(identity->centre_x, 0.4f);
  EXPECT_TRUE(radial_table_from_fn({}, [](float) { return 1.0f; }).values.empty());
}

TEST(DngGainMap, PlanesMergeIntoOneThreePlaneGrid) {
  // The fourth gain is 0.1 above the others, which tells the last grid point from the first.
  const auto plane = [](std::uint32_t p, float g) {
    GainMapSpec s;
    s.plane = p;
    s.gains = {g, g, g, g + 0.1f};
    return testing::gain_map(s);
  };
  const auto three =
      read_dng_gain_map(opcode_list({plane(0, 1.1f), plane(1, 1.2f), plane(2, 1.3f)}), 600, 400);
  ASSERT_TRUE(three);
  EXPECT_EQ(three->planes, 3u);
  // 2 × 2 points times 3 planes, with the plane varying fastest: entry 11 is point 3 of plane 2,
  // so 1.3 + 0.1 = 1.4.
  EXPECT_EQ(three->gains.size(), 12u);
  EXPECT_FLOAT_EQ(three->gains[0], 1.1f);
  EXPECT_FLOAT_EQ(three->gains[1], 1.2f);
  EXPECT_FLOAT_EQ(three->gains[11], 1.4f);
  EXPECT_FALSE(three->after_warp);

  // Plane 1 alone: the other planes hold 1.
  const auto green = read_dng_gain_map(opcode_list({plane(1, 1.2f)}), 600, 400);
  ASSERT_TRUE(green);
  // Compared exactly, not approximately: a plane without a map must leave its samples unchanged.
  EXPECT_EQ(green->gains[0], 1.0f);
  EXPECT_FLOAT_EQ(green->gains[1], 1.2f);
  EXPECT_EQ(green->gains[2], 1.0f);

  // One map plane over three image planes, and two map planes over planes 1 and 2.
  GainMapSpec all;
  all.planes = 3;
  const auto spread = read_dng_gain_map(opcode_list({testing::gain_map(all)}), 600, 400);
  ASSERT_TRUE(spread);
  // Point 3 has the default gain 1.6, which is copied to entries 9 to 11, one for each image
  // plane.
  EXPECT_FLOAT_EQ(spread->gains[9], 1.6f);
  EXPECT_FLOAT_EQ(spread->gains[11], 1.6f);
  GainMapSpec pair;
  pair.plane = 1;
  pair.planes = 2;
  pair.map_planes = 2;
  // Two values per point: the first goes to image plane 1, the second to plane 2.
  pair.gains = {1.1f, 1.5f, 1.1f, 1.5f, 1.1f, 1.5f, 1.1f, 1.5f};
  const auto split = read_dng_gain_map(opcode_list({testing::gain_map(pair)}), 600, 400);
  ASSERT_TRUE(split);
  EXPECT_FLOAT_EQ(split->gains[1], 1.1f);
  EXPECT_FLOAT_EQ(split->gains[2], 1.5f);

  // A warp before the run marks the map as applied after it.
  const auto warped = read_dng_gain_map(
      opcode_list({testing::warp({{1, 0.01, 0, 0}}, 0.5, 0.5), plane(0, 1.2f)}), 600, 400);
  ASSERT_TRUE(warped);
  EXPECT_TRUE(warped->after_warp);
}

TEST(DngGainMap, AnythingItCannotRepresentExactlyGivesNoMap) {
  const auto refused = [](const std::vector<std::uint8_t>& list) {
    return !read_dng_gain_map(list, 600, 400).has_value();
  };
  GainMapSpec base;
  // Each change is made to a fresh copy of the base, so a refusal comes from that change alone.
  // The unchanged map is itself usable: ABadTableDropsOnlyItself keeps it.
  const auto with = [&](auto change) {
    GainMapSpec s = base;
    change(s);
    return testing::gain_map(s);
  };
  EXPECT_TRUE(refused(opcode_list({})));
  // Different origins, two maps for one plane, a broken run.
  EXPECT_TRUE(refused(
      opcode_list({with([](auto&) {}), with([](auto& s) { s.plane = 1, s.origin_v = 0.1; })})));
  // Both maps keep the default plane 0, so neither could be chosen over the other.
  EXPECT_TRUE(refused(opcode_list({with([](auto&) {}), with([](auto&) {})})));
  // Planes 0 and 1 could merge if their maps were adjacent; the warp between them splits the run.
  EXPECT_TRUE(refused(opcode_list({with([](auto&) {}), testing::warp({{1, 0.01, 0, 0}}, 0.5, 0.5),
                                   with([](auto& s) { s.plane = 1; })})));
  // Outside the image, a pitch of 2, a gain of 0.1, a gain short, all gains 1.
  EXPECT_TRUE(refused(opcode_list({with([](auto& s) { s.right = 601; })})));
  EXPECT_TRUE(refused(opcode_list({with([](auto& s) { s.row_pitch = 2; })})));
  EXPECT_TRUE(refused(opcode_list({with([](auto& s) { s.gains[2] = 0.1f; })})));
  // Three gains remain where 2 × 2 points of one map plane need four.
  EXPECT_TRUE(refused(opcode_list({with([](auto& s) { s.gains.pop_back(); })})));
  EXPECT_TRUE(refused(opcode_list({with([](auto& s) { s.gains = {1, 1, 1, 1}; })})));
  // A block of 75 bytes.
  auto short_block = with([](auto&) {});
  // The fixed fields take 40 + 32 + 4 = 76 bytes before the first gain, so 75 bytes cut into the
  // map plane count.
  short_block.second.resize(75);
  EXPECT_TRUE(refused(opcode_list({short_block})));
}

TEST(DngPhoneCap, ListedModulesWithTheirSuffixes) {
  struct Case {
    const char* model;
    bool capped;
  };
  for (const Case& c :
       {Case{"iPhone10,3 back telephoto camera", true}, Case{"iPhone8,1 back camera", true},
        Case{"iPad7,4 back camera", true}, Case{"iPhone9,1 back telephoto camera", false},
        Case{"iPhone13,2 back camera", false}, Case{"iPhone8,1 front camera", false},
        Case{"back camera", false}, Case{" back camera", false}}) {
    // Both halves of the name count: iPhone8,1 passes as a back camera but not as a front one, and
    // iPhone13,2 fails with the same suffix that iPhone8,1 passes with. The last two cases have a
    // suffix but no module before it.
    EXPECT_EQ(phone_vignette_cap_applies(c.model), c.capped) << c.model;
  }
}

TEST(DngOpcodeCorrection, VignettesMergeAtTheReferenceCentre) {
  const auto list2 = opcode_list({testing::vignette({0.2, 0, 0, 0, 0}, 0.5, 0.5)});
  const auto list3 = opcode_list({testing::vignette({0.1, 0, 0, 0, 0}, 0.5, 0.5)});
  const auto c = dng_opcode_correction(span(list2), span(list3), known());
  ASSERT_TRUE(c && c->vignetting);
  EXPECT_EQ(c->name, "DNG opcodes");
  EXPECT_TRUE(c->enabled);
  EXPECT_TRUE(c->stored_in_file);
  EXPECT_TRUE(c->vignetting_in_list3);
  // The last entry is the farthest corner, where each gain is 1 + k0; gains of the two lists
  // multiply, 1.2 × 1.1 = 1.32, rather than add to 1.3.
  EXPECT_FLOAT_EQ(c->vignetting->values.back(), 1.2f * 1.1f);

  // 0.6 pixel off the reference centre: discarded with a known size, merged without one.
  const double off = 0.5 + 0.6 / 600.0;
  const auto apart = opcode_list({testing::vignette({0.2, 0, 0, 0, 0}, 0.5, 0.5),
                                  testing::vignette({0.1, 0, 0, 0, 0}, off, 0.5)});
  // The first vignette sets the reference centre, so it is the second one, at 0.501, that is lost
  // and the corner stays at 1.2.
  const auto sized = dng_opcode_correction(span(apart), std::nullopt, known());
  ASSERT_TRUE(sized);
  EXPECT_FLOAT_EQ(sized->vignetting->values.back(), 1.2f);
  EXPECT_FALSE(sized->vignetting_in_list3);
  // Without a size the distance in pixels is unknown; a centre this near the middle is taken as
  // 0.5 (see VignetteRules), so both vignettes share one centre.
  const auto unsized = dng_opcode_correction(span(apart), std::nullopt, DngGeometry{});
  ASSERT_TRUE(unsized);
  EXPECT_FLOAT_EQ(unsized->vignetting->values.back(), 1.2f * 1.1f);

  // A vignette of OpcodeList3 after the warp is ignored; one off the warp's centre too.
  const auto late = opcode_list(
      {testing::warp({{1, 0.01, 0, 0}}, 0.5, 0.5), testing::vignette({0.3, 0, 0, 0, 0}, 0.5, 0.5)});
  const auto warp_only = dng_opcode_correction(std::nullopt, span(late), known());
  ASSERT_TRUE(warp_only);
  EXPECT_FALSE(warp_only->vignetting);
  EXPECT_TRUE(warp_only->distortion);
  // The warp's centre is the reference even though the vignette comes from the earlier list: the
  // result is centred at 0.5, not 0.3.
  const auto elsewhere = opcode_list({testing::vignette({0.3, 0, 0, 0, 0}, 0.3, 0.5)});
  const auto centred = opcode_list({testing::warp({{1, 0.01, 0, 0}}, 0.5, 0.5)});
  const auto kept = dng_opcode_correction(span(elsewhere), span(centred), known());
  ASSERT_TRUE(kept);
  EXPECT_FALSE(kept->vignetting);
  EXPECT_FLOAT_EQ(kept->centre_x, 0.5f);
}

TEST(DngOpcodeCorrection, NothingToCorrectGivesNone) {
  EXPECT_FALSE(dng_opcode_correction(std::nullopt, std::nullopt, known()));
  // The warp itself parses and yields a centre, but with both of its tables dropped there is
  // nothing left to apply, so no correction is returned.
  const auto identity = opcode_list({testing::warp({{1, 0, 0, 0}}, 0.5, 0.5)});
  EXPECT_FALSE(dng_opcode_correction(std::nullopt, span(identity), known()));
}

// One table out of range drops that table alone, with a note; the rest of the correction stays.
TEST(DngOpcodeCorrection, ABadTableDropsOnlyItself) {
  GainMapSpec shading;
  // The corner gain is 1 + 3 + 2 = 6, which is out of range, while the warp in the other list
  // reaches only 1.01.
  const auto strong = opcode_list({testing::vignette({3.0, 2.0, 0, 0, 0}, 0.5, 0.5)});
  const auto list3 = opcode_list({testing::warp({{1, 0.01, 0, 0}}, 0.5, 0.5)});
  std::vector<std::string> notes;
  const auto c = dng_opcode_correction(span(strong), span(list3), known(), &notes);
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->vignetting);
  EXPECT_FALSE(c->vignetting_in_list3);
  EXPECT_TRUE(c->distortion);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0], "The DNG's vignetting table is out of range and was left out");

  // A distortion value above 5 keeps the vignetting and the gain map.
  const auto wild =
      opcode_list({testing::warp({{1, 6.0, 0, 0}}, 0.5, 0.5), testing::gain_map(shading)});
  const auto mild = opcode_list({testing::vignette({0.2, 0, 0, 0, 0}, 0.5, 0.5)});
  // Emptied so that the count and the text checked below belong to the second call alone.
  notes.clear();
  const auto rest = dng_opcode_correction(span(mild), span(wild), known(), &notes);
  ASSERT_TRUE(rest);
  EXPECT_FALSE(rest->distortion);
  EXPECT_TRUE(rest->vignetting);
  EXPECT_TRUE(rest->gain_map);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0], "The DNG's distortion table is out of range and was left out");
}

}  // namespace
}  // namespace trevanoke::raw
