// Decoded sensor samples delivered a band of rows at a time, so that a reduced development
// never holds the whole sensor's samples.
#pragma once
#include <cstdint>
#include <functional>
#include <span>
#include "trevanoke/base/image.h"
#include "trevanoke/raw/raw_types.h"
namespace trevanoke::raw {
// Rows [first_row, first_row + rows.height()) of the decoded image, each as wide as the image
// (RawImage::width samples, samples_per_pixel interleaved). Bands arrive in row order, each row
// exactly once; the view is valid only during the call. An error stops the decode with it.
using SampleBandSink =
    std::function<RawStatus(uint32_t first_row, base::PlaneView<const uint16_t> rows)>;
// Reads out.size() bytes of the file from `offset` into out: where a banded decode takes the
// sensor data that the bytes it is given leave out (a ranged read leaves a large file's coded
// data in the file, to be read as the bands need it). Its error stops the decode.
using SensorDataReader = std::function<RawStatus(uint64_t offset, std::span<uint8_t> out)>;
// What a banded decode gives besides the bands: the image's geometry, levels and black table,
// as decode_raw_pixels would give them, with empty sample planes.
// RawResult<RawImage> decode_raw_pixels_in_bands(base::ByteView file, const RawInfo& info,
//     uint32_t band_rows, const SampleBandSink& sink, const CancelFlag* cancel,
//     const SensorDataReader* reader);
}  // namespace trevanoke::raw
