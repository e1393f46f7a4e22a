#include "trevanoke/engine/tone/auto_measure.h"

#include <gtest/gtest.h>

#include <cmath>

namespace trevanoke::engine {
namespace {

class FakePhoto : public MeasuredPhoto {
 public:
  FakePhoto(std::uint32_t w, std::uint32_t h, Vec3 fill)
      : w_(w), h_(h), px_(std::size_t{w} * h, fill) {}
  std::uint32_t width() const override { return w_; }
  std::uint32_t height() const override { return h_; }
  bool rendered() const override { return rendered_; }
  bool fixed_balance() const override { return fixed_; }
  Vec3 clip_levels() const override { return clip_; }
  Vec3 camera_pixel(std::size_t i) const override { return px_[i]; }

  std::uint32_t w_, h_;
  std::vector<Vec3> px_;
  bool rendered_ = false;
  bool fixed_ = false;
  Vec3 clip_{1.0f, 1.0f, 1.0f};
};

// The neighbours as simple, predictable stand-ins: no reduction, an identity geometry, a
// white-balance model that maps the red gain to a temperature.
class FakeServices : public AutoMeasureServices {
 public:
  base::Result<std::unique_ptr<MeasuredPhoto>> reduce(const MeasuredPhoto& p,
                                                      std::uint32_t) const override {
    return std::make_unique<FakePhoto>(static_cast<const FakePhoto&>(p));
  }
  GridMapping grid_mapping(const MeasuredPhoto& p, const model::Recipe&,
                           std::uint32_t) const override {
    GridMapping g;
    g.width = p.width();
    g.height = p.height();
    g.to_photo = [shift = shift_](float x, float y) {
      return std::array<float, 2>{x - 0.5f + shift, y - 0.5f};
    };
    return g;
  }
  std::optional<NegativeFilm> negative_film(const model::Recipe& r,
                                            const MeasuredPhoto&) const override {
    if (!r.negative) return std::nullopt;
    return NegativeFilm{};
  }
  base::Result<std::vector<Vec3>> measurement_pixels(const MeasuredPhoto&, const model::Recipe& r,
                                                     std::uint32_t) const override {
    seen_exposure_ = r.exposure;
    if (fail_) return std::unexpected(base::make_error(base::ErrorKind::kOther, "Render failed"));
    return render_;
  }
  void render_white_balance(model::Recipe& r, const MeasuredPhoto&) const override {
    r.temperature = 5000.0f / r.wb[0];
    r.tint = 10.0f * (r.wb[2] - 1.0f) + 4.0f;
  }
  void resolve_white_balance_multipliers(model::Recipe& r, const MeasuredPhoto& p) const override {
    r.wb = p.fixed_balance() ? std::array<float, 3>{1, 1, 1}
                             : std::array<float, 3>{5000.0f / r.temperature, 1.0f, 1.0f};
  }
  std::pair<float, float> as_shot_white_balance(const MeasuredPhoto&) const override {
    return {5200.0f, 4.0f};
  }
  std::pair<float, float> incremental_white_balance(const Vec3& g) const override {
    return {std::round(20.0f * (g[0] - 1.0f)), std::round(20.0f * (g[2] - 1.0f))};
  }
  Matrix3 camera_to_working(const MeasuredPhoto&, const model::Recipe&) const override {
    return colour::kIdentity3;
  }

