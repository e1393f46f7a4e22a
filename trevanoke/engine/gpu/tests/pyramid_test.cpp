// The pyramid kernels on the test device against the CPU operations they port, on a real photo
// at odd sizes (the mirrored and clamped edges show there): halving of RGB planes after the
// below-black clip, the crop-clamped box reduction, the 5-tap reduction and the expansion, the
// Texture log with its series log2; then the limit test, the empty pass and the read-backs with
// their chunks and cancellation.
#include "trevanoke/engine/gpu/pyramid.h"

#include <gtest/gtest.h>

#include <cstring>

#include "trevanoke/engine/gpu/tests/pyramid_test_support.h"
#include "trevanoke/engine/local/laplacian.h"
#include "trevanoke/engine/local/texture_pass.h"
#include "trevanoke/engine/pixel/photo_reduction.h"
#include "trevanoke/engine/pixel/render_cancel.h"

namespace trevanoke::engine::gpu {
namespace {

using testing::compare;
using testing::Comparison;
using testing::flat;
using testing::packed;

// The LadyBird JPEG at 301 pixels wide with a few pixels pushed below black.
base::Image3F test_image() {
  auto photo = testing::real_photo(testing::kLadyBird, 301);
  if (!photo) return base::Image3F();
  const auto v = photo->image.pixels.base_view();
  base::Image3F img = base::Image3F::create(v.width(), v.height()).value();
  for (std::size_t c = 0; c < 3; ++c) base::copy_samples<float>(v.plane(c), img.view().plane(c));
  for (std::size_t i = 0; i < 40; ++i) {
    img.row(i % 3, 7 + i)[11 + 3 * i] = -0.02f * static_cast<float>(i % 5 + 1);
  }
  return img;
}

class PyramidKernels : public ::testing::Test {
 protected:
  void SetUp() override {
    image_ = test_image();
    if (image_.width() == 0) GTEST_SKIP() << "No mate-backgrounds photo";
  }

  // Runs one pass over `a` (and `b`) into a destination of `dst_floats` floats and reads it back.
  std::vector<float> run(GpuContext& ctx, PyramidEntry entry, const std::vector<float>& a,
                         const std::vector<float>& b, std::size_t dst_floats,
                         const PyramidParams& params, const std::vector<float>& dst_init = {}) {
    Device& d = ctx.device();
    auto pipelines = pyramid_pipelines(ctx);
    EXPECT_TRUE(pipelines) << pipelines.error().message;
    const auto upload = [&](const std::vector<float>& v, std::string_view label) {
      std::vector<float> data = v.empty() ? std::vector<float>(4, 0.0f) : v;
      return d
          .create_buffer_with_data(label, kStorage | kCopySrc,
                                   std::as_bytes(std::span<const float>(data)))
          .value();
    };
    const Buffer ba = upload(a, "A");
    const Buffer bb = b.empty() ? (*pipelines)->dummy : upload(b, "B");
    std::vector<float> init = dst_init.empty() ? std::vector<float>(dst_floats, 0.0f) : dst_init;
    const Buffer dst = upload(init, "Destination");
    Commands commands("Test pass");
    EXPECT_TRUE(encode_pyramid_pass(**pipelines, d, commands, entry, ba, bb, dst, params));
    auto out = read_back_f32(d, std::move(commands), dst, dst_floats, nullptr, true);
    EXPECT_TRUE(out) << out.error().message;
    return out ? *out : std::vector<float>();
  }

