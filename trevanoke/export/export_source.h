// What an export renders from: the photo developed again in full from its file when the held one
// was developed for preview, and the light of an AI-denoised copy when the edit asks for AI
// Denoise and a denoiser is given.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "trevanoke/base/cancel.h"
#include "trevanoke/base/error.h"
#include "trevanoke/decode/decode_cache.h"
#include "trevanoke/decode/photo.h"
#include "trevanoke/decode/photo_open.h"
#include "trevanoke/model/recipe.h"

namespace trevanoke::exports {

using SharedDevelopment = std::shared_ptr<const decode::DevelopedPhoto>;

// Makes a denoised photo of a source; this system has none that works.
class Denoiser {
 public:
  virtual ~Denoiser() = default;
  virtual base::Result<SharedDevelopment> denoise(
      const std::filesystem::path& source,
      const std::optional<decode::FileFingerprint>& fingerprint, const SharedDevelopment& photo,
      const base::CancelFlag* cancel) const = 0;
};

// The same photo when it was developed in full, or reduced to pixels whose longer side reaches
// `long_edge` (an export at that size; 0: none); otherwise the source opened, its lens
// corrections attached and developed in full with its highlight recovery finished (through the
// decode cache when one is given: a hit is taken as it is, a miss developed and stored).
base::Result<SharedDevelopment> reload_full_source_for_export(
    SharedDevelopment photo, const std::filesystem::path& source,
    const decode::PhotoOpenServices& services,
    const std::shared_ptr<const decode::DecodeCache>& cache, const base::CancelFlag* cancel,
    uint32_t long_edge = 0);

inline constexpr std::string_view kUnidentifiedSource =
    "AI Denoise: the photo's file could not be identified when it was opened; open it again";

// None when the effective recipe has AI Denoise off (or its amount at 0) or no denoiser is given;
// otherwise the denoised photo's recovered light.
base::Result<std::optional<SharedDevelopment>> ai_denoise_for_export(
    const model::Recipe& recipe, const std::filesystem::path& source,
    const std::optional<decode::FileFingerprint>& fingerprint, const Denoiser* denoiser,
    const SharedDevelopment& photo, const base::CancelFlag* cancel);

}  // namespace trevanoke::exports
