// The measurement copy of a tone measurement in the output geometry: the copy of a request (made
// or ready-made), and for a film negative the copy with every pixel outside the user's frame
// replaced by the nearest inside pixel, with the inside pixels' box and mask.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "trevanoke/engine/geometry/render_geometry.h"
#include "trevanoke/engine/tone/tone_records.h"

namespace trevanoke::engine {

struct WarpResult {
  bool warped = false;
  // The inside pixels' box (left, top inclusive; right, bottom exclusive), when warped.
  std::uint64_t left = 0, top = 0, right = 0, bottom = 0;
  SharedPhoto copy;
  std::vector<std::uint8_t> inside;  // one byte per pixel, 1 inside; empty unless warped
};

// The measurement copy of a request: the ready-made one, or the source photo (else the photo)
// reduced to its default-crop area at a long edge of 512 with negative repair, then through
// the stored lens corrections, the built-in one included. None when the photo has no pixels to
// reduce.
SharedPhoto measurement_copy_for(const ToneRequest& request, const model::Recipe& geometry);
// The same reduction at another long edge, with the cleaning of negative samples on or off (the
// tone measurement's 128-pixel copy); never the request's ready-made copy.
SharedPhoto reduced_measurement_copy(const ToneRequest& request, std::uint32_t long_edge,
                                     bool repair);

// The frame of a copy within its photo (origin, size, quarter turns from the orientation).
CopyFrame copy_frame(const TonePhoto& copy);
// The lens model of a copy that carries its photo's facts, through the lens set-up (none: the
// default one, with the photo's own and imported corrections but without Lensfun); none without
// facts or a correction.
std::optional<LensModel> copy_lens_model(const TonePhoto& copy, const model::Recipe& recipe,
                                         const LensSetupServices* lens_setup = nullptr);

// The index of the copy pixel an output position samples (clamped into the copy).
std::size_t copy_pixel_for_output(const CopyGeometry& geometry, const LensModel* lens,
                                  std::uint32_t width, std::uint32_t height, float u, float v);

// The copy warped for a film negative (the lens model of the copy's photo facts under the lens
// set-up, none: the default one; the recipe's geometry); the copy unchanged otherwise.
WarpResult warp_measurement_copy(const SharedPhoto& copy, const model::Recipe& recipe,
                                 const LensSetupServices* lens_setup = nullptr);

}  // namespace trevanoke::engine
