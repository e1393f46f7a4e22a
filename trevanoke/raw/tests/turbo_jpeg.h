// libjpeg-turbo as an independent encoder of DCT JPEG streams for the tests and benchmarks.
#pragma once

#include <jpeglib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace trevanoke::raw::testing {

struct TurboOptions {
  int components = 3;      // 1: grey; 3: RGB input
  bool rgb_coded = false;  // three components coded as R, G, B (an Adobe segment, no conversion)
  int quality = 90;
  bool progressive = false;
  bool optimize = false;  // tables fitted to the picture
  int restart_rows = 0;
};

// The stream libjpeg-turbo writes for w x h pixels of `components` interleaved 8-bit samples.
inline std::vector<uint8_t> turbo_encode(const std::vector<uint8_t>& px, int w, int h,
                                         const TurboOptions& o) {
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* mem = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &mem, &size);
  c.image_width = static_cast<JDIMENSION>(w);
  c.image_height = static_cast<JDIMENSION>(h);
  c.input_components = o.components;
  c.in_color_space = o.components == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&c);
  if (o.rgb_coded) jpeg_set_colorspace(&c, JCS_RGB);
  jpeg_set_quality(&c, o.quality, TRUE);
  c.optimize_coding = o.optimize ? TRUE : FALSE;
  c.restart_in_rows = o.restart_rows;
  if (o.progressive) jpeg_simple_progression(&c);
  jpeg_start_compress(&c, TRUE);
  const std::size_t row_samples = static_cast<std::size_t>(w) * o.components;
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(&px[c.next_scanline * row_samples]);
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  std::vector<uint8_t> out(mem, mem + size);
  jpeg_destroy_compress(&c);
  std::free(mem);
  return out;
}

}  // namespace trevanoke::raw::testing
