// The 96-value photographic feature vector every auto-adjust model sees: tone, colour, zones,
// skin, hue sectors and local detail measured over the neutral analysis preview's 8-bit sRGB
// pixels, followed by the capture facts. The layout is stored in profiles and banks.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace pelquora::ai_adjust {

inline constexpr std::size_t kFeatureCount = 96;
using FeatureVector = std::array<float, kFeatureCount>;

enum class FlashFact : uint8_t { kUnknown, kFired, kNotFired };

// The analysis image (interleaved R, G, B bytes, no row padding) and the capture facts that
// travel with it; every optional fact is above 0 when present.
struct NeutralPreview {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> image;
  std::optional<float> iso;
  std::optional<float> exposure_time;
  std::optional<float> f_number;
  std::optional<float> focal_length;
  std::optional<float> capture_hour;
  bool is_raw = false;
  FlashFact flash = FlashFact::kUnknown;
};

// Pure; every element finite. The image must hold 3 * width * height bytes (fewer pixels are
// read as an empty image).
FeatureVector extract_features(const NeutralPreview& preview);

}  // namespace pelquora::ai_adjust
