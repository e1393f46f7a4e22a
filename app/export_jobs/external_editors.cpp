/*
 * Keeps the list of external editors as a JSON file, finds installed ones through desktop entries,
 * and turns a chosen editor plus a photo file into an argument vector. Loading is lenient and
 * falls back to defaults, while saving refuses the whole list when one editor fails its check.
 * Detection, the check on save and the command built for a launch share one reading of desktop
 * entries, so what detection lists is judged by the same rules later. Nothing is cached between
 * calls: environment, folders and entries are read anew, so an editor removed after it was saved
 * shows up as an error at launch.
 */
#include "app/export_jobs/external_editors.h"

#include <unistd.h>

#include <algorithm>
#include <optional>
#include <system_error>

#include "app/path_text.h"
#include "trevanoke/base/file_read.h"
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

// The configuration and a desktop entry are small text files; anything far larger (or a device,
// a FIFO) is not one.
constexpr std::uint64_t kSmallTextMaxBytes = 1u << 20;

// The trimmed path as the key that tells editors apart: Linux paths keep their case; a trailing
// "/" (but the root's) does not make another path.
std::string path_key(std::string_view trimmed) {
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  return std::string(trimmed);
}

}  // namespace

// Walks the components by text alone, without touching the disk. Empty and "." parts leave the
// last name standing, so "/opt/paint.bin/." gives "paint", while ".." forgets it because the name
// before it is no longer where the path leads.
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
  // "paint.bin" becomes "paint"; ".paint" keeps its name because its only dot is at position 0.
  if (dot != std::string_view::npos && dot != 0) name = name.substr(0, dot);
  return std::string(name);
}

ExternalEditorConfig load_external_editor_config(const fs::path& data_dir) {
  const auto read = base::read_regular_file(data_dir / kExternalEditorsFile, kSmallTextMaxBytes);
  if (!read) return {};
  return parse_external_editor_config(*read);
}

ExternalEditorConfig parse_external_editor_config(std::string_view text) {
  if (!base::is_valid_utf8(text)) return {};
  auto value = base::json::parse(text);
  if (!value) return {};
  auto config = read_as<ExternalEditorConfig>(*value);
  if (!config) return {};
  // Names are completed in memory only, and the paths are not checked here. An editor that has
  // since gone therefore still loads, and external_editor_command reports it when it is used.
  for (ExternalEditorEntry& e : config->editors) {
    if (is_blank(e.name)) e.name = editor_name_from_editor_path(e.path);
  }
  // The dereferenced result is not a plain local variable, so without the explicit move the return
  // would copy the whole editor list.
  return std::move(*config);
}

