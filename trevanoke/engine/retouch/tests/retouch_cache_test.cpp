#include "trevanoke/engine/retouch/retouch_cache.h"

#include <gtest/gtest.h>

#include "trevanoke/engine/retouch/retouch_layers.h"
#include "trevanoke/engine/retouch/tests/retouch_test_support.h"

namespace trevanoke::engine {
namespace {

constexpr std::size_t kW = 1100, kH = 800;

model::RetouchOp spot(model::RetouchMode mode, float x, float y, float r, model::MaskPoint offset) {
  model::RetouchOp op;
  op.mode = mode;
  op.shape = model::RetouchSpot{{x, y}, r};
  op.offset = offset;
  op.feather = 0.5f;
  return op;
}

std::vector<model::RetouchOp> spots() {
  return {spot(model::RetouchMode::kHeal, 0.1f, 0.15f, 0.02f, {0.05f, 0.0f}),
          spot(model::RetouchMode::kClone, 0.6f, 0.2f, 0.03f, {-0.1f, 0.1f}),
          spot(model::RetouchMode::kHeal, 0.8f, 0.8f, 0.02f, {0.0f, -0.05f}),
          spot(model::RetouchMode::kHeal, 0.3f, 0.7f, 0.025f, {0.1f, 0.05f})};
}

model::RedEyeOp eye() {
  model::RedEyeOp op;
  op.center = {0.45f, 0.45f};
  op.radius = {0.01f, 0.01f};
  op.pupil_size = 0.5f;
  op.darken = 0.5f;
  return op;
}

TEST(RetouchCells, BoxesMeetCellsByTheirRule) {
  CellSet cells;
  const std::array<int32_t, 2> grid{8, 8};
  add_box_cells({-40, -40, 512, 10}, true, grid, cells);  // exclusive right 512: columns 0, 1
  EXPECT_EQ(cells, (CellSet{{0, 0}, {1, 0}}));
  cells.clear();
  add_box_cells({0, 0, 512, 10}, false, grid, cells);  // inclusive right 512: column 2 too
  EXPECT_EQ(cells.size(), 3u);
  cells.clear();
  add_box_cells({10, 10, 10, 20}, true, grid, cells);     // empty
  add_box_cells({5000, 0, 6000, 10}, true, grid, cells);  // beyond the photo
  EXPECT_TRUE(cells.empty());
  EXPECT_TRUE(box_touches_cells({{1, 0}}, {300, 0, 301, 1}));
  EXPECT_FALSE(box_touches_cells({{1, 0}}, {0, 0, 256, 256}));
}

class RetouchCacheTest : public ::testing::Test {
 protected:
  std::shared_ptr<const decode::DevelopedPhoto> base_ = test::make_photo(kW, kH, test::textured);
  RetouchFrame frame_ = test::full_frame(kW, kH);
  RetouchCache cache_;

