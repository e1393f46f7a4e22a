/*
 * Builds the key table, reads property text into checked values, writes values back as text and
 * converts Lightroom's crop to the recipe's. A signed slider passes from read_crs_signed through
 * the placeholder test to read_crs_scaled, which marks the key and has read_crs_number parse it.
 * The seen set of CrsReader is the state these calls share; the readers that take plain
 * CrsProperties leave it alone, so their callers must mark keys themselves. Failures come back as
 * kInvalid results that name the key or quote the text, while an absent optional key is no
 * failure.
 */
#include "trevanoke/interop/crs_keys.h"

#include <fmt/format.h>
#include <algorithm>
#include <cmath>

#include "trevanoke/base/text.h"

namespace trevanoke::interop {
namespace {

using base::ErrorKind;
using base::fail;

// Joins the single rows and the grouped arrays into one list. A key constant added to the header
// is not found by find_crs_key until it is also added here.
std::vector<CrsKey> build_table() {
  using namespace crs_keys;
  std::vector<CrsKey> t = {kIncrementalTemperature,
                           kIncrementalTint,
                           kTemperature,
                           kTint,
                           kExposure,
                           kContrast,
                           kHighlights,
                           kShadows,
                           kWhites,
                           kBlacks,
                           kTexture,
                           kClarity,
                           kDehaze,
                           kVibrance,
                           kSaturation,
                           kHdrMaxValue};
  t.insert(t.end(), kSdr.begin(), kSdr.end());
  t.insert(t.end(), kParametric.begin(), kParametric.end());
  t.push_back(kCurveRefineSaturation);
  t.insert(t.end(), kParametricSplits.begin(), kParametricSplits.end());
  // The mixer is nested by colour, so hue, saturation and luminance of one colour stay next to
  // each other: 8 colours give 24 rows.
  for (const auto& colour : kHsl) t.insert(t.end(), colour.begin(), colour.end());
  t.insert(t.end(), kGrayMixer.begin(), kGrayMixer.end());
  for (const CrsKey& k : {kMidtoneHue,
                          kMidtoneSat,
                          kMidtoneLum,
                          kSplitBalance,
                          kGradeBlending,
                          kGlobalHue,
                          kGlobalSat,
                          kGlobalLum,
                          kShadowHue,
                          kHighlightHue,
                          kShadowSat,
                          kHighlightSat,
                          kShadowLum,
                          kHighlightLum,
                          kSharpness,
                          kSharpenRadius,
                          kSharpenDetail,
                          kSharpenEdgeMasking,
                          kLuminanceSmoothing,
                          kLumaDetail,
                          kLumaContrast,
                          kColorNoiseReduction,
                          kChromaDetail,
                          kChromaSmoothness,
                          kLensDistortion,
                          kLensVignetting,
                          kLensManualDistortion,
                          kDefringePurpleAmount,
                          kDefringeGreenAmount,
                          kDefringePurpleHueLo,
                          kDefringeGreenHueLo,
                          kDefringePurpleHueHi,
                          kDefringeGreenHueHi,
                          kVignetteAmount,
                          kVignetteMidpoint}) {
    t.push_back(k);
  }
  t.insert(t.end(), kPerspective.begin(), kPerspective.end());
  for (const CrsKey& k : {kPostCropAmount, kPostCropMidpoint, kPostCropRoundness, kPostCropFeather,
                          kPostCropHighlights, kGrainAmount, kGrainSize, kGrainFrequency}) {
    t.push_back(k);
  }
  t.insert(t.end(), kCalibration.begin(), kCalibration.end());
  t.insert(t.end(), kCrop.begin(), kCrop.end());
  return t;
}

constexpr std::string_view kNoSettingKeys[] = {"Version",
                                               "ProcessVersion",
                                               "HasSettings",
                                               "HasCrop",
                                               "PresetType",
                                               "Cluster",
                                               "UUID",
                                               "SupportsAmount",
                                               "SupportsAmount2",
                                               "SupportsColor",
                                               "SupportsMonochrome",
                                               "SupportsHighDynamicRange",
                                               "SupportsNormalDynamicRange",
                                               "SupportsSceneReferred",
                                               "SupportsOutputReferred",
                                               "CameraModelRestriction",
                                               "Copyright",
                                               "ContactInfo",
                                               "Name",
                                               "ShortName",
                                               "SortName",
                                               "Description",
                                               "Group",
                                               "ToneCurveName",
                                               "ToneCurveName2012",
                                               "CameraProfileDigest",
                                               "ShowInPresets",
                                               "ShowInQuickActions",
                                               "OverrideLookVignette",
                                               "CompatibleVersion",
                                               "AlreadyApplied",
                                               "AllowFilters",
                                               "RawFileName",
                                               "TrevanokePreset",
                                               "TrevanokeOriginal",
                                               "TrevanokeMarkers",
                                               "TrevanokeWhiteBalanceModel"};

// Strips each end on its own, so unbalanced or repeated quotes go too. White space inside the
// quotes stays, because callers trim before this call and not after it.
std::string_view strip_quotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

// Recognises a formatted zero such as "-0.00" by its characters, after rounding has been done.
// Empty text also passes.
bool only_zero_characters(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return c == '-' || c == '.' || c == '0'; });
}

}  // namespace

