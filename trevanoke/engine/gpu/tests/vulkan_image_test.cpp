// Images of the device layer on lavapipe: a storage image written by a shader and copied out
// with a padded row pitch, a 3D texture sampled through nearest and linear samplers against the
// trilinear blend computed here, 16-bit float storage, round trips of queued writes and copies,
// and the misuse, memory and loss paths.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

#include "trevanoke/engine/gpu/tests/gpu_test_device.h"
#include "trevanoke/engine/gpu/tests/shaders/image_ops_0.spv.h"
#include "trevanoke/engine/gpu/tests/shaders/image_ops_1.spv.h"
#include "trevanoke/engine/gpu/tests/shaders/image_ops_2.spv.h"
#include "trevanoke/engine/gpu/vulkan_device.h"

namespace trevanoke::engine::gpu {
namespace {

// Each table gives the kind of resource a binding number takes, and the dispatches in the tests
// bind by these same numbers. The misuse test breaks them on purpose, for instance by putting a
// buffer at slot 1 of this table, where a storage image belongs.
constexpr BindingSlot kWriteBindings[] = {{0, BindingKind::kUniform},
                                          {1, BindingKind::kStorageImage}};
// Slot 1 names the 3D dimension explicitly, which is what lets the layer refuse a 2D image bound
// here.
constexpr BindingSlot kSampleBindings[] = {{0, BindingKind::kUniform},
                                           {1, BindingKind::kSampledImage, ImageDimension::k3D},
                                           {2, BindingKind::kSampler},
                                           {3, BindingKind::kStorageRead},
                                           {4, BindingKind::kStorageReadWrite}};
constexpr BindingSlot kCopyBindings[] = {
    {0, BindingKind::kUniform}, {1, BindingKind::kSampledImage}, {2, BindingKind::kStorageImage}};

// Depth is fixed at 1 because a 2D image of any other depth is refused at creation, as the misuse
// test checks.
ImageDescription flat(ImageFormat format, std::uint32_t w, std::uint32_t h, std::uint32_t usage) {
  return {ImageDimension::k2D, format, {w, h, 1}, usage};
}

// The value of an IEEE half (normal or subnormal; the test values lie in 0..1).
float from_half(std::uint16_t h) {
  // The sign bit is dropped and exponent 31 gets no special case, so the input must be finite and
  // not negative. For example 0x3800 has exponent 14 and mantissa 0, which gives 1.0 * 2^-1 = 0.5.
  const int exponent = (h >> 10) & 0x1f;
  const float mantissa = static_cast<float>(h & 0x3ff);
  // Subnormals have no implied leading one and share a fixed scale: 0x0001 is 2^-24, and 0 comes
  // out as exactly 0.
  if (exponent == 0) return std::ldexp(mantissa, -24);
  return std::ldexp(1.0f + mantissa / 1024.0f, exponent - 15);
}

class ImageTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so the tests can use device_ without
  // checking it again.
  void SetUp() override {
    auto device = testing::open_test_device();
    ASSERT_TRUE(device) << device.error().message;
    device_ = *device;
  }

  // The check is EXPECT because a fatal assertion needs a function returning void. On failure the
  // test is marked failed but goes on with an empty Pipeline.
  Pipeline pipeline(std::span<const std::uint32_t> spirv, std::span<const BindingSlot> slots) {
    auto p = device_.create_pipeline("image_ops", spirv, slots);
    EXPECT_TRUE(p) << p.error().message;
    return p ? *p : Pipeline();
  }

  // Submits and blocks until the work has finished, so a caller may read results or reuse buffers
  // straight afterwards. The assertions leave only this helper: after a failure here the calling
  // test still runs on.
  void run(Commands commands) {
    auto index = device_.submit(std::move(commands), true);
    ASSERT_TRUE(index) << index.error().message;
    ASSERT_TRUE(device_.wait_for_submission(*index, nullptr, true));
  }

