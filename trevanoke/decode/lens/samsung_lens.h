// The lens corrections of Samsung SRW files: distortion coefficients and a chromatic-aberration
// table in the maker note, stored offset by an 11-word key.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "trevanoke/decode/lens/lens_sampling.h"

namespace trevanoke::decode::lens {

inline constexpr const char* kSamsungBuiltin = "Samsung built-in";

using SamsungKey = std::array<int32_t, 11>;

// w_i = stored_i + k_(i mod 11), wrapping in 32 bits.
std::vector<int32_t> unkey_distortion_words(const std::vector<int32_t>& stored,
                                            const SamsungKey& key);
// u_0 = stored_0; u_j = (stored_j − k_(j−1 mod 11)) mod 65536.
std::vector<uint16_t> unkey_aberration_words(const std::vector<uint16_t>& stored,
                                             const SamsungKey& key);
// K0..K3 = w0 × 10^w1 .. w6 × 10^w7; nothing unless K0 is positive and finite and the rest
// finite.
std::optional<std::array<double, 4>> samsung_distortion_coefficients(
    const std::vector<int32_t>& words);

// The model text of IFD0 tag 272 with trailing NULs and spaces removed.
std::string samsung_model_text(std::string_view stored);

// The correction of the maker-note IFD (read from `note`, base at the maker note).
std::optional<LensCorrection> read_samsung_maker_note(tiff::IfdReader& note,
                                                      const tiff::IfdMap& maker_ifd,
                                                      std::string_view model,
                                                      const LensPhoto& photo, LensNotes& notes);

// The maker note found through the file's Exif IFD, read over a second source from `open_again`.
std::optional<LensCorrection> read_samsung_lens_data(tiff::IfdReader& reader,
                                                     const SourceOpener& open_again,
                                                     const LensPhoto& photo, LensNotes& notes);

}  // namespace trevanoke::decode::lens
