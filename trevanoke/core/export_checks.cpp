/*
 * Bounds-checks export options, converts between them and the writer's settings, and turns the
 * writer's refusals into facade errors. The functions share no state and none calls another, so
 * the caller sets the order. The two conversions copy numbers unchecked, so an out-of-range value
 * passes straight through them unless validate_export_options is run as well.
 */
#include "trevanoke/core/export_checks.h"

#include <cmath>

#include "trevanoke/model/effective_recipe.h"

namespace trevanoke::core {

// Bounds are inclusive: a file size limit of 1000000 passes and 1000001 fails. An absent limit or
// long edge skips its test, while a present 0 is refused, so 0 can't stand for none.
Status validate_export_options(const ExportOptions& o) {
  if (o.quality < 1 || o.quality > 100)
    return std::unexpected(facade_error("Quality must be 1–100"));
  if (o.file_size_limit && (*o.file_size_limit < 1 || *o.file_size_limit > kMaxFileSizeLimit)) {
    return std::unexpected(
        facade_error("A file size limit must be 1–" + std::to_string(kMaxFileSizeLimit) + " K"));
  }
  if (o.long_edge && *o.long_edge == 0) {
    return std::unexpected(
        facade_error("A long edge must be above 0 pixels; None exports the full size"));
  }
  if (o.resolution < 1 || o.resolution > 10000) {
    return std::unexpected(facade_error("The resolution must be 1–10000 pixels per inch"));
  }
  return {};
}

// A number whose switch is off is dropped: size_limit_k 500 with the switch off gives no limit,
// and export_settings_from_options then brings back the default's number, not 500.
ExportOptions export_options_from_settings(const ExportSettings& s) {
  ExportOptions o;
  if (s.size_limit_enabled) o.file_size_limit = s.size_limit_k;
  if (s.long_edge_enabled) o.long_edge = s.long_edge;
  o.resolution = s.resolution;
  o.quality = s.quality;
  o.jpeg_xl_lossy = s.jpeg_xl_lossy;
  o.metadata_preset = s.metadata_preset;
  o.custom_file_metadata = s.custom_file_metadata;
  o.custom_location = s.custom_location;
  o.custom_develop_settings = s.custom_develop_settings;
  o.remove_location = s.remove_location;
  o.color_space = s.color_space;
  o.hdr_export = s.hdr_export;
  return o;
}

ExportSettings export_settings_from_options(const ExportOptions& o, ExportFileType type) {
  // Starting from the defaults gives a value to what the options leave empty, such as size_limit_k
  // behind a switch that is off.
  ExportSettings s = exports::default_export_settings();
  s.size_limit_enabled = o.file_size_limit.has_value();
  if (o.file_size_limit) s.size_limit_k = *o.file_size_limit;
  s.long_edge_enabled = o.long_edge.has_value();
  if (o.long_edge) s.long_edge = *o.long_edge;
  s.resolution = o.resolution;
  s.quality = o.quality;
  s.jpeg_xl_lossy = o.jpeg_xl_lossy;
  s.metadata_preset = o.metadata_preset;
  s.custom_file_metadata = o.custom_file_metadata;
  s.custom_location = o.custom_location;
  s.custom_develop_settings = o.custom_develop_settings;
  s.remove_location = o.remove_location;
  s.color_space = o.color_space;
  s.hdr_export = o.hdr_export;
  s.format = type;
  s.custom_copyright_and_texts = false;
  s.later_format.reset();
  s.later_color_space.reset();
  s.later_hdr_export.reset();
  return s;
}

Status check_export_destination(const std::filesystem::path& destination,
                                const std::filesystem::path& source, bool refuse_existing) {
  // The exports:: qualifier matters: the bare name would find this function, which would call
  // itself without end.
  if (auto r = exports::check_export_destination(destination, source, refuse_existing); !r) {
    return std::unexpected(facade_error_from_chain(chain_of(r.error())));
  }
  return {};
}

Status check_export_settings(const model::Recipe& recipe, const ExportSettings& settings,
                             const std::filesystem::path& destination) {
  if (auto r = exports::check_export_settings(recipe, settings, destination); !r) {
    return std::unexpected(facade_error_from_chain(chain_of(r.error())));
  }
  return {};
}

Result<AiDenoiseCheck> check_ai_denoise(const model::Recipe& recipe) {
  const model::DerivedRecipe effective = model::effective_recipe(recipe);
  const model::AiDenoise& ai = effective->ai_denoise;
  // The effective recipe decides, not the one passed in. Enabled with amount 0 counts as off and
  // gets the note; enabled with 0.5 gives kUnsupported.
  if (ai.enabled && ai.amount > 0.0f) {
    return std::unexpected(unsupported_error(std::string(kNoAiDenoise)));
  }
  return AiDenoiseCheck{std::make_shared<const std::string>(kAiDenoiseOff)};
}

}  // namespace trevanoke::core
