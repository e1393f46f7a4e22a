/*
 * Turns a JPEG XL colour encoding into a tagged description, and reads the transfer class and peak
 * back out of one. The transfer byte sits at payload[2] for tag 0 but at payload[0] for tag 2, so
 * writer and readers must agree on the tag.
 */
#include "trevanoke/decode/raster/raster_colour.h"

#include "trevanoke/decode/raster/colour_management.h"

namespace trevanoke::decode {

// Any class other than 0 and 1, linear included, peaks at 1.
float transfer_class_peak(std::uint8_t transfer_class) {
  switch (transfer_class) {
    case 0:
      return kPqPeak;
    case 1:
      return kHlgPeak;
    default:
      return 1.0f;
  }
}

std::uint8_t light_transfer(const RasterColour& c) {
  if (c.tag == 0) return c.payload[2];
  if (c.tag == 2) return c.payload[0] == 1 ? 1 : 0;
  return 2;
}

float stated_colour_peak(const RasterColour& c) {
  if (c.tag == 0) return transfer_class_peak(c.payload[2]);
  if (c.tag == 2) return transfer_class_peak(c.payload[0]);
  return 1.0f;
}

RasterColour jxl_colour_to_raster_colour(const JxlColorEncoding& e) {
  const bool grey = e.color_space == JXL_COLOR_SPACE_GRAY;
  if (e.color_space != JXL_COLOR_SPACE_RGB && !grey) return {};
  // Other transfers yield the empty description, for which present() is false; raster_of then
  // turns to the ICC profile.
  if (e.transfer_function != JXL_TRANSFER_FUNCTION_PQ &&
      e.transfer_function != JXL_TRANSFER_FUNCTION_HLG) {
    return {};
  }
  const std::uint8_t transfer = e.transfer_function == JXL_TRANSFER_FUNCTION_HLG ? 1 : 0;
  // A grey encoding states no primaries: its samples, repeated into three channels, are the
  // neutral of its white point whatever the primaries, so sRGB's serve.
  const JxlPrimaries primaries = grey ? JXL_PRIMARIES_SRGB : e.primaries;
  // BT.2100 shares BT.2020's primaries (CICP 9), P3 those of CICP 12.
  std::optional<Chromaticities> c;
  switch (primaries) {
    case JXL_PRIMARIES_SRGB:
      c = cicp_chromaticities(1);
      break;
    case JXL_PRIMARIES_2100:
      c = cicp_chromaticities(9);
      break;
    case JXL_PRIMARIES_P3:
      c = cicp_chromaticities(12);
      break;
    case JXL_PRIMARIES_CUSTOM:
      c = Chromaticities{{e.primaries_red_xy[0], e.primaries_red_xy[1]},
                         {e.primaries_green_xy[0], e.primaries_green_xy[1]},
                         {e.primaries_blue_xy[0], e.primaries_blue_xy[1]},
                         {0, 0}};
      break;
    default:
      return {};
  }
  // The white point is set apart from the primaries and replaces whatever the switch above left,
  // including the {0, 0} placeholder of custom primaries.
  switch (e.white_point) {
    case JXL_WHITE_POINT_D65:
      c->w[0] = 0.3127, c->w[1] = 0.3290;
      break;
    case JXL_WHITE_POINT_E:
      c->w[0] = 1.0 / 3, c->w[1] = 1.0 / 3;
      break;
    case JXL_WHITE_POINT_DCI:
      c->w[0] = 0.314, c->w[1] = 0.351;
      break;
    case JXL_WHITE_POINT_CUSTOM:
      c->w[0] = e.white_point_xy[0], c->w[1] = e.white_point_xy[1];
      break;
    default:
      return {};
  }
  // A named class carries no white point, so it is used only with D65. HLG in P3 gives payload (0,
  // 1, 1) there; with the DCI white it falls through to a tag 2 matrix with payload (1, 0, 0).
  if (e.white_point == JXL_WHITE_POINT_D65) {
    if (primaries == JXL_PRIMARIES_2100) return RasterColour::named(0, transfer);
    if (primaries == JXL_PRIMARIES_P3) return RasterColour::named(1, transfer);
    if (primaries == JXL_PRIMARIES_SRGB) return RasterColour::named(2, transfer);
  }
  auto conversion = conversion_of(*c);
  if (!conversion) return {};
  RasterColour out;
  out.tag = 2;
  out.payload = {transfer, 0, 0};
  out.matrix = conversion->matrix;
  out.luminance = conversion->luminance;
  return out;
}

}  // namespace trevanoke::decode
