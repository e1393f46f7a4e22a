// The camera profiles made from a photo's own colour data: "Embedded" for rendered photos,
// "Camera Matrix" and "Trevanoke Standard" from the camera's colour matrix, "Trevanoke Color"
// with the engine's own look, and the base profile of the built-in looks.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "trevanoke/model/camera_profile.h"
#include "trevanoke/model/photo_details.h"
#include "trevanoke/model/recipe.h"

namespace trevanoke::model {

// Linear ProPhoto RGB to XYZ D50 (the zeros of the last row are negative zeros).
inline constexpr Matrix3 kProPhotoToXyzD50 = {0.79767525f, 0.13519204f, 0.03135287f,
                                              0.28804046f, 0.71187437f, 0.00008557257f,
                                              -0.0f,       -0.0f,       0.82520974f};
inline constexpr std::string_view kTrevanokeColorUuid = "4BDC01C1BFEE4C4F9B18CEBC8B5ADBAD";
inline constexpr std::string_view kTrevanokeStandardName = "Trevanoke Standard";
inline constexpr std::string_view kTrevanokeColorName = "Trevanoke Color";
inline constexpr std::string_view kTrevanokeCopyright = "Copyright Pelquora Editor authors";

// "Embedded": the working-space profile of a rendered photo. Never fails.
CameraProfile embedded_profile(const PhotoDetails& photo);
// "Camera Matrix" from the photo's colour matrix; none for a singular or non-finite one.
std::optional<CameraProfile> camera_matrix_profile(const PhotoDetails& photo);
std::optional<CameraProfile> builtin_standard_profile(const PhotoDetails& photo);
// The standard profile, else one from the colour matrix at 6504 K of the photo's own DCP.
std::optional<CameraProfile> standard_profile_with_fallback(const PhotoDetails& photo);
std::optional<CameraProfile> builtin_color_profile(const PhotoDetails& photo);
std::optional<CameraProfile> builtin_look_base_profile(const PhotoDetails& photo);
// Whether the photo is to get a fitted camera look: 0 when one is sought (a raw whose matrix has
// no recorded source, no embedded profile and no plain installed profile for its camera, or
// whose matrix source allows it), another code 1..4 otherwise. `profiles` is the photo's list.
std::uint8_t profile_usability(const PhotoDetails& photo, std::span<const ProfileHandle> profiles);

// The 72 × 8 × 8 sRGB-encoded table of "Trevanoke Color".
Table trevanoke_color_table();

// The bytes of the photo's own DCP, when it carries one.
std::optional<std::span<const std::uint8_t>> photo_dcp_bytes(const PhotoDetails& photo);

}  // namespace trevanoke::model
