// Links among the files a save replaces: a save writes a new file and renames it over the old
// one, which would put a plain file in a symbolic link's place (and write nothing where the link
// leads, perhaps outside the folder) or part a file from its other hard links. Such a file is
// never replaced; the save is refused with why.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace pelquora::app::metadata {

// Why the file at `path` must not be replaced by a save: it is a symbolic link, or it has other
// hard links; none for a file with one name, or no file. Only the last component counts: a link
// among the folders above it is the way the user reaches the folder.
std::optional<std::string> link_refusal(const std::filesystem::path& path);

}  // namespace pelquora::app::metadata
