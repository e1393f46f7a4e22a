#include "trevanoke/engine/masks/mask_weights.h"

#include <gtest/gtest.h>

#include <cmath>

#include "trevanoke/engine/masks/tests/mask_test_support.h"

namespace trevanoke::engine {
namespace {

using testing::component;
using testing::empty_store;
using testing::group_of;
using testing::SmallPhoto;
using testing::stroke;

// The bytes of one mask over the whole photo.
std::vector<int> weights_of(const SmallPhoto& p, std::vector<model::MaskComponent> components,
                            std::span<const Vec3> colours = {}, bool invert = false) {
  model::MaskGroup g = group_of(std::move(components));
  g.invert = invert;
  const std::vector<model::MaskGroup> groups = {g};
  const MaskSet set = build_mask_set(p.photo, groups, nullptr, {}, empty_store());
  const auto w = evaluate_mask_weights(set, p.render(), p.whole(), colours);
  return std::vector<int>(w->weights()->begin(), w->weights()->end());
}

TEST(MaskWeights, LinearFadesWithTheSmoothstep) {
  // 4 × 1: aspect 4, so x keeps 0..1; t at pixel centres 0.125, 0.375, 0.625, 0.875.
  SmallPhoto p(4, 1);
  EXPECT_EQ(weights_of(p, {component(model::MaskShape::Linear{{0, 0}, {1, 0}})}),
            (std::vector<int>{244, 174, 81, 11}));
  // from == to: a zero step, t = 0 everywhere, full weight.
  EXPECT_EQ(weights_of(p, {component(model::MaskShape::Linear{{0.3f, 0}, {0.3f, 0}})}),
            (std::vector<int>{255, 255, 255, 255}));
}

TEST(MaskWeights, RadialIsARotatedFeatheredEllipse) {
  SmallPhoto p(8, 8);
  const auto w = weights_of(
      p, {component(model::MaskShape::Radial{{0.5f, 0.5f}, {0.4f, 0.15f}, 90.0f, 0.5f})});
  const std::vector<int> column = {0, 34, 214, 255, 255, 214, 34, 0};
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 8; ++x) {
      EXPECT_EQ(w[y * 8 + x], (x == 3 || x == 4) ? column[y] : 0) << x << "," << y;
    }
  }
  // Feather 0: a hard edge at d = 1.
  const auto hard =
      weights_of(p, {component(model::MaskShape::Radial{{0.5f, 0.5f}, {0.2f, 0.2f}, 0.0f, 0.0f})});
  EXPECT_EQ(hard[3 * 8 + 3], 255);  // d = 0.44
  EXPECT_EQ(hard[2 * 8 + 3], 255);  // d = 0.988
  EXPECT_EQ(hard[2 * 8 + 2], 0);    // d = 1.33
}

TEST(MaskWeights, RangesNeedRegionColours) {
  SmallPhoto p(2, 1);
  const std::vector<Vec3> colours = {{0.5f, 0.5f, 0.5f}, {0.9f, 0.2f, 0.1f}};
  // Grey: Oklab L is the cube root of the linear value.
  const float l_grey = std::cbrt(srgb_decode(0.5f));
  const model::MaskShape::LuminanceRange range{0.4f, 0.5f, {0.1f, 0.2f}};
  const auto lum = weights_of(p, {component(range)}, colours);
  EXPECT_NEAR(lum[0], std::floor((1.0f - (l_grey - 0.5f) / 0.2f) * 255 + 0.5f), 1);

  const Vec3 red = oklab_from_srgb(colours[1]);
  const model::MaskShape::ColorRange picked{
      {model::StoredSample{model::OklabColor{red[0], red[1], red[2]}}}, 0.5f};
  EXPECT_EQ(weights_of(p, {component(picked)}, colours), (std::vector<int>{0, 255}));

  // Without colours both weigh 0; inverted, they give their opacity.
  EXPECT_EQ(weights_of(p, {component(range)}), (std::vector<int>{0, 0}));
  model::MaskComponent inverted = component(picked);
  inverted.invert = true;
  inverted.opacity = 0.5f;
  EXPECT_EQ(weights_of(p, {inverted}), (std::vector<int>{128, 128}));
}

// An in-memory source of mask rasters.
class MemorySource final : public model::AssetSource {
 public:
  std::string add(model::RasterAsset a) {
    std::string id = model::raster_content_id(a);
    assets[id] = std::make_shared<const model::RasterAsset>(std::move(a));
    return id;
  }
  model::AssetResult<std::optional<model::SharedAsset>> load(std::string_view id) const override {
    ++loads;
    const auto it = assets.find(std::string(id));
    if (it == assets.end()) return std::optional<model::SharedAsset>{};
    return std::optional<model::SharedAsset>{it->second};
  }
  std::map<std::string, model::SharedAsset> assets;
  mutable int loads = 0;
};

model::RasterAsset mask_raster(std::uint32_t w, std::uint32_t h, std::vector<std::uint8_t> data) {
  model::RasterAsset a;
  a.width = w;
  a.height = h;
  a.channels = 1;
  a.sample_bytes = 1;
  a.data = std::move(data);
  if (a.data.empty()) a.data.assign(std::size_t{w} * h, 7);
  return a;
}

