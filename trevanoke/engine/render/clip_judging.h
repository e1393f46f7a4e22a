// Judging a render for clipping: the ROMM cutoffs, the Melissa RGB code table, the histogram and
// per-pixel clipping codes of a ROMM-encoded render, and the threshold views (SDR and HDR) that
// show a render's clipped channels in place of the photo.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "trevanoke/engine/pixel/rendered.h"

namespace trevanoke::engine {

// ROMM encoding of a linear value: 16 × v below 1/512, else v^(1/1.8).
float romm_encode(float linear);

// Which clipping a threshold view shows.
enum class ClipSide : uint8_t { kHighlights, kShadows };

// The linear and ROMM-encoded cutoffs of a side; judged values are compared with the encoded ones.
inline constexpr float kHighlightCutoffLinear = 0.99772686f;
inline constexpr float kShadowCutoffLinear = 7.739938e-5f;
inline constexpr float kHighlightCutoff = 0.9987365f;
inline constexpr float kShadowCutoff = 0.0012383901f;
float romm_cutoff(ClipSide side);

// 256 levels of red, then green, then blue in Melissa RGB; then the shadow-clipped counts of red,
// green and blue; then the highlight-clipped counts.
inline constexpr std::size_t kHistogramLength = 774;
using Histogram = std::array<uint32_t, kHistogramLength>;

// A pixel's clipping code.
enum class ClipOverlay : uint8_t { kNone = 0, kHighlights = 1, kShadows = 2 };

// One clipping code per pixel (the byte may be 3: highlights and shadows at once) and the
// histogram. Empty: no codes and all counts 0.
struct Judged {
  std::vector<uint8_t> codes;
  std::unique_ptr<Histogram> histogram = std::make_unique<Histogram>();
};

// The Melissa code of every 16-bit ROMM-encoded value: the number of 8-bit sRGB codes 1..255 whose
// ROMM encoding is at or below index ÷ 65535. Built once per process.
const std::array<uint8_t, 65536>& srgb_code_lut();

// The histogram and codes of ROMM-encoded float RGB pixels. A pixel with a NaN channel lies
// outside the photo: code 0, nothing counted.
Judged rgb_histogram(std::span<const RgbF> pixels);

// The SDR threshold view in place: highlights show each channel at or above the cutoff as 1 on
// black (NaN 0), shadows each channel above the cutoff as 1 with crushed channels cut out of
// white (NaN 1).
void threshold_view(std::span<RgbF> pixels, ClipSide side);

// The HDR colours shown for light above graphics white.
inline constexpr std::array<std::array<uint8_t, 3>, 4> kHdrStopColors{
    {{131, 165, 107}, {121, 135, 238}, {248, 236, 120}, {188, 238, 252}}};
inline constexpr std::array<uint8_t, 3> kHdrWithinColor{254, 188, 0};
inline constexpr std::array<uint8_t, 3> kHdrBeyondColor{255, 1, 2};
inline constexpr float kHighlightClip = 0.999f;

struct HdrViewSettings {
  // The renderer's `hdr_display` bits; bit 0 is Visualize HDR.
  uint8_t hdr_display = 0;
  float headroom = 1.0f;
  // 2 to the power of the recipe's HDR limit in stops.
  float peak = 1.0f;
};

// The threshold view of linear HDR pixels (1.0 graphics white), in place.
void threshold_view_hdr(std::span<RgbF> pixels, ClipSide side, const HdrViewSettings& settings);

}  // namespace trevanoke::engine
