// Heal, clone and patch: one retouch step applied to a photo's linear pixels in place. A spot
// gets a box, a soft mask, a source (the photo seen through the step's offset, or its generated
// patch) and a result (the source itself for Clone, the source healed into its surroundings by
// a log-domain membrane solved on a multigrid for Heal and Generate), composited through the
// mask and the opacity. Red-eye steps go to the red-eye repair.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "trevanoke/decode/photo.h"
#include "trevanoke/engine/retouch/retouch_steps.h"

namespace trevanoke::engine {

// A box of buffer pixels, right and bottom exclusive.
struct PixelBox {
  int64_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  int64_t width() const { return x1 - x0; }
  int64_t height() const { return y1 - y0; }
  bool empty() const { return x0 >= x1 || y0 >= y1; }
};

// The log domain of retouch and repair arithmetic, ln(max(v, 0) + 0.001), and back.
inline constexpr float kRetouchLogFloor = 0.001f;
float retouch_log(float v);
float retouch_unlog(float l);

// Colours over a grid of n pixels, planar: channel c of pixel k at [c · n + k].
using PlanarRgb = std::vector<float>;

// The segments between consecutive points of every run between cuts; a run of one point gives
// one segment from the point to itself.
std::vector<std::pair<Point2, Point2>> ranges_between_cuts(const std::vector<Point2>& points,
                                                           const std::vector<std::size_t>& cuts);

// The spot's weight over the box, row-major: the distance to the strokes turned into a falloff
// (the feather table when `tabulated`, else a smoothstep edge).
std::vector<float> rasterize_spot_mask(const std::vector<Point2>& points,
                                       const std::vector<std::size_t>& cuts, float radius,
                                       float feather, bool tabulated, const PixelBox& box);

// The source healed into the target: outside the mask (weight 0) the target; inside the source
// bent in the log domain, ln(max(v, 0) + 0.001), by a harmonic correction that meets the target
// at the mask's edge. An all-zero source gives a smooth fill from the surroundings.
PlanarRgb heal_from_source(const PlanarRgb& target, const PlanarRgb& source,
                           const std::vector<float>& mask, std::size_t width, std::size_t height);

// One V-cycle towards 4x − Σ neighbours = f on the inside pixels (outside ones stay), with
// mirrored neighbours at the edges. Exposed for the tests.
void multigrid_cycle(std::vector<float>& x, const std::vector<float>& f,
                     const std::vector<uint8_t>& inside, std::size_t n, std::size_t m);

// Reads a photo's pixels whatever form its store has.
class PhotoPixels {
 public:
  explicit PhotoPixels(const decode::PixelStore& store);
  std::size_t width() const { return width_; }
  std::size_t height() const { return height_; }
  float at(std::size_t c, std::size_t x, std::size_t y) const {
    if (overrides_) return store_->pixel_at(y * width_ + x)[c];
    return view_.row(c, y)[x];
  }
  // The three channels bilinearly at a clamped position.
  std::array<float, 3> bilinear(float fx, float fy) const;

 private:
  const decode::PixelStore* store_;
  base::ImageView3<const float> view_;
  std::size_t width_ = 0, height_ = 0;
  bool overrides_ = false;
};

// The photo's pixels made dense and its own (expanded from shared or override forms); null when
// the copy cannot be made.
base::Image3F* own_pixels(decode::DevelopedPhoto& photo);

// Applies one step to the photo. Never fails; a skipped step does nothing.
void heal_clone_patch(const RetouchStep& step, decode::DevelopedPhoto& photo);

// The spot box of a spot step in a photo of this size (empty when the step paints nothing).
PixelBox spot_box(const SpotStep& step, std::size_t width, std::size_t height);

}  // namespace trevanoke::engine
