// The fonts of watermarks on this system, through fontconfig: the system font (the "sans-serif"
// match at a style's weight) and the font folders fontconfig lists, as one shared font table.
#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include "trevanoke/export/watermark.h"

namespace trevanoke::exports {

// A loader that asks fontconfig for the "sans-serif" face nearest an OpenType weight.
SystemFontLoader fontconfig_system_font();
// The folders fontconfig reads fonts from, in its order (none when it cannot be initialised).
std::vector<std::filesystem::path> fontconfig_font_folders();
// A font table with both.
std::shared_ptr<WatermarkFontTable> system_watermark_fonts();

}  // namespace trevanoke::exports
