#include "trevanoke/decode/raster/raster_colour.h"

#include "trevanoke/decode/raster/colour_management.h"

namespace trevanoke::decode {

float transfer_class_peak(std::uint8_t transfer_class) {
  switch (transfer_class) {
    case 0: return kPqPeak;
    case 1: return kHlgPeak;
    default: return 1.0f;
  }
}

float stated_colour_peak(const RasterColour& c) {
  if (c.tag == 0) return transfer_class_peak(c.payload[2]);
  if (c.tag == 2) return transfer_class_peak(c.payload[0]);
  return 1.0f;
}

RasterColour jxl_colour_to_raster_colour(const JxlColorEncoding& e) {
  if (e.color_space != JXL_COLOR_SPACE_RGB) return {};
  if (e.transfer_function != JXL_TRANSFER_FUNCTION_PQ &&
      e.transfer_function != JXL_TRANSFER_FUNCTION_HLG) {
    return {};
  }
  const std::uint8_t transfer = e.transfer_function == JXL_TRANSFER_FUNCTION_HLG ? 1 : 0;
  double r[2], g[2], b[2], w[2];
  switch (e.primaries) {
    case JXL_PRIMARIES_SRGB: r[0] = 0.64; r[1] = 0.33; g[0] = 0.30; g[1] = 0.60; b[0] = 0.15; b[1] = 0.06; break;
    case JXL_PRIMARIES_2100: r[0] = 0.708; r[1] = 0.292; g[0] = 0.170; g[1] = 0.797; b[0] = 0.131; b[1] = 0.046; break;
    case JXL_PRIMARIES_P3: r[0] = 0.680; r[1] = 0.320; g[0] = 0.265; g[1] = 0.690; b[0] = 0.150; b[1] = 0.060; break;
    case JXL_PRIMARIES_CUSTOM:
      r[0] = e.primaries_red_xy[0]; r[1] = e.primaries_red_xy[1];
      g[0] = e.primaries_green_xy[0]; g[1] = e.primaries_green_xy[1];
      b[0] = e.primaries_blue_xy[0]; b[1] = e.primaries_blue_xy[1];
      break;
    default: return {};
  }
  switch (e.white_point) {
    case JXL_WHITE_POINT_D65: w[0] = 0.3127; w[1] = 0.3290; break;
    case JXL_WHITE_POINT_E: w[0] = 1.0 / 3; w[1] = 1.0 / 3; break;
    case JXL_WHITE_POINT_DCI: w[0] = 0.314; w[1] = 0.351; break;
    case JXL_WHITE_POINT_CUSTOM: w[0] = e.white_point_xy[0]; w[1] = e.white_point_xy[1]; break;
    default: return {};
  }
  if (e.white_point == JXL_WHITE_POINT_D65) {
    if (e.primaries == JXL_PRIMARIES_2100) return RasterColour::named(0, transfer);
    if (e.primaries == JXL_PRIMARIES_P3) return RasterColour::named(1, transfer);
    if (e.primaries == JXL_PRIMARIES_SRGB) return RasterColour::named(2, transfer);
  }
  auto conversion = primaries_to_working_matrix(r[0], r[1], g[0], g[1], b[0], b[1], w[0], w[1]);
  if (!conversion) return {};
  RasterColour c;
  c.tag = 2;
  c.payload = {transfer, 0, 0};
  c.matrix = conversion->matrix;
  c.luminance = conversion->luminance;
  return c;
}

}  // namespace trevanoke::decode
