// Opening a non-raw photo for development: its pixels as a linear image in the working space,
// the full light of HDR and gain-mapped photos beside them, a film scanner's infrared page, and
// the facts the photo record is built from.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "trevanoke/base/cancel.h"
#include "trevanoke/base/image.h"
#include "trevanoke/decode/raster/raster_image.h"

namespace trevanoke::decode {

// The HDR light of a photo: working-space samples, 1.0 = SDR reference white.
struct LightImage {
  base::Image3F pixels;       // non-finite samples stored as 0
  float peak = 0;             // the largest sample, at least 0
  std::uint8_t transfer = 2;  // 0 PQ, 1 HLG, 2 anything else
  bool from_gain_map = false;
};

// Builds a light image: samples cleaned of non-finite values, peak measured.
std::shared_ptr<const LightImage> make_rgb_float_image(base::Image3F pixels, std::uint8_t transfer,
                                                       bool from_gain_map);

// Everything a rendered photo opens into, before it becomes a developed photo record.
struct RenderedPhoto {
  // Width × height working-space pixels, display-referred (the image's own rendering, made
  // linear); the record's assembly clamps them to 0..1 and unrenders them to scene light.
  base::Image3F pixels;
  std::shared_ptr<const LightImage> light;
  std::shared_ptr<const base::Plane16> infrared;
  std::optional<std::vector<std::uint8_t>> icc_profile;  // the file's embedded profile
  // The EXIF block (a TIFF structure) the decoder found beside the pixels, for the camera facts.
  std::optional<std::vector<std::uint8_t>> exif;
  bool linear_hdr_scan = false;
  std::uint8_t orientation = 0;  // already applied to pixels, light and infrared
  // The pixels' size, and the image's own (both upright): a reduced decode's pixels are fewer.
  std::uint32_t width = 0, height = 0;
  std::uint32_t full_width = 0, full_height = 0;
  // The photo's container as the sniffer found it.
  RasterContainer container = RasterContainer::kGeneral;
  // Notes on the opening the photographer should know of (for example a profile that could not
  // be used and was replaced by sRGB).
  std::vector<std::string> notes;
};

// The note a photo carries when its profile could not be used.
inline const std::string kProfileFallbackNote =
    "The photo's colour profile could not be used, so it was read as sRGB";

// Opens a photo for development. A raster note (an unsupported feature) refuses the photo with
// that note as the message (kind kUnsupported); cancelling gives "Opening cancelled". With a
// long side, an image larger than it is decoded reduced by the factor that keeps it at least
// that long (reduction_for_long_side; the decoders read it in rows where they can), its
// infrared page reduced alike.
Result<RenderedPhoto> decode_rendered_photo(const std::string& path, const base::CancelFlag* cancel,
                                            std::uint32_t long_side = 0);

}  // namespace trevanoke::decode
