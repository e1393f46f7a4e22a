// Fuzz target: the lossless JPEG header parser and decoder (with the retry), the first byte
// choosing the decoder flags. Frames above a million samples are skipped to keep runs short.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "trevanoke/raw/decompressors/ljpeg_decoder.h"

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
  std::vector<uint16_t> out;
  (void)decode_ljpeg_with_retry(*header, stream, nullptr, out);
  return 0;
}
