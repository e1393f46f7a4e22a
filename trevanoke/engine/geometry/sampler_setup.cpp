/*
 * Turns a photo and a recipe into what the region sampler needs: a lens model, a vignetting table
 * and a gain map. build_sampler first has build_lens_model pick the correction, its centre, amount
 * and fill scale, and gives nothing when that finds nothing to do. The vignetting model then
 * reuses the lens model's centre and radius unit, so both measure radii alike. The services object
 * carries the Lensfun lookups and an optional hook that rebuilds distortion. The remaining
 * functions work per position: the inverse of the radial map, the gain map lookup and the coverage
 * mask test.
 */
#include "trevanoke/engine/geometry/sampler_setup.h"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "trevanoke/base/text.h"
#include "trevanoke/engine/geometry/auto_ca.h"
#include "trevanoke/engine/geometry/lens_geometry.h"
#include "trevanoke/engine/geometry/render_geometry.h"
#include "trevanoke/model/lens_choice.h"

namespace trevanoke::engine {
namespace {

constexpr std::string_view kAdobeProfilePrefix = "Adobe profile";

bool not_zero(float v) {
  return v != 0.0f;  // a NaN counts as not 0
}

// The radius unit of the lens tables: 6000 × 4000 pixels give about 3606, so a corner lies at
// radius 1 when the lens centre is the middle of the frame.
float half_diagonal(float w, float h) {
  return std::sqrt(w * w + h * h) / 2.0f;
}

// The chosen correction, shared where the photo's record keeps it alive, else owned.
std::shared_ptr<const model::LensCorrection> share_correction(const LensPhoto& photo,
                                                              model::LensCorrectionSource source) {
  // `source` is this function's own copy, so an owned correction can be moved out of it.
  if (source.is_owned()) {
    return std::make_shared<const model::LensCorrection>(
        std::move(std::get<model::LensCorrection>(source.value)));
  }
  const model::LensCorrection* held = source.get();
  if (held == nullptr) return nullptr;
  // The aliasing constructor shares the ownership of `keep_alive` but points at `held`, so nothing
  // is copied. This relies on `held` living inside what `keep_alive` owns; without a `keep_alive`
  // the copy below keeps the result from dangling.
  if (photo.keep_alive) return {photo.keep_alive, held};
  return std::make_shared<const model::LensCorrection>(*held);
}

}  // namespace

LensSetupServices::LensSetupServices(std::shared_ptr<const model::LensfunServices> lensfun,
                                     DistortionRebuild rebuild)
    : lensfun_(lensfun ? std::move(lensfun) : std::make_shared<const NoLensfunServices>()),
      rebuild_(rebuild) {}

std::optional<model::LensCorrection> LensSetupServices::lens_calibration_geometry_value(
    const LensPhoto& photo, const model::LensCorrection& correction) const {
  // Rebuilding applies just to a correction with distortion that equals the photo's own built-in
  // one. The comparison is by value, so a copy of the built-in correction qualifies too.
  if (rebuild_ == nullptr || photo.facts == nullptr || !correction.distortion) return std::nullopt;
  const auto& own = photo.facts->builtin_correction;
  if (!own || !(*own == correction)) return std::nullopt;
  return rebuild_(photo, correction);
}

model::LensfunResolution NoLensfunServices::resolve_lensfun_choice(
    const model::LensfunChoice&, const model::PhotoDetails&) const {
  model::LensfunResolution out;
  out.messages.emplace_back("can't be used: no Lensfun database is installed");
  return out;
}

std::shared_ptr<const model::LensfunDatabase> NoLensfunServices::installed_lensfun_database(
    std::string_view) const {
  return nullptr;
}

std::optional<model::LensfunChoice> NoLensfunServices::lensfun_calibration_for_recipe(
    const model::LensfunLensEntry&, const model::LensfunDatabase&,
    const model::PhotoDetails&) const {
  return std::nullopt;
}

const LensSetupServices& default_lens_setup() {
  // Built once on first use and deliberately not deleted, so the reference stays valid even while
  // other static objects are being destroyed.
  static const LensSetupServices* const setup = new LensSetupServices(nullptr);
  return *setup;
}

std::shared_ptr<const LensSetupServices> make_lens_setup(
    std::shared_ptr<const model::LensfunServices> lensfun,
    LensSetupServices::DistortionRebuild rebuild) {
  return std::make_shared<const LensSetupServices>(std::move(lensfun), rebuild);
}

float lens_correction_frame(const LensPhoto& photo, const model::LensCorrection& correction,
                            float amount, bool own_correction) {
  if (photo.facts == nullptr) return 1.0f;
  const model::PhotoDetails& facts = *photo.facts;
  // A frame given with this photo takes precedence over the one in its facts.
  const std::optional<std::array<float, 4>>& stored =
      photo.correction_frame ? photo.correction_frame : facts.correction_frame;
  const bool camera_frame = !own_correction && correction.name == model::kSonyBuiltinName &&
                            base::equals_ignore_ascii_case(facts.make, "sony") &&
                            stored.has_value();
  const DefaultCropFrame crop = default_crop_frame(
      facts.full_size, facts.crop_size, facts.crop_origin, facts.orientation, photo.size);
  const float w = static_cast<float>(photo.size[0]), h = static_cast<float>(photo.size[1]);
  const auto& [ix, iy, iw, ih] = crop.inset;
  // Corners in pixels: an inset of 0.01, 0.01, 0.98, 0.98 on 6000 × 4000 gives 60, 40 to 5940,
  // 3960.
  FrameRect frame{ix * w, iy * h, (ix + iw) * w, (iy + ih) * h};
  if (camera_frame) {
    const auto& [x0, y0, x1, y1] = *stored;
    // The stored corners are fractions of the default crop, not of the whole photo. With ix 0.1,
    // iw 0.8 and w 1000, x0 0.25 lands at (0.1 + 0.2) × 1000 = 300.
    frame = {(ix + x0 * iw) * w, (iy + y0 * ih) * h, (ix + x1 * iw) * w, (iy + y1 * ih) * h};
  }
  // The mode hangs on the correction's name, matched with its case, so renaming a correction can
  // change its fill scale.
  const bool edge_mode = own_correction || (correction.name.size() >= kAdobeProfilePrefix.size() &&
                                            correction.name.starts_with(kAdobeProfilePrefix));
  return lens_correction_fill_scale(correction, edge_mode, amount, w, h, frame);
}

std::optional<LensModel> build_lens_model(const LensPhoto& photo, const model::Recipe& recipe,
                                          const LensSetupServices& services) {
  if (photo.facts == nullptr) return std::nullopt;
  const model::PhotoDetails& facts = *photo.facts;
  const bool use_measured = photo.measured_ca != nullptr && recipe.lens_ca;
  model::LensCorrectionSource source =
      model::choose_lens_correction_source(recipe, facts, services.lensfun());
  const bool chosen = source.get() != nullptr;
  // A measured correction or a manual vignette needs a lens model even with no correction chosen,
  // since it supplies their centre and radius unit.
  if (!chosen && !use_measured && !not_zero(recipe.effects.lens_vignette)) return std::nullopt;

  LensModel lens;
  bool own_correction = false;
  std::array<float, 2> centre = stored_correction_centre(facts);
  if (chosen) {
    // `picked` refers into `source`, so its centre is copied and the rebuild done before
    // share_correction consumes `source`. A rebuilt correction keeps the centre of the picked one.
    const model::LensCorrection& picked = *source.get();
    centre = {picked.centre_x, picked.centre_y};
    if (auto replacement = services.lens_calibration_geometry_value(photo, picked)) {
      lens.correction = std::make_shared<const model::LensCorrection>(std::move(*replacement));
      own_correction = true;
    } else {
      lens.correction = share_correction(photo, std::move(source));
    }
  } else {
    // The neutral built-in correction: no tables.
    lens.correction = std::make_shared<const model::LensCorrection>();
  }
  if (use_measured) lens.measured = *photo.measured_ca;
  lens.amount = model::lens_correction_amounts(recipe, facts, services.lensfun()).first;
  // The fill depends on the final correction and amount, so it comes after both are set.
  lens.fill = lens_correction_frame(photo, *lens.correction, lens.amount, own_correction);
  const float w = static_cast<float>(photo.size[0]), h = static_cast<float>(photo.size[1]);
  lens.cx = centre[0] * w;
  lens.cy = centre[1] * h;
  lens.radius_unit = half_diagonal(w, h);
  return lens;
}

// Solves forward(o) = rho for the radius by Newton's method, then scales the offset from the
// centre. If the table gives 1.02 throughout and the amount is 0.5, the factor is 1.01, so rho
// 1010 gives o = 1000; the offset is then also divided by the fill.
std::array<float, 2> invert_lens_radial_map(const LensModel& lens, float px, float py) {
  const float ex = px + 0.5f - lens.cx, ey = py + 0.5f - lens.cy;
  const float rho = std::sqrt(ex * ex + ey * ey);
  // At the centre there is no direction to scale and o / rho would divide by zero. The negated
  // test also sends a NaN radius back unchanged.
  if (!(rho >= 1e-6f)) return {px, py};
  const model::RadialTable* table =
      lens.correction && lens.correction->distortion ? &*lens.correction->distortion : nullptr;
  const float half = lens.radius_unit;
  const auto forward = [&](float o) {
    const float m = table != nullptr
                        ? 1.0f + (model::radial_table_value(*table, o / half) - 1.0f) * lens.amount
                        : 1.0f;
    return o * m;
  };
  float o = rho;
  const float h = 0.001f * half;
  for (int i = 0; i < 8; ++i) {
    // The table has no closed derivative, so the slope is a central difference over a thousandth
    // of the radius unit to each side. A nearly flat or NaN slope ends the search with the radius
    // reached so far.
    const float derivative = (forward(o + h) - forward(o - h)) / (2.0f * h);
    if (!(std::fabs(derivative) >= 1e-6f)) break;
    const float step = (forward(o) - rho) / derivative;
    o = std::max(o - step, 0.0f);
    if (std::fabs(step) < 1e-4f) break;
  }
  const float s = o / rho / lens.fill;
  return {lens.cx + ex * s - 0.5f, lens.cy + ey * s - 0.5f};
}

namespace {

// The 64-knot radial gain table of a manual lens vignette `a`, with the chosen correction's own
// vignetting (raised to its amount) multiplied in.
model::RadialTable manual_vignette_table(const LensPhoto& photo, const model::Recipe& recipe,
                                         const LensModel& lens, float vignetting_amount) {
  const model::PhotoDetails& facts = *photo.facts;
  const float w = static_cast<float>(photo.size[0]), h = static_cast<float>(photo.size[1]);
  float reach = 1.1f;
  if (photo.size[0] != 0 && photo.size[1] != 0) {
    const float cx = lens.cx / w, cy = lens.cy / h;
    // The distance to the farthest corner in radius units, plus a tenth, so that the table covers
    // the whole photo. A central lens gives 1.1; a centre at 0.6, 0.5 of a square photo gives
    // about 1.22.
    const float fx = std::max(cx, 1.0f - cx) * w, fy = std::max(cy, 1.0f - cy) * h;
    reach = 1.1f * std::sqrt(fx * fx + fy * fy) / half_diagonal(w, h);
  }
  // The default crop's size in developed pixels; a side without a usable crop is whole.
  const auto cropped = [](float side, std::uint32_t crop, std::uint32_t raw) {
    // The crop is counted in raw pixels and is rescaled to the developed side: 5800 of 6000 on a
    // side of 3000 gives 2900.
    return crop != 0 && raw != 0 && crop <= raw
               ? side * static_cast<float>(crop) / static_cast<float>(raw)
               : side;
  };
  const float crop_half = half_diagonal(cropped(w, facts.crop_size[0], facts.full_size[0]),
                                        cropped(h, facts.crop_size[1], facts.full_size[1]));
  // Converts radii so that 1 falls on the default crop's corner, which ties the manual vignette's
  // shape to the crop rather than to the full frame.
  const float to_crop = crop_half > 0.0f ? half_diagonal(w, h) / crop_half : 1.0f;

  const float mid = std::clamp(recipe.effects.lens_vignette_midpoint, 0.0f, 1.0f) * 100.0f;
  // A higher midpoint raises the power and moves the effect outwards. Midpoint 0.5 gives power
  // 5.96, strength 2.272 × a and soft 0.7142; at the crop's corner with a = -0.5 the gain is
  // exp(-1.136 / 1.7142), about 0.52.
  const float power = 0.077f * mid + 2.11f;
  // A NaN strength would darken nothing and blacken everything; it counts as none.
  const float a = std::isnan(recipe.effects.lens_vignette)
                      ? 0.0f
                      : std::clamp(recipe.effects.lens_vignette, -1.0f, 1.0f);
  const float strength = (0.001321f * mid + 2.206f) * a;
  const float soft = 0.001916f * mid + 0.6184f;
  const model::RadialTable* own =
      lens.correction->vignetting ? &*lens.correction->vignetting : nullptr;
  model::RadialTable table;
  table.radii.reserve(64);
  table.values.reserve(64);
  for (int k = 0; k < 64; ++k) {
    // The square root spaces the knots evenly in squared radius, so they crowd towards the edge
    // where the gain changes fastest: knot 16 is already at half of the reach.
    const float r = std::sqrt(static_cast<float>(k) / 63.0f) * reach;
    const float q = std::max(r * to_crop, 0.0f);
    const float s = std::pow(q, power);
    const float v =
        own != nullptr ? std::pow(model::radial_table_value(*own, r), vignetting_amount) : 1.0f;
    table.radii.push_back(r);
    // The fraction levels off at 1 / soft, which bounds the gain however large the radius gets.
    // Negative strengths darken and positive ones brighten.
    table.values.push_back(std::exp(strength * s / (s * soft + 1.0f)) * v);
  }
  return table;
}

}  // namespace

std::optional<Sampler> build_sampler(const LensPhoto& photo, const model::Recipe& recipe,
                                     const LensSetupServices& services) {
  std::optional<LensModel> lens = build_lens_model(photo, recipe, services);
  if (!lens) return std::nullopt;
  const model::PhotoDetails& facts = *photo.facts;
  const float amounts = model::lens_correction_amounts(recipe, facts, services.lensfun()).second;
  Sampler sampler;
  const float w = static_cast<float>(photo.size[0]), h = static_cast<float>(photo.size[1]);
  if (not_zero(recipe.effects.lens_vignette)) {
    // The amount is 1 because the table already has the correction's vignetting raised to its
    // amount; passing `amounts` here would apply it twice.
    sampler.vignetting = VignettingModel{manual_vignette_table(photo, recipe, *lens, amounts),
                                         lens->cx, lens->cy, lens->radius_unit, 1.0f};
  } else if (lens->correction->vignetting) {
    sampler.vignetting = VignettingModel{*lens->correction->vignetting, lens->cx, lens->cy,
                                         lens->radius_unit, amounts};
  }
  // The source is chosen again because build_lens_model used up its own. The gain map thus comes
  // from the chosen correction even when a rebuilt one took its place in the lens model.
  const model::LensCorrectionSource source =
      model::choose_lens_correction_source(recipe, facts, services.lensfun());
  if (const model::LensCorrection* chosen = source.get(); chosen != nullptr && chosen->gain_map) {
    sampler.gain_map = GainMapModel{*chosen->gain_map, w, h, amounts, chosen->gain_map->after_warp};
  }
  // Moved last, as the vignetting models above still read from `lens`.
  sampler.lens = std::move(*lens);
  return sampler;
}

// ---- sampling services

Vec3 gain_map_value(const model::GainMapGrid& map, float v, float h) {
  // The area is half open: its top and left edges belong to it, its bottom and right edges do not.
  // Outside it, or at a NaN position, the gain is 1.
  if (!(map.top <= v && v < map.bottom && map.left <= h && h < map.right)) return {1, 1, 1};
  if (map.points_v == 0 || map.points_h == 0 || map.planes == 0 ||
      map.gains.size() < map.points_v * map.points_h * map.planes) {
    return {1, 1, 1};  // a grid that never passed validation
  }
  const auto cell = [](float pos, float origin, float spacing, std::uint64_t points) {
    // Finds the two neighbouring grid points and the fraction between them: origin 0, spacing 0.25
    // and 5 points put 0.6 at g = 2.4, so points 2 and 3 with fraction 0.4. The last point is
    // reached as points 3 and 4 with fraction 1, which keeps i1 within the grid.
    float g = (pos - origin) / spacing;
    if (!(g >= 0.0f)) g = 0.0f;
    const float last = static_cast<float>(points - 1);
    if (g > last) g = last;
    std::uint64_t i0 = static_cast<std::uint64_t>(std::floor(g));
    if (points < 2) {
      i0 = 0;
    } else {
      i0 = std::min<std::uint64_t>(i0, points - 2);
    }
    const std::uint64_t i1 = std::min<std::uint64_t>(i0 + 1, points - 1);
    return std::tuple{i0, i1, g - static_cast<float>(i0)};
  };
  const auto [i0, i1, fv] = cell(v, map.origin_v, map.spacing_v, map.points_v);
  const auto [j0, j1, fh] = cell(h, map.origin_h, map.spacing_h, map.points_h);
  const std::uint64_t planes = map.planes;
  // Maps red, green and blue to planes: one plane serves all three, two give 0, 1, 1, and three or
  // more give 0, 1, 2.
  const std::array<std::uint64_t, 3> plane{0, planes != 1 ? 1u : 0u,
                                           std::min<std::uint64_t>(planes - 1, 2)};
  Vec3 out;
  for (int c = 0; c < 3; ++c) {
    const auto g = [&](std::uint64_t i, std::uint64_t j) {
      // Gains are stored row by row along v, with the planes of each point side by side.
      return map.gains[planes * (i * map.points_h + j) + plane[c]];
    };
    const float a = g(i0, j0) + (g(i0, j1) - g(i0, j0)) * fh;
    const float b = g(i1, j0) + (g(i1, j1) - g(i1, j0)) * fh;
    out[c] = a + (b - a) * fv;
  }
  return out;
}

bool camera_pixel_excluded(const CoverageMask& mask, float x, float y, float width, float height) {
  if (mask.width == 0 || mask.height == 0) return false;  // no cells: nothing marked empty
  const auto index = [](float pos, float size, std::uint32_t cells) {
    // Takes the cell under the pixel's centre: x = 1234 in a width of 6000 with 600 cells gives
    // cell 123. Positions outside the frame fall to the nearest edge cell.
    float f = std::floor((pos + 0.5f) / std::max(size, 1.0f) * static_cast<float>(cells));
    if (!(f >= 0.0f)) f = 0.0f;  // NaN counts as 0
    // The float is capped before the cast, because converting a value beyond the integer's range
    // is undefined.
    return std::min(static_cast<std::uint64_t>(std::min(f, 4294967295.0f)),
                    static_cast<std::uint64_t>(cells - 1));
  };
  const std::uint64_t at = index(y, height, mask.height) * mask.width + index(x, width, mask.width);
  // A mask with fewer cells than its size promises excludes nothing past its end.
  if (at >= mask.cells.size()) return false;
  return mask.cells[at] < 128;
}

}  // namespace trevanoke::engine
