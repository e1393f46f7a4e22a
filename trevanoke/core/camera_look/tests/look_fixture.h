// Synthetic colour pairs from a known camera look: photo colours spread over hue, saturation and
// value, and the preview colours the look renders of them (its table, the default tone curve
// keeping hue, the sRGB encoding, the look curve keeping hue, decoded back to linear).
#pragma once

#include <cmath>
#include <random>
#include <vector>

#include "trevanoke/core/camera_look/solve/look_curves.h"
#include "trevanoke/engine/pixel/profile_pixel.h"
#include "trevanoke/interop/fitted_profile.h"
#include "trevanoke/model/builtin_profiles.h"
#include "trevanoke/model/default_tone_curve.h"

namespace trevanoke::core::look::testing {

inline model::PhotoDetails canon_photo() {
  model::PhotoDetails p;
  p.make = "Canon";
  p.model = "EOS 30D";
  p.color.xyz_to_camera = {0.6257f, -0.0303f, -0.1000f, -0.7880f, 1.5621f,
                           0.2396f, -0.1714f, 0.1904f,  0.7046f};
  p.color.as_shot = {2.0f, 1.0f, 1.5f};
  return p;
}

inline model::CameraProfile base_profile() {
  return *model::builtin_standard_profile(canon_photo());
}

// Colours with every channel in 0.02..0.9, seeded.
inline std::vector<Rgb> photo_colours(std::size_t n, unsigned seed) {
  std::mt19937 generator(seed);
  std::uniform_real_distribution<float> channel(0.02f, 0.9f);
  std::vector<Rgb> out(n);
  for (Rgb& c : out) c = {channel(generator), channel(generator), channel(generator)};
  return out;
}

inline Rgb render_through(const model::Table& table, const model::SampledCurve& curve,
                          const Rgb& photo) {
  const Rgb m = engine::apply_faded(table, unit_colour(photo), nullptr, 0.0f, false);
  const auto& tone = model::default_tone_curve();
  Rgb t = apply_curve_keeping_hue([&](float v) { return engine::tone_curve_value(tone, v); }, m);
  for (float& c : t) c = fit_srgb_encode(std::clamp(c, 0.0f, 1.0f));
  t = apply_curve_keeping_hue([&](float v) { return curve_table_value(curve, v); }, t);
  for (float& c : t) c = fit_srgb_decode(c);
  return t;
}

inline std::vector<Rgb> render_all(const model::Table& table, const model::SampledCurve& curve,
                                   const std::vector<Rgb>& photo) {
  std::vector<Rgb> out;
  for (const Rgb& p : photo) out.push_back(render_through(table, curve, p));
  return out;
}

// An encoded look curve: a power 0.8 lift.
inline model::SampledCurve lifted_curve() {
  model::SampledCurve c(model::kSampledCurveSize);
  for (std::size_t i = 0; i < c.size(); ++i) c[i] = std::pow(static_cast<float>(i) / 4096.0f, 0.8f);
  return c;
}

}  // namespace trevanoke::core::look::testing
