// Nikon NEF sensor data: the NEF kind of container layout, the entry that gathers the strips
// and dispatches on the plan, the Huffman-coded data with its linearisation curve, the plain
// word and bit-packed layouts and the YCbCr small RAW.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "trevanoke/base/byte_reader.h"
#include "trevanoke/base/image.h"
#include "trevanoke/raw/raw_types.h"

namespace trevanoke::raw {

// The maker note's compression data.
struct NefCompression {
  std::vector<uint16_t> curve;           // curve points stored in the maker note
  std::array<uint16_t, 4> predictors{};  // (even, col 0), (even, col 1), (odd, col 0), (odd, col 1)
  std::array<uint8_t, 2> version{};      // [0]: 0x44 lossy with a curve, 0x46 lossless
  uint16_t curve_size = 0;
  uint16_t split_row = 0;
  friend bool operator==(const NefCompression&, const NefCompression&) = default;
};

// How plain samples are laid out (see nef_plain_decode).
using NefPacking = uint8_t;

// The NEF kind of ContainerLayout, filled by the NEF parser.
struct NefLayout {
  std::vector<StripRange> strips;
  std::optional<NefCompression> compression;
  uint64_t row_bytes = 0;
  std::array<uint32_t, 4> black{};
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t bits = 0;
  uint32_t white = 0;
  bool little_endian = false;
  NefPacking packing = 0;
};

// The Huffman-coded data: bits per sample (12 or 14), the maker note's compression data, and
// whether the body's 12-bit lossy files (version 0x44 0x20) are linearised by the built-in curve
// rather than by the curve points they store (the camera facts' `nef_builtin_curve`).
struct NefHuffmanParams {
  uint32_t bits = 0;
  std::optional<NefCompression> compression;
  bool builtin_lossy_curve = false;
};

// Plain samples: bits per sample, bytes per stored row, the word order and the packing.
struct NefPlainParams {
  uint32_t bits = 0;
  uint64_t row_bytes = 0;
  bool little_endian = false;
  NefPacking packing = 0;
};

// What the NEF entry needs beside the layout: the plan, and the camera facts' curve choice.
struct NefDecodeParams {
  DecodePlan plan = DecodePlan::kNefHuffman;
  bool builtin_lossy_curve = false;
};

// TooLarge "image samples for the data" when `samples` exceed what `bytes` of data (with 64 KiB
// of slack for short files) could hold at `samples_per_byte`: a header's size alone never sizes
// an output buffer.
std::expected<void, RawError> check_data_backs_samples(uint64_t samples, uint64_t bytes,
                                                       uint64_t samples_per_byte);

// Decodes the plan (one of the six NEF plans) from the whole file's bytes. The image's visible
// area is left for the caller.
std::expected<RawImage, RawError> nef_decode(const NefDecodeParams& params, const NefLayout& layout,
                                             base::ByteView file, const CancelFlag* cancel);

struct BandRequest;

// nef_decode with the samples handed in bands of rows (row_bands.h) instead of kept: the image
// returned has no samples. The Huffman-coded data decodes serially; the plain layouts and the
// small RAW decode only the band's rows, and the high efficiency data (decoded whole, by its
// planes) is Unsupported here.
std::expected<RawImage, RawError> nef_decode_in_bands(const NefDecodeParams& params,
                                                      const NefLayout& layout, base::ByteView file,
                                                      const BandRequest& bands,
                                                      const CancelFlag* cancel);

// The strips nef_decode reads for the plan, together no longer than the sensor can need: the
// rows of plain samples, three bytes for each small RAW position, or the coded data's reach.
std::vector<StripRange> nef_sensor_data(const NefLayout& layout, DecodePlan plan);

// The pieces, for tests and benchmarks. Each decodes output.width() × output.height() samples
// (the small RAW: four per position, output.width() = 4 × positions).
std::vector<uint16_t> nef_curve(const NefHuffmanParams& params);
struct NefHuffmanOptions {
  bool allow_speculative = true;
  std::size_t threads = 0;  // 0: the pool's
};
// Writes every sample of output.
std::expected<void, RawError> nef_huffman_decode(base::ByteView stream,
                                                 const NefHuffmanParams& params,
                                                 base::PlaneView<uint16_t> output,
                                                 const CancelFlag* cancel,
                                                 const NefHuffmanOptions& options = {});
// Samples past the data of a row, and every sample of an unknown packing, keep the caller's
// values.
std::expected<void, RawError> nef_plain_decode(base::ByteView stream, const NefPlainParams& params,
                                               base::PlaneView<uint16_t> output,
                                               const CancelFlag* cancel);
// Writes every sample of output: red, green, blue and 0 for each position.
std::expected<void, RawError> nef_small_raw_decode(base::ByteView stream,
                                                   base::PlaneView<uint16_t> output,
                                                   const CancelFlag* cancel);
// The small RAW output curve (3,073 entries).
const std::vector<uint16_t>& nef_small_raw_curve();

}  // namespace trevanoke::raw
