#include "trevanoke/engine/render/preview_render_loop.h"

#include <gtest/gtest.h>

namespace trevanoke::engine {
namespace {

class FakeDevice final : public GpuDevice {
 public:
  bool on() const override { return true; }
  GpuLimits limits() const override { return limits_; }
  base::Status check_develop_region(const DevelopSource&, std::size_t, std::size_t,
                                    const base::CancelFlag&) override {
    return {};
  }
  void push_error_scope(GpuErrorFilter) override {}
  std::optional<std::string> pop_error_scope() override { return std::nullopt; }
  base::Result<PresentedFrame> present_hdr(const DevelopSource&, const PixelParams&,
                                           const model::Recipe&, const HdrPresentOptions*,
                                           const PreviewCrop&, const base::CancelFlag&) override {
    return PresentedFrame{};
  }
  void clear_caches() override { ++cleared; }

  GpuLimits limits_{1ull << 32, 1ull << 32, 16384, 65535};
  int cleared = 0;
};

// A fingerprint of the settings that matter: here the white balance only.
class WbFingerprint final : public StageFingerprint {
 public:
  explicit WbFingerprint(std::array<float, 3> wb) : wb_(wb) {}
  bool equals(const StageFingerprint& o) const override {
    const auto* other = dynamic_cast<const WbFingerprint*>(&o);
    return other != nullptr && other->wb_ == wb_;
  }

 private:
  std::array<float, 3> wb_;
};

class FakeServices final : public PreviewServices {
 public:
  bool preview_fits_gpu_limits(const PreviewGpuContext&, std::uint32_t, std::uint32_t,
                               const DisplayFrame&, bool) const override {
    ++calls.fits;
    return fits;
  }
  bool present_fits_gpu_limits(const PreviewGpuContext&, std::uint32_t, std::uint32_t,
                               const PixelParams&, const DisplayFrame&) const override {
    return true;
  }
  std::optional<PixelParams> build_pixel_params(const model::Recipe& r, bool,
                                                PreviewGpuContext&) const override {
    EXPECT_EQ(r.sharpening, 0.0f);
    ++calls.params;
    return PixelParams{};
  }
  std::shared_ptr<const StageFingerprint> stage_fingerprint(const model::Recipe& r) const override {
    return std::make_shared<WbFingerprint>(r.wb);
  }
  std::weak_ptr<const void> photo_identity() const override { return photo; }
  std::uint32_t out_width() const override { return 100; }
  std::uint32_t out_height() const override { return 80; }
  std::array<float, 4> geometry_crop() const override { return {0, 0, 1, 1}; }
  base::Result<std::shared_ptr<const RegionSamples>> sample_viewport_region(
      const model::Recipe&, const PreviewRegion& region, float,
      const base::CancelFlag*) const override {
    ++calls.samples;
    if (sampling_error) return base::fail(base::ErrorKind::kInvalid, "Invalid viewport region");
    auto s = std::make_shared<RegionSamples>();
    s->width = region.width;
    s->height = region.height;
    return std::shared_ptr<const RegionSamples>(s);
  }
  base::Result<std::shared_ptr<const MaskWeights>> cached_mask_weights(
      const model::Recipe&, const PreviewRegion&, float, const RegionSamples&, PreviewState&,
      const base::CancelFlag*) const override {
    return masks;
  }
  bool append_mask_adjustments(PixelParams&, const model::Recipe&,
                               const MaskWeights*) const override {
    return append_ok;
  }
  base::Result<std::shared_ptr<const RegionSamples>> cached_texture_stage(
      const model::Recipe&, std::shared_ptr<const RegionSamples> samples, const MaskWeights*,
      PreviewGpuContext&, const base::CancelFlag*) const override {
    ++calls.texture;
    return samples;
  }
  base::Result<PreviewOutput> present(PresentKind kind, PreviewGpuContext&, const RegionSamples&,
                                      const PixelParams&, const model::Recipe&, const DisplayFrame&,
                                      const PreviewState&, const base::CancelFlag*) const override {
    last_kind = kind;
    if (present_error) return base::fail(base::ErrorKind::kOther, "Device lost");
    if (kind == PresentKind::kHistogram) return PreviewOutput{RenderHistogram{}};
    return PreviewOutput{RenderFrame{}};
  }

