// Real photographs for the auto-adjust tests, benchmarks and the starter fit: the nature
// wallpapers of Debian's mate-backgrounds, decoded by libjpeg-turbo's djpeg (an independent
// decoder), reduced to analysis size, and re-lit with known exposure and colour-cast changes.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "extensions/ai_adjust/photo_features.h"

namespace pelquora::ai_adjust::testing {

// The installed wallpaper photographs, sorted; empty when the package or djpeg is missing.
std::vector<std::filesystem::path> wallpaper_photos();

// The photo as an analysis image whose longer side is at most `long_side` (box-averaged).
std::optional<NeutralPreview> load_photo_preview(const std::filesystem::path& jpeg,
                                                 uint32_t long_side);

// The same scene `stops` brighter with a warm (+) or cool (-) cast: linear red times
// 2^(stops + cast), green 2^stops, blue 2^(stops - cast), clipped and re-encoded as sRGB.
NeutralPreview relight(const NeutralPreview& preview, float stops, float cast);

// The photo and 13 overlapping crops of it (2 x 2 of two thirds of each side, 3 x 3 of half),
// as scenes of their own.
std::vector<NeutralPreview> scenes_of(const NeutralPreview& preview);

// How far the photo sits from a normalised look: log2 of its mean linear luminance over 0.18
// (exposure) and half of log2 of its mean linear red over blue (warmth).
struct LookOffsets {
  float exposure = 0.0f;
  float warmth = 0.0f;
};
LookOffsets look_offsets(const NeutralPreview& preview);

}  // namespace pelquora::ai_adjust::testing
