// Whole HDR previews of the Canon raw of rawtran-doc (reduced to 600 pixels) through the render
// driver on Mesa's lavapipe, against the CPU render driver's: the HDR master read back for the
// CPU view, the threshold views (clipped highlights with and without Visualize HDR, crushed
// shadows) and the window frame; the SDR threshold view of a mate-backgrounds JPEG and of the
// raw; a lost device and a memory-limited one give the CPU's result to the bit, and a cancelled
// render is superseded with the GPU left on.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "trevanoke/decode/photo_open.h"
#include "trevanoke/engine/gpu/present_hdr.h"
#include "trevanoke/engine/gpu/tests/gpu_test_device.h"
#include "trevanoke/engine/pixel/photo_reduction.h"
#include "trevanoke/engine/render/clip_judging.h"
#include "trevanoke/engine/render/preview_renderer.h"
#include "trevanoke/engine/render/preview_steps.h"
#include "trevanoke/engine/render/tests/raw_render_photo.h"
#include "trevanoke/engine/render/vulkan_preview_device.h"
#include "trevanoke/model/default_tone_curve.h"
#include "trevanoke/model/tests/fake_profile_services.h"

namespace trevanoke::engine {
namespace {

constexpr const char* kRaw = "/usr/share/doc/rawtran/IMG_5952.CR2";
constexpr const char* kJpeg = "/usr/share/backgrounds/mate/nature/Garden.jpg";
constexpr std::uint32_t kLongEdge = 600;

// The photo with its pixels reduced to kLongEdge, at full size as the render driver reads it.
RenderPhoto reduced(RenderPhoto photo, const base::Image3F& pixels) {
  base::Image3F small = reduce_camera_image(pixels.view(), kLongEdge).value();
  const auto w = static_cast<std::uint32_t>(small.width());
  const auto h = static_cast<std::uint32_t>(small.height());
  auto tone = std::make_shared<TonePhoto>(*photo.tone);
  tone->pixels = std::make_shared<const base::Image3F>(std::move(small));
  tone->crop = DefaultCropFacts{w, h, w, h, 0, 0, 0, 0};
  tone->developed_width = w;
  tone->developed_height = h;
  photo.tone = tone;
  auto facts = std::make_shared<model::PhotoDetails>();
  facts->full_size = {w, h};
  facts->crop_size = {w, h};
  facts->image_size = {w, h};
  facts->rendered = tone->rendered;
  photo.facts = facts;
  return photo;
}

const RenderPhoto* raw_photo() {
  static const std::optional<RenderPhoto> photo = []() -> std::optional<RenderPhoto> {
    if (!std::filesystem::exists(kRaw)) return std::nullopt;
    auto full = testing::raw_render_photo(kRaw, false);
    if (!full) return std::nullopt;
    return reduced(*full, *full->tone->pixels);
  }();
  return photo ? &*photo : nullptr;
}

const RenderPhoto* jpeg_photo() {
  static const std::optional<RenderPhoto> photo = []() -> std::optional<RenderPhoto> {
    if (!std::filesystem::exists(kJpeg)) return std::nullopt;
    auto opened = decode::open_photo_file(kJpeg, decode::PhotoOpenServices{}, nullptr);
    if (!opened) return std::nullopt;
    const auto& developed = std::get<decode::DevelopedPhoto>(opened->photo);
    const base::ImageView3<const float> view = developed.image.pixels.base_view();
    auto pixels = base::Image3F::create(view.width(), view.height()).value();
    for (std::size_t c = 0; c < 3; ++c)
      base::copy_samples<float>(view.plane(c), pixels.view().plane(c));
    RenderPhoto p;
    auto tone = std::make_shared<TonePhoto>();
    tone->rendered = true;
    p.tone = tone;
    return reduced(p, pixels);
  }();
  return photo ? &*photo : nullptr;
}

struct Engine {
  model::testing::FakeProfileServices profiles;
  model::AssetStore assets;
  RenderServices services{profiles, assets};
  PreviewSteps steps = engine_preview_steps(services, &services);
};

// A recipe with the default tone curve as its camera profile.
model::Recipe tone_curve_recipe() {
  model::Recipe r = model::default_recipe();
  auto profile = std::make_shared<model::CameraProfile>(model::testing::named_profile("Tone"));
  profile->tone = model::default_tone_curve();
  r.profile = profile;
  return r;
}

// An HDR edit whose highlights pass white and reach the HDR limit.
model::Recipe hdr_recipe() {
  model::Recipe r = tone_curve_recipe();
  r.hdr.enabled = true;
  r.hdr.limit = 2.0f;
  r.exposure = 1.6f;
  r.contrast = 0.1f;
  r.sharpening = 0.5f;
  return r;
}

// The renderer's view settings of a threshold view: the side, the HDR display mode (bit 0
// Visualize HDR; none for an SDR display) and the display headroom.
struct ViewSettings {
  std::optional<ClipSide> side;
  std::optional<std::uint8_t> hdr_display;
  float headroom = 2.0f;
};

const std::byte kDisplay{};

base::Result<RenderOutput> render(PreviewRenderer& renderer, const RenderPhoto& photo,
                                  const model::Recipe& recipe, const ViewSettings& view,
                                  bool with_display, bool hdr, const Engine& engine,
                                  const base::CancelFlag* cancel = nullptr,
                                  const PreviewView& shown = {}) {
  renderer.threshold_side = view.side;
  renderer.hdr_display = view.hdr_display;
  renderer.headroom = view.headroom;
  renderer.skip_judging = true;
  return render_preview(renderer, photo, recipe, shown, cancel, with_display ? &kDisplay : nullptr,
                        hdr, std::exp2(recipe.hdr.limit), engine.steps);
}

PreviewRenderer device_renderer(const gpu::Device& device) {
  return PreviewRenderer(make_vulkan_preview_device(device));
}

#define REQUIRE_DEVICE(name)                    \
  auto name = gpu::testing::open_test_device(); \
  if (!name) GTEST_SKIP() << "no Vulkan device on this machine: " << name.error().message

// The HDR edit of the raw, a device and the CPU render driver's master of the edit.
#define HDR_CASE()                                                      \
  const RenderPhoto* photo = raw_photo();                               \
  if (photo == nullptr) GTEST_SKIP() << "rawtran-doc is not installed"; \
  REQUIRE_DEVICE(device);                                               \
  const Engine engine;                                                  \
  const model::Recipe recipe = hdr_recipe();                            \
  const FloatRgbImage cpu = cpu_master(*photo, recipe, engine);         \
  ASSERT_GT(cpu.width, 0u)

const FloatRgbImage& hdr_pixels(const base::Result<RenderOutput>& out) {
  static const FloatRgbImage kNone;
  EXPECT_TRUE(out) << (out ? "" : out.error().message);
  if (!out) return kNone;
  const auto* pixels = std::get_if<OutputHdrPixels>(&*out);
  EXPECT_NE(pixels, nullptr) << "output kind " << out->index();
  return pixels != nullptr ? pixels->image : kNone;
}

// The CPU render driver's master of the photo: a renderer without a GPU renders it on the CPU.
FloatRgbImage cpu_master(const RenderPhoto& photo, const model::Recipe& recipe,
                         const Engine& engine) {
  PreviewRenderer cpu;
  const ViewSettings view{ClipSide::kHighlights, std::uint8_t{0}, 2.0f};
  return hdr_pixels(render(cpu, photo, recipe, view, false, false, engine));
}

// Floats within 1e-4 relative, or 5e-5 absolute near black; NaN (no photo) at the same pixels.
void expect_floats_match(const FloatRgbImage& gpu, const FloatRgbImage& cpu, const char* what) {
  ASSERT_EQ(gpu.width, cpu.width);
  ASSERT_EQ(gpu.height, cpu.height);
  double worst = 0, worst_at = 0, top = 0;
  std::size_t off = 0, nan_mismatch = 0;
  for (std::size_t i = 0; i < cpu.pixels.size(); ++i) {
    for (int c = 0; c < 3; ++c) {
      const float a = gpu.pixels[i][c], b = cpu.pixels[i][c];
      if (std::isnan(a) || std::isnan(b)) {
        nan_mismatch += std::isnan(a) != std::isnan(b);
        continue;
      }
      top = std::max(top, double{b});
      const double e = std::abs(double{a} - b);
      const double rel = e / std::max(std::abs(double{b}), 0.5);
      if (rel > worst) {
        worst = rel;
        worst_at = b;
      }
      off += e > std::max(1e-4 * std::abs(b), 5e-5);
    }
  }
  std::printf("%s: worst %.2g relative (at %.4g), %zu values off, brightest %.3g\n", what, worst,
              worst_at, off, top);
  EXPECT_EQ(nan_mismatch, 0u) << what;
  EXPECT_EQ(off, 0u) << what;
  EXPECT_GT(top, 1.0) << what << ": the edit must pass white";
}

// A view as the app encodes it: 8-bit codes of RGB.
std::vector<std::uint8_t> codes_of(const FloatRgbImage& image) {
  std::vector<std::uint8_t> out;
  out.reserve(image.pixels.size() * 3);
  for (const RgbF& p : image.pixels) {
    for (float v : p) {
      const float c = std::isnan(v) ? 0.0f : std::clamp(v, 0.0f, 1.0f);
      out.push_back(static_cast<std::uint8_t>(c * 255.0f + 0.5f));
    }
  }
  return out;
}

// The frame read back from the device, as RGB codes.
std::vector<std::uint8_t> frame_codes(const base::Result<RenderOutput>& out) {
  EXPECT_TRUE(out) << (out ? "" : out.error().message);
  if (!out) return {};
  const auto* frame = std::get_if<OutputFrame>(&*out);
  EXPECT_NE(frame, nullptr) << "output kind " << out->index();
  if (frame == nullptr || frame->frame->readback == nullptr) return {};
  const std::vector<std::uint8_t>& rgba = frame->frame->readback->samples;
  std::vector<std::uint8_t> rgb;
  for (std::size_t i = 0; i + 3 < rgba.size(); i += 4)
    rgb.insert(rgb.end(), &rgba[i], &rgba[i + 3]);
  return rgb;
}

// Two views pixel by pixel: how many pixels differ, and how many each marks (any channel not 0
// for highlights, any channel 0 for shadows).
void expect_views_match(const std::vector<std::uint8_t>& gpu, const std::vector<std::uint8_t>& cpu,
                        ClipSide side, const char* what) {
  ASSERT_EQ(gpu.size(), cpu.size()) << what;
  std::size_t differ = 0, marked_gpu = 0, marked_cpu = 0;
  int worst = 0;
  const auto marked = [&](const std::vector<std::uint8_t>& v, std::size_t i) {
    const bool any = v[i] != 0 || v[i + 1] != 0 || v[i + 2] != 0;
    const bool none = v[i] == 0 || v[i + 1] == 0 || v[i + 2] == 0;
    return side == ClipSide::kHighlights ? any : none;
  };
  for (std::size_t i = 0; i < cpu.size(); i += 3) {
    bool d = false;
    for (int c = 0; c < 3; ++c) {
      const int e = std::abs(int{gpu[i + c]} - int{cpu[i + c]});
      worst = std::max(worst, e);
      d |= e > 1;
    }
    differ += d;
    marked_gpu += marked(gpu, i);
    marked_cpu += marked(cpu, i);
  }
  const std::size_t pixels = cpu.size() / 3;
  std::printf(
      "%s: %zu of %zu pixels differ (worst %d codes); marked %zu on the device, %zu on "
      "the CPU\n",
      what, differ, pixels, worst, marked_gpu, marked_cpu);
  EXPECT_GT(marked_cpu, 0u) << what << ": the view must mark something";
  EXPECT_LT(marked_cpu, pixels) << what;
  EXPECT_LE(static_cast<double>(differ), 1e-3 * static_cast<double>(pixels)) << what;
  const double moved = std::abs(static_cast<double>(marked_gpu) - static_cast<double>(marked_cpu));
  EXPECT_LE(moved, 1e-3 * static_cast<double>(pixels)) << what;
}

// The HDR master read back for the CPU view and the threshold frames presented on the device,
// against the CPU render driver's master and its threshold views of it.
TEST(GpuHdrPreview, TheMasterAndThresholdViewsMatchTheCpuRenderDriver) {
  HDR_CASE();

  // The master, read back from the device (present mode 0: no display).
  PreviewRenderer renderer = device_renderer(*device);
  const ViewSettings master_view{ClipSide::kHighlights, std::uint8_t{0}, 2.0f};
  const FloatRgbImage gpu =
      hdr_pixels(render(renderer, *photo, recipe, master_view, false, false, engine));
  EXPECT_TRUE(renderer.gpu.context.gpu_used) << renderer.gpu.context.last_error;
  expect_floats_match(gpu, cpu, "HDR master through the render driver");

  // A region of the view, on both sides.
  const PreviewView region{0, RenderRegion{120, 90, 320, 200}};
  PreviewRenderer cpu_renderer;
  const FloatRgbImage cpu_region = hdr_pixels(
      render(cpu_renderer, *photo, recipe, master_view, false, false, engine, nullptr, region));
  const FloatRgbImage gpu_region = hdr_pixels(
      render(renderer, *photo, recipe, master_view, false, false, engine, nullptr, region));
  EXPECT_TRUE(renderer.gpu.context.gpu_used) << renderer.gpu.context.last_error;
  expect_floats_match(gpu_region, cpu_region, "HDR master of a region");

  // The threshold views presented on the device for a display (present mode 1).
  const float peak = std::exp2(recipe.hdr.limit);
  struct Case {
    const char* what;
    ViewSettings view;
  };
  const Case cases[] = {
      {"HDR highlights view", {ClipSide::kHighlights, std::uint8_t{0}, 2.0f}},
      {"HDR highlights view, Visualize HDR", {ClipSide::kHighlights, std::uint8_t{1}, 2.0f}},
      {"HDR highlights view at headroom 3.5", {ClipSide::kHighlights, std::uint8_t{0}, 3.5f}},
      {"HDR shadows view", {ClipSide::kShadows, std::uint8_t{0}, 2.0f}},
  };
  for (const Case& c : cases) {
    auto shown = render(renderer, *photo, recipe, c.view, true, false, engine);
    EXPECT_TRUE(renderer.gpu.context.gpu_used) << c.what << renderer.gpu.context.last_error;
    FloatRgbImage expected = cpu;
    const ThresholdSettings settings{c.view.side, c.view.hdr_display, c.view.headroom};
    auto view = apply_threshold_view(settings, OutputHdrPixels{std::move(expected)}, peak);
    ASSERT_TRUE(view);
    expect_views_match(frame_codes(shown), codes_of(*view), *c.view.side, c.what);
  }
  EXPECT_TRUE(renderer.gpu.on());
}

float srgb_encode(float v) {
  return v <= 0.0031308f ? v * 12.92f : 1.055f * std::pow(v, 1.0f / 2.4f) - 0.055f;
}
float roll_off(float v, float peak) {
  const float knee = 0.97f * peak;
  if (!(v > knee)) return v;
  const float room = peak - knee;
  return peak - room * std::exp(-(v - knee) / room);
}

// The window frame (present mode 2) of an HDR preview: the CPU master in extended sRGB held to
// the display headroom, within half-float precision; the frame's texels ride in the result.
TEST(GpuHdrPreview, TheWindowFrameIsTheMasterInExtendedSrgb) {
  HDR_CASE();
  PreviewRenderer renderer = device_renderer(*device);
  const float headroom = 2.5f;
  auto shown = render(renderer, *photo, recipe, ViewSettings{std::nullopt, std::nullopt, headroom},
                      true, true, engine);
  ASSERT_TRUE(shown) << shown.error().message;
  const auto* master = std::get_if<OutputHdrMaster>(&*shown);
  ASSERT_NE(master, nullptr) << "output kind " << shown->index();
  EXPECT_TRUE(renderer.gpu.context.gpu_used);
  const auto& presented = *static_cast<const HdrPresentation*>(master->master->frame.get());
  const HdrWindowFrame& frame = std::get<HdrWindowFrame>(presented);
  ASSERT_EQ(frame.width, cpu.width);
  ASSERT_EQ(frame.height, cpu.height);
  ASSERT_EQ(frame.readback.size(), cpu.pixels.size() * 4);
  constexpr float m[9] = {2.0343993f,    -0.7274499f,   -0.3067906f,  -0.22880775f, 1.2317016f,
                          -0.002916783f, -0.008567696f, -0.15324983f, 1.1615777f};
  double worst = 0;
  std::size_t off = 0, above_white = 0;
  for (std::size_t i = 0; i < cpu.pixels.size(); ++i) {
    const RgbF& c = cpu.pixels[i];
    if (std::isnan(c[0])) continue;
    for (int k = 0; k < 3; ++k) {
      const float s = m[3 * k] * c[0] + m[3 * k + 1] * c[1] + m[3 * k + 2] * c[2];
      const float expected = std::copysign(srgb_encode(roll_off(std::abs(s), headroom)), s);
      const float got = frame.readback[4 * i + k];
      const double e = std::abs(double{got} - expected);
      worst = std::max(worst, e / std::max(1.0, std::abs(double{expected})));
      off += e > 2e-3 * std::max(1.0f, std::abs(expected)) + 1e-4;
      above_white += got > 1.0f;
    }
    EXPECT_EQ(frame.readback[4 * i + 3], 1.0f);
  }
  std::printf("HDR window frame: worst %.2g, %zu channels off, %zu above white\n", worst, off,
              above_white);
  EXPECT_EQ(off, 0u);
  EXPECT_GT(above_white, 0u);
}

// The SDR threshold views presented on the device against the CPU render driver's, on the JPEG
// and on the raw.
TEST(GpuHdrPreview, TheSdrThresholdViewMatchesTheCpuRenderDriver) {
  REQUIRE_DEVICE(device);
  const Engine engine;
  int tried = 0;
  for (const RenderPhoto* photo : {jpeg_photo(), raw_photo()}) {
    if (photo == nullptr) continue;
    ++tried;
    model::Recipe recipe = tone_curve_recipe();
    recipe.exposure = photo->tone->rendered ? 0.8f : 2.2f;
    recipe.shadows = -0.6f;
    recipe.blacks = -0.3f;
    recipe.sharpening = 0.4f;
    PreviewRenderer renderer = device_renderer(*device);
    for (const ClipSide side : {ClipSide::kHighlights, ClipSide::kShadows}) {
      const ViewSettings view{side, std::nullopt, 0.0f};
      PreviewRenderer cpu;
      auto on_cpu = render(cpu, *photo, recipe, view, false, false, engine);
      ASSERT_TRUE(on_cpu) << on_cpu.error().message;
      auto expected = apply_threshold_view({side, std::nullopt, 1.0f}, std::move(*on_cpu), 1.0f);
      ASSERT_TRUE(expected);
      auto shown = render(renderer, *photo, recipe, view, true, false, engine);
      EXPECT_TRUE(renderer.gpu.context.gpu_used) << renderer.gpu.context.last_error;
      const std::string what = std::string(photo->tone->rendered ? "JPEG" : "raw") + " SDR " +
                               (side == ClipSide::kHighlights ? "highlights" : "shadows") + " view";
      expect_views_match(frame_codes(shown), codes_of(*expected), side, what.c_str());
    }
  }
  if (tried == 0) GTEST_SKIP() << "rawtran-doc and mate-backgrounds are not installed";
}

// A device lost during an HDR preview, and a device out of memory, give the CPU's master to the
// bit, also once the photo is resident and the present's objects are made; a present that runs
// out of memory turns the GPU off with the device's error.
TEST(GpuHdrPreview, ALostOrFullDeviceFallsBackToTheCpuMaster) {
  HDR_CASE();
  gpu::Device& lost = *device;
  REQUIRE_DEVICE(full);
  REQUIRE_DEVICE(filled);
  PreviewRenderer on_lost = device_renderer(lost);
  PreviewRenderer on_full = device_renderer(*full);
  PreviewRenderer on_filled = device_renderer(*filled);
  const ViewSettings view{ClipSide::kHighlights, std::uint8_t{0}, 2.0f};
  // A first threshold view presented on the third device makes the photo resident there.
  ASSERT_TRUE(render(on_filled, *photo, recipe, view, true, false, engine));
  ASSERT_TRUE(on_filled.gpu.context.gpu_used);
  lost.force_device_loss_for_tests();
  full->set_memory_limit_for_tests(full->allocated_bytes() + 65536);
  filled->set_memory_limit_for_tests(filled->allocated_bytes() + 1024);
  for (PreviewRenderer* renderer : {&on_lost, &on_full, &on_filled}) {
    // The threshold view asked for a display: the device fails, the CPU renders the master.
    const FloatRgbImage out =
        hdr_pixels(render(*renderer, *photo, recipe, view, true, false, engine));
    EXPECT_FALSE(renderer->gpu.context.gpu_used);
    ASSERT_EQ(out.pixels.size(), cpu.pixels.size());
    EXPECT_EQ(std::memcmp(out.pixels.data(), cpu.pixels.data(), cpu.pixels.size() * sizeof(RgbF)),
              0);
  }
  // The lost and the small device refuse the photo before any present; the filled one ran out of
  // memory in the present and is off.
  EXPECT_FALSE(on_filled.gpu.on());
  EXPECT_EQ(on_filled.gpu.context.last_error, "Out of Memory");
}

// A threshold view asked at a display headroom below 1 is refused by the device ("Invalid display
// headroom", the GPU turned off) and the CPU renders the master.
TEST(GpuHdrPreview, AHeadroomBelowOneIsRenderedOnTheCpu) {
  HDR_CASE();
  PreviewRenderer renderer = device_renderer(*device);
  const ViewSettings view{ClipSide::kHighlights, std::uint8_t{0}, 0.5f};
  const FloatRgbImage out = hdr_pixels(render(renderer, *photo, recipe, view, true, false, engine));
  ASSERT_EQ(out.pixels.size(), cpu.pixels.size());
  EXPECT_EQ(std::memcmp(out.pixels.data(), cpu.pixels.data(), cpu.pixels.size() * sizeof(RgbF)), 0);
  EXPECT_FALSE(renderer.gpu.on());
  EXPECT_EQ(renderer.gpu.context.last_error, "Invalid display headroom");
}

// A reduced HDR view is the CPU's master to the bit: the CPU renders it from a copy at twice the
// view's size, sharpened and resized keeping the highlights, which the device does not do.
TEST(GpuHdrPreview, AReducedViewIsTheCpuMaster) {
  const RenderPhoto* photo = raw_photo();
  if (photo == nullptr) GTEST_SKIP() << "rawtran-doc is not installed";
  REQUIRE_DEVICE(device);
  const Engine engine;
  const model::Recipe recipe = hdr_recipe();
  const ViewSettings view{ClipSide::kHighlights, std::uint8_t{0}, 2.0f};
  const auto reduced_view = [&](PreviewRenderer& renderer) {
    renderer.threshold_side = view.side;
    renderer.hdr_display = view.hdr_display;
    renderer.headroom = view.headroom;
    return render_preview(renderer, *photo, recipe, PreviewView{300, std::nullopt}, nullptr,
                          &kDisplay, false, std::exp2(recipe.hdr.limit), engine.steps);
  };
  PreviewRenderer cpu;
  PreviewRenderer renderer = device_renderer(*device);
  const FloatRgbImage expected = hdr_pixels(reduced_view(cpu));
  const FloatRgbImage out = hdr_pixels(reduced_view(renderer));
  ASSERT_EQ(out.pixels.size(), expected.pixels.size());
  ASSERT_GT(out.pixels.size(), 0u);
  EXPECT_EQ(
      std::memcmp(out.pixels.data(), expected.pixels.data(), out.pixels.size() * sizeof(RgbF)), 0);
  EXPECT_TRUE(renderer.gpu.on());
}

// A cancelled HDR preview is superseded and leaves the GPU on: the next one is presented there.
TEST(GpuHdrPreview, ACancelledPreviewIsSupersededAndTheGpuStaysOn) {
  const RenderPhoto* photo = raw_photo();
  if (photo == nullptr) GTEST_SKIP() << "rawtran-doc is not installed";
  REQUIRE_DEVICE(device);
  const Engine engine;
  const model::Recipe recipe = hdr_recipe();
  PreviewRenderer renderer = device_renderer(*device);
  const ViewSettings view{ClipSide::kHighlights, std::uint8_t{0}, 2.0f};
  base::CancelFlag cancelled;
  cancelled.cancel();
  auto superseded = render(renderer, *photo, recipe, view, true, false, engine, &cancelled);
  ASSERT_FALSE(superseded);
  EXPECT_EQ(superseded.error().message, "Render superseded");
  EXPECT_TRUE(renderer.gpu.on());
  auto again = render(renderer, *photo, recipe, view, true, false, engine);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_TRUE(std::holds_alternative<OutputFrame>(*again));
  EXPECT_TRUE(renderer.gpu.context.gpu_used);
}

}  // namespace
}  // namespace trevanoke::engine
