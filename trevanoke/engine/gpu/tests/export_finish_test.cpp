// The export device, its finish plan and its finishing kernels: the band rules of the plan, the
// kept buffers and waits of the device, and bands finished on the device (lavapipe) against the
// CPU finishing of the same pixels on a real photograph, across band boundaries.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <variant>

#include "trevanoke/base/image.h"
#include "trevanoke/engine/gpu/export_band.h"
#include "trevanoke/engine/gpu/export_device.h"
#include "trevanoke/engine/gpu/export_finish.h"
#include "trevanoke/engine/gpu/export_sampling.h"
#include "trevanoke/engine/gpu/tests/gpu_test_device.h"
#include "trevanoke/engine/gpu/tests/photo_fixtures.h"
#include "trevanoke/engine/local/effects.h"
#include "trevanoke/engine/local/sharpening.h"
#include "trevanoke/engine/pixel/rendered.h"
#include "trevanoke/engine/render/render_finishing.h"

namespace trevanoke::engine::gpu {
namespace {

// Checks the finishing of an export from the band plan to the samples read back. The first tests
// work on the plan and its arithmetic alone; the fixture then makes an export device for the tests
// of kept buffers, waits and kernels. Requests start here with the output as large as the input
// and generous limits, and a test narrows the fields it is about. The request only points at the
// recipe, which must outlive it. Pixels take one path: plan, upload of each band's held rows,
// run_export_bands, comparison with the CPU or with known values.
FinishRequest request_for(const model::Recipe& recipe, std::uint32_t w, std::uint32_t h) {
  FinishRequest r;
  r.finishing = &recipe;
  r.width = r.out_width = w;
  r.height = r.out_height = h;
  r.storage_limit = std::uint64_t{1} << 30;
  r.group_limit = 65535;
  return r;
}

ExportFinishPlan plan_of(const FinishRequest& r) {
  auto plan = plan_export_finish(r);
  // The refusal text is read only if the expectation fails. In that case the std::get in the
  // return throws, so no test goes on with a missing plan.
  EXPECT_TRUE(std::holds_alternative<ExportFinishPlan>(plan))
      << std::get<ExportPhotoFailure>(plan).text;
  return std::get<ExportFinishPlan>(std::move(plan));
}

TEST(ExportFinishPlan, BandRowsFollowTheSixMillionPixelBudget) {
  struct Case {
    std::uint32_t w, h, d;
    std::uint64_t rows;
  };
  // Rows are 6,000,000 / width, scaled by output over input height, raised to 64 and cut to the
  // output height. The order of the last two shows in the last case: 1000 · 40 / 4000 = 10, raised
  // to 64, cut to 40.
  const Case cases[] = {
      {6000, 4000, 4000, 1000},  // V = 1000, unresized
      {100000, 4000, 4000, 64},  // V = 60, raised to 64
      {6000, 4000, 2000, 500},   // half the output rows
      {6000, 4000, 1, 1},        // never more than the output
      {6000, 4000, 40, 40},      // a short output is one band
  };
  for (const Case& c : cases) {
    EXPECT_EQ(default_band_rows(c.w, c.h, c.d), c.rows) << c.w << "x" << c.h << " to " << c.d;
  }
}

TEST(ExportFinishPlan, BandsCoverTheOutputOnceWithTheirSharpeningMargin) {
  model::Recipe recipe;
  recipe.sharpening = 1.0f;
  recipe.sharpening_radius = 1.0f;
  FinishRequest r = request_for(recipe, 300, 200);
  r.band_rows_hint = 64;
  const ExportFinishPlan plan = plan_of(r);
  ASSERT_GT(plan.radius, 0u);
  // The kernel is symmetric: the centre tap and radius taps on either side.
  EXPECT_EQ(plan.weights.size(), 2 * plan.radius + 1);
  // 200 rows in steps of 64 give three full bands and a last one of 8 rows.
  ASSERT_EQ(plan.bands.size(), 4u);
  std::uint32_t next = 0;
  for (const FinishBand& b : plan.bands) {
    EXPECT_EQ(b.out_y0, next);
    // Without a resize an output row needs just its own finished row, so both ranges start
    // together. The held range adds the rows the blur reads beyond it, clipped to the image.
    EXPECT_EQ(b.valid_y0, b.out_y0);
    // The rows are unsigned, so a plain subtraction in the first band would wrap round instead of
    // stopping at 0.
    EXPECT_EQ(b.held_y0, b.valid_y0 > plan.radius ? b.valid_y0 - plan.radius : 0);
    EXPECT_EQ(b.held_y1, std::min(b.valid_y1 + plan.radius, 200u));
    next = b.out_y1;
  }
  EXPECT_EQ(next, 200u);

  // Without sharpening: the single tap 1 and no margin; an empty output has no bands.
  model::Recipe plain;
  plain.sharpening = 0.0f;
  const ExportFinishPlan unsharpened = plan_of(request_for(plain, 300, 200));
  EXPECT_EQ(unsharpened.weights, std::vector<float>{1.0f});
  EXPECT_EQ(unsharpened.bands.front().held_y1, unsharpened.bands.front().valid_y1);
  // An output of zero rows is a valid plan with nothing to do, not a refusal.
  FinishRequest empty = request_for(plain, 300, 0);
  EXPECT_TRUE(plan_of(empty).bands.empty());
}

TEST(ExportFinishPlan, ResizeTablesFollowTheTapsAndLimitsHalveTheBands) {
  model::Recipe recipe;
  recipe.sharpening = 0.0f;
  FinishRequest r = request_for(recipe, 400, 300);
  r.out_width = 200;
  r.out_height = 150;
  r.band_rows_hint = 30;
  ExportFinishPlan plan = plan_of(r);
  EXPECT_TRUE(plan.resize);
  // One array holds all weights: first the sharpening taps, here the single 1, then 200 runs of
  // x_stride for the columns, then 150 runs of y_stride for the rows. The offsets must follow this
  // layout exactly.
  EXPECT_EQ(plan.x_offset, 1u);
  EXPECT_EQ(plan.y_offset, plan.x_offset + 200 * plan.x_stride);
  EXPECT_EQ(plan.weights.size(), plan.y_offset + std::size_t{150} * plan.y_stride);
  // The vertical table widens each band's valid rows to the rows its taps read.
  EXPECT_EQ(plan.bands.front().valid_y0, 0u);
  // Thirty output rows at half size cover 60 input rows, and the taps reach past that edge, so the
  // range must end beyond 60.
  EXPECT_GT(plan.bands.front().valid_y1, 2 * plan.bands.front().out_y1);

  // A storage limit that holds only 20 rows of band pixels: the bands halve until they fit.
  FinishRequest small = request_for(recipe, 400, 300);
  // A pixel takes 12 bytes, a row 4800 and twenty rows 96000. The held rows are what must fit,
  // margins included.
  small.storage_limit = 12 * 400 * 20;
  plan = plan_of(small);
  for (const FinishBand& b : plan.bands) EXPECT_LE(b.held_y1 - b.held_y0, 20u);
  // Not even one row fits.
  small.storage_limit = 12 * 400 - 4;
  auto refused = plan_export_finish(small);
  ASSERT_TRUE(std::holds_alternative<ExportPhotoFailure>(refused));
  const ExportPhotoFailure& f = std::get<ExportPhotoFailure>(refused);
  EXPECT_EQ(f.kind, ExportPhotoFailure::Kind::kNotPossibleNow);
  EXPECT_EQ(f.reason, kReasonLimit);
  EXPECT_EQ(f.text, kSingleRowBand);
  // A photo wider than the dispatch limit allows.
  FinishRequest wide = request_for(recipe, 400, 300);
  wide.group_limit = 24;
  EXPECT_EQ(std::get<ExportPhotoFailure>(plan_export_finish(wide)).text, kPhotoExceedsLimits);
}

// The photo rows a band reaches: the held rows themselves plus the bilinear margin for an
// unrotated photo at its own size, twice the rows at half the output size, more under a
// rotation, and the degenerate ranges.
TEST(BandPhotoRows, FollowTheSamplingMappingWithItsMargin) {
  Geometry g;
  g.width = 400;
  g.height = 300;
  g.out = {400, 300};
  g.oriented = {400, 300};
  const ExportSamplingPhoto photo{400, 300, false, nullptr};
  const auto rows = [&](const Geometry& geometry, std::uint32_t y0, std::uint32_t y1) {
    const PhotoRows r = band_photo_rows(photo, nullptr, geometry, y0, y1);
    return std::pair(r.start, r.end);
  };
  // Two rows of margin on each side: 100 to 140 becomes 98 to 142. The next call shows the margin
  // clipped at the photo's edges.
  EXPECT_EQ(rows(g, 100, 140), std::pair(98u, 142u));
  EXPECT_EQ(rows(g, 0, 300), std::pair(0u, 300u));
  // An empty band still gets one row, so the strip is never empty as long as the photo has rows. A
  // photo of height 0 ends at 0.
  EXPECT_EQ(rows(g, 50, 50), std::pair(0u, 1u));
  EXPECT_EQ(band_photo_rows({400, 0, false, nullptr}, nullptr, g, 0, 10).end, 0u);
  Geometry half = g;
  half.out = {200, 150};
  const auto [h0, h1] = rows(half, 50, 70);
  // Output rows 50 to 70 map to photo rows 100 to 140. The strip must include the margin around
  // them but stay within 46 rows, 40 plus 6.
  EXPECT_LE(h0, 100u - 2);
  EXPECT_GE(h1, 140u + 1);
  EXPECT_LE(h1 - h0, 46u);
  Geometry turned = g;
  turned.angle = 0.1f;
  turned.zoom = 1.2f;
  const auto [t0, t1] = rows(turned, 100, 140);
  EXPECT_GT(t1 - t0, 44u);  // a rotated band reaches more rows than it holds
  // Every row sampled by the band's pixels lies inside the strip.
  for (std::uint32_t y = 100; y < 140; ++y) {
    // Steps of 7 still hit both edge columns, 0 and 399 = 57 · 7, where the rotation moves the
    // rows furthest.
    for (std::uint32_t x = 0; x < 400; x += 7) {
      const auto p = turned.source((x + 0.5f) / 400.0f, (y + 0.5f) / 300.0f);
      // Bilinear sampling reads the row at the floor and the one after it, so both have to lie
      // inside the half-open range.
      EXPECT_GE(std::floor(p[1]), float(t0));
      EXPECT_LT(std::floor(p[1]) + 1, float(t1));
    }
  }
}

TEST(BandGrid, StaysWithinTheGroupLimit) {
  // Groups hold 256 items, as 257 needing two shows. Twenty million need 78125 groups, more than
  // 65535, so they spill into a second row. The grid then has 131070 groups, more than the items
  // fill.
  EXPECT_EQ(band_grid(20'000'000, 65535).gx, 65535u);
  EXPECT_EQ(band_grid(20'000'000, 65535).gy, 2u);
  // Zero items still give a grid of one group, not an empty dispatch.
  EXPECT_EQ(band_grid(0, 65535).gx, 1u);
  EXPECT_EQ(band_grid(257, 65535).gx, 2u);
  EXPECT_EQ(band_grid(257, 1).gy, 2u);
}

TEST(ExportFinishPlan, PackedBandSizesRoundToWholeWords) {
  model::Recipe recipe;
  FinishRequest r = request_for(recipe, 5, 1);
  r.sample_format = 1;
  // Five pixels are 15 samples: 15 bytes round up to 4 words, and at 16 bits 30 bytes round up to
  // 8 words. Floats need no rounding, 15 · 4 = 60 bytes.
  BandSizes s = band_sizes(plan_of(r), 1);
  EXPECT_EQ(s.packed_words, 4u);
  EXPECT_EQ(s.readback_bytes, 16u);
  r.sample_format = 2;
  s = band_sizes(plan_of(r), 1);
  EXPECT_EQ(s.packed_words, 8u);
  EXPECT_EQ(s.readback_bytes, 32u);
  r.sample_format = 0;
  EXPECT_EQ(band_sizes(plan_of(r), 1).readback_bytes, 60u);
}

// Makes a new device for each test, so a loss forced in one test or a buffer kept by it does not
// reach the next.
class ExportDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must be set before the device is made, which is when adapters are chosen. It stays set for
    // the rest of the process.
    setenv(kAllowCpuAdapterVariable, "1", 1);
    auto made = create_export_device(GpuOptions{});
    if (auto* refused = std::get_if<ExportDeviceRefusal>(&made)) {
      // A skip in SetUp keeps the test body from running, so device() never dereferences an empty
      // pointer.
      GTEST_SKIP() << "no export device: " << refused->text;
    }
    device_ = std::move(std::get<std::unique_ptr<ExportDevice>>(made));
  }
  ExportDevice& device() { return *device_; }
  std::unique_ptr<ExportDevice> device_;
};

