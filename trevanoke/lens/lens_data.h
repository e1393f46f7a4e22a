// The lens-data services an engine is built with: the Lensfun services over the installed
// database of its cache folder, behind the model's LensfunServices interface.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "trevanoke/lens/lcp_store.h"
#include "trevanoke/lens/lensfun_install.h"
#include "trevanoke/model/lens_services.h"
#include "trevanoke/model/photo_details.h"

namespace trevanoke::lens {

// The folder "lensfun" of the cache folder, with an empty cache; with no cache folder a fixed
// source without a database.
LensfunSource lensfun_source_for_cache(const std::optional<std::filesystem::path>& cache_folder);

// The Lensfun services over a source: choices resolved for photos, the installed database
// (the source's for an empty folder text, else the named folder's), and recipe choices made
// from database lenses for a photo's camera.
std::shared_ptr<const model::LensfunServices> make_lensfun_services(LensfunSource source);

// Everything an engine context holds of lens data: the Lensfun services and the imported
// lens-profile store (with its index in the cache folder when there is one).
struct LensDataServices {
  std::shared_ptr<const model::LensfunServices> lensfun;
  std::shared_ptr<const LensProfileStore> profiles = LensProfileStore::empty();
  std::shared_ptr<const model::LensProfileMatcher> matcher;
};

// The lens data of an engine: the cache folder's Lensfun source and the data folders'
// "lens-profiles" folders, indexed in the cache folder under the build id.
LensDataServices make_lens_data_services(const std::optional<std::filesystem::path>& cache_folder,
                                         const std::vector<std::filesystem::path>& data_folders,
                                         const std::string& build_id);

// What opening a photo adds: its imported lens-profile candidates (the store scanned and
// matched), and a lens name from them or from its lens info when it records none.
void attach_lens_profiles(const LensProfileStore& store, model::PhotoDetails& photo);

}  // namespace trevanoke::lens
