// The edits of a Lightroom catalog row: its develop-settings text mapped onto fresh sliders.
#pragma once

#include <optional>
#include <string_view>

#include "app/payloads.h"

namespace pelquora::app::ai_adjust {

// Sliders at their defaults, with the as-shot temperature of a raw photo (5500 K) or of another
// (none).
EditSliders fresh_sliders(bool is_raw);

// Lightroom's develop settings mapped onto fresh sliders; none when the text does not parse.
struct CatalogEdits {
  EditSliders edits;
  bool raw_wb_set = false;
};
std::optional<CatalogEdits> catalog_edits_of(std::string_view develop_settings, bool is_raw);

}  // namespace pelquora::app::ai_adjust
