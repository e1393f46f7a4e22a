#include "trevanoke/engine/geometry/region_sampling.h"

#include <gtest/gtest.h>

#include <cmath>

#include "trevanoke/engine/develop/region_rows.h"
#include "trevanoke/engine/develop/tests/pixel_test_support.h"
#include "trevanoke/engine/geometry/sampling_header.h"
#include "trevanoke/engine/geometry/tests/plain_geometry.h"
#include "trevanoke/engine/tone/measurement_copy.h"

namespace trevanoke::engine {
namespace {

base::Image3F ramp(std::size_t w, std::size_t h) {
  base::Image3F img = base::Image3F::create(w, h).value();
  for (std::size_t c = 0; c < 3; ++c)
    for (std::size_t y = 0; y < h; ++y)
      for (std::size_t x = 0; x < w; ++x)
        img.row(c, y)[x] = static_cast<float>(x) + 100.0f * static_cast<float>(y) + 0.25f * c;
  return img;
}

// The identity view; under a perspective, a default crop of the middle half of the columns.
GeometryView plain_geometry(std::uint32_t w, std::uint32_t h, bool perspective = false) {
  return testing::plain_geometry(
      w, h, perspective ? std::optional(std::array{0.25f, 0.0f, 0.5f, 1.0f}) : std::nullopt);
}

// A 2 × 2 gain map over the whole photo: (2, 1, 0.5) everywhere, or, with `ramp`, gains of 1
// at the left edge and 3 at the right on every channel.
model::GainMapGrid gain_map(bool ramp = false) {
  model::GainMapGrid map;
  map.points_v = 2;
  map.points_h = 2;
  map.spacing_v = 1.0f;
  map.spacing_h = 1.0f;
  for (int i = 0; i < 2; ++i) {
    for (int j = 0; j < 2; ++j) {
      const float g = j == 0 ? 1.0f : 3.0f;
      for (const float v : ramp ? std::array<float, 3>{g, g, g} : std::array{2.0f, 1.0f, 0.5f}) {
        map.gains.push_back(v);
      }
    }
  }
  return map;
}

std::shared_ptr<model::LensCorrection> ca_correction() {
  auto lc = std::make_shared<model::LensCorrection>();
  lc->ca_red = model::RadialTable{{0, 1}, {1.0f, 1.02f}};
  lc->ca_blue = model::RadialTable{{0, 1}, {1.0f, 0.98f}};
  return lc;
}

TEST(RegionSampling, BilinearFootprintAndEdges) {
  const base::Image3F img = ramp(8, 6);
  const SamplingPhoto photo{img.view()};
  EXPECT_EQ(sample_photo(photo, 2.5f, 1.0f)[0], 102.5f);
  EXPECT_EQ(sample_photo(photo, 9.0f, 0.0f)[0], 7.0f);  // beyond the last column reads it
  EXPECT_EQ(sample_photo(photo, 7.0f, 0.0f)[0], 7.0f);
  EXPECT_EQ(footprint_sample(photo, 3, 2, 0), sample_photo(photo, 3, 2));
  EXPECT_FLOAT_EQ(footprint_sample(photo, 3, 2, 1)[0], 203.0f);
}

TEST(RegionSampling, InsetEdgeAndCoverage) {
  const base::Image3F img = ramp(8, 6);
  const SamplingPhoto photo{img.view()};
  const GeometryView geometry = plain_geometry(8, 6, true);
  // Inset x = 0.25: the left edge is at 0.25 * 8 - 0.5 = 1.5 (u = 0.25).
  EXPECT_TRUE(sample_output_position(photo, nullptr, geometry, 0.25f, 0.5f));
  EXPECT_FALSE(sample_output_position(photo, nullptr, geometry, 0.2f, 0.5f));
  const GeometryView open = plain_geometry(8, 6);
  EXPECT_TRUE(sample_output_position(photo, nullptr, open, 0.1f, 0.5f));
  // A camera-data mask whose left cell is empty.
  const CoverageMask mask{2, 1, {0, 255}};
  const SamplingPhoto masked{img.view(), false, &mask};
  EXPECT_FALSE(sample_output_position(masked, nullptr, open, 0.1f, 0.5f));
  EXPECT_TRUE(sample_output_position(masked, nullptr, open, 0.6f, 0.5f));
}

TEST(RegionSampling, LateralColourAndGainMap) {
  const base::Image3F img = ramp(40, 30);
  const SamplingPhoto photo{img.view()};
  Sampler s;
  s.lens = {20, 15, 25, 1, 1, std::make_shared<model::LensCorrection>(), std::nullopt};
  // Equal scales: one sample at the green position (here the source position).
  EXPECT_EQ(sample_region(s, photo, 30, 20, 0), sample_photo(photo, 30, 20));
  s.lens.correction = ca_correction();
  const Vec3 split = sample_region(s, photo, 35, 15, 0);
  EXPECT_GT(split[0], sample_photo(photo, 35, 15)[0]);  // red read further out
  EXPECT_LT(split[2], sample_photo(photo, 35, 15)[2]);
  // A gain map multiplies each channel by its own gain.
  s.lens.correction = std::make_shared<model::LensCorrection>();
  s.gain_map = GainMapModel{gain_map(), 40, 30, 1, true};
  const Vec3 g = sample_region(s, photo, 10, 5, 0);
  EXPECT_FLOAT_EQ(g[0], 2.0f * sample_photo(photo, 10, 5)[0]);
  EXPECT_FLOAT_EQ(g[1], sample_photo(photo, 10, 5)[1]);
  EXPECT_FLOAT_EQ(g[2], 0.5f * sample_photo(photo, 10, 5)[2]);
  // With lateral colour and a map that grows to the right: after the warp the map is read once
  // at the undistorted position (one gain for all three channels); before it, each channel at
  // its own position (red, read further out, gets a larger gain than blue).
  s.lens.correction = ca_correction();
  s.gain_map.reset();
  const Vec3 plain = sample_region(s, photo, 35, 15, 0);
  s.gain_map = GainMapModel{gain_map(true), 40, 30, 1, true};
  const Vec3 once = sample_region(s, photo, 35, 15, 0);
  const float gain = once[1] / plain[1];
  EXPECT_GT(gain, 1.0f);
  EXPECT_FLOAT_EQ(once[0] / plain[0], gain);
  EXPECT_FLOAT_EQ(once[2] / plain[2], gain);
  s.gain_map->after_warp = false;
  const Vec3 each = sample_region(s, photo, 35, 15, 0);
  EXPECT_GT(each[0] / plain[0], each[2] / plain[2]);
}

TEST(RegionSampling, StripePeriodicColourTests) {
  base::Image3F img = base::Image3F::create(20, 20).value();
  for (std::size_t y = 0; y < 20; ++y)
    for (std::size_t x = 0; x < 20; ++x) {
      img.row(0, y)[x] = (x % 2) ? 0.9f : 0.1f;  // strongly coloured
      img.row(1, y)[x] = 0.3f;
      img.row(2, y)[x] = 0.3f;
    }
  const SamplingPhoto coloured{img.view()};
  const StripeEvidence e = stripe_periodic(coloured, 10, 10, 1, 0);
  EXPECT_EQ(e.evidence, 0.0f);
  EXPECT_FALSE(e.uniform);
  base::Image3F flat = base::Image3F::create(20, 20).value();
  for (int c = 0; c < 3; ++c) flat.plane(c).fill(0.4f);
  const StripeEvidence f = stripe_periodic(SamplingPhoto{flat.view()}, 10, 10, 1, 0);
  EXPECT_EQ(f.evidence, 0.0f);
  EXPECT_TRUE(f.uniform);
}

TEST(RegionRows, OutsideWhiteInsideDeveloped) {
  const base::Image3F img = ramp(8, 6);
  base::Image3F small = base::Image3F::create(8, 6).value();
  for (int c = 0; c < 3; ++c) small.plane(c).fill(0.2f);
  const SamplingPhoto photo{small.view()};
  const GeometryView geometry = plain_geometry(8, 6, true);
  Fixture f;
  const PixelContext ctx = f.context();
  RegionRowsEnvironment env{{0, 0, 8, 6, 8, 6, 0, std::nullopt}, &photo, nullptr, &geometry, &ctx};
  std::vector<float> out(8 * 6 * 3, -1.0f);
  render_region_rows(out, 0, env);
  EXPECT_EQ(out[0], 1.0f);  // column 0 lies left of the inset
  const Vec3 inside = process_pixel({0.2f, 0.2f, 0.2f}, ctx, 3, 0, nullptr);
  EXPECT_EQ(out[3 * 3], inside[0]);
  base::CancelFlag cancel;
  cancel.cancel();
  env.pass.cancel = cancel;
  const RegionSample rs = next_region_sample(env.pass, photo, nullptr, geometry, 3);
  EXPECT_EQ(rs.sample, (Vec3{0, 0, 0}));
  EXPECT_TRUE(std::isnan(rs.position[0]));
  (void)img;
}

TEST(MeasurementCopy, CropClampRepairAndStoredCorrections) {
  base::Image3F img = ramp(8, 6);
  img.row(0, 3)[3] = -50.0f;
  // A default crop of columns 2..5 and rows 1..4 on an 8 × 6 grid.
  const DefaultCropFacts facts{8, 6, 8, 6, 4, 4, 2, 1};
  const auto crop = default_crop_pixel_rect(facts, true);
  ASSERT_TRUE(crop);
  EXPECT_EQ(measurement_pixel(img.view(), crop, false, 0, 0),
            measurement_pixel(img.view(), crop, false, 2, 1));
  const Vec3 repaired = measurement_pixel(img.view(), crop, true, 3, 3);
  EXPECT_GE(repaired[0], 0.0f);
  const base::Image3F same = reduce_cropped_for_measurement(img.view(), facts, 100, false).value();
  EXPECT_EQ(same.row(1, 0)[0], img.row(1, 1)[2]);
  const base::Image3F tiny = reduce_cropped_for_measurement(img.view(), facts, 0, true).value();
  EXPECT_EQ(tiny.width(), 1u);
  EXPECT_EQ(tiny.height(), 1u);

  base::Image3F copy = ramp(4, 4);
  model::LensCorrection lc;
  lc.gain_map = gain_map();
  ASSERT_TRUE(apply_stored_lens_corrections(copy, {&lc, true, false}, false).has_value());
  EXPECT_EQ(copy.row(0, 1)[1], 101.0f);  // the built-in correction is left out
  ASSERT_TRUE(apply_stored_lens_corrections(copy, {&lc, true, false}, true).has_value());
  EXPECT_EQ(copy.row(0, 1)[1], 202.0f);
  EXPECT_EQ(copy.row(2, 1)[1], 0.5f * 101.5f);
}

TEST(SamplingHeader, LayoutAndLensParams) {
  std::size_t next = 0;
  for (const auto& r : sampling::HEADER) {
    EXPECT_EQ(r.first, next) << r.name;
    next = r.end;
  }
  EXPECT_EQ(next, sampling::kHeaderLen);
  std::vector<float> tables;
  const auto none = sampling::lens_gpu_params(nullptr, tables);
  EXPECT_EQ(none[0], 0.0f);
  EXPECT_EQ(none[15], -1.0f);
  EXPECT_TRUE(tables.empty());
  Sampler s;
  s.lens.correction = ca_correction();
  s.lens.measured = std::pair{model::RadialTable{{0, 0.5f, 1}, {1, 1, 1}},
                              model::RadialTable{{0, 0.5f, 1}, {1, 1, 1}}};
  model::GainMapGrid g;
  g.points_v = 1;
  g.points_h = 2;
  g.planes = 1;
  g.gains = {1.5f, 2.5f};
  s.gain_map = GainMapModel{g, 10, 10, 1, false};
  const auto lens = sampling::lens_gpu_params(&s, tables);
  EXPECT_EQ(lens[0], 2.0f);   // a measured aberration forces the distorted radius
  EXPECT_EQ(lens[8], 59.0f);  // red: the first appended table
  EXPECT_EQ(lens[9], 3.0f);   // the measured table, not the lens model's own
  const std::size_t gm = static_cast<std::size_t>(lens[15]) - 59;
  EXPECT_EQ(tables[gm + 14], 1.5f);
  EXPECT_EQ(tables[gm + 15], 1.5f);
  EXPECT_EQ(tables[gm + 16], 1.5f);
  EXPECT_EQ(tables[gm + 17], 2.5f);
}

}  // namespace
}  // namespace trevanoke::engine
