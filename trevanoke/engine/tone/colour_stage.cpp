/*
 * Translates a recipe into the tables and switches the per-pixel develop reads. colour_stage_setup
 * is the main entry: it builds the HDR part first, lets fill_colour_stages set the colour
 * adjustments, then adds grading, look tables, curves and scene tone. The HDR part decides what
 * follows, because once it has handled the curve set, the look's channel curves are left out of
 * the ordinary channel tables. Effects that change nothing are mostly left as null or empty, and
 * the larger tables are held through shared pointers to const data.
 */
#include "trevanoke/engine/tone/colour_stage.h"

#include <cmath>

#include <algorithm>

#include "trevanoke/engine/colour/point_colour_entries.h"
#include "trevanoke/engine/develop/scene_tone_stage.h"
#include "trevanoke/engine/pixel/colour_mixer.h"
#include "trevanoke/engine/pixel/parametric_curve.h"
#include "trevanoke/engine/pixel/profile_hdr_tone.h"
#include "trevanoke/engine/pixel/raw_vibrance.h"
#include "trevanoke/engine/tone/scene_tone_record.h"
#include "trevanoke/engine/tone/sdr_rendition.h"

namespace trevanoke::engine {
namespace {

using SharedTable = std::shared_ptr<const std::vector<float>>;

// True when the sampled look curve stays within 1e-6 of the identity.
bool identity_samples(const model::SampledCurve& t) {
  for (std::size_t i = 0; i < t.size(); ++i) {
    // Entry i stands for the input i / 4096. The negated comparison makes a NaN entry count as a
    // change.
    if (!(std::fabs(t[i] - static_cast<float>(i) / 4096.0f) < 1e-6f)) return false;
  }
  return true;
}

// The look's table L read at a curve's samples S (S clamped to 0..1).
SharedTable compose_with_look(const model::CurveLut& s, const model::SampledCurve& look) {
  auto out = std::make_shared<std::vector<float>>(s.size());
  // The look needs at least two entries, or last − 1 below wraps around; colour_stage_setup drops
  // shorter ones first.
  const std::size_t last = look.size() - 1;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const float p = std::clamp(s[i], 0.0f, 1.0f) * static_cast<float>(last);
    // Capped so that k + 1 exists at the top end, where t becomes 1 and the last entry is read.
    // With 5 entries a sample of 0.6 gives p = 2.4, so k = 2 and t = 0.4.
    const std::size_t k = std::min(static_cast<std::size_t>(p), last - 1);
    const float t = p - static_cast<float>(k);
    (*out)[i] = look[k] + t * (look[k + 1] - look[k]);
  }
  return out;
}

SharedTable channel_table(const model::Curve& curve, const model::SampledCurve* look) {
  const bool identity = model::is_identity_curve(curve);
  // Null stands for no change, from a missing look here or an identity look below. An identity
  // curve with a real look still goes on, and the composition then yields the look itself.
  if (identity && look == nullptr) return nullptr;
  if (identity && identity_samples(*look)) return nullptr;
  model::CurveLut s = model::sample_curve_lut(curve);
  if (look == nullptr) return std::make_shared<const std::vector<float>>(std::move(s));
  return compose_with_look(s, *look);
}

const model::Enhanced* enhanced_look(const model::Recipe& r) {
  // The pointer leads into the recipe, so it is valid only while the recipe lives and its profile
  // is not replaced.
  return r.profile && r.profile->enhanced ? &*r.profile->enhanced : nullptr;
}

// At least one point, the first (0, 0) and every point on the diagonal.
bool loose_identity(const model::Curve& c) {
  const auto& p = c.points;
  if (p.empty() || p.front().x != 0.0f || p.front().y != 0.0f) return false;
  return std::all_of(p.begin(), p.end(), [](const model::CurvePoint& q) { return q.x == q.y; });
}

// The HDR curve set of 16.102 step 3; none when the render has no fitted camera profile.
std::optional<HdrCurves> hdr_curve_set(const model::Recipe& r, bool& built) {
  built = false;
  if (!r.profile || !accepts_hdr_tone(*r.profile)) return std::nullopt;
  // Set even if the function later returns none for lack of curves. The caller reads it to drop
  // the look's channel curves and switch off rendered_tone, so it means the HDR path was taken,
  // not that a set exists.
  built = true;
  const model::Enhanced* look = enhanced_look(r);
  HdrCurves cv;
  std::optional<ParametricSettings> look_parametric;
  if (look) look_parametric = ParametricSettings{look->settings.parametric, look->settings.splits};
  if (auto p = compose_parametric_luts({r.effects.parametric, r.effects.splits}, look_parametric)) {
    cv.parametric = std::make_shared<const std::vector<float>>(std::move(*p));
  }
  cv.master = hdr_point_curve(r.curve);
  const bool channels = !std::all_of(r.effects.channels.begin(), r.effects.channels.end(),
                                     [](const model::Curve& c) { return loose_identity(c); });
  if (channels) {
    for (std::size_t c = 0; c < 3; ++c) {
      if (auto e = hdr_point_curve(r.effects.channels[c])) {
        cv.channels[c] = HdrChannelCurve{e->table, e->start, e->value, e->slope};
      }
    }
  }
  if (!(r.black_point == 0.0f && r.white_point == 1.0f && r.midtone == 1.0f)) {
    cv.levels = HdrLevels{r.black_point, r.white_point, r.midtone};
  }
  // Does not by itself keep the set alive: the test at the end looks only at levels and curves.
  cv.refine_saturation = r.curve_saturation;
  bool look_channels = false;
  if (look && look->channels) {
    for (std::size_t c = 0; c < 3; ++c) {
      cv.look_channels[c] = look_channel_curve((*look->channels)[c]);
      look_channels = look_channels || cv.look_channels[c].has_value();
    }
  }
  if (!cv.levels && !cv.parametric && !channels && !cv.master && !look_channels) {
    return std::nullopt;  // the set has no curves: the develop skips its HDR curve controls
  }
  return cv;
}

}  // namespace

