/*
 * Builds the intermediate photos and comparison keys that let a later render reuse earlier work.
 * The cached functions look in a list by source photo and key; on a miss they do the work and
 * store the result with its size in bytes, and a null cache just skips the storing. A hit is
 * returned before cancellation is looked at, and errors are not stored. The recipe functions blank
 * or flatten settings so that recipes differing only in those compare equal. Source photos are
 * shared, so changed pixels go into new copies.
 */
#include "trevanoke/engine/render/stage_cache.h"

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <utility>

#include "trevanoke/engine/local/texture_detail.h"
#include "trevanoke/engine/pixel/render_cancel.h"
#include "trevanoke/engine/render/render_context.h"

namespace trevanoke::engine {
namespace {

uint64_t copy_bytes(const TonePhoto& copy) {
  return copy.pixels ? uint64_t{12} * copy.pixels->width() * copy.pixels->height() : 0;
}

// Box-reduces the photo's default-crop area to the long edge and applies its stored
// corrections by the flag.
base::Result<SharedPhoto> reduce_copy(const TonePhoto& photo, uint32_t edge, bool clean,
                                      bool keep_stored) {
  if (!photo.pixels) return base::fail(base::ErrorKind::kInvalid, "The photo has no pixels");
  TREVANOKE_ASSIGN_OR_RETURN(
      base::Image3F reduced,
      reduce_cropped_for_measurement(photo.pixels->view(), photo.crop, edge, clean));
  const StoredLensCorrection stored{photo.lens_correction.get(), photo.lens_builtin,
                                    photo.lens_vignetting};
  TREVANOKE_TRY(apply_stored_lens_corrections(reduced, stored, keep_stored));
  // Starts with all the photo's fields, then replaces the pixels and the crop's width and height.
  // The crop's full_width and full_height still describe the source photo, and
  // texture_pyramid_photo reads them.
  auto copy = std::make_shared<TonePhoto>(photo);
  copy->crop.width = static_cast<uint32_t>(reduced.width());
  copy->crop.height = static_cast<uint32_t>(reduced.height());
  copy->pixels = std::make_shared<const base::Image3F>(std::move(reduced));
  return SharedPhoto(std::move(copy));
}

// The edge and `clean` are not in the key, so a list must always be filled with the same pair; the
// two callers below each use a list of their own. `keep_stored` changes the pixels, so the
// caller's key has to include it.
template <class Key>
base::Result<SharedPhoto> cached_copy(StageList<Key, TonePhoto>* list, Key key,
                                      const SharedPhoto& photo, uint32_t edge, bool clean,
                                      bool keep_stored, const base::CancelFlag* cancel) {
  if (!photo) return base::fail(base::ErrorKind::kInvalid, "The photo has no pixels");
  const auto same = [&](const Key& k) { return k == key; };
  if (list != nullptr) {
    if (auto hit = list->find(photo.get(), same)) return hit;
  }
  if (is_cancelled(cancel)) return std::unexpected(render_superseded());
  TREVANOKE_ASSIGN_OR_RETURN(SharedPhoto copy, reduce_copy(*photo, edge, clean, keep_stored));
  if (list != nullptr) list->insert(photo, key, same, copy, copy_bytes(*copy));
  return copy;
}

}  // namespace

void StageCache::prune() {
  // Passes repeat until one removes nothing, because an entry dropped from one list may have held
  // the last reference to a photo that an entry in a list already visited depends on.
  for (;;) {
    bool removed = reduced_copies.prune();
    // The call stands left of the ||; the other way round, an earlier removal would short-circuit
    // it and leave this list unpruned in this pass.
    removed = measurement_copies.prune() || removed;
    removed = texture_pyramids.prune() || removed;
    removed = textured_photos.prune() || removed;
    removed = scene_stages.prune() || removed;
    removed = profile_stages.prune() || removed;
    removed = kept_develops.prune() || removed;
    {
      std::lock_guard lock(tone_results->mutex);
      auto& entries = tone_results->entries;
      const std::size_t before = entries.size();
      std::erase_if(entries, [](const ToneCacheEntry& e) {
        // A reference that was never set also reads as expired, so an entry with a single copy
        // goes when that copy does.
        return e.copy.expired() && e.second_copy.expired() && e.small_copy.expired();
      });
      removed = removed || entries.size() != before;
    }
    if (!removed) return;
  }
}

// The sources go in as Identity values, to be tested later against live sources. The accelerator
// and the lens setup go in as bare addresses that are compared here and never followed.
SceneStageKey SceneStageKey::of(const SceneStageSources& sources,
                                std::vector<LocalVector> adjustments, model::Recipe recipe,
                                const std::array<float, 6>& wb_slopes, bool local_tone,
                                const void* accelerator, const void* lens_setup) {
  SceneStageKey key;
  key.weights = Identity(sources.weights);
  key.tone_photo = Identity(sources.tone_photo);
  key.measurement_copy = Identity(sources.measurement_copy);
  key.second_copy = Identity(sources.second_copy);
  key.small_copy = Identity(sources.small_copy);
  key.adjustments = std::move(adjustments);
  key.recipe = std::move(recipe);
  key.wb_slopes = wb_slopes;
  key.local_tone = local_tone;
  key.accelerator = accelerator;
  key.lens_setup = lens_setup;
  return key;
}

namespace {

// Compares bytes, not values: a NaN matches the same NaN, so a key holding one can still hit,
// while 0.0 and -0.0 differ and cause a miss. Empty arrays skip memcmp because their data() may be
// null.
template <class A>
bool same_bits(const A& a, const A& b) {
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(a[0])) == 0);
}

}  // namespace

