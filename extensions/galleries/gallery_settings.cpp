/*
 * Reads the settings file first, then lets the environment variable replace the origin, while the
 * certificate path still comes from the file.
 */
#include "extensions/galleries/gallery_settings.h"

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace pelquora::galleries {

GalleryConfig load_gallery_config(const std::filesystem::path& data_dir) {
  GalleryConfig config;
  std::ifstream in(data_dir / kGallerySettingsFile, std::ios::binary);
  if (in) {
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (auto doc = json::parse(text); doc && doc->is_object()) {
      config.origin = string_member(*doc, "origin");
      config.ca_bundle = string_member(*doc, "caBundle");
    }
  }
  // A variable that is set but empty counts as unset, so the file's origin stays.
  if (const char* origin = std::getenv(kGalleryServiceVariable); origin != nullptr && *origin) {
    config.origin = origin;
  }
  config.origin = normalize_base_url(config.origin);
  return config;
}

}  // namespace pelquora::galleries
