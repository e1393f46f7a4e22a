/*
 * Moves crop points and rectangles, held as fractions of the image, between the displayed and the
 * stored orientation, and turns a recipe crop into Lightroom's slanted one. The rectangle
 * functions carry two opposite corners through the point functions and sort the result, since a
 * turn or mirror can swap left with right or top with bottom. The two point functions undo each
 * other by applying mirror and turns in opposite orders.
 */
#include "trevanoke/interop/crs_crop.h"

#include <algorithm>
#include <cmath>

#include "trevanoke/model/param_helpers.h"

namespace trevanoke::interop {
namespace {

// One clockwise quarter turn of a point undone (display to stored): (x, y) -> (y, 1 - x).
CropPoint turn_back(CropPoint p, int q) {
  // The remainder keeps its sign in C++, so 4 is added before the second one: -1 becomes 3, the
  // inverse of 1.
  q = ((q % 4) + 4) % 4;
  const float x = p[0];
  const float y = p[1];
  switch (q) {
    case 1:
      return {y, 1.0f - x};
    case 2:
      return {1.0f - x, 1.0f - y};
    case 3:
      return {1.0f - y, x};
    default:
      return {x, y};
  }
}

float lesser(float a, float b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return std::min(a, b);
}

float greater(float a, float b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return std::max(a, b);
}

CropRect ordered(CropPoint a, CropPoint b) {
  return {lesser(a[0], b[0]), lesser(a[1], b[1]), greater(a[0], b[0]), greater(a[1], b[1])};
}

}  // namespace

CropPoint displayed_to_stored(CropPoint p, ExifOrientation o) {
  if (o.mirrored) p[0] = 1.0f - p[0];
  return turn_back(p, o.turns);
}

CropPoint stored_to_displayed(CropPoint p, ExifOrientation o) {
  p = turn_back(p, -static_cast<int>(o.turns));
  if (o.mirrored) p[0] = 1.0f - p[0];
  return p;
}

CropRect crop_rect_for_orientation(const CropRect& rect, int q) {
  return ordered(turn_back({rect[0], rect[1]}, q), turn_back({rect[2], rect[3]}, q));
}

CropRect crop_rect_displayed_to_stored(const CropRect& rect, ExifOrientation o) {
  return ordered(displayed_to_stored({rect[0], rect[1]}, o),
                 displayed_to_stored({rect[2], rect[3]}, o));
}

CropRect crop_rect_stored_to_displayed(const CropRect& rect, ExifOrientation o) {
  return ordered(stored_to_displayed({rect[0], rect[1]}, o),
                 stored_to_displayed({rect[2], rect[3]}, o));
}

CrsCropKeys crop_to_crs(const CropRect& crop, float angle, float W, float H) {
  const CropRect r = model::sanitize_crop_for_rotation(crop, angle, W, H);
  CrsCropKeys out;
  if (angle == 0.0f) {
    out.edges = r;
    out.angle = 0.0f;
  } else {
    const float theta = angle * 0.017453292f;
    const float s = std::sin(theta);
    const float c = std::cos(theta);
    // A full recipe crop spans W / k by H / k, the largest rectangle of the image's aspect that
    // still fits inside the image once turned.
    const float k1 = std::fabs(c) + std::fabs(s) * H / W;
    const float k2 = std::fabs(c) + std::fabs(s) * W / H;
    const float k = std::isnan(k2) ? k1 : std::max(k1, k2);
    const float dx = ((r[0] + r[2]) / 2.0f - 0.5f) * W / k;
    const float dy = ((r[1] + r[3]) / 2.0f - 0.5f) * H / k;
    const float w = (r[2] - r[0]) * W / k;
    const float h = (r[3] - r[1]) * H / k;
    const float X = c * dx + s * dy;
    const float Y = c * dy - s * dx;
    // The edges are the turned top-left and bottom-right corners, not a bounding box. With W = H,
    // a full crop and 30 degrees, k is 1.366 and w and h are 0.732 W, giving 0, 0.366, 1, 0.634.
    const float hx = (c * w + s * h) / 2.0f;
    const float hy = (c * h - s * w) / 2.0f;
    out.edges = {(X - hx) / W + 0.5f, (Y - hy) / H + 0.5f, (X + hx) / W + 0.5f,
                 (Y + hy) / H + 0.5f};
    out.angle = -angle;
  }
  for (float& e : out.edges) {
    if (!std::isnan(e)) e = std::clamp(e, 0.0f, 1.0f);
  }
  return out;
}

}  // namespace trevanoke::interop
