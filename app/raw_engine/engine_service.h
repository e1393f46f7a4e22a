// The engine bridge as start-up sees it: the PhotoEngine built over a new engine context, and
// the engine-backed metadata engine that the XMP state reader and the metadata commands share.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "app/services.h"

namespace pelquora::app::metadata {
class MetadataEngine;
}

namespace pelquora::app::raw_engine {

// init_raw_engine for the two folders, and the PhotoEngine over the engine it started.
std::expected<std::shared_ptr<const PhotoEngine>, std::string> start_photo_engine(
    const std::filesystem::path& data_dir, const std::filesystem::path& cache_dir);

// The PhotoEngine and the metadata engine over one new engine context.
struct EngineServices {
  std::shared_ptr<const PhotoEngine> photos;
  std::shared_ptr<const metadata::MetadataEngine> metadata;
  // export_photo_with_engine over the same context.
  std::shared_ptr<const PhotoExporter> exporter;
};
std::expected<EngineServices, std::string> start_engine_services(
    const std::filesystem::path& data_dir, const std::filesystem::path& cache_dir);

}  // namespace pelquora::app::raw_engine
