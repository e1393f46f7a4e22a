// A DNG's own lens correction from its opcode lists: the GainMap opcodes of OpcodeList3 as one
// three-plane grid, the vignetting merged from the FixVignetteRadial opcodes, and the distortion
// and lateral colour of the first WarpRectilinear, as one correction named "DNG opcodes".
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "trevanoke/model/lens_correction.h"
#include "trevanoke/raw/dng_opcodes.h"

namespace trevanoke::raw {

inline constexpr std::string_view kDngOpcodesName = "DNG opcodes";

// The GainMap opcodes of OpcodeList3 over a width × height image as one grid in image fractions;
// none when there is no GainMap, or any of them cannot be represented exactly (the map is all or
// nothing), or the merged map changes nothing.
std::optional<model::GainMapGrid> read_dng_gain_map(std::span<const std::uint8_t> list3,
                                                    std::uint32_t width, std::uint32_t height);

// Whether a phone module's vignetting is capped at the farthest corner: UniqueCameraModel (its
// trailing NULs removed) names one of the listed modules with " back camera" or
// " back telephoto camera".
bool phone_vignette_cap_applies(std::string_view model);

// The correction of the two lists over the image geometry, or none when they correct nothing.
// A table that breaks the radial-table rules is dropped alone and its reason added to `notes`
// (when given); the rest of the correction stays.
std::optional<model::LensCorrection> dng_opcode_correction(
    std::optional<std::span<const std::uint8_t>> list2,
    std::optional<std::span<const std::uint8_t>> list3, const DngGeometry& geometry,
    std::vector<std::string>* notes = nullptr);

}  // namespace trevanoke::raw
