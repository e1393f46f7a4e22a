/*
 * Works out the camera turns that straighten a photo and stores them as 3 × 3 corrections in the
 * recipe. The detected lines give a vertical and a horizontal direction, upright_rotations derives
 * one rotation per mode from them, and correction_from_homography adds a zoom and offset and
 * converts the result to photo coordinates. resolve_upright decides what still has to be computed
 * and reuses what is stored. A correction's index equals its mode byte, with the guided one at
 * entry 5, so the length of the vector tells which are present.
 */
#include "trevanoke/engine/geometry/upright_solve.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numbers>

#include "trevanoke/engine/geometry/render_geometry.h"
#include "trevanoke/engine/geometry/upright_guided.h"

namespace trevanoke::engine {
namespace {

using colour::Matrix3;
using colour::Vec3;
using Point = std::array<float, 2>;

constexpr float kDegrees = 57.29578f;
constexpr float kMaxCoveringZoom = 1.1f;

// Turns about the viewing axis and takes (sin θ, cos θ, 0) to (0, 1, 0), which is why θ is
// computed as atan2(x, y) below.
Matrix3 roll_rotation(float theta) {
  const float c = std::cos(theta), s = std::sin(theta);
  return {c, -s, 0.0f, s, c, 0.0f, 0.0f, 0.0f, 1.0f};
}

// A turn by t about the vertical (y) axis.
Matrix3 yaw_rotation(float t) {
  const float c = std::cos(t), s = std::sin(t);
  return {c, 0.0f, s, 0.0f, 1.0f, 0.0f, -s, 0.0f, c};
}

bool usable_correction(const Matrix3& m) {
  if (!std::all_of(m.begin(), m.end(), [](float v) { return std::isfinite(v); })) return false;
  const float det = m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) +
                    m[2] * (m[3] * m[7] - m[4] * m[6]);
  return std::fabs(det) > 1e-6f;
}

// The analysis shared by the automatic corrections and the straighten measurement.
struct Analysis {
  UprightAnalysisImage image;
  // The focal length in units of the image's longer side, the same unit as the line segments.
  float f = 1.0f;
  VanishingDirections directions;
};

Analysis analyse(const UprightPhoto& photo, const model::Recipe& recipe) {
  Analysis a;
  a.image = render_upright_analysis_image(photo, recipe);
  a.f = normalised_focal_length(photo);
  const std::vector<LineSegment> segments =
      detect_line_segments(a.image.pixels, a.image.width, a.image.height);
  a.directions = estimate_vanishing_directions(segments, a.f);
  return a;
}

// The quarter turns of the photo's orientation code, as the render geometry reads it.
std::uint32_t orientation_turns(const UprightPhoto& photo) {
  if (photo.facts == nullptr) return 0;
  return default_crop_frame({1, 1}, {0, 0}, {0, 0}, photo.facts->orientation, {1, 1}).turns;
}

}  // namespace

float normalised_focal_length(float focal_length, float focal_length_35mm, std::string_view make,
                              std::string_view model) {
  // 36 mm is the long side of a 35 mm frame, so 50 mm becomes 1.389.
  if (focal_length_35mm > 0.0f) return focal_length_35mm / 36.0f;
  if (focal_length > 0.0f) {
    constexpr std::string_view kFujifilm = "fujifilm";
    const bool fujifilm =
        make.size() == kFujifilm.size() &&
        std::equal(make.begin(), make.end(), kFujifilm.begin(), [](char a, char b) {
          return (a >= 'A' && a <= 'Z' ? static_cast<char>(a + 32) : a) == b;
        });
    const bool gfx = fujifilm && model.size() >= 3 && model.starts_with("GFX");
    return focal_length * (gfx ? 0.79f : 1.5226f) / 36.0f;
  }
  return 35.0f / 36.0f;
}

float normalised_focal_length(const UprightPhoto& photo) {
  if (photo.facts == nullptr) {
    return normalised_focal_length(photo.focal_length, photo.focal_length_35mm, {}, {});
  }
  return normalised_focal_length(photo.focal_length, photo.focal_length_35mm, photo.facts->make,
                                 photo.facts->model);
}

