// The GPU preview path of a render: the region sampled on the CPU (recent samples kept in a
// small cache), the mask and Texture stages, and the hand-off of the samples with the pixel
// parameters to a GPU presentation under one failure policy. It declines (no result) whenever
// the GPU cannot or should not take the render, and the render driver then renders on the CPU.
#pragma once

#include <array>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "trevanoke/base/cancel.h"
#include "trevanoke/base/error.h"
#include "trevanoke/engine/gpu/gpu_context.h"
#include "trevanoke/engine/gpu/gpu_preview.h"
#include "trevanoke/engine/masks/mask_weights.h"
#include "trevanoke/engine/tone/pixel_params.h"

namespace trevanoke::engine {

// One RGB sample and one lens-corrected photo position (NaN outside the photo) per region pixel,
// row-major. Shared and read-only once built.
struct RegionSamples {
  std::vector<float> samples;    // three floats a pixel
  std::vector<float> positions;  // two floats a pixel
  std::uint32_t width = 0, height = 0;
};

// The settings of a recipe and photo that decide a stage's result (the render driver builds
// it); compared with its own equality.
class StageFingerprint {
 public:
  virtual ~StageFingerprint() = default;
  virtual bool equals(const StageFingerprint& other) const = 0;
};

struct PreviewRegion {
  std::uint32_t x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const PreviewRegion&, const PreviewRegion&) = default;
};

// The key of a cached stage input.
struct StageInput {
  std::uint64_t kind = 0;
  std::weak_ptr<const void> photo;  // compared by identity, never dereferenced
  std::shared_ptr<const StageFingerprint> fingerprint;
  std::uint32_t out_width = 0, out_height = 0;
  std::array<float, 4> crop{};
  PreviewRegion region;
  float spread = 0.0f;
};
// Spread, kind, photo, output size, crop (bit for bit), region, then the fingerprints.
bool same_stage_input(const StageInput& a, const StageInput& b);

// The samples of the last four regions within 512 MiB, most recently used first.
class SampleCache {
 public:
  static constexpr std::size_t kEntries = 4;
  static constexpr std::uint64_t kBudget = 536'870'912;
  static constexpr std::uint64_t kMaxPixels = 26'843'545;  // 20 bytes a pixel

  std::shared_ptr<const RegionSamples> find(const StageInput& key);
  // Keeps the samples unless the region is too large to be kept at all.
  void insert(const StageInput& key, std::shared_ptr<const RegionSamples> samples);
  std::size_t size() const { return entries_.size(); }
  std::uint64_t cost() const;

 private:
  struct Entry {
    StageInput key;
    std::shared_ptr<const RegionSamples> samples;
    std::uint64_t cost = 0;
  };
  std::list<Entry> entries_;
};

// The GPU context as the preview path sees it: the device (none, or released after a failure,
// sends every render to the CPU), the last failure's text, whether the GPU presented, and the
// HDR view mode (0 master, 2 window frame, any other value the threshold view) with the
// threshold view's options.
struct PreviewGpuContext {
  std::shared_ptr<GpuDevice> device;
  bool off = false;
  std::string last_error;
  std::uint8_t gpu_used = 0;
  std::uint8_t hdr_view_mode = 0;
  std::array<std::uint8_t, 2> threshold_options{};
  float threshold_headroom = 0.0f;
  // The workspace's GPU context that the pyramid filters (noise reduction, the preview pyramid)
  // and the local Laplacian run on: none without a Vulkan device. It stays when a failed present
  // turns the present path off, so that every render of the workspace reduces noise alike.
  std::shared_ptr<GpuContext> filters;

  bool on() const { return device && !off && device->on(); }
};

// The preview renderer's state the path reads (the render driver owns it).
struct PreviewState {
  bool hdr = false;
  float display_headroom = 1.0f;
  const void* window_target = nullptr;
  SampleCache sample_cache;
  PreviewGpuContext gpu;
  const void* display = nullptr;  // the surface frames are presented to
  std::uint8_t stage_space_request = 0;
  std::uint8_t histogram_only = 0;
  std::uint8_t sdr_option = 0;
  std::uint8_t threshold_view_mode = 2;  // 2: no threshold view
};

// The presented rectangle.
struct DisplayFrame {
  std::uint32_t width = 0, height = 0;
};

// What a preview produces (never pixels: those are the CPU path's).
struct RenderFrame {
  PresentedFrame frame;
};
struct RenderHdrWindowFrame {
  PresentedFrame frame;
};
struct RenderHdrMaster {
  PresentedFrame frame;
};
struct RenderHistogram {
  std::array<std::uint32_t, 774> counts{};
};
using PreviewOutput =
    std::variant<RenderFrame, RenderHdrWindowFrame, RenderHdrMaster, RenderHistogram>;

