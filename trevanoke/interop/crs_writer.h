// The Camera Raw settings writer: a recipe as the ordered list of crs key and value texts that
// the packet writer puts into a Description.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "trevanoke/interop/crs_crop.h"
#include "trevanoke/interop/crs_pair.h"
#include "trevanoke/model/recipe.h"

namespace trevanoke::interop {

// What the writer needs of the photo whose settings it writes. The lens-profile store and the
// fitted-profile encoder sit above this component; they reach the writer through the two seams,
// and an empty seam means "no stored profile" and "not written".
struct CrsWritePhoto {
  std::uint32_t orientation = 1;             // EXIF code
  std::array<std::uint32_t, 2> full_size{};  // pixels
  std::array<std::uint32_t, 2> crop_size{};  // the default crop, pixels
  // The stored lens profile's identity to write for the recipe's Adobe lens-profile choice
  // (only asked while lens profile correction is on), or none to keep the recipe's own.
  std::function<std::optional<model::LensProfileId>(const model::LensProfileChoice&)>
      stored_lens_profile;
  // The text of trevanoke:FittedProfile for a fitted camera profile.
  std::function<std::optional<std::string>(const model::CameraProfile&)> encode_fitted_profile;
};

// Never fails. A crop override (an export's crop) replaces the recipe's crop.
std::vector<CrsPair> write_crs_settings(const model::Recipe& recipe, const CrsWritePhoto& photo,
                                        const std::optional<CropRect>& crop_override = {});

// The crs keys written "False" for a switched-off panel, in order.
std::vector<std::string_view> panel_switch_keys(model::Panel panel);

}  // namespace trevanoke::interop
