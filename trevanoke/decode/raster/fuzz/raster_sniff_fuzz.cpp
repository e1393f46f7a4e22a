// Fuzz target of the raster sniffing and container dispatch: any bytes open to a decoder or an
// error, the decoder's facts can be asked for, and small images decode, whole and reduced by
// blocks; a JPEG stream's eighth
// (a progressive one read without the AC scans of its one-pixel components, or from its DC scans
// alone when every component is one pixel) decodes or fails.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "trevanoke/decode/preview_jpeg.h"
#include "trevanoke/decode/raster/general_decoders.h"
#include "trevanoke/decode/raster/isobmff.h"
#include "trevanoke/decode/raster/raster_image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace trevanoke::decode;
  auto bytes = std::make_shared<std::vector<std::uint8_t>>(data, data + size);
  (void)sniff_container(ByteView(data, size));
  (void)read_isobmff_meta(ByteView(data, size));
  const uint8_t luma[] = {1};
  (void)progressive_scans_without_ac(ByteView(data, size), luma);
  (void)decode_preview_jpeg_interleaved(ByteView(data, size), 8);
  if (auto head = open_webp_head(bytes)) (void)(*head)->reduced_read_bytes(4);
  auto raster = decode_raster_bytes(bytes, "fuzz.img", false, 0);
  if (raster) {
    (void)raster->decoder->icc_profile();
    (void)raster->decoder->exif();
    // Pixels only for small images: the sanitizers make large ones slow, not more telling.
    if (raster->decoder->total_bytes() <= (4u << 20)) (void)raster->decoder->read_image();
  }
  // The same image read reduced, by a factor the input's last byte chooses (2 to 9).
  auto reduced = decode_raster_bytes(bytes, "fuzz.img", false, 0);
  if (reduced && reduced->decoder->total_bytes() <= (4u << 20)) {
    const std::uint32_t factor = 2 + (size > 0 ? data[size - 1] % 8 : 0);
    (void)reduced->decoder->reduced_read_bytes(factor);
    (void)reduced->decoder->read_reduced(factor);
  }
  return 0;
}
