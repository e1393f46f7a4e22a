/*
 * Checks, with small images worked out by hand, how rendered pixels are judged for clipping,
 * painted as threshold views, cropped and paired into a display frame. The first tests fix the
 * level table and the cutoffs; the histogram and threshold tests build on those numbers, and the
 * display-frame tests at the end expect the same codes, 1 for blown and 2 for crushed. Mask
 * routing and the device limits are tested on their own. The tests share no mutable state: the
 * small builders between them return a fresh image or mask group on each call.
 */
#include "trevanoke/engine/render/clip_judging.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "trevanoke/engine/render/render_output.h"

namespace trevanoke::engine {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(MelissaCodes, TableAnchors) {
  // Index i stands for the value i / 65535, and its entry is the highest code whose threshold t
  // that value has reached. Code 255 is reached at 1 alone, so the last index but one still gives
  // 254.
  const auto& lut = srgb_code_lut();
  EXPECT_EQ(lut[0], 0);
  EXPECT_EQ(lut[65535], 255);
  // t(254) = 0.99504697 lies between indices 65210 and 65211.
  EXPECT_EQ(lut[65210], 253);
  EXPECT_EQ(lut[65211], 254);
  EXPECT_EQ(lut[65534], 254);
  // t(1) = 16 × (1 / 255 / 12.92) = 0.0048565: index 318 is below it, 319 above.
  EXPECT_EQ(lut[318], 0);
  EXPECT_EQ(lut[319], 1);
  // Many neighbouring entries are equal, as 65536 indices share 256 codes; what must not happen is
  // a step down.
  for (std::size_t i = 1; i < lut.size(); ++i) ASSERT_LE(lut[i - 1], lut[i]) << i;
}

TEST(MelissaCodes, CutoffsAreRommEncodings) {
  // Each encoded cutoff must be the encoding of its linear twin. The shadow tolerance is a hundred
  // times tighter because that cutoff is so small: 0.0013 already lies above it.
  EXPECT_NEAR(romm_encode(kHighlightCutoffLinear), kHighlightCutoff, 1e-7f);
  EXPECT_NEAR(romm_encode(kShadowCutoffLinear), kShadowCutoff, 1e-9f);
  EXPECT_EQ(romm_cutoff(ClipSide::kHighlights), 0.9987365f);
}

// A synthetic image whose every count is worked out by hand: level 145 is ROMM 0.5 (linear
// 0.2872, sRGB code 145.94), level 254 lies between t(254) = 0.99504697 and 1.
TEST(RgbHistogram, KnownImageExactly) {
  const std::vector<RgbF> pixels{
      {0.0f, 0.0f, 0.0f},                    // all crushed: code 2
      {1.0f, 1.0f, 1.0f},                    // all blown: code 1
      {0.9951f, 0.5f, kShadowCutoff},        // blue exactly at the shadow cutoff
      {kNaN, 0.5f, 0.5f},                    // outside the photo
      {-0.2f, 2.0f, 0.5f},                   // crushed red, blown green: code 1
      {0.0013f, 0.0013f, kHighlightCutoff},  // just above the shadows, blue at the cutoff
  };
  const Judged judged = rgb_histogram(pixels);
  // One blown channel is enough for code 1, and it wins over a crushed channel in the same pixel,
  // as in the fifth. Code 2 needs all three channels crushed: the third pixel has blue alone at
  // the cutoff and stays 0.
  EXPECT_EQ(judged.codes, (std::vector<uint8_t>{2, 1, 0, 0, 1, 1}));

  Histogram expected{};
  // Levels lie 256 to a channel, red first, with the six clip counts from 768 on. Each row of
  // calls below is one pixel. The NaN pixel has no row, because one NaN leaves out the whole
  // pixel, its finite green and blue too.
  auto add = [&](std::size_t channel, std::size_t level) { expected[256 * channel + level] += 1; };
  add(0, 0), add(1, 0), add(2, 0);
  add(0, 255), add(1, 255), add(2, 255);
  add(0, 254), add(1, 145), add(2, 0);
  add(0, 0), add(1, 255), add(2, 145);
  add(0, 0), add(1, 0), add(2, 254);
  // Shadow-clipped red, green, blue; then highlight-clipped.
  expected[768] = 2, expected[769] = 1, expected[770] = 2;
  // Clip counts can't be read off levels 0 and 255. The last pixel's blue counts as blown though
  // it bins at 254, and its red and green bin at 0 without counting as crushed.
  expected[771] = 1, expected[772] = 2, expected[773] = 2;
  EXPECT_EQ(*judged.histogram, expected);
}

TEST(RgbHistogram, EveryLevelOfAGradient) {
  // The ROMM encoding of each sRGB code's linear value, nudged half a table step up, bins at
  // that code; 256 pixels, one per level, in every channel.
  std::vector<RgbF> pixels;
  for (int k = 0; k < 256; ++k) {
    const double c = k / 255.0;
    const double linear = c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    const double romm = linear < 1.0 / 512 ? 16 * linear : std::pow(linear, 1 / 1.8);
    // Code 1 encodes to 0.0048565, which is index 318.27; the nearest entry, 318, is still code 0.
    // Adding 0.6 of a step gives 318.87, nearest to 319, which is code 1. The minimum keeps code
    // 255 at exactly 1.
    const float v = static_cast<float>(std::min(romm + 0.6 / 65535, 1.0));
    pixels.push_back({v, v, v});
  }
  const Judged judged = rgb_histogram(pixels);
  // Stops before the clip counts at 768, since the two ends of the gradient are clipped and would
  // not count 1 for the same reason as the levels.
  for (std::size_t i = 0; i < 768; ++i) ASSERT_EQ((*judged.histogram)[i], 1u) << i;
}

TEST(ThresholdView, SdrSides) {
  struct Case {
    ClipSide side;
    RgbF in;
    RgbF out;
  };
  // Each channel is judged alone. For highlights, 1 marks a channel at or above the cutoff; for
  // shadows, 0 marks one at or below it. NaN takes the unclipped value of its side, 0 for
  // highlights and 1 for shadows.
  const Case cases[] = {
      {ClipSide::kHighlights, {1.0f, 0.9987365f, 0.998f}, {1, 1, 0}},
      {ClipSide::kHighlights, {kNaN, 1.0f, 0.2f}, {0, 1, 0}},
      {ClipSide::kHighlights, {kNaN, kNaN, kNaN}, {0, 0, 0}},
      {ClipSide::kShadows, {0.0f, kShadowCutoff, 0.0013f}, {0, 0, 1}},
      {ClipSide::kShadows, {kNaN, 0.0f, 0.5f}, {1, 0, 1}},
      {ClipSide::kShadows, {kNaN, kNaN, kNaN}, {1, 1, 1}},
  };
  for (const Case& c : cases) {
    std::vector<RgbF> p{c.in};
    threshold_view(p, c.side);
    EXPECT_EQ(p[0], c.out) << c.in[0] << " " << c.in[1] << " " << c.in[2];
  }
}

// The result is compared with painted pixels by exact equality, so even a slightly different
// rounding here would fail the tests.
RgbF colour(const std::array<uint8_t, 3>& c) {
  return {c[0] / 255.0f, c[1] / 255.0f, c[2] / 255.0f};
}

TEST(ThresholdView, HdrHighlights) {
  const HdrViewSettings visualize{1, 4.0f, 8.0f};
  const HdrViewSettings plain{0, 4.0f, 8.0f};
  struct Case {
    HdrViewSettings settings;
    RgbF in;
    RgbF out;
  };
  // The brightest channel decides the pixel's colour, and a NaN is passed over. With stop colours
  // on, each stop includes its upper edge: above 1 up to 2 takes colour 0, up to 4 colour 1, up to
  // 8 colour 2, and more than that colour 3. With them off, 3 lies within the headroom of 4 and
  // 4.5 beyond it. A pixel that stays at or below 1 turns black.
  const Case cases[] = {
      {visualize, {2.0f, 0.5f, kNaN}, colour(kHdrStopColors[0])},
      {visualize, {0.1f, 2.01f, 0.0f}, colour(kHdrStopColors[1])},
      {visualize, {4.0f, 0.0f, 0.0f}, colour(kHdrStopColors[1])},
      {visualize, {8.0f, 0.0f, 0.0f}, colour(kHdrStopColors[2])},
      {visualize, {100.0f, INFINITY, 0.0f}, colour(kHdrStopColors[3])},
      {visualize, {1.0f, 1.0f, 1.0f}, {0, 0, 0}},
      {visualize, {kNaN, kNaN, kNaN}, {0, 0, 0}},
      {plain, {3.0f, 0.0f, 0.0f}, colour(kHdrWithinColor)},
      {plain, {4.5f, 0.0f, 0.0f}, colour(kHdrBeyondColor)},
      // At 0.9995 × peak it is beyond even below the headroom.
      {HdrViewSettings{0, 100.0f, 8.0f}, {0.9995f * 8.0f, 0, 0}, colour(kHdrBeyondColor)},
      {HdrViewSettings{0, 100.0f, 8.0f}, {0.998f * 8.0f, 0, 0}, colour(kHdrWithinColor)},
  };
  for (const Case& c : cases) {
    std::vector<RgbF> p{c.in};
    threshold_view_hdr(p, ClipSide::kHighlights, c.settings);
    EXPECT_EQ(p[0], c.out) << c.in[0] << " " << c.in[1] << " " << c.in[2];
  }
}

TEST(ThresholdView, HdrShadows) {
  // sRGB 0.001 is linear 0.001 / 12.92 = 7.74e-5.
  std::vector<RgbF> p{{7.7e-5f, 7.8e-5f, -1.0f}, {kNaN, 0.5f, 0.0f}, {kNaN, kNaN, kNaN}};
  // The linear cutoff falls between the first two values, so 7.7e-5 gives 0 and 7.8e-5 gives 1. A
  // NaN beside finite channels gives 0 like a crushed one, unlike in the SDR view; three NaNs
  // still turn the pixel white.
  threshold_view_hdr(p, ClipSide::kShadows, {});
  EXPECT_EQ(p[0], (RgbF{0, 1, 0}));
  EXPECT_EQ(p[1], (RgbF{0, 1, 0}));
  EXPECT_EQ(p[2], (RgbF{1, 1, 1}));
}

}  // namespace
}  // namespace trevanoke::engine

