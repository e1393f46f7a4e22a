// The CPU Texture detail: the first octave from the photo's scale, zeros for flat or tiny
// planes, the band limit, and the quantised detail of an edge.
#include "trevanoke/engine/local/texture_detail.h"

#include <gtest/gtest.h>

#include <cmath>

namespace trevanoke::engine::texture {
namespace {

TEST(TextureDetail, FirstOctaveFollowsTheScaleOfTheFullPhoto) {
  struct Case {
    std::uint32_t edge, full;
    float scale;
    int octave;
  };
  for (const Case& c :
       {Case{4000, 4000, 1.0f, 0}, Case{2000, 4000, 1.0f, 1}, Case{4000, 4000, 0.5f, 1},
        Case{1000, 4000, 1.0f, 2}, Case{4000, 4000, 0.7f, 1}, Case{4000, 4000, 0.72f, 0},
        Case{4000, 4000, 0.0f, 10}, Case{4000, 0, 0.25f, 2}}) {
    EXPECT_EQ(first_detail_octave(c.edge, c.full, c.scale), c.octave)
        << c.edge << " of " << c.full << " at " << c.scale;
  }
}

base::Image3F image(std::size_t w, std::size_t h, float (*f)(std::size_t, std::size_t)) {
  auto img = base::Image3F::create(w, h).value();
  for (std::size_t c = 0; c < 3; ++c)
    for (std::size_t y = 0; y < h; ++y)
      for (std::size_t x = 0; x < w; ++x) img.row(c, y)[x] = f(x, y);
  return img;
}

// Three different reasons for zeros: the flat picture has no bands, the 3 pixel wide one is too
// small to halve, and the edge starts at octave 6, past the last band.
TEST(TextureDetail, FlatTinyAndDeepPlanesHaveNoDetail) {
  const base::Image3F flat = image(40, 30, [](std::size_t, std::size_t) { return 0.3f; });
  const base::Image3F tiny = image(3, 30, [](std::size_t x, std::size_t) { return x * 0.1f; });
  const base::Image3F edge =
      image(40, 30, [](std::size_t x, std::size_t) { return x < 20 ? 0.05f : 0.5f; });
  for (const auto& [img, octave] :
       {std::pair{&flat, 0}, std::pair{&tiny, 0}, std::pair{&edge, 6}}) {
    auto d = texture_detail_photo(img->view(), octave, nullptr);
    ASSERT_TRUE(d);
    for (const auto& plane : d->planes) {
      // Zero detail still has to fill a plane of the photo's size, since the passes that use it
      // refuse other sizes.
      ASSERT_EQ(plane.size(), img->width() * img->height());
      for (const std::int16_t v : plane) EXPECT_EQ(v, 0);
    }
  }
}

TEST(TextureDetail, AnEdgeGivesOpposedDetailOnItsTwoSides) {
  const base::Image3F edge =
      image(64, 32, [](std::size_t x, std::size_t) { return x < 32 ? 0.05f : 0.5f; });
  auto d = texture_detail_photo(edge.view(), 0, nullptr);
  ASSERT_TRUE(d);
  const auto& g = d->planes[1];
  // Column 31 is the last dark one and column 32 the first bright one; row 16 is far from the top
  // and bottom borders.
  EXPECT_LT(g[16 * 64 + 31], 0);
  EXPECT_GT(g[16 * 64 + 32], 0);
  // The soft limit keeps even a 3.3-stop edge's detail well inside the step range.
  for (const std::int16_t v : g) EXPECT_LT(std::abs(v), 32767);
  base::CancelFlag cancel;
  cancel.cancel();
  auto refused = texture_detail_photo(edge.view(), 0, &cancel);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, base::ErrorKind::kCancelled);
}

}  // namespace
}  // namespace trevanoke::engine::texture
