#include "app/recent_folders.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>

#include "trevanoke/base/json.h"
#include "trevanoke/base/temp_file.h"

namespace pelquora::app {

namespace json = trevanoke::base::json;
namespace fs = std::filesystem;

namespace {
// "recent.json" is a short list; a file beyond this is not ours to read.
constexpr std::uintmax_t kMaxRecentFileBytes = 4u << 20;
}  // namespace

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
  for (auto& entry : *list) {
    if (out.size() >= kMaxRecentFolders) break;
    if (fs::is_directory(fs::path(entry), ec)) out.push_back(std::move(entry));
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
  TREVANOKE_ASSIGN_OR_RETURN(auto temp, trevanoke::base::create_partial_temp_file(data_dir));
  TREVANOKE_TRY(temp.write(std::string_view(text)));
  TREVANOKE_TRY(temp.sync());
  return trevanoke::base::persist_temp_file(std::move(temp), data_dir / "recent.json", false);
}

void push_recent_folder(std::vector<std::string>& folders, const std::string& folder) {
  remove_recent_folder_entries(folders, folder);
  folders.insert(folders.begin(), folder);
  if (folders.size() > kMaxRecentFolders) folders.resize(kMaxRecentFolders);
}

void remove_recent_folder_entries(std::vector<std::string>& folders, const std::string& folder) {
  std::erase(folders, folder);
}

}  // namespace pelquora::app
