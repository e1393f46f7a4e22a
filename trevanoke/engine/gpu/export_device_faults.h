// The fault record of the export GPU device: the first message and the lost and errored flags
// that the device's two notification callbacks write, the check the export GPU state makes of
// it, and the default options the export device is created from.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

namespace trevanoke::engine {

struct ExportDeviceFaults {
  std::mutex mutex;
  std::optional<std::string> first_message;  // under mutex; set at most once
  std::atomic<std::uint8_t> lost{0};
  std::atomic<std::uint8_t> errored{0};
};

// An uncaptured error of the GPU compute interface.
struct GpuOutOfMemory {};
struct GpuValidationError {
  std::string description;
};
struct GpuInternalError {
  std::string description;
};
using UncapturedGpuError = std::variant<GpuOutOfMemory, GpuValidationError, GpuInternalError>;

// The device-lost callback (called at most once; reason 0 "Unknown", 1 "Destroyed").
void on_export_device_lost(const std::shared_ptr<ExportDeviceFaults>& faults, std::uint8_t reason,
                           std::string message);
// The uncaptured-error callback (any number of calls): writes one line to standard error.
void on_export_gpu_error(const std::shared_ptr<ExportDeviceFaults>& faults,
                         UncapturedGpuError error);

// A fresh record with the two callbacks holding their references, as the export device gets.
struct ExportDeviceCallbacks {
  std::shared_ptr<ExportDeviceFaults> faults;
  std::function<void(std::uint8_t, std::string)> device_lost;
  std::function<void(UncapturedGpuError)> gpu_error;
};
ExportDeviceCallbacks make_export_device_callbacks();

// The device check: lost first, then errored; none when neither flag is up.
enum class ExportDeviceFault : std::uint8_t { kLost, kUncapturedError };
struct ExportDeviceFailure {
  ExportDeviceFault kind;
  std::string message;
};
std::optional<ExportDeviceFailure> check_export_device(ExportDeviceFaults& faults);

enum class Dx12Compiler : std::uint8_t { kNoDxc, kDxcLibrary };
struct GpuDeviceOptions {
  std::uint32_t backends = 0;  // 1 no-op, 2 Vulkan, 4 Metal, 8 Direct3D 12, 16 GL, 32 WebGPU
  std::uint32_t instance_flags = 0;
  std::uint32_t power_preference = 0;  // 2: high performance
  Dx12Compiler dx12_compiler = Dx12Compiler::kNoDxc;
  std::string dxc_path;
};
// 46 (Vulkan, Metal, Direct3D 12, WebGPU), instance flags 32, high performance, no DXC.
GpuDeviceOptions default_gpu_options();

}  // namespace trevanoke::engine
