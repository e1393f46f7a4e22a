/*
 * Checks how the retouch layers are chained and reported, without looking at pixels. A request
 * goes through dust removal, then the caller's noise reduction hook, then retouching, and the
 * result keeps the photo after each stage. The tests compare shared pointers, so a stage with
 * nothing to do must hand on the very photo it received. Flags tell a step that was asked for and
 * not done from one that was not needed, while hook errors and cancellation come back as the
 * call's error.
 */
#include "trevanoke/engine/retouch/retouch_seam.h"

#include <gtest/gtest.h>

namespace trevanoke::engine {
namespace {

// The photo has a size and an infrared flag but no pixel data, which is enough for tests that
// compare pointers.
SharedDevelopedPhoto photo(bool infrared) {
  auto p = std::make_shared<decode::DevelopedPhoto>();
  p->image.width = 4;
  p->image.height = 3;
  p->image.has_infrared = infrared;
  return p;
}

TEST(RetouchSeam, NothingAskedHandsBackThePhotoItself) {
  const SharedDevelopedPhoto in = photo(true);
  const model::Recipe r;
  const auto layers = apply_retouch_layers({in, &r});
  ASSERT_TRUE(layers);
  EXPECT_EQ(layers->retouched, in);
  EXPECT_EQ(layers->denoised, in);
  EXPECT_EQ(layers->dust_free, in);
  // True here means that no requested step was left out, not that any work was done.
  EXPECT_TRUE(layers->dust_removed);
  EXPECT_TRUE(layers->retouch_applied);
}

TEST(RetouchSeam, StepsAskedForButNotDoneAreReported) {
  const SharedDevelopedPhoto in = photo(true);
  model::Recipe r;
  r.infrared_dust.enabled = true;
  r.retouch.emplace_back();
  // Steps that cannot be carried out on a photo without pixels do not fail the call; the two flags
  // below report them.
  const auto layers = apply_retouch_layers({in, &r});
  ASSERT_TRUE(layers);
  EXPECT_EQ(layers->retouched, in);  // unchanged, and honestly so
  EXPECT_FALSE(layers->dust_removed);
  EXPECT_FALSE(layers->retouch_applied);
  // Dust removal without an infrared channel has nothing to do: it is not a skipped step.
  EXPECT_TRUE(infrared_dust_mask(photo(false), 50.0f, true, nullptr)->applied);
  // A switched-off panel asks for nothing.
  model::Recipe off;
  off.red_eye.emplace_back();
  EXPECT_TRUE(has_retouch_operations(off));
  // The operation stays in the recipe; the panel entry alone keeps it from counting.
  off.panels.insert(model::Panel::kRedEye);
  EXPECT_FALSE(has_retouch_operations(off));
}

TEST(RetouchSeam, NoiseReductionRunsOnTheDustFreePhotoAndCancelStops) {
  const SharedDevelopedPhoto in = photo(false);
  const SharedDevelopedPhoto reduced = photo(false);
  const model::Recipe r;
  int calls = 0;
  RetouchRequest request{in, &r};
  request.noise_reduction = [&](const SharedDevelopedPhoto& p, const model::Recipe&,
                                const SharedDevelopedPhoto&,
                                const base::CancelFlag*) -> base::Result<SharedDevelopedPhoto> {
    ++calls;
    // No dust removal was asked for, so the hook must receive the input pointer itself.
    EXPECT_EQ(p, in);
    return reduced;
  };
  const auto layers = apply_retouch_layers(request);
  ASSERT_TRUE(layers);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(layers->dust_free, in);
  EXPECT_EQ(layers->denoised, reduced);
  // With no retouch operations the last stage passes on the hook's photo unchanged.
  EXPECT_EQ(layers->retouched, reduced);
  // Its error passes through; a set cancel flag ends the call before any step.
  request.noise_reduction = [](const SharedDevelopedPhoto&, const model::Recipe&,
                               const SharedDevelopedPhoto&,
                               const base::CancelFlag*) -> base::Result<SharedDevelopedPhoto> {
    return std::unexpected(base::make_error(base::ErrorKind::kOther, "Noise reduction failed"));
  };
  EXPECT_EQ(apply_retouch_layers(request).error().message, "Noise reduction failed");
  const base::CancelFlag cancel;
  cancel.cancel();
  request.cancel = &cancel;
  // The failing hook is still installed, so getting the cancellation message instead of its error
  // shows that the hook was not reached.
  const auto stopped = apply_retouch_layers(request);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message, "Render superseded");
  EXPECT_EQ(stopped.error().kind, base::ErrorKind::kCancelled);
}

}  // namespace
}  // namespace trevanoke::engine
