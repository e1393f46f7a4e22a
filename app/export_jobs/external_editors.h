// The external-editor configuration ("external-editors.json" in the data folder) and the
// detection of installed editors through the desktop entries of the XDG application folders.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/command_table.h"

namespace pelquora::app::export_jobs {

inline constexpr std::string_view kExternalEditorsFile = "external-editors.json";

// The name shown for an editor whose name is blank: the path's last component without its last
// extension (a leading dot is no extension); the whole path when it has no last component.
std::string editor_name_from_editor_path(std::string_view path);

// The configuration as stored, with blank names completed; a missing, unreadable or invalid file
// (or anything but a regular file of at most 1 MiB)
// gives the default (no editors, "prophoto"). Never fails and never touches the file.
ExternalEditorConfig load_external_editor_config(const std::filesystem::path& data_dir);

// Normalises the configuration (trimmed paths, blank ones dropped, each path once, names
// completed, the colour space one of "srgb", "adobeRgb", "prophoto"), replaces the file in one
// move and answers what it wrote. Every editor must pass check_editor_path, else its text is the
// error and nothing is written. The error reads the failed step and the system's text.
std::expected<ExternalEditorConfig, std::string> save_external_editor_config_file(
    const std::filesystem::path& data_dir, const ExternalEditorConfig& config);

// The config file's text: pretty JSON, two spaces a level, no line break at the end.
std::string external_editor_config_text(const ExternalEditorConfig& config);

// The configuration from the text of the file (as load_external_editor_config reads it).
ExternalEditorConfig parse_external_editor_config(std::string_view text);

// The image editors the desktop lists: every desktop entry of $XDG_DATA_HOME/applications and of
// each $XDG_DATA_DIRS/applications whose MimeType names image/tiff or image/jpeg and whose Exec
// starts an existing executable. Each is listed by the path of its desktop entry and its Name;
// entries that start the same command are listed once; sorted by name without regard to ASCII
// case (stable). Entries that cannot be read or make no sense are passed over; never fails.
std::vector<ExternalEditorEntry> detect_external_editors();

// The application folders searched, in order, each once.
std::vector<std::filesystem::path> xdg_application_dirs();

// The keys of a desktop entry's "[Desktop Entry]" group that detection reads (unlocalised
// values, string escapes undone).
struct DesktopEntry {
  std::string name;
  std::string exec;
  std::string mime_types;
  std::string type;
  bool hidden = false;
};

// The entry of a desktop file's text; nothing for text that is not UTF-8, an entry without a
// name or a command, a hidden one or one of another type than "Application".
std::optional<DesktopEntry> parse_desktop_entry(std::string_view text);

struct DesktopExecWord {
  std::string text;
  bool quoted = false;  // some of it was written in double quotes
  friend bool operator==(const DesktopExecWord&, const DesktopExecWord&) = default;
};

// The words of an Exec value by the Desktop Entry rules: separated by blanks; a double-quoted
// stretch may hold blanks, and inside it a backslash escapes '"', '`', '$' and '\'; outside
// quotes a backslash escapes the next character. Nothing when a quote is left open.
std::optional<std::vector<DesktopExecWord>> split_desktop_exec(std::string_view exec);

// An executable named by a command's first word: a name with a "/" is taken when it is
// absolute (a relative one is refused), a bare name is searched on PATH (absolute folders
// only). Empty when there is none.
std::filesystem::path find_program(std::string_view program);

// The argument vector that starts an Exec value on `file`: the program found by find_program,
// then the words with their field codes expanded (%f %F %u %U the file, %% a percent sign, every
// other code dropped, a word of dropped codes alone left out). A command with no file field
// code gets the file as its last argument. Empty when the value does not parse or names no
// executable.
std::vector<std::string> desktop_exec_command(std::string_view exec, const std::string& file);

// The executable that desktop_exec_command starts for an Exec value; empty when none.
std::filesystem::path desktop_exec_program(std::string_view exec);

// What a saved editor must be: an absolute path of an executable regular file, or of a desktop
// entry in one of the application folders that detection would list.
std::expected<void, std::string> check_editor_path(std::string_view path);

// The argument vector that opens `file` in `editor` (a path checked as check_editor_path does):
// a desktop entry's command, or the executable with the file. "NAME is no longer installed at
// PATH" when the editor has gone.
std::expected<std::vector<std::string>, std::string> external_editor_command(
    const std::filesystem::path& editor, const std::filesystem::path& file);

}  // namespace pelquora::app::export_jobs
