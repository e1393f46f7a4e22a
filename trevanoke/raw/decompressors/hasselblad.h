// Hasselblad 3FR compressed sensor data: a JPEG-like header, then Huffman-coded differences read
// in 32-bit little-endian words, predicted from the same colour two columns to the left.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "trevanoke/base/byte_reader.h"
#include "trevanoke/raw/raw_types.h"

namespace trevanoke::raw {

// Writes rows of `width` samples (rows = output.size() / width) into the zero-filled output.
std::expected<void, RawError> hasselblad_decode(base::ByteView data, uint64_t width, std::span<uint16_t> output,
                                                const CancelFlag* cancel);

}  // namespace trevanoke::raw
