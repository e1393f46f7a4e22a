// Fuzz target of the ISO base media box readers and the HEIF structure checks (grid, HEVC
// configurations, crop, orientation, tile locations and data), without the HEVC decoder.
#include <cstddef>
#include <cstdint>

#include "trevanoke/decode/raster/heif_container.h"
#include "trevanoke/decode/raster/isobmff.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace trevanoke::decode;
  const ByteView file(data, size);
  (void)list_top_level_boxes(file);
  (void)list_isobmff_boxes(file);
  auto meta = read_isobmff_meta(file);
  if (!meta) return 0;
  const std::uint32_t primary = meta->primary_item;
  auto layout = read_heif_grid(*meta, file, primary);
  const auto props = heif_item_properties(*meta, primary);
  (void)heif_orientation(props);
  for (std::uint32_t alpha : find_heif_alpha_items(*meta, primary))
    (void)read_heif_grid(*meta, file, alpha);
  if (layout) {
    (void)read_heif_crop(props, layout->width, layout->height);
    if (check_heif_tile_locations(*meta, file, layout->tiles)) {
      (void)check_heif_tile_data(*meta, file, layout->tiles);
    }
  }
  (void)read_heif_item_data(*meta, file, primary, 1 << 20);
  return 0;
}