TEST(MaskWeights, BitmapIsSampledBilinearlyInTheFrame) {
  auto source = std::make_shared<MemorySource>();
  model::AssetStore store;
  store.add_source(source);
  model::BitmapMask bitmap;
  bitmap.id = source->add(mask_raster(2, 2, {0, 255, 0, 255}));
  bitmap.width = 2;
  bitmap.height = 2;
  SmallPhoto p(4, 4);
  const std::vector<model::MaskGroup> groups = {group_of({component(bitmap)})};
  const MaskSet set = build_mask_set(p.photo, groups, nullptr, {}, store);
  const auto w = evaluate_mask_weights(set, p.render(), p.whole());
  EXPECT_EQ(std::vector<int>(w->weights()->begin(), w->weights()->begin() + 4),
            (std::vector<int>{0, 64, 191, 255}));

  // A raster of another size than its BitmapMask records is left out: weight 0.
  model::BitmapMask wrong = bitmap;
  wrong.width = 4;
  const std::vector<model::MaskGroup> bad = {group_of({component(wrong)})};
  const MaskSet none = build_mask_set(p.photo, bad, nullptr, {}, store);
  EXPECT_FALSE(std::get<PreparedComponent::Bitmap>(none.masks[0].components[0].shape).raster);
  EXPECT_EQ(*evaluate_mask_weights(none, p.render(), p.whole())->weights(),
            std::vector<std::uint8_t>(16, 0));

  // Outside the frame an inverted bitmap still gives 0, not 1: the photo's default crop is its
  // left half, so the right half of the output maps outside the frame.
  SmallPhoto half(4, 4);
  half.photo.frame.width_fraction = 0.5f;
  model::MaskComponent inverted = component(bitmap);
  inverted.invert = true;
  const std::vector<model::MaskGroup> inv = {group_of({inverted})};
  const MaskSet inv_set = build_mask_set(half.photo, inv, nullptr, {}, store);
  const auto iw = evaluate_mask_weights(inv_set, half.render(), half.whole());
  EXPECT_EQ((*iw->weights())[0], 255);  // inside, over a 0 byte, inverted
  EXPECT_EQ((*iw->weights())[3], 0);    // outside the frame
}

TEST(MaskWeights, ComponentsCombineInOrder) {
  SmallPhoto p(4, 1);
  const model::MaskShape full = model::MaskShape::Linear{{0.5f, 0}, {0.5f, 0}};
  // Intersect or Subtract first: from 0, stays 0.
  EXPECT_EQ(weights_of(p, {component(full, model::MaskOp::kIntersect)}),
            (std::vector<int>{0, 0, 0, 0}));
  EXPECT_EQ(weights_of(p, {component(full, model::MaskOp::kSubtract)}),
            (std::vector<int>{0, 0, 0, 0}));
  // Full, minus a fade, then the whole mask inverted.
  const model::MaskShape fade = model::MaskShape::Linear{{0, 0}, {1, 0}};
  EXPECT_EQ(weights_of(p, {component(full), component(fade, model::MaskOp::kSubtract)}),
            (std::vector<int>{11, 81, 174, 244}));
  EXPECT_EQ(weights_of(p, {component(full), component(fade, model::MaskOp::kSubtract)}, {}, true),
            (std::vector<int>{244, 174, 81, 11}));
  // invert_after flips what has been built so far; opacity scales before combining; 0.5 is 128.
  model::MaskComponent half = component(full);
  half.opacity = 0.5f;
  half.invert_after = true;
  EXPECT_EQ(weights_of(p, {half}), (std::vector<int>{128, 128, 128, 128}));
}

TEST(MaskWeights, OutsideTheDefaultCropUnderAPerspectiveKeepsZero) {
  SmallPhoto p(4, 1);
  p.geometry =
      testing::plain_geometry(4, 1, std::array{0.0f, 0.0f, 0.5f, 1.0f});  // pixels 2, 3 outside
  const model::MaskShape full = model::MaskShape::Linear{{0.5f, 0}, {0.5f, 0}};
  EXPECT_EQ(weights_of(p, {component(full)}, {}, true), (std::vector<int>{0, 0, 0, 0}));
  EXPECT_EQ(weights_of(p, {component(full)}), (std::vector<int>{255, 255, 0, 0}));
}

TEST(MaskWeights, PackedWordsHoldFourMasksEach) {
  SmallPhoto p(3, 1);
  std::vector<model::MaskGroup> groups;
  for (int i = 0; i < 5; ++i) {
    model::MaskComponent c = component(model::MaskShape::Linear{{0.5f, 0}, {0.5f, 0}});
    c.opacity = static_cast<float>(i + 1) / 255.0f;
    groups.push_back(group_of({c}));
  }
  const MaskSet set = build_mask_set(p.photo, groups, nullptr, {}, empty_store());
  const auto w = evaluate_mask_weights(set, p.render(), p.whole());
  ASSERT_EQ(w->weights()->size(), 15u);
  const auto& packed = *w->packed();
  ASSERT_EQ(packed.size(), 6u);  // two words a pixel
  EXPECT_EQ(packed[0], 0x04030201u);
  EXPECT_EQ(packed[1], 0x00000005u);
  EXPECT_EQ(&w->packed(), &w->packed());
  EXPECT_TRUE(pack_mask_weights(0, {})->empty());
  // An empty region evaluates nothing.
  EXPECT_TRUE(evaluate_mask_weights(set, p.render(), MaskRegion{0, 0, 0, 1})->weights()->empty());
}

TEST(MaskWeights, BrushRasterIsSampledAtCellCentres) {
  // A hard disc: inside the radius the raster is 1 and so is the weight.
  SmallPhoto p(8, 8);
  const auto w =
      weights_of(p, {component(model::MaskShape::Brush{{stroke({{0.5f, 0.5f}}, 0.2f)}})});
  EXPECT_EQ(w[3 * 8 + 3], 255);
  EXPECT_EQ(w[4 * 8 + 4], 255);
  EXPECT_EQ(w[0], 0);
  EXPECT_EQ(w[3 * 8 + 0], 0);
}

}  // namespace
}  // namespace trevanoke::engine