// This key's identities are tested against `sources` and its values against `now`; the identities
// inside `now` are not read.
bool SceneStageKey::matches(const SceneStageSources& sources, const SceneStageKey& now) const {
  return same_bits(adjustments, now.adjustments) && matches_but_adjustments(sources, now);
}

// The adjustments' values may differ, but their number may not. The recipe is compared last, once
// the cheaper tests have passed.
bool SceneStageKey::matches_but_adjustments(const SceneStageSources& sources,
                                            const SceneStageKey& now) const {
  return weights.is(sources.weights) && tone_photo.is(sources.tone_photo) &&
         measurement_copy.is(sources.measurement_copy) && second_copy.is(sources.second_copy) &&
         small_copy.is(sources.small_copy) && local_tone == now.local_tone &&
         accelerator == now.accelerator && lens_setup == now.lens_setup &&
         same_bits(wb_slopes, now.wb_slopes) && adjustments.size() == now.adjustments.size() &&
         recipe == now.recipe;
}

model::Recipe kept_develop_recipe(const model::Recipe& recipe) {
  model::Recipe r = recipe;
  const auto flag = [](float& v) { v = v == 0.0f ? 0.0f : 1.0f; };  // NaN is set
  for (model::MaskGroup& group : r.masks) {
    group.adjust.visit_fields([&](const auto&, auto& value) {
      using T = std::remove_cvref_t<decltype(value)>;
      if constexpr (std::is_same_v<T, float>) {
        flag(value);
      } else {
        // The tint colour: only its strength counts as set.
        static_assert(std::is_same_v<T, std::array<float, 2>>, "a new kind of mask adjustment");
        value[0] = 0.0f;
        flag(value[1]);
      }
    });
    group.amount = group.amount > 0.0f ? 1.0f : 0.0f;
  }
  return r;
}

// Recipes that differ only in the fields reset here come out equal. A field not named keeps its
// value and still tells two recipes apart, which costs a miss at worst; resetting a field that the
// stage reads would let a stale result match.
model::Recipe scene_stage_recipe(const model::Recipe& recipe) {
  const model::Recipe defaults;
  model::Recipe r = recipe;
  r.saturation = 0.0f;
  r.vibrance = 0.0f;
  r.contrast = 0.0f;
  // Levels, the tone curves, the colour mixer and colour grading.
  r.black_point = defaults.black_point;
  r.white_point = defaults.white_point;
  r.midtone = defaults.midtone;
  r.curve = defaults.curve;
  r.curve_saturation = defaults.curve_saturation;
  r.effects.channels = defaults.effects.channels;
  r.effects.parametric = defaults.effects.parametric;
  r.effects.splits = defaults.effects.splits;
  r.hsl = defaults.hsl;
  r.grading = defaults.grading;
  r.effects.balance = defaults.effects.balance;
  r.effects.blending = defaults.effects.blending;
  r.effects.global_grade = defaults.effects.global_grade;
  return r;
}

// Puts saturation and vibrance back, so changing either alters this result but not the scene one.
// Contrast stays at 0 in both.
model::Recipe profile_stage_recipe(const model::Recipe& recipe) {
  model::Recipe r = scene_stage_recipe(recipe);
  r.saturation = recipe.saturation;
  r.vibrance = recipe.vibrance;
  return r;
}

namespace {

// The kept buffer when it has the size asked for, else none (and the kept one released).
template <class T>
T take_kept(T& kept, bool fits) {
  // The member is emptied whether the buffer fits or not, so a buffer is not handed out twice. A
  // fitting buffer still holds its old contents, which the caller must overwrite; an empty one
  // means the caller has to allocate.
  T taken = std::exchange(kept, T());
  if (fits) return taken;
  return T();
}

}  // namespace

base::UninitVector<float> KeptBuffers::take_stage(std::size_t floats) {
  return take_kept(stage, stage.size() == floats);
}

