// Fuzz target: the CRX decoder. The first seven bytes choose the image header (width, height,
// tile width and height, then version, levels and bits, then the header block's size); the rest
// is the CRX data.
#include <cstddef>
#include <cstdint>

#include "trevanoke/base/image.h"
#include "trevanoke/raw/decompressors/crx_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace trevanoke::raw;
  if (size < 7) return 0;
  CrxHeader h;
  h.width = 2u * (1 + data[0] % 48);
  h.height = 2u * (1 + data[1] % 48);
  h.tile_width = 2u * (1 + data[2] % 48);
  h.tile_height = 2u * (1 + data[3] % 48);
  h.version = (data[4] & 1) ? 0x200 : 0x100;
  h.levels = (data[4] & 2) ? 3 : 0;
  h.bits = static_cast<uint8_t>(8 + (data[4] >> 2) % 9);
  h.planes = 4;
  h.header_size = static_cast<uint32_t>(data[5]) << 8 | data[6];
  const trevanoke::base::ByteView crx(data + 7, size - 7);
  auto image = open_crx(crx, h);
  if (!image) return 0;
  auto out = trevanoke::base::Plane<uint16_t>::filled(h.width, h.height, 0);
  if (!out) return 0;
  (void)crx_decode(*image, crx, out->view(), nullptr);
  return 0;
}
