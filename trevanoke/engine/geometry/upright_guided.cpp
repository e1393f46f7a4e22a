/*
 * Turns guide lines drawn by the user into the correction that makes them vertical or horizontal.
 * guided_upright builds the display frame from the photo and recipe and passes the guides to
 * solve_guided_upright, which sorts them into two groups. Each guide spans a plane with the camera
 * centre, and the planes of a group meet in the scene direction its guides share. Those directions
 * give a camera rotation, which becomes a homography, is checked for plausibility and is fitted to
 * the frame. The result is stored as the sixth correction, so the first five must already exist.
 */
#include "trevanoke/engine/geometry/upright_guided.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <numbers>
#include <vector>

#include "trevanoke/engine/geometry/render_geometry.h"
#include "trevanoke/engine/geometry/upright_vectors.h"

namespace trevanoke::engine {
namespace {

using colour::Matrix3;
using colour::Vec3;

constexpr float kDegrees = 57.2957802f;
// Compared with the length of the cross product of two plane normals; for unit normals that is the
// sine of their angle, so 0.005 is about 0.29°.
constexpr float kPlaneTolerance = 0.005f;
constexpr float kMinGuideLength = 0.02f;
constexpr std::size_t kMaxGuides = 4;
// The 720 steps of the search cover 180°. That is enough, because t and t + 180° give opposite
// vectors and pointing_down makes them one.
constexpr float kStep = 0.0043633231f;  // 0.25° in radians

Vec3 negated(const Vec3& v) {
  return {-v[0], -v[1], -v[2]};
}
// Sign choices that keep the new x axis pointing right and the new y axis down.
Vec3 pointing_right(const Vec3& v) {
  return v[0] < 0.0f ? negated(v) : v;
}
Vec3 pointing_down(const Vec3& v) {
  return v[1] < 0.0f ? negated(v) : v;
}

// With the new axes as rows, multiplying by a camera vector gives its coordinates along those
// axes.
Matrix3 rows(const Vec3& a, const Vec3& b, const Vec3& c) {
  return {a[0], a[1], a[2], b[0], b[1], b[2], c[0], c[1], c[2]};
}
// h and v must be unit vectors at right angles; the cross product then completes a proper rotation
// without mirroring.
Matrix3 axes(const Vec3& h, const Vec3& v) {
  return rows(h, v, cross(h, v));
}

// An orthonormal basis of the plane square to d.
std::pair<Vec3, Vec3> plane_basis(const Vec3& d) {
  // The starting axis must not be nearly parallel to d, or too little would remain after removing
  // its part along d. For d = (0, 1, 0) the basis is (1, 0, 0) and (0, 0, -1).
  const Vec3 e = std::fabs(d[0]) >= 0.9f ? Vec3{0.0f, 1.0f, 0.0f} : Vec3{1.0f, 0.0f, 0.0f};
  const float along = dot(e, d);
  const Vec3 u1 = normalised({e[0] - along * d[0], e[1] - along * d[1], e[2] - along * d[2]});
  return {u1, normalised(cross(d, u1))};
}

// The unit eigenvector of the smallest eigenvalue of a symmetric 3 × 3 matrix, by Jacobi
// rotations on the largest off-diagonal element (the lower index wins among equal values).
Vec3 smallest_eigenvector(const std::array<float, 9>& s) {
  double a[3][3], v[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) a[r][c] = s[3 * r + c];
  }
  for (int sweep = 0; sweep < 50; ++sweep) {
    int p = 0, q = 1;
    double largest = std::fabs(a[0][1]);
    if (std::fabs(a[0][2]) > largest) p = 0, q = 2, largest = std::fabs(a[0][2]);
    if (std::fabs(a[1][2]) > largest) p = 1, q = 2, largest = std::fabs(a[1][2]);
    // Written as a negation so that a NaN also ends the loop; it keeps a zero element out of the
    // division below.
    if (!(largest >= 1e-15)) break;
    // t is the tangent of the smaller angle, at most 45°, that zeroes a[p][q]. With diagonal 2, 2
    // and off-diagonal 1, t is 1 and the diagonal becomes 1, 3.
    const double theta = (a[q][q] - a[p][p]) / (2.0 * a[p][q]);
    const double t =
        (theta >= 0.0 ? 1.0 : -1.0) / (std::fabs(theta) + std::sqrt(theta * theta + 1));
    const double c = 1.0 / std::sqrt(t * t + 1.0), sn = t * c;
    for (int k = 0; k < 3; ++k) {
      const double akp = a[k][p], akq = a[k][q];
      a[k][p] = c * akp - sn * akq;
      a[k][q] = sn * akp + c * akq;
    }
    for (int k = 0; k < 3; ++k) {
      const double apk = a[p][k], aqk = a[q][k];
      a[p][k] = c * apk - sn * aqk;
      a[q][k] = sn * apk + c * aqk;
    }
    // The same turn is collected in v, whose columns end up as the eigenvectors.
    for (int k = 0; k < 3; ++k) {
      const double vkp = v[k][p], vkq = v[k][q];
      v[k][p] = c * vkp - sn * vkq;
      v[k][q] = sn * vkp + c * vkq;
    }
  }
  int smallest = 0;
  for (int k = 1; k < 3; ++k) {
    if (a[k][k] < a[smallest][smallest]) smallest = k;
  }
  return normalised({static_cast<float>(v[0][smallest]), static_cast<float>(v[1][smallest]),
                     static_cast<float>(v[2][smallest])});
}

// The rotation of largest trace whose new y axis lies in the vertical guide's plane (normal
// nv) and whose new x axis lies in the horizontal guide's plane (normal nh).
Matrix3 best_rotation_of_two_planes(const Vec3& nv, const Vec3& nh) {
  const auto [u1, u2] = plane_basis(nv);
  const auto build = [&](float t, Matrix3* r) {
    const Vec3 v = pointing_down(normalised({std::cos(t) * u1[0] + std::sin(t) * u2[0],
                                             std::cos(t) * u1[1] + std::sin(t) * u2[1],
                                             std::cos(t) * u1[2] + std::sin(t) * u2[2]}));
    const Vec3 raw = cross(nh, v);
    // When v is parallel to nh, no x axis is determined; minus infinity keeps this candidate from
    // beating a valid one.
    if (!(dot(raw, raw) > 1e-8f)) return -std::numeric_limits<float>::infinity();
    const Vec3 h = pointing_right(normalised(raw));
    const Vec3 z = cross(h, v);
    if (r != nullptr) *r = rows(h, v, z);
    // The trace is 1 + 2 · cos(angle), so the largest trace means the smallest turn of the camera.
    return h[0] + v[1] + z[2];
  };
  float best_t = 0.0f;
  float best = build(0.0f, nullptr);
  for (int k = 1; k < 720; ++k) {
    const float t = static_cast<float>(k) * kStep;
    const float score = build(t, nullptr);
    if (score >= best) best = score, best_t = t;
  }
  // Refines within one step either side of the best sample. Each pass drops a third of the
  // interval.
  float lo = best_t - kStep, hi = best_t + kStep;
  for (int step = 0; step < 40; ++step) {
    const float m1 = lo + (hi - lo) / 3.0f, m2 = hi - (hi - lo) / 3.0f;
    if (build(m2, nullptr) > build(m1, nullptr)) {
      lo = m1;
    } else {
      hi = m2;
    }
  }
  Matrix3 r = colour::kIdentity3;
  build((lo + hi) / 2.0f, &r);
  return r;
}

bool is_status_set(std::uint8_t status) {
  return status != kUprightNothingToReport;
}

}  // namespace