std::string external_editor_config_text(const ExternalEditorConfig& config) {
  base::json::Writer w(base::json::Style::kPretty);
  write_value(w, config);
  std::string text = w.take();
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// Builds and checks the complete new configuration before the first change on disk, so a refused
// editor leaves the stored file as it was. The caller gets the normalised form back, which can
// differ from what it passed in.
std::expected<ExternalEditorConfig, std::string> save_external_editor_config_file(
    const fs::path& data_dir, const ExternalEditorConfig& config) {
  ExternalEditorConfig out;
  std::vector<std::string> keys;
  for (const ExternalEditorEntry& e : config.editors) {
    const std::string path(base::trim(e.path));
    if (path.empty()) continue;
    std::string key = path_key(path);
    // The first spelling of a path wins, with its name: after "/opt/paint", a later "/opt/paint/"
    // is skipped. This comes before the check, so a repeated path is neither checked twice nor
    // able to fail the save.
    if (std::find(keys.begin(), keys.end(), key) != keys.end()) continue;
    if (auto ok = check_editor_path(path); !ok) return std::unexpected(ok.error());
    keys.push_back(std::move(key));
    const std::string_view name = base::trim(e.name);
    out.editors.push_back(
        {path, name.empty() ? editor_name_from_editor_path(path) : std::string(name)});
  }
  out.color_space = normalize_editor_color_space(config.color_space);

  std::error_code ec;
  fs::create_directories(data_dir, ec);
  if (ec) return std::unexpected("Could not create " + path_text(data_dir) + ": " + ec.message());
  // The temporary file is made in the data folder itself because a rename can replace a file in
  // one step only within the same file system.
  auto file = base::create_partial_temp_file(data_dir);
  if (!file) return std::unexpected(file.error().message);
  if (auto r = file->write(external_editor_config_text(out)); !r) {
    return std::unexpected(r.error().message);
  }
  // The content has to reach the disk before the file takes its final name; in the other order a
  // power cut could leave the new name on incomplete content.
  if (auto r = file->sync(); !r) return std::unexpected(r.error().message);
  if (auto r = base::persist_temp_file(std::move(*file), data_dir / kExternalEditorsFile, false);
      !r) {
    return std::unexpected(r.error().message);
  }
  return out;
}

// ---- Detection ----

namespace {

// A variable that is set but empty counts as unset, as the XDG rules ask for their variables. The
// value is copied because a later change of the environment may invalidate the pointer getenv
// returned.
std::string env_or(const char* name, std::string_view fallback) {
  const char* v = ::getenv(name);
  return v && *v ? std::string(v) : std::string(fallback);
}

bool is_executable_file(const fs::path& path) {
  std::error_code ec;
  // The regular-file test is needed beside access, since a folder also passes X_OK when it may be
  // entered. A path that cannot be examined counts as not executable.
  return fs::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

// A string value of a desktop entry with its escapes (\s \n \t \r \\) undone; another
// backslash is kept as it stands, for the Exec rules to read.
std::string unescape_desktop_value(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    // A backslash at the very end has nothing to escape and stays as text.
    if (value[i] != '\\' || i + 1 == value.size()) {
      out += value[i];
      continue;
    }
    const char next = value[++i];
    if (next == 's') {
      out += ' ';
    } else if (next == 'n') {
      out += '\n';
    } else if (next == 't') {
      out += '\t';
    } else if (next == 'r') {
      out += '\r';
    } else if (next == '\\') {
      out += '\\';
    } else {
      // Exec values are unescaped twice, here and in split_desktop_exec. The text "\$5" inside
      // double quotes must leave here with its backslash, so that the word splitter can still read
      // it as an escaped dollar sign.
      out += '\\';
      out += next;
    }
  }
  return out;
}

std::optional<DesktopEntry> read_desktop_entry(const fs::path& path) {
  auto text = base::read_regular_file(path, kSmallTextMaxBytes);
  if (!text) return std::nullopt;
  return parse_desktop_entry(*text);
}

// Compares whole entries between semicolons, so "image/png; image/tiff;" matches on its second
// entry, while a longer type that merely contains one of the names does not. The empty piece after
// a closing semicolon is harmless.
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

// A desktop entry detection lists: an application that edits TIFF or JPEG files and whose
// command starts an executable that exists.
std::optional<DesktopEntry> read_editor_entry(const fs::path& path) {
  auto entry = read_desktop_entry(path);
  if (!entry || !lists_editable_image(entry->mime_types)) return std::nullopt;
  // The empty file name is a placeholder: only whether a program is found matters here, and a
  // usable command is never empty because the program is its first element.
  if (desktop_exec_command(entry->exec, "").empty()) return std::nullopt;
  return entry;
}

// Only files directly in an application folder count, not those in its subfolders. Both sides are
// normalised as text, so "." and ".." parts do not hide a match, but symbolic links are not
// followed.
bool lies_in_application_dir(const fs::path& path) {
  const fs::path parent = path.lexically_normal().parent_path();
  for (const fs::path& dir : xdg_application_dirs()) {
    if (parent == dir) return true;
  }
  return false;
}

}  // namespace

std::optional<DesktopEntry> parse_desktop_entry(std::string_view text) {
  if (!base::is_valid_utf8(text)) return std::nullopt;
  DesktopEntry entry;
  bool in_group = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      // Every other group header switches reading off, so the Name and Exec of a "[Desktop Action
      // …]" group cannot replace those of the application itself.
      in_group = line == "[Desktop Entry]";
      continue;
    }
    if (!in_group) continue;
    // Splits at the first "=" only, so "Exec=env A=1 paint %f" keeps "env A=1 paint %f" as its
    // value.
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = base::trim(line.substr(0, eq));
    const std::string_view value = base::trim(line.substr(eq + 1));
    // Keys must match exactly, which passes over localised ones such as "Name[de]". When a key is
    // repeated, the later line wins.
    if (key == "Name") entry.name = unescape_desktop_value(value);
    if (key == "Exec") entry.exec = unescape_desktop_value(value);
    if (key == "MimeType") entry.mime_types = std::string(value);
    if (key == "Type") entry.type = std::string(value);
    if (key == "Hidden") entry.hidden = value == "true";
  }
  if (entry.name.empty() || entry.exec.empty() || entry.hidden) return std::nullopt;
  if (!entry.type.empty() && entry.type != "Application") return std::nullopt;
  return entry;
}

