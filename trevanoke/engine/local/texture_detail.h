// The Texture detail of a photo on the CPU: a per-channel log2 Laplacian pyramid anchored to the
// octaves of the full-size photo, each band softly limited and the bands summed, quantised to
// steps of 2^-13 stop; and the photo with Texture applied through it.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "trevanoke/base/cancel.h"
#include "trevanoke/base/error.h"
#include "trevanoke/base/image.h"
#include "trevanoke/engine/local/texture_pass.h"

namespace trevanoke::engine::texture {

// The gain and the soft-limit width of each octave's band (octave 6 and beyond add nothing).
inline constexpr std::array<float, 6> kDetailGain = {1.402f, 0.665f, 1.571f, 0.583f, 0.0f, 0.072f};
inline constexpr std::array<float, 6> kDetailWidth = {0.506f, 0.098f, 0.167f,
                                                      0.192f, 0.135f, 0.176f};

// The first octave of a photo whose long edge is `long_edge` of a full-size `full_long_edge`,
// worked on at `scale` of the full photo (1 for a full-size render).
int first_detail_octave(std::uint32_t long_edge, std::uint32_t full_long_edge, float scale);

// The summed, limited bands of a log2 plane from octave `depth` down (zeros when the plane is
// smaller than 4 on a side or the octave is 6 or more). "Render superseded" when cancelled.
base::Result<base::PlaneF> texture_detail_level(base::PlaneView<const float> plane, int depth,
                                                const base::CancelFlag* cancel);

// Detail values as steps of 2^-13: round(v · 8192) clamped to ±32767, NaN as 0, row-major.
std::vector<std::int16_t> quantize_texture_detail(base::PlaneView<const float> detail);

// The Texture detail of a linear camera image, from its first octave.
base::Result<TextureDetail> texture_detail_photo(base::ImageView3<const float> photo,
                                                 int first_octave, const base::CancelFlag* cancel);

}  // namespace trevanoke::engine::texture
