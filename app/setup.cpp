#include "app/setup.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "app/data_folder.h"
#include "app/jobs.h"
#include "app/memory.h"
#include "app/recent_folders.h"
#include "trevanoke/base/temp_file.h"

namespace pelquora::app {

namespace fs = std::filesystem;

std::expected<AppFolders, std::string> resolve_app_folders() {
  auto data = app_data_folder();
  auto cache = app_cache_folder();
  if (!data || !cache) {
    return std::unexpected(std::string(
        "cannot find the data and cache folders: set HOME (or XDG_DATA_HOME and XDG_CACHE_HOME) "
        "to an absolute path"));
  }
  return AppFolders{std::move(*data), std::move(*cache)};
}

std::optional<fs::path> resolve_resource_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  fs::path dir = exe.parent_path();
  fs::path share = dir.parent_path() / "share" / "pelquora-editor";
  if (fs::is_directory(share, ec)) return share;
  return dir;
}

std::expected<void, std::string> ServiceFactory::start_engine(const fs::path& data_dir,
                                                              const fs::path& cache_dir,
                                                              Services&) const {
  // Without the engine facade in this build, the folders are made here.
  for (const fs::path& dir : {data_dir, cache_dir}) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec)
      return std::unexpected("could not create the folder " + dir.string() + ": " + ec.message());
  }
  return {};
}

void ServiceFactory::start_vision(const fs::path&, Services&) const {}

std::expected<std::vector<std::string>, std::string> ServiceFactory::open_library(const fs::path&,
                                                                                  Services&) const {
  return std::vector<std::string>();
}

std::expected<std::shared_ptr<AppState>, std::string> setup_application(
    const SetupOptions& options) {
  const AppFolders& folders = options.folders;
  static const ServiceFactory kNone;
  const ServiceFactory& factory = options.factory ? *options.factory : kNone;
  Services services;

  // The engine context (it creates both folders when it starts).
  auto started = factory.start_engine(folders.data_dir, folders.cache_dir, services);
  if (!started) return std::unexpected("failed to initialize RAW engine: " + started.error());

  // Writers of an interrupted run may have left their temporary files behind.
  (void)trevanoke::base::remove_leftover_partial_files(folders.data_dir);

  std::vector<std::string> recent = load_recent_folders(folders.data_dir);
  // And beside the photos of the folders last worked in, however fresh: this process holds the
  // instance lock, so no other instance of ours writes there, and a live writer of any other
  // process holds its file locked, which keeps it.
  for (const std::string& folder : recent)
    (void)trevanoke::base::remove_leftover_partial_files(folder);

  factory.start_vision(folders.data_dir, services);

  auto notices = factory.open_library(folders.data_dir, services);
  if (!notices) {
    return std::unexpected("failed to initialize Pelquora library database: " + notices.error());
  }
  // The same log as a start-up failure; the page asks for the notices with get_startup_notices.
  for (const std::string& notice : *notices)
    std::fprintf(stderr, "Pelquora Editor: %s\n", notice.c_str());

  auto state = std::make_shared<AppState>();
  state->data_dir = folders.data_dir;
  state->cache_dir = folders.cache_dir;
  state->services = std::move(services);
  state->library.session.recent_folders = std::move(recent);
  state->startup_notices = std::move(*notices);
  if (options.resource_dir) state->engine.set_resource_dir_once(*options.resource_dir);

  if (std::shared_ptr<ExternalEditWatch> watch_body = state->services.external_edit_watch) {
    try {
      std::thread watch([watch_body, state, events = options.events] {
        // Linux keeps 15 bytes of a thread's name.
        pthread_setname_np(pthread_self(), "pelquora-extern");
        watch_body->run(state, events);
      });
      watch.detach();
    } catch (const std::system_error&) {
      // Setup goes on without the watch.
    }
  }
  return state;
}

void handle_exit(AppState& state) {
  // Every wait for room in the image budget ends, and no picture starts to wait.
  image_work_budget().shut_down();
  cancel_background_work(state);
  cancel_training(state);
  if (state.services.vision) {
    state.services.vision->cancel_download();
    state.services.vision->shutdown();
  }
}

}  // namespace pelquora::app
