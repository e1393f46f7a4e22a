// The HDR master tone pass: after an HDR master's pixels exist on the CPU, the tone stage's
// mapping from scene light to output light measured into a table, and the post-crop vignette
// and grain applied to the master's rows.
#pragma once

#include <array>
#include <span>

#include "trevanoke/base/error.h"
#include "trevanoke/engine/tone/local_tone_records.h"

namespace trevanoke::engine {

inline constexpr std::string_view kNoHdrMaster = "This edit renders no HDR master";

// The render job as the pass reads it.
struct HdrMasterJob {
  ToneRequest request;
  const model::Recipe* tone_recipe = nullptr;
  const model::Recipe* effects_recipe = nullptr;
  std::uint32_t origin_x = 0, origin_y = 0;  // the master region in the full output
  std::uint32_t width = 0, height = 0;       // the full output
  float scale = 1.0f;
};

// Entry i: log2 of the output luminance for a neutral scene level of 2^(i/16 − 20), a running
// maximum from −20 EV to +10 EV.
using MasterToneResponse = std::array<float, 481>;
MasterToneResponse master_tone_response(const PixelStages& stages, const model::Recipe& recipe,
                                        const ProfileRenderSetup& setup);

VignetteParams master_vignette_params(const model::Recipe& effects, std::uint32_t width,
                                      std::uint32_t height);
GrainParams master_grain_params(const model::Recipe& effects, std::uint32_t width,
                                std::uint32_t height, float scale);

// The effects rows of an HDR master (post-crop vignette and grain) over whole rows of `master`
// (RGB triples, `row_width` a row) at region origin (x, y) of a W × H output; the effects code
// derives the vignette and grain from the effects recipe, as the parameters above are derived.
void spatial_finish_rows(std::uint32_t x, std::uint32_t y, std::uint32_t row_width,
                         std::span<float> master, std::uint32_t width, std::uint32_t height,
                         std::span<const float> tone_response, const model::Recipe& effects,
                         float scale, const VignetteParams& vignette, const GrainParams& grain);

// Finishes the master (RGB triples, `row_width` a row); the master stays untouched on error.
base::Status hdr_master_tone_pass(const HdrMasterJob& job, std::span<float> master,
                                  std::uint32_t row_width);

}  // namespace trevanoke::engine
