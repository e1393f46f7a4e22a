// The stage cache a renderer keeps for the photo it shows: short lists of intermediate results
// (reduced copies for whole-image measurements, mask weights, the tone stage's shared results),
// each entry held with the identity of the photo it was made from and the key that decided it,
// reused while both compare equal; and the reduced copies made through it.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <vector>

#include "trevanoke/base/cancel.h"
#include "trevanoke/base/default_init_allocator.h"
#include "trevanoke/base/error.h"
#include "trevanoke/base/image.h"
#include "trevanoke/engine/geometry/region_sampling.h"
#include "trevanoke/engine/pixel/pixel_stages.h"
#include "trevanoke/engine/pixel/rendered.h"
#include "trevanoke/engine/tone/tone_cache.h"
#include "trevanoke/engine/tone/tone_records.h"

namespace trevanoke::engine {

// A list of cached results, most recently used first: at most kEntries entries and, for the
// lists that count memory, at most kBudget bytes; a result above kBudget is handed out without
// being kept. An entry whose photo is gone is dead and is dropped by prune().
template <class Key, class Value, std::size_t Entries = 4>
class StageList {
 public:
  static constexpr std::size_t kEntries = Entries;
  static constexpr uint64_t kBudget = 536'870'912;

  // The result of the first entry of this photo (by identity) whose key matches, moved to the
  // front; none on a miss.
  template <class Match>
  std::shared_ptr<const Value> find(const void* photo, Match&& matches) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->photo.lock().get() != photo || !matches(it->key)) continue;
      entries_.splice(entries_.begin(), entries_, it);
      return entries_.front().value;
    }
    return nullptr;
  }

  // Keeps a result made for the photo: replaces the entry of the same photo and key, inserts at
  // the front, keeps the first kEntries and drops from the back while over kBudget. `matches`
  // must not read the object `key` was moved from.
  template <class Match>
  void insert(const std::shared_ptr<const void>& photo, Key key, Match&& matches,
              std::shared_ptr<const Value> value, uint64_t bytes) {
    if (bytes > kBudget) return;
    entries_.remove_if(
        [&](const Entry& e) { return e.photo.lock().get() == photo.get() && matches(e.key); });
    entries_.push_front(Entry{photo, std::move(key), std::move(value), bytes});
    while (entries_.size() > kEntries) entries_.pop_back();
    while (total_bytes() > kBudget) entries_.pop_back();
  }

  // The result of the entry the next insertion drops (the last of a full list), taken out of the
  // list when nothing else holds it and `fits` accepts it, for a new result to be written into its
  // memory rather than into memory mapped afresh; none otherwise.
  template <class Fits>
  std::shared_ptr<Value> take_last(Fits&& fits) {
    if (entries_.size() < kEntries) return nullptr;
    Entry& last = entries_.back();
    if (last.value.use_count() != 1 || !fits(*last.value)) return nullptr;
    // Every value is made as a changeable one and only kept as const.
    std::shared_ptr<Value> value = std::const_pointer_cast<Value>(std::move(last.value));
    entries_.pop_back();
    return value;
  }

  // Drops the entries whose photo is gone, keeping the order of the others; true when any went.
  bool prune() {
    const std::size_t before = entries_.size();
    entries_.remove_if([](const Entry& e) { return e.photo.expired(); });
    return entries_.size() != before;
  }

  std::size_t size() const { return entries_.size(); }
  uint64_t total_bytes() const {
    uint64_t sum = 0;
    for (const Entry& e : entries_) sum += e.bytes;
    return sum;
  }
  void clear() { entries_.clear(); }

 private:
  struct Entry {
    std::weak_ptr<const void> photo;
    Key key;
    std::shared_ptr<const Value> value;
    uint64_t bytes = 0;
  };
  std::list<Entry> entries_;
};

// The key of a 512 copy: the lens flag and whether the GPU made it.
struct ReducedCopyKey {
  bool keep_stored_corrections = false;
  bool gpu_made = false;
  friend bool operator==(const ReducedCopyKey&, const ReducedCopyKey&) = default;
};

// The texture pyramid of a photo at a pixel scale (three planes, made by the texture code).
struct TexturePyramid {
  std::array<std::vector<float>, 3> planes;
  uint64_t bytes() const {
    return 2 * sizeof(float) * (planes[0].size() + planes[1].size() + planes[2].size());
  }
};

// The key of a textured photo: the pixel scale and the Texture amount, by bit pattern (0 and −0
// differ).
struct TextureKey {
  uint32_t scale_bits = 0;
  uint32_t amount_bits = 0;
  friend bool operator==(const TextureKey&, const TextureKey&) = default;
};

// A shared object known by identity only: is(p) holds for the object it was made from while that
// lives, or for none when it was made from none.
class Identity {
 public:
  Identity() = default;
  explicit Identity(const std::shared_ptr<const void>& p) : ptr_(p), set_(p != nullptr) {}
  bool is(const std::shared_ptr<const void>& p) const {
    return set_ ? p != nullptr && ptr_.lock() == p : p == nullptr;
  }

