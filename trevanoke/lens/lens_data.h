// The lens-data services an engine is built with: the Lensfun services over the installed
// database of its cache folder, behind the model's LensfunServices interface.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "trevanoke/lens/lensfun_install.h"
#include "trevanoke/model/lens_services.h"

namespace trevanoke::lens {

// The folder "lensfun" of the cache folder, with an empty cache; with no cache folder a fixed
// source without a database.
LensfunSource lensfun_source_for_cache(const std::optional<std::filesystem::path>& cache_folder);

// The Lensfun services over a source: choices resolved for photos, the installed database
// (the source's for an empty folder text, else the named folder's), and recipe choices made
// from database lenses for a photo's camera.
std::shared_ptr<const model::LensfunServices> make_lensfun_services(LensfunSource source);

}  // namespace trevanoke::lens