// The pieces are views into the caller's text, which must outlive them. "a,,b" gives "a", "" and
// "b", and a trailing separator gives a last empty piece.
std::vector<std::string_view> split_crs_list(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  while (true) {
    const std::size_t cut = text.find(separator);
    // Without a separator cut is npos, and substr then takes the whole rest, so the last piece is
    // stored before the loop ends.
    pieces.push_back(base::trim(text.substr(0, cut)));
    if (cut == std::string_view::npos) return pieces;
    text.remove_prefix(cut + 1);
  }
}

std::span<const CrsKey> crs_key_table() {
  // The vector is built once and never changed afterwards, so the span and the row pointers handed
  // out by find_crs_key stay valid until the program's static objects are destroyed.
  static const std::vector<CrsKey> table = build_table();
  return table;
}

const CrsKey* find_crs_key(std::string_view key) {
  for (const CrsKey& row : crs_key_table()) {
    if (row.key == key) return &row;
  }
  return nullptr;
}

std::span<const std::string_view> no_setting_keys() {
  return kNoSettingKeys;
}

// The reader holds a reference to the properties, not a copy, so they must outlive it.
CrsReader CrsReader::for_application(const CrsProperties& properties) {
  CrsReader r(properties);
  for (std::string_view k : kNoSettingKeys) r.mark(k);
  return r;
}

// Looks up without marking the key as seen. The pointer leads into the property map and is valid
// only while that entry exists.
const std::string* CrsReader::find(std::string_view key) const {
  auto it = settings.find(key);
  return it == settings.end() ? nullptr : &it->second;
}

base::Result<std::optional<float>> read_crs_number(const CrsProperties& settings,
                                                   std::string_view key) {
  auto it = settings.find(key);
  if (it == settings.end()) return std::optional<float>();
  auto v = base::parse_f32(base::trim(it->second));
  if (!v) return fail(ErrorKind::kInvalid, fmt::format("Invalid {}: {}", key, v.error().message));
  // Infinity or NaN must stop here: a NaN would slip through later comparisons, and
  // read_crs_number promises its callers a finite value.
  if (!std::isfinite(*v)) return fail(ErrorKind::kInvalid, fmt::format("Non-finite {}", key));
  return std::optional<float>(*v);
}

base::Result<std::optional<bool>> read_crs_bool(const CrsProperties& settings,
                                                std::string_view key) {
  auto it = settings.find(key);
  if (it == settings.end()) return std::optional<bool>();
  const std::string_view t = base::trim(it->second);
  // Blank text counts as absent, not as false, so a caller can tell an unset switch from one
  // turned off.
  if (t.empty()) return std::optional<bool>();
  if (t == "1" || base::equals_ignore_ascii_case(t, "true")) return std::optional<bool>(true);
  if (t == "0" || base::equals_ignore_ascii_case(t, "false")) return std::optional<bool>(false);
  return fail(ErrorKind::kInvalid, fmt::format("Invalid boolean {}", key));
}

base::Status read_crs_scaled(CrsReader& reader, const CrsKey& row, float& slot, float lo,
                             float hi) {
  // Marked before the read, so the key counts as seen even when it is absent, malformed or out of
  // range.
  reader.mark(row.key);
  TREVANOKE_ASSIGN_OR_RETURN(const std::optional<float> v,
                             read_crs_number(reader.settings, row.key));
  if (!v) return {};
  // Multiplies by the reciprocal, the same factor crs_number_text divides by, so reading and
  // writing mirror each other. With scale 100, "50" becomes 0.5, and "150" becomes 1.5, which a
  // range of -1..1 refuses.
  const float inverse = 1.0f / row.scale;
  const float value = *v * inverse;
  if (!(lo <= value && value <= hi)) {
    return fail(ErrorKind::kInvalid, fmt::format("{} is outside supported range", row.key));
  }
  // The slot is written only after all checks, so an absent key or an error leaves the earlier
  // value in place.
  slot = value;
  return {};
}

