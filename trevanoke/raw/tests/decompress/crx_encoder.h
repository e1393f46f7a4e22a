// A CRX encoder for tests and benchmarks: it writes Canon's tiled CRX data (lossless planes, or
// three-level 5/3 wavelet planes with quantisation) from 16-bit mosaic samples, so that the
// decoder can be checked by round trips. It is written apart from the decoder and shares none of
// its code.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace trevanoke::raw::testing {

struct CrxEncodeOptions {
  uint32_t width = 0, height = 0;            // image size in samples (even)
  uint32_t tile_width = 0, tile_height = 0;  // nominal tile size (even)
  uint8_t bits = 14;
  uint8_t levels = 0;        // 0 lossless, 3 wavelet
  uint16_t version = 0x100;  // 0x100 or 0x200
  // Wavelet quantisation. Version 0x100: the quantisation parameter of every subband (0 to 9
  // give a step of 1). Version 0x200: the base quantiser and multiplier of every subband; with a
  // multiplier, the tile's quantisation map holds map_value(tile, x, y).
  uint32_t q = 0;
  int32_t base_quantizer = 1;
  uint32_t multiplier = 0;
  std::function<int32_t(uint32_t tile, uint32_t x, uint32_t y)> map_value;
  uint16_t extra_size = 0;     // version 0x200: bytes skipped after the map
  uint32_t plane_padding = 0;  // bytes left unused after each plane's subbands
  uint64_t seed = 1;           // the values of the extra edge coefficients of side-by-side tiles
};

struct CrxEncoded {
  std::vector<uint8_t> data;  // header block, then the tiles' data
  uint32_t header_size = 0;
};

// Encodes width × height samples (row after row). Fails with a message when the options cannot
// be encoded (a code longer than the format's escape, a map too small for a band ...).
std::optional<CrxEncoded> crx_encode(const std::vector<uint16_t>& samples,
                                     const CrxEncodeOptions& options, std::string* why = nullptr);

// The coded bytes of one band: median-predicted (lossless planes, the lowest wavelet band), a
// high-pass subband, a quantisation map. Empty when a value cannot be coded.
std::vector<uint8_t> crx_encode_plane_band(const std::vector<int32_t>& values, uint32_t width,
                                           uint32_t height);
std::vector<uint8_t> crx_encode_subband(const std::vector<int32_t>& values, uint32_t width,
                                        uint32_t height);
std::vector<uint8_t> crx_encode_map(const std::vector<int32_t>& values, uint32_t width,
                                    uint32_t height);

// The step a version 0x100 quantisation parameter stands for.
int64_t crx_test_step_v1(uint32_t q);

}  // namespace trevanoke::raw::testing
