#include "app/setup.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "app/data_folder.h"
#include "app/jobs.h"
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

std::expected<std::shared_ptr<AppState>, std::string> setup_application(const SetupOptions& options) {
  const AppFolders& folders = options.folders;
  Subsystems& subs = subsystems();

  // The engine context (it creates both folders when it starts). Without the engine facade in
  // this build, the folders are made here and the state holds no engine.
  EngineStart engine;
  if (subs.init_raw_engine) {
    auto started = subs.init_raw_engine(folders.data_dir, folders.cache_dir);
    if (!started) return std::unexpected("failed to initialize RAW engine: " + started.error());
    engine = std::move(*started);
  } else {
    for (const fs::path& dir : {folders.data_dir, folders.cache_dir}) {
      std::error_code ec;
      fs::create_directories(dir, ec);
      if (ec) {
        return std::unexpected("failed to initialize RAW engine: could not create the folder " +
                               dir.string() + ": " + ec.message());
      }
    }
  }

  // Writers of an interrupted run may have left their temporary files behind.
  (void)trevanoke::base::remove_leftover_partial_files(folders.data_dir);

  std::vector<std::string> recent = load_recent_folders(folders.data_dir);

  std::shared_ptr<LocalVlmState> vision;
  if (subs.new_local_vlm_state) vision = subs.new_local_vlm_state(folders.data_dir);

  std::shared_ptr<LibraryDatabase> library;
  if (subs.open_library_database) {
    auto opened = subs.open_library_database(folders.data_dir);
    if (!opened) {
      return std::unexpected("failed to initialize Pelquora library database: " + opened.error());
    }
    library = std::move(*opened);
  }
  std::vector<std::string> notices;
  if (library) notices = library->startup_notices();
  // The same log as a start-up failure; the page asks for the notices with get_startup_notices.
  for (const std::string& notice : notices)
    std::fprintf(stderr, "Pelquora Editor: %s\n", notice.c_str());

  auto state = std::make_shared<AppState>();
  state->data_dir = folders.data_dir;
  state->cache_dir = folders.cache_dir;
  state->engine = std::move(engine.engine);
  state->raw_defaults = std::move(engine.raw_defaults);
  state->session.recent_folders = std::move(recent);
  state->vision = std::move(vision);
  state->library = std::move(library);
  state->startup_notices = std::move(notices);
  if (options.resource_dir) state->set_resource_dir_once(*options.resource_dir);

  if (subs.run_external_edit_watch) {
    try {
      std::thread watch([watch_body = subs.run_external_edit_watch, state, events = options.events] {
        // Linux keeps 15 bytes of a thread's name.
        pthread_setname_np(pthread_self(), "pelquora-extern");
        watch_body(state, events);
      });
      watch.detach();
    } catch (const std::system_error&) {
      // Setup goes on without the watch.
    }
  }
  return state;
}

void handle_exit(AppState& state) {
  cancel_background_work(state);
  cancel_training(state);
  if (state.vision) {
    state.vision->cancel_download();
    state.vision->shutdown();
  }
}

}  // namespace pelquora::app
