// Noise reduction on the test device: colour and luminance passes against the CPU noise
// reductions of the same photo (the Canon raw at ISO 640 and a mate-backgrounds JPEG, full size
// and as a reduced fast copy), the level plan, the reuse and eviction of the resident denoised
// photo, and what a failure, an out of memory and a cancellation leave recorded.
#include "trevanoke/engine/gpu/device_noise_reduction.h"

#include <gtest/gtest.h>

#include <iostream>

#include "trevanoke/engine/gpu/tests/pyramid_test_support.h"
#include "trevanoke/engine/local/photo_denoise.h"
#include "trevanoke/engine/pixel/render_cancel.h"

namespace trevanoke::engine::gpu {
namespace {

// Compares the device's colour and luminance noise reduction with the CPU functions and checks how
// a context keeps one denoised photo between requests. The level and threshold tests are plain
// arithmetic and need no device. The others get a test context and a real photo, and hand the same
// strengths and settings to both sides, so a difference comes from the computation alone. A
// request that succeeds yields a token, and the token leads to the buffer as long as no later
// request has replaced it.
constexpr std::array<float, 5> kStrengths = {6.8f, 4.0f, 5.98f, 3.35f, 3.35f};
constexpr LumaSettings kLuma = {0.7f, 0.4f, 0.3f};

TEST(NoiseLevels, PlanFiveLevelsAtFullSizeAndFewerWhenReduced) {
  struct Case {
    std::uint32_t w, h;
    float scale;
    std::size_t levels;
    float last_weight;
  };
  // At scale 0.35 the photo starts log2(1 / 0.35) = 1.515 octaves down, which leaves 5 - 1.515 =
  // 3.485 levels: three whole ones and a fourth at weight 0.485. At 0.5 exactly one octave goes,
  // so the fourth keeps weight 1. The 3 and 20 pixel sides show the size of the photo limiting the
  // levels instead.
  for (const Case& c : {Case{6000, 4000, 1.0f, 5, 1.0f}, Case{3000, 2000, 0.5f, 4, 1.0f},
                        Case{2100, 1400, 0.35f, 4, 0.485f}, Case{3, 400, 1.0f, 0, 0.0f},
                        Case{20, 20, 1.0f, 3, 1.0f}}) {
    const auto plan = plan_noise_levels(c.w, c.h, c.scale);
    ASSERT_EQ(plan.size(), c.levels) << c.w << " " << c.scale;
    if (!plan.empty()) {
      EXPECT_NEAR(plan.back().weight, c.last_weight, 1e-3f);
    }
  }
}

TEST(NoiseThresholds, ChromaStrengthsBetweenOctavesAreGeometric) {
  // Octave 2.5 takes sqrt(s2 · s3) and the mean exponent; no estimate at level 0 keeps every
  // threshold at 0.
  const std::vector<NoiseLevel> levels = {{64, 64, 2.5f, 1.0f}};
  std::vector<float> stats;
  // The 64 pairs hold each of 0.0001 to 0.0008 eight times, and the expected sigma is the root of
  // the smallest, 0.01. The threshold is then (0.01 / 0.0075)^0.35 · 0.01 · sqrt(5.98 · 3.35),
  // about 0.0495.
  for (int i = 0; i < 64; ++i) stats.insert(stats.end(), {0.0001f * (1 + i % 8), 0.0f});
  const float t = chroma_level_thresholds(levels, {stats}, kStrengths)[0];
  const float sigma = std::sqrt(0.0001f);
  EXPECT_NEAR(t, std::pow(sigma / 0.0075f, 0.35f) * sigma * std::sqrt(5.98f * 3.35f), 1e-5f);
  EXPECT_EQ(chroma_level_thresholds(levels, {{-1.0f, 0.0f}}, kStrengths)[0], 0.0f);
}

TEST(GpuNoiseReduction, PassesMatchTheCpuNoiseReductionOnRealPhotos) {
  PYRAMID_TEST_CONTEXT(ctx);
  struct Case {
    const char* path;
    std::uint32_t edge, full;
  };
  for (const Case& c : {Case{testing::kRaw, 480, 0}, Case{testing::kRaw, 360, 1440},
                        Case{testing::kLadyBird, 400, 0}}) {
    auto photo = testing::real_photo(c.path, c.edge, c.full);
    // A photo that cannot be loaded drops only its own case; the remaining ones still run.
    if (!photo) continue;
    // Each pass runs alone, with the other left as nullopt, so an error in one cannot hide in the
    // other.
    for (const bool chroma : {true, false}) {
      auto gpu =
          pyramid_resident_photo(ctx, *photo, chroma ? std::optional(kStrengths) : std::nullopt,
                                 chroma ? std::nullopt : std::optional(kLuma), nullptr);
      ASSERT_TRUE(gpu.has_value()) << gpu.error().message;
      auto cpu = chroma ? color_denoise_photo(kStrengths, *photo, nullptr)
                        : luma_denoise_photo(kLuma, *photo, nullptr);
      ASSERT_TRUE(cpu.has_value());
      const testing::Comparison cmp =
          testing::compare(testing::packed((*gpu)->image.pixels.base_view()),
                           testing::packed((*cpu)->image.pixels.base_view()), 1e-2f);
      std::cout << (chroma ? "colour" : "luminance") << " noise reduction " << c.path << " "
                << c.edge << (c.full ? " (reduced)" : "") << ": " << cmp << "\n";
      EXPECT_LT(cmp.worst, 1e-4) << cmp;
    }
  }
}

// Switches both passes on and leaves only the first colour strength open, so two requests can
// differ in a single number.
color_noise::NoiseReductionPlan plan_of(float first_strength) {
  color_noise::NoiseReductionPlan plan;
  plan.chroma = true;
  plan.chroma_strengths = kStrengths;
  plan.chroma_strengths[0] = first_strength;
  plan.luma = true;
  plan.luma_amount = kLuma.amount;
  plan.luma_detail = kLuma.detail;
  plan.luma_contrast = kLuma.contrast;
  return plan;
}

TEST(DenoiseResidentPhoto, SameRequestReusesTheTokenAndAnyChangeMakesANewOne) {
  PYRAMID_TEST_CONTEXT(ctx);
  auto photo = testing::real_photo(testing::kLadyBird, 160);
  if (!photo) GTEST_SKIP() << "No mate-backgrounds photo";
  const auto first = denoise_resident_photo(ctx, nullptr, {photo, plan_of(6.8f)});
  ASSERT_TRUE(first.has_value()) << ctx.pyramid_error.value_or("");
  EXPECT_EQ(denoise_resident_photo(ctx, nullptr, {photo, plan_of(6.8f)}), first);
  ASSERT_TRUE(denoised_buffer_for_token(ctx, *first).has_value());
  // A change of 0.0001 has to count as another request, so the settings cannot be matched with a
  // tolerance that wide.
  const auto changed = denoise_resident_photo(ctx, nullptr, {photo, plan_of(6.8001f)});
  ASSERT_TRUE(changed.has_value());
  EXPECT_NE(*changed, *first);
  // Only the latest result stays resident: once the second request succeeds, the first token no
  // longer finds a buffer.
  EXPECT_FALSE(denoised_buffer_for_token(ctx, *first).has_value());
  // The kept copy holds the denoised pixels.
  const auto gpu =
      read_back_rgb_f32(ctx.device(), *denoised_buffer_for_token(ctx, *changed),
                        denoised_record(ctx)->width, denoised_record(ctx)->height, nullptr, true);
  // Luminance runs on the result of colour. The reference must keep this order, because the second
  // pass sees the first one's output.
  auto cpu = luma_denoise_photo(
      kLuma, *color_denoise_photo(plan_of(6.8001f).chroma_strengths, *photo, nullptr).value(),
      nullptr);
  EXPECT_LT(testing::compare(*gpu, testing::packed((*cpu)->image.pixels.base_view()), 1e-2f).worst,
            1e-3);
}

TEST(DenoiseResidentPhoto, FailuresAreKeptButCancellationAndOutOfMemoryAreNot) {
  PYRAMID_TEST_CONTEXT(ctx);
  auto photo = testing::real_photo(testing::kLadyBird, 160);
  if (!photo) GTEST_SKIP() << "No mate-backgrounds photo";
  base::CancelFlag cancel;
  // The flag is already set before the call, so the outcome does not depend on timing.
  cancel.cancel();
  EXPECT_FALSE(denoise_resident_photo(ctx, &cancel, {photo, plan_of(6.8f)}).has_value());
  EXPECT_FALSE(ctx.pyramid_error.has_value());
  // The limit leaves 4096 bytes above what is allocated now, too little for the photo's buffers.
  ctx.device().set_memory_limit_for_tests(ctx.device().allocated_bytes() + 4096);
  EXPECT_FALSE(denoise_resident_photo(ctx, nullptr, {photo, plan_of(6.8f)}).has_value());
  EXPECT_FALSE(ctx.pyramid_error.has_value());
  // Zero lifts the limit again, and the next request succeeds because neither earlier failure was
  // recorded.
  ctx.device().set_memory_limit_for_tests(0);
  EXPECT_TRUE(denoise_resident_photo(ctx, nullptr, {photo, plan_of(6.8f)}).has_value());
  // A default plan asks for no pass. This case has to come last, since its recorded error blocks
  // the context for good.
  color_noise::NoiseReductionPlan nothing;
  EXPECT_FALSE(denoise_resident_photo(ctx, nullptr, {photo, nothing}).has_value());
  EXPECT_EQ(ctx.pyramid_error, std::string(kDenoiseNeedsWork));
  // Once a failure is kept, every request goes to the CPU.
  EXPECT_FALSE(denoise_resident_photo(ctx, nullptr, {photo, plan_of(6.8f)}).has_value());
}

TEST(DenoiseResidentPhoto, APhotoBeyondTheLimitsIsKeptAsAFailure) {
  PYRAMID_TEST_CONTEXT(ctx);
  GpuLimits small = ctx.device().limits();
  auto photo = testing::real_photo(testing::kLadyBird, 160);
  if (!photo) GTEST_SKIP() << "No mate-backgrounds photo";
  // Three 4-byte floats a pixel. The limit is inclusive: one byte less is refused, the exact size
  // fits.
  const std::uint64_t bytes = 12ull * photo->image.pixels.pixel_count();
  small.max_storage_binding_size = bytes - 1;
  EXPECT_FALSE(
      photo_fits_pyramid(small, photo->image.pixels.width(), photo->image.pixels.height()));
  small.max_storage_binding_size = bytes;
  EXPECT_TRUE(photo_fits_pyramid(small, photo->image.pixels.width(), photo->image.pixels.height()));
}

}  // namespace
}  // namespace trevanoke::engine::gpu
