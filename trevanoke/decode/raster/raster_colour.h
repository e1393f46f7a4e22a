// The colour description of a scene-referred raster image (HDR, linear or float samples): named
// primaries with an HDR transfer, a matrix, CICP primaries with a matrix, or a matrix with
// parametric curves; the peak of each transfer class; and the description of a JPEG XL encoding.
#pragma once

#include <array>
#include <cstdint>

#include <jxl/color_encoding.h>

#include "trevanoke/colour/matrix3.h"

namespace trevanoke::decode {

// Transfer classes: 0 PQ, 1 HLG, 2 linear. Primaries classes: 0 BT.2020, 1 Display P3,
// 2 BT.709/sRGB.
struct RasterColour {
  static constexpr std::uint8_t kNone = 255;
  std::uint8_t tag = kNone;
  // Tag 0: (0, primaries class, transfer class). Tag 2: byte 0 is the transfer class.
  std::array<std::uint8_t, 3> payload{};
  // Tags 1, 2, 3: the matrix from the image's primaries to the working space.
  colour::Matrix3 matrix = colour::kIdentity3;
  // Tag 2: the luminance row of the primaries.
  std::array<float, 3> luminance{};
  // Tag 3: per channel g, a, b, c, d, e, f.
  std::array<std::array<float, 7>, 3> curves{};

  bool present() const { return tag != kNone; }
  static RasterColour named(std::uint8_t primaries_class, std::uint8_t transfer_class) {
    RasterColour c;
    c.tag = 0;
    c.payload = {0, primaries_class, transfer_class};
    return c;
  }
  static RasterColour linear_matrix(const colour::Matrix3& m) {
    RasterColour c;
    c.tag = 1;
    c.matrix = m;
    return c;
  }
};

inline constexpr float kPqPeak = 49.261086f;  // 10000 / 203
inline constexpr float kHlgPeak = 4.926108f;  // 1000 / 203

float transfer_class_peak(std::uint8_t transfer_class);
// The peak of a description a container states: tags 0 and 2 by their transfer class, else 1.
float stated_colour_peak(const RasterColour& colour);
// The transfer of the light a description gives (HdrDescription::transfer): 0 PQ, 1 HLG, 2 any
// other.
std::uint8_t light_transfer(const RasterColour& colour);

// The description an RGB or grey encoding with the PQ or HLG transfer states; none otherwise.
RasterColour jxl_colour_to_raster_colour(const JxlColorEncoding& encoding);

}  // namespace trevanoke::decode
