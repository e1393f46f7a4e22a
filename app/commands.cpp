#include "app/commands.h"

#include "app/jobs.h"
#include "app/library/library_commands.h"
#include "app/recent_folders.h"

namespace pelquora::app {

namespace {

// A JSON array of texts, the reply form of both list commands here.
std::string text_list_json(const std::vector<std::string>& texts) {
  json::Writer w;
  w.begin_array();
  for (const auto& t : texts) w.string(t);
  w.end_array();
  return w.take();
}

}  // namespace

void register_job_commands(Dispatcher& d) {
  d.add("cancel_active_job", [](CommandContext& ctx, const CommandArgs&) -> CommandResult {
    cancel_background_work(*ctx.state);
    return json_null();
  });
  d.add("cancel_training_job", [](CommandContext& ctx, const CommandArgs&) -> CommandResult {
    cancel_training(*ctx.state);
    return json_null();
  });
}

void register_recent_folder_commands(Dispatcher& d) {
  d.add("remove_recent_folder", [](CommandContext& ctx, const CommandArgs& args) -> CommandResult {
    auto path = args.required("path", arg_string);
    if (!path) return std::unexpected(path.error());
    // Entries are stored normalised; the text as given is removed as well.
    auto normalized = normalize_folder_path(*path);
    if (!normalized) return std::unexpected(normalized.error());
    std::vector<std::string> remaining;
    {
      auto session = ctx.state->library.edit_session();
      remove_recent_folder_entries(session->recent_folders, *path);
      remove_recent_folder_entries(session->recent_folders, *normalized);
      remaining = session->recent_folders;
    }
    (void)save_recent_folders(ctx.state->data_dir, remaining);  // the reply does not depend on it
    return text_list_json(remaining);
  });
}

void register_startup_commands(Dispatcher& d) {
  d.add("get_startup_notices", [](CommandContext& ctx, const CommandArgs&) -> CommandResult {
    return text_list_json(ctx.state->startup_notices);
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
    return {};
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
}

}  // namespace pelquora::app
