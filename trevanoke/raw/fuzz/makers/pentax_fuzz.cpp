// Fuzz target: the Pentax Huffman codec without a container. The first three bytes choose the
// image (width, height) and the table's byte order; then two bytes give the table's length,
// the table follows, and the rest is the stream. Every sample must be written.
#include <cstddef>
#include <cstdint>

#include "trevanoke/raw/decompressors/pentax.h"
#include "trevanoke/raw/fuzz/decompress/unwritten.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace trevanoke::raw;
  if (size < 5) return 0;
  const uint32_t width = 1 + data[0] % 160, height = 1 + data[1] % 64;
  const bool big_endian = (data[2] & 1) != 0;
  const std::size_t table_bytes = std::size_t{data[3]} | std::size_t{data[4]} << 8;
  if (size - 5 < table_bytes) return 0;
  auto table = pentax_huffman_table(trevanoke::base::ByteView(data + 5, table_bytes), big_endian);
  if (!table) return 0;
  const trevanoke::base::ByteView stream(data + 5 + table_bytes, size - 5 - table_bytes);
  fuzz::expect_every_sample_written(
      width, height, "Pentax decoding", [&](trevanoke::base::PlaneView<uint16_t> out) {
        return pentax_decode(stream, *table, out, {}, nullptr).has_value();
      });
  return 0;
}
