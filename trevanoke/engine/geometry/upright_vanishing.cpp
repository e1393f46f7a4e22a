/*
 * Turns line segments into a vertical direction, a horizontal one square to it, and a mean tilt.
 * Segments are split by image angle; pairs of the longest propose directions as cross products of
 * their plane normals, the squared length of all agreeing segments picks the winner, and a
 * weighted fit refines it. The horizontal search runs only after a vertical is accepted, since it
 * admits only directions nearly square to that one. The tilt is computed independently of both.
 */
#include "trevanoke/engine/geometry/upright_vanishing.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <numbers>
#include <vector>

#include "trevanoke/engine/geometry/upright_vectors.h"

namespace trevanoke::engine {
namespace {

using colour::Vec3;

constexpr float kDegrees = 57.29578f;
// Pairs grow with the square: 150 segments give up to 11175, each scored against the whole group.
constexpr std::size_t kCandidateLimit = 150;
constexpr float kFoundWeight = 0.01f;

// One segment with what every test of it needs.
struct Seen {
  LineSegment s;
  Vec3 normal;
  float weight;  // squared length
};

struct Group {
  std::vector<Seen> all;            // input order
  std::vector<std::size_t> ranked;  // indices, longest first, at most kCandidateLimit
};

// The angle in degrees by which the segment's line misses the image point of direction d.
float deviation_degrees(const Seen& seen, const Vec3& d, float f) {
  const LineSegment& s = seen.s;
  const float ex = s[2] - s[0], ey = s[3] - s[1];
  const float mx = (s[0] + s[2]) / 2.0f, my = (s[1] + s[3]) / 2.0f;
  // The vector from the midpoint to the image point (f·d[0]/d[2], f·d[1]/d[2]), scaled by d[2], so
  // that a direction with d[2] = 0, whose image point is at infinity, needs no division.
  const float tx = f * d[0] - d[2] * mx, ty = f * d[1] - d[2] * my;
  const float len_e = std::sqrt(ex * ex + ey * ey), len_t = std::sqrt(tx * tx + ty * ty);
  const float sine = std::min(std::fabs(ex * ty - ey * tx) / std::max(len_e * len_t, 1e-12f), 1.0f);
  return std::asin(sine) * kDegrees;
}

float inlier_weight(const std::vector<Seen>& group, const Vec3& d, float f, float limit) {
  float w = 0.0f;
  for (const Seen& seen : group) {
    if (deviation_degrees(seen, d, f) < limit) w += seen.weight;
  }
  return w;
}

// The direction closest to lying in the planes of the inliers within 1 degree of d.
Vec3 smallest_direction(const std::vector<Seen>& group, const Vec3& d, float f) {
  std::array<float, 9> m{};
  for (const Seen& seen : group) {
    // Written negated so that a NaN deviation drops the segment too.
    if (!(deviation_degrees(seen, d, f) < 1.0f)) continue;
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) m[3 * r + c] += seen.weight * seen.normal[r] * seen.normal[c];
    }
  }
  // M has no negative eigenvalues, so repeated multiplication by trace·I − M turns v towards the
  // eigenvector of M's smallest one, the direction nearest to all the planes.
  const float trace = m[0] + m[4] + m[8];
  Vec3 v{0.3f, 0.9f, 0.3f};
  for (int iteration = 0; iteration < 200; ++iteration) {
    Vec3 next{};
    for (int r = 0; r < 3; ++r) {
      const float mv = m[3 * r] * v[0] + m[3 * r + 1] * v[1] + m[3 * r + 2] * v[2];
      next[r] = trace * v[r] - mv;
    }
    v = normalised(next);
  }
  return v;
}

Group group_of(std::span<const LineSegment> segments, float f, bool vertical) {
  Group g;
  for (const LineSegment& s : segments) {
    // Folds the drawing direction away: −90° and 90° both become 90°. Vertical means within 20° of
    // that, so 75° is and 60° is not.
    float a = std::fmod(std::atan2(s[3] - s[1], s[2] - s[0]) * kDegrees, 180.0f);
    if (a < 0.0f) a += 180.0f;
    if (std::isnan(a)) continue;
    if ((std::fabs(a - 90.0f) < 20.0f) != vertical) continue;
    const float ex = s[2] - s[0], ey = s[3] - s[1];
    g.all.push_back({s, segment_normal(s, f), ex * ex + ey * ey});
  }
  g.ranked.resize(g.all.size());
  for (std::size_t i = 0; i < g.ranked.size(); ++i) g.ranked[i] = i;
  // Stable, so segments of equal length keep their input order and the result is repeatable.
  std::stable_sort(g.ranked.begin(), g.ranked.end(),
                   [&](std::size_t l, std::size_t r) { return g.all[l].weight > g.all[r].weight; });
  if (g.ranked.size() > kCandidateLimit) g.ranked.resize(kCandidateLimit);
  return g;
}

