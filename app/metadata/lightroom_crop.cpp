/*
 * Converts a crop between the photo as shown and Lightroom's fields for the stored image. Edges
 * are fractions of the frame, but rotation is done in pixels about the centre, since turning
 * fractions would skew a frame that isn't square. Going out, corners are turned to the stored
 * image, fitted, shrunk by the fill zoom and rotated; coming in, these steps are undone in
 * reverse. Both ways must share the zoom and the angle's sign, or a crop would come back changed.
 */
#include "app/metadata/lightroom_crop.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace pelquora::app::metadata {
namespace {

constexpr float kRadiansPerDegree = 0.0174532924f;

struct Point {
  float x;
  float y;
};

// Undoes the clockwise turns, so it must stay the exact inverse of stored_to_shown: with q = 1 the
// shown point (1, 0) is the stored (0, 0).
Point shown_to_stored(Point p, uint8_t q) {
  switch (q & 3) {
    case 1:
      return {p.y, 1 - p.x};
    case 2:
      return {1 - p.x, 1 - p.y};
    case 3:
      return {1 - p.y, p.x};
    default:
      return p;
  }
}

Point stored_to_shown(Point p, uint8_t q) {
  switch (q & 3) {
    case 1:
      return {1 - p.y, p.x};
    case 2:
      return {1 - p.x, 1 - p.y};
    case 3:
      return {p.y, 1 - p.x};
    default:
      return p;
  }
}

// The rectangle spanned by two corners, each axis ordered.
CropRect span(Point a, Point b) {
  return {std::min(a.x, b.x), std::min(a.y, b.y), std::max(a.x, b.x), std::max(a.y, b.y)};
}

float clamp01(float v) {
  return std::clamp(v, 0.0f, 1.0f);
}

// The factor by which the stored image turned by `degrees` is enlarged to fill an upright frame.
float fill_zoom(float degrees, float w, float h) {
  // No tilt gives 1. For 3000 by 2000 at 45 degrees the terms are about 1.18 and 1.77; the larger
  // one fills both sides.
  const float r = degrees * kRadiansPerDegree;
  const float s = std::fabs(std::sin(r));
  const float c = std::fabs(std::cos(r));
  return std::max(s * h / w + c, s * w / h + c);
}

std::pair<float, float> stored_size(const ShownFrame& f) {
  float w = f.width;
  float h = f.height;
  if (f.quarter_turns & 1) std::swap(w, h);
  // A NaN size counts as 1 as well.
  return {std::max(w, 1.0f), std::max(h, 1.0f)};
}

bool finite(const CropRect& r) {
  return std::isfinite(r.left) && std::isfinite(r.top) && std::isfinite(r.right) &&
         std::isfinite(r.bottom);
}

}  // namespace

CropRect fit_crop_to_rotation(CropRect rect, float degrees, float width, float height) {
  auto in01 = [](float v) { return v >= 0 && v <= 1; };
  if (in01(rect.left) && in01(rect.top) && in01(rect.right) && in01(rect.bottom)) return rect;
  // Edges past 0..1 can still be valid, because the zoomed image reaches beyond the frame.
  // Dividing by the zoom and turning each corner finds its place in the unzoomed image, where the
  // limits are tested.
  const float k = fill_zoom(degrees, width, height);
  const float r = degrees * kRadiansPerDegree;
  const float c = std::cos(r);
  const float s = std::sin(r);
  bool inside = true;
  for (Point p : {Point{rect.left, rect.top}, Point{rect.right, rect.top},
                  Point{rect.left, rect.bottom}, Point{rect.right, rect.bottom}}) {
    const float px = (p.x - 0.5f) * width / k;
    const float py = (p.y - 0.5f) * height / k;
    const float x = (px * c + py * s) / width + 0.5f;
    const float y = (py * c - px * s) / height + 0.5f;
    if (!(x >= -0.0001f && x <= 1.0001f && y >= -0.0001f && y <= 1.0001f)) inside = false;
  }
  if (inside) return rect;
  CropRect clamped{clamp01(rect.left), clamp01(rect.top), clamp01(rect.right),
                   clamp01(rect.bottom)};
  // NaN edges pass through the clamp and fail both comparisons, so they end as the full frame.
  if (!(clamped.right - clamped.left >= 0.01f) || !(clamped.bottom - clamped.top >= 0.01f)) {
    return CropRect{};
  }
  return clamped;
}

