#include "trevanoke/core/export_checks.h"

#include <cmath>

#include "trevanoke/model/effective_recipe.h"

namespace trevanoke::core {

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

Result<AiDenoiseCheck> check_ai_denoise(const model::Recipe& recipe) {
  const model::DerivedRecipe effective = model::effective_recipe(recipe);
  const model::AiDenoise& ai = effective->ai_denoise;
  if (ai.enabled && ai.amount > 0.0f) {
    return std::unexpected(unsupported_error(std::string(kNoAiDenoise)));
  }
  return AiDenoiseCheck{std::make_shared<const std::string>(kAiDenoiseOff)};
}

Error export_not_available() {
  return unsupported_error(std::string(kExportNotAvailable));
}

}  // namespace trevanoke::core