TEST_F(ExportDeviceTest, IsMadeWithItsPipelinesAndEmptySlots) {
  EXPECT_FALSE(device().adapter_name.empty());
  for (const Pipeline& p : device().finish) EXPECT_TRUE(p);
  EXPECT_TRUE(device().pyramids);
  EXPECT_EQ(device().unused.size(), 16u);
  // The slots start without buffers; kept_buffer fills them on demand.
  for (const Buffer& b : device().kept) EXPECT_FALSE(b);
}

TEST_F(ExportDeviceTest, KeptBuffersAreReusedWhileTheyFit) {
  struct Case {
    std::uint64_t held;  // size of the buffer in the slot (0: none)
    std::uint32_t held_usage;
    std::uint64_t need;
    bool reused;
    std::uint64_t size;  // of the buffer handed out
  };
  const std::uint32_t s = kStorage, sc = kStorage | kCopyDst;
  // A held buffer is reused if it has every usage asked for, is large enough, and is at most 64
  // KiB or twice the need. 1 MiB serves 512 KiB, but for 400 KiB it exceeds 800 KiB and is
  // replaced.
  const Case cases[] = {
      {0, s, 0, false, 16},                         // a need of 0 gives 16 bytes
      {65536, s, 100, true, 65536},                 // up to 64 KiB serves every need
      {1 << 20, s, 512 * 1024, true, 1 << 20},      // half the size still fits
      {1 << 20, s, 400 * 1024, false, 400 * 1024},  // less than half: replaced
      {4096, s, 4096, false, 4096},                 // a usage missing: replaced
  };
  for (const Case& c : cases) {
    Buffer& slot = device().slot(KeptSlot::kScratch);
    // Emptied first, so no case sees the buffer left by the one before.
    slot = Buffer();
    if (c.held != 0) slot = *device().device.create_buffer("held", c.held, c.held_usage);
    const Buffer before = slot;
    // The address picks out the last case, which works because c refers into the array. Its size
    // matches exactly, so only the missing copy usage can force the replacement.
    const std::uint32_t usage = &c == &cases[4] ? sc : s;
    auto b = kept_buffer(device(), KeptSlot::kScratch, "Export band scratch", c.need, usage);
    ASSERT_TRUE(b) << b.error().message;
    EXPECT_EQ(b->size(), c.size) << c.need;
    // A new buffer carries the label passed to kept_buffer, so the label "held" proves that the
    // old one came back.
    EXPECT_EQ(before && b->label() == "held", c.reused) << c.need;
  }
}

