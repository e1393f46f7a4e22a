// One lens correction as a photo or a lens profile provides it: radial tables of vignetting,
// distortion and lateral chromatic aberration, a DNG gain-map grid and the optical centre, with
// the checks a correction must pass.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trevanoke::model {

// A value sampled at increasing radii (units of half the image diagonal), evaluated by linear
// interpolation.
struct RadialTable {
  std::vector<float> radii;
  std::vector<float> values;
  friend bool operator==(const RadialTable&, const RadialTable&) = default;
};

// True for a table with 2..256 points, as many values as radii, all finite, radii strictly
// increasing from at least 0 and every value within 0.2..5.
bool radial_table_is_valid(const RadialTable& table);

// The table when radial_table_is_valid accepts it; else nothing.
std::optional<RadialTable> radial_table_new(std::vector<float> radii, std::vector<float> values);

// The value at radius r: piecewise linear between the two knots around r (binary search), the
// first value below the first knot and the last beyond the last (a NaN radius gives the first).
// An empty table gives 1 (no correction); a table whose lists differ in length uses the shorter.
float radial_table_value(const RadialTable& table, float r);

// The DNG GainMap opcode brought to image fractions.
struct GainMapGrid {
  std::vector<float> gains;  // index = planes * (row * points_h + column) + plane
  float top = 0.0f;
  float left = 0.0f;
  float bottom = 1.0f;
  float right = 1.0f;
  std::uint64_t points_v = 0;
  std::uint64_t points_h = 0;
  float origin_v = 0.0f;
  float origin_h = 0.0f;
  float spacing_v = 0.0f;
  float spacing_h = 0.0f;
  std::uint64_t planes = 3;
  bool after_warp = false;
  friend bool operator==(const GainMapGrid&, const GainMapGrid&) = default;
};

// True when the area lies within the image (left and top in 0..1 below 1, right and bottom at
// most 1 beyond them), 1..256 points each way, 1 or 3 planes, points × points × planes gains,
// finite spacing and origin, positive spacing and every gain within 0.2..8.
bool validate_gain_map(const GainMapGrid& map);

// The name of the correction Sony files carry; code elsewhere recognises it by this text.
inline constexpr std::string_view kSonyBuiltinName = "Sony built-in";

struct LensCorrection {
  std::string name;
  std::optional<RadialTable> vignetting;
  std::optional<RadialTable> distortion;
  // Red and blue radius scales of lateral chromatic aberration: both present or neither.
  std::optional<RadialTable> ca_red;
  std::optional<RadialTable> ca_blue;
  std::optional<GainMapGrid> gain_map;
  float centre_x = 0.5f;
  float centre_y = 0.5f;
  // The correction is stored in the photo file (it follows the recipe's lens_file_correction).
  bool stored_in_file = false;
  // The chromatic-aberration tables are read at the distorted radius r·s(r).
  bool ca_at_distorted_radius = false;
  // The source itself asks for the correction to be applied.
  bool enabled = false;
  // Some vignetting came from DNG OpcodeList3 (applied after demosaicing).
  bool vignetting_in_list3 = false;

  bool has_chromatic_aberration() const { return ca_red.has_value() && ca_blue.has_value(); }
  // True when the record corrects anything: a vignetting, distortion or chromatic-aberration
  // table, or a gain map.
  bool has_correction_part() const {
    return vignetting.has_value() || distortion.has_value() || ca_red.has_value() ||
           ca_blue.has_value() || gain_map.has_value();
  }
  friend bool operator==(const LensCorrection&, const LensCorrection&) = default;
};

// True when the centre lies within 0..1, each present table (vignetting, distortion, and both
// chromatic-aberration tables, which come as a pair: one without the other fails) has 2..256
// points, as many radii as values, only finite numbers, strictly increasing radii from 0 or above
// and values within 0.2..5, and a present gain map is valid.
bool validate_file_optics(const LensCorrection& correction);

// How a correction is named in notes: "the lens correction stored in the file" for the one
// named "DNG opcodes", else its name.
std::string describe_lens_correction(const LensCorrection& correction);

}  // namespace trevanoke::model
