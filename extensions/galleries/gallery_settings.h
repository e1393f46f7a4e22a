// Where the gallery service's configuration comes from. The service has no built-in address:
// the environment variable PELQUORA_GALLERY_SERVICE (the origin) or the file
// "gallery-service.json" in the data folder ({"origin": "https://…", "caBundle": "/path.pem"})
// sets it; without either, gallery publishing is not set up.
#pragma once

#include <filesystem>

#include "extensions/galleries/gallery_client.h"

namespace pelquora::galleries {

inline constexpr const char* kGalleryServiceVariable = "PELQUORA_GALLERY_SERVICE";
inline constexpr const char* kGallerySettingsFile = "gallery-service.json";

// Read afresh on every call. A file that cannot be read or parsed configures nothing.
GalleryConfig load_gallery_config(const std::filesystem::path& data_dir);

}  // namespace pelquora::galleries
