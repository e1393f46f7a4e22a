#include "trevanoke/engine/render/stage_cache.h"

#include <gtest/gtest.h>

#include "trevanoke/engine/render/measurement_copy_bundle.h"

namespace trevanoke::engine {
namespace {

using BlobList = StageList<int, struct Blob>;

struct Blob {
  int id = 0;
};

TEST(StageList, MostRecentFirstWithinCountAndBudget) {
  StageList<int, Blob> list;
  auto photo = std::make_shared<int>(1);
  auto other = std::make_shared<int>(2);
  auto eq = [](int want) { return [want](const int& k) { return k == want; }; };
  for (int k = 0; k < 5; ++k) {
    list.insert(photo, k, eq(k), std::make_shared<Blob>(Blob{k}), 100);
  }
  // The fifth key dropped the oldest.
  EXPECT_EQ(list.size(), 4u);
  EXPECT_EQ(list.find(photo.get(), eq(0)), nullptr);
  ASSERT_NE(list.find(photo.get(), eq(1)), nullptr);
  // Key 1 moved to the front: the next insert drops key 2, the least recently used.
  list.insert(photo, 9, eq(9), std::make_shared<Blob>(Blob{9}), 100);
  EXPECT_NE(list.find(photo.get(), eq(1)), nullptr);
  EXPECT_EQ(list.find(photo.get(), eq(2)), nullptr);
  // Photos compare by identity.
  EXPECT_EQ(list.find(other.get(), eq(1)), nullptr);

  // The same photo and key replaces its entry.
  list.insert(photo, 1, eq(1), std::make_shared<Blob>(Blob{42}), 100);
  EXPECT_EQ(list.size(), 4u);
  EXPECT_EQ(list.find(photo.get(), eq(1))->id, 42);

  // A result above 512 MiB is not kept; a budget overflow drops from the back.
  list.insert(photo, 7, eq(7), std::make_shared<Blob>(), BlobList::kBudget + 1);
  EXPECT_EQ(list.find(photo.get(), eq(7)), nullptr);
  list.insert(other, 8, eq(8), std::make_shared<Blob>(), BlobList::kBudget - 150);
  EXPECT_EQ(list.size(), 2u);
  EXPECT_LE(list.total_bytes(), BlobList::kBudget);

  // A result handed out outlives its entry; dead photos are pruned.
  const auto kept = list.find(photo.get(), eq(1));
  other.reset();
  EXPECT_TRUE(list.prune());
  EXPECT_EQ(list.size(), 1u);
  photo.reset();
  EXPECT_TRUE(list.prune());
  EXPECT_EQ(list.size(), 0u);
  EXPECT_EQ(kept->id, 42);
}

// The entry a full list's next insertion drops lends its result, when nothing else holds it and
// it fits; a list with room, a result still held elsewhere or one that does not fit lends none.
TEST(StageList, TheEntryANewResultWouldDropLendsItsResult) {
  StageList<int, Blob, 2> list;
  auto photo = std::make_shared<int>(1);
  auto eq = [](int want) { return [want](const int& k) { return k == want; }; };
  const auto any = [](const Blob&) { return true; };
  list.insert(photo, 1, eq(1), std::make_shared<Blob>(Blob{1}), 100);
  EXPECT_EQ(list.take_last(any), nullptr);
  list.insert(photo, 2, eq(2), std::make_shared<Blob>(Blob{2}), 100);
  {
    const auto held = list.find(photo.get(), eq(1));  // key 1 to the front: key 2 is last
    EXPECT_NE(list.find(photo.get(), eq(2)), nullptr);
    EXPECT_EQ(list.take_last(any), nullptr);  // key 1, now last, is held
  }
  EXPECT_EQ(list.take_last([](const Blob& b) { return b.id == 2; }), nullptr);
  const std::shared_ptr<Blob> lent = list.take_last(any);
  ASSERT_NE(lent, nullptr);
  EXPECT_EQ(lent->id, 1);
  EXPECT_EQ(list.size(), 1u);
  EXPECT_EQ(list.find(photo.get(), eq(1)), nullptr);
  EXPECT_NE(list.find(photo.get(), eq(2)), nullptr);
}

// Kept buffers serve a request of their own size only, a request of another size letting the kept
// one go, and a buffer above the preview size is never kept.
TEST(KeptBuffers, ServeTheirSizeAndKeepNoFullSizeBuffer) {
  KeptBuffers kept;
  kept.keep_output(std::vector<RgbF>(100));
  const RgbF* at = kept.output.data();
  EXPECT_TRUE(kept.take_output(99).empty());
  EXPECT_TRUE(kept.output.empty());  // let go for the new size
  kept.keep_output(std::vector<RgbF>(100));
  at = kept.output.data();
  std::vector<RgbF> taken = kept.take_output(100);
  EXPECT_EQ(taken.data(), at);
  EXPECT_TRUE(kept.take_output(100).empty());

  kept.keep_stage(base::UninitVector<float>(30));
  EXPECT_EQ(kept.take_stage(30).size(), 30u);
  kept.keep_planar(base::Image3F::create(10, 3).value());
  EXPECT_TRUE(kept.take_planar(3, 10).empty());
  kept.keep_planar(base::Image3F::create(10, 3).value());
  EXPECT_EQ(kept.take_planar(10, 3).width(), 10u);

  constexpr std::size_t kAbove = kSceneStagePixels + 1;
  kept.keep_output(std::vector<RgbF>(kAbove));
  EXPECT_TRUE(kept.output.empty());
  kept.keep_stage(base::UninitVector<float>(3 * kAbove));
  EXPECT_TRUE(kept.stage.empty());
  kept.keep_planar(base::Image3F::create(kAbove, 1).value());
  EXPECT_TRUE(kept.planar.empty());
  kept.keep_stage(base::UninitVector<float>(3 * kSceneStagePixels));
  EXPECT_FALSE(kept.stage.empty());
}

SharedPhoto photo_of(uint32_t w, uint32_t h, bool rendered = false) {
  auto image = base::Image3F::create(w, h).value();
  for (std::size_t c = 0; c < 3; ++c) {
    for (std::size_t y = 0; y < h; ++y) {
      for (std::size_t x = 0; x < w; ++x) image.row(c, y)[x] = (x < 30 ? -0.1f : 0.3f);
    }
  }
  auto p = std::make_shared<TonePhoto>();
  p->pixels = std::make_shared<const base::Image3F>(std::move(image));
  p->crop = DefaultCropFacts{w, h, w, h, 0, 0, 0, 0};
  p->developed_width = w;
  p->developed_height = h;
  p->rendered = rendered;
  return p;
}

TEST(StageCacheCopies, SizesReuseAndLensFlag) {
  StageCache cache = new_stage_cache();
  const SharedPhoto photo = photo_of(600, 400);
  model::Recipe recipe = model::default_recipe();

  auto first = stage_cache_reduced_copies(nullptr, photo, photo, photo, recipe, &cache, nullptr);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(first->has_value());
  const ReducedCopies& a = **first;
  EXPECT_EQ(a.first, a.second);
  EXPECT_EQ(a.first->pixels->width(), 512u);
  EXPECT_EQ(a.first->pixels->height(), 341u);
  EXPECT_EQ(a.first->width(), 512u);
  EXPECT_EQ(a.measurement->pixels->width(), 128u);
  EXPECT_EQ(a.measurement->pixels->height(), 85u);
  // The 512 copy is cleaned at black, the 128 copy keeps signed values.
  float low512 = 1, low128 = 1;
  for (std::size_t x = 0; x < 512; ++x) low512 = std::min(low512, a.first->pixels->row(0, 0)[x]);
  for (std::size_t x = 0; x < 128; ++x) {
    low128 = std::min(low128, a.measurement->pixels->row(0, 0)[x]);
  }
  EXPECT_GE(low512, 0.0f);
  EXPECT_LT(low128, 0.0f);

  // A render differing only in exposure reuses both copies.
  recipe.exposure = 1.0f;
  auto again = stage_cache_reduced_copies(nullptr, photo, photo, photo, recipe, &cache, nullptr);
  ASSERT_TRUE(again && *again);
  EXPECT_EQ((*again)->first, a.first);
  EXPECT_EQ((*again)->measurement, a.measurement);

  // Toggling the lens flag makes one more copy per flag, and no more.
  auto off = cached_corrected_copy(photo, false, &cache, nullptr);
  auto on = cached_corrected_copy(photo, true, &cache, nullptr);
  auto off_again = cached_corrected_copy(photo, false, &cache, nullptr);
  ASSERT_TRUE(off && on && off_again);
  EXPECT_EQ(*on, a.first);
  EXPECT_EQ(*off, *off_again);
  EXPECT_NE(*off, *on);
  EXPECT_EQ(cache.reduced_copies.size(), 2u);

  // Without a cache nothing is kept.
  auto loose = cached_corrected_copy(photo, true, nullptr, nullptr);
  ASSERT_TRUE(loose);
  EXPECT_NE(*loose, a.first);
}

TEST(StageCacheCopies, SmallRenderedAndCancelled) {
  StageCache cache;
  const model::Recipe recipe = model::default_recipe();
  const SharedPhoto small = photo_of(400, 300, true);
  auto copies = stage_cache_reduced_copies(nullptr, small, small, small, recipe, &cache, nullptr);
  ASSERT_TRUE(copies && *copies);
  EXPECT_EQ((*copies)->first->pixels->width(), 400u);
  EXPECT_EQ((*copies)->measurement, nullptr);

  base::CancelFlag cancel;
  cancel.cancel();
  // A hit is served under a set flag; a miss is superseded.
  EXPECT_TRUE(cached_corrected_copy(small, true, &cache, &cancel));
  const auto miss = cached_corrected_copy(photo_of(20, 20), true, &cache, &cancel);
  ASSERT_FALSE(miss);
  EXPECT_EQ(miss.error().message, "Render superseded");

  // A GPU render without a GPU-made copy has none; cancelled, it is superseded.
  const SharedPhoto full = photo_of(64, 64);
  auto gpu = stage_cache_reduced_copies(full, full, full, full, recipe, &cache, nullptr);
  ASSERT_TRUE(gpu);
  EXPECT_FALSE(gpu->has_value());
  EXPECT_FALSE(stage_cache_reduced_copies(full, full, full, full, recipe, &cache, &cancel));
}

TEST(StageCacheCopies, KeepStoredCorrections) {
  model::Recipe recipe = model::default_recipe();
  TonePhoto photo;
  photo.lens_correction = std::make_shared<const model::LensCorrection>();
  photo.lens_builtin = true;
  recipe.lens_file_correction = true;
  EXPECT_TRUE(keep_stored_corrections(recipe, photo));
  recipe.lens_file_correction = false;
  recipe.lens_builtin = false;
  EXPECT_TRUE(keep_stored_corrections(recipe, photo));
  // Built-in corrections on, file corrections off: the optional stored ones are left out.
  recipe.lens_builtin = true;
  EXPECT_FALSE(keep_stored_corrections(recipe, photo));
  // Corrections not marked optional, or none stored, are always kept.
  photo.lens_builtin = false;
  EXPECT_TRUE(keep_stored_corrections(recipe, photo));
  photo.lens_builtin = true;
  photo.lens_correction = nullptr;
  EXPECT_TRUE(keep_stored_corrections(recipe, photo));
}

TEST(StageCache, PruneDropsDeadPhotos) {
  StageCache cache;
  SharedPhoto photo = photo_of(30, 20);
  ASSERT_TRUE(cached_corrected_copy(photo, true, &cache, nullptr));
  ASSERT_TRUE(cached_measurement_copy(photo, true, &cache, nullptr));
  {
    std::lock_guard lock(cache.tone_results->mutex);
    cache.tone_results->entries.push_back(ToneCacheEntry{model::default_recipe(), photo});
  }
  cache.prune();
  EXPECT_EQ(cache.reduced_copies.size(), 1u);
  photo.reset();
  cache.prune();
  EXPECT_EQ(cache.reduced_copies.size(), 0u);
  EXPECT_EQ(cache.measurement_copies.size(), 0u);
  EXPECT_TRUE(cache.tone_results->entries.empty());
}

}  // namespace
}  // namespace trevanoke::engine