enum class PresentKind : std::uint8_t {
  kSdrFrame,
  kThresholdView,
  kWindowFrame,
  kHistogram,
  kHdrMaster
};

// What the path asks of the render driver, the tone stage and the GPU presentation.
class PreviewServices {
 public:
  virtual ~PreviewServices() = default;
  // The render driver's device check of a preview.
  virtual bool preview_fits_gpu_limits(const PreviewGpuContext& gpu, std::uint32_t w,
                                       std::uint32_t h, const DisplayFrame& display,
                                       bool histogram_only) const = 0;
  // The GPU presentation's fit check for a frame, threshold view or window frame.
  virtual bool present_fits_gpu_limits(const PreviewGpuContext& gpu, std::uint32_t w,
                                       std::uint32_t h, const PixelParams& params,
                                       const DisplayFrame& display) const = 0;
  // The pixel parameters of the stage recipe (HDR or SDR), the tone stage taking the GPU as
  // its local-tone accelerator; none when they cannot be built.
  virtual std::optional<PixelParams> build_pixel_params(const model::Recipe& recipe, bool hdr,
                                                        PreviewGpuContext& gpu) const = 0;
  virtual std::shared_ptr<const StageFingerprint> stage_fingerprint(
      const model::Recipe& recipe) const = 0;
  virtual std::weak_ptr<const void> photo_identity() const = 0;
  virtual std::uint32_t out_width() const = 0;
  virtual std::uint32_t out_height() const = 0;
  virtual std::array<float, 4> geometry_crop() const = 0;
  // "Invalid viewport region", "Render superseded".
  virtual base::Result<std::shared_ptr<const RegionSamples>> sample_viewport_region(
      const model::Recipe& recipe, const PreviewRegion& region, float spread,
      const base::CancelFlag* cancel) const = 0;
  // None without an active mask; else the masks' adjustments and weights.
  virtual base::Result<std::shared_ptr<const MaskWeights>> cached_mask_weights(
      const model::Recipe& recipe, const PreviewRegion& region, float spread,
      const RegionSamples& samples, PreviewState& state, const base::CancelFlag* cancel) const = 0;
  // False (nothing changed) for masks the GPU develop does not carry.
  virtual bool append_mask_adjustments(PixelParams& params, const model::Recipe& recipe,
                                       const MaskWeights* masks) const = 0;
  // The samples with the masks' local Texture applied (unchanged without it).
  virtual base::Result<std::shared_ptr<const RegionSamples>> cached_texture_stage(
      const model::Recipe& recipe, std::shared_ptr<const RegionSamples> samples,
      const MaskWeights* masks, PreviewGpuContext& gpu, const base::CancelFlag* cancel) const = 0;
  // One presentation; a GPU failure is an error.
  virtual base::Result<PreviewOutput> present(
      PresentKind kind, PreviewGpuContext& gpu, const RegionSamples& samples,
      const PixelParams& params, const model::Recipe& display_recipe, const DisplayFrame& display,
      const PreviewState& state, const base::CancelFlag* cancel) const = 0;
};

// The histogram presentation's own fit check, with n = w × h: buffer and binding sizes of at
// least 12n bytes, 44n within 1 GiB, room for the parameters' tables, and enough workgroups for
// the display at 64 pixels and the samples at 16 pixels a group.
bool histogram_fits_gpu_limits(const PreviewGpuContext& gpu, std::uint32_t w, std::uint32_t h,
                               const PixelParams& params, const DisplayFrame& display);

// The failure policy of every GPU present: a failure not caused by the cancel flag keeps its
// text as the last error, releases the device's cached objects and turns the GPU off for every
// later render; a cancelled one changes nothing.
void keep_present_failure(PreviewGpuContext& gpu, const base::Error& error,
                          const base::CancelFlag* cancel);

// One presentation under the fit check and the failure policy: a failure not caused by the
// cancel flag keeps its text in the context and turns the GPU off for later renders.
std::optional<PreviewOutput> present_on_gpu_for_preview(
    PresentKind kind, const PreviewServices& services, PreviewState& state,
    const RegionSamples& samples, const PixelParams& params, const model::Recipe& display_recipe,
    const DisplayFrame& display, const base::CancelFlag* cancel);

StageInput stage_input_for(const PreviewServices& services, const model::Recipe& recipe,
                           const PreviewRegion& region, float spread);

// The preview render: nothing (decline: render on the CPU), an error that ends the render, or
// the presented output.
base::Result<std::optional<PreviewOutput>> render_rows(
    const PreviewServices& services, const model::Recipe& recipe,
    const model::Recipe& display_recipe, const PreviewRegion& region, float spread,
    const DisplayFrame& display, const base::CancelFlag* cancel, PreviewState& state);

}  // namespace trevanoke::engine
