// Fuzz target: the NEF decoders. Leading bytes are the layout: width and height (one byte
// each, times 4), bits, packing, version bytes, split row and the plan; the rest is the data.
// The Huffman and small RAW decoders promise every sample and are checked for it.
#include <cstddef>
#include <cstdint>

#include "trevanoke/raw/decompressors/nef.h"
#include "trevanoke/raw/fuzz/decompress/unwritten.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace trevanoke::raw;
  using trevanoke::base::PlaneView;
  if (size < 8) return 0;
  NefLayout l;
  l.width = data[0] * 4u;
  l.height = data[1] * 4u;
  l.bits = data[2] % 2 ? 14 : (data[2] & 0x20 ? data[2] : 12);
  l.packing = data[3] % 10;
  l.little_endian = data[3] & 0x80;
  l.row_bytes = (l.width * 16 + 7) / 8 + (data[2] >> 6);
  NefCompression c;
  c.version = {data[4], data[5]};
  c.split_row = data[6];
  c.curve = {0, 10, 1000, 4000};
  c.curve_size = data[6] & 7;
  c.predictors = {2048, 2048, 2048, 2048};
  if (data[7] & 0x80) l.compression = c;
  trevanoke::base::ByteView file(data + 8, size - 8);
  l.strips = {{0, file.size()}};
  static const DecodePlan plans[] = {DecodePlan::kNefHuffman,  DecodePlan::kNefUnpacked,
                                     DecodePlan::kNefPacked,   DecodePlan::kNefPacked14,
                                     DecodePlan::kNefSmallRaw, DecodePlan::kNefHighEfficiency,
                                     DecodePlan::kCr2Ljpeg};
  const NefDecodeParams params{.plan = plans[(data[7] & 0x3F) % 7],
                               .builtin_lossy_curve = (data[7] & 0x40) != 0};
  (void)nef_decode(params, l, file, nullptr);
  if (params.plan == DecodePlan::kNefHuffman) {
    const NefHuffmanParams p{.bits = l.bits,
                             .compression = l.compression,
                             .builtin_lossy_curve = params.builtin_lossy_curve};
    fuzz::expect_every_sample_written(l.width, l.height, "NEF Huffman", [&](PlaneView<uint16_t> o) {
      return nef_huffman_decode(file, p, o, nullptr).has_value();
    });
  } else if (params.plan == DecodePlan::kNefSmallRaw) {
    fuzz::expect_every_sample_written(
        uint64_t{l.width} * 4, l.height, "NEF small RAW",
        [&](PlaneView<uint16_t> o) { return nef_small_raw_decode(file, o, nullptr).has_value(); });
  }
  return 0;
}
