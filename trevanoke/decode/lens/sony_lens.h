// The lens corrections a Sony raw file keeps in its first sub-directory (vignetting, lateral
// chromatic aberration and distortion as count-prefixed lists), made into the complete lens
// profile and the reduced correction the camera itself always applies.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "trevanoke/decode/lens/lens_sampling.h"

namespace trevanoke::decode::lens {

// The two Sony records: what the camera always corrects, and the complete profile.
struct SonyLensData {
  std::optional<LensCorrection> correction;
  std::optional<LensCorrection> profile;
};

// The d values after the count d that heads the list, when d is below the list's length, at
// least twice the group and a multiple of it, and every value after them is 0; else nothing.
std::optional<std::vector<float>> count_prefixed_floats(
    const std::optional<std::vector<float>>& list, std::size_t group);

// Trimmed, raised model text of a fixed-lens body ("DSC-" but not the RX1 and RX1R, or "ZV-1").
bool is_fixed_lens_model(std::string_view model);
// The model text as the Sony reader compares it: NULs and white space trimmed, letters raised.
std::string sony_model_text(std::string_view stored);

// The records from the sub-directory's lists and the model text.
SonyLensData read_sony_subdirectory(tiff::IfdReader& reader, const tiff::IfdMap& sub,
                                    std::string_view model, LensNotes& notes);

// IFD0's model and SubIFDs (tag 0x14A) of the reader's file, then the sub-directory's lists.
SonyLensData read_sony_lens_data(tiff::IfdReader& reader, LensNotes& notes);

}  // namespace trevanoke::decode::lens
