// The recent shoot folders: "recent.json" in the data folder, and the rules by which the list
// changes when a folder is opened or removed.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "trevanoke/base/error.h"

namespace pelquora::app {

inline constexpr std::size_t kMaxRecentFolders = 20;

// The entries of "recent.json" that name existing folders, in file order, at most 20. Every
// failure (missing, unreadable, not an array of strings) gives an empty list.
std::vector<std::string> load_recent_folders(const std::filesystem::path& data_dir);

// Writes the list as a pretty JSON array through a temporary file that replaces "recent.json".
trevanoke::base::Status save_recent_folders(const std::filesystem::path& data_dir,
                                            const std::vector<std::string>& folders);

// A newly opened folder: earlier entries of it go, it comes first, the list keeps 20.
void push_recent_folder(std::vector<std::string>& folders, const std::string& folder);

// Removes every entry equal to `folder`.
void remove_recent_folder_entries(std::vector<std::string>& folders, const std::string& folder);

std::string recent_folders_json(const std::vector<std::string>& folders);

}  // namespace pelquora::app
