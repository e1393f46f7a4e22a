// Test peers for the engine's tone services: the recipe's crop as the geometry, without lens data
// or camera-profile whites; and peers that forward every question to others, for tests that
// change one answer.
#pragma once

#include <algorithm>
#include <memory>

#include "trevanoke/engine/develop/scene_tone_stage.h"
#include "trevanoke/engine/develop/tests/pixel_test_support.h"
#include "trevanoke/engine/render/engine_tone_services.h"
#include "trevanoke/engine/tone/tests/tone_stage_test_support.h"

namespace trevanoke::engine::testing {

class FullFramePeers final : public TonePeerServices {
 public:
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
  Matrix3 profile_matrix_for_white(const model::CameraProfile&, float, float) const override {
    return colour::kIdentity3;
  }
  std::uint8_t fitted_open_gamut(const model::CameraProfile&) const override { return 0; }
  bool accepts_hdr_tone(const model::CameraProfile&) const override { return hdr_fit; }

  NoGainMaps maps;
  bool hdr_fit = false;  // what the HDR tone fit answers
};

// Peers that hand every question to other peers; a test overrides only what it changes.
class ForwardingPeers : public TonePeerServices {
 public:
  explicit ForwardingPeers(const TonePeerServices& base) : base_(base) {}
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
  Matrix3 profile_matrix_for_white(const model::CameraProfile& c, float t, float n) const override {
    return base_.profile_matrix_for_white(c, t, n);
  }
  std::uint8_t fitted_open_gamut(const model::CameraProfile& c) const override {
    return base_.fitted_open_gamut(c);
  }
  bool accepts_hdr_tone(const model::CameraProfile& c) const override {
    return base_.accepts_hdr_tone(c);
  }

 private:
  const TonePeerServices& base_;
};

}  // namespace trevanoke::engine::testing
