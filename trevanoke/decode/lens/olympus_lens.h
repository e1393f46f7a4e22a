// The lens corrections of Olympus and OM System ORF files: the distortion polynomial and the
// chromatic-aberration polynomials of the maker note's image-processing directory.
#pragma once

#include <optional>
#include <vector>

#include "trevanoke/decode/lens/lens_sampling.h"

namespace trevanoke::decode::lens {

inline constexpr const char* kOlympusBuiltin = "Olympus built-in";
inline constexpr const char* kOmSystemBuiltin = "OM System built-in";

// The FLOAT values of an entry in the reader's byte order, widened; nothing for another type or
// when any value is infinite or NaN.
std::optional<std::vector<double>> read_finite_floats(tiff::IfdReader& reader,
                                                      const tiff::IfdEntry& entry);

// The correction of a maker-note IFD already read from `note` (offsets relative to the maker
// note): its tag 0x2040 directory with tags 0x150A and 0x150C.
std::optional<LensCorrection> read_olympus_maker_note(tiff::IfdReader& note,
                                                      const tiff::IfdMap& maker_ifd,
                                                      std::string name, const LensPhoto& photo,
                                                      LensNotes& notes);

// The maker note found through the file's Exif IFD, read over a second source from `open_again`.
std::optional<LensCorrection> read_olympus_lens_data(tiff::IfdReader& reader,
                                                     const SourceOpener& open_again,
                                                     const LensPhoto& photo, LensNotes& notes);

}  // namespace trevanoke::decode::lens
