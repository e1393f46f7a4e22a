/*
 * Turns Lightroom's develop-settings text into slider values by parsing it into fields, unquoting
 * the values and mapping them onto fresh defaults.
 */
#include "app/ai_adjust/catalog_edits.h"

#include <string>

#include "app/metadata/slider_mapping.h"
#include "trevanoke/base/text.h"
#include "trevanoke/interop/lightroom_text.h"

namespace pelquora::app::ai_adjust {

EditSliders fresh_sliders(bool is_raw) {
  EditSliders e;
  e.temperature = e.as_shot_temperature = is_raw ? 5500.0f : 0.0f;
  return e;
}

std::optional<CatalogEdits> catalog_edits_of(std::string_view develop_settings, bool is_raw) {
  auto fields = trevanoke::interop::parse_lightroom_develop_settings(develop_settings);
  if (!fields) return std::nullopt;
  metadata::CrsSettingsMap map;
  for (const auto& [key, value] : *fields) {
    std::string_view v = trevanoke::base::trim(value);
    // Strips one surrounding pair of quotes, so "5500" becomes 5500; a lone quote character is
    // kept.
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    map.emplace(key, std::string(v));
  }
  CatalogEdits out{fresh_sliders(is_raw), false};
  // The defaults must already be in out.edits, since the mapping writes over them.
  out.raw_wb_set = metadata::map_crs_to_sliders(map, is_raw, out.edits);
  return out;
}

}  // namespace pelquora::app::ai_adjust
