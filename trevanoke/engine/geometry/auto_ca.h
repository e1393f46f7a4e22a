// Automatic lateral chromatic aberration: the radial shift of red and blue against green
// measured in many small blocks of the photo, a robust radial model fitted to it, and the pair of
// radius-scale tables (red, blue) it gives; and the once-per-photo cell that keeps the result.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "trevanoke/base/image.h"
#include "trevanoke/model/lens_correction.h"
#include "trevanoke/model/photo_details.h"

namespace trevanoke::engine {

// The red and blue radius scales relative to green (half-diagonal units).
using CaTables = std::pair<model::RadialTable, model::RadialTable>;

// One block's measurement: radial displacements of red and blue against green (pixels), their
// confidences, and the block centre's distance from the optical centre (half-diagonal units and
// pixels).
struct CaMeasurement {
  float red_shift = 0.0f;
  float blue_shift = 0.0f;
  float red_weight = 0.0f;
  float blue_weight = 0.0f;
  float radius = 0.0f;
  float radius_px = 0.0f;
};

// The constants of one run over a width × height image.
struct CaRun {
  float half_diagonal = 0.0f;
  std::uint32_t block = 24;
  std::int32_t max_shift = 1;
  std::uint32_t margin = 4;
};
CaRun auto_ca_run(std::uint32_t width, std::uint32_t height);

// The coefficients (a, b, c) of shift = radius_px × (a + b r² + c r⁴) fitted robustly to the
// measurements of one channel (red when `red`, else blue); none with fewer than 24 measurements
// or a degenerate fit.
std::optional<std::array<double, 3>> fit_auto_ca_model(std::span<const CaMeasurement> measured,
                                                       bool red);

// The measurements of the photo (developed linear RGB) about the optical centre (pixels), in
// block order.
std::vector<CaMeasurement> measure_auto_ca(base::ImageView3<const float> pixels,
                                           std::array<float, 2> centre);

// The tables of the measured models, or none when the aberration is too small to correct or a
// table is refused.
std::optional<CaTables> auto_ca_tables(std::span<const CaMeasurement> measured,
                                       const std::array<double, 3>& red,
                                       const std::array<double, 3>& blue, float half_diagonal);

// The whole estimate over the photo's pixels and optical centre (fractions of the image); none
// for an image under 64 pixels a side, no usable blocks, too few measurements or an aberration
// too small to correct.
std::optional<CaTables> estimate_auto_ca(base::ImageView3<const float> pixels,
                                         std::array<float, 2> centre);

// The optical centre of the photo's own corrections (the estimate measures about it): the centre
// of its first stored correction, else of its second, else the image centre.
std::array<float, 2> stored_correction_centre(const model::PhotoDetails& facts);

// A photo's measured lateral colour, computed on first demand and kept (an absence too);
// concurrent first callers wait for the one estimate.
class MeasuredCa {
 public:
  const CaTables* get(base::ImageView3<const float> pixels, std::array<float, 2> centre) const {
    std::call_once(once_, [&] { value_ = estimate_auto_ca(pixels, centre); });
    return value_ ? &*value_ : nullptr;
  }

 private:
  mutable std::once_flag once_;
  mutable std::optional<CaTables> value_;
};

}  // namespace trevanoke::engine