namespace trevanoke::engine {
namespace {

FloatRgbImage two_pixels() {
  return {{{1.0f, 0.5f, 0.0f}, {3.0f, 0.2f, 0.1f}}, 2, 1};
}

TEST(ApplyThresholdView, ByKindOfOutput) {
  const ThresholdSettings none;
  const ThresholdSettings highlights{ClipSide::kHighlights, std::nullopt, 1.0f};
  // The optional middle field marks an HDR display: 1 turns the stop colours on, with a headroom
  // of 4. Left empty, as above, a side alone selects the SDR view.
  const ThresholdSettings hdr{ClipSide::kHighlights, uint8_t{1}, 4.0f};

  auto plain = apply_threshold_view(none, OutputPixels{two_pixels()}, 1.0f);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->pixels[0], (RgbF{1.0f, 0.5f, 0.0f}));

  auto sdr = apply_threshold_view(highlights, OutputPixels{two_pixels()}, 1.0f);
  ASSERT_TRUE(sdr);
  EXPECT_EQ(sdr->pixels[0], (RgbF{1, 0, 0}));
  EXPECT_EQ(sdr->width, 2u);

  auto stops = apply_threshold_view(hdr, OutputHdrPixels{two_pixels()}, 8.0f);
  ASSERT_TRUE(stops);
  EXPECT_EQ(stops->pixels[0], (RgbF{0, 0, 0}));
  // The brightest channel here is 3, between 2 and 4, hence colour 1. The first pixel peaks at 1,
  // which is no highlight.
  EXPECT_EQ(stops->pixels[1], colour(kHdrStopColors[1]));