  Device device_;
};

TEST_F(ImageTest, StorageImageIsCopiedOutRowByRowAtThePaddedPitch) {
  // 70 texels are 280 bytes a row: the pitch of 512 leaves 232 bytes between rows, which the
  // copy must leave as they were.
  constexpr std::uint32_t kW = 70, kH = 37, kPitch = 512;
  // The storage usage is for the shader's writes; the copy-source usage is for both the recorded
  // copy and the read-back at the end.
  auto image = device_.create_image(
      "Frame", flat(ImageFormat::kRgba8Unorm, kW, kH, kImageStorage | kImageCopySrc));
  ASSERT_TRUE(image) << image.error().message;
  EXPECT_EQ(image->row_bytes(), kW * 4u);
  // A non-zero fill makes an untouched gap byte differ from one the copy cleared to zero.
  const std::vector<std::byte> fill(kPitch * kH, std::byte{0xab});
  auto target = device_.create_buffer_with_data("Padded rows", kCopySrc, fill);
  auto params = device_.uniform_buffer("Parameters", ParamBlock().u32(kW).u32(kH).u32(0));
  ASSERT_TRUE(target && params);
  Commands commands("Write and copy");
  // Group counts are rounded up to whole blocks of 16: 70 gives 5 and 37 gives 3. Rounding down
  // would give 4 and 2, which span only 64 by 32 texels.
  commands.dispatch(pipeline(image_ops_0_spv, kWriteBindings),
                    {{0, *params}, image_binding(1, *image)}, (kW + 15) / 16, (kH + 15) / 16);
  // Recorded after the dispatch in the same Commands, so the copy has to see what the shader
  // wrote.
  commands.copy_image_to_buffer(*image, *target, 0, kPitch);
  run(std::move(commands));
  auto bytes = device_.read_back(*target, 0, kPitch * kH, nullptr, true);
  ASSERT_TRUE(bytes) << bytes.error().message;
  for (std::uint32_t y = 0; y < kH; ++y) {
    // Covers the whole pitch in steps of four bytes: 128 steps a row, of which 0 to 69 are texels
    // and 70 to 127 are the gap.
    for (std::uint32_t x = 0; x < kPitch / 4; ++x) {
      const auto* t = reinterpret_cast<const std::uint8_t*>(bytes->data()) + y * kPitch + x * 4;
      const std::array<std::uint8_t, 4> got{t[0], t[1], t[2], t[3]};
      // x stays below 70 and y below 37, so both fit a byte and each texel has its own value. A
      // swapped axis or a shifted row therefore shows up.
      const std::array<std::uint8_t, 4> want =
          x < kW ? std::array<std::uint8_t, 4>{static_cast<std::uint8_t>(x),
                                               static_cast<std::uint8_t>(y), 128, 255}
                 : std::array<std::uint8_t, 4>{0xab, 0xab, 0xab, 0xab};
      // Fatal, so a wrong pitch stops at the first bad position instead of reporting thousands of
      // them.
      ASSERT_EQ(got, want) << x << "," << y;
    }
  }
  // The layer's own read-back gives the same texels tightly packed.
  auto tight = device_.read_back_image(*image, nullptr, true);
  ASSERT_TRUE(tight);
  ASSERT_EQ(tight->size(), kW * 4u * kH);
  for (std::uint32_t y = 0; y < kH; ++y) {
    // Row y starts at 280 * y in the tight copy and at 512 * y in the padded one, so row 2
    // compares offset 560 with offset 1024.
    ASSERT_EQ(std::memcmp(tight->data() + y * kW * 4, bytes->data() + y * kPitch, kW * 4), 0);
  }
}

TEST_F(ImageTest, ThreeDimensionalTextureSamplesNearestAndTrilinear) {
  // A 5x4x3 lattice of float texels whose value differs along every axis; x is fastest.
  constexpr std::uint32_t kX = 5, kY = 4, kZ = 3;
  // y enters squared, so its steps are 0.03, 0.09 and 0.15 and a blend of the wrong pair of rows
  // gives another value. As an example, texel (1, 2, 1) has 0.1 + 0.12 + 0.25 = 0.47 in channel 0.
  auto texel = [](std::uint32_t x, std::uint32_t y, std::uint32_t z, int c) {
    return static_cast<float>(x) * 0.1f + static_cast<float>(y * y) * 0.03f +
           static_cast<float>(z) * 0.25f + static_cast<float>(c) * 0.5f;
  };
  std::vector<float> texels;
  for (std::uint32_t z = 0; z < kZ; ++z) {
    for (std::uint32_t y = 0; y < kY; ++y) {
      for (std::uint32_t x = 0; x < kX; ++x) {
        for (int c = 0; c < 4; ++c) texels.push_back(texel(x, y, z, c));
      }
    }
  }
  auto lattice = device_.create_image("Lattice", {ImageDimension::k3D,
                                                  ImageFormat::kRgba32Float,
                                                  {kX, kY, kZ},
                                                  kImageSampled | kImageCopyDst});
  ASSERT_TRUE(lattice) << lattice.error().message;
  // The pitch is 80 bytes, five texels of four 4-byte floats, so the rows are tightly packed.
  ASSERT_TRUE(device_.write_image(*lattice, std::as_bytes(std::span(texels)), kX * 16));
  // Positions in texel units, turned into normalised coordinates below: texel centres, points
  // between centres, and points past the edge (clamped).
  const std::vector<std::array<float, 3>> at = {{0.5f, 0.5f, 0.5f},   {4.5f, 3.5f, 2.5f},
                                                {1.75f, 2.25f, 1.0f}, {3.1f, 0.9f, 2.2f},
                                                {-2.0f, 1.5f, 0.5f},  {6.0f, 5.0f, 4.0f}};
  std::vector<float> points;
  // Each axis is divided by its own size, so 0.5 along x becomes 0.1. The trailing zero pads a
  // point to four floats.
  for (const auto& p : at) points.insert(points.end(), {p[0] / kX, p[1] / kY, p[2] / kZ, 0.0f});
  // Trilinear blend with the edge clamped, as the texture unit computes it.
  auto blend = [&](const std::array<float, 3>& p, int c) {
    const std::uint32_t size[3] = {kX, kY, kZ};
    std::uint32_t lo[3], hi[3];
    float f[3];
    for (int a = 0; a < 3; ++a) {
      // Texel centres lie at half units, so the shift puts texel 0 at 0. An x of 1.75 becomes
      // 1.25: base 1, fraction 0.25, hence three quarters of texel 1 and one quarter of texel 2.
      const float u = p[a] - 0.5f;
      const float base = std::floor(u);
      f[a] = u - base;
      // Clamping happens while the index is still a float, because converting a negative float to
      // an unsigned integer is undefined. At x = -2 the base is -3, both neighbours become 0 and
      // the fraction no longer matters.
      auto clamp = [&](float i) {
        return static_cast<std::uint32_t>(std::clamp(i, 0.0f, static_cast<float>(size[a] - 1)));
      };
      lo[a] = clamp(base);
      hi[a] = clamp(base + 1);
    }
    double sum = 0;
    // Bit a of the corner number picks the upper neighbour on axis a: corner 5 is binary 101, so
    // it takes hi on x and z and lo on y. The eight weights add up to 1.
    for (int corner = 0; corner < 8; ++corner) {
      double w = 1;
      std::uint32_t i[3];
      for (int a = 0; a < 3; ++a) {
        const bool up = ((corner >> a) & 1) != 0;
        i[a] = up ? hi[a] : lo[a];
        w *= up ? f[a] : 1 - f[a];
      }
      sum += w * texel(i[0], i[1], i[2], c);
    }
    return sum;
  };
  const auto n = static_cast<std::uint32_t>(at.size());
  auto point_buffer =
      device_.create_buffer_with_data("Points", kStorage, std::as_bytes(std::span(points)));
  // Four floats come back for each point, which makes 16 bytes a sample.
  auto samples = device_.create_buffer("Samples", n * 16, kStorage | kCopySrc);
  auto params = device_.uniform_buffer("Parameters", ParamBlock().u32(16).u32(1).u32(n));
  ASSERT_TRUE(point_buffer && samples && params);
  const Pipeline sample = pipeline(image_ops_1_spv, kSampleBindings);
  // Both rounds write into the same samples buffer. That works because run() waits and the floats
  // are read back before the next round dispatches.
  for (const SamplerFilter filter : {SamplerFilter::kNearest, SamplerFilter::kLinear}) {
    SCOPED_TRACE(filter == SamplerFilter::kLinear ? "linear" : "nearest");
    auto sampler = device_.create_sampler("Lattice sampler", filter);
    ASSERT_TRUE(sampler);
    Commands commands("Sample");
    commands.dispatch(sample,
                      {{0, *params},
                       image_binding(1, *lattice),
                       sampler_binding(2, *sampler),
                       {3, *point_buffer},
                       {4, *samples}},
                      1);
    run(std::move(commands));
    auto got = device_.read_back_floats(*samples, 0, n * 4, nullptr, true);
    ASSERT_TRUE(got);
    for (std::uint32_t i = 0; i < n; ++i) {
      for (int c = 0; c < 4; ++c) {
        std::uint32_t nearest[3];
        const std::uint32_t size[3] = {kX, kY, kZ};
        for (int a = 0; a < 3; ++a) {
          // Texel i covers i up to i + 1, so the nearest one is the plain floor without the
          // half-unit shift used in blend: 1.75 gives 1. Outside points clamp to the edge, so -2
          // gives 0 and 6 gives 4 along x.
          nearest[a] = static_cast<std::uint32_t>(
              std::clamp(std::floor(at[i][a]), 0.0f, static_cast<float>(size[a] - 1)));
        }
        // Lavapipe's filter weights carry 8 fraction bits, as most texture units do.
        const double want = filter == SamplerFilter::kLinear
                                ? blend(at[i], c)
                                : texel(nearest[0], nearest[1], nearest[2], c);
        // Nearest sampling must return a stored texel unchanged, hence the zero tolerance. The
        // linear tolerance of 4e-3 leaves room for rounded weights yet is well below the smallest
        // step between neighbouring texels, 0.03.
        EXPECT_NEAR((*got)[i * 4 + c], want, filter == SamplerFilter::kLinear ? 4e-3 : 0.0)
            << i << " " << c;
      }
    }
  }
}

// Each stage is read back before the next one replaces the contents, so a failure points at the
// write, the shader copy, the buffer copy or the clear.
TEST_F(ImageTest, QueuedWritesCopiesAndClearsRoundTrip) {
  constexpr std::uint32_t kW = 9, kH = 6;
  // Rows staged 48 bytes apart (36 bytes of texels and 12 of padding the write skips).
  std::vector<std::uint8_t> staged(48 * kH, 0xee);
  // The values run up to 5 * 40 + 35 = 235, so none wraps, no two texel bytes are equal and none
  // matches the 0xee padding. Padding read as texels would therefore be noticed.
  for (std::uint32_t y = 0; y < kH; ++y) {
    for (std::uint32_t x = 0; x < kW * 4; ++x)
      staged[y * 48 + x] = static_cast<std::uint8_t>(y * 40 + x);
  }
  // Source needs three usages: sampled for the shader, copy destination for the queued write, the
  // buffer copy and the clear, and copy source for the read-backs.
  auto source = device_.create_image("Source", flat(ImageFormat::kRgba8Unorm, kW, kH,
                                                    kImageSampled | kImageCopyDst | kImageCopySrc));
  auto target = device_.create_image(
      "Half floats", flat(ImageFormat::kRgba16Float, kW, kH, kImageStorage | kImageCopySrc));
  ASSERT_TRUE(source && target);
  ASSERT_TRUE(device_.write_image(*source, std::as_bytes(std::span(staged)), 48));
  auto params = device_.uniform_buffer("Parameters", ParamBlock().u32(kW).u32(kH).u32(0));
  ASSERT_TRUE(params);
  Commands commands("Copy to half floats");
  commands.dispatch(pipeline(image_ops_2_spv, kCopyBindings),
                    {{0, *params}, image_binding(1, *source), image_binding(2, *target)}, 1, 1);
  run(std::move(commands));
  auto halves = device_.read_back_image(*target, nullptr, true);
  ASSERT_TRUE(halves);
  // Four halves of two bytes make 8 bytes a texel, 432 in all.
  ASSERT_EQ(halves->size(), kW * kH * 8u);
  for (std::uint32_t y = 0; y < kH; ++y) {
    for (std::uint32_t x = 0; x < kW * 4; ++x) {
      std::uint16_t h = 0;
      // The index counts channels, 36 to a row, and is doubled to get a byte offset. Copying the
      // two bytes out avoids reading a std::byte array through another type.
      std::memcpy(&h, halves->data() + (y * kW * 4 + x) * 2, 2);
      // Each byte's value k/255 is stored as the nearest half: within one step of the half (2^-11
      // below 1).
      ASSERT_NEAR(from_half(h), static_cast<float>(staged[y * 48 + x]) / 255.0f, 1.0f / 2048)
          << x << "," << y;
    }
  }
  // A buffer copy into the image and out again, then a clear.
  std::vector<std::uint8_t> other(kW * 4 * kH);
  // There are 216 bytes, so the values run from 255 down to 40. None is zero, so the count after
  // the clear can't be met by leftovers from this copy.
  for (std::size_t i = 0; i < other.size(); ++i) other[i] = static_cast<std::uint8_t>(255 - i);
  auto upload =
      device_.create_buffer_with_data("Upload", kCopySrc, std::as_bytes(std::span(other)));
  ASSERT_TRUE(upload);
  Commands copy("Copy in");
  copy.copy_buffer_to_image(*upload, 0, kW * 4, *source);
  run(std::move(copy));
  auto back = device_.read_back_image(*source, nullptr, true);
  ASSERT_TRUE(back);
  EXPECT_EQ(std::memcmp(back->data(), other.data(), other.size()), 0);
  Commands clear("Clear");
  clear.clear_image(*source);
  run(std::move(clear));
  back = device_.read_back_image(*source, nullptr, true);
  ASSERT_TRUE(back);
  EXPECT_EQ(std::count(back->begin(), back->end(), std::byte{0}), static_cast<long>(back->size()));
}

// Three routes are tried: creation, which reports its error at once, recorded commands, which are
// refused through expect_rejected, and queued writes.
TEST_F(ImageTest, MisusesAreValidationErrors) {
  // The limits come from the device itself, so the oversized cases are exactly one past whatever
  // it supports.
  const std::uint32_t largest = device_.limits().max_texture_2d;
  struct Made {
    const char* name;
    ImageDescription description;
  };
  const Made bad_images[] = {
      {"an empty image", flat(ImageFormat::kRgba8Unorm, 0, 4, kImageStorage)},
      {"a 2D image with depth",
       {ImageDimension::k2D, ImageFormat::kRgba8Unorm, {4, 4, 2}, kImageStorage}},
      {"a side past the largest 2D texture",
       flat(ImageFormat::kRgba8Unorm, largest + 1, 1, kImageStorage)},
      {"a side past the largest 3D texture",
       {ImageDimension::k3D,
        ImageFormat::kRgba8Unorm,
        {1, 1, device_.limits().max_texture_3d + 1},
        kImageSampled}},
      {"no usage", flat(ImageFormat::kRgba8Unorm, 4, 4, 0)},
  };
  for (const Made& test : bad_images) {
    SCOPED_TRACE(test.name);
    // The error has to arrive twice: as the returned result with kind kInvalid, and in this scope,
    // whose pop must then yield something. A push and a pop for each case keep the errors of
    // different cases apart.
    device_.push_error_scope(GpuErrorFilter::kValidation);
    auto image = device_.create_image("Bad", test.description);
    ASSERT_FALSE(image);
    EXPECT_EQ(image.error().kind, base::ErrorKind::kInvalid);
    EXPECT_TRUE(device_.pop_error_scope());
  }

  // The images differ in what they lack: this one has no copy usage, and the next has neither
  // storage nor copy-destination usage. The cases below lean on those gaps.
  auto storage =
      device_.create_image("Storage", flat(ImageFormat::kRgba8Unorm, 8, 8, kImageStorage));
  auto sampled = device_.create_image(
      "Sampled", flat(ImageFormat::kRgba8Unorm, 8, 8, kImageSampled | kImageCopySrc));
  // 64 bytes hold two rows at a pitch of 32, while an 8 by 8 image needs eight rows, or 256 bytes.
  auto buffer = device_.create_buffer("Small", 64, kCopyDst | kCopySrc);
  auto large = device_.create_buffer("Large", 4096, kCopyDst);
  auto params = device_.uniform_buffer("Parameters", ParamBlock().u32(8).u32(8).u32(0));
  ASSERT_TRUE(storage && sampled && buffer && large && params);
  const Pipeline write = pipeline(image_ops_0_spv, kWriteBindings);
  const Pipeline sample = pipeline(image_ops_1_spv, kSampleBindings);
  auto sampler = device_.create_sampler("Sampler", SamplerFilter::kLinear);
  ASSERT_TRUE(sampler);
  struct Case {
    const char* name;
    std::function<void(Commands&)> record;
  };
  // A row of 8 texels is 32 bytes, which is the measure for the copy cases: a pitch of 28 is too
  // short, 34 is long enough but no multiple of the 4-byte texel, and offset 6 is no multiple of
  // it either.
  const Case cases[] = {
      {"no image bound",
       [&](Commands& c) {
         c.dispatch(write, {{0, *params}, {1, *buffer}}, 1);
       }},
      {"an image without the storage usage",
       [&](Commands& c) {
         c.dispatch(write, {{0, *params}, image_binding(1, *sampled)}, 1);
       }},
      {"a 2D image at a 3D binding",
       [&](Commands& c) {
         c.dispatch(sample,
                    {{0, *params},
                     image_binding(1, *sampled),
                     sampler_binding(2, *sampler),
                     {3, *large},
                     {4, *large}},
                    1);
       }},
      {"no sampler bound",
       [&](Commands& c) {
         c.dispatch(sample, {{0, *params}, image_binding(1, *sampled), {3, *large}, {4, *large}},
                    1);
       }},
      {"a copy out of an image without the copy usage",
       [&](Commands& c) { c.copy_image_to_buffer(*storage, *large, 0, 32); }},
      {"a row pitch below a row",
       [&](Commands& c) { c.copy_image_to_buffer(*sampled, *large, 0, 28); }},
      {"a row pitch off the texel size",
       [&](Commands& c) { c.copy_image_to_buffer(*sampled, *large, 0, 34); }},
      {"a buffer too small for the rows",
       [&](Commands& c) { c.copy_image_to_buffer(*sampled, *buffer, 0, 32); }},
      {"an offset off the texel size",
       [&](Commands& c) { c.copy_image_to_buffer(*sampled, *large, 6, 32); }},
      {"a clear of an image without the copy usage", [&](Commands& c) { c.clear_image(*storage); }},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    // A new Commands for each case, as expect_rejected is handed the old one by move.
    Commands commands(test.name);
    test.record(commands);
    testing::expect_rejected(device_, std::move(commands));
  }
  // Queued writes: too few bytes, and an image without the copy-destination usage.
  std::vector<std::byte> bytes(8 * 4 * 8);
  EXPECT_FALSE(device_.write_image(*sampled, std::span(bytes).first(8 * 4 * 7), 32));
  // The data is complete here, eight rows of 32 bytes, so the missing usage is what must cause the
  // refusal.
  EXPECT_FALSE(device_.write_image(*storage, bytes, 32));
  // No error scope is pushed around these writes, so the device has to report them as an
  // uncaptured error.
  EXPECT_EQ(device_.uncaptured_error().has_value(), true);
}

// The order matters: memory accounting first, then the limit, and the forced loss last, because
// creations on the device fail after it.
TEST_F(ImageTest, MemoryLimitAndLossFailImages) {
  // A baseline is taken because the device may already hold memory of its own.
  const std::uint64_t before = device_.allocated_bytes();
  {
    auto image =
        device_.create_image("Frame", flat(ImageFormat::kRgba8Unorm, 64, 64, kImageStorage));
    ASSERT_TRUE(image);
    // A lower bound only: the 16384 bytes of texels may be rounded up by the allocation.
    EXPECT_GE(device_.allocated_bytes(), before + 64 * 64 * 4);
  }
  // Dropped before any submission used it: its memory goes with the next submission.
  ASSERT_TRUE(device_.submit_empty(true));
  // Waits for the empty submission to finish, since the comparison with the baseline is exact and
  // must not run while the release is pending.
  ASSERT_EQ(device_.poll(std::nullopt, std::chrono::seconds(5)), PollResult::kFinished);
  EXPECT_EQ(device_.allocated_bytes(), before);
  // Leaves 4096 bytes of headroom, far below the 1 MiB of texels that the 512 by 512 image needs.
  device_.set_memory_limit_for_tests(device_.allocated_bytes() + 4096);
  auto big = device_.create_image("Frame", flat(ImageFormat::kRgba8Unorm, 512, 512, kImageStorage));
  ASSERT_FALSE(big);
  EXPECT_TRUE(is_out_of_memory(big.error()));
  device_.set_memory_limit_for_tests(0);
  device_.force_device_loss_for_tests();
  auto later = device_.create_image("Frame", flat(ImageFormat::kRgba8Unorm, 4, 4, kImageStorage));
  ASSERT_FALSE(later);
  EXPECT_TRUE(is_device_lost(later.error()));
  // Samplers must fail after a loss as well, not just images.
  EXPECT_FALSE(device_.create_sampler("Sampler", SamplerFilter::kLinear));
}

}  // namespace
}  // namespace trevanoke::engine::gpu
