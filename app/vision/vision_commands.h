// The local vision engine inside the application: the service start-up builds (one state per
// process, stopped at exit), the four commands of the local vision model, and the state for the
// subsystems that ask the model (the cull's review, the auto-adjust's lighting advice) and for
// the external-edit watch's idle stop.
#pragma once

#include <filesystem>
#include <memory>

#include "app/dispatcher.h"
#include "app/services.h"
#include "app/vision/local_vlm_state.h"
#include "app/vision/vlm_server.h"

namespace pelquora::app::vision {

// The platform get_vision_capabilities names.
inline constexpr std::string_view kVisionPlatform = "linux";

class LocalVisionService final : public VisionService {
 public:
  explicit LocalVisionService(std::shared_ptr<LocalVlmState> state) : state_(std::move(state)) {}
  void cancel_download() override { state_->download_cancel.cancel(); }
  void shutdown() override { shutdown_local_vlm(*state_); }
  void stop_if_idle() override { stop_idle_local_vlm_server(*state_); }
  const std::shared_ptr<LocalVlmState>& state() const { return state_; }

 private:
  std::shared_ptr<LocalVlmState> state_;
};

// Builds the state for the data folder's "vision-model" (touching no file) into `services`.
void add_vision_service(const std::filesystem::path& data_dir, Services& services);

// The state of the service start-up built, or null in a build without it.
std::shared_ptr<LocalVlmState> local_vlm_state(const Services& services);

// get_vision_capabilities, download_local_vlm, cancel_local_vlm_download, delete_local_vlm.
void register_vision_commands(Dispatcher& dispatcher);

}  // namespace pelquora::app::vision
