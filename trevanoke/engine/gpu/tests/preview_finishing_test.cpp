// The packed-RGB preview finisher against the CPU finish (sharpening, then the Lanczos3 resize
// to the output) on real photographs, its plan's sizes and limits, its weight tables, and the
// rules by which a failure turns the GPU off or leaves it on.
#include "trevanoke/engine/gpu/preview_finishing.h"

#include <gtest/gtest.h>

#include <numeric>

#include "trevanoke/engine/gpu/lanczos3_weights.h"
#include "trevanoke/engine/gpu/tests/gpu_test_device.h"
#include "trevanoke/engine/gpu/tests/photo_fixtures.h"
#include "trevanoke/engine/local/sharpening.h"
#include "trevanoke/engine/render/render_finishing.h"
#include "trevanoke/model/recipe.h"

namespace trevanoke::engine {
namespace {

// The quality render's CPU finish of an sRGB render: sharpening, then the resize.
RgbImage cpu_finish(const RgbImage& in, const model::Recipe& recipe, float sigma,
                    std::uint32_t long_edge) {
  // Sharpening needs separate channel planes and the resize needs packed pixels, so the image is
  // converted to planes here and back again below.
  auto planar = base::Image3F::create(in.width, in.height);
  EXPECT_TRUE(planar);
  for (std::size_t y = 0; y < in.height; ++y)
    for (std::size_t x = 0; x < in.width; ++x)
      for (std::size_t c = 0; c < 3; ++c) planar->row(c, y)[x] = in.pixels[y * in.width + x][c];
  EXPECT_TRUE(quality::sharpen_with_radius(planar->view(), recipe, sigma, nullptr, 0));
  FloatRgbImage sharpened{std::vector<RgbF>(in.pixels.size()), in.width, in.height};
  for (std::size_t y = 0; y < in.height; ++y)
    for (std::size_t x = 0; x < in.width; ++x)
      for (std::size_t c = 0; c < 3; ++c)
        sharpened.pixels[y * in.width + x][c] = planar->row(c, y)[x];
  // The resize must come after sharpening, as in the shader, because sigma is measured in pixels
  // of the full-size input. A long edge of 0 keeps the size.
  FloatRgbImage out = resize_to_output(std::move(sharpened), long_edge);
  return RgbImage{std::move(out.pixels), out.width, out.height};
}

// Starts from the default recipe and changes only the four sharpening sliders.
model::Recipe sharpening_recipe(float amount, float radius, float detail, float masking) {
  model::Recipe r = model::default_recipe();
  r.sharpening = amount;
  r.sharpening_radius = radius;
  r.sharpening_detail = detail;
  r.sharpening_masking = masking;
  return r;
}

// Every test gets a finisher context of its own, because several of them leave the GPU turned off,
// a state that lasts as long as the context.
class FinisherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto device = gpu::testing::open_test_device();
    // A fatal failure in SetUp keeps the test body from running, so context() is never called on
    // an empty optional.
    ASSERT_TRUE(device) << device.error().message;
    auto context = create_preview_finisher(*device, true);
    ASSERT_TRUE(context) << context.error().message;
    context_.emplace(std::move(*context));
  }
  GpuContext& context() { return *context_; }
  std::optional<GpuContext> context_;
};

