// Develop presets: the 28 built-in presets (XMP texts built into the program), loading a preset
// by its id (a built-in id or the path of an XMP preset file), and where user presets live.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "trevanoke/base/error.h"
#include "trevanoke/interop/xmp_sidecar.h"

namespace trevanoke::interop {

// The largest preset file read: 8,000,000 bytes are refused. Real presets are a few kilobytes;
// one with an embedded RGB table about 340 KB.
inline constexpr std::size_t kMaxPresetBytes = 8'000'000;

struct BuiltinPresets {
  std::vector<CrsSettings> presets;   // sorted by group, table order within a group
  std::vector<std::string> messages;  // "Built-in {file}: {reason}"
};

// The built-in table's XMP texts, read afresh at every call.
BuiltinPresets read_builtin_presets();

// One built-in row: its file name (group folder, "/", name, ".xmp") and its XMP text.
struct BuiltinPresetText {
  std::string file_name;
  std::string text;
};
std::vector<BuiltinPresetText> builtin_preset_texts();

// A preset by id: "builtin:" and a built-in preset's UUID, or the path of a preset file. A
// missing preset, a file that is not a regular file, one of kMaxPresetBytes or more (checked
// while reading, so a growing file or a FIFO can't exhaust memory or hang), text that is not
// UTF-8 and XMP the reader refuses are each reported as such: "Preset ‘{id}’ is missing",
// "Preset ‘{id}’ is not a regular file", "Preset ‘{id}’ is too large", "Preset ‘{id}’ can't be
// read: {reason}" and "Preset ‘{id}’ is malformed: {reason}".
base::Result<CrsSettings> load_preset(std::string_view id);

struct PresetFolderLayout {
  std::vector<std::filesystem::path> preset_folders;
  std::optional<std::filesystem::path> layout_file;
  std::optional<std::filesystem::path> favorites_file;
};
// "xmp-presets" in each data folder; the two JSON files in the first one.
PresetFolderLayout preset_folder_layout(const std::vector<std::filesystem::path>& data_folders);

}  // namespace trevanoke::interop
