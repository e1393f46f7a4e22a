// The production code on the Canon EOS 30D raw of the rawtran-doc package, developed at 480
// pixels through the tone stage: a default recipe renders alike on any thread count, one colour
// band's saturation moves only pixels of that hue, Shadows
// lifts dark pixels and Clarity raises local contrast where there is detail, not in flat areas.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "trevanoke/base/pool.h"
#include "trevanoke/decode/develop.h"
#include "trevanoke/decode/photo.h"
#include "trevanoke/engine/develop/pixel.h"
#include "trevanoke/engine/pixel/colour_hsv.h"
#include "trevanoke/engine/pixel/photo_reduction.h"
#include "trevanoke/engine/tone/tests/tone_stage_test_support.h"
#include "trevanoke/engine/tone/tone_stage.h"
#include "trevanoke/model/default_tone_curve.h"

namespace trevanoke::engine {
namespace {

// Each test takes its photo from real_photo(), which develops the raw once and derives the camera
// matrix that the renders share. render() then passes a recipe through tone_stage() and hands the
// resulting stages to develop_image(), so two renders differ only by the recipe copy or the thread
// count that a test changed. at(), luma() and local_contrast() turn pixels into the figures
// compared. Pixels are sorted into classes such as hue, dark or busy by the unedited render, which
// keeps both sides of a comparison on the same pixels.
constexpr const char* kRaw = "/usr/share/doc/rawtran/IMG_5952.CR2";

struct RealPhoto {
  SharedPhoto photo;
  ProfileRenderSetup setup;
  model::Recipe recipe;  // the default recipe with the camera's white
};

const RealPhoto* real_photo() {
  // The lambda runs once, at the first call. A missing file, a failed open and a failed
  // development all leave an empty optional, which is kept too, so later tests skip without
  // another attempt.
  static const std::optional<RealPhoto> photo = []() -> std::optional<RealPhoto> {
    if (!std::filesystem::exists(kRaw)) return std::nullopt;
    auto opened = decode::open_raw_photo(kRaw);
    if (!opened) return std::nullopt;
    // Written as a negated comparison so that a NaN green gain counts as missing, just like zero
    // or a negative one.
    const bool no_gains = !(opened->description.gains[1] > 0.0f);
    if (no_gains) opened->description.gains = {1, 1, 1};
    // Copied before `opened` is moved away on the next line, since the matrix below still needs
    // xyz_to_camera.
    const decode::PhotoDescription d = opened->description;
    auto developed = decode::develop_raw_photo(std::move(*opened), false, nullptr);
    if (!developed) return std::nullopt;
    // The tests' minimum counts, 500 coloured and 1000 dark pixels, go with this size; a smaller
    // reduction could miss them on the same photo.
    base::Image3F small = reduce_camera_image(developed->image.pixels.base_view(), 480).value();
    const Matrix3 srgb_to_xyz = {0.4124564f, 0.3575761f, 0.1804375f, 0.2126729f, 0.7151522f,
                                 0.0721750f, 0.0193339f, 0.1191920f, 0.9503041f};
    Matrix3 cam_from_srgb = colour::mat3_mul(d.xyz_to_camera, srgb_to_xyz);
    for (int r = 0; r < 3; ++r) {
      // Dividing each row by its sum makes white (1, 1, 1) map to camera (1, 1, 1): a row of 0.6,
      // 0.9, 0.5 sums to 2 and becomes 0.3, 0.45, 0.25. The sum is taken first because the loop
      // overwrites the row.
      const float s = cam_from_srgb[3 * r] + cam_from_srgb[3 * r + 1] + cam_from_srgb[3 * r + 2];
      for (int c = 0; c < 3; ++c) cam_from_srgb[3 * r + c] /= s;
    }
    RealPhoto p;
    auto profile = std::make_shared<model::CameraProfile>();
    profile->tone = model::default_tone_curve();
    p.recipe.profile = profile;
    // Read from right to left: the inverse takes balanced camera colour to linear sRGB, then
    // kRgbToPro takes that to the working space.
    p.setup.camera = colour::mat3_mul(kRgbToPro, colour::mat3_inverse(cam_from_srgb));
    if (no_gains) {
      std::array<double, 3> mean{};
      for (int c = 0; c < 3; ++c)
        for (std::size_t y = 0; y < small.height(); ++y)
          for (std::size_t x = 0; x < small.width(); ++x) mean[c] += small.row(c, y)[x];
      // The sums need no division by the pixel count, which cancels out here. Sums of 200, 400 and
      // 250 give 2, 1 and 1.6, with green as the reference.
      for (int c = 0; c < 3; ++c) p.recipe.wb[c] = static_cast<float>(mean[1] / mean[c]);
    }
    // The size has to be read before `small` is moved into the tone photo.
    const auto w = static_cast<std::uint32_t>(small.width());
    const auto h = static_cast<std::uint32_t>(small.height());
    auto tone = std::make_shared<TonePhoto>();
    tone->crop = {w, h, w, h, 0, 0, 0, 0};
    tone->developed_width = w;
    tone->developed_height = h;
    tone->pixels = std::make_shared<const base::Image3F>(std::move(small));
    p.photo = tone;
    return p;
  }();
  return photo ? &*photo : nullptr;
}

// This has to be a macro: GTEST_SKIP() returns from the function it stands in, so inside a helper
// it would let the test run on.
#define REQUIRE_PHOTO()                 \
  const RealPhoto* real = real_photo(); \
  if (real == nullptr) GTEST_SKIP() << "rawtran-doc is not installed"

base::Image3F render(const RealPhoto& p, const model::Recipe& recipe) {
  ToneRequest request;
  request.photo = p.photo;
  const PixelStages stages = tone_stage(request, recipe, p.setup, false, nullptr);
  const PixelContext ctx{recipe, stages, p.setup};
  auto out = base::Image3F::create(p.photo->pixels->width(), p.photo->pixels->height()).value();
  // EXPECT, because ASSERT returns void and cannot stand in a function that returns an image.
  EXPECT_TRUE(develop_image(p.photo->pixels->view(), ctx, out.view()).has_value());
  return out;
}

Vec3 at(const base::Image3F& img, std::size_t x, std::size_t y) {
  return {img.row(0, y)[x], img.row(1, y)[x], img.row(2, y)[x]};
}
float luma(const Vec3& c) {
  return 0.2126f * c[0] + 0.7152f * c[1] + 0.0722f * c[2];
}

TEST(EngineServicesPhoto, DefaultRecipeRendersAlikeOnAnyThreadCount) {
  REQUIRE_PHOTO();
  const base::Image3F ours = render(*real, real->recipe);
  base::set_default_thread_count(1);
  const base::Image3F serial = render(*real, real->recipe);
  // Set before the comparisons, because a failing ASSERT returns at once and would leave later
  // tests on one thread.
  base::set_default_thread_count(0);
  for (std::size_t y = 0; y < ours.height(); ++y)
    for (std::size_t x = 0; x < ours.width(); ++x)
      for (int c = 0; c < 3; ++c)
        ASSERT_EQ(ours.row(c, y)[x], serial.row(c, y)[x]) << x << " " << y;
  // A developed photo, not a black or clipped field.
  const float mid = luma(at(ours, ours.width() / 2, ours.height() / 2));
  EXPECT_GT(mid, 0.0f);
  EXPECT_LT(mid, 1.0f);
}

TEST(EngineServicesPhoto, OneBandsSaturationMovesOnlyThatHue) {
  REQUIRE_PHOTO();
  const base::Image3F before = render(*real, real->recipe);
  // The band whose hue is most common among the photo's coloured pixels, by HSV hue of the
  // rendered pixel in eighths of a turn starting at red.
  std::array<int, 8> counts{};
  const auto band_of = [](const Vec3& c) {
    const float v = std::max({c[0], c[1], c[2]});
    const Hsv h = hsv_of(c, v);
    // Half a band is added so that band 0 is centred on red: hue 0.97 becomes 1.0325, wraps to
    // 0.0325 and lands in band 0 instead of 7. The final remainder catches a product that rounds
    // up to 8.
    return std::pair{static_cast<int>(wrap_turn(h.hue + 1.0f / 16.0f, 1.0f) * 8.0f) % 8,
                     h.saturation};
  };
  for (std::size_t y = 0; y < before.height(); ++y)
    for (std::size_t x = 0; x < before.width(); ++x) {
      const Vec3 c = at(before, x, y);
      // Near black, tiny channel differences look like strong colour: (0.02, 0.01, 0.01) already
      // has a saturation of 0.5.
      if (std::max({c[0], c[1], c[2]}) < 0.1f) continue;
      const auto [b, s] = band_of(c);
      if (s > 0.25f) ++counts[b];
    }
  const int common =
      static_cast<int>(std::max_element(counts.begin(), counts.end()) - counts.begin());
  ASSERT_GT(counts[common], 500);
  // The recipe's bands: red, orange, yellow, green, aqua, blue, purple, magenta; the rendered
  // hue eighths (red, orange-yellow, yellow-green, green, cyan, blue, purple, magenta) are close
  // enough to pick the band.
  model::Recipe desaturated = real->recipe;
  desaturated.hsl[common][1] = -1.0f;
  const base::Image3F after = render(*real, desaturated);
  double same = 0, other = 0;
  int same_n = 0, other_n = 0;
  for (std::size_t y = 0; y < before.height(); ++y)
    for (std::size_t x = 0; x < before.width(); ++x) {
      const Vec3 a = at(before, x, y), b = at(after, x, y);
      if (std::max({a[0], a[1], a[2]}) < 0.1f) continue;
      const auto [band, s] = band_of(a);
      if (s < 0.25f) continue;
      const double change = band_of(b).second - s;
      // The shorter way round the ring of eight: bands 7 and 0 give min(7, 1) = 1.
      const int distance = std::min((band - common + 8) % 8, (common - band + 8) % 8);
      // The chosen band keeps the sign, since its saturation must fall; far bands use absolute
      // changes so that rises and falls cannot cancel. Distances 1 and 2 are left out because the
      // hue eighths match the recipe's bands only roughly.
      if (distance == 0) {
        same += change, ++same_n;
      } else if (distance >= 3) {
        other += std::fabs(change), ++other_n;
      }
    }
  ASSERT_GT(same_n, 0);
  EXPECT_LT(same / same_n, -0.1) << "band " << common;
  // Without far pixels the mean would be 0 / 0, a NaN, and the check would fail.
  if (other_n > 0) {
    EXPECT_LT(other / other_n, 0.01) << "band " << common;
  }
}

TEST(EngineServicesPhoto, ShadowsLiftsDarkPixels) {
  REQUIRE_PHOTO();
  const base::Image3F before = render(*real, real->recipe);
  model::Recipe lifted = real->recipe;
  lifted.shadows = 1.0f;
  const base::Image3F after = render(*real, lifted);
  double dark_before = 0, dark_after = 0, bright_change = 0;
  int dark = 0, bright = 0;
  for (std::size_t y = 0; y < before.height(); ++y)
    for (std::size_t x = 0; x < before.width(); ++x) {
      const float a = luma(at(before, x, y)), b = luma(at(after, x, y));
      // Lumas from 0.15 to 0.8 count in neither class.
      if (a < 0.15f) {
        dark_before += a, dark_after += b, ++dark;
      } else if (a > 0.8f) {
        bright_change += std::fabs(b - a), ++bright;
      }
    }
  ASSERT_GT(dark, 1000);
  EXPECT_GT(dark_after / dark, dark_before / dark + 0.02);
  if (bright > 0) {
    EXPECT_LT(bright_change / bright, 0.05);
  }
}

// The local contrast of a render: the mean absolute difference of each pixel's luma from its
// 5 × 5 mean, over pixels whose neighbourhood in `reference` is busy (or flat).
double local_contrast(const base::Image3F& img, const base::Image3F& reference, bool busy) {
  double sum = 0;
  int n = 0;
  // The margin of 2 keeps the 5 × 5 window inside the image. Adding to y, not subtracting from the
  // unsigned height, avoids wrapping on tiny images.
  for (std::size_t y = 2; y + 2 < img.height(); y += 2)
    for (std::size_t x = 2; x + 2 < img.width(); x += 2) {
      float mean = 0, ref_lo = 1e9f, ref_hi = -1e9f;
      for (int dy = -2; dy <= 2; ++dy)
        for (int dx = -2; dx <= 2; ++dx) {
          mean += luma(at(img, x + dx, y + dy)) / 25.0f;
          const float r = luma(at(reference, x + dx, y + dy));
          ref_lo = std::min(ref_lo, r), ref_hi = std::max(ref_hi, r);
        }
      // Windows with a range from 0.01 to 0.08 are neither busy nor flat and are dropped in both
      // modes.
      const bool is_busy = ref_hi - ref_lo > 0.08f;
      const bool is_flat = ref_hi - ref_lo < 0.01f && ref_lo > 0.05f;
      if (busy ? !is_busy : !is_flat) continue;
      sum += std::fabs(luma(at(img, x, y)) - mean), ++n;
    }
  // A mean of absolute differences cannot be negative, so -1 clearly marks that no window matched.
  return n > 0 ? sum / n : -1.0;
}

TEST(EngineServicesPhoto, ClarityRaisesLocalContrastWhereThereIsDetail) {
  REQUIRE_PHOTO();
  const base::Image3F before = render(*real, real->recipe);
  model::Recipe clear = real->recipe;
  clear.effects.clarity = 1.0f;
  const base::Image3F after = render(*real, clear);
  // `before` is the reference in all four calls, so Clarity cannot move a window from one class to
  // the other.
  const double busy_before = local_contrast(before, before, true);
  const double busy_after = local_contrast(after, before, true);
  ASSERT_GT(busy_before, 0.0);
  EXPECT_GT(busy_after, busy_before * 1.05);
  const double flat_before = local_contrast(before, before, false);
  const double flat_after = local_contrast(after, before, false);
  if (flat_before >= 0.0) {
    EXPECT_LT(std::fabs(flat_after - flat_before), 0.005);
  }
}

}  // namespace
}  // namespace trevanoke::engine
