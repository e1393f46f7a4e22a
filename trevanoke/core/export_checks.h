// The checks the facade runs on an export request before anything is decoded: the options'
// bounds, the AI Denoise gate, and the answer of this build, which has no export writer yet.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "trevanoke/core/facade_error.h"
#include "trevanoke/model/recipe.h"

namespace trevanoke::core {

struct ExportOptions {
  std::optional<uint32_t> file_size_limit;  // K
  std::optional<uint32_t> long_edge;
  uint32_t resolution = 300;
  uint8_t quality = 92;
  // The writer's other choices, carried unchanged into its settings.
  uint8_t colour_space = 0;
  uint8_t metadata = 0;
  uint8_t hdr = 0;
};

inline constexpr uint32_t kMaxFileSizeLimit = 1'000'000;
inline constexpr std::string_view kAiDenoiseOff = "The edit has AI Denoise off";
inline constexpr std::string_view kNoAiDenoise =
    "This build of the library doesn't run AI Denoise (its `ai-denoise` feature); switch it off "
    "in the recipe";
inline constexpr std::string_view kExportNotAvailable =
    "Exporting is not available in this version";

Status validate_export_options(const ExportOptions& options);

struct AiDenoiseCheck {
  std::shared_ptr<const std::string> note;
};
Result<AiDenoiseCheck> check_ai_denoise(const model::Recipe& recipe);

// The answer of every export and editor copy until the export writer is built (kUnsupported).
Error export_not_available();

}  // namespace trevanoke::core
