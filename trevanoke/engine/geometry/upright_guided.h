// Guided Upright: the perspective correction that makes up to four lines drawn by the user
// vertical or horizontal, estimated as a camera tilt and stored as the recipe's guided
// correction, with the status byte that says how the guides were used.
#pragma once

#include <cstdint>
#include <span>

#include "trevanoke/colour/matrix3.h"
#include "trevanoke/engine/geometry/upright_lines.h"
#include "trevanoke/engine/geometry/upright_solve.h"
#include "trevanoke/model/recipe.h"

namespace trevanoke::engine {

// Guided Upright's status bytes (255: solved, nothing to report).
inline constexpr std::uint8_t kGuidesDetermineNothing = 0;
inline constexpr std::uint8_t kGuideTooShort = 1;
inline constexpr std::uint8_t kGuidesOnOnePlane = 2;
inline constexpr std::uint8_t kGuidedRejected = 3;
inline constexpr std::uint8_t kGuideStillOff = 4;

// The estimate from one group of guides: kind 0 no guide, 1 one plane only (`direction` is its
// normal), 2 a common direction; status 255 or 2.
struct GuideDirection {
  std::uint8_t kind = 0;
  colour::Vec3 direction{0.0f, 0.0f, 0.0f};
  std::uint8_t status = kUprightNothingToReport;
};

// A guided correction (row-major) and its status.
struct GuidedSolve {
  colour::Matrix3 correction = colour::kIdentity3;
  std::uint8_t status = kUprightNothingToReport;
};

// The common direction of a group of guides given in centred display coordinates.
GuideDirection guide_group_direction(std::span<const LineSegment> guides, float f);

// The unit direction square to d that lies closest to the planes of the guides.
colour::Vec3 fit_perpendicular_direction(const colour::Vec3& d, std::span<const LineSegment> guides,
                                         float f);

// The guided correction of the recipe's guides (photo unit positions) in the frame.
GuidedSolve solve_guided_upright(std::span<const model::UprightGuide> guides,
                                 const UprightFrame& frame);

// Solves the recipe's guides for its photo and stores the result as the guided correction
// (entry 5). A recipe with fewer than 5 stored corrections is left unchanged (255).
std::uint8_t guided_upright(model::Recipe& recipe, const UprightPhoto& photo);

}  // namespace trevanoke::engine
