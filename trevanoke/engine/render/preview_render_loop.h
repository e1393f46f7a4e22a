// The records of the GPU preview path: a region's samples and their cache keyed by the stage
// input, and the GPU context as the preview sees it with the failure policy every present shares.
// The render loop itself (`render_rows`, declared in stage_render.h) samples the region on the
// CPU, runs the mask and Texture stages and hands the samples with the pixel parameters to the
// GPU presentation; it declines whenever the GPU cannot or should not take the render, and the
// render driver then renders on the CPU.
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
#include "trevanoke/base/default_init_allocator.h"
#include "trevanoke/base/error.h"
#include "trevanoke/engine/gpu/gpu_context.h"
#include "trevanoke/engine/gpu/gpu_preview.h"
#include "trevanoke/engine/masks/mask_weights.h"
#include "trevanoke/engine/tone/pixel_params.h"

namespace trevanoke::engine {

// One RGB sample and one lens-corrected photo position (NaN outside the photo) per region pixel,
// row-major. Shared and read-only once built.
struct RegionSamples {
  base::UninitVector<float> samples;    // three floats a pixel
  base::UninitVector<float> positions;  // two floats a pixel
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

// The failure policy of every GPU present: a failure not caused by the cancel flag keeps its
// text as the last error, releases the device's cached objects and turns the GPU off for every
// later render; a cancelled one changes nothing.
void keep_present_failure(PreviewGpuContext& gpu, const base::Error& error,
                          const base::CancelFlag* cancel);

}  // namespace trevanoke::engine