TEST_F(FinisherTest, MatchesTheCpuFinishOnRealPhotos) {
  struct Case {
    const char* name;
    model::Recipe recipe;
    float sigma;
    std::uint32_t long_edge;
  };
  // The long edges cover shrinking and full size: the 1280 × 960 crop becomes 800 × 600 in the
  // first case and keeps its size in the second, where the long edge is 0.
  const Case cases[] = {
      {"default sharpening, 800 px preview", sharpening_recipe(0.35f, 0.8f, 0.25f, 0.0f), 0.793f,
       800},
      {"strong wide sharpening with masking, full size", sharpening_recipe(1.0f, 3.0f, 1.0f, 0.6f),
       1.806f, 0},
      {"no sharpening, resize only", sharpening_recipe(0.0f, 1.0f, 0.5f, 0.0f), 1.0f, 500},
      {"small sigma (three taps), 1000 px", sharpening_recipe(0.6f, 0.5f, 0.75f, 0.3f), 0.4f, 1000},
  };
  int photos = 0;
  for (const char* path : gpu::testing::kMatePhotos) {
    const std::optional<RgbImage> photo =
        gpu::testing::centre_crop(gpu::testing::decode_with_djpeg(path), 1280, 960);
    // A photo that can't be decoded is passed over; the test is skipped only when none could be
    // read.
    if (!photo) continue;
    ++photos;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(path) + ": " + c.name);
      const std::optional<RgbImage> gpu_result =
          finish_preview_on_gpu(context(), *photo, c.recipe, c.sigma, c.long_edge, nullptr);
      ASSERT_TRUE(gpu_result) << context().gpu_error.value_or("");
      EXPECT_TRUE(context().used_gpu);
      const RgbImage cpu = cpu_finish(*photo, c.recipe, c.sigma, c.long_edge);
      ASSERT_EQ(gpu_result->width, cpu.width);
      ASSERT_EQ(gpu_result->height, cpu.height);
      const gpu::testing::Difference d = gpu::testing::compare(*gpu_result, cpu);
      std::printf("finish %s, %s: worst %d codes, %.3g in float, %.5f%% over 1 code\n", path,
                  c.name, d.worst_code, d.worst_float, 100 * d.share_over_one);
      EXPECT_LE(d.worst_code, 2);
      // The share is a fraction, so this allows one in a thousand. The bound on floats below
      // catches drift too small to change a byte.
      EXPECT_LE(d.share_over_one, 0.001);
      EXPECT_LE(d.worst_float, 1e-4f);
    }
  }
  if (photos == 0) GTEST_SKIP() << "mate-backgrounds or djpeg is not installed";
}

TEST_F(FinisherTest, BuffersAreKeptForOneSizeAndReplacedForAnother) {
  RgbImage image{std::vector<RgbF>(64 * 48, RgbF{0.5f, 0.25f, 0.75f}), 64, 48};
  const model::Recipe recipe = sharpening_recipe(0.5f, 1.0f, 0.5f, 0.0f);
  ASSERT_TRUE(finish_preview_on_gpu(context(), image, recipe, 1.0f, 32, nullptr));
  const FinisherBuffers* first = context().finisher_buffers.get();
  ASSERT_NE(first, nullptr);
  // The result of 32 × 24 takes 12 bytes a pixel, three floats each.
  EXPECT_EQ(first->resized.size(), 12u * 32 * 24);
  ASSERT_TRUE(finish_preview_on_gpu(context(), image, recipe, 1.0f, 32, nullptr));
  EXPECT_EQ(context().finisher_buffers.get(), first);
  // The same image with another output size needs other buffers. The test checks their size and
  // not the address, since new buffers may be allocated where the old ones were.
  auto same_size = finish_preview_on_gpu(context(), image, recipe, 1.0f, 0, nullptr);
  ASSERT_TRUE(same_size);
  EXPECT_EQ(context().finisher_buffers->resized.size(), 4u);  // no resize: a 4-byte buffer
  EXPECT_EQ(same_size->width, 64u);
}

// The order matters: the failures that leave the GPU on come first, because once it is off every
// later call gives no result, whatever the cause.
TEST_F(FinisherTest, FailuresTurnTheGpuOffUnlessCancelledOrTooLarge) {
  RgbImage image{std::vector<RgbF>(40 * 30, RgbF{0.2f, 0.4f, 0.6f}), 40, 30};
  const model::Recipe recipe = sharpening_recipe(0.5f, 1.0f, 0.5f, 0.0f);
  // Cancelled: no result, the GPU stays on and keeps no text.
  base::CancelFlag cancel;
  cancel.cancel();
  EXPECT_FALSE(finish_preview_on_gpu(context(), image, recipe, 1.0f, 0, &cancel));
  EXPECT_TRUE(context().on());
  EXPECT_FALSE(context().gpu_error);
  // Too large for the device: no result, the GPU stays on.
  RgbImage huge{{}, 70000, 70000};
  EXPECT_FALSE(finish_preview_on_gpu(context(), huge, recipe, 1.0f, 0, nullptr));
  EXPECT_TRUE(context().on());
  // Out of memory on the device: the buffers go, the text stays, the GPU goes off.
  context().device().set_memory_limit_for_tests(context().device().allocated_bytes() + 1024);
  EXPECT_FALSE(finish_preview_on_gpu(context(), image, recipe, 1.0f, 0, nullptr));
  EXPECT_FALSE(context().on());
  EXPECT_EQ(context().gpu_error, std::string(gpu::kOutOfMemory));
  EXPECT_FALSE(context().finisher_buffers);
  // Off: every later finish declines at once.
  EXPECT_FALSE(finish_preview_on_gpu(context(), image, recipe, 1.0f, 0, nullptr));
}

