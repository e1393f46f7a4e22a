#include "trevanoke/engine/render/hdr_master.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "trevanoke/decode/raster/rendered_photo.h"
#include "trevanoke/decode/rendered_open.h"
#include "trevanoke/engine/colour/profile_checks.h"
#include "trevanoke/model/tests/fake_profile_services.h"

namespace trevanoke::engine {
namespace {

using model::testing::FakeProfileServices;
using model::testing::named_profile;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// The process's inverse tone tables.
const RenderedToneInverse& tone_inverse() {
  return rendered_tone_inverse();
}

model::ProfileHandle profile(
    std::string name, model::ProfileDynamicRange range = model::ProfileDynamicRange::kStandard) {
  auto p = std::make_shared<model::CameraProfile>(named_profile(std::move(name)));
  p->tone = {{0.0f, 0.0f}, {0.25f, 0.4f}, {1.0f, 1.0f}};
  p->dynamic_range = range;
  return model::ProfileHandle(std::move(p));
}

base::Image3F filled(std::size_t w, std::size_t h, float r, float g, float b) {
  base::Image3F image = base::Image3F::create(w, h).value();
  const float v[3] = {r, g, b};
  for (int c = 0; c < 3; ++c)
    for (std::size_t y = 0; y < h; ++y) std::fill_n(image.row(c, y), w, v[c]);
  return image;
}

// A raw photo (w × h, not reduced) or, with `hdr_file`, a rendered HDR file with light of its size.
HdrMasterPhoto photo_of(std::uint32_t w, std::uint32_t h, bool hdr_file) {
  auto p = std::make_shared<TonePhoto>();
  p->pixels = std::make_shared<const base::Image3F>(filled(w, h, 0.2f, 0.2f, 0.2f));
  p->crop = {w, h, w, h, w, h, 0, 0};
  p->developed_width = w;
  p->developed_height = h;
  p->rendered = hdr_file;
  p->hdr_light = hdr_file;
  auto facts = std::make_shared<model::PhotoDetails>();
  facts->rendered = hdr_file;
  facts->hdr_file = hdr_file;
  facts->image_size = {w, h};
  facts->full_size = {w, h};
  HdrMasterPhoto photo;
  photo.photo.tone = std::move(p);
  photo.photo.facts = std::move(facts);
  if (hdr_file) {
    photo.hdr_source = decode::HdrDescription{4.0f, 0, 0};
    photo.light = std::make_shared<const base::Image3F>(filled(w, h, 1.0f, 2.0f, 0.5f));
  }
  return photo;
}

model::Recipe hdr_recipe(model::ProfileHandle p) {
  model::Recipe r;
  r.hdr.enabled = true;
  r.profile = std::move(p);
  return r;
}

// The defaults an HDR file's edit must keep (the model refuses any other section).
model::Recipe hdr_file_recipe() {
  model::Recipe r = hdr_recipe({});
  r.sharpening = 0.0f;
  r.noise_chroma = 0.0f;
  return r;
}

std::string message_of(const base::Status& s) {
  return s ? std::string() : s.error().message;
}

TEST(HdrMasterRequest, RefusalsInTheirOrder) {
  FakeProfileServices services;
  const HdrMasterPhoto raw = photo_of(4, 3, false);

  // HDR off comes first, even when nothing else would pass.
  HdrMasterPhoto broken = photo_of(4, 3, true);
  broken.light.reset();
  EXPECT_EQ(message_of(check_hdr_master_request(broken, model::Recipe{}, services)), kHdrOff);

  // The model's own support check: an SDR rendered file.
  HdrMasterPhoto sdr_file = raw;
  auto sdr_facts = std::make_shared<model::PhotoDetails>(*raw.photo.facts);
  sdr_facts->rendered = true;
  sdr_file.photo.facts = sdr_facts;
  EXPECT_EQ(message_of(check_hdr_master_request(sdr_file, hdr_recipe({}), services)),
            "HDR editing of SDR JPEG, PNG, TIFF and other rendered files is not supported");

  // An HDR file whose light is missing, or of another size.
  EXPECT_EQ(message_of(check_hdr_master_request(broken, hdr_file_recipe(), services)),
            kHdrLightMissing);
  HdrMasterPhoto other_size = photo_of(4, 3, true);
  other_size.light = std::make_shared<const base::Image3F>(filled(3, 4, 1, 1, 1));
  EXPECT_EQ(message_of(check_hdr_master_request(other_size, hdr_file_recipe(), services)),
            kHdrLightMissing);

  // A raw photo without a camera profile.
  EXPECT_EQ(message_of(check_hdr_master_request(raw, hdr_recipe({}), services)), kProfileNotHdr);

  // The profile's camera is checked last.
  services.camera_check = [](const model::CameraProfile&, const model::PhotoDetails&) {
    return base::Status(base::fail(base::ErrorKind::kInvalid, "Profile belongs to A, not B"));
  };
  EXPECT_EQ(message_of(check_hdr_master_request(raw, hdr_recipe(profile("Adobe")), services)),
            "Profile belongs to A, not B");
  services.camera_check = nullptr;
  EXPECT_TRUE(check_hdr_master_request(raw, hdr_recipe(profile("Adobe")), services));
}

TEST(HdrMasterRequest, ToneFitFailures) {
  FakeProfileServices services;
  services.tone_fit = base::fail(base::ErrorKind::kUnsupported,
                                 "This profile's tone curve is unlike the curves HDR rendering was "
                                 "measured with");
  // For a raw photo the model's support check meets the failed fit first and returns its text.
  const HdrMasterPhoto raw = photo_of(4, 3, false);
  EXPECT_EQ(message_of(check_hdr_master_request(raw, hdr_recipe(profile("Adobe")), services)),
            services.tone_fit.error().message);
  // A profile made for HDR is never fitted.
  EXPECT_TRUE(check_hdr_master_request(
      raw, hdr_recipe(profile("Adobe", model::ProfileDynamicRange::kHigh)), services));
  // An HDR file's support check does not fit; the master's own check reports in its words, on
  // the embedded profile the file's light renders with.
  services.embedded = profile("Embedded");
  EXPECT_EQ(message_of(check_hdr_master_request(photo_of(4, 3, true), hdr_file_recipe(), services)),
            kProfileNotHdr);
  services.tone_fit = {};
  EXPECT_TRUE(check_hdr_master_request(photo_of(4, 3, true), hdr_file_recipe(), services));
  // Without an embedded profile an HDR file has none to render with.
  services.embedded = {};
  EXPECT_EQ(message_of(check_hdr_master_request(photo_of(4, 3, true), hdr_file_recipe(), services)),
            kProfileNotHdr);
}

TEST(HdrMasterPossible, EachConditionFlipsTheAnswer) {
  FakeProfileServices services;
  const std::optional<decode::HdrDescription> none;
  const std::optional<decode::HdrDescription> hdr_file = decode::HdrDescription{};
  const model::Recipe base = hdr_recipe(profile("Adobe"));
  ASSERT_TRUE(hdr_master_possible(base, none, false, services));

  auto active_mask = [](float model::LocalAdjust::*field, float value) {
    model::MaskGroup g;
    g.components.emplace_back();
    g.amount = 1.0f;
    g.adjust.*field = value;
    return g;
  };
  struct Case {
    const char* what;
    std::function<void(model::Recipe&)> change;
  };
  const Case refused[] = {
      {"HDR off", [](model::Recipe& r) { r.hdr.enabled = false; }},
      {"grain", [](model::Recipe& r) { r.effects.grain = 0.01f; }},
      {"post-crop vignette", [](model::Recipe& r) { r.effects.vignette = -0.2f; }},
      {"purple defringe", [](model::Recipe& r) { r.effects.defringe[0] = 0.1f; }},
      {"green defringe", [](model::Recipe& r) { r.effects.defringe[1] = 0.1f; }},
      {"defringe NaN", [](model::Recipe& r) { r.effects.defringe[1] = kNaN; }},
      {"a Point Color swatch", [](model::Recipe& r) { r.point_colors.emplace_back(); }},
      {"an active mask",
       [&](model::Recipe& r) {
         r.masks.push_back(active_mask(&model::LocalAdjust::exposure, 0.5f));
       }},
      {"a mask whose local value is NaN",
       [&](model::Recipe& r) {
         r.masks.push_back(active_mask(&model::LocalAdjust::shadows, kNaN));
       }},
      {"no profile", [](model::Recipe& r) { r.profile = {}; }},
  };
  for (const Case& c : refused) {
    model::Recipe r = base;
    c.change(r);
    EXPECT_FALSE(hdr_master_possible(r, none, false, services)) << c.what;
  }
  // Masks that do nothing do not count.
  model::Recipe quiet = base;
  quiet.masks.push_back(active_mask(&model::LocalAdjust::exposure, 0.5f));
  quiet.masks.back().hidden = true;
  quiet.masks.push_back(active_mask(&model::LocalAdjust::exposure, 0.0f));
  EXPECT_TRUE(hdr_master_possible(quiet, none, false, services));

  // A rendered photo only as an HDR file.
  EXPECT_FALSE(hdr_master_possible(base, none, true, services));
  EXPECT_TRUE(hdr_master_possible(base, hdr_file, true, services));

  // A tone curve HDR rendering cannot extend, unless the profile is made for HDR.
  services.tone_fit = base::fail(base::ErrorKind::kUnsupported, "unlike");
  EXPECT_FALSE(hdr_master_possible(base, none, false, services));
  EXPECT_TRUE(hdr_master_possible(hdr_recipe(profile("HDR", model::ProfileDynamicRange::kHigh)),
                                  none, false, services));
}

TEST(SdrDevelopPossible, Table) {
  model::Recipe base;
  base.profile = profile("Adobe");
  EXPECT_TRUE(sdr_develop_possible(base));
  model::Recipe r = base;
  r.profile = {};
  EXPECT_FALSE(sdr_develop_possible(r));
  r = base;
  r.profile = profile("HDR", model::ProfileDynamicRange::kHigh);
  EXPECT_FALSE(sdr_develop_possible(r));
  r = base;
  r.hdr.enabled = true;
  EXPECT_FALSE(sdr_develop_possible(r));
  r = base;
  r.hdr.sdr.contrast = 0.5f;  // a rendition with a response curve
  EXPECT_FALSE(sdr_develop_possible(r));
  r.hdr.sdr = {};
  r.hdr.sdr.clarity = 0.1f;  // outside the measured range: no response, the develop renders it
  EXPECT_TRUE(sdr_develop_possible(r));
}

TEST(BaselineGain, ExposureBecomesGainAndToneCurveLinear) {
  FakeProfileServices services;
  const model::ProfileHandle adobe = profile("Adobe");
  model::Recipe r = hdr_recipe(adobe);
  r.exposure = 1.5f;
  const float gain = resolve_profile_and_baseline_gain(r, photo_of(2, 2, true), services);
  EXPECT_EQ(gain, std::exp2(1.5f));
  EXPECT_EQ(r.exposure, 0.0f);
  ASSERT_TRUE(r.profile);
  EXPECT_EQ(r.profile->name, "Adobe");
  const std::vector<model::CurvePoint> linear = {{0.0f, 0.0f}, {1.0f, 1.0f}};
  EXPECT_EQ(r.profile->tone, linear);
  EXPECT_EQ(adobe->tone.size(), 3u);  // the shared profile itself is left alone

  // Without a profile of its own the recipe takes the photo's embedded one.
  services.embedded = profile("Embedded");
  model::Recipe bare = hdr_recipe({});
  EXPECT_EQ(resolve_profile_and_baseline_gain(bare, photo_of(2, 2, true), services), 1.0f);
  ASSERT_TRUE(bare.profile);
  EXPECT_EQ(bare.profile->name, "Embedded");
  EXPECT_EQ(bare.profile->tone, linear);
}

TEST(HdrFileLight, MissingOrMisfitLight) {
  HdrMasterPhoto photo = photo_of(3, 2, true);
  photo.light.reset();
  auto r = use_hdr_file_light(photo, 1.0f, tone_inverse());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, kHdrLightMissing);
  photo.light = std::make_shared<const base::Image3F>(filled(3, 3, 1, 1, 1));
  r = use_hdr_file_light(photo, 1.0f, tone_inverse());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, kHdrLightMissing);
}

