/*
 * Runs the texture fill and the grain match of a generated retouch spot on synthetic pixels, so no
 * image file is needed. A shared builder makes a wavy photo with optional noise, a spot step with
 * a flat patch, its pixel box and mask, and a flat result. The tests pass these to the fill or the
 * match, which rewrite the result in place, and compare it with a copy taken before the call. The
 * fill also keeps its source field in the patch, so two calls on one patch share state, while
 * separately built fixtures do not.
 */
#include "trevanoke/engine/retouch/spot_texture.h"

#include <gtest/gtest.h>

#include <cmath>

#include "trevanoke/engine/retouch/tests/retouch_test_support.h"

namespace trevanoke::engine {
namespace {

// rect is the patch's extent in fractions of the photo. Every patch gets the same id_hash, so two
// results can't differ because of it.
std::shared_ptr<LoadedPatch> patch_of(uint32_t w, uint32_t h, std::array<float, 4> rect,
                                      const test::PixelFn& fn) {
  auto p = std::make_shared<LoadedPatch>();
  p->width = w;
  p->height = h;
  p->rect = rect;
  p->id_hash = 0x1234;
  // Row by row with the channels interleaved: pixel (x, y) starts at 3 * (y * w + x).
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      for (float v : fn(x, y)) p->pixels.push_back(v);
  return p;
}

// v stays within 0.1 to 0.3, so no channel reaches zero or clips, and the fixed factors vary the
// brightness without changing the channel ratios.
std::array<float, 3> blotchy(std::size_t x, std::size_t y) {
  const float v =
      0.2f + 0.1f * std::sin(0.3f * static_cast<float>(x)) * std::cos(0.2f * static_cast<float>(y));
  return {v, v * 1.1f, v * 0.9f};
}

TEST(Texture, SplitMixIsTheReferenceGenerator) {
  // The fixtures below draw their noise from this generator, so a changed constant would alter
  // their photos too.
  EXPECT_EQ(splitmix64_first(0), 0xE220A8397B1DCDAFULL);
  EXPECT_EQ(splitmix64_first(1), 0x910A2DEC89025CC1ULL);
}

TEST(Texture, TheSearchFindsUnpaintedSourcesAndRepeats) {
  const auto patch = patch_of(64, 64, {0.0f, 0.0f, 1.0f, 1.0f}, blotchy);
  const model::RetouchShape shape = model::RetouchSpot{{0.5f, 0.5f}, 0.08f};
  const TextureSourceField field = build_texture_source_field(*patch, shape, {1.0f, 1.0f});
  ASSERT_EQ(field.cols, 64u);  // 64 × 64 patch pixels give cells of 1 pixel
  std::size_t painted = 0;
  // Entries run row by row, 64 to a row: t = 2080 is column 32, row 32, and a dx of -10 leads to
  // column 22.
  for (uint64_t t = 0; t < field.entries.size(); ++t) {
    const auto& e = field.entries[t];
    if (!e.has_source) continue;
    ++painted;
    // The source cell lies 3 cells from the edge and is no painted cell itself.
    const auto sx = static_cast<int64_t>(t % 64) + static_cast<int64_t>(e.dx);
    const auto sy = static_cast<int64_t>(t / 64) + static_cast<int64_t>(e.dy);
    EXPECT_GE(sx, 3);
    EXPECT_LE(sx, 60);
    EXPECT_GE(sy, 3);
    EXPECT_LE(sy, 60);
    // Only painted cells get a source, so has_source doubles as the painted mark. A source inside
    // the spot would copy what is being replaced.
    EXPECT_FALSE(field.entries[static_cast<std::size_t>(sy * 64 + sx)].has_source);
  }
  // Without this count the loop would also pass when no cell had a source.
  EXPECT_GT(painted, 100u);
  const TextureSourceField again = build_texture_source_field(*patch, shape, {1.0f, 1.0f});
  EXPECT_EQ(again.entries, field.entries);
  // A stroke over the whole patch leaves no candidate; so does a patch below 7 × 7 cells.
  const model::RetouchShape all = model::RetouchSpot{{0.5f, 0.5f}, 2.0f};
  for (const auto& e : build_texture_source_field(*patch, all, {1.0f, 1.0f}).entries)
    EXPECT_FALSE(e.has_source);
  // Three cells of margin on both sides need a column that is at least 3 and, with columns 0 to 5,
  // at most 2: none is left.
  const auto tiny = patch_of(6, 6, {0.0f, 0.0f, 1.0f, 1.0f}, blotchy);
  for (const auto& e : build_texture_source_field(*tiny, shape, {1.0f, 1.0f}).entries)
    EXPECT_FALSE(e.has_source);
}

struct Generated {
  std::shared_ptr<decode::DevelopedPhoto> photo;
  SpotStep step;
  PixelBox box;
  std::vector<float> mask;
  PlanarRgb result;
};

// Calls with equal arguments build equal but separate fixtures, each with a patch that holds no
// source field yet.
Generated generated(uint32_t patch_side, float noise) {
  Generated g;
  g.photo = test::make_photo(256, 256, [noise](std::size_t x, std::size_t y) {
    // The top 24 bits fit a float exactly and give n in [-0.5, 0.5). The seed is the pixel's
    // index, so the noise repeats from run to run; noise = 0.05 moves a pixel by at most 0.025,
    // equally in all channels.
    const float n = static_cast<float>(splitmix64_first(y * 256 + x) >> 40) * 0x1p-24f - 0.5f;
    const auto b = blotchy(x, y);
    return std::array<float, 3>{b[0] + noise * n, b[1] + noise * n, b[2] + noise * n};
  });
  model::RetouchOp op;
  op.mode = model::RetouchMode::kGenerate;
  op.shape = model::RetouchSpot{{0.5f, 0.5f}, 0.06f};
  op.feather = 0.5f;
  const RetouchFrame frame = test::full_frame(256, 256);
  g.step = spot_step(op, frame);
  g.step.patch =
      patch_of(patch_side, patch_side, {0.3f, 0.3f, 0.7f, 0.7f}, [](std::size_t, std::size_t) {
        return std::array<float, 3>{0.2f, 0.2f, 0.2f};
      });
  g.step.patch_frame = frame;
  // The box comes first: the mask is rasterised over it and the result is sized by it.
  g.box = spot_box(g.step, 256, 256);
  g.mask = rasterize_spot_mask(g.step.points, g.step.cuts, g.step.radius_px, g.step.feather, true,
                               g.box);
  // The same value as the patch, so any later difference comes from the call under test.
  g.result.assign(3 * static_cast<std::size_t>(g.box.width() * g.box.height()), 0.2f);
  return g;
}

TEST(Texture, TheFillBringsThePhotosTextureIntoEnlargedPatches) {
  // 102 photo pixels over 32 patch pixels: enlarged 3.2 times.
  Generated g = generated(32, 0.0f);
  const PhotoPixels pixels(g.photo->image.pixels);
  const PlanarRgb flat = g.result;
  fill_retouch_texture(pixels, g.step, *g.step.patch, g.box, g.mask, g.result);
  EXPECT_NE(g.result, flat);
  for (float v : g.result) EXPECT_GE(v, 0.0f);
  EXPECT_EQ(g.step.patch->texture_sources.size(), 1u);
  // The second render finds the field in the patch.
  PlanarRgb second = flat;
  // Starts from the flat copy again, since the fill changes the pixels it is given.
  fill_retouch_texture(pixels, g.step, *g.step.patch, g.box, g.mask, second);
  EXPECT_EQ(second, g.result);
  EXPECT_EQ(g.step.patch->texture_sources.size(), 1u);
  // A patch at the photo's own resolution is left alone.
  Generated same = generated(102, 0.0f);
  // The rect spans 0.4 × 256 = 102.4 photo pixels, about 1.004 for each of the 102 patch pixels.
  PlanarRgb untouched = same.result;
  fill_retouch_texture(PhotoPixels(same.photo->image.pixels), same.step, *same.step.patch, same.box,
                       same.mask, untouched);
  EXPECT_EQ(untouched, same.result);
}

TEST(Grain, MatchesTheRingsNoiseOnlyWhereThereIsSome) {
  // An estimate needs at least 32 samples; with 31 the optional is empty.
  EXPECT_FALSE(grain_noise_estimate(std::vector<float>(31, 1.0f)));
  EXPECT_NEAR(*grain_noise_estimate(std::vector<float>(32, 0.6745f)), 1.0f / 1.118034f, 1e-6f);
  // A noiseless photo: no grain.
  Generated quiet = generated(32, 0.0f);
  PlanarRgb before = quiet.result;
  match_grain(PhotoPixels(quiet.photo->image.pixels), quiet.step, *quiet.step.patch, quiet.box,
              quiet.mask, quiet.result);
  // The blotchy pattern itself has a little residual; compare with a noisy ring instead.
  Generated noisy = generated(32, 0.05f);
  PlanarRgb flat = noisy.result;
  match_grain(PhotoPixels(noisy.photo->image.pixels), noisy.step, *noisy.step.patch, noisy.box,
              noisy.mask, noisy.result);
  double quiet_change = 0, noisy_change = 0;
  for (std::size_t k = 0; k < flat.size(); ++k) {
    quiet_change += std::fabs(quiet.result[k] - before[k]);
    noisy_change += std::fabs(noisy.result[k] - flat[k]);
    EXPECT_GE(noisy.result[k], 0.0f);
    // Grain may at most double a value: from 0.2 the result stays within 0 to 0.4.
    EXPECT_LE(noisy.result[k], 2.0f * flat[k] + 1e-6f);
  }
  // The added 1e-3 demands a real change even when the quiet one is exactly zero.
  EXPECT_GT(noisy_change, 10.0 * quiet_change + 1e-3);
  // The same spot twice gives the same grain.
  Generated again = generated(32, 0.05f);
  // Photo, step and patch are all built anew, so equality can't come from state kept in the first
  // patch.
  match_grain(PhotoPixels(again.photo->image.pixels), again.step, *again.step.patch, again.box,
              again.mask, again.result);
  EXPECT_EQ(again.result, noisy.result);
}

}  // namespace
}  // namespace trevanoke::engine
