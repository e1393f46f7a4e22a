// Nikon NEF sensor data: the NEF kind of container layout, the entry that gathers the strips
// and dispatches on the plan, the Huffman-coded data with its linearisation curve, the plain
// word and bit-packed layouts and the YCbCr small RAW.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "trevanoke/base/byte_reader.h"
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

// Decodes the plan of info (one of the six NEF plans) from the whole file's bytes.
std::expected<RawImage, RawError> nef_decode(const RawInfo& info, const NefLayout& layout, base::ByteView file,
                                             const CancelFlag* cancel);

// The pieces, for tests and benchmarks. The model name is the normalised one ("D300").
std::vector<uint16_t> nef_curve(const NefLayout& layout, std::string_view model_name);
struct NefHuffmanOptions {
  bool allow_speculative = true;
  std::size_t threads = 0;  // 0: the pool's
};
std::expected<std::vector<uint16_t>, RawError> nef_huffman_decode(base::ByteView stream, const NefLayout& layout,
                                                                  std::string_view model_name,
                                                                  const CancelFlag* cancel,
                                                                  const NefHuffmanOptions& options = {});
std::expected<std::vector<uint16_t>, RawError> nef_plain_decode(base::ByteView stream, const NefLayout& layout,
                                                                const CancelFlag* cancel);
std::expected<std::vector<uint16_t>, RawError> nef_small_raw_decode(base::ByteView stream, const NefLayout& layout,
                                                                    const CancelFlag* cancel);
// The small RAW output curve (3,073 entries).
const std::vector<uint16_t>& nef_small_raw_curve();

}  // namespace trevanoke::raw