  base::Image3F image_;
};

PyramidParams sizes(std::size_t sw, std::size_t sh, std::size_t dw, std::size_t dh) {
  PyramidParams p;
  p.src_w = static_cast<std::uint32_t>(sw);
  p.src_h = static_cast<std::uint32_t>(sh);
  p.dst_w = static_cast<std::uint32_t>(dw);
  p.dst_h = static_cast<std::uint32_t>(dh);
  return p;
}

TEST_F(PyramidKernels, HalvingAndBoxReductionMatchTheCpuCopies) {
  PYRAMID_TEST_CONTEXT(ctx);
  const std::size_t w = image_.width(), h = image_.height();
  const std::vector<float> rgb = packed(std::as_const(image_).view());
  // halve_rgb against the preview pyramid's halving.
  const auto halved = texture::halve(std::as_const(image_).view()).value();
  const std::size_t hw = halved.width(), hh = halved.height();
  const Comparison halves =
      compare(run(ctx, PyramidEntry::kHalveRgb, rgb, {}, 3 * hw * hh, sizes(w, h, hw, hh)),
              packed(std::as_const(halved).view()), 1e-3f);
  EXPECT_LT(halves.worst, 1e-6) << halves;
  // box_reduce with a crop, clipped and raw, against the CPU box reduction of clamped pixels.
  const std::size_t ow = 64, oh = 43;
  for (const bool raw : {false, true}) {
    PyramidParams p = sizes(w, h, ow, oh);
    p.aux0 = 5;
    p.aux1 = 9;
    p.aux2 = static_cast<std::uint32_t>(w - 7);
    p.aux3 = static_cast<std::uint32_t>(h - 3);
    p.f0 = raw ? 1.0f : 0.0f;
    const auto view = std::as_const(image_).view();
    auto cpu = box_reduce_pixels(
        w, h, ReducedSize{static_cast<std::uint32_t>(ow), static_cast<std::uint32_t>(oh)},
        [&](std::size_t x, std::size_t y) {
          const std::size_t cx = std::clamp<std::size_t>(x, p.aux0, p.aux2 - 1);
          const std::size_t cy = std::clamp<std::size_t>(y, p.aux1, p.aux3 - 1);
          const Vec3 v = {view.row(0, cy)[cx], view.row(1, cy)[cx], view.row(2, cy)[cx]};
          return raw ? v : texture::clip_at_black(v);
        },
        1);
    const Comparison boxes = compare(run(ctx, PyramidEntry::kBoxReduce, rgb, {}, 3 * ow * oh, p),
                                     packed(std::as_const(*cpu).view()), 1e-3f);
    EXPECT_LT(boxes.worst, 1e-5) << (raw ? "raw " : "clipped ") << boxes;
  }
}

TEST_F(PyramidKernels, ReductionExpansionAndTextureLogMatchTheCpuPyramid) {
  PYRAMID_TEST_CONTEXT(ctx);
  const std::size_t w = image_.width(), h = image_.height();
  const std::size_t cw = w - w / 2, ch = h - h / 2;
  const std::vector<float> rgb = packed(std::as_const(image_).view());
  // The Texture log of the green channel: the series log2 against std::log2.
  PyramidParams extract = sizes(w, h, w, h);
  extract.aux0 = 1;
  const std::vector<float> logs = run(ctx, PyramidEntry::kTextureExtract, rgb, {}, w * h, extract);
  base::PlaneF plane = base::PlaneF::create(w, h).value();
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x) {
      const Vec3 c =
          texture::clip_at_black({image_.row(0, y)[x], image_.row(1, y)[x], image_.row(2, y)[x]});
      plane.row(y)[x] = std::log2(std::max(c[1], 1e-6f));
    }
  const Comparison log_cmp = compare(logs, flat(plane.const_view()));
  EXPECT_LT(log_cmp.worst, 2e-6) << log_cmp;

  // Reduction: horizontal then vertical pass against laplacian_halve.
  const std::vector<float> values = flat(plane.const_view());
  const std::vector<float> across =
      run(ctx, PyramidEntry::kDownF32H, values, {}, cw * h, sizes(w, h, cw, h));
  const std::vector<float> down =
      run(ctx, PyramidEntry::kDownF32V, across, {}, cw * ch, sizes(cw, h, cw, ch));
  const auto half = laplacian::laplacian_halve(plane.const_view()).value();
  const Comparison reduce = compare(down, flat(half.const_view()));
  EXPECT_LT(reduce.worst, 1e-6) << reduce;