  struct Failure {
    ThresholdSettings settings;
    RenderOutput (*make)();
    const char* message;
  };
  // The second row sets no threshold, so the kind of output is checked even when pixels would pass
  // through unchanged.
  const Failure failures[] = {
      {hdr, [] { return RenderOutput{OutputFrame{}}; }, "A render without a display gave a frame"},
      {none, [] { return RenderOutput{OutputHistogram{}}; }, "A pixel render gave a histogram"},
      {hdr, [] { return RenderOutput{OutputHdrMaster{}}; }, "An SDR render gave an HDR master"},
      // HDR pixels without an HDR display are not an SDR render's.
      {highlights, [] { return RenderOutput{OutputHdrPixels{two_pixels()}}; },
       "An SDR render gave an HDR master"},
  };
  for (const Failure& f : failures) {
    auto r = apply_threshold_view(f.settings, f.make(), 1.0f);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, f.message);
  }
}

}  // namespace
}  // namespace trevanoke::engine

namespace trevanoke::engine {
namespace {

TEST(CropPixels, WholeImageKeepsItsBufferAndRectanglesCopyRows) {
  FloatRgbImage image{std::vector<RgbF>(12), 4, 3};
  for (std::size_t i = 0; i < 12; ++i) image.pixels[i] = {static_cast<float>(i), 0, 0};
  // Taken before the move: finding the same address afterwards shows that the whole-image crop
  // made no copy.
  const RgbF* buffer = image.pixels.data();
  FloatRgbImage whole = crop_pixels(std::move(image), {0, 0, 4, 3});
  EXPECT_EQ(whole.pixels.data(), buffer);

  // In an image 4 wide, the rectangle's first pixel is 1 × 4 + 1 = 5 and its last 2 × 4 + 2 = 10.
  const FloatRgbImage part = crop_pixels(std::move(whole), {1, 1, 2, 2});
  ASSERT_EQ(part.pixels.size(), 4u);
  EXPECT_EQ(part.pixels[0][0], 5.0f);
  EXPECT_EQ(part.pixels[3][0], 10.0f);
  // A rectangle past the image is cut at its edges, never read beyond them.
  FloatRgbImage again{std::vector<RgbF>(12, RgbF{1, 1, 1}), 4, 3};
  const FloatRgbImage cut = crop_pixels(std::move(again), {3, 2, 5, 5});
  EXPECT_EQ(cut.width, 1u);
  EXPECT_EQ(cut.height, 1u);
}

// Every rectangle's pixels equal a plain row-by-row read of the source, whether the rows move
// up within the image's buffer (half the image or more) or are copied out.
TEST(CropPixels, RowsMovedInPlaceOrCopiedMatchThePlainRead) {
  constexpr uint32_t kW = 9, kH = 7;
  struct Case {
    RenderRegion rect;
    bool in_place;
  };
  // Half of the 63 pixels is 31.5. The 7 × 5 part has 35 and reuses the buffer; the part cut to 6
  // × 5 has 30 and is copied out.
  const Case cases[] = {
      {{0, 0, 9, 6}, true},   // rows cut at the bottom only
      {{0, 1, 9, 6}, true},   // whole rows moved up
      {{1, 0, 8, 7}, true},   // every row shifted left by one
      {{2, 1, 7, 5}, true},   // a row's place overlaps its source
      {{3, 2, 9, 9}, false},  // past the edges: cut to 6 × 5, under half
      {{4, 3, 2, 2}, false},  // a small part
      {{0, 0, 1, 1}, false},
  };
  for (const Case& c : cases) {
    FloatRgbImage image{std::vector<RgbF>(kW * kH), kW, kH};
    for (std::size_t i = 0; i < image.pixels.size(); ++i) {
      image.pixels[i] = {static_cast<float>(i), static_cast<float>(i) + 0.5f, -1.0f};
    }
    // A full copy, because an in-place crop overwrites the pixels that the comparison reads. Each
    // pixel carries its own index, so one taken from a wrong row or column shows.
    const FloatRgbImage source = image;
    const RgbF* buffer = image.pixels.data();
    const FloatRgbImage cut = crop_pixels(std::move(image), c.rect);
    // The subtraction is unsigned, so a new case must keep left and top inside the image; past it
    // the difference wraps and the expected size is left uncut.
    const uint32_t w = std::min(c.rect.width, kW - c.rect.left);
    const uint32_t h = std::min(c.rect.height, kH - c.rect.top);
    SCOPED_TRACE(testing::Message() << c.rect.left << "," << c.rect.top << " " << w << "x" << h);
    ASSERT_EQ(cut.width, w);
    ASSERT_EQ(cut.height, h);
    ASSERT_EQ(cut.pixels.size(), std::size_t{w} * h);
    EXPECT_EQ(cut.pixels.data() == buffer, c.in_place);
    for (uint32_t y = 0; y < h; ++y) {
      for (uint32_t x = 0; x < w; ++x) {
        ASSERT_EQ(cut.pixels[std::size_t{y} * w + x],
                  source.pixels[(std::size_t{c.rect.top} + y) * kW + c.rect.left + x]);
      }
    }
  }
}

model::MaskGroup active_group(model::MaskShape shape) {
  model::MaskGroup g;
  model::MaskComponent c;
  c.shape = std::move(shape);
  g.components.push_back(std::move(c));
  // Exposure gives the group an effect without itself calling for the CPU, so whatever a test adds
  // is what changes the answer.
  g.adjust.exposure = 1.0f;
  return g;
}

TEST(MaskRouting, AutoMaskStrokesAndCpuOnlyMasks) {
  model::MaskShape::Brush brush;
  brush.strokes.emplace_back();
  std::vector<model::MaskGroup> masks{active_group(model::MaskShape{brush})};
  EXPECT_FALSE(has_auto_mask_strokes(masks));
  EXPECT_FALSE(masks_need_cpu(masks));
  // emplace puts a new brush in place of the old one, so the stroke added here is its only one and
  // is strokes[0] on the next line.
  masks[0].components[0].shape.value.emplace<model::MaskShape::Brush>().strokes.emplace_back();
  std::get<model::MaskShape::Brush>(masks[0].components[0].shape.value).strokes[0].auto_mask = true;
  EXPECT_TRUE(has_auto_mask_strokes(masks));
  masks[0].hidden = true;
  EXPECT_FALSE(has_auto_mask_strokes(masks));

  std::vector<model::MaskGroup> local{active_group(model::MaskShape{model::MaskShape::Linear{}})};
  EXPECT_FALSE(masks_need_cpu(local));
  local[0].adjust.noise = 0.2f;
  EXPECT_TRUE(masks_need_cpu(local));
  std::vector<model::MaskGroup> range{
      active_group(model::MaskShape{model::MaskShape::LuminanceRange{}})};
  // The luminance range calls for the CPU by its shape alone, with no noise set. An amount of 0
  // then takes the group out of account.
  EXPECT_TRUE(masks_need_cpu(range));
  range[0].amount = 0.0f;
  EXPECT_FALSE(masks_need_cpu(range));
}

TEST(PresentFitsDevice, EachLimit) {
  const GpuLimits limits{1u << 30, 1u << 30, 8192, 65535};
  // 4000 × 3000 pixels at 44 bytes are 528,000,000 bytes, under the 1,073,741,824 allowed; the
  // 6000 × 4100 below come to 1,082,400,000, just over.
  EXPECT_TRUE(present_fits_device(4000, 3000, 1000, 1800, 1200, false, limits));
  // 44 bytes a developed pixel must stay within 1 GiB.
  EXPECT_FALSE(present_fits_device(6000, 4100, 1000, 1800, 1200, false, limits));
  // A width of 9000 exceeds the limit of 8192. With the flag set in the next call, the same width
  // passes.
  EXPECT_FALSE(present_fits_device(4000, 3000, 1000, 9000, 1200, false, limits));
  EXPECT_TRUE(present_fits_device(4000, 3000, 1000, 9000, 1200, true, limits));
  GpuLimits few = limits;
  few.max_workgroups_per_dimension = 100;
  // At 16 pixels to a group, 1700 need 107 groups against the 100 allowed. 1600 need exactly 100,
  // so reaching the limit is still accepted.
  EXPECT_FALSE(present_fits_device(1700, 100, 10, 100, 100, false, few));
  EXPECT_TRUE(present_fits_device(1600, 100, 10, 100, 100, false, few));
  GpuLimits small = limits;
  small.max_buffer_size = 1000;
  // The two calls differ in the third argument alone, so that is what max_buffer_size restricts
  // here. The 25 pixels take 1100 bytes at 44 each and still pass, so the 44-byte rule is held
  // against another limit.
  EXPECT_FALSE(present_fits_device(5, 5, 300, 10, 10, false, small));
  EXPECT_TRUE(present_fits_device(5, 5, 200, 10, 10, false, small));
}

}  // namespace
}  // namespace trevanoke::engine

