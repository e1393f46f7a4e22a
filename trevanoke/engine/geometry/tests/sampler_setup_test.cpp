/*
 * Checks how a photo's facts and a recipe turn into a lens model and a sampler, and how these are
 * then read at pixel positions. The LensModel tests change the shared fixture's facts, photo or
 * recipe, build, and compare the result with values worked out by hand or through the same fill
 * function. Lensfun is stubbed out, so a correction can come only from the stored facts, the
 * recipe or measured colour data. The inversion tests push a result forward through the lens
 * scales again and expect the starting pixel. The Sampling tests call the gain map and coverage
 * mask lookups directly, without a fixture.
 */
#include "trevanoke/engine/geometry/sampler_setup.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>

#include "trevanoke/decode/lens/panasonic_lens.h"
#include "trevanoke/decode/lens/tests/tiff_fixture.h"
#include "trevanoke/engine/geometry/lens_geometry.h"
#include "trevanoke/engine/geometry/render_geometry.h"

namespace trevanoke::engine {
namespace {

// Answers each lookup with an empty result, so no profile from an installed database can slip into
// the expectations.
class NoLensfun : public model::LensfunServices {
 public:
  model::LensfunResolution resolve_lensfun_choice(const model::LensfunChoice&,
                                                  const model::PhotoDetails&) const override {
    return {};
  }
  std::shared_ptr<const model::LensfunDatabase> installed_lensfun_database(
      std::string_view) const override {
    return nullptr;
  }
  std::optional<model::LensfunChoice> lensfun_calibration_for_recipe(
      const model::LensfunLensEntry&, const model::LensfunDatabase&,
      const model::PhotoDetails&) const override {
    return std::nullopt;
  }
};

// Pincushion correction: the sampling radius grows towards the rim.
model::RadialTable pincushion() {
  model::RadialTable t;
  // 17 knots from radius 0 to 1.6: the value is 1.05 at radius 1 and 1.128 at 1.6. The range goes
  // past 1 because an off-centre optical axis puts the far corner beyond the half diagonal.
  for (int i = 0; i <= 16; ++i) {
    const float r = 0.1f * static_cast<float>(i);
    t.radii.push_back(r);
    t.values.push_back(1.0f + 0.05f * r * r);
  }
  return t;
}

// The rebuild of a stored correction: its distortion table replaced by the pincushion.
std::optional<model::LensCorrection> longer_distortion(const LensPhoto&,
                                                       const model::LensCorrection& c) {
  // Works on a copy, so the name, centre and vignetting stay those of the stored correction and
  // only the distortion differs.
  model::LensCorrection longer = c;
  longer.distortion = pincushion();
  return longer;
}

// photo.facts points at the facts member beside it, so a test may edit facts after construction
// and the next build sees the change. A copied Fixture would still point at the facts of the
// original. The size is held in both facts and photo, so a test with another size has to set both.
struct Fixture {
  model::PhotoDetails facts;
  LensPhoto photo;
  // Built from the Lensfun stub alone, without a rebuild function, so stored corrections are used
  // as they are.
  LensSetupServices services{std::make_shared<const NoLensfun>()};
  Fixture() {
    facts.full_size = {6000, 4000};
    facts.image_size = {6000, 4000};
    photo.facts = &facts;
    photo.size = {6000, 4000};
  }
};

TEST(LensModel, NothingWithoutACorrectionCaOrVignette) {
  Fixture f;
  model::Recipe r;
  EXPECT_FALSE(build_lens_model(f.photo, r, f.services));
  EXPECT_FALSE(build_sampler(f.photo, r, f.services));
  // Measured colour data alone does not count while lens_ca is off.
  const std::pair<model::RadialTable, model::RadialTable> ca{pincushion(), pincushion()};
  // Only a pointer is stored, so ca has to live as long as the builds that read it.
  f.photo.measured_ca = &ca;
  EXPECT_FALSE(build_lens_model(f.photo, r, f.services));
  r.lens_ca = true;
  const auto lens = build_lens_model(f.photo, r, f.services);
  ASSERT_TRUE(lens);
  // The measurement alone is now enough for a model. Its correction pointer is set but holds no
  // distortion table, which is why the next line can dereference it.
  EXPECT_TRUE(lens->measured);
  EXPECT_FALSE(lens->correction->distortion);
}

TEST(LensModel, ManualVignetteBuildsANeutralCorrectionAnd64Knots) {
  Fixture f;
  model::Recipe r;
  r.effects.lens_vignette = -0.5f;
  const auto sampler = build_sampler(f.photo, r, f.services);
  ASSERT_TRUE(sampler);
  const LensModel& lens = sampler->lens;
  EXPECT_FALSE(lens.correction->distortion || lens.correction->vignetting ||
               lens.correction->ca_red);
  EXPECT_FLOAT_EQ(lens.fill, 1.0f);  // no distortion table
  EXPECT_FLOAT_EQ(lens.cx, 3000.0f);
  EXPECT_FLOAT_EQ(lens.cy, 2000.0f);
  // Radii are counted in half diagonals: hypot(6000, 4000) / 2 is about 3605.6 pixels, so with a
  // centred axis each corner lies at radius 1.
  EXPECT_FLOAT_EQ(lens.radius_unit, std::hypot(6000.0f, 4000.0f) / 2.0f);
  ASSERT_TRUE(sampler->vignetting);
  const VignettingModel& v = *sampler->vignetting;
  EXPECT_EQ(v.exponent, 1.0f);
  ASSERT_EQ(v.table.radii.size(), 64u);
  EXPECT_EQ(v.table.radii[0], 0.0f);
  EXPECT_EQ(v.table.values[0], 1.0f);           // exp(0)
  EXPECT_NEAR(v.table.radii[63], 1.1f, 1e-5f);  // centred: the corner is at radius 1
  // Radii have to rise strictly, or interpolation between two knots would divide by a zero width.
  for (std::size_t k = 1; k < 64; ++k) {
    EXPECT_GT(v.table.radii[k], v.table.radii[k - 1]);
    EXPECT_LT(v.table.values[k], v.table.values[k - 1]);  // a negative vignette darkens outward
  }
  // The recipe's vignette lives in the radial table alone; with no stored correction there is no
  // grid to carry over.
  EXPECT_FALSE(sampler->gain_map);
}

TEST(LensModel, VignetteAndMidpointAreHeldToTheirRanges) {
  Fixture f;
  // The lambda returns the table by value, so it outlives the temporary sampler. It dereferences
  // without a check, which holds only while the amount is not 0: with 0 nothing would be built
  // here.
  const auto table = [&](float amount, float midpoint) {
    model::Recipe r;
    r.effects.lens_vignette = amount;
    r.effects.lens_vignette_midpoint = midpoint;
    return build_sampler(f.photo, r, f.services)->vignetting->table;
  };
  // The amount is limited to -1..1 and the midpoint to 0..1, so a value past an end has to give
  // exactly the table of that end.
  EXPECT_EQ(table(2.0f, 0.5f), table(1.0f, 0.5f));
  EXPECT_EQ(table(-3.0f, 0.5f), table(-1.0f, 0.5f));
  EXPECT_EQ(table(0.5f, 1.5f), table(0.5f, 1.0f));
  EXPECT_EQ(table(0.5f, -0.5f), table(0.5f, 0.0f));
  // Two midpoints inside the range must differ, otherwise the equalities above would also pass if
  // the midpoint were ignored.
  EXPECT_NE(table(0.5f, 0.2f), table(0.5f, 0.8f));
  // A NaN amount still builds the table (it counts as not 0) but changes nothing.
  const auto nan = table(std::numeric_limits<float>::quiet_NaN(), 0.5f);
  for (float v : nan.values) EXPECT_EQ(v, 1.0f);
}

TEST(LensModel, StoredCorrectionGivesItsTablesCentreFillAndGainMap) {
  Fixture f;
  model::LensCorrection c;
  c.name = "DNG opcodes";
  c.distortion = pincushion();
  c.vignetting = model::RadialTable{{0.0f, 1.0f}, {1.0f, 2.0f}};
  c.centre_x = 0.4f;
  c.centre_y = 0.6f;
  model::GainMapGrid map;
  // Two by two points in one plane need exactly four gains; a list that is too short would be read
  // as no map.
  map.points_v = map.points_h = 2;
  map.planes = 1;
  map.spacing_v = map.spacing_h = 1.0f;
  map.gains = {1, 2, 3, 4};
  map.after_warp = true;
  c.gain_map = map;
  f.facts.builtin_correction = c;
  model::Recipe r;
  const auto sampler = build_sampler(f.photo, r, f.services);
  ASSERT_TRUE(sampler);
  // 0.4 × 6000 and 0.6 × 4000 both come to 2400, so equal numbers here stand for a centre left of
  // and below the middle.
  EXPECT_FLOAT_EQ(sampler->lens.cx, 2400.0f);
  EXPECT_FLOAT_EQ(sampler->lens.cy, 2400.0f);
  EXPECT_EQ(sampler->lens.amount, 1.0f);
  // Fill multiplies the offset from the centre before the table is applied. A table value of 1.05
  // at radius 1 would read 5 percent beyond the corner, and a fill below 1 pulls that read back
  // in.
  EXPECT_LT(sampler->lens.fill, 1.0f);  // the pincushion correction needs a zoom
  EXPECT_EQ(sampler->lens.correction->distortion, c.distortion);
  ASSERT_TRUE(sampler->vignetting);
  // With no manual vignette the stored table passes through unchanged, knots included, instead of
  // being resampled to 64.
  EXPECT_EQ(sampler->vignetting->table, *c.vignetting);
  EXPECT_EQ(sampler->vignetting->exponent, 1.0f);
  ASSERT_TRUE(sampler->gain_map);
  EXPECT_EQ(sampler->gain_map->grid, map);
  EXPECT_TRUE(sampler->gain_map->after_warp);
  EXPECT_EQ(sampler->gain_map->width, 6000.0f);
  // The manual vignette folds the stored vignetting into its own table.
  r.effects.lens_vignette = 0.5f;
  const auto folded = build_sampler(f.photo, r, f.services);
  EXPECT_EQ(folded->vignetting->exponent, 1.0f);
  EXPECT_EQ(folded->vignetting->table.values[0], 1.0f);  // exp(0) · V(0) = 1
  // Switched off by the recipe: none at all.
  r.lens_builtin = false;
  // The manual vignette has to go back to 0 as well, since it builds a sampler on its own even
  // without a stored correction.
  r.effects.lens_vignette = 0.0f;
  EXPECT_FALSE(build_sampler(f.photo, r, f.services));
}

TEST(LensModel, AdobeProfileNamesTurnTheEdgeModeOn) {
  Fixture f;
  f.facts.crop_size = {5000, 3000};
  f.facts.crop_origin = {500, 500};
  model::LensCorrection c;
  c.distortion = pincushion();
  // The crop runs from 500 to 5500 across and 500 to 3500 down. It is taken through fractions of
  // the photo and back, which can round differently from the plain numbers, and the comparisons
  // below are exact.
  const float ix = 500.0f / 6000.0f, iy = 500.0f / 4000.0f;
  const float iw = 5000.0f / 6000.0f, ih = 3000.0f / 4000.0f;
  const FrameRect crop{ix * 6000.0f, iy * 4000.0f, (ix + iw) * 6000.0f, (iy + ih) * 4000.0f};
  // The two modes must give different fills for this crop, or the loop could not tell which one
  // was chosen.
  EXPECT_NE(lens_correction_fill_scale(c, true, 1.0f, 6000, 4000, crop),
            lens_correction_fill_scale(c, false, 1.0f, 6000, 4000, crop));
  // The name is matched by its beginning: a suffix after "Adobe profile" still counts, while a
  // name one letter short does not.
  for (const auto& [name, edge] :
       {std::pair{"Adobe profile", true}, std::pair{"Adobe profile (Canon EF 24mm)", true},
        std::pair{"Adobe profil", false}, std::pair{"Lensfun", false}}) {
    c.name = name;
    // The last argument is false, so edge mode can only come from the name.
    EXPECT_EQ(lens_correction_frame(f.photo, c, 1.0f, false),
              lens_correction_fill_scale(c, edge, 1.0f, 6000, 4000, crop))
        << name;
  }
}

// A Sony built-in correction on a Sony photo fills over the camera's stored frame (the facts'
// frame, or the one the caller hands over); any other correction, make or an own correction
// fills over the default crop.
TEST(LensModel, ASonyBuiltinCorrectionFillsOverTheCamerasFrame) {
  Fixture f;
  f.facts.make = "SONY";
  f.facts.crop_size = {6000, 4000};
  f.facts.crop_origin = {0, 0};
  model::LensCorrection c;
  c.name = std::string(model::kSonyBuiltinName);
  c.distortion = pincushion();
  const FrameRect whole{0, 0, 6000, 4000};
  // A 16:9 frame across the 3:2 crop.
  const std::array<float, 4> wide{0.0f, 0.125f, 1.0f, 0.875f};
  // The stored frame is left, top, right, bottom as fractions: 0.125 × 4000 = 500 and 0.875 × 4000
  // = 3500.
  const FrameRect framed{0, 500, 6000, 3500};
  const float over_crop = lens_correction_fill_scale(c, false, 1.0f, 6000, 4000, whole);
  const float over_frame = lens_correction_fill_scale(c, false, 1.0f, 6000, 4000, framed);
  // Each check below identifies the frame by its fill alone, so the two fills have to differ
  // first.
  ASSERT_NE(over_crop, over_frame);
  EXPECT_EQ(lens_correction_frame(f.photo, c, 1.0f, false), over_crop);  // no frame stored
  f.facts.correction_frame = wide;
  EXPECT_EQ(lens_correction_frame(f.photo, c, 1.0f, false), over_frame);
  // The facts still hold the narrower frame here, so getting the fill of the whole crop shows that
  // the photo's own frame takes precedence.
  f.photo.correction_frame = std::array<float, 4>{0.0f, 0.0f, 1.0f, 1.0f};
  EXPECT_EQ(lens_correction_frame(f.photo, c, 1.0f, false), over_crop);  // the caller's frame
  f.photo.correction_frame.reset();
  // With the caller's frame gone the stored one would apply again, but edge mode fills over the
  // default crop even for this correction.
  EXPECT_EQ(lens_correction_frame(f.photo, c, 1.0f, true),
            lens_correction_fill_scale(c, true, 1.0f, 6000, 4000, whole));
  // The make has to match as a whole; beginning with the right letters is not enough.
  f.facts.make = "SONYX";
  EXPECT_EQ(lens_correction_frame(f.photo, c, 1.0f, false), over_crop);
  f.facts.make = "sony";
  // A trailing space in the name is enough for the crop to be used, although the facts still store
  // a frame.
  c.name = "Sony built-in ";
  EXPECT_EQ(lens_correction_frame(f.photo, c, 1.0f, false), over_crop);
}

TEST(LensModel, AReplacementOfTheOwnCorrectionIsUsedInEdgeMode) {
  Fixture f;
  model::LensCorrection own;
  own.name = "Panasonic built-in";
  // The table ends at radius 1 with 1.02, so it is easily told apart from the replacement, which
  // reaches 1.6.
  own.distortion = model::RadialTable{{0.0f, 1.0f}, {1.0f, 1.02f}};
  f.facts.builtin_correction = own;
  model::LensCorrection longer = own;
  longer.distortion = pincushion();
  const LensSetupServices setup(std::make_shared<const NoLensfun>(), &longer_distortion);
  const auto lens = build_lens_model(f.photo, model::Recipe{}, setup);
  ASSERT_TRUE(lens);
  EXPECT_EQ(lens->correction->distortion, longer.distortion);
  // This name alone would not turn edge mode on; the replacement does, hence true as the last
  // argument.
  EXPECT_EQ(lens->fill, lens_correction_frame(f.photo, longer, 1.0f, true));
}

TEST(LensModel, TheRebuildIsAskedOnlyForTheOwnStoredCorrection) {
  Fixture f;
  model::LensCorrection own;
  own.name = "Panasonic built-in";
  own.distortion = model::RadialTable{{0.0f, 1.0f}, {1.0f, 1.02f}};
  // Static storage lets the lambda below count its calls without capturing anything.
  static int asked;
  // A static keeps its value when the test is repeated in one process, so the count is cleared at
  // the start.
  asked = 0;
  const auto lensfun = std::make_shared<const NoLensfun>();
  const LensSetupServices setup(lensfun,
                                [](const LensPhoto& photo, const model::LensCorrection& c) {
                                  ++asked;
                                  return longer_distortion(photo, c);
                                });
  EXPECT_FALSE(setup.lens_calibration_geometry_value(f.photo, own));  // the photo stores none
  f.facts.builtin_correction = own;
  model::LensCorrection other = own;
  // Only the centre differs from the stored correction. The name is the same, so this fails unless
  // the whole correction is compared.
  other.centre_x = 0.51f;
  EXPECT_FALSE(setup.lens_calibration_geometry_value(f.photo, other));
  model::LensCorrection flat = own;
  // This one equals the stored correction but has no distortion table, so there is nothing to
  // lengthen.
  flat.distortion.reset();
  f.facts.builtin_correction = flat;
  EXPECT_FALSE(setup.lens_calibration_geometry_value(f.photo, flat));
  // The three refusals above have to come before the callback, not from its answer.
  EXPECT_EQ(asked, 0);
  f.facts.builtin_correction = own;
  const auto lens = build_lens_model(f.photo, model::Recipe{}, setup);
  // One full build asks exactly once, so a costly rebuild is not repeated within it.
  EXPECT_EQ(asked, 1);
  ASSERT_TRUE(lens);
  EXPECT_EQ(lens->correction->distortion, pincushion());
  // Without a rebuild there is no replacement.
  EXPECT_FALSE(LensSetupServices(lensfun).lens_calibration_geometry_value(f.photo, own));
}

TEST(InvertLensRadialMap, CentreRoundTripAndNoTable) {
  LensModel lens;
  lens.cx = 3000;
  lens.cy = 2000;
  lens.radius_unit = std::hypot(6000.0f, 4000.0f) / 2.0f;
  lens.fill = 0.97f;
  // The correction is set even where no table is wanted: an empty one stands for no distortion.
  lens.correction = std::make_shared<model::LensCorrection>();
  // At the optical centre (a pixel centre at c − 0.5) the position is unchanged.
  EXPECT_EQ(invert_lens_radial_map(lens, 2999.5f, 1999.5f),
            (std::array<float, 2>{2999.5f, 1999.5f}));
  // Without a table: centre + e / fill − 0.5.
  const auto plain = invert_lens_radial_map(lens, 100.0f, 300.0f);
  // For pixel 100 across: (100.5 - 3000) / 0.97 is about -2989.2, which gives a position near
  // 10.3. Dividing by a fill below 1 moves the point outwards.
  EXPECT_NEAR(plain[0], 3000.0f + (100.5f - 3000.0f) / 0.97f - 0.5f, 1e-2f);
  EXPECT_NEAR(plain[1], 2000.0f + (300.5f - 2000.0f) / 0.97f - 0.5f, 1e-2f);
  // With a smooth table the forward (green) map of the result is the input.
  auto c = std::make_shared<model::LensCorrection>();
  c->distortion = pincushion();
  lens.correction = c;
  // A partial amount checks that the inverse uses the same reduced strength as lens.scales does on
  // the way forward.
  lens.amount = 0.8f;
  for (const auto& [px, py] :
       {std::array{10.0f, 20.0f}, std::array{5900.0f, 3900.0f}, std::array{3200.0f, 1000.0f}}) {
    const auto q = invert_lens_radial_map(lens, px, py);
    // The forward map: take the pixel centre relative to the optical centre, scale by fill, turn
    // the length into half diagonals, look up the green scale and multiply. Radius and offset must
    // both include fill, or the result would not return to the input.
    const float dx = (q[0] + 0.5f - lens.cx) * lens.fill, dy = (q[1] + 0.5f - lens.cy) * lens.fill;
    const float g = lens.scales(std::hypot(dx, dy) / lens.radius_unit)[1];
    EXPECT_NEAR(lens.cx + dx * g - 0.5f, px, 2e-3f);
    EXPECT_NEAR(lens.cy + dy * g - 0.5f, py, 2e-3f);
  }
}

// The Panasonic LX3 file carries the camera's own distortion model, read by the maker reader.
TEST(LensModel, RealPanasonicDistortionInvertsOntoItsForwardMap) {
  namespace fs = std::filesystem;
  const fs::path file = "../shared/rawsamples/metadata-only/exiftool_Panasonic.rw2";
  // The path is relative to the working directory, so a run from elsewhere, or without the sample,
  // skips instead of failing.
  if (!fs::exists(file)) GTEST_SKIP() << "the LX3 sample is absent";
  std::ifstream in(file, std::ios::binary);
  const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in),
                                        std::istreambuf_iterator<char>()};
  auto reader = decode::lens::testing::reader_over(bytes);
  decode::lens::LensNotes notes;
  // The size is passed in the decoder's own LensPhoto, a different type from the engine's
  // LensPhoto that the fixture holds.
  auto correction =
      decode::lens::read_panasonic_lens_data(reader, decode::lens::LensPhoto{3648, 2736}, notes);
  ASSERT_TRUE(correction);
  ASSERT_TRUE(correction->distortion);
  Fixture f;
  f.facts.make = "Panasonic";
  // These sizes repeat the ones given to the reader; centre and radius unit are derived from them.
  f.facts.full_size = f.facts.image_size = {3648, 2736};
  f.photo.size = {3648, 2736};
  f.facts.builtin_correction = *correction;
  const auto sampler = build_sampler(f.photo, model::Recipe{}, f.services);
  ASSERT_TRUE(sampler);
  const LensModel& lens = sampler->lens;
  EXPECT_EQ(lens.correction->name, "Panasonic built-in");
  // The table comes from a real file, so fill is only held to a plausible range instead of an
  // exact number.
  EXPECT_GT(lens.fill, 0.5f);
  EXPECT_LE(lens.fill, 1.5f);
  for (const auto& [px, py] : {std::array{0.0f, 0.0f}, std::array{3647.0f, 2735.0f},
                               std::array{1800.0f, 100.0f}, std::array{500.0f, 1400.0f}}) {
    const auto q = invert_lens_radial_map(lens, px, py);
    const float dx = (q[0] + 0.5f - lens.cx) * lens.fill, dy = (q[1] + 0.5f - lens.cy) * lens.fill;
    const float g = lens.scales(std::hypot(dx, dy) / lens.radius_unit)[1];
    // The tolerance is five times that of the smooth table above: a hundredth of a pixel.
    EXPECT_NEAR(lens.cx + dx * g - 0.5f, px, 1e-2f) << px << " " << py;
    EXPECT_NEAR(lens.cy + dy * g - 0.5f, py, 1e-2f) << px << " " << py;
  }
}

