// Dehaze: the measurement of haze on the tone stage's small copy of a photo (dark channel,
// airlight, the smoothed haze map) and the per-pixel removal or addition of haze it drives.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "trevanoke/engine/local/haze_map.h"
#include "trevanoke/engine/pixel/pixel_colour.h"

namespace trevanoke::engine {

// One render's haze measurement. A scene-referred photo's map holds one plane of densities in
// 0..1; a rendered photo's map holds the guided filter's slope plane, then its offset plane.
struct Dehazing {
  std::vector<float> map;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  Vec3 air{0.000001f, 0.000001f, 0.000001f};
  bool rendered = false;
};

// The measurement of a W × H copy: `finding` (camera colour) finds the haziest region,
// `working` (the working colour space) gives the airlight and the haze estimate; pixels whose
// `mask` entry is 0 are left out of the airlight. Copies (or a mask) whose lengths do not match
// W × H are measured as an empty copy: no map, so Dehaze leaves every pixel alone.
Dehazing dehaze_stage(std::span<const Vec3> finding, std::span<const Vec3> working,
                      std::uint32_t width, std::uint32_t height, bool rendered,
                      std::optional<std::span<const std::uint8_t>> mask, BoxMeanFn box_mean);

// The haze density at a full-resolution position, the map read through `scale`.
float haze_density(const Dehazing& haze, const std::array<float, 2>& scale,
                   const std::array<float, 2>& position, float y_rel);

// Where a pixel sits and how its exposure scales the airlight.
struct HazePixel {
  std::array<float, 2> scale{1.0f, 1.0f};
  std::array<float, 2> position{0.0f, 0.0f};
  Vec3 air{};             // the render's airlight
  float exposure = 1.0f;  // the pixel's tone gain (times its local exposure)
  bool hdr = false;       // the record was built for an HDR render
};

// Positive Dehaze of amount s > 0 (haze removed).
Vec3 dehaze_remove(const Vec3& colour, const Dehazing& haze, const HazePixel& pixel, float s);
// Negative Dehaze of amount s < 0 (haze added).
Vec3 dehaze_add(const Vec3& colour, const Dehazing& haze, const HazePixel& pixel, float s);

}  // namespace trevanoke::engine