base::Image3F KeptBuffers::take_planar(std::size_t width, std::size_t height) {
  // Both sides must agree: a 200 × 100 buffer does not serve 100 × 200.
  return take_kept(planar, planar.width() == width && planar.height() == height);
}

std::vector<RgbF> KeptBuffers::take_output(std::size_t pixels) {
  // Only the count matters for a flat vector, so one used for 200 × 100 does serve 100 × 200.
  return take_kept(output, output.size() == pixels);
}

// The stage is counted in floats, three to a pixel, while the planar and output limits are in
// pixels. A buffer over the limit is not kept, and the earlier one is given up all the same.
void KeptBuffers::keep_stage(base::UninitVector<float> buffer) {
  stage = {};
  if (buffer.size() <= 3 * kSceneStagePixels) stage = std::move(buffer);
}

void KeptBuffers::keep_planar(base::Image3F buffer) {
  planar = {};
  if (buffer.width() * buffer.height() <= kSceneStagePixels) planar = std::move(buffer);
}

void KeptBuffers::keep_output(std::vector<RgbF> buffer) {
  output = {};
  if (buffer.size() <= kSceneStagePixels) output = std::move(buffer);
}

StageCache new_stage_cache() {
  return StageCache{};
}

// False in one case alone: the photo has both lens_correction and lens_builtin, and the recipe has
// lens_file_correction off and lens_builtin on.
bool keep_stored_corrections(const model::Recipe& recipe, const TonePhoto& photo) {
  return recipe.lens_file_correction || !photo.lens_correction || !photo.lens_builtin ||
         !recipe.lens_builtin;
}

// The key's second field is false here and true in the GPU lookup of stage_cache_reduced_copies,
// so both kinds of copy share a list without being mixed up.
base::Result<SharedPhoto> cached_corrected_copy(const SharedPhoto& photo,
                                                bool keep_stored_corrections, StageCache* cache,
                                                const base::CancelFlag* cancel) {
  return cached_copy(cache ? &cache->reduced_copies : nullptr,
                     ReducedCopyKey{keep_stored_corrections, false}, photo, kReducedCopyEdge, true,
                     keep_stored_corrections, cancel);
}

base::Result<SharedPhoto> cached_measurement_copy(const SharedPhoto& photo,
                                                  bool keep_stored_corrections, StageCache* cache,
                                                  const base::CancelFlag* cancel) {
  return cached_copy(cache ? &cache->measurement_copies : nullptr, keep_stored_corrections, photo,
                     kMeasurementCopyEdge, false, keep_stored_corrections, cancel);
}

base::Result<std::shared_ptr<const TexturePyramid>> texture_pyramid_photo(
    const TonePhoto& photo, float scale, const base::CancelFlag* cancel) {
  TREVANOKE_TRY(superseded_if(cancel));
  auto pyramid = std::make_shared<TexturePyramid>();
  // No pixels means an empty pyramid, not an error; texture_photo likewise returns such a photo as
  // a plain copy.
  if (!photo.pixels) return std::shared_ptr<const TexturePyramid>(std::move(pyramid));
  const base::Image3F& pixels = *photo.pixels;
  const auto long_edge = static_cast<uint32_t>(std::max(pixels.width(), pixels.height()));
  // The first octave depends on the scale as well as on the photo's sizes, which is why
  // cached_texture_pyramid has the scale in its key.
  const uint32_t full = std::max(photo.crop.full_width, photo.crop.full_height);
  TREVANOKE_ASSIGN_OR_RETURN(
      texture::TextureDetail detail,
      texture::texture_detail_photo(pixels.view(),
                                    texture::first_detail_octave(long_edge, full, scale), cancel));
  for (std::size_t c = 0; c < 3; ++c) {
    pyramid->planes[c].assign(detail.planes[c].begin(), detail.planes[c].end());
  }
  return std::shared_ptr<const TexturePyramid>(std::move(pyramid));
}

base::Result<SharedPhoto> texture_photo(const TonePhoto& photo, const TexturePyramid& pyramid,
                                        float amount, const base::CancelFlag* cancel) {
  TREVANOKE_TRY(superseded_if(cancel));
  auto out = std::make_shared<TonePhoto>(photo);
  if (!photo.pixels) return SharedPhoto(std::move(out));
  texture::TextureDetail detail;
  detail.width = photo.pixels->width();
  detail.height = photo.pixels->height();
  for (std::size_t c = 0; c < 3; ++c) {
    detail.planes[c].reserve(pyramid.planes[c].size());
    for (const float v : pyramid.planes[c]) detail.planes[c].push_back(static_cast<int16_t>(v));
  }
  // The photo's pixels are shared and const, so the texture is applied to a copy.
  TREVANOKE_ASSIGN_OR_RETURN(base::Image3F pixels, photo.pixels->copy());
  const float k = texture::strength(std::clamp(amount, -1.0f, 1.0f)) * texture::DETAIL_STEP;
  // A pyramid of another photo's size is refused by the texture code; the copy stays as it was.
  (void)texture::apply(detail, pixels.view(), k);
  out->pixels = std::make_shared<const base::Image3F>(std::move(pixels));
  return SharedPhoto(std::move(out));
}

