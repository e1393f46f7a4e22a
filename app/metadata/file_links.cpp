/*
 * Refuses a save that would break a link at the path, testing for a symbolic link before counting
 * hard links.
 */
#include "app/metadata/file_links.h"

#include <sys/stat.h>

#include <system_error>

#include "app/path_text.h"

namespace pelquora::app::metadata {
namespace fs = std::filesystem;

std::optional<std::string> link_refusal(const fs::path& path) {
  struct stat st {};
  // stat would follow the link, and the test below could never match. When lstat fails, nothing is
  // refused.
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  if (S_ISLNK(st.st_mode)) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(path, ec);
    return path_text(path) + " is a symbolic link" +
           (ec ? std::string() : " to " + path_text(target)) +
           ": a save would replace the link with a file, so nothing was saved";
  }
  // The count includes this name, so 3 means two others. Directories are left out, as theirs
  // commonly exceeds 1.
  if (S_ISREG(st.st_mode) && st.st_nlink > 1) {
    const auto others = static_cast<unsigned long long>(st.st_nlink - 1);
    return path_text(path) + " has " + std::to_string(others) + " other hard link" +
           (others == 1 ? "" : "s") + ": a save would part it from " +
           (others == 1 ? "the other" : "the others") + ", so nothing was saved";
  }
  return std::nullopt;
}

}  // namespace pelquora::app::metadata