  float shift_ = 0.0f;
  std::vector<Vec3> render_;
  bool fail_ = false;
  mutable float seen_exposure_ = -99.0f;
};

TEST(AutoMeasure, MeasurementLongEdge) {
  const std::array<float, 4> full{0, 0, 1, 1};
  EXPECT_EQ(measurement_long_edge(6000, 4000, full, 256), 384u);
  EXPECT_EQ(measurement_long_edge(6000, 4000, {0.25f, 0.25f, 0.75f, 0.75f}, 256), 768u);
  EXPECT_EQ(measurement_long_edge(6000, 4000, {0, 0, 0.5f, 1}, 256), 384u);
  EXPECT_EQ(measurement_long_edge(6000, 4000, {0.45f, 0.45f, 0.55f, 0.55f}, 1024), 2048u);
  EXPECT_EQ(measurement_long_edge(6000, 4000, {0, 0, 1, std::nanf("")}, 256), 384u);
  EXPECT_EQ(measurement_long_edge(300, 200, full, 1024), 300u);
}

TEST(AutoMeasure, NeutralRecipe) {
  model::Recipe r;
  r.exposure = 2.0f;
  r.contrast = 0.5f;
  r.vibrance = 0.3f;
  r.effects.dehaze = 0.4f;
  r.temperature = 4100.0f;
  r.crop = {0.1f, 0.2f, 0.9f, 0.8f};
  r.effects.calibration[0][0] = 0.3f;
  r.auto_white_balance = model::AutoWhiteBalance::make(4100.0f, 3.0f);
  r.hdr.enabled = true;
  r.hdr.sdr.brightness = 0.4f;
  const model::Recipe n = auto_measurement_recipe(r);
  EXPECT_EQ(n.exposure, 0.0f);
  EXPECT_EQ(n.contrast, 0.0f);
  EXPECT_EQ(n.vibrance, 0.0f);
  EXPECT_EQ(n.effects.dehaze, 0.0f);
  EXPECT_EQ(n.temperature, 4100.0f);
  EXPECT_EQ(n.crop, r.crop);
  EXPECT_EQ(n.effects.calibration[0][0], 0.3f);
  EXPECT_FALSE(n.auto_white_balance);
  EXPECT_TRUE(n.hdr.enabled);
  EXPECT_EQ(n.hdr.sdr.brightness, 0.0f);
}

TEST(AutoMeasure, GridSamplesLandingCellsInOrder) {
  FakePhoto photo(4, 3, {0.2f, 0.3f, 0.4f});
  for (std::size_t i = 0; i < photo.px_.size(); ++i) photo.px_[i][0] = static_cast<float>(i);
  FakeServices sv;
  sv.shift_ = 1.6f;  // every cell two columns to the right: the last two columns fall outside
  const MeasurementGrid g = auto_measurement_grid(photo, sv.grid_mapping(photo, {}, 256));
  EXPECT_EQ(g.width, 4u);
  ASSERT_EQ(g.samples.size(), 6u);
  EXPECT_EQ(g.samples[0].column, 0u);
  EXPECT_EQ(g.samples[0].color[0], 2.0f);
  EXPECT_EQ(g.samples[1].color[0], 3.0f);
  EXPECT_EQ(g.samples[2].row, 1u);
  GridMapping empty;
  const MeasurementGrid one = auto_measurement_grid(photo, empty);
  EXPECT_EQ(one.width, 1u);
  EXPECT_EQ(one.height, 1u);
}

TEST(AutoMeasure, GreyWorldGains) {
  const FakePhoto photo(1, 1, {0, 0, 0});
  std::vector<Vec3> s(16, Vec3{0.2f, 0.4f, 0.5f});
  s.push_back({0.95f, 0.4f, 0.5f});  // near clipping: not usable
  const auto g = grey_world_gains(s, std::nullopt, photo);
  ASSERT_TRUE(g);
  EXPECT_FLOAT_EQ((*g)[0], 2.0f);
  EXPECT_FLOAT_EQ((*g)[1], 1.0f);
  EXPECT_FLOAT_EQ((*g)[2], 0.8f);
  s.resize(15);
  const auto few = grey_world_gains(s, std::nullopt, photo);
  ASSERT_FALSE(few);
  EXPECT_EQ(few.error().message, "No usable pixels for automatic white balance");
}

TEST(AutoMeasure, WhiteBalanceOfCameraRenderedAndEmptyPhotos) {
  FakeServices sv;
  FakePhoto camera(8, 8, {0.3f, 0.3f, 0.3f});
  model::Recipe r;
  const auto out = auto_white_balance(camera, r, sv);
  ASSERT_TRUE(out) << out.error().message;
  // A neutral chart: gains 1, the as-measured 5000 K moved 23 mired warmer, tint 4 - 3.
  EXPECT_NEAR(out->temperature, 1e6f / (200.0f - 23.0f), 0.05f);
  EXPECT_EQ(out->tint, 1.0f);
  ASSERT_TRUE(out->auto_white_balance);
  EXPECT_EQ(out->auto_white_balance->temperature(), out->temperature);
  EXPECT_EQ(r.temperature, 6500.0f);  // the recipe given is untouched

  FakePhoto rendered = camera;
  rendered.rendered_ = true;
  rendered.px_.assign(64, Vec3{0.2f, 0.3f, 0.4f});
  const auto inc = auto_white_balance(rendered, r, sv);
  ASSERT_TRUE(inc);
  EXPECT_EQ(inc->incremental_temperature, 10.0f);
  EXPECT_EQ(inc->wb, (std::array<float, 3>{1, 1, 1}));

  const FakePhoto empty(0, 0, {0, 0, 0});
  EXPECT_EQ(auto_white_balance(empty, r, sv).error().message,
            "No usable pixels for automatic white balance");
}

// Pressing Auto again and again on a fixed-balance photo gives the same balance every time.
TEST(AutoMeasure, FixedBalanceWhiteBalanceDoesNotDrift) {
  FakeServices sv;
  FakePhoto photo(8, 8, {0.3f, 0.25f, 0.2f});
  photo.fixed_ = true;
  model::Recipe r;
  const auto first = auto_white_balance(photo, r, sv);
  ASSERT_TRUE(first);
  EXPECT_NEAR(first->temperature, 1e6f / (1e6f / 5200.0f - 23.0f), 0.05f);
  EXPECT_EQ(first->tint, 1.0f);
  model::Recipe again = *first;
  for (int press = 0; press < 3; ++press) {
    const auto next = auto_white_balance(photo, again, sv);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->temperature, first->temperature);
    EXPECT_EQ(next->tint, first->tint);
    again = *next;
  }
  // The clamp holds the result within 2850..7500 K and tint 0..30.
  EXPECT_EQ(auto_white_balance_pair(20000.0f, 50.0f), (std::pair<float, float>{7500.0f, 30.0f}));
  EXPECT_EQ(auto_white_balance_pair(2000.0f, 1.0f), (std::pair<float, float>{2850.0f, 0.0f}));
}

TEST(AutoMeasure, ToneValuesOfAUniformGray) {
  const std::vector<Vec3> gray(100, Vec3{0.5f, 0.5f, 0.5f});
  const auto v = auto_tone_values(gray);
  ASSERT_TRUE(v);
  const std::array<float, 8> want = {0.4f, 0.06f, -0.49f, 0.34f, 0.41f, -0.34f, 0.02f, 0.15f};
  for (int i = 0; i < 8; ++i) EXPECT_FLOAT_EQ((*v)[i], want[i]) << i;
  EXPECT_EQ(auto_tone_values({}).error().message, "Nothing to measure for Auto");
  // A darker render asks for more exposure, a brighter one for less.
  const auto dark = auto_tone_values(std::vector<Vec3>(50, Vec3{0.2f, 0.2f, 0.2f}));
  const auto bright = auto_tone_values(std::vector<Vec3>(50, Vec3{0.8f, 0.8f, 0.8f}));
  EXPECT_GT((*dark)[0], (*v)[0]);
  EXPECT_LT((*bright)[0], (*v)[0]);
  // Channels that are not numbers count as 0.
  EXPECT_EQ(*auto_tone_values(std::vector<Vec3>(10, Vec3{std::nanf(""), 0, 0})),
            *auto_tone_values(std::vector<Vec3>(10, Vec3{0, 0, 0})));
}

TEST(AutoMeasure, AutoToneKeepsOtherSettings) {
  FakeServices sv;
  sv.render_.assign(64, Vec3{0.5f, 0.5f, 0.5f});
  const FakePhoto photo(8, 8, {0.3f, 0.3f, 0.3f});
  model::Recipe r;
  r.exposure = 1.5f;
  r.effects.dehaze = 0.25f;
  r.temperature = 4800.0f;
  const auto q = auto_tone(photo, r, sv);
  ASSERT_TRUE(q);
  EXPECT_EQ(sv.seen_exposure_, 0.0f);  // measured under the neutral recipe
  EXPECT_FLOAT_EQ(q->exposure, 0.4f);
  EXPECT_EQ(q->effects.dehaze, 0.25f);
  EXPECT_EQ(q->temperature, 4800.0f);
  sv.fail_ = true;
  EXPECT_EQ(auto_tone(photo, r, sv).error().message, "Render failed");
  EXPECT_EQ(auto_tone(FakePhoto(0, 5, {0, 0, 0}), r, sv).error().message,
            "Nothing to measure for Auto");
}

TEST(AutoMeasure, GrayMixFromPrincipalAxis) {
  ColorStatistics flat;
  const std::array<float, 8> flat_mix = {-0.07f, -0.17f, -0.21f, -0.26f,
                                         -0.18f, 0.10f,  0.17f,  0.05f};
  EXPECT_EQ(gray_mix_from_statistics(flat), flat_mix);
  ColorStatistics red;
  red.covariance[0] = 0.04;
  const std::array<float, 8> red_mix = {0.30f, 0.10f, -0.04f, -0.23f, -0.39f, -0.12f, 0.22f, 0.33f};
  EXPECT_EQ(gray_mix_from_statistics(red), red_mix);
  // An axis found pointing down is turned up: (-0.6, -0.6, -0.5) acts as (0.6, 0.6, 0.5).
  ColorStatistics diag;
  const double v[3] = {0.6, 0.6, 0.5};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) diag.covariance[3 * i + j] = v[i] * v[j] + (i == j ? 0.01 : 0.0);
  }
  const auto mix = gray_mix_from_statistics(diag);
  const double n = std::sqrt(0.36 + 0.36 + 0.25);
  const double want = std::round((26.96 * 0.6 - 20.48 * 0.6 - 24.99 * 0.5) / n + 3.48) / 100;
  EXPECT_FLOAT_EQ(mix[0], static_cast<float>(want));
  // Equal largest eigenvalues: the lower index wins.
  ColorStatistics tie;
  tie.covariance[0] = 0.04;
  tie.covariance[4] = 0.04;
  tie.covariance[8] = 0.01;
  EXPECT_EQ(gray_mix_from_statistics(tie), red_mix);
  // NaN statistics fall back to the neutral axis.
  ColorStatistics bad;
  bad.covariance[0] = std::nan("");
  EXPECT_EQ(gray_mix_from_statistics(bad), flat_mix);
}