namespace trevanoke::engine {
namespace {

// Preview renders that hand out prepared outputs and record how they were asked.
struct Previews {
  std::function<RenderOutput()> shown;
  std::function<RenderOutput()> judged;
  std::vector<std::pair<bool, bool>> asked;
  auto render() {
    // The callable points back at this object, so the Previews must stay in place until the render
    // is done. A test that expects no judging render leaves judged null: calling it would throw
    // std::bad_function_call.
    return [this](bool display, bool judging) -> base::Result<RenderOutput> {
      asked.emplace_back(display, judging);
      return display ? shown() : judged();
    };
  }
};

FloatRgbImage srgb_frame() {
  return {{{0.5f, 0.5f, 0.5f}, {1.0f, 1.0f, 1.0f}}, 2, 1};
}
// Judged, this frame gives codes 2 and 1, where srgb_frame would give 0 and 1; the first code
// tells which of them was judged.
FloatRgbImage prophoto_frame() {
  return {{{0.0f, 0.0f, 0.0f}, {1.0f, 0.2f, 0.2f}}, 2, 1};
}

TEST(RenderDisplayFrame, JudgesTheProPhotoRenderOfAnSrgbFrame) {
  Previews p{[] { return RenderOutput{OutputPixels{srgb_frame()}}; },
             [] { return RenderOutput{OutputPixels{prophoto_frame()}}; }};
  auto frame = render_display_frame({}, p.render());
  ASSERT_TRUE(frame) << frame.error().message;
  // The shown render comes first, then one for judging alone. The pixels stay the first render's,
  // while the codes and the histogram come from the second.
  EXPECT_EQ(p.asked, (std::vector<std::pair<bool, bool>>{{true, false}, {false, true}}));
  EXPECT_EQ(frame->pixels.pixels[0], (RgbF{0.5f, 0.5f, 0.5f}));
  EXPECT_EQ(frame->judged.codes, (std::vector<uint8_t>{2, 1}));
  EXPECT_EQ((*frame->judged.histogram)[771], 1u);

  // Skipping the judgement renders once and carries an empty histogram.
  Previews once{[] { return RenderOutput{OutputPixels{srgb_frame()}}; }, nullptr};
  DisplayFrameSettings skip;
  skip.skip_judging = true;
  auto skipped = render_display_frame(skip, once.render());
  ASSERT_TRUE(skipped);
  EXPECT_EQ(once.asked.size(), 1u);
  EXPECT_TRUE(skipped->judged.codes.empty());
  // Had the white pixel been judged, red's level 255 would hold 1.
  EXPECT_EQ((*skipped->judged.histogram)[255], 0u);
}

TEST(RenderDisplayFrame, AThresholdRenderIsJudgedThenShownClipped) {
  Previews p{[] { return RenderOutput{OutputPixels{prophoto_frame()}}; }, nullptr};
  DisplayFrameSettings settings;
  settings.threshold.side = ClipSide::kHighlights;
  auto frame = render_display_frame(settings, p.render());
  ASSERT_TRUE(frame);
  // The one threshold render serves for both judging and showing, so judged can stay null. Its
  // second pixel has red alone above the cutoff and is shown as pure red.
  EXPECT_EQ(p.asked.size(), 1u);
  EXPECT_EQ(frame->judged.codes, (std::vector<uint8_t>{2, 1}));
  EXPECT_EQ(frame->pixels.pixels[1], (RgbF{1, 0, 0}));
}

TEST(RenderDisplayFrame, Failures) {
  struct Case {
    std::function<RenderOutput()> shown, judged;
    const char* message;
  };
  // The first two cases fail on the shown render, before judged is called; the others fail on the
  // judging render. Codes belong to pixels by position, so a 1 × 1 render can't judge a 2 × 1
  // frame. A histogram gives a different message in each role, which tells the two renders apart.
  const Case cases[] = {
      {[] { return RenderOutput{OutputHdrMaster{}}; }, nullptr, "An SDR render gave an HDR master"},
      {[] { return RenderOutput{OutputHistogram{}}; }, nullptr, "An SDR render gave a histogram"},
      {[] { return RenderOutput{OutputPixels{srgb_frame()}}; },
       [] {
         return RenderOutput{OutputPixels{FloatRgbImage{{{0, 0, 0}}, 1, 1}}};
       },
       "The photo's ProPhoto render has another size"},
      {[] { return RenderOutput{OutputPixels{srgb_frame()}}; },
       [] { return RenderOutput{OutputFrame{}}; }, "A render without a display gave a frame"},
      {[] { return RenderOutput{OutputPixels{srgb_frame()}}; },
       [] { return RenderOutput{OutputHistogram{}}; }, "A pixel render gave a histogram"},
  };
  for (const Case& c : cases) {
    Previews p{c.shown, c.judged};
    auto frame = render_display_frame({}, p.render());
    ASSERT_FALSE(frame) << c.message;
    EXPECT_EQ(frame.error().message, c.message);
  }
  // A GPU frame is returned as it is.
  Previews gpu{[] { return RenderOutput{OutputFrame{std::make_unique<PresentedFrame>()}}; },
               nullptr};
  // No judging render is asked for here either, as the null judged would throw.
  auto frame = render_display_frame({}, gpu.render());
  ASSERT_TRUE(frame);
  EXPECT_NE(frame->gpu_frame, nullptr);
}

}  // namespace
}  // namespace trevanoke::engine
