#include "trevanoke/engine/geometry/render_geometry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string_view>
#include <tuple>
#include <vector>

#include "trevanoke/colour/matrix3.h"
#include "trevanoke/engine/geometry/sampler_setup.h"
#include "trevanoke/engine/geometry/sampling_header.h"
#include "trevanoke/model/tests/fake_profile_services.h"

namespace trevanoke::engine {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

Geometry plain(std::uint32_t w, std::uint32_t h) {
  Geometry g;
  g.width = w;
  g.height = h;
  g.out = {w, h};
  g.oriented = {static_cast<float>(w), static_cast<float>(h)};
  return g;
}

DefaultCropFrame full_frame(std::uint32_t w, std::uint32_t h, std::uint32_t turns = 0) {
  DefaultCropFrame f;
  f.size = {w, h};
  f.turns = turns;
  return f;
}

// ---- the geometry itself

TEST(RenderGeometry, NeutralGeometryMapsOutputToPixelCentres) {
  const Geometry g = plain(600, 400);
  const auto first = g.source(0.5f / 600.0f, 0.5f / 400.0f);
  EXPECT_NEAR(first[0], 0.0f, 1e-4f);
  EXPECT_NEAR(first[1], 0.0f, 1e-4f);
  for (const auto& [u, v] : {std::array{0.0f, 0.0f}, std::array{0.25f, 0.75f},
                             std::array{1.0f, 1.0f}, std::array{0.6f, 0.1f}}) {
    const auto p = g.source(u, v);
    EXPECT_NEAR(p[0], u * 600.0f - 0.5f, 1e-3f);
    EXPECT_NEAR(p[1], v * 400.0f - 0.5f, 1e-3f);
  }
  // Neither a homography nor a manual distortion: nothing is ever outside.
  EXPECT_FALSE(g.outside(-100.0f, 5000.0f));
  EXPECT_TRUE(g == plain(600, 400));
}

TEST(RenderGeometry, QuarterTurnsAndFlipsMapFramePositions) {
  struct Case {
    std::uint8_t turns;
    bool flip_x, flip_y;
    std::array<float, 2> expected;
  };
  for (const Case& c : {Case{0, false, false, {0.25f, 0.5f}}, Case{1, false, false, {0.5f, 0.75f}},
                        Case{2, false, false, {0.75f, 0.5f}}, Case{3, false, false, {0.5f, 0.25f}},
                        Case{0, true, false, {0.75f, 0.5f}}, Case{1, true, false, {0.5f, 0.25f}},
                        Case{0, false, true, {0.25f, 0.5f}}}) {
    Geometry g = plain(400, 400);
    g.turns = c.turns;
    g.flip_x = c.flip_x;
    g.flip_y = c.flip_y;
    const auto o = g.orient(0.25f, 0.5f);
    EXPECT_NEAR(o[0], c.expected[0], 1e-6f) << int(c.turns) << c.flip_x << c.flip_y;
    EXPECT_NEAR(o[1], c.expected[1], 1e-6f) << int(c.turns) << c.flip_x << c.flip_y;
    // And back: the output position of the oriented point is the frame position.
    const auto back = g.output_position_from_oriented(o[0], o[1]);
    EXPECT_NEAR(back[0], 0.25f, 1e-6f);
    EXPECT_NEAR(back[1], 0.5f, 1e-6f);
  }
}

TEST(RenderGeometry, RotationZoomAndCropRoundTrip) {
  Geometry g = plain(3000, 2000);
  g.angle = 7.0f * 0.017453292f;
  g.zoom = 1.4f;
  g.crop = {0.1f, 0.2f, 0.8f, 0.9f};
  g.turns = 1;
  g.flip_y = true;
  for (const auto& [u, v] :
       {std::array{0.0f, 0.0f}, std::array{0.3f, 0.8f}, std::array{1.0f, 0.5f}}) {
    const float x = 0.1f + u * 0.7f, y = 0.2f + v * 0.7f;
    const auto o = g.orient(x, y);
    const auto back = g.output_position_from_oriented(o[0], o[1]);
    EXPECT_NEAR(back[0], u, 1e-5f);
    EXPECT_NEAR(back[1], v, 1e-5f);
    // Photo pixels back to the output through the full inverse.
    const auto p = g.source(u, v);
    const auto unit = g.undo_manual_distortion(p[0], p[1]);
    const auto uv = g.output_position_from_oriented(unit[0], unit[1]);
    EXPECT_NEAR(uv[0], u, 1e-4f);
    EXPECT_NEAR(uv[1], v, 1e-4f);
  }
}

TEST(RenderGeometry, HomographyDenominatorsAreGuardedEachWay) {
  // w = h6·ox + h7·oy + h8 = ox − 0.5: 0 at the centre column, negative left of it.
  Geometry g = plain(100, 100);
  g.homography = Homography{1, 0, 0, 0, 1, 0, 1, 0, -0.5f};
  g.inverse = g.homography;
  // At ox = 0.5 the denominator is 0, left of it negative: both divide by 1e-6.
  for (float x : {0.5f, 0.25f}) {
    const auto o = g.orient(x, 0.5f);
    EXPECT_FLOAT_EQ(o[0], x / 1e-6f);
    EXPECT_FLOAT_EQ(o[1], 0.5f / 1e-6f);
  }
  // A NaN denominator also becomes 1e-6 (the NaN stays in the numerator only when it is there).
  g.homography = Homography{1, 0, 0, 0, 1, 0, kNaN, 0, 1};
  const auto nan_row = g.orient(0.5f, 0.5f);
  EXPECT_FLOAT_EQ(nan_row[0], 0.5f / 1e-6f);
  // The inverse keeps a negative denominator of magnitude above 1e-6 ...
  g.homography.reset();
  g.inverse = Homography{1, 0, 0, 0, 1, 0, 0, 0, -2.0f};
  const auto neg = g.output_position_from_oriented(0.5f, 0.5f);
  EXPECT_FLOAT_EQ(neg[0], -0.25f);
  EXPECT_FLOAT_EQ(neg[1], -0.25f);
  // ... and replaces a small one.
  g.inverse = Homography{1, 0, 0, 0, 1, 0, 0, 0, -1e-7f};
  const auto small = g.output_position_from_oriented(0.5f, 0.5f);
  EXPECT_FLOAT_EQ(small[0], 0.5f / 1e-6f);
}

TEST(RenderGeometry, OutsideOnlyUnderPerspectiveOrManualDistortion) {
  Geometry g = plain(1000, 500);
  g.inset = {0.1f, 0.2f, 0.8f, 0.6f};
  EXPECT_FALSE(g.outside(0.0f, 0.0f));
  g.manual = ManualDistortion{0.1f, {0.8f, 0.6f}};
  EXPECT_TRUE(g.outside(98.0f, 200.0f));  // left of 0.1 · 1000 − 0.5
  EXPECT_FALSE(g.outside(99.5f, 99.5f));  // exactly on the edges
  EXPECT_FALSE(g.outside(899.5f, 399.5f));
  EXPECT_TRUE(g.outside(899.6f, 300.0f));
  EXPECT_TRUE(g.outside(500.0f, 399.6f));
}

TEST(RenderGeometry, LandsInPhotoTreatsItsLimitsAsInside) {
  // Frame corner (0, 0) orients exactly to (0, 0); the translation then lands it exactly on the
  // limits.
  Geometry g = plain(100, 100);
  for (const auto& [x, y, inside] :
       {std::tuple{1e-4f, 0.9999f, true}, std::tuple{0.9999f, 1e-4f, true},
        std::tuple{0.0f, 0.5f, false}, std::tuple{0.5f, 1.0f, false}}) {
    g.homography = Homography{1, 0, x, 0, 1, y, 0, 0, 1};
    EXPECT_EQ(g.lands_in_photo(0.0f, 0.0f), inside) << x << " " << y;
  }
  // The manual distortion counts: a pincushion pushes an edge's middle out of the photo, a
  // barrel pulls it in.
  g = plain(100, 100);
  EXPECT_TRUE(g.lands_in_photo(0.01f, 0.5f));
  g.manual = ManualDistortion{0.4f, {0.70710678f, 0.70710678f}};
  EXPECT_FALSE(g.lands_in_photo(0.01f, 0.5f));
  g.manual = ManualDistortion{-0.25f, {0.70710678f, 0.70710678f}};
  EXPECT_TRUE(g.lands_in_photo(0.0f, 0.5f));
}

TEST(ManualDistortion, CentreTurningPointAndRoundTrip) {
  // At the exact centre the gain is 1 + k: the centre itself stays.
  const ManualDistortion barrel{0.3f, {0.8f, 0.6f}};
  const auto c = barrel.source(0.5f, 0.5f);
  EXPECT_FLOAT_EQ(c[0], 0.5f);
  EXPECT_FLOAT_EQ(c[1], 0.5f);
  // Beyond the turning point the curve goes on as a line of slope 1.
  const float t = std::sqrt((1.0f + 0.3f) / (3.0f * 0.3f));
  EXPECT_NEAR(barrel.radial(t + 0.5f) - barrel.radial(t + 0.25f), 0.25f, 1e-6f);
  EXPECT_LT(barrel.radial(t - 0.3f), barrel.radial(t));
  // The inverse returns to the start for either sign, inside and beyond the turning point.
  for (float k : {0.3f, 0.2f, -0.25f, -0.1f}) {
    Geometry g = plain(6000, 4000);
    g.manual = ManualDistortion{k, {0.8320503f, 0.5547002f}};
    for (const auto& [ox, oy] : {std::array{0.5f, 0.5f}, std::array{0.1f, 0.2f},
                                 std::array{0.97f, 0.93f}, std::array{-0.4f, 1.3f}}) {
      const auto d = g.manual->source(ox, oy);
      const float px = d[0] * 6000.0f - 0.5f, py = d[1] * 4000.0f - 0.5f;
      const auto back = g.undo_manual_distortion(px, py);
      EXPECT_NEAR(back[0], ox, 2e-5f) << k << " " << ox;
      EXPECT_NEAR(back[1], oy, 2e-5f) << k << " " << oy;
    }
  }
}

// ---- building it

TEST(BuildGeometry, NeutralRecipeHasNoHomographyAndFullOutput) {
  model::Recipe r;
  const Geometry g = build_geometry(full_frame(6000, 4000), {6000, 4000}, r, 0);
  EXPECT_FALSE(g.homography);
  EXPECT_FALSE(g.inverse);
  EXPECT_FALSE(g.manual);
  EXPECT_EQ(g.out, (std::array<std::uint32_t, 2>{6000, 4000}));
  EXPECT_FLOAT_EQ(g.zoom, 1.0f);
  // Upright corrections that do not apply: mode off, a mode beyond the list, an identity, a
  // zero last entry.
  const Homography tilt{1, 0.1f, 0, 0, 1, 0, 0, 0, 1};
  for (const auto& [mode, list] :
       {std::pair{model::UprightMode::kOff, std::vector<Homography>{colour::kIdentity3, tilt}},
        std::pair{model::UprightMode::kFull, std::vector<Homography>{colour::kIdentity3, tilt}},
        std::pair{model::UprightMode::kAuto,
                  std::vector<Homography>{colour::kIdentity3, colour::kIdentity3}},
        std::pair{model::UprightMode::kAuto,
                  std::vector<Homography>{colour::kIdentity3, {1, 0.1f, 0, 0, 1, 0, 0, 0, 0}}}}) {
    model::Recipe u;
    u.upright.mode = mode;
    u.upright.corrections = list;
    EXPECT_FALSE(build_geometry(full_frame(600, 400), {600, 400}, u, 0).homography)
        << int(mode) << " " << list.size();
  }
  // One that applies is inverted into the homography.
  model::Recipe u;
  u.upright.mode = model::UprightMode::kAuto;
  u.upright.corrections = {colour::kIdentity3, tilt};
  const Geometry ug = build_geometry(full_frame(600, 400), {600, 400}, u, 0);
  ASSERT_TRUE(ug.homography && ug.inverse);
  const Homography back = colour::mat3_mul(*ug.homography, tilt);
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(back[i], colour::kIdentity3[i], 1e-6f) << i;
}

TEST(BuildGeometry, TransformSlidersGiveTheirHomography) {
  // Scale 1.2 alone shows the central 1/1.2 of the photo.
  model::Recipe r;
  r.transform.scale = 1.2f;
  const Geometry g = build_geometry(full_frame(6000, 4000), {6000, 4000}, r, 0);
  ASSERT_TRUE(g.homography && g.inverse);
  const auto corner = g.orient(0.0f, 0.0f);
  EXPECT_NEAR(corner[0], 0.5f - 0.5f / 1.2f, 1e-5f);
  EXPECT_NEAR(corner[1], 0.5f - 0.5f / 1.2f, 1e-5f);
  // Offsets shift by 0.811 · offset whatever the aspect, x one way and y the other.
  for (const auto& size : {std::array<std::uint32_t, 2>{6000, 4000}, {2000, 5000}}) {
    model::Recipe x;
    x.transform.offset_x = 0.3f;
    const Geometry gx = build_geometry(full_frame(size[0], size[1]), size, x, 0);
    ASSERT_TRUE(gx.homography);
    EXPECT_NEAR((*gx.homography)[2], -0.2433f, 1e-5f);
    EXPECT_NEAR((*gx.homography)[5], 0.0f, 1e-6f);
    model::Recipe y;
    y.transform.offset_y = 0.3f;
    const Geometry gy = build_geometry(full_frame(size[0], size[1]), size, y, 0);
    EXPECT_NEAR((*gy.homography)[5], 0.2433f, 1e-5f);
  }
  // The inverse undoes the homography.
  model::Recipe v;
  v.transform.vertical = 0.4f;
  v.transform.rotate = 3.0f;
  const Geometry gv = build_geometry(full_frame(6000, 4000), {6000, 4000}, v, 0);
  const Homography id = colour::mat3_mul(*gv.homography, *gv.inverse);
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(id[i], colour::kIdentity3[i], 1e-5f) << i;
}

TEST(BuildGeometry, ManualDistortionAndItsPanelSwitch) {
  struct Case {
    float value;
    bool panel_off;
    std::optional<float> k;
  };
  for (const Case& c : {Case{0.5f, false, 0.2f}, Case{-0.5f, false, -0.25f},
                        Case{0.5f, true, std::nullopt}, Case{0.0f, false, std::nullopt}}) {
    model::Recipe r;
    r.lens_manual_distortion = c.value;
    if (c.panel_off) r.panels.insert(model::Panel::kLensCorrections);
    const Geometry g = build_geometry(full_frame(6000, 4000), {6000, 4000}, r, 0);
    ASSERT_EQ(g.manual.has_value(), c.k.has_value()) << c.value << c.panel_off;
    if (!c.k) continue;
    EXPECT_FLOAT_EQ(g.manual->k, *c.k);
    EXPECT_NEAR(g.manual->scale[0], 6000.0f / std::hypot(6000.0f, 4000.0f), 1e-6f);
    EXPECT_NEAR(g.manual->scale[1], 4000.0f / std::hypot(6000.0f, 4000.0f), 1e-6f);
  }
}

TEST(BuildGeometry, OrientationCodesAndRotationMakeTheTurns) {
  struct Case {
    std::uint32_t orientation;
    std::uint8_t rotation;
    std::uint8_t turns;
    bool swapped;
  };
  for (const Case& c :
       {Case{6, 1, 2, false}, Case{6, 0, 1, true}, Case{4, 0, 0, false}, Case{3, 0, 2, false},
        Case{5, 0, 3, true}, Case{8, 3, 3, true}, Case{1, 2, 2, false}}) {
    const DefaultCropFrame frame =
        default_crop_frame({6000, 4000}, {0, 0}, {0, 0}, c.orientation, {6000, 4000});
    model::Recipe r;
    r.rotation = c.rotation;
    const Geometry g = build_geometry(frame, {6000, 4000}, r, 0);
    EXPECT_EQ(g.turns, c.turns) << c.orientation << " " << int(c.rotation);
    EXPECT_EQ(g.oriented[0], c.swapped ? 4000.0f : 6000.0f) << c.orientation;
    EXPECT_EQ(g.out, c.swapped ? (std::array<std::uint32_t, 2>{4000, 6000})
                               : (std::array<std::uint32_t, 2>{6000, 4000}));
  }
}

TEST(BuildGeometry, DefaultCropFrameFromTheRawFields) {
  // A crop that fits is placed at its origin; one reaching past the image is centred; a crop
  // larger than the image, or none, is the whole image.
  const DefaultCropFrame placed =
      default_crop_frame({4000, 3000}, {3800, 2800}, {100, 50}, 1, {2000, 1500});
  EXPECT_FLOAT_EQ(placed.inset[0], 0.025f);
  EXPECT_FLOAT_EQ(placed.inset[1], 50.0f / 3000.0f);
  EXPECT_FLOAT_EQ(placed.inset[2], 0.95f);
  EXPECT_FLOAT_EQ(placed.inset[3], 2800.0f / 3000.0f);
  EXPECT_EQ(placed.size, (std::array<std::uint32_t, 2>{2000, 1500}));
  const DefaultCropFrame centred =
      default_crop_frame({4000, 3000}, {3800, 2800}, {300, 0xFFFFFFFFu}, 1, {4000, 3000});
  EXPECT_FLOAT_EQ(centred.inset[0], 0.025f);
  EXPECT_FLOAT_EQ(centred.inset[1], (1.0f - 2800.0f / 3000.0f) / 2.0f);
  const DefaultCropFrame whole = default_crop_frame({4000, 3000}, {5000, 0}, {0, 0}, 1, {1, 1});
  EXPECT_EQ(whole.inset, (std::array<float, 4>{0, 0, 1, 1}));
}

TEST(BuildGeometry, OutputSizeAtALongEdge) {
  model::Recipe r;
  r.crop = {0.1f, 0.1f, 0.9f, 0.9f};
  EXPECT_EQ(build_geometry(full_frame(6000, 4000), {6000, 4000}, r, 2000).out,
            (std::array<std::uint32_t, 2>{2000, 1333}));
  EXPECT_EQ(build_geometry(full_frame(6000, 4000), {6000, 4000}, r, 8000).out,
            (std::array<std::uint32_t, 2>{4800, 3200}));
  // A straightened photo's output is the crop at the zoomed scale; never below 1 × 1.
  model::Recipe s;
  s.straighten = 10.0f;
  const Geometry g = build_geometry(full_frame(6000, 4000), {6000, 4000}, s, 0);
  EXPECT_GT(g.zoom, 1.0f);
  EXPECT_EQ(g.out[0], static_cast<std::uint32_t>(std::round(6000.0f / g.zoom)));
  EXPECT_EQ(build_geometry(full_frame(0, 0), {0, 0}, r, 0).out,
            (std::array<std::uint32_t, 2>{1, 1}));
}

TEST(BuildGeometry, CropOutsideTheFrameIsFittedToTheRotation) {
  struct Case {
    float straighten;
    std::array<float, 4> crop, expected;
  };
  for (const Case& c : {
           // Within 0..1: kept as it is.
           Case{0.0f, {0.1f, 0.2f, 0.3f, 0.4f}, {0.1f, 0.2f, 0.3f, 0.4f}},
           // Beyond the frame but covered by the straightened, zoomed photo: kept.
           Case{10.0f, {-0.02f, 0.1f, 0.9f, 0.9f}, {-0.02f, 0.1f, 0.9f, 0.9f}},
           // Not covered: clamped to the frame.
           Case{0.0f, {-0.1f, 0.2f, 0.8f, 1.2f}, {0.0f, 0.2f, 0.8f, 1.0f}},
           // Clamped narrower than 0.01: the whole frame.
           Case{0.0f, {0.5f, 0.2f, 0.505f, 1.3f}, {0.0f, 0.0f, 1.0f, 1.0f}},
       }) {
    model::Recipe r;
    r.straighten = c.straighten;
    r.crop = c.crop;
    EXPECT_EQ(build_geometry(full_frame(3000, 2000), {3000, 2000}, r, 0).crop, c.expected)
        << c.crop[0] << " " << c.crop[2];
  }
}

TEST(BuildGeometry, ConstrainedCropShrinksToTheCorrectedPhotoAndIsRemembered) {
  model::Recipe r;
  r.transform.vertical = 0.3f;
  r.constrain_crop = true;
  const Geometry g = build_geometry(full_frame(6000, 4000), {6000, 4000}, r, 2000);
  EXPECT_NEAR(g.crop[0], 0.0409f, 1e-3f);
  EXPECT_NEAR(g.crop[1], 0.0817f, 1e-3f);
  EXPECT_NEAR(g.crop[2], 0.9591f, 1e-3f);
  EXPECT_NEAR(g.crop[3], 0.9999f, 1e-3f);
  EXPECT_NEAR(g.crop[2] - g.crop[0], 0.918f, 1e-3f);
  EXPECT_NEAR(g.crop[3] - g.crop[1], 0.918f, 1e-3f);
  EXPECT_EQ(g.out, (std::array<std::uint32_t, 2>{2000, 1333}));
  // Every corner of the fitted crop lies in the corrected photo.
  for (const auto& [x, y] : {std::array{g.crop[0], g.crop[1]}, std::array{g.crop[2], g.crop[1]},
                             std::array{g.crop[0], g.crop[3]}, std::array{g.crop[2], g.crop[3]}}) {
    EXPECT_TRUE(g.lands_in_photo(x, y)) << x << " " << y;
  }
  // The same edit again on this thread gives the same crop (from the memo).
  EXPECT_EQ(build_geometry(full_frame(6000, 4000), {6000, 4000}, r, 2000).crop, g.crop);
  // Without the constraint the crop stays whole.
  r.constrain_crop = false;
  EXPECT_EQ(build_geometry(full_frame(6000, 4000), {6000, 4000}, r, 2000).crop,
            (std::array<float, 4>{0, 0, 1, 1}));
}

TEST(BuildGeometry, ConstrainedCropUnderManualDistortionChecksItsEdges) {
  model::Recipe r;
  r.lens_manual_distortion = 1.0f;  // pincushion: k = 0.4 pushes the edges' middles out
  r.constrain_crop = true;
  const Geometry g = build_geometry(full_frame(3000, 2000), {3000, 2000}, r, 0);
  ASSERT_TRUE(g.manual);
  EXPECT_LT(g.crop[2] - g.crop[0], 1.0f);
  for (int i = 0; i <= 32; ++i) {
    const float f = static_cast<float>(i) / 32.0f;
    const float x = g.crop[0] + (g.crop[2] - g.crop[0]) * f;
    const float y = g.crop[1] + (g.crop[3] - g.crop[1]) * f;
    EXPECT_TRUE(g.lands_in_photo(x, g.crop[1]) && g.lands_in_photo(x, g.crop[3]) &&
                g.lands_in_photo(g.crop[0], y) && g.lands_in_photo(g.crop[2], y))
        << i;
  }
}

TEST(CropSearch, BoxesThatCannotFitGiveNothing) {
  CropSearch s;
  s.geometry = plain(100, 100);
  s.box = {0.001f, 0.5f};  // its shorter side would need a scale above 1
  EXPECT_FALSE(largest_fitting_crop(s));
  // A geometry that lands nowhere in the photo.
  s.box = {0.5f, 0.5f};
  s.geometry.homography = Homography{1, 0, 5, 0, 1, 5, 0, 0, 1};
  EXPECT_FALSE(largest_fitting_crop(s));
  EXPECT_FALSE(crop_box_fits(s, 1.0f, {0.5f, 0.5f}));
}

TEST(OutputSizeForView, FullSizeAndScaledToTheLongEdge) {
  model::PhotoDetails photo;
  photo.full_size = {6000, 4000};
  photo.image_size = {3000, 2000};
  photo.orientation = 6;
  const model::testing::FakeProfileServices profiles;
  model::Recipe r;
  using Size = std::array<std::uint32_t, 2>;
  // The image size is the frame; orientation 6 turns it upright.
  for (std::uint32_t edge : {0u, 3000u, 5000u}) {
    EXPECT_EQ(output_size_for_view(photo, r, edge, profiles), (Size{2000, 3000})) << edge;
  }
  EXPECT_EQ(output_size_for_view(photo, r, 1000, profiles), (Size{667, 1000}));
  EXPECT_EQ(output_size_for_view(photo, r, 1, profiles), (Size{1, 1}));
  // The recipe's validation error passes through.
  r.crop = {0.5f, 0.0f, 0.4f, 1.0f};
  const auto bad = output_size_for_view(photo, r, 0, profiles);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, model::kBadCrop);
}

