#include "trevanoke/engine/masks/mask_set.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>

#include "trevanoke/engine/masks/tests/mask_test_support.h"

namespace trevanoke::engine {
namespace {

using testing::component;
using testing::empty_store;
using testing::group_of;
using testing::SmallPhoto;
using testing::stroke;

float cell(const BrushRaster& r, std::uint64_t k, std::uint64_t j) {
  return r.values[j * r.width + k];
}

TEST(BrushMask, SinglePointPaintsAFeatheredDisc) {
  // Radius 0.1: cell 0.025, the point at grid (3.5, 3.5), R = 4 cells, inner 2. The extent
  // 0.6f − 0.4f over the cell is a little above 8, so the grid is ⌈8.000001⌉ + 1 = 10 cells.
  const auto r =
      rasterize_brush_mask(std::vector{stroke({{0.5f, 0.5f}}, 0.1f, 0.5f)}, 1, 1, nullptr);
  ASSERT_EQ(r->width, 10u);
  ASSERT_EQ(r->height, 10u);
  EXPECT_FLOAT_EQ(r->cell, 0.025f);
  EXPECT_FLOAT_EQ(r->origin_x, 0.4f);
  EXPECT_EQ(cell(*r, 3, 3), 1.0f);                // d = 0.71, inside the core
  EXPECT_NEAR(cell(*r, 0, 3), 0.136747f, 1e-5f);  // d = √12.5: t = 0.232233, (3 − 2t)·t²
  EXPECT_EQ(cell(*r, 7, 7), 0.0f);                // d = 4.95, beyond R
  EXPECT_EQ(cell(*r, 8, 3), 0.0f);
}

TEST(BrushMask, StrokesPaintUpToTheirDensityAndEraseInOrder) {
  const auto at_centre = [](std::vector<model::BrushStroke> strokes) {
    const auto r = rasterize_brush_mask(strokes, 1, 1, nullptr);
    return cell(*r, 3, 3);
  };
  const model::BrushStroke soft = stroke({{0.5f, 0.5f}}, 0.1f, 0.0f, 0.5f, 0.6f);
  EXPECT_FLOAT_EQ(at_centre({soft}), 0.5f);
  EXPECT_FLOAT_EQ(at_centre({soft, soft}), 0.6f);  // 0.75 held at the density
  const model::BrushStroke full = stroke({{0.5f, 0.5f}}, 0.1f);
  const model::BrushStroke low = stroke({{0.5f, 0.5f}}, 0.1f, 0.0f, 1.0f, 0.3f);
  EXPECT_EQ(at_centre({full, low}), 1.0f);  // never lowered by a weaker stroke
  model::BrushStroke erase = full;
  erase.erase = true;
  EXPECT_EQ(at_centre({full, erase}), 0.0f);
  EXPECT_FLOAT_EQ(at_centre({full, erase, soft}), 0.5f);
}

TEST(BrushMask, CellFollowsTheThinnestBrushOrTheExtent) {
  const auto thin = rasterize_brush_mask(
      std::vector{stroke({{0.2f, 0.5f}}, 0.04f), stroke({{0.3f, 0.5f}}, 0.4f)}, 1, 1, nullptr);
  EXPECT_FLOAT_EQ(thin->cell, 0.01f);
  // A long stroke: the extent / 2048 is larger than a quarter of the radius.
  const auto wide = rasterize_brush_mask(
      std::vector{stroke({{-3.0f, 0.5f}, {3.0f, 0.5f}}, 0.0004f)}, 1, 1, nullptr);
  EXPECT_FLOAT_EQ(wide->cell, (6.0008f) / 2048.0f);
  EXPECT_LE(wide->width, 2050u);
  // No strokes: the empty raster.
  const auto none = rasterize_brush_mask({}, 1, 1, nullptr);
  EXPECT_EQ(*none, BrushRaster{});
}

TEST(BrushMask, AutoMaskFollowsTheNearestPointsColour) {
  // Left half bright, right half dark; a stroke from one half into the other.
  SmallPhoto p(64, 32);
  for (std::size_t y = 0; y < 32; ++y)
    for (std::size_t x = 32; x < 64; ++x)
      for (int c = 0; c < 3; ++c) p.pixels.plane(c)(x, y) = 0.01f;
  model::BrushStroke across = stroke({{0.3f, 0.5f}, {0.7f, 0.5f}}, 0.05f);
  across.auto_mask = true;
  const auto r = rasterize_brush_mask(std::vector{across}, 1, 0.5f, &p.photo);
  // Each half takes the reference of its own end point: painted on both sides of the edge.
  const auto at = [&](float x) {
    const auto k = static_cast<std::uint64_t>((x - r->origin_x) / r->cell);
    const auto j = static_cast<std::uint64_t>((0.25f - r->origin_y) / r->cell);
    return cell(*r, k, j);
  };
  EXPECT_GT(at(0.35f), 0.99f);
  EXPECT_GT(at(0.65f), 0.99f);
  // One point on the bright side reaching across the edge stops there.
  model::BrushStroke dab = stroke({{0.47f, 0.5f}}, 0.1f);
  dab.auto_mask = true;
  const auto d = rasterize_brush_mask(std::vector{dab}, 1, 0.5f, &p.photo);
  const auto k_of = [&](float x) {
    return static_cast<std::uint64_t>((x - d->origin_x) / d->cell);
  };
  const auto j = static_cast<std::uint64_t>((0.25f - d->origin_y) / d->cell);
  EXPECT_GT(cell(*d, k_of(0.44f), j), 0.99f);
  EXPECT_LT(cell(*d, k_of(0.53f), j), 1e-6f);
  // Without a photo the same stroke paints plainly.
  const auto plain = rasterize_brush_mask(std::vector{dab}, 1, 0.5f, nullptr);
  EXPECT_GT(cell(*plain, k_of(0.53f), j), 0.99f);
  // Nor does a photo without pixels read any.
  const MaskPhoto empty{};
  EXPECT_EQ(*rasterize_brush_mask(std::vector{dab}, 1, 0.5f, &empty), *plain);
}

TEST(MaskSet, ActiveGroupsAndRangeFlag) {
  SmallPhoto p(4, 2);
  const model::MaskComponent lin = component(model::MaskShape::Linear{{0, 0}, {1, 0}});
  model::MaskGroup hue_only = group_of({lin});
  hue_only.adjust.exposure = 0;
  hue_only.adjust.color = {0.3f, 0.0f};
  model::MaskGroup zero_amount = group_of({lin});
  zero_amount.amount = 0;
  model::MaskGroup nan_amount = group_of({lin});
  nan_amount.amount = NAN;
  model::MaskGroup hidden = group_of({component(model::MaskShape::LuminanceRange{0, 1, {0, 0}})});
  hidden.hidden = true;
  const model::MaskGroup empty = group_of({});
  const std::vector<model::MaskGroup> skipped = {hue_only, zero_amount, nan_amount, hidden, empty};
  const MaskSet none = build_mask_set(p.photo, skipped, nullptr, {}, empty_store());
  EXPECT_TRUE(none.masks.empty());
  EXPECT_TRUE(none.adjustments.empty());
  EXPECT_TRUE(none.has_range_masks);  // from the hidden group

  model::MaskGroup active = group_of({lin, lin});
  active.invert = true;
  active.amount = 0.5f;
  const std::vector<model::MaskGroup> one = {hue_only, active};
  const MaskSet set = build_mask_set(p.photo, one, nullptr, {}, empty_store());
  ASSERT_EQ(set.masks.size(), 1u);
  EXPECT_EQ(set.masks[0].components.size(), 2u);
  EXPECT_TRUE(set.masks[0].invert);
  EXPECT_EQ(set.adjustments[0][L_EXPOSURE], 0.5f);
  EXPECT_FALSE(set.has_range_masks);
}

TEST(MaskSet, FrameScalesFollowTheOrientedDefaultCrop) {
  struct Case {
    std::uint32_t w, h;
    float width_fraction;
    std::uint8_t turns;
    float aspect, sx, sy;
  };
  const Case cases[] = {
      {600, 400, 1.0f, 0, 1.5f, 1.0f, 1.0f / 1.5f},                 // landscape
      {400, 600, 1.0f, 0, 400.0f / 600.0f, 400.0f / 600.0f, 1.0f},  // portrait: sx = a
      {600, 400, 1.0f, 1, 400.0f / 600.0f, 400.0f / 600.0f, 1.0f},  // a quarter turn swaps
      {600, 400, 0.5f, 0, 0.75f, 0.75f, 1.0f},                      // half the width cropped away
  };
  for (const Case& c : cases) {
    MaskFrame f;
    f.image_size = {c.w, c.h};
    f.width_fraction = c.width_fraction;
    f.quarter_turns = c.turns;
    const MaskFrameScales s = mask_frame_scales(f);
    EXPECT_FLOAT_EQ(s.aspect, c.aspect) << c.w << "x" << c.h;
    EXPECT_FLOAT_EQ(s.sx, c.sx);
    EXPECT_FLOAT_EQ(s.sy, c.sy);
  }
}

TEST(MaskSet, PreparedShapesAreInTheScaledFrame) {
  SmallPhoto p(8, 4);  // sx = 1, sy = 0.5
  const std::vector<model::MaskGroup> groups = {
      group_of({component(model::MaskShape::Linear{{0.2f, 0.2f}, {0.2f, 0.2f}}),
                component(model::MaskShape::Radial{{0.5f, 0.5f}, {0.1f, 0.2f}, 90.0f, 0.3f})})};
  const MaskSet set = build_mask_set(p.photo, groups, nullptr, {}, empty_store());
  const auto& lin = std::get<PreparedComponent::Linear>(set.masks[0].components[0].shape);
  EXPECT_EQ(lin.start, (std::array<float, 2>{0.2f, 0.1f}));
  EXPECT_EQ(lin.step, (std::array<float, 2>{0.0f, 0.0f}));  // L held at 1e-12
  const auto& rad = std::get<PreparedComponent::Radial>(set.masks[0].components[1].shape);
  EXPECT_EQ(rad.centre, (std::array<float, 2>{0.5f, 0.25f}));
  EXPECT_EQ(rad.radii, (std::array<float, 2>{0.1f, 0.2f}));  // radii as stored
  EXPECT_NEAR(rad.sin, 1.0f, 1e-7f);
}

// The stream a count-less hash of strokes reads: points, then the four floats and two bytes.
std::vector<std::uint8_t> countless_stream(const std::vector<model::BrushStroke>& strokes) {
  std::vector<std::uint8_t> out;
  const auto put = [&](float f) {
    const auto v = std::bit_cast<std::uint32_t>(f);
    for (int b = 0; b < 4; ++b) out.push_back(static_cast<std::uint8_t>(v >> (8 * b)));
  };
  for (const auto& s : strokes) {
    for (const auto& pt : s.points) {
      put(pt[0]);
      put(pt[1]);
    }
    put(s.radius);
    put(s.feather);
    put(s.flow);
    put(s.density);
    out.push_back(s.erase);
    out.push_back(s.auto_mask);
  }
  return out;
}

TEST(BrushRasterCache, StrokeListsWithTheSameValueStreamNeverShareARaster) {
  // Five strokes, and one stroke whose points are the first 8·(points + 9) bytes of the same
  // stream read as floats and whose fields are the fifth stroke's: without counts and a stroke
  // comparison they would share one cache entry.
  std::vector<model::BrushStroke> five;
  for (int i = 0; i < 5; ++i) five.push_back(stroke({{0.1f * i, 0.5f}}, 0.05f));
  const std::vector<std::uint8_t> bytes = countless_stream(five);
  const std::size_t points = (bytes.size() - 18) / 8;
  ASSERT_EQ(bytes.size(), 8 * points + 18);
  std::vector<model::MaskPoint> pts(points);
  std::memcpy(pts.data(), bytes.data(), 8 * points);
  model::BrushStroke merged = five.back();
  merged.points = model::PointList(pts);
  const std::vector<model::BrushStroke> one = {merged};
  ASSERT_EQ(countless_stream(one), bytes);

  EXPECT_NE(brush_strokes_hash(one), brush_strokes_hash(five));
  SmallPhoto p(8, 8);
  BrushRasterCache cache;
  const auto first = cache.raster_for(one, 1, 1, p.photo, {});
  const auto second = cache.raster_for(five, 1, 1, p.photo, {});
  EXPECT_NE(first, second);
  EXPECT_EQ(*second, *rasterize_brush_mask(five, 1, 1, nullptr));
  EXPECT_EQ(cache.size(), 2u);
}

TEST(BrushRasterCache, HitsMatchFreshRastersAndKeysTheFrameAndPhoto) {
  SmallPhoto p(8, 8);
  const std::vector<model::BrushStroke> strokes = {stroke({{0.2f, 0.2f}, {0.6f, 0.4f}}, 0.1f, 0.5f),
                                                   stroke({{0.5f, 0.5f}}, 0.05f, 0.2f, 0.7f)};
  BrushRasterCache cache;
  const auto a = cache.raster_for(strokes, 1, 1, p.photo, {});
  const std::vector<model::BrushStroke> copy = strokes;  // equal contents, another recipe
  EXPECT_EQ(cache.raster_for(copy, 1, 1, p.photo, {}), a);
  EXPECT_EQ(*a, *rasterize_brush_mask(strokes, 1, 1, nullptr));
  EXPECT_EQ(cache.size(), 1u);
  // Another aspect is another raster.
  EXPECT_NE(cache.raster_for(strokes, 1, 0.5f, p.photo, {}), a);
  EXPECT_EQ(cache.size(), 2u);

  // Auto-mask strokes are keyed by the photo's identity.
  std::vector<model::BrushStroke> auto_strokes = strokes;
  auto_strokes[0].auto_mask = true;
  auto photo_a = std::make_shared<int>(1), photo_b = std::make_shared<int>(2);
  const auto on_a = cache.raster_for(auto_strokes, 1, 1, p.photo, photo_a);
  EXPECT_EQ(cache.raster_for(auto_strokes, 1, 1, p.photo, photo_a), on_a);
  EXPECT_NE(cache.raster_for(auto_strokes, 1, 1, p.photo, photo_b), on_a);
  EXPECT_EQ(*on_a, *rasterize_brush_mask(auto_strokes, 1, 1, &p.photo));

  // Two components with identical strokes share one entry through the mask set.
  BrushRasterCache shared;
  const model::MaskComponent brush = component(model::MaskShape::Brush{strokes});
  const std::vector<model::MaskGroup> groups = {group_of({brush}), group_of({brush})};
  const MaskSet set = build_mask_set(p.photo, groups, &shared, {}, empty_store());
  EXPECT_EQ(shared.size(), 1u);
  EXPECT_EQ(std::get<PreparedComponent::Brush>(set.masks[0].components[0].shape).raster,
            std::get<PreparedComponent::Brush>(set.masks[1].components[0].shape).raster);
}

TEST(BrushRasterCache, KeepsWithinItsBudgetMostRecentFirst) {
  // Single-point strokes of radius 0.1 give 9 to 10 cells a side (324 to 400 bytes); a budget
  // of 850 keeps two of them.
  SmallPhoto p(8, 8);
  BrushRasterCache cache(850);
  const auto dab = [](float x) { return std::vector{stroke({{x, 0.5f}}, 0.1f)}; };
  const auto a = cache.raster_for(dab(0.1f), 1, 1, p.photo, {});
  ASSERT_GE(a->values.size(), 81u);
  ASSERT_LE(a->values.size(), 100u);
  cache.raster_for(dab(0.2f), 1, 1, p.photo, {});
  EXPECT_EQ(cache.raster_for(dab(0.1f), 1, 1, p.photo, {}), a);  // a hit moves it to the front
  cache.raster_for(dab(0.3f), 1, 1, p.photo, {});
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_LE(cache.bytes(), 850u);
  EXPECT_EQ(cache.raster_for(dab(0.1f), 1, 1, p.photo, {}), a);  // 0.2 went, not 0.1
  // A raster larger than the whole budget is used and not kept.
  BrushRasterCache tiny(100);
  const auto big = tiny.raster_for(dab(0.5f), 1, 1, p.photo, {});
  EXPECT_GE(big->values.size(), 81u);
  EXPECT_EQ(tiny.size(), 0u);
}

TEST(MaskRasterLoading, ReportsTheFirstBadBitmapOnly) {
  class Source final : public model::AssetSource {
   public:
    model::AssetResult<std::optional<model::SharedAsset>> load(std::string_view id) const override {
      ++loads;
      if (id == big_id) return std::optional<model::SharedAsset>{big};
      return std::optional<model::SharedAsset>{};
    }
    model::SharedAsset big;
    std::string big_id;
    mutable int loads = 0;
  };
  auto source = std::make_shared<Source>();
  model::RasterAsset raster;
  raster.width = raster.height = 512;
  raster.channels = raster.sample_bytes = 1;
  raster.data.assign(512 * 512, 9);
  source->big_id = model::raster_content_id(raster);
  source->big = std::make_shared<const model::RasterAsset>(std::move(raster));
  model::AssetStore store;
  store.add_source(source);

  // No bitmap: success without asking the store.
  const std::vector<model::MaskComponent> plain = {
      component(model::MaskShape::Linear{{0, 0}, {1, 1}})};
  EXPECT_TRUE(load_mask_rasters(plain, store).has_value());
  EXPECT_EQ(source->loads, 0);

  model::BitmapMask wrong_size;
  wrong_size.id = source->big_id;
  wrong_size.width = wrong_size.height = 1024;
  model::BitmapMask missing;
  missing.id = "sha256:" + std::string(64, 'a');
  missing.width = missing.height = 4;
  const std::vector<model::MaskComponent> two_bad = {component(wrong_size), component(missing)};
  const auto r = load_mask_rasters(two_bad, store);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().state, model::AssetState::kDamaged);
  EXPECT_EQ(r.error().reason, "it is 512x512 but the mask describes 1024x1024");
  const std::vector<model::MaskComponent> missing_first = {component(missing),
                                                           component(wrong_size)};
  const auto m = load_mask_rasters(missing_first, store);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().state, model::AssetState::kMissing);
}

}  // namespace
}  // namespace trevanoke::engine
