/*
 * Finds the per-user data and cache folders from environment variables and gives a folder one
 * resolved spelling. The lookups share one fallback path and touch no disk, while resolving a
 * folder may create it.
 */
#include "app/data_folder.h"

#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

namespace pelquora::app {
namespace {

// The absolute folder an environment variable names, or an empty path.
std::filesystem::path absolute_from_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return {};
  std::filesystem::path p(value);
  // A relative value is treated as unset, so the caller moves on to its fallback.
  return p.is_absolute() ? p : std::filesystem::path();
}

trevanoke::base::Result<std::filesystem::path> user_folder(const char* xdg_variable,
                                                           std::string_view home_relative,
                                                           std::string_view what) {
  std::filesystem::path folder = absolute_from_env(xdg_variable);
  // HOME matters only here: with XDG_DATA_HOME="data" and HOME="/home/u", the result is
  // /home/u/.local/share/pelquora-editor.
  if (folder.empty()) {
    const std::filesystem::path home = absolute_from_env("HOME");
    if (home.empty()) {
      return trevanoke::base::fail(
          trevanoke::base::ErrorKind::kIo,
          fmt::format("The {} folder cannot be found: neither {} nor HOME names an "
                      "absolute folder",
                      what, xdg_variable));
    }
    folder = home / home_relative;
  }
  return folder / kAppFolderName;
}

}  // namespace

trevanoke::base::Result<std::filesystem::path> app_data_folder() {
  return user_folder("XDG_DATA_HOME", ".local/share", "data");
}

trevanoke::base::Result<std::filesystem::path> app_cache_folder() {
  return user_folder("XDG_CACHE_HOME", ".cache", "cache");
}

std::filesystem::path canonical_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  // Creation comes first because canonical fails on a missing path. Its own error is overwritten
  // by the next call, so a failed creation shows only if the path then cannot be resolved.
  std::filesystem::create_directories(folder, ec);
  std::filesystem::path canonical = std::filesystem::canonical(folder, ec);
  return ec ? folder : canonical;
}

}  // namespace pelquora::app