// The built geometry and sampler as the existing region sampler reads them.
TEST(LensModel, TheRegionSamplerReadsTheBuiltGeometryAndSampler) {
  base::Image3F img = base::Image3F::create(60, 40).value();
  // The three channels share one slanted ramp, for example 1 + 0.3 + 2 = 3.3 at x 30, y 20, so a
  // shifted read changes the value.
  for (std::size_t c = 0; c < 3; ++c)
    for (std::size_t y = 0; y < 40; ++y)
      for (std::size_t x = 0; x < 60; ++x) img.row(c, y)[x] = 1.0f + 0.01f * x + 0.1f * y;
  // The photo is built from a view of img, so img has to stay alive while it is sampled.
  const SamplingPhoto photo{img.view()};
  Fixture f;
  f.facts.full_size = f.facts.image_size = {60, 40};
  f.photo.size = {60, 40};
  model::Recipe r;
  r.effects.lens_vignette = 0.8f;
  r.transform.horizontal = 0.2f;
  const GeometryView view(
      build_geometry(DefaultCropFrame{{0, 0, 1, 1}, {60, 40}, 0}, {60, 40}, r, 0));
  const auto sampler = build_sampler(f.photo, r, f.services);
  ASSERT_TRUE(sampler);
  // The Transform moves a corner of the output outside the photo; the centre stays inside.
  int outside = 0;
  // An empty result means that the position falls outside the photo, so the negation adds 1 for
  // each corner lost.
  for (float u : {0.0f, 1.0f})
    for (float v : {0.0f, 1.0f})
      outside += !sample_output_position(photo, &sampler->lens, view, u, v);
  EXPECT_GT(outside, 0);
  const auto centre = sample_output_position(photo, &sampler->lens, view, 0.5f, 0.5f);
  ASSERT_TRUE(centre);
  // The source is the position from the geometry before the lens is applied; the lens result is
  // kept apart in corrected.
  EXPECT_EQ(centre->source, view.source(0.5f, 0.5f));
  // The sample is the bilinear photo value times the vignette's gain at its radius.
  const auto [x, y] = centre->corrected;
  const Vec3 sample = sample_region(*sampler, photo, x, y, 0.0f);
  // Adding 0.5 turns a pixel index into the position of its centre, measured from the middle of
  // the 60 × 40 photo at (30, 20).
  const float radius = std::hypot(x + 0.5f - 30.0f, y + 0.5f - 20.0f) / sampler->lens.radius_unit;
  const float gain = model::radial_table_value(sampler->vignetting->table, radius);
  EXPECT_FLOAT_EQ(sample[1], sample_photo(photo, x, y)[1] * gain);
}

