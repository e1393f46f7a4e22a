// The gain map of an export (SDR base against HDR master) and the gain-map JPEG it travels in.
#include <algorithm>
#include <cmath>
#include <limits>

#include "trevanoke/base/pool.h"
#include "trevanoke/export/export_writer.h"

namespace trevanoke::exports {

namespace {

constexpr std::size_t kChunk = 16384;
// Added to both luminances before they are divided: two black pixels give log2(1) = 0 instead of 0
// / 0, and an HDR luminance of 1 over black gives log2(65), about 6.02.
constexpr float kOffset = 1.0f / 64.0f;
constexpr float kSmallestSpan = 1.0f / 256.0f;

// Every index of `count` items, chunk by chunk on the data-parallel pool.
template <class Fn>
void for_chunks(std::size_t count, Fn&& fn) {
  (void)base::parallel_for(base::chunk_count(count, kChunk), [&](std::size_t c) {
    const std::size_t end = std::min(count, (c + 1) * kChunk);
    for (std::size_t i = c * kChunk; i < end; ++i) fn(i);
  });
}

// NaN and negative channels count as 0, so the sum is never negative and both sides of the gain
// ratio are at least kOffset.
float luminance(const engine::RgbF& px) {
  const auto channel = [](float v) { return std::isnan(v) ? 0.0f : std::max(v, 0.0f); };
  return 0.0722f * channel(px[2]) + (0.7152f * channel(px[1]) + 0.2126f * channel(px[0]));
}

float srgb_to_linear(float c) {
  c = std::isnan(c) ? 0.0f : std::clamp(c, 0.0f, 1.0f);
  return c <= 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f);
}

}  // namespace

// Works in two passes: the first stores each pixel's log2 gain and its chunk's extremes, and only
// once the range of the whole image is known can the second scale the gains to bytes.
base::Result<ComputedGainMap> compute_gain_map(std::span<const engine::RgbF> sdr,
                                               std::span<const engine::RgbF> hdr, float headroom) {
  if (sdr.empty() || sdr.size() != hdr.size()) {
    return base::fail(base::ErrorKind::kInvalid, "Gain map renditions differ in size");
  }
  const std::size_t n = sdr.size();
  std::vector<float> gains(n);
  const std::size_t chunks = base::chunk_count(n, kChunk);
  std::vector<float> lows(chunks, std::numeric_limits<float>::infinity());
  std::vector<float> highs(chunks, -std::numeric_limits<float>::infinity());
  (void)base::parallel_for(chunks, [&](std::size_t c) {
    const std::size_t end = std::min(n, (c + 1) * kChunk);
    for (std::size_t i = c * kChunk; i < end; ++i) {
      const float g = std::log2((luminance(hdr[i]) + kOffset) / (luminance(sdr[i]) + kOffset));
      gains[i] = g;
      // Infinity over infinity gives NaN; it stays in gains but must not enter the range.
      if (!std::isnan(g)) lows[c] = std::min(lows[c], g), highs[c] = std::max(highs[c], g);
    }
  });
  float low = *std::min_element(lows.begin(), lows.end());
  float high = *std::max_element(highs.begin(), highs.end());
  // All gains not numbers: the smallest map that still spans 1/256.
  if (!std::isfinite(high)) high = 0.0f;
  // Gains that are all positive still get a range starting at 0: gains from 1 to 2 give low 0 and
  // high 2.
  low = std::min(low, 0.0f);
  // Equal renditions have gain 0 throughout, which would make the divisor below 0; high becomes
  // 1/256 and every byte 0.
  if (high - low < kSmallestSpan) high = low + kSmallestSpan;
  ComputedGainMap out;
  out.bytes.resize(n);
  const float span = high - low;
  for_chunks(n, [&](std::size_t i) {
    // A gain of 1 in a range of 0 to 2 gives 0.5 × 255 + 0.5 = 128. The added half makes the
    // truncating cast round to nearest.
    const float x = std::clamp((gains[i] - low) / span, 0.0f, 1.0f) * 255.0f + 0.5f;
    // std::clamp lets NaN through and casting NaN to an integer is undefined, so it becomes byte 0
    // first.
    out.bytes[i] = std::isnan(x) ? 0 : static_cast<uint8_t>(std::clamp(x, 0.0f, 255.0f));
  });
  // A headroom below 1 counts as 1, which keeps the upper capacity from going negative; a headroom
  // of 4 gives 2.
  out.params = {low, high, 0.0f, std::log2(std::max(headroom, 1.0f))};
  return out;
}

base::Result<GainMapExport> gain_map_base_pixels(ExportImage base, const GainMapMaster& master) {
  if (base.space != engine::OutputSpace::kSrgb || base.width != master.width ||
      base.height != master.height) {
    return base::fail(base::ErrorKind::kInvalid, "A gain map's base is the master's size, in sRGB");
  }
  // Points into base, so the samples must be converted before base is moved into the result.
  const auto* stored = std::get_if<std::vector<engine::RgbF>>(&base.samples);
  if (!stored) {
    return base::fail(base::ErrorKind::kInvalid,
                      "ExportImage is not stored as f32 pixels; request ExportFormat::F32");
  }
  // Each row sums to about 1, so equal channels stay nearly equal. Strongly coloured pixels can
  // come out negative, which luminance counts as 0.
  constexpr float m[3][3] = {{2.0343993f, -0.7274499f, -0.3067906f},
                             {-0.22880775f, 1.2317016f, -0.002916783f},
                             {-0.008567696f, -0.15324983f, 1.1615777f}};
  std::vector<engine::RgbF> hdr(master.pixels.size());
  for_chunks(hdr.size(), [&](std::size_t i) {
    const engine::RgbF& p = master.pixels[i];
    for (int r = 0; r < 3; ++r) hdr[i][r] = m[r][0] * p[0] + m[r][1] * p[1] + m[r][2] * p[2];
  });
  std::vector<engine::RgbF> sdr(stored->size());
  for_chunks(sdr.size(), [&](std::size_t i) {
    for (int c = 0; c < 3; ++c) sdr[i][c] = srgb_to_linear((*stored)[i][c]);
  });
  TREVANOKE_ASSIGN_OR_RETURN(ComputedGainMap map, compute_gain_map(sdr, hdr, master.headroom));
  return GainMapExport{std::move(base), std::move(map.bytes), map.params};
}

base::Result<std::vector<uint8_t>> write_gain_map_jpeg(const GainMapExport& exported,
                                                       JpegParts primary,
                                                       const std::optional<std::string>& xmp,
                                                       uint8_t quality) {
  TREVANOKE_ASSIGN_OR_RETURN(
      const std::vector<uint8_t> encoded,
      encode_grey_jpeg(exported.gain_map, exported.base.width, exported.base.height, quality));
  TREVANOKE_ASSIGN_OR_RETURN(const std::vector<uint8_t> map,
                             gain_map_jpeg_segments(encoded, exported.params));
  // The XMP states the map's byte length, so it is built from map, which already carries its own
  // segments, and not from the shorter encoded.
  TREVANOKE_ASSIGN_OR_RETURN(primary.xmp, primary_gain_map_xmp(xmp, map.size()));
  TREVANOKE_ASSIGN_OR_RETURN(const std::vector<uint8_t> main, jpeg_with_xmp(primary, quality));
  return join_gain_map_jpeg(main, map);
}

}  // namespace trevanoke::exports
