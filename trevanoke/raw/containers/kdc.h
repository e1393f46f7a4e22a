// Kodak KDC, the later form: IFD0 points through tag 65024 to a Kodak IFD (size, filter
// letters, crop, white balance) and tag 64772 gives the offset of the 12-bit packed data.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "trevanoke/raw/raw_types.h"
#include "trevanoke/tiff/tiff_reader.h"

namespace trevanoke::raw {

struct KdcLayout {
  uint64_t data_offset = 0;
  uint32_t width = 0, height = 0;
  uint32_t white = 0;
};

// At most three values of the tag as u32, as floats, only when there are exactly three and
// none is 0.
std::optional<std::array<float, 3>> read_wb_triple(const tiff::TiffReader& reader,
                                                   const tiff::TiffIfd& ifd, uint16_t tag);

RawResult<RawInfo> parse_kdc(const tiff::TiffReader& reader);

RawResult<RawImage> decode_kdc(base::ByteView file, const KdcLayout& layout,
                               const CancelFlag* cancel);

// The bytes decode_kdc reads: its rows.
std::vector<StripRange> kdc_sensor_data(const KdcLayout& layout);

}  // namespace trevanoke::raw
