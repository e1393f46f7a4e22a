// The render workspace's GPU context on lavapipe: the backend test of its creation, turning
// the GPU off and releasing the caches, and the upload of sample buffers whole or in pieces.
#include "trevanoke/engine/gpu/gpu_context.h"

#include <gtest/gtest.h>

#include <vector>

#include "trevanoke/engine/gpu/tests/gpu_test_device.h"

namespace trevanoke::engine {
namespace {

TEST(CreateGpuContext, OnlyVulkanIsInThisBuild) {
  GpuOptions options;
  options.backends = {GpuBackendKind::kDirect3D12};
  auto none = create_gpu_context(options, "Trevanoke library");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, kNoBackendInBuild);
  // An empty list does not mean any backend: it ends in the same error as a list naming only an
  // absent one.
  options.backends = {};
  EXPECT_EQ(create_gpu_context(options, "Trevanoke library").error().message, kNoBackendInBuild);
  // Lavapipe is a CPU adapter, so creation has to be allowed explicitly. The variable stays set
  // for the rest of the test process.
  setenv(gpu::kAllowCpuAdapterVariable, "1", 1);
  // The backends are left at their defaults here, which must include one that this build has.
  GpuOptions allowed;
  allowed.wait_deadline_for_tests = gpu::testing::kTestWaitDeadline;
  auto device = create_gpu_context(allowed, "Trevanoke library");
  ASSERT_TRUE(device) << device.error().message;
  EXPECT_EQ(device->label(), "Trevanoke library");
}

using ContextTest = gpu::testing::ContextTest;

TEST_F(ContextTest, TurningOffKeepsTheTextAndDropsEverythingElse) {
  EXPECT_TRUE(context().on());
  EXPECT_FALSE(context().adapter_name().empty());
  // Fills a pipeline slot and a cache first, so the checks after turning off show that they were
  // really dropped.
  context().finisher_pipelines.emplace();
  context().denoised = std::make_shared<DenoisedPhotoCache>();
  // A cancelled failure changes nothing.
  base::CancelFlag cancel;
  cancel.cancel();
  // The error is of an ordinary kind; it is the raised flag that makes the call leave the context
  // on.
  context().turn_gpu_off_unless_cancelled(base::make_error(base::ErrorKind::kOther, "Lost"),
                                          &cancel);
  EXPECT_TRUE(context().on());
  // A null flag counts as not cancelled, so this failure takes effect.
  context().turn_gpu_off_unless_cancelled(base::make_error(base::ErrorKind::kOther, "First"),
                                          nullptr);
  EXPECT_FALSE(context().on());
  EXPECT_EQ(context().gpu_error, "First");
  EXPECT_FALSE(context().device());
  EXPECT_FALSE(context().finisher_pipelines);
  EXPECT_FALSE(context().denoised);
  EXPECT_TRUE(context().adapter_name().empty());
  // Off is for good; a later failure only replaces the text.
  context().turn_gpu_off(base::make_error(base::ErrorKind::kOther, "Second"));
  EXPECT_EQ(context().gpu_error, "Second");
  context().release_gpu_caches();  // nothing to do when Off
  // A context can also start in the off state, with the reason as its text and without ever having
  // had a device.
  const GpuContext off = GpuContext::off("Software GPU adapter");
  EXPECT_FALSE(off.on());
  EXPECT_EQ(off.gpu_error, "Software GPU adapter");
}

TEST_F(ContextTest, ReleasingTheCachesKeepsDeviceAndPipelinesAndSettles) {
  context().finisher_pipelines.emplace();
  context().denoised = std::make_shared<DenoisedPhotoCache>();
  context().kept_colors.resize(2);
  // Read just before the release, so the difference at the end counts only the submissions the
  // release itself makes.
  const std::uint64_t before = context().device().last_submission();
  context().release_gpu_caches();
  EXPECT_TRUE(context().on());
  EXPECT_TRUE(context().device());
  EXPECT_TRUE(context().finisher_pipelines);
  EXPECT_FALSE(context().denoised);
  EXPECT_TRUE(context().kept_colors.empty());
  // Settling made its empty submission.
  EXPECT_EQ(context().device().last_submission(), before + 1);
}

// Makes n RGB samples, 3 * n floats, in a pattern that repeats every 1021 values. That period does
// not line up with the upload's pieces: the float at index 3,145,728, the first of a second piece,
// is 27 * 0.5 = 13.5 and not 0, so a piece written at the wrong offset shows up. The halves are
// exact in a float, which lets the tests compare for equality.
std::vector<float> samples(std::size_t n) {
  std::vector<float> v(3 * n);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(i % 1021) * 0.5f;
  return v;
}

TEST_F(ContextTest, UploadsAreOneQueuedWriteUpToAPieceAndSubmittedPiecesAbove) {
  gpu::Device& device = context().device();
  struct Case {
    std::size_t samples;
    std::uint64_t buffer_bytes;
    std::uint64_t submissions;  // made by the upload itself
  };
  // A sample takes 12 bytes and a piece holds 1,048,576 samples, or 12,582,912 bytes. One sample
  // more makes two pieces and two submissions. The 16 bytes for zero or one sample are a minimum,
  // not a rounding step: 12,582,924 is no multiple of 16.
  const Case cases[] = {
      {0, 16, 0}, {1, 16, 0}, {1'048'576, 12'582'912, 0}, {1'048'577, 12'582'924, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.samples);
    const std::vector<float> values = samples(c.samples);
    const std::uint64_t before = device.last_submission();
    auto buffer = upload_rgb_samples(context(), "Photo", gpu::testing::packed_rgb_samples(values),
                                     gpu::kStorage | gpu::kCopySrc, nullptr);
    ASSERT_TRUE(buffer) << buffer.error().message;
    EXPECT_EQ(buffer->size(), c.buffer_bytes);
    EXPECT_EQ(device.last_submission() - before, c.submissions);
    // With no samples the buffer has only its minimum size and there is nothing written to
    // compare.
    if (c.samples == 0) continue;
    // The tail of the upload reads back as written.
    const std::uint64_t tail = std::min<std::uint64_t>(values.size(), 12);
    // The offset is in bytes, the length in floats. In the largest case the 12 floats straddle the
    // piece boundary, nine from the first piece and three from the second, so a gap or overlap
    // there would be seen.
    auto back = device.read_back_floats(*buffer, 4 * (values.size() - tail), tail, nullptr, true);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back,
              std::vector<float>(values.end() - static_cast<std::ptrdiff_t>(tail), values.end()));
  }
}

