/*
 * Renders a developed photo to a small grey image and finds the straight edges in it. The renderer
 * maps sample points of each output pixel back to the photo through geometry, lens and coverage,
 * then scales the averages to 0..255. The detector works on plain pixel values: it computes
 * gradients, grows regions of like direction from the strongest cells down and fits a rectangle to
 * each region that is large enough. The scaling matters to it, because its gradient threshold is
 * an absolute number on that 0..255 scale.
 */
#include "trevanoke/engine/geometry/upright_lines.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <numbers>
#include <optional>

#include "trevanoke/engine/geometry/render_geometry.h"
#include "trevanoke/model/effective_recipe.h"
#include "trevanoke/model/lens_correction.h"

namespace trevanoke::engine {
namespace {

constexpr std::uint32_t kAnalysisLongEdge = 1024;
// The limit is per axis, so an output pixel averages at most 4 × 4 = 16 samples.
constexpr std::uint32_t kMaxSubsamples = 4;

// The recipe as the analysis renders it: what the user sees uncropped, with the orientation,
// flips and lens settings kept.
model::Recipe analysis_recipe(const model::Recipe& recipe) {
  model::Recipe working = *model::effective_recipe(recipe);
  working.crop = {0.0f, 0.0f, 1.0f, 1.0f};
  working.constrain_crop = false;
  working.straighten = 0.0f;
  // Transform and Upright are cleared so that the lines are measured as the photo has them;
  // otherwise a new solve would build on the last one.
  working.transform = model::Transform{};
  working.upright = model::StoredUpright{};
  return working;
}

// The sampled position after the lens map's distortion (its colour scales are not used here).
std::array<float, 2> lens_distorted(const LensModel& lens, std::array<float, 2> p) {
  const float dx = (p[0] + 0.5f - lens.cx) * lens.fill;
  const float dy = (p[1] + 0.5f - lens.cy) * lens.fill;
  float k = 1.0f;
  if (lens.correction && lens.correction->distortion) {
    const float rho = std::sqrt(dx * dx + dy * dy) / lens.radius_unit;
    // The amount blends the table's factor with 1: a factor of 1.02 at amount 0.5 scales the
    // offset by 1.01.
    k = 1.0f + (model::radial_table_value(*lens.correction->distortion, rho) - 1.0f) * lens.amount;
  }
  return {lens.cx + dx * k - 0.5f, lens.cy + dy * k - 0.5f};
}

// Ascending, with values that are not numbers last.
bool ascending_numbers_first(float a, float b) {
  // std::sort needs a strict weak ordering, which a plain < breaks as soon as a NaN occurs.
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a < b;
}

// The angular distance of two angles in radians, in 0..π.
float angle_distance(float a, float b) {
  float d = std::fabs(a - b);
  // Angles from atan2 differ by at most a full turn, so one fold is enough: 3.0 and -3.0 differ by
  // 6.0, which becomes 0.283.
  if (d > std::numbers::pi_v<float>) d = 2.0f * std::numbers::pi_v<float> - d;
  return d;
}

// The angle is that of the level line, which runs along the edge, not of the gradient across it.
struct GradientCell {
  float magnitude = 0.0f;
  float angle = 0.0f;
};

}  // namespace

model::PhotoDetails upright_facts_of(const decode::DevelopedPhoto& photo) {
  const decode::PhotoDescription& d = photo.description;
  model::PhotoDetails f;
  f.rendered = d.rendered;
  f.make = d.make;
  f.model = d.model;
  f.lens_name = d.lens_name;
  const auto clamp32 = [](std::size_t v) {
    return static_cast<std::uint32_t>(
        std::min<std::size_t>(v, std::numeric_limits<std::uint32_t>::max()));
  };
  f.image_size = {clamp32(photo.image.pixels.width()), clamp32(photo.image.pixels.height())};
  f.full_size = d.image_size.width != 0 && d.image_size.height != 0
                    ? std::array<std::uint32_t, 2>{d.image_size.width, d.image_size.height}
                    : f.image_size;
  f.crop_size = {d.default_crop.width, d.default_crop.height};
  f.crop_origin = {d.default_crop.left, d.default_crop.top};
  f.orientation = d.rendered ? 0 : d.orientation;
  f.builtin_correction = d.builtin_lens_correction;
  f.builtin_profile = d.builtin_lens_profile;
  return f;
}

UprightPhoto upright_photo_of(const decode::DevelopedPhoto& photo,
                              const model::PhotoDetails& facts) {
  UprightPhoto p;
  p.pixels = &photo.image.pixels;
  p.facts = &facts;
  p.focal_length = photo.description.focal_length;
  p.focal_length_35mm = photo.description.focal_length_35mm;
  return p;
}

UprightAnalysisImage render_upright_analysis_image(const UprightPhoto& photo,
                                                   const model::Recipe& recipe) {
  UprightAnalysisImage out;
  if (photo.pixels == nullptr || photo.facts == nullptr) return out;
  const auto width = static_cast<std::uint32_t>(
      std::min<std::size_t>(photo.pixels->width(), std::numeric_limits<std::uint32_t>::max()));
  const auto height = static_cast<std::uint32_t>(
      std::min<std::size_t>(photo.pixels->height(), std::numeric_limits<std::uint32_t>::max()));
  if (width == 0 || height == 0) return out;

  const model::Recipe working = analysis_recipe(recipe);
  const model::PhotoDetails& facts = *photo.facts;
  const DefaultCropFrame frame = default_crop_frame(
      facts.full_size, facts.crop_size, facts.crop_origin, facts.orientation, {width, height});
  const Geometry geometry = build_geometry(frame, {width, height}, working, kAnalysisLongEdge);
  std::optional<LensModel> lens;
  if (photo.lens_setup != nullptr) {
    LensPhoto lens_photo;
    lens_photo.facts = photo.facts;
    lens_photo.size = {width, height};
    lens = build_lens_model(lens_photo, working, *photo.lens_setup);
  }
  const std::uint32_t g = geometry.out[0], h = geometry.out[1];
  // The sample grid follows the reduction: 3000 pixels down to 1024 is 2.93, so 3 × 3 samples;
  // 6000 pixels give 5.86, which the limit cuts to 4 × 4.
  const double ratio = std::max(
      1.0, static_cast<double>(std::max(width, height)) / static_cast<double>(std::max(g, h)));
  const auto s = static_cast<std::uint32_t>(
      std::min<double>(std::round(ratio), static_cast<double>(kMaxSubsamples)));
  const float sf = static_cast<float>(s);
  const auto subsamples = static_cast<float>(s * s);
  const std::array<float, 3> gains = recipe.wb;

  std::vector<float> average(std::size_t{g} * h, 0.0f);
  std::vector<std::uint8_t> outside(average.size(), 0);
  for (std::uint32_t r = 0; r < h; ++r) {
    for (std::uint32_t c = 0; c < g; ++c) {
      std::uint8_t out_count = 0;
      float sum = 0.0f;
      for (std::uint32_t j = 0; j < s; ++j) {
        for (std::uint32_t i = 0; i < s; ++i) {
          const float u =
              (static_cast<float>(c) + (static_cast<float>(i) + 0.5f) / sf) / static_cast<float>(g);
          const float v =
              (static_cast<float>(r) + (static_cast<float>(j) + 0.5f) / sf) / static_cast<float>(h);
          std::array<float, 2> p = geometry.source(u, v);
          if (geometry.outside(p[0], p[1])) {
            ++out_count;
            continue;
          }
          // The outside test saw the position before the lens map, so a position pushed past the
          // border here reads the nearest edge pixel.
          if (lens) p = lens_distorted(*lens, p);
          if (photo.coverage != nullptr &&
              camera_pixel_excluded(*photo.coverage, p[0], p[1], static_cast<float>(width),
                                    static_cast<float>(height))) {
            ++out_count;
            continue;
          }
          // max and min also take a position that is not a number to the first pixel.
          const auto x = static_cast<std::uint32_t>(
              std::min(std::floor(std::max(p[0], 0.0f)), static_cast<float>(width - 1)));
          const auto y = static_cast<std::uint32_t>(
              std::min(std::floor(std::max(p[1], 0.0f)), static_cast<float>(height - 1)));
          const decode::Rgb rgb = photo.pixels->pixel_at(std::size_t{y} * width + x);
          const float value = rgb[0] * gains[0] + rgb[1] * gains[1] + rgb[2] * gains[2];
          // A damaged pixel (not a finite number) adds nothing, so it cannot spoil the
          // normalisation of the whole image.
          if (std::isfinite(value)) sum += value;
        }
      }
      const std::size_t k = std::size_t{r} * g + c;
      // The divisor counts the outside samples too; their share is added as white when the pixels
      // are scaled.
      average[k] = sum / subsamples;
      outside[k] = out_count;
    }
  }

  std::vector<float> sampled;
  sampled.reserve(average.size() / 7 + 1);
  for (std::size_t k = 0; k < average.size(); k += 7) sampled.push_back(average[k]);
  std::sort(sampled.begin(), sampled.end(), ascending_numbers_first);
  const std::size_t n = sampled.size();
  // The 99th percentile, unlike the maximum, keeps a few highlights from darkening the whole
  // image. The floor prevents a division by zero on a black photo.
  const float p99 = std::max(sampled[n * 99 / 100], 1e-6f);

  out.width = g;
  out.height = h;
  out.pixels.resize(average.size());
  for (std::size_t k = 0; k < average.size(); ++k) {
    // With 4 of 16 samples outside, 0.25 comes from them and the rest from the photo. The square
    // root lifts the shadows (0.25 becomes 127.5), which strengthens edges in dark areas.
    const float value = static_cast<float>(outside[k]) / subsamples + average[k] / p99;
    out.pixels[k] = 255.0f * std::sqrt(std::clamp(value, 0.0f, 1.0f));
  }
  return out;
}

std::vector<LineSegment> detect_line_segments(std::span<const float> pixels, std::uint32_t width,
                                              std::uint32_t height) {
  std::vector<LineSegment> segments;
  if (width < 3 || height < 3) return segments;
  const std::size_t gw = width - 1, gh = height - 1;
  // Dividing gives the same answer as comparing with width × height, without the risk of overflow.
  if (pixels.size() / width < height) return segments;
  const auto at = [&](std::size_t x, std::size_t y) { return pixels[y * width + x]; };

  // Gradient cells, each centred on the corner shared by four pixels.
  std::vector<GradientCell> grid(gw * gh);
  for (std::size_t y = 0; y < gh; ++y) {
    for (std::size_t x = 0; x < gw; ++x) {
      // The diagonal differences combine to gx, right minus left, and gy, bottom minus top. With 0
      // on the left and 100 on the right, gx = 200 and gy = 0: magnitude 100, angle π/2, a line
      // pointing down the image.
      const float a = at(x, y), b = at(x + 1, y), c = at(x, y + 1), d = at(x + 1, y + 1);
      const float com1 = d - a, com2 = b - c;
      const float gx = com1 + com2, gy = com1 - com2;
      grid[y * gw + x] = {std::hypot(gx, gy) / 2.0f, std::atan2(gx, -gy)};
    }
  }

  // At this magnitude a gradient error of 2 turns the angle by at most π/8, the tolerance below;
  // weaker cells have less reliable directions.
  constexpr float kThreshold = 5.2262516f;  // 2 / sin(π/8)
  constexpr float kTolerance = 0.3926991f;  // π/8
  std::vector<std::uint8_t> used(grid.size(), 0);
  std::vector<std::uint32_t> seeds;
  for (std::size_t k = 0; k < grid.size(); ++k) {
    if (grid[k].magnitude > kThreshold) {
      seeds.push_back(static_cast<std::uint32_t>(k));
    } else {
      // Weak cells count as used from the start, so they neither seed a region nor join one. A NaN
      // magnitude ends here too.
      used[k] = 1;
    }
  }
  // Strong edges claim their cells first; the stable sort keeps equal magnitudes in scan order, so
  // the result is reproducible.
  std::stable_sort(seeds.begin(), seeds.end(), [&](std::uint32_t l, std::uint32_t r) {
    return grid[l].magnitude > grid[r].magnitude;
  });

  const std::uint32_t longer = std::max(width, height);
  // For a longer side of 1024 this is 15. It limits both the cell count and the segment length.
  const auto min_size = static_cast<std::size_t>(std::floor(0.015f * static_cast<float>(longer)));
  const float side = static_cast<float>(longer);
  std::vector<std::uint32_t> region;
  for (const std::uint32_t seed : seeds) {
    if (used[seed] != 0) continue;
    region.assign(1, seed);
    used[seed] = 1;
    float phi = grid[seed].angle;
    float sx = std::cos(phi), sy = std::sin(phi);
    // The region is also the queue: cells appended inside the loop are visited later by the same
    // loop, until no neighbour fits.
    for (std::size_t walked = 0; walked < region.size(); ++walked) {
      const std::size_t cx = region[walked] % gw, cy = region[walked] / gw;
      for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
          // Unsigned wrap-around takes positions before the first column or row out of range.
          const std::size_t nx = cx + static_cast<std::size_t>(dx);
          const std::size_t ny = cy + static_cast<std::size_t>(dy);
          if (nx >= gw || ny >= gh) continue;
          const std::size_t n = ny * gw + nx;
          if (used[n] != 0 || !(angle_distance(grid[n].angle, phi) <= kTolerance)) continue;
          used[n] = 1;
          region.push_back(static_cast<std::uint32_t>(n));
          // Summing unit vectors gives a mean direction that is correct across the ±π seam, where
          // averaging angles would fail. Each accepted cell moves phi, so the visiting order
          // affects the region.
          sx += std::cos(grid[n].angle);
          sy += std::sin(grid[n].angle);
          phi = std::atan2(sy, sx);
        }
      }
    }
    // The cells of a rejected region stay used, here and at the checks below, so weaker seeds
    // cannot take them up again.
    if (region.size() < min_size) continue;