TEST(HdrFileLight, ChannelsMappedBetweenTheirExtremes) {
  const RenderedToneInverse& inv = tone_inverse();
  HdrMasterPhoto photo = photo_of(4, 1, true);
  base::Image3F light = base::Image3F::create(4, 1).value();
  // A grey, a colour, one with bad samples, and a colour above white.
  const float px[4][3] = {
      {0.3f, 0.3f, 0.3f}, {0.1f, 0.2f, 0.4f}, {kNaN, -1.0f, kInf}, {0.2f, 2.0f, 0.6f}};
  for (int x = 0; x < 4; ++x)
    for (int c = 0; c < 3; ++c) light.row(c, 0)[x] = px[x][c];
  photo.light = std::make_shared<const base::Image3F>(std::move(light));
  const float gain = 0.5f;
  auto r = use_hdr_file_light(photo, gain, inv);
  ASSERT_TRUE(r) << r.error().message;
  const base::Image3F& out = *r->photo.tone->pixels;
  auto at = [&](int x, int c) { return out.row(c, 0)[x]; };
  EXPECT_EQ(r->light, nullptr);
  EXPECT_NE(r->photo.tone, photo.photo.tone);
  EXPECT_EQ(r->width(), 4u);
  EXPECT_EQ(r->height(), 1u);
  // Grey stays grey.
  EXPECT_EQ(at(0, 0), inv.inverse_log(0.15f));
  EXPECT_EQ(at(0, 1), at(0, 0));
  EXPECT_EQ(at(0, 2), at(0, 0));
  // Lowest and highest channels take their own inverses; the middle one lies linearly between.
  const float lo = inv.inverse_log(0.05f), hi = inv.inverse_log(0.2f);
  EXPECT_EQ(at(1, 0), lo);
  EXPECT_FLOAT_EQ(at(1, 2), hi);
  EXPECT_FLOAT_EQ(at(1, 1), lo + (hi - lo) * (0.1f - 0.05f) / (0.2f - 0.05f));
  // NaN, negative and infinite samples become 0, whose inverse is 0.
  for (int c = 0; c < 3; ++c) EXPECT_EQ(at(2, c), 0.0f) << c;
  // Light above white keeps its order and its value (the log inverse is the identity from 0.5).
  EXPECT_EQ(at(3, 1), 1.0f);
  EXPECT_LT(at(3, 0), at(3, 2));
  EXPECT_LT(at(3, 2), at(3, 1));
}

