// Drawing a prepared watermark: its text rendered into a straight-alpha RGBA image (lines,
// glyphs, alignment, the anti-aliased coverage and an optional blurred drop shadow), the layer
// that fits the exported image (size, resampling, quarter turns, opacity, position), and its
// blending into an SDR export image or an HDR master.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "trevanoke/base/error.h"
#include "trevanoke/engine/pixel/rendered.h"
#include "trevanoke/export/watermark.h"

namespace trevanoke::exports {

// ---- Text ----

struct WatermarkTextRequest {
  const WatermarkFont& font;
  std::string_view text;
  float size = 100.0f;  // pixels per em
  std::uint8_t text_align = kAlignLeft;
  std::array<float, 3> color{1.0f, 1.0f, 1.0f};
  WatermarkShadow shadow;
  float max_width = 0;
  float max_height = 0;
};

// Straight-alpha RGBA floats, 4 a pixel, rows from the top.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<float> pixels;
};

using LineRun = std::vector<std::pair<std::uint32_t, float>>;  // glyph, advance
// The text's lines (cut after each line feed; a carriage return before it dropped; no empty last
// line), each a run of the glyphs its characters map to, with their advances at the face's size.
std::vector<LineRun> line_glyph_runs(std::string_view text, const FontFace& face);

// Nothing when the font cannot be opened; a fully transparent canvas when nothing is drawable.
std::optional<RgbaImage> render_watermark_text(const WatermarkTextRequest& request);

std::vector<float> shift_mask(std::span<const float> mask, std::uint32_t w, std::uint32_t h,
                              float dx, float dy);
std::vector<float> blur_mask(std::span<const float> mask, std::uint32_t w, std::uint32_t h,
                             float sigma);
std::vector<float> blur_mask_pass(std::span<const float> mask, std::uint32_t w, std::uint32_t h,
                                  std::span<const float> kernel, bool horizontal);

// ---- Layer and compositing ----

struct WatermarkLayer {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int64_t x = 0;  // may lie left of or above the image
  std::int64_t y = 0;
  std::vector<float> pixels;  // straight sRGB-encoded RGBA, 4 a pixel
};

// None when a text watermark has nothing to draw.
std::optional<WatermarkLayer> build_watermark_layer(const PreparedWatermark& prepared,
                                                    std::uint32_t width, std::uint32_t height);

inline constexpr std::string_view kWatermarkNeedsF32 =
    "ExportImage is not stored as f32 pixels; request ExportFormat::F32";

// Blends into an F32 SDR export image in its output space; true when a layer was drawn.
base::Result<bool> apply_watermark_to_export_image(const PreparedWatermark& prepared,
                                                   engine::Rendered& image);
// Blends into linear ProPhoto HDR pixels through sRGB-encoded values; true when a layer was drawn.
bool apply_watermark_to_pixels(const PreparedWatermark& prepared, std::span<engine::RgbF> pixels,
                               std::uint32_t width, std::uint32_t height);

}  // namespace trevanoke::exports
