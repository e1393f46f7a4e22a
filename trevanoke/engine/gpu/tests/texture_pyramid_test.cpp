// Texture on the test device: the preview detail against the CPU detail of the same photo at
// full size and at reduced scales (real photos), the export form against the CPU textured photo,
// the level plan and start octave, the CPU path the preview form takes after a GPU failure, and
// the resident photo read in place of an upload (Texture and noise reduction).
#include "trevanoke/engine/gpu/texture_pyramid.h"

#include <gtest/gtest.h>

#include <iostream>

#include "trevanoke/engine/gpu/device_noise_reduction.h"
#include "trevanoke/engine/gpu/resident_photo.h"
#include "trevanoke/engine/gpu/tests/pyramid_test_support.h"
#include "trevanoke/engine/local/photo_denoise.h"

namespace trevanoke::engine::gpu {
namespace {

// How many steps the GPU detail differs from the CPU detail: the largest difference and the
// share of entries that differ by more than one step.
struct StepDifference {
  int worst = 0;
  double beyond_one = 0.0;
};
StepDifference step_difference(const texture::TextureDetail& a, const texture::TextureDetail& b) {
  StepDifference d;
  std::size_t over = 0, n = 0;
  for (std::size_t c = 0; c < 3; ++c) {
    EXPECT_EQ(a.planes[c].size(), b.planes[c].size());
    for (std::size_t i = 0; i < std::min(a.planes[c].size(), b.planes[c].size()); ++i) {
      const int diff = std::abs(int{a.planes[c][i]} - int{b.planes[c][i]});
      d.worst = std::max(d.worst, diff);
      over += diff > 1 ? 1 : 0;
      ++n;
    }
  }
  d.beyond_one = n == 0 ? 0.0 : static_cast<double>(over) / static_cast<double>(n);
  return d;
}

TEST(TexturePyramidPhoto, GpuDetailMatchesTheCpuDetailOnRealPhotos) {
  PYRAMID_TEST_CONTEXT(ctx);
  struct Case {
    const char* path;
    std::uint32_t edge, full;
    float scale;
  };
  for (const Case& c : {Case{testing::kLadyBird, 420, 0, 1.0f}, Case{testing::kDune, 300, 0, 0.5f},
                        Case{testing::kRaw, 400, 1600, 1.0f}}) {
    auto photo = testing::real_photo(c.path, c.edge, c.full);
    if (!photo) continue;
    auto gpu = texture_pyramid_photo(*photo, c.scale, nullptr, &ctx);
    ASSERT_TRUE(gpu.has_value()) << gpu.error().message;
    EXPECT_FALSE(ctx.pyramid_error.has_value()) << *ctx.pyramid_error;
    auto cpu = texture_detail_photo(*photo, c.scale, nullptr);
    ASSERT_TRUE(cpu.has_value());
    const StepDifference d = step_difference(*gpu, *cpu);
    std::cout << "Texture detail " << c.path << " at scale " << c.scale << ": worst " << d.worst
              << " steps, " << d.beyond_one * 100 << " % beyond one step\n";
    EXPECT_LE(d.worst, 2);
    EXPECT_LE(d.beyond_one, 0.001);
  }
}

TEST(TexturePyramidPhoto, TakesTheCpuPathWithoutAContextAndAfterAFailure) {
  PYRAMID_TEST_CONTEXT(ctx);
  auto photo = testing::real_photo(testing::kLadyBird, 96);
  if (!photo) GTEST_SKIP() << "No mate-backgrounds photo";
  const auto cpu = texture_detail_photo(*photo, 1.0f, nullptr).value();
  EXPECT_EQ(texture_pyramid_photo(*photo, 1.0f, nullptr, nullptr)->planes, cpu.planes);
  // A lost device: the failure is kept and the CPU answers, now and for later calls.
  ctx.device().force_device_loss_for_tests();
  auto lost = texture_pyramid_photo(*photo, 1.0f, nullptr, &ctx);
  ASSERT_TRUE(lost.has_value());
  EXPECT_EQ(lost->planes, cpu.planes);
  EXPECT_TRUE(ctx.pyramid_error.has_value());
  base::CancelFlag cancel;
  cancel.cancel();
  EXPECT_FALSE(texture_pyramid_photo(*photo, 1.0f, &cancel, &ctx).has_value());
}

TEST(TexturePyramidPhoto, OutOfMemoryIsNotKeptAndTheNextCallUsesTheGpu) {
  PYRAMID_TEST_CONTEXT(ctx);
  auto photo = testing::real_photo(testing::kLadyBird, 128);
  if (!photo) GTEST_SKIP() << "No mate-backgrounds photo";
  const auto cpu = texture_detail_photo(*photo, 1.0f, nullptr).value();
  ctx.device().set_memory_limit_for_tests(ctx.device().allocated_bytes() + 4096);
  auto low = texture_pyramid_photo(*photo, 1.0f, nullptr, &ctx);
  ASSERT_TRUE(low.has_value());
  EXPECT_EQ(low->planes, cpu.planes);
  EXPECT_FALSE(ctx.pyramid_error.has_value());
  ctx.device().set_memory_limit_for_tests(0);
  auto again = texture_pyramid_photo(*photo, 1.0f, nullptr, &ctx);
  ASSERT_TRUE(again.has_value());
  EXPECT_LE(step_difference(*again, cpu).worst, 2);
  EXPECT_FALSE(ctx.pyramid_error.has_value());
}

TEST(TextureExportPhotoOnGpu, AppliesTheDetailOnTheDeviceAsTheCpuTexturedPhoto) {
  PYRAMID_TEST_CONTEXT(ctx);
  auto photo = testing::real_photo(testing::kDune, 360);
  if (!photo) GTEST_SKIP() << "No mate-backgrounds photo";
  const auto v = photo->image.pixels.base_view();
  const auto w = static_cast<std::uint32_t>(v.width()), h = static_cast<std::uint32_t>(v.height());
  auto pipelines = pyramid_pipelines(ctx).value();
  for (const float amount : {0.75f, -0.6f}) {
    Buffer buffer = upload_photo(ctx.device(), "Export photo", photo->image.pixels,
                                 kStorage | kCopySrc | kCopyDst)
                        .value();
    EXPECT_FALSE(
        texture_export_photo_on_gpu(*pipelines, ctx.device(), buffer, w, h, 0, amount, nullptr)
            .has_value());
    const auto gpu = read_back_rgb_f32(ctx.device(), buffer, w, h, nullptr, false).value();
    const auto detail = texture_detail_photo(*photo, 1.0f, nullptr).value();
    const auto cpu = texture_photo(detail, *photo, amount).value();
    const testing::Comparison cmp =
        testing::compare(gpu, testing::packed(cpu->image.pixels.base_view()), 1e-3f);
    std::cout << "Texture on the export photo, amount " << amount << ": " << cmp << "\n";
    EXPECT_LT(cmp.worst, 1e-4) << cmp;
  }
  // Amount 0 and a photo below 4 pixels apply nothing; a set flag is superseded.
  Buffer buffer =
      upload_photo(ctx.device(), "Export photo", photo->image.pixels, kStorage | kCopyDst).value();
  EXPECT_FALSE(
      texture_export_photo_on_gpu(*pipelines, ctx.device(), buffer, w, h, 0, 0.0f, nullptr));
  EXPECT_FALSE(
      texture_export_photo_on_gpu(*pipelines, ctx.device(), buffer, 3, 3, 0, 1.0f, nullptr));
  base::CancelFlag cancel;
  cancel.cancel();
  auto superseded =
      texture_export_photo_on_gpu(*pipelines, ctx.device(), buffer, w, h, 0, 1.0f, &cancel);
  ASSERT_TRUE(superseded.has_value());
  EXPECT_EQ(superseded->kind, ExportPhotoFailure::Kind::kSuperseded);
}

TEST(TextureLevels, PlansAndStartOctaves) {
  struct Case {
    std::uint32_t w, h;
    std::uint64_t start;
    std::size_t levels;
  };
  for (const Case& c : {Case{4000, 3000, 0, 6}, Case{4000, 3000, 2, 4}, Case{4000, 3000, 5, 1},
                        Case{4000, 3000, 6, 0}, Case{3, 100, 0, 0}, Case{9, 9, 0, 2}}) {
    const auto plan = plan_texture_levels(c.w, c.h, c.start);
    EXPECT_EQ(plan.size(), c.levels) << c.w << " " << c.start;
    if (!plan.empty()) {
      EXPECT_EQ(plan.back().index, c.start + c.levels - 1);
    }
  }
  decode::DevelopedPhoto full;
  full.description.image_size = {6000, 4000};
  full.image.pixels = decode::PixelStore(base::Image3F::create(6000, 1).value());
  for (const auto& [scale, octave] : std::vector<std::pair<float, std::uint64_t>>{
           {1.0f, 0}, {0.5f, 1}, {0.3f, 2}, {0.001f, 10}, {0.0f, 10}, {2.0f, 0}}) {
    EXPECT_EQ(texture_start_octave(full, scale), octave) << scale;
  }
}

}  // namespace
}  // namespace trevanoke::engine::gpu

