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
      auto session = ctx.state->edit_session();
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

void install_subsystems() {
  // Each subsystem built into the application installs its factories here, one call each.
  library::install_library_subsystem();
}

void register_all_commands(Dispatcher& d) {
  register_job_commands(d);
  register_recent_folder_commands(d);
  register_startup_commands(d);
  library::register_library_commands(d);
}

}  // namespace pelquora::app
