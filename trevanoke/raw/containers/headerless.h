// Raw files without a header, known by their exact size: identification from the [[headerless]]
// rows, the check that a file of a listed size holds what the row says, and the decoding of its
// packed samples with the row's curve, shift and levels. Also the black measurement over masked
// columns that the header-less path and other containers share.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "trevanoke/base/byte_reader.h"
#include "trevanoke/base/image.h"
#include "trevanoke/raw/facts.h"
#include "trevanoke/raw/raw_types.h"

namespace trevanoke::raw {

// The RawInfo of the first row whose file_size equals the length, or nothing.
std::optional<RawInfo> identify_headerless_raw(uint64_t file_length);
std::optional<RawInfo> identify_headerless_in(std::span<const Headerless> rows,
                                              uint64_t file_length);

// Whether the file's bytes look like the row's sensor data rather than some other file that
// happens to have a listed size: refuses files whose data is one repeated byte (zero-filled or
// erased), and files whose rows cannot hold the samples the row describes.
RawStatus check_headerless_content(const Headerless& row, base::ByteView file);

// Decodes a header-less file (plan "headerless-packed").
RawResult<RawImage> decode_headerless(const Headerless& row, base::ByteView file,
                                      const RawInfo& info, const CancelFlag* cancel);

struct MaskedColumns {
  uint32_t start = 0;
  uint32_t end = 0;
};
// Four per-cell black levels of one-sample positions, measured over the masked columns
// [start, end) (clamped to the width), or over the columns left of the visible area and, when at
// least three, those right of it; nothing when the visible area reaches past the width or no
// column is left. `margin` columns next to the visible area are left out.
std::optional<std::array<uint32_t, 4>> measure_black_levels(
    base::PlaneView<const uint16_t> samples, uint32_t visible_left, uint32_t visible_top,
    uint32_t visible_width, uint32_t visible_height, const CfaLayout& cfa,
    std::optional<MaskedColumns> masked, uint32_t margin);

}  // namespace trevanoke::raw
