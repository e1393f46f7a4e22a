// The engine bridge as start-up sees it: the PhotoEngine built over a new engine context, and
// the engine-backed metadata engines of the XMP state reader and of the metadata commands.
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
};
std::expected<EngineServices, std::string> start_engine_services(
    const std::filesystem::path& data_dir, const std::filesystem::path& cache_dir);

// The metadata commands' engine: the commands are registered apart from start-up, so it starts
// an engine context of its own over the per-user folders at its first use.
std::shared_ptr<const metadata::MetadataEngine> make_command_metadata_engine();

}  // namespace pelquora::app::raw_engine
