// The photo library's defaults for the services it uses (placeholder images, no photo facts,
// the built-in cull summary, the desktop's opener), the accessors that fall back on them when
// start-up gave none, and the file-name rules of the photos it lists.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/payloads.h"
#include "app/services.h"

namespace pelquora::app::library {

// The photo engine of a library without the raw engine (the services' default when none is given,
// and the base of the tests' scripted engines): no photo facts, the as-shot white balance as the
// XMP state, the placeholder image for thumbnails and previews.
class PlaceholderEngine : public PhotoEngine {
 public:
  PhotoFacts read_photo_facts(AppState& state, const std::filesystem::path& path,
                              bool is_raw) const override;
  XmpPhotoState read_xmp_photo_state(const std::filesystem::path& path, bool as_shot_known,
                                     float as_shot_temperature, float as_shot_tint) const override;
  std::expected<JpegBytes, ImageError> render_thumbnail_image(AppState& state,
                                                              const PhotoEntry& photo,
                                                              uint32_t long_edge) const override;
  std::expected<JpegBytes, ImageError> render_preview_image(
      AppState& state, uint64_t generation, const PhotoEntry& photo, uint32_t long_edge,
      bool before, const trevanoke::base::CancelFlag* cancel) const override;
};

// The built-in cull summary (summarize_cull_results). Activating a profile does nothing here: the
// profile store belongs to the AI subsystem, whose services the application puts in its place
// (ai_adjust::ProfileStoreAi).
class BuiltInAi : public AiServices {
 public:
  std::optional<CullSummary> rebuild_cull_summary(
      const std::vector<PhotoEntry>& photos) const override;
  void activate_profile(AppState& state, const std::string& profile_id) const override;
};

// Starts `program` with `args` (looked up on PATH) and waits at most `wait` for it to end: a
// program that cannot be started, or that ends with a non-zero status or by a signal, is an
// error naming it ("xdg-open failed (exit status 3)"); one still running after the wait is
// taken as having opened what it was given (an opener that keeps the program it started in the
// foreground), and is reaped when it ends.
std::expected<void, std::string> run_opener(
    const char* program, const std::vector<std::string>& args,
    std::chrono::milliseconds wait = std::chrono::milliseconds(3000));

// xdg-open, waited for as run_opener waits.
class DesktopOpener : public SystemOpener {
 public:
  std::expected<void, std::string> open_folder(const std::string& folder) const override;
};

// The services' members, or the defaults above where start-up gave none.
const PhotoEngine& photo_engine(const Services& services);
const AiServices& ai_services(const Services& services);
const SystemOpener& system_opener(const Services& services);

// A services record with the defaults above filled in (the library database left empty).
Services default_library_services();

// Whether a file extension (lower case, without the dot) is a photo type the engine opens: a
// raw type, or a rendered type of the engine's one list (JPEG, PNG, TIFF, WebP, JPEG XL, AVIF,
// HEIF/HEIC).
bool is_photo_extension(std::string_view lowered_extension);

// The bridge's path tests (file-name rules only).
bool is_supported_photo_path(const std::filesystem::path& path);
bool is_raw_photo_path(const std::filesystem::path& path);

// The placeholder engine's image: a flat grey 3:2 JPEG with this long edge.
JpegBytes placeholder_jpeg(uint32_t long_edge);

// The rule of cull_engine_display_name.
std::optional<CullSummary> summarize_cull_results(const std::vector<PhotoEntry>& photos);

}  // namespace pelquora::app::library
