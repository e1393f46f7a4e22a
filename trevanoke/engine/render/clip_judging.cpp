/*
 * Measures clipping in a finished render, or paints it over the pixels. The histogram and the SDR
 * view compare ROMM-encoded values with the encoded cutoffs, while the HDR view takes linear
 * light, so the two kinds of input must not be swapped. The code table is built on first use and
 * then shared by later histograms.
 */
#include "trevanoke/engine/render/clip_judging.h"

#include <algorithm>
#include <cmath>

namespace trevanoke::engine {
namespace {

float srgb_decode(float c) {
  return c <= 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f);
}

float srgb_encode(float v) {
  return v <= 0.0031308f ? 12.92f * v : 1.055f * std::pow(v, 1.0f / 2.4f) - 0.055f;
}

RgbF colour_of(const std::array<uint8_t, 3>& c) {
  return {c[0] / 255.0f, c[1] / 255.0f, c[2] / 255.0f};
}

bool all_nan(const RgbF& p) {
  return std::isnan(p[0]) && std::isnan(p[1]) && std::isnan(p[2]);
}

}  // namespace

float romm_encode(float linear) {
  // The two branches meet at 1/512, where both give 0.03125. Negative values take the linear
  // branch and so never reach the power.
  return linear < 1.0f / 512.0f ? 16.0f * linear : std::pow(linear, 1.0f / 1.8f);
}

float romm_cutoff(ClipSide side) {
  return side == ClipSide::kHighlights ? kHighlightCutoff : kShadowCutoff;
}

const std::array<uint8_t, 65536>& srgb_code_lut() {
  static const std::array<uint8_t, 65536> table = [] {
    // t(k): the ROMM encoding of sRGB code k; white is exactly 1.
    std::array<float, 256> t{};
    for (int k = 1; k < 256; ++k) t[k] = romm_encode(srgb_decode(static_cast<float>(k) / 255.0f));
    // Set outright so that rounding in the powers cannot keep index 65535 from reaching code 255.
    t[255] = 1.0f;
    std::array<uint8_t, 65536> lut{};
    int count = 0;
    for (std::size_t i = 0; i < lut.size(); ++i) {
      const float level = static_cast<float>(i) / 65535.0f;
      while (count < 255 && t[count + 1] <= level) ++count;
      // Both sequences rise, so one forward pass is enough. Code 1 encodes to about 0.004856, so
      // indices 0 to 318 hold 0 and 319 is the first to hold 1.
      lut[i] = static_cast<uint8_t>(count);
    }
    return lut;
  }();
  return table;
}

Judged rgb_histogram(std::span<const RgbF> pixels) {
  const auto& lut = srgb_code_lut();
  Judged judged;
  judged.codes.assign(pixels.size(), 0);
  Histogram& h = *judged.histogram;
  h.fill(0);
  for (std::size_t i = 0; i < pixels.size(); ++i) {
    const RgbF& p = pixels[i];
    if (std::isnan(p[0]) || std::isnan(p[1]) || std::isnan(p[2])) continue;
    bool any_high = false, all_low = true;
    for (std::size_t c = 0; c < 3; ++c) {
      const float v = p[c];
      // Clamping keeps the index inside the table, and adding 0.5 rounds to the nearest entry. The
      // cutoffs below test the unclamped value.
      const float q = std::clamp(v, 0.0f, 1.0f) * 65535.0f + 0.5f;
      h[256 * c + lut[static_cast<std::size_t>(q)]] += 1;
      const bool low = v <= kShadowCutoff, high = v >= kHighlightCutoff;
      h[768 + c] += low;
      h[771 + c] += high;
      any_high = any_high || high;
      all_low = all_low && low;
    }
    // One high channel marks the pixel, but shadows need all three low: (0, 0, 0.5) adds two
    // shadow counts yet gets code 0.
    judged.codes[i] = static_cast<uint8_t>((any_high ? 1 : 0) + (all_low ? 2 : 0));
  }
  return judged;
}

void threshold_view(std::span<RgbF> pixels, ClipSide side) {
  for (RgbF& p : pixels) {
    // Tested before the loop below overwrites the channels.
    const bool outside = all_nan(p);
    for (float& v : p) {
      if (side == ClipSide::kHighlights) {
        v = !outside && v >= kHighlightCutoff ? 1.0f : 0.0f;
      } else {
        v = outside || std::isnan(v) || v > kShadowCutoff ? 1.0f : 0.0f;
      }
    }
  }
}

void threshold_view_hdr(std::span<RgbF> pixels, ClipSide side, const HdrViewSettings& settings) {
  const bool visualize = (settings.hdr_display & 1) != 0;
  for (RgbF& p : pixels) {
    if (side == ClipSide::kShadows) {
      if (all_nan(p)) {
        p = {1.0f, 1.0f, 1.0f};
        continue;
      }
      for (float& v : p) {
        const float clamped = std::isnan(v) ? 0.0f : std::max(v, 0.0f);
        // On the linear part of the curve this cutoff is 0.001 ÷ 12.92, about 0.0000774 in linear
        // light.
        v = srgb_encode(clamped) > 0.001f ? 1.0f : 0.0f;
      }
      continue;
    }
    float top = 0.0f;
    for (float v : p) {
      // NaN and infinite channels are passed over; a pixel with no finite channel stays at 0 and
      // turns black.
      if (std::isfinite(v)) top = std::max(top, v);
    }
    if (top <= 1.0f) {
      p = {0.0f, 0.0f, 0.0f};
    } else if (visualize) {
      const float stops = std::log2(top);
      int i = 0;
      // Each started stop takes the next colour, up to the fourth: a top of 3 is 1.58 stops and
      // takes the second.
      if (stops > 0.001f) i = std::min(static_cast<int>(std::ceil(stops)), 4) - 1;
      p = colour_of(kHdrStopColors[static_cast<std::size_t>(std::max(i, 0))]);
    } else {
      const bool beyond = top > settings.headroom || top >= kHighlightClip * settings.peak;
      p = colour_of(beyond ? kHdrBeyondColor : kHdrWithinColor);
    }
  }
}

}  // namespace trevanoke::engine
