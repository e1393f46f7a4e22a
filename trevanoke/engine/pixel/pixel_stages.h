// The records the per-pixel develop reads (the render's prepared stages, the camera-profile
// set-up, the local adjustment vector, the taps) and the narrow interface through which it calls
// the colour, local-contrast and camera-profile code.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "trevanoke/engine/pixel/pixel_colour.h"
#include "trevanoke/model/camera_profile.h"
#include "trevanoke/model/recipe.h"

namespace trevanoke::engine {

// Entries of the 18-float local adjustment vector of a mask (summed per pixel over the masks).
inline constexpr int L_TEMPERATURE = 0;
inline constexpr int L_TINT = 1;
inline constexpr int L_EXPOSURE = 2;
inline constexpr int L_CONTRAST = 3;
inline constexpr int L_HIGHLIGHTS = 4;
inline constexpr int L_SHADOWS = 5;
inline constexpr int L_WHITES = 6;
inline constexpr int L_BLACKS = 7;
inline constexpr int L_DEHAZE = 10;
inline constexpr int L_HUE = 11;
inline constexpr int L_SATURATION = 12;
inline constexpr int L_COLOR = 15;  // three log2 gains, R, G, B
inline constexpr int LOCAL_LEN = 18;
using LocalVector = std::array<float, LOCAL_LEN>;

// What process_pixel returns: the finished pixel or one of the measurement renders' taps.
enum class PixelTap : std::uint8_t {
  kFinished = 0,
  kBasicTone = 1,
  kCurves = 2,
  kColor = 3,
  kOklab = 4,
  kExposure = 5,
  kScene = 6,
  kDefaultRender = 7,
};

// The camera-profile part of a render: negative inversion, camera matrix, camera clip and the
// open-gamut flag.
struct ProfileRenderSetup {
  Vec3 negative_log_base{};
  Vec3 negative_black{};
  Vec3 negative_stretch{};
  Vec3 negative_white{};
  Vec3 negative_scale{};
  std::uint8_t negative_average = 0;
  // 0 plain negative, 1 negative of a rendered scan, 2 no negative.
  std::uint8_t negative_mode = 2;
  Matrix3 camera = colour::kIdentity3;
  Vec3 camera_clip{1.0f, 1.0f, 1.0f};
  std::uint8_t open_gamut = 0;
};

// A 36 hues × 6 saturations × 6 values grid of three floats a cell (colour mixer, black and
// white, gray source). Its lookups are the colour code's (apply_whole_colour_mixer and
// whole_grid_gray of colour_mixer.h).
struct MixerGrid {
  std::vector<float> cells;
};
// The colour mixer record of a render.
struct ColourMixer {
  std::shared_ptr<const MixerGrid> grid;
  std::shared_ptr<const MixerGrid> gray_source;  // optional
  float saturation_gray = 0.0f;                  // fade to gray of Saturation below -50
  // The HDR mixer's extra grids: Vibrance value factors of the mixer and of the gray source
  // (one float a cell), then their band Luminance changes (three floats a cell); each optional.
  std::array<std::shared_ptr<const std::vector<float>>, 4> hdr_grids;
};
// The RAW Vibrance grid (36 × 12 × 11 cells of a saturation and a value factor).
struct RawVibranceGrid {
  std::vector<float> cells;
};

// One Point Color swatch, angles in radians, shifts in log2 where so named.
struct PointSwatch {
  float hue = 0, saturation = 0, luminance = 0;
  float hue_scale = 1, saturation_blend = 0, luminance_blend = 0;
  std::array<float, 4> hue_ramp{}, saturation_ramp{}, luminance_ramp{};
  float hue_shift = 0, saturation_shift = 0, luminance_shift = 0;
  float variance = 0;
  bool visualize = false;
};

// Records of the tone and local-contrast code that the develop hands on without reading.
struct LocalToneMap;
struct SceneToneTables;
struct SceneToneRender;

// A look's RGB table with its amount.
struct RgbLookTable {
  std::shared_ptr<const model::RgbTable> table;
  float amount = 1.0f;
};

// The HDR Contrast curve: 2049 samples over encoded 0 .. look_encode(16), then linear above 16.
struct HdrContrast {
  std::vector<float> table;
  float value_at_16 = 16.0f;
  float slope = 1.0f;
};
// The master curve of an HDR render: the table up to `start`, then a line; `hold` bends values
// above the knee toward 2.2723.
struct HdrPointCurve {
  std::shared_ptr<const std::vector<float>> table;  // 4097 samples
  float start = 1.0f, value = 1.0f, slope = 1.0f;
  bool hold = false;
};
// A channel curve of an HDR render (the table up to `start`, then a line).
struct HdrChannelCurve {
  std::shared_ptr<const std::vector<float>> table;  // 4097 samples
  float start = 1.0f, value = 1.0f, slope = 1.0f;
};
// A look's channel curve with its HDR rule: hold a lift above `end`, or go on along `slope`.
struct LookChannelCurve {
  std::shared_ptr<const std::vector<float>> table;  // 4097 samples
  bool hold_lift = false;
  float end = 1.0f, lift = 0.0f, slope = 1.0f;
};
struct HdrLevels {
  float black = 0.0f, white = 1.0f, midtone = 1.0f;
};
// The curves part of the HDR finish.
struct HdrCurves {
  std::optional<HdrLevels> levels;
  std::shared_ptr<const std::vector<float>> parametric;  // 1025 samples
  std::optional<HdrPointCurve> master;
  float refine_saturation = 1.0f;
  std::array<std::optional<HdrChannelCurve>, 3> channels;
  std::array<std::optional<LookChannelCurve>, 3> look_channels;
};
// Records of the camera-profile code that the HDR finish hands on without reading.
struct HdrToneRecord;
struct LookToneRule;
// The HDR finish record: present exactly in HDR renders.
struct HdrFinish {
  std::optional<HdrContrast> contrast;
  std::shared_ptr<const HdrToneRecord> hdr_tone;
  std::shared_ptr<const LookToneRule> look_tone;
  std::optional<HdrCurves> curves;
};

// The tone measurement's keys (log2 scene levels), its contrast pivot and its flag; the defaults
// are those of a record no measurement has reached.
struct ToneKeys {
  float white = 0.0f;
  float brightest = 0.0f;
  float darkest = -12.0f;
  float black = -12.0f;
  float highlight = -1.0f;
  float region_high = -1.0f;
  float region_low = -12.0f;
  float pivot = 0.5f;
  bool unmeasured = false;
  friend bool operator==(const ToneKeys&, const ToneKeys&) = default;
};

// The render's prepared stages: built once per render by the tone stage, read by every pixel.
struct PixelStages {
  float exposure_gain = 1.0f;    // 2^(exposure + camera_exposure)
  std::optional<HdrFinish> hdr;  // set in HDR renders
  std::shared_ptr<const LocalToneMap> local_tone_map;
  std::shared_ptr<const SceneToneTables> scene_tables;
  // The same scene tone as the colour code evaluates it on the CPU (the global curve, the haze
  // map, its scale and airlight); the tone set-up that builds the curve fills both.
  std::shared_ptr<const SceneToneRender> scene_render;
  Matrix3 calibration = colour::kIdentity3;
  float shadow_tint = 0.0f;
  float raw_saturation = 0.0f;
  std::shared_ptr<const RawVibranceGrid> raw_vibrance;
  bool no_profile_tone = false;  // a scanned negative: printed, no profile tone curve
  bool rendered_tone = false;
  std::shared_ptr<const std::vector<float>> contrast_table;  // 1025 samples
  float contrast_pivot = 0.5f;
  std::shared_ptr<const std::vector<float>> parametric;               // 1025 samples
  std::shared_ptr<const std::vector<float>> master;                   // 4097 samples
  std::array<std::shared_ptr<const std::vector<float>>, 3> channels;  // 4097 samples each
  std::optional<ColourMixer> mixer;
  std::vector<PointSwatch> point_swatches;
  std::shared_ptr<const MixerGrid> gray_grid;  // black and white
  std::optional<RgbLookTable> rgb_table;
  std::shared_ptr<const std::vector<float>> grade;             // 64 bins × 3 gains
  std::shared_ptr<const std::array<float, 49>> tone_response;  // log2 gains
  bool adjust = false;
  std::uint8_t output_space = 0;  // 0 sRGB, 1 Adobe RGB, 2 ProPhoto RGB
  PixelTap tap = PixelTap::kFinished;
  ToneKeys measurement;  // the render's tone measurement without its shared base
};

}  // namespace trevanoke::engine
