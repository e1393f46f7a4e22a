/*
 * Builds the lens-data services from a cache folder and the data folders, and fills in an opened
 * photo's profile candidates and lens name. The Lensfun services hand most work to free functions;
 * what they add is the choice between their own source and a named folder, with one cache for each
 * folder named. The profile store gets an index only when there is a cache folder.
 */
#include "trevanoke/lens/lens_data.h"

#include <map>
#include <mutex>

#include <cmath>

#include "trevanoke/lens/lcp_matching.h"
#include "trevanoke/lens/lensfun_camera.h"
#include "trevanoke/lens/lensfun_choice.h"

namespace trevanoke::lens {
namespace {

class LensfunServicesImpl final : public model::LensfunServices {
 public:
  explicit LensfunServicesImpl(LensfunSource source) : source_(std::move(source)) {}

  model::LensfunResolution resolve_lensfun_choice(const model::LensfunChoice& choice,
                                                  const model::PhotoDetails& photo) const override {
    // The lens:: qualifier is needed: without it the call would find this member function and
    // recurse without end.
    return lens::resolve_lensfun_choice(choice, photo);
  }

  std::shared_ptr<const model::LensfunDatabase> installed_lensfun_database(
      std::string_view folder) const override {
    std::shared_ptr<const InstalledLensfun> installed;
    if (folder.empty()) {
      installed = shared_lens_profile(source_);
    } else {
      std::shared_ptr<LensfunCache> cache;
      {
        // The lock covers only the lookup in the map. The installed database is fetched after it
        // is released, so a slow folder doesn't hold up calls for others, and the copied pointer
        // keeps the cache alive meanwhile.
        std::lock_guard lock(mutex_);
        // The key is the folder text as given, so "db" and "db/" have separate caches. A new key
        // starts with a null pointer, which the next line fills.
        auto& slot = folder_caches_[std::string(folder)];
        if (!slot) slot = std::make_shared<LensfunCache>();
        cache = slot;
      }
      installed = cached_installed_lensfun(*cache, std::filesystem::path(folder));
    }
    if (!installed) return nullptr;
    // The returned pointer points at the database member but shares ownership of the whole
    // InstalledLensfun, so the database lives as long as a caller holds it.
    return std::shared_ptr<const model::LensfunDatabase>(installed, &installed->database);
  }

  std::optional<model::LensfunChoice> lensfun_calibration_for_recipe(
      const model::LensfunLensEntry& lens, const model::LensfunDatabase& database,
      const model::PhotoDetails& photo) const override {
    // A calibration whose crop or aspect is not a finite number can be saved but not read
    // back: it is refused here, before any recipe holds it.
    if (!std::isfinite(lens.calibration.crop) || !std::isfinite(lens.calibration.aspect)) {
      return std::nullopt;
    }
    return lens::lensfun_calibration_for_recipe(lens, database.version,
                                                lensfun_camera_for_photo(database, photo));
  }

 private:
  LensfunSource source_;
  mutable std::mutex mutex_;
  mutable std::map<std::string, std::shared_ptr<LensfunCache>> folder_caches_;
};

}  // namespace

LensfunSource lensfun_source_for_cache(const std::optional<std::filesystem::path>& cache_folder) {
  if (!cache_folder) return LensfunFixedSource{};
  return LensfunFolderSource{*cache_folder / "lensfun", std::make_shared<LensfunCache>()};
}

std::shared_ptr<const model::LensfunServices> make_lensfun_services(LensfunSource source) {
  return std::make_shared<const LensfunServicesImpl>(std::move(source));
}

LensDataServices make_lens_data_services(const std::optional<std::filesystem::path>& cache_folder,
                                         const std::vector<std::filesystem::path>& data_folders,
                                         const std::string& build_id) {
  LensDataServices out;
  out.lensfun = make_lensfun_services(lensfun_source_for_cache(cache_folder));
  std::shared_ptr<LensProfileStore> store = LensProfileStore::for_folders(data_folders);
  if (cache_folder) {
    // This makes a second store from the folder list of the first; the first is dropped without
    // having scanned.
    store = LensProfileStore::with_index(*store, *cache_folder / kLensProfileIndexName, build_id);
  }
  out.profiles = std::move(store);
  out.matcher = make_lens_profile_matcher();
  return out;
}

void attach_lens_profiles(const LensProfileStore& store, model::PhotoDetails& photo) {
  LensProfileMatches matches = match_lens_profiles(store.scan(), photo);
  // A name found through the profiles replaces the photo's own. The lens range is written as a
  // name only when that gave nothing and the photo has no name.
  if (std::optional<std::string> name = lens_name_from_profiles(matches, photo)) {
    photo.lens_name = std::move(*name);
  } else if (photo.lens_name.empty() && photo.lens_info) {
    photo.lens_name = format_lens_range(*photo.lens_info);
  }
  // This comes last because the name lookup above still reads the matches, and the move empties
  // their candidates.
  photo.lens_profile_candidates = std::move(matches.candidates);
}

}  // namespace trevanoke::lens
