// The facade's renderer on the Canon EOS 30D raw of the rawtran-doc package, as the Edit page
// drives it: every develop slider changes the preview, Shadows lifts the dark pixels, Clarity
// raises local contrast, and Sharpening changes edges more than flat areas.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "trevanoke/core/opened_photo.h"
#include "trevanoke/core/recipe_ops.h"
#include "trevanoke/core/render_photo.h"
#include "trevanoke/core/view_render.h"
#include "trevanoke/interop/xmp_sidecar.h"

namespace trevanoke::core {
namespace {

constexpr const char* kRaw = "/usr/share/doc/rawtran/IMG_5952.CR2";
constexpr uint32_t kEdge = 360;

std::shared_ptr<const EngineContext> context() {
  static auto ctx = create_engine_context({}).value();
  return ctx;
}

struct Preview {
  std::shared_ptr<const DecodedPhoto> photo;
  model::Recipe recipe;
};
const Preview* preview() {
  static const std::optional<Preview> p = []() -> std::optional<Preview> {
    if (!std::filesystem::exists(kRaw)) return std::nullopt;
    auto opened = open_photo(context(), kRaw);
    if (!opened) return std::nullopt;
    auto decoded = decode_photo(**opened, false, false);
    auto recipe = default_recipe_for_photo(**opened, *set_raw_defaults(context(), {}));
    if (!decoded || !recipe) return std::nullopt;
    return Preview{*decoded, recipe->recipe};
  }();
  return p ? &*p : nullptr;
}

struct Frame {
  uint32_t w = 0, h = 0;
  trevanoke::base::UninitVector<float> s;
  float luma(uint32_t x, uint32_t y) const {
    const float* p = &s[(static_cast<std::size_t>(y) * w + x) * 3];
    return 0.2126f * p[0] + 0.7152f * p[1] + 0.0722f * p[2];
  }
};
Frame render(const Preview& p, const model::Recipe& recipe,
             const View& view = ViewLongEdge{kEdge}) {
  auto f = render_view(*context(), *p.photo, recipe, view);
  EXPECT_TRUE(f) << (f ? "" : f.error().alternate());
  if (!f) return {};
  return {f->width, f->height, std::get<FloatRgbPixels>(f->pixels).samples};
}

double mean_abs_difference(const Frame& a, const Frame& b) {
  double d = 0;
  for (std::size_t i = 0; i < a.s.size(); ++i) d += std::fabs(a.s[i] - b.s[i]);
  return d / static_cast<double>(a.s.size());
}

#define REQUIRE_PREVIEW()       \
  const Preview* p = preview(); \
  if (p == nullptr) GTEST_SKIP() << "rawtran-doc is not installed"

TEST(ViewRenderPhoto, EverySliderChangesThePreview) {
  REQUIRE_PREVIEW();
  const Frame base = render(*p, p->recipe);
  ASSERT_EQ(std::max(base.w, base.h), kEdge);
  struct Slider {
    const char* name;
    std::function<void(model::Recipe&)> set;
    // Sharpening works at the photo's pixel scale: a 360-pixel view of it hardly shows, so it
    // is judged on a region at full size.
    std::optional<View> view = std::nullopt;
  };
  const ViewViewport port{600, 400, kEdge, kEdge};
  const Slider sliders[] = {
      {"exposure", [](model::Recipe& r) { r.exposure = 0.7f; }},
      {"contrast", [](model::Recipe& r) { r.contrast = 0.6f; }},
      {"highlights", [](model::Recipe& r) { r.highlights = -1.0f; }},
      {"shadows", [](model::Recipe& r) { r.shadows = 1.0f; }},
      {"whites", [](model::Recipe& r) { r.whites = 0.8f; }},
      {"blacks", [](model::Recipe& r) { r.blacks = -0.8f; }},
      {"clarity", [](model::Recipe& r) { r.effects.clarity = 1.0f; }},
      {"dehaze", [](model::Recipe& r) { r.effects.dehaze = 0.6f; }},
      {"vibrance", [](model::Recipe& r) { r.vibrance = 0.8f; }},
      {"saturation", [](model::Recipe& r) { r.saturation = -0.8f; }},
      {"band saturation", [](model::Recipe& r) { r.hsl[1][1] = -1.0f; }},
      {"sharpening", [](model::Recipe& r) { r.sharpening = 1.0f; }, port},
      {"texture", [](model::Recipe& r) { r.effects.texture = 1.0f; }},
      {"vignette", [](model::Recipe& r) { r.effects.vignette = -0.8f; }},
      {"grain", [](model::Recipe& r) { r.effects.grain = 0.8f; }},
  };
  for (const Slider& s : sliders) {
    model::Recipe r = p->recipe;
    s.set(r);
    const Frame before = s.view ? render(*p, p->recipe, *s.view) : base;
    const Frame moved = s.view ? render(*p, r, *s.view) : render(*p, r);
    ASSERT_EQ(moved.s.size(), before.s.size()) << s.name;
    EXPECT_GT(mean_abs_difference(moved, before), 1e-3) << s.name;
  }
}

TEST(ViewRenderPhoto, ShadowsClarityAndSharpeningActWhereTheyShould) {
  REQUIRE_PREVIEW();
  const Frame base = render(*p, p->recipe);
  model::Recipe lifted = p->recipe;
  lifted.shadows = 1.0f;
  const Frame up = render(*p, lifted);
  double dark0 = 0, dark1 = 0;
  int dark = 0;
  for (uint32_t y = 0; y < base.h; ++y)
    for (uint32_t x = 0; x < base.w; ++x)
      if (base.luma(x, y) < 0.15f) dark0 += base.luma(x, y), dark1 += up.luma(x, y), ++dark;
  ASSERT_GT(dark, 100);
  EXPECT_GT(dark1 / dark, dark0 / dark + 0.02);

  // Local contrast: each pixel's distance from its 3 × 3 mean, on busy and on flat places of
  // the default render.
  const auto contrast = [&](const Frame& f, bool busy) {
    double sum = 0;
    int n = 0;
    for (uint32_t y = 1; y + 1 < f.h; ++y)
      for (uint32_t x = 1; x + 1 < f.w; ++x) {
        float mean = 0, lo = 1e9f, hi = -1e9f;
        for (int dy = -1; dy <= 1; ++dy)
          for (int dx = -1; dx <= 1; ++dx) {
            mean += f.luma(x + dx, y + dy) / 9.0f;
            const float b = base.luma(x + dx, y + dy);
            lo = std::min(lo, b), hi = std::max(hi, b);
          }
        if (busy ? hi - lo < 0.1f : hi - lo > 0.01f || lo < 0.05f) continue;
        sum += std::fabs(f.luma(x, y) - mean), ++n;
      }
    return n > 0 ? sum / n : -1.0;
  };
  model::Recipe clear = p->recipe;
  clear.effects.clarity = 1.0f;
  EXPECT_GT(contrast(render(*p, clear), true), contrast(base, true) * 1.03);
  model::Recipe soft = p->recipe, sharp = p->recipe;
  soft.sharpening = 0.0f;
  sharp.sharpening = 1.0f;
  const Frame f0 = render(*p, soft), f1 = render(*p, sharp);
  const double busy_gain = contrast(f1, true) - contrast(f0, true);
  EXPECT_GT(busy_gain, 0.0);
  const double flat0 = contrast(f0, false);
  if (flat0 >= 0.0) {
    EXPECT_LT(contrast(f1, false) - flat0, busy_gain);
  }
}

// A viewport of the photo develops as the same place of the whole view: the tone is measured on
// the whole view and every pixel keeps its place in it (sharpening and Texture, which read
// neighbours, are off here).
TEST(ViewRenderPhoto, AViewportMatchesTheSameRegionOfTheWholeView) {
  REQUIRE_PREVIEW();
  model::Recipe r = p->recipe;
  r.sharpening = 0.0f;
  r.shadows = 0.6f;
  r.effects.clarity = 0.5f;
  r.hsl[4][1] = 0.5f;
  auto whole = render_view(*context(), *p->photo, r, ViewFull{});
  ASSERT_TRUE(whole) << whole.error().alternate();
  const ViewViewport port{whole->width / 3, whole->height / 4, 120, 90};
  auto part = render_view(*context(), *p->photo, r, port);
  ASSERT_TRUE(part) << part.error().alternate();
  ASSERT_EQ(part->width, port.width);
  const auto& a = std::get<FloatRgbPixels>(whole->pixels).samples;
  const auto& b = std::get<FloatRgbPixels>(part->pixels).samples;
  float worst = 0.0f;
  for (uint32_t y = 0; y < port.height; ++y)
    for (uint32_t x = 0; x < port.width; ++x)
      for (uint32_t c = 0; c < 3; ++c) {
        const float va =
            a[((port.y + y) * static_cast<std::size_t>(whole->width) + port.x + x) * 3 + c];
        worst = std::max(worst, std::fabs(va - b[(y * port.width + x) * 3 + c]));
      }
  EXPECT_LT(worst, 1e-5f);
}

}  // namespace
}  // namespace trevanoke::core

