// The engine's production services: the per-pixel develop's services (colour, camera profile,
// local contrast), the local-contrast code behind the tone stage, the tone stage's peers, and
// one record that owns them all for a render.
#pragma once

#include <memory>

#include "trevanoke/engine/geometry/region_sampling.h"
#include "trevanoke/engine/render/engine_tone_services.h"

namespace trevanoke::engine {

// The local-contrast code behind the tone stage: the map grid of a local tone source (made once
// from the source's own levels and filtered base), the local tone stage, the base levels, the
// rule curves with their pair table, the bins, and the HDR master's effects rows. The map's
// pixel-parameter slots stay empty: they feed only a GPU develop.
class EngineToneDetail final : public ToneDetailServices {
 public:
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
};

// The tone stage's peers as far as the engine answers them here: the
// render geometry of a copy, the lens model of a copy that carries its photo's facts (without
// Lensfun), no built-in lens correction, no camera-profile white, the stage fingerprint of the
// render driver and no HDR tone fit.
class EngineTonePeers final : public TonePeerServices {
 public:
  explicit EngineTonePeers(const SamplingServices& sampling) : sampling_(sampling) {}
  std::optional<LensModel> lens_model(const TonePhoto& copy,
                                      const model::Recipe& recipe) const override;
  std::unique_ptr<CopyGeometry> copy_geometry(const CopyFrame& frame, std::uint32_t width,
                                              std::uint32_t height, const model::Recipe& recipe,
                                              const LensModel* lens) const override;
  const SamplingServices& sampling() const override { return sampling_; }
  bool uses_builtin_lens_correction(const model::Recipe& recipe,
                                    const TonePhoto& photo) const override;
  Matrix3 profile_matrix_for_white(const model::CameraProfile& profile, float temperature,
                                   float tint) const override;
  std::uint8_t fitted_open_gamut(const model::CameraProfile& profile) const override;
  bool accepts_hdr_tone(const model::CameraProfile& profile) const override;

 private:
  const SamplingServices& sampling_;
};

// Every production service of a render, owned together; borrow its members for as long as the
// record lives. `sampling` replaces the sampler set-up's services when given.
class EngineServices {
 public:
  explicit EngineServices(std::shared_ptr<const SamplingServices> sampling = nullptr);
  EngineServices(const EngineServices&) = delete;
  EngineServices& operator=(const EngineServices&) = delete;

  const ToneDetailServices& detail() const { return detail_; }
  const SamplingServices& sampling() const { return *sampling_; }
  const TonePeerServices& peers() const { return peers_; }
  const ToneServices& tone() const { return tone_; }

 private:
  EngineToneDetail detail_;
  std::shared_ptr<const SamplingServices> sampling_;
  EngineTonePeers peers_;
  EngineToneServices tone_;
};

// The process's one set of production services (built on first use, never destroyed before
// exit).
const EngineServices& engine_services();

}  // namespace trevanoke::engine
