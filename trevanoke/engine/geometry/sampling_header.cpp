/*
 * Packs a sampler's lens settings into sixteen floats and appends the tables they point to. A
 * reference indexes the header and `tables` laid end to end, so it is taken from the vector's size
 * just before its block is inserted. With a sampler, an absent table gets reference -1 and count
 * 0; without one, h[0] stays 0 and nothing is appended.
 */
#include "trevanoke/engine/geometry/sampling_header.h"

namespace trevanoke::engine::sampling {
namespace {

// Appends knots then values; gives (reference, knot count).
std::array<float, 2> append_radial(const model::RadialTable& t, std::vector<float>& tables) {
  // With `tables` empty, 17 knots give reference 59: radii at 59 to 75, values from 76, next block
  // at 93.
  const float reference = static_cast<float>(kHeaderLen + tables.size());
  tables.insert(tables.end(), t.radii.begin(), t.radii.end());
  tables.insert(tables.end(), t.values.begin(), t.values.end());
  return {reference, static_cast<float>(t.radii.size())};
}

}  // namespace

std::array<float, 16> lens_gpu_params(const Sampler* sampler, std::vector<float>& tables) {
  // Fillers of an absent lens stage: 0, and -1 for the gain map.
  std::array<float, 16> h{};
  h[15] = -1.0f;
  if (sampler == nullptr) return h;
  const LensModel& lens = sampler->lens;
  const model::LensCorrection* lc = lens.correction.get();
  std::array<float, 2> distortion = {-1.0f, 0.0f}, red = {-1.0f, 0.0f}, blue = {-1.0f, 0.0f};
  if (lc != nullptr && lc->distortion) distortion = append_radial(*lc->distortion, tables);
  // Measured tables replace the correction's own and need no correction at all, so `lc` may be
  // null here.
  if (lens.measured) {
    red = append_radial(lens.measured->first, tables);
    blue = append_radial(lens.measured->second, tables);
  } else if (lc != nullptr && lc->has_chromatic_aberration()) {
    red = append_radial(*lc->ca_red, tables);
    blue = append_radial(*lc->ca_blue, tables);
  }
  std::array<float, 2> vignetting = {-1.0f, 0.0f};
  if (sampler->vignetting) vignetting = append_radial(sampler->vignetting->table, tables);
  // Measured tables select 2 whatever the correction's flag says.
  const bool distorted_radius =
      lens.measured.has_value() || (lc != nullptr && lc->ca_at_distorted_radius);
  h[0] = distorted_radius ? 2.0f : 1.0f;
  h[1] = lens.cx;
  h[2] = lens.cy;
  h[3] = lens.radius_unit;
  h[4] = lens.fill;
  h[5] = lens.amount;
  h[6] = distortion[0];
  h[7] = distortion[1];
  h[8] = red[0];
  h[9] = red[1];
  h[10] = blue[0];
  h[11] = blue[1];
  h[12] = vignetting[0];
  h[13] = vignetting[1];
  h[14] = sampler->vignetting ? sampler->vignetting->exponent : 0.0f;
  if (sampler->gain_map) {
    const GainMapModel& gm = *sampler->gain_map;
    const model::GainMapGrid& g = gm.grid;
    // Taken before the insert below, so it points at the fourteen grid numbers; the gains start at
    // h[15] + 14.
    h[15] = static_cast<float>(kHeaderLen + tables.size());
    tables.insert(tables.end(),
                  {static_cast<float>(g.points_v), static_cast<float>(g.points_h), g.origin_v,
                   g.origin_h, g.spacing_v, g.spacing_h, gm.width, gm.height, gm.exponent, g.top,
                   g.left, g.bottom, g.right, gm.after_warp ? 1.0f : 0.0f});
    const std::size_t points = static_cast<std::size_t>(g.points_v * g.points_h);
    const std::size_t planes = static_cast<std::size_t>(g.planes);
    for (std::size_t i = 0; i < points; ++i) {
      for (std::size_t c = 0; c < 3; ++c) {
        // A single-plane map repeats its gain, so each point takes three floats whatever the plane
        // count.
        const std::size_t plane = planes == 1 ? 0 : c;
        tables.push_back(g.gains[planes * i + plane]);
      }
    }
  }
  return h;
}

}  // namespace trevanoke::engine::sampling
