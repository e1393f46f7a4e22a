// The failure of work on the export device: a kind (0 superseded, 1 failed, 2 not possible now,
// 3 declined, 4 fatal GPU fault) with a reason code and text, or the engine error of a failed
// CPU step. The export render entry points turn it into an error, a CPU render or the end of
// GPU export.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "trevanoke/base/error.h"

namespace trevanoke::engine::gpu {

struct ExportPhotoFailure {
  enum class Kind : std::uint8_t {
    kSuperseded = 0,
    kFailed = 1,
    kNotPossibleNow = 2,
    kDeclined = 3,
    kFatal = 4,
  };
  Kind kind = Kind::kFatal;
  std::uint8_t reason = 0;
  std::string text;
  std::optional<base::Error> error;  // kFailed
};

// Reason codes: a limit of the export device, an uncaptured device error, a lost device or a
// failed read-back.
inline constexpr std::uint8_t kReasonLimit = 3;
inline constexpr std::uint8_t kReasonDeviceError = 5;
inline constexpr std::uint8_t kReasonDeviceLost = 6;

ExportPhotoFailure export_superseded();
// A failed CPU step: superseded when the flag is set by then, else kind 1 with the error.
ExportPhotoFailure export_step_failed(base::Error error, bool cancelled);
// An error of the shared pyramid passes on the export device: cancellation is kind 0, a limit
// kind 2 (reason 3), a failed read-back or wait kind 4 (reason 6), any other device error kind 4
// (reason 5).
ExportPhotoFailure export_failure_of(const base::Error& error);
// "Pyramid mapped range failed: {cause}" as a fatal fault of reason 6.
ExportPhotoFailure export_mapped_range_error(std::string_view cause);

}  // namespace trevanoke::engine::gpu