TEST_F(ExportDeviceTest, WaitsEndOnCancelOnUnknownSubmissionsAndOnLoss) {
  auto index = device().device.submit_empty(false);
  ASSERT_TRUE(index);
  // An empty result means that the wait succeeded.
  EXPECT_FALSE(wait_export_submission(device(), *index, nullptr));
  base::CancelFlag cancel;
  cancel.cancel();
  // The same submission has just been waited for, yet a set flag still ends the wait as
  // superseded: cancellation wins over completion.
  auto cancelled = wait_export_submission(device(), *index, &cancel);
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->kind, ExportPhotoFailure::Kind::kSuperseded);
  // An index that was never submitted must end in a failure, not in an endless wait.
  auto unknown = wait_export_submission(device(), *index + 100, nullptr);
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->kind, ExportPhotoFailure::Kind::kFatal);
  EXPECT_EQ(unknown->reason, kReasonDeviceLost);

  // Comes last because the device is of no use to any further step of this test.
  device().device.force_device_loss_for_tests();
  auto lost = wait_export_submission(device(), *index, nullptr);
  ASSERT_TRUE(lost);
  EXPECT_EQ(lost->kind, ExportPhotoFailure::Kind::kFatal);
  EXPECT_EQ(lost->reason, kReasonDeviceLost);
  EXPECT_EQ(lost->text, "GPU export device lost (Unknown): The GPU device was lost");
  // The record keeps its first text.
  EXPECT_EQ(export_device_fault(device())->text, lost->text);
}

