#include "trevanoke/engine/retouch/retouch_steps.h"

#include <gtest/gtest.h>

#include <cmath>

#include "trevanoke/engine/retouch/tests/retouch_test_support.h"

namespace trevanoke::engine {
namespace {

DefaultCropFacts crop_facts(uint32_t full_w, uint32_t full_h, uint32_t cw, uint32_t ch, uint32_t cx,
                            uint32_t cy) {
  DefaultCropFacts f;
  f.full_width = full_w;
  f.full_height = full_h;
  f.crop_width = cw;
  f.crop_height = ch;
  f.crop_x = cx;
  f.crop_y = cy;
  return f;
}

TEST(RetouchFrame, PlacesTheReferenceRegionInTheBuffer) {
  // The whole image, unrotated: the corners land on the corner pixels' outer edges.
  const RetouchFrame whole = retouch_frame(crop_facts(400, 300, 0, 0, 0, 0), 1, {200, 150});
  EXPECT_EQ(map_retouch_point(whole, {0.0f, 0.0f}), (Point2{-0.5f, -0.5f}));
  EXPECT_EQ(map_retouch_point(whole, {1.0f, 1.0f}), (Point2{199.5f, 149.5f}));
  // A default crop inside the image, and one that does not fit (centred).
  const RetouchFrame inner = retouch_frame(crop_facts(400, 300, 200, 150, 100, 60), 1, {400, 300});
  EXPECT_EQ(inner.scale, (Point2{0.5f, 0.5f}));
  EXPECT_EQ(inner.offset, (Point2{0.25f, 0.2f}));
  const RetouchFrame outside =
      retouch_frame(crop_facts(400, 300, 200, 150, 300, 60), 1, {400, 300});
  EXPECT_EQ(outside.offset, (Point2{0.25f, 0.2f}));
  const RetouchFrame beyond =
      retouch_frame(crop_facts(400, 300, 200, 150, 0xFFFFFFFFu, 0), 1, {400, 300});
  EXPECT_EQ(beyond.offset[0], 0.25f);
  // Orientation codes to quarter turns; code 6 turns (0.2, 0.3) to (0.3, 0.8).
  const struct {
    uint32_t code;
    uint8_t turns;
  } codes[] = {{1, 0}, {3, 2}, {5, 3}, {6, 1}, {8, 0}};
  for (const auto& c : codes) {
    EXPECT_EQ(retouch_frame(crop_facts(4, 4, 0, 0, 0, 0), c.code, {4, 4}).turns, c.turns);
  }
  const Point2 turned = turn_position({0.2f, 0.3f}, 1);
  EXPECT_FLOAT_EQ(turned[0], 0.3f);
  EXPECT_FLOAT_EQ(turned[1], 0.8f);
}

TEST(RetouchSteps, RedEyeStepsFollowTheBuffer) {
  const RetouchFrame frame = test::full_frame(200, 100);
  model::RedEyeOp op;
  op.center = {0.5f, 0.5f};
  op.radius = {0.02f, 0.01f};
  op.correlation = 0.3f;
  op.pupil_size = 0.4f;
  op.darken = 0.7f;
  RedEyeStep s = red_eye_step(op, frame);
  EXPECT_EQ(s.radius, (Point2{4.0f, 2.0f}));  // of the long side, 200
  EXPECT_FLOAT_EQ(s.pupil_scale, 0.4f * 0.975f + 0.585f);
  EXPECT_FALSE(s.catchlight);
  // A quarter turn exchanges the radii and flips the correlation; a tiny eye keeps 0.5 pixels.
  RetouchFrame turned = frame;
  turned.turns = 1;
  s = red_eye_step(op, turned);
  EXPECT_EQ(s.radius, (Point2{2.0f, 4.0f}));
  EXPECT_FLOAT_EQ(s.correlation, -0.3f);
  op.radius = {1e-4f, 1e-4f};
  EXPECT_EQ(red_eye_step(op, frame).radius, (Point2{0.5f, 0.5f}));
  // A pet eye: smaller pupil, and a catchlight placed in the pupil's frame.
  op.radius = {0.02f, 0.02f};
  op.kind = model::RedEyeKind::Pet{};
  s = red_eye_step(op, frame);
  EXPECT_FLOAT_EQ(s.pupil_scale, (0.4f * 0.975f + 0.585f) * 0.953f);
  EXPECT_FALSE(s.catchlight);
  op.kind = model::RedEyeKind::Pet{model::MaskPoint{0.2f, 0.0f}};
  s = red_eye_step(op, frame);
  ASSERT_TRUE(s.catchlight);
  EXPECT_FLOAT_EQ((*s.catchlight)[0], s.center[0] + 0.2f * 4.0f * s.pupil_scale);
  EXPECT_FLOAT_EQ((*s.catchlight)[1], s.center[1]);
}

TEST(RetouchSteps, SpotStepsCarryTheirSourceAndPatchMargin) {
  const RetouchFrame frame = test::full_frame(1000, 500);
  model::RetouchOp op;
  op.shape = model::RetouchSpot{{0.3f, 0.4f}, 0.01f};
  op.offset = {0.1f, -0.2f};
  SpotStep s = spot_step(op, frame);
  ASSERT_EQ(s.points.size(), 1u);
  EXPECT_FLOAT_EQ(s.source_offset[0], 100.0f);
  EXPECT_FLOAT_EQ(s.source_offset[1], -100.0f);
  EXPECT_FLOAT_EQ(s.radius_px, 10.0f);
  EXPECT_TRUE(s.tabulated_falloff);
  EXPECT_TRUE(s.skipped.empty());
  // Strokes: all points in order, a cut where each later stroke starts; the anchor is the last.
  model::RetouchStrokes strokes;
  strokes.strokes = model::SharedList<model::PointList>{
      model::PointList{{0.1f, 0.1f}, {0.2f, 0.1f}}, model::PointList{{0.5f, 0.5f}}};
  strokes.radius = 1e-6f;
  op.shape = strokes;
  op.offset = {0.0f, 0.0f};
  s = spot_step(op, frame);
  EXPECT_EQ(s.points.size(), 3u);
  EXPECT_EQ(s.cuts, (std::vector<std::size_t>{2}));
  EXPECT_FLOAT_EQ(s.radius_px, 0.5f);
  // A generated patch: no margin under 1.25 buffer pixels per patch pixel, ceil(m) + 2 above.
  op.mode = model::RetouchMode::kGenerate;
  op.shape = model::RetouchSpot{{0.5f, 0.5f}, 0.05f};
  model::RetouchPatch patch;
  patch.id = "x";
  patch.width = 100;
  patch.height = 50;
  patch.rect = {0.2f, 0.2f, 0.3f, 0.3f};  // 100 × 50 buffer pixels: 1 per patch pixel
  op.patch = patch;
  EXPECT_FALSE(spot_step(op, frame).patch_margin);
  patch.rect = {0.2f, 0.2f, 0.52f, 0.52f};  // 320 pixels over 100: 3.2
  op.patch = patch;
  const auto margin = spot_step(op, frame).patch_margin;
  ASSERT_TRUE(margin);
  const Point2 a = map_retouch_point(frame, {0.2f, 0.2f});
  EXPECT_EQ((*margin)[0], static_cast<int32_t>(std::floor(a[0])) - 6);
}

TEST(RetouchSteps, UnpaintableOperationsAreSkippedWithANote) {
  const RetouchFrame frame = test::full_frame(300, 200);
  const auto spot = [](float x, float y, float r, model::MaskPoint offset) {
    model::RetouchOp op;
    op.shape = model::RetouchSpot{{x, y}, r};
    op.offset = offset;
    return op;
  };
  const std::vector<model::RetouchOp> ops = {
      spot(0.5f, 0.5f, 0.05f, {0.1f, 0.0f}),           // fine
      spot(0.5f, 0.5f, 0.0f, {0.1f, 0.0f}),            // zero size
      spot(NAN, 0.5f, 0.05f, {0.1f, 0.0f}),            // not a number
      spot(0.5f, 0.5f, 0.05f, {0.0f, std::nanf("")}),  // offset not a number
      spot(0.9f, 0.5f, 0.02f, {3.0f, 0.0f}),           // source far outside
      spot(0.95f, 0.5f, 0.05f, {0.08f, 0.0f}),         // source partly inside: kept
  };
  model::RedEyeOp eye;
  eye.center = {NAN, 0.5f};
  eye.radius = {0.01f, 0.01f};
  const auto steps = build_plain_retouch_steps({eye}, ops, frame);
  ASSERT_EQ(steps.size(), 7u);
  EXPECT_EQ(
      skipped_step_notes(steps),
      (std::vector<std::string>{"A red-eye correction whose shape is not a number was skipped",
                                "A spot removal of zero size was skipped",
                                "A spot removal whose shape is not a number was skipped",
                                "A spot removal whose shape is not a number was skipped",
                                "A spot removal whose source lies outside the photo was skipped"}));
}

// A feather or opacity that is not a number is reported in the recipe's words for settings out
// of range, not as a shape that is not a number.
TEST(RetouchSteps, ASpotWhoseSettingsAreNotNumbersSaysSo) {
  const RetouchFrame frame = test::full_frame(300, 200);
  for (auto [feather, opacity] : {std::pair{NAN, 1.0f}, std::pair{0.5f, NAN}}) {
    model::RetouchOp op;
    op.shape = model::RetouchSpot{{0.5f, 0.5f}, 0.05f};
    op.offset = {0.1f, 0.0f};
    op.feather = feather;
    op.opacity = opacity;
    EXPECT_EQ(skipped_step_notes(build_plain_retouch_steps({}, {op}, frame)),
              std::vector<std::string>{"Invalid spot removal settings"});
  }
}

TEST(RetouchSteps, GeneratedPatchesAreLoadedOnceThroughTheCache) {
  auto source = std::make_shared<test::MapAssets>();
  model::AssetStore store;
  store.add_source(source);
  const auto patch_of = [&](uint32_t w, uint32_t h, float level) {
    model::RetouchPatch p;
    p.id = source->add(test::patch_asset(w, h, [&](std::size_t, std::size_t) {
      return std::array<float, 3>{level, level / 2, 0.25f};
    }));
    p.width = w;
    p.height = h;
    p.rect = {0.1f, 0.1f, 0.4f, 0.4f};
    return p;
  };
  const auto op_of = [](const model::RetouchPatch& p) {
    model::RetouchOp op;
    op.mode = model::RetouchMode::kGenerate;
    op.shape = model::RetouchSpot{{0.25f, 0.25f}, 0.1f};
    op.patch = p;
    return op;
  };
  const RetouchFrame frame = test::full_frame(64, 64);
  const model::RetouchPatch first = patch_of(8, 8, 0.5f);
  model::RetouchPatch moved = first;
  moved.rect[2] = 0.5f;
  auto steps = build_retouch_steps({}, {op_of(first), op_of(first), op_of(moved)}, frame, store);
  ASSERT_TRUE(steps) << steps.error().message;
  const auto& a = std::get<SpotStep>((*steps)[0]);
  ASSERT_NE(a.patch, nullptr);
  EXPECT_EQ(a.patch, std::get<SpotStep>((*steps)[1]).patch);
  EXPECT_NE(a.patch, std::get<SpotStep>((*steps)[2]).patch);
  EXPECT_EQ(a.patch->pixels[0], 0.5f);
  EXPECT_EQ(a.patch_frame, frame);
  EXPECT_TRUE(patch_cache_holds(first));
  // Four more patches push the first one out.
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(build_retouch_steps({}, {op_of(patch_of(4, 4, 0.1f * i + 0.05f))}, frame, store));
  }
  EXPECT_FALSE(patch_cache_holds(first));
  // A stored size other than the patch's, and a missing asset, fail with the spot's texts.
  model::RetouchPatch wrong = patch_of(64, 64, 0.3f);
  wrong.height = 48;
  auto failed = build_retouch_steps({}, {op_of(wrong)}, frame, store);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "A generated spot's pixels (" + wrong.id.substr(0, 15) +
                                        ") are damaged: it is 64x64 but the spot describes 64x48");
  EXPECT_FALSE(patch_cache_holds(wrong));
  model::RetouchPatch missing = first;
  missing.id = "sha256:" + std::string(64, '0');
  failed = build_retouch_steps({}, {op_of(missing)}, frame, store);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "A generated spot's pixels (sha256:00000000) are missing");
}

}  // namespace
}  // namespace trevanoke::engine
