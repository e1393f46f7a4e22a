// The correspondence between a photo's slider edits (EditSliders) and the Camera Raw settings
// Lightroom keeps in XMP, both ways, and the one rule that says whether sliders count as an edit.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "app/metadata/lightroom_crop.h"
#include "app/payloads.h"
#include "trevanoke/interop/xmp_sidecar.h"

namespace pelquora::app::metadata {

using CrsSettingsMap = std::map<std::string, std::string, std::less<>>;

// A Camera Raw number: trimmed, a decimal float; none when it does not parse or is not finite.
std::optional<float> parse_crs_float(std::string_view text);

// Camera Raw settings into sliders: fills what the settings hold, leaves the rest as the caller
// set it; true when a raw white balance temperature was taken.
bool map_crs_to_sliders(const CrsSettingsMap& settings, bool is_raw, EditSliders& sliders);

// Whether the sliders count as an edit (the photo's `edited`).
bool edits_have_settings(const EditSliders& sliders, bool is_raw);

// Whether Camera Raw settings change the render beyond what the sliders carry: a camera profile
// or look other than the defaults, lens corrections, perspective, vignette, grain, a grey mix,
// tone curves, spot removal, red eye or masks. With the sliders' rule it makes `edited`.
bool settings_change_render(const trevanoke::interop::CrsSettings& settings, bool is_raw);

// The crop of the sliders applies: hasCrop and an edge or the angle away from the full frame.
bool crop_is_effective(const EditSliders& sliders);

// The crop of `from` set on `to`: its edges, its angle, whether it applies and whether it was
// touched.
void copy_crop(const EditSliders& from, EditSliders& to);

// Two decimals, "+" before positive values, "0.00" for values that round to zero.
std::string format_crs_signed(float value);

// A crop angle in the same signed form, with as many decimals (two to nine) as it takes to read
// back as the same number: an angle Lightroom wrote (1.80867) is written as it held it.
std::string format_crs_angle(float value);

// What a write does to a packet's Camera Raw properties: the texts to write, by local name in
// byte order, and the names to drop.
struct CrsValues {
  std::map<std::string, std::string> updates;
  std::set<std::string> removals;
};

// The packet's current trimmed text of a Camera Raw property, or none.
using CrsLookup = std::function<std::optional<std::string>(std::string_view local_name)>;

// The Temperature and Tint texts a file records beside an "As Shot" white balance (Lightroom
// writes the camera's there, and the render takes them), each where present.
struct AsShotTexts {
  std::optional<std::string> temperature;
  std::optional<std::string> tint;
  bool operator==(const AsShotTexts&) const = default;
};

// What a packet records beside its white balance where that is "As Shot" (texts absent included);
// none where its balance is another or none.
std::optional<AsShotTexts> as_shot_texts(const CrsLookup& existing);

// The Camera Raw properties the sliders own. Exposure, the ten sliders from Contrast2012 to
// Saturation and the HSL entries are held to Lightroom's ranges (-5..5 and -100..100) so that
// Lightroom never reads a value it would refuse. A raw's balance at its as-shot values keeps the
// packet's own "As Shot" texts; set back to "As Shot" over another balance it gets `recorded`,
// what the file held beside "As Shot" before that balance was written, and loses them without.
CrsValues crs_values_for_sliders(const EditSliders& sliders, bool incremental_white_balance,
                                 const ShownFrame& frame, const CrsLookup& existing,
                                 const AsShotTexts* recorded = nullptr);

}  // namespace pelquora::app::metadata