// Kind 0 means no guides. Kind 1 means one plane, and direction then holds that plane's normal.
// Kind 2 means the planes differ, and direction is the scene direction itself.
GuideDirection guide_group_direction(std::span<const LineSegment> guides, float f) {
  GuideDirection out;
  if (guides.empty()) return out;
  std::vector<Vec3> normals;
  normals.reserve(guides.size());
  for (const LineSegment& g : guides) normals.push_back(segment_normal(g, f));
  float spread = 0.0f;
  for (std::size_t j = 1; j < normals.size(); ++j) {
    const float s = length(cross(normals[0], normals[j]));
    if (s > kPlaneTolerance) {
      spread = s;
      break;
    }
  }
  // Any coinciding pair is reported, even when a third guide still lets the group reach kind 2.
  for (std::size_t i = 0; i < normals.size(); ++i) {
    for (std::size_t j = i + 1; j < normals.size(); ++j) {
      if (length(cross(normals[i], normals[j])) <= kPlaneTolerance) out.status = kGuidesOnOnePlane;
    }
  }
  if (spread > kPlaneTolerance) {
    // The sum of n · nᵀ: its weakest eigenvector is the direction most nearly perpendicular to all
    // the normals, in the least-squares sense.
    std::array<float, 9> s{};
    for (const Vec3& n : normals) {
      for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) s[3 * r + c] += n[r] * n[c];
      }
    }
    out.kind = 2;
    out.direction = smallest_eigenvector(s);
  } else {
    out.kind = 1;
    out.direction = normals[0];
  }
  return out;
}

