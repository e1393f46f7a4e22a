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
// default-crop fields (their pixel size is the copy's), white-balance multipliers and rendered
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

// The recipe, camera-profile set-up and stage record of a neutral scene render (exposure 0,
// as-shot white balance).
struct NeutralSetup {
  model::Recipe recipe;
  ProfileRenderSetup setup;
  PixelStages stages;
};

// What the measurement takes from the tone stage: its copies (from the request's ready-made
// copies or fresh reductions with the stored lens corrections, warped into the output geometry
// of the geometry recipe) and the neutral stage records. The tone stage implements it.
class ToneMeasureServices {
 public:
  virtual ~ToneMeasureServices() = default;
  // The 512-pixel copy.
  virtual ToneCopy measurement_copy() const = 0;
  // The second copy for the black key: only when the request holds a measurement copy and a
  // second copy that are not the same shared object; else none.
  virtual std::shared_ptr<const base::Image3F> second_copy() const = 0;
  // The 128-pixel copy (reductions with the cleaning of negative samples off).
  virtual ToneCopy small_copy() const = 0;
  // A stage record for measurement copies.
  virtual PixelStages neutral_pixel_stages(const model::Recipe& recipe) const = 0;
  // The neutral scene set-up of the recipe on the copy's photo.
  virtual NeutralSetup neutral_scene_setup(const model::Recipe& recipe,
                                           const ToneCopy& copy) const = 0;
};

// The rectangle a copy is measured over, and whether it has one (false only when the whole copy
// is used for want of a default crop or an inside box).
struct MeasurementRect {
  PixelRect rect;
  bool has_rect = false;
};
MeasurementRect measurement_rect(const ToneCopy& copy);

// Builds the base from the warped 512-pixel copy, its rectangle, the luminance plane's pixel
// count and the caller's recipe.
std::shared_ptr<const ToneBase> build_tone_base(const ToneCopy& copy, const MeasurementRect& rect,
                                                std::size_t plane_pixels,
                                                const model::Recipe& recipe,
                                                const ToneMeasureServices& services);

// Measures the photo for one run of the tone stage. `base` from an earlier measurement of the
// same photo, geometry and copies is reused. A rectangle with no measurable value gives the
// keys of an unmeasured render, never infinities.
ToneMeasurement measure_tone(const model::Recipe& recipe, const ProfileRenderSetup& setup,
                             std::shared_ptr<const ToneBase> base,
                             const ToneMeasureServices& services);

// The pivot of the 128-pixel copy's lumas over its rectangle.
float contrast_pivot_of_lumas(std::span<const float> lumas);

}  // namespace trevanoke::engine