std::optional<std::vector<DesktopExecWord>> split_desktop_exec(std::string_view exec) {
  std::vector<DesktopExecWord> words;
  // Having no word differs from having an empty one: a run of blanks adds nothing, while "" in the
  // Exec value starts a word that is kept although its text is empty. Quotes may also open in the
  // middle of a word, so a"b c"d is the single word "ab cd".
  std::optional<DesktopExecWord> word;
  bool quoted = false;
  for (std::size_t i = 0; i < exec.size(); ++i) {
    const char c = exec[i];
    if (quoted) {
      if (c == '"') {
        quoted = false;
      } else if (c == '\\' && i + 1 < exec.size() &&
                 std::string_view("\"`$\\").find(exec[i + 1]) != std::string_view::npos) {
        word->text += exec[++i];
      } else {
        // Inside quotes, a backslash before any character but the four escapable ones is ordinary
        // text and stays in the word.
        word->text += c;
      }
    } else if (c == ' ' || c == '\t' || c == '\n') {
      if (word) words.push_back(std::move(*word));
      word.reset();
    } else {
      if (!word) word.emplace();
      if (c == '"') {
        quoted = true;
        word->quoted = true;
      } else if (c == '\\' && i + 1 < exec.size()) {
        word->text += exec[++i];
      } else {
        word->text += c;
      }
    }
  }
  if (quoted) return std::nullopt;
  if (word) words.push_back(std::move(*word));
  return words;
}

fs::path find_program(std::string_view program) {
  if (program.empty()) return {};
  if (program.find('/') != std::string_view::npos) {
    // Relative to no folder we could name: only an absolute program is taken.
    if (program.front() != '/') return {};
    return is_executable_file(fs::path(program)) ? fs::path(program) : fs::path();
  }
  const std::string path = env_or("PATH", "/usr/local/bin:/usr/bin:/bin");
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t end = path.find(':', pos);
    if (end == std::string::npos) end = path.size();
    const std::string folder = path.substr(pos, end - pos);
    // An empty PATH element, which a shell takes for the working folder, is skipped along with
    // relative ones, so the result does not depend on where the server was started. The first
    // folder that holds an executable of that name wins.
    if (!folder.empty() && folder.front() == '/') {
      const fs::path candidate = fs::path(folder) / std::string(program);
      if (is_executable_file(candidate)) return candidate;
    }
    pos = end + 1;
  }
  return {};
}

// Splits into words first and expands field codes afterwards, so blanks in the file's path never
// divide an argument. With "paint --in=%f %i" and "/a b.tif", the vector is the found path of
// paint, then "--in=/a b.tif"; the "%i" word disappears.
std::vector<std::string> desktop_exec_command(std::string_view exec, const std::string& file) {
  const auto words = split_desktop_exec(exec);
  if (!words || words->empty()) return {};
  std::vector<std::string> argv;
  bool has_file = false;
  for (std::size_t w = 0; w < words->size(); ++w) {
    const DesktopExecWord& word = (*words)[w];
    std::string out;
    bool dropped_only = true;
    for (std::size_t i = 0; i < word.text.size(); ++i) {
      const char c = word.text[i];
      // A "%" that ends a word has no code after it and is kept literally.
      if (c != '%' || i + 1 == word.text.size()) {
        out += c;
        // Ordinary text marks the word as worth keeping even when its code expands to nothing:
        // "--icon=%i" stays as "--icon=", whereas "%i" alone is left out.
        dropped_only = false;
        continue;
      }
      const char code = word.text[++i];
      if (code == '%') {
        out += '%';
        dropped_only = false;
      } else if (code == 'f' || code == 'F' || code == 'u' || code == 'U') {
        out += file;
        has_file = true;
        dropped_only = false;
      }
      // Every other field code (%i %c %k and the deprecated ones) is dropped.
    }
    if (w == 0) {
      // The program itself is never made of field codes.
      if (out != word.text) return {};
      const fs::path program = find_program(out);
      if (program.empty()) return {};
      argv.push_back(program.string());
      continue;
    }
    // A word that held nothing but dropped field codes goes; an empty quoted word stays.
    if (out.empty() && dropped_only && !word.text.empty()) continue;
    argv.push_back(std::move(out));
  }
  // A command without a file field code is given the file after its own arguments.
  if (!has_file) argv.push_back(file);
  return argv;
}

