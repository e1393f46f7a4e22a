// The local vision engine's state inside the application (one per process): the vision-model
// folder, the running model server, the request and download flags, the installed check, the
// status reply, the removal of the installed files and the shutdown.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/payloads.h"
#include "app/vision/child_process.h"
#include "app/vision/runtime_install.h"
#include "app/vision/vision_config.h"
#include "trevanoke/base/cancel.h"

namespace pelquora::app::vision {

using trevanoke::base::CancelFlag;

inline constexpr std::string_view kVisionFolderName = "vision-model";
inline constexpr std::string_view kModelFileName = "Qwen3VL-4B-Instruct-Q4_K_M.gguf";
inline constexpr std::string_view kImageEncoderFileName = "mmproj-Qwen3VL-4B-Instruct-Q8_0.gguf";
inline constexpr std::string_view kServerLogName = "llama-server.log";
// The total shown while no runtime build is configured: a runtime archive and the two model
// files of their usual sizes.
inline constexpr uint64_t kUnconfiguredTotalBytes = 2'969'031'116;

// A running local model server. Dropping it kills the process and waits for it.
struct VlmServer {
  ChildProcess process;
  std::string api_key;  // 64 lower-case hexadecimal digits, this launch only
  std::chrono::steady_clock::time_point last_used;
  uint16_t port = 0;
};

// The time limits of a server start; the defaults are the product's, tests shorten them.
struct VlmServerTimings {
  std::chrono::milliseconds health_request{2000};
  std::chrono::milliseconds health_pause{200};
  std::chrono::milliseconds start_deadline{60000};
  std::chrono::seconds idle_limit{300};
  std::chrono::milliseconds request_limit{45000};
};

struct LocalVlmState {
  std::filesystem::path data_dir;
  std::filesystem::path folder;  // data_dir / "vision-model"; made by the download job
  CancelFlag download_cancel;
  std::mutex server_mutex;
  std::optional<VlmServer> server;
  std::atomic<uint64_t> active_requests{0};
  std::mutex start_lock;
  std::atomic<bool> downloading{false};
  std::atomic<bool> shutting_down{false};
  // Where the Vulkan loader is looked for; tests point it elsewhere.
  std::vector<std::filesystem::path> vulkan_loader_paths = default_vulkan_loader_paths();
  VlmServerTimings timings;
  // Certificates trusted for the downloads in place of the system store (tests only).
  std::filesystem::path ca_bundle;

  ~LocalVlmState();
};

std::shared_ptr<LocalVlmState> new_local_vlm_state(const std::filesystem::path& data_dir);

// The configuration in the data folder (read afresh at every call), and the runtime build that
// suits the machine. An invalid configuration counts as none; its text is in the error.
std::expected<std::optional<VisionConfig>, std::string> vision_config(const LocalVlmState& state);
std::optional<VisionRuntimeVariant> selected_runtime_variant(const LocalVlmState& state);
// Why the vision features are off (no configuration, an invalid one, no usable build), or
// nullopt when a runtime build is selected.
std::optional<std::string> vision_unavailable_reason(const LocalVlmState& state);

std::filesystem::path runtime_folder(const LocalVlmState& state);
std::filesystem::path server_program_path(const LocalVlmState& state);

// The metadata of the path (links followed) can be read and describes a regular file.
bool is_plain_file(const std::filesystem::path& path);

bool local_vlm_is_installed(const LocalVlmState& state);
LocalVlmStatus local_vlm_status(LocalVlmState& state);
std::expected<void, std::string> delete_local_vlm_files(LocalVlmState& state);
// Bytes of the files under `path`, links not followed, saturating.
uint64_t folder_disk_usage(const std::filesystem::path& path);
void shutdown_local_vlm(LocalVlmState& state);

}  // namespace pelquora::app::vision
