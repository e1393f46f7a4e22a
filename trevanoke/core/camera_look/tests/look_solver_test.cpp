// The look solver: a known look is recovered from pairs rendered through it; degenerate pairs
// give a finite table; the slope limits and the three modes of a candidate.
#include "trevanoke/core/camera_look/solve/look_solver.h"

#include <gtest/gtest.h>

#include "trevanoke/colour/cielab.h"
#include "trevanoke/core/camera_look/tests/look_fixture.h"

namespace trevanoke::core::look {
namespace {

using testing::base_profile;

// The scales must be above 0 as well as finite. The finiteness checks cannot be dropped in favour
// of the comparisons, because NaN <= 0 is false and a NaN would pass.
bool finite_table(const std::vector<model::HsvEntry>& t) {
  for (const model::HsvEntry& e : t)
    if (!std::isfinite(e.hue_shift) || !std::isfinite(e.saturation_scale) ||
        !std::isfinite(e.value_scale) || e.saturation_scale <= 0.0f || e.value_scale <= 0.0f)
      return false;
  return true;
}

// Mean CIEDE2000 difference of two lists of linear sRGB colours, paired by index. The second list
// must be at least as long as the first, and the first must not be empty, or the division gives
// NaN.
double mean_de00(const std::vector<Rgb>& a, const std::vector<Rgb>& b) {
  double sum = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const Rgb p = unit_colour(a[i]), q = unit_colour(b[i]);
    sum += colour::delta_e_2000(colour::lab_from_linear_srgb({p[0], p[1], p[2]}),
                                colour::lab_from_linear_srgb({q[0], q[1], q[2]}));
  }
  return sum / static_cast<double>(a.size());
}

// A look that turns hues by 8 degrees, saturates by 15 % and lifts the tones.
interop::CameraLookFit known_look() {
  // Saturation is the fastest-running index, so the multiples of kSatDivisions are the cells at
  // saturation 0. They stay neutral because the solver pins them, and a look that changed them
  // could not be recovered. The value scale stays 1, so the lift comes from the curve alone.
  interop::CameraLookFit fit = neutral_look_fit();
  for (std::size_t i = 0; i < fit.table.size(); ++i)
    if (i % kSatDivisions != 0) fit.table[i] = model::HsvEntry{8.0f, 1.15f, 1.0f};
  fit.curve = testing::lifted_curve();
  return fit;
}

TEST(LookSolver, RecoversAKnownLookOnHeldOutColours) {
  const interop::CameraLookFit truth = known_look();
  const model::Table table{{72, 8, 8}, truth.table, true};
  // Different seeds keep the held-out colours apart from the training ones, so a low error shows
  // that the look generalises and not merely that the training pairs were reproduced.
  const std::vector<Rgb> train = testing::photo_colours(4000, 11);
  const std::vector<Rgb> held = testing::photo_colours(1000, 12);
  const std::vector<Rgb> preview = testing::render_all(table, truth.curve, train);
  const std::vector<Rgb> wanted = testing::render_all(table, truth.curve, held);

  auto solved = solve_camera_look(base_profile(), train, preview);
  ASSERT_TRUE(solved) << solved.error().message;
  ASSERT_TRUE(finite_table(solved->table));
  const model::Table fitted{{72, 8, 8}, solved->table, true};
  // The solved table and curve are rendered together, since a change in one can be made up by the
  // other.
  const std::vector<Rgb> got = testing::render_all(fitted, solved->curve, held);
  const interop::CameraLookFit neutral = neutral_look_fit();
  const model::Table identity{{72, 8, 8}, neutral.table, true};
  const std::vector<Rgb> untouched = testing::render_all(identity, neutral.curve, held);
  const double before = mean_de00(untouched, wanted);
  const double after = mean_de00(got, wanted);
  // Guards the check below: the known look has to move the colours clearly, or a small error after
  // the fit would prove nothing.
  EXPECT_GT(before, 4.0);
  EXPECT_LT(after, 1.0) << "before " << before;
  // The well-observed middle of the table carries the known hue turn (saturation is shared
  // between the table and the hue-keeping curve, so only the rendered colours pin it).
  const model::HsvEntry& mid = solved->table[look_cell(5, 20, 4)];
  EXPECT_NEAR(mid.hue_shift, 8.0f, 2.0f);
  EXPECT_GT(mid.saturation_scale, 1.0f);
}

// Each degenerate list serves once as the photo and once as the preview, against ordinary colours
// on the other side. Grey has no hue, black has no value to scale, and the third list mixes NaN
// with both infinities. The solver must answer with a usable look in these cases, not with an
// error.
TEST(LookSolver, DegeneratePairsGiveAFiniteTable) {
  const std::vector<Rgb> flat(400, Rgb{0.4f, 0.4f, 0.4f});
  const std::vector<Rgb> black(400, Rgb{0.0f, 0.0f, 0.0f});
  const std::vector<Rgb> nan(400, Rgb{NAN, INFINITY, -INFINITY});
  const std::vector<Rgb> spread = testing::photo_colours(400, 2);
  for (const auto* pair : {&flat, &black, &nan}) {
    auto solved = solve_camera_look(base_profile(), *pair, spread);
    ASSERT_TRUE(solved);
    EXPECT_TRUE(finite_table(solved->table));
    for (float v : solved->curve) ASSERT_TRUE(std::isfinite(v));
    auto reverse = solve_camera_look(base_profile(), spread, *pair);
    ASSERT_TRUE(reverse);
    EXPECT_TRUE(finite_table(reverse->table));
  }
}

// A colour without saturation has no hue to turn, so these 8 × 72 cells must stay neutral even
// though the training look changes the other cells. The comparison is exact: being merely close to
// neutral is not enough.
TEST(LookSolver, SaturationZeroCellsStayPinned) {
  const std::vector<Rgb> spread = testing::photo_colours(600, 5);
  auto solved = solve_camera_look(
      base_profile(), spread,
      testing::render_all({{72, 8, 8}, known_look().table, true}, known_look().curve, spread));
  ASSERT_TRUE(solved);
  for (std::size_t v = 0; v < 8; ++v)
    for (std::size_t h = 0; h < 72; ++h)
      EXPECT_EQ(solved->table[look_cell(v, h, 0)], (model::HsvEntry{0.0f, 1.0f, 1.0f}));
}

// The zero vector stands for a table that changes nothing. With an empty observation matrix, the
// system's own terms must map it to exactly 0 in each channel; a constant pull away from neutral
// would show up here.
TEST(LookSolver, NoObservationKeepsANeutralTableNeutral) {
  const LookSystem system = make_look_system();
  const LookMatrix none(kLookCells);
  const std::vector<double> zero(kLookCells, 0.0);
  for (LookChannel c : {LookChannel::kHue, LookChannel::kSaturation, LookChannel::kValue}) {
    for (double y : apply_look_system(system, none, c, zero)) ASSERT_EQ(y, 0.0);
  }
}

TEST(LookSolver, SlopeLimitsAlongHue) {
  struct Case {
    model::HsvEntry entry;
    model::HsvEntry expected;
  };
  // One cell stands out from a neutral table. A hue shift of 30 degrees is cut to 13.5, and the
  // value scale is limited in its logarithm, from 0.3 to 0.12.
  const Case cases[] = {
      {{30.0f, 1.0f, 1.0f}, {13.5f, 1.0f, 1.0f}},
      {{0.0f, 1.0f, std::exp(0.3f)}, {0.0f, 1.0f, std::exp(0.12f)}},
  };
  for (const Case& c : cases) {
    // A fresh table for each case, because limit_look_slopes works in place.
    std::vector<model::HsvEntry> table = neutral_look_fit().table;
    table[look_cell(3, 10, 1)] = c.entry;
    limit_look_slopes(table);
    const model::HsvEntry& e = table[look_cell(3, 10, 1)];
    EXPECT_NEAR(e.hue_shift, c.expected.hue_shift, 1e-4f);
    EXPECT_NEAR(e.value_scale, c.expected.value_scale, 1e-4f);
  }
  // Neighbours already within the limits are left alone.
  std::vector<model::HsvEntry> gentle = neutral_look_fit().table;
  // Hue shifts alternate between 0 and 1 degree from one hue division to the next. As 72 is even,
  // the step from the last division back to the first is also 1 degree, so the wrap-around is
  // tested within the limits too.
  for (std::size_t i = 0; i < gentle.size(); ++i)
    if (i % 8 != 0) gentle[i].hue_shift = static_cast<float>((i / 8) % 72 % 2);
  const std::vector<model::HsvEntry> before = gentle;
  limit_look_slopes(gentle);
  for (std::size_t i = 0; i < gentle.size(); ++i)
    EXPECT_NEAR(gentle[i].hue_shift, before[i].hue_shift, 1e-5f);
}

TEST(LookSolver, CandidateModes) {
  const std::vector<Rgb> photo = testing::photo_colours(500, 9);
  const std::vector<Rgb> preview =
      testing::render_all({{72, 8, 8}, known_look().table, true}, known_look().curve, photo);
  const std::optional<std::string> style = "Standard";
  // Both modes put the whole fit into the curve, so the table must be exactly neutral even though
  // the preview was rendered through a table that turns hues. Only the luminance mode marks the
  // look as monochrome.
  for (LookFitMode mode : {LookFitMode::kCurveOnly, LookFitMode::kLuminanceCurve}) {
    auto look = fit_camera_look_candidate(base_profile(), style, mode, photo, preview);
    ASSERT_TRUE(look) << look.error();
    ASSERT_TRUE(look->enhanced && look->enhanced->table);
    EXPECT_EQ(look->name, "Camera Look (fitted)");
    EXPECT_EQ(look->enhanced->camera_look, style);
    EXPECT_EQ(look->enhanced->monochrome, mode == LookFitMode::kLuminanceCurve);
    for (const model::HsvEntry& e : look->enhanced->table->data)
      ASSERT_EQ(e, (model::HsvEntry{0.0f, 1.0f, 1.0f}));
  }
  // An empty Enhanced is enough for a refusal in all three modes: what counts is that the profile
  // has a look, not what the look contains.
  model::CameraProfile with_look = base_profile();
  with_look.enhanced = model::Enhanced{};
  for (LookFitMode mode :
       {LookFitMode::kFullLook, LookFitMode::kCurveOnly, LookFitMode::kLuminanceCurve}) {
    EXPECT_FALSE(fit_camera_look_candidate(with_look, std::nullopt, mode, photo, preview));
  }
}

}  // namespace
}  // namespace trevanoke::core::look
