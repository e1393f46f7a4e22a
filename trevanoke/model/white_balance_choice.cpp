/*
 * Fits a recipe's temperature and tint to its red, green and blue multipliers and back, and builds
 * the starting recipe of a raw photo. Both directions ask the camera profile first and fall back
 * to the kelvin model when there is no profile or it gives no answer. The multipliers are relative
 * to the as-shot white, so as-shot is [1, 1, 1]. select_profile_for_recipe ties the parts
 * together: default recipe, then profile, then the as-shot temperature read through that profile.
 */
#include "trevanoke/model/white_balance_choice.h"

#include <algorithm>
#include <cmath>

#include "trevanoke/model/param_helpers.h"
#include "trevanoke/model/white_balance_math.h"

namespace trevanoke::model {
namespace {

constexpr std::array<float, 3> kNeutral{1.0f, 1.0f, 1.0f};

// The recipe's profile, else the photo's camera matrix profile; may be empty.
ProfileHandle white_balance_profile(const Recipe& r, const PhotoDetails& photo,
                                    const ProfileServices& profiles) {
  if (r.profile) return r.profile;
  return profiles.camera_matrix_profile(photo);
}

// NaN is tested first because std::clamp would hand it back unchanged. The range is wider than the
// 2000..15000 of kelvin_multipliers, so in the kelvin model 20000 gives the same multipliers as
// 15000.
float clamp_temperature(float t) {
  return std::isnan(t) ? 6500.0f : std::clamp(t, 2000.0f, 50000.0f);
}
float clamp_tint(float t) {
  return std::isnan(t) ? 0.0f : std::clamp(t, -150.0f, 150.0f);
}

// Green is the reference: red and blue are the as-shot response ratio divided by the ratio at the
// wanted temperature. At the as-shot temperature both ratios agree, so tint 0 gives [1, 1, 1].
std::array<float, 3> kelvin_model(float temperature, float tint, const PhotoDetails& photo) {
  const Vec3 k = kelvin_multipliers(temperature, photo.color);
  const Vec3 a = kelvin_multipliers(as_shot_temperature(photo.color).first, photo.color);
  const float red = std::clamp((a[0] / a[1]) / std::max(k[0] / k[1], 0.001f), 0.01f, 100.0f);
  const float blue = std::clamp((a[2] / a[1]) / std::max(k[2] / k[1], 0.001f), 0.01f, 100.0f);
  // Tint moves red and blue together: tint 100 gives g = 0.5 and doubles both, tint -100 halves
  // both.
  const float g = std::exp2(tint / -100.0f);
  std::array<float, 3> wb{red / g, 1.0f, blue / g};
  // Camera data that gives no response (0 / 0) leaves the channel neutral instead of NaN.
  for (float& v : wb) {
    if (std::isnan(v)) v = 1.0f;
  }
  return wb;
}

float floor_multiplier(float v) {
  return std::max(v, 0.000001f);
}

}  // namespace

void set_as_shot_white_balance(Recipe& r, const PhotoDetails& photo,
                               const ProfileServices& profiles) {
  // A rendered photo has no camera white to measure, so its relative values go to zero and
  // temperature and tint stay as they were.
  if (photo.rendered) {
    r.incremental_temperature = 0.0f;
    r.incremental_tint = 0.0f;
  } else {
    std::optional<std::pair<float, float>> white;
    if (ProfileHandle profile = white_balance_profile(r, photo, profiles)) {
      white = profiles.neutral_to_white_xy(*profile, photo);
    }
    if (!white) white = std::make_pair(as_shot_temperature(photo.color).first, 0.0f);
    r.temperature = clamp_temperature(white->first);
    r.tint = clamp_tint(white->second);
  }
  r.wb = kNeutral;
  r.auto_white_balance.reset();
}

void resolve_white_balance_multipliers(Recipe& r, const PhotoDetails& photo,
                                       const ProfileServices& profiles) {
  if (photo.rendered || photo.fixed_white_balance) {
    r.wb = kNeutral;
    return;
  }
  if (ProfileHandle profile = white_balance_profile(r, photo, profiles)) {
    // A profile that returns no multipliers is no error; control falls through to the kelvin
    // model.
    if (auto wb = profiles.white_balance_from_temperature(*profile, r.temperature, r.tint, photo)) {
      r.wb = *wb;
      return;
    }
  }
  r.wb = kelvin_model(r.temperature, r.tint, photo);
}

void temperature_from_multipliers_by_search(Recipe& r, const PhotoDetails& photo,
                                            const ProfileServices& profiles) {
  const std::array<float, 3> wb = r.wb;
  // The logarithm of red over blue is what the search matches. Tint scales both channels alike in
  // the kelvin model, so it drops out of this ratio and can be found afterwards.
  const double target =
      std::log(static_cast<double>(floor_multiplier(wb[0])) / floor_multiplier(wb[2]));
  // Works on a copy, so r keeps its wb until the fit is judged. It goes through
  // resolve_white_balance_multipliers, so the search inverts whichever model is in use, profile or
  // kelvin.
  auto probe = [&](float temperature, float tint) {
    Recipe copy = r;
    copy.temperature = temperature;
    copy.tint = tint;
    resolve_white_balance_multipliers(copy, photo, profiles);
    return copy.wb;
  };
  auto ratio = [&](double temperature) {
    const auto p = probe(static_cast<float>(temperature), 0.0f);
    return std::log(static_cast<double>(floor_multiplier(p[0])) / floor_multiplier(p[2]));
  };
  // Whether the ratio falls as temperature rises. The bisection needs the direction, and comparing
  // the two ends lets it work either way round.
  const bool d = ratio(2000.0) >= ratio(15000.0);
  double lo = 2000.0;
  double hi = 15000.0;
  for (int round = 0; round < 40; ++round) {
    // The geometric mean halves the range in proportion, not in kelvin: the first midpoint of 2000
    // and 15000 is about 5477, not 8500.
    const double m = std::sqrt(lo * hi);
    if ((ratio(m) < target) != d) {
      lo = m;
    } else {
      hi = m;
    }
  }
  const auto t = static_cast<float>(std::sqrt(lo * hi));
  const auto p = probe(t, 0.0f);
  const double rb =
      std::max(static_cast<double>(floor_multiplier(wb[0])) * floor_multiplier(wb[2]), 1e-12);
  const double pb =
      std::max(static_cast<double>(floor_multiplier(p[0])) * floor_multiplier(p[2]), 1e-12);
  // Inverts the tint step of kelvin_model: red times blue grows by 2^(tint / 50), so a product
  // four times the probe's gives 50 * 2 = tint 100.
  const auto tint = static_cast<float>(50.0 * std::log2(rb / pb));
  r.temperature = clamp_temperature(t);
  r.tint = clamp_tint(tint);
  const auto fitted = probe(r.temperature, r.tint);
  for (std::size_t c = 0; c < 3; ++c) {
    // The given multipliers are kept when the pair reproduces them within 0.1 %, which avoids
    // rounding drift. Otherwise one channel off, say 2.003 for 2.000, replaces all three with the
    // fitted ones.
    if (std::fabs(fitted[c] / floor_multiplier(wb[c]) - 1.0f) > 0.001f) {
      r.wb = fitted;
      return;
    }
  }
}

void temperature_from_multipliers(Recipe& r, const PhotoDetails& photo,
                                  const ProfileServices& profiles) {
  if (photo.rendered || photo.fixed_white_balance) {
    r.wb = kNeutral;
    return;
  }
  if (ProfileHandle profile = white_balance_profile(r, photo, profiles)) {
    PhotoDetails shifted = photo;
    // Scaling the as-shot values by wb turns the question into "what is the as-shot white of this
    // photo", which the profile can answer directly.
    for (std::size_t c = 0; c < 3; ++c) shifted.color.as_shot[c] *= r.wb[c];
    if (auto white = profiles.neutral_to_white_xy(*profile, shifted)) {
      r.temperature = clamp_temperature(white->first);
      r.tint = clamp_tint(white->second);
      // A NaN from the profile also differs from its clamped value, so wb is recomputed then too.
      if (r.temperature != white->first || r.tint != white->second) {
        resolve_white_balance_multipliers(r, photo, profiles);
      }
      return;
    }
  }
  temperature_from_multipliers_by_search(r, photo, profiles);
}

Recipe raw_default_recipe(const PhotoDetails& photo, const ProfileServices& profiles) {
  Recipe r = default_recipe();
  if (photo.dcp_data) {
    if (auto profile = profiles.camera_profile_from_dcp(photo); profile.has_value() && *profile) {
      r.profile = *profile;
    }
  }
  r.lens_builtin = !photo.builtin_correction || photo.builtin_correction->stored_in_file;
  r.temperature = as_shot_temperature(photo.color).first;
  r.tint = 0.0f;
  if (photo.default_crop) {
    // Turns a point in 0..1 coordinates by the photo's orientation code; codes other than 3, 6 and
    // 8 leave it as it is.
    auto turn = [&](std::array<float, 2> p) -> std::array<float, 2> {
      switch (photo.orientation) {
        case 3:
          return {1.0f - p[0], 1.0f - p[1]};
        case 6:
          return {1.0f - p[1], p[0]};
        case 8:
          return {p[1], 1.0f - p[0]};
        default:
          return p;
      }
    };
    const auto a = turn(photo.default_crop->a);
    const auto b = turn(photo.default_crop->b);
    // Turning can swap which corner is the smaller one, so the edges are sorted again. With
    // orientation 6, (0.1, 0.2) and (0.9, 0.7) become (0.8, 0.1) and (0.3, 0.9), giving the crop
    // 0.3, 0.1, 0.8, 0.9.
    r.crop = {std::min(a[0], b[0]), std::min(a[1], b[1]), std::max(a[0], b[0]),
              std::max(a[1], b[1])};
  }
  return r;
}

Recipe select_profile_for_recipe(const PhotoDetails& photo,
                                 const std::vector<ProfileHandle>& library, DefaultProfileKind kind,
                                 const ProfileServices& profiles) {
  if (photo.rendered) return rendered_default_recipe(photo, profiles);
  Recipe r = raw_default_recipe(photo, profiles);
  // The first library profile with exactly this name that also passes the camera check, so library
  // order decides between duplicates.
  auto find = [&](std::string_view name) -> ProfileHandle {
    for (const ProfileHandle& p : library) {
      if (p && p->name == name && profiles.check_profile_camera(*p, photo).has_value()) return p;
    }
    return {};
  };
  // Names in order of preference; the first one found wins.
  std::vector<std::string> names;
  if (kind == DefaultProfileKind::kCameraSettings)
    names.push_back(camera_standard_profile_name(photo.make)[0]);
  if (kind == DefaultProfileKind::kTrevanokeDefault) names.emplace_back("Trevanoke Color");
  names.emplace_back("Adobe Color");
  names.emplace_back("Adobe Standard");
  ProfileHandle chosen;
  for (const std::string& name : names) {
    if ((chosen = find(name))) break;
  }
  // These last names are tried just when the photo brought no profile of its own.
  if (!chosen && !r.profile) {
    for (std::string_view name : {"Trevanoke Color", "Camera Look (fitted)"}) {
      if ((chosen = find(name))) break;
    }
  }
  // A library match replaces the profile built from the photo's DCP data.
  if (chosen) r.profile = chosen;
  r.sharpening = 0.26666668f;
  r.sharpening_radius = 1.0f;
  r.sharpening_detail = 0.25f;
  r.sharpening_masking = 0.0f;
  r.noise_chroma = 0.25f;
  const Effects defaults = default_effects();
  r.effects.chroma_detail = defaults.chroma_detail;
  r.effects.chroma_smoothness = defaults.chroma_smoothness;
  r.camera_exposure = profiles.camera_baseline_exposure(photo);
  // Has to follow the profile choice, since it reads the neutral through r.profile. It overwrites
  // the temperature set by raw_default_recipe.
  set_as_shot_white_balance(r, photo, profiles);
  return r;
}

}  // namespace trevanoke::model
