/*
 * Answers whether the vision features can run, reports their status, and stops the server or
 * removes the installed files. Availability is worked out from the configuration on disk, the
 * runtime build that suits the machine and the presence of the files. The server slot is touched
 * under server_mutex, while the download, request and shutdown flags are atomics read without it.
 * Deleting and shutting down both empty the slot, which ends the process.
 */
#include "app/vision/local_vlm_state.h"

#include <limits>
#include <system_error>

#include "trevanoke/base/text.h"

namespace pelquora::app::vision {

namespace fs = std::filesystem;

LocalVlmState::~LocalVlmState() {
  std::lock_guard lock(server_mutex);
  server.reset();
}

std::shared_ptr<LocalVlmState> new_local_vlm_state(const fs::path& data_dir) {
  auto state = std::make_shared<LocalVlmState>();
  state->data_dir = data_dir;
  // The folder is just named here; nothing is created on disk.
  state->folder = data_dir / kVisionFolderName;
  return state;
}

std::expected<std::optional<VisionConfig>, std::string> vision_config(const LocalVlmState& state) {
  return load_vision_config(state.data_dir);
}

std::optional<VisionRuntimeVariant> selected_runtime_variant(const LocalVlmState& state) {
  auto config = vision_config(state);
  if (!config) return std::nullopt;
  return select_vision_runtime_variant(*config, state.vulkan_loader_paths);
}

// An invalid configuration gives its own error text, an absent one the plain not-set-up text, and
// a present one without a usable build the note about the loader.
std::optional<std::string> vision_unavailable_reason(const LocalVlmState& state) {
  auto config = vision_config(state);
  if (!config) return config.error();
  if (!*config) return std::string(kVisionNotSetUp);
  if (!select_vision_runtime_variant(*config, state.vulkan_loader_paths)) {
    return std::string(kVisionNotSetUp) +
           ": the configured Vulkan build needs the Vulkan loader (libvulkan.so.1)";
  }
  return std::nullopt;
}

fs::path runtime_folder(const LocalVlmState& state) {
  return state.folder / kRuntimeDir;
}
fs::path server_program_path(const LocalVlmState& state) {
  return runtime_folder(state) / kServerProgram;
}

// A failed lookup gives a type other than regular, so a missing or unreadable path is simply
// false.
bool is_plain_file(const fs::path& path) {
  std::error_code ec;
  return fs::status(path, ec).type() == fs::file_type::regular;
}

namespace {

// The server program and the two model files, each a regular file.
bool installed_files_present(const LocalVlmState& state) {
  return is_plain_file(server_program_path(state)) &&
         is_plain_file(state.folder / kModelFileName) &&
         is_plain_file(state.folder / kImageEncoderFileName);
}

}  // namespace

bool local_vlm_is_installed(const LocalVlmState& state) {
  return selected_runtime_variant(state) && installed_files_present(state);
}

namespace {

// The held server, kept only while its process runs. Called with the server lock held.
bool keep_running_server(LocalVlmState& state) {
  if (!state.server) return false;
  auto exited = state.server->process.try_wait();
  // The server is kept when the wait succeeded and reported no exit. An ended process and a failed
  // wait both drop the slot, and dropping it kills whatever may still run.
  if (exited && !*exited) return true;
  state.server.reset();
  return false;
}

}  // namespace

LocalVlmStatus local_vlm_status(LocalVlmState& state) {
  LocalVlmStatus status;
  // The configuration is read once for the whole reply.
  auto config = vision_config(state);
  const std::optional<VisionRuntimeVariant> variant =
      config ? select_vision_runtime_variant(*config, state.vulkan_loader_paths) : std::nullopt;
  status.supported_on_platform = variant.has_value();
  if (variant) {
    status.model_name = variant->model_label;
    // A variant is selected from a loaded configuration, so the double dereference holds on this
    // branch.
    status.total_bytes = variant->size + (*config)->image_encoder.size + (*config)->model.size;
  } else {
    status.model_name = vision_unavailable_reason(state).value_or(std::string(kVisionNotSetUp));
    status.total_bytes = kUnconfiguredTotalBytes;
  }
  status.installed = variant && installed_files_present(state);
  {
    std::lock_guard lock(state.server_mutex);
    status.server_running = keep_running_server(state);
  }
  status.disk_usage_bytes = folder_disk_usage(state.folder);
  status.downloading = state.downloading.load();
  // Once installed, the full total is shown, because the unpacked folder need not match the
  // download sizes. Before that, disk use stands for progress, capped at the total: with a total
  // of 3000, a use of 1200 gives 1200 and one of 3500 gives 3000.
  status.downloaded_bytes =
      status.installed ? status.total_bytes : std::min(status.disk_usage_bytes, status.total_bytes);
  status.install_dir = trevanoke::base::utf8_lossy(state.folder.string());
  return status;
}

std::expected<void, std::string> delete_local_vlm_files(LocalVlmState& state) {
  if (state.downloading.load())
    return std::unexpected(
        std::string("Cancel the active download before deleting the Vision model."));
  if (state.active_requests.load() != 0) {
    return std::unexpected(
        std::string("Wait for or cancel the active Vision AI task before removing the model."));
  }
  {
    // The server goes before the files, so it is not running from the folder while that is
    // removed.
    std::lock_guard lock(state.server_mutex);
    state.server.reset();
  }
  std::error_code ec;
  (void)fs::symlink_status(state.folder, ec);
  // A folder that does not exist counts as removed already.
  if (ec) return {};
  fs::remove_all(state.folder, ec);
  if (ec) return std::unexpected("Could not remove Vision model folder: " + ec.message());
  return {};
}

// Recurses into real directories. Links inside are skipped, so they cannot form an endless loop,
// and entries that cannot be read add nothing.
uint64_t folder_disk_usage(const fs::path& path) {
  std::error_code ec;
  fs::directory_iterator it(path, ec);
  if (ec) return 0;
  uint64_t total = 0;
  auto add = [&total](uint64_t n) {
    // The test comes before the addition, since an unsigned sum would wrap around to a small
    // number.
    total = n > std::numeric_limits<uint64_t>::max() - total ? std::numeric_limits<uint64_t>::max()
                                                             : total + n;
  };
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code entry_ec;
    const fs::file_status s = fs::symlink_status(it->path(), entry_ec);
    if (entry_ec || s.type() == fs::file_type::symlink) continue;
    if (s.type() == fs::file_type::directory) {
      add(folder_disk_usage(it->path()));
    } else {
      const std::uintmax_t size = fs::file_size(it->path(), entry_ec);
      if (!entry_ec) add(size);
    }
  }
  return total;
}

void shutdown_local_vlm(LocalVlmState& state) {
  // Set before waiting for the lock, so a running download, which tests this flag at each chunk,
  // can stop meanwhile.
  state.shutting_down.store(true);
  std::lock_guard lock(state.server_mutex);
  state.server.reset();
}

}  // namespace pelquora::app::vision
