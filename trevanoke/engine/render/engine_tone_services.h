// The engine's own tone services: the tone stage's calls into the colour and scene-tone code and
// the tone measurement answered here, the local-contrast code reached through one narrow
// interface, and the geometry, camera-profile and render-driver calls handed to their owners.
#pragma once

#include <memory>

#include "trevanoke/engine/develop/scene_tone_stage.h"
#include "trevanoke/engine/tone/tone_services.h"

namespace trevanoke::engine {

// The local-contrast and detail code's part of the tone stage (local tone map, Laplacian
// filter, bins, the effects rows and the pixel-parameter slots of a map).
class ToneDetailServices {
 public:
  virtual ~ToneDetailServices() = default;
  virtual std::vector<float> laplacian_filter(std::span<const float> levels, std::uint32_t width,
                                              std::uint32_t height, std::uint32_t depth,
                                              bool flag) const = 0;
  virtual std::shared_ptr<const LocalToneMap> local_tone_stage(
      const LocalToneSource& source, std::uint32_t developed_width, std::uint32_t developed_height,
      const LocalToneParams& params, const LocalToneAccelerator* accelerator) const = 0;
  virtual std::vector<float> local_tone_base_levels(const LocalToneSource& source) const = 0;
  virtual LocalToneRules local_tone_rules(const LocalToneSource& source) const = 0;
  virtual LocalToneCurveSet map_shadows_curves(const LocalToneMap& map, bool positive) const = 0;
  virtual float local_tone_bin_value(const LocalTonePairContext& context,
                                     std::size_t pixel) const = 0;
  virtual void write_local_tone_slots(const LocalToneMap& map, LocalToneSlots& out) const = 0;
};

// Until the local-contrast code is connected: no local tone map (the tone stage then takes its
// no-local-tone path), the levels unfiltered (and so every pixel's base level its own), no bin
// change, the effects rows untouched and the grain table read piecewise linearly.
class NoToneDetail final : public ToneDetailServices {
 public:
  std::vector<float> laplacian_filter(std::span<const float> levels, std::uint32_t, std::uint32_t,
                                      std::uint32_t, bool) const override;
  std::shared_ptr<const LocalToneMap> local_tone_stage(const LocalToneSource&, std::uint32_t,
                                                       std::uint32_t, const LocalToneParams&,
                                                       const LocalToneAccelerator*) const override;
  std::vector<float> local_tone_base_levels(const LocalToneSource& source) const override;
  LocalToneRules local_tone_rules(const LocalToneSource&) const override;
  LocalToneCurveSet map_shadows_curves(const LocalToneMap&, bool) const override;
  float local_tone_bin_value(const LocalTonePairContext&, std::size_t) const override;
  void write_local_tone_slots(const LocalToneMap&, LocalToneSlots&) const override;
};

// What the geometry, camera-profile and render-driver code answer for the tone stage.
class TonePeerServices {
 public:
  virtual ~TonePeerServices() = default;
  virtual std::optional<LensModel> lens_model(const TonePhoto& copy,
                                              const model::Recipe& recipe) const = 0;
  virtual std::unique_ptr<CopyGeometry> copy_geometry(const CopyFrame& frame, std::uint32_t width,
                                                      std::uint32_t height,
                                                      const model::Recipe& recipe,
                                                      const LensModel* lens) const = 0;
  virtual const SamplingServices& sampling() const = 0;
  virtual bool uses_builtin_lens_correction(const model::Recipe& recipe,
                                            const TonePhoto& photo) const = 0;
  virtual Matrix3 profile_matrix_for_white(const model::CameraProfile& profile, float temperature,
                                           float tint) const = 0;
  virtual std::uint8_t fitted_open_gamut(const model::CameraProfile& profile) const = 0;
  // True when the camera-profile code's HDR tone fit accepts the profile's tone curve.
  virtual bool accepts_hdr_tone(const model::CameraProfile& profile) const = 0;
};

class EngineToneServices final : public ToneServices {
 public:
  // Both are borrowed for the services' lifetime; without `detail` the stage has no local tone.
  explicit EngineToneServices(const TonePeerServices& peers,
                              const ToneDetailServices* detail = nullptr);

  PixelStages colour_stage(const model::Recipe& recipe, bool rendered,
                           bool contrast_table) const override;
  std::pair<Matrix3, float> calibration_matrix(const model::Recipe& recipe) const override;
  SceneToneCurve build_scene_tone_curve(const std::array<float, 4>& keys, float whites,
                                        float blacks, float darkest, float black,
                                        bool default_black, bool measured) const override;
  SceneToneCurve scene_tone_curve_for_sliders(float whites, float highlight, float blacks,
                                              float darkest, float black,
                                              bool default_black) const override;
  Vec3 scene_tone_pixel_gain(const ProfileRenderSetup& setup, const SceneToneTables& record,
                             const Vec3& colour, float x, float y, float amount) const override;
  ProfileRenderSetup scene_response_context(const model::Recipe& recipe,
                                            const TonePhoto& photo) const override;

  std::vector<float> laplacian_filter(std::span<const float> levels, std::uint32_t width,
                                      std::uint32_t height, std::uint32_t depth,
                                      bool flag) const override;
  std::shared_ptr<const LocalToneMap> local_tone_stage(
      const LocalToneSource& source, std::uint32_t developed_width, std::uint32_t developed_height,
      const LocalToneParams& params, const LocalToneAccelerator* accelerator) const override;
  std::vector<float> local_tone_base_levels(const LocalToneSource& source) const override;
  LocalToneRules local_tone_rules(const LocalToneSource& source) const override;
  LocalToneCurveSet map_shadows_curves(const LocalToneMap& map, bool positive) const override;
  float local_tone_bin_value(const LocalTonePairContext& context, std::size_t pixel) const override;
  void write_local_tone_slots(const LocalToneMap& map, LocalToneSlots& out) const override;

  std::optional<LensModel> lens_model(const TonePhoto& copy,
                                      const model::Recipe& recipe) const override;
  std::unique_ptr<CopyGeometry> copy_geometry(const CopyFrame& frame, std::uint32_t width,
                                              std::uint32_t height, const model::Recipe& recipe,
                                              const LensModel* lens) const override;
  const SamplingServices& sampling() const override;
  bool uses_builtin_lens_correction(const model::Recipe& recipe,
                                    const TonePhoto& photo) const override;
  Matrix3 profile_matrix_for_white(const model::CameraProfile& profile, float temperature,
                                   float tint) const override;
  std::uint8_t fitted_open_gamut(const model::CameraProfile& profile) const override;

  ToneMeasurement measure_tone(const ToneRequest& request, const model::Recipe& recipe,
                               const ProfileRenderSetup& setup,
                               std::shared_ptr<const ToneBase> base) const override;
  std::optional<float> kth_smallest(const std::function<float(std::size_t)>& value,
                                    std::span<const std::size_t> indices,
                                    std::size_t k) const override;
  std::optional<float> kth_smallest_in_rect(const std::function<float(std::size_t)>& value,
                                            std::size_t width, const PixelRect& rect,
                                            std::size_t k) const override;

 private:
  const TonePeerServices& peers_;
  const ToneDetailServices& detail_;
};

}  // namespace trevanoke::engine
