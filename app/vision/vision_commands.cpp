/*
 * Binds the four vision commands to the single state held by the application's services. The
 * handlers first fetch that state through `state_of` and reply with its error when there is none;
 * only then do they read a status, download, cancel or delete. Registering needs no state, because
 * the lookup happens anew on each call.
 */
#include "app/vision/vision_commands.h"

#include <exception>

#include "app/vision/model_download.h"

namespace pelquora::app::vision {

void add_vision_service(const std::filesystem::path& data_dir, Services& services) {
  services.vision = std::make_shared<LocalVisionService>(new_local_vlm_state(data_dir));
}

// The cast yields null both when `services.vision` is empty and when it holds another kind of
// `VisionService`, so callers have one case to test.
std::shared_ptr<LocalVlmState> local_vlm_state(const Services& services) {
  auto* service = dynamic_cast<LocalVisionService*>(services.vision.get());
  return service ? service->state() : nullptr;
}

namespace {

std::expected<std::shared_ptr<LocalVlmState>, std::string> state_of(const CommandContext& ctx) {
  auto state = local_vlm_state(ctx.services);
  if (!state) return std::unexpected(std::string(kVisionNotSetUp));
  return state;
}

}  // namespace

void register_vision_commands(Dispatcher& d) {
  d.add<commands::GetVisionCapabilities>(
      [](CommandContext& ctx, const NoArgs&) -> TypedReply<commands::GetVisionCapabilities> {
        auto state = state_of(ctx);
        if (!state) return std::unexpected(state.error());
        // In `**state` the first star opens the expected and the second the shared pointer, so the
        // error check above has to come first.
        return guarded_task<VisionCapabilities>("Could not read Vision capabilities: ", [&] {
          return VisionCapabilities{std::string(kVisionPlatform), local_vlm_status(**state)};
        });
      });
  d.add<commands::DownloadLocalVlm>(
      [](CommandContext& ctx, const NoArgs&) -> TypedReply<commands::DownloadLocalVlm> {
        auto state = state_of(ctx);
        if (!state) return std::unexpected(state.error());
        return guarded_task<LocalVlmStatus>("Local Vision Model download failed: ", [&] {
          return download_local_vlm_task(**state, ctx.events.get());
        });
      });
  d.add<commands::CancelLocalVlmDownload>(
      [](CommandContext& ctx, const NoArgs&) -> TypedReply<commands::CancelLocalVlmDownload> {
        auto state = state_of(ctx);
        if (!state) return std::unexpected(state.error());
        (*state)->download_cancel.cancel();
        // Read right after the cancel flag is raised; this handler does not wait for a running
        // download to end.
        return local_vlm_status(**state);
      });
  d.add<commands::DeleteLocalVlm>(
      [](CommandContext& ctx, const NoArgs&) -> TypedReply<commands::DeleteLocalVlm> {
        auto state = state_of(ctx);
        if (!state) return std::unexpected(state.error());
        return guarded_task<LocalVlmStatus>("Failed deleting local Vision model: ",
                                            [&]() -> std::expected<LocalVlmStatus, std::string> {
                                              auto deleted = delete_local_vlm_files(**state);
                                              // A failed deletion replies with its own error and
                                              // no status, so a status here describes the state
                                              // after the files were deleted.
                                              if (!deleted) return std::unexpected(deleted.error());
                                              return local_vlm_status(**state);
                                            });
      });
}

}  // namespace pelquora::app::vision
