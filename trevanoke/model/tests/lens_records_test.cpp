/*
 * Checks the records that hold lens corrections: the limits on radial tables and gain maps, the
 * lookup between table points, and the lensfun types with their names and equality. Tables come
 * either from radial_table_new, which refuses bad input, or from plain braces, which skip its
 * checks and so let bad data reach the validators and the lookup. The rejection tests start from a
 * valid record and spoil it, so a change to a limit shows up in the case that covers it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "trevanoke/model/lens_correction.h"
#include "trevanoke/model/lensfun_records.h"

namespace trevanoke::model {
namespace {

TEST(RadialTable, Construction) {
  EXPECT_TRUE(radial_table_new({0, 1}, {1, 2}).has_value());
  // A table needs at least two points; the next case shows that 257 are too many.
  EXPECT_FALSE(radial_table_new({0}, {1}).has_value());
  EXPECT_FALSE(
      radial_table_new(std::vector<float>(257, 0), std::vector<float>(257, 1)).has_value());
  EXPECT_FALSE(radial_table_new({0, 0.5f, 1}, {1, 1}).has_value());
  // Radii must rise strictly: a repeated radius would leave a zero-width step to interpolate
  // across.
  EXPECT_FALSE(radial_table_new({0, 0.5f, 0.5f}, {1, 1, 1}).has_value());
  EXPECT_FALSE(radial_table_new({-0.1f, 1}, {1, 1}).has_value());
  EXPECT_FALSE(radial_table_new({0, 1}, {0.19f, 1}).has_value());
  EXPECT_FALSE(radial_table_new({0, 1}, {1, 5.1f}).has_value());
  EXPECT_FALSE(radial_table_new({0, NAN}, {1, 1}).has_value());
  // Both ends of the value range, 0.2 and 5, are allowed; 0.19 and 5.1 above are not.
  EXPECT_TRUE(radial_table_new({0, 1}, {0.2f, 5}).has_value());
}

TEST(RadialTable, Value) {
  const RadialTable t = *radial_table_new({0, 1}, {1, 2});
  // Radii outside the table take the nearest end value, so -1 reads 1 and 7 reads 2.
  EXPECT_EQ(radial_table_value(t, -1), 1.0f);
  EXPECT_EQ(radial_table_value(t, 0.5f), 1.5f);
  EXPECT_EQ(radial_table_value(t, 1), 2.0f);
  EXPECT_EQ(radial_table_value(t, 7), 2.0f);
  // NaN fails every ordered comparison, so it needs a defined result: the first value.
  EXPECT_EQ(radial_table_value(t, NAN), 1.0f);
  const RadialTable three = *radial_table_new({0, 0.5f, 1}, {1, 3, 2});
  EXPECT_EQ(radial_table_value(three, 0.5f), 3.0f);
  // Halfway between the points (0.5, 3) and (1, 2), hence 2.5.
  EXPECT_EQ(radial_table_value(three, 0.75f), 2.5f);
  // Tables built without the checks never read past their lists.
  EXPECT_EQ(radial_table_value(RadialTable{}, 0.5f), 1.0f);
  // Radius 1.5 falls between the second and third radii, but there is one value, and that value is
  // returned.
  EXPECT_EQ(radial_table_value(RadialTable{{0, 1, 2}, {4}}, 1.5f), 4.0f);
}

// The smallest valid start for the cases below: 2 x 2 points in 3 planes need 12 gains, all
// neutral. The area bounds and origin keep their defaults.
GainMapGrid grid() {
  GainMapGrid g;
  g.points_v = 2;
  g.points_h = 2;
  g.planes = 3;
  g.spacing_v = 1;
  g.spacing_h = 1;
  g.gains.assign(12, 1.0f);
  return g;
}

TEST(GainMap, Validation) {
  EXPECT_TRUE(validate_gain_map(grid()));
  GainMapGrid g = grid();
  g.planes = 2;
  // Resized to 2 x 2 x 2 so that the gain count agrees and the plane count alone is wrong.
  g.gains.assign(8, 1.0f);
  EXPECT_FALSE(validate_gain_map(g));
  g = grid();
  g.points_v = 257;
  EXPECT_FALSE(validate_gain_map(g));
  g = grid();
  g.spacing_h = 0;
  EXPECT_FALSE(validate_gain_map(g));
  g = grid();
  g.spacing_v = -1;
  EXPECT_FALSE(validate_gain_map(g));
  g = grid();
  g.origin_v = std::numeric_limits<float>::infinity();
  EXPECT_FALSE(validate_gain_map(g));
  g = grid();
  g.gains[5] = 8.01f;
  EXPECT_FALSE(validate_gain_map(g));
  g = grid();
  // Equal bounds leave an area of no height.
  g.bottom = g.top;
  EXPECT_FALSE(validate_gain_map(g));
  g = grid();
  // Leaves 11 gains where the grid calls for 12.
  g.gains.pop_back();
  EXPECT_FALSE(validate_gain_map(g));
  g = grid();
  g.planes = 1;
  // One plane is allowed as well as three, with 4 gains to match; 0.2 is an accepted gain.
  g.gains.assign(4, 0.2f);
  EXPECT_TRUE(validate_gain_map(g));
}

TEST(FileOptics, Validation) {
  const RadialTable good{{0.0f, 0.5f, 1.0f}, {1.0f, 1.1f, 1.3f}};
  LensCorrection c;
  c.vignetting = good;
  c.distortion = good;
  EXPECT_TRUE(validate_file_optics(c));
  // Returns true when the changed copy is refused; c itself is never altered.
  auto fails = [&](auto change) {
    LensCorrection x = c;
    change(x);
    return !validate_file_optics(x);
  };
  EXPECT_TRUE(fails([](LensCorrection& x) { x.distortion = RadialTable{{0.0f}, {1.0f}}; }));
  EXPECT_TRUE(fails([](LensCorrection& x) {
    RadialTable t;
    for (int i = 0; i < 257; ++i) t.radii.push_back(float(i)), t.values.push_back(1.0f);
    x.vignetting = t;
  }));
  EXPECT_TRUE(fails([](LensCorrection& x) {
    // The repeated radius 0.5 breaks the strict rise, though the values are neutral.
    x.distortion = RadialTable{{0.0f, 0.5f, 0.5f}, {1, 1, 1}};
  }));
  EXPECT_TRUE(fails([](LensCorrection& x) {
    x.distortion = RadialTable{{0.0f, 1.0f}, {1.0f, 0.1f}};
  }));
  EXPECT_TRUE(fails([](LensCorrection& x) {
    x.distortion = RadialTable{{0.0f, 1.0f}, {6.0f, 1.0f}};
  }));
  EXPECT_TRUE(fails([](LensCorrection& x) {
    x.distortion = RadialTable{{-0.1f, 1.0f}, {1.0f, 1.0f}};
  }));
  // Two radii with a single value: the lists must have equal length.
  EXPECT_TRUE(fails([](LensCorrection& x) { x.distortion = RadialTable{{0.0f, 1.0f}, {1.0f}}; }));
  EXPECT_TRUE(fails([](LensCorrection& x) { x.centre_x = 1.5f; }));
  EXPECT_TRUE(fails([](LensCorrection& x) { x.centre_y = NAN; }));
  EXPECT_TRUE(fails([&](LensCorrection& x) { x.ca_red = good; }));  // without ca_blue
  // The same table is accepted once both colours have it, so the refusal above comes from the
  // missing partner.
  EXPECT_FALSE(fails([&](LensCorrection& x) { x.ca_red = good, x.ca_blue = good; }));
  // A blue table without its red partner is half a pair, not a correction.
  EXPECT_TRUE(fails([&](LensCorrection& x) { x.ca_blue = good; }));
  EXPECT_TRUE(fails([](LensCorrection& x) { x.gain_map = GainMapGrid{}; }));
}

TEST(FileOptics, ARecordWithoutTablesCorrectsNothing) {
  LensCorrection c{.name = "Sony built-in"};
  EXPECT_FALSE(c.has_correction_part());
  // Presence alone counts here: empty tables and an empty gain map make has_correction_part true,
  // although validation would refuse them. The unary plus turns each lambda into a plain function
  // pointer, giving the list a single element type.
  for (auto set : {+[](LensCorrection& x) { x.vignetting = RadialTable{}; },
                   +[](LensCorrection& x) { x.distortion = RadialTable{}; },
                   +[](LensCorrection& x) { x.ca_blue = RadialTable{}; },
                   +[](LensCorrection& x) { x.gain_map = GainMapGrid{}; }}) {
    LensCorrection x = c;
    set(x);
    EXPECT_TRUE(x.has_correction_part());
  }
}

TEST(LensfunRecords, ProjectionWordsAndNames) {
  EXPECT_EQ(lens_type_from_word("fisheye_thoby"), LensType(LensProjection::kFisheyeThoby));
  EXPECT_EQ(lens_type_from_word("rectilinear"), LensType(LensProjection::kRectilinear));
  // A word outside the known projections is kept as text rather than dropped.
  EXPECT_EQ(lens_type_from_word("cylindrical"), LensType(std::string("cylindrical")));
  EXPECT_EQ(lens_type_word(LensType(LensProjection::kEquisolid)), "equisolid");
  LensfunChoice c;
  c.lens.model = "EF 50mm";
  // The label is still empty, so the model name stands in; once set, the label wins.
  EXPECT_EQ(c.display_name(), "EF 50mm");
  c.label = "Canon EF 50mm f/1.8";
  EXPECT_EQ(c.display_name(), "Canon EF 50mm f/1.8");
  // Calibrations compare by content; a choice may carry one with no rows.
  LensfunChoice a = c, b = c;
  a.calibration = std::make_shared<const LensfunCalibration>();
  b.calibration = std::make_shared<const LensfunCalibration>();
  // The two pointers differ but their contents match, so equality must look through the pointer.
  EXPECT_EQ(a, b);
  b.calibration = nullptr;
  // No calibration at all is different from a calibration without rows.
  EXPECT_NE(a, b);
  LensfunCamera camera;
  camera.per_aspect = true;
  // Setting per_aspect does not fill in an aspect; the two are separate.
  EXPECT_FALSE(camera.aspect.has_value());
}

}  // namespace
}  // namespace trevanoke::model