namespace trevanoke::engine::gpu {
namespace {

// Texture and noise reduction read a photo that is resident on the device from its buffer: a
// resident buffer that holds another photo's pixels shows in their results, and a resident
// buffer of another size is passed over for an upload.
TEST(PyramidFilters, TheyReadTheResidentPhotoInsteadOfUploadingIt) {
  PYRAMID_TEST_CONTEXT(ctx);
  auto photo = testing::real_photo(testing::kLadyBird, 160);
  auto other = testing::real_photo(testing::kDune, 160);
  if (!photo || !other) GTEST_SKIP() << "No mate-backgrounds photo";
  ASSERT_EQ(photo->image.pixels.width(), other->image.pixels.width());
  ASSERT_EQ(photo->image.pixels.height(), other->image.pixels.height());
  // The photo's identity made resident with the other photo's pixels.
  auto held = upload_photo(ctx.device(), "Photo", other->image.pixels, kStorage | kCopySrc);
  ASSERT_TRUE(held.has_value());
  resident_slot_for_photo(ctx, photo, *held);

  auto detail = texture_pyramid_photo(*photo, 1.0f, nullptr, &ctx);
  ASSERT_TRUE(detail.has_value()) << detail.error().message;
  auto gpu_other = texture_pyramid_photo(*other, 1.0f, nullptr, &ctx);
  ASSERT_TRUE(gpu_other.has_value());
  EXPECT_EQ(detail->planes, gpu_other->planes);

  model::Recipe recipe;
  recipe.noise_luma = 0.4f;
  const auto plan = color_noise::noise_reduction_plan(recipe);
  ASSERT_TRUE(plan);
  const auto denoised_pixels = [&](const std::shared_ptr<const decode::DevelopedPhoto>& p) {
    ctx.evict_denoised_photo();
    const auto token = denoise_resident_photo(ctx, nullptr, {p, *plan, nullptr});
    EXPECT_TRUE(token) << ctx.pyramid_error.value_or("");
    if (!token) return std::vector<float>();
    const auto w = static_cast<std::uint32_t>(p->image.pixels.width());
    const auto h = static_cast<std::uint32_t>(p->image.pixels.height());
    return read_back_rgb_f32(ctx.device(), *denoised_buffer_for_token(ctx, *token), w, h, nullptr,
                             true)
        .value();
  };
  EXPECT_EQ(denoised_pixels(photo), denoised_pixels(other));
  // The resident copy is read, never written: the resident buffer still holds the other photo.
  EXPECT_EQ(read_back_rgb_f32(
                ctx.device(), *held, static_cast<std::uint32_t>(other->image.pixels.width()),
                static_cast<std::uint32_t>(other->image.pixels.height()), nullptr, true)
                .value(),
            testing::packed(other->image.pixels.base_view()));

  // A resident buffer of another size is not this photo's.
  auto small = testing::real_photo(testing::kLadyBird, 96);
  ASSERT_TRUE(small);
  resident_slot_for_photo(ctx, small, *held);
  auto own = texture_pyramid_photo(*small, 1.0f, nullptr, &ctx);
  ASSERT_TRUE(own.has_value());
  EXPECT_LE(step_difference(*own, *texture_detail_photo(*small, 1.0f, nullptr)).worst, 2);
}

}  // namespace
}  // namespace trevanoke::engine::gpu
