/*
 * Drives a recipe through the dust, noise reduction and retouch layers and looks at the photo each
 * one hands on. Shared pointers carry much of the proof: an equal pointer means a layer passed its
 * input through or reused a stored result, while same_pixels compares content. The stages run in
 * order, dust_free to denoised to retouched, so a stage with nothing to do shows up as the same
 * pointer as the one before.
 */
#include "trevanoke/engine/retouch/retouch_layers.h"

#include <gtest/gtest.h>

#include "trevanoke/engine/retouch/tests/retouch_test_support.h"

namespace trevanoke::engine {
namespace {

// Each call builds a new photo with the same pixels, so two calls give different pointers with
// equal content.
SharedDevelopedPhoto photo(std::size_t w = 64, std::size_t h = 48) {
  return test::make_photo(w, h, test::textured);
}

model::RetouchOp heal_spot() {
  model::RetouchOp op;
  op.shape = model::RetouchSpot{{0.5f, 0.5f}, 0.1f};
  op.offset = {0.2f, 0.0f};
  op.feather = 0.5f;
  return op;
}

TEST(RetouchLayers, NothingAskedHandsBackThePhotoItself) {
  const SharedDevelopedPhoto in = photo();
  model::Recipe r;
  r.infrared_dust.enabled = true;  // but the photo has no infrared page
  const auto layers = apply_retouch_layers({in, &r});
  ASSERT_TRUE(layers);
  EXPECT_EQ(layers->retouched, in);
  EXPECT_EQ(layers->denoised, in);
  EXPECT_EQ(layers->dust_free, in);
  EXPECT_TRUE(layers->notes.empty());
}

// Checks the spot without a cache first, then uses that result as the reference for the cached
// render.
TEST(RetouchLayers, SpotsAndRedEyesChangeThePixelsUnlessTheirPanelIsOff) {
  const SharedDevelopedPhoto in = photo();
  model::Recipe r;
  r.retouch.push_back(heal_spot());
  auto layers = apply_retouch_layers({in, &r});
  ASSERT_TRUE(layers);
  // No noise reduction is set in the request, so this stage hands on its input.
  EXPECT_EQ(layers->denoised, in);
  ASSERT_NE(layers->retouched, in);
  EXPECT_FALSE(test::same_pixels(*layers->retouched, *in));
  EXPECT_TRUE(layers->retouched->image.pixels.is_shared());
  // The same through a cache, and a second render reuses the stored result.
  RetouchCache cache;
  RetouchRequest request{in, &r};
  request.cache = &cache;
  auto first = apply_retouch_layers(request);
  ASSERT_TRUE(first);
  EXPECT_TRUE(test::same_pixels(*first->retouched, *layers->retouched));
  // Comparing pointers, not pixels, shows that the second render did not paint again.
  EXPECT_EQ(apply_retouch_layers(request)->retouched, first->retouched);
  // A switched-off panel renders nothing.
  r.panels.insert(model::Panel::kSpotRemoval);
  EXPECT_TRUE(rendered_spots(r).empty() && rendered_red_eyes(r).empty());
  EXPECT_EQ(apply_retouch_layers({in, &r})->retouched, in);
  model::Recipe eyes;
  eyes.red_eye.emplace_back();
  EXPECT_EQ(rendered_red_eyes(eyes).size(), 1u);
  eyes.panels.insert(model::Panel::kRedEye);
  EXPECT_TRUE(rendered_red_eyes(eyes).empty());
}

// A spot that cannot be painted does not fail the render: the pixels stay equal and each skipped
// spot leaves a note, in list order.
TEST(RetouchLayers, UnpaintableSpotsAreSkippedWithANote) {
  const SharedDevelopedPhoto in = photo();
  model::Recipe r;
  model::RetouchOp zero = heal_spot();
  zero.shape = model::RetouchSpot{{0.5f, 0.5f}, 0.0f};
  model::RetouchOp away = heal_spot();
  // Moves the source from 0.5 to 5.5, far beyond the photo's 0 to 1 range.
  away.offset = {5.0f, 5.0f};
  r.retouch = {zero, away};
  const auto layers = apply_retouch_layers({in, &r});
  ASSERT_TRUE(layers);
  EXPECT_TRUE(test::same_pixels(*layers->retouched, *in));
  EXPECT_EQ(layers->notes, (std::vector<std::string>{
                               "A spot removal of zero size was skipped",
                               "A spot removal whose source lies outside the photo was skipped"}));
}

TEST(RetouchLayers, NoiseReductionRunsOnTheDustFreePhotoAndCancelStops) {
  const SharedDevelopedPhoto in = photo();
  // Equal to the input in pixels but a separate object, so the pointers below show which of the
  // two a stage received.
  const SharedDevelopedPhoto reduced = photo();
  model::Recipe r;
  r.retouch.push_back(heal_spot());
  // What the stand-in noise reduction was given and gives.
  static int calls;
  // Static locals can be used inside the lambda without a capture.
  static SharedDevelopedPhoto given, gives;
  // Statics outlive a single run of the test, so they are set again here in case it is repeated.
  calls = 0;
  given = nullptr;
  gives = reduced;
  RetouchCache cache;
  RetouchRequest request{in, &r};
  request.cache = &cache;
  request.noise_reduction = [](const SharedDevelopedPhoto& p, const model::Recipe&,
                               const SharedDevelopedPhoto&,
                               const base::CancelFlag*) -> base::Result<SharedDevelopedPhoto> {
    ++calls;
    given = p;
    return gives;
  };
  const auto layers = apply_retouch_layers(request);
  ASSERT_TRUE(layers);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(given, in);
  EXPECT_EQ(layers->dust_free, in);
  EXPECT_EQ(layers->denoised, reduced);
  EXPECT_EQ(cache.base.lock(), reduced);  // the retouch starts from the denoised photo
  EXPECT_EQ(cache.denoise_generation, 1u);
  (void)apply_retouch_layers(request);
  // The second render gets the same denoised pointer back, so the generation does not move.
  EXPECT_EQ(cache.denoise_generation, 1u);
  request.noise_reduction = [](const SharedDevelopedPhoto&, const model::Recipe&,
                               const SharedDevelopedPhoto&,
                               const base::CancelFlag*) -> base::Result<SharedDevelopedPhoto> {
    return std::unexpected(base::make_error(base::ErrorKind::kOther, "Noise reduction failed"));
  };
  // The error from noise reduction reaches the caller unchanged, even though the cache holds a
  // finished result.
  EXPECT_EQ(apply_retouch_layers(request).error().message, "Noise reduction failed");
  const base::CancelFlag cancel;
  cancel.cancel();
  // The failing noise reduction is still in the request, so getting the cancel error instead shows
  // that cancelling takes precedence.
  request.cancel = &cancel;
  const auto stopped = apply_retouch_layers(request);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message, "Render superseded");
  EXPECT_EQ(stopped.error().kind, base::ErrorKind::kCancelled);
}

// Unlike apply_retouch_layers, which hands back its input when nothing is asked, this call returns
// a new photo even for empty lists.
TEST(RetouchLayers, AnEmptyListGivesACopyEqualToItsInput) {
  const SharedDevelopedPhoto in = photo();
  const auto copy = apply_retouch_to_photo(*in, {}, {}, retouch_frame_of(*in));
  ASSERT_TRUE(copy);
  EXPECT_NE(*copy, in);
  EXPECT_TRUE(test::same_pixels(**copy, *in));
}

}  // namespace
}  // namespace trevanoke::engine
