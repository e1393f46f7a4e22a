// View sizes, the GPU threshold, the CPU render of a small synthetic photo (orientation, crop,
// exposure) and the RGBA conversion.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <thread>
#include <vector>

#include "trevanoke/core/recipe_ops.h"
#include "trevanoke/core/render_photo.h"
#include "trevanoke/core/view_render.h"
#include "trevanoke/engine/geometry/render_geometry.h"

namespace trevanoke::core {
namespace {

// A rendered photo of w × h whose left half is dark and right half bright (linear working
// space, as opened rendered photos hold them).
std::shared_ptr<const DecodedPhoto> halves(uint32_t w, uint32_t h, bool rendered = true,
                                           uint32_t flip = 0) {
  auto developed = std::make_shared<decode::DevelopedPhoto>();
  developed->description.rendered = rendered;
  developed->description.orientation = flip;
  auto image = base::Image3F::create(w, h).value();
  for (std::size_t c = 0; c < 3; ++c)
    for (std::size_t y = 0; y < h; ++y)
      for (std::size_t x = 0; x < w; ++x) image.row(c, y)[x] = x < w / 2 ? 0.05f : 0.4f;
  developed->image.width = w;
  developed->image.height = h;
  developed->image.pixels = decode::PixelStore(std::move(image));
  auto d = std::make_shared<DecodedPhoto>();
  d->path = std::make_shared<const std::string>("synthetic");
  d->photo = std::move(developed);
  return d;
}

std::shared_ptr<const EngineContext> context() {
  static auto ctx = create_engine_context({}).value();
  return ctx;
}

float mean_of(const ViewFrame& f, uint32_t x0, uint32_t x1) {
  const auto& s = std::get<FloatRgbPixels>(f.pixels).samples;
  double sum = 0;
  for (uint32_t y = 0; y < f.height; ++y)
    for (uint32_t x = x0; x < x1; ++x) sum += s[(y * f.width + x) * 3 + 1];
  return static_cast<float>(sum / ((x1 - x0) * f.height));
}

TEST(ViewRender, OutputSizes) {
  EXPECT_FALSE(wants_gpu(1000, 667));
  EXPECT_FALSE(wants_gpu(1000, 1000));
  EXPECT_TRUE(wants_gpu(1001, 1000));

  auto photo = halves(60, 40);
  const model::Recipe recipe = model::default_recipe();
  struct Case {
    View view;
    std::pair<uint32_t, uint32_t> size;
  };
  const Case cases[] = {
      {ViewFull{}, {60, 40}},
      {ViewLongEdge{30}, {30, 20}},
      {ViewLongEdge{60}, {60, 40}},
      {ViewLongEdge{480}, {60, 40}},  // never enlarged
      {ViewLongEdge{1}, {1, 1}},      // at least 1 a side
      {ViewViewport{5, 5, 17, 9}, {17, 9}},
      {ViewViewport{0, 0, 5000, 3000}, {5000, 3000}},  // the viewport's own size
  };
  for (const Case& c : cases) {
    auto size = view_output_size(*photo, recipe, c.view);
    ASSERT_TRUE(size) << c.view.index();
    EXPECT_EQ(*size, c.size) << c.view.index();
  }
  auto zero = view_output_size(*photo, recipe, ViewLongEdge{0});
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().display(), kZeroLongEdge);
  EXPECT_EQ(zero.error().kind, ErrorKind::of(ErrorKind::kInvalid));
  // A raw photo turned a quarter (flip code 6) has its sides exchanged; the recipe's crop and
  // its own quarter turn count too.
  auto turned = halves(60, 40, false, 6);
  EXPECT_EQ(view_output_size(*turned, recipe, ViewFull{}).value(),
            (std::pair<uint32_t, uint32_t>{40, 60}));
  model::Recipe cropped = recipe;
  cropped.crop = {0.0f, 0.0f, 0.5f, 1.0f};
  EXPECT_EQ(view_output_size(*photo, cropped, ViewFull{}).value(),
            (std::pair<uint32_t, uint32_t>{30, 40}));
  model::Recipe rotated = recipe;
  rotated.rotation = 1;
  EXPECT_EQ(view_output_size(*photo, rotated, ViewFull{}).value(),
            (std::pair<uint32_t, uint32_t>{40, 60}));
}

// The long side a decode needs for a frame: a raw of 2400 x 1600 whose default crop has the
// Blackmagic Pocket 4K's shape (1024 x 540), and the whole sensor with a user crop, with a
// straighten, and turned a quarter. Developed reduced to that long side, the frame has the long
// edge asked for (and 2 % less would not give it); a frame with fewer pixels than asked for
// is decoded whole, and a long edge of 0 stays 0.
TEST(ViewRender, ADecodeAtTheLongSideForTheFrameGivesItTheLongEdge) {
  const auto frame_at = [](const OpenedPhoto& photo, const model::Recipe& recipe, double side) {
    const decode::Size2 whole = photo.info.image_size;
    const double scale = side / std::max(whole.width, whole.height);
    const std::array<uint32_t, 2> pixels{static_cast<uint32_t>(std::ceil(whole.width * scale)),
                                         static_cast<uint32_t>(std::ceil(whole.height * scale))};
    auto size = engine::output_size_for_view(render_facts_of(photo.info, pixels), recipe, 0,
                                             facade_profile_services());
    EXPECT_TRUE(size);
    return size ? std::max((*size)[0], (*size)[1]) : 0u;
  };
  struct Case {
    const char* name;
    bool default_crop;
    std::array<float, 4> crop;
    float straighten;
    uint32_t flip;
    uint32_t long_edge;
  };
  const Case cases[] = {
      {"default crop", true, {0, 0, 1, 1}, 0, 0, 512},
      {"user crop", false, {0.3f, 0.3f, 0.75f, 0.75f}, 0, 0, 420},
      {"straightened crop", false, {0.4f, 0.4f, 0.6f, 0.6f}, 8, 0, 300},
      {"default crop straightened, turned", true, {0.1f, 0.2f, 0.9f, 0.8f}, -5, 6, 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenedPhoto photo;
    photo.info.image_size = {2400, 1600};
    photo.info.orientation = c.flip;
    if (c.default_crop) photo.info.default_crop = {1024, 540, 688, 530};
    model::Recipe recipe = model::default_recipe();
    recipe.crop = c.crop;
    recipe.straighten = c.straighten;
    const uint32_t side = decode_long_side_for_frame(photo, recipe, c.long_edge);
    EXPECT_LT(side, 2400u);
    EXPECT_GE(frame_at(photo, recipe, side), c.long_edge);
    EXPECT_LT(frame_at(photo, recipe, side * 0.98), c.long_edge);
    EXPECT_EQ(decode_long_side_for_frame(photo, recipe, 1100), 2400u);
    EXPECT_EQ(decode_long_side_for_frame(photo, recipe, 0), 0u);
  }
}

// The part of a raw's image a decode develops alone: its default crop (placed, or centred where
// the file does not place it), while nothing the recipe applies reads the sensor beyond it; a
// rendered photo and a lens correction, a lens vignette, lateral colour, a perspective or a
// manual distortion keep the image whole.
TEST(ViewRender, AFrameAreaIsTheDefaultCropWhileNothingReadsBeyondIt) {
  OpenedPhoto photo;
  photo.info.image_size = {2400, 1600};
  photo.info.default_crop = {1024, 540, 688, 530};
  const model::Recipe plain = model::default_recipe();
  EXPECT_EQ(frame_area(photo, plain), (raw::Rect{688, 530, 1024, 540}));
  photo.info.default_crop = {1024, 540, 0xFFFF, 0xFFFF};
  EXPECT_EQ(frame_area(photo, plain), (raw::Rect{688, 530, 1024, 540}));
  const auto with = [&](auto change) {
    model::Recipe r = plain;
    change(r);
    return frame_area(photo, r);
  };
  EXPECT_TRUE(with([](model::Recipe& r) { r.crop = {0.1f, 0.1f, 0.5f, 0.5f}; }));
  EXPECT_FALSE(with([](model::Recipe& r) { r.lens_ca = true; }));
  EXPECT_FALSE(with([](model::Recipe& r) { r.effects.lens_vignette = 0.3f; }));
  EXPECT_FALSE(with([](model::Recipe& r) { r.lens_manual_distortion = 10; }));
  EXPECT_FALSE(with([](model::Recipe& r) { r.transform.vertical = 0.2f; }));
  EXPECT_FALSE(with([](model::Recipe& r) { r.upright.mode = model::UprightMode::kAuto; }));
  photo.info.rendered = true;
  EXPECT_FALSE(frame_area(photo, plain));
}

TEST(ViewRender, RecipeIsCheckedBeforeTheView) {
  auto photo = halves(60, 40);
  model::Recipe bad = model::default_recipe();
  bad.straighten = 90.0f;
  auto r = render_view(*context(), *photo, bad, ViewLongEdge{0});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().display(), kZeroLongEdge);
  EXPECT_EQ(r.error().kind, ErrorKind::of(ErrorKind::kInvalid));
  auto z = render_view(*context(), *photo, model::default_recipe(), ViewLongEdge{0});
  ASSERT_FALSE(z);
  EXPECT_EQ(z.error().display(), kZeroLongEdge);
}

TEST(ViewRender, RendersTheViewWithCropAndExposure) {
  auto photo = halves(60, 40);
  model::Recipe recipe = model::default_recipe();
  auto frame = render_view(*context(), *photo, recipe, ViewLongEdge{30});
  ASSERT_TRUE(frame) << frame.error().alternate();
  EXPECT_EQ(frame->width, 30u);
  EXPECT_EQ(frame->height, 20u);
  EXPECT_FALSE(frame->gpu_used);
  const float dark = mean_of(*frame, 0, 15), bright = mean_of(*frame, 15, 30);
  EXPECT_LT(dark, bright);

  // A brighter exposure lifts both halves.
  recipe.exposure = 1.0f;
  auto lifted = render_view(*context(), *photo, recipe, ViewLongEdge{30});
  ASSERT_TRUE(lifted);
  EXPECT_GT(mean_of(*lifted, 0, 15), dark + 0.02f);

  // The right half alone through the crop, as bright as the bright half's inside (away from
  // the sharpening's halo at the edge).
  model::Recipe cropped = model::default_recipe();
  cropped.crop = {0.5f, 0.0f, 1.0f, 1.0f};
  auto half = render_view(*context(), *photo, cropped, ViewFull{});
  ASSERT_TRUE(half);
  EXPECT_EQ(half->width, 30u);
  EXPECT_NEAR(mean_of(*half, 0, 30), mean_of(*frame, 18, 30), 1e-3f);
}

// Driver failures keep their kind: a cancelled render is Cancelled, a viewport leaving the
// output is the driver's own refusal, a decode without pixels an error (never a crash).
TEST(ViewRender, DriverFailuresComeBackAsFacadeErrors) {
  auto photo = halves(60, 40);
  const model::Recipe recipe = model::default_recipe();
  const base::CancelFlag cancel;
  cancel.cancel();
  auto cancelled = render_view(*context(), *photo, recipe, ViewLongEdge{30}, &cancel);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind, ErrorKind::of(ErrorKind::kCancelled));
  EXPECT_EQ(cancelled.error().display(), "Render superseded");

