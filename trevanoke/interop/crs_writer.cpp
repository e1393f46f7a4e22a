/*
 * Builds an ordered list of key and value texts from a recipe. write_crs_settings creates one Out
 * and passes it to write_lens and write_upright, so the order of the statements is the order of
 * the pairs in the result. Values with a row in the settings table go through Out::setting, while
 * the others name their key, decimals and sign directly. Some groups depend on a governing value,
 * such as grain, vignette, HDR or monochrome, and leave no pairs when it is off. The crop is
 * converted to the stored orientation near the end, and HasCrop is judged from the converted
 * numbers.
 */
#include "trevanoke/interop/crs_writer.h"

#include <fmt/format.h>
#include <cmath>

#include "trevanoke/base/json.h"
#include "trevanoke/interop/crs_keys.h"

namespace trevanoke::interop {
namespace {

namespace k = crs_keys;
using A = model::Adjustment;
using model::Recipe;

// Every helper ends in an append to pairs. text does not look for an earlier pair with the same
// key, so a key written twice appears twice.
struct Out {
  std::vector<CrsPair> pairs;
  void text(std::string_view key, std::string value) {
    pairs.push_back(CrsPair{std::string(key), std::move(value)});
  }
  void flag(std::string_view key, bool on) { text(key, on ? "1" : "0"); }
  void num(const CrsKey& row, float v, std::uint16_t decimals, bool plus) {
    format_crs_number(pairs, row, v, decimals, plus);
  }
  // A develop setting of the settings table: its key, value and decimals from its row.
  void setting(model::Adjustment code, const Recipe& r) {
    const model::AdjustmentInfo& s = model::adjustment_info(code);
    num(setting_key(code, CrsGroup{}), s.value(r), s.crs_decimals, s.crs_plus);
  }
  void signed100(const CrsKey& row, float v) { num(row, v, 0, true); }
  void plain100(const CrsKey& row, float v) { num(row, v, 0, false); }
};

// Chooses between the two white balance forms in write_crs_settings. The name alone is not enough:
// a profile with color1 or look set gets absolute temperature and tint instead of the incremental
// ones.
bool is_plain_embedded(const model::CameraProfile& p) {
  return p.name == "Embedded" && !p.color1 && !p.look;
}

// A disabled HDR edit whose limit or SDR values were changed is still not default, so those
// numbers are written along with HDREditMode 0. The f suffix on 2.3f matters, because a float
// never compares equal to the double 2.3.
bool hdr_is_default(const model::HdrSettings& h) {
  const auto sdr = h.sdr.values();
  return !h.enabled && h.limit == 2.3f &&
         std::all_of(sdr.begin(), sdr.end(), [](float v) { return v == 0.0f; });
}

// Nine decimals of the 32-bit value.
std::string nine_decimals(double v) {
  return fmt::format("{:.9f}", v);
}

void write_lens(Out& o, const Recipe& r, const CrsWritePhoto& photo) {
  o.flag("LensProfileEnable", r.lens_profile);
  // The key appears only for the off state; correction left on is expressed by its absence.
  if (!r.lens_file_correction) o.text("trevanoke:FileLensCorrection", "0");
  const model::LensProfileChoice& choice = r.lens_profile_choice;
  // A Lensfun choice is written under its own trevanoke keys with the setup "Auto", and none of
  // the LensProfileName, Filename or Digest keys are written for it.
  if (const model::LensfunChoice* lf = choice.lensfun()) {
    o.text("LensProfileSetup", "Auto");
    o.text("trevanoke:LensfunMaker", lf->lens.maker);
    o.text("trevanoke:LensfunModel", lf->lens.model);
    // Optional parts are left out rather than written empty. Mounts "A" and "B" become the single
    // text "A;B".
    if (!lf->lens.mounts.empty()) {
      o.text("trevanoke:LensfunMounts", fmt::format("{}", fmt::join(lf->lens.mounts, ";")));
    }
    o.text("trevanoke:LensfunCrop", base::json::format_f32(lf->lens.crop));
    o.text("trevanoke:LensfunAspect", base::json::format_f32(lf->lens.aspect));
    if (!lf->label.empty()) o.text("trevanoke:LensfunName", lf->label);
    if (lf->provenance.database > 0) {
      o.text("trevanoke:LensfunDatabase", std::to_string(lf->provenance.database));
    }
  } else {
    static constexpr std::string_view kSetups[] = {"LensDefaults", "Auto", "Custom"};
    // The table order must match the numeric order of the setup enum. The remainder wraps larger
    // values back into the table, so 4 gives "Auto".
    o.text("LensProfileSetup", std::string(kSetups[static_cast<int>(choice.setup) % 3]));
    // A stored identity replaces the recipe's own as a whole, so name, filename and digest come
    // from one source and are not mixed. If the lookup gives none, the recipe's identity stays.
    std::optional<model::LensProfileId> id;
    if (const model::LensProfileId* own = choice.profile_id()) id = *own;
    if (r.lens_profile && photo.stored_lens_profile) {
      if (auto stored = photo.stored_lens_profile(choice)) id = std::move(stored);
    }
    if (id) {
      if (!id->name.empty()) o.text("LensProfileName", id->name);
      if (!id->filename.empty()) o.text("LensProfileFilename", id->filename);
      if (!id->digest.empty()) o.text("LensProfileDigest", id->digest);
      if (id->embedded) o.text("LensProfileIsEmbedded", "True");
    }
  }
  o.flag("AutoLateralCA", r.lens_ca);
  o.setting(A::LensDistortion, r);
  o.setting(A::LensVignetting, r);
  o.setting(A::ManualDistortion, r);
}

void write_upright(Out& o, const model::StoredUpright& u) {
  o.text("PerspectiveUpright", std::to_string(static_cast<int>(u.mode)));
  // The count is written before the numbered entries and always equals their number, since both
  // come from the same vector. An empty vector writes neither.
  if (!u.corrections.empty()) {
    o.text("UprightTransformCount", std::to_string(u.corrections.size()));
    for (std::size_t i = 0; i < u.corrections.size(); ++i) {
      std::string v;
      for (std::size_t j = 0; j < 9; ++j) {
        if (j) v += ',';
        v += nine_decimals(u.corrections[i][j]);
      }
      o.text(fmt::format("UprightTransform_{}", i), std::move(v));
    }
  }
  if (!u.guides.empty()) {
    o.text("UprightFourSegmentsCount", std::to_string(u.guides.size()));
    for (std::size_t i = 0; i < u.guides.size(); ++i) {
      const auto& g = u.guides[i];
      std::string v;
      // Going through text changes the digits: 0.1f with the shortest text "0.1" comes out as
      // 0.100000000, whereas widening the float directly would give 0.100000001.
      for (float n : {g.a[0], g.a[1], g.b[0], g.b[1]}) {
        if (!v.empty()) v += ',';
        // The shortest text of the 32-bit value, read back at 64 bits.
        v += nine_decimals(std::strtod(base::json::format_f32(n).c_str(), nullptr));
      }
      o.text(fmt::format("UprightFourSegments_{}", i), std::move(v));
    }
  }
  // These pairs are passed on unchanged after the computed ones, with no check against keys
  // already written.
  for (const auto& [key, value] : u.lightroom) o.text(key, value);
}

}  // namespace

// The views point at string literals, so they stay valid after the returned vector is gone.
std::vector<std::string_view> panel_switch_keys(model::Panel panel) {
  using P = model::Panel;
  switch (panel) {
    case P::kToneCurve:
      return {"EnableToneCurve"};
    case P::kColorMixer:
      return {"EnableColorAdjustments"};
    case P::kBlackWhiteMix:
      return {"EnableGrayscaleMix"};
    case P::kColorGrading:
      return {"EnableSplitToning"};
    case P::kDetail:
      return {"EnableDetail"};
    case P::kLensCorrections:
      return {"EnableLensCorrections"};
    case P::kTransform:
      return {"EnableTransform"};
    case P::kEffects:
      return {"EnableEffects"};
    case P::kCalibration:
      return {"EnableCalibration"};
    case P::kSpotRemoval:
      return {"EnableRetouch"};
    case P::kRedEye:
      return {"EnableRedEye"};
    case P::kMasks:
      return {"EnableMaskGroupBasedCorrections", "EnablePaintBasedCorrections",
              "EnableGradientBasedCorrections", "EnableCircularGradientBasedCorrections"};
  }
  // A panel without a case has no switch key, so the caller's loop writes nothing for it.
  return {};
}

std::vector<CrsPair> write_crs_settings(const Recipe& r, const CrsWritePhoto& photo,
                                        const std::optional<CropRect>& crop_override) {
  Out o;
  o.text("ProcessVersion", "15.4");
  const model::CameraProfile* profile = r.profile.get();
  if (profile) {
    // An enhanced profile is written under the name of its base, not under its own.
    o.text("CameraProfile", profile->enhanced ? profile->enhanced->base_name : profile->name);
    // The encoder must be tested before the call, because calling an empty std::function throws.
    // If it gives no text, the profile name stands alone.
    if ((profile->name == "Camera Look (fitted)" || profile->name == "Camera Matrix (fitted)") &&
        photo.encode_fitted_profile) {
      if (auto text = photo.encode_fitted_profile(*profile)) {
        o.text("trevanoke:FittedProfile", std::move(*text));
      }
    }
  }
  if (profile && is_plain_embedded(*profile)) {
    // Judged on rounded values: offsets of 0.4 and -0.4 still count as "As Shot", while 0.5 rounds
    // to 1 and gives "Custom".
    const bool as_shot =
        std::round(r.incremental_temperature) == 0.0f && std::round(r.incremental_tint) == 0.0f;
    o.text("WhiteBalance", as_shot ? "As Shot" : "Custom");
    o.setting(A::IncrementalTemperature, r);
    o.setting(A::IncrementalTint, r);
  } else {
    // A recipe without a profile also comes here, and the absolute form is labelled "Custom"
    // whatever its values are.
    o.text("WhiteBalance", "Custom");
    o.setting(A::Temperature, r);
    o.setting(A::Tint, r);
  }
  const model::Effects& e = r.effects;
  for (A code : {A::Exposure, A::Contrast, A::Highlights, A::Shadows, A::Whites, A::Blacks,
                 A::Texture, A::Clarity, A::Dehaze, A::Vibrance, A::Saturation}) {
    o.setting(code, r);
  }
  if (!hdr_is_default(r.hdr)) {
    o.flag("HDREditMode", r.hdr.enabled);
    o.num(k::kHdrMaxValue, r.hdr.limit, 2, true);
    const auto sdr = r.hdr.sdr.values();
    for (std::size_t i = 0; i < sdr.size(); ++i) o.signed100(k::kSdr[i], sdr[i]);
  }
  for (A code : {A::ParametricShadows, A::ParametricDarks, A::ParametricLights,
                 A::ParametricHighlights, A::CurveSaturation}) {
    o.setting(code, r);
  }
  for (std::size_t i = 0; i < 3; ++i) o.plain100(k::kParametricSplits[i], e.splits[i]);
  for (A code : {A::SharpeningAmount, A::SharpeningRadius, A::SharpeningDetail,
                 A::SharpeningMasking, A::LuminanceNoise, A::LuminanceDetail, A::LuminanceContrast,
                 A::ColorNoise, A::ColorNoiseDetail, A::ColorNoiseSmoothness}) {
    o.setting(code, r);
  }
  // The part is the outer loop, so the eight colors of one part are written together before the
  // next part starts, although both arrays are indexed by color first.
  for (std::size_t part = 0; part < 3; ++part) {
    for (std::size_t c = 0; c < 8; ++c) o.signed100(k::kHsl[c][part], r.hsl[c][part]);
  }
  // Either the recipe or an enhanced profile can make the photo monochrome. The gray mix is
  // written only in that case.
  if (e.monochrome || (profile && profile->enhanced && profile->enhanced->monochrome)) {
    o.text("ConvertToGrayscale", "True");
    for (std::size_t c = 0; c < 8; ++c) o.signed100(k::kGrayMixer[c], e.gray_mix[c]);
  } else {
    o.text("ConvertToGrayscale", "False");
  }
  // The array holds shadows, midtones, highlights, but they are written as shadows, highlights,
  // balance, midtones. Hue and saturation go out plain, luminance with a sign.
  const auto& shadows = r.grading[0];
  const auto& midtones = r.grading[1];
  const auto& highlights = r.grading[2];
  o.plain100(k::kShadowHue, shadows[0]);
  o.plain100(k::kShadowSat, shadows[1]);
  o.signed100(k::kShadowLum, shadows[2]);
  o.plain100(k::kHighlightHue, highlights[0]);
  o.plain100(k::kHighlightSat, highlights[1]);
  o.signed100(k::kHighlightLum, highlights[2]);
  o.setting(A::GradingBalance, r);
  o.plain100(k::kMidtoneHue, midtones[0]);
  o.plain100(k::kMidtoneSat, midtones[1]);
  o.signed100(k::kMidtoneLum, midtones[2]);
  o.setting(A::GradingBlending, r);
  o.plain100(k::kGlobalHue, e.global_grade[0]);
  o.plain100(k::kGlobalSat, e.global_grade[1]);
  o.signed100(k::kGlobalLum, e.global_grade[2]);
  for (A code :
       {A::RedPrimaryHue, A::RedPrimarySaturation, A::GreenPrimaryHue, A::GreenPrimarySaturation,
        A::BluePrimaryHue, A::BluePrimarySaturation, A::ShadowTint, A::GrainAmount}) {
    o.setting(code, r);
  }
  // The amount has already been written, so zero grain is still recorded; only its size, roughness
  // and seed are dropped.
  if (e.grain > 0.0f) {
    o.setting(A::GrainSize, r);
    o.setting(A::GrainRoughness, r);
    o.text("GrainSeed", std::to_string(e.grain_seed));
  }
  o.setting(A::VignetteAmount, r);
  // Compared with zero rather than tested as greater, so a negative amount keeps its details too.
  if (e.vignette != 0.0f) {
    o.setting(A::VignetteMidpoint, r);
    o.signed100(k::kPostCropRoundness, e.vignette_roundness);
    o.setting(A::VignetteFeather, r);
    o.plain100(k::kPostCropHighlights, e.vignette_highlights);
    o.text("PostCropVignetteStyle", std::to_string(model::vignette_style_code(e.vignette_style)));
  }
  o.setting(A::LensVignetteAmount, r);
  o.setting(A::LensVignetteMidpoint, r);
  // Index 0 is purple and 1 is green, in both the amounts and the ranges; within a range, 0 is the
  // low hue and 1 the high.
  o.plain100(k::kDefringePurpleAmount, e.defringe[0]);
  o.plain100(k::kDefringePurpleHueLo, e.defringe_ranges[0][0]);
  o.plain100(k::kDefringePurpleHueHi, e.defringe_ranges[0][1]);
  o.plain100(k::kDefringeGreenAmount, e.defringe[1]);
  o.plain100(k::kDefringeGreenHueLo, e.defringe_ranges[1][0]);
  o.plain100(k::kDefringeGreenHueHi, e.defringe_ranges[1][1]);
  write_lens(o, r, photo);
  for (model::Panel p : r.panels.panels()) {
    for (std::string_view key : panel_switch_keys(p)) o.text(key, "False");
  }
  for (A code : {A::TransformVertical, A::TransformHorizontal, A::TransformRotate,
                 A::TransformAspect, A::TransformScale, A::TransformOffsetX, A::TransformOffsetY}) {
    o.setting(code, r);
  }
  write_upright(o, r.upright);

  const ExifOrientation orientation = model::exif_orientation(photo.orientation);
  // Both the recipe's crop and the override are taken as displayed rectangles, so either one goes
  // through the same conversion to the stored orientation.
  const CropRect shown = crop_override.value_or(r.crop);
  const CropRect stored = crop_rect_displayed_to_stored(shown, orientation);
  // A mirrored orientation turns the straighten angle the other way in the stored image.
  const float straighten = orientation.mirrored ? -r.straighten : r.straighten;
  // Rounded before the conversion, so the edges are worked out from an angle no finer than the two
  // decimals written: 1.2345 becomes 1.23.
  const float angle = std::round(straighten * 100.0f) / 100.0f;
  // Gives the crop length, or the full length when the crop is 0 or too large. With full 4032, a
  // crop of 4000 gives about 4000, while 0 or 5000 gives 4032. A full length of 0 fails the range
  // test before the division and gives 1, so w and h are never 0.
  auto side = [](std::uint32_t crop, std::uint32_t full) {
    const float ratio =
        (crop >= 1 && crop <= full) ? static_cast<float>(crop) / static_cast<float>(full) : 1.0f;
    return ratio * static_cast<float>(full == 0 ? 1 : full);
  };
  const float w = side(photo.crop_size[0], photo.full_size[0]);
  const float h = side(photo.crop_size[1], photo.full_size[1]);
  const CrsCropKeys keys = crop_to_crs(stored, angle, w, h);
  for (std::size_t i = 0; i < 4; ++i) o.num(k::kCrop[i], keys.edges[i], 6, false);
  o.num(k::kCrop[4], keys.angle, 2, true);
  o.flag("CropConstrainToWarp", r.constrain_crop);
  // No crop means exactly the edges 0, 0, 1, 1 and the angle 0. The numbers themselves are
  // compared, not their formatted texts.
  const bool has_crop = !(keys.edges[0] == 0.0f) || !(keys.edges[1] == 0.0f) ||
                        !(keys.edges[2] == 1.0f) || !(keys.edges[3] == 1.0f) ||
                        !(keys.angle == 0.0f);
  o.text("HasCrop", has_crop ? "True" : "False");
  o.text("HasSettings", "True");
  // pairs is a member of a local, which is not moved implicitly on return; without std::move the
  // whole list would be copied.
  return std::move(o.pairs);
}

}  // namespace trevanoke::interop