namespace trevanoke::core {
namespace {

// A photo's own edit that names a built-in look renders through it: Velvia-ish differs from
// its base, and Acros-ish renders grey.
TEST(ViewRenderPhoto, AnEditNamingABuiltinLookRendersThroughIt) {
  if (!std::filesystem::exists(kRaw)) GTEST_SKIP() << "rawtran-doc is not installed";
  auto opened = open_photo(context(), kRaw).value();
  auto decoded = decode_photo(*opened, false, false).value();
  const model::Recipe start =
      default_recipe_for_photo(*opened, *set_raw_defaults(context(), {})).value().recipe;
  auto with_look = [&](const char* name, const char* uuid) {
    const std::string packet = std::string(R"(<x:xmpmeta xmlns:x="adobe:ns:meta/">
 <rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">
  <rdf:Description rdf:about="" xmlns:crs="http://ns.adobe.com/camera-raw-settings/1.0/"
    crs:Version="15.0" crs:ProcessVersion="11.0" crs:RawFileName="IMG_5952.CR2">
   <crs:Look><rdf:Description crs:Name=")") +
                               name + R"(" crs:Amount="1" crs:UUID=")" + uuid +
                               R"(" crs:SupportsAmount="true"/></crs:Look>
  </rdf:Description>
 </rdf:RDF>
</x:xmpmeta>)";
    auto settings = interop::read_xmp_sidecar("IMG_5952.CR2.xmp", packet, true);
    EXPECT_TRUE(settings.has_value()) << settings.error().message;
    auto applied = apply_xmp_settings(*opened, start, *settings);
    EXPECT_TRUE(applied.has_value()) << applied.error().alternate();
    EXPECT_EQ(applied->recipe.profile->name, name);
    EXPECT_TRUE(applied->notes.empty()) << applied->notes.front();
    return applied->recipe;
  };
  const Preview base{decoded, start};
  const Frame plain = render(base, start);
  const Frame velvia = render(base, with_look("Velvia-ish", "804A13DF5877C82B4A53EAED2AB43A8A"));
  EXPECT_GT(mean_abs_difference(plain, velvia), 0.005);
  const Frame acros = render(base, with_look("Acros-ish", "1E718859C99168EA2D65FD5424B49C12"));
  double spread = 0;
  for (std::size_t i = 0; i + 2 < acros.s.size(); i += 3) {
    spread += std::fabs(acros.s[i] - acros.s[i + 1]) + std::fabs(acros.s[i + 2] - acros.s[i + 1]);
  }
  EXPECT_LT(spread / static_cast<double>(acros.s.size() / 3), 0.02);
}

// A heal spot of a Lightroom sidecar (crs:RetouchInfo, one text of named values a circle) is
// imported and healed in the render, inside its circle only; a circle the engine cannot use is
// left out with its note, and the rest of the edit still applies.
TEST(ViewRenderPhoto, ALightroomHealSpotIsImportedAndRendered) {
  if (!std::filesystem::exists(kRaw)) GTEST_SKIP() << "rawtran-doc's CR2 is absent";
  const std::string packet = R"(<x:xmpmeta xmlns:x="adobe:ns:meta/">
 <rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">
  <rdf:Description rdf:about="" xmlns:crs="http://ns.adobe.com/camera-raw-settings/1.0/"
    crs:Version="6.7" crs:ProcessVersion="5.7" crs:Exposure2012="+0.30">
   <crs:RetouchInfo>
    <rdf:Seq>
     <rdf:li>centerX = 0.368000, centerY = 0.560000, radius = 0.030000, sourceState = sourceSetExplicitly, sourceX = 0.440000, sourceY = 0.560000, spotType = heal</rdf:li>
     <rdf:li>centerX = 0.200000, centerY = 0.200000, radius = 0.020000, spotType = heal</rdf:li>
    </rdf:Seq>
   </crs:RetouchInfo>
  </rdf:Description>
 </rdf:RDF>
</x:xmpmeta>)";
  auto opened = open_photo(context(), kRaw);
  ASSERT_TRUE(opened);
  auto decoded = decode_photo(**opened, false, false);
  ASSERT_TRUE(decoded);
  auto start = default_recipe_for_photo(**opened, *set_raw_defaults(context(), {}));
  ASSERT_TRUE(start);
  auto settings = interop::read_xmp_sidecar("IMG_5952.xmp", packet, true);
  ASSERT_TRUE(settings) << settings.error().message;
  auto applied = apply_xmp_settings(**opened, start->recipe, *settings, decoded->get());
  ASSERT_TRUE(applied) << applied.error().alternate();
  ASSERT_EQ(applied->recipe.retouch.size(), 1u);
  EXPECT_EQ(applied->recipe.retouch[0].mode, model::RetouchMode::kHeal);
  EXPECT_FLOAT_EQ(applied->recipe.exposure, 0.3f);
  EXPECT_NE(std::find(applied->notes.begin(), applied->notes.end(), "Spot 2: No source"),
            applied->notes.end());