base::Status read_crs_signed(CrsReader& reader, const CrsKey& row, float& slot) {
  // Must come before the range check: at scale 100 the placeholder would become about -9999.99 and
  // fail the whole read instead of being skipped.
  TREVANOKE_ASSIGN_OR_RETURN(const bool placeholder,
                             is_auto_tone_placeholder(reader.settings, row.key));
  if (placeholder) {
    reader.mark(row.key);
    return {};
  }
  const float bound = row.key == crs_keys::kExposure.key ? 8.0f : 1.0f;
  return read_crs_scaled(reader, row, slot, -bound, bound);
}

bool is_auto_tone_key(std::string_view key) {
  return std::any_of(
      model::kAdjustments.begin(), model::kAdjustments.end(),
      [&](const model::AdjustmentInfo& s) { return s.has(model::kAutoTone) && s.crs_key == key; });
}

base::Result<bool> is_auto_tone_placeholder(const CrsProperties& settings, std::string_view key) {
  // Other keys leave before AutoTone is read, so a malformed AutoTone value cannot make them fail.
  if (!is_auto_tone_key(key)) return false;
  TREVANOKE_ASSIGN_OR_RETURN(const std::optional<bool> auto_tone,
                             read_crs_bool(settings, "AutoTone"));
  // An absent AutoTone is an empty optional, which compares unequal to true and so counts as off.
  if (auto_tone != true) return false;
  auto it = settings.find(key);
  if (it == settings.end()) return false;
  auto v = base::parse_f32(base::trim(it->second));
  // Text that does not parse is reported as no placeholder, leaving the error to the reader that
  // follows. The exact comparison works because a float holds whole numbers of this size without
  // rounding.
  return v && *v == -999999.0f;
}

base::Result<float> read_crs_positive(const CrsProperties& settings, std::string_view key) {
  auto it = settings.find(key);
  const std::string_view text = it == settings.end() ? std::string_view() : it->second;
  auto v = base::parse_f32(base::trim(text));
  // FP_NORMAL already shuts out zero, subnormals, infinity and NaN, so the last test is there for
  // negative numbers. A value such as 1e-40 is subnormal as a float and is refused.
  if (!v || std::fpclassify(*v) != FP_NORMAL || *v <= 0.0f) {
    return fail(ErrorKind::kInvalid, fmt::format("Invalid {}", key));
  }
  return *v;
}

std::string crs_number_text(const CrsKey& row, float value, std::uint16_t decimals, bool plus) {
  const float inverse = 1.0f / row.scale;
  const float v = value / inverse;
  std::string text = fmt::format("{:.{}f}", v, decimals);
  // Tested on the rounded text and before the plus is added: -0.00001 at scale 100 and two
  // decimals prints as "-0.00" and comes out as "0.00", and a tiny positive value gets no "+". A
  // value of 0.25 with no decimals and plus set gives "+25".
  if (text.empty() || only_zero_characters(text)) return fmt::format("{:.{}f}", 0.0f, decimals);
  if (plus && v > 0.0f) text.insert(text.begin(), '+');
  return text;
}

void format_crs_number(std::vector<CrsPair>& out, const CrsKey& row, float value,
                       std::uint16_t decimals, bool plus) {
  out.push_back(CrsPair{std::string(row.key), crs_number_text(row, value, decimals, plus)});
}

// Unlike read_crs_bool this cannot fail: absent, blank or unknown text such as "yes" all turn into
// "False".
std::string_view crs_bool_text(std::optional<std::string_view> text) {
  const std::string_view t = strip_quotes(base::trim(text.value_or(std::string_view())));
  if (t == "1" || (t.size() == 4 && base::equals_ignore_ascii_case(t, "true"))) return "True";
  return "False";
}

base::Result<float> parse_profile_amount(std::string_view text) {
  auto v = base::parse_f32(strip_quotes(base::trim(text)));
  if (!v) return fail(ErrorKind::kInvalid, fmt::format("Invalid Profile Amount {}", text));
  // The amount is a fraction, so "1.5" passes and "150" is refused. Written as a negated range so
  // that NaN fails as well.
  if (!(*v >= 0.0f && *v <= 2.0f)) {
    return fail(ErrorKind::kInvalid, fmt::format("Profile Amount {} is outside 0–200%", text));
  }
  return *v;
}

