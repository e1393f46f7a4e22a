// Leaf MOS: a TIFF whose IFD0 holds the image size, compression and one tile or strip of sensor
// data, and whose tag 34310 points to Leaf's directory of named "PKTS" records (back type,
// neutrals, rotation, mosaic pattern, planes, row order, a JPEG preview).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "trevanoke/base/byte_reader.h"
#include "trevanoke/base/image.h"
#include "trevanoke/raw/raw_types.h"
#include "trevanoke/tiff/tiff_reader.h"

namespace trevanoke::raw {

struct MosLayout {
  uint64_t data_offset = 0;
  uint64_t data_size = 0;
  uint32_t width = 0, height = 0;
  uint32_t white = 16383;
  bool interleaved_rows = false;  // rows stored alternately from the top and the bottom
  bool big_endian = false;
};

// The items of Leaf's record directory the parser uses.
struct LeafItems {
  std::optional<std::array<double, 4>> neutrals;
  std::optional<std::pair<uint64_t, uint64_t>> preview;  // block offset and size
  std::optional<uint32_t> back_type;
  std::optional<uint32_t> rotation;
  std::optional<uint32_t> planes;
  std::optional<uint32_t> rows_data;
  std::optional<std::array<uint8_t, 4>> mosaic;
};
// Walks the records in [start, end) of the block data: "PKTS", a 40-byte NUL-padded name, a
// big-endian u32 size and the data (records nest when the data begins "PKTS", to depth 8; at
// most 4096 records). Nothing when the directory is unusable (its first record is not one).
std::optional<LeafItems> read_leaf_directory(base::ByteView data, uint64_t start, uint64_t end);

RawResult<RawInfo> parse_mos(const tiff::TiffReader& reader);

// Input rows alternate between the top half, read downwards, and the bottom half, read upwards:
// the rows in image order.
RawResult<base::Plane<uint16_t>> mos_unpack_samples(base::PlaneView<const uint16_t> samples,
                                                    const CancelFlag* cancel);

RawResult<RawImage> decode_mos(base::ByteView file, const RawInfo& info, const MosLayout& layout,
                               const CancelFlag* cancel);

// The bytes decode_mos reads for the plan: its rows of 16-bit words, or the lossless JPEG
// stream's reach.
std::vector<StripRange> mos_sensor_data(const MosLayout& layout, DecodePlan plan);

}  // namespace trevanoke::raw
