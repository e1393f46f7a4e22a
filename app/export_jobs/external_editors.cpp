#include "app/export_jobs/external_editors.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <system_error>

#include "app/photo_id.h"
#include "trevanoke/base/json.h"
#include "trevanoke/base/temp_file.h"
#include "trevanoke/base/text.h"

namespace pelquora::app::export_jobs {

namespace fs = std::filesystem;
namespace base = trevanoke::base;

namespace {

bool is_blank(std::string_view text) {
  return base::trim(text).empty();
}

std::optional<std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

// The trimmed path as the key that tells editors apart: Linux paths keep their case; a trailing
// "/" (but the root's) does not make another path.
std::string path_key(std::string_view trimmed) {
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  return std::string(trimmed);
}

}  // namespace

std::string editor_name_from_editor_path(std::string_view path) {
  std::optional<std::string_view> last;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(pos, end - pos);
    if (part == "..") {
      last = std::nullopt;
    } else if (!part.empty() && part != ".") {
      last = part;
    }
    pos = end + 1;
  }
  // A path that ends in a parent-folder reference has no last normal component.
  std::string_view tail = path;
  while (tail.size() > 1 && tail.back() == '/') tail.remove_suffix(1);
  if (tail == ".." || tail.ends_with("/..")) last = std::nullopt;
  if (!last) return std::string(path);
  std::string_view name = *last;
  const std::size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && dot != 0) name = name.substr(0, dot);
  return std::string(name);
}

ExternalEditorConfig load_external_editor_config(const fs::path& data_dir) {
  const auto text = read_text(data_dir / kExternalEditorsFile);
  if (!text || !base::is_valid_utf8(*text)) return {};
  auto value = base::json::parse(*text);
  if (!value) return {};
  auto config = read_as<ExternalEditorConfig>(*value);
  if (!config) return {};
  for (ExternalEditorEntry& e : config->editors) {
    if (is_blank(e.name)) e.name = editor_name_from_editor_path(e.path);
  }
  return std::move(*config);
}

std::string external_editor_config_text(const ExternalEditorConfig& config) {
  base::json::Writer w(base::json::Style::kPretty);
  write_value(w, config);
  std::string text = w.take();
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

std::expected<ExternalEditorConfig, std::string> save_external_editor_config_file(
    const fs::path& data_dir, const ExternalEditorConfig& config) {
  ExternalEditorConfig out;
  std::vector<std::string> keys;
  for (const ExternalEditorEntry& e : config.editors) {
    const std::string path(base::trim(e.path));
    if (path.empty()) continue;
    std::string key = path_key(path);
    if (std::find(keys.begin(), keys.end(), key) != keys.end()) continue;
    keys.push_back(std::move(key));
    const std::string_view name = base::trim(e.name);
    out.editors.push_back(
        {path, name.empty() ? editor_name_from_editor_path(path) : std::string(name)});
  }
  out.color_space = normalize_editor_color_space(config.color_space);

  std::error_code ec;
  fs::create_directories(data_dir, ec);
  if (ec) return std::unexpected("Could not create " + path_text(data_dir) + ": " + ec.message());
  auto file = base::create_partial_temp_file(data_dir);
  if (!file) return std::unexpected(file.error().message);
  if (auto r = file->write(external_editor_config_text(out)); !r) {
    return std::unexpected(r.error().message);
  }
  if (auto r = file->sync(); !r) return std::unexpected(r.error().message);
  if (auto r = base::persist_temp_file(std::move(*file), data_dir / kExternalEditorsFile, false);
      !r) {
    return std::unexpected(r.error().message);
  }
  return out;
}

// ---- Detection ----

namespace {

std::string env_or(const char* name, std::string_view fallback) {
  const char* v = ::getenv(name);
  return v && *v ? std::string(v) : std::string(fallback);
}

bool is_executable_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

struct DesktopEntry {
  std::string name;
  std::string exec;
  std::string mime_types;
  std::string type;
  bool hidden = false;
};

// The keys of the "[Desktop Entry]" group that detection reads (unlocalised values only).
std::optional<DesktopEntry> read_desktop_entry(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  // A desktop entry is a small text file; anything far larger is not one.
  if (fs::file_size(path, ec) > (1u << 20) || ec) return std::nullopt;
  auto text = read_text(path);
  if (!text || !base::is_valid_utf8(*text)) return std::nullopt;
  DesktopEntry entry;
  bool in_group = false;
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      in_group = line == "[Desktop Entry]";
      continue;
    }
    if (!in_group) continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string_view key = base::trim(std::string_view(line).substr(0, eq));
    const std::string value(base::trim(std::string_view(line).substr(eq + 1)));
    if (key == "Name") entry.name = value;
    if (key == "Exec") entry.exec = value;
    if (key == "MimeType") entry.mime_types = value;
    if (key == "Type") entry.type = value;
    if (key == "Hidden") entry.hidden = value == "true";
  }
  if (entry.name.empty() || entry.exec.empty() || entry.hidden) return std::nullopt;
  if (!entry.type.empty() && entry.type != "Application") return std::nullopt;
  return entry;
}

