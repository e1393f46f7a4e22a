// The recent shoot folders: "recent.json" in the data folder, the rules by which the list
// changes when a folder is opened or removed, and the rule every command applies to a folder
// path it is given.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "trevanoke/base/error.h"

namespace pelquora::app {

inline constexpr std::size_t kMaxRecentFolders = 20;

// The folder path a command was given, in the one form the application stores and compares.
// White space around it is trimmed; an empty text stays empty (the caller's "does not exist"
// message names it). Refused: a path with a NUL character (the system would see only the part
// before it) and a relative path (it would name another folder when the program starts
// elsewhere). The rule: "//" and "." components are dropped, a trailing "/" goes except for the
// root, and ".." removes the component before it lexically, unless that component is a symbolic
// link: then the link's resolved target (realpath) stands in for the prefix before the ".."
// applies, as the system itself would walk it. Nothing else is resolved, so a folder keeps the
// spelling the user gave it.
std::expected<std::string, std::string> normalize_folder_path(std::string_view typed);

// The refusals of that rule for a trimmed path: one with a NUL character, or one that does not
// start with "/" (an empty one among them: it names the program's current folder).
std::expected<void, std::string> check_absolute_folder_path(std::string_view text);

// The entries of "recent.json" that name existing folders, in file order, at most 20, each in
// its normalised form and once; relative entries are dropped. Every failure (missing,
// unreadable, not an array of strings) gives an empty list.
std::vector<std::string> load_recent_folders(const std::filesystem::path& data_dir);

// Writes the list as a pretty JSON array through a temporary file that replaces "recent.json".
trevanoke::base::Status save_recent_folders(const std::filesystem::path& data_dir,
                                            const std::vector<std::string>& folders);

// A newly opened folder: earlier entries of it go, it comes first, the list keeps 20.
void push_recent_folder(std::vector<std::string>& folders, const std::string& folder);

// Removes every entry equal to `folder`, byte for byte.
void remove_recent_folder_entries(std::vector<std::string>& folders, const std::string& folder);

std::string recent_folders_json(const std::vector<std::string>& folders);

}  // namespace pelquora::app
