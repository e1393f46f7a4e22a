/*
 * Turns a set of camera raw settings, held as text by key, into a copy of a recipe.
 * apply_crs_settings() runs the readers in a fixed order; they share one CrsReader, in which
 * consumed keys are marked, and one recipe, which they change step by step. The order matters,
 * because automatic measurements work on what earlier steps have set, and the leftover check can
 * refuse unmarked keys only once the readers are done. A failing step ends the run with an error
 * and the base recipe is left as it was. The remaining public functions let a caller ask
 * beforehand which profile would be used, or drop values that can't be read.
 */
#include "trevanoke/interop/crs_apply.h"

#include <fmt/format.h>
#include <algorithm>
#include <cmath>

#include "trevanoke/base/text.h"
#include "trevanoke/interop/crs_crop.h"
#include "trevanoke/interop/crs_writer.h"
#include "trevanoke/interop/local_corrections.h"
#include "trevanoke/model/crop_frame.h"
#include "trevanoke/model/effective_recipe.h"
#include "trevanoke/model/lens_choice.h"
#include "trevanoke/model/param_helpers.h"
#include "trevanoke/model/recipe_validation.h"
#include "trevanoke/model/white_balance_choice.h"

namespace trevanoke::interop {
namespace {

namespace k = crs_keys;
using base::ErrorKind;
using base::fail;
using model::Recipe;

base::Status failure(std::string message) {
  return fail(ErrorKind::kInvalid, std::move(message));
}

// A missing key and an empty value look the same here. The view points into the settings, so it
// must not outlive them.
std::string_view text_of(const CrsReader& r, std::string_view key) {
  const std::string* t = r.find(key);
  return t ? std::string_view(*t) : std::string_view();
}

// The settings are ordered by key, so the first key not below the prefix decides: if that one
// doesn't start with the prefix, no key does.
bool any_key_starts_with(const CrsProperties& settings, std::string_view prefix) {
  auto it = settings.lower_bound(prefix);
  return it != settings.end() && std::string_view(it->first).starts_with(prefix);
}

// Keys accepted without any effect on the recipe. The leftover check marks them, and
// lightroom_bookkeeping_keys() hands out the same list.
constexpr std::string_view kBookkeepingKeys[] = {
    "AutoWhiteVersion", "AutoToneDigest", "AutoToneDigestNoSat", "AutoExposure",
    "AutoContrast",     "AutoShadows",    "AutoBrightness",      "CropWidth",
    "CropHeight",       "CropUnit",       "AsShotTemperature",   "AsShotTint",
};
// Matched by their beginning, and just in the leftover check; the public key list doesn't include
// them.
constexpr std::string_view kBookkeepingPrefixes[] = {"LensProfileMatchKey", "ToggleStyle"};

// ----- profile and look

bool profile_fits(const CrsApplyContext& c, const model::CameraProfile& p) {
  return c.profile_services.check_profile_camera(p, c.photo).has_value();
}

model::ProfileHandle first_named(const CrsApplyContext& c, std::string_view name) {
  for (const model::ProfileHandle& p : c.profiles) {
    if (p && p->name == name && profile_fits(c, *p)) return p;
  }
  return {};
}

// An installed profile of the requested name wins. Substitutes are tried only for a photo's own
// sidecar or a built-in preset; with other presets the result is empty and the caller reports the
// profile as missing.
model::ProfileHandle find_named_profile(bool photo_edit, bool builtin, std::string_view name,
                                        const CrsApplyContext& c) {
  if (auto p = first_named(c, name)) return p;
  if (!photo_edit && !builtin) return {};
  if (name == "Adobe Color") return first_named(c, "Trevanoke Color");
  if (name == "Adobe Standard") {
    // The profile embedded in the photo comes before the engine's own standard profile. If it
    // can't be converted, the search goes on without an error.
    if (c.photo.dcp_data) {
      auto embedded = c.profile_services.camera_profile_from_dcp(c.photo);
      if (embedded && *embedded) return *embedded;
    }
    return first_named(c, "Trevanoke Standard");
  }
  return {};
}

// The first pass wants the name and, when a UUID is given, the UUID too. The second pass goes by
// UUID alone, so a renamed profile is still found. A profile with the right name but another UUID
// is not returned when a UUID was asked for.
model::ProfileHandle find_enhanced_profile(std::string_view name,
                                           std::optional<std::string_view> uuid,
                                           const CrsApplyContext& c) {
  auto candidate = [&](const model::ProfileHandle& p) {
    return p && p->enhanced && profile_fits(c, *p);
  };
  for (const model::ProfileHandle& p : c.profiles) {
    if (!candidate(p) || p->name != name) continue;
    if (!uuid || base::equals_ignore_ascii_case(p->enhanced->uuid, *uuid)) return p;
  }
  if (uuid) {
    for (const model::ProfileHandle& p : c.profiles) {
      if (candidate(p) && base::equals_ignore_ascii_case(p->enhanced->uuid, *uuid)) return p;
    }
  }
  return {};
}

std::string requested_profile_name(std::string_view text) {
  return text == "Default Profile" ? std::string("Adobe Standard") : std::string(text);
}

// Picks the profile in the order fitted, look, camera profile, then sets the amount, the camera
// exposure and the black-and-white flag that go with it. It runs before the other readers because
// later steps work with the chosen profile.
base::Status apply_profile_and_look(const CrsSettings& s, CrsReader& reader, Recipe& r,
                                    const CrsApplyContext& c) {
  for (std::string_view key : {"CameraProfile", "trevanoke:FittedProfile", "TrevanokeLookUUID"}) {
    reader.mark(key);
  }
  const std::string* fitted = reader.find("trevanoke:FittedProfile");
  const std::string* camera = reader.find("CameraProfile");
  if (s.look_name == "Camera Look (fitted)" && !fitted) {
    return failure("The fitted camera look's profile is missing");
  }
  // A fitted profile travels inside the settings, so neither the camera profile name nor the look
  // name is looked up in this branch.
  if (fitted) {
    if (!c.decode_fitted_profile) return failure("The fitted camera look can't be used");
    auto decoded = c.decode_fitted_profile(*fitted, c.photo);
    if (!decoded)
      return fail(
          ErrorKind::kInvalid,
          base::with_context("The fitted camera look can't be used", decoded.error()).message);
    const std::string* uuid = reader.find("TrevanokeLookUUID");
    // A decoded profile without enhanced data counts as having an empty UUID, so a UUID named in
    // the settings then fails the comparison below.
    const std::string own = (*decoded && (*decoded)->enhanced) ? (*decoded)->enhanced->uuid : "";
    if (uuid && !base::equals_ignore_ascii_case(*uuid, own)) {
      return failure("The fitted camera look does not match its UUID");
    }
    r.profile = *decoded;
  } else {
    // The camera profile is resolved even if a look replaces it right after, so a missing camera
    // profile fails the settings in both cases.
    if (camera) {
      const std::string name = requested_profile_name(*camera);
      auto p = find_named_profile(s.sidecar, s.builtin, name, c);
      if (!p)
        return failure(fmt::format("Missing camera profile ‘{}’ for {}", name, c.photo.model));
      r.profile = p;
    }
    if (!s.look_name.empty()) {
      auto p = find_look_profile(s, c);
      if (!p) {
        return failure(fmt::format("Missing or unsupported enhanced profile ‘{}’ for {}",
                                   s.look_name, c.photo.model));
      }
      r.profile = p;
    }
  }
  reader.mark("TrevanokeLookAmount");
  const bool named = camera || !s.look_name.empty();
  // A newly named profile starts at full strength; otherwise the amount of the base recipe would
  // carry over to a different profile.
  if (named) r.profile_amount = 1.0f;
  // The amount is read only when a look is named and the profile in use is an enhanced one with an
  // amount range. In other cases the key is marked and has no effect.
  if (const std::string* amount = reader.find("TrevanokeLookAmount");
      amount && !s.look_name.empty() && r.profile && r.profile->enhanced &&
      r.profile->enhanced->amount) {
    TREVANOKE_ASSIGN_OR_RETURN(r.profile_amount, parse_profile_amount(*amount));
  }
  if (named) r.camera_exposure = c.profile_services.camera_baseline_exposure(c.photo);
  reader.mark("ConvertToGrayscale");
  reader.mark("TrevanokeLookGrayscale");
  TREVANOKE_ASSIGN_OR_RETURN(const auto grey, read_crs_bool(reader.settings, "ConvertToGrayscale"));
  if (grey) r.effects.monochrome = *grey;
  TREVANOKE_ASSIGN_OR_RETURN(const auto look_grey,
                             read_crs_bool(reader.settings, "TrevanokeLookGrayscale"));
  // Read after ConvertToGrayscale, so it has the last word. It counts only if the look found by
  // name is the very object now in the recipe, which is why the pointers are compared and not the
  // names.
  if (look_grey && !s.look_name.empty() && !fitted) {
    auto look = find_look_profile(s, c);
    if (look && look.get() == r.profile.get()) r.effects.monochrome = *look_grey;
  }
  return {};
}

// ----- lens

base::Status apply_lens(CrsReader& reader, Recipe& r, const CrsApplyContext& c) {
  // Marked by hand because read_crs_bool and read_crs_number are given the settings map and not
  // the reader, so they can't mark a key themselves.
  for (std::string_view key :
       {"LensProfileEnable", "LensProfileSetup", "LensProfileName", "LensProfileFilename",
        "LensProfileDigest", "LensProfileIsEmbedded"}) {
    reader.mark(key);
  }
  TREVANOKE_ASSIGN_OR_RETURN(const auto embedded,
                             read_crs_bool(reader.settings, "LensProfileIsEmbedded"));
  const std::string name(base::trim(text_of(reader, "LensProfileName")));
  const std::string file(base::trim(text_of(reader, "LensProfileFilename")));
  std::optional<model::LensProfileId> identity;
  // A digest or an embedded flag alone names no profile. Without a name or file name the identity
  // stays empty.
  if (!name.empty() || !file.empty()) {
    identity = model::LensProfileId{name, file,
                                    std::string(base::trim(text_of(reader, "LensProfileDigest"))),
                                    embedded.value_or(false)};
  }
  if (const std::string* setup = reader.find("LensProfileSetup")) {
    const std::string_view t = base::trim(*setup);
    // Text other than the two known words falls back to the default setup and is not an error.
    r.lens_profile_choice.setup = t == "Auto"     ? model::LensProfileSetup::kAuto
                                  : t == "Custom" ? model::LensProfileSetup::kCustom
                                                  : model::LensProfileSetup::kDefault;
    // With a setup given, the old identity is dropped even if no new one follows. Without a setup,
    // the old identity stays unless a new one is named.
    r.lens_profile_choice.id.reset();
    if (identity) r.lens_profile_choice.id = *identity;
  } else if (identity) {
    r.lens_profile_choice.id = *identity;
  }

  static constexpr std::string_view kLensfunKeys[] = {
      "trevanoke:LensfunMaker",   "trevanoke:LensfunModel",  "trevanoke:LensfunMounts",
      "trevanoke:LensfunCrop",    "trevanoke:LensfunAspect", "trevanoke:LensfunName",
      "trevanoke:LensfunDatabase"};
  for (std::string_view key : kLensfunKeys) reader.mark(key);
  // The model is what makes a Lensfun choice. The other Lensfun keys are marked above but do
  // nothing without it.
  if (const std::string* model_text = reader.find("trevanoke:LensfunModel")) {
    model::LensfunChoice choice;
    choice.lens.model = std::string(base::trim(*model_text));
    choice.lens.maker = std::string(base::trim(text_of(reader, "trevanoke:LensfunMaker")));
    if (const std::string* mounts = reader.find("trevanoke:LensfunMounts")) {
      for (std::string_view piece : split_crs_list(*mounts, ';')) {
        if (!piece.empty()) choice.lens.mounts.emplace_back(piece);
      }
    }
    TREVANOKE_ASSIGN_OR_RETURN(choice.lens.crop,
                               read_crs_positive(reader.settings, "trevanoke:LensfunCrop"));
    TREVANOKE_ASSIGN_OR_RETURN(const float aspect,
                               read_crs_positive(reader.settings, "trevanoke:LensfunAspect"));
    // Keeps the ratio at 1 or more: a stored 0.67 becomes 1, while 1.5 stays.
    choice.lens.aspect = std::max(aspect, 1.0f);
    auto version =
        base::parse_int<std::int64_t>(base::trim(text_of(reader, "trevanoke:LensfunDatabase")));
    // A missing or unreadable database version is recorded as 0 and doesn't stop the lens from
    // being used.
    choice.provenance.database = version ? *version : 0;
    choice.provenance.source = "Lensfun";
    choice.label = std::string(base::trim(text_of(reader, "trevanoke:LensfunName")));
    if (c.complete_lensfun_choice) {
      // The callback may return nothing, in which case the choice stays as it was read.
      if (auto done = c.complete_lensfun_choice(choice, c.photo)) choice = std::move(*done);
    }
    model::set_custom_lensfun_choice(r.lens_profile_choice, choice);
  }

  TREVANOKE_TRY(read_crs_scaled(reader, k::kLensDistortion, r.lens_distortion, 0, 2));
  TREVANOKE_TRY(read_crs_scaled(reader, k::kLensVignetting, r.lens_vignetting, 0, 2));
  TREVANOKE_ASSIGN_OR_RETURN(const auto enable,
                             read_crs_number(reader.settings, "LensProfileEnable"));
  if (enable) {
    r.lens_profile = *enable != 0.0f;
    // The switch also drives the correction built into the photo, but only where the photo has one
    // that is not enabled on its own account.
    if (c.photo.builtin_correction && !c.photo.builtin_correction->enabled) {
      r.lens_builtin = *enable != 0.0f;
    }
  }
  reader.mark("trevanoke:FileLensCorrection");
  TREVANOKE_ASSIGN_OR_RETURN(const auto file_correction,
                             read_crs_bool(reader.settings, "trevanoke:FileLensCorrection"));
  if (file_correction) r.lens_file_correction = *file_correction;
  TREVANOKE_TRY(read_crs_scaled(reader, k::kLensManualDistortion, r.lens_manual_distortion, -1, 1));
  reader.mark("AutoLateralCA");
  TREVANOKE_ASSIGN_OR_RETURN(const auto ca, read_crs_number(reader.settings, "AutoLateralCA"));
  if (ca) r.lens_ca = *ca != 0.0f;
  return {};
}

// ----- crop

base::Status apply_crop(CrsReader& reader, Recipe& r, const CrsApplyContext& c) {
  TREVANOKE_ASSIGN_OR_RETURN(const auto has_crop, read_crs_bool(reader.settings, "HasCrop"));
  bool all_edges = true;
  for (std::size_t i = 0; i < 4; ++i) all_edges = all_edges && reader.find(k::kCrop[i].key);
  float scratch = 0.0f;
  // Only an explicit false resets the crop; a missing HasCrop doesn't. If all four edges are
  // given, they are read even when HasCrop is false.
  if (has_crop == false && !all_edges) {
    // The angle goes into a scratch variable, so it is range-checked and then discarded.
    TREVANOKE_TRY(read_crs_scaled(reader, k::kCrop[4], scratch, -45, 45));
    r.crop = {0.0f, 0.0f, 1.0f, 1.0f};
    r.straighten = 0.0f;
    // The edges aren't read on this path, so they have to be marked here or the leftover check
    // would list them as unsupported.
    for (std::size_t i = 0; i < 4; ++i) reader.mark(k::kCrop[i].key);
    return {};
  }
  const model::DefaultCropGeometry g = model::default_crop_geometry(c.photo);
  const float W = static_cast<float>(g.image_size[0]) * g.width_fraction;
  const float H = static_cast<float>(g.image_size[1]) * g.height_fraction;
  ExifOrientation orientation = model::exif_orientation(c.photo.orientation);
  const std::string_view mode = text_of(reader, "TrevanokePreset");
  // In these two modes the edges and the angle are recipe values already and skip the conversion
  // through crop_to_crs and recipe_crop_from_crs.
  const bool direct = mode == "1" || mode == "2";
  // Mode 1 is taken as displayed, so the turning between stored and displayed orientation becomes
  // a no-op.
  if (mode == "1") orientation = ExifOrientation{};
  // Mirroring reverses the sense of rotation. The sign is applied on the way out and again on the
  // way back, so an unchanged angle returns to its old value.
  const float sign = orientation.mirrored ? -1.0f : 1.0f;
  const CropRect shown = crop_rect_displayed_to_stored(r.crop, orientation);
  CropRect current;
  float current_angle;
  if (direct) {
    current = shown;
    current_angle = r.straighten;
  } else {
    const CrsCropKeys keys = crop_to_crs(shown, sign * r.straighten, W, H);
    current = keys.edges;
    current_angle = keys.angle;
  }
  // Starts from the current edges, so that settings naming just one side leave the other three
  // where they are.
  CropRect edges = current;
  for (std::size_t i = 0; i < 4; ++i)
    TREVANOKE_TRY(read_crs_scaled(reader, k::kCrop[i], edges[i], 0, 1));
  float angle = current_angle;
  TREVANOKE_TRY(read_crs_scaled(reader, k::kCrop[4], angle, -45, 45));
  // On an untouched frame, an angle that comes without all four edges is ignored, so such settings
  // don't straighten the photo.
  if (!direct && !all_edges && current == CropRect{0.0f, 0.0f, 1.0f, 1.0f} &&
      current_angle == 0.0f) {
    angle = 0.0f;
  }
  // Leaving early keeps the stored numbers exactly as they are; a trip through the conversion and
  // back could shift them by rounding.
  if (edges == current && angle == current_angle) return {};
  CropRect stored;
  float straighten;
  if (direct) {
    // Written as a negated test so that a NaN edge fails as well as an empty or reversed crop.
    if (!(edges[2] > edges[0] && edges[3] > edges[1])) return failure("Invalid crop");
    stored = edges;
    straighten = angle;
  } else {
    std::optional<RecipeCrop> result;
    if (edges == CropRect{0.0f, 0.0f, 1.0f, 1.0f}) {
      result = recipe_crop_from_crs(edges, angle, W, H);
      // A full frame that can't be converted falls back to a default crop, while other edges that
      // can't be converted are an error.
      if (!result) result = RecipeCrop{};
    } else {
      result = recipe_crop_from_crs(edges, angle, W, H);
    }
    if (!result) return failure("Invalid crop");
    stored = result->crop;
    straighten = sign * result->straighten;
  }
  CropRect back = crop_rect_stored_to_displayed(stored, orientation);
  // Only converted crops are widened. In the direct modes the rectangle stays as given.
  if (!direct) back = widen_narrow_crop(back);
  r.crop = back;
  r.straighten = straighten;
  return {};
}

}  // namespace

// Used by the application itself and by the functions that report on profiles, so they agree on
// which profile a look name means.
model::ProfileHandle find_look_profile(const CrsSettings& s, const CrsApplyContext& c) {
  std::optional<std::string_view> uuid;
  // An empty UUID is treated as none. Passing it on would demand a profile whose UUID is empty,
  // and a match by name would fail.
  if (auto it = s.settings.find("TrevanokeLookUUID");
      it != s.settings.end() && !it->second.empty()) {
    uuid = it->second;
  }
  if (auto p = find_enhanced_profile(s.look_name, uuid, c)) return p;
  if (s.look_name == "Adobe Color" && (s.sidecar || s.builtin)) {
    // The substitute is found by name alone, so unlike the result above it need not be an enhanced
    // profile.
    return first_named(c, "Trevanoke Color");
  }
  return {};
}

std::span<const std::string_view> lightroom_bookkeeping_keys() {
  return kBookkeepingKeys;
}

// ----- white balance, HDR

base::Status read_crs_white_balance(bool photo_edit, CrsReader& reader, Recipe& r,
                                    const CrsApplyContext& c) {
  for (std::string_view key : {"WhiteBalance", "Temperature", "Tint"}) reader.mark(key);
  const std::string* wb = reader.find("WhiteBalance");
  const model::ProfileServices& ps = c.profile_services;
  struct Preset {
    std::string_view name;
    float temperature, tint;
  };
  static constexpr Preset kPresets[] = {{"Daylight", 5500, 10},    {"Cloudy", 6500, 10},
                                        {"Shade", 7500, 10},       {"Tungsten", 2850, 0},
                                        {"Fluorescent", 3800, 21}, {"Flash", 5500, 0}};
  // Names are compared exactly. No mode at all is fine, while an unknown mode is an error even if
  // a temperature and a tint are given.
  const Preset* preset = nullptr;
  if (wb) {
    for (const Preset& p : kPresets) {
      if (p.name == *wb) preset = &p;
    }
  }
  const bool known = !wb || preset || *wb == "As Shot" || *wb == "Auto" || *wb == "Custom";
  if (!known) return failure(fmt::format("Unsupported white balance mode: {}", *wb));
  auto measure = [&]() -> base::Status {
    // Without a measuring service the automatic mode is accepted and the recipe keeps its white
    // balance. With one, the whole recipe is replaced by the measured result.
    if (!c.auto_measure) return {};
    TREVANOKE_ASSIGN_OR_RETURN(r, c.auto_measure->auto_white_balance(r));
    return {};
  };
  if (!c.photo.rendered) {
    TREVANOKE_ASSIGN_OR_RETURN(const auto t, read_crs_number(reader.settings, "Temperature"));
    TREVANOKE_ASSIGN_OR_RETURN(const auto tint, read_crs_number(reader.settings, "Tint"));
    if (wb && *wb == "As Shot") {
      model::set_as_shot_white_balance(r, c.photo, ps);
      // A sidecar's numbers belong to this photo, so the pair replaces the values just set. In a
      // preset they are ignored, and one number without the other is ignored too.
      if (photo_edit && t && tint) {
        r.temperature = *t;
        r.tint = *tint;
        model::resolve_white_balance_multipliers(r, c.photo, ps);
      }
    } else if (wb && *wb == "Auto") {
      if (photo_edit && t && tint) {
        r.temperature = *t;
        r.tint = *tint;
        model::resolve_white_balance_multipliers(r, c.photo, ps);
        // Keeps the mode automatic while using the stored pair, so a sidecar is not measured
        // again.
        r.auto_white_balance = model::AutoWhiteBalance::make(*t, *tint);
      } else {
        TREVANOKE_TRY(measure());
      }
    } else if (preset) {
      // Numbers in the settings win over the table one by one: Cloudy with a temperature of 6200
      // and no tint gives 6200 and 10.
      r.temperature = t.value_or(preset->temperature);
      r.tint = tint.value_or(preset->tint);
      model::resolve_white_balance_multipliers(r, c.photo, ps);
      r.auto_white_balance.reset();
    } else {
      // Custom or no mode: either number may come alone, and the other keeps the recipe's value.
      if (t) r.temperature = *t;
      if (tint) r.tint = *tint;
      if (t || tint) model::resolve_white_balance_multipliers(r, c.photo, ps);
    }
    return {};
  }
  // Raw photos never get here, so for them the incremental keys stay unmarked and are left to
  // refuse_unsupported_crs_settings(), which accepts them only at zero.
  reader.mark(k::kIncrementalTemperature.key);
  reader.mark(k::kIncrementalTint.key);
  const bool incremental =
      reader.find(k::kIncrementalTemperature.key) || reader.find(k::kIncrementalTint.key);
  if (wb && *wb == "As Shot") model::set_as_shot_white_balance(r, c.photo, ps);
  // A measurement replaces incremental values, except in a sidecar that stores them. A named
  // preset such as Daylight is accepted for a rendered photo but changes nothing by itself.
  if (wb && *wb == "Auto" && !(photo_edit && incremental)) return measure();
  TREVANOKE_TRY(
      read_crs_scaled(reader, k::kIncrementalTemperature, r.incremental_temperature, -100, 100));
  TREVANOKE_TRY(read_crs_scaled(reader, k::kIncrementalTint, r.incremental_tint, -100, 100));
  if (incremental) {
    model::resolve_white_balance_multipliers(r, c.photo, ps);
    r.auto_white_balance.reset();
  }
  return {};
}

base::Status read_crs_hdr(CrsReader& reader, Recipe& r) {
  reader.mark("HDREditMode");
  TREVANOKE_ASSIGN_OR_RETURN(const auto mode, read_crs_number(reader.settings, "HDREditMode"));
  if (mode) {
    // Only 0 and 1 are valid. Without the key the recipe keeps its HDR state.
    if (*mode != 0.0f && *mode != 1.0f) return failure("Invalid HDREditMode");
    r.hdr.enabled = *mode == 1.0f;
  }
  // An HDR maximum or SDR rendition outside what the engine renders is refused like every
  // other slider, never silently replaced by a default.
  TREVANOKE_TRY(read_crs_scaled(reader, k::kHdrMaxValue, r.hdr.limit, 1, 8));
  // In the order of the k::kSdr rows; the two lists are paired by index.
  float* sdr[] = {&r.hdr.sdr.brightness, &r.hdr.sdr.contrast, &r.hdr.sdr.clarity,
                  &r.hdr.sdr.highlights, &r.hdr.sdr.shadows,  &r.hdr.sdr.whites,
                  &r.hdr.sdr.blend};
  for (std::size_t i = 0; i < 7; ++i)
    TREVANOKE_TRY(read_crs_scaled(reader, k::kSdr[i], *sdr[i], -1, 1));
  return {};
}

// ----- tone curves and panels

base::Status read_crs_tone_curves(const CrsSettings& s, CrsReader& reader, Recipe& r) {
  model::Effects& e = r.effects;
  for (std::size_t i = 0; i < 4; ++i)
    TREVANOKE_TRY(read_crs_scaled(reader, k::kParametric[i], e.parametric[i], -1, 1));
  TREVANOKE_TRY(read_crs_scaled(reader, k::kCurveRefineSaturation, r.curve_saturation, 0, 2));
  for (std::size_t i = 0; i < 3; ++i) {
    TREVANOKE_TRY(read_crs_scaled(reader, k::kParametricSplits[i], e.splits[i], 0.01f, 0.99f));
  }
  std::string_view first = "ToneCurvePV2012";
  std::string_view second = "ToneCurve";
  if (const std::string* pv = reader.find("ProcessVersion")) {
    // Below 6.7 the older curve set is preferred, so 5.7 swaps the two and 11.0 doesn't. A version
    // that can't be read leaves the order as it is.
    auto v = base::parse_f32(*pv);
    if (v && *v < 6.7f) std::swap(first, second);
  }
  auto curve = [&](std::string_view name) -> std::optional<model::Curve> {
    auto it = s.curves.find(name);
    if (it == s.curves.end()) return std::nullopt;
    model::Curve c;
    c.smooth = true;
    c.natural = true;
    for (const auto& [x, y] : it->second) c.points.push_back({x, y});
    return c;
  };
  // The second set is a fallback for the master curve. With neither present, the recipe keeps its
  // own.
  if (auto m = curve(first) ? curve(first) : curve(second)) r.curve = std::move(*m);
  for (std::string_view base_name : {first, second}) {
    // Channel curves count only in a set that also has its master curve.
    if (!s.curves.contains(base_name)) continue;
    const std::string b(base_name);
    auto red = curve(b + "Red");
    auto green = curve(b + "Green");
    auto blue = curve(b + "Blue");
    // The three channels are taken together or not at all. An incomplete set is skipped and the
    // next one is tried, so red from one set never meets blue from the other.
    if (red && green && blue) {
      e.channels = {std::move(*red), std::move(*green), std::move(*blue)};
      break;
    }
  }
  return {};
}

// r.panels holds the panels that are switched off. A panel can have several switch keys, and one
// false among them outweighs any true; a panel without a switch keeps its state.
base::Status read_crs_panel_switches(CrsReader& reader, Recipe& r) {
  for (int i = 0; i < model::kPanelCount; ++i) {
    const auto panel = static_cast<model::Panel>(i);
    std::optional<bool> on;
    for (std::string_view key : panel_switch_keys(panel)) reader.mark(key);
    for (std::string_view key : panel_switch_keys(panel)) {
      TREVANOKE_ASSIGN_OR_RETURN(const auto v, read_crs_bool(reader.settings, key));
      if (!v) continue;
      if (!*v)
        on = false;
      else if (!on)
        on = true;
    }
    if (on == false) r.panels.insert(panel);
    if (on == true) r.panels.erase(panel);
  }
  return {};
}

// ----- colour and effects

base::Status read_crs_color_mixers(CrsReader& reader, Recipe& r) {
  reader.mark("PointColors");
  reader.mark("ColorVariance");
  if (const std::string* points = reader.find("PointColors")) {
    const std::string* variance = reader.find("ColorVariance");
    TREVANOKE_ASSIGN_OR_RETURN(
        r.point_colors,
        model::read_crs_point_colors(
            *points, variance ? std::optional<std::string_view>(*variance) : std::nullopt));
  }
  for (std::size_t c = 0; c < 8; ++c) {
    for (std::size_t part = 0; part < 3; ++part) {
      TREVANOKE_TRY(read_crs_scaled(reader, k::kHsl[c][part], r.hsl[c][part], -1, 1));
    }
    TREVANOKE_TRY(read_crs_scaled(reader, k::kGrayMixer[c], r.effects.gray_mix[c], -1, 1));
  }
  for (std::size_t i = 0; i < 3; ++i) {
    TREVANOKE_TRY(
        read_crs_scaled(reader, k::kCalibration[2 * i], r.effects.calibration[i][0], -1, 1));
    TREVANOKE_TRY(
        read_crs_scaled(reader, k::kCalibration[2 * i + 1], r.effects.calibration[i][1], -1, 1));
  }
  return read_crs_scaled(reader, k::kCalibration[6], r.effects.shadow_tint, -1, 1);
}

// In g, index 0 holds the shadows, 1 the midtones and 2 the highlights.
base::Status read_crs_color_grading(CrsReader& reader, Recipe& r) {
  auto& g = r.grading;
  model::Effects& e = r.effects;
  // Holds references into the recipe, so reading a row writes straight to its slot. Hue and
  // saturation start at 0, while luminance and balance start at -1.
  const struct {
    const CrsKey& row;
    float& slot;
    float lo;
  } steps[] = {{k::kShadowHue, g[0][0], 0},    {k::kShadowSat, g[0][1], 0},
               {k::kShadowLum, g[0][2], -1},   {k::kHighlightHue, g[2][0], 0},
               {k::kHighlightSat, g[2][1], 0}, {k::kHighlightLum, g[2][2], -1},
               {k::kMidtoneHue, g[1][0], 0},   {k::kMidtoneSat, g[1][1], 0},
               {k::kMidtoneLum, g[1][2], -1},  {k::kSplitBalance, e.balance, -1}};
  for (const auto& s : steps) TREVANOKE_TRY(read_crs_scaled(reader, s.row, s.slot, s.lo, 1));
  // Settings that know just the older split toning say nothing about midtones, luminance or the
  // global grade. Those are cleared so that the base recipe's grading doesn't mix in. The blending
  // and global rows are read afterwards and still win if they are present.
  if (any_key_starts_with(reader.settings, "SplitToning") &&
      !any_key_starts_with(reader.settings, "ColorGrade")) {
    e.blending = 1.0f;
    g[0][2] = 0.0f;
    g[2][2] = 0.0f;
    g[1] = {0.0f, 0.0f, 0.0f};
    e.global_grade = {0.0f, 0.0f, 0.0f};
  }
  TREVANOKE_TRY(read_crs_scaled(reader, k::kGradeBlending, e.blending, 0, 1));
  TREVANOKE_TRY(read_crs_scaled(reader, k::kGlobalHue, e.global_grade[0], 0, 1));
  TREVANOKE_TRY(read_crs_scaled(reader, k::kGlobalSat, e.global_grade[1], 0, 1));
  return read_crs_scaled(reader, k::kGlobalLum, e.global_grade[2], -1, 1);
}

// Grain, vignettes, defringe and the finer noise sliders, each with the range its slot accepts. In
// the defringe arrays index 0 is purple and 1 is green.
base::Status read_crs_effects(CrsReader& reader, Recipe& r) {
  model::Effects& e = r.effects;
  TREVANOKE_TRY(read_crs_scaled(reader, k::kClarity, e.clarity, -1, 1));
  TREVANOKE_TRY(read_crs_scaled(reader, k::kTexture, e.texture, -1, 1));
  TREVANOKE_TRY(read_crs_scaled(reader, k::kDehaze, e.dehaze, -1, 1));
  TREVANOKE_TRY(read_crs_scaled(reader, k::kGrainAmount, e.grain, 0, 1));
  TREVANOKE_TRY(read_crs_scaled(reader, k::kGrainSize, e.grain_size, 0, 1));
  TREVANOKE_TRY(read_crs_scaled(reader, k::kGrainFrequency, e.grain_roughness, 0, 1));
  reader.mark("GrainSeed");
  if (const std::string* seed = reader.find("GrainSeed")) {
    // The seed has to be a whole number that fits 32 bits. Anything else is an error and is not
    // replaced by a default.
    auto v = base::parse_int<std::uint32_t>(*seed);
    if (!v)
      return fail(ErrorKind::kInvalid, base::with_context("Invalid grain seed", v.error()).message);
    e.grain_seed = *v;
  }
  TREVANOKE_TRY(read_crs_scaled(reader, k::kPostCropAmount, e.vignette, -1, 1));
  TREVANOKE_TRY(read_crs_scaled(reader, k::kPostCropMidpoint, e.vignette_midpoint, 0, 1));
  TREVANOKE_TRY(read_crs_scaled(reader, k::kPostCropRoundness, e.vignette_roundness, -1, 1));
  TREVANOKE_TRY(read_crs_scaled(reader, k::kPostCropFeather, e.vignette_feather, 0, 1));
  TREVANOKE_TRY(read_crs_scaled(reader, k::kPostCropHighlights, e.vignette_highlights, 0, 1));
  reader.mark("PostCropVignetteStyle");
  if (const std::string* style = reader.find("PostCropVignetteStyle")) {
    auto v = base::parse_int<std::uint8_t>(*style);
    if (!v || *v > 3) return failure(fmt::format("Unsupported PostCropVignetteStyle {}", *style));
    // 0 and 1 mean the same style, 2 and 3 have their own, and anything above 3 has been refused
    // just before.
    e.vignette_style = *v <= 1   ? model::VignetteStyle::kHighlightPriority
                       : *v == 2 ? model::VignetteStyle::kColorPriority
                                 : model::VignetteStyle::kPaintOverlay;
  }
  TREVANOKE_TRY(read_crs_scaled(reader, k::kVignetteAmount, e.lens_vignette, -1, 1));
  TREVANOKE_TRY(read_crs_scaled(reader, k::kVignetteMidpoint, e.lens_vignette_midpoint, 0, 1));
  TREVANOKE_TRY(read_crs_scaled(reader, k::kDefringePurpleAmount, e.defringe[0], 0, 1));
  TREVANOKE_TRY(read_crs_scaled(reader, k::kDefringePurpleHueLo, e.defringe_ranges[0][0], 0, 1));
  TREVANOKE_TRY(read_crs_scaled(reader, k::kDefringePurpleHueHi, e.defringe_ranges[0][1], 0, 1));
  TREVANOKE_TRY(read_crs_scaled(reader, k::kDefringeGreenAmount, e.defringe[1], 0, 1));
  TREVANOKE_TRY(read_crs_scaled(reader, k::kDefringeGreenHueLo, e.defringe_ranges[1][0], 0, 1));
  TREVANOKE_TRY(read_crs_scaled(reader, k::kDefringeGreenHueHi, e.defringe_ranges[1][1], 0, 1));
  TREVANOKE_TRY(read_crs_scaled(reader, k::kLumaDetail, e.luma_detail, 0, 1));
  TREVANOKE_TRY(read_crs_scaled(reader, k::kLumaContrast, e.luma_contrast, 0, 1));
  TREVANOKE_TRY(read_crs_scaled(reader, k::kChromaDetail, e.chroma_detail, 0, 1));
  return read_crs_scaled(reader, k::kChromaSmoothness, e.chroma_smoothness, 0, 1);
}

// ----- Upright

namespace {

// Reads the number after a key's underscore. With a limit of 4, 0 to 3 are valid, and text that
// isn't a number gives nothing, as 4 does.
std::optional<std::size_t> upright_index(std::string_view digits, std::size_t limit) {
  auto v = base::parse_int<std::uint32_t>(digits);
  if (!v || *v >= limit) return std::nullopt;
  return *v;
}

template <std::size_t N>
std::optional<std::array<float, N>> comma_numbers(std::string_view text) {
  const auto pieces = split_crs_list(text);
  if (pieces.size() != N) return std::nullopt;
  std::array<float, N> out{};
  for (std::size_t i = 0; i < N; ++i) {
    auto v = base::parse_f32(pieces[i]);
    if (!v || !std::isfinite(*v)) return std::nullopt;
    out[i] = *v;
  }
  return out;
}

}  // namespace

base::Status read_crs_upright(bool photo_edit, CrsReader& reader, Recipe& r) {
  reader.mark("PerspectiveUpright");
  std::array<std::optional<std::array<float, 9>>, 6> transforms;
  std::array<std::optional<std::array<float, 4>>, 4> segments;
  std::map<std::string, std::string> lightroom;
  for (auto it = reader.settings.lower_bound("Upright");
       it != reader.settings.end() && std::string_view(it->first).starts_with("Upright"); ++it) {
    const std::string_view key = it->first;
    reader.mark(key);
    // The counts are marked but not used; the entries themselves show how many there are. They are
    // skipped here because the last branch would otherwise store them with the unknown keys.
    if (key == "UprightFourSegmentsCount" || key == "UprightTransformCount") continue;
    if (key.starts_with("UprightFourSegments_")) {
      auto index = upright_index(key.substr(20), 4);
      if (!index) return failure(fmt::format("Unsupported {}", key));
      auto v = comma_numbers<4>(it->second);
      if (!v) return failure(fmt::format("Invalid {}", key));
      segments[*index] = *v;
    } else if (key.starts_with("UprightTransform_")) {
      auto index = upright_index(key.substr(17), 6);
      if (!index) return failure(fmt::format("Unsupported {}", key));
      auto v = comma_numbers<9>(it->second);
      if (!v) return failure(fmt::format("Invalid {}", key));
      transforms[*index] = *v;
    } else {
      // Other keys of the group are kept word for word with the correction.
      lightroom.emplace(key, it->second);
    }
  }
  model::StoredUpright u;
  for (const auto& t : transforms) {
    // A correction's position is its index, so the list ends at the first gap: with 0, 1 and 3
    // present, just 0 and 1 are kept.
    if (!t) break;
    u.corrections.push_back(*t);
  }
  for (const auto& s : segments) {
    // Guides don't depend on their position, so gaps are simply skipped.
    if (s) u.guides.push_back(model::UprightGuide{{(*s)[0], (*s)[1]}, {(*s)[2], (*s)[3]}});
  }
  u.lightroom = std::move(lightroom);
  TREVANOKE_ASSIGN_OR_RETURN(const auto mode,
                             read_crs_number(reader.settings, "PerspectiveUpright"));
  if (!mode) {
    // Corrections need the mode that selects one of them, so they are an error on their own.
    // Guides without a mode are dropped silently.
    if (!u.corrections.empty()) return failure("Upright corrections without PerspectiveUpright");
    return {};
  }
  // Negative whole numbers count as 0. A mode of 2.5 or 6 is refused.
  const float whole = std::max(*mode, 0.0f);
  if (std::trunc(*mode) != *mode || whole > 5.0f) {
    return failure(fmt::format("Unsupported PerspectiveUpright {}", *mode));
  }
  u.mode = static_cast<model::UprightMode>(static_cast<int>(whole));
  if (u.mode != model::UprightMode::kOff &&
      u.corrections.size() <= static_cast<std::size_t>(whole)) {
    // A sidecar must bring its correction, and so must the guided mode. A preset with another mode
    // passes without one.
    if (photo_edit) {
      return failure(
          "PerspectiveUpright without Lightroom's stored correction is not supported yet");
    }
    if (u.mode == model::UprightMode::kGuided) {
      return failure("Guided Upright without Lightroom's stored correction is not supported yet");
    }
  }
  r.upright = std::move(u);
  return {};
}

namespace {

// The lens profile choice of a recipe whose lens profile is on; none when it is off.
std::optional<model::LensProfileChoice> active_lens_choice(const Recipe& r) {
  if (!r.lens_profile) return std::nullopt;
  return r.lens_profile_choice;
}

// Tells whether two recipes bend the image alike. The profile choice counts only while the profile
// is on, so different choices that are both switched off are equal. Vignetting isn't compared.
bool same_lens_geometry(const Recipe& a, const Recipe& b) {
  // Floats compare as numbers, so a NaN counts as different.
  return a.lens_builtin == b.lens_builtin && a.lens_file_correction == b.lens_file_correction &&
         a.lens_profile == b.lens_profile && a.lens_distortion == b.lens_distortion &&
         a.lens_manual_distortion == b.lens_manual_distortion &&
         active_lens_choice(a) == active_lens_choice(b);
}

}  // namespace

// A stored correction inherited from the base recipe holds for the lens geometry it was made with.
// If the settings bring no correction of their own and the geometry has changed, the inherited one
// is removed.
void drop_stale_upright(const CrsSettings& settings, const Recipe& base, Recipe& finished) {
  Recipe copy = model::clone_recipe(finished);
  // Cleared first because read_crs_upright() leaves the old corrections in place when no mode is
  // given. Whatever is there afterwards came from the settings.
  copy.upright.corrections.clear();
  // A separate reader, so the marks of the main run are not touched.
  CrsReader fresh(settings.settings);
  const bool read = read_crs_upright(settings.sidecar, fresh, copy).has_value();
  if (read && !copy.upright.corrections.empty()) return;
  // Compared in their effective form, after model::effective_recipe(), and not as stored.
  const Recipe shown = model::effective_recipe(finished).take();
  const Recipe before = model::effective_recipe(base).take();
  if (same_lens_geometry(shown, before)) return;
  finished.upright.corrections.clear();
  finished.upright.lightroom.clear();
  // A guided mode with neither corrections nor guides has nothing left to work from. With guides
  // it stays on.
  if (finished.upright.mode == model::UprightMode::kGuided && finished.upright.guides.empty()) {
    finished.upright.mode = model::UprightMode::kOff;
  }
}

// ----- leftovers

base::Status refuse_unsupported_crs_settings(CrsReader& reader, bool not_raw, bool lens_profile) {
  static constexpr std::string_view kInactive[] = {"IncrementalTemperature",
                                                   "IncrementalTint",
                                                   "Glow",
                                                   "ReshapeAmount",
                                                   "ChromaticAberrationB",
                                                   "ChromaticAberrationR",
                                                   "Defringe",
                                                   "LensProfileChromaticAberrationScale",
                                                   "ToneMapStrength"};
  for (std::string_view key : kInactive) {
    // For rendered photos read_crs_white_balance() has already read and marked these.
    if (not_raw && key.starts_with("Incremental")) continue;
    reader.mark(key);
    const std::string* text = reader.find(key);
    if (!text) continue;
    if (key == "LensProfileChromaticAberrationScale") {
      // Lightroom writes 100 (its default: the profile's own correction, unscaled) whenever a
      // lens profile is on, and anything with the profile off; only another scale of an active
      // profile asks for something not rendered.
      auto enable = base::parse_f32(base::trim(text_of(reader, "LensProfileEnable")));
      if (!lens_profile && enable && *enable == 0.0f) continue;
      auto v = base::parse_f32(*text);
      if (v && *v == 100.0f) continue;
    }
    auto v = base::parse_f32(*text);
    // Text that isn't a number counts as active, so it is refused along with nonzero values.
    if (!v || *v != 0.0f) {
      return failure(fmt::format("Active {} requires rendering support not yet available", key));
    }
  }
  // A look preset's own RGB tables (the digests of its Table_ entries) ask for an RGB-table
  // look, which only an installed look profile renders.
  for (std::string_view key : {"RGBTable", "LookTable"}) {
    reader.mark(key);
    const std::string* text = reader.find(key);
    if (text && !base::trim(*text).empty()) {
      return failure(fmt::format("Active {} requires rendering support not yet available", key));
    }
  }
  // This key and the next are accepted without any effect.
  reader.mark("CropConstrainToUnitSquare");
  reader.mark("EnableDistractionRemoval");
  const std::string* glow = reader.find("Glow");
  auto glow_value = glow ? base::parse_f32(*glow) : base::Result<float>(0.0f);
  if (!glow || (glow_value && *glow_value == 0.0f)) {
    // Glow's companion settings say nothing while glow itself is absent or zero.
    for (std::string_view key : {"GlowRange", "GlowSpread", "GlowStyle", "GlowWarmth"})
      reader.mark(key);
  }
  for (std::string_view key : kBookkeepingKeys) reader.mark(key);
  std::vector<std::string_view> left;
  for (const auto& [key, value] : reader.settings) {
    // The remaining keys are collected first, so that one message names them all.
    if (reader.seen.contains(key)) continue;
    if (std::string_view(key).starts_with("Table_")) continue;
    if (std::any_of(std::begin(kBookkeepingPrefixes), std::end(kBookkeepingPrefixes),
                    [&](std::string_view p) { return std::string_view(key).starts_with(p); })) {
      continue;
    }
    left.push_back(key);
  }
  if (left.empty()) return {};
  return failure(fmt::format("Unsupported preset settings: {}", fmt::join(left, ", ")));
}

// Gives the requested and the actual name when a substitute would be used, and nothing when the
// name fits or no profile is found. A named look decides alone; the camera profile is then not
// examined.
std::optional<std::pair<std::string, std::string>> resolve_crs_look(const CrsSettings& s,
                                                                    const CrsApplyContext& c) {
  if (!s.look_name.empty()) {
    auto p = find_look_profile(s, c);
    if (!p) return std::nullopt;
    auto uuid = s.settings.find("TrevanokeLookUUID");
    // A match by UUID is the same profile under a new name, not a substitute.
    const bool matched = uuid != s.settings.end() && !uuid->second.empty() && p->enhanced &&
                         base::equals_ignore_ascii_case(p->enhanced->uuid, uuid->second);
    if (matched || p->name == s.look_name) return std::nullopt;
    return std::pair(s.look_name, p->name);
  }
  auto camera = s.settings.find("CameraProfile");
  if (camera == s.settings.end()) return std::nullopt;
  const std::string name = requested_profile_name(camera->second);
  auto p = find_named_profile(s.sidecar, s.builtin, name, c);
  if (!p || p->name == name) return std::nullopt;
  return std::pair(name, p->name);
}

// Makes the same lookups as the application without changing a recipe. A fitted profile counts as
// available without being decoded, so applying it can still fail.
bool crs_profile_available(const CrsSettings& s, const CrsApplyContext& c) {
  if (s.settings.contains("trevanoke:FittedProfile")) return true;
  if (auto camera = s.settings.find("CameraProfile"); camera != s.settings.end()) {
    if (!find_named_profile(s.sidecar, s.builtin, requested_profile_name(camera->second), c))
      return false;
  }
  return s.look_name.empty() || static_cast<bool>(find_look_profile(s, c));
}

// Gives a message instead of failing, and apply_crs_settings() doesn't call it: there such values
// have no effect on a rendered photo.
std::optional<std::string> check_kelvin_white_balance(const CrsSettings& s,
                                                      const model::PhotoDetails& photo) {
  bool kelvin = s.settings.contains("Temperature") || s.settings.contains("Tint");
  if (auto wb = s.settings.find("WhiteBalance"); wb != s.settings.end()) {
    // A mode name counts as Kelvin when the lookup returns anything but 255.
    kelvin = kelvin || model::white_balance_preset_code(wb->second) != 255;
  }
  if (kelvin && photo.rendered) return "Temperature in Kelvin applies to RAW files only";
  return std::nullopt;
}

// Removes values that can't be read as the number or switch their key calls for, and returns a
// note for each. It changes the settings, so it has to run before they are applied. Keys it
// doesn't know stay in and are left to the leftover check.
std::vector<std::string> drop_unreadable_settings(CrsSettings& s) {
  // Numbers read outside the key table, and the on/off keys.
  static constexpr std::string_view kNumbers[] = {"LensProfileEnable",   "AutoLateralCA",
                                                  "CropConstrainToWarp", "TrevanokeAiDenoise",
                                                  "PerspectiveUpright",  "HDREditMode"};
  static constexpr std::string_view kSwitches[] = {"AutoTone",
                                                   "ConvertToGrayscale",
                                                   "AutoGrayscaleMix",
                                                   "HasCrop",
                                                   "LensProfileIsEmbedded",
                                                   "RequiresRGBTables",
                                                   "TrevanokeLookGrayscale",
                                                   "trevanoke:FileLensCorrection"};
  auto listed = [](std::span<const std::string_view> keys, std::string_view key) {
    return std::find(keys.begin(), keys.end(), key) != keys.end();
  };
  auto is_switch = [&](std::string_view key) {
    if (listed(kSwitches, key)) return true;
    for (int i = 0; i < model::kPanelCount; ++i) {
      if (listed(panel_switch_keys(static_cast<model::Panel>(i)), key)) return true;
    }
    return false;
  };
  std::vector<std::string> notes;
  for (auto it = s.settings.begin(); it != s.settings.end();) {
    const std::string_view key = it->first;
    bool readable = true;
    if (find_crs_key(key) != nullptr || listed(kNumbers, key)) {
      readable = read_crs_number(s.settings, key).has_value();
    } else if (is_switch(key)) {
      readable = read_crs_bool(s.settings, key).has_value();
    }
    if (readable) {
      ++it;
      continue;
    }
    // The key is a view into the map entry, so the note has to be made before the entry is erased.
    notes.push_back(unreadable_note(key, it->second));
    it = s.settings.erase(it);
  }
  return notes;
}

// ----- the application

base::Result<Recipe> apply_crs_settings(const CrsSettings& s, const Recipe& base,
                                        const CrsApplyContext& c,
                                        std::vector<std::string>* skipped) {
  if (!s.unsupported.empty()) {
    return fail(ErrorKind::kUnsupported, fmt::format("{}", fmt::join(s.unsupported, "; ")));
  }
  CrsReader reader = CrsReader::for_application(s.settings);
  Recipe r = model::clone_recipe(base);
  if (const std::string* restriction = reader.find("CameraModelRestriction");
      restriction && !restriction->empty()) {
    // The restriction may name the model alone or make and model together, in any case. An empty
    // one restricts nothing.
    const std::string both = c.photo.make + " " + c.photo.model;
    if (!base::equals_ignore_ascii_case(*restriction, c.photo.model) &&
        !base::equals_ignore_ascii_case(*restriction, both)) {
      return fail(ErrorKind::kInvalid, fmt::format("Preset is restricted to {}", *restriction));
    }
  }
  reader.mark("RequiresRGBTables");
  TREVANOKE_ASSIGN_OR_RETURN(const auto tables, read_crs_bool(s.settings, "RequiresRGBTables"));
  if (tables == true) return fail(ErrorKind::kUnsupported, "Preset requires external RGB tables");
  TREVANOKE_TRY(apply_profile_and_look(s, reader, r, c));

  using A = model::Adjustment;
  for (A code : {A::Exposure, A::Contrast, A::Highlights, A::Shadows, A::Whites, A::Blacks,
                 A::Saturation, A::Vibrance}) {
    TREVANOKE_TRY(read_crs_signed(reader, setting_key(code, CrsGroup{}),
                                  model::adjustment_info(code).value(r)));
  }
  TREVANOKE_TRY(read_crs_scaled(reader, k::kSharpness, r.sharpening, 0, 1));
  TREVANOKE_TRY(read_crs_scaled(reader, k::kSharpenRadius, r.sharpening_radius, 0.5f, 3));
  TREVANOKE_TRY(read_crs_scaled(reader, k::kSharpenDetail, r.sharpening_detail, 0, 1));
  TREVANOKE_TRY(read_crs_scaled(reader, k::kSharpenEdgeMasking, r.sharpening_masking, 0, 1));
  TREVANOKE_TRY(read_crs_scaled(reader, k::kLuminanceSmoothing, r.noise_luma, 0, 1));
  TREVANOKE_TRY(read_crs_scaled(reader, k::kColorNoiseReduction, r.noise_chroma, 0, 1));
  reader.mark("TrevanokeAiDenoise");
  TREVANOKE_ASSIGN_OR_RETURN(const auto denoise, read_crs_number(s.settings, "TrevanokeAiDenoise"));
  if (denoise) {
    // Written as a negated test so that NaN is refused too. A valid 35 is stored as 0.35, and the
    // key's presence switches denoising on, even at 0.
    if (!(*denoise >= 0.0f && *denoise <= 100.0f)) {
      return fail(ErrorKind::kInvalid, "TrevanokeAiDenoise is outside supported range");
    }
    r.ai_denoise.amount = *denoise / 100.0f;
    r.ai_denoise.enabled = true;
  }
  // A given angle replaces automatic straightening, so the stored automatic state is dropped.
  if (reader.find("CropAngle")) r.straighten_auto.reset();
  TREVANOKE_TRY(apply_lens(reader, r, c));
  model::Transform& t = r.transform;
  // Paired by index with k::kPerspective and with the ranges below, so the three lists must keep
  // the same order.
  float* transform[] = {&t.vertical, &t.horizontal, &t.rotate,  &t.aspect,
                        &t.scale,    &t.offset_x,   &t.offset_y};
  constexpr float kTransformRange[][2] = {{-1, 1},      {-1, 1}, {-10, 10}, {-1, 1},
                                          {0.5f, 1.5f}, {-1, 1}, {-1, 1}};
  for (std::size_t i = 0; i < 7; ++i) {
    TREVANOKE_TRY(read_crs_scaled(reader, k::kPerspective[i], *transform[i], kTransformRange[i][0],
                                  kTransformRange[i][1]));
  }
  TREVANOKE_TRY(apply_crop(reader, r, c));
  reader.mark("CropConstrainToWarp");
  TREVANOKE_ASSIGN_OR_RETURN(const auto constrain,
                             read_crs_number(s.settings, "CropConstrainToWarp"));
  if (constrain) r.constrain_crop = *constrain != 0.0f;

  TREVANOKE_TRY(read_crs_upright(s.sidecar, reader, r));
  TREVANOKE_TRY(read_crs_white_balance(s.sidecar, reader, r, c));
  TREVANOKE_TRY(read_crs_color_mixers(reader, r));
  TREVANOKE_TRY(read_crs_tone_curves(s, reader, r));
  TREVANOKE_TRY(read_crs_color_grading(reader, r));
  TREVANOKE_TRY(read_crs_effects(reader, r));

  reader.mark("AutoGrayscaleMix");
  TREVANOKE_ASSIGN_OR_RETURN(const auto auto_grey, read_crs_bool(s.settings, "AutoGrayscaleMix"));
  // Measured only if the settings bring no grey mixer value of their own; otherwise the
  // measurement would overwrite what read_crs_color_mixers() has just read.
  if (auto_grey == true && c.auto_measure && !any_key_starts_with(s.settings, "GrayMixer")) {
    // Whether the photo is shown in black and white can depend on the profile at its amount, so
    // that is applied to a copy before the flag is tested.
    const Recipe shown = model::apply_profile_amount(r, c.profile_services).take();
    if (shown.effects.monochrome) {
      r.effects.gray_mix = c.auto_measure->auto_black_white_mix(r, c.photo);
    }
  }
  reader.mark("AutoTone");
  TREVANOKE_ASSIGN_OR_RETURN(const auto auto_tone, read_crs_bool(s.settings, "AutoTone"));
  if (auto_tone == true) {
    TREVANOKE_ASSIGN_OR_RETURN(const bool placeholder,
                               is_auto_tone_placeholder(s.settings, k::kExposure.key));
    // A real exposure value means the automatic tone was already worked out and its result is in
    // the settings. A placeholder doesn't count, so the tone is measured then.
    const bool measured = reader.find(k::kExposure.key) && !placeholder;
    if (!measured && c.auto_measure) {
      TREVANOKE_ASSIGN_OR_RETURN(r, c.auto_measure->auto_tone(r));
    }
  }
  TREVANOKE_TRY(read_crs_panel_switches(reader, r));
  TREVANOKE_TRY(read_crs_hdr(reader, r));

  const std::vector<std::string> local = read_crs_local_corrections(s, r, c.photo);
  if (!local.empty()) {
    // Without a list to report to, a local correction that can't be used fails the whole
    // application. With one, the notes are added and the rest still applies.
    if (skipped == nullptr) {
      return fail(ErrorKind::kUnsupported, fmt::format("{}", fmt::join(local, "; ")));
    }
    skipped->insert(skipped->end(), local.begin(), local.end());
  }
  // Takes the lens profile state from the finished recipe, which by now includes
  // LensProfileEnable.
  TREVANOKE_TRY(refuse_unsupported_crs_settings(reader, c.photo.rendered, r.lens_profile));
  drop_stale_upright(s, base, r);
  r.preset_name = s.name;
  // Comes last so that it checks the recipe exactly as it is returned, including measured values
  // and the dropped correction.
  TREVANOKE_TRY(model::validate_recipe(r));
  return r;
}

}  // namespace trevanoke::interop