TEST(Sampling, GainMapIsBilinearInsideItsArea) {
  model::GainMapGrid map;
  map.points_v = 2;
  map.points_h = 3;
  map.planes = 3;
  map.spacing_v = 1.0f;
  map.spacing_h = 0.5f;
  // Plane p of point (i, j) holds 10 i + j + 100 p.
  for (std::uint64_t i = 0; i < 2; ++i)
    for (std::uint64_t j = 0; j < 3; ++j)
      for (int p = 0; p < 3; ++p) map.gains.push_back(10.0f * i + j + 100.0f * p);
  // The vertical position comes first: 0.5 / 1 gives row 0.5, worth 5, and 0.75 / 0.5 gives column
  // 1.5, worth 1.5.
  const Vec3 mid = gain_map_value(map, 0.5f, 0.75f);
  EXPECT_FLOAT_EQ(mid[0], 5.0f + 1.5f);
  EXPECT_FLOAT_EQ(mid[1], 105.0f + 1.5f);
  EXPECT_FLOAT_EQ(mid[2], 205.0f + 1.5f);
  // Beyond the last point the edge value holds; outside the area it is 1.
  map.spacing_h = 0.25f;
  // 0.9 / 0.25 is column 3.6, past the last column 2, so the column is held at 2 while the row
  // still interpolates at 0.99.
  EXPECT_FLOAT_EQ(gain_map_value(map, 0.99f, 0.9f)[0], 2.0f + 10.0f * 0.99f);
  map.bottom = 0.5f;
  // The bottom bound is exclusive: a position exactly on 0.5 already lies outside. A NaN position
  // counts as outside too.
  EXPECT_EQ(gain_map_value(map, 0.5f, 0.2f), (Vec3{1, 1, 1}));
  EXPECT_EQ(gain_map_value(map, std::numeric_limits<float>::quiet_NaN(), 0.2f), (Vec3{1, 1, 1}));
  // One plane gives the same gain three times; a short gain list reads as no map.
  map.planes = 1;
  map.gains = {1, 2, 3, 4, 5, 6};
  map.bottom = 1.0f;
  // Halfway between the rows in column 0 lie the gains 1 and 4, which average to 2.5.
  EXPECT_EQ(gain_map_value(map, 0.5f, 0.0f), (Vec3{2.5f, 2.5f, 2.5f}));
  // Five gains cannot fill 2 × 3 points, so the whole map is dropped, even for positions whose own
  // gains are present.
  map.gains.pop_back();
  EXPECT_EQ(gain_map_value(map, 0.2f, 0.6f), (Vec3{1, 1, 1}));
}

