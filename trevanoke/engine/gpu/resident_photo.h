// The photo kept on the device for region sampling (`ResidentPhoto`, the context's resident
// slot): the current photo with its sampled regions, two recently retired photos, the cached
// transparency mask, and the operations that make photos resident, install device copies made
// by other stages, and release them. Then region sampling on the device: the `sample_region`
// shader, a port of the CPU region sampling (geometry, lens warp and aberration, vignetting,
// gain map, the X-Trans stripe guard, the transparency mask), and `sample_resident_region`.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "trevanoke/base/cancel.h"
#include "trevanoke/base/error.h"
#include "trevanoke/engine/geometry/region_sampling.h"
#include "trevanoke/engine/gpu/gpu_context.h"

namespace trevanoke::engine {

inline constexpr std::string_view kPhotoExceedsBuffers = "Photo exceeds GPU buffer limits";
inline constexpr std::string_view kRegionExceedsBuffers = "Region exceeds GPU buffer limits";
// The position the shader writes where a region pixel shows no photo.
inline constexpr float kOutsidePosition = -3e38f;

}  // namespace trevanoke::engine

namespace trevanoke::engine::gpu {

enum class PhotoKind : std::uint8_t { kPhoto = 0, kDenoised = 1 };

// Whose pixels a resident buffer holds: the photo itself or its denoised copy, by a weak
// reference. Equal when the kinds are and the references name the same object. (It lives in
// the device layer's namespace: the masks' photo identity is a plain weak reference.)
struct PhotoIdentity {
  PhotoKind kind = PhotoKind::kPhoto;
  std::weak_ptr<const void> target;

  bool dead() const { return target.expired(); }
  friend bool operator==(const PhotoIdentity& a, const PhotoIdentity& b) {
    return a.kind == b.kind && !a.target.owner_before(b.target) && !b.target.owner_before(a.target);
  }
};

}  // namespace trevanoke::engine::gpu

namespace trevanoke::engine {

using gpu::PhotoKind;

// A region sampled on the device: camera RGB samples and photo positions, and the buffer the
// develop pass writes, for width x height region pixels in row order.
struct SampledRegion {
  gpu::Buffer samples;    // "Device samples": 3 floats a pixel
  gpu::Buffer positions;  // "Device positions": 2 floats a pixel, kOutsidePosition outside
  gpu::Buffer output;     // "Developed pixels": 3 floats a pixel
  std::uint32_t width = 0, height = 0;
};

// The key of a sampling: the render driver's stage key, compared with its own equality.
struct SamplingKey {
  std::shared_ptr<const void> record;
  bool (*same)(const void* a, const void* b) = nullptr;

  friend bool operator==(const SamplingKey& a, const SamplingKey& b) {
    if (a.record == nullptr || b.record == nullptr || a.same != b.same) return false;
    return a.record == b.record || (a.same != nullptr && a.same(a.record.get(), b.record.get()));
  }
};

struct SampledEntry {
  SamplingKey key;
  std::shared_ptr<const SampledRegion> region;
};

struct ResidentEntry {
  gpu::PhotoIdentity identity;
  gpu::Buffer photo_buffer;
  std::vector<SampledEntry> sampled;
};

struct ResidentSlot {
  static constexpr std::size_t kRecent = 2;
  static constexpr std::size_t kSampled = 4;