  struct Calls {
    int fits = 0, params = 0, samples = 0, texture = 0;
  };
  mutable Calls calls;
  mutable std::optional<PresentKind> last_kind;
  bool fits = true, sampling_error = false, present_error = false, append_ok = true;
  std::shared_ptr<const MaskWeights> masks;
  std::shared_ptr<int> photo = std::make_shared<int>(0);
};

struct Loop {
  FakeServices services;
  PreviewState state;
  std::shared_ptr<FakeDevice> device = std::make_shared<FakeDevice>();
  model::Recipe recipe;
  int display_surface = 0;
  Loop() {
    state.gpu.device = device;
    state.display = &display_surface;
  }
  base::Result<std::optional<PreviewOutput>> run(PreviewRegion region = {0, 0, 50, 40},
                                                 const base::CancelFlag* cancel = nullptr) {
    return render_rows(services, recipe, recipe, region, 0.5f, DisplayFrame{100, 80}, cancel,
                       state);
  }
};

TEST(PreviewRenderLoop, WithoutADeviceOrADisplayItDeclinesBeforeAnyWork) {
  Loop none;
  none.state.gpu.device.reset();
  auto r = none.run();
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_value());
  EXPECT_EQ(none.services.calls.params, 0);

  Loop no_display;
  no_display.state.display = nullptr;
  EXPECT_FALSE(no_display.run()->has_value());
  EXPECT_EQ(no_display.services.calls.fits, 0);
  EXPECT_EQ(no_display.state.sample_cache.size(), 0u);

  Loop too_small;
  too_small.services.fits = false;
  EXPECT_FALSE(too_small.run()->has_value());
  EXPECT_EQ(too_small.services.calls.params, 0);
}

TEST(PreviewRenderLoop, PresentsAndReusesSamplesForAnEqualStageInput) {
  Loop l;
  auto first = l.run();
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(first->has_value());
  EXPECT_TRUE(std::holds_alternative<RenderFrame>(**first));
  EXPECT_EQ(l.services.last_kind, PresentKind::kSdrFrame);
  EXPECT_EQ(l.state.gpu.gpu_used, 1);
  // Exposure is not in the fingerprint: the same samples. The white balance is.
  l.recipe.exposure = 1.0f;
  ASSERT_TRUE(l.run()->has_value());
  EXPECT_EQ(l.services.calls.samples, 1);
  l.recipe.wb = {2, 1, 1};
  ASSERT_TRUE(l.run()->has_value());
  EXPECT_EQ(l.services.calls.samples, 2);
  EXPECT_EQ(l.services.calls.texture, 3);
}

TEST(PreviewRenderLoop, RecipeAndSamplingErrorsEndTheRender) {
  Loop l;
  l.recipe.crop = {-5, 0, 1, 1};
  auto invalid = l.run();
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().message, "Invalid crop");
  Loop s;
  s.services.sampling_error = true;
  auto r = s.run();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "Invalid viewport region");
  EXPECT_EQ(s.state.sample_cache.size(), 0u);
}

TEST(PreviewRenderLoop, MasksTheGpuDoesNotCarryDecline) {
  LocalVector sharp{};
  sharp[13] = 0.5f;
  Loop l;
  l.services.masks = std::make_shared<MaskWeights>(std::vector<LocalVector>{sharp}, 1,
                                                   std::make_shared<std::vector<std::uint8_t>>());
  EXPECT_FALSE(l.run()->has_value());
  Loop refused;
  refused.services.append_ok = false;
  EXPECT_FALSE(refused.run()->has_value());
  EXPECT_FALSE(refused.services.last_kind.has_value());
}

