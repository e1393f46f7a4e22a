// The tone stage on real camera files (the Canon EOS 30D raw of rawtran-doc and the files of
// ../shared/rawsamples): the local-tone source's levels are finite and ordered, the stage gives
// the same bits on any thread count, and the camera's own JPEG, measured as a rendered photo,
// gets a pivot inside its range.
#include <gtest/gtest.h>

#include <algorithm>

#include <cmath>
#include <filesystem>

#include "trevanoke/base/pool.h"
#include "trevanoke/decode/develop.h"
#include "trevanoke/decode/photo.h"
#include "trevanoke/decode/previews.h"
#include "trevanoke/engine/pixel/photo_reduction.h"
#include "trevanoke/engine/tone/basic_tone.h"
#include "trevanoke/engine/tone/local_tone.h"
#include "trevanoke/engine/tone/tests/tone_stage_test_support.h"
#include "trevanoke/engine/tone/tone_stage.h"

namespace trevanoke::engine {
namespace {

constexpr const char* kCr2 = "/usr/share/doc/rawtran/IMG_5952.CR2";

std::vector<std::filesystem::path> real_files() {
  std::vector<std::filesystem::path> out;
  if (std::filesystem::exists(kCr2)) out.emplace_back(kCr2);
  const std::filesystem::path samples = "../shared/rawsamples";
  for (const char* name :
       {"Canon_EOS-D30.CRW", "Kodak_DC50_DC0008L.KDC", "Kodak_DC120_P003908_uncompressed.KDC",
        "Blackmagic_PocketCinema4K_12bit.dng"}) {
    if (std::filesystem::exists(samples / name)) out.push_back(samples / name);
  }
  return out;
}

// The developed photo reduced to a long edge of 1024, as a photo of the tone stage; none (with
// the reason printed) for a file the raw decoders do not develop yet.
SharedPhoto developed(const std::filesystem::path& path) {
  auto opened = decode::open_raw_photo(path);
  if (!opened) {
    std::printf("%s: %s\n", path.c_str(), opened.error().message.c_str());
    return nullptr;
  }
  if (!(opened->description.gains[1] > 0.0f)) opened->description.gains = {1, 1, 1};
  auto dev = decode::develop_raw_photo(std::move(*opened), false, nullptr);
  if (!dev) {
    std::printf("%s: %s\n", path.c_str(), dev.error().message.c_str());
    return nullptr;
  }
  auto small = reduce_camera_image(dev->image.pixels.base_view(), 1024);
  if (!small) return nullptr;
  auto p = std::make_shared<TonePhoto>();
  const auto w = static_cast<std::uint32_t>(small->width());
  const auto h = static_cast<std::uint32_t>(small->height());
  p->pixels = std::make_shared<const base::Image3F>(std::move(*small));
  p->crop = {w, h, w, h, 0, 0, 0, 0};
  p->developed_width = w;
  p->developed_height = h;
  return p;
}

TEST(RealTone, LevelsAreFiniteAndOrderedAndTheStageIsDeterministic) {
  const auto files = real_files();
  if (files.empty()) GTEST_SKIP() << "no real camera files on this machine";
  int measured = 0;
  for (const auto& path : files) {
    SCOPED_TRACE(path.string());
    const SharedPhoto photo = developed(path);
    if (path == kCr2) {
      ASSERT_NE(photo, nullptr);
    }
    if (!photo) continue;
    ++measured;
    ToneRequest request;
    request.photo = photo;
    model::Recipe recipe;
    recipe.shadows = 0.4f;
    recipe.highlights = -0.5f;
    PixelStages stages;
    stages.measurement.black = -10.0f;
    const LocalToneInputs in{request, recipe, recipe, stages, {}, false, nullptr, nullptr};
    const auto source = local_tone_source(in);
    ASSERT_GT(source->levels.size(), 0u);
    EXPECT_LE(std::max(source->width, source->height), 512u);
    for (const float v : source->levels) {
      ASSERT_TRUE(std::isfinite(v));
      ASSERT_GE(v, -14.0f);
      ASSERT_LE(v, 39.863136f);
    }
    const std::size_t n = source->levels.size();
    std::vector<float> sorted = source->levels;
    std::sort(sorted.begin(), sorted.end());
    const float black = sorted[n / 1000];
    const float median = sorted[n / 2];
    const float high = sorted[n * 99 / 100 - 1];
    EXPECT_LE(black, median);
    EXPECT_LE(median, high);
    EXPECT_LT(black, high);  // a photograph, not a flat field

    // The same copy through the tone list, without it, and on one and three threads.
    request.measurement_copy = photo;
    ToneRequest cached = request;
    cached.tone_list = std::make_shared<ToneList>();
    const PixelStages a = tone_stage(cached, recipe, {}, false, nullptr);
    for (const std::size_t threads : {1u, 3u, 0u}) {
      base::set_default_thread_count(threads);
      const PixelStages b = tone_stage(request, recipe, {}, false, nullptr);
      EXPECT_EQ(std::bit_cast<std::uint32_t>(b.scene_tables->curve.keys[1]),
                std::bit_cast<std::uint32_t>(a.scene_tables->curve.keys[1]))
          << threads;
      EXPECT_EQ(b.scene_tables->curve.white_rows, a.scene_tables->curve.white_rows) << threads;
      EXPECT_EQ(b.local_tone_map != nullptr, a.local_tone_map != nullptr) << threads;
    }
    base::set_default_thread_count(0);
  }
  std::printf("tone stage measured on %d real photos\n", measured);
}

TEST(RealTone, EmbeddedJpegPivot) {
  if (!std::filesystem::exists(kCr2)) GTEST_SKIP() << "rawtran-doc is not installed";
  auto preview = decode::largest_embedded_preview(kCr2, true, 512);
  ASSERT_TRUE(preview) << preview.error().message;
  const base::Image3<std::uint8_t>& jpeg = preview->rgb;
  const SharedPhoto photo = make_photo(
      static_cast<std::uint32_t>(jpeg.width()), static_cast<std::uint32_t>(jpeg.height()),
      [&](std::uint32_t x, std::uint32_t y) {
        Vec3 v;
        for (int c = 0; c < 3; ++c) v[c] = srgb_decode(jpeg.row(c, y)[x] / 255.0f);
        return v;
      },
      true);
  ToneRequest request;
  request.photo = photo;
  model::Recipe recipe;
  recipe.profile = std::make_shared<model::CameraProfile>();
  recipe.contrast = 0.3f;
  const float pivot = basic_tone_stage(request, recipe, {}, {}, nullptr);
  EXPECT_GE(pivot, 0.3f);
  EXPECT_LE(pivot, 0.75f);
  std::printf("contrast pivot of the EOS 30D's embedded JPEG: %.4f\n", pivot);
}

}  // namespace
}  // namespace trevanoke::engine
