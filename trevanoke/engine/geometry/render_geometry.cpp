/*
 * Builds the mapping between output positions and photo pixels from a recipe, and sizes the
 * output. source goes through crop, straightening and zoom, flips, quarter turns, homography,
 * manual distortion and inset; undo_manual_distortion and output_position_from_oriented undo those
 * steps in the opposite order, so a change to one direction needs its mirror in the other.
 * build_geometry fills the fields in the order they depend on each other and fits the crop once
 * the mapping is complete, because the fitting tests crop boxes through that same mapping.
 * write_geometry_header lays the fields out as floats under the names of the sampling header.
 */
#include "trevanoke/engine/geometry/render_geometry.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <string_view>
#include <utility>

#include "trevanoke/colour/matrix3.h"
#include "trevanoke/engine/geometry/sampler_setup.h"
#include "trevanoke/engine/geometry/sampling_header.h"
#include "trevanoke/model/crop_fit.h"
#include "trevanoke/model/effective_recipe.h"
#include "trevanoke/model/recipe_validation.h"

namespace trevanoke::engine {
namespace {

constexpr float kRadiansPerDegree = 0.017453292f;
using Point = std::array<float, 2>;

// The mapping of `turns` quarter turns applied to a frame position.
Point turn(Point p, std::uint8_t turns) {
  // (0.2, 0.3) under one turn gives (0.3, 0.8), and three turns bring that back;
  // output_position_from_oriented relies on such pairs.
  switch (turns & 3u) {
    case 1:
      return {p[1], 1.0f - p[0]};
    case 2:
      return {1.0f - p[0], 1.0f - p[1]};
    case 3:
      return {1.0f - p[1], p[0]};
    default:
      return p;
  }
}

// The projective map of a point; `w` is the denominator already made safe.
Point project(const Homography& h, Point p, float w) {
  return {(h[0] * p[0] + h[1] * p[1] + h[2]) / w, (h[3] * p[0] + h[4] * p[1] + h[5]) / w};
}

float denominator(const Homography& h, Point p) {
  return h[6] * p[0] + h[7] * p[1] + h[8];
}

bool is_identity(const Homography& m) {
  return m == colour::kIdentity3;
}

}  // namespace

std::array<float, 2> apply_homography(const Homography& h, std::array<float, 2> p) {
  float w = denominator(h, p);
  // Points on or behind the horizon would otherwise divide by zero or come back mirrored; the tiny
  // denominator normally throws them far outside.
  if (!(w > 1e-6f)) w = 1e-6f;  // also replaces a NaN
  return project(h, p, w);
}

// ---- manual distortion

float ManualDistortion::radial(float r) const {
  // The slope 1 + k - 3kr² reaches zero at t, after which the curve would turn back. From there it
  // goes on as a line of slope 1, so the function keeps rising and can be inverted. For k = 0.4, t
  // is 1.08; radius 1 maps to itself as long as t is at least 1.
  if (k > 0.0f) {
    const float t = std::sqrt((1.0f + k) / (3.0f * k));
    if (r > t) return t * (1.0f + k * (1.0f - t * t)) + (r - t);
  }
  return r * (1.0f + k * (1.0f - r * r));
}

std::array<float, 2> ManualDistortion::source(float ox, float oy) const {
  const float dx = (ox - 0.5f) * 2.0f * scale[0];
  const float dy = (oy - 0.5f) * 2.0f * scale[1];
  const float rho = std::sqrt(dx * dx + dy * dy);
  float g = 1.0f + k;
  if (!(rho <= 1e-6f)) {
    float r = rho;
    float extra = 0.0f;
    if (k > 0.0f) {
      const float t = std::sqrt((1.0f + k) / (3.0f * k));
      if (rho > t) {
        r = t;
        extra = rho - t;
      }
    }
    // This is radial written out; undo_manual_distortion inverts radial, so the two formulas must
    // stay equal.
    g = (r * (1.0f + k * (1.0f - r * r)) + extra) / rho;
  }
  return {0.5f + (ox - 0.5f) * g, 0.5f + (oy - 0.5f) * g};
}

// ---- geometry

Rotation Geometry::rotation() const {
  return {std::sin(angle), std::cos(angle)};
}

std::array<float, 2> Geometry::orient(float x, float y) const {
  return orient(x, y, rotation());
}

std::array<float, 2> Geometry::orient(float x, float y, const Rotation& rotation) const {
  // Rotation is done in pixel units, as turning fractions of a frame that is not square would
  // shear it.
  const float big_x = (x - 0.5f) * oriented[0] / zoom;
  const float big_y = (y - 0.5f) * oriented[1] / zoom;
  const float s = rotation.sin, c = rotation.cos;
  Point n{(c * big_x + s * big_y) / oriented[0] + 0.5f,
          (-s * big_x + c * big_y) / oriented[1] + 0.5f};
  if (flip_x) n[0] = 1.0f - n[0];
  if (flip_y) n[1] = 1.0f - n[1];
  Point o = turn(n, turns);
  if (homography) o = apply_homography(*homography, o);
  return o;
}

std::array<float, 2> Geometry::source(float u, float v) const {
  return source(u, v, rotation());
}

std::array<float, 2> Geometry::source(float u, float v, const Rotation& rotation) const {
  const float x = crop[0] + u * (crop[2] - crop[0]);
  const float y = crop[1] + v * (crop[3] - crop[1]);
  Point o = orient(x, y, rotation);
  if (manual) o = manual->source(o[0], o[1]);
  // Fractions of the default crop become pixels of the whole buffer, with pixel centres on whole
  // numbers: inset 0.1 and size 0.8 of 1000 pixels put 0.5 at 499.5.
  return {(inset[0] + o[0] * inset[2]) * static_cast<float>(width) - 0.5f,
          (inset[1] + o[1] * inset[3]) * static_cast<float>(height) - 0.5f};
}

bool Geometry::outside(float px, float py) const {
  if (!perspective_or_manual()) return false;
  const float w = static_cast<float>(width), h = static_cast<float>(height);
  return px < inset[0] * w - 0.5f || py < inset[1] * h - 0.5f ||
         px > (inset[0] + inset[2]) * w - 0.5f || py > (inset[1] + inset[3]) * h - 0.5f;
}

bool Geometry::lands_in_photo(float x, float y) const {
  Point o = orient(x, y);
  if (manual) o = manual->source(o[0], o[1]);
  // The margin of 0.0001 keeps accepted points off the very edge, and a NaN fails the comparisons.
  return o[0] >= 1e-4f && o[0] <= 0.9999f && o[1] >= 1e-4f && o[1] <= 0.9999f;
}

std::array<float, 2> Geometry::undo_manual_distortion(float px, float py) const {
  const Point o{((px + 0.5f) / static_cast<float>(width) - inset[0]) / inset[2],
                ((py + 0.5f) / static_cast<float>(height) - inset[1]) / inset[3]};
  if (!manual) return o;
  const float k = manual->k;
  const Point d{o[0] - 0.5f, o[1] - 0.5f};
  const float ex = 2.0f * d[0] * manual->scale[0], ey = 2.0f * d[1] * manual->scale[1];
  const float target = std::sqrt(ex * ex + ey * ey);
  if (!(target >= 1e-6f)) return o;
  float lo = 0.0f;
  // Brackets the radius that radial sends to target. For k below 0, radial(r) is at least r(1 +
  // k), which gives the division; for k above 0, adding t puts hi on the slope-1 part, where
  // radial exceeds target. 1 + k must be positive.
  float hi = target / (1.0f + std::min(k, 0.0f));
  if (k > 0.0f) hi += std::sqrt((1.0f + k) / (3.0f * k));
  for (int step = 0; step < 40; ++step) {
    const float mid = (lo + hi) / 2.0f;
    if (manual->radial(mid) < target) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  const float r = (lo + hi) / 2.0f;
  return {0.5f + d[0] * r / target, 0.5f + d[1] * r / target};
}

std::array<float, 2> Geometry::output_position_from_oriented(float ox, float oy) const {
  Point o{ox, oy};
  if (inverse) {
    float w = denominator(*inverse, o);
    if (!(std::fabs(w) > 1e-6f)) w = 1e-6f;  // a negative denominator is kept
    o = project(*inverse, o, w);
  }
  // The missing turns up to four: 1 is undone by 3, and 0 stays 0.
  Point n = turn(o, static_cast<std::uint8_t>((4u - (turns & 3u)) & 3u));
  if (flip_x) n[0] = 1.0f - n[0];
  if (flip_y) n[1] = 1.0f - n[1];
  const float s = std::sin(angle), c = std::cos(angle);
  const float a = (n[0] - 0.5f) * oriented[0];
  const float b = (n[1] - 0.5f) * oriented[1];
  const float big_x = c * a - s * b;
  const float big_y = s * a + c * b;
  const float x = big_x * zoom / oriented[0] + 0.5f;
  const float y = big_y * zoom / oriented[1] + 0.5f;
  // Positions outside the crop come out below 0 or above 1. The crop must have sides of non-zero
  // length.
  return {(x - crop[0]) / (crop[2] - crop[0]), (y - crop[1]) / (crop[3] - crop[1])};
}

void write_geometry_header(const Geometry& g, std::span<float> header) {
  const auto slot = [&](std::string_view name) {
    for (const sampling::Range& r : sampling::HEADER) {
      if (r.name == name) return header.subspan(r.first, r.end - r.first);
    }
    return std::span<float>{};
  };
  const auto put = [&](std::string_view name, std::initializer_list<float> values) {
    std::span<float> s = slot(name);
    std::size_t i = 0;
    for (float v : values) {
      // Values that do not fit the named range are dropped, so an unknown name, whose range is
      // empty, writes nothing.
      if (i < s.size()) s[i++] = v;
    }
  };
  if (header.size() < sampling::kHeaderLen) return;
  put("WIDTH", {static_cast<float>(g.width)});
  put("HEIGHT", {static_cast<float>(g.height)});
  put("OUT", {static_cast<float>(g.out[0]), static_cast<float>(g.out[1])});
  put("CROP", {g.crop[0], g.crop[1], g.crop[2], g.crop[3]});
  put("ORIENTED", {g.oriented[0], g.oriented[1]});
  put("ZOOM", {g.zoom});
  put("SIN", {std::sin(g.angle)});
  put("COS", {std::cos(g.angle)});
  put("TURNS", {static_cast<float>(g.turns)});
  put("FLIP", {g.flip_x ? 1.0f : 0.0f, g.flip_y ? 1.0f : 0.0f});
  put("INSET", {g.inset[0], g.inset[1], g.inset[2], g.inset[3]});
  put("TRANSFORM", {g.homography ? 1.0f : 0.0f});
  std::span<float> h = slot("HOMOGRAPHY");
  const Homography values = g.homography.value_or(colour::kIdentity3);
  // std::copy does not check the length as put does, so the HOMOGRAPHY range must hold nine
  // values. The identity fills it when there is no homography.
  std::copy(values.begin(), values.end(), h.begin());
  if (g.manual) {
    put("MANUAL", {g.manual->k, g.manual->scale[0], g.manual->scale[1]});
  } else {
    put("MANUAL", {0.0f, 0.0f, 0.0f});
  }
}

std::array<float, 2> CopyGeometry::output_position(float x, float y, const LensModel* lens) const {
  Point p{x, y};
  // Sampling applies the lens after the geometry, so on the way back it is undone first.
  if (lens != nullptr) p = invert_lens_radial_map(*lens, p[0], p[1]);
  const Point o = geometry_.undo_manual_distortion(p[0], p[1]);
  return geometry_.output_position_from_oriented(o[0], o[1]);
}

// ---- the frame

DefaultCropFrame default_crop_frame(std::array<std::uint32_t, 2> full_size,
                                    std::array<std::uint32_t, 2> crop_size,
                                    std::array<std::uint32_t, 2> crop_origin,
                                    std::uint32_t orientation, std::array<std::uint32_t, 2> size) {
  DefaultCropFrame frame;
  for (int axis = 0; axis < 2; ++axis) {
    const std::uint32_t full = full_size[axis], visible = crop_size[axis];
    const float fraction = visible != 0 && visible <= full
                               ? static_cast<float>(visible) / static_cast<float>(full)
                               : 1.0f;
    const std::uint64_t end =
        std::min<std::uint64_t>(static_cast<std::uint64_t>(crop_origin[axis]) + visible,
                                std::numeric_limits<std::uint32_t>::max());
    // An origin whose crop would overrun the full size is replaced by centring: 5900 of 6000 at 40
    // starts at 40 / 6000, but at 200 it would end at 6100 and starts at 50 / 6000.
    frame.inset[axis] = full != 0 && end <= full
                            ? static_cast<float>(crop_origin[axis]) / static_cast<float>(full)
                            : (1.0f - fraction) / 2.0f;
    frame.inset[2 + axis] = fraction;
  }
  frame.size = size;
  frame.turns = orientation == 3 ? 2 : orientation == 5 ? 3 : orientation == 6 ? 1 : 0;
  return frame;
}

// ---- Upright and the manual Transform

std::optional<Homography> stored_upright_correction(const model::StoredUpright& upright) {
  const auto mode = static_cast<std::size_t>(upright.mode);  // entries are indexed by mode code
  if (mode == 0 || mode >= upright.corrections.size()) return std::nullopt;
  const Homography& u = upright.corrections[mode];
  // build_geometry makes the same tests on its own; keep the two alike.
  if (u[8] == 0.0f || is_identity(u)) return std::nullopt;
  return u;
}

bool transform_is_neutral(const model::Transform& t) {
  // build_geometry tests these seven fields itself, so a new field belongs in both places.
  return t.vertical == 0 && t.horizontal == 0 && t.rotate == 0 && t.aspect == 0 &&
         t.offset_x == 0 && t.offset_y == 0 && t.scale == 1;
}

Homography transform_homography(const model::Transform& t, float ax, float ay) {
  const float r = t.rotate * kRadiansPerDegree;
  const Homography rot{std::cos(r), -std::sin(r), 0, std::sin(r), std::cos(r), 0, 0, 0, 1};
  const float v = t.vertical, h = t.horizontal;
  const float e = std::sqrt(h * h + v * v);
  const float k = -0.2827f * e * e + 0.9251f * e + 0.0391f;
  const Homography persp{1 + k * h * h, k * v * h, 0, k * v * h, 1 + k * v * v, 0, -h, -v, 1};
  // q divides the width and multiplies the height, so aspect changes the shape and keeps the area.
  const float q = std::exp2(0.137f * t.aspect);
  const Homography scale{t.scale / q, 0, 0, 0, t.scale * q, 0, 0, 0, 1};
  const Homography shift{1, 0, 0.811f * t.offset_x * ax, 0, 1, -0.811f * t.offset_y * ay, 0, 0, 1};
  const Homography a =
      colour::mat3_mul(colour::mat3_mul(colour::mat3_mul(shift, scale), persp), rot);
  // The product acts from right to left: rotation, perspective, scale, shift. Its inverse is
  // returned because the geometry runs from output to photo.
  return colour::mat3_inverse(a);
}

// ---- crop fitting

bool crop_box_fits(const CropSearch& search, float t, std::array<float, 2> centre) {
  const float hw = search.box[0] * t / 2.0f, hh = search.box[1] * t / 2.0f;
  const float left = centre[0] - hw, right = centre[0] + hw;
  const float top = centre[1] - hh, bottom = centre[1] + hh;
  const auto& b = search.bounds;
  // The negated form makes a NaN box fail; the tolerance forgives rounding when the box equals the
  // bounds, as it does on constrained_crop's first test.
  if (!(left >= b[0] - 1e-6f && top >= b[1] - 1e-6f && right <= b[2] + 1e-6f &&
        bottom <= b[3] + 1e-6f)) {
    return false;
  }
  const Geometry& g = search.geometry;
  if (!g.lands_in_photo(left, top) || !g.lands_in_photo(right, top) ||
      !g.lands_in_photo(right, bottom) || !g.lands_in_photo(left, bottom)) {
    return false;
  }
  // A projective map keeps edges straight, so the corners decide. Manual distortion bends them, so
  // 31 points inside each edge are tested as well.
  if (!g.manual) return true;
  for (int i = 1; i <= 31; ++i) {
    const float f = static_cast<float>(i) / 32.0f;
    const float x = left + (right - left) * f;
    const float y = top + (bottom - top) * f;
    if (!g.lands_in_photo(x, top) || !g.lands_in_photo(x, bottom) || !g.lands_in_photo(left, y) ||
        !g.lands_in_photo(right, y)) {
      return false;
    }
  }
  return true;
}

namespace {

// The largest scale in lo..1 at which the box fits at `centre`, by 24 bisection steps; `lo` is a
// scale at which it is known to fit.
float best_scale_at(const CropSearch& search, std::array<float, 2> centre, float lo) {
  if (crop_box_fits(search, 1.0f, centre)) return 1.0f;
  float hi = 1.0f;
  for (int step = 0; step < 24; ++step) {
    const float mid = (lo + hi) / 2.0f;
    if (crop_box_fits(search, mid, centre)) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  // lo has passed the test or came in as fitting, whereas hi has failed; returning a middle value
  // could exceed the limit.
  return lo;
}

}  // namespace

// Searches in three stages: the given centre, a grid over the bounds that is refined until
// something fits, then shrinking steps around the best centre. Each later candidate must first fit
// at a hair above the best scale, which spares a full bisection for the points that fail.
std::optional<std::array<float, 4>> largest_fitting_crop(const CropSearch& search) {
  const float w = search.box[0], h = search.box[1];
  // The smallest box allowed has its shorter side at 0.01: a box of 0.8 × 0.5 may shrink to a
  // scale of 0.02. A box already below that gives nothing.
  const float min_scale = std::max(0.01f / w, 0.01f / h);
  if (!(min_scale <= 1.0f)) return std::nullopt;
  bool found = false;
  float best = 0.0f;
  Point best_centre = search.centre;
  bool start_fits = false;
  float start_scale = 0.0f;
  if (crop_box_fits(search, min_scale, search.centre)) {
    start_fits = true;
    start_scale = best_scale_at(search, search.centre, min_scale);
    found = true;
    best = start_scale;
  }
  const auto& b = search.bounds;
  float step_x = 0.0f, step_y = 0.0f;
  // Each refinement halves the spacing and keeps the earlier points: 9, 17, 33, up to 257 a side.
  for (int n = 9;; n = 2 * n - 1) {
    step_x = (b[2] - b[0]) / static_cast<float>(n - 1);
    step_y = (b[3] - b[1]) / static_cast<float>(n - 1);
    for (int row = 0; row < n; ++row) {
      for (int col = 0; col < n; ++col) {
        const Point p{b[0] + static_cast<float>(col) * step_x,
                      b[1] + static_cast<float>(row) * step_y};
        const float trial = found ? best * 1.000001f : min_scale;
        if (trial > 1.0f) continue;
        if (!crop_box_fits(search, trial, p)) continue;
        best = best_scale_at(search, p, trial);
        best_centre = p;
        found = true;
      }
    }
    if (found || n >= 257) break;
  }
  if (!found) return std::nullopt;
  float dx = step_x / 2.0f, dy = step_y / 2.0f;
  static constexpr std::array<std::array<float, 2>, 8> kNeighbours{
      {{1, 0}, {-1, 0}, {0, 1}, {0, -1}, {1, 1}, {-1, -1}, {1, -1}, {-1, 1}}};
  while (std::max(dx, dy) > 1e-4f) {
    const Point around = best_centre;
    bool improved = false;
    for (const auto& [sx, sy] : kNeighbours) {
      const Point p{around[0] + sx * dx, around[1] + sy * dy};
      const float trial = best * 1.000001f;
      if (trial > 1.0f || !crop_box_fits(search, trial, p)) continue;
      const float scale = best_scale_at(search, p, trial);
      if (scale > best) {
        best = scale;
        best_centre = p;
        improved = true;
      }
    }
    // The step is halved only after a round in which none of the eight neighbours did better, so
    // the centre can travel further than one step.
    if (!improved) {
      dx /= 2.0f;
      dy /= 2.0f;
    }
  }
  Point centre = best_centre;
  float scale = best;
  // The given centre is kept when moving would gain no more than about 0.1%: with a best of 0.8, a
  // scale of 0.7995 there wins.
  if (start_fits && start_scale >= 0.999f * best) {
    centre = search.centre;
    scale = start_scale;
  }
  // Leaves a little room, so that rounding of the corners does not push them past the limit.
  scale *= 0.9999f;
  return std::array<float, 4>{centre[0] - w * scale / 2.0f, centre[1] - h * scale / 2.0f,
                              centre[0] + w * scale / 2.0f, centre[1] + h * scale / 2.0f};
}

namespace {

// The fitted crop of the last constrained geometry of this thread, keyed by the geometry as it
// stood before the fitting.
struct FillCropMemo {
  std::optional<Geometry> geometry;
  std::array<float, 4> crop{};
};
thread_local FillCropMemo fill_crop_memo;

std::array<float, 4> constrained_crop(const Geometry& g) {
  FillCropMemo& memo = fill_crop_memo;
  // The key holds the crop before fitting, so build_geometry must call this before it sets crop
  // and out to their final values.
  if (memo.geometry && *memo.geometry == g) return memo.crop;
  const auto& c = g.crop;
  const float w = c[2] - c[0], h = c[3] - c[1];
  const Point centre{(c[0] + c[2]) / 2.0f, (c[1] + c[3]) / 2.0f};
  CropSearch search{g, c, {w, h}, centre};
  std::array<float, 4> crop = c;
  if (!crop_box_fits(search, 1.0f, centre)) {
    auto found = largest_fitting_crop(search);
    if (!found) {
      const float f = std::min(1.0f / w, 1.0f / h);
      // Nothing fits within the given crop, so the whole frame is searched with a box of the same
      // proportions enlarged to fill it: 0.8 × 0.5 becomes 1 × 0.625. If that fails too, the crop
      // stays as it was.
      found = largest_fitting_crop(CropSearch{g, {0, 0, 1, 1}, {w * f, h * f}, {0.5f, 0.5f}});
    }
    if (found) crop = *found;
  }
  memo.geometry = g;
  memo.crop = crop;
  return crop;
}

std::uint32_t output_side(float v) {
  const float rounded = std::round(v);
  if (!(rounded >= 1.0f)) return 1;
  // This is the largest float below 2^32; converting anything greater to 32 bits would be
  // undefined.
  if (rounded > 4294967040.0f) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(rounded);
}

}  // namespace

Geometry build_geometry(const DefaultCropFrame& frame, std::array<std::uint32_t, 2> pixel_size,
                        const model::Recipe& recipe, std::uint32_t long_edge) {
  Geometry g;
  const auto& inset = frame.inset;
  const std::uint32_t turns = (recipe.rotation + frame.turns) % 4u;
  g.oriented = {static_cast<float>(frame.size[0]) * inset[2],
                static_cast<float>(frame.size[1]) * inset[3]};
  if (((recipe.rotation + frame.turns) & 1u) != 0) std::swap(g.oriented[0], g.oriented[1]);

  g.angle = recipe.straighten * kRadiansPerDegree;
  {
    const float s = std::fabs(std::sin(g.angle)), c = std::fabs(std::cos(g.angle));
    // The zoom that leaves no empty corners after straightening: 3000 × 2000 turned by 10° needs
    // max(1.10, 1.25) = 1.25.
    const float first = c + s * g.oriented[1] / g.oriented[0];
    const float second = s * g.oriented[0] / g.oriented[1] + c;
    g.zoom = std::isnan(second) ? first : std::max(first, second);
    // An empty frame has no zoom; the plain scale stands in rather than a NaN in every mapping.
    if (std::isnan(g.zoom)) g.zoom = 1.0f;
  }

  const float rx = static_cast<float>(pixel_size[0]) * inset[2];
  const float ry = static_cast<float>(pixel_size[1]) * inset[3];
  const float m = std::max(rx, ry);
  // An empty buffer has no aspect; the unit square stands in.
  const float ax = m > 0.0f ? rx / m : 1.0f, ay = m > 0.0f ? ry / m : 1.0f;

  std::optional<Homography> upright;
  const auto mode = static_cast<std::size_t>(recipe.upright.mode);
  if (mode != 0 && mode < recipe.upright.corrections.size()) {
    const Homography& u = recipe.upright.corrections[mode];
    if (u[8] != 0.0f && !is_identity(u)) upright = u;
  }
  std::optional<Homography> manual_transform;
  const model::Transform& t = recipe.transform;
  if (t.vertical != 0 || t.horizontal != 0 || t.rotate != 0 || t.aspect != 0 || t.offset_x != 0 ||
      t.offset_y != 0 || t.scale != 1) {
    const Homography tp = transform_homography(t, ax, ay);
    const Homography n{ax, 0, -ax / 2, 0, ay, -ay / 2, 0, 0, 1};
    // n moves fractions to centred units in which the longer side is 1, the space
    // transform_homography works in; its inverse moves back.
    manual_transform = colour::mat3_mul(colour::mat3_mul(colour::mat3_inverse(n), tp), n);
  }
  if (upright && manual_transform) {
    // An output position passes the manual transform first and then leaves the upright correction,
    // the reverse of the order in which a photo point gets them.
    g.homography = colour::mat3_mul(colour::mat3_inverse(*upright), *manual_transform);
  } else if (upright) {
    g.homography = colour::mat3_inverse(*upright);
  } else if (manual_transform) {
    g.homography = manual_transform;
  }
  if (g.homography) g.inverse = colour::mat3_inverse(*g.homography);

  const float v = recipe.lens_manual_distortion;
  if (!recipe.panels.contains(model::Panel::kLensCorrections) && v != 0.0f) {
    // An empty buffer takes the unit square's scale.
    const float sx = m > 0.0f ? rx : ax, sy = m > 0.0f ? ry : ay;
    const float diagonal = std::sqrt(sx * sx + sy * sy);
    // The scales give a corner radius 1. For v within -1 to 1, k stays between -0.5 and 0.4, so 1
    // + k is positive as undo_manual_distortion needs.
    g.manual = ManualDistortion{v > 0.0f ? v * 0.4f : v * 0.5f, {sx / diagonal, sy / diagonal}};
  }

  g.turns = static_cast<std::uint8_t>(turns);
  g.flip_x = recipe.flip_x;
  g.flip_y = recipe.flip_y;
  g.width = pixel_size[0];
  g.height = pixel_size[1];
  g.inset = inset;
  g.crop =
      model::fit_crop_to_rotation(recipe.crop, recipe.straighten, g.oriented[0], g.oriented[1]);
  if (recipe.constrain_crop && g.perspective_or_manual()) g.crop = constrained_crop(g);

  const float wo = g.oriented[0] * (g.crop[2] - g.crop[0]) / g.zoom;
  const float ho = g.oriented[1] * (g.crop[3] - g.crop[1]) / g.zoom;
  // long_edge only reduces: 0 or a value above the natural size leaves it as it is.
  const float scale =
      long_edge == 0 ? 1.0f : std::min(static_cast<float>(long_edge) / std::max(wo, ho), 1.0f);
  g.out = {output_side(wo * scale), output_side(ho * scale)};
  return g;
}

CopyGeometry copy_geometry_for(const CopyFrame& frame, std::uint32_t width, std::uint32_t height,
                               const model::Recipe& recipe) {
  DefaultCropFrame placed;
  // The copy's frame takes the place of the photo's default crop, so the geometry maps to and from
  // the copy's own pixels.
  placed.inset = {frame.x0, frame.y0, frame.sx, frame.sy};
  placed.size = {width, height};
  placed.turns = frame.quarter_turns;
  return CopyGeometry(build_geometry(placed, {width, height}, recipe, 0));
}

base::Result<std::array<std::uint32_t, 2>> output_size_for_view(
    const model::PhotoDetails& photo, const model::Recipe& recipe, std::uint32_t long_edge,
    const model::ProfileServices& profiles) {
  if (auto ok = model::validate_recipe(recipe); !ok) return std::unexpected(ok.error());
  const model::DerivedRecipe sdr = model::sdr_render_recipe(recipe, photo, profiles);
  const DefaultCropFrame frame = default_crop_frame(
      photo.full_size, photo.crop_size, photo.crop_origin, photo.orientation, photo.image_size);
  // Built at full size and reduced below from the rounded sides, in double: 6000 × 4000 with a
  // long edge of 1000 gives 1000 × 667.
  const Geometry g = build_geometry(frame, photo.image_size, *sdr, 0);
  auto [w, h] = g.out;
  const std::uint32_t longest = std::max(w, h);
  if (long_edge > 0 && long_edge < longest) {
    const double f = static_cast<double>(long_edge) / static_cast<double>(longest);
    const auto side = [](double v) {
      const double r = std::round(v);
      return static_cast<std::uint32_t>(std::clamp(r, 1.0, 4294967295.0));
    };
    w = side(static_cast<double>(w) * f);
    h = side(f * static_cast<double>(h));
  }
  return std::array<std::uint32_t, 2>{w, h};
}

std::array<float, 4> effective_crop_rect(const model::Recipe& recipe,
                                         const model::PhotoDetails& photo) {
  const auto in01 = [](float v) { return v >= 0.0f && v <= 1.0f; };
  // Only a constrained crop or one that leaves the unit square needs the geometry; a NaN fails
  // in01 and takes the long way.
  if (!recipe.constrain_crop && std::all_of(recipe.crop.begin(), recipe.crop.end(), in01)) {
    return recipe.crop;
  }
  const model::DerivedRecipe effective = model::effective_recipe(recipe);
  const std::array<std::uint32_t, 2> raw{std::max<std::uint32_t>(photo.full_size[0], 1),
                                         std::max<std::uint32_t>(photo.full_size[1], 1)};
  const DefaultCropFrame frame = default_crop_frame(photo.full_size, photo.crop_size,
                                                    photo.crop_origin, photo.orientation, raw);
  return build_geometry(frame, raw, *effective, 0).crop;
}

}  // namespace trevanoke::engine
