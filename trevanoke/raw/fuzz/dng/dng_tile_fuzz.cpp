// Fuzz target: the DNG tile decoders without a container. The first 8 bytes choose the
// parameters (compression, bits, predictor, tile size, samples per pixel, byte order, float);
// the rest is one tile, which may hang over the image's right and bottom edges.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "trevanoke/raw/decompressors/dng_tiles.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace trevanoke::raw;
  if (size < 8) return 0;
  static constexpr uint32_t kCompressions[] = {kDngUncompressed, kDngJpeg,   kDngDeflate,
                                               kDngLossyJpeg,    kDngJpegXl, 5};
  static constexpr uint32_t kPredictors[] = {1, 2, 3, 34892, 34893, 34894, 34895, 7};
  DngImageParams p;
  p.compression = kCompressions[data[0] % 6];
  p.bits_per_sample = data[1] % 34;
  p.predictor = kPredictors[data[2] % 8];
  p.tile_width = 1 + data[3] % 64;
  p.tile_height = 1 + data[4] % 64;
  p.samples_per_pixel = 1 + data[5] % 3;
  p.little_endian = (data[6] & 1) != 0;
  p.sample_format = (data[6] & 2) != 0 ? 3 : 1;
  p.width = p.tile_width - (data[7] % p.tile_width);  // a tile that may hang over the edge
  p.height = p.tile_height - ((data[7] >> 4) % p.tile_height);
  const std::vector<DngTileRange> tiles = {{8, static_cast<uint32_t>(size - 8)}};
  p.tiles = tiles;
  const trevanoke::base::ByteView file(data, size);
  if (!check_dng_data_plausible(p, file)) return 0;
  const uint64_t row = uint64_t{p.width} * p.samples_per_pixel;
  if (p.is_float()) {
    auto plane = trevanoke::base::Plane<float>::filled(row, p.height, 0.0f);
    if (plane) (void)decode_dng_image(p, file, nullptr, plane->view());
  } else {
    auto plane = trevanoke::base::Plane<uint16_t>::filled(row, p.height, 0);
    if (plane) (void)decode_dng_image(p, file, nullptr, plane->view());
  }
  std::vector<float> floats(64);
  (void)convert_dng_floats(trevanoke::base::ByteView(data + 8, size - 8), p.bits_per_sample,
                           p.little_endian, floats);
  return 0;
}
