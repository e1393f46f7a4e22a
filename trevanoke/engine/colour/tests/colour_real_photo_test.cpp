// The colour, scene tone and auto measurement controls on a real photo (the Canon EOS 30D raw of
// the rawtran-doc package): each control moves the picture in the direction of its name.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "trevanoke/decode/develop.h"
#include "trevanoke/decode/photo.h"
#include "trevanoke/engine/develop/scene_tone_stage.h"
#include "trevanoke/engine/local/dehaze.h"
#include "trevanoke/engine/pixel/colour_hsv.h"
#include "trevanoke/engine/pixel/colour_mixer.h"
#include "trevanoke/engine/pixel/photo_reduction.h"
#include "trevanoke/engine/pixel/raw_vibrance.h"
#include "trevanoke/engine/tone/auto_measure.h"

namespace trevanoke::engine {
namespace {

// A missing file skips the tests instead of failing them.
constexpr const char* kRaw = "/usr/share/doc/rawtran/IMG_5952.CR2";

// The photo at 384 pixels on its long edge in linear sRGB, grey-world balanced.
struct Photo {
  // Pixels lie row by row, so index i is column i % width of row i / width; the Dehaze test relies
  // on this.
  std::uint32_t width = 0, height = 0;
  std::vector<Vec3> rgb;
};

// The static is filled on the first call, so the raw is decoded once and the tests share the same
// pixels. It gives null when the file is missing or cannot be opened or developed, and the pointer
// stays valid until the program ends.
const Photo* real_photo() {
  static const std::optional<Photo> photo = []() -> std::optional<Photo> {
    if (!std::filesystem::exists(kRaw)) return std::nullopt;
    auto opened = decode::open_raw_photo(kRaw);
    if (!opened) return std::nullopt;
    // Written as a negated comparison so that a NaN green gain also falls back to unit gains. This
    // has to come before the develop call, which takes the description along with the photo.
    if (!(opened->description.gains[1] > 0.0f)) opened->description.gains = {1, 1, 1};
    // Copied out because opened is moved from on the next line, while the matrix is still needed
    // further down.
    const decode::PhotoDescription d = opened->description;
    auto developed = decode::develop_raw_photo(std::move(*opened), false, nullptr);
    if (!developed) return std::nullopt;
    const base::Image3F small =
        reduce_camera_image(developed->image.pixels.base_view(), 384).value();
    const Matrix3 srgb_to_xyz = {0.4124564f, 0.3575761f, 0.1804375f, 0.2126729f, 0.7151522f,
                                 0.0721750f, 0.0193339f, 0.1191920f, 0.9503041f};
    Matrix3 cam_from_srgb = colour::mat3_mul(d.xyz_to_camera, srgb_to_xyz);
    // Scaling each row to sum 1 makes sRGB white (1, 1, 1) land on camera (1, 1, 1), and the
    // inverse then keeps balanced greys neutral.
    for (int r = 0; r < 3; ++r) {
      const float s = cam_from_srgb[3 * r] + cam_from_srgb[3 * r + 1] + cam_from_srgb[3 * r + 2];
      for (int c = 0; c < 3; ++c) cam_from_srgb[3 * r + c] /= s;
    }
    const Matrix3 to_srgb = colour::mat3_inverse(cam_from_srgb);
    Photo p;
    p.width = static_cast<std::uint32_t>(small.width());
    p.height = static_cast<std::uint32_t>(small.height());
    // Doubles, since a float sum over this many pixels would lose precision.
    std::array<double, 3> mean{};
    for (std::size_t y = 0; y < small.height(); ++y) {
      for (std::size_t x = 0; x < small.width(); ++x) {
        const Vec3 c = {small.row(0, y)[x], small.row(1, y)[x], small.row(2, y)[x]};
        for (int k = 0; k < 3; ++k) mean[k] += c[k];
        p.rgb.push_back(c);
      }
    }
    for (Vec3& c : p.rgb) {
      Vec3 b;
      // Red and blue are scaled to green's mean: means of 0.2, 0.4 and 0.3 give gains of 2, 1 and
      // 1.33. The balance works on camera channels, so it must come before the matrix.
      for (int k = 0; k < 3; ++k) b[k] = c[k] * static_cast<float>(mean[1] / mean[k]);
      c = mul(to_srgb, b);
      // Colours outside sRGB leave the matrix with negative channels, which are cut to zero.
      for (float& v : c) v = std::max(v, 0.0f) * 2.0f;  // about a stop brighter, as rendered
    }
    return p;
  }();
  return photo ? &*photo : nullptr;
}

// Hue, saturation and value are measured in linear ProPhoto. Black has no value to relate a
// saturation to, so it gets the default Hsv.
Hsv pro_hsv(const Vec3& rgb) {
  Vec3 q = mul(kRgbToPro, rgb);
  for (float& c : q) c = std::max(c, 0.0f);
  const float v = std::max({q[0], q[1], q[2]});
  return v > 0.0f ? hsv_of(q, v) : Hsv{};
}

double mean_saturation(const std::vector<Vec3>& c) {
  double s = 0;
  for (const Vec3& x : c) s += pro_hsv(x).saturation;
  return s / static_cast<double>(c.size());
}

// A macro because GTEST_SKIP returns from the function it stands in, which has to be the test
// itself; it also declares photo in the test's scope.
#define REQUIRE_PHOTO()              \
  const Photo* photo = real_photo(); \
  if (photo == nullptr) GTEST_SKIP() << "rawtran-doc is not installed"

TEST(ColourRealPhoto, SaturationVibranceAndGrayMix) {
  REQUIRE_PHOTO();
  const double base = mean_saturation(photo->rgb);
  const std::array<std::array<float, 3>, 8> none{};
  for (const float x : {-0.5f, 0.5f}) {
    const ColourMixer m = colour_mixer_record(*mixer_tables(none, x, 0.0f, true, false));
    std::vector<Vec3> out;
    for (const Vec3& c : photo->rgb) out.push_back(apply_colour_mixer(c, m, nullptr));
    // Multiplying by x lets one check serve both signs: a negative slider must lower the mean. At
    // 0.5 the mean has to move by more than 0.02.
    EXPECT_GT((mean_saturation(out) - base) * x, 0.01) << "Saturation " << x;
  }
  for (const float x : {-0.6f, 0.6f}) {
    const auto grid = raw_vibrance_grid(x);
    std::vector<Vec3> out;
    for (const Vec3& c : photo->rgb) {
      // The vibrance grid works on linear ProPhoto while mean_saturation takes linear sRGB, hence
      // the trip there and back.
      out.push_back(mul(kProToRgb, apply_raw_vibrance(grid.get(), mul(kRgbToPro, c))));
    }
    EXPECT_GT((mean_saturation(out) - base) * x, 0.01) << "Vibrance " << x;
  }
  // Black and white: raising a colour's mix value brightens the gray of that colour's pixels.
  const MixerGrid neutral = gray_mix_grid({});
  // Counts the bands whose total gray rises by more than 0.1 %. No band may darken the photo, but
  // a colour that is scarce in it may leave the total nearly unchanged, so only three need to show
  // a clear rise.
  int tested = 0;
  for (int c = 0; c < 8; ++c) {
    std::array<float, 8> up{};
    up[c] = 1.0f;
    const MixerGrid g = gray_mix_grid(up);
    double before = 0, after = 0;
    for (const Vec3& px : photo->rgb) {
      before += gray_of(px, neutral, false);
      after += gray_of(px, g, false);
    }
    if (after > before * 1.001) ++tested;
    EXPECT_GE(after, before) << c;
  }
  EXPECT_GE(tested, 3);
}

// Every HSL slider with enough pixels of its band in the photo moves them its way.
TEST(ColourRealPhoto, BandSliders) {
  REQUIRE_PHOTO();
  int bands_seen = 0;
  for (int b = 0; b < 8; ++b) {
    for (int k = 0; k < 3; ++k) {
      double moved[2] = {0, 0};
      int changed = 0;
      for (int d = 0; d < 2; ++d) {
        std::array<std::array<float, 3>, 8> hsl{};
        // One slider at a time goes to an end of its range; k picks hue, saturation or luminance,
        // and d the direction.
        hsl[b][k] = d == 0 ? -1.0f : 1.0f;
        const MixerGrid grid = mixer_tables(hsl, 0, 0, false, false)->grid;
        for (const Vec3& c : photo->rgb) {
          const Vec3 o = color_mixer_apply(c, grid.cells, MixerLookup{});
          const Hsv a = pro_hsv(c), z = pro_hsv(o);
          float delta =
              k == 0 ? z.hue - a.hue : (k == 1 ? z.saturation - a.saturation : z.value - a.value);
          // Hue is a fraction of a turn, so the shorter way round is taken: from 0.02 to 0.98 the
          // raw difference of 0.96 becomes -0.04.
          if (k == 0) delta -= std::round(delta);
          if (std::fabs(delta) > 1e-4f) ++changed;
          moved[d] += delta;
        }
      }
      // changed adds up both directions, so a band passes with about 100 moved pixels each way.
      if (changed < 200) continue;  // the band is too rare in this photo
      ++bands_seen;
      EXPECT_LT(moved[0], 0.0) << "band " << b << " kind " << k;
      EXPECT_GT(moved[1], 0.0) << "band " << b << " kind " << k;
    }
  }
  // Of the 24 band and slider pairs, at least nine must have been tested, so that skipping rare
  // bands cannot empty the test.
  EXPECT_GE(bands_seen, 9);
}

TEST(ColourRealPhoto, DehazeWhitesAndBlacks) {
  REQUIRE_PHOTO();
  std::vector<Vec3> pro;
  for (const Vec3& c : photo->rgb) pro.push_back(mul(kRgbToPro, c));
  // The haze is estimated once from the ProPhoto pixels and reused for every setting; its map has
  // one value per pixel.
  const Dehazing haze =
      dehaze_stage(pro, pro, photo->width, photo->height, false, std::nullopt, nullptr);
  ASSERT_EQ(haze.map.size(), pro.size());
  SceneToneRender rec;
  rec.tone = build_scene_tone_curve({}, 0, 0, -6, -10, true, true).value();
  rec.haze = std::make_shared<const Dehazing>(haze);
  rec.haze_air = haze.air;
  // Sets dehaze and rebuilds the tone curve on every call, so no setting carries over from the
  // call before. It returns the standard deviation of the luminance, its 95th percentile and its
  // 5th, in that order.
  const auto contrast = [&](float dehaze, float whites, float blacks) {
    rec.dehaze = dehaze;
    rec.tone = build_scene_tone_curve({}, whites, blacks, -6, -10, true, true).value();
    double s = 0, s2 = 0, hi = 0, lo = 0;
    std::vector<float> y;
    for (std::size_t i = 0; i < pro.size(); ++i) {
      // Column and row are recovered from the index; the row relies on integer division before the
      // cast.
      const float x = static_cast<float>(i % photo->width),
                  yy = static_cast<float>(i / photo->width);
      const float l = prophoto_luminance(scene_tone_pixel_gain(rec, pro[i], x, yy, 1.0f, nullptr));
      s += l;
      s2 += l * l;
      y.push_back(l);
    }
    std::sort(y.begin(), y.end());
    // Percentiles stand in for the maximum and minimum, so a few stray pixels do not decide the
    // result. With 1000 pixels these are entries 950 and 50.
    hi = y[y.size() * 95 / 100];
    lo = y[y.size() * 5 / 100];
    const double n = static_cast<double>(pro.size());
    return std::array<double, 3>{std::sqrt(s2 / n - (s / n) * (s / n)), hi, lo};
  };
  const auto base = contrast(0, 0, 0);
  EXPECT_LT(contrast(0.8f, 0, 0)[2], base[2]);   // Dehaze deepens the darks
  EXPECT_GT(contrast(-0.8f, 0, 0)[2], base[2]);  // negative Dehaze lifts them toward the haze
  EXPECT_GT(contrast(0, 0.7f, 0)[1], base[1]);   // Whites brightens the highlights
  EXPECT_LT(contrast(0, -0.7f, 0)[1], base[1]);
  EXPECT_GT(contrast(0, 0, 0.7f)[2], base[2]);  // Blacks lifts the shadows
  EXPECT_LT(contrast(0, 0, -0.7f)[2], base[2]);
}

TEST(ColourRealPhoto, AutoToneAndWhiteBalance) {
  REQUIRE_PHOTO();
  // Auto tone of the photo's encoded render: darker renders get more exposure.
  std::vector<Vec3> encoded, darker;
  for (const Vec3& c : photo->rgb) {
    // The photo was doubled in real_photo, so channels can pass 1 and are capped before encoding.
    encoded.push_back({srgb_encode(std::min(c[0], 1.0f)), srgb_encode(std::min(c[1], 1.0f)),
                       srgb_encode(std::min(c[2], 1.0f))});
    // A quarter of the light is two stops darker; the check below asks for only half a stop more
    // exposure, as the measurement need not make up the whole difference.
    darker.push_back({srgb_encode(std::min(c[0] / 4, 1.0f)), srgb_encode(std::min(c[1] / 4, 1.0f)),
                      srgb_encode(std::min(c[2] / 4, 1.0f))});
  }
  const auto v = auto_tone_values(encoded).value();
  const auto dv = auto_tone_values(darker).value();
  EXPECT_GT(dv[0], v[0] + 0.5f);
  for (const float x : v) {
    EXPECT_GE(x, -5.0f);
    EXPECT_LE(x, 5.0f);
  }
  // Grey world of a warm-cast copy asks for a cooler balance (less red, more blue).
  std::vector<Vec3> warm;
  // The photo starts out near grey-world neutral, so these factors set the cast: red is 4/3 of
  // green and blue 2/3. The gains must therefore fall below 1 for red and rise above 1 for blue.
  for (const Vec3& c : photo->rgb) warm.push_back({c[0] * 0.4f, c[1] * 0.3f, c[2] * 0.2f});
  const Vec3 g = grey_world_gains(warm, std::nullopt, false, {1, 1, 1}).value();
  EXPECT_LT(g[0], 1.0f);
  EXPECT_GT(g[2], 1.0f);
}

}  // namespace
}  // namespace trevanoke::engine
