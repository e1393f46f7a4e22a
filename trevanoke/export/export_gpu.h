// The process's export GPU state: the mode that allows or refuses GPU export, the status with
// its reason and counters under one lock, the export device slot under another (device-slot lock
// first, status second), the failure of a GPU export step with its reason codes, the guard that
// turns GPU export off when a pass unwinds, and the release of a device on a thread of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "trevanoke/base/error.h"
#include "trevanoke/engine/gpu/export_device.h"
#include "trevanoke/engine/gpu/export_device_faults.h"

namespace trevanoke::exports {

enum class FallbackReason : uint8_t {
  kConfiguration = 0,
  kDeviceUnavailable = 1,
  kUnsupported = 2,
  kLimits = 3,
  kGpuMemory = 4,
  kGpuError = 5,
  kDeviceFailure = 6,
};

inline constexpr std::string_view kCpuOnlyExportText = "Configured for CPU-only export";
inline constexpr std::string_view kGpuExportPanicked =
    "GPU export panicked; disabled GPU for remainder of session";

struct ExportGpuStatus {
  std::vector<std::pair<uint8_t, uint64_t>> fallback_counts;
  std::optional<std::string> adapter_name;
  uint8_t reason = 0;
  std::optional<std::string> reason_text;
  uint64_t gpu_exports = 0;
  uint64_t cpu_fallbacks = 0;
  bool configured_off = false;
  bool device_active = false;
  bool untried = false;
};

// The export device and its pipelines; made by the GPU export passes.
using engine::gpu::ExportDevice;

enum class DeviceSlotState : uint8_t { kPending = 0, kDisabled = 1, kReady = 2 };

struct ExportDeviceSlot {
  DeviceSlotState state = DeviceSlotState::kPending;
  std::unique_ptr<ExportDevice> device;  // only in kReady
  // The options the device is opened with: the engine's GPU options once its set-up ran.
  std::function<engine::GpuOptions()> device_options = [] { return engine::GpuOptions{}; };
  // Test settings: bands of at most this many output rows, a device loss forced before the band
  // of this index is submitted.
  std::optional<uint32_t> band_rows_for_tests;
  std::optional<uint32_t> lose_device_at_band_for_tests;
  // Test setting: a photo that fits the device is still uploaded in strips.
  bool photo_strips_for_tests = false;
  // Test setting: the waits' deadline of a device made for this slot.
  std::optional<std::chrono::milliseconds> wait_deadline_for_tests;
};

// The result of export_gpu_mode.
struct ExportGpuMode {
  bool enabled = true;
  std::string text;  // why GPU export is off (reason 0)
};

// The value (an environment variable's text) trimmed; "0" disables whatever else holds; without
// cpu_only the mode is enabled; with it only "1" and one_overrides enable it.
ExportGpuMode export_gpu_mode(bool cpu_only, std::optional<std::string_view> value,
                              bool one_overrides);

class ExportGpu {
 public:
  explicit ExportGpu(const ExportGpuMode& mode);
  // The set-up's CPU-only state: reason 0 with "Configured for CPU-only export".
  static std::shared_ptr<ExportGpu> cpu_only();
  ExportGpu(const ExportGpu&) = delete;
  ExportGpu& operator=(const ExportGpu&) = delete;
  // Releases a held device on its own thread.
  ~ExportGpu();

  template <class Fn>
  auto with_status(Fn&& fn) {
    std::lock_guard lock(status_mutex_);
    return fn(status_);
  }
  template <class Fn>
  auto with_device_slot(Fn&& fn) {
    std::lock_guard lock(slot_mutex_);
    return fn(slot_);
  }
  ExportGpuStatus status() {
    return with_status([](ExportGpuStatus& s) { return s; });
  }
  std::mutex& slot_mutex() { return slot_mutex_; }
  std::mutex& status_mutex() { return status_mutex_; }
  // Under slot_mutex().
  ExportDeviceSlot& slot() { return slot_; }
  // Under status_mutex().
  ExportGpuStatus& status_locked() { return status_; }

 private:
  std::mutex status_mutex_;
  ExportGpuStatus status_;
  std::mutex slot_mutex_;
  ExportDeviceSlot slot_;
};

// Replaces the reason and its text and clears device_active and untried.
void set_export_gpu_reason(ExportGpuStatus& status, uint8_t reason, std::string text);
void count_export_fallback(ExportGpuStatus& status, uint8_t reason);

// The failure of a GPU export step.
struct ExportGpuFailure {
  enum class Kind : uint8_t {
    kCancelled = 0,
    kFailed = 1,
    kUnavailable = 2,
    kOutOfMemory = 3,
    kDeviceFailed = 4
  };
  Kind kind = Kind::kUnavailable;
  uint8_t reason = 0;
  std::string text;
  std::optional<base::Error> error;  // kFailed
};

// The recorded faults of an export device as a failure (lost first, code 6; then an uncaptured
// error, code 5); none when neither flag is set.
std::optional<ExportGpuFailure> export_gpu_error(engine::ExportDeviceFaults& faults);

// Hands a device taken out of a slot to the thread "export-gpu-drop" (2 MiB stack, never
// joined), which drops it; nothing happens without a device. The caller never drops it itself.
void spawn_export_gpu_drop(std::unique_ptr<ExportDevice> device);

// Armed around a GPU export pass (the device-slot lock held): released while armed, the pass
// unwound, and GPU export is turned off for the rest of the process (reason 5).
class ExportPanicGuard {
 public:
  ExportPanicGuard(ExportDeviceSlot& slot, ExportGpu& gpu) : slot_(slot), gpu_(gpu) {}
  ExportPanicGuard(const ExportPanicGuard&) = delete;
  ExportPanicGuard& operator=(const ExportPanicGuard&) = delete;
  ~ExportPanicGuard();
  void disarm() { armed_ = false; }

 private:
  ExportDeviceSlot& slot_;
  ExportGpu& gpu_;
  bool armed_ = true;
};

}  // namespace trevanoke::exports
