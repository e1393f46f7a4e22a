// The per-user folders of the application on Linux: the data folder (neural-network runtime,
// library, recent folders, profiles) and the cache folder, found from the XDG environment.
#pragma once

#include <filesystem>

#include "trevanoke/base/error.h"

namespace pelquora::app {

inline constexpr const char* kAppFolderName = "pelquora-editor";

// ${XDG_DATA_HOME:-$HOME/.local/share}/pelquora-editor. An XDG_DATA_HOME that is empty or not
// absolute is ignored, as the XDG rules say. With no absolute folder to start from (HOME unset,
// empty or relative) it fails rather than fall back to a folder relative to the working
// directory. Reads the environment only; creates nothing.
trevanoke::base::Result<std::filesystem::path> app_data_folder();

// ${XDG_CACHE_HOME:-$HOME/.cache}/pelquora-editor, with the same rules.
trevanoke::base::Result<std::filesystem::path> app_cache_folder();

// The one spelling of a folder, by which two processes know they share it however each was
// given it ("data", "./data", "data/", a symbolic link to it): the folder is made when missing,
// then its path is made absolute with ".", ".." and every symbolic link resolved. The path as
// given when it cannot be resolved.
std::filesystem::path canonical_folder(const std::filesystem::path& folder);

}  // namespace pelquora::app
