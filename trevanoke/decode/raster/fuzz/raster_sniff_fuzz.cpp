// Fuzz target of the raster sniffing and container dispatch: any bytes open to a decoder or an
// error, the decoder's facts can be asked for, and small images decode.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "trevanoke/decode/raster/isobmff.h"
#include "trevanoke/decode/raster/raster_image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace trevanoke::decode;
  auto bytes = std::make_shared<std::vector<std::uint8_t>>(data, data + size);
  (void)sniff_container(ByteView(data, size));
  (void)read_isobmff_meta(ByteView(data, size));
  auto raster = decode_raster_bytes(bytes, "fuzz.img", false, 0);
  if (raster) {
    (void)raster->decoder->icc_profile();
    (void)raster->decoder->exif();
    // Pixels only for small images: the sanitizers make large ones slow, not more telling.
    if (raster->decoder->total_bytes() <= (4u << 20)) (void)raster->decoder->read_image();
  }
  return 0;
}
