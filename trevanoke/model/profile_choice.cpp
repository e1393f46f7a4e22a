// The rendered-file defaults and the profile library's label helper (the parts of the camera
// profile choice that need no white-balance arithmetic).
#include <algorithm>

#include "trevanoke/model/white_balance_choice.h"

namespace trevanoke::model {

std::string_view default_profile_kind_name(DefaultProfileKind kind) {
  switch (kind) {
    case DefaultProfileKind::kAdobeDefault:
      return "Adobe Default";
    case DefaultProfileKind::kTrevanokeDefault:
      return "Trevanoke Default";
    case DefaultProfileKind::kCameraSettings:
      return "Camera Settings";
  }
  // Reached only by a value outside the enumerators, which is named like the first one.
  return "Adobe Default";
}

// Starts from the plain defaults and sets fixed white-balance values, so nothing is converted
// through the embedded profile.
Recipe rendered_default_recipe(const PhotoDetails& photo, const ProfileServices& profiles) {
  Recipe r = default_recipe();
  r.profile = profiles.embedded_profile(photo);
  r.temperature = 6500.0f;
  r.tint = 0.0f;
  r.camera_exposure = 0.0f;
  r.wb = {1.0f, 1.0f, 1.0f};
  r.sharpening = 0.0f;
  r.noise_chroma = 0.0f;
  return r;
}

// Entries without a twin get no label, so the result can be shorter than the input and is matched
// by path, not by index.
std::vector<ProfileLabel> duplicate_profile_labels(const std::vector<ProfileLibraryEntry>& entries,
                                                   const std::vector<std::string>& folders) {
  std::vector<ProfileLabel> out;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const ProfileLibraryEntry& e = entries[i];
    const bool duplicated =
        std::any_of(entries.begin(), entries.end(), [&](const ProfileLibraryEntry& o) {
          // Comparing addresses keeps an entry from counting as its own twin, yet two entries with
          // equal contents still count.
          return &o != &e && o.name == e.name && o.camera == e.camera;
        });
    if (!duplicated) continue;
    std::string label = e.path;
    for (const std::string& folder : folders) {
      // back() below is undefined on an empty string.
      if (folder.empty()) continue;
      std::string prefix = folder;
      if (prefix.back() != '/') prefix += '/';
      // The added slash stops "/a/pro" from claiming "/a/profiles/x.dcp". The first matching
      // folder wins, not the longest; with no match the full path stays.
      if (e.path.starts_with(prefix) && e.path.size() > prefix.size()) {
        label = e.path.substr(prefix.size());
        break;
      }
    }
    out.push_back({e.path, std::move(label)});
  }
  return out;
}

}  // namespace trevanoke::model
