/*
 * Turns the crs attributes of one XML element into a look's settings record, scaling and
 * range-checking each number on the way. A small number reader handles one attribute, and the
 * record builder calls it for one field after another, stopping at the first failure. An absent
 * attribute leaves the record's default in place, and toning and the vignette are filled in only
 * when a saturation or the amount is non-zero.
 */
#include "trevanoke/interop/crs_look_settings.h"

#include <fmt/format.h>
#include <cmath>

#include "trevanoke/base/text.h"
#include "trevanoke/interop/crs_keys.h"
#include "trevanoke/interop/xmp_document.h"

namespace trevanoke::interop {

base::Result<std::optional<float>> read_crs_look_number(const XmlElement& d, std::string_view key,
                                                        float scale, float lo, float hi) {
  const XmlAttribute* a = d.attribute(kNsCrs, key);
  if (!a || a->value.empty()) return std::optional<float>();
  std::string_view text = a->value;
  while (text.starts_with('+')) text.remove_prefix(1);
  auto v = base::parse_f32(text);
  if (!v) {
    return base::fail(base::ErrorKind::kInvalid,
                      fmt::format("Invalid profile setting {}: {}", key, v.error().message));
  }
  const float value = *v / scale;
  if (!std::isfinite(value) || !(value >= lo && value <= hi)) {
    return base::fail(base::ErrorKind::kInvalid,
                      fmt::format("Profile setting {} is out of range", key));
  }
  return std::optional<float>(value);
}

base::Result<model::LookSettings> read_crs_look_settings(const XmlElement& d) {
  namespace k = crs_keys;
  model::LookSettings s;
  // A slot is written only when the attribute has a value, so defaults survive.
  auto read = [&](const CrsKey& row, float& slot, float lo, float hi) -> base::Status {
    TREVANOKE_ASSIGN_OR_RETURN(const auto v, read_crs_look_number(d, row.key, row.scale, lo, hi));
    if (v) slot = *v;
    return {};
  };
  TREVANOKE_TRY(read(k::kExposure, s.exposure, -5, 5));
  TREVANOKE_TRY(read(k::kSaturation, s.saturation, -1, 1));
  TREVANOKE_TRY(read(k::kWhites, s.whites, -1, 1));
  TREVANOKE_TRY(read(k::kVibrance, s.vibrance, -1, 1));
  TREVANOKE_TRY(read(k::kTexture, s.texture, -1, 1));
  TREVANOKE_TRY(read(k::kCalibration[6], s.shadow_tint, -1, 1));
  // The key table holds pairs, so i = 1 reads keys 2 and 3; key 6, after the three pairs, was read
  // above.
  for (std::size_t i = 0; i < 3; ++i) {
    TREVANOKE_TRY(read(k::kCalibration[2 * i], s.calibration[i][0], -1, 1));
    TREVANOKE_TRY(read(k::kCalibration[2 * i + 1], s.calibration[i][1], -1, 1));
  }
  for (std::size_t c = 0; c < 8; ++c) {
    for (std::size_t part = 0; part < 3; ++part)
      TREVANOKE_TRY(read(k::kHsl[c][part], s.hsl[c][part], -1, 1));
  }
  for (std::size_t i = 0; i < 4; ++i)
    TREVANOKE_TRY(read(k::kParametric[i], s.parametric[i], -1, 1));
  for (std::size_t i = 0; i < 3; ++i)
    TREVANOKE_TRY(read(k::kParametricSplits[i], s.splits[i], 0, 1));
  model::Toning toning;
  TREVANOKE_TRY(read(k::kShadowHue, toning.shadows[0], 0, 1));
  TREVANOKE_TRY(read(k::kShadowSat, toning.shadows[1], 0, 1));
  TREVANOKE_TRY(read(k::kHighlightHue, toning.highlights[0], 0, 1));
  TREVANOKE_TRY(read(k::kHighlightSat, toning.highlights[1], 0, 1));
  TREVANOKE_TRY(read(k::kSplitBalance, toning.balance, -1, 1));
  // Hues and balance alone don't count as toning, but they have been range-checked by now, so a
  // bad one still fails the whole read.
  if (toning.shadows[1] != 0.0f || toning.highlights[1] != 0.0f) s.toning = toning;
  TREVANOKE_ASSIGN_OR_RETURN(const auto amount,
                             read_crs_look_number(d, k::kPostCropAmount.key, 100, -1, 1));
  // With no amount or a zero one, the other vignette attributes aren't looked at, so even an
  // unsupported style passes.
  if (amount && *amount != 0.0f) {
    model::Vignette v;
    v.amount = *amount;
    const XmlAttribute* style = d.attribute(kNsCrs, "PostCropVignetteStyle");
    const std::string_view text = style ? std::string_view(style->value) : std::string_view();
    // The style is compared as text, so "2" is accepted but "+2" or "2.0" is refused.
    if (text.empty() || text == "0" || text == "1") {
      v.style = 1;
    } else if (text == "2" || text == "3") {
      v.style = static_cast<std::uint8_t>(text[0] - '0');
    } else {
      return base::fail(base::ErrorKind::kUnsupported,
                        fmt::format("Unsupported profile vignette style {}", text));
    }
    TREVANOKE_TRY(read(k::kPostCropMidpoint, v.midpoint, 0, 1));
    TREVANOKE_TRY(read(k::kPostCropFeather, v.feather, 0, 1));
    TREVANOKE_TRY(read(k::kPostCropRoundness, v.roundness, -1, 1));
    TREVANOKE_TRY(read(k::kPostCropHighlights, v.highlights, 0, 1));
    s.vignette = v;
  }
  TREVANOKE_TRY(model::validate_look_settings(s));
  return s;
}

}  // namespace trevanoke::interop
