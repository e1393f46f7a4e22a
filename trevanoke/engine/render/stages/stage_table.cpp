// The order of a render. The clean-up, the tone set-up and the develop make the stage pixels
// (the driver runs them: they read the whole photo or make the buffer); the finish stages after
// them change the planar pixels in place; the resize makes the output's size.
#include <array>

#include "trevanoke/engine/render/stages/stage.h"

namespace trevanoke::engine::stages {

namespace {

constexpr uint8_t kDisplayKinds = kind_bit(RenderKind::kQuality) | kind_bit(RenderKind::kReduced);
constexpr uint8_t kFinishedKinds = kDisplayKinds | kind_bit(RenderKind::kHdrMaster);

// The retouch layer (infrared dust, noise reduction, spots and red eye) over the whole photo.
const Stage kCleanupStage{
    .name = "clean-up",
    .footprint = [](const StageSetup&) { return Footprint{.channels = ChannelMode::kPhoto}; },
};

// The measurement copy with its reduced copies, the tone measurement and the local tone map,
// made once from the whole photo; the develop reads them at each pixel's position.
const Stage kToneSetupStage{
    .name = "tone set-up",
    .footprint = [](const StageSetup&) { return Footprint{.channels = ChannelMode::kPhoto}; },
};

// The fused per-pixel develop (sampling through the geometry and lens model, the masks and their
// local Texture, the tone and colour stages, the output encoding), one stage so each pixel's
// sums keep their order. Each output pixel is made from its own position.
const Stage kDevelopStage{
    .name = "develop",
    .footprint = [](const StageSetup&) { return Footprint{.channels = ChannelMode::kCreates}; },
};

// The HDR master's vignette and grain, on linear light between the sRGB-curve passes.
const Stage kHdrEffectsStage{
    .name = "HDR vignette and grain",
    .kinds = kind_bit(RenderKind::kHdrMaster),
    .footprint = [](const StageSetup&) { return Footprint{}; },
};

// The crop to the asked region or the Lanczos3 resize to the long edge.
const Stage kResizeStage{
    .name = "resize",
    .kinds = kFinishedKinds,
    .footprint =
        [](const StageSetup&) {
          return Footprint{.resizes = true, .channels = ChannelMode::kResamples};
        },
};

}  // namespace

// The stages in files of their own.
extern const Stage kDefringeStage;
extern const Stage kSharpeningStage;
extern const Stage kMaskedNoiseStage;
extern const Stage kVignetteGrainStage;

std::span<const Stage* const> render_stages() {
  static constexpr std::array<const Stage*, 9> kTable = {
      &kCleanupStage,       &kToneSetupStage,  &kDevelopStage,
      &kDefringeStage,      &kSharpeningStage, &kMaskedNoiseStage,
      &kVignetteGrainStage, &kHdrEffectsStage, &kResizeStage,
  };
  return kTable;
}

}  // namespace trevanoke::engine::stages
