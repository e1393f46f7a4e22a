// The memory budget the application's pictures share, as the camera-look fits use it: the
// application that makes the engine's context hands it in (EngineOptions::camera_look_memory).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace trevanoke::core::look {

// Without `reserve` the fits take no room.
struct CameraLookMemory {
  // Room for `bytes`, waited for behind the work the user waits for; given back when the hold
  // goes.
  std::function<std::shared_ptr<void>(std::uint64_t bytes)> reserve;
  // Whether other work waits for room now.
  std::function<bool()> wanted;
};

}  // namespace trevanoke::core::look
