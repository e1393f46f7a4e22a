/*
 * Translates between the application's sliders and the texts of Camera Raw properties, and judges
 * whether either of them alters the picture. Reading overwrites a slider just where its key is
 * present and usable, so the caller sets defaults and as-shot values beforehand. Writing changes
 * no packet itself: it returns texts to set and names to drop, and asks the current packet through
 * a lookup which values to keep. Both directions take tone keys and limits from the same slider
 * table and lay out the 24 colour entries alike. No state is held between calls.
 */
#include "app/metadata/slider_mapping.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "app/edit_slider_table.h"
#include "trevanoke/base/text.h"
#include "trevanoke/interop/crs_keys.h"
#include "trevanoke/interop/xmp_document.h"

namespace pelquora::app::metadata {
namespace interop = trevanoke::interop;
namespace {

// The order here and in kAdjustments is the layout of `hsl`: entry colour * 3 + adjustment. Orange
// (1) with SaturationAdjustment (1) is entry 4, under the key "SaturationAdjustmentOrange".
// Reordering either list would attach stored values to other colours.
constexpr std::array<std::string_view, 8> kColours = {"Red",  "Orange", "Yellow", "Green",
                                                      "Aqua", "Blue",   "Purple", "Magenta"};
constexpr std::array<std::string_view, 3> kAdjustments = {"HueAdjustment", "SaturationAdjustment",
                                                          "LuminanceAdjustment"};

// round(x) half away from zero, saturated to 32 bits; NaN gives 0.
int32_t round_saturated(float x) {
  if (std::isnan(x)) return 0;
  // Converting a float outside the 32-bit range to an integer is undefined, so the limits are
  // tested first, in double, which holds both exactly.
  const double r = std::round(static_cast<double>(x));
  if (r >= static_cast<double>(std::numeric_limits<int32_t>::max())) {
    return std::numeric_limits<int32_t>::max();
  }
  if (r <= static_cast<double>(std::numeric_limits<int32_t>::min())) {
    return std::numeric_limits<int32_t>::min();
  }
  return static_cast<int32_t>(r);
}

// The sign is chosen after rounding, so 12.6 gives "+13" while 0.3 and -0.3 both give "0", never
// "+0" or "-0".
std::string signed_integer(float x) {
  const int32_t n = round_saturated(x);
  return n > 0 ? fmt::format("+{}", n) : fmt::format("{}", n);
}

std::string plain_integer(float x) {
  return fmt::format("{}", round_saturated(x));
}

// A NaN stays NaN (and writes as 0).
float held(float v, float lo, float hi) {
  return std::isnan(v) ? v : std::clamp(v, lo, hi);
}

std::string_view crs_key(const SliderRow& row) {
  return trevanoke::model::adjustment_info(row.code).crs_key;
}

// Measures against the as-shot pair, not against zero. The comparisons are strict: with a step of
// 2, a temperature exactly 2 away still counts as unmoved.
bool white_balance_differs(const EditSliders& s, float temperature_step) {
  return std::fabs(s.temperature - s.as_shot_temperature) > temperature_step ||
         std::fabs(s.tint - s.as_shot_tint) > 0.4f;
}

}  // namespace

// Infinity and NaN are refused along with bad text, so callers can clamp or compare a result
// without testing it again.
std::optional<float> parse_crs_float(std::string_view text) {
  auto v = trevanoke::base::parse_f32(interop::trim_xmp_space(text));
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return *v;
}

bool map_crs_to_sliders(const CrsSettingsMap& settings, bool is_raw, EditSliders& s) {
  auto read = [&](std::string_view key, float& field, float lo, float hi) {
    auto it = settings.find(key);
    if (it == settings.end()) return;
    // Under AutoTone, -999999 in a Basic tone key marks a value still to be measured, not one.
    if (interop::is_auto_tone_placeholder(settings, key).value_or(false)) return;
    // Text that does not parse leaves the field as it was, while a number out of range is pulled
    // to the nearest limit: "+150" for a colour entry becomes 100.
    if (auto v = parse_crs_float(it->second)) field = std::clamp(*v, lo, hi);
  };
  for (const SliderRow& row : kToneSliderRows) {
    const SliderLimits held = row.limits(false);
    read(crs_key(row), s.*row.field, held.lo, held.hi);
  }
  bool custom = false;
  if (is_raw) {
    auto wb = settings.find("WhiteBalance");
    // Numbers stored beside "As Shot" are not taken, so the sliders keep the caller's balance. A
    // packet with no WhiteBalance at all is not treated as as-shot, and its Temperature is read.
    const bool as_shot =
        wb != settings.end() &&
        trevanoke::base::equals_ignore_ascii_case(interop::trim_xmp_space(wb->second), "As Shot");
    if (!as_shot) {
      auto t = settings.find("Temperature");
      if (t != settings.end()) {
        // Unlike the other settings, a temperature out of range is dropped rather than clamped:
        // 1200 leaves the slider alone and the result false. Tint is still read afterwards,
        // independently.
        if (auto v = parse_crs_float(t->second); v && *v >= 1500 && *v <= 55000) {
          s.temperature = *v;
          custom = true;
        }
      }
      read("Tint", s.tint, -150, 150);
    }
  } else {
    // For photos that are not raw, the same two fields hold relative shifts instead of an absolute
    // balance, and the function returns false whatever was read.
    read("IncrementalTemperature", s.temperature, -100, 100);
    read("IncrementalTint", s.tint, -100, 100);
  }
  // The loop below indexes up to entry 23. A vector of another size is replaced by zeros as a
  // whole, not extended.
  if (s.hsl.size() != 24) s.hsl.assign(24, 0.0f);
  for (std::size_t c = 0; c < kColours.size(); ++c) {
    for (std::size_t a = 0; a < kAdjustments.size(); ++a) {
      read(std::string(kAdjustments[a]) + std::string(kColours[c]), s.hsl[c * 3 + a], -100, 100);
    }
  }
  return custom;
}

// Edges within 0.002 of the full frame count as uncropped, so a left edge of 0.001 alone is no
// crop. A straighten angle beyond 0.01 is enough with the edges untouched, but nothing counts
// without `has_crop`.
bool crop_is_effective(const EditSliders& s) {
  return s.has_crop && (s.crop_left > 0.002f || s.crop_top > 0.002f || s.crop_right < 0.998f ||
                        s.crop_bottom < 0.998f || std::fabs(s.straighten) > 0.01f);
}

void copy_crop(const EditSliders& from, EditSliders& to) {
  to.has_crop = from.has_crop;
  to.crop_left = from.crop_left;
  to.crop_top = from.crop_top;
  to.crop_right = from.crop_right;
  to.crop_bottom = from.crop_bottom;
  to.straighten = from.straighten;
  // The flag must travel with the edges: crs_values_for_sliders writes or removes crop properties
  // only when it is set.
  to.crop_touched = from.crop_touched;
}

bool edits_have_settings(const EditSliders& s, bool is_raw) {
  auto over = [](float v, float limit) { return std::fabs(v) > limit; };
  for (const SliderRow& row : kToneSliderRows) {
    if (over(s.*row.field, row.edited_above)) return true;
  }
  // For a raw photo these are the same steps crs_values_for_sliders uses to choose "Custom", so an
  // absolute balance that counts as an edit is also one that gets written. The 0.4 limits lie
  // under half a unit, so a value that rounds to a nonzero whole number always counts.
  if (over(s.temperature - s.as_shot_temperature, is_raw ? 2.0f : 0.4f)) return true;
  if (over(s.tint - s.as_shot_tint, 0.4f)) return true;
  for (float v : s.hsl) {
    if (over(v, 0.4f)) return true;
  }
  return crop_is_effective(s);
}

bool settings_change_render(const interop::CrsSettings& s, bool is_raw) {
  auto text = [&](std::string_view key) -> std::optional<std::string_view> {
    auto it = s.settings.find(key);
    if (it == s.settings.end()) return std::nullopt;
    return interop::trim_xmp_space(it->second);
  };
  // The profiles a photo renders with when nothing is chosen.
  if (auto profile = text("CameraProfile");
      profile && !profile->empty() && *profile != (is_raw ? "Adobe Standard" : "Embedded")) {
    return true;
  }
  if (!s.look_name.empty() && s.look_name != "Adobe Color" && s.look_name != "Adobe Standard" &&
      s.look_name != "Adobe Default") {
    return true;
  }
  // Presence alone decides here, whatever the value.
  if (s.settings.contains("trevanoke:FittedProfile")) return true;
  // Settings whose neutral value renders as if absent.
  static constexpr std::pair<std::string_view, float> kNeutral[] = {
      {"LensProfileEnable", 0},  {"AutoLateralCA", 0},        {"LensManualDistortionAmount", 0},
      {"VignetteAmount", 0},     {"DefringePurpleAmount", 0}, {"DefringeGreenAmount", 0},
      {"PerspectiveUpright", 0}, {"PerspectiveVertical", 0},  {"PerspectiveHorizontal", 0},
      {"PerspectiveRotate", 0},  {"PerspectiveAspect", 0},    {"PerspectiveScale", 100},
      {"PerspectiveX", 0},       {"PerspectiveY", 0},         {"PostCropVignetteAmount", 0},
      {"GrainAmount", 0},
  };
  // A text that is not a number is passed over. The comparison is with each key's own neutral
  // value, so PerspectiveScale "100" changes nothing and "90" does.
  for (const auto& [key, neutral] : kNeutral) {
    if (auto t = text(key)) {
      const auto v = parse_crs_float(*t);
      if (v && *v != neutral) return true;
    }
  }
  if (auto grey = text("ConvertToGrayscale");
      grey && trevanoke::base::equals_ignore_ascii_case(*grey, "True")) {
    return true;
  }
  // Just an empty curve or the exact two-point diagonal is the identity. A third point counts as a
  // change even when it lies on the diagonal.
  for (const auto& [name, points] : s.curves) {
    const bool identity =
        points.empty() || (points.size() == 2 && points[0] == std::array<float, 2>{0, 0} &&
                           points[1] == std::array<float, 2>{1, 1});
    if (!identity) return true;
  }
  for (const auto& [name, value] : s.structured) {
    if (!value.empty()) return true;
  }
  return false;
}

std::string format_crs_signed(float x) {
  // Rounding to hundredths first means any nonzero result is at least about 0.01 in size, so the
  // 0.004 tests only separate out zero: -0.003 becomes "0.00", not "-0.00".
  const float v = std::round(x * 100.0f) / 100.0f;
  if (!std::isfinite(v)) return "0.00";
  if (v > 0.004f) return fmt::format("+{:.2f}", v);
  if (v < -0.004f) return fmt::format("{:.2f}", v);
  return "0.00";
}

std::string format_crs_angle(float x) {
  if (!std::isfinite(x) || x == 0.0f) return "0.00";
  // Takes the shortest text that parses back to the same float: 1.5 stops at "+1.50", while
  // 1.80867 fails with two, three and four decimals and stops at "+1.80867". Nine decimals are
  // used without that check.
  for (int decimals = 2; decimals < 9; ++decimals) {
    std::string text = fmt::format("{:+.{}f}", x, decimals);
    if (parse_crs_float(text) == x) return text;
  }
  return fmt::format("{:+.9f}", x);
}

// An "As Shot" packet without numbers gives a value holding two empty texts, which differs from
// the empty result for any other balance.
std::optional<AsShotTexts> as_shot_texts(const CrsLookup& existing) {
  const std::optional<std::string> wb = existing("WhiteBalance");
  if (!wb || !trevanoke::base::equals_ignore_ascii_case(*wb, "As Shot")) return std::nullopt;
  return AsShotTexts{existing("Temperature"), existing("Tint")};
}

CrsValues crs_values_for_sliders(const EditSliders& s, bool incremental_white_balance,
                                 const ShownFrame& frame, const CrsLookup& existing,
                                 const AsShotTexts* recorded) {
  CrsValues out;
  auto& u = out.updates;
  // These three are set on every call, even with all sliders neutral.
  u["ProcessVersion"] = "15.4";
  u["HasSettings"] = "True";
  u["AlreadyApplied"] = "False";
  // Under Auto tone, a setting Auto measures that the slider still shows as the packet gives it
  // (absent or still to measure reads as 0) is left as the packet has it: a value written there
  // would read back as the measurement.
  const std::optional<std::string> auto_tone = existing("AutoTone");
  const bool auto_tone_on =
      auto_tone && (*auto_tone == "1" || trevanoke::base::equals_ignore_ascii_case(
                                             interop::trim_xmp_space(*auto_tone), "true"));
  for (const SliderRow& row : kToneSliderRows) {
    const SliderLimits limits = row.limits(false);
    const auto& setting = trevanoke::model::adjustment_info(row.code);
    // Whole numbers, or the two decimals of Exposure.
    auto text = [&](float value) {
      const float v = held(value, limits.lo, limits.hi);
      return setting.crs_decimals == 0 ? signed_integer(v) : format_crs_signed(v);
    };
    if (auto_tone_on && setting.has(trevanoke::model::kAutoTone)) {
      float stored = 0.0f;
      if (auto have = existing(setting.crs_key)) {
        auto v = parse_crs_float(*have);
        if (v && *v != -999999.0f) stored = *v;
      }
      // Compares the texts that would be written, not the floats: a slider at 12.3 and a stored
      // "12" both give "+12" for a whole-number setting, so the key is left out of the updates.
      if (text(s.*row.field) == text(stored)) continue;
    }
    u[std::string(setting.crs_key)] = text(s.*row.field);
  }

  if (incremental_white_balance) {
    u["IncrementalTemperature"] = signed_integer(held(s.temperature, -100, 100));
    u["IncrementalTint"] = signed_integer(held(s.tint, -100, 100));
  } else if (white_balance_differs(s, 2.0f)) {
    u["WhiteBalance"] = "Custom";
    u["Temperature"] = plain_integer(held(s.temperature, 2000, 50000));
    u["Tint"] = signed_integer(held(s.tint, -150, 150));
  } else {
    // The sliders sit at the as-shot balance. A named balance in the packet is kept, but "Custom"
    // is replaced, since it no longer describes them.
    std::string wb = "As Shot";
    const std::optional<std::string> have_wb = existing("WhiteBalance");
    if (have_wb && !have_wb->empty() &&
        !trevanoke::base::equals_ignore_ascii_case(*have_wb, "Custom")) {
      wb = *have_wb;
    }
    // The packet's own balance, "As Shot" among them, keeps the temperature and tint it records
    // (Lightroom writes the camera's beside "As Shot"). A custom balance set back to the camera's
    // gets those the file recorded beside "As Shot" before, or loses its own; so does a packet
    // without a balance, whose writer left none.
    const bool packets_own = have_wb && wb == *have_wb;
    const bool back_to_as_shot =
        !packets_own && trevanoke::base::equals_ignore_ascii_case(wb, "As Shot");
    const AsShotTexts* before = have_wb && !have_wb->empty() ? recorded : nullptr;
    for (std::string_view key : {"Temperature", "Tint"}) {
      // With "Custom" in the packet and a record holding temperature "5200" but no tint,
      // Temperature is updated to "5200" and Tint goes into the removals.
      std::optional<std::string> kept = !back_to_as_shot ? existing(key)
                                        : !before
                                            ? std::nullopt
                                            : (key == "Tint" ? before->tint : before->temperature);
      if (kept) {
        u[std::string(key)] = std::move(*kept);
      } else if (back_to_as_shot) {
        out.removals.insert(std::string(key));
      }
    }
    u["WhiteBalance"] = wb;
  }

  if (s.hsl.size() == 24) {
    // One moved entry writes all 24. When all are neutral, just the keys the packet already has
    // are written, as "0", so an old "+20" is reset without adding new keys.
    const bool neutral =
        std::all_of(s.hsl.begin(), s.hsl.end(), [](float v) { return std::fabs(v) <= 0.4f; });
    for (std::size_t c = 0; c < kColours.size(); ++c) {
      for (std::size_t a = 0; a < kAdjustments.size(); ++a) {
        const std::string key = std::string(kAdjustments[a]) + std::string(kColours[c]);
        if (!neutral || existing(key)) u[key] = signed_integer(held(s.hsl[c * 3 + a], -100, 100));
      }
    }
  }

  // An untouched crop yields neither updates nor removals, leaving the packet's own crop
  // properties alone.
  if (s.crop_touched) {
    if (crop_is_effective(s)) {
      const CrsCrop crop = apply_crop_to_crs(
          CropRect{s.crop_left, s.crop_top, s.crop_right, s.crop_bottom}, s.straighten, frame);
      u["HasCrop"] = "True";
      u["CropLeft"] = fmt::format("{:.6f}", crop.rect.left);
      u["CropTop"] = fmt::format("{:.6f}", crop.rect.top);
      u["CropRight"] = fmt::format("{:.6f}", crop.rect.right);
      u["CropBottom"] = fmt::format("{:.6f}", crop.rect.bottom);
      u["CropAngle"] = format_crs_angle(crop.angle);
      u["CropConstrainToWarp"] = "0";
    } else {
      // "False" is still written explicitly, and the old edges and angle are dropped so that none
      // remain beside it.
      u["HasCrop"] = "False";
      for (std::string_view key :
           {"CropLeft", "CropTop", "CropRight", "CropBottom", "CropAngle", "CropConstrainToWarp"}) {
        out.removals.insert(std::string(key));
      }
    }
  }
  return out;
}

}  // namespace pelquora::app::metadata
