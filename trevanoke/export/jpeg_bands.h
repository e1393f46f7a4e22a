// The baseline JPEG encoder (libjpeg-turbo) shared by the export writer and the application's
// previews: a large image is cut into bands of whole MCU rows encoded side by side, each band one
// restart interval, and the entropy segments joined behind one set of headers with their RSTn
// markers numbered in order; a small image is encoded on the calling thread. Either way the
// decoded pixels are those of a one-threaded encode at the same settings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "trevanoke/base/error.h"

namespace trevanoke::exports {

// Chroma sampling of a three-component encode.
enum class JpegSampling : uint8_t {
  kLibraryDefault,  // libjpeg's default for its colour space (4:2:0 for RGB input)
  kFull,            // 4:4:4
  kHalved,          // 4:2:0
};

struct JpegEncodeSettings {
  int components = 3;  // 1: grey, 3: RGB
  int quality = 75;    // 1..100
  JpegSampling sampling = JpegSampling::kLibraryDefault;
  bool jfif = true;  // an APP0 JFIF segment after SOI
  // Written after the JFIF segment: an APP1 "Exif\0\0" segment holding this block (empty for
  // none; it must fit one segment), then the ICC profile in APP2 chunks (empty for none).
  std::span<const uint8_t> exif;
  std::span<const uint8_t> icc;
  // 0: the pool's default thread count; 1 forces the one-threaded encode.
  std::size_t threads = 0;
};

// Below this many pixels an image is encoded on the calling thread.
inline constexpr uint64_t kBandedJpegMinPixels = 1'000'000;

// Encodes width × height pixels of `components` bytes each, rows top to bottom without padding.
// `reserve` is a hint for the output buffer's first size.
base::Result<std::vector<uint8_t>> encode_jpeg_banded(std::span<const uint8_t> pixels,
                                                      uint32_t width, uint32_t height,
                                                      const JpegEncodeSettings& settings,
                                                      std::size_t reserve = 0);

// The rows of one band for an image of this size and MCU height, or 0 when the image is encoded
// in one piece (small, one thread, or a row of MCUs too long for a restart interval).
uint32_t jpeg_band_rows(uint32_t width, uint32_t height, uint32_t mcu_width, uint32_t mcu_height,
                        std::size_t threads);

}  // namespace trevanoke::exports