 private:
  std::weak_ptr<const void> ptr_;
  bool set_ = false;
};

// The objects a develop's scene-stage results come from besides the sampled region: the masks'
// weights and the tone request's photo and copies (none where the render has none).
struct SceneStageSources {
  std::shared_ptr<const void> weights, tone_photo, measurement_copy, second_copy, small_copy;
};

// What decides the scene stage's results of a develop (the develop's input up to the end of
// the scene stage; the entry's photo is the sampled region developed): the sources (by
// identity), the masks' adjustments (by bits), the recipe with the settings no stage up to the
// scene stage reads put back (scene_stage_recipe, compared with the recipe equality), the masks'
// white-balance slopes (by bits), the local-tone flag and the services' local-tone accelerator
// and lens set-up.
struct SceneStageKey {
  Identity weights, tone_photo, measurement_copy, second_copy, small_copy;
  std::vector<LocalVector> adjustments;
  model::Recipe recipe;
  std::array<float, 6> wb_slopes{};
  bool local_tone = false;
  const void* accelerator = nullptr;
  const void* lens_setup = nullptr;

  // The key of a develop from these sources; `recipe` is already scene_stage_recipe's.
  static SceneStageKey of(const SceneStageSources& sources, std::vector<LocalVector> adjustments,
                          model::Recipe recipe, const std::array<float, 6>& wb_slopes,
                          bool local_tone, const void* accelerator, const void* lens_setup);
  // Whether a develop from `sources` with the values of `now` (a key made by `of`) has this
  // key's scene-stage results.
  bool matches(const SceneStageSources& sources, const SceneStageKey& now) const;
  // The same but for the masks' adjustments, which may differ in value (not in count).
  bool matches_but_adjustments(const SceneStageSources& sources, const SceneStageKey& now) const;
};

// The recipe as the stages up to the scene stage's end see it: the settings only later stages of
// an SDR develop read at their defaults (Saturation, Vibrance, Contrast, Levels, the point,
// parametric and channel curves with Refine Saturation, the colour mixer, colour grading), so a
// change of any of them develops from the kept scene-stage results.
model::Recipe scene_stage_recipe(const model::Recipe& recipe);
// The recipe with the settings the develop reads only after the profile finish put back
// (scene_stage_recipe's, but for Saturation and Vibrance, which the raw profile finish reads).
model::Recipe profile_stage_recipe(const model::Recipe& recipe);

// A develop's scene-stage results, three floats a pixel: those of pixels outside the photo
// (which the develop makes white) are never written nor read.
struct SceneStagePixels {
  std::unique_ptr<float[]> values;
  std::size_t pixels = 0;
};

// What decides a masked develop's finished results but for the masks' adjustment values: the
// scene-stage key's sources and values with the whole recipe, its masks' adjustments and amounts
// reduced to whether each is set (kept_develop_recipe), and the output space. A pixel that no mask
// whose adjustment changed reaches is developed as before.
struct KeptDevelopKey {
  SceneStageKey scene;
  uint8_t output_space = 0;
};

// The recipe with every mask's adjustment values and amount replaced by 1 where set (non-zero,
// or for the amount positive) and 0 elsewhere, the tint's hue by 0: the develop reads those
// values only through the masks' adjustment vectors, and the rest of the recipe only whether
// they are set.
model::Recipe kept_develop_recipe(const model::Recipe& recipe);

// A masked develop's finished results, three floats a pixel, the scene-stage results it read or
// made (none where it had none) and its masks' adjustments.
struct KeptDevelop {
  std::unique_ptr<float[]> finished;
  std::size_t pixels = 0;
  std::shared_ptr<const SceneStagePixels> staged;
  std::vector<LocalVector> adjustments;
};

// Scene-stage results are kept for renders of at most this many pixels (48 MiB; the previews,
// not the full-size renders), two of them (a drag's reduced frames and the full preview).
inline constexpr std::size_t kSceneStagePixels = std::size_t{1} << 22;

// The large buffers of the holder's last render, handed back once it is done with them: the next
// render that asks for a buffer of the same size takes it, its memory already mapped (a fresh one
// costs a page fault and a cleared page every few kilobytes, and a sized vector's zeroing runs on
// one thread). A render that asks for another size releases the kept one first, so that its
// memory can serve the new buffer. Only the buffers of previews are kept (at most
// kSceneStagePixels pixels), not those of full-size renders. What they hold is stale: only buffers
// written whole take them.
struct KeptBuffers {
  base::UninitVector<float> stage;  // a develop's results, three floats a pixel
  base::Image3F planar;             // their planar copy for the finish stages
  std::vector<RgbF> output;         // the finished pixels, interleaved