// Finishes the developed pixels (the whole W x H image, three floats a pixel) in the plan's
// bands on the device: each band's held rows uploaded as its developed rows.
std::variant<ExportSamples, ExportPhotoFailure> finish_on_device(ExportDevice& device,
                                                                 const ExportFinishPlan& plan,
                                                                 const std::vector<float>& pixels) {
  return run_export_bands(
      device, plan,
      [&](const FinishBand& band, Commands&) -> std::variant<Buffer, ExportPhotoFailure> {
        // Offsets count floats, three a pixel. The size_t operand widens the product before it can
        // overflow 32 bits. Held rows are uploaded, not only output rows, because sharpening and
        // resizing read the margin too.
        const std::size_t first = 3 * std::size_t{band.held_y0} * plan.width;
        const std::size_t count = 3 * std::size_t{band.held_y1 - band.held_y0} * plan.width;
        // The size is in bytes, four per float. Bands share one slot, so a later band can get the
        // buffer of an earlier one.
        auto buffer = kept_buffer(device, KeptSlot::kPixels, "Export band pixels", 4 * count,
                                  kStorage | kCopySrc | kCopyDst);
        if (!buffer) return export_failure_of(buffer.error());
        (void)device.device.write_values(*buffer, 0,
                                         std::span<const float>(pixels.data() + first, count));
        return *buffer;
      },
      nullptr);
}

