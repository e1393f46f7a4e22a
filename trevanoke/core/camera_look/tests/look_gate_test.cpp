// The fit's judgement: ranks with ties, the metrics of a candidate against the preview (clamping,
// regions, rank correlation), the grid reduction, the refusal summary, and the size rules of a
// comparison render of a real photo.
#include "trevanoke/core/camera_look/look_gate.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "trevanoke/core/camera_look/reference_preview.h"
#include "trevanoke/model/builtin_profiles.h"

namespace trevanoke::core::look {
namespace {

// Ranks count from 0 and come back in input order. The two 0.5 values occupy places 1 and 2, so
// both get the mean, 1.5, and the next value still gets rank 3.
TEST(LookGate, FractionalRanksShareTies) {
  const std::vector<float> v{0.2f, 0.5f, 0.5f, 0.9f};
  EXPECT_EQ(fractional_ranks(v), (std::vector<double>{0.0, 1.5, 1.5, 3.0}));
  const std::vector<float> reversed{3.0f, 2.0f, 1.0f};
  EXPECT_EQ(fractional_ranks(reversed), (std::vector<double>{2.0, 1.0, 0.0}));
}

// Once clamped, 1.3 becomes 1 and both -0.2 and NaN become 0, which is the preview colour itself,
// so the errors can be compared with exactly 0. The region is absent because a single judged cell
// is too few for it.
TEST(LookGate, CandidateColoursAreClampedBeforeJudging) {
  const std::vector<Rgb> candidate{{1.3f, -0.2f, NAN}};
  const std::vector<Rgb> preview{{1.0f, 0.0f, 0.0f}};
  const std::vector<std::uint8_t> judged{1};
  const FitMetrics m = measure_fit(candidate, preview, judged, 1, 1);
  EXPECT_EQ(m.count, 1u);
  EXPECT_EQ(m.squared_error, 0.0f);
  EXPECT_EQ(m.regions[0].mean_de00, 0.0f);
  EXPECT_FALSE(m.regions[0].present);
}

TEST(LookGate, RegionsAndRankCorrelation) {
  // A 30 × 30 grid; the top-left region (10 × 10 cells) judged on 19 or 20 cells.
  const std::uint32_t w = 30, h = 30;
  std::vector<Rgb> candidate(w * h), preview(w * h);
  for (std::size_t i = 0; i < candidate.size(); ++i) {
    // Values run from 0.01 to 0.909, inside 0..1, so clamping cannot turn neighbouring cells into
    // ties and the ranks stay strictly rising.
    const float v = 0.01f + 0.001f * static_cast<float>(i);
    candidate[i] = {v, v, v};
    preview[i] = {v, v, v};
  }
  for (std::size_t count : {19u, 20u}) {
    std::vector<std::uint8_t> judged(w * h, 0);
    std::size_t marked = 0;
    // Marks row by row: 19 cells are the full first row of ten plus nine of the second, so the
    // marks never leave the top-left region. The correlation below must be 1 even when that region
    // has too few cells to be present.
    for (std::uint32_t y = 0; y < 10 && marked < count; ++y)
      for (std::uint32_t x = 0; x < 10 && marked < count; ++x, ++marked) judged[y * w + x] = 1;
    const FitMetrics m = measure_fit(candidate, preview, judged, w, h);
    EXPECT_EQ(m.regions[0].present, count == 20) << count;
    EXPECT_FLOAT_EQ(m.rank_correlation, 1.0f);
  }
  // Turning the list end to end pairs the brightest candidate with the darkest preview cell, which
  // gives the opposite extreme, -1.
  std::vector<Rgb> reversed(candidate.rbegin(), candidate.rend());
  const std::vector<std::uint8_t> all(w * h, 1);
  EXPECT_FLOAT_EQ(measure_fit(reversed, preview, all, w, h).rank_correlation, -1.0f);
  // A mask of two entries against 900 cells. The colours agree perfectly, yet the correlation must
  // be 0 and not 1.
  const std::vector<std::uint8_t> two{1, 1};
  EXPECT_EQ(measure_fit(candidate, preview, two, w, h).rank_correlation, 0.0f);
  // Empty input must give an rms of 0, not the NaN of a division by a zero count.
  const FitMetrics none = measure_fit({}, {}, {}, w, h);
  EXPECT_EQ(none.count, 0u);
  EXPECT_EQ(none.rms, 0.0f);
}

TEST(LookGate, ReduceByFourLeavesTheRemainderOut) {
  // 9 × 5 pixels: two cells, the ninth column and fifth row unused.
  std::vector<Rgb> pixels(9 * 5, Rgb{100.0f, 100.0f, 100.0f});
  // Overwrites only the 8 × 4 pixels that form whole cells. The rest stays at 100, so a single
  // stray pixel would lift the first cell's red mean from 1 to (15 + 100) / 16, about 7.2.
  for (std::uint32_t y = 0; y < 4; ++y)
    for (std::uint32_t x = 0; x < 8; ++x) pixels[y * 9 + x] = {x < 4 ? 1.0f : 2.0f, 0.0f, 0.5f};
  const Cells cells = reduce_by_four(pixels, 9, 5);
  ASSERT_EQ(cells.width, 2u);
  ASSERT_EQ(cells.height, 1u);
  EXPECT_EQ(cells.cells[0], (Rgb{1.0f, 0.0f, 0.5f}));
  EXPECT_EQ(cells.cells[1], (Rgb{2.0f, 0.0f, 0.5f}));
  EXPECT_TRUE(reduce_by_four(pixels, 3, 3).cells.empty());
}

// An absent verdict drops out together with its separator. With no verdicts at all the prefix
// remains, trailing space included.
TEST(LookGate, SummaryJoinsThePresentVerdicts) {
  const std::vector<std::optional<std::string>> verdicts{"first", std::nullopt, "third"};
  EXPECT_EQ(summarise_failures(verdicts), "No fitted look beats the baseline: first; third");
  EXPECT_EQ(summarise_failures({}), "No fitted look beats the baseline: ");
}

TEST(LookGate, ComparisonRenderSizeRulesOnARealPhoto) {
  const std::filesystem::path path = "/usr/share/doc/rawtran/IMG_5952.CR2";
  if (!std::filesystem::exists(path)) GTEST_SKIP() << "rawtran-doc is not installed";
  auto photo = open_fit_photo(path, nullptr);
  ASSERT_TRUE(photo) << photo.error().text;
  const model::Recipe recipe = measurement_recipe(photo->facts, nullptr);
  auto exact = render_for_comparison(*photo, recipe, 768, 512, nullptr);
  ASSERT_TRUE(exact) << exact.error().text;
  EXPECT_EQ(exact->width, 192u);
  EXPECT_EQ(exact->height, 128u);
  // The stages may differ a little from the 768-wide render: 8 pixels pass and 9 are refused. The
  // result follows the stages' size, 760 / 4 = 190, not the render's 192.
  auto near = render_for_comparison(*photo, recipe, 760, 512, nullptr);
  ASSERT_TRUE(near);
  EXPECT_EQ(near->width, 190u);
  auto far = render_for_comparison(*photo, recipe, 759, 512, nullptr);
  ASSERT_FALSE(far);
  EXPECT_EQ(far.error().text, "The render is 768 \u00d7 512, its stages 759 \u00d7 512");
  EXPECT_FALSE(far.error().transient);
  // The stage samples of a profile come out at the grid's size, or refuse another size.
  const std::optional<model::CameraProfile> found = model::builtin_standard_profile(photo->facts);
  ASSERT_TRUE(found);
  // Refers into the optional above, which has to hold a value and outlive this reference.
  const model::CameraProfile& standard = *found;
  EXPECT_TRUE(stage_samples(*photo, nullptr, 192, 128, standard));
  auto other = stage_samples(*photo, nullptr, 191, 128, standard);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text, "The photo's stages differ in size");
}

}  // namespace
}  // namespace trevanoke::core::look
