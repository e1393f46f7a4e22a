// Sharpening on vectors against its scalar form, bit for bit, on a real photo: the Canon EOS 30D
// raw of rawtran-doc developed, reduced to an odd width (so rows end in a partial vector) and
// encoded, sharpened on every instruction set this processor has and on the scalar code, with
// the slider cases that take each branch of the change (sharpening, masking, smoothing), kernels
// of three taps to wide ones, masks' local Sharpness of both signs, the unbounded pass of HDR
// values and a strip narrower than its kernel.
#include <gtest/gtest.h>
#include <hwy/targets.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <vector>

#include "trevanoke/decode/develop.h"
#include "trevanoke/decode/photo.h"
#include "trevanoke/engine/local/sharpening.h"
#include "trevanoke/engine/local/sharpening_lanes.h"
#include "trevanoke/engine/pixel/photo_reduction.h"

namespace trevanoke::engine {
namespace {

constexpr const char* kRaw = "/usr/share/doc/rawtran/IMG_5952.CR2";

// The raw developed, reduced to a long edge of 403 and square-root encoded into 0..1.
std::optional<base::Image3F> encoded_photo() {
  if (!std::filesystem::exists(kRaw)) return std::nullopt;
  auto opened = decode::open_raw_photo(kRaw);
  if (!opened) return std::nullopt;
  auto developed = decode::develop_raw_photo(std::move(*opened), false, nullptr);
  if (!developed) return std::nullopt;
  auto small = reduce_camera_image(developed->image.pixels.base_view(), 403);
  if (!small) return std::nullopt;
  for (std::size_t c = 0; c < 3; ++c) {
    for (std::size_t y = 0; y < small->height(); ++y) {
      float* row = small->row(c, y);
      for (std::size_t x = 0; x < small->width(); ++x) {
        row[x] = std::sqrt(std::clamp(row[x], 0.0f, 1.0f));
      }
    }
  }
  return std::move(*small);
}

// Two masks over the photo: a gradient across it with local Sharpness +0.8 and one down it
// with -1.5 (which smooths where it outweighs the recipe's).
struct TwoMasks {
  std::vector<std::uint8_t> weights;
  std::vector<LocalVector> adjustments;
  TwoMasks(std::size_t w, std::size_t h) : adjustments(2) {
    adjustments[0][kLocalSharpness] = 0.8f;
    adjustments[1][kLocalSharpness] = -1.5f;
    adjustments[1][2] = 0.3f;  // an entry sharpening does not read
    for (std::size_t y = 0; y < h; ++y) {
      for (std::size_t x = 0; x < w; ++x) {
        weights.push_back(static_cast<std::uint8_t>(x * 255 / w));
        weights.push_back(y < h / 3 ? 0 : static_cast<std::uint8_t>(y * 255 / h));
      }
    }
  }
};

struct Case {
  const char* name;
  float sigma;
  std::function<void(model::Recipe&)> set;
  bool masked = false;
  bool unbounded = false;
  std::size_t width = 0;  // a strip this wide, 0 for the whole photo
};

base::Image3F sharpened(const base::Image3F& photo, const Case& c) {
  const std::size_t w = c.width != 0 ? c.width : photo.width(), h = photo.height();
  base::Image3F image = base::Image3F::create(w, h).value();
  for (std::size_t ch = 0; ch < 3; ++ch) {
    for (std::size_t y = 0; y < h; ++y) {
      for (std::size_t x = 0; x < w; ++x) {
        image.row(ch, y)[x] = photo.row(ch, y)[x] * (c.unbounded ? 3.0f : 1.0f);
      }
    }
  }
  model::Recipe recipe;
  c.set(recipe);
  const TwoMasks masks(w, h);
  const LocalMasks local({masks.weights, masks.adjustments, masks::set_entries(masks.adjustments)});
  const LocalMasks* m = c.masked ? &local : nullptr;
  const base::Status done = c.unbounded
                                ? quality::sharpen_unbounded(image.view(), recipe, c.sigma, m)
                                : quality::sharpen_with_radius(image.view(), recipe, c.sigma, m, 0);
  EXPECT_TRUE(done.has_value()) << c.name;
  return image;
}

TEST(SharpeningLanes, BitIdenticalToTheScalarFormOnARealPhoto) {
  const std::optional<base::Image3F> photo = encoded_photo();
  if (!photo) GTEST_SKIP() << "rawtran-doc is not installed";
  const std::vector<Case> cases = {
      {"the sliders' sharpening", 1.0f, [](model::Recipe& r) { r.sharpening = 0.6f; }},
      {"masking", 1.0f,
       [](model::Recipe& r) {
         r.sharpening = 0.8f;
         r.sharpening_masking = 0.6f;
       }},
      {"smoothing", 1.3f, [](model::Recipe& r) { r.sharpening = -0.7f; }},
      {"three taps", 0.35f, [](model::Recipe& r) { r.sharpening = 1.0f; }},
      {"a wide kernel", 2.6f,
       [](model::Recipe& r) {
         r.sharpening = 0.5f;
         r.sharpening_detail = 0.9f;
       }},
      {"masks' local Sharpness", 1.0f, [](model::Recipe& r) { r.sharpening = 0.3f; }, true},
      {"masks alone", 0.8f, [](model::Recipe& r) { r.sharpening = 0.0f; }, true},
      {"the unbounded pass", 1.2f, [](model::Recipe& r) { r.sharpening = 0.7f; }, true, true},
      {"a strip narrower than its kernel", 2.0f, [](model::Recipe& r) { r.sharpening = 0.9f; },
       false, false, 7},
      {"a strip of a vector and a half", 1.0f, [](model::Recipe& r) { r.sharpening = 0.9f; }, true,
       false, 13},
  };
  // The instruction sets this processor has, read before the scalar code is forced.
  std::vector<std::int64_t> targets;
  for (const std::int64_t t : {HWY_AVX3, HWY_AVX2, HWY_SSE4}) {
    if ((hwy::SupportedTargets() & t) != 0) targets.push_back(t);
  }
  hwy::SetSupportedTargetsForTest(HWY_SCALAR | HWY_EMU128);
  ASSERT_EQ(sharpening::sharpening_lanes(), 1u);
  std::vector<base::Image3F> scalar;
  for (const Case& c : cases) scalar.push_back(sharpened(*photo, c));
  ASSERT_FALSE(targets.empty());
  for (const std::int64_t target : targets) {
    hwy::SetSupportedTargetsForTest(target);
    ASSERT_GT(sharpening::sharpening_lanes(), 1u);
    std::printf("sharpening: %zu lanes\n", sharpening::sharpening_lanes());
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const base::Image3F lanes = sharpened(*photo, cases[i]);
      bool changed = false;
      for (std::size_t ch = 0; ch < 3; ++ch) {
        for (std::size_t y = 0; y < lanes.height(); ++y) {
          const std::size_t bytes = lanes.width() * sizeof(float);
          ASSERT_EQ(std::memcmp(lanes.row(ch, y), scalar[i].row(ch, y), bytes), 0)
              << cases[i].name << ", channel " << ch << ", row " << y;
          changed = changed || std::memcmp(lanes.row(ch, y), photo->row(ch, y), bytes) != 0;
        }
      }
      EXPECT_TRUE(changed) << cases[i].name << " left the photo as it was";
    }
  }
  hwy::SetSupportedTargetsForTest(0);
}

}  // namespace
}  // namespace trevanoke::engine