  model::Recipe unhealed = applied->recipe;
  unhealed.retouch.clear();
  auto healed_frame = render_view(*context(), **decoded, applied->recipe, ViewLongEdge{kEdge});
  auto plain_frame = render_view(*context(), **decoded, unhealed, ViewLongEdge{kEdge});
  ASSERT_TRUE(healed_frame && plain_frame);
  const auto& a = std::get<FloatRgbPixels>(healed_frame->pixels).samples;
  const auto& b = std::get<FloatRgbPixels>(plain_frame->pixels).samples;
  const uint32_t w = healed_frame->width, h = healed_frame->height;
  const float cx = 0.368f * w, cy = 0.56f * h, r = 0.03f * std::max(w, h);
  double inside = 0, outside = 0;
  std::size_t n_inside = 0;
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      const float d = std::hypot(x + 0.5f - cx, y + 0.5f - cy);
      double diff = 0;
      for (int c = 0; c < 3; ++c)
        diff +=
            std::fabs(a[(std::size_t{y} * w + x) * 3 + c] - b[(std::size_t{y} * w + x) * 3 + c]);
      if (d < r * 0.8f) {
        inside += diff;
        ++n_inside;
      } else if (d > r * 1.5f) {
        outside = std::max(outside, diff);
      }
    }
  ASSERT_GT(n_inside, 0u);
  EXPECT_GT(inside / n_inside, 0.005) << "the spot was not healed";
  EXPECT_LT(outside, 1e-4) << "the heal reached beyond its circle";
  EXPECT_TRUE(healed_frame->notes.empty());
}

