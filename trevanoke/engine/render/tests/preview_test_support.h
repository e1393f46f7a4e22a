// Test doubles of the preview renderer's tests: a scripted GPU device with roomy limits, and
// small photos with their facts.
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "trevanoke/engine/render/preview_pyramid.h"
#include "trevanoke/engine/render/stage_render.h"

namespace trevanoke::engine::testing {

inline GpuLimits roomy_limits() {
  GpuLimits l;
  l.max_buffer_size = uint64_t{1} << 40;
  l.max_storage_binding_size = uint64_t{1} << 40;
  l.max_texture_2d = 16384;
  l.max_workgroups_per_dimension = 65535;
  return l;
}

// A device that answers each present with the next scripted result and each error scope with
// the next scripted catch, counting what it was asked.
class FakeDevice : public PreviewGpuDevice {
 public:
  GpuLimits limits_ = roomy_limits();
  bool on_ = true;
  std::optional<base::Error> present_error;
  std::deque<std::optional<std::string>> scope_catches;
  std::vector<GpuErrorFilter> pushed;
  int presents = 0;
  int cache_clears = 0;

  bool on() const override { return on_; }
  GpuLimits limits() const override { return limits_; }
  base::Status check_develop_region(const DevelopSource&, std::size_t, std::size_t,
                                    const base::CancelFlag&) override {
    return {};
  }
  void push_error_scope(GpuErrorFilter f) override { pushed.push_back(f); }
  std::optional<std::string> pop_error_scope() override {
    if (scope_catches.empty()) return std::nullopt;
    auto e = scope_catches.front();
    scope_catches.pop_front();
    return e;
  }
  base::Result<PresentedFrame> present_hdr(const DevelopSource&, const PixelParams&,
                                           const model::Recipe&, const HdrPresentOptions*,
                                           const PreviewCrop&, const base::CancelFlag&) override {
    return frame();
  }
  void clear_caches() override { ++cache_clears; }
  base::Result<PresentedFrame> present_sdr(const PresentRequest&,
                                           const base::CancelFlag&) override {
    return frame();
  }
  base::Result<PresentedFrame> present_threshold(const PresentRequest&,
                                                 const base::CancelFlag&) override {
    return frame();
  }
  base::Result<PresentedFrame> present_window(const PresentRequest&,
                                              const base::CancelFlag&) override {
    return frame();
  }
  base::Result<Histogram> judge(const PresentRequest&, const base::CancelFlag&) override {
    ++presents;
    if (present_error) return std::unexpected(*present_error);
    return Histogram{};
  }
  base::Result<FloatRgbImage> present_master(const PresentRequest&,
                                             const base::CancelFlag&) override {
    return FloatRgbImage{};
  }
  bool sample_resident_region(const StageInput&, const SharedPhoto&,
                              const std::shared_ptr<const CoverageMask>&, const std::vector<float>&,
                              const base::CancelFlag&) override {
    return true;
  }
  const void* resident_denoised_photo() const override { return resident_denoised; }
  void evict_denoised_photo() override {
    ++evictions;
    resident_denoised = nullptr;
  }
  void release_resident_photo(const void* photo) override { released.push_back(photo); }
  bool drop_dead_entries() override { return false; }

  const void* resident_denoised = nullptr;
  int evictions = 0;
  std::vector<const void*> released;

 private:
  base::Result<PresentedFrame> frame() {
    ++presents;
    if (present_error) return std::unexpected(*present_error);
    return PresentedFrame{std::make_shared<int>(7)};
  }
};

// A w × h ramp photo at full size (its pixels differ by `offset`); with `edge`, its right half
// a quarter brighter, so that sharpening has an edge to work on.
inline SharedPhoto ramp_photo(std::size_t w, std::size_t h, float offset = 0.0f,
                              bool edge = false) {
  base::Image3F img = base::Image3F::create(w, h).value();
  for (std::size_t c = 0; c < 3; ++c)
    for (std::size_t y = 0; y < h; ++y)
      for (std::size_t x = 0; x < w; ++x)
        img.row(c, y)[x] = static_cast<float>(x + 7 * y + 3 * c) * 0.001f + offset +
                           (edge && x > w / 2 ? 0.25f : 0.0f);
  TonePhoto description;
  const auto uw = static_cast<uint32_t>(w), uh = static_cast<uint32_t>(h);
  description.crop = {uw, uh, uw, uh, uw, uh, 0, 0};
  description.developed_width = uw;
  description.developed_height = uh;
  return photo_with_pixels(description, std::move(img));
}

// The ramp photo as a render photo whose facts give its size, no default crop and orientation
// 1.
inline RenderPhoto ramp_render_photo(uint32_t w, uint32_t h, float offset = 0.0f,
                                     bool edge = false) {
  RenderPhoto p;
  p.tone = ramp_photo(w, h, offset, edge);
  auto facts = std::make_shared<model::PhotoDetails>();
  facts->full_size = {w, h};
  facts->crop_size = {w, h};
  facts->image_size = {w, h};
  p.facts = facts;
  return p;
}

}  // namespace trevanoke::engine::testing