TEST(PreviewRenderLoop, GpuFailureTurnsTheGpuOffUnlessCancelled) {
  Loop cancelled;
  cancelled.services.present_error = true;
  base::CancelFlag flag;
  flag.cancel();
  EXPECT_FALSE(cancelled.run({0, 0, 50, 40}, &flag)->has_value());
  EXPECT_TRUE(cancelled.state.gpu.on());
  EXPECT_TRUE(cancelled.state.gpu.last_error.empty());

  Loop failed;
  failed.services.present_error = true;
  EXPECT_FALSE(failed.run()->has_value());
  EXPECT_FALSE(failed.state.gpu.on());
  EXPECT_EQ(failed.state.gpu.last_error, "Device lost");
  EXPECT_EQ(failed.device->cleared, 1);
  // Every later render takes the CPU path.
  failed.services.present_error = false;
  const int params = failed.services.calls.params;
  EXPECT_FALSE(failed.run()->has_value());
  EXPECT_EQ(failed.services.calls.params, params);
}

TEST(PreviewRenderLoop, PresentationByHdrViewModeAndHistogram) {
  struct Case {
    bool hdr;
    std::uint8_t mode;
    bool histogram;
    PresentKind want;
  };
  const Case cases[] = {{true, 0, false, PresentKind::kHdrMaster},
                        {true, 2, false, PresentKind::kWindowFrame},
                        {true, 1, false, PresentKind::kThresholdView},
                        {false, 0, true, PresentKind::kHistogram},
                        {true, 0, true, PresentKind::kHistogram}};
  for (const Case& c : cases) {
    Loop l;
    l.state.hdr = c.hdr;
    l.state.gpu.hdr_view_mode = c.mode;
    l.state.histogram_only = c.histogram;
    l.state.display = c.histogram ? nullptr : l.state.display;
    ASSERT_TRUE(l.run()->has_value());
    EXPECT_EQ(l.services.last_kind, c.want);
  }
  // The histogram's own fit: 64 pixels a workgroup across the display.
  Loop h;
  h.state.histogram_only = 1;
  h.device->limits_.max_workgroups_per_dimension = 1;
  EXPECT_FALSE(h.run({0, 0, 16, 16})->has_value());
  EXPECT_TRUE(h.state.gpu.on());  // a failed fit is no GPU failure
}

TEST(SampleCache, FourEntriesMostRecentFirstWithinTheBudget) {
  const auto key = [](std::uint32_t x) {
    StageInput k;
    k.region = {x, 0, 1, 1};
    return k;
  };
  const auto samples = [](std::uint64_t w) {
    auto s = std::make_shared<RegionSamples>();
    s->width = static_cast<std::uint32_t>(w);
    s->height = 1;
    return std::shared_ptr<const RegionSamples>(s);
  };
  SampleCache cache;
  for (std::uint32_t i = 0; i < 4; ++i) cache.insert(key(i), samples(10));
  EXPECT_TRUE(cache.find(key(0)));  // moved to the front
  cache.insert(key(4), samples(10));
  EXPECT_EQ(cache.size(), 4u);
  EXPECT_FALSE(cache.find(key(1)));  // the least recently used went
  EXPECT_TRUE(cache.find(key(0)));
  // Exactly the largest region is kept; one pixel more is not; the budget then drops the rest.
  cache.insert(key(9), samples(SampleCache::kMaxPixels + 1));
  EXPECT_FALSE(cache.find(key(9)));
  cache.insert(key(8), samples(SampleCache::kMaxPixels));
  EXPECT_TRUE(cache.find(key(8)));
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_LE(cache.cost(), SampleCache::kBudget);
  // Spread and crop compare bit for bit.
  StageInput a = key(1), b = key(1);
  b.spread = -0.0f;
  EXPECT_FALSE(same_stage_input(a, b));
}

}  // namespace
}  // namespace trevanoke::engine