TEST(EffectiveCropRect, TheRecipeCropOrTheFittedOne) {
  model::PhotoDetails photo;
  photo.full_size = {6000, 4000};
  photo.image_size = {6000, 4000};
  model::Recipe r;
  r.crop = {0.1f, 0.2f, 0.7f, 0.9f};
  EXPECT_EQ(effective_crop_rect(r, photo), r.crop);
  r.crop = {0, 0, 1, 1};
  r.constrain_crop = true;
  r.transform.vertical = 0.3f;
  const auto fitted = effective_crop_rect(r, photo);
  EXPECT_NEAR(fitted[0], 0.0409f, 1e-3f);
  EXPECT_NEAR(fitted[3], 0.9999f, 1e-3f);
  // With the Transform panel switched off the effective recipe has no transform to fit to.
  r.panels.insert(model::Panel::kTransform);
  EXPECT_EQ(effective_crop_rect(r, photo), (std::array<float, 4>{0, 0, 1, 1}));
}

TEST(RenderGeometry, GpuHeaderSlotsCarryTheFields) {
  Geometry g = plain(600, 400);
  g.out = {300, 200};
  g.angle = 0.1f;
  g.turns = 3;
  g.flip_y = true;
  g.inset = {0.1f, 0.2f, 0.8f, 0.6f};
  g.homography = Homography{1, 2, 3, 4, 5, 6, 7, 8, 9};
  g.manual = ManualDistortion{0.2f, {0.8f, 0.6f}};
  std::vector<float> header(sampling::kHeaderLen, -7.0f);
  write_geometry_header(g, header);
  const auto at = [&](std::string_view name) {
    for (const auto& r : sampling::HEADER) {
      if (r.name == name)
        return std::vector<float>(header.begin() + r.first, header.begin() + r.end);
    }
    return std::vector<float>{};
  };
  EXPECT_EQ(at("WIDTH"), std::vector<float>{600});
  EXPECT_EQ(at("OUT"), (std::vector<float>{300, 200}));
  EXPECT_EQ(at("SIN"), std::vector<float>{std::sin(0.1f)});
  EXPECT_EQ(at("COS"), std::vector<float>{std::cos(0.1f)});
  EXPECT_EQ(at("TURNS"), std::vector<float>{3});
  EXPECT_EQ(at("FLIP"), (std::vector<float>{0, 1}));
  EXPECT_EQ(at("INSET"), (std::vector<float>{0.1f, 0.2f, 0.8f, 0.6f}));
  EXPECT_EQ(at("TRANSFORM"), std::vector<float>{1});
  EXPECT_EQ(at("HOMOGRAPHY"), (std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(at("MANUAL"), (std::vector<float>{0.2f, 0.8f, 0.6f}));
  EXPECT_EQ(at("REGION"), (std::vector<float>{-7, -7, -7, -7}));  // not the geometry's
  EXPECT_EQ(at("LENS"), std::vector<float>{-7});
  g.homography.reset();
  g.manual.reset();
  write_geometry_header(g, header);
  EXPECT_EQ(at("TRANSFORM"), std::vector<float>{0});
  EXPECT_EQ(at("MANUAL")[0], 0.0f);
}

TEST(CopyGeometry, CopyPixelsMapBackToTheirOutputPositions) {
  // A copy of 300 × 200 pixels of a photo's default crop, turned once, with a Transform and a
  // manual distortion; a lens model with a distortion table on top.
  model::Recipe r;
  r.transform.vertical = 0.2f;
  r.lens_manual_distortion = 0.3f;
  r.crop = {0.1f, 0.1f, 0.9f, 0.8f};
  const CopyFrame frame{0.05f, 0.0f, 0.9f, 1.0f, 1};
  const auto geometry = copy_geometry_for(frame, 300, 200, r);
  EXPECT_EQ(geometry.output_size()[0], 160u);  // the crop's 0.8 of the turned 200 wide
  LensModel lens;
  lens.cx = 150;
  lens.cy = 100;
  lens.radius_unit = std::hypot(300.0f, 200.0f) / 2.0f;
  lens.fill = 0.98f;
  auto correction = std::make_shared<model::LensCorrection>();
  correction->distortion = model::RadialTable{{0.0f, 1.0f, 2.0f}, {1.0f, 1.03f, 1.1f}};
  lens.correction = correction;
  for (const auto& [u, v] :
       {std::array{0.5f, 0.5f}, std::array{0.1f, 0.9f}, std::array{0.95f, 0.05f}}) {
    const auto p = geometry.source(u, v);
    const auto back = geometry.output_position(p[0], p[1], nullptr);
    EXPECT_NEAR(back[0], u, 1e-4f);
    EXPECT_NEAR(back[1], v, 1e-4f);
    // Through the lens map: the forward (green) map of the copy pixel, then back.
    const float dx = (p[0] + 0.5f - lens.cx) * lens.fill, dy = (p[1] + 0.5f - lens.cy) * lens.fill;
    const float g = lens.scales(std::hypot(dx, dy) / lens.radius_unit)[1];
    const auto lensed =
        geometry.output_position(lens.cx + dx * g - 0.5f, lens.cy + dy * g - 0.5f, &lens);
    EXPECT_NEAR(lensed[0], u, 1e-4f);
    EXPECT_NEAR(lensed[1], v, 1e-4f);
  }
}

}  // namespace
}  // namespace trevanoke::engine
