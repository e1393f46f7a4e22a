/*
 * Takes display-referred pixels back to scene light through inverse tone tables. The constructor
 * samples two forward tone curves at evenly spaced log2 scene levels and keeps running maxima, so
 * that a value can be found by binary search. A pixel first has the default tone curve undone from
 * its lowest and highest channel, then both ends pass through the linear table. The process-wide
 * tables are built on first use and only read afterwards, so the rows of an image can share them
 * in parallel. Opening a rendered photo runs this conversion as a callback of the decoder's open.
 */
#include "trevanoke/engine/tone/rendered_tone_inverse.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "trevanoke/base/pool.h"
#include "trevanoke/decode/rendered_open.h"
#include "trevanoke/engine/pixel/highlight_recovery.h"

namespace trevanoke::engine {
namespace {

constexpr float kTiny = 1.1754944e-38f;  // 2^−126

// Knots lie 1/128 stop apart: j = 0 gives −24 and j = 4096 gives 8, so the table ends at scene
// value 256.
float linear_level(int j) {
  return static_cast<float>(j) * 32.0f * (1.0f / 4096.0f) - 24.0f;
}

// Knots lie 1/512 stop apart, from −24 at j = 0 to −1 at j = 11776: scene value 0.5, where
// inverse_log turns into the identity.
float log_level(int j) {
  return static_cast<float>(j) * 23.0f / 11776.0f - 24.0f;
}

// The number of knots below x.
std::size_t below(const std::vector<float>& knots, float x) {
  return static_cast<std::size_t>(std::lower_bound(knots.begin(), knots.end(), x) - knots.begin());
}

float clamp01(float v) {
  return std::clamp(v, 0.0f, 1.0f);
}

}  // namespace

// curves_ is declared before the tables and so is ready when this body samples it. The running
// maxima keep both tables from falling, which the binary search in below needs; a NaN sample fails
// the comparison and repeats the last level.
RenderedToneInverse::RenderedToneInverse() : linear_(kLinearKnots), log_(kLogKnots) {
  float running = 0.0f;
  for (int j = 0; j < kLinearKnots; ++j) {
    const float t = std::min(curves_.rendered_tone(std::exp2(linear_level(j))), 1.0f);
    if (t > running) running = t;
    linear_[j] = running;
  }
  running = -std::numeric_limits<float>::infinity();
  for (int j = 0; j < kLogKnots; ++j) {
    // The floor keeps log2 finite where the curve gives 0 or less.
    const float t = std::log2(std::fmax(curves_.rendered_tone_log(std::exp2(log_level(j))), kTiny));
    if (t > running) running = t;
    log_[j] = running;
  }
}

float RenderedToneInverse::inverse(float x) const {
  if (!(x > 0.0f)) return 0.0f;
  x = std::min(x, 1.0f);
  const std::size_t k = below(linear_, x);
  // Below the first knot the result shrinks in proportion to x, from 2^−24 at linear_[0] towards
  // 0, so there is no step at the table's end.
  if (k == 0) return x * std::exp2(-24.0f) / std::fmax(linear_[0], kTiny);
  if (k == linear_.size()) return 256.0f;
  const float a = linear_[k - 1], b = linear_[k];
  // Here a < x <= b, so on a flat run the search has picked its lowest knot. The fraction moves
  // the log2 level, not the scene value itself.
  const float f = b > a ? (x - a) / (b - a) : 1.0f;
  const float lo = linear_level(static_cast<int>(k) - 1), hi = linear_level(static_cast<int>(k));
  return std::exp2(lo + (hi - lo) * f);
}

float RenderedToneInverse::inverse_log(float x) const {
  if (!(x > 0.0f)) return 0.0f;
  if (x >= 0.5f) return x;
  const float y = std::log2(x);
  const std::size_t k = below(log_, y);
  // The proportional tail of inverse, written as a shift in log2: y = log_[0] gives 2^−24.
  if (k == 0) return std::exp2(y - 24.0f - log_[0]);
  if (k == log_.size()) return 0.5f;
  const float a = log_[k - 1], b = log_[k];
  const float f = b > a ? (y - a) / (b - a) : 1.0f;
  const float lo = log_level(static_cast<int>(k) - 1), hi = log_level(static_cast<int>(k));
  return std::exp2(lo + (hi - lo) * f);
}

decode::Rgb RenderedToneInverse::unrender_color(const decode::Rgb& colour) const {
  decode::Rgb c;
  for (std::size_t i = 0; i < 3; ++i) c[i] = std::isfinite(colour[i]) ? clamp01(colour[i]) : 0.0f;
  const float lo = std::min({c[0], c[1], c[2]}), hi = std::max({c[0], c[1], c[2]});
  const float d = hi - lo;
  if (d <= 1e-8f) {
    const float v = clamp01(curves_.inverse_default_tone_curve(hi));
    c = {v, v, v};
  } else {
    std::array<float, 3> t;
    for (std::size_t i = 0; i < 3; ++i) t[i] = (c[i] - lo) / d;
    std::array<float, 3> sorted = t;
    std::sort(sorted.begin(), sorted.end());
    // m is the middle channel's place between lowest (0) and highest (1). Both weights vanish at
    // either end; at m = 0.5 each is 0.0625.
    const float m = clamp01(sorted[1]);
    const float wa = (1.0f - m) * m * 0.5f * m;
    const float wb = (1.0f - m) * m * 0.5f * (1.0f - m);
    const float e = curves_.inverse_default_tone_curve(lo * wa + hi * (1.0f - wa));
    const float in = curves_.inverse_default_tone_curve(lo * (1.0f - wb) + hi * wb);
    const float divisor = 1.0f - wa - wb;
    // Solves e = wa·llo + (1 − wa)·lhi and in = (1 − wb)·llo + wb·lhi for the two ends. wa + wb
    // equals m(1 − m)/2, at most 0.125, so the divisor stays near 0.875 or above.
    const float llo = clamp01(((1.0f - wa) * in - wb * e) / divisor);
    const float lhi = clamp01(((1.0f - wb) * e - wa * in) / divisor);
    for (std::size_t i = 0; i < 3; ++i) c[i] = llo + (lhi - llo) * t[i];
  }
  for (float& v : c) v = std::fmax(v, 0.0f);
  const float lo2 = std::min({c[0], c[1], c[2]}), hi2 = std::max({c[0], c[1], c[2]});
  // Only the two ends are looked up; the middle channel keeps its relative place between them,
  // which a lookup of its own would shift.
  const float low = inverse(lo2), high = inverse(hi2);
  if (hi2 - lo2 > 1e-12f) {
    for (float& v : c) v = low + (high - low) * (v - lo2) / (hi2 - lo2);
  } else {
    c = {low, low, low};
  }
  return c;
}

namespace {

// T1: the SDR scene curve of all-zero keys and sliders, shadow and black levels at −12, no black
// point, rows as for an unmeasured photo.
GlobalTone linear_rendered_curve() {
  // A failed build falls back to the default curve, so constructing the tables has no error path.
  auto tone = build_scene_tone_curve({0.0f, 0.0f, 0.0f, 0.0f}, 0.0f, 0.0f, -12.0f, -12.0f,
                                     /*black_point=*/false, /*measured_rows=*/true);
  return tone ? std::move(*tone) : default_scene_tone_curve();
}

// T2: the slider curve of zero Whites, headroom and Blacks at the same levels, no black point.
GlobalTone log_rendered_curve() {
  auto tone = scene_tone_curve_for_sliders(0.0f, 0.0f, 0.0f, -12.0f, -12.0f, false);
  return tone ? std::move(*tone) : default_hdr_scene_tone_curve();
}

}  // namespace

RenderedToneCurves::RenderedToneCurves()
    : linear_(linear_rendered_curve()), log_(log_rendered_curve()) {}

float RenderedToneCurves::rendered_tone(float scene) const {
  return scene_curve_value(linear_, scene);
}

float RenderedToneCurves::rendered_tone_log(float scene) const {
  return scene_curve_value(log_, scene);
}

float RenderedToneCurves::inverse_default_tone_curve(float display) const {
  // The decode:: qualifier is needed: the bare name would find this member and recurse without
  // end.
  return decode::inverse_default_tone_curve(display);
}

const RenderedToneInverse& rendered_tone_inverse() {
  static const RenderedToneInverse inverse;
  return inverse;
}

base::Result<decode::DevelopedPhoto> unrender_image_pixels(decode::DevelopedPhoto photo,
                                                           const RenderedToneInverse& inverse) {
  if (photo.image.pixels.dense() == nullptr) {
    TREVANOKE_ASSIGN_OR_RETURN(base::Image3F own, take_recovered_values(photo.image.pixels));
    photo.image.pixels = decode::PixelStore(std::move(own));
  }
  // Taken only after the store may have been replaced above; an earlier reference would point at
  // the old pixels.
  base::Image3F& image = *photo.image.pixels.dense();
  (void)base::parallel_for(image.height(), [&](std::size_t y) {
    for (std::size_t x = 0; x < image.width(); ++x) {
      // All three channels are read before one is written, because each result depends on the
      // whole colour.
      const decode::Rgb v =
          inverse.unrender_color({image.row(0, y)[x], image.row(1, y)[x], image.row(2, y)[x]});
      for (std::size_t c = 0; c < 3; ++c) image.row(c, y)[x] = v[c];
    }
  });
  return photo;
}

decode::DecodeResult<decode::DevelopedPhoto> open_rendered_scene_photo(
    const std::filesystem::path& path, const base::CancelFlag* cancel, uint32_t long_side) {
  return decode::open_rendered_photo_with_unrender(
      path, cancel,
      [](decode::DevelopedPhoto& photo) -> base::Status {
        TREVANOKE_ASSIGN_OR_RETURN(
            photo, unrender_image_pixels(std::move(photo), rendered_tone_inverse()));
        return {};
      },
      long_side);
}

}  // namespace trevanoke::engine
