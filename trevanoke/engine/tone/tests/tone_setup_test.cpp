// The set-ups the tone stage's measurements share: the camera-profile render set-up, the neutral
// stage records, the measurement copy in the output geometry and the dehaze images.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "trevanoke/engine/geometry/sampler_setup.h"
#include "trevanoke/engine/tone/dehaze_measurement.h"
#include "trevanoke/engine/tone/measurement_warp.h"
#include "trevanoke/engine/tone/profile_render_setup.h"
#include "trevanoke/engine/tone/tests/tone_stage_test_support.h"
#include "trevanoke/engine/tone/tone_measurement.h"
#include "trevanoke/model/builtin_profiles.h"
#include "trevanoke/model/profile_matrix.h"

namespace trevanoke::engine {
namespace {

std::shared_ptr<model::CameraProfile> named_profile(std::string name, bool hue_map) {
  auto p = std::make_shared<model::CameraProfile>();
  p->name = std::move(name);
  if (hue_map) {
    model::Table t;
    t.dims = {1, 1, 1};
    t.data = {{0, 1, 1}};
    p->hue1 = t;
  }
  return p;
}

// The open-gamut flag follows the profile's matrix data: set for the built-in standard profile
// (a matrix-only profile whose forward matrix its colour matrix implies) and for a look laid on
// it, clear once the profile carries forward matrices of its own or a second colour matrix.
TEST(ProfileRenderSetup, OpenGamutFollowsTheFittedMatrixData) {
  model::PhotoDetails photo;
  photo.make = "Canon";
  photo.model = "EOS 30D";
  photo.color.xyz_to_camera = {0.6257f, -0.0303f, -0.1000f, -0.7880f, 1.5439f,
                               0.2579f, -0.1633f, 0.2222f,  0.7044f};
  const auto standard = model::builtin_standard_profile(photo);
  ASSERT_TRUE(standard);
  const SharedPhoto raw = gradient_photo();
  model::Recipe r;
  r.temperature = 5000.0f;
  struct Case {
    const char* what;
    model::CameraProfile profile;
    std::uint8_t flag;
  };
  model::CameraProfile look = *standard;
  look.name = "Camera Look (fitted)";
  look.enhanced.emplace();
  look.enhanced->base_name = "Trevanoke Standard";
  model::CameraProfile own_forward = *standard;
  own_forward.forward2[0] += 0.01f;
  model::CameraProfile dual = *standard;
  dual.color2 = dual.color1;
  const Case cases[] = {{"standard", *standard, 1},
                        {"look on the standard", look, 1},
                        {"own forward matrices", own_forward, 0},
                        {"second colour matrix", dual, 0}};
  for (const Case& c : cases) {
    r.profile = std::make_shared<const model::CameraProfile>(c.profile);
    EXPECT_EQ(profile_render_setup(*raw, r).open_gamut, c.flag) << c.what;
  }
}

TEST(ProfileRenderSetup, ClipLevelsAndOpenGamut) {
  const SharedPhoto raw = gradient_photo();
  const SharedPhoto jpeg = gradient_photo(64, 48, true);
  model::Recipe r;
  r.profile = named_profile("Trevanoke Standard", false);
  r.temperature = 5000.0f;
  // A raw photo: unlimited clip levels whatever the profile; the standard profile without a
  // first hue map takes its fitted open-gamut flag (0 for one without matrices).
  ProfileRenderSetup s = profile_render_setup(*raw, r);
  EXPECT_EQ(s.camera_clip, (Vec3{kNoClip, kNoClip, kNoClip}));
  EXPECT_EQ(s.camera[0], 1.0f);
  EXPECT_EQ(s.open_gamut, fitted_open_gamut(*r.profile));
  for (const auto& profile :
       {named_profile("Trevanoke Standard", true), named_profile("Trevanoke Standard 2", false)}) {
    r.profile = profile;
    EXPECT_EQ(profile_render_setup(*raw, r).open_gamut, 0) << profile->name;
  }
  // A rendered photo with no relative white balance keeps the matrix and unlimited clips.
  s = profile_render_setup(*jpeg, r);
  EXPECT_EQ(s.camera_clip, (Vec3{kNoClip, kNoClip, kNoClip}));
  EXPECT_EQ(s.camera[0], 1.0f);
  EXPECT_EQ(s.camera[4], 1.0f);
  EXPECT_EQ(s.open_gamut, 0);
  // With one, HDR off, the clips are at least 6 · 0.0625; with HDR on they stay unlimited.
  r.incremental_temperature = 40.0f;
  r.incremental_tint = -20.0f;
  s = profile_render_setup(*jpeg, r);
  for (const float c : s.camera_clip) {
    EXPECT_GE(c, 0.375f);
    EXPECT_LE(c, 6.0f);
  }
  EXPECT_NE(s.camera, colour::kIdentity3);
  r.hdr.enabled = true;
  EXPECT_EQ(profile_render_setup(*jpeg, r).camera_clip, (Vec3{kNoClip, kNoClip, kNoClip}));
  // Without a profile the photo's own matrix is used.
  model::Recipe plain;
  auto own = std::make_shared<TonePhoto>(*raw);
  own->camera = {2, 0, 0, 0, 2, 0, 0, 0, 2};
  EXPECT_EQ(profile_render_setup(*own, plain).camera, own->camera);
}

// The camera matrix comes from the profile only when the profile has colour matrices; a profile
// without them (a tone curve alone) keeps the photo's own matrix.
TEST(ProfileRenderSetup, CameraMatrixFromProfileOnlyWithColourMatrices) {
  auto own = std::make_shared<TonePhoto>(*gradient_photo());
  own->camera = {2, 0, 0, 0, 3, 0, 0, 0, 4};
  model::Recipe r;
  r.temperature = 10000.0f;
  for (const bool rendered : {false, true}) {
    own->rendered = rendered;
    r.profile = named_profile("Tone curve only", false);
    EXPECT_EQ(profile_render_setup(*own, r).camera, own->camera) << rendered;
    auto with_matrix = named_profile("With matrices", false);
    with_matrix->color1 = Matrix3{0.9f, 0.1f, 0, 0, 1, 0, 0, 0.2f, 0.8f};
    with_matrix->kelvin1 = 6504.0f;
    r.profile = with_matrix;
    const Matrix3 camera = profile_render_setup(*own, r).camera;
    EXPECT_NE(camera, own->camera) << rendered;
    if (!rendered) {
      // A raw photo takes the profile's matrix at the recipe's white as it stands.
      EXPECT_EQ(camera, model::profile_matrix_for_white(*with_matrix, r.temperature, r.tint));
    }
  }
}

TEST(NeutralPixelStages, ExposureAndDefaults) {
  model::Recipe r;
  r.exposure = 1.0f;
  r.camera_exposure = 0.5f;
  const PixelStages st = neutral_pixel_stages(r, colour::kIdentity3, 0.25f);
  EXPECT_FLOAT_EQ(st.exposure_gain, std::exp2(1.5f));
  EXPECT_EQ(st.shadow_tint, 0.25f);
  EXPECT_EQ(st.contrast_table, nullptr);
  EXPECT_EQ(st.local_tone_map, nullptr);
  EXPECT_FALSE(st.hdr);
  EXPECT_EQ(st.output_space, 0);
  EXPECT_EQ(st.tap, PixelTap::kFinished);
  EXPECT_EQ(st.measurement, ToneKeys{});
  EXPECT_EQ(st.contrast_pivot, 0.5f);
  ASSERT_NE(st.scene_tables, nullptr);
  const SceneToneTables& t = *st.scene_tables;
  EXPECT_EQ(t.curve.white_rows, std::vector<float>(1921, 0.0f));
  EXPECT_EQ(t.curve.white_tail, std::vector<float>(177, 0.0f));
  EXPECT_EQ(t.shadow_black, nullptr);
  EXPECT_FALSE(t.print.present);
  EXPECT_EQ(t.handoff.map, nullptr);
  EXPECT_EQ(t.curve.default_black, nullptr);
}

TEST(GeometryRecipe, OverrideOnlyForNegatives) {
  ToneRequest request;
  request.crop_override = {0.1f, 0.1f, 0.9f, 0.9f};
  request.constrain_crop_override = true;
  model::Recipe r;
  EXPECT_EQ(geometry_recipe(request, r).crop, r.crop);
  r.negative = model::Negative{};
  const model::Recipe g = geometry_recipe(request, r);
  EXPECT_EQ(g.crop, request.crop_override);
  EXPECT_TRUE(g.constrain_crop);
}

TEST(WarpMeasurementCopy, UnchangedUnlessANegativeLeavesPixelsOutside) {
  const SharedPhoto copy = gradient_photo(20, 10);
  model::Recipe r;
  r.crop = {0.2f, 0.0f, 1.0f, 1.0f};
  EXPECT_FALSE(warp_measurement_copy(copy, r).warped);  // no negative
  r.negative = model::Negative{};
  model::Recipe identity = r;
  identity.crop = {0, 0, 1, 1};
  EXPECT_FALSE(warp_measurement_copy(copy, identity).warped);
  model::Recipe whole = r;
  whole.crop = {0.0f, 0.0f, 1.0f, 0.99f};  // not the identity, yet every pixel is inside
  EXPECT_FALSE(warp_measurement_copy(copy, whole).warped);

  // The crop leaves out the four left columns: they take the colour of the nearest inside
  // pixel along their clamped output position, and the box is the inside pixels' tight box.
  const WarpResult w = warp_measurement_copy(copy, r);
  ASSERT_TRUE(w.warped);
  EXPECT_EQ(w.left, 4u);
  EXPECT_EQ(w.right, 20u);
  EXPECT_EQ(w.top, 0u);
  EXPECT_EQ(w.bottom, 10u);
  ASSERT_EQ(w.inside.size(), 200u);
  EXPECT_EQ(w.inside[3], 0);
  EXPECT_EQ(w.inside[4], 1);
  const base::Image3F& in = *copy->pixels;
  const base::Image3F& out = *w.copy->pixels;
  for (std::size_t y = 0; y < 10; ++y) {
    for (std::size_t x = 0; x < 4; ++x) EXPECT_EQ(out.row(0, y)[x], in.row(0, y)[4]) << x << y;
    for (std::size_t x = 4; x < 20; ++x) EXPECT_EQ(out.row(0, y)[x], in.row(0, y)[x]);
  }
  EXPECT_EQ(in.row(0, 5)[0], copy->pixels->row(0, 5)[0]);  // the input copy is untouched
}

TEST(WarpMeasurementCopy, PositionsThatAreNotNumbersReadPixelZero) {
  model::Recipe r;
  r.crop = {0.5f, 0.0f, 1.0f, 1.0f};
  const TonePhoto copy = *gradient_photo(20, 10);
  const CopyGeometry geometry = copy_geometry_for(copy_frame(copy), 20, 10, r);
  EXPECT_EQ(copy_pixel_for_output(geometry, nullptr, 20, 10, std::nanf(""), std::nanf("")), 0u);
  // The output centre maps into the crop's centre.
  EXPECT_EQ(copy_pixel_for_output(geometry, nullptr, 20, 10, 0.5f, 0.5f), 5u * 20u + 15u);
}

TEST(CopyFrame, OriginScaleAndTurns) {
  TonePhoto p;
  p.crop = {100, 50, 200, 100, 100, 50, 50, 25};
  p.orientation = 6;
  CopyFrame f = copy_frame(p);
  EXPECT_EQ(f.sx, 0.5f);
  EXPECT_EQ(f.sy, 0.5f);
  EXPECT_EQ(f.x0, 0.25f);
  EXPECT_EQ(f.y0, 0.25f);
  EXPECT_EQ(f.quarter_turns, 1u);
  // A crop that does not fit is centred.
  p.crop = {100, 50, 200, 100, 100, 50, 150, 0};
  p.orientation = 3;
  f = copy_frame(p);
  EXPECT_EQ(f.x0, 0.25f);
  EXPECT_EQ(f.quarter_turns, 2u);
}

TEST(DehazeImages, ExposureCameraExposureAndClips) {
  const SharedPhoto photo = gradient_photo(8, 6);
  model::Recipe r;
  r.wb = {2.0f, 1.0f, 0.5f};
  ProfileRenderSetup setup;
  setup.camera_clip = {0.3f, 10.0f, 10.0f};
  // The camera image: the samples clipped and multiplied by the white-balance multipliers.
  const std::vector<Vec3> cam = camera_rows(*photo, r, setup);
  const base::Image3F& img = *photo->pixels;
  for (std::size_t i = 0; i < cam.size(); ++i) {
    const std::size_t x = i % 8, y = i / 8;
    EXPECT_EQ(cam[i][0], 2.0f * std::min(0.3f, img.row(0, y)[x]));
    EXPECT_EQ(cam[i][2], 0.5f * img.row(2, y)[x]);
  }
  // A negative with the average flag gets one density on all three channels.
  ProfileRenderSetup neg = setup;
  neg.negative_mode = 0;
  neg.negative_average = 1;
  neg.negative_stretch = {1, 1, 1};
  neg.negative_scale = {1, 1, 1};
  neg.camera_clip = {10, 10, 10};
  const std::vector<Vec3> inv = camera_rows(*photo, model::Recipe{}, neg);
  EXPECT_EQ(inv[9][0], inv[9][1]);
  EXPECT_EQ(inv[9][1], inv[9][2]);
  // The scene image: exposure has no effect, camera exposure scales it by its power of two.
  model::Recipe a;
  a.exposure = 1.5f;
  model::Recipe b = a;
  b.exposure = -2.0f;
  const auto scene = [&](const model::Recipe& rr) {
    const model::Recipe m = dehaze_measurement_recipe(rr);
    return scene_rows(*photo, m, neutral_pixel_stages(m, colour::kIdentity3, 0.0f), setup);
  };
  EXPECT_EQ(scene(a), scene(b));
  model::Recipe c = a;
  c.camera_exposure = 1.0f;
  const std::vector<Vec3> sa = scene(a), sc = scene(c);
  EXPECT_NEAR(sc[20][1], 2.0f * sa[20][1], 1e-6f);
}

TEST(MeasureDehaze, RenderedFlagAndInsideMask) {
  ToneRequest request;
  request.photo = gradient_photo(32, 16, true);
  model::Recipe r;
  auto map = measure_dehaze(request, r, {});
  ASSERT_NE(map, nullptr);
  EXPECT_TRUE(map->rendered);
  auto hdr = std::make_shared<TonePhoto>(*request.photo);
  hdr->hdr_light = true;
  request.photo = hdr;
  EXPECT_FALSE(measure_dehaze(request, r, {})->rendered);
  request.photo = gradient_photo(32, 16, false);
  EXPECT_FALSE(measure_dehaze(request, r, {})->rendered);
}

TEST(NeutralSceneSetup, AsShotWhiteOrTheRecipesOwn) {
  const SharedPhoto photo = gradient_photo();
  model::Recipe r;
  r.temperature = 4000.0f;
  r.tint = 5.0f;
  r.incremental_temperature = 10.0f;
  r.incremental_tint = 3.0f;
  r.wb = {2, 1, 3};
  r.exposure = 2.0f;
  NeutralSceneSetup n = neutral_scene_setup(*photo, r);
  EXPECT_EQ(n.recipe.temperature, 4000.0f);  // no camera profile: the recipe's own
  EXPECT_EQ(n.recipe.tint, 5.0f);
  EXPECT_EQ(n.recipe.incremental_temperature, 0.0f);
  EXPECT_EQ(n.recipe.incremental_tint, 0.0f);
  EXPECT_EQ(n.recipe.wb, (std::array<float, 3>{1, 1, 1}));
  EXPECT_EQ(n.recipe.exposure, 0.0f);
  EXPECT_EQ(n.stages.exposure_gain, 1.0f);
  auto profile = std::make_shared<model::CameraProfile>();
  profile->color1 = Matrix3{1, 0, 0, 0, 1, 0, 0, 0, 1};  // a profile with colour matrices
  profile->kelvin1 = 2856.0f;
  profile->kelvin2 = 6504.0f;
  r.profile = profile;
  n = neutral_scene_setup(*photo, r);
  EXPECT_EQ(n.recipe.temperature, 4000.0f);  // no facts of the photo: no as-shot white
  // With the photo's as-shot multipliers, the white they place through the profile.
  auto facts = std::make_shared<model::PhotoDetails>();
  facts->color.as_shot = {0.5f, 1.0f, 0.8f};
  auto with_facts = std::make_shared<TonePhoto>(*photo);
  with_facts->facts = facts;
  const auto white = model::neutral_to_white_xy(*profile, *facts);
  ASSERT_TRUE(white);
  n = neutral_scene_setup(*with_facts, r);
  EXPECT_EQ(n.recipe.temperature, white->first);
  EXPECT_EQ(n.recipe.tint, white->second);
  EXPECT_NE(n.recipe.temperature, 4000.0f);
  // The set-up of the neutral recipe.
  EXPECT_EQ(n.setup.camera, model::profile_matrix_for_white(*profile, white->first, white->second));
  EXPECT_EQ(neutral_scene_pixels(*photo, r).size(), 64u * 48u);
}

}  // namespace
}  // namespace trevanoke::engine

