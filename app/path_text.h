// Paths as text: a path's bytes as UTF-8, each invalid sequence replaced by U+FFFD.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace pelquora::app {

// The path's bytes as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);
std::string utf8_replace_invalid(std::string_view bytes);

}  // namespace pelquora::app
