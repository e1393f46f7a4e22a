// The engine bridge as start-up sees it: the PhotoEngine built over a new engine context.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "app/services.h"

namespace pelquora::app::raw_engine {

// init_raw_engine for the two folders, and the PhotoEngine over the engine it started.
std::expected<std::shared_ptr<const PhotoEngine>, std::string> start_photo_engine(
    const std::filesystem::path& data_dir, const std::filesystem::path& cache_dir);

}  // namespace pelquora::app::raw_engine
