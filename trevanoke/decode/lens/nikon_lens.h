// The lens corrections of a Nikon NEF: the Nikon lens block (tag 0xC7D5 of a sub-directory), in
// its current form of polynomials with an optical centre or its older form of 17-point tables.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "trevanoke/decode/lens/lens_sampling.h"

namespace trevanoke::decode::lens {

inline constexpr const char* kNikonBuiltin = "Nikon built-in";

// One record of the lens block's directory: its value bytes when they hold at least
// `min_length` bytes and begin with the digits 0100; else nothing.
std::optional<std::vector<uint8_t>> read_nikon_record(tiff::IfdReader& block,
                                                      const tiff::IfdMap& directory, uint16_t tag,
                                                      std::size_t min_length);

// The SRATIONAL at an offset of a record (nothing when short or of denominator 0), the n values
// after a u32 count equal to n, and the n values after a four-byte marker at offset 4.
std::optional<double> read_srational_at(const std::vector<uint8_t>& record, std::size_t offset,
                                        base::ByteOrder order);
std::optional<std::vector<double>> read_counted_srationals(const std::vector<uint8_t>& record,
                                                           std::size_t offset, std::size_t n,
                                                           base::ByteOrder order);
std::optional<std::vector<double>> read_marked_srationals(
    const std::optional<std::vector<uint8_t>>& record, const std::array<uint8_t, 4>& marker,
    std::size_t n, base::ByteOrder order);

// The older form from records 2 and 3.
std::optional<LensCorrection> read_nikon_legacy_lens_data(
    const std::optional<std::vector<uint8_t>>& distortion,
    const std::optional<std::vector<uint8_t>>& aberration, base::ByteOrder order,
    const LensPhoto& photo, LensNotes& notes);

// The correction of a lens block (the value of tag 0xC7D5: "Nikon", a zero byte, and a TIFF
// structure at offset 10). Every read stays inside the block.
std::optional<LensCorrection> read_nikon_lens_block(base::ByteView block, const LensPhoto& photo,
                                                    LensNotes& notes);

// The lens block found through IFD0's SubIFDs of the file, then read_nikon_lens_block.
std::optional<LensCorrection> read_nikon_lens_data(tiff::IfdReader& reader, const LensPhoto& photo,
                                                   LensNotes& notes);

}  // namespace trevanoke::decode::lens
