// The memory budget the application's pictures share, as the camera-look fits use it: the
// application that makes the engine's context hands it in (EngineOptions::camera_look_memory).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "trevanoke/base/cancel.h"

namespace trevanoke::core::look {

// Without `reserve` the fits take no room.
struct CameraLookMemory {
  // Room for `bytes`, waited for behind the work the user waits for, until `stop` is set; given
  // back when the hold goes. Null when there is none to be had (more than the whole budget, the
  // stop set, the application stopping): the fit is not made.
  std::function<std::shared_ptr<void>(std::uint64_t bytes, const base::CancelFlag& stop)> reserve;
  // Whether other work waits for room now.
  std::function<bool()> wanted;
};

}  // namespace trevanoke::core::look
