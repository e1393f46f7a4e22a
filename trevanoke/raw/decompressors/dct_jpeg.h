// The DCT JPEG decoder (baseline, extended and progressive Huffman-coded streams) at full size
// and at one eighth size from the DC coefficients, with its inverse transform, upsampling and
// YCbCr conversion, and the frame-header look-ups that callers use without decoding.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <tuple>
#include <vector>

#include "trevanoke/base/byte_reader.h"
#include "trevanoke/base/image.h"
#include "trevanoke/raw/raw_types.h"

namespace trevanoke::raw {

struct DctComponent {
  uint8_t id = 0;
  uint64_t h = 1;
  uint64_t v = 1;
  uint64_t quant_slot = 0;
  uint64_t width = 0;
  uint64_t height = 0;
  uint64_t blocks_per_line = 0;
  uint64_t blocks_per_column = 0;
};

struct DctFrame {
  std::vector<DctComponent> components;
  uint64_t width = 0;
  uint64_t height = 0;
  uint64_t h_max = 1;
  uint64_t v_max = 1;
  bool progressive = false;
  uint8_t precision = 8;
};

struct DctImageSize {
  uint64_t width = 0;
  uint64_t height = 0;
  uint64_t components = 0;
  friend bool operator==(const DctImageSize&, const DctImageSize&) = default;
};

// Decodes the whole stream into X * Y * Nf pixel-interleaved samples: out becomes Y rows of X * Nf
// samples. A sequential stream whose single scan ends it is written into out band by band on the
// pool (with the bands' codes decoded in parallel where restart markers begin every band); other
// streams go through whole component planes. Both give the same samples. The banded path writes
// into out's own memory when out already has the image's size. On an error out holds no partial
// image: it is left as it was or emptied.
std::expected<DctImageSize, RawError> dct_jpeg_decode(base::ByteView stream,
                                                      const CancelFlag* cancel,
                                                      base::Plane<uint16_t>& out);

// Takes rows [first, first + rows.height()) of a picture, X * Nf samples each; they stay valid
// until it returns.
using DctRowSink = std::function<void(uint64_t first, base::PlaneView<const uint16_t> rows)>;

// The same samples handed to sink: a banded stream's rows in bands as they are made (bands may
// arrive in any order, from several threads at once; every row once), other streams' rows all
// at once after the decode, so no plane of the whole picture is held for a banded stream. On an
// error the sink may have had part of the picture. `bands_in_flight` bounds the bands a banded
// stream has under way at once (their memory), for callers that decode several streams side by
// side on the pool; 0 leaves it to the pool's thread count.
std::expected<DctImageSize, RawError> dct_jpeg_decode_rows(base::ByteView stream,
                                                           const CancelFlag* cancel,
                                                           const DctRowSink& sink,
                                                           std::size_t bands_in_flight = 0);

// Decodes at one eighth of the size: every 8 x 8 block becomes the mean its DC gives.
std::expected<DctImageSize, RawError> dct_jpeg_decode_dc(base::ByteView stream,
                                                         const CancelFlag* cancel,
                                                         base::Plane<uint16_t>& out);

struct SofSegment {
  uint8_t marker = 0;
  base::ByteView payload;
};
// The first frame header's marker and payload, walking segments from offset 2.
std::optional<SofSegment> find_sof_segment(base::ByteView stream);
// (width, height, components) of the first frame header.
std::optional<DctImageSize> jpeg_frame_info(base::ByteView stream);

// The inverse transform of one block into a plane whose rows are blocks_per_line * 8 long.
void idct_block(const std::array<int32_t, 64>& coefficients,
                const std::array<uint16_t, 64>& quantisation, uint8_t precision, uint16_t* plane,
                uint64_t blocks_per_line, uint64_t block_col, uint64_t block_row);

// YCbCr to RGB in place, under the JFIF / Adobe / component-id rule.
void convert_ycbcr(std::span<uint16_t> out, uint8_t precision, const DctFrame& frame,
                   bool jfif_seen, bool adobe_seen, uint8_t adobe_transform);

}  // namespace trevanoke::raw