// Each value spells out its place as 100 * channel + 10 * row + column, so all 18 differ and a
// swapped axis or channel is visible. The planes must come out interleaved: the first three floats
// are 0, 100 and 200, the three channels of pixel (0, 0).
TEST_F(ContextTest, PlanarSamplesUploadInPixelOrder) {
  auto image = base::Image3F::create(3, 2);
  ASSERT_TRUE(image);
  for (std::size_t c = 0; c < 3; ++c)
    for (std::size_t y = 0; y < 2; ++y)
      for (std::size_t x = 0; x < 3; ++x)
        image->row(c, y)[x] = static_cast<float>(100 * c + 10 * y + x);
  auto buffer = upload_rgb_samples(context(), "Photo", planar_rgb_samples(image->view()),
                                   gpu::kStorage | gpu::kCopySrc, nullptr);
  ASSERT_TRUE(buffer);
  auto back = context().device().read_back_floats(*buffer, 0, 18, nullptr, true);
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)[0], 0.0f);
  EXPECT_EQ((*back)[1], 100.0f);
  EXPECT_EQ((*back)[2], 200.0f);
  EXPECT_EQ((*back)[3 * 4 + 0], 11.0f);  // pixel (1, 1)
  EXPECT_EQ((*back)[3 * 4 + 2], 211.0f);
}

TEST_F(ContextTest, ACancelledUploadStopsBeforeOrBetweenPieces) {
  // Two full pieces hold 2,097,152 samples, which leaves 2,848 for the third.
  const std::vector<float> values = samples(2'100'000);  // three pieces
  base::CancelFlag cancel;
  cancel.cancel();
  const std::uint64_t before = context().device().last_submission();
  auto early = upload_rgb_samples(context(), "Photo", gpu::testing::packed_rgb_samples(values),
                                  gpu::kStorage, &cancel);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().message, gpu::kRenderSuperseded);
  EXPECT_EQ(context().device().last_submission(), before);  // nothing submitted
  // Cancelled while the first piece is written: the wait after it stops the upload.
  base::CancelFlag later;
  RgbSamples cancelling = gpu::testing::packed_rgb_samples(values);
  // The original fill is copied out before it is replaced. Calling cancelling.fill from inside the
  // new function would make it call itself.
  auto fill = cancelling.fill;
  cancelling.fill = [&](std::uint64_t first, std::span<float> out) {
    fill(first, out);
    later.cancel();
  };
  // The flag is still clear when the upload starts, so the check that stopped the early upload
  // passes, and only a later check can see the cancellation.
  auto stopped = upload_rgb_samples(context(), "Photo", cancelling, gpu::kStorage, &later);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind, base::ErrorKind::kCancelled);
}

TEST_F(ContextTest, AnUploadPastTheMemoryLimitIsOutOfMemory) {
  // The limit is set relative to what the device already holds, leaving 4,096 bytes. The 10,000
  // samples need 120,000, so the allocation fails whatever the fixture has allocated before.
  context().device().set_memory_limit_for_tests(context().device().allocated_bytes() + 4096);
  const std::vector<float> values = samples(10'000);
  auto buffer = upload_rgb_samples(context(), "Photo", gpu::testing::packed_rgb_samples(values),
                                   gpu::kStorage, nullptr);
  ASSERT_FALSE(buffer);
  EXPECT_TRUE(gpu::is_out_of_memory(buffer.error()));
}

}  // namespace
}  // namespace trevanoke::engine
