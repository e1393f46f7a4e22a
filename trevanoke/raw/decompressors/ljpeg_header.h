// The parsed header of a lossless JPEG (SOF3) stream: frame, components and sampling, precision,
// predictor, point transform, restart interval, DC Huffman tables and where the scan data begins.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <vector>

#include "trevanoke/base/byte_reader.h"
#include "trevanoke/raw/decompressors/huffman.h"

namespace trevanoke::raw {

struct LjpegComponent {
  uint8_t id = 0;
  uint8_t h = 1;  // sampling factors, at least 1
  uint8_t v = 1;
  friend bool operator==(const LjpegComponent&, const LjpegComponent&) = default;
};

struct LjpegHeader {
  std::vector<LjpegComponent> components;  // frame order, 1 to 4
  std::vector<uint8_t> component_tables;   // table slot (0 to 3) of each frame component
  std::array<std::shared_ptr<const HuffmanTable>, 4> tables;
  uint64_t scan_start = 0;  // offset of the first entropy-coded byte
  uint16_t width = 0;
  uint16_t height = 0;
  uint16_t restart_interval = 0;
  // Decoder flags, false from the parser; the caller sets them (Sony YCbCr tiles, Canon sRAW).
  bool above_from_first_block_row = false;
  bool block_as_one_row = false;
  uint8_t precision = 0;
  uint8_t predictor = 0;
  uint8_t point_transform = 0;
};

// Reads a lossless JPEG stream from its SOI up to and including its single SOS segment.
std::expected<LjpegHeader, RawError> parse_ljpeg_header(base::ByteView bytes);

}  // namespace trevanoke::raw
