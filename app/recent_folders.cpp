/*
 * Turns typed folder paths into one stored form and keeps the recent list in that form, on disk
 * and in memory. Loading passes each saved entry through the same normalisation as typed text, so
 * duplicates can be found by comparing bytes. The list functions hold no state: the caller owns
 * the vector, changes it in memory and saves it as a separate step. Loading answers failure with
 * an empty list, while saving returns its error.
 */
#include "app/recent_folders.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include "trevanoke/base/json.h"
#include "trevanoke/base/temp_file.h"
#include "trevanoke/base/text.h"

namespace pelquora::app {

namespace json = trevanoke::base::json;
namespace fs = std::filesystem;

namespace {
// "recent.json" is a short list; a file beyond this is not ours to read.
constexpr std::uintmax_t kMaxRecentFileBytes = 4u << 20;

// The components of a canonical path (realpath's result: no ".", "..", or empty parts).
std::vector<std::string> canonical_components(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start < path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > start) parts.emplace_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

std::string joined_path(const std::vector<std::string>& parts) {
  // No components means the root; an empty string here would read as "no folder given".
  if (parts.empty()) return "/";
  std::string out;
  for (const auto& p : parts) out.append("/").append(p);
  return out;
}

// lstat looks at the link itself, where stat would follow it. A path that cannot be examined
// counts as no link, so ".." then works lexically.
bool is_symlink(const std::string& path) {
  struct stat sb;
  return ::lstat(path.c_str(), &sb) == 0 && S_ISLNK(sb.st_mode);
}

}  // namespace

std::expected<void, std::string> check_absolute_folder_path(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) {
    return std::unexpected("Folder path contains a NUL character (no folder name can hold one): " +
                           trevanoke::base::utf8_lossy(text.substr(0, text.find('\0'))));
  }
  if (text.empty() || text.front() != '/') {
    return std::unexpected("Folder path must be absolute (start with /): " +
                           trevanoke::base::utf8_lossy(text));
  }
  return {};
}

std::expected<std::string, std::string> normalize_folder_path(std::string_view typed) {
  const std::string_view text = trevanoke::base::trim(typed);
  // Must come before the check below, which refuses an empty text.
  if (text.empty()) return std::string();
  if (auto r = check_absolute_folder_path(text); !r) return std::unexpected(r.error());
  std::vector<std::string> parts;
  std::size_t start = 1;
  while (start <= text.size()) {
    std::size_t slash = text.find('/', start);
    std::string_view part = text.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part == "..") {
      if (!parts.empty()) {
        const std::string prefix = joined_path(parts);
        // With "/a/link" pointing to "/x/y", "/a/link/../b" becomes "/x/b", not "/a/b". If
        // realpath fails, as for a dangling link, the parts stay and the link's own name is
        // dropped.
        if (is_symlink(prefix)) {
          if (char* real = ::realpath(prefix.c_str(), nullptr)) {
            parts = canonical_components(real);
            std::free(real);
          }
        }
        // Tested again because a link to "/" leaves no parts; ".." at the root stays at the root.
        if (!parts.empty()) parts.pop_back();
      }
    } else if (!part.empty() && part != ".") {
      parts.emplace_back(part);
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return joined_path(parts);
}

std::vector<std::string> load_recent_folders(const fs::path& data_dir) {
  const fs::path file = data_dir / "recent.json";
  std::error_code ec;
  auto size = fs::file_size(file, ec);
  if (ec || size > kMaxRecentFileBytes) return {};
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  if (!in.good() && !in.eof()) return {};
  auto doc = json::parse(text.str());
  if (!doc) return {};
  auto list = json::read_list(*doc, [](const json::Value& v) { return json::read_string(v); });
  if (!list) return {};
  std::vector<std::string> out;
  for (const auto& entry : *list) {
    // Counts kept entries only, so vanished folders and duplicates take no place from later ones.
    if (out.size() >= kMaxRecentFolders) break;
    auto folder = normalize_folder_path(entry);
    if (!folder || folder->empty()) continue;  // relative entries named another folder
    if (std::find(out.begin(), out.end(), *folder) != out.end()) continue;
    if (fs::is_directory(fs::path(*folder), ec)) out.push_back(std::move(*folder));
  }
  return out;
}

std::string recent_folders_json(const std::vector<std::string>& folders) {
  json::Writer w(json::Style::kPretty);
  w.begin_array();
  for (const auto& f : folders) w.string(f);
  w.end_array();
  return w.take();
}

trevanoke::base::Status save_recent_folders(const fs::path& data_dir,
                                            const std::vector<std::string>& folders) {
  std::error_code ec;
  fs::create_directories(data_dir, ec);  // a failure shows in the next step
  const std::string text = recent_folders_json(folders);
  // The temporary file lies in the data folder itself, beside the file it will replace. A failure
  // in writing or syncing returns before the replacement, so the earlier list stays.
  TREVANOKE_ASSIGN_OR_RETURN(auto temp, trevanoke::base::create_partial_temp_file(data_dir));
  TREVANOKE_TRY(temp.write(std::string_view(text)));
  TREVANOKE_TRY(temp.sync());
  return trevanoke::base::persist_temp_file(std::move(temp), data_dir / "recent.json", false);
}

void push_recent_folder(std::vector<std::string>& folders, const std::string& folder) {
  // Removing first means that reopening a listed folder in a full list of 20 goes to 19 and back
  // to 20, losing nothing; a new folder makes 21 and the last entry drops.
  remove_recent_folder_entries(folders, folder);
  folders.insert(folders.begin(), folder);
  if (folders.size() > kMaxRecentFolders) folders.resize(kMaxRecentFolders);
}

void remove_recent_folder_entries(std::vector<std::string>& folders, const std::string& folder) {
  std::erase(folders, folder);
}

}  // namespace pelquora::app