Matrix3 rotation_between(const Vec3& from, const Vec3& to) {
  const auto unit = [](const Vec3& v) {
    const float n = std::max(std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]), 1e-12f);
    return Vec3{v[0] / n, v[1] / n, v[2] / n};
  };
  const Vec3 a = unit(from), b = unit(to);
  const Vec3 k{a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
  const float s = std::sqrt(k[0] * k[0] + k[1] * k[1] + k[2] * k[2]);
  // Parallel, opposite or zero vectors leave no axis to turn about and give the identity; the
  // negated test includes NaN.
  if (!(s >= 1e-9f)) return colour::kIdentity3;
  // atan2 of the cross and dot products stays accurate near 0 and π, where acos would not. The
  // matrix returned is Rodrigues' formula for the axis u.
  const float theta = std::atan2(s, a[0] * b[0] + a[1] * b[1] + a[2] * b[2]);
  const float n = std::max(s, 1e-12f);
  const Vec3 u{k[0] / n, k[1] / n, k[2] / n};
  const float c = std::cos(theta), sn = std::sin(theta), t = 1.0f - c;
  return {c + t * u[0] * u[0],         t * u[0] * u[1] - sn * u[2], t * u[0] * u[2] + sn * u[1],
          t * u[1] * u[0] + sn * u[2], c + t * u[1] * u[1],         t * u[1] * u[2] - sn * u[0],
          t * u[2] * u[0] - sn * u[1], t * u[2] * u[1] + sn * u[0], c + t * u[2] * u[2]};
}

UprightFrame upright_frame(float w, float h, std::uint8_t turns, bool flip_x, bool flip_y) {
  UprightFrame frame;
  const float longer = std::max(w, h);
  const float ax = w / longer, ay = h / longer;
  // Centred display coordinates to the displayed unit square, then the flips and the turns.
  Matrix3 a{1.0f / ax, 0.0f, 0.5f, 0.0f, 1.0f / ay, 0.5f, 0.0f, 0.0f, 1.0f};
  // Each step is multiplied on the left, so it acts after the earlier ones. The flip takes u to 1
  // - u, which keeps the unit square in place.
  if (flip_x) a = colour::mat3_mul({-1.0f, 0.0f, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 1.0f}, a);
  if (flip_y) a = colour::mat3_mul({1.0f, 0.0f, 0.0f, 0.0f, -1.0f, 1.0f, 0.0f, 0.0f, 1.0f}, a);
  // Entry 1 takes (u, v) to (v, 1 - u), entry 2 to (1 - u, 1 - v) and entry 3 to (1 - v, u).
  static constexpr std::array<Matrix3, 4> kTurns = {{
      {1, 0, 0, 0, 1, 0, 0, 0, 1},
      {0, 1, 0, -1, 0, 1, 0, 0, 1},
      {-1, 0, 1, 0, -1, 1, 0, 0, 1},
      {0, -1, 1, 1, 0, 0, 0, 0, 1},
  }};
  a = colour::mat3_mul(kTurns[turns % 4], a);
  const float det = a[0] * (a[4] * a[8] - a[5] * a[7]) - a[1] * (a[3] * a[8] - a[5] * a[6]) +
                    a[2] * (a[3] * a[7] - a[4] * a[6]);
  // A degenerate size (0 or not a number) keeps the identity and a square aspect.
  if (!(std::fabs(det) >= 1e-8f) || !std::isfinite(det)) return frame;
  frame.ax = ax;
  frame.ay = ay;
  frame.a = a;
  frame.b = colour::mat3_inverse(a);
  return frame;
}

