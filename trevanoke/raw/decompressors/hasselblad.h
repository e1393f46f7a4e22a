// Hasselblad 3FR compressed sensor data: a JPEG-like header, then Huffman-coded differences read
// in 32-bit little-endian words, predicted from the same colour two columns to the left.
#pragma once

#include <cstdint>
#include <expected>

#include "trevanoke/base/byte_reader.h"
#include "trevanoke/base/image.h"
#include "trevanoke/raw/raw_types.h"

namespace trevanoke::raw {

// Writes every sample of output (an even width; rows of output.width() samples).
std::expected<void, RawError> hasselblad_decode(base::ByteView data,
                                                base::PlaneView<uint16_t> output,
                                                const CancelFlag* cancel);

}  // namespace trevanoke::raw
