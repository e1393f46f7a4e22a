#include <algorithm>

#include "app/raw_engine/raw_engine.h"
#include "trevanoke/core/export_checks.h"
#include "trevanoke/core/upright_resolution.h"

namespace pelquora::app::raw_engine {

namespace fs = std::filesystem;

namespace {

// "{what} {path}: {cause with its chain}".
std::string failed(std::string_view what, const fs::path& path, const core::Error& cause) {
  return std::string(what) + " " + path.string() + ": " + cause.alternate();
}

// Both exports, after their options are made: the checks in their order, nothing decoded until
// every one has passed, then the decode, the recipe on the decoded photo and the writer.
std::expected<void, std::string> export_one(const RawEngine& engine, const fs::path& source,
                                            const EditSliders& sliders, const fs::path& dest,
                                            std::string_view what,
                                            const core::ExportOptions& options,
                                            const ExportServices& services) {
  auto opened = core::open_photo(engine.context, source);
  if (!opened) return std::unexpected(failed("open", source, opened.error()));
  const core::OpenedPhoto& photo = **opened;
  auto recipe = build_photo_recipe(photo, *engine.defaults, sliders);
  if (!recipe) return std::unexpected(recipe.error());

  const core::ExportFileType type = core::export_file_type_from_path(dest);
  if (type == core::ExportFileType::kNone) {
    return std::unexpected(std::string(what) + " " + source.string() +
                           ": Export extension must be " + core::export_extension_list());
  }
  if (auto r = core::validate_export_options(options); !r) {
    return std::unexpected(failed(what, source, r.error()));
  }
  const core::ExportSettings settings = core::export_settings_from_options(options, type);
  if (auto r = core::check_export_destination(dest, source, true); !r) {
    return std::unexpected(failed(what, source, r.error()));
  }
  auto ai_denoise = core::check_ai_denoise(*recipe);
  if (!ai_denoise) return std::unexpected(failed(what, source, ai_denoise.error()));
  if (auto r = core::check_export_settings(*recipe, settings, dest); !r) {
    return std::unexpected(failed(what, source, r.error()));
  }

  auto decoded = services.decode_photo(photo);
  if (!decoded) return std::unexpected(failed(what, source, decoded.error()));
  // The recipe again on the decoded photo: the XMP's Auto settings are measured on it, so the
  // file shows the Auto look the previews show.
  auto measured = build_photo_recipe(photo, *engine.defaults, sliders, decoded->get());
  if (!measured) return std::unexpected(measured.error());
  trevanoke::model::Recipe written = std::move(*measured);
  if (services.resolve_upright) services.resolve_upright(written, **decoded);

  const core::ExportGpu& gpu = core::export_gpu_state(*engine.context);
  const ExportedPhotoRequest request{written,  **decoded, photo,           source, *ai_denoise,
                                     settings, dest,      *engine.context, gpu};
  if (auto r = services.write_exported_photo(request); !r) {
    return std::unexpected(failed(what, source, r.error()));
  }
  return {};
}

}  // namespace

const ExportServices& default_export_services() {
  static const ExportServices services{
      .decode_photo =
          [](const core::OpenedPhoto& photo) { return core::decode_photo(photo, true, true); },
      .resolve_upright =
          [](trevanoke::model::Recipe& recipe, const core::DecodedPhoto& decoded) {
            (void)core::resolve_upright(recipe, decoded);
          },
      .write_exported_photo = [](const ExportedPhotoRequest&) -> core::Status {
        return std::unexpected(core::export_not_available());
      },
  };
  return services;
}

std::expected<void, std::string> export_photo_with_engine(const RawEngine& engine,
                                                          const fs::path& source,
                                                          const EditSliders& sliders,
                                                          const fs::path& dest, bool resize,
                                                          uint32_t long_edge, uint8_t quality,
                                                          const ExportServices& services) {
  core::ExportOptions options = core::export_options_from_settings(core::default_export_settings());
  options.long_edge.reset();
  if (resize && long_edge != 0) options.long_edge = long_edge;
  options.quality = std::clamp<uint8_t>(quality, 50, 100);
  return export_one(engine, source, sliders, dest, "export", options, services);
}

std::expected<void, std::string> export_editor_tiff(const RawEngine& engine, const fs::path& source,
                                                    const EditSliders& sliders,
                                                    const fs::path& dest, uint8_t color_space,
                                                    const ExportServices& services) {
  core::ExportOptions options = core::export_options_from_settings(core::default_export_settings());
  options.long_edge.reset();
  options.color_space = color_space;
  options.custom_develop_settings = false;
  return export_one(engine, source, sliders, dest, "export 16-bit TIFF", options, services);
}

}  // namespace pelquora::app::raw_engine
