// The engine's production code on synthetic photos: the local-contrast code's bins read through
// the tone stage's pair context, and the tone stage and develop (Shadows lifts dark areas,
// Clarity leaves a flat photo alone, no map without local tone).
#include "trevanoke/engine/render/engine_render_services.h"

#include <gtest/gtest.h>

#include <cmath>

#include "trevanoke/engine/develop/pixel.h"
#include "trevanoke/engine/local/local_tone_stage.h"
#include "trevanoke/engine/local/map_grid.h"
#include "trevanoke/engine/pixel/colour_mixer.h"
#include "trevanoke/engine/tone/local_tone.h"
#include "trevanoke/engine/tone/tone_stage.h"

namespace trevanoke::engine {
namespace {

// A photo of `w` × `h` camera pixels, the value of each from `f(x, y)` on all three channels.
template <class F>
SharedPhoto synthetic_photo(std::uint32_t w, std::uint32_t h, F&& f) {
  // The image is filled while still mutable and then moved into a shared const one; from there on
  // w and h, not `img`, give the size.
  auto img = base::Image3F::create(w, h).value();
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c) img.row(c, y)[x] = f(x, y);
  auto photo = std::make_shared<TonePhoto>();
  photo->crop = {w, h, w, h, 0, 0, 0, 0};
  photo->developed_width = w;
  photo->developed_height = h;
  photo->pixels = std::make_shared<const base::Image3F>(std::move(img));
  return photo;
}

// Keeps the stages beside the pixels, so a test can check whether a local tone map was made as
// well as what the render looks like.
struct Render {
  PixelStages stages;
  base::Image3F out;
};
Render develop(const SharedPhoto& photo, const model::Recipe& recipe) {
  ToneRequest request;
  request.photo = photo;
  ProfileRenderSetup setup;
  // The synthetic values are taken as RGB already, so the matrix is the plain step to the working
  // space without a camera's own colour.
  setup.camera = kRgbToPro;
  Render r{tone_stage(request, recipe, setup, false, nullptr),
           base::Image3F::create(photo->pixels->width(), photo->pixels->height()).value()};
  // The context is built from r.stages, so the tone stage has to have run before the pixels are
  // developed.
  const PixelContext ctx{recipe, r.stages, setup};
  EXPECT_TRUE(develop_image(photo->pixels->view(), ctx, r.out.view()).has_value());
  return r;
}

// Averages the green channel over columns x0 up to but not including x1, which must be greater
// than x0 or the division is by zero. Green is enough for photos whose three channels start out
// equal.
double mean_over(const base::Image3F& img, std::size_t x0, std::size_t x1) {
  double sum = 0;
  for (std::size_t y = 0; y < img.height(); ++y)
    for (std::size_t x = x0; x < x1; ++x) sum += img.row(1, y)[x];
  return sum / static_cast<double>((x1 - x0) * img.height());
}

TEST(EngineServices, BinValuesMatchTheMapGridsEvaluator) {
  LevelCurve a, b, c, d;
  // Four different shapes (rising, falling, wave and constant) make a mix-up of curves show in the
  // result.
  for (int i = 0; i < LevelCurve::kBins; ++i) {
    a.v[i] = 0.01f * i;
    b.v[i] = -0.02f * i + 0.3f;
    c.v[i] = std::sin(0.1f * i);
    d.v[i] = 0.5f;
  }
  // The level ranges differ as well, so reading one curve with another's range would also show.
  a.lo = c.lo = -14.0f;
  a.hi = c.hi = 2.0f;
  b.lo = d.lo = -10.0f;
  b.hi = d.hi = 0.0f;
  // The last base level is NaN, and among the own levels -11 lies below and 1 above the -10 to 0
  // range of b and d, so missing values and both ends are compared too.
  const std::vector<float> base_levels = {-12.0f, -6.0f, -1.0f, 0.5f, std::nanf("")};
  const std::vector<float> levels = {-11.0f, -7.0f, -2.0f, 1.0f, -3.0f};
  struct Case {
    bool pair;
    float shift, sa, ha, sf, st, hf, ht;
  };
  // The first case has a shadows amount alone, the second adds a shift and highlights, and the
  // third turns on `pair` with fractions and targets that are not zero.
  for (const Case& k :
       {Case{false, 0, 0.5f, 0.0f, 0, 0, 0, 0}, Case{false, 0.1f, 1, 0.25f, 0, 0, 0, 0},
        Case{true, -0.2f, 0.7f, 0.4f, 0.3f, 1.5f, 0.6f, -0.8f}}) {
    BinEvaluator e;
    e.base_levels = base_levels;
    e.own_levels = levels;
    e.base1 = a, e.pixel1 = b, e.base2 = c, e.pixel2 = d;
    e.c0 = k.shift, e.w1 = k.sa, e.w2 = k.ha, e.pair = k.pair;
    e.fraction1 = k.sf, e.target1 = k.st, e.fraction2 = k.hf, e.target2 = k.ht;
    // The same curves through the tone stage's own pair context.
    LocalToneMap map;
    auto rule = std::make_shared<RuleCurves>();
    // Slot 0 gets the curves the evaluator holds as its first pair and slot 2 those of its second.
    // The results can agree only if map_shadows_curves() picks slot 0 for true and slot 2 for
    // false.
    rule->base[0] = a, rule->pixel[0] = b, rule->base[2] = c, rule->pixel[2] = d;
    map.rule = rule;
    LocalTonePairContext ctx;
    ctx.base_levels = base_levels;
    ctx.levels = levels;
    ctx.shadows = map_shadows_curves(map, true);
    ctx.highlights = map_shadows_curves(map, false);
    ctx.shift = k.shift, ctx.shadows_amount = k.sa, ctx.highlights_amount = k.ha, ctx.pair = k.pair;
    ctx.shadows_fraction = k.sf, ctx.shadows_target = k.st;
    ctx.highlights_fraction = k.hf, ctx.highlights_target = k.ht;
    for (std::size_t i = 0; i < levels.size(); ++i) {
      const float want = local_tone_bin_value(e, i), got = local_tone_bin_value(ctx, i);
      // NaN is not equal to itself, so EXPECT_EQ would fail even where both sides agree.
      if (std::isnan(want)) {
        EXPECT_TRUE(std::isnan(got));
      } else {
        EXPECT_EQ(got, want) << "pixel " << i;
      }
    }
  }
}

TEST(EngineServices, ShadowsLiftsTheDarkSideAndClarityLeavesAFlatPhoto) {
  // Left half dark, right half bright, with some texture so the local tone rules have detail.
  const SharedPhoto photo = synthetic_photo(192, 128, [](std::size_t x, std::size_t y) {
    // The wave scales with the base, so both halves vary by a fifth: about 0.008 to 0.012 on the
    // left and 0.32 to 0.48 on the right.
    const float base = x < 96 ? 0.01f : 0.4f;
    return base * (1.0f + 0.2f * std::sin(0.3f * static_cast<float>(x + 2 * y)));
  });
  model::Recipe plain;
  const Render before = develop(photo, plain);
  EXPECT_EQ(before.stages.local_tone_map, nullptr);
  model::Recipe lifted = plain;
  lifted.shadows = 0.8f;
  const Render after = develop(photo, lifted);
  ASSERT_NE(after.stages.local_tone_map, nullptr);
  // Columns 8 to 87 keep 8 pixels away from the photo's border and from the step at column 96,
  // where the two halves could influence each other.
  EXPECT_GT(mean_over(after.out, 8, 88), mean_over(before.out, 8, 88) + 0.01);

  const SharedPhoto flat = synthetic_photo(128, 96, [](std::size_t, std::size_t) { return 0.18f; });
  model::Recipe clear = plain;
  clear.effects.clarity = 0.8f;
  const Render f0 = develop(flat, plain), f1 = develop(flat, clear);
  // The map has to exist, so that the near-equal means below show a Clarity that ran without
  // effect and not one that was skipped.
  ASSERT_NE(f1.stages.local_tone_map, nullptr);
  EXPECT_NEAR(mean_over(f1.out, 0, 128), mean_over(f0.out, 0, 128), 2e-3);
}

TEST(EngineServices, MixerGridsOfAnotherSizeAreNotRead) {
  ColourMixer mixer;
  mixer.grid = std::make_shared<const MixerGrid>();
  const Vec3 c{0.3f, 0.2f, 0.1f};
  EXPECT_EQ(apply_whole_colour_mixer(mixer, c, nullptr), c);
  // A grid of two entries is not usable either, so the grey falls back to the luminance: 0.2126 ×
  // 0.3 + 0.7152 × 0.2 + 0.0722 × 0.1 = 0.21404.
  EXPECT_NEAR(whole_grid_gray(MixerGrid{{0.5f, 0.5f}}, c), rec709_luminance(c), 1e-7f);
}

TEST(EngineServices, BaseLevelsOfAFlatSourceAreItsLevels) {
  LocalToneSource source;
  source.width = 16;
  source.height = 12;
  source.luminance.assign(16 * 12, 0.25f);
  // -2 is the base-2 logarithm of 0.25, so levels and luminance describe the same flat picture.
  source.levels.assign(16 * 12, -2.0f);
  source.base = source.levels;
  const std::span<const float> base = local_tone_base_levels(source);
  ASSERT_EQ(base.size(), source.levels.size());
  for (const float v : base) EXPECT_NEAR(v, -2.0f, 1e-4f);
  // The grid is made once and kept with the source.
  EXPECT_NE(source.local_contrast_parts.get(), nullptr);
  // Held from before the next call, which has to reuse these parts. The check for null above keeps
  // this from comparing one null with another.
  const auto kept = source.local_contrast_parts.get();
  (void)local_tone_rules(source);
  EXPECT_EQ(source.local_contrast_parts.get(), kept);
  // A source whose planes do not match its size gets no map.
  LocalToneSource broken;
  broken.width = 4;
  broken.height = 4;
  // Three levels against the 16 pixels that 4 × 4 needs.
  broken.levels.assign(3, 0.0f);
  EXPECT_EQ(local_tone_map_for(broken, 4, 4, {}, nullptr), nullptr);
}

TEST(EngineServices, TextureSharpensAnEdgeLeavesAFlatPhotoAndHonoursCancel) {
  const SharedPhoto photo = synthetic_photo(8, 8, [](std::size_t, std::size_t) { return 0.5f; });
  auto pyramid = texture_pyramid_photo(*photo, 1.0f, nullptr);
  ASSERT_TRUE(pyramid);
  auto same = texture_photo(*photo, **pyramid, 0.5f, nullptr);
  ASSERT_TRUE(same);
  // Exact equality, because without any detail Texture has nothing to add, not even a rounding
  // error.
  for (std::size_t y = 0; y < 8; ++y)
    for (std::size_t x = 0; x < 8; ++x) EXPECT_EQ((*same)->pixels->row(1, y)[x], 0.5f);
  // A vertical edge: Texture brightens its bright side and darkens its dark side next to it.
  const SharedPhoto edge =
      synthetic_photo(64, 32, [](std::size_t x, std::size_t) { return x < 32 ? 0.1f : 0.4f; });
  auto edge_pyramid = texture_pyramid_photo(*edge, 1.0f, nullptr);
  ASSERT_TRUE(edge_pyramid);
  auto textured = texture_photo(*edge, **edge_pyramid, 1.0f, nullptr);
  ASSERT_TRUE(textured);
  // Columns 31 and 32 are the last dark and the first bright one, and row 16 is halfway down, away
  // from the top and bottom borders.
  EXPECT_LT((*textured)->pixels->row(0, 16)[31], 0.1f);
  EXPECT_GT((*textured)->pixels->row(0, 16)[32], 0.4f);
  // Far from the edge the change is smaller.
  EXPECT_LT(std::fabs((*textured)->pixels->row(0, 16)[2] - 0.1f),
            std::fabs((*textured)->pixels->row(0, 16)[31] - 0.1f));
  base::CancelFlag cancel;
  cancel.cancel();
  // The pyramid was made earlier without the flag, so this cancellation can only come from
  // texture_photo() itself. Checking the error's kind tells it from any other failure.
  auto refused = texture_photo(*photo, **pyramid, 0.5f, &cancel);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, base::ErrorKind::kCancelled);
  EXPECT_FALSE(texture_pyramid_photo(*photo, 1.0f, &cancel));
}

}  // namespace
}  // namespace trevanoke::engine
