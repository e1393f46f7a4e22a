// The one place where development touches the raw layer's decoded samples and its error
// value: sample views over a RawImage, the parse and decode calls, and the mapping of a raw
// error onto the development error.
#pragma once

#include <cstdint>

#include "trevanoke/base/byte_reader.h"
#include "trevanoke/base/cancel.h"
#include "trevanoke/base/image.h"
#include "trevanoke/decode/decode_error.h"
#include "trevanoke/raw/raw_types.h"

namespace trevanoke::decode {

// The 16-bit samples of a decoded image as rows of width × samples-per-pixel values; an empty
// view when the samples are floats or do not cover the stated size.
base::PlaneView<const uint16_t> raw_sample_view(const raw::RawImage& image);
// The same for 32-bit float samples.
base::PlaneView<const float> raw_float_sample_view(const raw::RawImage& image);
// The number of samples the image holds (of its sample kind).
std::size_t raw_sample_count(const raw::RawImage& image);

// A raw error as development reports it: not raw and unsupported variants become the
// unsupported-file error with the raw text unchanged, corrupt and too-large data keep their
// text, a cancelled decode is "Decoding cancelled".
DecodeError map_raw_error(const raw::RawError& error);

// read_raw_info and decode_raw_pixels with their errors mapped.
DecodeResult<raw::RawInfo> parse_raw_info(base::ByteView file);
DecodeResult<raw::RawImage> decode_raw_image(base::ByteView file, const raw::RawInfo& info,
                                             const base::CancelFlag* cancel);

}  // namespace trevanoke::decode
