/*
 * Builds the recipe a photo starts from, out of Lightroom settings text, raw default rules, or an
 * existing recipe that is cloned. Imported text is parsed to settings, each setting or group is
 * tried alone against a fresh Adobe default, and those that pass are applied together while the
 * others become warnings. Raw defaults work by fallback: a picture style rule, then the camera
 * rule or general choice, then the Adobe default, with a message saying what was skipped. Presets
 * named by the rules have to be loaded into RawDefaults before the defaults are applied, since
 * applying them looks only in that list.
 */
#include "trevanoke/interop/lightroom_import.h"

#include <fmt/format.h>
#include <algorithm>
#include <cmath>
#include <set>

#include "trevanoke/base/text.h"
#include "trevanoke/interop/crs_keys.h"
#include "trevanoke/interop/crs_presets.h"
#include "trevanoke/interop/local_corrections.h"
#include "trevanoke/model/param_helpers.h"
#include "trevanoke/model/recipe_validation.h"
#include "trevanoke/model/white_balance_choice.h"

namespace trevanoke::interop {
namespace {

using model::Recipe;

Recipe adobe_default(const CrsApplyContext& c) {
  return model::select_profile_for_recipe(
      c.photo, c.profiles, model::DefaultProfileKind::kAdobeDefault, c.profile_services);
}

// Runs the full conversion for its error alone; the recipe is thrown away, so a trial leaves no
// trace in the recipe that is finally built.
base::Status apply_on_trial(const CrsSettings& trial, const CrsApplyContext& c) {
  auto r = apply_crs_settings(trial, adobe_default(c), c);
  if (!r) return std::unexpected(r.error());
  return {};
}

// Keys that are tried, and then accepted or rejected, as one unit. keeps_look leaves the look name
// in the trial; other trials clear it so that a failing look isn't blamed on unrelated settings.
struct SettingGroup {
  std::vector<std::string> keys;
  bool keeps_look = false;
};

// The key lists may name keys the settings don't have, and a group may be empty; the caller skips
// a group when nothing of it is present. A key left out of these lists is tried on its own.
std::vector<SettingGroup> setting_groups(const CrsSettings& s) {
  std::vector<SettingGroup> groups;
  groups.push_back({{"WhiteBalance", "Temperature", "Tint"}});
  groups.push_back({{"CropLeft", "CropTop", "CropRight", "CropBottom", "CropAngle"}});
  groups.push_back(
      {{"ParametricShadowSplit", "ParametricMidtoneSplit", "ParametricHighlightSplit"}});
  SettingGroup upright{{"PerspectiveUpright"}};
  // Takes whatever Upright keys are present, so their number need not be known here.
  for (const auto& [key, value] : s.settings) {
    if (key.starts_with("Upright")) upright.keys.push_back(key);
  }
  groups.push_back(std::move(upright));
  SettingGroup grey;
  // The grey mixer keys form a group only when the automatic mix is on. Otherwise the group stays
  // empty and each GrayMixer key is tried singly, so one bad value doesn't cost the others.
  auto auto_grey = read_crs_bool(s.settings, "AutoGrayscaleMix");
  if (auto_grey && *auto_grey == true) {
    for (const auto& [key, value] : s.settings) {
      if (key == "AutoGrayscaleMix" || key.starts_with("GrayMixer")) grey.keys.push_back(key);
    }
  }
  groups.push_back(std::move(grey));
  groups.push_back({{"PointColors", "ColorVariance"}});
  groups.push_back({{"TrevanokeLookUUID", "TrevanokeLookAmount", "TrevanokeLookGrayscale",
                     "trevanoke:FittedProfile"},
                    true});
  groups.push_back({{"trevanoke:LensfunMaker", "trevanoke:LensfunModel", "trevanoke:LensfunMounts",
                     "trevanoke:LensfunCrop", "trevanoke:LensfunAspect", "trevanoke:LensfunName",
                     "trevanoke:LensfunDatabase"}});
  return groups;
}

// Names the structured entries that go to import_local_corrections instead of apply_crs_settings.
// A key missing here would stay in the settings and be part of each trial.
bool is_local_correction(std::string_view key) {
  return key == "RetouchInfo" || key == "RetouchAreas" || key == "RedEyeInfo" ||
         key == "PaintBasedCorrections" || key == "GradientBasedCorrections" ||
         key == "CircularGradientBasedCorrections" || key == "MaskGroupBasedCorrections";
}

}  // namespace

// A rejected setting costs a warning, not the import. The import as a whole fails only when the
// accepted settings don't apply together or the finished recipe doesn't validate.
base::Result<ImportedRecipe> crs_to_recipe(CrsSettings settings, std::vector<std::string> warnings,
                                           const CrsApplyContext& c) {
  // An unavailable look is removed before the trials, together with the keys that describe it, so
  // it is reported once here and the rest can still be imported.
  if (!settings.look_name.empty() && !find_look_profile(settings, c)) {
    warnings.push_back(fmt::format("Missing or unsupported enhanced profile ‘{}’ for {}",
                                   settings.look_name, c.photo.model));
    settings.look_name.clear();
    for (const char* key : {"TrevanokeLookUUID", "TrevanokeLookAmount", "TrevanokeLookGrayscale"}) {
      settings.settings.erase(key);
    }
  }
  std::map<std::string, CrsValue, std::less<>> local;
  for (auto it = settings.structured.begin(); it != settings.structured.end();) {
    if (is_local_correction(it->first)) {
      // The iterator moves on before extract takes the node out, which keeps it valid; the node
      // goes to the other map without copying its value.
      local.insert(settings.structured.extract(it++));
    } else {
      ++it;
    }
  }
  // Collects what has passed. It starts with no plain settings but keeps the look name and the
  // remaining structured entries, which the trials below carry as well.
  CrsSettings base = settings;
  base.settings.clear();
  std::set<std::string, std::less<>> group_keys;
  for (const SettingGroup& g : setting_groups(settings)) {
    CrsSettings trial = settings;
    if (!g.keeps_look) trial.look_name.clear();
    trial.settings.clear();
    for (const std::string& key : g.keys) {
      // Recorded whether or not the key is present or its group passes. This keeps a key of a
      // rejected group from being tried again singly below and slipping in without its partners.
      group_keys.insert(key);
      if (auto it = settings.settings.find(key); it != settings.settings.end()) {
        trial.settings.emplace(it->first, it->second);
      }
    }
    // A look name alone is enough for a trial, so the look group is tested even when none of its
    // keys are set.
    if (trial.settings.empty() && trial.look_name.empty()) continue;
    if (auto r = apply_on_trial(trial, c)) {
      for (const auto& [key, value] : trial.settings) base.settings.insert_or_assign(key, value);
    } else {
      warnings.push_back(r.error().message);
      // The name must go with its rejected keys, or the final conversion would meet the same look
      // again and could fail the whole import.
      if (g.keeps_look) base.look_name.clear();
    }
  }
  for (const auto& [key, value] : settings.settings) {
    if (group_keys.contains(key)) continue;
    CrsSettings trial = settings;
    trial.look_name.clear();
    trial.settings = {{key, value}};
    // An automatic tone key is tried beside the AutoTone value it belongs with. For AutoTone
    // itself the emplace changes nothing, as the key is already there.
    if (is_auto_tone_key(key)) {
      if (auto it = settings.settings.find("AutoTone"); it != settings.settings.end()) {
        trial.settings.emplace(it->first, it->second);
      }
    }
    // The enable flag joins this trial only when it parses as zero, so the scale is judged with
    // lens profiles switched off. With "1", or text that is no number, the scale is tried alone.
    if (key == "LensProfileChromaticAberrationScale") {
      if (auto it = settings.settings.find("LensProfileEnable"); it != settings.settings.end()) {
        auto v = base::parse_f32(base::trim(it->second));
        if (v && *v == 0.0f) trial.settings.emplace(it->first, it->second);
      }
    }
    if (auto r = apply_on_trial(trial, c)) {
      // Only the key under test is stored. A companion added to the trial, such as AutoTone, has
      // to pass its own turn to get in.
      base.settings.insert_or_assign(key, value);
    } else {
      warnings.push_back(r.error().message);
    }
  }
  // Settings that pass alone can still clash when combined, so this second conversion can fail,
  // and then the error is returned instead of a warning.
  TREVANOKE_ASSIGN_OR_RETURN(Recipe recipe, apply_crs_settings(base, adobe_default(c), c));
  if (auto look = resolve_crs_look(base, c)) {
    warnings.push_back(
        fmt::format("{} isn't imported; rendered with {}", look->first, look->second));
  }
  if (c.describe_imported_lens) {
    if (auto note = c.describe_imported_lens(recipe, c.photo)) warnings.push_back(*note);
  }
  // Looks at the incoming settings, not the accepted ones, so white balance keys rejected above
  // are still seen by this check.
  if (auto note = check_kelvin_white_balance(settings, c.photo)) warnings.push_back(*note);
  LocalCorrectionImport imported = import_local_corrections(local, LocalFrame::of(c.photo));
  warnings.insert(warnings.end(), imported.messages.begin(), imported.messages.end());
  // Has to follow the conversion, which creates the recipe, and precede validation, so that the
  // local corrections are validated too.
  put_local_corrections(std::move(imported), recipe);
  TREVANOKE_TRY(model::validate_recipe(recipe));
  // Several trials can fail with the same message. Sorting puts equal ones side by side for
  // unique, so the result is in byte order, not in the order the warnings arose.
  std::sort(warnings.begin(), warnings.end());
  warnings.erase(std::unique(warnings.begin(), warnings.end()), warnings.end());
  return ImportedRecipe{std::move(recipe), std::move(warnings)};
}

base::Result<ImportedRecipe> import_lightroom_develop_settings(std::string_view text,
                                                               const CrsApplyContext& c) {
  TREVANOKE_ASSIGN_OR_RETURN(ImportedSettings imported, lightroom_text_to_crs_settings(text));
  return crs_to_recipe(std::move(imported.settings), std::move(imported.warnings), c);
}

// ----- start points

std::string superscript_to_plain(std::string_view text) {
  // Works on UTF-8 bytes: U+207A takes three and becomes one, so the search resumes after the
  // replacement's length, not the original's. A name ending in U+207A U+00B2 then ends in "+2".
  std::string s(text);
  const std::pair<std::string_view, std::string_view> kMap[] = {
      {"\u207A", "+"}, {"\u207B", "-"}, {"\u00B9", "1"}, {"\u00B2", "2"}, {"\u00B3", "3"}};
  for (const auto& [from, to] : kMap) {
    std::size_t at = 0;
    while ((at = s.find(from, at)) != std::string::npos) {
      s.replace(at, from.size(), to);
      at += to.size();
    }
  }
  return s;
}

// This text is shown to the user and also appears in the error messages. Preset names have their
// superscripts flattened; profile names are returned as they are.
std::string camera_profile_display_name(const RawDefaultChoice& choice) {
  using K = RawDefaultChoice::Kind;
  switch (choice.kind) {
    case K::kAdobeDefault:
      return "Adobe Default";
    case K::kEngineDefault:
      return "Trevanoke Default";
    case K::kCameraSettings:
      return "Camera Settings";
    case K::kProfile:
      return choice.name;
    case K::kPreset:
      return superscript_to_plain(choice.name);
  }
  return {};
}

std::string camera_display_name(const model::PhotoDetails& photo) {
  const std::string make(base::trim(photo.make));
  const std::string model(base::trim(photo.model));
  if (model.empty()) return make;
  if (make.empty()) return model;
  // Compares only the maker's first word, ignoring case. "NIKON CORPORATION" with "NIKON Z 6"
  // gives "NIKON Z 6", while "SONY" with "ILCE-7M3" gives "SONY ILCE-7M3".
  const std::string first = base::ascii_lowercase(make.substr(0, make.find(' ')));
  if (base::ascii_lowercase(model).starts_with(first)) return model;
  return make + " " + model;
}

// Equal names match, and so do names that differ by a known maker in front of either one. "Sony
// ILCE-7M3" and "ILCE-7M3" match: the cut is at 13 - 8 = 5, the character before it is a space,
// and "sony" remains. An empty name matches nothing.
bool model_matches_with_maker(std::string_view text, std::string_view written_model) {
  const std::string a = base::ascii_lowercase(base::trim(text));
  const std::string b = base::ascii_lowercase(base::trim(written_model));
  if (a.empty() || b.empty()) return false;
  if (a == b) return true;
  const std::string& longer = a.size() > b.size() ? a : b;
  const std::string& shorter = a.size() > b.size() ? b : a;
  if (!longer.ends_with(shorter)) return false;
  const std::size_t cut = longer.size() - shorter.size();
  // Without the space test a model could match the tail of a longer word.
  if (cut == 0 || longer[cut - 1] != ' ') return false;
  const std::string_view maker = base::trim(std::string_view(longer).substr(0, cut - 1));
  // Entries must be lower case, because both names were lowered before the comparison.
  static constexpr std::string_view kMakers[] = {
      "dji",       "leaf",      "sony",       "apple",          "canon",
      "gopro",     "kodak",     "leica",      "nikon",          "ricoh",
      "sigma",     "google",    "huawei",     "mamiya",         "pentax",
      "xiaomi",    "minolta",   "olympus",    "samsung",        "fujifilm",
      "panasonic", "phase one", "hasselblad", "konica minolta", "om digital solutions"};
  return std::find(std::begin(kMakers), std::end(kMakers), maker) != std::end(kMakers);
}

bool camera_text_matches(std::string_view text, const model::PhotoDetails& photo,
                         std::string_view written_model) {
  const std::string_view t = base::trim(text);
  if (t.empty()) return false;
  const std::string model(base::trim(photo.model));
  // The full maker and model, needed because the display name drops a maker that the model already
  // repeats.
  const std::string both = std::string(base::trim(photo.make)) + " " + model;
  if (base::equals_ignore_ascii_case(t, camera_display_name(photo)) ||
      base::equals_ignore_ascii_case(t, model) || base::equals_ignore_ascii_case(t, both)) {
    return true;
  }
  return model_matches_with_maker(t, written_model);
}

// The first rule that fits both camera and style wins, so the order of the rules matters. The
// result points into d and is valid only as long as d and its style_rules are left unchanged.
const PictureStyleRule* find_picture_style_rule(const RawDefaults& d,
                                                const model::PhotoDetails& photo,
                                                const StartPhoto& extra) {
  if (!extra.picture_style) return nullptr;
  const std::string_view style = base::trim(*extra.picture_style);
  if (style.empty()) return nullptr;
  for (const PictureStyleRule& rule : d.style_rules) {
    const std::string_view rule_style = base::trim(rule.style);
    if (camera_text_matches(rule.camera, photo, extra.written_model) && !rule_style.empty() &&
        base::equals_ignore_ascii_case(rule_style, style)) {
      return &rule;
    }
  }
  return nullptr;
}

// Applies exactly one choice and never falls back itself; the error text is a clause that
// camera_default_recipe builds into its message.
std::expected<AppliedDefault, std::string> apply_raw_defaults(const RawDefaults& d,
                                                              const RawDefaultChoice& choice,
                                                              const CrsApplyContext& c) {
  using K = RawDefaultChoice::Kind;
  const std::string display = camera_profile_display_name(choice);
  auto fits = [&](const model::CameraProfile& p) {
    return c.profile_services.check_profile_camera(p, c.photo).has_value();
  };
  switch (choice.kind) {
    case K::kAdobeDefault:
    case K::kEngineDefault:
      return AppliedDefault{
          model::select_profile_for_recipe(c.photo, c.profiles,
                                           choice.kind == K::kAdobeDefault
                                               ? model::DefaultProfileKind::kAdobeDefault
                                               : model::DefaultProfileKind::kTrevanokeDefault,
                                           c.profile_services),
          display};
    case K::kCameraSettings: {
      const auto names = model::camera_standard_profile_name(c.photo.make);
      const bool found = std::any_of(c.profiles.begin(), c.profiles.end(), [&](const auto& p) {
        return p && p->name == names.front() && fits(*p);
      });
      // The selector below returns a recipe and has no way to report a missing profile, so the
      // absence is caught here to let the caller fall back.
      if (!found) {
        return std::unexpected(fmt::format("Camera Settings: no {} profile for {} is imported",
                                           fmt::join(names, " or "), camera_display_name(c.photo)));
      }
      return AppliedDefault{
          model::select_profile_for_recipe(
              c.photo, c.profiles, model::DefaultProfileKind::kCameraSettings, c.profile_services),
          display};
    }
    case K::kProfile: {
      const auto missing = [&] {
        return std::unexpected(fmt::format("Raw default profile ‘{}’ is missing or doesn't fit {}",
                                           choice.name, camera_display_name(c.photo)));
      };
      // Refused by name before the search. The candidate test alone wouldn't do, since a choice
      // with a uuid may also match a profile of another name.
      if (choice.name == "Camera Look (fitted)") return missing();
      model::ProfileHandle found;
      auto candidate = [&](const model::ProfileHandle& p) {
        return p && p->name != "Camera Matrix (fitted)" && p->name != "Camera Look (fitted)" &&
               fits(*p);
      };
      // With a uuid, a profile matching both uuid and name is preferred, and then the uuid alone,
      // which still finds a renamed profile. A matching name with a different uuid is not
      // accepted; the name decides only when the choice has no uuid.
      if (!choice.uuid.empty()) {
        for (const auto& p : c.profiles) {
          if (candidate(p) && p->enhanced && p->name == choice.name &&
              base::equals_ignore_ascii_case(p->enhanced->uuid, choice.uuid)) {
            found = p;
            break;
          }
        }
        if (!found) {
          for (const auto& p : c.profiles) {
            if (candidate(p) && p->enhanced &&
                base::equals_ignore_ascii_case(p->enhanced->uuid, choice.uuid)) {
              found = p;
              break;
            }
          }
        }
      } else {
        for (const auto& p : c.profiles) {
          if (candidate(p) && p->name == choice.name) {
            found = p;
            break;
          }
        }
      }
      if (!found) return missing();
      // Starts from the Adobe default and replaces the profile along with its amount, camera
      // exposure, white balance and monochrome flag, so these don't stay as set for the default
      // profile.
      Recipe r = adobe_default(c);
      r.profile = found;
      r.profile_amount = 1.0f;
      r.camera_exposure = c.profile_services.camera_baseline_exposure(c.photo);
      model::set_as_shot_white_balance(r, c.photo, c.profile_services);
      r.effects.monochrome = found->enhanced && found->enhanced->monochrome;
      // Gives the name of the profile found, which differs from the choice's name when only the
      // uuid matched.
      return AppliedDefault{std::move(r), found->name};
    }
    case K::kPreset: {
      auto it = std::find_if(d.presets.begin(), d.presets.end(),
                             [&](const CrsSettings& p) { return p.id == choice.id; });
      if (it == d.presets.end()) {
        return std::unexpected(fmt::format("Raw default preset ‘{}’ is missing", display));
      }
      // Automatic measurement is switched off in a copy, so the caller's context keeps its own for
      // other work.
      CrsApplyContext without_auto = c;
      without_auto.auto_measure = nullptr;
      // There are no trials per setting here: one setting that fails rejects the whole preset, and
      // the caller falls back.
      auto r = apply_crs_settings(*it, adobe_default(c), without_auto);
      if (!r) {
        return std::unexpected(fmt::format("Raw default ‘{}’ doesn't apply to this photo ({})",
                                           display, r.error().message));
      }
      // Discards whatever Upright state the preset brought and leaves the default one.
      r->upright = model::StoredUpright{};
      return AppliedDefault{std::move(*r), display};
    }
  }
  return std::unexpected(std::string("Unknown raw default"));
}

CameraDefaultRecipe camera_default_recipe(const RawDefaults& d, const CrsApplyContext& c,
                                          const StartPhoto& extra) {
  // Rendered photos bypass the raw rules entirely, so no style or camera rule is consulted and no
  // message is given.
  if (c.photo.rendered) {
    Recipe r = model::select_profile_for_recipe(
        c.photo, c.profiles, model::DefaultProfileKind::kAdobeDefault, c.profile_services);
    if (extra.hdr_peak) {
      const float h = *extra.hdr_peak;
      // The limit is in stops, a whole number from 1 to 8, with 0.97 of the range as usable peak.
      // For a peak of 4, log2(4 / 0.97) is about 2.04, so the limit is 3. A zero, negative or NaN
      // peak has no finite logarithm and keeps 1.
      const float ce = std::ceil(std::log2(h / 0.97f));
      float limit = 1.0f;
      if (std::isfinite(ce)) {
        limit = std::min(8.0f, std::max(1.0f, ce));
        // Guards against rounding in log2: if the peak still lies above what the limit covers, one
        // more stop is added, never beyond 8.
        if (limit < 8.0f && h > std::exp2(limit) * 0.97f) limit += 1.0f;
      }
      r.hdr.enabled = true;
      r.hdr.limit = limit;
    }
    return {std::move(r), "Adobe Default", std::nullopt};
  }
  RawDefaultChoice fallback = d.fallback;
  // The switch governs camera rules only; picture style rules are looked up regardless. The first
  // matching camera rule replaces the general fallback.
  if (d.by_camera) {
    for (const CameraRule& rule : d.camera_rules) {
      if (camera_text_matches(rule.camera, c.photo, extra.written_model)) {
        fallback = rule.choice;
        break;
      }
    }
  }
  auto adobe = [&](std::string message) {
    return CameraDefaultRecipe{adobe_default(c), "Adobe Default", std::move(message)};
  };
  const PictureStyleRule* rule = find_picture_style_rule(d, c.photo, extra);
  if (!rule) {
    auto r = apply_raw_defaults(d, fallback, c);
    if (r) return {std::move(r->recipe), std::move(r->display_name), std::nullopt};
    return adobe(fmt::format("{}; using Adobe Default", r.error()));
  }
  auto first = apply_raw_defaults(d, rule->choice, c);
  if (first) return {std::move(first->recipe), std::move(first->display_name), std::nullopt};
  const std::string style(base::trim(rule->style));
  auto second = apply_raw_defaults(d, fallback, c);
  if (second) {
    // The message has to be built before the return, which moves display_name out.
    std::string message =
        fmt::format("Picture style ‘{}’: {}; using {}", style, first.error(), second->display_name);
    return {std::move(second->recipe), std::move(second->display_name), std::move(message)};
  }
  return adobe(fmt::format("Picture style ‘{}’: {}; {}; using Adobe Default", style, first.error(),
                           second.error()));
}

RawDefaults load_raw_default_presets(RawDefaults d) {
  // These pointers look into d, so its rules must not change until the loop ends. Moving d.presets
  // out is harmless, as none of them point there.
  std::vector<const RawDefaultChoice*> choices{&d.fallback};
  for (const CameraRule& r : d.camera_rules) choices.push_back(&r.choice);
  for (const PictureStyleRule& r : d.style_rules) choices.push_back(&r.choice);
  std::vector<CrsSettings> loaded = std::move(d.presets);
  for (const RawDefaultChoice* choice : choices) {
    if (choice->kind != RawDefaultChoice::Kind::kPreset) continue;
    // Presets already present are kept, and an id used by several rules is added once.
    const bool have = std::any_of(loaded.begin(), loaded.end(),
                                  [&](const CrsSettings& p) { return p.id == choice->id; });
    if (have) continue;
    auto p = load_preset(choice->id);
    // A preset that can't be loaded is passed over quietly; apply_raw_defaults reports it as
    // missing if its rule is ever used.
    if (!p) continue;
    // The lookup compares with the id in the choice, so the loaded preset must carry exactly that
    // one.
    p->id = choice->id;
    loaded.push_back(std::move(*p));
  }
  d.presets = std::move(loaded);
  return d;
}

// Existing recipes are cloned, so edits to the new one are meant to start from a separate object,
// and warnings of a copied start are not carried over.
base::Result<StartedRecipe> recipe_from_start(const RecipeStart& start, const CrsApplyContext& c,
                                              const StartPhoto& extra) {
  if (const auto* copied = std::get_if<CopiedStart>(&start)) {
    return StartedRecipe{model::clone_recipe(copied->started->recipe), {}, RecipeOrigin::kGiven};
  }
  if (const auto* text = std::get_if<LightroomTextStart>(&start)) {
    CrsApplyContext without_auto = c;
    // Text used as a start point is imported without automatic measurement, whereas a direct call
    // to import_lightroom_develop_settings uses the context as given.
    without_auto.auto_measure = nullptr;
    TREVANOKE_ASSIGN_OR_RETURN(ImportedRecipe imported,
                               import_lightroom_develop_settings(text->text, without_auto));
    return StartedRecipe{std::move(imported.recipe), std::move(imported.warnings),
                         RecipeOrigin::kLightroom};
  }
  if (const auto* camera = std::get_if<CameraDefaultsStart>(&start)) {
    // Stands in when the start has no defaults of its own, so default-constructed rules are
    // applied.
    const RawDefaults none;
    CameraDefaultRecipe r =
        camera_default_recipe(camera->defaults ? *camera->defaults : none, c, extra);
    StartedRecipe out{std::move(r.recipe), {}, RecipeOrigin::kCameraDefaults};
    if (r.message) out.warnings.push_back(std::move(*r.message));
    return out;
  }
  if (const auto* shared = std::get_if<SharedRecipeStart>(&start)) {
    return StartedRecipe{model::clone_recipe(*shared->recipe), {}, RecipeOrigin::kGiven};
  }
  // A start of none of the kinds above gets the Adobe default and counts as camera defaults.
  return StartedRecipe{adobe_default(c), {}, RecipeOrigin::kCameraDefaults};
}

}  // namespace trevanoke::interop
