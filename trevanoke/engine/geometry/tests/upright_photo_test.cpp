// Upright on a real photo: the Canon EOS 30D raw of rawtran-doc, developed by our own decoder.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "trevanoke/decode/develop.h"
#include "trevanoke/decode/photo.h"
#include "trevanoke/engine/geometry/upright_lines.h"
#include "trevanoke/engine/geometry/upright_solve.h"

namespace trevanoke::engine {
namespace {

constexpr const char* kEos30d = "/usr/share/doc/rawtran/IMG_5952.CR2";

TEST(UprightPhoto, ARealPhotoGetsSaneSmallCorrections) {
  if (!std::filesystem::exists(kEos30d)) GTEST_SKIP() << "rawtran-doc is not installed";
  auto opened = decode::open_raw_photo(kEos30d);
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  auto developed = decode::develop_raw_photo(std::move(*opened), true, nullptr);
  ASSERT_TRUE(developed.has_value()) << developed.error().message;
  const model::PhotoDetails facts = upright_facts_of(*developed);
  const UprightPhoto photo = upright_photo_of(*developed, facts);

  const UprightAnalysisImage image = render_upright_analysis_image(photo, model::Recipe{});
  EXPECT_EQ(std::max(image.width, image.height), 1024u);
  const std::vector<LineSegment> segments =
      detect_line_segments(image.pixels, image.width, image.height);
  EXPECT_GT(segments.size(), 10u);

  model::Recipe recipe;
  recipe.upright.mode = model::UprightMode::kAuto;
  recipe.straighten_auto = model::AutoStraighten::pending(0.0f);
  EXPECT_EQ(resolve_upright(recipe, photo), kUprightNothingToReport);
  ASSERT_EQ(recipe.upright.corrections.size(), 5u);
  EXPECT_TRUE(model::validate_upright(recipe.upright));
  // A hand-held photo: whatever was measured is a small correction. Every frame corner moves by
  // less than a fifth of the frame.
  for (const auto& c : recipe.upright.corrections) {
    for (const auto& p : {std::array<float, 2>{0, 0}, {1, 0}, {0, 1}, {1, 1}}) {
      const auto q = apply_homography(c, p);
      EXPECT_LT(std::hypot(q[0] - p[0], q[1] - p[1]), 0.2f);
    }
  }
  if (recipe.straighten_auto) {
    EXPECT_LE(std::fabs(recipe.straighten), 45.0f);
  }
}

}  // namespace
}  // namespace trevanoke::engine