namespace trevanoke::engine {
namespace {

TEST(StageCacheTexture, KeyedByScaleAndAmountBits) {
  StageCache cache;
  const SharedPhoto photo = photo_of(64, 16);
  auto a = cached_texture_photo(photo, 0.5f, 1.0f, nullptr, &cache);
  auto b = cached_texture_photo(photo, 0.5f, 1.0f, nullptr, &cache);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  // The edge of the photo takes the Texture: the textured copy differs from the photo.
  EXPECT_NE((*a)->pixels->row(1, 8)[31], photo->pixels->row(1, 8)[31]);
  // Another amount reuses the pyramid; another scale (−0 against 0) builds one.
  auto c = cached_texture_photo(photo, 0.25f, 1.0f, nullptr, &cache);
  ASSERT_TRUE(c);
  EXPECT_NE(*c, *a);
  EXPECT_EQ(cache.texture_pyramids.size(), 1u);
  EXPECT_EQ(cache.textured_photos.size(), 2u);
  ASSERT_TRUE(cached_texture_photo(photo, 0.25f, 0.0f, nullptr, &cache));
  ASSERT_TRUE(cached_texture_photo(photo, 0.25f, -0.0f, nullptr, &cache));
  EXPECT_EQ(cache.texture_pyramids.size(), 3u);
  // Without a cache a new copy is made each time, with the same pixels.
  auto fresh = cached_texture_photo(photo, 0.5f, 1.0f, nullptr, nullptr);
  ASSERT_TRUE(fresh);
  EXPECT_NE(*fresh, *a);
  EXPECT_EQ((*fresh)->pixels->row(1, 8)[31], (*a)->pixels->row(1, 8)[31]);
}

TEST(MeasurementCopyBundle, CopiesTextureAndToneList) {
  StageCache cache;
  const SharedPhoto photo = photo_of(600, 400);
  model::Recipe recipe = model::default_recipe();
  auto plain = build_measurement_copy(photo, recipe, 1.0f, nullptr, &cache);
  ASSERT_TRUE(plain && *plain);
  EXPECT_EQ((*plain)->photo, photo);
  EXPECT_EQ((*plain)->texture_photo, nullptr);
  EXPECT_EQ((*plain)->second_copy->pixels->width(), 512u);
  EXPECT_EQ((*plain)->measurement_copy->pixels->width(), 128u);
  EXPECT_EQ((*plain)->tone_results, cache.tone_results);

  recipe.effects.texture = 0.4f;
  auto textured = build_measurement_copy(photo, recipe, 2.0f, nullptr, nullptr);
  ASSERT_TRUE(textured && *textured);
  EXPECT_NE((*textured)->texture_photo, nullptr);
  EXPECT_EQ((*textured)->tone_results, nullptr);
  EXPECT_EQ((*textured)->recipe.effects.texture, 0.4f);

  base::CancelFlag cancel;
  cancel.cancel();
  auto failed = build_measurement_copy(photo, recipe, 3.0f, &cancel, &cache);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "Render superseded");
}

}  // namespace
}  // namespace trevanoke::engine