TEST(AutoMeasure, ColourStatisticsAndTheInterface) {
  FakeServices sv;
  FakePhoto photo(2048, 2, {0.2f, 0.2f, 0.2f});
  // Every second pixel of every second row is read; pixels near clipping do not count.
  for (std::size_t x = 0; x < 2048; x += 2) photo.px_[x] = {0.5f, 0.1f, 0.1f};
  photo.px_[1] = {9.0f, 9.0f, 9.0f};
  photo.px_[2] = {0.99f, 0.1f, 0.1f};
  const ColorStatistics s = color_statistics(photo, {}, sv);
  EXPECT_NEAR(s.mean[0], 0.5, 1e-6);
  EXPECT_NEAR(s.covariance[0], 0.0, 1e-9);
  // The working transform scales by the recipe's white-balance gains.
  const ColorStatistics w = working_statistics(s, colour::kIdentity3, {2.0f, 1.0f, 1.0f});
  EXPECT_NEAR(w.mean[0], 1.0, 1e-6);
  const AutoMeasure auto_measure(photo, sv);
  const FakePhoto one_colour(4, 4, {0.3f, 0.2f, 0.1f});
  EXPECT_EQ(AutoMeasure(one_colour, sv).auto_black_white_mix({}, one_colour).size(), 8u);
  EXPECT_TRUE(auto_measure.auto_white_balance({}));
}

}  // namespace
}  // namespace trevanoke::engine
