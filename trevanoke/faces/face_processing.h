// The face detector's arithmetic around the network: the input tensor from an RGB image (a
// separable resize with precomputed taps into the top-left of the square canvas, planes blue,
// green, red, values 0 to 255), the decoding of the per-stride output grids into faces, and the
// non-maximum suppression that removes overlapping faces.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "trevanoke/faces/face_model.h"
#include "trevanoke/inference/inference_error.h"

namespace trevanoke::faces {

struct ResampleTap {
  uint32_t source = 0;
  float weight = 0;
  friend bool operator==(const ResampleTap&, const ResampleTap&) = default;
};

// One tap list per output index: bilinear between the two nearest samples when enlarging (or at
// the same size), the box average of the source span when reducing.
std::vector<std::vector<ResampleTap>> resample_weights(uint32_t source_length,
                                                       uint32_t output_length);

struct FaceInput {
  std::vector<float> tensor;  // 3 × S × S, planes blue, green, red, row-major
  float scale_x = 0;          // resized width ÷ source width
  float scale_y = 0;          // resized height ÷ source height
};

// The input of one pass whose long edge is `edge` (clamped to 1 … the input size). The image must
// be valid (RgbView::valid) and the descriptor's input size non-zero.
FaceInput prepare_face_input(const RgbView& image, const FaceModelSpec& spec, uint32_t edge);

// The outputs of one stride, borrowed: G class scores, G objectness scores, 4 × G box values and
// 10 × G landmark values, G = (input size ÷ stride)² cells in row-major order.
struct StrideOutputs {
  std::span<const float> cls;
  std::span<const float> obj;
  std::span<const float> bbox;
  std::span<const float> kps;
  uint64_t stride = 0;
};

// The faces of the groups, in source pixels, after non-maximum suppression; an invalid model for
// a stride of 0 and an invalid output for a grid of the wrong size.
inference::InferenceResult<std::vector<Face>> decode_face_outputs(
    std::span<const StrideOutputs> groups, float scale_x, float scale_y, const FaceModelSpec& spec);

// The faces kept, highest score first (equal scores in input order): a face is dropped when its
// overlap (intersection over union) with a face already kept is above the threshold or not a
// number; the walk stops once `limit` faces are kept.
std::vector<Face> suppress_overlapping_faces(std::vector<Face> faces, float threshold,
                                             uint32_t limit);

}  // namespace trevanoke::faces