std::optional<LookChannelCurve> look_channel_curve(const model::SampledCurve& t) {
  // The size test comes first because the code below reads entries 4095 and 4096 directly.
  if (t.size() != model::kSampledCurveSize || identity_samples(t)) return std::nullopt;
  LookChannelCurve out;
  out.table = std::make_shared<const std::vector<float>>(t);
  // A curve that ends below 1 records the slope of its last step: a rise of 0.0001 between the
  // last two entries gives about 0.41.
  if (t[4096] < 0.9999f) {
    out.slope = (t[4096] - t[4095]) * 4096.0f;
    return out;
  }
  out.hold_lift = true;
  out.lift = 0.0f;
  out.end = 0.0f;
  // A curve that reaches the top records its greatest lift above the diagonal and where that
  // occurs; if the largest gap is 0.6 at input 0.5, lift is 0.1 and end is 0.5. A curve that is
  // never above the diagonal keeps 0 for both.
  for (std::size_t i = 0; i <= 4096; ++i) {
    const float x = static_cast<float>(i) / 4096.0f;
    const float lift = t[i] - x;
    // The margin keeps the first position on a plateau and stops rounding noise from moving it.
    if (lift > out.lift + 1e-6f) {
      out.lift = lift;
      out.end = x;
    }
  }
  return out;
}

std::optional<HdrPointCurve> hdr_point_curve(const model::Curve& curve) {
  // The empty test also protects the call to back() below.
  if (loose_identity(curve) || curve.points.empty()) return std::nullopt;
  HdrPointCurve c;
  auto table = std::make_shared<std::vector<float>>(model::sample_curve_lut(curve));
  const model::CurvePoint& last = curve.points.back();
  // The curve's own range ends at its last point: (0.8, 0.9) gives start 0.8 and value 0.9. When
  // that point is at 1 or beyond, start is 1 and the value comes from the sampled table.
  c.start = last.x < 1.0f ? last.x : 1.0f;
  c.value = last.x < 1.0f ? last.y : (*table)[4096];
  c.slope = model::curve_end_slope(curve);
  c.table = std::move(table);
  return c;
}

Calibration recipe_calibration(const model::Recipe& r) {
  const auto& c = r.effects.calibration;
  return calibration_matrix({c[0][0], c[0][1], c[1][0], c[1][1], c[2][0], c[2][1]},
                            r.effects.shadow_tint);
}

