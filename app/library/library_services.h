// What the photo library needs of subsystems built elsewhere: the engine bridge's photo facts
// and renderers, the XMP state reader, the cull summary rebuild, the AI profile switch and the
// system opener. Each is a replaceable function installed once at start-up; the defaults keep
// the library working without those subsystems (placeholder images, no photo facts).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/payloads.h"

namespace pelquora::app {
struct AppState;
}

namespace pelquora::app::library {

// The facts of one photo as the engine reads them; what cannot be read keeps its default.
struct PhotoFacts {
  std::optional<int64_t> captured_unix;
  std::string camera;
  std::string lens;
  std::optional<float> iso;
  std::optional<float> aperture;
  std::optional<std::string> shutter;
  uint32_t width = 0;
  uint32_t height = 0;
  float as_shot_temperature = 0;
  float as_shot_tint = 0;
  bool opened_as_rendered = false;
};

// A photo's state as its XMP stores it.
struct XmpPhotoState {
  EditSliders edits;
  std::string label;
  int32_t rating = 0;
  int32_t flag = 0;
  bool edited = false;
  bool xmp_synced = false;
};

using JpegBytes = std::vector<uint8_t>;

struct LibraryServices {
  std::function<PhotoFacts(AppState& state, const std::filesystem::path& path, bool is_raw)>
      read_photo_facts;
  std::function<XmpPhotoState(const std::filesystem::path& path, bool as_shot_known,
                              float as_shot_temperature, float as_shot_tint)>
      read_xmp_photo_state;
  // render_thumbnail_image: a JPEG at the long edge, or the error text shown as it is.
  std::function<std::expected<JpegBytes, std::string>(AppState& state, const PhotoEntry& photo,
                                                      uint32_t long_edge)>
      render_thumbnail_image;
  // render_preview_image: `generation` is the folder generation read before the permit.
  std::function<std::expected<JpegBytes, std::string>(AppState& state, uint64_t generation,
                                                      const PhotoEntry& photo,
                                                      uint32_t long_edge, bool before)>
      render_preview_image;
  // cull_engine_display_name: the summary rebuilt from the photos' own cull results.
  std::function<std::optional<CullSummary>(const std::vector<PhotoEntry>& photos)>
      rebuild_cull_summary;
  // open_profile_store + write_active_profile; failures are the callee's to swallow.
  std::function<void(AppState& state, const std::string& profile_id)> activate_profile;
  // The shell opener: opens a folder with the system's default handler.
  std::function<std::expected<void, std::string>(const std::string& folder)> open_with_system;
};

// The process-wide services, filled with the defaults on first use.
LibraryServices& library_services();
LibraryServices default_library_services();

// The bridge's path tests (file-name rules only).
bool is_supported_photo_path(const std::filesystem::path& path);
bool is_raw_photo_path(const std::filesystem::path& path);

// The stand-in image until the engine renders: a flat grey 3:2 JPEG with this long edge.
JpegBytes placeholder_jpeg(uint32_t long_edge);

// The rule of cull_engine_display_name.
std::optional<CullSummary> summarize_cull_results(const std::vector<PhotoEntry>& photos);

}  // namespace pelquora::app::library
