// An eighth of a progressive JPEG read from its DC scans alone: when every component of a 1/8
// decode is one sample a block, each output sample is its block's DC coefficient, so the AC
// scans are skipped unread and no coefficient buffer of the frame's size is ever made.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "trevanoke/base/byte_reader.h"

namespace trevanoke::decode {

// A component of the frame as the stream's frame header gives it.
struct DcFrameComponent {
  uint8_t id = 0;
  uint8_t h = 1;  // sampling factors, 1 to 4
  uint8_t v = 1;
  uint8_t quant_slot = 0;
};

// The frame as libjpeg read its header: its size, its components and how their samples make
// RGB (one grey component, or three of YCbCr).
struct DcFrame {
  uint32_t width = 0;
  uint32_t height = 0;
  bool ycc = false;
  std::vector<DcFrameComponent> components;
};

struct DcEighth {
  uint32_t width = 0;  // the frame's sides divided by 8, rounded up
  uint32_t height = 0;
  std::vector<uint8_t> rgb;  // three bytes a pixel, rows top to bottom without padding
};

// The image libjpeg's 1/8 decode (its accurate integer transform, replicated chroma) gives of a
// progressive Huffman stream, without reading its AC scans: the DC scans' coefficients, each
// dequantised and transformed as libjpeg's 1 × 1 transform does it, the chroma repeated over
// the pixels it covers, and YCbCr turned into RGB with libjpeg's tables. Nothing when the stream
// asks for anything libjpeg would treat in a way of its own (a warning it recovers from, an
// error, data that ends before a scan does, a sampling ratio that is not whole, a restart
// marker out of turn): the caller then decodes the stream with libjpeg, which words the fault.
std::optional<DcEighth> decode_dc_eighth(base::ByteView stream, const DcFrame& frame);

}  // namespace trevanoke::decode
