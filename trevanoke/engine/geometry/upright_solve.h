// The automatic Upright corrections: the camera model and frame they are expressed in, the
// rotations of the four automatic modes from a photo's vanishing directions, their fit to the
// frame as stored corrections, the automatic straighten measurement, and `resolve_upright`,
// which brings a recipe's stored corrections up to date with its photo.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "trevanoke/colour/matrix3.h"
#include "trevanoke/engine/geometry/render_geometry.h"  // apply_homography
#include "trevanoke/engine/geometry/upright_lines.h"
#include "trevanoke/engine/geometry/upright_vanishing.h"
#include "trevanoke/model/recipe.h"

namespace trevanoke::engine {

// The status byte of an Upright resolution that has nothing to report.
inline constexpr std::uint8_t kUprightNothingToReport = 255;

// The coordinates of one correction: the displayed frame's aspect (longer side 1), A from
// centred display coordinates to photo unit positions, B = A⁻¹, and the focal length in units
// of the longer side (set by guided Upright only).
struct UprightFrame {
  float ax = 1.0f, ay = 1.0f;
  colour::Matrix3 a = colour::kIdentity3;
  colour::Matrix3 b = colour::kIdentity3;
  float f = 1.0f;
};

// The focal length in units of the frame's longer side, assuming a 36 mm long side: the 35 mm
// equivalent when known, else the focal length with a crop factor (0.79 for Fujifilm GFX
// bodies, 1.5226 otherwise), else 35 mm.
float normalised_focal_length(float focal_length, float focal_length_35mm, std::string_view make,
                              std::string_view model);
float normalised_focal_length(const UprightPhoto& photo);

// The Rodrigues rotation that turns direction `from` onto `to`; the identity for parallel or
// opposite directions.
colour::Matrix3 rotation_between(const colour::Vec3& from, const colour::Vec3& to);

// The frame of a displayed w × h picture shown with `turns` quarter turns and the flips; A and
// B are the identity (and the aspect 1 × 1) for a degenerate size.
UprightFrame upright_frame(float w, float h, std::uint8_t turns, bool flip_x, bool flip_y);

// An offset t that puts every frame corner inside the warped quadrilateral zoomed by s about
// the origin and shifted by t; none when there is no such offset.
std::optional<std::array<float, 2>> find_covering_offset(
    const std::array<std::array<float, 2>, 4>& corners,
    const std::array<std::array<float, 2>, 4>& warped, float s);

// The stored correction of `mode` from a homography in centred display coordinates: zoomed
// (at most 1.1) to cover the frame, and taken to photo unit positions. A result that is not a
// usable correction (a value not finite, or nearly singular) is the identity.
colour::Matrix3 correction_from_homography(const UprightFrame& frame, const colour::Matrix3& hc,
                                           std::uint8_t mode);

// The camera rotations of the modes off, auto, full, level and vertical.
std::array<colour::Matrix3, 5> upright_rotations(const VanishingDirections& directions);

// The five corrections of the modes off to vertical from one analysis of the photo.
std::vector<colour::Matrix3> analyse_upright(const UprightPhoto& photo,
                                             const model::Recipe& recipe);

// Replaces the recipe's corrections by the given list (keeping a guided entry that came
// without guides), empties the Lightroom keys, and with a photo recomputes the guided entry
// when the recipe has guides. Returns the guided status, or 255.
std::uint8_t store_upright_corrections(model::Recipe& recipe,
                                       std::vector<colour::Matrix3> corrections,
                                       const UprightPhoto* photo);

// The automatic straighten angle in degrees, when it could be measured (within ±45°).
std::pair<bool, float> measure_level_angle(const UprightPhoto& photo, const model::Recipe& recipe);

// Brings the recipe's automatic straighten and the Upright correction of its mode up to date
// with the photo, analysing the photo only while that correction is missing. Returns 255, or
// the status of guided Upright.
std::uint8_t resolve_upright(model::Recipe& recipe, const UprightPhoto& photo);

}  // namespace trevanoke::engine