CrsCrop apply_crop_to_crs(CropRect shown, float straighten, const ShownFrame& frame) {
  const auto [w, h] = stored_size(frame);
  // Turned corners are no longer top left and bottom right, so span sorts them: one turn takes
  // (0.1, 0.2) and (0.5, 0.6) to (0.2, 0.9) and (0.6, 0.5).
  CropRect r = span(shown_to_stored({shown.left, shown.top}, frame.quarter_turns),
                    shown_to_stored({shown.right, shown.bottom}, frame.quarter_turns));
  // A NaN angle is no angle. The angle is kept as it is, not rounded: one read from Lightroom's
  // file ("1.80867") goes back with the edges it had.
  const float t = std::isnan(straighten) ? 0.0f : std::clamp(straighten, -45.0f, 45.0f);
  r = fit_crop_to_rotation(r, t, w, h);
  CrsCrop out;
  if (std::fabs(t) < 0.0001f) {
    out.rect = r;
    out.angle = 0;
  } else {
    // The centre and the diagonal are rotated separately. The stored left/top and right/bottom are
    // the two ends of the tilted crop's diagonal, not the box around it.
    const float k = fill_zoom(t, w, h);
    const float c = std::cos(-t * kRadiansPerDegree);
    const float s = std::sin(-t * kRadiansPerDegree);
    const float px = ((r.left + r.right) * 0.5f - 0.5f) * w / k;
    const float py = ((r.top + r.bottom) * 0.5f - 0.5f) * h / k;
    const float dx = (r.right - r.left) * w / k;
    const float dy = (r.bottom - r.top) * h / k;
    const float x = c * px - s * py;
    const float y = c * py + s * px;
    const float hx = (c * dx - s * dy) * 0.5f;
    const float hy = (c * dy + s * dx) * 0.5f;
    out.rect = {(x - hx) / w + 0.5f, (y - hy) / h + 0.5f, (x + hx) / w + 0.5f, (y + hy) / h + 0.5f};
    out.angle = -t;
  }
  out.rect = {clamp01(out.rect.left), clamp01(out.rect.top), clamp01(out.rect.right),
              clamp01(out.rect.bottom)};
  return out;
}

std::optional<AppCrop> crop_from_crs(CropRect stored, float angle, const ShownFrame& frame) {
  if (!finite(stored) || std::isnan(angle)) return std::nullopt;
  const auto [w, h] = stored_size(frame);
  const float a = std::clamp(angle, -45.0f, 45.0f);
  CropRect r;
  float straighten = 0;
  if (std::fabs(a) < 0.0001f) {
    if (!(stored.left < stored.right && stored.top < stored.bottom)) return std::nullopt;
    r = {clamp01(stored.left), clamp01(stored.top), clamp01(stored.right), clamp01(stored.bottom)};
  } else {
    const float c = std::cos(a * kRadiansPerDegree);
    const float s = std::sin(a * kRadiansPerDegree);
    const float dx = (stored.right - stored.left) * w;
    const float dy = (stored.bottom - stored.top) * h;
    // Turning the diagonal back gives the crop's own sides. Ordered edges don't make both
    // positive: at 30 degrees a diagonal of 1000 by 100 pixels has a height of about 87 - 500, and
    // is refused.
    const float cw = c * dx + s * dy;
    const float ch = c * dy - s * dx;
    if (!std::isfinite(cw) || !std::isfinite(ch) || !(cw > 0) || !(ch > 0)) return std::nullopt;
    const float px = ((stored.left + stored.right) * 0.5f - 0.5f) * w;
    const float py = ((stored.top + stored.bottom) * 0.5f - 0.5f) * h;
    const float x = c * px + s * py;
    const float y = c * py - s * px;
    // ex and ey are half the upright box around the tilted crop, and m shrinks the crop about its
    // centre until that box fits: 400 pixels of room against an ex of 500 gives 0.8. A centre
    // outside the image gives 0, an empty rectangle refused below.
    const float ex = 0.5f * (cw * std::fabs(c) + ch * std::fabs(s));
    const float ey = 0.5f * (cw * std::fabs(s) + ch * std::fabs(c));
    const float m = std::clamp(
        std::min((0.5f * w - std::fabs(px)) / ex, (0.5f * h - std::fabs(py)) / ey), 0.0f, 1.0f);
    const float k = fill_zoom(a, w, h);
    const float cx = x * k / w + 0.5f;
    const float cy = y * k / h + 0.5f;
    const float half_w = m * cw * k / w * 0.5f;
    const float half_h = m * ch * k / h * 0.5f;
    r = {cx - half_w, cy - half_h, cx + half_w, cy + half_h};
    if (!(r.left < r.right && r.top < r.bottom)) return std::nullopt;
    straighten = -a;
  }
  const CropRect shown = span(stored_to_shown({r.left, r.top}, frame.quarter_turns),
                              stored_to_shown({r.right, r.bottom}, frame.quarter_turns));
  if (!(shown.right - shown.left >= 0.01f) || !(shown.bottom - shown.top >= 0.01f)) {
    return std::nullopt;
  }
  return AppCrop{shown, straighten};
}

}  // namespace pelquora::app::metadata