ChannelCurves compose_grade_curves(const ChannelCurves& r, const ChannelCurves& p) {
  ChannelCurves out{};
  for (std::size_t i = 0; i < 64; ++i) {
    // The 64 bins are evenly spaced in a 2.2 power encoding, so bin i stands for the linear value
    // (i / 63)^2.2.
    const float x = std::pow(static_cast<float>(i) / 63.0f, 2.2f);
    for (std::size_t c = 0; c < 3; ++c) {
      // The second set is read at the value the first one produces, not at x, so the order of the
      // arguments matters. In the last bin a gain of 0.5 gives y = 0.5 and q of about 45.97,
      // between bins 45 and 46 of the second set.
      const float y = std::clamp(x * r[i][c], 0.0f, 1.0f);
      const float q = std::clamp(std::pow(y, 0.454545438f) * 63.0f, 0.0f, 63.0f);
      // Stops at 62 so that k + 1 stays inside the 64 bins.
      const std::size_t k = std::min<std::size_t>(static_cast<std::size_t>(q), 62);
      const float f = q - static_cast<float>(k);
      out[i][c] = r[i][c] * (p[k][c] * (1.0f - f) + p[k + 1][c] * f);
    }
  }
  return out;
}

std::shared_ptr<const std::vector<float>> grade_gains(const model::Recipe& r) {
  const auto wheel = [](const std::array<float, 3>& w) { return GradeWheel{w[0], w[1], w[2]}; };
  const std::optional<ChannelCurves> own =
      color_grade_curves({wheel(r.grading[0]), wheel(r.grading[1]), wheel(r.grading[2]),
                          wheel(r.effects.global_grade)},
                         r.effects.blending, r.effects.balance);
  std::optional<ChannelCurves> look;
  if (const model::Enhanced* e = enhanced_look(r); e && e->settings.toning) {
    const model::Toning& t = *e->settings.toning;
    // The look's toning has only shadow and highlight hues and saturations, so the other two
    // wheels stay neutral.
    look = color_grade_curves({GradeWheel{t.shadows[0], t.shadows[1], 0.0f}, GradeWheel{},
                               GradeWheel{t.highlights[0], t.highlights[1], 0.0f}, GradeWheel{}},
                              1.0f, t.balance);
  }
  if (!own && !look) return nullptr;
  // The recipe's own grade acts first and the look's on its result.
  const ChannelCurves g = own && look ? compose_grade_curves(*own, *look) : own ? *own : *look;
  auto out = std::make_shared<std::vector<float>>();
  out->reserve(64 * 3);
  // Laid out bin by bin, so channel c of bin i is at 3 · i + c.
  for (const auto& bin : g) out->insert(out->end(), bin.begin(), bin.end());
  return out;
}

bool accepts_hdr_tone(const model::CameraProfile& profile) {
  // These are the same two cases in which colour_stage_setup sets an HDR tone; keep them in step,
  // since hdr_curve_set relies on this test.
  return profile.dynamic_range == model::ProfileDynamicRange::kHigh ||
         fit_hdr_tone_model(profile.tone).has_value();
}

