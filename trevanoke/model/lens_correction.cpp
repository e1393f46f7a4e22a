/*
 * Checks lens corrections against fixed limits and samples radial tables. validate_file_optics
 * builds on the table and gain-map checks, and radial_table_new hands out a table after the same
 * table check. radial_table_value does not validate: it copes with empty or unequal lists but
 * relies on the radii being in increasing order.
 */
#include "trevanoke/model/lens_correction.h"

#include <algorithm>
#include <cmath>

namespace trevanoke::model {
namespace {

bool in_unit_range(float v) {
  // A NaN fails both comparisons and is refused.
  return v >= 0.0f && v <= 1.0f;
}

}  // namespace

bool radial_table_is_valid(const RadialTable& t) {
  const std::size_t n = t.radii.size();
  if (n < 2 || n > 256 || t.values.size() != n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    if (!std::isfinite(t.radii[i]) || !std::isfinite(t.values[i])) return false;
    if (!(t.values[i] >= 0.2f && t.values[i] <= 5.0f)) return false;
    // Strict increase keeps r_hi - r_lo above zero when radial_table_value divides by it.
    if (i > 0 && !(t.radii[i] > t.radii[i - 1])) return false;
  }
  return t.radii[0] >= 0.0f;
}

std::optional<RadialTable> radial_table_new(std::vector<float> radii, std::vector<float> values) {
  RadialTable table{std::move(radii), std::move(values)};
  if (!radial_table_is_valid(table)) return std::nullopt;
  return table;
}

float radial_table_value(const RadialTable& table, float r) {
  const std::size_t n = std::min(table.radii.size(), table.values.size());
  if (n == 0) return 1.0f;
  // k = number of radii <= r; comparisons with NaN are false, so NaN gives 0.
  std::size_t lo = 0, hi = n;
  // Every radius before lo is <= r, and none from hi on is. With radii {0, 0.5, 1} and r = 0.5
  // this ends at k = 2, so a radius on a knot starts the segment to its right and gives that
  // knot's value exactly.
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (table.radii[mid] <= r) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  const std::size_t k = lo;
  if (k == 0) return table.values[0];
  if (k == n) return table.values[n - 1];
  const float r_lo = table.radii[k - 1];
  const float r_hi = table.radii[k];
  const float v_lo = table.values[k - 1];
  const float v_hi = table.values[k];
  // Between radii 0.5 and 1 with values 1.0 and 1.2, r = 0.75 gives 0.2 * 0.5 + 1.0 = 1.1.
  return (v_hi - v_lo) * ((r - r_lo) / (r_hi - r_lo)) + v_lo;
}

bool validate_gain_map(const GainMapGrid& m) {
  if (!(m.top >= 0.0f && m.top < 1.0f && m.left >= 0.0f && m.left < 1.0f)) return false;
  if (!(m.top < m.bottom && m.bottom <= 1.0f && m.left < m.right && m.right <= 1.0f)) return false;
  if (m.points_v < 1 || m.points_v > 256 || m.points_h < 1 || m.points_h > 256) return false;
  if (m.planes != 1 && m.planes != 3) return false;
  // The limits above come first so that this product cannot overflow: it is at most 256 * 256 * 3
  // = 196608.
  if (m.gains.size() != m.points_v * m.points_h * m.planes) return false;
  if (!std::isfinite(m.origin_v) || !std::isfinite(m.origin_h)) return false;
  if (!(std::isfinite(m.spacing_v) && m.spacing_v > 0.0f && std::isfinite(m.spacing_h) &&
        m.spacing_h > 0.0f)) {
    return false;
  }
  return std::all_of(m.gains.begin(), m.gains.end(),
                     [](float g) { return g >= 0.2f && g <= 8.0f; });
}

bool validate_file_optics(const LensCorrection& c) {
  if (!in_unit_range(c.centre_x) || !in_unit_range(c.centre_y)) return false;
  if (c.vignetting && !radial_table_is_valid(*c.vignetting)) return false;
  if (c.distortion && !radial_table_is_valid(*c.distortion)) return false;
  // Must precede the next test, which dereferences ca_blue after looking at ca_red alone.
  if (c.ca_red.has_value() != c.ca_blue.has_value()) return false;
  if (c.ca_red && !(radial_table_is_valid(*c.ca_red) && radial_table_is_valid(*c.ca_blue))) {
    return false;
  }
  if (c.gain_map && !validate_gain_map(*c.gain_map)) return false;
  return true;
}

std::string describe_lens_correction(const LensCorrection& c) {
  if (c.name == "DNG opcodes") return "the lens correction stored in the file";
  return c.name;
}

}  // namespace trevanoke::model
