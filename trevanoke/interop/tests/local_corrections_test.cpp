// Local corrections: brush, gradient and range masks, retouch areas and circles and red eyes
// from their structured values, the same orientation mapping as crops for every EXIF code, and
// the real brush sidecars of Lightroom.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "trevanoke/interop/crs_apply.h"
#include "trevanoke/interop/lightroom_text.h"
#include "trevanoke/interop/local_corrections.h"
#include "trevanoke/model/tests/fake_profile_services.h"

namespace trevanoke::interop {
namespace {

namespace fs = std::filesystem;

// Structured values written as Lightroom table text, the same tree the XMP reader builds.
std::map<std::string, CrsValue, std::less<>> values(
    std::initializer_list<std::pair<const char*, const char*>> entries) {
  std::map<std::string, CrsValue, std::less<>> out;
  for (const auto& [key, text] : entries) {
    // Each text must parse, as the result is dereferenced below. The message is built only on
    // failure, so error() is not called on a good value.
    auto v = parse_lightroom_table_text(text);
    EXPECT_TRUE(v) << text << ": " << v.error().message;
    out[key] = *v;
  }
  return out;
}

// The defaults give EXIF orientation 1, which neither turns nor mirrors, and equal aspect factors,
// so stored positions come out unchanged unless a test asks for more.
LocalFrame frame(std::uint32_t orientation = 1, float ax = 1, float ay = 1) {
  return LocalFrame{model::exif_orientation(orientation), ax, ay};
}

TEST(LocalMasks, BrushesGradientsAndRanges) {
  // Several values lie outside their range on purpose, to show where the import limits, wraps or
  // cuts them instead of refusing the correction.
  const auto imported = import_local_corrections(
      values(
          {{"PaintBasedCorrections",
            "{ { CorrectionName = 'Sky', CorrectionAmount = 3, LocalExposure2012 = 0.5, "
            "LocalHue = -1.5, LocalToningHue = -90, CorrectionMasks = { "
            "{ What = 'Mask/Paint', Radius = 0.05, MaskValue = 0, "
            "Dabs = { 'd 0.1 0.1', 'r 0.054', 'd 0.2 0.2', 'r 0.06', 'd 0.3 0.3' } }, "
            "{ What = 'Mask/Paint', Radius = 0.05, Dabs = { 'd 0.5 0.5' } }, "
            "{ What = 'Mask/Gradient', FullX = 0.1, FullY = 0.2, ZeroX = 0.3, ZeroY = 0.4 }, "
            "{ What = 'Mask/CircularGradient', Top = 0.2, Left = 0.1, Bottom = 0.6, Right = 0.5, "
            "Angle = -200, Midpoint = 50, Roundness = 0 }, "
            "{ What = 'Mask/RangeMask', MaskBlendMode = 2.9, CorrectionRangeMask = { Type = 2, "
            "LumRange = '0 0.9 0.5 1' } }, { What = 'Mask/Paint', MaskActive = false } } } }"}}),
      frame());
  // front() is evaluated only when the check fails, and then the list has at least one message.
  EXPECT_TRUE(imported.messages.empty()) << imported.messages.front();
  ASSERT_TRUE(imported.masks);
  ASSERT_EQ(imported.masks->size(), 1u);
  const model::MaskGroup& g = imported.masks->front();
  EXPECT_EQ(g.name, "Sky");
  // The stored amount 3 is limited to 2.
  EXPECT_EQ(g.amount, 2.0f);
  // Local exposure is scaled by four: the stored 0.5 becomes 2.0.
  EXPECT_EQ(g.adjust.exposure, 2.0f);
  // The stored hue runs from -1 to 1 for half a turn each way. -1.5 stops at -180; wrapping would
  // have given 90.
  EXPECT_EQ(g.adjust.hue, -180.0f);
  // The toning hue does wrap: -90 degrees is 270, and 270 / 360 is 0.75.
  EXPECT_EQ(g.adjust.color[0], 0.75f);
  // The last paint mask has MaskActive = false and adds nothing. The order of the rest is brush,
  // gradient, radial, range, and the indexes below rely on it.
  ASSERT_EQ(g.components.size(), 4u);  // the two paint masks share one brush component
  const auto& brush = std::get<model::MaskShape::Brush>(g.components[0].shape.value);
  // The change is measured against the latest radius: 0.054 is 8% above 0.05, and 0.06 is 11%
  // above 0.054.
  ASSERT_EQ(brush.strokes.size(), 3u);  // 8% keeps the stroke, 11% starts one; the second mask
  // The new stroke begins with the last dab of the stroke before it, (0.2, 0.2), and only then
  // takes its own dab at 0.3, so the painted path has no gap where the radius changes.
  EXPECT_EQ(brush.strokes[1].points[0], (model::MaskPoint{0.2f, 0.2f}));
  // MaskValue = 0 marks a stroke that removes from the mask. The density is still full, as the
  // mask names none.
  EXPECT_TRUE(brush.strokes[0].erase);
  EXPECT_EQ(brush.strokes[0].density, 1.0f);
  const auto& radial = std::get<model::MaskShape::Radial>(g.components[2].shape.value);
  EXPECT_EQ(radial.angle, -160.0f);
  EXPECT_EQ(radial.feather, 0.5f);
  // The blend mode 2.9 is cut to 2, which means intersect. Rounding would make it 3, a mode that
  // is refused as unknown in the next test.
  EXPECT_EQ(g.components[3].op, model::MaskOp::kIntersect);
  // The two middle numbers of LumRange are the full-strength limits. Here they are reversed, 0.9
  // and then 0.5, so the upper one is raised to 0.9 and the range stays in order.
  const auto& range = std::get<model::MaskShape::LuminanceRange>(g.components[3].shape.value);
  EXPECT_EQ(range.low, 0.9f);
  EXPECT_EQ(range.high, 0.9f);
}

TEST(LocalMasks, UnsupportedCorrectionsAreSkippedWithAMessage) {
  const auto imported = import_local_corrections(
      values({{"GradientBasedCorrections",
               "{ { CorrectionName = 'A', LocalMoire = 0.2, CorrectionMasks = { { What = "
               "'Mask/Gradient', FullX = 0, FullY = 0, ZeroX = 1, ZeroY = 1 } } }, "
               "{ CorrectionMasks = { { What = 'Mask/Image', MaskSubType = 2 } } }, "
               "{ CorrectionName = 'C', CorrectionMasks = { { What = 'Mask/Gradient', FullX = 0 } "
               "} }, "
               "{ CorrectionName = 'D', CorrectionMasks = { { MaskBlendMode = 3, What = "
               "'Mask/Paint' } } }, "
               "{ CorrectionName = 'E', MainCurve = { '0, 0', '128, 140', '255, 255' }, "
               "CorrectionMasks = { { What = 'Mask/Gradient', FullX = 0, FullY = 0, ZeroX = 1, "
               "ZeroY = 1 } } }, "
               "{ CorrectionName = 'F', CorrectionMasks = { { What = 'Mask/CircularGradient', Top "
               "= 0, "
               "Left = 0, Bottom = 1, Right = 1, Midpoint = 49 } } } }"}}),
      frame());
  const std::vector<std::string> want = {
      "A: LocalMoire is not supported",
      "A mask: Select Sky masks need AI (not supported)",
      "C: No FullY",
      "D: unknown mask blend mode 3",
      "E: local tone curves are not supported",
      "F: radial Roundness and Midpoint other than the defaults are not supported"};
  // The messages come in the order of the corrections, one for each.
  EXPECT_EQ(imported.messages, want);
  // The optional is set but the list is empty: masks were present in the source, so the result
  // replaces the old ones with none.
  ASSERT_TRUE(imported.masks);
  EXPECT_TRUE(imported.masks->empty());
  // A non-list with content still clears the masks; nothing at all leaves them.
  EXPECT_TRUE(import_local_corrections(values({{"PaintBasedCorrections", "'x'"}}), frame()).masks);
  EXPECT_FALSE(import_local_corrections({}, frame()).masks);
}

TEST(LocalRetouch, AreasCirclesAndRedEyes) {
  // Orientation 6 is a quarter turn that maps a stored (x, y) to (1 - y, x), and the unequal
  // aspect factors show which axis a radius is scaled by.
  const auto imported = import_local_corrections(
      values(
          {{"RetouchAreas",
            "{ { SpotType = 'heal', SourceX = 0.4, OffsetY = 0.3, Feather = 50, Opacity = 1.5, "
            "Masks = { { What = 'Mask/Circle', X = 0.2, Y = 0.3, SizeX = 0.05 } } }, "
            "{ SpotType = 'Heal', SourceX = 0, OffsetY = 0 }, "
            "{ SourceX = 0, OffsetY = 0, Masks = { { What = 'Mask/Brush' } } }, "
            "{ SpotType = 'clone', SourceX = 0.5, OffsetY = 0.5, Masks = { { What = "
            "'Mask/Paint', Radius = 0.02, Dabs = { 'd 0.1 0.1', 'r 0.05', 'd 0.2 0.2' } } } } }"},
           {"RetouchInfo", "{ { centerX = 0.5, centerY = 0.5, radius = 0.1 } }"},
           {"RedEyeInfo",
            "{ 'x=0.5, y=0.4, width=0.02, height=0.01', 'x=0.5, y=0.4, width=0.02, "
            "height=0.01, alpha=1', { pupil = { ellipse = { centerX = 0.3, centerY = 0.3, "
            "sizeX = 0.02, sizeY = 0.02, alpha = 0.97 } }, adaptivePupilColor = 'True', "
            "showPetEyeHighlight = 'True' }, { pupilSize = 0.2 } }"}}),
      frame(6, 1.0f, 2.0f / 3.0f));
  // Entries are counted from 1 in the source list, including those that are skipped, so the
  // numbers still point at the right entry. The spot type is case-sensitive: 'heal' is imported
  // and 'Heal' is refused. The second red eye differs from the first only by alpha=1.
  const std::vector<std::string> want = {"Spot 2: Heal spots need AI (not supported)",
                                         "Spot 3: Unsupported spot shape Mask/Brush",
                                         "Red eye 2: Invalid red eye shape", "Red eye 4: No x"};
  EXPECT_EQ(imported.messages, want);
  ASSERT_TRUE(imported.retouch);
  ASSERT_EQ(imported.retouch->size(), 2u);  // the areas win over the circles
  const model::RetouchOp& spot = (*imported.retouch)[0];
  // The stored centre (0.2, 0.3) becomes (1 - 0.3, 0.2).
  EXPECT_EQ(std::get<model::RetouchSpot>(spot.shape.value).center, (model::MaskPoint{0.7f, 0.2f}));
  // SourceX and OffsetY are together the position of the source, not a distance. (0.4, 0.3) is
  // displayed at (0.7, 0.4), and less the centre (0.7, 0.2) that leaves (0, 0.2).
  EXPECT_NEAR(spot.offset[0], 0.0f, 1e-6f);
  EXPECT_NEAR(spot.offset[1], 0.2f, 1e-6f);
  // Feather is stored in percent, so 50 is 0.5, while opacity is a fraction and its 1.5 is limited
  // to 1.
  EXPECT_EQ(spot.feather, 0.5f);
  EXPECT_EQ(spot.opacity, 1.0f);
  const auto& painted = std::get<model::RetouchBrush>((*imported.retouch)[1].shape.value);
  // Two dabs give three points because the radius change starts a second stroke, which repeats the
  // dab at (0.1, 0.1).
  EXPECT_EQ(painted.points.size(), 3u);  // both strokes as one path
  // A retouch path has a single radius; it is the 0.05 set between the dabs, not the 0.02 it began
  // with.
  EXPECT_EQ(painted.radius, 0.05f);
  ASSERT_TRUE(imported.red_eye);
  ASSERT_EQ(imported.red_eye->size(), 2u);
  // The stored width is 0.02 and the height 0.01. After the turn the height comes first, scaled by
  // the aspect factor 2/3, and the width second, scaled by 1.
  const model::RedEyeOp& eye = (*imported.red_eye)[0];
  // A quarter turn exchanges the radii.
  EXPECT_EQ(eye.radius, (std::array<float, 2>{0.01f * (2.0f / 3.0f), 0.02f}));
  // An alpha of 0.97 is limited to 0.95, and the quarter turn reverses its sign.
  EXPECT_EQ((*imported.red_eye)[1].correlation, -0.95f);
  EXPECT_TRUE((*imported.red_eye)[1].kind.is_pet());
}

// One mapping for crops, masks and spots, for every EXIF orientation: a spot and a gradient
// at a stored position land where the crop rectangle's mapping puts that position.
TEST(LocalFrames, EveryExifOrientationMatchesTheCropMapping) {
  for (std::uint32_t code = 1; code <= 8; ++code) {
    const LocalFrame f = frame(code);
    // The spot and the gradient use the same two stored points, so one pair of expected positions
    // serves for both. The coordinates are exact binary fractions, which allows comparison without
    // a tolerance.
    const auto imported = import_local_corrections(
        values({{"RetouchInfo",
                 "{ { centerX = 0.25, centerY = 0.125, sourceX = 0.5, sourceY = 0.625, radius = "
                 "0.05 } }"},
                {"GradientBasedCorrections",
                 "{ { CorrectionMasks = { { What = 'Mask/Gradient', FullX = 0.25, FullY = 0.125, "
                 "ZeroX = 0.5, ZeroY = 0.625 } } } }"}}),
        f);
    ASSERT_TRUE(imported.messages.empty()) << code << ": " << imported.messages.front();
    const CropRect shown =
        crop_rect_stored_to_displayed({0.25f, 0.125f, 0.5f, 0.625f}, f.orientation);
    const model::MaskPoint a = stored_to_displayed({0.25f, 0.125f}, f.orientation);
    const model::MaskPoint b = stored_to_displayed({0.5f, 0.625f}, f.orientation);
    // A turn or mirror can change which of the two points is the left or upper one, so the crop
    // edge is compared with the smaller coordinate. For code 6, a is (0.875, 0.25) and b is
    // (0.375, 0.5), which puts the corner at (0.375, 0.25).
    EXPECT_EQ(std::min(a[0], b[0]), shown[0]) << code;
    EXPECT_EQ(std::min(a[1], b[1]), shown[1]) << code;
    const auto& spot = std::get<model::RetouchSpot>(imported.retouch->front().shape.value);
    EXPECT_EQ(spot.center, a) << code;
    // Both ends are mapped first and then subtracted. Mapping the stored difference as if it were
    // a position would add the shift of the turn.
    EXPECT_EQ(imported.retouch->front().offset, (model::MaskPoint{b[0] - a[0], b[1] - a[1]}))
        << code;
    const auto& linear =
        std::get<model::MaskShape::Linear>(imported.masks->front().components[0].shape.value);
    // The Full point is the start of the gradient and the Zero point its end; exchanging them
    // would reverse the mask.
    EXPECT_EQ(linear.from, a) << code;
    EXPECT_EQ(linear.to, b) << code;
  }
}

TEST(LocalMasks, RealBrushSidecarsApply) {
  const fs::path root = "../shared/xmpsamples/sidecars";
  // Only the folder is tested. If it exists, a sidecar that is absent from it fails the test
  // rather than skipping it.
  if (!fs::exists(root)) GTEST_SKIP() << "no xmpsamples";
  model::PhotoDetails photo;
  photo.model = "D750";
  photo.full_size = {6016, 4016};
  model::testing::FakeProfileServices services;
  CrsApplyContext context{photo, services};
  context.profiles.push_back(std::make_shared<const model::CameraProfile>(
      model::testing::named_profile("Adobe Standard")));
  for (const char* name : {"el_DSC_2568_brush_crop_angle.xmp", "el_DSC_1172_brush_bw.xmp"}) {
    std::ifstream in(root / name);
    std::stringstream text;
    text << in.rdbuf();
    auto s = read_xmp_sidecar(root / name, text.str(), true);
    ASSERT_TRUE(s) << name;
    // Checked before the settings are applied, so a fault in reading the sidecar is not mistaken
    // for one in applying it.
    ASSERT_TRUE(s->structured.contains("PaintBasedCorrections")) << name;
    auto r = apply_crs_settings(*s, model::default_recipe(), context);
    ASSERT_TRUE(r) << name << ": " << r.error().message;
    ASSERT_FALSE(r->masks.empty()) << name;
    // std::get throws if the first component is not a brush, so this line checks the kind of the
    // mask as well.
    const auto& brush =
        std::get<model::MaskShape::Brush>(r->masks.front().components.front().shape.value);
    EXPECT_FALSE(brush.strokes.empty()) << name;
  }
}

}  // namespace
}  // namespace trevanoke::interop