  std::optional<std::pair<gpu::PhotoIdentity, gpu::Buffer>> current;
  gpu::Pipeline sample_pipeline;
  std::vector<SampledEntry> current_sampled;
  std::vector<ResidentEntry> recent;
  std::optional<std::weak_ptr<const CoverageMask>> mask_owner;
  gpu::Buffer mask_buffer;
};

// The photo a sampling asks for: its identity, size and transparency mask, and its pixels,
// either already on the device (`on_device`, in the photo buffer's layout) or to be uploaded.
struct PhotoSource {
  gpu::PhotoIdentity identity;
  std::uint32_t width = 0, height = 0;
  std::shared_ptr<const CoverageMask> mask;
  gpu::Buffer on_device;
  RgbSamples samples;
};
// A shared photo's source: identity (photo, the pixels' owner), its planar pixels and mask.
PhotoSource shared_photo_source(std::shared_ptr<const void> owner,
                                base::ImageView3<const float> pixels,
                                std::shared_ptr<const CoverageMask> mask);

// `photo_fits_device`: 16 bytes a pixel within the largest storage binding and buffer, and the
// mask's bytes within the largest storage binding (all limits inclusive).
bool photo_fits_device(const GpuLimits& limits, std::uint64_t pixels, std::uint64_t mask_bytes);

// `ensure_photo_resident`: the current buffer after making the source's photo current (reused,
// swapped back from the recent photos, or uploaded as "Photo").
base::Result<gpu::Buffer> ensure_photo_resident(GpuContext& context, const PhotoSource& source,
                                                const base::CancelFlag* cancel);
// `ensure_transparency_mask`: the cached "Transparency mask" buffer of the mask object, made
// and uploaded (four cells a word) when it changes; a new 16-byte "No transparency mask"
// buffer for a photo without one.
base::Result<gpu::Buffer> ensure_transparency_mask(GpuContext& context, const CoverageMask* mask,
                                                   const std::shared_ptr<const CoverageMask>& owner,
                                                   const base::CancelFlag* cancel);

enum class SwapResult : std::uint8_t { kSwapped, kRetired, kRetiredDropping };
// `swap_resident_photo`: a recent photo of the identity made current (the current one going
// to the front of the recent list), or the current photo retired to it (dead and surplus
// recent photos dropped; kRetiredDropping when any was).
SwapResult swap_resident_photo(GpuContext& context, const gpu::PhotoIdentity& identity);
// `resident_slot_for_photo`: a device copy of the photo installed as current; true when cached
// device objects were released (the device then trimmed and settled).
bool resident_slot_for_photo(GpuContext& context, std::weak_ptr<const void> photo,
                             gpu::Buffer buffer);
// `keep_photo_resident`: the buffer put in place of the denoised copy's entry, under the
// photo's identity, or installed as the current photo.
bool keep_photo_resident(GpuContext& context, std::weak_ptr<const void> denoised,
                         std::weak_ptr<const void> photo, gpu::Buffer buffer);
// `release_resident_photo`: every resident entry of the identity dropped; true when anything
// went (the device then trimmed and settled).
bool release_resident_photo(GpuContext& context, const gpu::PhotoIdentity& identity);
// The resident identity of the kind whose object lives at `address` (callers that name photos
// by address), if any.
std::optional<gpu::PhotoIdentity> resident_identity_at(const GpuContext& context, PhotoKind kind,
                                                       const void* address);
// Entries of dead photos dropped (the current one too); true when any went (the device then
// settled).
bool drop_dead_resident_photos(GpuContext& context);

// `clear_gpu_caches` for the resident slot: current, sampled, recent and mask emptied, the
// pipeline kept.
void clear_resident_photo(GpuContext& context);

// `build_sample_region_pipeline`: the "sample_region" pipeline (bindings 10 photo, 11
// coverage, 12 parameters, 14 samples, 15 positions), its shader compiled once a process from
// the stored text behind the constants of the sampling header.
base::Result<gpu::Pipeline> build_sample_region_pipeline(gpu::Device& device);

struct RegionSampleRequest {
  SamplingKey key;
  std::vector<float> params;  // the sampling header (59 floats) and its tables
  PhotoSource photo;
  std::uint32_t width = 0, height = 0;
};

// `sample_resident_region`: the region sampled from the resident photo on the device (an
// equal key finds its earlier result, with no GPU work), or nothing: the context is off,
// `resident_error` is set, or the sampling failed; a failure not caused by the cancel flag is
// kept in `resident_error`, and a device error also clears the GPU caches.
std::shared_ptr<const SampledRegion> sample_resident_region(GpuContext& context,
                                                            const base::CancelFlag* cancel,
                                                            RegionSampleRequest request);

// The dispatch grid of n invocations in groups of 256: (gx, gy) with gx within the device's
// groups a dimension.
std::pair<std::uint32_t, std::uint32_t> sampling_grid(std::uint64_t n, std::uint32_t max_groups);

}  // namespace trevanoke::engine
