// The GPU state of one render workspace (`GpuContext`) over the engine context's device: its
// On and Off states with the failure texts, the caches the GPU stages fill, the shared steps of
// turning the GPU off and releasing the caches, device settling, and the upload of photo-sized
// RGB sample buffers in pieces. Every GPU stage takes the context mutably, one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "trevanoke/base/cancel.h"
#include "trevanoke/base/error.h"
#include "trevanoke/base/image.h"
#include "trevanoke/engine/gpu/vulkan_device.h"

namespace trevanoke::engine {

// What the facade asks of the device layer: the backends it may use (this build has only
// Vulkan), the adapter preference and the validation switch of its GPU settings.
enum class GpuBackendKind : std::uint8_t { kVulkan, kDirect3D12 };
struct GpuOptions {
  std::vector<GpuBackendKind> backends{GpuBackendKind::kVulkan};
  gpu::PowerPreference power = gpu::PowerPreference::kHighPerformance;
  bool validation = false;
  // A longer wait deadline for the device (tests on lavapipe; see gpu::DeviceOptions).
  std::optional<std::chrono::milliseconds> wait_deadline_for_tests;
};

inline constexpr std::string_view kNoBackendInBuild = "No GPU backend asked for is in this build";

// `create_gpu_context`: the preview device (a gpu::Device carries the adapter description, the
// device and its queue). "No GPU backend asked for is in this build" when the options lack
// Vulkan (nothing is touched); otherwise the device layer's errors ("No GPU adapter was found",
// "Software GPU adapter", a refused device request).
base::Result<gpu::Device> create_gpu_context(const GpuOptions& options, std::string_view label);

// The caches of the stages built on this layer; each stage's own file defines its record.
struct FinisherBuffers;
struct DevelopStageState;
struct PresentPipelines;
struct PyramidPipelines;
struct LocalLaplacianPipelines;
struct KeptColour;
struct ResidentSlot;

// The denoised copy of the photo that GPU noise reduction keeps: the token that names the copy
// (weakly) and the noise-reduction stage's own record (its settings and device objects).
struct DenoisedPhotoCache {
  std::weak_ptr<const void> photo;
  std::shared_ptr<void> entry;
};

// The four pipelines of the packed-RGB preview finisher, made with the context.
struct FinisherPipelines {
  gpu::Pipeline blur_horizontal, sharpen, resize_vertical, resize_horizontal;
};

class GpuContext {
 public:
  // An Off context with the failure text (the context of a workspace whose set-up failed).
  static GpuContext off(std::string error);
  // An On context on the device: every cache absent, no texts. The finisher's pipelines are
  // made by create_preview_finisher.
  GpuContext(gpu::Device device, bool serialized);
  GpuContext(GpuContext&&) noexcept;
  GpuContext& operator=(GpuContext&&) noexcept;
  GpuContext(const GpuContext&) = delete;
  GpuContext& operator=(const GpuContext&) = delete;
  // Dropping an On context releases its caches (settling the device) first.
  ~GpuContext();

  bool on() const { return on_; }
  // The device; empty once Off.
  gpu::Device& device() { return device_; }
  const gpu::Device& device() const { return device_; }
  bool serialized() const { return serialized_; }
  const std::string& adapter_name() const { return adapter_name_; }

  // `release_gpu_caches`: every cache of an On context emptied (finisher buffers, develop,
  // present, denoised, resident slot, pyramids, local Laplacian, kept colours, in that order),
  // then the device settled. Device, pipelines, the adapter name and the texts stay.
  void release_gpu_caches();
  // `turn_gpu_off`: records the error's message in `gpu_error`; an On context releases its
  // caches and drops device, pipelines, kept-colour storage and adapter name, and goes Off for
  // good.
  void turn_gpu_off(const base::Error& error);
  // The shared failure step of the stages: nothing when the cancel flag is set (the error is
  // dropped), else turn_gpu_off.
  void turn_gpu_off_unless_cancelled(const base::Error& error, const base::CancelFlag* cancel);

