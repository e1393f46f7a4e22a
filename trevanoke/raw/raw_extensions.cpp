/*
 * Decides from the name alone, without opening the file, whether a path is a raw photo: the path
 * check cuts out the extension and the extension check compares it with the list.
 */
#include "trevanoke/raw/raw_extensions.h"

#include <algorithm>
#include <string>

namespace trevanoke::raw {

bool is_raw_extension(std::string_view extension) {
  // Every raw extension is ASCII, so a byte-wise ASCII case fold decides.
  return std::any_of(kRawFileExtensions.begin(), kRawFileExtensions.end(),
                     [&](std::string_view raw) {
                       if (raw.size() != extension.size()) return false;
                       for (std::size_t i = 0; i < raw.size(); ++i) {
                         char c = extension[i];
                         // Only the argument is folded, so entries in the list must be lower case
                         // to match.
                         if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
                         if (c != raw[i]) return false;
                       }
                       return true;
                     });
}

bool is_raw_file_extension(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  if (name.empty() || name.front() == '.') return false;
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  // A name ending in "." gives an empty extension, which matches no entry.
  return is_raw_extension(std::string_view(name).substr(dot + 1));
}

}  // namespace trevanoke::raw
