// The lens corrections a Fujifilm RAF carries in the Fujifilm directory of its raw section:
// distortion, lateral chromatic aberration and vignetting knot lists.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "trevanoke/decode/lens/lens_sampling.h"

namespace trevanoke::decode::lens {

inline constexpr const char* kFujifilmBuiltin = "Fujifilm built-in";

// A table from an odd list of at least 5 values: the first skipped, then k radii and k values
// (converted); nothing for another length or a table the validating constructor refuses.
std::optional<RadialTable> fujifilm_knot_table(const std::vector<float>& list,
                                               const std::function<double(float)>& convert);

// The correction of the Fujifilm directory itself (tags 0xF00B, 0xF00F, 0xF010).
LensCorrection read_fujifilm_directory(tiff::IfdReader& reader, const tiff::IfdMap& directory,
                                       LensNotes& notes);

// The raw section's TIFF structure at `raw_offset` of the source: IFD0, its tag 0xF000 and the
// Fujifilm directory it points at. Nothing when any of them cannot be read.
std::optional<LensCorrection> read_fujifilm_lens_data(std::unique_ptr<tiff::ByteSource> source,
                                                      uint32_t raw_offset, LensNotes& notes);

}  // namespace trevanoke::decode::lens