std::optional<std::array<float, 2>> find_covering_offset(const std::array<Point, 4>& corners,
                                                         const std::array<Point, 4>& warped,
                                                         float s) {
  const Point centroid{(warped[0][0] + warped[1][0] + warped[2][0] + warped[3][0]) / 4.0f,
                       (warped[0][1] + warped[1][1] + warped[2][1] + warped[3][1]) / 4.0f};
  // Constraint n · t ≤ bound (with a small allowance), ordered by edge, then corner.
  struct Constraint {
    Point n;
    float bound;
  };
  std::array<Constraint, 16> cs;
  for (std::size_t k = 0; k < 4; ++k) {
    const Point& q0 = warped[k];
    const Point& q1 = warped[(k + 1) % 4];
    // The normal must point into the quadrilateral. Its corners may run either way round, so the
    // centroid decides the sign.
    Point n{-(q1[1] - q0[1]), q1[0] - q0[0]};
    if (n[0] * (centroid[0] - q0[0]) + n[1] * (centroid[1] - q0[1]) < 0.0f) {
      n = {-n[0], -n[1]};
    }
    for (std::size_t j = 0; j < 4; ++j) {
      // This is n · (corner - s·q0 - t) ≥ 0 solved for t: the frame corner stays on the inner side
      // of the edge once the quadrilateral is scaled by s and moved by t.
      const float bound =
          n[0] * corners[j][0] + n[1] * corners[j][1] - s * (n[0] * q0[0] + n[1] * q0[1]);
      cs[4 * k + j] = {n, bound};
    }
  }
  const auto satisfies = [&](Point t) {
    return std::all_of(cs.begin(), cs.end(), [&](const Constraint& c) {
      return c.bound + 1e-6f >= c.n[0] * t[0] + c.n[1] * t[1];
    });
  };
  if (satisfies({0.0f, 0.0f})) return Point{0.0f, 0.0f};
  // For a proper quadrilateral the allowed offsets form a bounded convex polygon, so if there are
  // any, one lies where two constraint lines cross. The first hit in constraint order is returned,
  // not the smallest offset.
  for (std::size_t l = 0; l < cs.size(); ++l) {
    for (std::size_t m = l + 1; m < cs.size(); ++m) {
      const Point& a = cs[l].n;
      const Point& b = cs[m].n;
      const float det = a[0] * b[1] - a[1] * b[0];
      if (!(std::fabs(det) >= 1e-12f)) continue;
      const Point t{(cs[l].bound * b[1] - a[1] * cs[m].bound) / det,
                    (a[0] * cs[m].bound - cs[l].bound * b[0]) / det};
      if (satisfies(t)) return t;
    }
  }
  return std::nullopt;
}

Matrix3 correction_from_homography(const UprightFrame& frame, const Matrix3& hc,
                                   std::uint8_t mode) {
  const float hx = frame.ax / 2.0f, hy = frame.ay / 2.0f;
  const std::array<Point, 4> corners{{{-hx, -hy}, {hx, -hy}, {hx, hy}, {-hx, hy}}};
  std::array<Point, 4> warped;
  for (std::size_t k = 0; k < 4; ++k) warped[k] = apply_homography(hc, corners[k]);

  float s = 1.0f;
  Point t{0.0f, 0.0f};
  if (std::optional<Point> at_max = find_covering_offset(corners, warped, kMaxCoveringZoom)) {
    // A larger zoom covers whatever a smaller one can, so bisection works. hi is always a zoom
    // known to cover and t the offset found for it, so they must change together.
    float lo = 0.5f, hi = kMaxCoveringZoom;
    t = *at_max;
    for (int step = 0; step < 30; ++step) {
      const float mid = (lo + hi) / 2.0f;
      if (std::optional<Point> at_mid = find_covering_offset(corners, warped, mid)) {
        hi = mid;
        t = *at_mid;
      } else {
        lo = mid;
      }
    }
    s = hi;
  } else if (mode != static_cast<std::uint8_t>(model::UprightMode::kLevel)) {
    // No zoom up to the limit covers the frame, so the warped box is fitted to the frame's width
    // and centred. A box from -0.6 to 0.65 in a frame of width 1 gives s = 0.8 and an x offset of
    // -0.02. Level instead keeps zoom 1 and no offset.
    float min_x = warped[0][0], max_x = warped[0][0], min_y = warped[0][1], max_y = warped[0][1];
    for (const Point& q : warped) {
      min_x = std::min(min_x, q[0]), max_x = std::max(max_x, q[0]);
      min_y = std::min(min_y, q[1]), max_y = std::max(max_y, q[1]);
    }
    s = frame.ax / (max_x - min_x);
    t = {-s * (max_x + min_x) / 2.0f, -s * (max_y + min_y) / 2.0f};
  }
  const Matrix3 zoom{s, 0.0f, t[0], 0.0f, s, t[1], 0.0f, 0.0f, 1.0f};
  // Read from the right: photo to centred display coordinates, the correction, zoom and offset,
  // then back to the photo.
  Matrix3 c = colour::mat3_mul(colour::mat3_mul(frame.a, colour::mat3_mul(zoom, hc)), frame.b);
  const float last = c[8];
  // If the last entry is 0, the division leaves values that are not finite, and the check below
  // returns the identity.
  for (float& v : c) v /= last;
  // The recipe keeps only finite, invertible corrections; anything else would make the whole
  // recipe fail its validation.
  return usable_correction(c) ? c : colour::kIdentity3;
}

