/*
 * Converts local adjustments into the numbers a render carries. local_adjustment_vector scales and
 * shapes one group's sliders into a fixed layout, and append_mask_adjustments later reads that
 * layout by index, so the two must agree on it. Appending writes the vectors, white-balance slopes
 * and optional curves into the header and tables, with every check made before the first write.
 */
#include "trevanoke/engine/masks/mask_adjustments.h"

#include <algorithm>
#include <cmath>

namespace trevanoke::engine {
namespace {

// NaN counts as set, and so is not mistaken for an untouched slider.
bool set(float v) {
  return !(v == 0.0f);
}

// Boosts mid-range values and leaves 0 and magnitudes of 1 or more unchanged: 0.5 becomes 0.5 ·
// 1.175 = 0.5875. The sign is kept.
float shaped(float x) {
  return x * (1.0f + 0.35f * std::max(1.0f - std::fabs(x), 0.0f));
}

}  // namespace

LocalVector local_adjustment_vector(const model::LocalAdjust& l, float a) {
  LocalVector v{};
  v[0] = a * l.temperature;
  v[1] = a * l.tint;
  v[2] = a * l.exposure;
  v[3] = a * l.contrast;
  // The amount goes in before the shaping, so half the amount does not give exactly half the
  // value.
  v[4] = shaped(a * l.highlights);
  v[5] = shaped(a * l.shadows);
  // This order fixes indices 6 to 14; append_mask_adjustments tests 6 and 7 for Whites and Blacks,
  // 8 and 9 for Texture and Clarity.
  const float rest[9] = {l.whites, l.blacks,     l.texture,   l.clarity, l.dehaze,
                         l.hue,    l.saturation, l.sharpness, l.noise};
  for (int i = 0; i < 9; ++i) v[6 + i] = a * rest[i];
  const float s = l.color[1];
  if (s > 0.0f) {
    // Hue wraps around: -0.25 becomes 0.75, so f = 4.5, x = 0.5 and the colour is {0.5, 0, 1}.
    float h = std::fmod(l.color[0], 1.0f);
    if (h < 0.0f) h += 1.0f;
    const float f = 6.0f * h;
    const float x = 1.0f - std::fabs(std::fmod(f, 2.0f) - 1.0f);
    Vec3 rgb;
    // A tiny negative hue can round up to exactly 1 and make f 6; the min keeps it in the last
    // sector, where x = 0 gives red.
    switch (std::min(static_cast<int>(f), 5)) {
      case 0:
        rgb = {1, x, 0};
        break;
      case 1:
        rgb = {x, 1, 0};
        break;
      case 2:
        rgb = {0, 1, x};
        break;
      case 3:
        rgb = {0, x, 1};
        break;
      case 4:
        rgb = {x, 0, 1};
        break;
      default:
        rgb = {1, 0, x};
        break;
    }
    // The weights sum to 1, so before the floor below the gains average 1 under them and the tint
    // keeps that weighted brightness. One channel is always 1, so u is never zero.
    const float u = 0.2627f * rgb[0] + 0.678f * rgb[1] + 0.0593f * rgb[2];
    for (int c = 0; c < 3; ++c) {
      // At s = 1 an absent channel would have gain 0 and an infinite logarithm; the floor stops it
      // at about -4.3.
      const float gain = std::max(1.0f + s * (rgb[c] / u - 1.0f), 0.05f);
      v[L_COLOR + c] = a * std::log2(gain);
    }
  }
  return v;
}

std::array<float, 6> local_white_balance_slopes(const model::PhotoDetails& photo,
                                                const model::Recipe& recipe,
                                                const model::ProfileServices& profiles) {
  if (photo.rendered) return {};
  model::ProfileHandle source = recipe.profile;
  if (!source) source = profiles.camera_matrix_profile(photo);
  const float t = recipe.temperature, tint = recipe.tint;
  if (source) {
    // The step is taken in reciprocal temperature: 5000 becomes about 6667. The lower bound keeps
    // the reciprocal positive and the result at 50000 or less.
    const float shifted_t = 1.0f / std::max(1.0f / t - 0.00005f, 0.00002f);
    const auto base = profiles.white_balance_from_temperature(*source, t, tint, photo);
    const auto shifted = profiles.white_balance_from_temperature(*source, shifted_t, tint, photo);
    const auto tinted = profiles.white_balance_from_temperature(*source, t, tint + 50.0f, photo);
    if (base && shifted && tinted) {
      std::array<float, 6> s;
      for (int c = 0; c < 3; ++c) {
        s[c] = std::log2((*shifted)[c] / (*base)[c]);
        s[3 + c] = std::log2((*tinted)[c] / (*base)[c]);
      }
      return s;
    }
  }
  return {0.25f, 0.0f, -0.3f, 0.12f, -0.2f, 0.12f};
}

bool append_mask_adjustments(PixelParams& p, const model::PhotoDetails& photo,
                             const model::Recipe& recipe, const model::ProfileServices& profiles,
                             const MaskAdjustments* masks) {
  if (masks == nullptr || masks->vectors.empty()) return true;
  const std::vector<LocalVector>& v = masks->vectors;
  if (v.size() > 16) return false;
  for (const LocalVector& m : v) {
    if (set(m[8]) || set(m[9])) return false;
  }
  const std::size_t count = v.size();
  p.header[slot::MASKS.first] = static_cast<float>(count);
  p.header[slot::MASK_WORDS.first] = static_cast<float>((count + 3) / 4);
  // Offsets count the profile tables first, then p.tables, so each is taken just before its
  // insertion.
  const std::size_t base = p.profile_tables ? p.profile_tables->tables.size() : 0;
  p.header[slot::MASK_DELTAS.first] = static_cast<float>(base + p.tables.size());
  for (const LocalVector& m : v) p.tables.insert(p.tables.end(), m.begin(), m.end());
  const std::array<float, 6> slopes = local_white_balance_slopes(photo, recipe, profiles);
  std::copy(slopes.begin(), slopes.end(), p.header.begin() + slot::LOCAL_WB.first);
  const bool whites_blacks =
      std::any_of(v.begin(), v.end(), [](const LocalVector& m) { return set(m[6]) || set(m[7]); });
  if (whites_blacks) {
    p.header[slot::SCENE_TABLES.first] = static_cast<float>(base + p.tables.size());
    p.tables.insert(p.tables.end(), masks->mask_curves.begin(), masks->mask_curves.end());
  }
  const bool white_balance =
      std::any_of(v.begin(), v.end(), [](const LocalVector& m) { return set(m[0]) || set(m[1]); });
  if (white_balance) p.kept_camera_key.reset();
  // Once masks are appended the pointer is never null; absent weights become an empty list.
  p.mask_weights = masks->packed_weights ? masks->packed_weights
                                         : std::make_shared<const std::vector<std::uint32_t>>();
  return true;
}

}  // namespace trevanoke::engine
