/*
 * Picks the scene tone curve for a recipe and photo, and tabulates Contrast. HDR editing asks for
 * the curve by slider values; otherwise four log2 keys are derived from the photo's measured
 * levels plus the exposure. A negative outside HDR first has its levels sent through a print
 * curve, and that curve travels with the result. Where a curve cannot be built, the matching
 * default takes its place, so the record holds a curve in either case.
 */
#include "trevanoke/engine/tone/scene_tone_record.h"

#include <algorithm>
#include <cmath>

#include "trevanoke/engine/pixel/contrast_curves.h"
#include "trevanoke/engine/pixel/scene_tone.h"

namespace trevanoke::engine {
namespace {

// The scene tone curve of four keys (log2), Whites, Blacks and two further levels; levels that
// are not numbers (a photo nothing could be measured on) get the default curve.
SceneToneCurve measured_scene_tone_curve(const std::array<float, 4>& keys, float whites,
                                         float blacks, float darkest, float black,
                                         bool default_black, bool measured) {
  base::Result<GlobalTone> tone =
      build_scene_tone_curve({keys[0], keys[1], keys[2], keys[3]}, whites, blacks, darkest, black,
                             default_black, measured);
  return flatten_scene_tone(tone ? std::move(*tone) : default_scene_tone_curve());
}

// The scene tone curve of HDR editing, from the slider values.
SceneToneCurve slider_scene_tone_curve(float whites, float highlight, float blacks, float darkest,
                                       float black, bool default_black) {
  base::Result<GlobalTone> tone =
      scene_tone_curve_for_sliders(whites, highlight, blacks, darkest, black, default_black);
  return flatten_scene_tone(tone ? std::move(*tone) : default_hdr_scene_tone_curve());
}

// The keys of the measured curve, the curve asked for with them, and its print part.
SceneToneTables measured_curve(const model::Recipe& recipe, const ToneKeys& m, bool default_black,
                               const PrintCurve& print) {
  // Levels are in stops, so exposure is simply added to each; callers must pass levels without it.
  const float e = recipe.exposure;
  const float k0 = m.white + e, k1 = m.brightest + e;
  float k2 = 0.0f;
  // Without measurements the third key is one stop above region_high, capped by white unless white
  // is NaN.
  if (m.unmeasured) {
    k2 = std::isnan(m.white) ? m.region_high + 1.0f + e
                             : std::min(m.region_high + 1.0f, m.white) + e;
  } else {
    // o is 1 for k0 at or above 0 and falls to 0 as k0 reaches −1, so the cap c never drops below
    // 0 however dark the white is.
    const float o = 1.0f + std::min(0.0f, std::max(-1.0f, k0));
    const float c = std::max(k0, o);
    // A narrow region raises the key by up to one stop; from a width of 5 stops nothing is added.
    // With e = 0, white 2, region_high 0 and region_low −3, d is 0.2 · 2 + 1 = 1.4, c is 2, and k2
    // becomes 1.4.
    const float d = 0.2f * std::max(5.0f - std::max(m.region_high - m.region_low, 0.0f), 0.0f) +
                    m.region_high + e + 1.0f;
    k2 = std::min(d, c);
  }
  // Below 0 the key follows k0 down to −1. From 0 up it is held to one stop above k1: k0 = 2 with
  // k1 = 0.5 gives 1.5.
  const float k3 = k0 < 0.0f ? std::max(k0, -1.0f) : std::min(k0, std::max(k1 + 1.0f, 0.0f));
  SceneToneTables t;
  t.curve = measured_scene_tone_curve({k0, k1, k2, k3}, recipe.whites, recipe.blacks, m.darkest + e,
                                      m.black + e, default_black, m.unmeasured);
  t.print = print;
  t.from_sliders = false;
  return t;
}

}  // namespace

// The lift is judged on the brightest level before exposure, the curvature on the level after it.
// Either stays at its default when its condition does not hold.
PrintCurve negative_print_curve(float brightest, float exposure) {
  PrintCurve p;
  p.present = true;
  const float x0 = std::exp2(brightest);
  if (std::isfinite(x0) && x0 < 0.85f) {
    // The floor of 0.35 keeps u clear of 0.18, where a would be 0 and the division would blow up.
    // For x0 = 0.8 the lift is 0.05 / (0.3844 · 0.04), about 3.25; for x0 = 0.7 it reaches the
    // limit of 6.
    const float u = std::max(x0, 0.35f);
    const float a = u - 0.18f, b = 1.0f - u;
    p.lift = std::clamp((0.85f - u) / ((a * a) * (b * b)), 0.0f, 6.0f);
  }
  // The curvature starts from about 0 just above 1 and grows with x1: 1.3 gives about 3, 1.8 about
  // 4.
  const float x1 = std::exp2(brightest + exposure);
  // 5.0000005 is 1 / (1 - 0.8) in single precision: the print of x1 comes out at 1.
  if (x1 > 1.0f) p.curvature = 5.0000005f - 1.0f / (x1 - 0.8f);
  return p;
}

SceneToneTables scene_tone_curves_for_recipe(const model::Recipe& recipe, const ToneKeys& m,
                                             DehazeHandoff handoff) {
  const float e = recipe.exposure;
  const bool hdr = recipe.hdr.enabled;
  SceneToneTables t;
  const auto sliders = [&](bool default_black) {
    SceneToneTables s;
    s.curve = slider_scene_tone_curve(recipe.whites, m.highlight + 1.0f + e, recipe.blacks,
                                      m.darkest + e, m.black + e, default_black);
    s.from_sliders = true;
    return s;
  };
  if (recipe.negative) {
    if (hdr) {
      t = sliders(false);
    } else {
      const PrintCurve print = negative_print_curve(m.brightest, e);
      // The print acts on exposed linear light, but measured_curve adds the exposure again, so it
      // is taken off here.
      const auto printed = [&](float level) {
        return std::log2(print.apply(std::exp2(level + e))) - e;
      };
      ToneKeys p = m;
      p.brightest = printed(m.brightest);
      p.darkest = printed(m.darkest);
      p.black = printed(m.black);
      p.region_high = printed(m.region_high);
      p.region_low = printed(m.region_low);
      // Cancels the exposure added later, so k0 is exactly 0: k3 then comes out as 0 and k2 is
      // capped at 1.
      p.white = -e;
      p.unmeasured = false;
      t = measured_curve(recipe, p, false, print);
    }
  } else {
    // Only a profile that asks for no black rendering turns the default black off; having no
    // profile leaves it on.
    const bool default_black =
        !(recipe.profile && recipe.profile->black_render == model::BlackRender::kNone);
    t = hdr ? sliders(default_black) : measured_curve(recipe, m, default_black, {});
  }
  // Set after the branches, since each of them replaces t as a whole.
  t.dehaze = recipe.effects.dehaze;
  t.handoff = std::move(handoff);
  return t;
}

std::shared_ptr<const std::vector<float>> monotone_curve_table(float contrast, float pivot) {
  if (contrast == 0.0f) return nullptr;
  auto table = std::make_shared<std::vector<float>>(1025);
  std::vector<float>& t = *table;
  t[0] = std::max(contrast_at(contrast, pivot, 0.0f), 0.0f);
  for (int i = 1; i <= 1024; ++i) {
    const float v = contrast_at(contrast, pivot, static_cast<float>(i) / 1024.0f);
    const float prev = t[static_cast<std::size_t>(i - 1)];
    // A dip or a NaN repeats the entry before it: 0.40, 0.38, 0.41 is stored as 0.40, 0.40, 0.41.
    t[static_cast<std::size_t>(i)] = std::isnan(v) ? prev : std::max(prev, v);
  }
  return table;
}

}  // namespace trevanoke::engine
