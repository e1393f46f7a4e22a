// The tone measurement of a photo (seven log2 luminance keys and the contrast pivot, measured on
// small copies in the output geometry) and its white-balance-independent part, the tone base.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "trevanoke/base/image.h"
#include "trevanoke/engine/develop/pixel.h"
#include "trevanoke/engine/pixel/photo_reduction.h"

namespace trevanoke::engine {

// A measurement copy in the output geometry: the reduced linear camera copy with its photo's
// default-crop fields (their pixel size is the copy's), white-balance multipliers (the clip
// level of the tone base's white sample; the tone stage's copies leave them at 1) and rendered
// flag, and, when the warp changed it, the inside pixels' box and mask (one byte a pixel).
struct ToneCopy {
  std::shared_ptr<const base::Image3F> pixels;
  DefaultCropFacts crop;
  std::array<float, 3> wb{1.0f, 1.0f, 1.0f};
  bool rendered = false;
  std::optional<PixelRect> inside_box;
  std::shared_ptr<const std::vector<std::uint8_t>> inside_mask;

  std::size_t width() const { return pixels ? pixels->width() : 0; }
  std::size_t height() const { return pixels ? pixels->height() : 0; }
};

// The part of a measurement that does not depend on the recipe's white balance; shared and
// never changed once built.
struct ToneBase {
  std::vector<std::uint8_t> flat;  // one byte a grid cell, 1 when its luminance is flat
  std::shared_ptr<const std::vector<Vec3>> pixels;  // the copy in linear ProPhoto, row order
  std::uint64_t grid_width = 0, grid_height = 0;
  float brightest = 0.0f;   // the largest channel of the copy's 128-grid box means
  float white = 0.0f;       // the clarity luminance of a neutral sample at the clip level
  bool unmeasured = false;  // a rendered photo without negative conversion
};

// The measured keys (their initial values are those of a render no measurement has reached)
// and the shared base they came from.
struct ToneMeasurement : ToneKeys {
  std::shared_ptr<const ToneBase> base;  // none when unmeasured

  const ToneKeys& keys() const { return *this; }
};

// log2 10^12 in single precision: the encoding of an infinite highlight.
inline constexpr float kToneKeyCeiling = 39.863136f;

// The rectangle a copy is measured over, and whether it has one (false only when the whole copy
// is used for want of a default crop or an inside box).
struct MeasurementRect {
  PixelRect rect;
  bool has_rect = false;
};
MeasurementRect measurement_rect(const ToneCopy& copy);

struct ToneRequest;  // tone_records.h

// The whole-image tone measurement of a request (its ready-made copies, else reductions of the
// photo with its stored lens corrections, warped into the geometry recipe's output through the
// request's lens set-up), reusing `base` from an earlier measurement of the same photo,
// geometry and copies. A rectangle with no measurable value gives the keys of an unmeasured
// render, never infinities.
ToneMeasurement measure_request_tone(const ToneRequest& request, const model::Recipe& recipe,
                                     const ProfileRenderSetup& setup,
                                     std::shared_ptr<const ToneBase> base);

// The pivot of the 128-pixel copy's lumas over its rectangle.
float contrast_pivot_of_lumas(std::span<const float> lumas);

}  // namespace trevanoke::engine
