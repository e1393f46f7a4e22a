// Fuzz target: the lossless JPEG header parser and decoder (with the retry), the first byte
// choosing the decoder flags. Frames above a million samples are skipped to keep runs short.
// A decode that succeeds must have written every sample.
#include <cstddef>
#include <cstdint>

#include "trevanoke/raw/decompressors/ljpeg_decoder.h"
#include "trevanoke/raw/fuzz/decompress/unwritten.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace trevanoke::raw;
  if (size < 1) return 0;
  const uint8_t flags = data[0];
  trevanoke::base::ByteView stream(data + 1, size - 1);
  auto header = parse_ljpeg_header(stream);
  if (!header) return 0;
  header->above_from_first_block_row = flags & 1;
  header->block_as_one_row = flags & 2;
  auto [cols, rows] = ljpeg_mcu_grid(*header);
  if (cols * rows > (1u << 20)) return 0;
  auto out_size = ljpeg_output_size(*header);
  if (!out_size) return 0;
  fuzz::expect_every_sample_written(
      out_size->width, out_size->height, "lossless JPEG",
      [&](trevanoke::base::PlaneView<uint16_t> out) {
        return decode_ljpeg_with_retry(*header, stream, nullptr, out).has_value();
      });
  return 0;
}
