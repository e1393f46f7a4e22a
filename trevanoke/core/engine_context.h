// The engine context a run of the application creates once: its options and their builder
// steps, the store of caches, the GPU settings with the device made from them on first GPU use,
// the export GPU state, and the raw-default rules that the facade's default recipes take.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "trevanoke/core/camera_look/camera_look_memory.h"
#include "trevanoke/core/facade_error.h"
#include "trevanoke/decode/decode_cache.h"
#include "trevanoke/engine/gpu/gpu_context.h"
#include "trevanoke/engine/gpu/vulkan_device.h"

namespace trevanoke::engine {
class LensSetupServices;
}  // namespace trevanoke::engine
namespace trevanoke::lens {
class LensProfileStore;
}  // namespace trevanoke::lens
namespace trevanoke::interop {
struct RawDefaults;
}  // namespace trevanoke::interop

namespace trevanoke::core {

struct ProfileCache;
namespace look {
class CameraLookService;
}

inline constexpr uint64_t kDecodeCacheLimit = uint64_t{4} << 30;
inline constexpr uint64_t kAiDenoiseCacheLimit = uint64_t{10} << 30;

struct CacheOptions {
  std::filesystem::path folder;
  uint64_t decode_cache_limit = kDecodeCacheLimit;
  uint64_t ai_denoise_cache_limit = kAiDenoiseCacheLimit;
  std::string build_id;
};

// The backends a GPU may run on. This build has Vulkan; Direct3D 12 is known by name, and a list
// with only it finds no backend in this build.
enum class GpuBackend : std::uint8_t { kDirect3D12, kVulkan };

// `shader_compiler` names the folder of a Direct3D 12 shader compiler, which a Vulkan build does
// not use. `adapter_preference`: 0 none, 1 low power, 2 high performance. `instance_flags`: bit
// 1 turns on the Vulkan validation layer where it is installed.
struct GpuSettings {
  std::vector<GpuBackend> backends{GpuBackend::kVulkan};
  std::optional<std::filesystem::path> shader_compiler;
  uint32_t adapter_preference = 2;
  uint32_t instance_flags = 32;
  // Tests only: a longer bound for the device's waits (lavapipe compiles a pipeline at its first
  // dispatch, inside the wait); none keeps the device layer's own.
  std::optional<std::chrono::milliseconds> wait_deadline_for_tests;
  friend bool operator==(const GpuSettings&, const GpuSettings&) = default;
};

// The GPU state of the options: not given, turned off, or settings.
struct GpuNotGiven {};
struct GpuOff {};
using GpuOption = std::variant<GpuNotGiven, GpuOff, GpuSettings>;

struct EngineOptions {
  std::vector<std::filesystem::path> data_folders;
  std::optional<CacheOptions> cache;
  std::optional<std::filesystem::path> chosen_cache_folder;
  GpuOption gpu;
  bool decode_cache_read_only = false;
  bool gpu_export = false;
  // The lens set-up the context's renders sample through (the lens-data services of the start-up,
  // engine::make_lens_setup); none takes engine::default_lens_setup(), without Lensfun.
  std::shared_ptr<const engine::LensSetupServices> lens_setup;
  // The imported lens-profile store every photo opening matches against (lens::LensDataServices);
  // none: no imported profile is offered.
  std::shared_ptr<const lens::LensProfileStore> lens_profiles;
  // Whether photo opening offers "Camera Look (fitted)", fitted in the background.
  bool fit_camera_looks = true;
  // Room for each of those fits in the memory budget the application's pictures share, waited
  // for behind the work the user waits for and held while the fit runs, and whether other work
  // waits for room there now, for which a fit gives its room back; none: the fits take no room.
  look::CameraLookMemory camera_look_memory;
  // Whether the context looks for its GPU device on a thread of its own as soon as it is made,
  // so that the first render asking for it finds the answer ready (or waits less); otherwise the
  // first such render looks. The context's destruction waits for the search, so a context that
  // may be destroyed while the process exits (a static one) must not ask for it: the Vulkan
  // driver's own statics may be gone under the search by then.
  bool open_gpu_early = false;
};

EngineOptions set_data_folders(EngineOptions options, std::filesystem::path folder);
EngineOptions set_engine_cache(EngineOptions options, std::filesystem::path folder,
                               std::string build_id);

// The engine's storage: the decode cache (disabled without a cache folder), the AI Denoise cache
// and the fitted camera-look folder.
struct EngineStore {
  std::shared_ptr<decode::DecodeCache> decoded = decode::DecodeCache::disabled();
  std::shared_ptr<decode::DecodeCache> ai_denoise = decode::DecodeCache::disabled();
  std::optional<std::filesystem::path> camera_look;
  std::vector<std::filesystem::path> data_folders;
};

// The outcome of the one attempt at a GPU device: the device ("Trevanoke library"), or the
// reason there is none.
struct GpuDeviceOutcome {
  bool has_device = false;
  engine::gpu::Device device;
  std::string error;
};

struct ExportGpu {
  bool cpu_only = true;
  std::string reason;
  // What the export device is opened with: Vulkan, the settings' adapter preference and
  // validation switch.
  engine::GpuOptions options;
};

inline constexpr std::string_view kNoGpuBackend = "No GPU backend was asked for";
inline constexpr std::string_view kCpuOnlyExport = "Configured for CPU-only export";

class EngineContext {
 public:
  EngineStore store;
  std::vector<std::filesystem::path> data_folders;
  // The options' GPU state with "not given" replaced by the default settings.
  std::variant<GpuOff, GpuSettings> gpu;
  bool decode_cache_read_only = false;
  bool gpu_export = false;

