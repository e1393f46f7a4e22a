/*
 * Lists a folder's lens-profile files by name, then keeps the regular ones whose time and size can
 * be read.
 */
#include "trevanoke/engine/geometry/lens_profile_files.h"

#include <system_error>

namespace trevanoke::engine {

bool is_lcp_file_name(std::string_view name) {
  // At least one character must precede the extension, so a bare ".lcp" of four characters is
  // refused.
  if (name.size() < 5 || name == "..") return false;
  const std::string_view ext = name.substr(name.size() - 4);
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return ext[0] == '.' && lower(ext[1]) == 'l' && lower(ext[2]) == 'c' && lower(ext[3]) == 'p';
}

std::vector<LcpFile> lcp_files_in_folder(const std::filesystem::path& folder) {
  std::vector<LcpFile> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return out;
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::filesystem::directory_entry& entry = *it;
    if (!is_lcp_file_name(entry.path().filename().string())) continue;
    // A separate code for each entry keeps one unreadable file from ending the loop, which breaks
    // off on ec alone.
    std::error_code detail;
    if (!entry.is_regular_file(detail) || detail) continue;
    const auto modified = entry.last_write_time(detail);
    if (detail) continue;
    const auto size = entry.file_size(detail);
    if (detail) continue;
    out.push_back(LcpFile{entry.path(), modified, size});
  }
  return out;
}

}  // namespace trevanoke::engine