// A PQ JPEG XL written by cjxl: the decoded development carries its source and its light, which
// becomes scene light with every pixel's channel order kept (and light from 0.5 up unchanged,
// where the log inverse is the identity).
TEST(HdrFileLight, ARealPqFile) {
  auto opened =
      decode::open_rendered_photo("trevanoke/decode/raster/tests/data/pq_rgb.jxl", nullptr);
  ASSERT_TRUE(opened) << opened.error().message;
  auto developed = std::make_shared<const decode::DevelopedPhoto>(std::move(*opened));
  const std::uint32_t w = developed->image.width, h = developed->image.height;
  auto tone = std::make_shared<TonePhoto>();
  ASSERT_NE(developed->image.pixels.shared_buffer(), nullptr);
  tone->pixels = *developed->image.pixels.shared_buffer();
  tone->crop = {w, h, w, h, w, h, 0, 0};
  tone->developed_width = w;
  tone->developed_height = h;
  tone->rendered = true;
  RenderPhoto render;
  render.tone = tone;
  render.developed = developed;
  const HdrMasterPhoto photo = hdr_master_photo(render);
  ASSERT_TRUE(photo.hdr_source.has_value());
  EXPECT_EQ(photo.hdr_source->transfer, 0);
  ASSERT_TRUE(photo.light_fits());
  EXPECT_EQ(photo.light.get(), &developed->image.light->pixels);

  const RenderedToneInverse& inv = tone_inverse();
  auto r = use_hdr_file_light(photo, 1.0f, inv);
  ASSERT_TRUE(r) << r.error().message;
  const base::Image3F& light = *photo.light;
  const base::Image3F& out = *r->photo.tone->pixels;
  ASSERT_NE(r->photo.developed, nullptr);
  EXPECT_EQ(r->photo.developed->image.light, nullptr);
  EXPECT_EQ(*r->photo.developed->image.pixels.shared_buffer(), r->photo.tone->pixels);
  std::size_t bright = 0;
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      const float l[3] = {light.row(0, y)[x], light.row(1, y)[x], light.row(2, y)[x]};
      const float o[3] = {out.row(0, y)[x], out.row(1, y)[x], out.row(2, y)[x]};
      for (int a = 0; a < 3; ++a) {
        ASSERT_TRUE(std::isfinite(o[a]) && o[a] >= 0.0f);
        for (int b = 0; b < 3; ++b) {
          if (l[a] < l[b]) {
            ASSERT_LE(o[a], o[b]) << x << "," << y;
          }
        }
      }
      if (std::min({l[0], l[1], l[2]}) >= 0.5f) {
        ++bright;
        for (int c = 0; c < 3; ++c) ASSERT_NEAR(o[c], l[c], 1e-5f * l[c]);
      }
    }
  }
  EXPECT_GT(bright, 0u);
}

