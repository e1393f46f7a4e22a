// The records of the local tone stage (its source's rule curves and pair table, a slider pair's
// context and the stage's parameters), the local-tone accelerator seam, and the vignette and
// grain parameters of an HDR master's effects rows.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "trevanoke/engine/local/local_tone_accelerator.h"
#include "trevanoke/engine/tone/tone_records.h"

namespace trevanoke::engine {

struct LocalToneSource;
// A 48-bin curve of the local-contrast code, read only through it.
struct LocalToneCurve;

// A base curve (read at a pixel's base level) and a pixel curve (read at its own level).
struct LocalToneCurveSet {
  std::shared_ptr<const LocalToneCurve> base;
  std::shared_ptr<const LocalToneCurve> pixel;
};
// The pair table of a local tone source: per sign case a Shadows and a Highlights fraction and
// a shift, and four target values.
struct LocalTonePairTable {
  std::array<std::array<float, 2>, 4> fractions{};
  std::array<float, 4> targets{};
  std::array<float, 4> shifts{};
};
// The rule curves of a source, in the order Shadows +100, Highlights −100, Shadows −100,
// Highlights +100, and its optional pair table.
struct LocalToneRules {
  std::array<LocalToneCurveSet, 4> sets;
  std::optional<LocalTonePairTable> pair;
};

// The pair context of one slider pair (see local_tone.h); the local-contrast code evaluates it.
struct LocalTonePairContext {
  std::span<const float> base_levels;
  std::span<const float> levels;
  LocalToneCurveSet shadows;
  LocalToneCurveSet highlights;
  float shift = 0.0f;
  float shadows_amount = 0.0f;     // |s|, at most 1
  float highlights_amount = 0.0f;  // |h|, at most 1
  bool pair = false;
  float shadows_fraction = 0.0f, shadows_target = 0.0f;
  float highlights_fraction = 0.0f, highlights_target = 0.0f;
};

// The parameters of the local tone stage.
struct LocalToneParams {
  float shadows = 0.0f, highlights = 0.0f, clarity = 0.0f, white = 0.0f;
  bool mask_clarity = false;
  bool hdr = false;
  bool mask_flag = false;
};

// The post-crop vignette and the grain of an HDR master's effects rows.
struct VignetteParams {
  float amount = 0.0f, highlights = 0.0f, sx = 1.0f, sy = 1.0f, exponent = 2.0f;
  float midpoint_logit = 0.0f, feather = 0.005f;
  std::uint8_t style = 255;  // 255: no vignette
};
struct GrainParams {
  float amount = 0.0f, size = 0.0f, g2 = 0.0f, roughness = 0.0f;
  std::uint32_t seed = 0;
};

}  // namespace trevanoke::engine
