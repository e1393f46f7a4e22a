// Canon's CRX sensor data: the image header checks, the header block that lists tiles, planes
// and subbands, the plane reconstruction (lossless bands, or dequantisation and three inverse
// 5/3 wavelet levels) and the placement of the four colour planes of every tile into the mosaic.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "trevanoke/base/byte_reader.h"
#include "trevanoke/base/image.h"
#include "trevanoke/raw/decompressors/crx_entropy.h"
#include "trevanoke/raw/raw_types.h"

namespace trevanoke::raw {

// The image header fields the decoder works from (the container's CMP1 record).
struct CrxHeader {
  uint32_t width = 0, height = 0;            // image size in samples
  uint32_t tile_width = 0, tile_height = 0;  // nominal tile size
  uint32_t header_size = 0;                  // bytes of the header block at the data's start
  uint16_t version = 0;                      // 0x100 or 0x200
  uint8_t bits = 0;                          // 8 to 16
  uint8_t planes = 0;                        // 4
  uint8_t cfa_layout = 0;                    // 0 to 3
  uint8_t encoding = 0;                      // 0
  uint8_t levels = 0;                        // 0 lossless, 3 wavelet
};

// The header block's limits.
inline constexpr uint32_t kCrxMaxHeaderBytes = 0x100000;
inline constexpr uint64_t kCrxMaxTiles = 1024;
// The most samples one byte of coded data may stand for. Runs let a flat band cost about two bits
// a line, so a tiny file could otherwise claim an image of gigabytes; real photographs hold
// noise and need far more than a bit per 64 samples.
inline constexpr uint64_t kCrxMaxSamplesPerDataByte = 64;

struct CrxSubband {
  uint64_t start = 0, end = 0;        // within the CRX data
  bool has_quantizer_fields = false;  // version 0x200
  int32_t quantizer = 0;              // version 0x100: the parameter (0 to 255); 0x200: the base
  uint32_t multiplier = 0;            // version 0x200
};

struct CrxPlane {
  std::vector<CrxSubband> subbands;  // 1 or 10, in entry order
};

struct CrxTile {
  bool has_quant_map = false;
  uint64_t map_start = 0, map_end = 0;
  std::array<CrxPlane, 4> planes;
  uint64_t x = 0, y = 0, width = 0, height = 0;
};

// A checked header with the tile list of its header block.
struct CrxImage {
  CrxHeader header;
  std::vector<CrxTile> tiles;
};

// The header checks in their fixed order (sizes, tiles, header block, data per sample) against
// a data block of `data_length` bytes; nothing is allocated.
RawStatus check_crx_header(const CrxHeader& header, uint64_t data_length);

struct CrxHeaderEntry {
  uint64_t payload = 0;  // position of the payload in the header block
  uint32_t size = 0;     // payload size
  uint64_t next = 0;     // position of the next entry
};
// The entry at `position` of the header block, which must carry `marker`.
RawResult<CrxHeaderEntry> read_crx_header_entry(base::ByteView block, uint64_t position,
                                                uint16_t marker);

// The tiles of a header block of the data (its first header.header_size bytes).
RawResult<std::vector<CrxTile>> parse_crx_header_block(base::ByteView block,
                                                       const CrxHeader& header,
                                                       uint64_t data_length);

// check_crx_header and parse_crx_header_block over the CRX data block.
RawResult<CrxImage> open_crx(base::ByteView data, const CrxHeader& header);

// The signed samples of one plane of a tile (plane width × plane height, row after row).
RawResult<std::vector<int32_t>> crx_decode_plane(base::ByteView data, const CrxHeader& header,
                                                 const CrxTile& tile, uint32_t plane,
                                                 const CrxQuantMap* map, const CancelFlag* cancel);

// The four planes of a tile, decoded in parallel; the error is that of the first failing plane.
RawResult<std::array<std::vector<int32_t>, 4>> crx_decode_tile(base::ByteView data,
                                                               const CrxHeader& header,
                                                               const CrxTile& tile,
                                                               const CancelFlag* cancel);

// Decodes every tile (tiles in parallel) into `out`, which is header.width × header.height and
// zero-filled. When several tiles fail the error of the lowest-numbered one is returned.
RawStatus crx_decode(const CrxImage& image, base::ByteView data, base::PlaneView<uint16_t> out,
                     const CancelFlag* cancel);

// One line of the inverse 5/3 lifting: n outputs from nl low and nh high coefficients, each
// line `stride` elements apart (out, low and high alike). left/right: the tile has a neighbour
// there, whose extra coefficients the lines carry.
void crx_inverse_lifting(const int32_t* low, uint64_t nl, const int32_t* high, uint64_t nh,
                         int32_t* out, uint64_t n, bool left, bool right);

// The quantisation step of a version 0x100 parameter.
int64_t crx_step_for_parameter(uint32_t q);

}  // namespace trevanoke::raw
