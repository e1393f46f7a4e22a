// For the facade's GPU tests on Mesa's lavapipe: engine contexts with the GPU (the CPU adapter
// allowed through the test setting, waits lengthened for lavapipe's first compiles) or without
// it, and the real photos they render, opened and decoded once with their starting recipes.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>

#include "trevanoke/core/engine_context.h"
#include "trevanoke/core/opened_photo.h"
#include "trevanoke/core/recipe_ops.h"
#include "trevanoke/engine/gpu/vulkan_device.h"

namespace trevanoke::core::testing {

inline constexpr const char* kGpuTestRaw = "/usr/share/doc/rawtran/IMG_5952.CR2";
inline constexpr const char* kGpuTestJpeg = "/usr/share/backgrounds/mate/nature/Garden.jpg";

// A context with the GPU on lavapipe, or with the GPU turned off; its renders sample through
// `lens_setup` (none: the default lens set-up).
inline std::shared_ptr<const EngineContext> gpu_test_context(
    bool gpu, std::shared_ptr<const engine::LensSetupServices> lens_setup = nullptr) {
  setenv(engine::gpu::kAllowCpuAdapterVariable, "1", 1);
  EngineOptions options;
  if (gpu) {
    GpuSettings settings;
    settings.wait_deadline_for_tests = std::chrono::minutes(2);
    options.gpu = settings;
  } else {
    options.gpu = GpuOff{};
  }
  options.lens_setup = std::move(lens_setup);
  return create_engine_context(std::move(options)).value();
}

struct GpuTestPhoto {
  std::shared_ptr<const DecodedPhoto> decoded;
  model::Recipe recipe;
};
// None when the file is not installed or does not open.
inline std::optional<GpuTestPhoto> open_gpu_test_photo(const char* path) {
  if (!std::filesystem::exists(path)) return std::nullopt;
  auto context = gpu_test_context(false);
  auto opened = open_photo(context, path);
  if (!opened) return std::nullopt;
  auto decoded = decode_photo(**opened, false, false);
  auto recipe = default_recipe_for_photo(**opened, *set_raw_defaults(context, {}));
  if (!decoded || !recipe) return std::nullopt;
  return GpuTestPhoto{*decoded, recipe->recipe};
}

// rawtran-doc's Canon EOS 30D raw and mate-backgrounds' Garden, opened once; null when absent.
inline const GpuTestPhoto* gpu_test_raw() {
  static const std::optional<GpuTestPhoto> p = open_gpu_test_photo(kGpuTestRaw);
  return p ? &*p : nullptr;
}
inline const GpuTestPhoto* gpu_test_jpeg() {
  static const std::optional<GpuTestPhoto> p = open_gpu_test_photo(kGpuTestJpeg);
  return p ? &*p : nullptr;
}

}  // namespace trevanoke::core::testing
