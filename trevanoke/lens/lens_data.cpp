#include "trevanoke/lens/lens_data.h"

#include <map>
#include <mutex>

#include "trevanoke/lens/lensfun_camera.h"
#include "trevanoke/lens/lensfun_choice.h"

namespace trevanoke::lens {
namespace {

class LensfunServicesImpl final : public model::LensfunServices {
 public:
  explicit LensfunServicesImpl(LensfunSource source) : source_(std::move(source)) {}

  model::LensfunResolution resolve_lensfun_choice(const model::LensfunChoice& choice,
                                                  const model::PhotoFacts& photo) const override {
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
        std::lock_guard lock(mutex_);
        auto& slot = folder_caches_[std::string(folder)];
        if (!slot) slot = std::make_shared<LensfunCache>();
        cache = slot;
      }
      installed = cached_installed_lensfun(*cache, std::filesystem::path(folder));
    }
    if (!installed) return nullptr;
    return std::shared_ptr<const model::LensfunDatabase>(installed, &installed->database);
  }

  std::optional<model::LensfunChoice> lensfun_calibration_for_recipe(
      const model::LensfunLensEntry& lens, const model::LensfunDatabase& database,
      const model::PhotoFacts& photo) const override {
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

}  // namespace trevanoke::lens
