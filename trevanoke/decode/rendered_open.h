// Opening a rendered photo (JPEG, TIFF, PNG, WebP, AVIF, HEIF, JPEG XL) as a developed photo
// record: its description from the file's EXIF facts, its pixels taken back to scene light
// through the inverse of the default rendering tone, and its HDR light and infrared page
// attached.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "trevanoke/base/cancel.h"
#include "trevanoke/decode/decode_error.h"
#include "trevanoke/decode/photo.h"

namespace trevanoke::decode {

// The description of a rendered photo of this pixel size: the camera facts of its EXIF (the
// decoder's EXIF block when given, otherwise the file's own TIFF structure; none without EXIF),
// the size as image and sensor size, neutral colour data, `rendered` set with the file's format.
PhotoDescription raster_photo_description(const std::filesystem::path& path, uint32_t width,
                                          uint32_t height, bool linear_hdr_scan,
                                          const std::vector<uint8_t>* exif_block = nullptr);

// The input that the 1025-point default tone curve maps to a display value: linear between
// knots, 1 from 1 up, 0 for values not above 0 (NaN included).
float inverse_default_tone_curve(float display);

// The default rendering tone applied to one pixel the way the renderer applies it: the largest
// and smallest channels through the curve, the middle one kept at its place between them.
Rgb render_default_tone(Rgb pixel);
// Its inverse, after clamping each channel to 0..1 (non-finite samples count as 0).
Rgb unrender_default_tone(Rgb pixel);

// Every pixel of the developed photo taken back to scene light (unrender_default_tone), in
// parallel; shared pixels are first made the photo's own. The other fields are unchanged.
void unrender_image_pixels(DevelopedPhoto& photo);

// A rendered photo's record without its pixels (an empty pixel store, the size set): the
// description open_rendered_photo gives it, from the file's header and EXIF, for code that reads
// the photo's facts and develop settings alone (decode::describe_raster: of a JPEG, only its
// header's first part is read, of a TIFF its directories where they lie). HDR light (a colour
// description or a gain map) is described with the peak the file states, not the one its pixels
// have. Errors and refusals as open_rendered_photo's header reading gives them; damage in the
// pixel data is not seen.
DecodeResult<DevelopedPhoto> describe_rendered_photo(const std::filesystem::path& path);

// Opens a rendered photo for development. An unsupported feature of the file (a raster note such
// as "animated") or an unusable gain map refuses it with the note as a development error
// (kUnsupported); cancelling gives "Opening cancelled"; other errors keep their sentence.
DecodeResult<DevelopedPhoto> open_rendered_photo(const std::filesystem::path& path,
                                                 const base::CancelFlag* cancel);

// How a rendered photo's display-referred pixels (clamped to 0..1 or not yet) are taken back to
// scene light, in place; a failure refuses the open.
using UnrenderPixels = std::function<base::Status(DevelopedPhoto& photo)>;

// The same open with the pixels taken back to scene light by `unrender` in place of
// unrender_image_pixels (the render driver's own inverse of its rendering tone). With a long
// side, a larger image is decoded reduced to it (decode_rendered_photo): the photo's description
// keeps the image's own size and its pixels are fewer, as a raw's reduced decode's are.
DecodeResult<DevelopedPhoto> open_rendered_photo_with_unrender(const std::filesystem::path& path,
                                                               const base::CancelFlag* cancel,
                                                               const UnrenderPixels& unrender,
                                                               uint32_t long_side = 0);

// What the open above for a long side holds at its height, weighed from the file's first bytes
// before anything else is read: the raster decode's (raster_read_cost: the file's bytes and the
// decoder's read at the reduction) and the working-space image it becomes. `width` and `height`
// are the image's own size (as coded), `factor` the reduction.
struct RenderedOpenCost {
  uint32_t width = 0, height = 0;
  uint32_t factor = 1;
  uint64_t bytes = 0;
  bool hdr_light = false;  // a gain map's: the photo keeps its HDR light beside its pixels
};
DecodeResult<RenderedOpenCost> rendered_open_cost(const std::filesystem::path& path,
                                                  uint32_t long_side);

}  // namespace trevanoke::decode
