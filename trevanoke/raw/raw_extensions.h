// Telling a raw photo by its file name: the 28 raw file extensions.
#pragma once

#include <array>
#include <filesystem>
#include <string_view>

namespace trevanoke::raw {

// The raw file extensions, lower case, in alphabetical order.
inline constexpr std::array<std::string_view, 28> kRawFileExtensions = {
    "3fr", "arw", "cr2", "cr3", "crw", "dcr", "dng", "erf", "fff", "gpr",
    "iiq", "k25", "kdc", "mef", "mos", "mrw", "nef", "nrw", "orf", "pef",
    "raf", "raw", "rw2", "rwl", "sr2", "srf", "srw", "x3f"};

// True when the extension (the text after a file name's last ".") is one of the raw extensions,
// ignoring ASCII case; bytes of other UTF-8 text, or invalid UTF-8, never match.
bool is_raw_extension(std::string_view extension);

// True when the path's file name does not begin with "." (so "._DSC0001.ARW", the resource
// fork a Mac leaves on shared drives, is not raw) and its extension, the text after the last
// ".", is one of the raw extensions ignoring ASCII case.
bool is_raw_file_extension(const std::filesystem::path& path);

}  // namespace trevanoke::raw