std::vector<float> packed_of(const RgbImage& image) {
  std::vector<float> out(3 * image.pixels.size());
  // Relies on a pixel being exactly three floats without padding.
  std::memcpy(out.data(), image.pixels.data(), out.size() * sizeof(float));
  return out;
}

// The CPU finish of an export render: sharpening at the radius, then vignette and grain.
std::vector<float> cpu_finish(const RgbImage& image, const model::Recipe& recipe,
                              std::uint8_t space) {
  // The CPU stages work on separate planes, so the interleaved pixels are split here and joined
  // again at the end.
  base::Image3F planar = *base::Image3F::create(image.width, image.height);
  for (std::uint32_t y = 0; y < image.height; ++y)
    for (std::uint32_t x = 0; x < image.width; ++x)
      for (std::size_t c = 0; c < 3; ++c)
        planar.row(c, y)[x] = image.pixels[std::size_t{y} * image.width + x][c];
  const float sigma = sharpening::Sharpener::from_recipe(recipe).sigma;
  EXPECT_TRUE(quality::sharpen_with_radius(planar.view(), recipe, sigma, nullptr, space));
  // Origin 0, 0, the full size and scale 1 treat the image as a single tile. The vignette and
  // grain depend on position, so the device bands must use whole-image coordinates to match.
  effects::spatial_finish_scaled(planar.view(), recipe, 0, 0, image.width, image.height, 1.0f,
                                 space);
  std::vector<float> out(3 * image.pixels.size());
  for (std::uint32_t y = 0; y < image.height; ++y)
    for (std::uint32_t x = 0; x < image.width; ++x)
      for (std::size_t c = 0; c < 3; ++c)
        out[3 * (std::size_t{y} * image.width + x) + c] = planar.row(c, y)[x];
  return out;
}

