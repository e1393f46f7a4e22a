// Test peers for the engine's tone services: the develop's pixel services with the colour code
// (the camera-profile parts plain, the profile tone curve read piecewise linearly through its
// points) and a full-frame geometry without lens data or camera-profile whites.
#pragma once

#include <algorithm>
#include <memory>

#include "trevanoke/engine/colour_services.h"
#include "trevanoke/engine/engine_tone_services.h"
#include "trevanoke/engine/scene_tone_stage.h"
#include "trevanoke/engine/tests/pixel_test_support.h"

namespace trevanoke::engine::testing {

// Answers the camera-profile calls through a plain member object and inherits the colour methods
// from the base class, so tests run the real colour code without real profile code.
class ColourDevelopServices final : public ColourPixelServices {
 public:
  Vec3 profile_colour(const model::CameraProfile& p, const Vec3& c, const Matrix3& m, float t,
                      bool g) const override {
    return plain_.profile_colour(p, c, m, t, g);
  }
  Vec3 apply_hue_sat_map(const model::Table& t, const Vec3& c) const override {
    return plain_.apply_hue_sat_map(t, c);
  }
  // Piecewise linear through the profile's tone points (clamped to 0..1); the identity without.
  float tone_curve_value(const model::CameraProfile& p, float x) const override {
    const float v = std::clamp(x, 0.0f, 1.0f);
    const auto& k = p.tone;
    if (k.empty()) return v;
    // The points must be sorted by x. This finds the first point with x >= v, so its left
    // neighbour lies strictly below v and the divisor further down is never zero, even with
    // duplicate x values.
    const auto it = std::lower_bound(k.begin(), k.end(), v,
                                     [](const model::CurvePoint& a, float b) { return a.x < b; });
    // At or below the first point there is no left neighbour, and above the last no right one: the
    // end values are held.
    if (it == k.begin()) return k.front().y;
    if (it == k.end()) return k.back().y;
    const auto lo = it - 1;
    // With points (0, 0), (0.5, 0.7), (1, 1) and x = 0.25 this gives 0 + 0.7 × 0.25 / 0.5 = 0.35.
    return lo->y + (it->y - lo->y) * (v - lo->x) / (it->x - lo->x);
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

 protected:
  // No local-contrast code here: the stage as without a local tone map.
  Vec3 scene_stage_with_local_tone(const Vec3& scene, float, const model::Recipe&,
                                   const PixelStages& stages, float x, float y,
                                   const LocalVector* local) const override {
    return scene_stage_without_local_tone(scene, stages, x, y, local);
  }

 private:
  PlainServices plain_;
};

// The recipe's crop of a copy: output (u, v) covers its fractions left..right, top..bottom.
class RecipeCropGeometry final : public CopyGeometry {
 public:
  RecipeCropGeometry(std::array<float, 4> crop, std::uint32_t w, std::uint32_t h)
      : c_(crop), w_(static_cast<float>(w)), h_(static_cast<float>(h)), size_{w, h} {}
  std::array<std::uint32_t, 2> output_size() const override { return size_; }
  std::array<float, 2> source(float u, float v) const override {
    // Pixel centres lie at whole numbers, hence the -0.5. With a crop from 0.25 to 0.75 of a width
    // of 400, u = 0.5 gives 0.5 × 400 - 0.5 = 199.5.
    return {(c_[0] + u * (c_[2] - c_[0])) * w_ - 0.5f, (c_[1] + v * (c_[3] - c_[1])) * h_ - 0.5f};
  }
  std::array<float, 2> output_position(float x, float y, const LensModel*) const override {
    // The exact inverse of source(): x = 199.5 gives (200 / 400 - 0.25) / 0.5 = 0.5 again. The
    // crop must have a width and a height, as both are divisors; the lens model is ignored.
    return {((x + 0.5f) / w_ - c_[0]) / (c_[2] - c_[0]),
            ((y + 0.5f) / h_ - c_[1]) / (c_[3] - c_[1])};
  }

 private:
  // Fractions in the order left, top, right, bottom.
  std::array<float, 4> c_;
  float w_, h_;
  std::array<std::uint32_t, 2> size_;
};

// Hands out references to its own members, so it must outlive whatever keeps them. The optional
// answers are empty and the matrix is the identity, which leaves lens and camera white out of a
// test.
class FullFramePeers final : public TonePeerServices {
 public:
  // A gain of one in each channel and no excluded pixel: neither map has an effect on sampling.
  class NoGainMap final : public SamplingServices {
   public:
    Vec3 gain_map_value(const model::GainMapGrid&, float, float) const override {
      return {1, 1, 1};
    }
    bool camera_pixel_excluded(const CoverageMask&, float, float, float, float) const override {
      return false;
    }
  };

  const PixelServices& pixel_services() const override { return pixel; }
  std::optional<LensModel> lens_model(const TonePhoto&, const model::Recipe&) const override {
    return std::nullopt;
  }
  std::unique_ptr<CopyGeometry> copy_geometry(const CopyFrame&, std::uint32_t w, std::uint32_t h,
                                              const model::Recipe& r,
                                              const LensModel*) const override {
    // Only the recipe's crop shapes the geometry; the frame and the lens model are not used. The
    // caller owns the new object.
    return std::make_unique<RecipeCropGeometry>(r.crop, w, h);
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
  // The whole recipe serves as its own fingerprint, so no setting is left out when two
  // fingerprints are compared.
  model::Recipe stage_fingerprint(const model::Recipe& r) const override { return r; }
  bool accepts_hdr_tone(const model::CameraProfile&) const override { return hdr_fit; }
  ProfileRenderSetup negative_response_context(const model::Recipe&,
                                               const TonePhoto&) const override {
    return {};
  }

  // Public, so that a test can reach the services directly and set hdr_fit before it renders.
  ColourDevelopServices pixel;
  NoGainMap maps;
  bool hdr_fit = false;  // what the HDR tone fit answers
};

}  // namespace trevanoke::engine::testing