  SharedDevelopedPhoto full(const std::vector<model::RedEyeOp>& eyes,
                            const std::vector<model::RetouchOp>& ops) {
    auto r = apply_retouch_to_photo(*base_, eyes, ops, frame_);
    EXPECT_TRUE(r);
    return *r;
  }
  SharedDevelopedPhoto cached(const std::vector<model::RedEyeOp>& eyes,
                              const std::vector<model::RetouchOp>& ops,
                              const base::CancelFlag* cancel = nullptr) {
    auto r = retouch_with_cache(cache_, base_, eyes, ops, frame_, cancel);
    EXPECT_TRUE(r);
    return r ? *r : nullptr;
  }
};

TEST_F(RetouchCacheTest, AnEditReRunsOnlyWhatItReachesAndMatchesAFullRender) {
  std::vector<model::RetouchOp> ops = spots();
  const SharedDevelopedPhoto first = cached({eye()}, ops);
  EXPECT_EQ(cache_.last_run.size(), 5u);
  EXPECT_FALSE(cache_.last_change);
  EXPECT_TRUE(test::same_pixels(*first, *full({eye()}, ops)));
  // The same photo and lists: the same shared result, no work.
  EXPECT_EQ(cached({eye()}, ops), first);

  // Moving the third spot re-runs it alone and restores only its cells.
  ops[2] = spot(model::RetouchMode::kHeal, 0.82f, 0.8f, 0.02f, {0.0f, -0.05f});
  const SharedDevelopedPhoto moved = cached({eye()}, ops);
  EXPECT_EQ(cache_.last_run, (std::vector<std::size_t>{3}));
  ASSERT_TRUE(cache_.last_change);
  EXPECT_EQ(cache_.last_change->previous.lock(), first);
  EXPECT_FALSE(cache_.last_change->rects.empty());
  EXPECT_TRUE(test::same_pixels(*moved, *full({eye()}, ops)));
  // Outside the rectangles the photo equals the previous one.
  const auto inside_rects = [&](std::size_t x, std::size_t y) {
    for (const auto& r : cache_.last_change->rects)
      if (static_cast<int32_t>(x) >= r[0] && static_cast<int32_t>(x) < r[2] &&
          static_cast<int32_t>(y) >= r[1] && static_cast<int32_t>(y) < r[3])
        return true;
    return false;
  };
  for (std::size_t y = 0; y < kH; y += 7)
    for (std::size_t x = 0; x < kW; x += 7)
      if (!inside_rects(x, y)) {
        ASSERT_EQ(test::px(*moved, 1, x, y), test::px(*first, 1, x, y));
      }

  // A later spot whose source lies over the edited cells runs again after it.
  ops.push_back(spot(model::RetouchMode::kClone, 0.55f, 0.85f, 0.02f, {0.27f, -0.05f}));
  (void)cached({eye()}, ops);
  ops[2] = spot(model::RetouchMode::kHeal, 0.8f, 0.78f, 0.02f, {0.0f, -0.05f});
  const SharedDevelopedPhoto chained = cached({eye()}, ops);
  EXPECT_EQ(cache_.last_run, (std::vector<std::size_t>{3, 5}));
  EXPECT_TRUE(test::same_pixels(*chained, *full({eye()}, ops)));

  // An earlier spot's change reaching cells a later spot covered makes that one run again.
  ops[0] = spot(model::RetouchMode::kHeal, 0.55f, 0.22f, 0.04f, {0.0f, 0.2f});
  const SharedDevelopedPhoto over = cached({eye()}, ops);
  EXPECT_TRUE(std::find(cache_.last_run.begin(), cache_.last_run.end(), 2u) !=
              cache_.last_run.end());
  EXPECT_TRUE(test::same_pixels(*over, *full({eye()}, ops)));
}

TEST_F(RetouchCacheTest, RemovingAndRestoringKeepsTheStoredResult) {
  const std::vector<model::RetouchOp> ops = spots();
  const SharedDevelopedPhoto first = cached({}, ops);
  EXPECT_EQ(cached({}, {}), base_);
  EXPECT_EQ(cache_.result, first);
  EXPECT_EQ(cached({}, ops), first);
  // A cancelled render changes nothing in the cache.
  std::vector<model::RetouchOp> edited = ops;
  edited[1].opacity = 0.5f;
  const base::CancelFlag cancel;
  cancel.cancel();
  auto stopped = retouch_with_cache(cache_, base_, {}, edited, frame_, &cancel);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message, "Render superseded");
  EXPECT_EQ(cache_.result, first);
  EXPECT_EQ(cache_.retouch, ops);
  // Another un-retouched photo recomputes everything and reports no change.
  base_ = test::make_photo(kW, kH, test::textured);
  (void)cached({}, ops);
  EXPECT_EQ(cache_.last_run.size(), ops.size());
  EXPECT_FALSE(cache_.last_change);
}

// A photo with no pixels (or none at all) gets an error value from the retouch, not an exception
// or a read outside the image, and leaves the cache as it was.
TEST_F(RetouchCacheTest, APhotoWithoutPixelsIsAnErrorValue) {
  const SharedDevelopedPhoto first = cached({}, spots());
  struct Case {
    const char* name;
    SharedDevelopedPhoto photo;
  };
  for (const Case& c :
       {Case{"empty", test::make_photo(0, 0, test::textured)},
        Case{"no rows", test::make_photo(kW, 0, test::textured)}, Case{"none", nullptr}}) {
    auto r = retouch_with_cache(cache_, c.photo, {eye()}, spots(), frame_, nullptr);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, "The photo has no pixels to retouch") << c.name;
    EXPECT_EQ(cache_.result, first) << c.name;
  }
}

