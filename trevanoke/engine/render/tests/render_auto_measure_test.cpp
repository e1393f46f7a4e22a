// The Auto measurements through the render driver, on small synthetic photos: the
// measurement grid lands where the render's camera samples come from under crops, straighten,
// flips, quarter turns and perspective; a film negative is measured through its film values; a
// rendered photo's Auto white balance is the relative pair that neutralises it; the grey mix
// reads the statistics in the render's working colour; Auto tone's measurement render of the
// recipe the photo's renders develop with.
#include "trevanoke/engine/render/render_auto_measure.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "trevanoke/engine/pixel/white_balance_matrix.h"
#include "trevanoke/engine/render/engine_render_services.h"
#include "trevanoke/engine/render/measurement_render.h"
#include "trevanoke/engine/tone/tests/tone_stage_test_support.h"
#include "trevanoke/model/tests/fake_profile_services.h"
#include "trevanoke/model/white_balance_choice.h"

namespace trevanoke::engine {
namespace {

struct Services {
  model::testing::FakeProfileServices profiles;
  model::AssetStore assets;
  RenderServices render = engine_render_services(profiles, assets);
};

Services& services() {
  static Services* s = new Services();
  return *s;
}

// A photo whose pixel (x, y) is pixel(x, y), with its camera matrix, orientation (flip code) and
// rendered flag.
template <class PixelFn>
RenderPhoto synthetic_photo(std::uint32_t w, std::uint32_t h, PixelFn pixel, bool rendered = false,
                            std::uint32_t orientation = 0, Matrix3 camera = colour::kIdentity3) {
  auto image = base::Image3F::create(w, h).value();
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const Vec3 v = pixel(x, y);
      for (int c = 0; c < 3; ++c) image.row(c, y)[x] = v[c];
    }
  }
  auto tone = std::make_shared<TonePhoto>();
  tone->pixels = std::make_shared<const base::Image3F>(std::move(image));
  tone->crop = DefaultCropFacts{w, h, w, h, w, h, 0, 0};
  tone->developed_width = w;
  tone->developed_height = h;
  tone->orientation = orientation;
  tone->rendered = rendered;
  tone->camera = camera;
  auto facts = std::make_shared<model::PhotoDetails>();
  facts->rendered = rendered;
  facts->full_size = {w, h};
  facts->image_size = {w, h};
  RenderPhoto photo;
  photo.tone = std::move(tone);
  photo.facts = std::move(facts);
  return photo;
}

// Every pixel tells where it is: red x / width, green y / height.
RenderPhoto position_photo(std::uint32_t w, std::uint32_t h, std::uint32_t orientation = 0) {
  return synthetic_photo(
      w, h,
      [w, h](std::uint32_t x, std::uint32_t y) {
        return Vec3{static_cast<float>(x) / static_cast<float>(w),
                    static_cast<float>(y) / static_cast<float>(h), 0.5f};
      },
      false, orientation);
}

// Every grid sample lands where the render's camera samples (mode 0, through the render's own
// geometry and lens model) come from, and nearly every pixel the render shows has its sample.
void expect_grid_follows_render(const MeasuredPhoto& photo, const model::Recipe& recipe,
                                const RenderServices& render_services) {
  const MeasurementGrid grid = auto_measurement_grid(photo, recipe, 64, render_services);
  auto render = render_measurement_pixels(photo.photo(), recipe, 0, 64, nullptr, render_services);
  ASSERT_TRUE(render) << render.error().message;
  ASSERT_EQ(grid.width, render->width);
  ASSERT_EQ(grid.height, render->height);
  std::size_t inside = 0;
  for (const RgbF& p : render->pixels) inside += !std::isnan(p[0]);
  ASSERT_GT(grid.samples.size(), inside * 9 / 10);
  ASSERT_LE(grid.samples.size(), inside);
  const float w = static_cast<float>(photo.width()), h = static_cast<float>(photo.height());
  for (const GridSample& s : grid.samples) {
    const RgbF& p = render->pixels[std::size_t{s.row} * render->width + s.column];
    ASSERT_FALSE(std::isnan(p[0])) << s.column << ", " << s.row;
    // The grid takes the nearest pixel, the render interpolates: half a pixel apart at most.
    ASSERT_NEAR(s.color[0], p[0], 0.5f / w + 1e-5f) << s.column << ", " << s.row;
    ASSERT_NEAR(s.color[1], p[1], 0.5f / h + 1e-5f) << s.column << ", " << s.row;
  }
}

