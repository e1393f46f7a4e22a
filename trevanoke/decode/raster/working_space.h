// Pixels into the working space (linear ProPhoto RGB, D50, 1.0 = SDR reference white): the
// converter of scene-referred images by their colour description, the ICC transform of ordinary
// images, the linear base of a gain map, the highlight shoulder and the 8-bit sRGB rendering of
// working-space pixels.
#pragma once

#include <array>
#include <cstdint>

#include "trevanoke/base/cancel.h"
#include "trevanoke/base/image.h"
#include "trevanoke/decode/raster/colour_management.h"
#include "trevanoke/decode/raster/decoded_image.h"
#include "trevanoke/decode/raster/raster_colour.h"

namespace trevanoke::decode {

// One HDR signal colour as working-space light (primaries class 0 BT.2020, 1 P3, 2 BT.709;
// transfer class 0 PQ, 1 HLG, 2 linear).
std::array<float, 3> decode_hdr_signal_color(std::array<float, 3> rgb, std::uint8_t primaries,
                                             std::uint8_t transfer);

// Scene-referred pixels through their description; non-finite samples count as 0.
Result<base::Image3F> image_to_rgb_f32(const RasterColour& colour, const DecodedImage& image,
                                       const base::CancelFlag* cancel);

// An ICC conversion as the pixel converters run it: 0 plain, 1 scaled (samples above 1 divided
// out and back), 2 HLG (inverse OETF and system gamma first).
struct RasterTransform {
  std::uint8_t kind = 0;
  std::array<float, 3> luminance{};
  WorkingTransform transform;
};
Result<base::Image3F> transform_raster_pixels(const RasterTransform& transform,
                                              const DecodedImage& image,
                                              const base::CancelFlag* cancel);

// Integer samples of a matrix-and-curves source into the working space through curve tables.
class ShaperConverter {
 public:
  ShaperConverter(const MatrixShaper& shaper, SampleType sample);
  // Rows [y0, y1) of `rows` (8-bit or 16-bit, grey or RGB) into the same rows of `out`, in
  // parallel; a set cancel flag stops it with "Opening cancelled".
  Status convert(const RowsView& rows, std::size_t y0, std::size_t y1, base::Image3F& out,
                 const base::CancelFlag* cancel) const;

 private:
  std::array<std::vector<float>, 3> tables_;
  Matrix3 matrix_{};
};

// The base of a gain map as linear light in its own primaries.
Result<base::Image3F> gain_map_base_pixels(const IccProfile& profile, const DecodedImage& image,
                                           const base::CancelFlag* cancel);

// Multiplies every pixel by a 3 × 3 matrix, in parallel.
void apply_matrix(base::Image3F& image, const Matrix3& matrix);

// The highlight shoulder of the previews: above 0.8 the largest channel bends towards 1 and the
// channel ratios stay.
std::array<float, 3> highlight_shoulder(std::array<float, 3> pixel);

// An 8-bit sRGB image: rows of width × 3 interleaved bytes.
struct Srgb8Image {
  base::Plane<std::uint8_t> pixels;
  std::uint32_t width = 0, height = 0;
};
Result<Srgb8Image> prophoto_to_srgb8(const base::Image3F& pixels);

}  // namespace trevanoke::decode
