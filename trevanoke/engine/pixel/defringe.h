// Defringe: pulls the chroma of colours in a purple and a green hue window toward grey, per pixel
// on an Oklab colour, and the HDR master pass that applies it only on edges, below white, and
// tames very bright blue-violet light.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "trevanoke/engine/pixel/pixel_colour.h"
#include "trevanoke/engine/pixel/rendered.h"
#include "trevanoke/model/recipe.h"

namespace trevanoke::engine {

// The two windows, purple first: amounts (0 switches a window off) and (lo, hi) positions around
// the window's centre hue, 0.5 being the centre.
struct DefringeSettings {
  std::array<float, 2> amounts{};
  std::array<std::array<float, 2>, 2> ranges{};
};
DefringeSettings defringe_settings(const model::Recipe& recipe);

inline constexpr float kPurpleHue = 0.875f;
inline constexpr float kGreenHue = 0.46f;

// The Oklab colour with a and b scaled inside the windows; `hue` is the fraction of a turn of
// atan2(b, a). L never changes.
Vec3 defringe(const DefringeSettings& settings, const Vec3& lab, float hue);

// The same with the recipe's settings: what the per-pixel develop calls for every pixel it
// develops (the services' `defringe`).
Vec3 defringe(const model::Recipe& recipe, const Vec3& lab, float hue);

// The Oklab hue of (a, b) as a fraction of a turn in [0, 1).
float oklab_hue(const Vec3& lab);

// Defringe of an HDR master's stage pixels (linear ProPhoto, rows of `width`) in place, with the
// local range of a (2r + 1)-square window as the edge weight. A black-and-white recipe skips it.
void hdr_defringe_pass(std::span<RgbF> pixels, uint32_t width, const model::Recipe& recipe,
                       uint32_t radius);

}  // namespace trevanoke::engine
