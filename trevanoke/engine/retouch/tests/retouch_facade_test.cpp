// The clean-up layer as the engine facade renders: a film scan's dust removal, a spot removal
// and a red-eye correction each change the view's pixels where they act and leave the rest.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "trevanoke/core/opened_photo.h"
#include "trevanoke/core/recipe_ops.h"
#include "trevanoke/core/view_render.h"

namespace trevanoke::engine {
namespace {

// The static local creates the engine context once, on the first call, and later calls share it.
std::shared_ptr<const core::EngineContext> context() {
  static auto ctx = core::create_engine_context({}).value();
  return ctx;
}

struct Opened {
  std::shared_ptr<const core::DecodedPhoto> photo;
  model::Recipe recipe;
};

// EXPECT only records a failure, so each step is followed by its own early return. The photo stays
// null if opening or decoding fails, and the caller must check it before rendering.
Opened open(const std::filesystem::path& path) {
  Opened out;
  auto opened = core::open_photo(context(), path.string());
  EXPECT_TRUE(opened) << path;
  if (!opened) return out;
  auto decoded = core::decode_photo(**opened, true, true, nullptr);
  EXPECT_TRUE(decoded);
  if (!decoded) return out;
  out.photo = *decoded;
  auto recipe = core::default_recipe_for_photo(**opened, {});
  EXPECT_TRUE(recipe);
  if (recipe) out.recipe = recipe->recipe;
  return out;
}

// Gives the samples interleaved, three floats to a pixel. On a failed render the result is empty
// and width keeps its old value.
std::vector<float> view_of(const Opened& o, const model::Recipe& recipe, uint32_t& width) {
  auto frame = core::render_view(*context(), *o.photo, recipe, core::ViewFull{});
  EXPECT_TRUE(frame) << (frame ? "" : frame.error().alternate());
  if (!frame) return {};
  width = frame->width;
  const auto& samples = std::get<core::FloatRgbPixels>(frame->pixels).samples;
  return std::vector<float>(samples.begin(), samples.end());
}

// The share of pixels that differ, and whether every pixel beyond `reach` of (x, y) is equal.
struct Difference {
  // Counts pixels, not channels: a pixel that differs in all three channels adds one.
  std::size_t changed = 0;
  bool elsewhere_equal = true;
};
// Both views must have the same size, because the pixel count comes from a alone.
Difference differ(const std::vector<float>& a, const std::vector<float>& b, uint32_t w, float x,
                  float y, float reach) {
  Difference d;
  for (std::size_t i = 0; i < a.size() / 3; ++i) {
    const bool same =
        a[3 * i] == b[3 * i] && a[3 * i + 1] == b[3 * i + 1] && a[3 * i + 2] == b[3 * i + 2];
    if (same) continue;
    ++d.changed;
    // Turns the running index into column and row: with w = 320, index 32160 is column 160, row
    // 100.
    const float px = static_cast<float>(i % w), py = static_cast<float>(i / w);
    if (std::hypot(px - x, py - y) > reach) d.elsewhere_equal = false;
  }
  return d;
}

TEST(RetouchFacade, SpotsRedEyesAndDustChangeTheViewWhereTheyAct) {
  const Opened scan = open(std::filesystem::path(TREVANOKE_RETOUCH_DATA) / "scan_dust.tif");
  ASSERT_NE(scan.photo, nullptr);
  uint32_t w = 0;
  const std::vector<float> plain = view_of(scan, scan.recipe, w);
  // The pixel positions and reaches below are worked out for this width.
  ASSERT_EQ(w, 320u);

  model::Recipe dust = scan.recipe;
  dust.infrared_dust.enabled = true;
  dust.infrared_dust.sensitivity = 50.0f;
  // A reach of 1e9 covers the whole view, so only the number of changed pixels is judged here.
  const Difference d = differ(plain, view_of(scan, dust, w), w, 0, 0, 1e9f);
  EXPECT_GT(d.changed, 100u);
  EXPECT_LT(d.changed, 3000u);  // the marks and their borders, not the whole scan

  model::Recipe spotted = scan.recipe;
  model::RetouchOp op;
  op.shape = model::RetouchSpot{{0.5f, 0.5f}, 0.03f};  // 9.6 pixels
  op.offset = {0.1f, 0.0f};
  op.feather = 0.5f;
  spotted.retouch.push_back(op);
  // The centre 0.5 becomes 0.5 · 320 − 0.5 = 159.5, since pixel centres lie half a pixel in. A
  // reach of 12 leaves 2.4 pixels beyond the 9.6 radius. The lower bound on the count keeps a spot
  // that paints nothing from passing.
  const Difference s = differ(plain, view_of(scan, spotted, w), w, 159.5f, 99.5f, 12.0f);
  EXPECT_GT(s.changed, 50u);
  EXPECT_TRUE(s.elsewhere_equal);

  model::Recipe eyed = scan.recipe;
  model::RedEyeOp eye;
  eye.center = {0.25f, 0.25f};
  eye.radius = {0.02f, 0.02f};
  eye.pupil_size = 0.5f;
  eye.darken = 0.5f;
  eye.kind = model::RedEyeKind::Pet{};
  eyed.red_eye.push_back(eye);
  // Found the same way: 0.25 · 320 − 0.5 = 79.5 across, and 49.5 down for 200 rows.
  const Difference e = differ(plain, view_of(scan, eyed, w), w, 79.5f, 49.5f, 12.0f);
  EXPECT_GT(e.changed, 20u);
  EXPECT_TRUE(e.elsewhere_equal);
}

}  // namespace
}  // namespace trevanoke::engine
