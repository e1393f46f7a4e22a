// The inverse tone lookups that turn a rendered (display-referred) photo back into scene light:
// the default tone curve undone per colour, then the neutral rendered tone curve, through two
// monotone tables built once from the scene tone curves; and the open of a rendered photo whose
// pixels go back to scene light through them.
#pragma once

#include <array>
#include <filesystem>
#include <vector>

#include "trevanoke/base/cancel.h"
#include "trevanoke/base/error.h"
#include "trevanoke/decode/decode_error.h"
#include "trevanoke/decode/photo.h"
#include "trevanoke/engine/pixel/scene_tone.h"

namespace trevanoke::engine {

// The curves the tables are built from: T1 and T2 built by the scene tone code, and the inverse
// of the camera profiles' 1025-point default tone curve.
class RenderedToneCurves {
 public:
  RenderedToneCurves();
  // T1: the scene tone curve of all-zero sliders, offsets 0, limits −12, first switch off and
  // second on, at a scene value.
  float rendered_tone(float scene) const;
  // T2: the scene tone curve for three zero sliders, limits −12, switch off.
  float rendered_tone_log(float scene) const;
  // The input the 1025-point default tone curve maps to a display value.
  float inverse_default_tone_curve(float display) const;

 private:
  GlobalTone linear_;
  GlobalTone log_;
};

// The two tables, built once (keep one per process) and read-only afterwards.
class RenderedToneInverse {
 public:
  static constexpr int kLinearKnots = 4097;
  static constexpr int kLogKnots = 11777;

  RenderedToneInverse();

  // The scene value (0 to 256) whose T1 is the display value; 0 for values not above 0.
  float inverse(float display) const;
  // The scene value whose T2 is the value below 0.5; the value itself from 0.5 up.
  float inverse_log(float display) const;
  // The scene-referred colour of a display-referred one; the channels keep their order.
  decode::Rgb unrender_color(const decode::Rgb& colour) const;

  const std::vector<float>& linear_table() const { return linear_; }
  const std::vector<float>& log_table() const { return log_; }

 private:
  RenderedToneCurves curves_;
  std::vector<float> linear_;
  std::vector<float> log_;
};

// The process's tables, built on first use by any thread.
const RenderedToneInverse& rendered_tone_inverse();

// The photo with every pixel replaced by its unrendered colour (shared or sparse pixels made
// its own dense image first).
base::Result<decode::DevelopedPhoto> unrender_image_pixels(decode::DevelopedPhoto photo,
                                                           const RenderedToneInverse& inverse);

// A rendered photo opened for development with its pixels taken back to scene light through the
// process's tables (rendered_tone_inverse()), so that the render at neutral settings gives the
// file back; the decoder of PhotoOpenServices for renders through this engine. With a long side,
// a larger image is decoded reduced to it (decode::open_rendered_photo_with_unrender).
decode::DecodeResult<decode::DevelopedPhoto> open_rendered_scene_photo(
    const std::filesystem::path& path, const base::CancelFlag* cancel, uint32_t long_side = 0);

}  // namespace trevanoke::engine