// Fixes the secondary settings and leaves the four that choose the stages to the caller. Styles 0,
// 1 and 2 are Highlight Priority, Color Priority and Paint Overlay; an amount of 0 leaves its
// stage out.
model::Recipe finish_recipe(float sharpening, float vignette, std::uint8_t style, float grain) {
  model::Recipe r;
  r.sharpening = sharpening;
  r.sharpening_radius = 1.3f;
  r.sharpening_detail = 0.4f;
  r.sharpening_masking = 0.2f;
  r.effects.vignette = vignette;
  r.effects.vignette_style = static_cast<decltype(r.effects.vignette_style)>(style);
  r.effects.vignette_highlights = 0.5f;
  r.effects.vignette_roundness = 0.3f;
  r.effects.grain = grain;
  r.effects.grain_size = 0.3f;
  r.effects.grain_roughness = 0.6f;
  // A fixed seed gives both sides the same grain; with different grain a comparison by pixel would
  // mean nothing.
  r.effects.grain_seed = 77;
  return r;
}

TEST_F(ExportDeviceTest, BandsFinishAsTheCpuDoesAcrossBandBoundaries) {
  auto photo = testing::centre_crop(testing::decode_with_djpeg(testing::kMatePhotos[0]), 360, 250);
  if (!photo) GTEST_SKIP() << "no mate-backgrounds photo";
  const std::vector<float> developed = packed_of(*photo);
  struct Case {
    const char* what;
    model::Recipe recipe;
    std::uint8_t space;
    std::uint8_t format;
  };
  const Case cases[] = {
      {"sharpening, float", finish_recipe(0.8f, 0, 0, 0), 0, 0},
      {"sharpening, Adobe RGB, 8-bit", finish_recipe(1.2f, 0, 0, 0), 1, 1},
      {"darkening Highlight Priority with grain, 16-bit", finish_recipe(0.5f, -0.6f, 0, 0.4f), 0,
       2},
      {"lightening Color Priority, ProPhoto", finish_recipe(0.0f, 0.5f, 1, 0), 2, 0},
      {"darkening Color Priority, 8-bit", finish_recipe(0.0f, -0.7f, 1, 0), 0, 1},
      {"Paint Overlay both ways", finish_recipe(0.3f, -0.4f, 2, 0.2f), 0, 0},
      {"Paint Overlay lightening", finish_recipe(0.0f, 0.4f, 2, 0), 1, 0},
  };
  for (const Case& c : cases) {
    FinishRequest r = request_for(c.recipe, photo->width, photo->height);
    r.output_space = c.space;
    r.sample_format = c.format;
    // 250 rows in steps of 37 end with a band of 28.
    r.band_rows_hint = 37;  // seven bands, boundaries inside the sharpening reach
    const ExportFinishPlan plan = plan_of(r);
    ASSERT_GT(plan.bands.size(), 5u);
    auto gpu = finish_on_device(device(), plan, developed);
    ASSERT_TRUE(std::holds_alternative<ExportSamples>(gpu))
        << c.what << ": " << std::get<ExportPhotoFailure>(gpu).text;
    const std::vector<float> cpu = cpu_finish(*photo, c.recipe, c.space);
    const ExportSamples& samples = std::get<ExportSamples>(gpu);
    double worst = 0;
    int worst_code = 0;
    std::size_t over_one = 0;
    for (std::size_t i = 0; i < cpu.size(); ++i) {
      int code = 0;
      if (const auto* f = std::get_if<std::vector<float>>(&samples)) {
        // Only float output feeds this figure. For the integer formats it stays 0, and the code
        // differences below decide.
        worst = std::max(worst, static_cast<double>(std::fabs((*f)[i] - cpu[i])));
        code = std::abs(unit_to_u8((*f)[i]) - unit_to_u8(cpu[i]));
      } else if (const auto* u8 = std::get_if<std::vector<std::uint8_t>>(&samples)) {
        code = std::abs(int{(*u8)[i]} - int{unit_to_u8(cpu[i])});
      } else {
        const auto& u16 = std::get<std::vector<std::uint16_t>>(samples);
        // 65535 / 255 = 257, so this turns 16-bit steps into 8-bit codes. The division truncates:
        // a difference of 300 counts as 1, one of 256 as 0.
        code = std::abs(int{u16[i]} - int{unit_to_u16(cpu[i])}) / 257;
      }
      worst_code = std::max(worst_code, code);
      over_one += code > 1;
    }
    // Two codes at most anywhere, and more than one in at most 0.1% of the samples: 270 of the
    // 270,000 in a 360 x 250 crop.
    EXPECT_LE(worst_code, 2) << c.what;
    EXPECT_LE(static_cast<double>(over_one) / static_cast<double>(cpu.size()), 0.001) << c.what;
    EXPECT_LE(worst, 1e-4) << c.what;
    std::printf("[ finish ] %s: worst %.3g, %d codes\n", c.what, worst, worst_code);
  }
}

