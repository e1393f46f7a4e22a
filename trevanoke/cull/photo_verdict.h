// The built-in verdict of one photo: every face's sharpness and eye openness, the photo's
// sharpness (face-weighted, or of the whole photo without faces) and its first status with the
// reason in words: keep, blurry, closed eyes, or closed eyes kept as a romantic moment.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "trevanoke/cull/cull_types.h"
#include "trevanoke/cull/image_measures.h"

namespace trevanoke::cull {

// The photo's result from its analysis image and the faces detect_faces found in it. Never
// fails: an invalid image measures as an empty one.
CullResult analyze_photo(const RgbView& image, std::span<const Face> faces,
                         const CullMeasureOptions& options);

// The openness, 0 … 1, of the eye at `eye` from the dark iris, the contrast and the edges across
// the eye in a rectangle sized by the eye distance; 0.7 when the rectangle is cut off by the
// border or holds fewer than 12 pixels.
float eye_openness(std::span<const float> luminance, uint64_t width, uint64_t height,
                   faces::FacePoint eye, float eye_distance);

// Whether the two prominent faces (exactly two indices into `faces`) are close together and
// turned towards each other, as in a kiss or an embrace.
bool is_romantic_pair(std::span<const Face> faces, std::span<const std::size_t> prominent,
                      bool both_closed);

// Whether a face's eyes count as closed from the two openness values and the threshold (held to
// 0 … 0.45; at 0.01 or less never): both below it, or their mean below 0.88 of it with the larger
// below it plus 0.08.
bool eyes_count_as_closed(float first, float second, float threshold);

// round(100 s) as a whole percentage (halves away from zero, saturating, 0 for not a number).
int32_t sharpness_percent(float sharpness);

}  // namespace trevanoke::cull