base::Result<std::shared_ptr<const TexturePyramid>> cached_texture_pyramid(
    const SharedPhoto& photo, float scale, StageCache* cache, const base::CancelFlag* cancel) {
  if (!photo) return base::fail(base::ErrorKind::kInvalid, "The photo has no pixels");
  // The scale's bits are the key, so only an identical float matches.
  const uint32_t key = std::bit_cast<uint32_t>(scale);
  const auto same = [&](uint32_t k) { return k == key; };
  if (cache != nullptr) {
    if (auto hit = cache->texture_pyramids.find(photo.get(), same)) return hit;
  }
  TREVANOKE_ASSIGN_OR_RETURN(std::shared_ptr<const TexturePyramid> pyramid,
                             texture_pyramid_photo(*photo, scale, cancel));
  if (cache != nullptr) cache->texture_pyramids.insert(photo, key, same, pyramid, pyramid->bytes());
  return pyramid;
}

// Works on two levels: a new amount at the same scale misses here but can find the pyramid, so
// only texture_photo has to run. A new scale needs both again.
base::Result<SharedPhoto> cached_texture_photo(const SharedPhoto& photo, float amount, float scale,
                                               const base::CancelFlag* cancel, StageCache* cache) {
  if (!photo) return base::fail(base::ErrorKind::kInvalid, "The photo has no pixels");
  const TextureKey key{std::bit_cast<uint32_t>(scale), std::bit_cast<uint32_t>(amount)};
  const auto same = [&](const TextureKey& k) { return k == key; };
  if (cache != nullptr) {
    if (auto hit = cache->textured_photos.find(photo.get(), same)) return hit;
  }
  TREVANOKE_ASSIGN_OR_RETURN(std::shared_ptr<const TexturePyramid> pyramid,
                             cached_texture_pyramid(photo, scale, cache, cancel));
  TREVANOKE_ASSIGN_OR_RETURN(SharedPhoto textured, texture_photo(*photo, *pyramid, amount, cancel));
  if (cache != nullptr) {
    cache->textured_photos.insert(photo, key, same, textured, copy_bytes(*textured));
  }
  return textured;
}

// Without `full_size`, copies are found or made from the separate sources. With it, a GPU-made
// copy of source1 is looked up but never made here, and an empty optional is a success saying that
// none was found, which the caller must tell apart from an error.
base::Result<std::optional<ReducedCopies>> stage_cache_reduced_copies(
    const SharedPhoto& full_size, const SharedPhoto& source1, const SharedPhoto& source2,
    const SharedPhoto& source3, const model::Recipe& recipe, StageCache* cache,
    const base::CancelFlag* cancel) {
  // One photo decides the flag for all the copies, so that they agree on the stored corrections.
  const SharedPhoto& decider = full_size ? full_size : source1;
  if (!decider) return base::fail(base::ErrorKind::kInvalid, "The photo has no pixels");
  const bool flag = keep_stored_corrections(recipe, *decider);
  ReducedCopies copies;
  if (!full_size) {
    TREVANOKE_ASSIGN_OR_RETURN(copies.first, cached_corrected_copy(source1, flag, cache, cancel));
    // The same source shares one copy, which without a cache also saves a second reduction.
    if (source2 == source1) {
      copies.second = copies.first;
    } else {
      TREVANOKE_ASSIGN_OR_RETURN(copies.second,
                                 cached_corrected_copy(source2, flag, cache, cancel));
    }
    if (source3 && !source3->rendered) {
      TREVANOKE_ASSIGN_OR_RETURN(copies.measurement,
                                 cached_measurement_copy(source3, flag, cache, cancel));
    }
    return copies;
  }
  // A GPU render: only a GPU-made copy of source 1 serves.
  const ReducedCopyKey key{flag, true};
  SharedPhoto hit;
  if (cache != nullptr && source1) {
    hit = cache->reduced_copies.find(source1.get(),
                                     [&](const ReducedCopyKey& k) { return k == key; });
  }
  if (!hit) {
    if (is_cancelled(cancel)) return std::unexpected(render_superseded());
    return std::optional<ReducedCopies>();
  }
  // source2 and source3 are not read on this path: one copy fills both places, and the measurement
  // copy comes from full_size.
  copies.first = copies.second = hit;
  if (!full_size->rendered) {
    TREVANOKE_ASSIGN_OR_RETURN(copies.measurement,
                               cached_measurement_copy(full_size, flag, cache, cancel));
  }
  return copies;
}

}  // namespace trevanoke::engine
