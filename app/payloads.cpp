/*
 * Reads and writes the JSON values whose rules go beyond a plain field: an engine name with an
 * alias, a three-state change, a forgiving colour space name.
 */
#include "app/payloads.h"

#include <cctype>

#include "trevanoke/base/json.h"

namespace pelquora::app {

JsonRead<CullEngineMode> EnumText<CullEngineMode>::read(const json::Value& v) {
  auto s = json::read_string_view(v);
  if (!s) return std::unexpected(s.error());
  if (*s == "basic" || *s == "appleNeuralEngine") return CullEngineMode::kBasic;
  if (*s == "localVisionModel") return CullEngineMode::kLocalVisionModel;
  return std::unexpected(json::custom_error(
      "unknown variant `" + std::string(*s) + "`, expected " + json::name_list(kNames), v));
}

JsonRead<ProfileIdChange> json_read(json::Tag<ProfileIdChange>, const json::Value& v) {
  // Null is a value here, so this reader yields kClear or kSet, never kKeep.
  if (v.is_null()) return ProfileIdChange{ProfileIdChange::Kind::kClear, {}};
  auto r = json::read_string(v);
  if (!r) return std::unexpected(r.error());
  return ProfileIdChange{ProfileIdChange::Kind::kSet, std::move(*r)};
}

void json_write(json::Writer& w, const ProfileIdChange& change) {
  if (change.kind == ProfileIdChange::Kind::kSet) {
    w.string(change.value);
  } else {
    // kKeep is written as null too, so it would read back as kClear.
    w.null();
  }
}

std::string normalize_editor_color_space(std::string_view text) {
  // The cast matters: a negative char passed to isspace or tolower is undefined behaviour.
  auto is_space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  std::string lower;
  for (char c : text)
    lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (lower == "srgb") return "srgb";
  if (lower == "adobergb" || lower == "adobe_rgb") return "adobeRgb";
  // Unknown or empty text is no error: " Adobe_RGB " gives "adobeRgb", while "adobe rgb" ends
  // here.
  return "prophoto";
}

}  // namespace pelquora::app
