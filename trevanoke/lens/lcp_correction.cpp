/*
 * Builds a photo's lens correction from a profile file in three steps: choose the entries that
 * fit, interpolate their coefficients to the shot's settings, and sample the resulting polynomials
 * into radial tables. Interpolation nests by focal length, then inverse focus distance, then
 * aperture, and an Extract callback lets the same stages serve the centre, distortion, vignetting
 * and colour models. Coefficients are converted to the photo's radius scale inside the callback,
 * before blending, so entries with different focal lengths become comparable. The separate
 * geometry path skips the profile and only lengthens the distortion table of the photo's own
 * correction.
 */
#include "trevanoke/lens/lcp_correction.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

#include <fmt/format.h>

#include "trevanoke/lens/lcp_matching.h"
#include "trevanoke/lens/radial_tables.h"

namespace trevanoke::lens {
namespace {

using Coefficients = std::vector<float>;
// An entry's coefficients of one model, converted; none when the entry lacks the model.
using Extract = std::function<std::optional<Coefficients>(const LcpEntry&)>;

float focal_key(const LcpEntry& e) {
  return e.focal_length;
}
// Interpolation runs over the reciprocal distance, so infinity is the finite key 0. A missing,
// non-positive or infinite distance gets that key too and is grouped with infinity.
float distance_key(const LcpEntry& e) {
  return e.focus_distance && *e.focus_distance > 0.0f && std::isfinite(*e.focus_distance)
             ? 1.0f / *e.focus_distance
             : 0.0f;
}
float aperture_key(const LcpEntry& e) {
  return e.aperture.value_or(0.0f);
}

// Gives the largest key not above t and the smallest not below it; `keys` must not be empty. Keys
// 24, 35, 70 with t = 50 give 35 and 70. An exact hit gives the same key twice, and a t outside
// the range gives the nearest end twice, so nothing is extrapolated.
std::pair<float, float> bracket(std::vector<float> keys, float t) {
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  float lower = keys.front(), upper = keys.back();
  for (float k : keys) {
    if (k <= t) lower = k;
  }
  for (auto it = keys.rbegin(); it != keys.rend(); ++it) {
    if (*it >= t) upper = *it;
  }
  if (keys.front() > t) lower = keys.front();
  if (keys.back() < t) upper = keys.back();
  return {lower, upper};
}

// Both sides must exist and have the same number of coefficients; otherwise the whole stage has no
// result.
std::optional<Coefficients> blend(const std::optional<Coefficients>& a,
                                  const std::optional<Coefficients>& b, float w) {
  if (!a || !b || a->size() != b->size()) return std::nullopt;
  Coefficients out(a->size());
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = (*a)[i] + w * ((*b)[i] - (*a)[i]);
  return out;
}

// Equal bounds give 0, which avoids dividing by zero and makes blend return its first side. Bounds
// 35 and 70 with t = 50 give 15 / 35, about 0.43.
float weight(float lower, float upper, float t) {
  return lower < upper ? (t - lower) / (upper - lower) : 0.0f;
}

// The shot's settings in the units of the entry keys. An inverse distance of 0 stands for infinity
// or an unknown distance; without an aperture, the aperture stage doesn't interpolate.
struct Targets {
  float focal = 0.0f;
  float inverse_distance = 0.0f;
  std::optional<float> aperture;
};

// Innermost stage: `entries` share a focal length and a distance key and must not be empty. When
// the model doesn't depend on aperture, or the photo or all the entries lack one, the first entry
// in file order is used.
std::optional<Coefficients> aperture_stage(const std::vector<const LcpEntry*>& entries,
                                           const Extract& extract, bool uses_aperture,
                                           const Targets& t) {
  const bool any_aperture = std::any_of(entries.begin(), entries.end(),
                                        [](const LcpEntry* e) { return e->aperture.has_value(); });
  if (uses_aperture && t.aperture && any_aperture) {
    std::vector<const LcpEntry*> sorted = entries;
    std::stable_sort(sorted.begin(), sorted.end(), [](const LcpEntry* a, const LcpEntry* b) {
      return aperture_key(*a) < aperture_key(*b);
    });
    const LcpEntry* lower = sorted.front();
    const LcpEntry* upper = sorted.back();
    for (const LcpEntry* e : sorted) {
      if (aperture_key(*e) <= *t.aperture) lower = e;
    }
    // Running backwards leaves `upper` at the first entry not below the target, as the loop above
    // leaves `lower` at the last one not above it.
    for (auto it = sorted.rbegin(); it != sorted.rend(); ++it) {
      if (aperture_key(**it) >= *t.aperture) upper = *it;
    }
    // A bracketing entry without an aperture is placed at the target itself, so it is taken whole.
    // With target 5 between an entry without a value and one at 8, the weight is (5 - 5) / 3 = 0
    // and the first is used.
    const float lp = lower->aperture.value_or(*t.aperture);
    const float up = upper->aperture.value_or(*t.aperture);
    return blend(extract(*lower), extract(*upper), weight(lp, up, *t.aperture));
  }
  return extract(*entries.front());
}

std::optional<Coefficients> distance_stage(const std::vector<const LcpEntry*>& entries,
                                           const Extract& extract, bool uses_aperture,
                                           const Targets& t) {
  std::vector<float> keys;
  for (const LcpEntry* e : entries) keys.push_back(distance_key(*e));
  const auto [lower, upper] = bracket(keys, t.inverse_distance);
  auto at = [&](float key) {
    std::vector<const LcpEntry*> same;
    for (const LcpEntry* e : entries) {
      // The keys were computed from these same entries, so exact float equality is enough to
      // regroup them.
      if (distance_key(*e) == key) same.push_back(e);
    }
    return aperture_stage(same, extract, uses_aperture, t);
  };
  // With the photo at 4 m between entries at infinity and 1 m, the keys are 0 and 1 and the target
  // is 0.25, so the 1 m entry gets a quarter of the weight.
  return blend(at(lower), at(upper), weight(lower, upper, t.inverse_distance));
}

// The three-stage interpolation over the entries that carry the model.
std::optional<Coefficients> interpolate(const std::vector<const LcpEntry*>& kept,
                                        const Extract& extract, bool uses_aperture,
                                        const Targets& t) {
  // Entries without the model are left out before bracketing. Otherwise a focal length that lacks
  // it could become one end of the bracket and blend would return nothing, though entries further
  // out have it.
  std::vector<const LcpEntry*> set;
  for (const LcpEntry* e : kept) {
    if (extract(*e)) set.push_back(e);
  }
  if (set.empty()) return std::nullopt;
  std::vector<float> keys;
  for (const LcpEntry* e : set) keys.push_back(focal_key(*e));
  const auto [lower, upper] = bracket(keys, t.focal);
  auto at = [&](float key) {
    std::vector<const LcpEntry*> same;
    for (const LcpEntry* e : set) {
      if (focal_key(*e) == key) same.push_back(e);
    }
    return distance_stage(same, extract, uses_aperture, t);
  };
  return blend(at(lower), at(upper), weight(lower, upper, t.focal));
}

// Coefficients in the photo's half-diagonal radius: p1 s, p2 s², p3 s³ with s = m².
Coefficients convert(const LcpRadialModel& m, const LcpEntry& e, const model::PhotoDetails& photo,
                     float half_diagonal, float max_side) {
  // n is the focal length as a multiple of the frame's longer side. Without a stored value it is
  // derived: 50 mm with sensor factor 1.5 gives 75 / 36, about 2.08.
  float n = m.focal_length_x ? *m.focal_length_x : e.sensor_factor * e.focal_length / 36.0f;
  if (photo.focal_length > 0.0f && photo.focal_length_35mm > 0.0f) {
    const float d = (photo.focal_length_35mm / photo.focal_length) / e.sensor_factor;
    // Rescales n only when the photo's own crop factor differs from the entry's by more than about
    // 10 percent either way. A 50 mm shot with a 75 mm equivalent against factor 1 gives d = 1.5,
    // whose logarithm 0.41 passes the threshold.
    if (std::fabs(std::log(d)) > 0.0953102f) n *= d;
  }
  // mm turns a radius in half-diagonals into the profile's radius. For an uncropped 6000 x 4000
  // photo with n = 1 it is 3605.6 / 6000, about 0.6. The floor on n keeps the divisor above zero.
  const float mm = half_diagonal / (std::max(n, 0.001f) * max_side);
  const float s = mm * mm;
  return {m.params[0] * s, m.params[1] * s * s, m.params[2] * s * s * s};
}

// Reads the first three coefficients only; the chromatic models carry a fourth, which their caller
// applies itself.
float poly(const Coefficients& p, float r) {
  const float r2 = r * r;
  return 1.0f + p[0] * r2 + p[1] * r2 * r2 + p[2] * r2 * r2 * r2;
}

// Takes 33 evenly spaced samples from the centre to max_radius. With `extend`, up to 16 more
// follow at the same spacing, to 1.5 times that radius.
model::RadialTable sample(const std::function<float(float)>& f, float max_radius, bool extend) {
  model::RadialTable t;
  for (int i = 0; i <= 32; ++i) {
    const float r = i == 32 ? max_radius : static_cast<float>(i) * 0.03125f * max_radius;
    t.radii.push_back(r);
    t.values.push_back(f(r));
  }
  if (extend) {
    for (int j = 33; j <= 48; ++j) {
      const float r = static_cast<float>(j) * 0.03125f * max_radius;
      const float v = f(r);
      // Stops at the first value outside 0.2 to 5, since a polynomial can run away beyond the
      // corner. The negated test also stops on NaN.
      if (!(v >= 0.2f && v <= 5.0f)) break;
      t.radii.push_back(r);
      t.values.push_back(v);
    }
  }
  return t;
}

}  // namespace

std::optional<model::LensCorrection> build_lcp_correction(const LensProfileFile& file,
                                                          bool matches_photo,
                                                          const model::PhotoDetails& photo) {
  // The vectors below hold pointers into this list, so the shared pointer has to live until the
  // function returns.
  const std::shared_ptr<const std::vector<LcpEntry>> entries = file.load_entries();
  if (!entries) return std::nullopt;
  const model::LensCorrection* builtin = used_builtin_correction(photo);
  const bool builtin_distortion = builtin && builtin->distortion.has_value();
  std::vector<const LcpEntry*> eligible;
  for (const LcpEntry& e : *entries) {
    // Colour models count only as a pair. An entry with no model of its own still qualifies if it
    // defers to a built-in distortion table that the photo has.
    const bool models =
        e.distortion || e.vignette || (e.chromatic_red_green && e.chromatic_blue_green);
    if (!models && !(e.prefer_metadata_distortion && builtin_distortion)) continue;
    if (matches_photo && !lcp_lens_matches(lcp_identity(e), photo)) continue;
    eligible.push_back(&e);
  }
  if (eligible.empty()) return std::nullopt;
  std::vector<const LcpEntry*> kept;
  std::optional<std::uint8_t> best;
  for (const LcpEntry* e : eligible) {
    const LcpMakeRank r = lcp_make_rank(lcp_identity(*e), photo);
    if (r.usable) best = best ? std::min(*best, r.rank) : r.rank;
  }
  // Only entries of the lowest usable make rank stay. If none is usable, a file that was not
  // matched to the photo keeps all its eligible entries, while a matched file gives no correction.
  if (best) {
    for (const LcpEntry* e : eligible) {
      const LcpMakeRank r = lcp_make_rank(lcp_identity(*e), photo);
      if (r.usable && r.rank == *best) kept.push_back(e);
    }
  } else if (!matches_photo) {
    kept = eligible;
  } else {
    return std::nullopt;
  }
  // Entries for raw and for rendered images are not mixed: one raw entry is enough to drop the
  // others. `kept` can't become empty here.
  if (std::any_of(kept.begin(), kept.end(), [](const LcpEntry* e) { return e->raw; })) {
    std::erase_if(kept, [](const LcpEntry* e) { return !e->raw; });
  }

  Targets t;
  t.focal = photo.focal_length > 0.0f ? photo.focal_length : kept.front()->focal_length;
  t.inverse_distance = photo.focus_distance > 0.0f && std::isfinite(photo.focus_distance)
                           ? 1.0f / photo.focus_distance
                           : 0.0f;
  if (photo.f_number > 0.0f) t.aperture = 2.0f * std::log2(photo.f_number);
  const auto [fw, fh] = photo.full_size;
  const auto [cw, ch] = photo.crop_size;
  // Profile coordinates refer to the crop when there is one, while the correction uses the full
  // image. That is why max_side comes from the crop and half_diagonal from the full size.
  const bool has_crop = cw != 0 && ch != 0;
  const float frame_w = static_cast<float>(has_crop ? cw : fw);
  const float frame_h = static_cast<float>(has_crop ? ch : fh);
  const float origin_x = has_crop ? static_cast<float>(photo.crop_origin[0]) : 0.0f;
  const float origin_y = has_crop ? static_cast<float>(photo.crop_origin[1]) : 0.0f;
  const float max_side = std::max(frame_w, frame_h);
  const float full_w = static_cast<float>(fw), full_h = static_cast<float>(fh);
  const float half_diagonal = std::hypot(full_w, full_h) / 2.0f;

  model::LensCorrection corr;
  // The first kept entry decides for the whole file. Built-in distortion brings its own centre
  // along, because its radii are measured from that point.
  const bool from_builtin = builtin_distortion && kept.front()->prefer_metadata_distortion;
  if (from_builtin) {
    corr.centre_x = builtin->centre_x;
    corr.centre_y = builtin->centre_y;
  } else {
    const Extract centre = [](const LcpEntry& e) -> std::optional<Coefficients> {
      if (!e.image_center) return std::nullopt;
      return Coefficients{(*e.image_center)[0], (*e.image_center)[1]};
    };
    if (const std::optional<Coefficients> c = interpolate(kept, centre, false, t)) {
      // Maps a fraction of the crop to a fraction of the full image: origin 100, crop width 6000
      // and centre 0.5 in a width of 6200 give 3100 / 6200 = 0.5.
      corr.centre_x = (origin_x + (*c)[0] * frame_w) / full_w;
      corr.centre_y = (origin_y + (*c)[1] * frame_h) / full_h;
    } else {
      corr.centre_x = corr.centre_y = 0.5f;
    }
  }
  const float cx = corr.centre_x, cy = corr.centre_y;
  // Distance from the centre to the farthest corner in half-diagonals: 1 for a centre in the
  // middle, more for one off it. The tables must reach this far to cover the image.
  const float max_radius = fw != 0 && fh != 0 ? std::hypot(std::max(cx, 1.0f - cx) * full_w,
                                                           std::max(cy, 1.0f - cy) * full_h) /
                                                    half_diagonal
                                              : 1.0f;

  auto radial = [&](auto member) -> Extract {
    // `member` is captured by value because the parameter is gone once radial returns; the
    // references are to variables of the enclosing function, which outlive the callback.
    return [&, member](const LcpEntry& e) -> std::optional<Coefficients> {
      const std::optional<LcpRadialModel>& m = e.*member;
      if (!m) return std::nullopt;
      return convert(*m, e, photo, half_diagonal, max_side);
    };
  };
  if (from_builtin) {
    corr.distortion = extend_radial_table(*builtin->distortion, 1.5f * max_radius);
  } else if (auto p = interpolate(kept, radial(&LcpEntry::distortion), false, t)) {
    corr.distortion = sample([&](float r) { return poly(*p, r); }, max_radius, true);
  }
  if (auto p = interpolate(kept, radial(&LcpEntry::vignette), true, t)) {
    // The polynomial describes the falloff, so its reciprocal is the gain. The floor of 0.2 limits
    // that gain to 5 and prevents division by zero.
    corr.vignetting =
        sample([&](float r) { return 1.0f / std::max(poly(*p, r), 0.2f); }, max_radius, false);
  }
  auto chromatic = [&](auto member) -> std::optional<model::RadialTable> {
    const Extract extract = [&, member](const LcpEntry& e) -> std::optional<Coefficients> {
      const std::optional<LcpChromaticModel>& m = e.*member;
      if (!m) return std::nullopt;
      Coefficients c = convert(m->radial, e, photo, half_diagonal, max_side);
      // Appending the scale makes it interpolate together with the coefficients; it comes back
      // below as (*p)[3].
      c.push_back(m->scale_factor);
      return c;
    };
    const std::optional<Coefficients> p = interpolate(kept, extract, false, t);
    if (!p) return std::nullopt;
    return sample([&](float r) { return (*p)[3] * poly(*p, r); }, max_radius, true);
  };
  std::optional<model::RadialTable> red = chromatic(&LcpEntry::chromatic_red_green);
  std::optional<model::RadialTable> blue = chromatic(&LcpEntry::chromatic_blue_green);
  if (red && blue) {
    corr.ca_red = std::move(red);
    corr.ca_blue = std::move(blue);
  }
  // One table that breaks the rules drops only that table: the others still correct the photo.
  auto keep_if_valid = [](std::optional<model::RadialTable>& table) {
    if (table && !model::radial_table_is_valid(*table)) table.reset();
  };
  keep_if_valid(corr.distortion);
  keep_if_valid(corr.vignetting);
  // The colour tables stand or fall together: one invalid table removes both.
  if (corr.ca_red && corr.ca_blue &&
      !(model::radial_table_is_valid(*corr.ca_red) &&
        model::radial_table_is_valid(*corr.ca_blue))) {
    corr.ca_red.reset();
    corr.ca_blue.reset();
  }
  if (!corr.vignetting && !corr.distortion && !corr.has_chromatic_aberration()) return std::nullopt;
  corr.name = fmt::format("Adobe profile: {}", kept.front()->name);
  corr.enabled = false;
  corr.vignetting_in_list3 = false;
  corr.ca_at_distorted_radius = false;
  if (!model::validate_file_optics(corr)) return std::nullopt;
  return corr;
}

// Equality with the second slot is what identifies `chosen` as the photo's own correction. The
// result is a copy, so the photo's table keeps its length.
std::optional<model::LensCorrection> geometry_lens_correction(const model::PhotoDetails& photo,
                                                              const model::LensCorrection& chosen) {
  const std::optional<model::LensCorrection>& second = photo.builtin_correction;
  const std::optional<model::LensCorrection>& first = photo.builtin_profile;
  if (!second || !(*second == chosen)) return std::nullopt;
  if ((first && first->distortion) || !second->distortion) return std::nullopt;
  const auto [w, h] = photo.full_size;
  float target = 1.5f;
  if (w != 0 && h != 0) {
    const float fw = static_cast<float>(w), fh = static_cast<float>(h);
    const float cx = second->centre_x, cy = second->centre_y;
    // A 6000 x 4000 photo with its centre at 0.6, 0.5 has its farthest corner at 4118 / 3606 =
    // 1.14 half-diagonals, so the target is about 1.71. Without a size, the 1.5 of a centred lens
    // is used.
    target = std::hypot(std::max(cx, 1.0f - cx) * fw, std::max(cy, 1.0f - cy) * fh) /
             (std::hypot(fw, fh) * 0.5f) * 1.5f;
  }
  model::LensCorrection out = *second;
  out.distortion = extend_radial_table(*second->distortion, target);
  return out;
}

}  // namespace trevanoke::lens
