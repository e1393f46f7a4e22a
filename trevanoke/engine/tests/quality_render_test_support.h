// Test services of the render driver: a stage cache that never keeps the camera's optional
// corrections and a masks' local Texture that changes nothing.
#pragma once

#include "trevanoke/engine/mask_weights_cache.h"
#include "trevanoke/engine/stage_cache.h"

namespace trevanoke::engine::testing {

class KeepCorrections final : public StageCacheServices {
 public:
  explicit KeepCorrections(const SamplingServices& s) : sampling_(s) {}
  bool lens_profile_keeps_stored_corrections(const model::Recipe&,
                                             const TonePhoto&) const override {
    return false;
  }
  const SamplingServices& sampling() const override { return sampling_; }

 private:
  const SamplingServices& sampling_;
};

class NoLocalTexture final : public LocalTextureServices {
 public:
  void texture_mask_rows_worker(std::span<float>, uint32_t, const model::Recipe&, float,
                                const TexturePyramid&, const MaskWeights&, uint32_t, uint32_t,
                                const RegionSamples&) const override {}
};

}  // namespace trevanoke::engine::testing