bool lists_editable_image(std::string_view mime_types) {
  std::size_t pos = 0;
  while (pos <= mime_types.size()) {
    std::size_t end = mime_types.find(';', pos);
    if (end == std::string_view::npos) end = mime_types.size();
    const std::string_view type = base::trim(mime_types.substr(pos, end - pos));
    if (type == "image/tiff" || type == "image/jpeg") return true;
    pos = end + 1;
  }
  return false;
}

void add_detected_editor(std::vector<std::string>& seen, std::vector<ExternalEditorEntry>& out,
                         const std::string& name, const fs::path& path) {
  if (!is_executable_file(path)) return;
  std::string key = path_text(path);
  if (std::find(seen.begin(), seen.end(), key) != seen.end()) return;
  seen.push_back(key);
  out.push_back({std::move(key), name});
}

}  // namespace

fs::path desktop_exec_program(std::string_view exec) {
  std::string word;
  bool quoted = false;
  for (std::size_t i = 0; i < exec.size(); ++i) {
    const char c = exec[i];
    if (quoted) {
      if (c == '"') {
        quoted = false;
      } else if (c == '\\' && i + 1 < exec.size()) {
        word += exec[++i];
      } else {
        word += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ' ' || c == '\t') {
      if (!word.empty()) break;
    } else {
      word += c;
    }
  }
  if (quoted || word.empty()) return {};
  if (word.find('/') != std::string::npos) return word;
  const std::string path = env_or("PATH", "/usr/local/bin:/usr/bin:/bin");
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t end = path.find(':', pos);
    if (end == std::string::npos) end = path.size();
    const std::string folder = path.substr(pos, end - pos);
    if (!folder.empty() && folder.front() == '/') {
      const fs::path candidate = fs::path(folder) / word;
      if (is_executable_file(candidate)) return candidate;
    }
    pos = end + 1;
  }
  return {};
}

std::vector<fs::path> xdg_application_dirs() {
  std::vector<fs::path> dirs;
  auto add = [&dirs](const std::string& root) {
    // Relative entries are ignored, as the XDG base-directory rules say.
    if (root.empty() || root.front() != '/') return;
    const fs::path dir = (fs::path(root) / "applications").lexically_normal();
    if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) dirs.push_back(dir);
  };
  const char* home = ::getenv("HOME");
  add(env_or("XDG_DATA_HOME", home ? std::string(home) + "/.local/share" : std::string()));
  const std::string list = env_or("XDG_DATA_DIRS", "/usr/local/share:/usr/share");
  std::size_t pos = 0;
  while (pos <= list.size()) {
    std::size_t end = list.find(':', pos);
    if (end == std::string::npos) end = list.size();
    add(list.substr(pos, end - pos));
    pos = end + 1;
  }
  return dirs;
}

std::vector<ExternalEditorEntry> detect_external_editors() {
  std::vector<std::string> seen;
  std::vector<ExternalEditorEntry> out;
  for (const fs::path& dir : xdg_application_dirs()) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) continue;
    std::vector<fs::path> files;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      if (it->path().extension() == ".desktop") files.push_back(it->path());
    }
    // Listing order differs between file systems; name order keeps the result repeatable.
    std::sort(files.begin(), files.end());
    for (const fs::path& file : files) {
      const auto entry = read_desktop_entry(file);
      if (!entry || !lists_editable_image(entry->mime_types)) continue;
      const fs::path program = desktop_exec_program(entry->exec);
      if (!program.empty()) add_detected_editor(seen, out, entry->name, program);
    }
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const ExternalEditorEntry& a, const ExternalEditorEntry& b) {
                     return base::ascii_lowercase(a.name) < base::ascii_lowercase(b.name);
                   });
  return out;
}

}  // namespace pelquora::app::export_jobs