TEST(RenderAutoMeasure, TheGridSamplesWhereTheRenderSamples) {
  struct Case {
    const char* name;
    std::uint32_t orientation;
    void (*edit)(model::Recipe&);
    bool default_crop = false;  // the photo keeps a 12-pixel border out of its frame
  };
  const Case cases[] = {
      {"whole frame", 0, [](model::Recipe&) {}},
      {"crop", 0,
       [](model::Recipe& r) {
         r.crop = {0.1f, 0.2f, 0.7f, 0.9f};
       }},
      {"straightened crop", 0,
       [](model::Recipe& r) {
         r.crop = {0.15f, 0.1f, 0.85f, 0.8f};
         r.straighten = 25.0f;
       }},
      {"flips and a quarter turn", 0,
       [](model::Recipe& r) {
         r.flip_x = true;
         r.rotation = 1;
         r.crop = {0.0f, 0.3f, 0.6f, 1.0f};
       }},
      {"stored quarter turn", 6,
       [](model::Recipe& r) {
         r.crop = {0.2f, 0.0f, 1.0f, 0.5f};
       }},
      {"perspective", 0,
       [](model::Recipe& r) {
         r.transform.vertical = 0.6f;
         r.transform.scale = 0.7f;
       }},
      {"stored Upright", 0,
       [](model::Recipe& r) {
         r.upright.mode = model::UprightMode::kFull;
         r.upright.corrections.assign(3, {1, 0, 0, 0, 1, 0, 0, 0, 1});
         r.upright.corrections[2] = {1.05f, 0.04f, -0.02f, -0.03f, 0.97f, 0.01f, 0.08f, 0.05f, 1};
       }},
      {"default crop and straighten", 0, [](model::Recipe& r) { r.straighten = -12.0f; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint32_t w = 150, h = 100;
    RenderPhoto source = position_photo(w, h, c.orientation);
    if (c.default_crop) {
      auto tone = std::make_shared<TonePhoto>(*source.tone);
      tone->crop = DefaultCropFacts{w, h, w, h, w - 24, h - 24, 12, 12};
      source.tone = std::move(tone);
    }
    model::Recipe recipe = model::default_recipe();
    c.edit(recipe);
    expect_grid_follows_render(MeasuredPhoto(std::move(source)), recipe, services().render);
  }
}

TEST(RenderAutoMeasure, TheGridFollowsTheLensWarp) {
  // The photo's own built-in correction, whose distortion table pulls the corners in.
  RenderPhoto lensed = position_photo(150, 100);
  auto facts = std::make_shared<model::PhotoDetails>(*lensed.facts);
  model::LensCorrection correction;
  correction.distortion = model::RadialTable{{0.0f, 0.5f, 1.0f, 1.5f}, {1.0f, 0.97f, 0.9f, 0.8f}};
  correction.centre_x = 0.55f;
  correction.centre_y = 0.45f;
  facts->builtin_correction = correction;
  lensed.facts = std::move(facts);
  model::Recipe recipe = model::default_recipe();
  recipe.straighten = 8.0f;
  recipe.lens_builtin = true;
  const MeasuredPhoto photo(std::move(lensed));
  const MeasuredPhoto unlensed(position_photo(150, 100));
  const RenderServices& render = services().render;
  expect_grid_follows_render(photo, recipe, render);
  // The warp moves the grid: without it a corner cell samples elsewhere.
  const MeasurementGrid warped = auto_measurement_grid(photo, recipe, 64, render);
  const MeasurementGrid plain = auto_measurement_grid(unlensed, recipe, 64, render);
  const auto corner = [](const MeasurementGrid& g) {
    const auto it = std::find_if(g.samples.begin(), g.samples.end(), [&](const GridSample& s) {
      return s.column == g.width - 1 && s.row == g.height - 1;
    });
    return it == g.samples.end() ? Vec3{-1, -1, -1} : it->color;
  };
  ASSERT_GE(corner(warped)[0], 0.0f);
  ASSERT_GE(corner(plain)[0], 0.0f);
  EXPECT_GT(std::fabs(corner(warped)[0] - corner(plain)[0]), 0.01f);
}

// A negative of a grey scene: every channel is the film base dimmed by the same density.
RenderPhoto grey_negative(const Vec3& base) {
  return synthetic_photo(96, 64, [base](std::uint32_t x, std::uint32_t y) {
    const float density = 0.2f + 0.01f * static_cast<float>(x) + 0.002f * static_cast<float>(y);
    const float t = std::pow(10.0f, -density);
    return Vec3{base[0] * t, base[1] * t, base[2] * t};
  });
}

model::Negative film_with_base(const Vec3& base) {
  model::Negative n;
  n.conversion.base = base;
  return n;
}

TEST(RenderAutoMeasure, ANegativeIsMeasuredThroughItsFilm) {
  const Vec3 base = {0.9f, 0.6f, 0.4f};  // an orange mask
  const MeasuredPhoto negative(grey_negative(base));
  const MeasuredPhoto grey(synthetic_photo(96, 64, [](std::uint32_t x, std::uint32_t) {
    const float v = 0.01f + 0.004f * static_cast<float>(x);
    return Vec3{v, v, v};
  }));
  const AutoMeasure on_negative(negative, services().render);
  const AutoMeasure on_grey(grey, services().render);
  model::Recipe plain = model::default_recipe();
  model::Recipe converted = plain;
  converted.negative = film_with_base(base);

  // White balance: the grey scene behind the mask balances like a grey positive.
  auto balanced = on_negative.auto_white_balance(converted);
  auto reference = on_grey.auto_white_balance(plain);
  auto as_positive = on_negative.auto_white_balance(plain);
  ASSERT_TRUE(balanced && reference && as_positive);
  EXPECT_NEAR(balanced->temperature, reference->temperature, 1.0f);
  EXPECT_NEAR(balanced->tint, reference->tint, 0.1f);
  EXPECT_GT(std::fabs(as_positive->temperature - reference->temperature) +
                std::fabs(as_positive->tint - reference->tint),
            50.0f);

  // The grey mix: the positive varies along grey, so the axis is (1, 1, 1) / √3.
  const std::array<float, 8> along_grey = {-0.07f, -0.17f, -0.21f, -0.26f,
                                           -0.18f, 0.10f,  0.17f,  0.05f};
  const auto mix = on_negative.auto_black_white_mix(converted, negative);
  for (int b = 0; b < 8; ++b) EXPECT_NEAR(mix[b], along_grey[b], 1e-6f) << b;
  EXPECT_NE(on_negative.auto_black_white_mix(plain, negative), along_grey);

  // A black-and-white film shares its densities; none without a conversion.
  converted.negative->conversion.film = model::FilmKind::kBlackWhite;
  const auto film = measured_negative_film(converted, negative);
  ASSERT_TRUE(film);
  EXPECT_TRUE(film->black_white);
  EXPECT_EQ(film->base, base);
  EXPECT_FALSE(measured_negative_film(plain, negative));
}

TEST(RenderAutoMeasure, ARenderedPhotoBalancesWithTheRelativePairThatNeutralisesIt) {
  const Vec3 cast = {0.5f, 0.44f, 0.36f};
  const MeasuredPhoto photo(synthetic_photo(
      64, 48,
      [cast](std::uint32_t x, std::uint32_t) {
        const float k = 0.4f + 0.02f * static_cast<float>(x % 40);
        return Vec3{cast[0] * k, cast[1] * k, cast[2] * k};
      },
      true));
  auto r = AutoMeasure(photo, services().render).auto_white_balance(model::default_recipe());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->wb, (std::array<float, 3>{1.0f, 1.0f, 1.0f}));
  ASSERT_TRUE(r->auto_white_balance);
  EXPECT_EQ(r->auto_white_balance->temperature(), r->incremental_temperature);
  EXPECT_EQ(r->auto_white_balance->tint(), r->incremental_tint);
  EXPECT_LT(r->incremental_temperature, -5.0f);  // a warm cast is cooled
  // The adaptation the render applies for the pair makes the cast grey.
  const Matrix3 m =
      white_balance_matrix_for_temperature(r->incremental_temperature, r->incremental_tint, true)
          .matrix;
  const Vec3 out = mul(m, cast);
  EXPECT_NEAR(out[0] / out[1], 1.0f, 0.01f);
  EXPECT_NEAR(out[2] / out[1], 1.0f, 0.01f);
}

TEST(RenderAutoMeasure, TheGreyMixReadsTheWorkingColour) {
  // Colours varying in camera red only, with a camera matrix that sends camera red to working
  // blue: the mix is that of an axis along blue, not along red.
  const Matrix3 red_to_blue = {0, 0, 1, 0, 1, 0, 1, 0, 0};
  const MeasuredPhoto photo(synthetic_photo(
      80, 60,
      [](std::uint32_t x, std::uint32_t) {
        return Vec3{0.1f + 0.01f * static_cast<float>(x % 50), 0.3f, 0.3f};
      },
      false, 0, red_to_blue));
  const model::Recipe recipe = model::default_recipe();
  EXPECT_EQ(measured_camera_to_working(photo, recipe), red_to_blue);
  const auto mix = AutoMeasure(photo, services().render).auto_black_white_mix(recipe, photo);
  const std::array<float, 8> along_blue = {-0.22f, -0.35f, -0.42f, -0.40f,
                                           -0.09f, 0.40f,  0.41f,  0.10f};
  for (int b = 0; b < 8; ++b) EXPECT_NEAR(mix[b], along_blue[b], 1e-6f) << b;
}

TEST(RenderAutoMeasure, AutoToneMeasuresTheNeutralRenderOfTheFramedPhoto) {
  // Dark on the left, bright on the right: the crop decides what Auto tone sees, the user's
  // tone settings do not.
  const MeasuredPhoto photo(synthetic_photo(120, 80, [](std::uint32_t x, std::uint32_t y) {
    const float v = (x < 60 ? 0.02f : 0.5f) * (1.0f + 0.002f * static_cast<float>(y));
    return Vec3{v, v, v};
  }));
  const AutoMeasure measure(photo, services().render);
  model::Recipe left = model::default_recipe();
  left.crop = {0.0f, 0.0f, 0.45f, 1.0f};
  model::Recipe right = left;
  right.crop = {0.55f, 0.0f, 1.0f, 1.0f};
  auto dark = measure.auto_tone(left);
  auto bright = measure.auto_tone(right);
  ASSERT_TRUE(dark && bright) << (dark ? bright.error().message : dark.error().message);
  EXPECT_GT(dark->exposure, bright->exposure + 1.0f);
  left.exposure = 2.0f;
  left.contrast = 0.5f;
  auto pushed = measure.auto_tone(left);
  ASSERT_TRUE(pushed);
  EXPECT_EQ(pushed->exposure, dark->exposure);
  EXPECT_EQ(pushed->highlights, dark->highlights);

  // The measurement renders the recipe the photo's renders develop with: a render that adds a
  // stop shows a brighter photo, and Auto tone answers with less exposure.
  const MeasuredPhoto brighter(photo.photo(), [](const void*, const model::Recipe& r) {
    model::Recipe out = model::clone_recipe(r);
    out.camera_exposure += 1.0f;
    return out;
  });
  auto lifted = AutoMeasure(brighter, services().render).auto_tone(left);
  ASSERT_TRUE(lifted) << lifted.error().message;
  EXPECT_LT(lifted->exposure, dark->exposure - 0.1f);

  // The measurement render covers the framed output of the reduced copy, sRGB-encoded.
  auto pixels = auto_tone_pixels(photo, auto_measurement_recipe(right), 40, services().render);
  ASSERT_TRUE(pixels) << pixels.error().message;
  EXPECT_EQ(pixels->size(), std::size_t{18} * 27);
  for (const Vec3& p : *pixels) {
    EXPECT_GT(p[1], 0.5f);  // linear 0.5 encodes near 0.73
    EXPECT_LE(p[1], 1.0f);
  }
}

// A grey photo of 8 × 8 camera pixels, its facts' as-shot multipliers (its clip levels) given.
MeasuredPhoto grey_camera_photo(float v, bool fixed_balance = false) {
  RenderPhoto photo = synthetic_photo(8, 8, [v](std::uint32_t, std::uint32_t) {
    return Vec3{v, v, v};
  });
  auto facts = std::make_shared<model::PhotoDetails>(*photo.facts);
  facts->fixed_white_balance = fixed_balance;
  photo.facts = std::move(facts);
  return MeasuredPhoto(std::move(photo));
}

TEST(RenderAutoMeasure, WhiteBalanceOfACameraPhotoMovesFromItsGreyWorldBalance) {
  const RenderServices& render = services().render;
  const MeasuredPhoto camera = grey_camera_photo(0.3f);
  const model::Recipe r = model::default_recipe();
  const auto out = auto_white_balance(camera, r, render);
  ASSERT_TRUE(out) << out.error().message;
  // A neutral photo: gains 1; the pair they give through the profiles moved 23 mired warmer and
  // 3 tint lower, held to the ranges.
  model::Recipe grey = model::default_recipe();
  grey.wb = {1.0f, 1.0f, 1.0f};
  model::temperature_from_multipliers(grey, camera.facts(), services().profiles);
  const auto want = auto_white_balance_pair(grey.temperature, grey.tint);
  EXPECT_EQ(out->temperature, want.first);
  EXPECT_EQ(out->tint, want.second);
  ASSERT_TRUE(out->auto_white_balance);
  EXPECT_EQ(out->auto_white_balance->temperature(), out->temperature);
  EXPECT_EQ(r, model::default_recipe());  // the recipe given is untouched

  // No pixels, or too few usable ones (all clipped), measure nothing.
  EXPECT_EQ(auto_white_balance(MeasuredPhoto(RenderPhoto{}), r, render).error().message,
            "No usable pixels for automatic white balance");
  EXPECT_EQ(auto_white_balance(grey_camera_photo(0.95f), r, render).error().message,
            "No usable pixels for automatic white balance");
}

// Pressing Auto again and again on a fixed-balance photo gives the same balance every time:
// the move starts from the photo's as-shot balance, not from the recipe's current one.
TEST(RenderAutoMeasure, FixedBalanceWhiteBalanceDoesNotDrift) {
  const RenderServices& render = services().render;
  const MeasuredPhoto photo = grey_camera_photo(0.3f, true);
  model::Recipe as_shot = model::default_recipe();
  model::set_as_shot_white_balance(as_shot, photo.facts(), services().profiles);
  const auto first = auto_white_balance(photo, model::default_recipe(), render);
  ASSERT_TRUE(first) << first.error().message;
  const auto want = auto_white_balance_pair(as_shot.temperature, as_shot.tint);
  EXPECT_EQ(first->temperature, want.first);
  EXPECT_EQ(first->tint, want.second);
  model::Recipe again = *first;
  for (int press = 0; press < 3; ++press) {
    const auto next = auto_white_balance(photo, again, render);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->temperature, first->temperature);
    EXPECT_EQ(next->tint, first->tint);
    again = *next;
  }
}

