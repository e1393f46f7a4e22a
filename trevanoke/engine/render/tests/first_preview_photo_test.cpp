// The first preview's quick path on the Canon EOS 30D raw of rawtran-doc: the region sampler's
// row-at-a-time pass gives, bit for bit, the samples and positions of the pixel-at-a-time one,
// under every kind of geometry, lens model, footprint and piece boundary; and the first preview
// from a render workspace (its tone measurement made beside the sampling) equals the same render
// made without one.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <limits>
#include <vector>

#include "trevanoke/engine/geometry/region_sampling.h"
#include "trevanoke/engine/geometry/render_geometry.h"
#include "trevanoke/engine/render/engine_render_services.h"
#include "trevanoke/engine/render/preview_renderer.h"
#include "trevanoke/engine/render/preview_steps.h"
#include "trevanoke/engine/render/quality_render.h"
#include "trevanoke/engine/render/tests/raw_render_photo.h"
#include "trevanoke/model/tests/fake_profile_services.h"

namespace trevanoke::engine {
namespace {

// Sets a fast path against a plain one and asks for identical bits. For sampling, plain_pass()
// calls next_region_sample() pixel by pixel and row_pass() calls sample_region_pixels() on
// consecutive pieces; both fill three sample floats and two position floats per pixel, which
// same_bits() compares. For the whole preview, render_preview() is set against render_pixels()
// with the same recipe, size and render step. The tests share one development from quick_photo()
// and skip when there is none.
constexpr const char* kRaw = "/usr/share/doc/rawtran/IMG_5952.CR2";

// The quick (half-size) development of the raw, made once.
const RenderPhoto* quick_photo() {
  // An empty result is kept as well, so a failed development is not tried again by the next test.
  static const auto photo = [] {
    std::optional<RenderPhoto> out;
    if (!std::filesystem::exists(kRaw)) return out;
    auto made = testing::raw_render_photo(kRaw, false);
    if (made) out = std::move(*made);
    return out;
  }();
  return photo ? &*photo : nullptr;
}

// Comparing bytes lets a NaN match the same NaN, which the cancelled pass relies on, and tells -0
// from +0. The sizes are compared first, so memcmp cannot read past the shorter vector.
bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

struct GeometryCase {
  const char* name;
  model::Recipe recipe;
  // Goes into the DefaultCropFrame and is separate from the recipe's own rotation; cases that
  // leave it out get 0.
  std::uint32_t turns = 0;
};

std::vector<GeometryCase> geometry_cases() {
  std::vector<GeometryCase> cases;
  cases.push_back({"the whole photo", model::Recipe{}});
  model::Recipe r;
  r.straighten = 3.5f;
  cases.push_back({"straightened", r});
  // Reset before each new case so that no setting carries over; the vector already holds its own
  // copy of the earlier recipe.
  r = {};
  r.crop = {0.1f, 0.05f, 0.8f, 0.9f};
  r.flip_x = true;
  r.rotation = 1;
  cases.push_back({"cropped, flipped and turned", r, 1});
  r = {};
  r.straighten = -12.0f;
  r.flip_y = true;
  cases.push_back({"straightened and flipped upside down", r, 3});
  r = {};
  r.transform.vertical = 0.2f;
  r.straighten = 1.0f;
  cases.push_back({"under a perspective", r});
  r = {};
  r.lens_manual_distortion = 0.3f;
  cases.push_back({"under a manual distortion", r, 2});
  return cases;
}

// A lateral-colour lens model centred on the photo.
Sampler ca_sampler(const SamplingPhoto& photo) {
  auto lc = std::make_shared<model::LensCorrection>();
  // Red's factor grows from 1 at the centre to 1.02 at radius 1 while blue's shrinks to 0.98, so
  // the channels are read from different places towards the corners.
  lc->ca_red = model::RadialTable{{0, 1}, {1.0f, 1.02f}};
  lc->ca_blue = model::RadialTable{{0, 1}, {1.0f, 0.98f}};
  Sampler s;
  const float w = static_cast<float>(photo.pixels.width());
  const float h = static_cast<float>(photo.pixels.height());
  s.lens.cx = w / 2;
  s.lens.cy = h / 2;
  // Half the diagonal, which puts radius 1 on the corners: 4000 × 3000 pixels give 2500.
  s.lens.radius_unit = std::sqrt(w * w + h * h) / 2;
  s.lens.correction = lc;
  return s;
}

// The samples and positions of the pass, pixel at a time.
void plain_pass(const RegionPass& pass, const SamplingPhoto& photo, const Sampler* sampler,
                const GeometryView& view, std::vector<float>& samples,
                std::vector<float>& positions) {
  // Widened before multiplying, so the product is formed in size_t.
  const std::size_t n = std::size_t{pass.width} * pass.height;
  samples.assign(3 * n, 0.0f);
  positions.assign(2 * n, 0.0f);
  for (std::size_t i = 0; i < n; ++i) {
    const RegionSample s = next_region_sample(pass, photo, sampler, view, i);
    for (int c = 0; c < 3; ++c) samples[3 * i + c] = s.sample[c];
    positions[2 * i] = s.position[0];
    positions[2 * i + 1] = s.position[1];
  }
}

// The same through sample_region_pixels, in pieces of `piece` pixels.
void row_pass(const RegionPass& pass, const SamplingPhoto& photo, const Sampler* sampler,
              const GeometryView& view, std::size_t piece, std::vector<float>& samples,
              std::vector<float>& positions) {
  const std::size_t n = std::size_t{pass.width} * pass.height;
  // The filler makes a pixel that the pass leaves out show up as a difference. It also wipes the
  // results of the previous piece size, since the caller reuses these vectors.
  samples.assign(3 * n, -7.0f);
  positions.assign(2 * n, -7.0f);
  for (std::size_t first = 0; first < n; first += piece) {
    // The last piece may be shorter: 2048 pixels in pieces of 1021 make 1021, 1021 and 6.
    const std::size_t count = std::min(piece, n - first);
    // `first` counts pixels while the spans count floats, so their offsets are three and two times
    // as large; all three must name the same pixel.
    sample_region_pixels(pass, photo, sampler, view, first,
                         std::span<float>(samples).subspan(3 * first, 3 * count),
                         std::span<float>(positions).subspan(2 * first, 2 * count));
  }
}

TEST(FirstPreviewSampling, RowPassEqualsPixelPassOnARealPhoto) {
  const RenderPhoto* photo = quick_photo();
  if (photo == nullptr) GTEST_SKIP() << "rawtran-doc is not installed";
  const SamplingPhoto sampling = photo->sampling();
  const auto w = static_cast<std::uint32_t>(sampling.pixels.width());
  const auto h = static_cast<std::uint32_t>(sampling.pixels.height());
  const Sampler lens = ca_sampler(sampling);
  for (const GeometryCase& c : geometry_cases()) {
    DefaultCropFrame frame;
    frame.size = {w, h};
    frame.turns = c.turns;
    const Geometry geometry = build_geometry(frame, {w, h}, c.recipe, 640);
    const GeometryView view(geometry);
    // The view's rotation worked out once maps as the geometry does.
    for (float u = 0.0f; u <= 1.0f; u += 0.0625f) {
      // Steps of 1/16 and 1/8 are exact in binary, so both loops reach 1 exactly and test 17 × 9
      // points per case.
      for (float v = 0.0f; v <= 1.0f; v += 0.125f) {
        const auto a = geometry.source(u, v), b = view.source(u, v);
        ASSERT_EQ(std::memcmp(&a, &b, sizeof a), 0) << c.name << " at " << u << ", " << v;
      }
    }
    // A region off the output's corner, so that rows start inside it.
    const std::uint32_t ow = geometry.out[0], oh = geometry.out[1];
    // For an output of 640 × 426 this starts at column 91, row 85 and covers 323 × 142 pixels.
    const RegionPass region{ow / 7, oh / 5, ow / 2 + 3, oh / 3, ow, oh, 0.0f, std::nullopt};
    for (const float spread : {0.0f, 0.7f}) {
      // The cast gives both entries one type; a bare nullptr beside &lens would not form a list
      // the loop can deduce.
      for (const Sampler* sampler : {static_cast<const Sampler*>(nullptr), &lens}) {
        RegionPass pass = region;
        pass.spread = spread;
        std::vector<float> want_s, want_p, got_s, got_p;
        // Made once for all piece sizes, because the cutting must not influence the result.
        plain_pass(pass, sampling, sampler, view, want_s, want_p);
        // Pieces of one pixel, shorter than a row, of whole rows and of all the pixels.
        for (const std::size_t piece :
             {std::size_t{1}, std::size_t{1021}, std::size_t{pass.width} * 3,
              std::size_t{pass.width} * pass.height}) {
          // 1021 is a prime, so its boundaries fall on shifting columns: with rows of 323 pixels
          // the first piece ends 52 pixels into the fourth row.
          row_pass(pass, sampling, sampler, view, piece, got_s, got_p);
          EXPECT_TRUE(same_bits(got_s, want_s)) << c.name << ", spread " << spread
                                                << (sampler ? ", lens" : "") << ", piece " << piece;
          EXPECT_TRUE(same_bits(got_p, want_p)) << c.name << ", spread " << spread
                                                << (sampler ? ", lens" : "") << ", piece " << piece;
        }
      }
    }
  }
}

TEST(FirstPreviewSampling, CancelledPassWritesEveryPixelAsThePixelPassDoes) {
  const RenderPhoto* photo = quick_photo();
  if (photo == nullptr) GTEST_SKIP() << "rawtran-doc is not installed";
  const SamplingPhoto sampling = photo->sampling();
  const auto w = static_cast<std::uint32_t>(sampling.pixels.width());
  const auto h = static_cast<std::uint32_t>(sampling.pixels.height());
  const GeometryView view(build_geometry({{0, 0, 1, 1}, {w, h}, 0}, {w, h}, {}, 0));
  const base::CancelFlag cancel;
  // Raised before either pass starts, so both see the cancellation from their first pixel.
  cancel.cancel();
  const RegionPass pass{0, 0, 64, 32, w, h, 0.0f, cancel};
  std::vector<float> want_s, want_p, got_s, got_p;
  plain_pass(pass, sampling, nullptr, view, want_s, want_p);
  // Pieces of 100 do not fit rows of 64, so pieces begin and end inside rows here too; the last of
  // the 21 holds 48 pixels.
  row_pass(pass, sampling, nullptr, view, 100, got_s, got_p);
  EXPECT_TRUE(same_bits(got_s, want_s));
  EXPECT_TRUE(same_bits(got_p, want_p));
  // Two passes that both ignored the flag would also be equal. The NaN position shows that the
  // cancellation was noticed.
  EXPECT_TRUE(std::isnan(got_p[0]));
}

TEST(FirstPreview, WorkspacePreviewEqualsTheRenderWithoutOne) {
  const RenderPhoto* photo = quick_photo();
  if (photo == nullptr) GTEST_SKIP() << "rawtran-doc is not installed";
  // Locals are destroyed in reverse order, so the profiles and assets outlive the services and
  // steps built from them.
  const model::testing::FakeProfileServices profiles;
  model::AssetStore assets;
  const RenderServices services = engine_render_services(profiles, assets);
  const PreviewSteps steps = engine_preview_steps(services);
  model::Recipe recipe = model::default_recipe();
  for (const float exposure : {0.0f, 0.6f}) {
    recipe.exposure = exposure;
    // A new renderer for each exposure makes each round a first preview, with nothing left from
    // the round before.
    PreviewRenderer renderer;
    auto shown = render_preview(renderer, *photo, recipe, PreviewView{1800, std::nullopt}, nullptr,
                                nullptr, false, 1.0f, steps);
    ASSERT_TRUE(shown.has_value()) << shown.error().message;
    const auto* pixels = std::get_if<OutputPixels>(&*shown);
    ASSERT_NE(pixels, nullptr);
    // Uses the same size and the render step from the same `steps`, so a difference can only come
    // from the preview's own path.
    auto plain = render_pixels(*photo, recipe, 1800, std::nullopt, nullptr, *steps.render);
    ASSERT_TRUE(plain.has_value()) << plain.error().message;
    // Has to hold before the memcmp, which reads the plain render's byte count from both buffers.
    ASSERT_EQ(pixels->image.pixels.size(), plain->pixels.size());
    EXPECT_EQ(std::memcmp(pixels->image.pixels.data(), plain->pixels.data(),
                          plain->pixels.size() * sizeof(RgbF)),
              0)
        << "exposure " << exposure;
  }
}

}  // namespace
}  // namespace trevanoke::engine