std::array<Matrix3, 5> upright_rotations(const VanishingDirections& d) {
  const Vec3& v = d.vertical;
  float theta = 0.0f;
  if (d.vertical_found) {
    theta = std::atan2(v[0], v[1]);
  } else if (d.level_found) {
    theta = -d.level_angle;
  }
  const Matrix3 level = roll_rotation(theta);
  // The pitch is unknown without a vertical direction, so all four modes fall back to the roll,
  // which is zero if no level was found either.
  if (!d.vertical_found) return {colour::kIdentity3, level, level, level, level};

  const Matrix3 rv = rotation_between(v, {0.0f, 1.0f, 0.0f});
  const Vec3 w = colour::mat3_mul_vec(level, v);
  const float pitch = std::atan2(-w[2], w[1]);
  const float a = std::fabs(pitch) * kDegrees;
  // k is the share of the pitch that mode 1 leaves in place. It is near 1 for tiny tilts, lowest
  // around 10° and rises again beyond: 4° keeps 53 % (2.1°), 10° keeps 25 % (2.5°) and 25° keeps
  // 72 % (18.1°).
  const float q = std::exp(-(0.25f * a) * (0.25f * a));
  const float k = 1.0f - 0.75f * (1.0f - q) * std::exp(-std::max(a - 10.0f, 0.0f) / 15.0f);
  const float left = k * pitch;
  // The target direction still has the pitch `left`, while the roll is removed completely.
  Matrix3 ra = rotation_between(v, {0.0f, std::cos(left), -std::sin(left)});
  Matrix3 full = rv;
  if (d.horizontal_found) {
    constexpr float kPi = std::numbers::pi_v<float>;
    const Vec3 hr = colour::mat3_mul_vec(rv, d.horizontal);
    // Folds the angle to its distance from the nearest quarter turn, so the horizontal goes to the
    // closer of the x and z axes: 100° becomes 145°, 55° and finally 10°. fmod keeps a negative
    // sign, which the next line makes up for.
    float yaw = std::fmod(std::atan2(hr[2], hr[0]) + kPi / 4.0f, kPi / 2.0f);
    if (yaw < 0.0f) yaw += kPi / 2.0f;
    yaw -= kPi / 4.0f;
    // The yaw is applied after rv, because a turn about the y axis leaves the already upright
    // vertical untouched.
    full = colour::mat3_mul(yaw_rotation(yaw), rv);
    // Mode 1 takes 40 % of the yaw, and just when it is below 5°: 4° gives 1.6°.
    if (std::fabs(yaw) * kDegrees < 5.0f) ra = colour::mat3_mul(yaw_rotation(0.4f * yaw), ra);
  }
  return {colour::kIdentity3, ra, full, level, rv};
}