  // `clear_gpu_caches`, after a device error of a stage: the denoised copy, the develop
  // stage's buffer pool (through `clear_develop_pool`), the kept colours, the resident slot's
  // photos, mask and sampled regions (its pipeline stays) and the local Laplacian caches; the
  // device settled when any held something.
  void clear_gpu_caches();
  // The develop stage's share of clear_gpu_caches; true when it released anything.
  std::function<bool(GpuContext&)> clear_develop_pool;

  // `settle_device` (see gpu::Device::settle): nothing when Off; never fails.
  void settle_device();
  // `evict_denoised_photo`: the denoised cache dropped and its resident copy released; the
  // device settled when nothing else settled it.
  void evict_denoised_photo();

  // Caches (absent until their stage needs them).
  std::shared_ptr<ResidentSlot> resident;
  std::vector<std::shared_ptr<KeptColour>> kept_colors;
  std::shared_ptr<DevelopStageState> develop;
  std::shared_ptr<PresentPipelines> present;
  std::shared_ptr<DenoisedPhotoCache> denoised;
  std::optional<FinisherPipelines> finisher_pipelines;
  std::shared_ptr<FinisherBuffers> finisher_buffers;
  std::shared_ptr<PyramidPipelines> pyramids;
  std::shared_ptr<LocalLaplacianPipelines> local_laplacian;

  // Failure texts: the one that turned the context Off, and the two that switch off only GPU
  // sampling of the resident photo or the GPU pyramids.
  std::optional<std::string> gpu_error;
  std::optional<std::string> resident_error;
  std::optional<std::string> pyramid_error;
  // Set when a GPU stage of the current render succeeded.
  bool used_gpu = false;

 private:
  // Drops the resident entries of the denoised copy (resident photo code); true when anything
  // went, the device then settled.
  bool release_resident_denoised(const std::weak_ptr<const void>& photo);
  GpuContext() = default;
  bool on_ = false;
  bool serialized_ = true;
  gpu::Device device_;
  std::string adapter_name_;
};

// The samples of an upload: `count` RGB samples that `fill` hands out as packed floats (three a
// sample) for any run of positions from `first`, however the store keeps them.
struct RgbSamples {
  std::uint64_t count = 0;
  std::function<void(std::uint64_t first, std::span<float> packed)> fill;
};
// Samples of a planar image, row by row.
RgbSamples planar_rgb_samples(base::ImageView3<const float> image);

// `upload_rgb_samples`: a new buffer (label, the usages plus copy destination, 12 bytes a
// sample, at least 16) holding the samples. Up to 1,048,576 samples are one queued write with no
// submission; more go in pieces of 12 MiB, each written, submitted (under the submission lock
// when serialized) and waited for before the next. "Render superseded" when the flag is set on
// entry or between pieces (the device settled when a piece was submitted); a failed wait
// settles the device and is the error.
base::Result<gpu::Buffer> upload_rgb_samples(GpuContext& context, std::string_view label,
                                             const RgbSamples& samples, std::uint32_t usage,
                                             const base::CancelFlag* cancel);

inline constexpr std::uint64_t kUploadPieceBytes = 12'582'912;

// The piece loop of large uploads: `write` queues the bytes of each 12 MiB piece, which is then
// submitted (under the submission lock when serialized) and waited for. "Render superseded"
// when the flag is set before a piece (the device settled when one was submitted); a failed
// submission or wait settles the device and is the error.
base::Status write_in_pieces(
    GpuContext& context, std::uint64_t bytes,
    const std::function<base::Status(std::uint64_t offset, std::uint64_t size)>& write,
    const base::CancelFlag* cancel);

// A stage's error scopes: validation, internal and out of memory pushed in that order; popped
// in reverse, giving the first error caught in pop order.
void push_error_scopes(gpu::Device& device);
std::optional<base::Error> pop_error_scopes(gpu::Device& device);

}  // namespace trevanoke::engine
