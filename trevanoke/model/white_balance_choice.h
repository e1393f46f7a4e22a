// Keeping a recipe's temperature, tint and channel multipliers in step with each other and
// with the photo, and the starting recipe of a photo with its default camera profile.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "trevanoke/model/photo_details.h"
#include "trevanoke/model/profile_services.h"
#include "trevanoke/model/recipe.h"

namespace trevanoke::model {

enum class DefaultProfileKind : std::uint8_t {
  kAdobeDefault = 0,
  kTrevanokeDefault = 1,
  kCameraSettings = 2
};
std::string_view default_profile_kind_name(DefaultProfileKind kind);

// The as-shot white balance: relative values zeroed for rendered photos, else temperature and
// tint from the profile's neutral (or the as-shot temperature and tint 0); wb [1, 1, 1] and
// no automatic white balance in both cases.
void set_as_shot_white_balance(Recipe& recipe, const PhotoDetails& photo,
                               const ProfileServices& profiles);

// Sets wb from temperature and tint: through the profile, else by the kelvin model.
void resolve_white_balance_multipliers(Recipe& recipe, const PhotoDetails& photo,
                                       const ProfileServices& profiles);

// Sets temperature and tint from wb (and wb again when the pair had to be clamped).
void temperature_from_multipliers(Recipe& recipe, const PhotoDetails& photo,
                                  const ProfileServices& profiles);

// The same by a forty-round search over 2000..15000 K, without a camera profile's neutral.
void temperature_from_multipliers_by_search(Recipe& recipe, const PhotoDetails& photo,
                                            const ProfileServices& profiles);

// The starting recipe of a rendered file: the default recipe with the photo's embedded
// profile and neutral white balance, no sharpening and no colour noise reduction.
Recipe rendered_default_recipe(const PhotoDetails& photo, const ProfileServices& profiles);

// The starting recipe of a raw photo before any profile choice.
Recipe raw_default_recipe(const PhotoDetails& photo, const ProfileServices& profiles);

// The photo's starting recipe with the default camera profile for the kind; `library` holds the
// camera-profile library's profiles for the photo's camera, in library order.
Recipe select_profile_for_recipe(const PhotoDetails& photo,
                                 const std::vector<ProfileHandle>& library, DefaultProfileKind kind,
                                 const ProfileServices& profiles);

// A library entry as the profile library lists it.
struct ProfileLibraryEntry {
  std::string name;
  std::string camera;
  std::string path;
};
struct ProfileLabel {
  std::string path;
  std::string label;
};

// For each entry whose name and camera both equal another entry's: its path and a label, the
// path relative to the first listed folder that contains it, else the whole path.
std::vector<ProfileLabel> duplicate_profile_labels(const std::vector<ProfileLibraryEntry>& entries,
                                                   const std::vector<std::string>& folders);

}  // namespace trevanoke::model
