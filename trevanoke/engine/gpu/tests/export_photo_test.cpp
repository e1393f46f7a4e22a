// The export photo's preparation on the test device: the device route against the CPU route on
// a real photo (noise reduction, a retouch step, Texture, the three measurement copies), which
// finished photo each route hands back, the transparency mask's packing and limit, and the
// export forms of cancellation and limits.
#include "trevanoke/engine/gpu/export_photo.h"

#include <gtest/gtest.h>

#include <iostream>

#include "trevanoke/engine/gpu/tests/pyramid_test_support.h"

namespace trevanoke::engine::gpu {
namespace {

// The result always holds a device, so the tests dereference it at once. Only the device is set
// here; the other fields keep their defaults.
std::optional<ExportPhotoDevice> export_device(GpuContext& ctx) {
  ExportPhotoDevice d;
  d.device = ctx.device();
  return d;
}

// Chroma and luma work are both switched on, so comparing the two routes covers both halves of the
// noise reduction.
color_noise::NoiseReductionPlan full_plan() {
  color_noise::NoiseReductionPlan plan;
  plan.chroma = true;
  plan.chroma_strengths = {6.8f, 4.0f, 5.98f, 3.35f, 3.35f};
  plan.luma = true;
  plan.luma_amount = 0.6f;
  plan.luma_detail = 0.5f;
  plan.luma_contrast = 0.2f;
  return plan;
}

// A stand-in for the retouch layer: a dark square painted over the photo's corner.
RetouchPhoto paint_corner() {
  // The lambda captures nothing, so it can be stored in a request and called later. It writes to a
  // packed copy and leaves the photo it was given unchanged. Samples are interleaved RGB: in a
  // photo 600 wide, pixel (2, 1) starts at 3 * (1 * 600 + 2) = 1806. The photo must be at least 20
  // pixels wide and high for the square to stay inside it.
  return [](const decode::DevelopedPhoto& p) -> base::Result<SharedDevelopment> {
    TREVANOKE_ASSIGN_OR_RETURN(std::vector<float> pixels, packed_pixels(p.image.pixels));
    const std::size_t w = p.image.pixels.width();
    for (std::size_t y = 0; y < 20; ++y)
      for (std::size_t x = 0; x < 20; ++x)
        for (std::size_t c = 0; c < 3; ++c) pixels[3 * (y * w + x) + c] = 0.01f;
    return photo_with_pixels(p, static_cast<std::uint32_t>(w),
                             static_cast<std::uint32_t>(p.image.pixels.height()), pixels);
  };
}

std::vector<float> pixels_of(const SharedDevelopment& p) {
  return testing::packed(p->image.pixels.base_view());
}

// One request runs twice with only on_device changed, so any difference in the results comes from
// the route. The CPU result serves as the reference.
TEST(DenoiseExportPhotoOnGpu, DeviceRouteGivesTheCpuRoutesPhotoAndMeasurements) {
  PYRAMID_TEST_CONTEXT(ctx);
  auto photo = testing::real_photo(testing::kRaw, 600);
  if (!photo) GTEST_SKIP() << "No rawtran-doc raw";
  ExportPhotoRequest request;
  request.reference_photo = photo;
  request.photo = photo;
  request.plan = full_plan();
  request.retouch = paint_corner();
  request.texture_amount = 0.5f;
  // With this set, the device route is expected to return finished_photo in addition to its
  // buffer; both are compared below.
  request.keep_photo = true;
  request.storage_limit = ctx.device().limits().max_storage_binding_size;
  ExportPhotoDevice device = *export_device(ctx);
  request.on_device = true;
  auto gpu = denoise_export_photo_on_gpu(device, request, nullptr);
  request.on_device = false;
  auto cpu = denoise_export_photo_on_gpu(device, request, nullptr);
  // Index 0 is the prepared photo and index 1 the failure. The streamed text is evaluated only
  // when the assertion fails, so reading the failure alternative there cannot throw on success.
  ASSERT_EQ(gpu.index(), 0u) << std::get<ExportPhotoFailure>(gpu).text;
  ASSERT_EQ(cpu.index(), 0u) << std::get<ExportPhotoFailure>(cpu).text;
  const PreparedExportPhoto& g = std::get<0>(gpu);
  const PreparedExportPhoto& c = std::get<0>(cpu);
  // The device route leaves its photo in a GPU buffer, while the CPU route holds a
  // SharedDevelopment in the same variant. The buffer therefore has to be read back before the two
  // can be compared.
  ASSERT_TRUE(std::holds_alternative<Buffer>(g.source));
  const auto w = static_cast<std::uint32_t>(photo->image.pixels.width());
  const auto h = static_cast<std::uint32_t>(photo->image.pixels.height());
  const auto source =
      read_back_rgb_f32(ctx.device(), std::get<Buffer>(g.source), w, h, nullptr, false);
  ASSERT_TRUE(source.has_value());
  const testing::Comparison finished =
      testing::compare(*source, pixels_of(std::get<SharedDevelopment>(c.source)), 1e-2f);
  std::cout << "export photo: " << finished << "\n";
  EXPECT_LT(finished.worst, 1e-4) << finished;
  ASSERT_NE(g.finished_photo, nullptr);
  // Both sides come from the device route, so the bound is far tighter than the 1e-4 allowed
  // between separately computed routes.
  EXPECT_LT(testing::compare(pixels_of(g.finished_photo), *source).worst, 1e-7);
  // One measurement copy from each route, a from the device and b from the CPU, with the size both
  // should have.
  struct Copy {
    const char* name;
    SharedDevelopment a, b;
    std::size_t w, h;
  };
  // The expected sizes match a 3:2 photo with its long edge reduced to 128 or 512: 512 * 2 / 3 is
  // 341.3, giving 341 rows. Null is ruled out before either copy is dereferenced.
  for (const Copy& k :
       {Copy{"raw", g.raw_measure, c.raw_measure, 128, 85},
        Copy{"before", g.measure_before_retouch, c.measure_before_retouch, 512, 341},
        Copy{"measure", g.measure, c.measure, 512, 341}}) {
    ASSERT_NE(k.a, nullptr) << k.name;
    ASSERT_NE(k.b, nullptr) << k.name;
    EXPECT_EQ(k.a->image.pixels.width(), k.w) << k.name;
    EXPECT_EQ(k.a->image.pixels.height(), k.h) << k.name;
    const testing::Comparison cmp = testing::compare(pixels_of(k.a), pixels_of(k.b), 1e-2f);
    std::cout << "export " << k.name << " copy: " << cmp << "\n";
    EXPECT_LT(cmp.worst, 1e-4) << k.name << ": " << cmp;
  }
}

TEST(DenoiseExportPhotoOnGpu, TheFinishedPhotoIsHandedBackOnlyWhenAStepChangedIt) {
  PYRAMID_TEST_CONTEXT(ctx);
  auto photo = testing::real_photo(testing::kLadyBird, 200);
  if (!photo) GTEST_SKIP() << "No mate-backgrounds photo";
  ExportPhotoDevice device = *export_device(ctx);
  ExportPhotoRequest request;
  request.reference_photo = photo;
  request.photo = photo;
  // The photo is asked for, so the null finished_photo below means that no step changed it, not
  // that nobody wanted it.
  request.keep_photo = true;
  request.on_device = true;
  request.storage_limit = 1u << 30;
  auto plain = denoise_export_photo_on_gpu(device, request, nullptr);
  ASSERT_EQ(plain.index(), 0u);
  EXPECT_EQ(std::get<0>(plain).finished_photo, nullptr);
  // This compares pointers: without a retouch step both names refer to one measurement object.
  EXPECT_EQ(std::get<0>(plain).measure, std::get<0>(plain).measure_before_retouch);
  // Without coverage there is still a buffer, of 16 bytes, instead of an empty one.
  EXPECT_EQ(std::get<0>(plain).coverage_buffer.size(), 16u);
  // Only retouching: the retouched CPU photo itself.
  SharedDevelopment seen;
  // Keeps a second reference to the retouched photo, so the check below can test for the very same
  // object and not just equal pixels.
  request.retouch = [&](const decode::DevelopedPhoto& p) -> base::Result<SharedDevelopment> {
    auto out = paint_corner()(p);
    if (out) seen = *out;
    return out;
  };
  auto retouched = denoise_export_photo_on_gpu(device, request, nullptr);
  ASSERT_EQ(retouched.index(), 0u);
  EXPECT_EQ(std::get<0>(retouched).finished_photo, seen);
  // The CPU route always hands back its finished photo.
  request.on_device = false;
  auto cpu = denoise_export_photo_on_gpu(device, request, nullptr);
  ASSERT_EQ(cpu.index(), 0u);
  EXPECT_NE(std::get<0>(cpu).finished_photo, nullptr);
}

TEST(DenoiseExportPhotoOnGpu, CoverageIsPackedAndBoundedAndCancellationSupersedes) {
  // Four bytes go into each word with the first byte lowest, so 1, 2, 3, 4 become 0x04030201. The
  // fifth byte starts a new word whose upper bytes are zero.
  EXPECT_EQ(pack_coverage(std::vector<std::uint8_t>{1, 2, 3, 4, 5}),
            (std::vector<std::uint32_t>{0x04030201u, 0x05u}));
  PYRAMID_TEST_CONTEXT(ctx);
  auto photo = testing::real_photo(testing::kLadyBird, 64);
  if (!photo) GTEST_SKIP() << "No mate-backgrounds photo";
  ExportPhotoDevice device = *export_device(ctx);
  ExportPhotoRequest request;
  request.reference_photo = photo;
  request.photo = photo;
  // 64 coverage bytes pack into 16 words, again 64 bytes. A limit of 64 therefore just fits, and
  // 60, one word less, is refused.
  request.coverage = std::vector<std::uint8_t>(64, 200);
  request.storage_limit = 64;
  request.on_device = true;
  auto fits = denoise_export_photo_on_gpu(device, request, nullptr);
  ASSERT_EQ(fits.index(), 0u);
  EXPECT_EQ(std::get<0>(fits).coverage_buffer.size(), 64u);
  request.storage_limit = 60;
  auto too_large = denoise_export_photo_on_gpu(device, request, nullptr);
  ASSERT_EQ(too_large.index(), 1u);
  EXPECT_EQ(std::get<1>(too_large).kind, ExportPhotoFailure::Kind::kNotPossibleNow);
  EXPECT_EQ(std::get<1>(too_large).reason, kReasonLimit);
  EXPECT_EQ(std::get<1>(too_large).text, kCoverageTooLarge);
  // The storage limit is still 60 here, so the request would also fail for its size. Getting
  // kSuperseded shows that cancellation is reported ahead of the limit.
  base::CancelFlag cancel;
  cancel.cancel();
  auto cancelled = denoise_export_photo_on_gpu(device, request, &cancel);
  ASSERT_EQ(cancelled.index(), 1u);
  EXPECT_EQ(std::get<1>(cancelled).kind, ExportPhotoFailure::Kind::kSuperseded);
}

TEST(BoxReduceOnExportDevice, EmptySizesGiveNothingAndLimitsAreNotPossibleNow) {
  PYRAMID_TEST_CONTEXT(ctx);
  auto pipelines = pyramid_pipelines(ctx).value();
  // A width of zero is a success with an empty result, not a failure, although the target is 2 by
  // 2.
  auto empty = box_reduce_on_export_device(*pipelines, ctx.device(), pipelines->dummy, 0, 4, {}, 2,
                                           2, false, nullptr);
  ASSERT_EQ(empty.index(), 0u);
  EXPECT_TRUE(std::get<0>(empty).empty());
  // The target is one pixel longer than the largest dispatch covers at 16 pixels a workgroup. With
  // a limit of 65,535 groups that is 1,048,561 pixels, which would need 65,536 groups.
  auto large = box_reduce_on_export_device(
      *pipelines, ctx.device(), pipelines->dummy, 4, 4, {}, 1,
      ctx.device().limits().max_workgroups_per_dimension * 16 + 1, false, nullptr);
  ASSERT_EQ(large.index(), 1u);
  EXPECT_EQ(std::get<1>(large).kind, ExportPhotoFailure::Kind::kNotPossibleNow);
  EXPECT_EQ(std::get<1>(large).text, kPyramidLimits);
}

}  // namespace
}  // namespace trevanoke::engine::gpu
