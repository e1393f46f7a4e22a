// Camera names of profiles: the built-in map of Adobe's camera names that differ from the
// engine's, the further names a photo answers to, the comparison of names (case, spaces and
// underscores ignored, phone camera modules included) and the check that refuses a profile made
// for another camera.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "trevanoke/base/error.h"
#include "trevanoke/model/camera_profile.h"
#include "trevanoke/model/photo_details.h"

namespace trevanoke::model {

struct MakeName {
  std::string libraw;
  std::string adobe;
};
struct CameraName {
  std::string make;
  std::string model;
  std::string adobe;
  std::string why;
};
struct CameraNameMap {
  std::vector<MakeName> make;
  std::vector<CameraName> camera;
};

// Reads the map's TOML text (exactly the keys `make` and `camera`, arrays of tables with exactly
// their own keys, every value a string).
base::Result<CameraNameMap> parse_camera_names(std::string_view toml_text);
// The built-in map (data/adobe-camera-names.toml), read once.
const CameraNameMap& adobe_names();

enum class CameraModule : std::uint8_t { kFront, kUltrawide, kWide, kTelephoto, kSuperTelephoto };

std::vector<std::string> camera_name_candidates(std::string_view make, std::string_view model,
                                                std::string_view canonical_make,
                                                std::string_view canonical_model);
std::optional<CameraModule> camera_module_from_name(std::string_view lower_text);
std::string camera_name_key(std::string_view name);

// What matching reads of a photo: its make and model, its stored candidate names, the lens model
// text and the 35 mm focal length (not finite or not above 0: unknown).
struct ProfileCameraPhoto {
  std::string make;
  std::string model;
  std::vector<std::string> dcp_camera_names;
  std::string lens_model;
  float focal_length_35mm = 0.0f;
};
ProfileCameraPhoto profile_camera_photo(const PhotoDetails& photo);

bool profile_camera_matches(std::string_view profile_camera, const ProfileCameraPhoto& photo);
// Nothing, or "Profile belongs to {profile}, not {photo}".
base::Status check_profile_camera(const CameraProfile& profile, const ProfileCameraPhoto& photo);

}  // namespace trevanoke::model