TEST(RenderAutoMeasure, AutoToneSetsTheBasicToneAndKeepsTheRest) {
  const RenderServices& render = services().render;
  model::Recipe r = model::default_recipe();
  r.exposure = 1.5f;
  r.effects.dehaze = 0.25f;
  r.temperature = 4800.0f;
  const auto q = auto_tone(grey_camera_photo(0.2f), r, render);
  ASSERT_TRUE(q) << q.error().message;
  EXPECT_EQ(q->contrast, 0.06f);
  EXPECT_EQ(q->vibrance, 0.15f);
  EXPECT_NE(q->exposure, 1.5f);
  EXPECT_EQ(q->effects.dehaze, 0.25f);
  EXPECT_EQ(q->temperature, 4800.0f);
  EXPECT_EQ(auto_tone(MeasuredPhoto(RenderPhoto{}), r, render).error().message,
            "Nothing to measure for Auto");
}

TEST(RenderAutoMeasure, ColourStatisticsReadEveryKthPixelBelowClipping) {
  // 2048 pixels across: every second pixel of every second row is read; pixels near clipping
  // (the facts' unit multipliers) do not count.
  RenderPhoto source = synthetic_photo(2048, 2, [](std::uint32_t x, std::uint32_t) {
    if (x == 2) return Vec3{0.99f, 0.1f, 0.1f};
    if (x == 1) return Vec3{9.0f, 9.0f, 9.0f};
    return x % 2 == 0 ? Vec3{0.5f, 0.1f, 0.1f} : Vec3{0.2f, 0.2f, 0.2f};
  });
  const MeasuredPhoto photo(std::move(source));
  const ColorStatistics s = color_statistics(photo, model::default_recipe(), services().render);
  EXPECT_NEAR(s.mean[0], 0.5, 1e-6);
  EXPECT_NEAR(s.covariance[0], 0.0, 1e-9);
  // The working transform scales by the recipe's white-balance gains.
  const ColorStatistics w = working_statistics(s, colour::kIdentity3, {2.0f, 1.0f, 1.0f});
  EXPECT_NEAR(w.mean[0], 1.0, 1e-6);
}

}  // namespace
}  // namespace trevanoke::engine