namespace trevanoke::engine {
namespace {

TEST(MeasurementCopy, StoredCorrectionsAppliedAndReadyMadeCopiesKept) {
  auto photo = std::make_shared<TonePhoto>(*gradient_photo(40, 30));
  ToneRequest request;
  request.photo = photo;
  const model::Recipe r;
  const SharedPhoto plain = measurement_copy_for(request, r);
  // The file's stored (built-in) vignetting doubles every pixel of the copy.
  auto lens = std::make_shared<model::LensCorrection>();
  lens->vignetting = model::RadialTable{{0.0f, 2.0f}, {2.0f, 2.0f}};
  photo->lens_correction = lens;
  photo->lens_builtin = true;
  photo->lens_vignetting = true;
  const SharedPhoto with = measurement_copy_for(request, r);
  ASSERT_TRUE(plain && with);
  ASSERT_EQ(with->width(), plain->width());
  EXPECT_FLOAT_EQ(with->pixels->row(1, 10)[10], 2.0f * plain->pixels->row(1, 10)[10]);
  // A ready-made copy is used as it is.
  request.measurement_copy = plain;
  EXPECT_EQ(measurement_copy_for(request, r), plain);
}

model::LensCorrection barrel(float edge) {
  model::LensCorrection c;
  c.distortion = model::RadialTable{{0.0f, 0.5f, 1.0f, 1.5f},
                                    {1.0f, 1.0f - edge / 4, 1.0f - edge, 1.0f - 2 * edge}};
  c.centre_x = 0.5f;
  c.centre_y = 0.5f;
  return c;
}

// The rebuild of a lens set-up that replaces the photo's stored correction with another one (as
// the start-up's set-up rebuilds a built-in correction's distortion table).
std::optional<model::LensCorrection> strong_barrel(const LensPhoto&, const model::LensCorrection&) {
  return barrel(0.3f);
}

TEST(WarpMeasurementCopy, ANegativesCopyIsWarpedThroughTheRequestsLensSetUp) {
  // A photo whose file stores a mild built-in correction; the render's set-up replaces it with
  // a strong one. A framed negative's measurement copy follows the render's set-up.
  const std::uint32_t w = 40, h = 30;
  auto photo = std::make_shared<TonePhoto>(*gradient_photo(w, h));
  auto facts = std::make_shared<model::PhotoDetails>();
  facts->full_size = {w, h};
  facts->image_size = {w, h};
  facts->builtin_correction = barrel(0.02f);
  photo->facts = facts;
  model::Recipe r;
  r.negative = model::Negative{};
  r.lens_builtin = true;
  r.crop = {0.05f, 0.05f, 0.95f, 0.95f};
  const LensSetupServices setup(nullptr, &strong_barrel);

  const WarpResult plain = warp_measurement_copy(photo, r);
  const WarpResult through = warp_measurement_copy(photo, r, &setup);
  ASSERT_TRUE(plain.warped && through.warped);
  EXPECT_NE(plain.inside, through.inside);
  const auto count = [](const WarpResult& x) {
    return std::count(x.inside.begin(), x.inside.end(), std::uint8_t{1});
  };
  EXPECT_NE(count(plain), count(through));

  // The tone stage's measurement takes the request's set-up.
  ToneRequest request;
  request.photo = photo;
  const ToneMeasurement without = measure_request_tone(request, r, {}, nullptr);
  request.lens_setup = &setup;
  const ToneMeasurement with = measure_request_tone(request, r, {}, nullptr);
  EXPECT_NE(with.keys(), without.keys());
  request.lens_setup = &default_lens_setup();
  EXPECT_EQ(measure_request_tone(request, r, {}, nullptr).keys(), without.keys());
}

}  // namespace
}  // namespace trevanoke::engine
