/*
 * Builds the engine context from its options and answers later questions about the GPU and raw
 * defaults from it. Two steps fill an options value, which create_engine_context checks and turns
 * into a context handed out as const. The GPU answers are worked out on first use, each behind its
 * own once flag, and written to mutable members of that const context; the export answer may first
 * need the device answer. The raw-default rules are converted separately and keep a shared hold on
 * the context.
 */
#include "trevanoke/core/engine_context.h"

#include <algorithm>

#include "trevanoke/core/camera_look/camera_look_cache.h"
#include "trevanoke/core/profile_library.h"
#include "trevanoke/decode/rgb_table.h"
#include "trevanoke/engine/gpu/gpu_context.h"
#include "trevanoke/interop/lightroom_import.h"
#include "trevanoke/model/param_helpers.h"

namespace trevanoke::core {

// Replaces the whole folder list, so a second call drops the first folder. The options come in and
// go out by value, which lets the steps be chained.
EngineOptions set_data_folders(EngineOptions options, std::filesystem::path folder) {
  options.data_folders = {std::move(folder)};
  return options;
}

EngineOptions set_engine_cache(EngineOptions options, std::filesystem::path folder,
                               std::string build_id) {
  // Overwrites any earlier cache options, limits included, with the default limits of 4 GiB and 10
  // GiB. The build id is not checked until create_engine_context.
  options.cache =
      CacheOptions{std::move(folder), kDecodeCacheLimit, kAiDenoiseCacheLimit, std::move(build_id)};
  return options;
}

Result<std::shared_ptr<const EngineContext>> create_engine_context(EngineOptions options) {
  // Saved profiles hold their looks' RGB tables as table text, read through this decoder.
  decode::install_rgb_table_decoder();
  if (options.chosen_cache_folder && !options.cache) {
    return std::unexpected(error_of_kind(ErrorKind::of(ErrorKind::kInvalid),
                                         "A chosen cache folder needs a cache: its limits and "
                                         "build id"));
  }
  // An id of spaces alone is refused too; an accepted id is stored as given, untrimmed.
  if (options.cache && model::trim_unicode_space(options.cache->build_id).empty()) {
    return std::unexpected(
        error_of_kind(ErrorKind::of(ErrorKind::kInvalid),
                      "A cache needs a build id: the id of the build that made its entries"));
  }
  auto context = std::make_shared<EngineContext>();
  context->data_folders = options.data_folders;
  context->store.data_folders = options.data_folders;
  context->profile_cache = camera_profiles_folder(options.data_folders);
  if (options.cache) {
    decode::CacheSettings settings;
    settings.base_cache_folder = options.cache->folder;
    settings.decode_byte_limit = options.cache->decode_cache_limit;
    settings.ai_denoise_byte_limit = options.cache->ai_denoise_cache_limit;
    settings.build_id = options.cache->build_id;
    decode::CacheFolders folders = decode::cache_folder_layout(settings);
    context->store.decoded = std::move(folders.decoded);
    context->store.ai_denoise = std::move(folders.ai_denoise);
    context->store.camera_look = std::move(folders.camera_look);
    // The chosen folder moves the decode and AI Denoise caches only; fitted camera looks stay in
    // the folder laid out under the base cache folder.
    if (options.chosen_cache_folder) {
      decode::set_decode_cache_folder(*context->store.decoded, options.chosen_cache_folder);
      decode::set_ai_denoise_cache_folder(*context->store.ai_denoise, options.chosen_cache_folder);
    }
  }
  if (std::holds_alternative<GpuOff>(options.gpu)) {
    context->gpu = GpuOff{};
  } else if (auto* s = std::get_if<GpuSettings>(&options.gpu)) {
    context->gpu = std::move(*s);
  } else {
    // Options that never mentioned the GPU get the default settings: Vulkan, high performance.
    context->gpu = GpuSettings{};
  }
  context->decode_cache_read_only = options.decode_cache_read_only;
  context->gpu_export = options.gpu_export;
  context->lens_setup = std::move(options.lens_setup);
  context->lens_profiles = std::move(options.lens_profiles);
  // Without a cache the service still exists, with no folder and the default build id.
  if (options.fit_camera_looks) {
    look::CameraLookCacheSettings looks;
    if (options.cache) looks.build_id = options.cache->build_id;
    looks.folder = context->store.camera_look;
    context->camera_looks = std::make_shared<look::CameraLookService>(
        std::move(looks), look::CameraLookFitter{}, std::move(options.camera_look_memory));
  }
  // Started after the other fields are filled, because the thread reads the context at once. It
  // takes a plain pointer: a shared one could make the thread drop the last reference and then
  // have to join itself. The jthread member joins on destruction, so the pointer outlives the
  // search.
  if (options.open_gpu_early && !context->gpu_turned_off()) {
    const EngineContext* made = context.get();
    context->gpu_opener_ = std::jthread([made] { (void)facade_gpu_device(*made); });
  }
  return std::shared_ptr<const EngineContext>(std::move(context));
}

const GpuDeviceOutcome& facade_gpu_device(const EngineContext& context) {
  // Callers arriving during the search, such as a render while the early thread runs, wait here
  // and then read the same outcome.
  std::call_once(context.gpu_once_, [&] {
    GpuDeviceOutcome outcome;
    // This text survives only when the backend list is empty, as a failed attempt overwrites it.
    outcome.error = std::string(kNoGpuBackend);
    if (const auto* s = std::get_if<GpuSettings>(&context.gpu)) {
      // Each asked-for backend in turn; the first device ends the search, else the last failure
      // stays. No device is an answer, not a fault: renders take the CPU path.
      for (const GpuBackend backend : s->backends) {
        engine::GpuOptions options;
        // One backend per attempt keeps the list's order as the order of preference.
        options.backends = {backend == GpuBackend::kVulkan ? engine::GpuBackendKind::kVulkan
                                                           : engine::GpuBackendKind::kDirect3D12};
        options.power = s->adapter_preference == 1 ? engine::gpu::PowerPreference::kLowPower
                        : s->adapter_preference == 2
                            ? engine::gpu::PowerPreference::kHighPerformance
                            : engine::gpu::PowerPreference::kNone;
        // Bit 1 has the value 2: the default flags of 32 leave validation off, 34 turns it on.
        options.validation = (s->instance_flags & 2u) != 0;
        options.wait_deadline_for_tests = s->wait_deadline_for_tests;
        auto device = engine::create_gpu_context(options, "Trevanoke library");
        if (device) {
          outcome.has_device = true;
          outcome.device = std::move(*device);
          // Removes the message an earlier backend in the list may have left.
          outcome.error.clear();
          break;
        }
        outcome.error = device.error().message;
      }
    } else {
      outcome.error = "The GPU is turned off";
    }
    context.gpu_device_ = std::move(outcome);
  });
  return context.gpu_device_;
}

const ExportGpu& export_gpu_state(const EngineContext& context) {
  std::call_once(context.export_once_, [&] {
    // The order of the tests matters: with export off or the GPU off, no device search is started.
    // Otherwise this call may wait for one, inside the export flag; the search never asks for the
    // export state, so the two flags cannot deadlock.
    const bool gpu_may_export =
        context.gpu_export && !context.gpu_turned_off() && facade_gpu_device(context).has_device;
    context.export_gpu_ = gpu_may_export ? ExportGpu{false, {}, {}}
                                         : ExportGpu{true, std::string(kCpuOnlyExport), {}};
    // Only the options for an export device are recorded here; the device found above serves as
    // proof that one can be opened.
    if (const auto* s = std::get_if<GpuSettings>(&context.gpu); s != nullptr && gpu_may_export) {
      engine::GpuOptions& o = context.export_gpu_.options;
      o.power = s->adapter_preference == 1   ? engine::gpu::PowerPreference::kLowPower
                : s->adapter_preference == 2 ? engine::gpu::PowerPreference::kHighPerformance
                                             : engine::gpu::PowerPreference::kNone;
      o.validation = (s->instance_flags & 2u) != 0;
    }
  });
  return context.export_gpu_;
}

namespace {

// The five forms in the start points' order: Adobe Default, Trevanoke Default, Camera Settings, a
// profile (an optional look UUID and its name) and a preset (its id and its name). A form beyond
// them is the Adobe default.
interop::RawDefaultChoice start_choice(const RawDefaultChoice& c) {
  using K = interop::RawDefaultChoice::Kind;
  interop::RawDefaultChoice out;
  switch (c.form) {
    case 1:
      out.kind = K::kEngineDefault;
      break;
    case 2:
      out.kind = K::kCameraSettings;
      break;
    case 3:
      out.kind = K::kProfile;
      out.uuid = c.first.value_or(std::string());
      out.name = c.second;
      break;
    case 4:
      out.kind = K::kPreset;
      out.id = c.first.value_or(std::string());
      out.name = c.second;
      break;
    default:
      out.kind = K::kAdobeDefault;
      break;
  }
  return out;
}

}  // namespace

std::shared_ptr<const RawDefaults> set_raw_defaults(std::shared_ptr<const EngineContext> context,
                                                    RawDefaultRules rules) {
  // The camera rules (a choice and the camera it is for) and the picture-style rules (a choice,
  // the camera and the style), in list order; the flag switches the camera rules on.
  interop::RawDefaults start;
  // The rules are only read until they are moved into the result below, so the conversion has to
  // come first.
  start.fallback = start_choice(rules.base);
  for (const auto& [choice, camera] : rules.preset_rules) {
    start.camera_rules.push_back({start_choice(choice), camera});
  }
  for (const RawDefaultRules::ProfileRule& rule : rules.profile_rules) {
    start.style_rules.push_back({start_choice(rule.choice), rule.profile, rule.matches});
  }
  start.by_camera = rules.flag;
  auto defaults = std::make_shared<RawDefaults>();
  defaults->start =
      std::make_shared<const interop::RawDefaults>(interop::load_raw_default_presets(start));
  defaults->rules = std::move(rules);
  defaults->context = std::move(context);
  return defaults;
}

}  // namespace trevanoke::core
