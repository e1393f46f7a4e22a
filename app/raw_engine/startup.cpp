#include <cstdio>
#include <system_error>

#include "app/library/library_services.h"
#include "app/memory.h"
#include "app/raw_engine/raw_engine.h"
#include "trevanoke/base/text.h"
#include "trevanoke/engine/geometry/sampler_setup.h"
#include "trevanoke/lens/lcp_correction.h"
#include "trevanoke/lens/lens_data.h"
#include "trevanoke/lens/lensfun_install.h"
#include "trevanoke/raw/raw_extensions.h"

namespace pelquora::app::raw_engine {

namespace fs = std::filesystem;

namespace {

core::EngineOptions engine_options(const fs::path& data_dir, const fs::path& cache_dir,
                                   bool with_gpu, bool fit_camera_looks) {
  core::EngineOptions options;
  options.fit_camera_looks = fit_camera_looks;
  // A camera-look fit waits for its room beside the thumbnails and previews, behind the user's,
  // and gives it back when another picture comes to wait for room. Above the whole budget it is
  // not made: a fit is background work, never worth the memory of running alone.
  options.camera_look_memory.reserve =
      [](std::uint64_t bytes, const trevanoke::base::CancelFlag& stop) -> std::shared_ptr<void> {
    MemoryBudget::Reserved room =
        image_work_budget().reserve(bytes, MemoryBudget::Priority::kBackground, &stop);
    if (!room) return nullptr;
    return std::make_shared<MemoryBudget::Reservation>(std::move(*room));
  };
  options.camera_look_memory.wanted = [] { return image_work_budget().waiting() > 0; };
  options = core::set_data_folders(std::move(options), data_dir);
  options = core::set_engine_cache(std::move(options), cache_dir, std::string(kBuildId));
  // Renders sample through the lens model with the Lensfun database installed in the cache
  // folder; a photo's own correction gets its distortion table continued past the corners.
  // Photos are matched against the data folders' imported lens profiles when opened.
  trevanoke::lens::LensDataServices lens_data = trevanoke::lens::make_lens_data_services(
      cache_dir, options.data_folders, std::string(kBuildId));
  options.lens_setup = trevanoke::engine::make_lens_setup(
      std::move(lens_data.lensfun), [](const trevanoke::engine::LensPhoto& photo,
                                       const trevanoke::model::LensCorrection& chosen) {
        return photo.facts ? trevanoke::lens::geometry_lens_correction(*photo.facts, chosen)
                           : std::nullopt;
      });
  options.lens_profiles = std::move(lens_data.profiles);
  // An engine that uses a GPU exports on it too, on a device of its own (CPU when none is usable).
  options.gpu_export = with_gpu;
  if (with_gpu) {
    options.gpu = core::GpuSettings{};
  } else {
    options.gpu = core::GpuOff{};
  }
  return options;
}

// The extension after the last dot of the file name (none for "", "..", a name without a dot
// or with a dot only first), lowered in ASCII; none when it is not valid UTF-8.
std::optional<std::string> lowered_extension(const fs::path& path) {
  const std::string name = path.filename().string();
  if (name.empty() || name == "..") return std::nullopt;
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  const std::string_view ext = std::string_view(name).substr(dot + 1);
  if (!trevanoke::base::is_valid_utf8(ext)) return std::nullopt;
  return trevanoke::base::ascii_lowercase(ext);
}

}  // namespace

std::expected<RawEngine, std::string> init_raw_engine(const fs::path& data_dir,
                                                      const fs::path& cache_dir,
                                                      bool fit_camera_looks) {
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  fs::create_directories(cache_dir, ec);
  // The first start installs a copy of the system's Lensfun database where the engine reads
  // it, so a fresh machine corrects lenses without a download.
  if (auto installed = trevanoke::lens::install_lensfun_database(
          fs::path(trevanoke::lens::kSystemLensfunFolder), cache_dir / "lensfun");
      !installed && fs::exists(fs::path(trevanoke::lens::kSystemLensfunFolder))) {
    std::fprintf(stderr, "Lensfun profiles: %s\n", installed.error().message.c_str());
  }
  auto context =
      core::create_engine_context(engine_options(data_dir, cache_dir, true, fit_camera_looks));
  if (!context) {
    context =
        core::create_engine_context(engine_options(data_dir, cache_dir, false, fit_camera_looks));
  }
  if (!context) {
    return std::unexpected("could not initialize trevanoke-core context: " +
                           context.error().alternate());
  }
  auto defaults = core::set_raw_defaults(*context, {});
  return RawEngine{std::move(*context), std::move(defaults), data_dir};
}

bool is_raw_photo_path(const fs::path& path) {
  auto ext = lowered_extension(path);
  return ext && ext->size() == 3 && trevanoke::raw::is_raw_extension(*ext);
}

bool is_supported_photo_path(const fs::path& path) {
  const std::string name = path.filename().string();
  if (name.empty() || !trevanoke::base::is_valid_utf8(name) || name[0] == '.') return false;
  auto ext = lowered_extension(path);
  return ext && library::is_photo_extension(*ext);
}

}  // namespace pelquora::app::raw_engine