PixelStages colour_stage_setup(const model::Recipe& r, bool rendered, bool contrast_table,
                               bool scene_curves) {
  PixelStages st;
  const bool hdr = r.hdr.enabled;
  if (contrast_table) st.contrast_table = monotone_curve_table(r.contrast, 0.5f);
  st.contrast_pivot = 0.5f;
  bool hdr_curves_built = false;
  if (hdr) {
    st.hdr = HdrFinish{};  // HDR Contrast starts as the identity
    // Has to run before the channel loop below, which reads the flag it sets.
    st.hdr->curves = hdr_curve_set(r, hdr_curves_built);
    if (r.profile) {
      // An HDR profile renders its own curve on overrange values; any other profile the fitted
      // model (a curve the fit refuses keeps the scene values, and HDR renders refuse it first).
      if (r.profile->dynamic_range == model::ProfileDynamicRange::kHigh) {
        st.hdr->hdr_tone = std::make_shared<const HdrToneRecord>(
            HdrToneRecord{HdrToneFit{HdrToneFit::Kind::kOverrange, {}}});
      } else if (auto fit = fit_hdr_tone_model(r.profile->tone)) {
        st.hdr->hdr_tone = std::make_shared<const HdrToneRecord>(HdrToneRecord{*fit});
      }
      if (r.profile->enhanced) {
        st.hdr->look_tone =
            std::make_shared<const LookToneRule>(LookToneRule{curve_hdr_kind(*r.profile)});
      }
    }
  }
  fill_colour_stages(st, r, rendered, hdr);
  st.grade = grade_gains(r);

  const model::Enhanced* look = enhanced_look(r);
  if (look && look->rgb && look->rgb->table) {
    st.rgb_table = RgbLookTable{look->rgb->table, look->rgb->amount};
  }
  std::optional<ParametricSettings> look_parametric;
  if (look) look_parametric = ParametricSettings{look->settings.parametric, look->settings.splits};
  if (auto p = compose_parametric_luts({r.effects.parametric, r.effects.splits}, look_parametric)) {
    st.parametric = std::make_shared<const std::vector<float>>(std::move(*p));
  }
  if (!model::is_identity_curve(r.curve)) {
    st.master = std::make_shared<const std::vector<float>>(model::sample_curve_lut(r.curve));
  }
  for (std::size_t c = 0; c < 3; ++c) {
    const model::SampledCurve* l =
        look && look->channels && !hdr_curves_built ? &(*look->channels)[c] : nullptr;
    // A table with fewer than two entries cannot be interpolated and is treated as no look.
    if (l != nullptr && l->size() < 2) l = nullptr;
    st.channels[c] = channel_table(r.effects.channels[c], l);
  }

  if (scene_curves) {
    SceneToneTables tables = scene_tone_curves_for_recipe(r, ToneKeys{}, {});
    // Reads the tables before the next line moves them into shared storage.
    st.scene_render = scene_render_of(tables, tables.from_sliders);
    st.scene_tables = std::make_shared<const SceneToneTables>(std::move(tables));
  } else {
    st.scene_tables = std::make_shared<const SceneToneTables>(new_tone_tables());
  }
  // Goes off for a rendered photo as well once the HDR curve path has been taken.
  st.rendered_tone = rendered && !hdr_curves_built;
  st.no_profile_tone = r.negative.has_value();
  return st;
}

void fill_colour_stages(PixelStages& st, const model::Recipe& r, bool rendered, bool hdr) {
  // Every field this function handles is reset or assigned, so it can run again on stages already
  // in use without leaving values from an earlier recipe.
  st.mixer.reset();
  if (auto tables = mixer_tables(r.hsl, r.saturation, r.vibrance, rendered, hdr)) {
    st.mixer = colour_mixer_record(std::move(*tables));
  }
  st.raw_saturation = 0.0f;
  st.raw_vibrance.reset();
  // Only a raw photo outside HDR gets these two; the mixer call above receives the same sliders
  // together with both flags.
  if (!rendered && !hdr) {
    st.raw_saturation = r.saturation;
    if (r.vibrance != 0.0f) st.raw_vibrance = raw_vibrance_grid(r.vibrance);
  }
  st.gray_grid.reset();
  st.point_swatches.clear();
  // Monochrome takes precedence: point colours are not built, and their list stays empty.
  if (r.effects.monochrome) {
    st.gray_grid = std::make_shared<const MixerGrid>(gray_mix_grid(r.effects.gray_mix));
  } else if (const auto entries = build_point_color_entries(r.point_colors)) {
    for (const PointColorEntry& e : *entries) st.point_swatches.push_back(point_swatch(e));
  }
  st.adjust =
      r.effects.monochrome || r.effects.defringe[0] != 0.0f || r.effects.defringe[1] != 0.0f;
  const Calibration cal = recipe_calibration(r);
  st.calibration = cal.matrix;
  st.shadow_tint = cal.shadow_tint;
  st.tone_response.reset();
  // Tests the recipe's own flag and not the hdr argument; colour_stage_setup passes the same value
  // for both.
  if (!r.hdr.enabled) {
    if (const auto curve = sdr_rendition_response(r.hdr.sdr)) {
      st.tone_response = std::make_shared<const std::array<float, 49>>(*curve);
    }
  }
  // Both exposures are in stops and add up before the power: 1 and 0.5 give 2^1.5, about 2.83.
  st.exposure_gain = std::exp2(r.exposure + r.camera_exposure);
}

}  // namespace trevanoke::engine
