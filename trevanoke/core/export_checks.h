// The checks the facade runs on an export request before anything is decoded: the options'
// bounds and the export settings made from them, the destination and settings checks of the
// export writer as facade errors, and the AI Denoise gate (this build has no AI Denoise, so an
// edit that asks for it is refused before the export starts).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "trevanoke/core/facade_error.h"
#include "trevanoke/export/export_settings.h"
#include "trevanoke/model/recipe.h"

namespace trevanoke::core {

using exports::default_export_settings;
using exports::export_extension_list;
using exports::export_file_type_from_path;
using exports::ExportFileType;
using exports::ExportSettings;

// An export request in the caller's terms; export_options_from_settings fills it from the
// writer's settings field for field.
struct ExportOptions {
  std::optional<uint32_t> file_size_limit;  // K; none: no limit
  std::optional<uint32_t> long_edge;        // none: the full size
  uint32_t resolution = 240;                // pixels per inch
  uint8_t quality = 92;
  // The writer's other choices, carried unchanged into its settings.
  bool jpeg_xl_lossy = true;
  uint8_t metadata_preset = 5;
  bool custom_file_metadata = true;
  bool custom_location = true;
  bool custom_develop_settings = true;
  bool remove_location = false;
  uint8_t color_space = exports::kSrgb;
  exports::HdrExport hdr_export;
};

inline constexpr uint32_t kMaxFileSizeLimit = 1'000'000;
inline constexpr std::string_view kAiDenoiseOff = "The edit has AI Denoise off";
inline constexpr std::string_view kNoAiDenoise =
    "This build of the library doesn't run AI Denoise (its `ai-denoise` feature); switch it off "
    "in the recipe";

Status validate_export_options(const ExportOptions& options);

// The options the settings hold: a limit or a long edge only where its switch is on.
ExportOptions export_options_from_settings(const ExportSettings& settings);
// The writer's defaults with the options and the file type laid over them; the copyright and
// texts switch, which no option carries, off, and the later-version values cleared.
ExportSettings export_settings_from_options(const ExportOptions& options, ExportFileType type);

// The export writer's checks (trevanoke/export) as facade errors.
Status check_export_destination(const std::filesystem::path& destination,
                                const std::filesystem::path& source, bool refuse_existing);
Status check_export_settings(const model::Recipe& recipe, const ExportSettings& settings,
                             const std::filesystem::path& destination);

struct AiDenoiseCheck {
  std::shared_ptr<const std::string> note;
};
Result<AiDenoiseCheck> check_ai_denoise(const model::Recipe& recipe);

}  // namespace trevanoke::core
