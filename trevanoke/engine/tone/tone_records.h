// The records through which the tone stage reaches the per-pixel develop: the photo and request
// the callers hand in, the tone measurement, the scene tone record with its dehaze hand-off, and
// the two constructors every measurement step starts from.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "trevanoke/base/image.h"
#include "trevanoke/engine/local/dehaze.h"
#include "trevanoke/engine/pixel/pixel_stages.h"
#include "trevanoke/engine/pixel/scene_tone.h"
#include "trevanoke/engine/tone/measurement_copy.h"
#include "trevanoke/engine/tone/tone_measurement.h"
#include "trevanoke/model/camera_profile.h"
#include "trevanoke/model/photo_details.h"

namespace trevanoke::engine {

// A photo as the tone stage reads it: its linear camera pixels (the full development or a
// reduced copy), the default crop in its full-size grid, the orientation and the facts that
// decide how it is measured.
struct TonePhoto {
  std::shared_ptr<const base::Image3F> pixels;
  // `width` and `height` are those of `pixels`; the crop is in the full-size grid.
  DefaultCropFacts crop;
  // The developed size of the photo being rendered (a reduced copy keeps the photo's).
  std::uint32_t developed_width = 0, developed_height = 0;
  std::uint32_t orientation = 1;
  bool rendered = false;                // a decoded JPEG, TIFF or other raster file
  bool hdr_light = false;               // a rendered HDR file that carries its light
  Matrix3 camera = colour::kIdentity3;  // the photo's own camera matrix
  std::shared_ptr<const model::LensCorrection> lens_correction;  // stored in the file
  bool lens_builtin = false;     // the stored correction is the camera's built-in one
  bool lens_vignetting = false;  // its radial vignetting table applies
  bool lens_identified = false;  // the file names a lens for profile matching
  bool scan_flag = false;        // the decoder marked the file as a film scan in linear form
  // The opened photo's facts (its lens corrections and candidates, its as-shot white), when the
  // render knows them; none: no lens model for a measurement.
  std::shared_ptr<const model::PhotoDetails> facts;

  std::uint32_t width() const { return crop.width; }
  std::uint32_t height() const { return crop.height; }
};
using SharedPhoto = std::shared_ptr<const TonePhoto>;

// The dehaze measurement of the colour code (a grid of haze values and the airlight).
using DehazeMap = Dehazing;

// The dehaze map as the scene tone record carries it: the map, its cells per image pixel
// across and down, and its airlight (scaled by the render's exposure where so said).
struct DehazeHandoff {
  std::shared_ptr<const DehazeMap> map;
  float scale_x = 0.0f, scale_y = 0.0f;
  Vec3 airlight{};
};

// The curve part of the scene tone record, as the colour code's curve builders make it.
struct SceneToneCurve {
  std::vector<float> white_rows = std::vector<float>(1921, 0.0f);
  std::vector<float> white_tail = std::vector<float>(177, 0.0f);
  std::shared_ptr<const std::vector<float>> negative_whites;  // 129
  std::shared_ptr<const std::vector<float>> default_black;    // 129
  std::shared_ptr<const std::vector<float>> blacks_curve;     // 129
  std::shared_ptr<const std::vector<float>> hdr_whites_gain;  // 85
  std::array<float, 2> keys{};
  float whites = 0.0f, blacks = 0.0f;
  float linear_below = 0.0f;
  std::uint8_t has_black_point = 0;
  std::uint8_t flag = 0;
  // The colour code's curve these fields were flattened from, kept for the CPU scene stage
  // (absent when a curve builder gives only the flattened form).
  std::shared_ptr<const GlobalTone> source;
};

// The scene tone record of a render: owned by its PixelStages, moved, never shared.
struct SceneToneTables {
  float shadow_black_amount = 0.0f;
  std::shared_ptr<const std::vector<float>> shadow_black;  // 21 rows of 129
  PrintCurve print;
  SceneToneCurve curve;
  DehazeHandoff handoff;
  float dehaze = 0.0f;
  bool from_sliders = false;
};

// The tone list of the render driver's stage cache (defined with the tone stage).
struct ToneList;
class LensSetupServices;  // sampler_setup.h

// What a caller hands to the tone stage, all borrowed for the call.
struct ToneRequest {
  SharedPhoto photo;
  SharedPhoto source;            // measurement copies are made from it when present
  SharedPhoto measurement_copy;  // a ready-made 512-pixel copy
  SharedPhoto second_copy;
  SharedPhoto small_copy;  // a ready-made 128-pixel copy
  std::shared_ptr<ToneList> tone_list;
  std::array<float, 4> crop_override{0.0f, 0.0f, 1.0f, 1.0f};
  std::optional<bool> constrain_crop_override;
  // The lens set-up the render samples through, which a film negative's measurement copies are
  // warped with (none: default_lens_setup()).
  const LensSetupServices* lens_setup = nullptr;
};

// The stage record measurement copies are developed with: the recipe's exposure gain and
// calibration, every table absent, the default measurement, sRGB output, the Finished tap.
PixelStages neutral_pixel_stages(const model::Recipe& recipe, const Matrix3& calibration,
                                 float shadow_tint);
// An empty scene tone record holding the hand-off.
SceneToneTables new_tone_tables(DehazeHandoff handoff = {});

// The settings a measurement works on: the recipe itself, or, when the request carries a
// constrain-crop override and the recipe converts a negative, a copy with the override crop.
model::Recipe geometry_recipe(const ToneRequest& request, const model::Recipe& recipe);

// The photo with other pixels: the same description, the pixel size of `pixels`.
SharedPhoto photo_with_pixels(const TonePhoto& description, base::Image3F pixels);

// The temperature and tint of the photo's as-shot white through the profile; none without the
// photo's facts or when the profile cannot place it.
std::optional<std::pair<float, float>> as_shot_white(const model::CameraProfile& profile,
                                                     const TonePhoto& photo);

// The flattened scene tone record of a global tone (white rows, tail, the optional tables, the
// top and shadow levels as its two keys, Whites, Blacks, the linear-below level, the black-point
// flag and the measured-rows flag), keeping the tone itself as its source.
SceneToneCurve flatten_scene_tone(GlobalTone tone);

// The CPU scene stage's record of a scene tone record: its kept global tone with the tone
// stage's shadow-black rows and print curve, and the dehaze hand-off. None when the curve was
// not built by the colour code (it keeps no source).
std::shared_ptr<const SceneToneRender> scene_render_of(const SceneToneTables& tables, bool hdr);

}  // namespace trevanoke::engine
