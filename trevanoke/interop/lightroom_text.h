// Lightroom's develop-settings text: the Lua-style table reader for structured values, the flat
// split of an edit's "s = { Key = value, ... }" text into fields, and the import of such an edit
// (or an XMP text in its place) into Camera Raw settings.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "trevanoke/base/error.h"
#include "trevanoke/interop/xmp_sidecar.h"

namespace trevanoke::interop {

// A structured value of a Lightroom table: Text, List (positional entries) or Fields (named
// entries, ordered by name); the same value type the XMP reader gives structured settings.
using LightroomValue = CrsValue;

// At most 63 tables open at once.
inline constexpr int kMaxLightroomTableDepth = 63;

// One whole text as one value; every scalar stays text.
base::Result<LightroomValue> parse_lightroom_table_text(std::string_view text);

// An edit's top-level fields: key to the raw value text (quotes and braces kept).
using DevelopFields = std::map<std::string, std::string, std::less<>>;

// Texts of 16,000,000 bytes or more are refused.
inline constexpr std::size_t kMaxDevelopSettingsBytes = 16'000'000;
// At most 127 braces open inside the outer table.
inline constexpr int kMaxDevelopDepth = 127;

base::Result<DevelopFields> parse_lightroom_develop_settings(std::string_view text);

// "True" or "False" from a Look's Parameters, or nothing.
std::optional<std::string> lightroom_settings_flag(const DevelopFields& look);
bool lightroom_edit_is_grayscale(const DevelopFields& edit);

// An edit in Camera Raw vocabulary, with the warnings the import made.
struct ImportedSettings {
  CrsSettings settings;
  std::vector<std::string> warnings;
};

// Lightroom text (or an XMP text, recognised by its "<") as Camera Raw settings: scalars as
// Camera Raw text, structured entries as values, tone curves as points, the Look as the
// engine's look keys, pre-2012 tone sliders converted, missing crop edges filled.
base::Result<ImportedSettings> lightroom_text_to_crs_settings(std::string_view text);

}  // namespace trevanoke::interop
