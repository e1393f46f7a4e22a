/*
 * Sorts errors into the failure kinds and reason codes that the export acts on. Cancellation takes
 * precedence in both functions that receive an error, so a cancelled step ends as superseded even
 * when it also failed.
 */
#include "trevanoke/engine/gpu/export_photo_failure.h"

#include <fmt/format.h>

#include "trevanoke/engine/gpu/pyramid.h"

namespace trevanoke::engine::gpu {

ExportPhotoFailure export_superseded() {
  return {ExportPhotoFailure::Kind::kSuperseded, 0, "Render superseded", std::nullopt};
}

ExportPhotoFailure export_step_failed(base::Error error, bool cancelled) {
  if (cancelled) return export_superseded();
  // The message is copied before the error is moved, so text and error both keep it.
  std::string text = error.message;
  return {ExportPhotoFailure::Kind::kFailed, 0, std::move(text), std::move(error)};
}

ExportPhotoFailure export_failure_of(const base::Error& error) {
  if (error.kind == base::ErrorKind::kCancelled) return export_superseded();
  if (error.message == kPyramidLimits) {
    return {ExportPhotoFailure::Kind::kNotPossibleNow, kReasonLimit, error.message, std::nullopt};
  }
  // Classification goes by message text: rewording one of these messages where it is raised would
  // silently turn reason 6 into reason 5.
  const bool readback = error.message.starts_with("Pyramid readback") ||
                        error.message.starts_with("Pyramid mapped range") ||
                        is_device_lost(error) || error.message == kWaitTimedOut;
  return {ExportPhotoFailure::Kind::kFatal, readback ? kReasonDeviceLost : kReasonDeviceError,
          error.message, std::nullopt};
}

ExportPhotoFailure export_mapped_range_error(std::string_view cause) {
  return {ExportPhotoFailure::Kind::kFatal, kReasonDeviceLost,
          fmt::format("Pyramid mapped range failed: {}", cause), std::nullopt};
}

}  // namespace trevanoke::engine::gpu
