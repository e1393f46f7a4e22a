// The body shared by the fuzz targets over whole raw files: identification, every embedded
// preview inside the file, and for small images the decode of the sensor data.
#pragma once

#include <cstddef>
#include <cstdint>

#include "trevanoke/base/byte_reader.h"
#include "trevanoke/raw/dispatch.h"

namespace trevanoke::raw::fuzz {

// `identify` maps the file's bytes to a RawResult<RawInfo>. With `same_size` a decoded image must
// have the identified sensor size.
template <class Identify>
int fuzz_raw_file(const uint8_t* data, size_t size, Identify&& identify, bool same_size = false) {
  const base::ByteView file(data, size);
  auto info = identify(file);
  if (!info) {
    (void)info.error().display();
    return 0;
  }
  for (const EmbeddedPreview& p : info->previews) {
    if (p.offset > size || p.length > size - p.offset) __builtin_trap();
  }
  // Bounded work per input: decode only small images.
  if (uint64_t{info->sensor_width} * info->sensor_height <= (1u << 20)) {
    auto image = decode_raw_pixels(file, *info, nullptr);
    if (same_size && image &&
        (image->width != info->sensor_width || image->height != info->sensor_height)) {
      __builtin_trap();
    }
  }
  return 0;
}

}  // namespace trevanoke::raw::fuzz
