// Reading whole files for the raw tests.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace trevanoke::raw::testing {

inline constexpr const char* kCanon30dCr2 = "/usr/share/doc/rawtran/IMG_5952.CR2";

// A path that can't be opened gives an empty vector, just as an empty file does, so callers tell
// them apart by other means.
inline std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace trevanoke::raw::testing