  // Expansion: horizontal pass, then the vertical one inside up_f32_v_sub against zero (which
  // gives the expansion negated), against laplacian_expand.
  const std::vector<float> wide =
      run(ctx, PyramidEntry::kUpF32H, down, {}, w * ch, sizes(cw, ch, w, ch));
  const std::vector<float> negated =
      run(ctx, PyramidEntry::kUpF32VSub, std::vector<float>(w * h, 0.0f), wide, w * h,
          sizes(w, ch, w, h));
  const auto expanded = laplacian::laplacian_expand(half.const_view(), w, h).value();
  std::vector<float> gpu_expanded(negated.size());
  std::transform(negated.begin(), negated.end(), gpu_expanded.begin(), [](float v) { return -v; });
  const Comparison expand = compare(gpu_expanded, flat(expanded.const_view()));
  EXPECT_LT(expand.worst, 1e-6) << expand;
}

TEST(PyramidLimits, TheSmallerSizeLimitAndTheGroupLimitBoundEveryPlane) {
  GpuLimits limits;
  limits.max_buffer_size = 1000;
  limits.max_storage_binding_size = 800;
  limits.max_workgroups_per_dimension = 4;
  struct Case {
    std::uint64_t bytes, w, h;
    bool fits;
  };
  for (const Case& c : {Case{800, 64, 64, true}, Case{801, 64, 64, false}, Case{8, 65, 1, false},
                        Case{8, 1, 65, false}, Case{0, 0, 0, true}}) {
    EXPECT_EQ(pyramid_fits(limits, c.bytes, c.w, c.h), c.fits) << c.bytes << " " << c.w;
    const base::Status s = check_pyramid_limits(limits, c.bytes, c.w, c.h);
    EXPECT_EQ(s.has_value(), c.fits);
    if (!s) {
      EXPECT_EQ(s.error().message, kPyramidLimits);
    }
  }
}

TEST(PyramidReadback, ChunksEmptyCountsAndCancellation) {
  PYRAMID_TEST_CONTEXT(ctx);
  Device& d = ctx.device();
  // 1,048,577 texels: one full chunk and one of a single texel.
  const std::uint32_t w = 1'048'577, h = 1;
  std::vector<float> values(3ull * w);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i % 9973);
  const Buffer source = d.create_buffer_with_data("Source", kStorage | kCopySrc,
                                                  std::as_bytes(std::span<const float>(values)))
                            .value();
  auto back = read_back_rgb_f32(d, source, w, h, nullptr, true);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, values);
  EXPECT_TRUE(read_back_rgb_f32(d, source, 0, 0, nullptr, true)->empty());
  // A count of 0 still submits the recorded passes and gives nothing.
  EXPECT_TRUE(read_back_f32(d, Commands("Nothing"), source, 0, nullptr, true)->empty());
  base::CancelFlag cancel;
  cancel.cancel();
  auto rgb = read_back_rgb_f32(d, source, w, h, &cancel, true);
  auto floats = read_back_f32(d, Commands("Dropped"), source, 4, &cancel, true);
  ASSERT_FALSE(rgb);
  ASSERT_FALSE(floats);
  EXPECT_EQ(rgb.error().message, kRenderSuperseded);
  EXPECT_EQ(floats.error().message, kRenderSuperseded);
}

TEST(PyramidPass, AnEmptyDestinationRecordsNothing) {
  PYRAMID_TEST_CONTEXT(ctx);
  auto pipelines = pyramid_pipelines(ctx);
  ASSERT_TRUE(pipelines) << pipelines.error().message;
  Commands commands("Empty");
  const Buffer& b = (*pipelines)->dummy;
  EXPECT_TRUE(encode_pyramid_pass(**pipelines, ctx.device(), commands, PyramidEntry::kHalveRgb, b,
                                  b, b, sizes(4, 4, 0, 2)));
  EXPECT_TRUE(commands.empty());
  EXPECT_EQ(pyramid_entry_name(PyramidEntry::kUpF32VReconstructLuma), "up_f32_v_reconstruct_luma");
}

}  // namespace
}  // namespace trevanoke::engine::gpu
