// Finding the Adobe lens-profile (LCP) files of a folder for the lens-profile scan.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

namespace trevanoke::engine {

struct LcpFile {
  std::filesystem::path path;
  std::filesystem::file_time_type modified;
  std::uintmax_t size = 0;
};

// Whether a file name is an LCP profile's: something, a dot, and "lcp" in any letter case.
bool is_lcp_file_name(std::string_view name);

// The regular files of a folder (not its subfolders) whose names end in ".lcp" in any case,
// with their modification times and sizes; entries whose details can't be read are skipped, and
// a folder that can't be listed gives none.
std::vector<LcpFile> lcp_files_in_folder(const std::filesystem::path& folder);

}  // namespace trevanoke::engine