Vec3 fit_perpendicular_direction(const Vec3& d, std::span<const LineSegment> guides, float f) {
  const auto [u1, u2] = plane_basis(d);
  float sxx = 0.0f, sxy = 0.0f, syy = 0.0f;
  for (const LineSegment& g : guides) {
    const Vec3 n = segment_normal(g, f);
    const float a = dot(n, u1), b = dot(n, u2);
    sxx += a * a;
    sxy += a * b;
    syy += b * b;
  }
  // Half the atan2 angle is where the squared error peaks, so a quarter turn is added to reach the
  // minimum. A single normal along u1 gives 0° + 90°, which is u2.
  const float phi = std::atan2(2.0f * sxy, sxx - syy) / 2.0f + std::numbers::pi_v<float> / 2.0f;
  const float c = std::cos(phi), s = std::sin(phi);
  return normalised({c * u1[0] + s * u2[0], c * u1[1] + s * u2[1], c * u1[2] + s * u2[2]});
}

GuidedSolve solve_guided_upright(std::span<const model::UprightGuide> guides,
                                 const UprightFrame& frame) {
  GuidedSolve out;
  std::uint8_t status = kUprightNothingToReport;
  // A guide goes to the verticals only if it is strictly taller than wide; an exact diagonal
  // counts as horizontal.
  std::vector<LineSegment> verticals, horizontals;
  for (std::size_t i = 0; i < std::min(guides.size(), kMaxGuides); ++i) {
    const auto a = apply_homography(frame.b, guides[i].a);
    const auto b = apply_homography(frame.b, guides[i].b);
    const float dx = b[0] - a[0], dy = b[1] - a[1];
    const float len = std::hypot(dx, dy);
    // The negated test also drops NaN lengths. The remaining guides are still solved.
    if (!(len >= kMinGuideLength)) {
      status = kGuideTooShort;
      continue;
    }
    (std::fabs(dy) > std::fabs(dx) ? verticals : horizontals).push_back({a[0], a[1], b[0], b[1]});
  }
  const float f = frame.f;
  const GuideDirection vv = guide_group_direction(verticals, f);
  const GuideDirection hh = guide_group_direction(horizontals, f);
  // One status is reported: a short guide comes before the verticals' status, and that before the
  // horizontals'.
  if (status != kGuideTooShort) status = is_status_set(vv.status) ? vv.status : hh.status;

  Matrix3 r;
  // Converging verticals take precedence. Horizontals are then fitted only among directions square
  // to v, so a single one is enough.
  if (vv.kind == 2) {
    const Vec3 v = pointing_down(vv.direction);
    if (horizontals.empty()) {
      r = rotation_between(v, {0.0f, 1.0f, 0.0f});
    } else {
      r = axes(pointing_right(fit_perpendicular_direction(v, horizontals, f)), v);
    }
  } else if (hh.kind == 2) {
    const Vec3 h = pointing_right(hh.direction);
    if (verticals.empty()) {
      r = rotation_between(h, {1.0f, 0.0f, 0.0f});
    } else {
      r = axes(h, pointing_down(fit_perpendicular_direction(h, verticals, f)));
    }
  } else if (vv.kind == 1 && hh.kind == 1) {
    r = best_rotation_of_two_planes(vv.direction, hh.direction);
  } else {
    // No guides, or a single plane in only one group, cannot fix a rotation.
    out.status = is_status_set(status) ? status : kGuidesDetermineNothing;
    return out;
  }

  const Matrix3 k{f, 0.0f, 0.0f, 0.0f, f, 0.0f, 0.0f, 0.0f, 1.0f};
  // Lifts an image point to its ray, turns the ray and projects it again.
  const Matrix3 g = colour::mat3_mul(colour::mat3_mul(k, r), colour::mat3_inverse(k));
  // Rounding can push the cosine just past 1, where acos would give NaN.
  const float cos_theta = std::clamp((r[0] + r[4] + r[8] - 1.0f) / 2.0f, -1.0f, 1.0f);
  bool plausible = std::acos(cos_theta) * kDegrees <= 60.0f;
  for (const float x : {-frame.ax / 2.0f, frame.ax / 2.0f}) {
    for (const float y : {-frame.ay / 2.0f, frame.ay / 2.0f}) {
      // The divisor is linear in x and y, so its minimum over the frame lies at a corner; checking
      // the four corners covers the whole picture.
      if (!(g[6] * x + g[7] * y + g[8] > 0.1f)) plausible = false;
    }
  }
  if (!plausible) {
    out.status = kGuidedRejected;
    return out;
  }

  float worst = 0.0f;
  for (const auto* group : {&verticals, &horizontals}) {
    for (const LineSegment& guide : *group) {
      const auto a = apply_homography(g, {guide[0], guide[1]});
      const auto b = apply_homography(g, {guide[2], guide[3]});
      const float dx = std::fabs(b[0] - a[0]), dy = std::fabs(b[1] - a[1]);
      // Zero when the corrected guide is exactly aligned with its axis, whichever way it was
      // drawn.
      const float off = (group == &verticals ? std::atan2(dx, dy) : std::atan2(dy, dx)) * kDegrees;
      worst = std::max(worst, off);
    }
  }
  // The correction is still delivered; this status only tells that some guide misses its axis by
  // more than half a degree.
  if (!is_status_set(status) && worst > 0.5f) status = kGuideStillOff;
  out.status = status;
  out.correction = correction_from_homography(frame, g, 5);
  return out;
}

