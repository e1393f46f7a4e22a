// Development of an opened raw photo to a linear three-channel float image in the camera's
// colour space: decoding, black and white levels, the Super CCD turn into a Bayer mosaic, gains,
// demosaicing or the RGB and monochrome conversions, at full or half size.
#pragma once

#include "trevanoke/base/cancel.h"
#include "trevanoke/base/image.h"
#include "trevanoke/decode/decode_error.h"
#include "trevanoke/decode/demosaic.h"
#include "trevanoke/decode/photo.h"

namespace trevanoke::decode {

// Develops the photo (consumed in every case). full false asks for the quick form, which halves
// mosaic images and RGB or monochrome images above 100,000,000 pixels. The cancel flag, when
// given, is tested by the decoder and between the steps.
DecodeResult<DevelopedPhoto> develop_raw_photo(OpenedPhoto photo, bool full,
                                               const base::CancelFlag* cancel);

// The decoded samples of the file, with their geometry checked ("Invalid RAW dimensions").
DecodeResult<raw::RawImage> decode_raw_samples(const RawFile& file, const base::CancelFlag* cancel);

// The Fujifilm Super CCD transform: the 45° photosite grid turned into an ordinary mosaic of
// S × (S − 1), S = min(w, h) + floor(max(w, h) / 2), and its Bayer table. `layout` is 0 or 1.
struct SuperCcdMosaic {
  base::PlaneF samples;
  CfaPattern pattern;
};
DecodeResult<SuperCcdMosaic> super_ccd_transform(base::PlaneView<const float> levels,
                                                 const raw::CfaLayout& cfa, uint32_t ccd_width,
                                                 uint32_t ccd_height, uint8_t layout,
                                                 const base::CancelFlag* cancel);

}  // namespace trevanoke::decode
