// The external-editor configuration ("external-editors.json" in the data folder) and the
// detection of installed editors through the desktop entries of the XDG application folders.
#pragma once

#include <expected>
#include <filesystem>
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
// gives the default (no editors, "prophoto"). Never fails and never touches the file.
ExternalEditorConfig load_external_editor_config(const std::filesystem::path& data_dir);

// Normalises the configuration (trimmed paths, blank ones dropped, each path once, names
// completed, the colour space one of "srgb", "adobeRgb", "prophoto"), replaces the file in one
// move and answers what it wrote. The error reads the failed step and the system's text.
std::expected<ExternalEditorConfig, std::string> save_external_editor_config_file(
    const std::filesystem::path& data_dir, const ExternalEditorConfig& config);

// The config file's text: pretty JSON, two spaces a level, no line break at the end.
std::string external_editor_config_text(const ExternalEditorConfig& config);

// The image editors the desktop lists: every desktop entry of $XDG_DATA_HOME/applications and of
// each $XDG_DATA_DIRS/applications whose MimeType names image/tiff or image/jpeg and whose Exec
// names an existing executable; each executable once, sorted by name without regard to ASCII
// case (stable). Entries that cannot be read or make no sense are passed over; never fails.
std::vector<ExternalEditorEntry> detect_external_editors();

// The application folders searched, in order, each once.
std::vector<std::filesystem::path> xdg_application_dirs();

// The executable a desktop entry's Exec value names: its first word (quotes honoured), taken as
// it is when it holds a "/", else searched on PATH. Empty when there is none.
std::filesystem::path desktop_exec_program(std::string_view exec);

}  // namespace pelquora::app::export_jobs
