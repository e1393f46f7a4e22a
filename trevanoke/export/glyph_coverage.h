// The anti-aliasing rasteriser of watermark text: a pen that takes glyph outlines already scaled
// to pixels, flattens their curves into straight segments and adds each segment's signed area to
// a float accumulation buffer; a running sum along each row then gives a pixel's coverage.
// Nothing is hinted or snapped to the pixel grid.
#pragma once

#include <cstdint>
#include <vector>

namespace trevanoke::exports {

struct CoveragePoint {
  float x = 0;
  float y = 0;
  friend bool operator==(const CoveragePoint&, const CoveragePoint&) = default;
};

// width × height cells, row by row from the top, plus 4 spare cells at the end (a segment's last
// zero write past the last row's end lands there).
struct CoverageBuffer {
  std::uint32_t width = 1;
  std::uint32_t height = 1;
  std::vector<float> cells;
  CoverageBuffer(std::uint32_t w, std::uint32_t h)
      : width(w), height(h), cells(std::size_t{w} * h + 4, 0.0f) {}
  float& cell(std::uint32_t x, std::uint32_t y) { return cells[std::size_t{y} * width + x]; }
};

// Adds the signed coverage of the segment p0 → p1 (buffer pixels, y downwards).
void draw_coverage_line(CoverageBuffer& buffer, CoveragePoint p0, CoveragePoint p1);

// The pen: commands in glyph coordinates (pixels, y upwards, relative to the glyph origin),
// mapped to the buffer point (ox + x, oy − y).
class CoveragePen {
 public:
  CoveragePen(CoverageBuffer& buffer, float ox, float oy) : buffer_(buffer), ox_(ox), oy_(oy) {}
  void set_origin(float ox, float oy) {
    ox_ = ox;
    oy_ = oy;
  }
  void move_to(float x, float y);
  void line_to(float x, float y);
  void quad_to(float cx, float cy, float x, float y);
  void curve_to(float c1x, float c1y, float c2x, float c2y, float x, float y);
  // Draws the closing segment when the current point is not the contour's start.
  void close();

 private:
  CoveragePoint map(float x, float y) const { return {ox_ + x, oy_ - y}; }
  void segment_to(CoveragePoint p);
  CoverageBuffer& buffer_;
  float ox_ = 0;
  float oy_ = 0;
  CoveragePoint current_;
  CoveragePoint start_;
};

// The number of straight segments a curve with a control polygon of `length` pixels is cut into:
// ceil(sqrt(0.5 × length)), at least 1 and at most 256.
std::uint32_t curve_segments(float length);

}  // namespace trevanoke::exports