TEST_F(FinisherTest, InvalidInputsAndALostDeviceAreErrors) {
  const model::Recipe recipe = sharpening_recipe(0.5f, 1.0f, 0.5f, 0.0f);
  RgbImage image{std::vector<RgbF>(20 * 10, RgbF{0.5f, 0.5f, 0.5f}), 20, 10};
  struct Case {
    const char* name;
    float sigma;
    RgbImage image;
    std::string_view error;
  };
  // Sigma must be finite and above zero, and the pixel list must match the size: 200 pixels are
  // not 21 × 10 = 210.
  const Case cases[] = {
      {"zero sigma", 0.0f, image, kInvalidSharpeningRadius},
      {"NaN sigma", std::nanf(""), image, kInvalidSharpeningRadius},
      {"infinite sigma", INFINITY, image, kInvalidSharpeningRadius},
      {"pixel count not width x height", 1.0f, RgbImage{image.pixels, 21, 10}, kInvalidGpuImage},
      {"empty image", 1.0f, RgbImage{{}, 0, 10}, kInvalidGpuImage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The inner function is called directly because it returns the error itself, where
    // finish_preview_on_gpu gives only an empty result.
    auto r = run_preview_finish(context(), c.image, recipe, c.sigma, 0, nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
    EXPECT_TRUE(context().on());  // run_preview_finish itself never turns the GPU off
  }
  // The loss comes last, since nothing can run on the device afterwards. Going through
  // finish_preview_on_gpu, it must turn the GPU off and keep the text.
  context().device().force_device_loss_for_tests();
  EXPECT_FALSE(finish_preview_on_gpu(context(), image, recipe, 1.0f, 0, nullptr));
  EXPECT_FALSE(context().on());
  EXPECT_EQ(context().gpu_error, std::string(gpu::kDeviceLost));
}

TEST(PreviewFinishPlan, SizesAndLimits) {
  GpuLimits roomy;
  // With 2 GiB a buffer, these limits stay out of the way and the 1 GiB budget is reached first.
  roomy.max_buffer_size = roomy.max_storage_binding_size = 2'147'483'648ull;
  struct Case {
    std::uint32_t w, h, edge, out_w, out_h;
  };
  // The short edge is rounded and never falls below 1: 4001 · 3000 / 6001 = 2000.2 gives 2000, and
  // 3 · 10 / 1000 = 0.03 gives 1. An edge of 9000 does not enlarge 6000.
  const Case sizes[] = {
      {6000, 4000, 1500, 1500, 1000}, {6000, 4000, 6000, 6000, 4000}, {6000, 4000, 0, 6000, 4000},
      {6001, 4001, 3000, 3000, 2000}, {4000, 6000, 9000, 4000, 6000}, {3, 1000, 10, 1, 10},
  };
  for (const Case& c : sizes) {
    auto plan = plan_preview_finish(roomy, c.w, c.h, c.edge);
    ASSERT_TRUE(plan) << plan.error().message;
    EXPECT_EQ(plan->out_width, c.out_w) << c.w << "x" << c.h << " at " << c.edge;
    EXPECT_EQ(plan->out_height, c.out_h);
  }
  auto same = plan_preview_finish(roomy, 6000, 4000, 0);
  EXPECT_EQ(same->scratch_bytes, 4ull * 6000 * 4000);
  auto shrunk = plan_preview_finish(roomy, 6000, 4000, 1500);
  // Here 4 · 6000 · 4000 is 96 million bytes against 72 million for 12 · 6000 · 1000.
  EXPECT_EQ(shrunk->scratch_bytes, 4ull * 6000 * 4000);  // the larger of 4·W·H and 12·W·Ho
  auto wide = plan_preview_finish(roomy, 6000, 1000, 3000);
  // The other side wins: 36 million bytes against 24 million for 4 · 6000 · 1000.
  EXPECT_EQ(wide->scratch_bytes, 12ull * 6000 * 500);

  GpuLimits small = roomy;
  // One byte less than a million pixels of three floats need, so the check must refuse at exactly
  // this edge.
  small.max_storage_binding_size = 12ull * 1000 * 1000 - 1;
  EXPECT_EQ(plan_preview_finish(small, 1000, 1000, 0).error().message, kImageExceedsBuffers);
  // Unresized: 12 + 12 + 4 bytes a pixel and 4 more, against 1 GiB.
  EXPECT_EQ(plan_preview_finish(roomy, 6200, 6200, 0).error().message, kPreviewExceedsBudget);
  EXPECT_TRUE(plan_preview_finish(roomy, 6190, 6190, 0));
  GpuLimits few = roomy;
  few.max_workgroups_per_dimension = 10;
  // A workgroup covers 16 pixels each way, so ten of them reach 160 and a width of 161 needs an
  // eleventh.
  EXPECT_EQ(plan_preview_finish(few, 161, 100, 0).error().message, kImageExceedsDispatch);
  EXPECT_TRUE(plan_preview_finish(few, 160, 160, 0));
}

// An entry holds the first source index, the number of weights and then the weights, so the sum
// starts at the third float. The count matters, as an entry may use less than its stride.
float entry_sum(const Lanczos3Table& t, std::size_t i) {
  const float* e = t.table.data() + i * t.stride;
  return std::accumulate(e + 2, e + 2 + static_cast<std::size_t>(e[1]), 0.0f);
}

TEST(Lanczos3Weights, TablesOfShrinkingAndIdentity) {
  const Lanczos3Table shrink = lanczos3_weights(4000, 1000);
  // Shrinking by 4 widens the kernel's reach from 3 to 12 source pixels, so an entry has room for
  // 2 · 12 + 1 = 25 weights and the two leading numbers.
  EXPECT_EQ(shrink.stride, 27u);
  ASSERT_EQ(shrink.table.size(), 1000u * 27);
  EXPECT_EQ(shrink.table[0], 0.0f);
  // Output pixel 0 is centred at 0.5 · 4 - 0.5 = 1.5 and reaches up to 13.5. What lies left of the
  // image is cut off, leaving sources 0 to 13.
  EXPECT_EQ(shrink.table[1], 14.0f);
  // The weights left after the cut must still add up to 1, or the borders would come out darker or
  // lighter.
  EXPECT_NEAR(entry_sum(shrink, 0), 1.0f, 1e-6f);

  const Lanczos3Table same = lanczos3_weights(1000, 1000);
  EXPECT_EQ(same.stride, 9u);
  const float* e = same.table.data() + 500 * 9;
  // Without a change of size, pixel 500 is centred on source 500 and reaches from 497 to 503,
  // which makes seven weights with the centre at e[5].
  EXPECT_EQ(e[0], 497.0f);
  EXPECT_EQ(e[1], 7.0f);
  EXPECT_EQ(e[2], 0.0f);  // distance -3
  EXPECT_EQ(e[8], 0.0f);  // distance 3
  EXPECT_NEAR(e[5], 1.0f, 1e-6f);
  // The kernel is zero at whole distances other than 0, but its sine is computed in floats, so
  // these are only nearly zero.
  for (int k : {3, 4, 6, 7}) EXPECT_NEAR(e[k], 0.0f, 1e-6f);

  const Lanczos3Table halve = lanczos3_weights(2, 1);
  EXPECT_EQ(halve.table[0], 0.0f);
  EXPECT_EQ(halve.table[1], 2.0f);
  // The one output pixel is centred at 0.5, equally far from both sources, so each gets half.
  EXPECT_EQ(halve.table[2], halve.table[3]);
  EXPECT_FLOAT_EQ(halve.table[2], 0.5f);
}

}  // namespace
}  // namespace trevanoke::engine