  // The kept buffer of that many elements (or planar size), moved out; an empty one otherwise.
  base::UninitVector<float> take_stage(std::size_t floats);
  base::Image3F take_planar(std::size_t width, std::size_t height);
  std::vector<RgbF> take_output(std::size_t pixels);
  // The buffer kept in place of the one kept before; one above the preview size is let go.
  void keep_stage(base::UninitVector<float> buffer);
  void keep_planar(base::Image3F buffer);
  void keep_output(std::vector<RgbF> buffer);
};

// The stage cache's lists. All but `tone_results` belong to the render that holds the cache;
// `tone_results` is shared with the tone stage behind its own mutex.
struct StageCache {
  StageList<ReducedCopyKey, TonePhoto> reduced_copies;
  StageList<bool, TonePhoto> measurement_copies;
  // Keyed by the bits of the pixel scale.
  StageList<uint32_t, TexturePyramid> texture_pyramids;
  StageList<TextureKey, TonePhoto> textured_photos;
  // The scene stage's results of recent previews.
  StageList<SceneStageKey, SceneStagePixels, 2> scene_stages;
  // The profile finish's results of recent unmasked previews, keyed as the scene stage's with
  // profile_stage_recipe.
  StageList<SceneStageKey, SceneStagePixels, 2> profile_stages;
  // The finished results of recent masked previews (at most kSceneStagePixels each).
  StageList<KeptDevelopKey, KeptDevelop, 2> kept_develops;
  std::shared_ptr<ToneList> tone_results = std::make_shared<ToneList>();
  KeptBuffers buffers;

  // Drops every entry whose photo is gone, repeating whole passes (the tone list under its
  // lock) until one removes nothing.
  void prune();
};

StageCache new_stage_cache();

inline constexpr uint32_t kReducedCopyEdge = 512;
inline constexpr uint32_t kMeasurementCopyEdge = 128;

// The lens flag of a recipe on a photo: true with file corrections on, without stored
// corrections, with corrections not marked optional or with built-in corrections off. Otherwise
// the photo's stored radial corrections marked optional (the camera's built-in ones) are left
// to the lens-profile choice, and no lens profile keeps them: false.
bool keep_stored_corrections(const model::Recipe& recipe, const TonePhoto& photo);

// The photo's default-crop area box-reduced to a long edge of 512 (each source pixel cleaned at
// black) or 128 (signed values as they are), with its stored corrections applied by the flag;
// kept in the cache when one is given. "Render superseded" when the flag is set on a miss.
base::Result<SharedPhoto> cached_corrected_copy(const SharedPhoto& photo,
                                                bool keep_stored_corrections, StageCache* cache,
                                                const base::CancelFlag* cancel);
base::Result<SharedPhoto> cached_measurement_copy(const SharedPhoto& photo,
                                                  bool keep_stored_corrections, StageCache* cache,
                                                  const base::CancelFlag* cancel);

// The photo's texture pyramid at a pixel scale: its quantised Texture detail (steps of 2^-13
// stop, one plane per channel) from the octave the photo's scale starts at. "Render superseded"
// when cancelled.
base::Result<std::shared_ptr<const TexturePyramid>> texture_pyramid_photo(
    const TonePhoto& photo, float scale, const base::CancelFlag* cancel);
// A copy of the photo with Texture of this amount applied through its pyramid (a pyramid of
// another size leaves the copy as it was). "Render superseded" when cancelled.
base::Result<SharedPhoto> texture_photo(const TonePhoto& photo, const TexturePyramid& pyramid,
                                        float amount, const base::CancelFlag* cancel);

// The pyramid of (photo, scale) from the cache, built and kept on a miss.
base::Result<std::shared_ptr<const TexturePyramid>> cached_texture_pyramid(
    const SharedPhoto& photo, float scale, StageCache* cache, const base::CancelFlag* cancel);

// The photo with Texture applied, from the cache or made through the cached pyramid.
base::Result<SharedPhoto> cached_texture_photo(const SharedPhoto& photo, float amount, float scale,
                                               const base::CancelFlag* cancel, StageCache* cache);

// The copies a render measures on: `first` and `second` 512 copies (the same one when the
// sources are the same photo) and a 128 copy, none for a rendered photo.
struct ReducedCopies {
  SharedPhoto first;
  SharedPhoto second;
  SharedPhoto measurement;
};

// The reduced copies of a CPU render (no full-size photo) from its three sources; with a
// full-size photo (a GPU render), the GPU-made copy of source 1 from the cache, else none
// ("Render superseded" when cancelled): the GPU box reduction is the GPU code's, and without it
// the caller takes the CPU path.
base::Result<std::optional<ReducedCopies>> stage_cache_reduced_copies(
    const SharedPhoto& full_size, const SharedPhoto& source1, const SharedPhoto& source2,
    const SharedPhoto& source3, const model::Recipe& recipe, StageCache* cache,
    const base::CancelFlag* cancel);

}  // namespace trevanoke::engine