// The spots the retouch layer leaves out reach the render's result with their reasons.
TEST(ViewRenderPhoto, SpotsTheRenderLeavesOutAreNotedInItsResult) {
  const Preview* p = preview();
  if (p == nullptr) GTEST_SKIP() << "rawtran-doc's CR2 is absent";
  model::Recipe r = model::clone_recipe(p->recipe);
  auto spot = [](float x, float radius, float offset) {
    model::RetouchOp op;
    op.shape = model::RetouchSpot{{x, 0.5f}, radius};
    op.offset = {offset, 0.0f};
    return op;
  };
  r.retouch = {spot(0.4f, 0.02f, 0.05f), spot(0.9f, 0.02f, 2.0f)};
  auto f = render_view(*context(), *p->photo, r, ViewLongEdge{kEdge});
  ASSERT_TRUE(f) << f.error().alternate();
  EXPECT_EQ(f->notes, std::vector<std::string>{
                          "A spot removal whose source lies outside the photo was skipped"});
}

// The highlights view of an HDR edit on an HDR display: without a device to present it, the
// facade shows the view over the CPU HDR master, which the workspace's HDR steps render, instead
// of refusing it; it is not the plain preview.
TEST(ViewRenderPhoto, AnHdrThresholdViewTheDeviceCannotShowRendersOnTheCpu) {
  REQUIRE_PREVIEW();
  model::Recipe recipe = p->recipe;
  recipe.hdr.enabled = true;
  recipe.exposure += 1.5f;
  RenderWorkspace workspace(*context(), false);
  workspace.renderer.threshold_side = engine::ClipSide::kHighlights;
  workspace.renderer.hdr_display = true;
  auto frame = render_view_frame(workspace, *p->photo, recipe, ViewLongEdge{kEdge});
  ASSERT_TRUE(frame) << frame.error().alternate();
  EXPECT_EQ(std::max(frame->width, frame->height), kEdge);
  const auto& shown = std::get<FloatRgbPixels>(frame->pixels).samples;
  ASSERT_EQ(shown.size(), std::size_t{frame->width} * frame->height * 3);
  workspace.renderer.threshold_side.reset();
  auto plain = render_view_frame(workspace, *p->photo, recipe, ViewLongEdge{kEdge});
  ASSERT_TRUE(plain) << plain.error().alternate();
  ASSERT_EQ(plain->width, frame->width);
  ASSERT_EQ(plain->height, frame->height);
  const auto& sdr = std::get<FloatRgbPixels>(plain->pixels).samples;
  double difference = 0;
  for (std::size_t i = 0; i < sdr.size(); ++i) difference += std::fabs(shown[i] - sdr[i]);
  EXPECT_GT(difference / static_cast<double>(sdr.size()), 1e-3);
}

