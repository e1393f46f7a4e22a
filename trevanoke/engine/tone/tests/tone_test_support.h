// A stand-in for the tone stage's copies and neutral records, for the tone measurement tests.
#pragma once

#include <cmath>
#include <memory>

#include "trevanoke/engine/develop/tests/pixel_test_support.h"
#include "trevanoke/engine/tone/tone_measurement.h"

namespace trevanoke::engine::testing {

// Copies as given; neutral records with the exposure gain 2^(exposure + camera_exposure) and
// the copy's as-shot multipliers as the neutral white balance.
class FixedCopies final : public ToneMeasureServices {
 public:
  ToneCopy copy;
  std::optional<ToneCopy> small;  // the copy itself when absent
  std::shared_ptr<const base::Image3F> second;
  ProfileRenderSetup neutral_setup;
  mutable int small_copies = 0;

  ToneCopy measurement_copy() const override { return copy; }
  std::shared_ptr<const base::Image3F> second_copy() const override { return second; }
  ToneCopy small_copy() const override {
    ++small_copies;
    return small ? *small : copy;
  }
  PixelStages neutral_pixel_stages(const model::Recipe& r) const override {
    PixelStages s;
    s.exposure_gain = std::exp2(r.exposure + r.camera_exposure);
    return s;
  }
  NeutralSetup neutral_scene_setup(const model::Recipe& r, const ToneCopy& c) const override {
    NeutralSetup n{r, neutral_setup, {}};
    n.recipe.exposure = 0;
    n.recipe.wb = c.wb;
    n.stages = neutral_pixel_stages(n.recipe);
    return n;
  }
};

// An image of one value everywhere.
inline std::shared_ptr<base::Image3F> uniform_image(std::uint32_t w, std::uint32_t h, float v) {
  auto image = std::make_shared<base::Image3F>(base::Image3F::create(w, h).value());
  for (int c = 0; c < 3; ++c) image->plane(c).fill(v);
  return image;
}

// A copy of the image, its photo's full frame its default crop.
inline ToneCopy copy_of(std::shared_ptr<const base::Image3F> image) {
  ToneCopy copy;
  const auto w = static_cast<std::uint32_t>(image->width());
  const auto h = static_cast<std::uint32_t>(image->height());
  copy.pixels = std::move(image);
  copy.crop = DefaultCropFacts{w, h, w, h, 0, 0, 0, 0};
  return copy;
}

}  // namespace trevanoke::engine::testing
