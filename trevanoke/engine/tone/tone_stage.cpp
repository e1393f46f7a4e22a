/*
 * Turns a tone request and a recipe into the stage record of a render. The measurement comes
 * first, from a small list of recent results guarded by a mutex, or fresh when the request has no
 * ready-made copy or list. Dehaze, contrast and local tone follow in that order, each run only
 * when a slider or an active mask needs it, and each reading what the earlier steps left in the
 * stage record. The scene curves come last, because the local tone calibration can still move the
 * keys they are built from.
 */
#include "trevanoke/engine/tone/tone_stage.h"

#include <algorithm>
#include <cmath>

#include "trevanoke/engine/develop/scene_tone_stage.h"
#include "trevanoke/engine/tone/basic_tone.h"
#include "trevanoke/engine/tone/colour_stage.h"
#include "trevanoke/engine/tone/dehaze_measurement.h"
#include "trevanoke/engine/tone/local_tone.h"
#include "trevanoke/engine/tone/measurement_warp.h"
#include "trevanoke/engine/tone/scene_tone_record.h"
#include "trevanoke/engine/tone/stage_fingerprint_recipes.h"
#include "trevanoke/engine/tone/tone_contrast.h"
#include "trevanoke/engine/tone/tone_measurement.h"

namespace trevanoke::engine {
namespace {

bool set(float v) {
  // Written as a negated equality so that NaN counts as set; -0.0 equals 0.0 and counts as unset.
  return !(v == 0.0f);  // NaN is set
}

bool same_owner(const std::weak_ptr<const TonePhoto>& a, const SharedPhoto& b) {
  // Compares control blocks, not pixels, so it also works once the cached photo has expired, and
  // two empty pointers match. The weak pointer keeps the control block allocated, so a new photo
  // cannot take its identity.
  return !a.owner_before(b) && !b.owner_before(a);
}

bool same_key(const ToneCacheEntry& e, const ToneCacheEntry& k, const ToneRequest& request) {
  // The photos are compared with those of the request; `k` supplies only the camera values and the
  // fingerprint.
  return same_owner(e.copy, request.measurement_copy) &&
         same_owner(e.second_copy, request.second_copy) &&
         same_owner(e.small_copy, request.small_copy) &&
         std::equal(e.camera.begin(), e.camera.end(), k.camera.begin(),
                    [](float a, float b) { return float_key(a) == float_key(b); }) &&
         std::equal(e.camera_clip.begin(), e.camera_clip.end(), k.camera_clip.begin(),
                    [](float a, float b) { return float_key(a) == float_key(b); }) &&
         e.fingerprint == k.fingerprint;
}

// The fingerprint with its white balance at the neutral values.
model::Recipe white_neutral(model::Recipe r) {
  r.temperature = 0.0f;
  r.tint = 0.0f;
  r.incremental_temperature = 0.0f;
  r.incremental_tint = 0.0f;
  r.wb = {1.0f, 1.0f, 1.0f};
  return r;
}

}  // namespace

// is_active_mask is defined once, with the mask weights cache (the model's rule).

bool tone_mask_flag(const model::Recipe& recipe) {
  return std::any_of(recipe.masks.begin(), recipe.masks.end(), [](const model::MaskGroup& m) {
    return is_active_mask(m) && (set(m.adjust.highlights) || set(m.adjust.shadows));
  });
}

// Decides which optional steps run. A mask alone is enough: with Contrast at 0, an active mask
// with contrast 10 still sets the contrast flag, so a table exists for the mask to use.
ToneFlags tone_flags(const model::Recipe& r, bool mask_flag) {
  ToneFlags f;
  const auto any_mask = [&](float model::LocalAdjust::*field) {
    return std::any_of(r.masks.begin(), r.masks.end(), [&](const model::MaskGroup& m) {
      return is_active_mask(m) && set(m.adjust.*field);
    });
  };
  f.mask_clarity = any_mask(&model::LocalAdjust::clarity);
  f.contrast = set(r.contrast) || any_mask(&model::LocalAdjust::contrast);
  f.dehaze = set(r.effects.dehaze) || any_mask(&model::LocalAdjust::dehaze);
  f.local_tone =
      set(r.shadows) || set(r.highlights) || set(r.effects.clarity) || mask_flag || f.mask_clarity;
  return f;
}

std::shared_ptr<ToneStageShared> tone_measurement_entry(const ToneRequest& request,
                                                        const model::Recipe& recipe,
                                                        const model::Recipe& geometry,
                                                        const ProfileRenderSetup& setup) {
  // Without a ready-made copy there is no stable photo to key an entry on, so the result is
  // measured for this call and not stored.
  if (!request.measurement_copy || !request.tone_list) {
    auto shared = std::make_shared<ToneStageShared>();
    shared->measurement = measure_request_tone(request, recipe, setup, nullptr);
    return shared;
  }
  ToneCacheEntry key;
  key.fingerprint = stage_fingerprint(geometry).tone;
  key.copy = request.measurement_copy;
  key.second_copy = request.second_copy;
  key.small_copy = request.small_copy;
  key.camera = setup.camera;
  key.camera_clip = setup.camera_clip;
  ToneList& list = *request.tone_list;
  std::shared_ptr<const ToneBase> reuse;
  {
    // The lock covers only the search. Measuring runs unlocked, so other renders can use the list
    // meanwhile.
    std::lock_guard lock(list.mutex);
    auto& e = list.entries;
    for (std::size_t i = 0; i < e.size(); ++i) {
      if (!same_key(e[i], key, request)) continue;
      // Moves the hit to the front and keeps the order of the rest: a hit at index 2 turns A B C D
      // into C A B D. The list thus stays ordered by last use.
      std::rotate(e.begin(), e.begin() + static_cast<long>(i),
                  e.begin() + static_cast<long>(i) + 1);
      return e.front().value;
    }
    if (recipe.profile && request.photo && as_shot_white(*recipe.profile, *request.photo)) {
      // No full match, so look for an entry on the same copy whose fingerprint differs at most in
      // white balance; its measurement base is handed on for reuse.
      const model::Recipe mine = white_neutral(key.fingerprint);
      for (const ToneCacheEntry& other : e) {
        if (!same_owner(other.copy, request.measurement_copy)) continue;
        if (white_neutral(other.fingerprint) == mine) {
          reuse = other.value->measurement.base;
          break;
        }
      }
    }
  }
  auto shared = std::make_shared<ToneStageShared>();
  shared->measurement = measure_request_tone(request, recipe, setup, std::move(reuse));
  key.value = shared;
  std::lock_guard lock(list.mutex);
  // Another thread may have stored the same key while this one was measuring. Its entry is dropped
  // so that a key appears once; callers already holding its value keep it alive.
  std::erase_if(list.entries, [&](const ToneCacheEntry& e) { return same_key(e, key, request); });
  list.entries.insert(list.entries.begin(), std::move(key));
  // New entries go in front, so the cut removes the one unused for longest.
  if (list.entries.size() > ToneList::kSize) list.entries.resize(ToneList::kSize);
  return shared;
}

PixelStages tone_stage(const ToneRequest& request, const model::Recipe& recipe,
                       const ProfileRenderSetup& setup, bool mask_flag,
                       const LocalToneAccelerator* accelerator) {
  const ToneFlags flags = tone_flags(recipe, mask_flag);
  const bool rendered = request.photo && request.photo->rendered;
  // The set-up is asked for its own contrast table only when contrast is inactive; otherwise the
  // table is built below with the measured pivot.
  PixelStages st = colour_stage_setup(recipe, rendered, !flags.contrast);
  st.scene_tables = std::make_shared<const SceneToneTables>(new_tone_tables());
  const model::Recipe geometry = geometry_recipe(request, recipe);

  const std::shared_ptr<ToneStageShared> shared =
      tone_measurement_entry(request, recipe, geometry, setup);
  const bool cached = request.measurement_copy && request.tone_list;
  // Without a ready-made copy every later step would reduce the full photo again: they share one
  // copy, made the way each of them makes its own (the tone list stays unused without one).
  ToneRequest own = request;
  if (!own.measurement_copy) {
    own.measurement_copy = measurement_copy_for(request, geometry);
    own.tone_list = nullptr;
  }
  const ToneRequest& steps = cached ? request : own;
  st.measurement = shared->measurement.keys();

  std::shared_ptr<const DehazeMap> dehaze;
  if (flags.dehaze) {
    dehaze = shared->dehaze.get();
    if (!dehaze) {
      shared->dehaze.set(measure_dehaze(steps, recipe, setup));
      // Read back from the shared entry, so a cached entry serves later renders without measuring
      // dehaze again.
      dehaze = shared->dehaze.get();
    }
  }
  DehazeHandoff handoff;
  if (dehaze) {
    // The airlight follows the recipe's exposure: at +1 the factor is 2, and a component of 0.4
    // becomes 0.8. The camera exposure is not included here.
    const float e = std::exp2(recipe.exposure);
    const TonePhoto* p = request.photo.get();
    const float dw = p ? static_cast<float>(p->width()) : 0.0f;
    const float dh = p ? static_cast<float>(p->height()) : 0.0f;
    // A photo without a developed size gives a scale of 0, never an infinity.
    const auto per_pixel = [](std::uint32_t cells, float pixels) {
      return pixels > 0.0f ? static_cast<float>(cells) / pixels : 0.0f;
    };
    handoff = {dehaze,
               per_pixel(dehaze->width, dw),
               per_pixel(dehaze->height, dh),
               {dehaze->air[0] * e, dehaze->air[1] * e, dehaze->air[2] * e}};
  }
  // Stored already at this point so that the local tone step, which receives this stage record,
  // finds the hand-off in it.
  st.scene_tables = std::make_shared<const SceneToneTables>(new_tone_tables(handoff));

  if (flags.contrast) {
    float pivot = st.measurement.pivot;
    if (rendered) {
      // For a rendered file the pivot is computed by a further stage and remembered per Dehaze
      // value, but only in an entry that outlives this call.
      const std::uint32_t key = float_key(recipe.effects.dehaze);
      std::optional<float> hit = cached ? shared->pivots.find(key) : std::nullopt;
      if (hit) {
        pivot = *hit;
      } else {
        pivot = basic_tone_stage(steps, recipe, setup, st.measurement, dehaze);
        if (cached) shared->pivots.insert(key, pivot);
      }
    }
    st.contrast_pivot = pivot;
    st.contrast_table = monotone_curve_table(recipe.contrast, pivot);
    if (st.hdr) {
      // Cleared first because contrast may be active through a mask alone; with the slider at 0 no
      // HDR table must remain from the set-up.
      st.hdr->contrast.reset();
      if (!(recipe.contrast == 0.0f)) st.hdr->contrast = hdr_contrast_table(recipe.contrast, pivot);
    }
  }

  std::optional<ShadowsHighlightsCalibration> calibration;
  if (flags.local_tone) {
    const LocalToneInputs in{request, recipe,    geometry,    st,
                             setup,   mask_flag, accelerator, cached ? shared.get() : nullptr};
    const std::shared_ptr<const LocalToneSource> source = local_tone_source(in);
    const TonePhoto* p = request.photo.get();
    LocalToneParams params{recipe.shadows,
                           recipe.highlights,
                           recipe.effects.clarity,
                           st.measurement.white + recipe.exposure,
                           flags.mask_clarity,
                           recipe.hdr.enabled,
                           mask_flag};
    st.local_tone_map =
        local_tone_map_for(*source, p ? p->width() : 0, p ? p->height() : 0, params, accelerator);
    if (st.local_tone_map) {
      calibration = shadows_highlights_calibration(in, *source, *st.local_tone_map);
    }
  } else {
    st.local_tone_map = nullptr;
  }

  // A copy, so the calibration shifts below reach the scene curves while the stage record keeps
  // the measured values.
  ToneKeys keys = st.measurement;
  if (calibration) {
    if (shadows_part_applies(recipe, st, mask_flag)) keys.black += calibration->black_shift;
    if (calibration->highlights_ran) {
      // The NaN test is needed because std::min with NaN as its first argument returns NaN.
      // Otherwise the lower level wins: white -0.3 and calibrated 0.2 give -0.3.
      keys.brightest = std::isnan(keys.white) ? calibration->brightest
                                              : std::min(keys.white, calibration->brightest);
    }
  }
  SceneToneTables tables = scene_tone_curves_for_recipe(recipe, keys, handoff);
  if (calibration && calibration->mask_levels_valid && tables.curve.has_black_point != 0) {
    // The rows take their top key and Blacks from the finished curve, so they can only be made
    // after it.
    tables.shadow_black = std::make_shared<const std::vector<float>>(
        scene_tone_rows(calibration->mask_levels, tables.curve.keys[0], tables.curve.blacks,
                        tables.curve.hdr_whites_gain != nullptr));
    tables.shadow_black_amount = recipe.shadows;
  }
  // Has to follow the shadow-black rows, which it copies, and precede the move of the tables
  // below.
  st.scene_render = scene_render_of(tables, tables.from_sliders);
  st.scene_tables = std::make_shared<const SceneToneTables>(std::move(tables));
  return st;
}

}  // namespace trevanoke::engine