TEST(SrgbCurve, RoundTripWithoutClip) {
  std::vector<RgbF> px = {{0.0f, 0.002f, 0.0031308f}, {0.18f, 0.5f, 1.0f}, {2.0f, 4.0f, 16.0f}};
  const std::vector<RgbF> linear = px;
  encode_srgb_in_place(px);
  EXPECT_EQ(px[0][1], 12.92f * 0.002f);
  EXPECT_NEAR(px[1][2], 1.0f, 1e-6f);
  EXPECT_GT(px[2][0], 1.0f);  // no clip at white
  EXPECT_LT(px[2][0], px[2][1]);
  decode_srgb_in_place(px);
  for (std::size_t i = 0; i < px.size(); ++i)
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(px[i][c], linear[i][c], 2e-6f * (1 + linear[i][c]));

  // Negatives and NaN become 0 both ways.
  std::vector<RgbF> bad = {{-0.5f, kNaN, -kInf}};
  encode_srgb_in_place(bad);
  EXPECT_EQ(bad[0], (RgbF{0.0f, 0.0f, 0.0f}));
  bad = {{-0.5f, kNaN, -kInf}};
  decode_srgb_in_place(bad);
  EXPECT_EQ(bad[0], (RgbF{0.0f, 0.0f, 0.0f}));

  // More pixels than one task takes: every one is converted.
  std::vector<RgbF> many(40000, RgbF{0.25f, 0.25f, 0.25f});
  encode_srgb_in_place(many);
  decode_srgb_in_place(many);
  for (const RgbF& p : many) ASSERT_NEAR(p[0], 0.25f, 1e-6f);
}