std::uint8_t guided_upright(model::Recipe& recipe, const UprightPhoto& photo) {
  model::StoredUpright& upright = recipe.upright;
  if (upright.corrections.size() < 5) return kUprightNothingToReport;
  std::array<std::uint32_t, 2> full{1, 1}, crop{0, 0}, origin{0, 0};
  std::uint32_t orientation = 1;
  if (photo.facts != nullptr) {
    full = photo.facts->full_size;
    crop = photo.facts->crop_size;
    origin = photo.facts->crop_origin;
    orientation = photo.facts->orientation;
  }
  const DefaultCropFrame placed = default_crop_frame(full, crop, origin, orientation, full);
  float w = static_cast<float>(std::max<std::uint32_t>(full[0], 1)) * placed.inset[2];
  float h = static_cast<float>(std::max<std::uint32_t>(full[1], 1)) * placed.inset[3];
  // Each odd quarter turn exchanges the sides, so one from the orientation and one from the recipe
  // cancel out.
  if (placed.turns % 2 == 1) std::swap(w, h);
  if (recipe.rotation % 2 == 1) std::swap(w, h);
  const auto turns = static_cast<std::uint8_t>((recipe.rotation + placed.turns) % 4);
  UprightFrame frame = upright_frame(w, h, turns, recipe.flip_x, recipe.flip_y);
  frame.f = normalised_focal_length(photo);

  const GuidedSolve solved = solve_guided_upright(upright.guides, frame);
  // Cutting back to five first replaces an earlier guided entry instead of adding a seventh.
  upright.corrections.resize(5);
  upright.corrections.push_back(solved.correction);
  std::erase_if(upright.lightroom, [](const auto& entry) {
    const std::string& key = entry.first;
    return key == "UprightGuidedDependentDigest" ||
           (key.size() >= 19 && key.starts_with("UprightFourSegments"));
  });
  return solved.status;
}

}  // namespace trevanoke::engine