// A window of a photo (a region developed alone) painted through the photo's frame moved by the
// window's origin comes out as the whole photo painted does inside the window: heal, clone, a
// generated patch (its texture fill and grain) and red eyes, through a default crop and a
// quarter turn. The cache keys a frame apart, so the same window placed elsewhere is painted
// afresh.
TEST_F(RetouchCacheTest, AWindowIsPaintedAsTheWholePhotoIsInsideIt) {
  DefaultCropFacts crop;
  crop.full_width = kW;
  crop.full_height = kH;
  crop.crop_width = 1000;
  crop.crop_height = 760;
  crop.crop_x = 40;
  crop.crop_y = 20;
  const RetouchFrame whole_frame = retouch_frame(crop, 6, {kW, kH});
  ASSERT_EQ(whole_frame.turns, 1);
  constexpr std::size_t kX = 290, kY = 130, kWindowW = 560, kWindowH = 520;
  const auto window = test::make_photo(kWindowW, kWindowH, [](std::size_t x, std::size_t y) {
    return test::textured(x + kX, y + kY);
  });
  RetouchFrame window_frame = whole_frame;
  window_frame.origin = {kX, kY};

  auto source = std::make_shared<test::MapAssets>();
  model::AssetStore store;
  store.add_source(source);
  model::RetouchPatch patch;
  patch.width = 24;
  patch.height = 20;
  patch.id = source->add(test::patch_asset(24, 20, [](std::size_t x, std::size_t y) {
    const float v = 0.25f + 0.002f * static_cast<float>(x * 3 + y);
    return std::array<float, 3>{v, v * 1.2f, v * 0.8f};
  }));
  patch.rect = {0.38f, 0.56f, 0.58f, 0.74f};
  model::RetouchOp generated = spot(model::RetouchMode::kGenerate, 0.47f, 0.64f, 0.03f, {});
  generated.patch = patch;
  const std::vector<model::RetouchOp> ops = {
      spot(model::RetouchMode::kHeal, 0.42f, 0.4f, 0.025f, {0.12f, 0.05f}),
      spot(model::RetouchMode::kClone, 0.6f, 0.5f, 0.02f, {-0.1f, -0.08f}), generated};
  model::RedEyeOp pet = eye();
  pet.center = {0.55f, 0.42f};
  pet.radius = {0.02f, 0.015f};
  pet.correlation = 0.2f;
  pet.kind = model::RedEyeKind::Pet{model::MaskPoint{0.2f, -0.1f}};
  const std::vector<model::RedEyeOp> eyes = {eye(), pet};

  const auto whole = apply_retouch_to_photo(*base_, eyes, ops, whole_frame, &store);
  ASSERT_TRUE(whole) << whole.error().message;
  const auto part = apply_retouch_to_photo(*window, eyes, ops, window_frame, &store);
  ASSERT_TRUE(part) << part.error().message;
  EXPECT_TRUE(skipped_step_notes(build_plain_retouch_steps(eyes, ops, window_frame)).empty());
  const auto farthest = [&](const decode::DevelopedPhoto& from) {
    float most = 0.0f;
    for (std::size_t c = 0; c < 3; ++c)
      for (std::size_t y = 0; y < kWindowH; ++y)
        for (std::size_t x = 0; x < kWindowW; ++x)
          most = std::max(most,
                          std::fabs(test::px(**part, c, x, y) - test::px(from, c, x + kX, y + kY)));
    return most;
  };
  EXPECT_GT(farthest(*base_), 0.05f) << "the repairs paint inside the window";
  EXPECT_LT(farthest(**whole), 1e-4f);

  // Through the cache: the window at its place, then the same pixels said to lie elsewhere.
  const auto cached_at = [&](const RetouchFrame& frame) {
    auto r = retouch_with_cache(cache_, window, eyes, ops, frame, nullptr, &store);
    EXPECT_TRUE(r);
    return r ? *r : nullptr;
  };
  ASSERT_TRUE(test::same_pixels(*cached_at(window_frame), **part));
  RetouchFrame moved = window_frame;
  moved.origin = {kX - 40, kY + 10};
  const auto elsewhere = apply_retouch_to_photo(*window, eyes, ops, moved, &store);
  ASSERT_TRUE(elsewhere);
  ASSERT_FALSE(test::same_pixels(**elsewhere, **part));
  EXPECT_TRUE(test::same_pixels(*cached_at(moved), **elsewhere));
}

}  // namespace
}  // namespace trevanoke::engine