fs::path desktop_exec_program(std::string_view exec) {
  const std::vector<std::string> argv = desktop_exec_command(exec, "");
  return argv.empty() ? fs::path() : fs::path(argv.front());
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
  // The user's own folder goes first, which lets its entries win over system ones when detection
  // meets the same command twice. Without HOME the fallback is empty and add drops it; a relative
  // XDG_DATA_HOME is dropped too, without turning to HOME.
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
  std::vector<std::vector<std::string>> seen;
  std::vector<ExternalEditorEntry> out;
  for (const fs::path& dir : xdg_application_dirs()) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) continue;
    std::vector<fs::path> files;
    // A failure partway through a listing ends only that folder's loop; the entries gathered so
    // far are still used.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      if (it->path().extension() == ".desktop") files.push_back(it->path());
    }
    // Listing order differs between file systems; name order keeps the result repeatable.
    std::sort(files.begin(), files.end());
    for (const fs::path& file : files) {
      const auto entry = read_editor_entry(file);
      if (!entry) continue;
      // Two entries that start the same command are one editor.
      std::vector<std::string> command = desktop_exec_command(entry->exec, "");
      // Commands are compared after expansion with an empty file, so "paint %f", "paint %U" and
      // plain "paint" are the same, while "paint -n %f" remains a separate editor.
      if (std::find(seen.begin(), seen.end(), command) != seen.end()) continue;
      seen.push_back(std::move(command));
      out.push_back({path_text(file.lexically_normal()), entry->name});
    }
  }
  // Editors with equal names keep the order they were found in: by folder, then by file name.
  std::stable_sort(out.begin(), out.end(),
                   [](const ExternalEditorEntry& a, const ExternalEditorEntry& b) {
                     return base::ascii_lowercase(a.name) < base::ascii_lowercase(b.name);
                   });
  return out;
}

std::expected<void, std::string> check_editor_path(std::string_view path) {
  const fs::path p{std::string(path)};
  if (!p.is_absolute())
    return std::unexpected("An external editor must be an absolute path: " + std::string(path));
  // Only a desktop entry in an application folder is read as one; a ".desktop" file elsewhere must
  // pass the executable test below like any other file. external_editor_command draws the same
  // line, and the two have to stay in step.
  if (p.extension() == ".desktop" && lies_in_application_dir(p)) {
    if (read_editor_entry(p)) return {};
    return std::unexpected(std::string(path) + " is not a desktop entry of an image editor");
  }
  if (!is_executable_file(p))
    return std::unexpected(std::string(path) + " is not an executable file");
  return {};
}

std::expected<std::vector<std::string>, std::string> external_editor_command(const fs::path& editor,
                                                                             const fs::path& file) {
  // Used for error texts only; it comes from the path, so a desktop entry appears under its file
  // name and not under its Name key.
  const std::string name = editor_name_from_editor_path(path_text(editor));
  // A relative path (from a file written before saves were checked) would start whatever the
  // server's working folder holds under that name.
  if (!editor.is_absolute())
    return std::unexpected("An external editor must be an absolute path: " + path_text(editor));
  if (editor.extension() == ".desktop" && lies_in_application_dir(editor)) {
    const auto entry = read_editor_entry(editor);
    if (!entry) return std::unexpected(name + " is no longer installed at " + path_text(editor));
    // The entry was accepted just above with an empty file name; the command is now built again
    // with the real one, which looks up the program once more.
    return desktop_exec_command(entry->exec, file.string());
  }
  if (!is_executable_file(editor))
    return std::unexpected(name + " is no longer installed at " + path_text(editor));
  // Each path is one element of the vector, so blanks or quotes in it need no escaping.
  return std::vector<std::string>{editor.string(), file.string()};
}

}  // namespace pelquora::app::export_jobs