TEST_F(ExportDeviceTest, ResizedBandsMatchTheCpuLanczosResize) {
  auto photo = testing::centre_crop(testing::decode_with_djpeg(testing::kMatePhotos[1]), 300, 200);
  if (!photo) GTEST_SKIP() << "no mate-backgrounds photo";
  model::Recipe recipe;
  recipe.sharpening = 0.0f;
  FinishRequest r = request_for(recipe, photo->width, photo->height);
  // 171 / 300 and 114 / 200 are both 0.57, not a whole ratio, so the taps fall differently from
  // pixel to pixel. At 20 rows a band the output takes six bands, the last of 14 rows.
  r.out_width = 171;
  r.out_height = 114;
  r.band_rows_hint = 20;
  const ExportFinishPlan plan = plan_of(r);
  auto gpu = finish_on_device(device(), plan, packed_of(*photo));
  ASSERT_TRUE(std::holds_alternative<ExportSamples>(gpu));
  const auto& f = std::get<std::vector<float>>(std::get<ExportSamples>(gpu));
  FloatRgbImage source{photo->pixels, photo->width, photo->height};
  const FloatRgbImage cpu = lanczos3_resize(source, 171, 114);
  // Asserted, not expected, because the loop below indexes both arrays by this size.
  ASSERT_EQ(cpu.pixels.size() * 3, f.size());
  float worst = 0;
  for (std::size_t i = 0; i < cpu.pixels.size(); ++i)
    for (std::size_t c = 0; c < 3; ++c)
      worst = std::max(worst, std::fabs(cpu.pixels[i][c] - f[3 * i + c]));
  EXPECT_LE(worst, 1e-6f);
  std::printf("[ finish ] resize: worst %.3g\n", worst);
}

TEST_F(ExportDeviceTest, HdrMasterRollsOffTowardsThePeak) {
  model::Recipe recipe;
  recipe.sharpening = 0.0f;
  FinishRequest r = request_for(recipe, 4, 1);
  r.hdr = true;
  r.hdr_peak = 4.0f;
  const ExportFinishPlan plan = plan_of(r);
  // Twelve floats are the 4 x 1 pixels. With a peak of 4 the roll-off starts at 0.97 · 4 = 3.88:
  // values up to there pass unchanged, and 3.9, 10 and 100 must land between 3.88 and 4.
  const std::vector<float> values = {0.5f, 3.88f, 3.9f, 10.0f, 100.0f, NAN,
                                     1.0f, 2.0f,  0.0f, 4.0f,  3.0f,   5.0f};
  auto gpu = finish_on_device(device(), plan, values);
  ASSERT_TRUE(std::holds_alternative<ExportSamples>(gpu));
  const auto& f = std::get<std::vector<float>>(std::get<ExportSamples>(gpu));
  for (std::size_t i = 0; i < values.size(); ++i) {
    const float v = values[i];
    // Tested first, because every comparison with NaN is false and it would fall through to the
    // roll-off branch. The device is expected to write 0 for it.
    if (std::isnan(v)) {
      EXPECT_EQ(f[i], 0.0f);
    } else if (v <= 0.97f * 4.0f) {
      EXPECT_EQ(f[i], v);
    } else {
      EXPECT_GT(f[i], 0.97f * 4.0f);
      EXPECT_LE(f[i], 4.0f);
    }
  }
}

}  // namespace
}  // namespace trevanoke::engine::gpu
