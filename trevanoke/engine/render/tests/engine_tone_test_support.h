// Test peers for the engine's tone services: the develop's pixel services with the colour code
// (the camera-profile parts plain, the profile tone curve read piecewise linearly through its
// points) and the recipe's crop as the geometry, without lens data or camera-profile whites; and
// peers that forward every question to others, for tests that change one answer.
#pragma once

#include <algorithm>
#include <memory>

#include "trevanoke/engine/colour/colour_services.h"
#include "trevanoke/engine/pixel/tests/pixel_test_support.h"
#include "trevanoke/engine/render/engine_tone_services.h"
#include "trevanoke/engine/tone/scene_tone_stage.h"
#include "trevanoke/engine/tone/tests/tone_stage_test_support.h"

namespace trevanoke::engine::testing {

// The colour code's develop services with the camera-profile parts plain; the local-contrast
// part is left to the test.
class PlainProfileColourServices : public ColourPixelServices {
 public:
  Vec3 profile_colour(const model::CameraProfile& p, const Vec3& c, const Matrix3& m, float t,
                      bool g) const override {
    return plain_.profile_colour(p, c, m, t, g);
  }
  Vec3 apply_hue_sat_map(const model::Table& t, const Vec3& c) const override {
    return plain_.apply_hue_sat_map(t, c);
  }
  float tone_curve_value(const model::CameraProfile& p, float x) const override {
    return plain_.tone_curve_value(p, x);
  }
  Vec3 apply_tone_curve_rgb(const model::SampledCurve& s, const Vec3& c) const override {
    return plain_.apply_tone_curve_rgb(s, c);
  }
  Vec3 render_profile_look_pixel(const model::CameraProfile& p, const Vec3& c) const override {
    return plain_.render_profile_look_pixel(p, c);
  }
  Vec3 apply_rgb_table(const model::RgbTable& t, const Vec3& c, float a) const override {
    return plain_.apply_rgb_table(t, c, a);
  }
  Vec3 profile_finish_hdr(const model::CameraProfile& p, const Vec3& s, const HdrToneRecord* h,
                          const LookToneRule* l) const override {
    return plain_.profile_finish_hdr(p, s, h, l);
  }
  Vec3 apply_rgb_table_hdr(const model::RgbTable& t, const Vec3& c, float a) const override {
    return plain_.apply_rgb_table_hdr(t, c, a);
  }
  Vec3 defringe(const model::Recipe& r, const Vec3& lab, float phi) const override {
    return plain_.defringe(r, lab, phi);
  }

 private:
  PlainServices plain_;
};

class ColourDevelopServices final : public PlainProfileColourServices {
 public:
  // Piecewise linear through the profile's tone points (clamped to 0..1); the identity without.
  float tone_curve_value(const model::CameraProfile& p, float x) const override {
    const float v = std::clamp(x, 0.0f, 1.0f);
    const auto& k = p.tone;
    if (k.empty()) return v;
    const auto it = std::lower_bound(k.begin(), k.end(), v,
                                     [](const model::CurvePoint& a, float b) { return a.x < b; });
    if (it == k.begin()) return k.front().y;
    if (it == k.end()) return k.back().y;
    const auto lo = it - 1;
    return lo->y + (it->y - lo->y) * (v - lo->x) / (it->x - lo->x);
  }

 protected:
  // No local-contrast code here: the stage as without a local tone map.
  Vec3 scene_stage_with_local_tone(const Vec3& scene, float, const model::Recipe&,
                                   const PixelStages& stages, float x, float y,
                                   const LocalVector* local) const override {
    return scene_stage_without_local_tone(scene, stages, x, y, local);
  }
};

class FullFramePeers final : public TonePeerServices {
 public:
  const PixelServices& pixel_services() const override { return pixel; }
  std::optional<LensModel> lens_model(const TonePhoto&, const model::Recipe&) const override {
    return std::nullopt;
  }
  std::unique_ptr<CopyGeometry> copy_geometry(const CopyFrame&, std::uint32_t w, std::uint32_t h,
                                              const model::Recipe& r,
                                              const LensModel*) const override {
    return std::make_unique<CropGeometry>(r.crop, w, h, std::array{w, h});
  }
  const SamplingServices& sampling() const override { return maps; }
  bool uses_builtin_lens_correction(const model::Recipe&, const TonePhoto&) const override {
    return false;
  }
  std::optional<std::pair<float, float>> neutral_to_white_xy(const model::CameraProfile&,
                                                             const TonePhoto&) const override {
    return std::nullopt;
  }
  Matrix3 profile_matrix_for_white(const model::CameraProfile&, float, float) const override {
    return colour::kIdentity3;
  }
  std::uint8_t fitted_open_gamut(const model::CameraProfile&) const override { return 0; }
  model::Recipe stage_fingerprint(const model::Recipe& r) const override { return r; }
  bool accepts_hdr_tone(const model::CameraProfile&) const override { return hdr_fit; }
  ProfileRenderSetup negative_response_context(const model::Recipe&,
                                               const TonePhoto&) const override {
    return {};
  }

  ColourDevelopServices pixel;
  NoGainMaps maps;
  bool hdr_fit = false;  // what the HDR tone fit answers
};

// Peers that hand every question to other peers; a test overrides only what it changes.
class ForwardingPeers : public TonePeerServices {
 public:
  explicit ForwardingPeers(const TonePeerServices& base) : base_(base) {}
  const PixelServices& pixel_services() const override { return base_.pixel_services(); }
  std::optional<LensModel> lens_model(const TonePhoto& p, const model::Recipe& r) const override {
    return base_.lens_model(p, r);
  }
  std::unique_ptr<CopyGeometry> copy_geometry(const CopyFrame& f, std::uint32_t w, std::uint32_t h,
                                              const model::Recipe& r,
                                              const LensModel* l) const override {
    return base_.copy_geometry(f, w, h, r, l);
  }
  const SamplingServices& sampling() const override { return base_.sampling(); }
  bool uses_builtin_lens_correction(const model::Recipe& r, const TonePhoto& p) const override {
    return base_.uses_builtin_lens_correction(r, p);
  }
  std::optional<std::pair<float, float>> neutral_to_white_xy(const model::CameraProfile& c,
                                                             const TonePhoto& p) const override {
    return base_.neutral_to_white_xy(c, p);
  }
  Matrix3 profile_matrix_for_white(const model::CameraProfile& c, float t, float n) const override {
    return base_.profile_matrix_for_white(c, t, n);
  }
  std::uint8_t fitted_open_gamut(const model::CameraProfile& c) const override {
    return base_.fitted_open_gamut(c);
  }
  model::Recipe stage_fingerprint(const model::Recipe& r) const override {
    return base_.stage_fingerprint(r);
  }
  bool accepts_hdr_tone(const model::CameraProfile& c) const override {
    return base_.accepts_hdr_tone(c);
  }
  ProfileRenderSetup negative_response_context(const model::Recipe& r,
                                               const TonePhoto& p) const override {
    return base_.negative_response_context(r, p);
  }

 private:
  const TonePeerServices& base_;
};

}  // namespace trevanoke::engine::testing