std::vector<Matrix3> analyse_upright(const UprightPhoto& photo, const model::Recipe& recipe) {
  const Analysis a = analyse(photo, recipe);
  const auto turns = static_cast<std::uint8_t>((orientation_turns(photo) + recipe.rotation) % 4);
  const UprightFrame frame =
      upright_frame(static_cast<float>(a.image.width), static_cast<float>(a.image.height), turns,
                    recipe.flip_x, recipe.flip_y);
  const std::array<Matrix3, 5> r = upright_rotations(a.directions);
  // k projects camera directions to centred image coordinates, so k · r · k⁻¹ is the effect of the
  // turn r on image points.
  const Matrix3 k{a.f, 0.0f, 0.0f, 0.0f, a.f, 0.0f, 0.0f, 0.0f, 1.0f};
  const Matrix3 k_inverse = colour::mat3_inverse(k);
  std::vector<Matrix3> out(5, colour::kIdentity3);
  for (std::uint8_t mode = 1; mode <= 4; ++mode) {
    const Matrix3 hc = colour::mat3_mul(colour::mat3_mul(k, r[mode]), k_inverse);
    out[mode] = correction_from_homography(frame, hc, mode);
  }
  return out;
}

std::uint8_t store_upright_corrections(model::Recipe& recipe, std::vector<Matrix3> corrections,
                                       const UprightPhoto* photo) {
  model::StoredUpright& upright = recipe.upright;
  std::optional<Matrix3> guided_without_guides;
  // This must be read before the assignment below overwrites it. Without guides the guided
  // correction cannot be solved again, so it is carried over; with guides it is dropped.
  if (upright.corrections.size() >= 6 && upright.guides.empty()) {
    guided_without_guides = upright.corrections[5];
  }
  upright.corrections.assign(corrections.begin(), corrections.end());
  if (guided_without_guides) upright.corrections.push_back(*guided_without_guides);
  upright.lightroom.clear();
  // The five entries must be stored first, since guided_upright leaves a shorter list unchanged.
  // Without a photo the guides stay unsolved and entry 5 is absent.
  if (photo != nullptr && !upright.guides.empty()) return guided_upright(recipe, *photo);
  return kUprightNothingToReport;
}

std::pair<bool, float> measure_level_angle(const UprightPhoto& photo, const model::Recipe& recipe) {
  const VanishingDirections d = analyse(photo, recipe).directions;
  float a = 0.0f;
  if (d.vertical_found) {
    a = std::atan2(d.vertical[0], d.vertical[1]);
  } else if (d.level_found) {
    a = -d.level_angle;
  } else {
    return {false, 0.0f};
  }
  const float angle = a * kDegrees;
  // An angle beyond 45° is still returned but marked as not usable.
  return {std::fabs(angle) <= 45.0f, angle};
}

std::uint8_t resolve_upright(model::Recipe& recipe, const UprightPhoto& photo) {
  // A pending request is measured just while its angle still equals the recipe's. The analysis
  // ignores straighten, so setting it here does not affect the corrections computed below.
  if (recipe.straighten_auto &&
      recipe.straighten_auto->state() == model::AutoStraighten::State::kPending &&
      recipe.straighten_auto->angle() == recipe.straighten) {
    const auto [ok, angle] = measure_level_angle(photo, recipe);
    if (ok) {
      recipe.straighten = angle;
      recipe.straighten_auto = model::AutoStraighten::measured(angle);
    } else {
      // A failed measurement drops the request and keeps the present angle, so it is not repeated
      // on the next call.
      recipe.straighten_auto.reset();
    }
  }
  const auto mode = static_cast<std::size_t>(recipe.upright.mode);
  if (mode == 0) return kUprightNothingToReport;
  const std::size_t n = recipe.upright.corrections.size();
  if (recipe.upright.mode == model::UprightMode::kGuided) {
    if (n > 5 || recipe.upright.guides.empty()) return kUprightNothingToReport;
    // The automatic entries are present, so just the guides are left to solve.
    if (n == 5) return guided_upright(recipe, photo);
  } else if (n > mode) {
    return kUprightNothingToReport;
  }
  // All automatic corrections are stored together, so a later change of mode finds its entry by n
  // > mode; mode 2, for example, needs at least 3 entries.
  return store_upright_corrections(recipe, analyse_upright(photo, recipe), &photo);
}

}  // namespace trevanoke::engine