  // Regions leaving the output are refused before anything of their size is made.
  for (const ViewViewport& port :
       {ViewViewport{50, 30, 20, 20}, ViewViewport{0, 0, 0, 10},
        ViewViewport{0, 0, 100'000, 100'000}, ViewViewport{4'294'967'295u, 0, 2, 2}}) {
    auto outside = render_view(*context(), *photo, recipe, port);
    ASSERT_FALSE(outside) << port.x << " " << port.width;
    EXPECT_EQ(outside.error().kind, ErrorKind::of(ErrorKind::kInvalid))
        << outside.error().alternate();
  }

  DecodedPhoto empty;
  auto none = render_view(*context(), empty, recipe, ViewFull{});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(), "The photo has no pixels");
}

// A render that asks for the GPU still renders (on the CPU: this build has no device), with the
// GPU turned off as well; neither says the GPU was used.
TEST(ViewRender, LargeRendersFallBackToTheCpu) {
  auto photo = halves(1200, 900);
  for (const bool off : {false, true}) {
    EngineOptions options;
    if (off) options.gpu = GpuOff{};
    auto ctx = create_engine_context(std::move(options)).value();
    auto frame = render_view(*ctx, *photo, model::default_recipe(), ViewFull{});
    ASSERT_TRUE(frame) << frame.error().alternate();
    EXPECT_EQ(frame->width, 1200u);
    EXPECT_FALSE(frame->gpu_used);
    EXPECT_TRUE(std::holds_alternative<FloatRgbPixels>(frame->pixels));
    EXPECT_EQ(facade_gpu_device(*ctx).has_device, false);
  }
}

// Renders of one decode at once each have their own workspace: every one comes out as the
// render made alone.
TEST(ViewRender, ConcurrentRendersOfOnePhotoAgree) {
  auto photo = halves(240, 160);
  model::Recipe recipe = model::default_recipe();
  recipe.effects.clarity = 0.5f;
  const auto alone = render_view(*context(), *photo, recipe, ViewLongEdge{100});
  ASSERT_TRUE(alone) << alone.error().alternate();
  std::vector<std::optional<Result<ViewFrame>>> results(4);
  {
    std::vector<std::jthread> threads;
    for (auto& r : results)
      threads.emplace_back([&] { r = render_view(*context(), *photo, recipe, ViewLongEdge{100}); });
  }
  for (const auto& r : results) {
    ASSERT_TRUE(r && *r) << (r && !*r ? (*r).error().alternate() : "");
    EXPECT_EQ(std::get<FloatRgbPixels>((**r).pixels).samples,
              std::get<FloatRgbPixels>(alone->pixels).samples);
  }
}

// A kept workspace's renders write into the buffers of its last render when it had the same size
// (the develop's, the planar copy's and the output's), and every frame is the one a workspace of
// its own renders, sizes changing as between a drag's frames and the full preview.
TEST(ViewRender, AKeptWorkspaceRendersIntoItsLastBuffers) {
  auto photo = halves(240, 160);
  RenderWorkspace workspace;
  const engine::KeptBuffers& kept = workspace.renderer.stages.stages.buffers;
  // The buffers a render handed back.
  using Kept = std::array<const void*, 3>;
  const auto kept_now = [&] {
    return Kept{kept.stage.data(), kept.planar.empty() ? nullptr : kept.planar.row(0, 0),
                kept.output.data()};
  };
  Kept before{};
  const uint32_t edges[] = {100, 100, 60, 60, 60, 100, 100};
  for (std::size_t turn = 0; turn < std::size(edges); ++turn) {
    model::Recipe recipe = model::default_recipe();
    recipe.exposure = 0.1f * static_cast<float>(turn);
    recipe.sharpening = 0.6f;
    auto frame = render_view_frame(workspace, *photo, recipe, ViewLongEdge{edges[turn]});
    ASSERT_TRUE(frame) << frame.error().alternate();
    const auto alone = render_view(*context(), *photo, recipe, ViewLongEdge{edges[turn]});
    ASSERT_TRUE(alone) << alone.error().alternate();
    EXPECT_EQ(std::get<FloatRgbPixels>(frame->pixels).samples,
              std::get<FloatRgbPixels>(alone->pixels).samples)
        << turn;
    const Kept now = kept_now();
    for (const void* p : now) ASSERT_NE(p, nullptr) << turn;
    if (turn > 0 && edges[turn] == edges[turn - 1]) {
      EXPECT_EQ(now, before) << turn;
    }
    before = now;
    keep_frame_samples(workspace, std::move(frame->pixels));
  }
}

TEST(ViewRender, ToRgba8) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  auto bytes = to_rgba8(FloatRgbPixels{{-0.1f, 0.5f, 1.7f, nan, 0.001f, 0.998f}});
  EXPECT_EQ(bytes, (std::vector<uint8_t>{0, 128, 255, 255, 0, 0, 254, 255}));
  EXPECT_TRUE(to_rgba8(FloatRgbPixels{}).empty());
  EXPECT_EQ(to_rgba8(Rgba8Pixels{{1, 2, 3, 4}}), (std::vector<uint8_t>{1, 2, 3, 4}));
  // More than one chunk of 4096 pixels keeps every pixel in its place.
  FloatRgbPixels many;
  for (int i = 0; i < 5000; ++i)
    many.samples.insert(many.samples.end(), {i % 2 ? 1.0f : 0.0f, 0, 0});
  auto out = to_rgba8(many);
  ASSERT_EQ(out.size(), 20000u);
  EXPECT_EQ(out[4 * 4999], 255);
  EXPECT_EQ(out[4 * 4998], 0);
}

