// Interfaces through which the application shell reaches subsystems that are built elsewhere:
// the engine context, the local vision engine, the library database and the external-edit
// watch. Each subsystem installs its factory once at start-up; until it does, the application
// runs without that part and says so.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/image_protocol.h"

namespace pelquora::app {

struct AppState;
class EventSink;

// The engine facade's context and its raw-default rules handle.
class EngineContext {
 public:
  virtual ~EngineContext() = default;
};
class RawDefaults {
 public:
  virtual ~RawDefaults() = default;
};
struct EngineStart {
  std::shared_ptr<EngineContext> engine;
  std::shared_ptr<RawDefaults> raw_defaults;
};
// init_raw_engine: creates the data and cache folders and the engine; its own error text.
using EngineFactory = std::function<std::expected<EngineStart, std::string>(
    const std::filesystem::path& data_dir, const std::filesystem::path& cache_dir)>;

// The local vision engine's state (model files, download, model server).
class LocalVlmState {
 public:
  virtual ~LocalVlmState() = default;
  virtual void cancel_download() = 0;
  // Marks the engine as closing and ends the model server process, waiting for it to exit.
  virtual void shutdown() = 0;
};
using LocalVlmFactory =
    std::function<std::shared_ptr<LocalVlmState>(const std::filesystem::path& data_dir)>;

// The collections library database.
class LibraryDatabase {
 public:
  virtual ~LibraryDatabase() = default;
  // What the opening has to tell the user at start-up (for example a damaged file moved aside).
  virtual std::vector<std::string> startup_notices() const { return {}; }
};
using LibraryFactory = std::function<std::expected<std::shared_ptr<LibraryDatabase>, std::string>(
    const std::filesystem::path& data_dir)>;

// The body of the thread "pelquora-external-watch"; it lives until the process ends.
using ExternalWatch =
    std::function<void(std::shared_ptr<AppState> state, std::shared_ptr<EventSink> events)>;

struct Subsystems {
  EngineFactory init_raw_engine;
  LocalVlmFactory new_local_vlm_state;
  LibraryFactory open_library_database;
  ExternalWatch run_external_edit_watch;
  // handle_image_request of the photo library; until it is set, image requests get 404.
  ImageHandler handle_image_request;
};

// The process-wide registry; subsystems fill their entry before setup runs.
Subsystems& subsystems();

}  // namespace pelquora::app
