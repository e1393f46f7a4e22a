// Bringing a Lightroom edit into the engine without letting one setting sink it: settings
// applied on trial (in groups that only make sense together, then key by key), the survivors
// applied for real with notes on what was left out; and the start points of a photo's first
// recipe (a copy, a Lightroom edit, the camera and raw defaults, a shared recipe, the default).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "trevanoke/base/error.h"
#include "trevanoke/interop/crs_apply.h"
#include "trevanoke/interop/lightroom_text.h"
#include "trevanoke/model/recipe.h"

namespace trevanoke::interop {

struct ImportedRecipe {
  model::Recipe recipe;
  std::vector<std::string> warnings;  // sorted, each once
};

// The trial import of Camera Raw settings onto the photo's Adobe-default recipe; `warnings`
// holds the caller's own notes, which are sorted in with the new ones.
base::Result<ImportedRecipe> crs_to_recipe(CrsSettings settings, std::vector<std::string> warnings,
                                           const CrsApplyContext& context);

// Lightroom develop-settings text (or XMP) to a recipe, through crs_to_recipe.
base::Result<ImportedRecipe> import_lightroom_develop_settings(std::string_view text,
                                                               const CrsApplyContext& context);

// ----- start points

struct RawDefaultChoice {
  enum class Kind { kAdobeDefault, kEngineDefault, kCameraSettings, kProfile, kPreset };
  Kind kind = Kind::kAdobeDefault;
  std::string uuid;  // kProfile: an optional look UUID
  std::string name;  // kProfile: the profile's name; kPreset: the preset's name
  std::string id;    // kPreset: the preset id
};

struct CameraRule {
  RawDefaultChoice choice;
  std::string camera;
};

struct PictureStyleRule {
  RawDefaultChoice choice;
  std::string camera;
  std::string style;
};

struct RawDefaults {
  RawDefaultChoice fallback;  // used when no rule applies
  std::vector<CameraRule> camera_rules;
  std::vector<PictureStyleRule> style_rules;
  bool by_camera = false;
  std::vector<CrsSettings> presets;  // the loaded presets, by the id they were loaded by
};

enum class RecipeOrigin { kGiven = 0, kLightroom = 1, kCameraDefaults = 2 };

struct StartedRecipe {
  model::Recipe recipe;
  std::vector<std::string> warnings;
  RecipeOrigin origin = RecipeOrigin::kGiven;
};

struct CopiedStart {
  const StartedRecipe* started = nullptr;
};
struct LightroomTextStart {
  std::string text;
};
struct CameraDefaultsStart {
  std::shared_ptr<const RawDefaults> defaults;
};
struct SharedRecipeStart {
  std::shared_ptr<const model::Recipe> recipe;
};
struct PlainDefaultStart {};
using RecipeStart = std::variant<CopiedStart, LightroomTextStart, CameraDefaultsStart,
                                 SharedRecipeStart, PlainDefaultStart>;

// The photo-facts part of start points: the picture style the camera shot with (from the photo
// description) and, for rendered files, the HDR peak it declares (a linear multiple of SDR
// white).
struct StartPhoto {
  std::optional<std::string> picture_style;
  std::optional<float> hdr_peak;
  std::string written_model;  // the model as written in the file
};

base::Result<StartedRecipe> recipe_from_start(const RecipeStart& start,
                                              const CrsApplyContext& context,
                                              const StartPhoto& extra = {});

struct CameraDefaultRecipe {
  model::Recipe recipe;
  std::string display_name;
  std::optional<std::string> message;
};
CameraDefaultRecipe camera_default_recipe(const RawDefaults& defaults,
                                          const CrsApplyContext& context,
                                          const StartPhoto& extra = {});

struct AppliedDefault {
  model::Recipe recipe;
  std::string display_name;
};
// The recipe of one choice, or the message why it does not apply.
std::expected<AppliedDefault, std::string> apply_raw_defaults(const RawDefaults& defaults,
                                                              const RawDefaultChoice& choice,
                                                              const CrsApplyContext& context);

// Loads each preset the rules name once (load_preset); failures are skipped.
RawDefaults load_raw_default_presets(RawDefaults defaults);

std::string camera_profile_display_name(const RawDefaultChoice& choice);
std::string superscript_to_plain(std::string_view text);
std::string camera_display_name(const model::PhotoDetails& photo);
bool camera_text_matches(std::string_view text, const model::PhotoDetails& photo,
                         std::string_view written_model);
bool model_matches_with_maker(std::string_view text, std::string_view written_model);
const PictureStyleRule* find_picture_style_rule(const RawDefaults& defaults,
                                                const model::PhotoDetails& photo,
                                                const StartPhoto& extra);

}  // namespace trevanoke::interop
