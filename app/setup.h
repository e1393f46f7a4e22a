// Application start-up and exit: the data and cache folders, the setup step that builds the
// one AppState, and the exit step that stops running work.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/app_state.h"
#include "app/events.h"

namespace pelquora::app {

struct AppFolders {
  std::filesystem::path data_dir;
  std::filesystem::path cache_dir;
};

// ${XDG_DATA_HOME:-$HOME/.local/share}/pelquora-editor and
// ${XDG_CACHE_HOME:-$HOME/.cache}/pelquora-editor. A relative XDG value is ignored (as the XDG
// rules say); with no absolute base at all the folders are refused, never made relative.
std::expected<AppFolders, std::string> resolve_app_folders();

// The folder of resources kept with the program: "../share/pelquora-editor" beside the
// executable when it exists, else the executable's folder; nullopt when neither resolves.
std::optional<std::filesystem::path> resolve_resource_dir();

struct SetupOptions {
  AppFolders folders;
  std::shared_ptr<EventSink> events;
  std::optional<std::filesystem::path> resource_dir;
  // The subsystems built into the program; null stands for none (the plain ServiceFactory).
  std::shared_ptr<const ServiceFactory> factory;
};

// The setup step, run once the single-instance lock is held: folders and engine, recent folders,
// vision engine, library database (each through the options' factory), then the AppState with
// the services they gave; it also removes the "trevanoke-*.partial" files an interrupted run
// left in the data folder and in the recent folders (those no live writer holds, however fresh),
// and starts the external-edit watch. The first failure ends it with its text. What the library
// opening has to tell the user (a damaged library moved aside) goes to standard error and into the
// state's startup_notices.
std::expected<std::shared_ptr<AppState>, std::string> setup_application(
    const SetupOptions& options);

// The exit step: shuts the image budget down (every wait for room ends), stops the running
// background job and scan, the training run, the vision model's download and its server.
// Background tasks are not waited for.
void handle_exit(AppState& state);

}  // namespace pelquora::app
