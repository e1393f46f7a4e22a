/*
 * Turns outlines into signed area deposits, one straight segment at a time. The pen maps each
 * point to buffer coordinates, cuts curves into chords and passes every chord to the line routine,
 * which splits it by pixel row and spreads its height over the columns it crosses. Contours have
 * to be closed: the deposits of a closed one cancel along a row, while an open one leaves coverage
 * running on to the right edge.
 */
#include "trevanoke/export/glyph_coverage.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace trevanoke::exports {

namespace {

float distance(CoveragePoint a, CoveragePoint b) {
  return std::hypot(b.x - a.x, b.y - a.y);
}

}  // namespace

void draw_coverage_line(CoverageBuffer& buffer, CoveragePoint p0, CoveragePoint p1) {
  // A horizontal segment covers no height and would divide by zero in the slope below.
  if (std::fabs(p0.y - p1.y) <= 1.1920929e-7f) return;
  const bool down = p0.y < p1.y;
  const CoveragePoint upper = down ? p0 : p1;
  const CoveragePoint lower = down ? p1 : p0;
  const float dir = down ? 1.0f : -1.0f;
  const float dxdy = (lower.x - upper.x) / (lower.y - upper.y);
  float x = upper.x;
  // Moves x to where the line enters row 0: from (3, -2) with a slope of 0.5, x becomes 4.
  if (upper.y < 0) x -= upper.y * dxdy;
  // Negative values and NaN give row 0, and huge ones saturate, because casting a float outside
  // the integer's range is undefined.
  const auto row_of = [](float v) -> std::int64_t {
    if (!(v > 0)) return 0;
    return v >= 9.0e18f ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(v);
  };
  const std::int64_t first = row_of(upper.y);
  const std::int64_t end = std::min<std::int64_t>(buffer.height, row_of(std::ceil(lower.y)));
  const float last_column = static_cast<float>(buffer.width - 1);
  float* cells = buffer.cells.data();
  for (std::int64_t y = first; y < end; ++y) {
    const float fy = static_cast<float>(y);
    // The height covered within this row: a line from y 1.25 to 3.5 gives 0.75, 1 and 0.5 in rows
    // 1 to 3.
    const float dy = std::min(fy + 1, lower.y) - std::max(fy, upper.y);
    const float xnext = x + dxdy * dy;
    const float d = dy * dir;
    // Parts left of the buffer collapse onto column 0, so they still cover the whole row to their
    // right.
    const float x0 = std::clamp(std::min(x, xnext), 0.0f, last_column);
    const float x1 = std::clamp(std::max(x, xnext), 0.0f, last_column);
    const float x0f = std::floor(x0);
    const float x1c = std::ceil(x1);
    const auto i0 = static_cast<std::int64_t>(x0f);
    const auto i1 = static_cast<std::int64_t>(x1c);
    float* row = cells + y * std::int64_t{buffer.width};
    if (i1 <= i0 + 1) {
      // m is the mean distance from the cell's left side. A full-height vertical edge at x = 2.25
      // adds 0.75 to cell 2 and 0.25 to cell 3, so the running sum reads 0.75, then 1.
      const float m = 0.5f * (x0 + x1) - x0f;
      row[i0] += d - d * m;
      row[i0 + 1] += d * m;
    } else {
      // Crossing several columns, the end cells get triangle areas and the inner ones the rest, d
      // in total. From x 0.5 to 2.5 the shares are 0.0625, 0.4375, 0.4375 and 0.0625.
      const float s = 1.0f / (x1 - x0);
      const float f0 = x0 - x0f;
      const float a0 = 0.5f * s * (1 - f0) * (1 - f0);
      const float f1 = x1 - x1c + 1;
      const float am = 0.5f * s * f1 * f1;
      row[i0] += d * a0;
      if (i1 == i0 + 2) {
        row[i0 + 1] += d * (1 - a0 - am);
      } else {
        const float a1 = s * (1.5f - f0);
        row[i0 + 1] += d * (a1 - a0);
        for (std::int64_t j = i0 + 2; j < i1 - 1; ++j) row[j] += d * s;
        const float a2 = a1 + static_cast<float>(i1 - i0 - 3) * s;
        row[i1 - 1] += d * (1 - a2 - am);
      }
      row[i1] += d * am;
    }
    // Carries the unclamped x on, so that a line outside the buffer re-enters at the right place.
    x = xnext;
  }
}

std::uint32_t curve_segments(float length) {
  const float root = std::ceil(std::sqrt(0.5f * length));
  std::uint32_t n = 0;
  // The comparison also sends NaN to the minimum of one segment; a length of 200 gives 10.
  if (root > 0) n = root >= 4294967295.0f ? 0xFFFFFFFFu : static_cast<std::uint32_t>(root);
  n = std::min<std::uint32_t>(n, 256);
  return n == 0 ? 1 : n;
}

void CoveragePen::move_to(float x, float y) {
  current_ = map(x, y);
  start_ = current_;
}

void CoveragePen::segment_to(CoveragePoint p) {
  draw_coverage_line(buffer_, current_, p);
  current_ = p;
}

void CoveragePen::line_to(float x, float y) {
  segment_to(map(x, y));
}

void CoveragePen::quad_to(float cx, float cy, float x, float y) {
  // p0 is copied because segment_to moves current_ with every chord.
  const CoveragePoint p0 = current_, p1 = map(cx, cy), p2 = map(x, y);
  const std::uint32_t n = curve_segments(distance(p0, p1) + distance(p1, p2));
  for (std::uint32_t i = 1; i <= n; ++i) {
    // The last t is exactly 1, so the curve ends on its mapped end point without rounding drift.
    const float t = static_cast<float>(i) / static_cast<float>(n);
    const float u = 1 - t;
    segment_to({u * u * p0.x + 2 * u * t * p1.x + t * t * p2.x,
                u * u * p0.y + 2 * u * t * p1.y + t * t * p2.y});
  }
}

void CoveragePen::curve_to(float c1x, float c1y, float c2x, float c2y, float x, float y) {
  const CoveragePoint p0 = current_, p1 = map(c1x, c1y), p2 = map(c2x, c2y), p3 = map(x, y);
  const std::uint32_t n = curve_segments(distance(p0, p1) + distance(p1, p2) + distance(p2, p3));
  for (std::uint32_t i = 1; i <= n; ++i) {
    const float t = static_cast<float>(i) / static_cast<float>(n);
    const float u = 1 - t;
    const float a = u * u * u, b = 3 * u * u * t, c = 3 * u * t * t, e = t * t * t;
    segment_to(
        {a * p0.x + b * p1.x + c * p2.x + e * p3.x, a * p0.y + b * p1.y + c * p2.y + e * p3.y});
  }
}

void CoveragePen::close() {
  // Exact comparison is enough, as line and curve commands end precisely on their mapped points.
  if (current_ != start_) segment_to(start_);
}

}  // namespace trevanoke::exports
