// An imported lens profile made into one photo's lens correction: the file's entries that fit
// the photo, interpolated over focal length, focus distance and aperture, converted to the
// half-diagonal radius and sampled into radial tables.
#pragma once

#include <optional>

#include "trevanoke/lens/lcp_store.h"
#include "trevanoke/model/lens_correction.h"
#include "trevanoke/model/photo_details.h"

namespace trevanoke::lens {

// `matches_photo`: the file fits the photo (its entries must then match the photo's lens).
std::optional<model::LensCorrection> build_lcp_correction(const LensProfileFile& file,
                                                          bool matches_photo,
                                                          const model::PhotoDetails& photo);

// The photo's own correction with its distortion table continued to 1.5 times the farthest
// corner's radius, when `chosen` is that correction (the photo's second built-in slot, equal in
// every field) and the first slot has no distortion table of its own; none otherwise.
std::optional<model::LensCorrection> geometry_lens_correction(const model::PhotoDetails& photo,
                                                              const model::LensCorrection& chosen);

}  // namespace trevanoke::lens