  // The lens set-up of the context's renders; none: engine::default_lens_setup().
  std::shared_ptr<const engine::LensSetupServices> lens_setup;
  // The imported lens-profile store photos are matched against when opened; none: no imported
  // profile is offered.
  std::shared_ptr<const lens::LensProfileStore> lens_profiles;

  // The parsed profile files of the data folders' "camera-profiles" folders, shared by every
  // photo opening (profile_library.h).
  std::shared_ptr<ProfileCache> profile_cache;

  // The fitted camera looks of opened photos, fitted off the opening path at the lowest priority
  // and cached per file, and per camera, and build in the "camera-look" folder
  // (camera_look/camera_look_cache.h); none when turned off.
  std::shared_ptr<look::CameraLookService> camera_looks;

  bool gpu_turned_off() const { return std::holds_alternative<GpuOff>(gpu); }

 private:
  friend const GpuDeviceOutcome& facade_gpu_device(const EngineContext& context);
  friend const ExportGpu& export_gpu_state(const EngineContext& context);
  friend Result<std::shared_ptr<const EngineContext>> create_engine_context(EngineOptions options);
  mutable std::once_flag gpu_once_;
  mutable GpuDeviceOutcome gpu_device_;
  mutable std::once_flag export_once_;
  mutable ExportGpu export_gpu_;
  // The early device search (EngineOptions::open_gpu_early); last, so it is joined before the
  // members it reads go.
  std::jthread gpu_opener_;
};

Result<std::shared_ptr<const EngineContext>> create_engine_context(EngineOptions options);

// Made once on the first call and kept for the context's life. Without a device every render
// takes the CPU path.
const GpuDeviceOutcome& facade_gpu_device(const EngineContext& context);
const ExportGpu& export_gpu_state(const EngineContext& context);

// The user's raw-default rules; the application hands in an empty set with the first form.
struct RawDefaultChoice {
  std::uint8_t form = 0;
  std::optional<std::string> first;
  std::string second;
};
struct RawDefaultRules {
  RawDefaultChoice base;
  std::vector<std::pair<RawDefaultChoice, std::string>> preset_rules;
  struct ProfileRule {
    RawDefaultChoice choice;
    std::string profile;
    std::string matches;
  };
  std::vector<ProfileRule> profile_rules;
  bool flag = false;
};

// The rules as given, the same rules in the start points' form with the presets they name loaded,
// and the context whose store they share.
struct RawDefaults {
  RawDefaultRules rules;
  std::shared_ptr<const interop::RawDefaults> start;
  std::shared_ptr<const EngineContext> context;
};

std::shared_ptr<const RawDefaults> set_raw_defaults(std::shared_ptr<const EngineContext> context,
                                                    RawDefaultRules rules);

}  // namespace trevanoke::core
