/*
 * Turns the export device's two notifications into flags and one kept message, and turns that
 * record back into a failure on demand. Both callbacks share one record, which lives as long as
 * either of them holds it. The flags are atomic and the message sits under the mutex, so
 * notifications and checks may come from different threads.
 */
#include "trevanoke/engine/gpu/export_device_faults.h"

#include <cstdio>

#include <fmt/format.h>

namespace trevanoke::engine {
namespace {

void store_first(ExportDeviceFaults& f, std::string text) {
  std::lock_guard lock(f.mutex);
  if (!f.first_message) f.first_message = std::move(text);
}

}  // namespace

void on_export_device_lost(const std::shared_ptr<ExportDeviceFaults>& faults, std::uint8_t reason,
                           std::string message) {
  // Reason 1 leaves the record untouched, so destroying the device does not count as a fault.
  if (reason != 0) return;
  std::string text = fmt::format("GPU export device lost ({}): {}", "Unknown", message);
  // The flag goes up before the text is stored; a check between the two reports its fallback text.
  faults->lost.store(1, std::memory_order_release);
  store_first(*faults, std::move(text));
}

void on_export_gpu_error(const std::shared_ptr<ExportDeviceFaults>& faults,
                         UncapturedGpuError error) {
  std::string text;
  if (std::holds_alternative<GpuOutOfMemory>(error)) {
    text = "Out of Memory";
  } else if (const auto* v = std::get_if<GpuValidationError>(&error)) {
    text = v->description;
  } else {
    text = std::get<GpuInternalError>(error).description;
  }
  // A line that cannot be written is dropped: the flag and the message still record the fault.
  std::fprintf(stderr, "Trevanoke export GPU error: %s\n", text.c_str());
  faults->errored.store(1, std::memory_order_release);
  store_first(*faults, std::move(text));
}

ExportDeviceCallbacks make_export_device_callbacks() {
  auto faults = std::make_shared<ExportDeviceFaults>();
  ExportDeviceCallbacks c;
  c.faults = faults;
  c.device_lost = [held = faults](std::uint8_t reason, std::string message) mutable {
    // Later calls return here, because the first one gave up this callback's share of the record.
    if (!held) return;  // one shot
    on_export_device_lost(held, reason, std::move(message));
    held.reset();
  };
  c.gpu_error = [faults](UncapturedGpuError e) { on_export_gpu_error(faults, std::move(e)); };
  return c;
}

std::optional<ExportDeviceFailure> check_export_device(ExportDeviceFaults& f) {
  // The text is the first one stored, whichever kind it came from: a validation error followed by
  // a loss gives kLost with the validation text.
  const auto message = [&](const char* fallback) {
    std::lock_guard lock(f.mutex);
    return f.first_message ? *f.first_message : std::string(fallback);
  };
  if (f.lost.load(std::memory_order_acquire) != 0) {
    return ExportDeviceFailure{ExportDeviceFault::kLost, message("GPU export device lost")};
  }
  if (f.errored.load(std::memory_order_acquire) != 0) {
    return ExportDeviceFailure{ExportDeviceFault::kUncapturedError,
                               message("Uncaptured GPU export error")};
  }
  return std::nullopt;
}

GpuDeviceOptions default_gpu_options() {
  return {46, 32, 2, Dx12Compiler::kNoDxc, {}};
}

}  // namespace trevanoke::engine