// The candidate direction of two plane normals, pointing down (or right when level).
bool candidate(const Vec3& a, const Vec3& b, Vec3& out) {
  Vec3 v = cross(a, b);
  // Two segments on one line share a plane and fix no direction.
  if (dot(v, v) < 1e-12f) return false;
  v = normalised(v);
  if (v[1] < 0.0f || (v[1] == 0.0f && v[0] < 0.0f)) v = {-v[0], -v[1], -v[2]};
  out = v;
  return true;
}

float pitch_degrees(const Vec3& v) {
  return std::atan2(std::fabs(v[2]), v[1]) * kDegrees;
}
float roll_degrees(const Vec3& v) {
  return std::atan2(std::fabs(v[0]), v[1]) * kDegrees;
}
bool plausible_vertical(const Vec3& v) {
  return pitch_degrees(v) < 50.0f && roll_degrees(v) < 20.0f;
}
bool finite(const Vec3& v) {
  return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
}

// The best-scoring candidate of the group's pairs; `accept` filters them and `prior` weighs
// the score. False when no pair was considered.
template <class Accept, class Prior>
bool best_candidate(const Group& g, float f, Accept accept, Prior prior, Vec3& best) {
  bool found = false;
  float best_score = 0.0f;
  for (std::size_t i = 0; i < g.ranked.size(); ++i) {
    for (std::size_t j = i + 1; j < g.ranked.size(); ++j) {
      Vec3 v;
      if (!candidate(g.all[g.ranked[i]].normal, g.all[g.ranked[j]].normal, v) || !accept(v)) {
        continue;
      }
      const float score = inlier_weight(g.all, v, f, 2.0f) * prior(v);
      // Strict, so that a tie keeps the pair met first.
      if (!found || score > best_score) {
        found = true;
        best_score = score;
        best = v;
      }
    }
  }
  return found;
}

// Up to three refinement passes from d; a pass whose result fails `accept` ends them.
template <class Accept>
Vec3 refined(const Group& g, float f, Vec3 d, Accept accept) {
  for (int pass = 0; pass < 3; ++pass) {
    Vec3 v = smallest_direction(g.all, d, f);
    // The fit leaves the sign open; it follows d so that `accept` judges the same half of the
    // line.
    if (dot(d, v) < 0.0f) v = {-v[0], -v[1], -v[2]};
    if (!finite(v) || !accept(v)) break;
    d = v;
  }
  return d;
}

}  // namespace

VanishingDirections estimate_vanishing_directions(std::span<const LineSegment> segments, float f) {
  VanishingDirections out;
  const Group verticals = group_of(segments, f, true);
  Vec3 v;
  const auto no_prior = [](const Vec3&) { return 1.0f; };
  const auto pitch_prior = [](const Vec3& c) {
    const float p = pitch_degrees(c) / 15.0f;
    // Favours a small pitch: 15° keeps 0.61 of the score, 30° only 0.14.
    return std::exp(-0.5f * (p * p));
  };
  if (best_candidate(verticals, f, plausible_vertical, pitch_prior, v)) {
    v = refined(verticals, f, v, plausible_vertical);
    if (inlier_weight(verticals.all, v, f, 1.0f) >= kFoundWeight) {
      out.vertical_found = true;
      out.vertical = v;
    }
  }
  if (out.vertical_found) {
    const Group others = group_of(segments, f, false);
    // Allows about 10° off square: the angle between the two lies from roughly 80.2° to 99.8°.
    const auto square = [&](const Vec3& c) { return std::fabs(dot(v, c)) < 0.17f; };
    Vec3 h;
    if (best_candidate(others, f, square, no_prior, h)) {
      h = refined(others, f, h, square);
      if (inlier_weight(others.all, h, f, 1.0f) >= kFoundWeight) {
        // Removing the part along v makes the result square to the vertical, not just nearly so.
        const float along = dot(v, h);
        Vec3 p = normalised({h[0] - along * v[0], h[1] - along * v[1], h[2] - along * v[2]});
        if (p[0] < 0.0f) p = {-p[0], -p[1], -p[2]};
        out.horizontal_found = true;
        out.horizontal = p;
      }
    }
  }

  float w = 0.0f, sum = 0.0f;
  constexpr float kPi = std::numbers::pi_v<float>;
  for (const LineSegment& s : segments) {
    // Folds the angle to within 90° of level, so a line drawn right to left counts alike: 3.10 rad
    // becomes −0.04. Only tilts under 5° enter the mean.
    float a = std::fmod(std::atan2(s[3] - s[1], s[2] - s[0]) + kPi / 2.0f, kPi);
    if (a < 0.0f) a += kPi;
    a -= kPi / 2.0f;
    if (std::fabs(a) < 0.08726646f) {
      const float ex = s[2] - s[0], ey = s[3] - s[1];
      w += ex * ex + ey * ey;
      sum += a * (ex * ex + ey * ey);
    }
  }
  out.level_found = w >= kFoundWeight;
  out.level_angle = w > 0.0f ? sum / w : std::numeric_limits<float>::quiet_NaN();
  return out;
}

}  // namespace trevanoke::engine
