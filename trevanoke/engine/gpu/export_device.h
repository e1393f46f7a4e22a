// The export GPU device: a device of its own for exports, apart from the preview's, opened from
// the engine's GPU options with labels beginning "Export ", its pyramid and finishing pipelines,
// the develop program's variants and buffer pool, sixteen kept-buffer slots that bands and
// photos reuse, and its fault record (a lost device or an error no scope caught, each also one
// "Trevanoke export GPU error: " line on standard error). Waits on it poll every 2 ms for at
// most 5 s and stop for the cancel flag and for recorded faults.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "trevanoke/base/cancel.h"
#include "trevanoke/engine/gpu/export_device_faults.h"
#include "trevanoke/engine/gpu/export_photo.h"
#include "trevanoke/engine/gpu/export_photo_failure.h"
#include "trevanoke/engine/gpu/gpu_context.h"
#include "trevanoke/engine/gpu/vulkan_device.h"

namespace trevanoke::engine::gpu {

// The finishing entry points, in pipeline order.
enum class FinishEntry : std::uint8_t {
  kBlurHorizontal = 0,
  kSharpen,
  kSpatialEffects,
  kResizeVertical,
  kResizeHorizontal,
  kPackRgb8,
  kPackRgb16,
  kHdrSrgbEncode,
  kHdrSharpen,
  kHdrResizeHorizontal,
  kHdrFinishMaster,
};
inline constexpr std::size_t kFinishEntries = 11;

// The kept-buffer slots, one for each purpose (the photo and its strip share one; the band
// staging buffers alternate between two by band parity).
enum class KeptSlot : std::uint8_t {
  kCoverage = 0,
  kPhoto = 1,
  kDevelopParams = 2,
  kDevelopTables = 3,
  kMap = 4,
  kFinishWeights = 5,
  kSamples = 6,
  kPositions = 7,
  kPixels = 8,
  kScratch = 9,
  kResized = 10,
  kPacked = 11,
  kMaskWeights = 12,
  kSampling = 13,
  kStaging = 14,  // and 15
};
inline constexpr std::size_t kKeptSlots = 16;

inline constexpr std::string_view kExportPollTimedOut = "GPU export band poll timed out";
inline constexpr std::chrono::seconds kExportWaitDeadline{5};

struct ExportDevice {
  std::string adapter_name;
  Device device;
  std::shared_ptr<ExportDeviceFaults> faults;
  std::shared_ptr<const PyramidPipelines> pyramids;
  std::array<Pipeline, kFinishEntries> finish;
  // The bands' region sampling, built at the first band sampled on the device.
  Pipeline sample_region;
  // "Export unused kept buffer": bound where a binding has nothing to hold.
  Buffer unused;
  std::array<Buffer, kKeptSlots> kept;
  // How long a wait lasts (a test setting may lengthen it: lavapipe compiles a pipeline's
  // machine code at its first dispatch, which on a busy machine can outlast the 5 s).
  std::chrono::milliseconds wait_deadline = kExportWaitDeadline;
  // The develop program on this device: its compiled variants and buffer pool live in the
  // context's develop state for the life of the device.
  GpuContext develop;

  ExportDevice(Device d, std::shared_ptr<ExportDeviceFaults> f);
  Buffer& slot(KeptSlot s, unsigned offset = 0) {
    return kept[static_cast<std::size_t>(s) + offset];
  }
  // Every kept buffer released (after a device error or before a retry).
  void release_kept_buffers();
};

// Why no export device was made: reason 1 (no usable adapter or device), 5 (an error while the
// pipelines were built or one no scope caught) or 6 (the device was lost meanwhile).
struct ExportDeviceRefusal {
  std::uint8_t reason = 1;
  std::string text;
};

// Opens the export device ("Trevanoke export compute") and builds its pipelines under the three
// error scopes.
std::variant<std::unique_ptr<ExportDevice>, ExportDeviceRefusal> create_export_device(
    const GpuOptions& options);

// The device's loss and its uncaptured errors moved into the fault record (the device layer
// keeps them; the record's callbacks print the line and keep the first text).
void record_export_device_faults(ExportDevice& device);
// The recorded faults as a failure: lost first (reason 6), then an uncaptured error (reason 5).
std::optional<ExportPhotoFailure> export_device_fault(ExportDevice& device);

// Waits for a submission of the export device in 2 ms polls within 5 s (the device's deadline),
// testing the cancel flag and the recorded faults before each poll: superseded, or a fatal fault
// (reason 6 for a loss, a wrong index or the deadline; reason 5 for an uncaptured error).
std::optional<ExportPhotoFailure> wait_export_submission(ExportDevice& device, std::uint64_t index,
                                                         const base::CancelFlag* cancel);

// The slot's buffer while it fits (see reuse_or_create_buffer), else a new one in the slot.
base::Result<Buffer> kept_buffer(ExportDevice& device, KeptSlot slot, std::string_view label,
                                 std::uint64_t size, std::uint32_t usage, unsigned offset = 0);

// The pre-pass's view of the device: its photo and coverage slots lent out and handed back.
class LentPhotoDevice {
 public:
  explicit LentPhotoDevice(ExportDevice& device);
  ~LentPhotoDevice();
  LentPhotoDevice(const LentPhotoDevice&) = delete;
  LentPhotoDevice& operator=(const LentPhotoDevice&) = delete;
  ExportPhotoDevice& get() { return lent_; }

 private:
  ExportDevice& device_;
  ExportPhotoDevice lent_;
};

}  // namespace trevanoke::engine::gpu
