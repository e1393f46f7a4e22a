// Fuzz target: the DNG container (parse_dng through parse_raw_container, the partial-read
// ranges, the preview IFD, the reduced decode of lossy tiles) and the decode of small images.
#include <cstddef>
#include <cstdint>

#include "trevanoke/raw/containers/dng.h"
#include "trevanoke/raw/containers/dng_reduced.h"
#include "trevanoke/raw/dispatch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace trevanoke::raw;
  const trevanoke::base::ByteView file(data, size);
  if (auto reader = trevanoke::tiff::open_tiff_block(file, 0)) {
    (void)dng_data_ranges(*reader);
    if (is_dng_file(*reader)) {
      if (auto info = parse_dng(file, *reader)) {
        auto preview = dng_metadata(*reader, *info, 300);
        const DngRangeReader read =
            [&](uint64_t offset, uint32_t length) -> std::optional<trevanoke::base::ByteView> {
          auto bytes = file.sub(offset, length);
          if (!bytes) return std::nullopt;
          return *bytes;
        };
        (void)decode_dng_tiles(*info, preview, read, file.size(), 64, nullptr);
        (void)decode_dng_tiles(*info, std::nullopt, read, file.size(), 3, nullptr);
      }
    }
  }
  auto info = parse_raw_container(file);
  if (!info) return 0;
  if (uint64_t{info->sensor_width} * info->sensor_height <= (1u << 20)) {
    (void)decode_raw_pixels(file, *info, nullptr);
  }
  return 0;
}
