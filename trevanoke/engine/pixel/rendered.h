// The finished image of a render (`Rendered`): RGB samples as float pixels, 8-bit or 16-bit
// samples, with the image's size and the colour space the samples are encoded in, and the
// sample-format conversions between them.
#pragma once

#include <array>
#include <cstdint>
#include <variant>
#include <vector>

namespace trevanoke::engine {

// The colour space of rendered samples; the byte is what the export writer reads.
enum class OutputSpace : uint8_t { kSrgb = 0, kAdobeRgb = 1, kProPhoto = 2 };

// The sample format an export asks a render for; the codes are those of `RenderedSamples`.
enum class ExportFormat : uint8_t { kF32 = 0, kU8 = 1, kU16 = 2 };

using RgbF = std::array<float, 3>;

// The three sample formats, in code order: float pixels, then 8-bit and 16-bit samples with
// R, G, B interleaved.
using RenderedSamples =
    std::variant<std::vector<RgbF>, std::vector<uint8_t>, std::vector<uint16_t>>;

// floor(clamp(v, 0, 1) × 255 + 0.5), NaN giving 0.
uint8_t unit_to_u8(float v);
// floor(clamp(v, 0, 1) × 65535 + 0.5), NaN giving 0.
uint16_t unit_to_u16(float v);

// A finished render. It owns its samples and is moved, never shared. Float samples are the output
// space's encoded values, stored unclamped (below 0, above 1 and NaN occur).
struct Rendered {
  RenderedSamples samples;
  uint32_t width = 0;
  uint32_t height = 0;
  OutputSpace space = OutputSpace::kSrgb;

  ExportFormat format() const { return static_cast<ExportFormat>(samples.index()); }

  // 8-bit samples, three a pixel; the Rendered is unchanged.
  std::vector<uint8_t> rgb8() const;
  // 16-bit samples, three a pixel; the Rendered is unchanged.
  std::vector<uint16_t> rgb16() const;
  // The 8-bit samples: an 8-bit Rendered gives up its own buffer; otherwise rgb8() and the old
  // buffer released.
  std::vector<uint8_t> into_rgb8() &&;
  // This Rendered in the asked format, with width, height and space unchanged; one already in
  // that format is returned as it is. Integer samples become float pixels three by three, a
  // trailing incomplete pixel dropped.
  Rendered into_format(ExportFormat format) &&;
};

}  // namespace trevanoke::engine