TEST(RollOff, KneePeakAndNaN) {
  const float peak = std::exp2(2.3f);
  const float knee = 0.97f * peak;
  const std::vector<RgbF> in = {
      {knee, 0.5f, -1.0f}, {knee * 1.01f, peak, peak * 2.0f}, {1e30f, kInf, kNaN}};
  const std::vector<RgbF> out = roll_off_to_peak(in, peak);
  ASSERT_EQ(out.size(), in.size());
  EXPECT_EQ(out[0], in[0]);  // at and below the knee values pass unchanged
  EXPECT_GT(out[1][0], knee);
  EXPECT_LT(out[1][0], in[1][0]);
  EXPECT_LT(out[1][1], peak);
  EXPECT_GT(out[1][2], out[1][1]);
  EXPECT_LE(out[1][2], peak);
  EXPECT_LE(out[2][0], peak);
  EXPECT_GT(out[2][0], peak * 0.9999f);
  EXPECT_EQ(out[2][1], peak);
  EXPECT_EQ(out[2][2], 0.0f);
  // The curve leaves the knee with slope 1.
  const float d = knee * 1e-3f;
  const std::vector<RgbF> near = roll_off_to_peak(std::vector<RgbF>{{knee + d, 0, 0}}, peak);
  EXPECT_NEAR((near[0][0] - knee) / d, 1.0f, 0.02f);
}

TEST(ProfileChecks, LinearToneCurveCopy) {
  model::CameraProfile p = named_profile("Adobe");
  p.tone = {{0.0f, 0.1f}, {0.5f, 0.7f}, {1.0f, 1.0f}};
  const model::ProfileHandle linear = with_linear_tone_curve(p);
  const std::vector<model::CurvePoint> expected = {{0.0f, 0.0f}, {1.0f, 1.0f}};
  EXPECT_EQ(linear->tone, expected);
  model::CameraProfile back = *linear;
  back.tone = p.tone;
  EXPECT_TRUE(model::camera_profile_eq(back, p));
}

}  // namespace
}  // namespace trevanoke::engine
