// The colour stage set-up of a render: the Contrast table, the parametric, point and channel
// curves, the colour mixer, black and white or Point Color, colour grading, RAW Saturation and
// Vibrance, calibration, the SDR rendition's response, the exposure gain and the tone-stage
// tables, filled into the pixel stages from the recipe.
#pragma once

#include <optional>

#include "trevanoke/engine/colour/camera_calibration.h"
#include "trevanoke/engine/colour/colour_grading.h"
#include "trevanoke/engine/pixel/pixel_stages.h"

namespace trevanoke::engine {

// True when the HDR tone fit accepts the profile: an HDR profile, or a tone curve the fit models.
bool accepts_hdr_tone(const model::CameraProfile& profile);

// A complete stage record of a render. With `contrast_table` it holds the Contrast table at
// pivot 0.5; with `scene_curves` the scene tone record of the default measurement and the CPU
// scene stage's record of the same curve, else an empty record. An HDR render whose camera
// profile the HDR tone fit accepts gets the HDR curve set (none without a fit).
PixelStages colour_stage_setup(const model::Recipe& recipe, bool rendered, bool contrast_table,
                               bool scene_curves = false);

// A camera look's 4097-sample channel table classified for HDR: a lift held above its end, or
// its end slope; none when it is the identity within 1e-6.
std::optional<LookChannelCurve> look_channel_curve(const model::SampledCurve& table);
// The HDR extension of a point curve: its table, end and end slope; none for a loose identity.
std::optional<HdrPointCurve> hdr_point_curve(const model::Curve& curve);

// The recipe's calibration matrix and shadow tint.
Calibration recipe_calibration(const model::Recipe& recipe);

// The recipe's grading gains (64 bins of three, bin-major) composed with the camera look's
// toning; none when neither exists.
std::shared_ptr<const std::vector<float>> grade_gains(const model::Recipe& recipe);
// The composition of grading gains R with toning gains P (bin i of R, then P at R's output).
ChannelCurves compose_grade_curves(const ChannelCurves& r, const ChannelCurves& p);

// Fills the members of `stages` that the colour set-up owns: `mixer`, `gray_grid`,
// `point_swatches`, `adjust`, `raw_saturation`, `raw_vibrance`, `calibration`, `shadow_tint`,
// `tone_response` and `exposure_gain`. `hdr` is the render's HDR switch. The tone curves,
// grading, looks and the HDR curve set are the tone set-up's.
void fill_colour_stages(PixelStages& stages, const model::Recipe& recipe, bool rendered, bool hdr);

}  // namespace trevanoke::engine