TEST(Sampling, CameraMaskCellsBelowHalfCoverageAreExcluded) {
  // Cells run row by row, each covering 50 × 50 of the 100 × 100 pixels. 127 is just below half
  // coverage and excluded, 128 is just above and kept.
  CoverageMask mask{2, 2, {255, 0, 127, 128}};
  struct Case {
    float x, y;
    bool excluded;
  };
  // Positions beyond an edge take the nearest cell: (-5, -5) reads the first, 255, and 1e9 the
  // last, 128. NaN excludes nothing.
  for (const Case& c :
       {Case{-5, -5, false}, Case{99, 0, true}, Case{0, 99, true}, Case{99, 99, false},
        Case{1e9f, 1e9f, false}, Case{std::numeric_limits<float>::quiet_NaN(), 0, false}}) {
    EXPECT_EQ(camera_pixel_excluded(mask, c.x, c.y, 100, 100), c.excluded) << c.x << " " << c.y;
  }
  // A zero size counts as 1; an empty or short mask excludes nothing.
  EXPECT_TRUE(camera_pixel_excluded(mask, 0.6f, -0.4f, 0, 0));
  EXPECT_FALSE(camera_pixel_excluded(CoverageMask{}, 1, 1, 10, 10));
  // A 4 × 4 mask needs 16 cells but holds one. Its single 0 would exclude, so false shows that the
  // length is checked first.
  EXPECT_FALSE(camera_pixel_excluded(CoverageMask{4, 4, {0}}, 9, 9, 10, 10));
}

}  // namespace
}  // namespace trevanoke::engine
