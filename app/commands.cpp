#include "app/commands.h"

#include "app/ai_adjust/ai_adjust_commands.h"
#include "app/ai_adjust/profile_commands.h"
#include "app/cull/cull_commands.h"
#include "app/export_jobs/export_commands.h"
#include "app/export_jobs/external_edit.h"
#include "app/galleries/gallery_commands.h"
#include "app/jobs.h"
#include "app/library/library_commands.h"
#include "app/library/library_database.h"
#include "app/metadata/photo_metadata.h"
#include "app/raw_engine/engine_service.h"
#include "app/recent_folders.h"
#include "app/vision/vision_commands.h"

namespace pelquora::app {

void register_job_commands(Dispatcher& d) {
  d.add<commands::CancelActiveJob>(
      [](CommandContext& ctx, const NoArgs&) -> TypedReply<commands::CancelActiveJob> {
        cancel_background_work(*ctx.state);
        return Null{};
      });
  d.add<commands::CancelTrainingJob>(
      [](CommandContext& ctx, const NoArgs&) -> TypedReply<commands::CancelTrainingJob> {
        cancel_training(*ctx.state);
        return Null{};
      });
}

void register_recent_folder_commands(Dispatcher& d) {
  d.add<commands::RemoveRecentFolder>(
      [](CommandContext& ctx, const PathArgs& args) -> TypedReply<commands::RemoveRecentFolder> {
        // Entries are stored normalised; the text as given is removed as well.
        auto normalized = normalize_folder_path(args.path);
        if (!normalized) return std::unexpected(normalized.error());
        std::vector<std::string> remaining;
        {
          auto session = ctx.state->library.edit_session();
          remove_recent_folder_entries(session->recent_folders, args.path);
          remove_recent_folder_entries(session->recent_folders, *normalized);
          remaining = session->recent_folders;
        }
        // The reply does not depend on the saving.
        (void)save_recent_folders(ctx.state->data_dir, remaining);
        return remaining;
      });
}

void register_startup_commands(Dispatcher& d) {
  d.add<commands::GetStartupNotices>(
      [](CommandContext& ctx, const NoArgs&) -> TypedReply<commands::GetStartupNotices> {
        // Each notice is told once, to the page that asks first (a page loaded again does not
        // show it again); a damage that a command met and told is not told here.
        std::vector<std::string> notices;
        if (!ctx.state->startup_notices_told.exchange(true)) notices = ctx.state->startup_notices;
        if (library::Library* library = library::library_of(*ctx.state)) {
          for (std::string& later : library->take_untold_damage_notices())
            notices.push_back(std::move(later));
        }
        return notices;
      });
}

namespace {

// Each subsystem built into the application adds its services here, one call each.
class BuiltInServices final : public ServiceFactory {
 public:
  std::expected<void, std::string> start_engine(const std::filesystem::path& data_dir,
                                                const std::filesystem::path& cache_dir,
                                                Services& services) const override {
    auto folders = ServiceFactory::start_engine(data_dir, cache_dir, services);
    if (!folders) return folders;
    library::add_library_services(services);
    // Opening a collection makes its editing profile the active one in the profile store.
    services.ai = std::make_shared<ai_adjust::ProfileStoreAi>();
    // The engine facade behind photo facts, previews and thumbnails.
    auto engine = raw_engine::start_engine_services(data_dir, cache_dir);
    if (!engine) return std::unexpected(engine.error());
    // Opening a folder reads each photo's stored flag, rating, label and edits from its XMP,
    // with raw headers and photos read through the engine.
    services.engine =
        metadata::with_xmp_state(std::move(engine->photos), engine->metadata, data_dir);
    // The metadata commands write through the same engine context.
    services.metadata = engine->metadata;
    // Gallery publishing develops its photos through the same engine.
    services.exporter = engine->exporter;
    // Files handed to external editors are watched for saves.
    services.external_edit_watch = std::make_shared<export_jobs::ExternalEditWatches>();
    return {};
  }
  void start_vision(const std::filesystem::path& data_dir, Services& services) const override {
    vision::add_vision_service(data_dir, services);
  }
  std::expected<std::vector<std::string>, std::string> open_library(
      const std::filesystem::path& data_dir, Services& services) const override {
    return library::open_library_service(data_dir, services);
  }
};

}  // namespace

std::shared_ptr<const ServiceFactory> make_service_factory() {
  return std::make_shared<BuiltInServices>();
}

void register_all_commands(Dispatcher& d) {
  register_job_commands(d);
  register_recent_folder_commands(d);
  register_startup_commands(d);
  library::register_library_commands(d);
  // The metadata commands reach start-up's engine through the state's services.
  // The cull's marks are written in the same order as the manual ones.
  auto write_order = metadata::register_metadata_commands(d);
  galleries::register_gallery_commands(d);
  vision::register_vision_commands(d);
  cull::register_cull_commands(d, write_order);
  // So are the marks an external edit's copy takes from its photo.
  export_jobs::register_export_commands(d, write_order);
  ai_adjust::register_ai_adjust_commands(d, std::move(write_order));
}

}  // namespace pelquora::app
