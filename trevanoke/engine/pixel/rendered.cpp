#include "trevanoke/engine/pixel/rendered.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "trevanoke/base/pool.h"

namespace trevanoke::engine {
namespace {

// Multiplies the clamped value, adds a half and converts with saturation: below 0 or NaN gives
// 0, above the maximum the maximum, otherwise the integer part.
template <class T>
T unit_to_int(float v, float scale) {
  if (v < 0.0f) v = 0.0f;
  if (v > 1.0f) v = 1.0f;
  const float scaled = v * scale + 0.5f;
  if (!(scaled >= 0.0f)) return 0;
  if (scaled >= scale) return static_cast<T>(scale);
  return static_cast<T>(scaled);
}

uint8_t u16_to_u8(uint16_t s) {
  const float d = static_cast<float>(s) / 65535.0f;
  return static_cast<uint8_t>(std::min(d, 1.0f) * 255.0f + 0.5f);
}

// Pixels a conversion task takes at once: a full-size photo's samples are converted on the
// pool, each sample on its own, so the result does not depend on how they are split.
constexpr std::size_t kConvertPixels = std::size_t{1} << 15;

template <class T>
std::vector<RgbF> ints_to_float(const std::vector<T>& samples, float scale) {
  std::vector<RgbF> pixels(samples.size() / 3);
  (void)base::parallel_chunks(std::span<RgbF>(pixels), kConvertPixels,
                              [&](std::size_t k, std::span<RgbF> chunk) {
                                const T* in = samples.data() + 3 * k * kConvertPixels;
                                for (std::size_t i = 0; i < chunk.size(); ++i) {
                                  for (std::size_t c = 0; c < 3; ++c) {
                                    chunk[i][c] = static_cast<float>(in[3 * i + c]) / scale;
                                  }
                                }
                              });
  return pixels;
}

template <class T, class Convert>
std::vector<T> floats_to_ints(const std::vector<RgbF>& pixels, Convert convert) {
  std::vector<T> out(3 * pixels.size());
  (void)base::parallel_chunks(std::span<T>(out), 3 * kConvertPixels,
                              [&](std::size_t k, std::span<T> chunk) {
                                const RgbF* in = pixels.data() + k * kConvertPixels;
                                for (std::size_t i = 0; i < chunk.size() / 3; ++i) {
                                  for (std::size_t c = 0; c < 3; ++c) {
                                    chunk[3 * i + c] = convert(in[i][c]);
                                  }
                                }
                              });
  return out;
}

}  // namespace

uint8_t unit_to_u8(float v) {
  return unit_to_int<uint8_t>(v, 255.0f);
}

uint16_t unit_to_u16(float v) {
  return unit_to_int<uint16_t>(v, 65535.0f);
}

std::vector<uint8_t> Rendered::rgb8() const {
  if (const auto* f = std::get_if<0>(&samples)) return floats_to_ints<uint8_t>(*f, unit_to_u8);
  if (const auto* u8 = std::get_if<1>(&samples)) return *u8;
  const auto& u16 = std::get<2>(samples);
  std::vector<uint8_t> out(u16.size());
  std::transform(u16.begin(), u16.end(), out.begin(), u16_to_u8);
  return out;
}

std::vector<uint16_t> Rendered::rgb16() const {
  if (const auto* f = std::get_if<0>(&samples)) return floats_to_ints<uint16_t>(*f, unit_to_u16);
  if (const auto* u16 = std::get_if<2>(&samples)) return *u16;
  const auto& u8 = std::get<1>(samples);
  std::vector<uint16_t> out(u8.size());
  std::transform(u8.begin(), u8.end(), out.begin(),
                 [](uint8_t s) { return static_cast<uint16_t>(s * 257u); });
  return out;
}

std::vector<uint8_t> Rendered::into_rgb8() && {
  if (auto* u8 = std::get_if<1>(&samples)) {
    std::vector<uint8_t> out = std::move(*u8);
    samples = std::vector<uint8_t>();
    return out;
  }
  std::vector<uint8_t> out = rgb8();
  samples = std::vector<uint8_t>();
  return out;
}

Rendered Rendered::into_format(ExportFormat wanted) && {
  if (wanted == format()) return std::move(*this);
  Rendered out{RenderedSamples{}, width, height, space};
  switch (wanted) {
    case ExportFormat::kU8:
      out.samples = std::move(*this).into_rgb8();
      break;
    case ExportFormat::kU16:
      out.samples = rgb16();
      break;
    case ExportFormat::kF32:
      if (const auto* u8 = std::get_if<1>(&samples)) {
        out.samples = ints_to_float(*u8, 255.0f);
      } else {
        out.samples = ints_to_float(std::get<2>(samples), 65535.0f);
      }
      break;
  }
  samples = std::vector<RgbF>();
  return out;
}

}  // namespace trevanoke::engine
