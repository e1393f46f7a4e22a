// Brush mask rasterisation: a brush component's strokes turned into a grid of weights in the
// scaled mask frame, with the edge-aware (auto mask) reduction sampled from the photo.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "trevanoke/base/image.h"
#include "trevanoke/engine/pixel/pixel_colour.h"
#include "trevanoke/model/crop_frame.h"
#include "trevanoke/model/mask.h"

namespace trevanoke::engine {

// The photo's default-crop frame in its current pixel grid (origin and size as fractions of the
// full-size development, the current pixel size, the orientation's quarter turns).
using MaskFrame = model::DefaultCropGeometry;

// A photo as the masks read it: its current pixels (linear camera RGB) and its mask frame.
// The pixels may hold a window of the photo alone (as SamplingPhoto's: origin and whole size in
// current pixels, 0: the pixels' own size).
struct MaskPhoto {
  base::ImageView3<const float> pixels;
  MaskFrame frame;
  float origin_x = 0.0f, origin_y = 0.0f;
  std::uint32_t whole_width = 0, whole_height = 0;
};

// A grid of weights in 0..1; the cell in column k and row j is centred at
// origin + ((k + 0.5) · cell, (j + 0.5) · cell) in the scaled mask frame.
struct BrushRaster {
  std::vector<float> values;
  float origin_x = 0.0f, origin_y = 0.0f;
  std::uint64_t width = 0, height = 0;
  float cell = 1.0f;
  friend bool operator==(const BrushRaster&, const BrushRaster&) = default;
};

// The most cells along either side. The cell is never smaller than the strokes' extent / 2048,
// so valid strokes give at most 2049; the cap only guards against non-finite coordinates.
inline constexpr std::uint64_t kBrushRasterMaxSide = 4096;

// The strokes in order on a grid over their extent (frame scales sx, sy). `photo` is read only
// for strokes with auto_mask set; without it they paint as plain strokes.
std::shared_ptr<const BrushRaster> rasterize_brush_mask(std::span<const model::BrushStroke> strokes,
                                                        float sx, float sy, const MaskPhoto* photo);

// The natural logarithms of the mean red, green and blue (each + 0.001) around a stored
// mask-frame position, over a lattice of about 3 to 6 samples a side within ±n pixels.
Vec3 photo_log_colour(const MaskPhoto& photo, float x, float y, int n);

}  // namespace trevanoke::engine
