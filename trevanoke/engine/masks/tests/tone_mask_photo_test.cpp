// Tone measurement and a local mask on real camera files: the Canon EOS 30D raw of the
// rawtran-doc package and the camera files beside the project (../shared/rawsamples).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>

#include "trevanoke/decode/develop.h"
#include "trevanoke/decode/photo.h"
#include "trevanoke/engine/masks/tests/mask_test_support.h"
#include "trevanoke/engine/tone/measurement_copy.h"
#include "trevanoke/engine/tone/tests/tone_test_support.h"
#include "trevanoke/engine/tone/tone_range_workers.h"

namespace trevanoke::engine {
namespace {

// `camera` stays the identity when the file's own matrix cannot be used.
struct DevelopedCopy {
  std::shared_ptr<base::Image3F> copy;
  DefaultCropFacts crop;
  std::array<float, 3> wb{1, 1, 1};
  Matrix3 camera = colour::kIdentity3;
};

// The photo developed to camera RGB and reduced to a 512-pixel measurement copy, with a grey
// world white balance where the file's own does not reach the photo, and the camera matrix into
// linear ProPhoto.
std::optional<DevelopedCopy> developed_copy(const std::filesystem::path& path) {
  auto opened = decode::open_raw_photo(path);
  if (!opened) return std::nullopt;
  // Negating the comparison makes a NaN green gain count as missing too, not just zero or a
  // negative one. Unit gains then go into the development, and the balance is worked out from the
  // copy further down.
  const bool no_gains = !(opened->description.gains[1] > 0.0f);
  if (no_gains) opened->description.gains = {1, 1, 1};
  const decode::PhotoDescription description = opened->description;
  auto developed = decode::develop_raw_photo(std::move(*opened), false, nullptr);
  if (!developed) return std::nullopt;
  const base::ImageView3<const float> camera = developed->image.pixels.base_view();
  DevelopedCopy out;
  const auto w = static_cast<std::uint32_t>(camera.width());
  const auto h = static_cast<std::uint32_t>(camera.height());
  const auto& dc = description.default_crop;
  DefaultCropFacts facts{w, h, w, h, 0, 0, 0, 0};
  // A crop with a zero side or a left edge of 0xFFFF is ignored, and the crop fields then stay 0.
  if (dc.width > 0 && dc.height > 0 && dc.left != 0xFFFF) {
    facts.crop_width = dc.width;
    facts.crop_height = dc.height;
    facts.crop_x = dc.left;
    facts.crop_y = dc.top;
  }
  auto reduced = reduce_cropped_for_measurement(camera, facts, 512, true);
  if (!reduced) return std::nullopt;
  out.copy = std::make_shared<base::Image3F>(std::move(*reduced));
  // Only width and height change to the copy's size. The full size and the crop remain in the old
  // grid, so the crop can still be scaled to the copy by the ratio of the two.
  out.crop = facts;
  out.crop.width = static_cast<std::uint32_t>(out.copy->width());
  out.crop.height = static_cast<std::uint32_t>(out.copy->height());
  std::array<double, 3> mean{};
  for (int c = 0; c < 3; ++c)
    for (std::size_t y = 0; y < out.copy->height(); ++y)
      for (std::size_t x = 0; x < out.copy->width(); ++x) mean[c] += out.copy->row(c, y)[x];
  for (int c = 0; c < 3; ++c) {
    // Grey world: sums serve as means because the pixel count cancels in the ratio. Sums of 200,
    // 400 and 100 give gains 2, 1 and 4, so green is the reference.
    out.wb[c] = no_gains ? static_cast<float>(mean[1] / mean[c]) : description.gains[c];
  }
  const Matrix3 srgb_to_xyz = {0.4124564f, 0.3575761f, 0.1804375f, 0.2126729f, 0.7151522f,
                               0.0721750f, 0.0193339f, 0.1191920f, 0.9503041f};
  Matrix3 cam_from_srgb = colour::mat3_mul(description.xyz_to_camera, srgb_to_xyz);
  bool usable = true;
  for (int r = 0; r < 3; ++r) {
    // The row sum is the camera's response to linear sRGB white. Dividing by it makes a balanced
    // neutral (1, 1, 1) map to white: a row 0.2, 0.5, 0.1 sums to 0.8 and becomes 0.25, 0.625,
    // 0.125. A zero or non-finite sum clears `usable`, and the divided matrix is then discarded.
    const float s = cam_from_srgb[3 * r] + cam_from_srgb[3 * r + 1] + cam_from_srgb[3 * r + 2];
    usable = usable && std::isfinite(s) && s != 0.0f;
    for (int c = 0; c < 3; ++c) cam_from_srgb[3 * r + c] /= s;
  }
  if (usable) out.camera = colour::mat3_mul(kRgbToPro, colour::mat3_inverse(cam_from_srgb));
  return out;
}

std::vector<std::filesystem::path> real_files() {
  // The first path is added unchecked, so callers must test that it exists. The second is relative
  // to the working directory, and the iterator gives no fixed order.
  std::vector<std::filesystem::path> files = {"/usr/share/doc/rawtran/IMG_5952.CR2"};
  const std::filesystem::path shared = "../shared/rawsamples";
  if (std::filesystem::is_directory(shared)) {
    for (const auto& e : std::filesystem::directory_iterator(shared)) {
      const auto ext = e.path().extension().string();
      if (e.is_regular_file() && ext != ".md" && e.path().filename() != "SHA256SUMS") {
        files.push_back(e.path());
      }
    }
  }
  return files;
}

TEST(ToneMaskPhotos, MeasuredKeysAreFiniteAndOrdered) {
  int measured = 0;
  std::string names;
  for (const auto& path : real_files()) {
    if (!std::filesystem::exists(path)) continue;
    const auto d = developed_copy(path);
    if (!d) continue;  // a file this build cannot develop yet
    SCOPED_TRACE(path.string());
    const auto photo = testing::photo_of(d->copy);
    photo->crop = d->crop;
    photo->camera = d->camera;
    model::Recipe recipe;
    recipe.wb = d->wb;
    ProfileRenderSetup setup;
    setup.camera = d->camera;
    const ToneMeasurement t =
        measure_request_tone(testing::request_of(photo), recipe, setup, nullptr);
    for (float k : {t.white, t.brightest, t.darkest, t.black, t.highlight, t.region_high,
                    t.region_low, t.pivot}) {
      EXPECT_TRUE(std::isfinite(k));
    }
    EXPECT_LE(t.darkest, t.black);
    EXPECT_LE(t.black, t.region_low);
    EXPECT_LE(t.region_low, t.region_high);
    EXPECT_LE(t.black, t.highlight);
    // The white key is the luminance of the unit clip level; a raw's channels clip at their
    // as-shot gains, up to log2 of the largest gain above it.
    const float headroom = std::log2(std::max({d->wb[0], d->wb[1], d->wb[2], 1.0f}));
    // Gains of 2, 1 and 1.5 give a headroom of 1, so these keys may lie up to 1.05 above white.
    // The 1.0f in the maximum keeps the headroom from going below 0.
    EXPECT_LE(t.highlight, t.white + headroom + 0.05f);
    EXPECT_LE(t.region_high, t.white + headroom + 0.05f);
    EXPECT_GT(t.pivot, 0.2347f);
    EXPECT_LT(t.pivot, 0.8651f);
    ++measured;
    names += path.filename().string() + " ";
    std::printf(
        "%s: white %.3f brightest %.3f darkest %.3f black %.3f highlight %.3f regions %.3f "
        "%.3f pivot %.4f\n",
        path.filename().c_str(), t.white, t.brightest, t.darkest, t.black, t.highlight,
        t.region_low, t.region_high, t.pivot);
  }
  if (measured == 0) GTEST_SKIP() << "no real camera file could be developed";
  RecordProperty("photos_measured", names);
}

TEST(ToneMaskPhotos, RadialMaskChangesNothingOutsideItsFeather) {
  const auto d = developed_copy("/usr/share/doc/rawtran/IMG_5952.CR2");
  if (!d) GTEST_SKIP() << "rawtran-doc is not installed";
  const auto w = static_cast<std::uint32_t>(d->copy->width());
  const auto h = static_cast<std::uint32_t>(d->copy->height());
  // Only the frame and plain geometry of this photo are used; the mask and the renders read the
  // developed copy of the same size.
  testing::SmallPhoto frame(w, h);
  MaskPhoto photo{d->copy->view(), frame.photo.frame};
  const model::MaskShape::Radial radial{{0.3f, 0.4f}, {0.12f, 0.08f}, 30.0f, 0.5f};
  model::MaskGroup g = testing::group_of({testing::component(radial)});
  g.adjust.exposure = 1.5f;
  const std::vector<model::MaskGroup> groups = {g};
  model::AssetStore store;
  const MaskSet set = build_mask_set(photo, groups, nullptr, {}, store);
  const MaskRender render{&photo, &frame.geometry, w, h, nullptr};
  const auto weights = evaluate_mask_weights(set, render, frame.whole());

  model::Recipe recipe;
  recipe.wb = d->wb;
  PixelStages stages;
  ProfileRenderSetup setup;
  setup.camera = d->camera;
  const PixelContext ctx{recipe, stages, setup};
  const std::size_t n = std::size_t{w} * h;
  std::vector<float> samples(3 * n), positions(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    const Vec3 s = pixel_at(d->copy->view(), i % w, i / w);
    for (int c = 0; c < 3; ++c) samples[3 * i + c] = s[c];
    positions[2 * i] = static_cast<float>(i % w);
    positions[2 * i + 1] = static_cast<float>(i / w);
  }
  RowsEnvironment env;
  env.samples = samples;
  env.positions = positions;
  env.context = &ctx;
  std::vector<float> plain(3 * n), masked(3 * n);
  // The plain run must come before env.masks is set, since both runs share one environment and
  // differ in the masks alone.
  process_rows_worker(env, plain, 0);
  env.masks = masks::MaskWeightsView{*weights->weights(), weights->adjustments()};
  process_rows_worker(env, masked, 0);

  // The ellipse in the scaled frame (longer side 0..1), from the stored shape.
  const MaskFrameScales s = mask_frame_scales(photo.frame);
  const float angle = 30.0f * 0.017453292f;
  std::size_t inside = 0, changed_inside = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const float mx = (static_cast<float>(i % w) + 0.5f) / static_cast<float>(w) * s.sx;
    const float my = (static_cast<float>(i / w) + 0.5f) / static_cast<float>(h) * s.sy;
    const float dx = mx - 0.3f * s.sx, dy = my - 0.4f * s.sy;
    // Turns the offset back by the ellipse's angle and divides by its radii, so the rim lies at
    // distance 1. An offset of 0.12 along the turned long axis gives xr = 1, yr = 0.
    const float xr = (dx * std::cos(angle) + dy * std::sin(angle)) / 0.12f;
    const float yr = (dy * std::cos(angle) - dx * std::sin(angle)) / 0.08f;
    const float dist = std::sqrt(xr * xr + yr * yr);
    const bool same = plain[3 * i] == masked[3 * i] && plain[3 * i + 1] == masked[3 * i + 1] &&
                      plain[3 * i + 2] == masked[3 * i + 2];
    // The equality is exact: a zero weight must leave the output values as they were. The 0.001
    // margin allows for rounding at the rim. At feather 0.5 the weight is full up to distance 0.5,
    // so 0.45 lies in that core, and the ring between the two limits is not judged.
    if (dist >= 1.001f) {
      ASSERT_TRUE(same) << "pixel " << i % w << "," << i / w << " outside the feather changed";
    } else if (dist <= 0.45f) {
      ++inside;
      changed_inside += same ? 0 : 1;
    }
  }
  // Enough core pixels are needed for the share below to mean something. Half of them is the bar
  // because more exposure need not move a black pixel.
  ASSERT_GT(inside, 100u);
  EXPECT_GT(changed_inside, inside / 2);
}

}  // namespace
}  // namespace trevanoke::engine