// Reverses crop_to_crs: turns the corner diagonal back into a width and height, shrinks the crop
// where it would leave the image, and rescales from image to recipe fractions. For a square image,
// edges 0, 0.366, 1, 0.634 at -30 degrees give w and h of 0.732 W, k of 1.366, and so the full
// crop with straighten 30.
std::optional<RecipeCrop> recipe_crop_from_crs(const std::array<float, 4>& edges, float a, float W,
                                               float H) {
  const auto [left, top, right, bottom] = edges;
  RecipeCrop out;
  if (a == 0.0f) {
    // The negated test also refuses edges that are NaN.
    if (!(right > left && bottom > top)) return std::nullopt;
    out.crop = edges;
    out.straighten = 0.0f;
    return out;
  }
  const float theta = a * 0.017453292f;
  const float s = std::sin(theta);
  const float c = std::cos(theta);
  const float wp = (right - left) * W;
  const float hp = (bottom - top) * H;
  const float w = c * wp + s * hp;
  const float h = c * hp - s * wp;
  // Validity is judged on the turned sides, not on the edges: on a strong slant bottom may lie
  // above top while the real width and height are both positive.
  if (!(h > 0.0f) || !(w > 0.0f)) return std::nullopt;
  const float dxp = ((left + right) / 2.0f - 0.5f) * W;
  const float dyp = ((top + bottom) / 2.0f - 0.5f) * H;
  const float X = c * dxp + s * dyp;
  const float Y = c * dyp - s * dxp;
  const float ac = std::fabs(c);
  const float as = std::fabs(s);
  // Half the width and height of the upright box around the slanted crop, needed to see how far
  // its corners reach in the image.
  const float bw = (w * ac + h * as) / 2.0f;
  const float bh = (w * as + h * ac) / 2.0f;
  const float k1 = ac + as * H / W;
  const float k2 = ac + as * W / H;
  const float k = std::isnan(k2) ? k1 : std::max(k1, k2);
  const float m1 = (W / 2.0f - std::fabs(dxp)) / bw;
  const float m2 = (H / 2.0f - std::fabs(dyp)) / bh;
  const float m = std::isnan(m2) ? m1 : std::min(m1, m2);
  // Scales both sides alike, so centre and aspect stay, and never enlarges. A half extent of 0.5 W
  // with the centre 0.1 W off the middle gives 0.4 / 0.5 = 0.8. A centre on or beyond the image
  // border gives 0, and the empty result is refused at the end.
  const float f = std::clamp(m, 0.0f, 1.0f);
  float cx = X * k / W + 0.5f;
  float cy = Y * k / H + 0.5f;
  const float hx = f * w * k / (2.0f * W);
  const float hy = f * h * k / (2.0f * H);
  std::array<float, 4> r{cx - hx, cy - hy, cx + hx, cy + hy};
  // Edges slightly outside 0..1 are kept as they are; only one beyond -1..2, or NaN, leads to the
  // refit below.
  const bool outside =
      std::any_of(r.begin(), r.end(), [](float e) { return !(e >= -1.0f && e <= 2.0f); });
  if (outside) {
    cx = std::clamp(cx, 0.0f, 1.0f);
    cy = std::clamp(cy, 0.0f, 1.0f);
    // The largest factor up to 1 that keeps the crop inside 0..1 around its clamped centre: with
    // cx 0.9 and hx 0.2, (1 - 0.9) / 0.2 allows 0.5. The min and max that follow absorb rounding.
    const float g = std::min({1.0f, cx / hx, (1.0f - cx) / hx, cy / hy, (1.0f - cy) / hy});
    r = {std::max(0.0f, cx - g * hx), std::max(0.0f, cy - g * hy), std::min(1.0f, cx + g * hx),
         std::min(1.0f, cy + g * hy)};
  }
  if (!(r[2] > r[0] && r[3] > r[1])) return std::nullopt;
  out.crop = r;
  out.straighten = -a;
  return out;
}

// Works on its own copy, one axis at a time, and leaves sides shorter than 0.0099 untouched.
std::array<float, 4> widen_narrow_crop(std::array<float, 4> crop) {
  for (int axis = 0; axis < 2; ++axis) {
    float& lo = crop[axis];
    float& hi = crop[axis + 2];
    const float length = hi - lo;
    if (length >= 0.0099f && length < 0.01f) {
      // A crop that already reaches past 1 may grow up to 2; others stop at the image border.
      const float limit = hi > 1.0f ? 2.0f : 1.0f;
      hi = std::min((0.01f + lo) + 0.000001f, limit);
      // Moves only when hi was held back by the limit: 0.99 to 0.99995 gets hi = 1, so lo drops to
      // 0.989999. The extra 0.000001 keeps rounding from leaving the side just under 0.01.
      lo = std::min(lo, (hi - 0.01f) - 0.000001f);
    }
  }
  return crop;
}

}  // namespace trevanoke::interop