// A preview workspace kept across an editing session, with the render photo of the decode kept
// beside it, reuses its sampling, measurement copy and measurements: after every kind of change
// (a tone slider, a colour slider, a geometry change, a view change, a change undone) its pixels
// are those of a render in a workspace of its own, bit for bit.
TEST(ViewRenderPhoto, AKeptWorkspaceRendersWhatAFreshOneDoes) {
  REQUIRE_PREVIEW();
  auto kept_photo = render_photo_of(*p->photo);
  ASSERT_TRUE(kept_photo) << kept_photo.error().alternate();
  RenderWorkspace workspace(*context(), false);
  const ViewViewport port{600, 400, kEdge, kEdge};
  struct Step {
    const char* what;
    std::function<void(model::Recipe&)> change;
    View view = ViewLongEdge{kEdge};
  };
  const std::vector<Step> steps = {
      {"as it starts", [](model::Recipe&) {}},
      {"Exposure", [](model::Recipe& r) { r.exposure = 0.4f; }},
      {"Exposure again", [](model::Recipe& r) { r.exposure = 0.55f; }},
      {"Saturation", [](model::Recipe& r) { r.saturation = 0.25f; }},
      {"Contrast", [](model::Recipe& r) { r.contrast = 0.2f; }},
      {"a viewport at full size", [](model::Recipe&) {}, port},
      {"Shadows in the viewport", [](model::Recipe& r) { r.shadows = 0.3f; }, port},
      {"a crop",
       [](model::Recipe& r) {
         r.crop = {0.1f, 0.05f, 0.8f, 0.9f};
       }},
      {"straightened", [](model::Recipe& r) { r.straighten = 2.5f; }},
      {"Exposure undone", [](model::Recipe& r) { r.exposure = 0.0f; }},
      {"a smaller view", [](model::Recipe&) {}, ViewLongEdge{kEdge / 2}},
  };
  model::Recipe recipe = p->recipe;
  for (const Step& step : steps) {
    step.change(recipe);
    auto kept = render_view_frame(workspace, *p->photo, *kept_photo, recipe, step.view);
    ASSERT_TRUE(kept) << step.what << ": " << kept.error().alternate();
    const Frame fresh = render(*p, recipe, step.view);
    ASSERT_EQ(kept->width, fresh.w) << step.what;
    ASSERT_EQ(kept->height, fresh.h) << step.what;
    const auto& samples = std::get<FloatRgbPixels>(kept->pixels).samples;
    ASSERT_EQ(samples.size(), fresh.s.size()) << step.what;
    EXPECT_EQ(0, std::memcmp(samples.data(), fresh.s.data(), samples.size() * sizeof(float)))
        << step.what << ": the kept workspace's pixels differ from a fresh render's";
  }
}

}  // namespace
}  // namespace trevanoke::core
