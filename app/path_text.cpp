/*
 * Passes a path's native bytes, narrow chars as on POSIX, through the library's lossy UTF-8
 * conversion.
 */
#include "app/path_text.h"

#include "trevanoke/base/text.h"

namespace pelquora::app {

std::string utf8_replace_invalid(std::string_view s) {
  return trevanoke::base::utf8_lossy(s);
}

std::string path_text(const std::filesystem::path& path) {
  return utf8_replace_invalid(path.native());
}

}  // namespace pelquora::app