    // The rectangle of the region: its weighted centre, principal axis and extents.
    float m_sum = 0.0f, mx = 0.0f, my = 0.0f;
    for (const std::uint32_t k : region) {
      const float m = grid[k].magnitude;
      m_sum += m;
      mx += m * static_cast<float>(k % gw);
      my += m * static_cast<float>(k / gw);
    }
    if (!(m_sum > 0.0f)) continue;
    const float ccx = mx / m_sum, ccy = my / m_sum;
    float a_sum = 0.0f, b_sum = 0.0f, c_sum = 0.0f;
    for (const std::uint32_t k : region) {
      const float m = grid[k].magnitude;
      const float ex = static_cast<float>(k % gw) - ccx, ey = static_cast<float>(k / gw) - ccy;
      // Second moments about the centre. Lambda is the smaller eigenvalue of the matrix [a_sum
      // c_sum; c_sum b_sum], and its eigenvector runs along the region.
      a_sum += m * ey * ey;
      b_sum += m * ex * ex;
      c_sum -= m * ex * ey;
    }
    const float lambda =
        (a_sum + b_sum - std::sqrt((a_sum - b_sum) * (a_sum - b_sum) + 4.0f * c_sum * c_sum)) /
        2.0f;
    // The larger diagonal entry selects the form whose arguments do not both vanish. A horizontal
    // row has a_sum = c_sum = lambda = 0, so the second form is used and yields π.
    float theta = std::fabs(a_sum) > std::fabs(b_sum) ? std::atan2(lambda - a_sum, c_sum)
                                                      : std::atan2(c_sum, lambda - b_sum);
    // An axis has no sign, so it is turned to agree with the mean level line; this decides which
    // end becomes the first point.
    if (angle_distance(theta, phi) > std::numbers::pi_v<float> / 2.0f) {
      theta += std::numbers::pi_v<float>;
    }
    const float co = std::cos(theta), si = std::sin(theta);
    float l_min = 0.0f, l_max = 0.0f, t_min = 0.0f, t_max = 0.0f;
    for (const std::uint32_t k : region) {
      const float ex = static_cast<float>(k % gw) - ccx, ey = static_cast<float>(k / gw) - ccy;
      const float l = co * ex + si * ey, t = co * ey - si * ex;
      if (!std::isnan(l)) l_min = std::min(l_min, l), l_max = std::max(l_max, l);
      if (!std::isnan(t)) t_min = std::min(t_min, t), t_max = std::max(t_max, t);
    }
    const std::array<float, 2> p1{ccx + l_min * co, ccy + l_min * si};
    const std::array<float, 2> p2{ccx + l_max * co, ccy + l_max * si};
    const float length = std::hypot(p2[0] - p1[0], p2[1] - p1[1]);
    const float w = std::max(t_max - t_min, 1.0f);
    // The region must fill 70 % of its rectangle, which turns away curved or ragged ones: length
    // 40 and width 3 need 84 cells. Length is tested separately because it runs between cell
    // centres, so a straight row of 15 cells is 14 long.
    if (!(length >= static_cast<float>(min_size)) ||
        !(static_cast<float>(region.size()) >= 0.7f * length * w)) {
      continue;
    }
    // Cell 0 is centred on the corner between pixels 0 and 1, at 1 in pixel edge coordinates,
    // hence the + 1 below. In an image 1024 wide, cell 511 lands at x = 0.
    const float hx = static_cast<float>(width) / 2.0f, hy = static_cast<float>(height) / 2.0f;
    segments.push_back({(p1[0] + 1.0f - hx) / side, (p1[1] + 1.0f - hy) / side,
                        (p2[0] + 1.0f - hx) / side, (p2[1] + 1.0f - hy) / side});
  }
  return segments;
}

}  // namespace trevanoke::engine