TEST(ViewRender, ToRgb8IsToRgba8WithoutAlpha) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(to_rgb8(FloatRgbPixels{{-0.1f, 0.5f, 1.7f, nan, 0.001f, 0.998f}}),
            (std::vector<uint8_t>{0, 128, 255, 0, 0, 254}));
  EXPECT_EQ(to_rgb8(Rgba8Pixels{{1, 2, 3, 4, 5, 6, 7, 8}}),
            (std::vector<uint8_t>{1, 2, 3, 5, 6, 7}));
  EXPECT_TRUE(to_rgb8(FloatRgbPixels{}).empty());
  // Several tasks' pieces: every pixel in its place.
  FloatRgbPixels many;
  for (int i = 0; i < 200'000; ++i) {
    many.samples.insert(many.samples.end(), {static_cast<float>(i % 256) / 255.0f, 0.5f, 1.0f});
  }
  const std::vector<uint8_t> rgba = to_rgba8(many), rgb = to_rgb8(many);
  ASSERT_EQ(rgb.size(), 600'000u);
  for (std::size_t i = 0; i < 200'000; ++i) {
    ASSERT_EQ(0, std::memcmp(&rgb[3 * i], &rgba[4 * i], 3)) << i;
  }
  // Into a buffer of stale bytes: one of the frame's size is written in place, one of another
  // size is sized first; the bytes are the same either way.
  std::vector<uint8_t> stale(600'000, 7);
  const uint8_t* at = stale.data();
  const std::vector<uint8_t> in_place = to_rgb8(many, std::move(stale));
  EXPECT_EQ(in_place.data(), at);
  EXPECT_EQ(in_place, rgb);
  EXPECT_EQ(to_rgb8(many, std::vector<uint8_t>(5, 7)), rgb);
  EXPECT_EQ(to_rgb8(Rgba8Pixels{{1, 2, 3, 4, 5, 6, 7, 8}}, std::vector<uint8_t>(9, 7)),
            (std::vector<uint8_t>{1, 2, 3, 5, 6, 7}));
}

// The RGB conversion takes eight samples at a time: every sample of the edge cases, at every
// position of a run of eight and in the tail after the last whole run, gets the byte of the
// per-sample rule that the RGBA conversion applies.
TEST(ViewRender, ToRgb8OfEdgeCasesInEveryLane) {
  const float inf = std::numeric_limits<float>::infinity();
  const float cases[] = {std::numeric_limits<float>::quiet_NaN(),
                         -std::numeric_limits<float>::quiet_NaN(),
                         inf,
                         -inf,
                         -0.0f,
                         0.0f,
                         std::numeric_limits<float>::denorm_min(),
                         0.5f / 255.0f,
                         std::nextafter(0.5f / 255.0f, 0.0f),
                         std::nextafter(0.5f / 255.0f, 1.0f),
                         127.5f / 255.0f,
                         std::nextafter(127.5f / 255.0f, 0.0f),
                         254.5f / 255.0f,
                         std::nextafter(1.0f, 0.0f),
                         1.0f,
                         std::nextafter(1.0f, 2.0f),
                         1e30f,
                         -1e-30f,
                         0.25f};
  static_assert(std::size(cases) == 19);
  // Nine rounds of the 19 cases: the first eight put each case in each of the eight lanes once
  // (19 is odd), the ninth ends in a tail of three samples.
  FloatRgbPixels samples;
  for (std::size_t i = 0; i < 9 * 19; ++i) samples.samples.push_back(cases[i % 19]);
  const std::vector<uint8_t> rgba = to_rgba8(samples), rgb = to_rgb8(samples);
  ASSERT_EQ(rgb.size(), 9u * 19);
  for (std::size_t i = 0; i < rgb.size(); ++i) {
    EXPECT_EQ(rgb[i], rgba[i / 3 * 4 + i % 3]) << "sample " << i << " = " << samples.samples[i];
  }
}

}  // namespace
}  // namespace trevanoke::core
