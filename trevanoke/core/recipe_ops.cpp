#include "trevanoke/core/recipe_ops.h"

#include <cmath>
#include <filesystem>
#include <optional>

#include "trevanoke/colour/matrix3.h"
#include "trevanoke/core/auto_measurement.h"
#include "trevanoke/core/camera_look/camera_look_cache.h"
#include "trevanoke/core/facade_profiles.h"
#include "trevanoke/core/render_photo.h"
#include "trevanoke/core/upright_resolution.h"
#include "trevanoke/engine/geometry/sampler_setup.h"
#include "trevanoke/interop/crs_apply.h"
#include "trevanoke/interop/fitted_profile.h"
#include "trevanoke/interop/lightroom_import.h"
#include "trevanoke/model/effective_recipe.h"
#include "trevanoke/model/lens_choice.h"
#include "trevanoke/model/param_helpers.h"
#include "trevanoke/model/profile_services.h"
#include "trevanoke/model/recipe_validation.h"
#include "trevanoke/model/saved_recipe.h"
#include "trevanoke/model/white_balance_choice.h"

namespace trevanoke::core {

namespace {

const FacadeProfileServices kProfiles;

std::string range_text(float v, const AdjustmentInfo& a) {
  return model::format_adjustment_value(static_cast<double>(v) * a.display_scale, a.decimals,
                                        a.is_signed);
}

bool same_value(float a, float b) {
  return !std::isnan(a) && !std::isnan(b) && a == b;
}

// The fitted camera look's text (trevanoke:FittedProfile) decoded for the photo.
auto fitted_profile_decoder() {
  return [](std::string_view text,
            const model::PhotoDetails& p) -> base::Result<model::ProfileHandle> {
    TREVANOKE_ASSIGN_OR_RETURN(model::CameraProfile fitted,
                               interop::decode_fitted_profile(text, p));
    return std::make_shared<const model::CameraProfile>(std::move(fitted));
  };
}

}  // namespace

std::optional<std::string> white_balance_note(decode::WhiteBalanceOrigin origin) {
  switch (origin) {
    case decode::WhiteBalanceOrigin::kAuto:
      return "White balance: Auto (the file records no as-shot white balance)";
    case decode::WhiteBalanceOrigin::kDaylight:
      return "White balance: Daylight (the file records no as-shot white balance)";
    case decode::WhiteBalanceOrigin::kAsShot:
      break;
  }
  return std::nullopt;
}

std::string adjustment_range_message(Adjustment code) {
  const AdjustmentInfo& a = adjustment_info(code);
  return std::string(a.label) + " must be between " + range_text(a.min, a) + " and " +
         range_text(a.max, a);
}

model::PhotoDetails model_facts_of(const OpenedPhoto& photo) {
  const decode::PhotoDescription& d = photo.info;
  model::PhotoDetails f;
  f.rendered = photo.summary.rendered;
  f.fixed_white_balance = photo.summary.fixed_white_balance;
  f.make = d.make;
  f.model = d.model;
  f.lens_name = d.lens_name;
  // The description keeps the file's own colour matrix as it reads it, XYZ to camera; the model
  // wants camera RGB to linear sRGB with the scale that matrix expects. A raw without a file
  // matrix (the identity) keeps the identity.
  if (!photo.summary.rendered && d.colour_matrix != colour::kIdentity3) {
    if (const auto to_srgb = colour::camera_to_srgb(d.colour_matrix)) {
      f.color.camera_matrix = to_srgb->matrix;
      f.color.scale = to_srgb->scale;
    }
  }
  f.color.xyz_to_camera = d.xyz_to_camera;
  f.color.calibrated = d.calibrated_matrices;
  f.color.calibration = d.camera_calibration;
  f.dcp_data = d.embedded_profile;
  f.embedded_profile_status = d.embedded_profile_state;
  f.color_matrix_source = d.matrix_origin;
  if (d.gains[1] > 0.0f && d.gains[0] > 0.0f && d.gains[2] > 0.0f) {
    for (std::size_t c = 0; c < 3; ++c) f.color.as_shot[c] = d.gains[c] / d.gains[1];
  }
  f.image_size = {d.image_size.width, d.image_size.height};
  f.full_size = f.image_size;
  model::CameraExposureFacts& x = f.exposure;
  x.file_baseline_exposure = d.file_baseline_exposure;
  x.small_raw = d.small_raw;
  if (d.canon_levels) {
    x.levels = std::array<std::uint32_t, 3>{d.canon_levels->black, d.canon_levels->white,
                                            d.canon_levels->maximum};
  }
  x.fujifilm_exposure_shift = d.fujifilm_exposure_shift;
  x.xtrans = d.xtrans;
  x.iso = d.iso;
  x.highlight_tone_priority = d.highlight_priority;
  for (std::size_t i = 0; i < 4; ++i) {
    if (const auto& t = d.calibration_triples[i]) {
      x.preset_white_balances[i] = std::array<float, 3>{t->value, t->pair[0], t->pair[1]};
    }
  }
  return f;
}

ProfileLibrary photo_profile_library(const OpenedPhoto& photo) {
  const model::PhotoDetails facts = model_facts_of(photo);
  ProfileCache none;
  ProfileCache& cache =
      photo.context && photo.context->profile_cache ? *photo.context->profile_cache : none;
  ProfileLibrary library = build_profile_library(facts, cache);
  // A raw photo the profiles leave without the camera's own rendering gets its fitted look
  // once one is known; the fit itself runs on the context's worker, never here.
  if (photo.context && photo.context->camera_looks && !photo.is_rendered()) {
    library.profiles =
        photo.context->camera_looks->offer(photo.path, photo.fingerprint, facts,
                                           photo.info.picture_style, std::move(library.profiles));
  }
  return library;
}

Result<DefaultRecipe> default_recipe_for_photo(const OpenedPhoto& photo,
                                               const RawDefaults& defaults) {
  // The camera-default start with the user's raw-default rules, choosing among the photo's own
  // profile library (whose listing also queues the photo's camera-look fit).
  const model::PhotoDetails facts = model_facts_of(photo);
  const ProfileLibrary library = photo_profile_library(photo);
  const interop::CrsApplyContext context{.photo = facts,
                                         .profile_services = kProfiles,
                                         .profiles = library.profiles,
                                         .decode_fitted_profile = fitted_profile_decoder()};
  interop::StartPhoto extra;
  extra.written_model = photo.info.model_as_written;
  extra.picture_style = photo.info.picture_style;
  // A rendered file that declares HDR light starts with HDR on, its limit above the file's peak.
  if (photo.is_rendered() && photo.info.hdr_description) {
    extra.hdr_peak = photo.info.hdr_description->peak;
  }
  auto started =
      interop::recipe_from_start(interop::CameraDefaultsStart{defaults.start}, context, extra);
  if (!started) return std::unexpected(facade_error_from_chain(chain_of(started.error())));
  DefaultRecipe out;
  out.recipe = std::move(started->recipe);
  if (auto valid = model::validate_recipe(out.recipe); !valid) {
    return std::unexpected(facade_error(chain_of(valid.error())));
  }
  if (!started->warnings.empty()) {
    out.note = std::move(started->warnings.front());
  } else if (auto white = white_balance_note(photo.summary.white_balance_origin)) {
    out.note = std::move(*white);
  }
  return out;
}

Result<model::Recipe> load_saved_recipe(std::string_view json) {
  auto recipe = model::read_saved_recipe(json);
  if (!recipe) return std::unexpected(facade_error(chain_of(recipe.error())));
  if (auto valid = model::validate_recipe(*recipe); !valid) {
    return std::unexpected(facade_error(chain_of(valid.error())));
  }
  return std::move(*recipe);
}

const model::ProfileServices& facade_profile_services() {
  return kProfiles;
}

namespace {

// The decoded photo must be a decode of the opened one: the same path (or the same file once both
// are made canonical) and, when both carry one, the same length and content digest.
Status check_decode_of(const OpenedPhoto& photo, const DecodedPhoto& decoded) {
  const std::filesystem::path decoded_path = decoded.path ? *decoded.path : std::string();
  bool same = decoded_path.compare(photo.path) == 0;
  if (!same) {
    std::error_code a, b;
    const std::filesystem::path ca = std::filesystem::canonical(decoded_path, a);
    const std::filesystem::path cb = std::filesystem::canonical(photo.path, b);
    same = !a && !b && ca.compare(cb) == 0;
  }
  if (same && photo.fingerprint && decoded.fingerprint) {
    same = photo.fingerprint->size == decoded.fingerprint->size &&
           photo.fingerprint->content_hash == decoded.fingerprint->content_hash;
  }
  if (same) return {};
  return std::unexpected(
      facade_error(decoded_path.string() + " is not a decode of " + photo.path.string()));
}

}  // namespace

Result<XmpRecipe> apply_xmp_settings(const OpenedPhoto& photo, const model::Recipe& start,
                                     const interop::CrsSettings& settings,
                                     const DecodedPhoto* decoded) {
  if (decoded != nullptr) TREVANOKE_TRY(check_decode_of(photo, *decoded));
  const model::PhotoDetails facts = model_facts_of(photo);
  // A photo's own edit that names no camera profile was made on the start of the photo's kind
  // (the edits saved before the starting recipe took its profile from the photo's library, and
  // those of tools that write no profile): it keeps rendering on that start, as it always has.
  const bool on_kind_start = settings.sidecar && !settings.settings.contains("CameraProfile");
  const model::Recipe kind_start =
      on_kind_start ? model::select_profile_for_recipe(
                          facts, {}, model::DefaultProfileKind::kAdobeDefault, kProfiles)
                    : model::Recipe{};
  const model::Recipe& recipe = on_kind_start ? kind_start : start;
  const std::unique_ptr<interop::AutoMeasure> measure =
      decoded != nullptr ? photo_auto_measure(photo, *decoded) : nullptr;
  const ProfileLibrary library = photo_profile_library(photo);
  // The Lensfun database installed for the engine completes an edit's Lensfun lens, and the
  // same services describe how an imported edit's lens correction turned out, both for the
  // photo's lens facts as its renders read them.
  const model::LensfunServices& lensfun =
      (photo.context && photo.context->lens_setup ? *photo.context->lens_setup
                                                  : engine::default_lens_setup())
          .lensfun();
  const model::PhotoDetails lens_facts =
      render_facts_of(photo.info, {photo.summary.width, photo.summary.height});
  const interop::CrsApplyContext context{
      .photo = facts,
      .profile_services = kProfiles,
      .profiles = library.profiles,
      .auto_measure = measure.get(),
      .decode_fitted_profile = fitted_profile_decoder(),
      .complete_lensfun_choice =
          [&](const model::LensfunChoice& choice, const model::PhotoDetails&) {
            return model::complete_lensfun_choice(choice, lens_facts, lensfun);
          },
      .describe_imported_lens =
          [&](const model::Recipe& r, const model::PhotoDetails&) {
            return model::describe_imported_lens_correction(r, lens_facts, lensfun);
          }};
  // A photo's own edit keeps the profile or look it names when the library has it (or a
  // built-in that stands for it); one it cannot have would refuse the whole edit, so the edit
  // renders with the photo's starting profile instead and says so. Presets refuse a profile
  // they cannot have. A photo's own edit also loses only the values it cannot read, each with a
  // note.
  std::optional<interop::CrsSettings> edit;
  std::string requested;
  bool profile_dropped = false;
  std::vector<std::string> unreadable;
  if (settings.sidecar) {
    edit = settings;
    unreadable = interop::drop_unreadable_settings(*edit);
    auto named = edit->settings.find("CameraProfile");
    if ((named != edit->settings.end() || !edit->look_name.empty()) &&
        !interop::crs_profile_available(*edit, context)) {
      requested = !edit->look_name.empty() ? edit->look_name : named->second;
      edit->settings.erase("CameraProfile");
      edit->look_name.clear();
      profile_dropped = true;
    }
  }
  // A photo's own edit keeps what it can: a spot or mask the engine cannot render is left out
  // with a note, and the rest of the edit applies.
  std::vector<std::string> skipped;
  auto applied = interop::apply_crs_settings(edit ? *edit : settings, recipe, context,
                                             settings.sidecar ? &skipped : nullptr);
  if (!applied) return std::unexpected(facade_error_from_chain(chain_of(applied.error())));
  XmpRecipe out{std::move(*applied), {}};
  out.notes = settings.warnings;
  out.notes.insert(out.notes.end(), unreadable.begin(), unreadable.end());
  out.notes.insert(out.notes.end(), skipped.begin(), skipped.end());
  if (decoded != nullptr && !is_reduced_decode(*decoded)) {
    out.upright_result = resolve_upright(out.recipe, *decoded);
  }
  if (profile_dropped) {
    const std::string used =
        recipe.profile ? recipe.profile->name : std::string("the photo's own colour");
    out.notes.push_back(requested + " isn't imported; rendered with " + used);
  } else if (auto stand_in = interop::resolve_crs_look(edit ? *edit : settings, context)) {
    out.notes.push_back(stand_in->first + " isn't imported; rendered with " + stand_in->second);
  }
  // A photo's own edit (an imported Lightroom edit) says how its lens correction turned out.
  if (settings.sidecar) {
    if (auto note = context.describe_imported_lens(out.recipe, lens_facts)) {
      out.notes.push_back(std::move(*note));
    }
  }
  if (auto note = interop::check_kelvin_white_balance(settings, facts)) {
    out.notes.push_back(std::move(*note));
  }
  return out;
}

Status set_adjustment(const OpenedPhoto& photo, model::Recipe& recipe, Adjustment code,
                      float value) {
  if (photo.is_rendered()) {
    if (code == Adjustment::Temperature) code = Adjustment::IncrementalTemperature;
    if (code == Adjustment::Tint) code = Adjustment::IncrementalTint;
  }
  const AdjustmentInfo& a = adjustment_info(code);
  if (!std::isfinite(value) || value < a.min || value > a.max) {
    return std::unexpected(facade_error(adjustment_range_message(code)));
  }
  float* field = &a.value(recipe);
  const float old = *field;
  // Only a switched-off panel can be switched back on, so only then is the old recipe kept.
  std::optional<model::Recipe> previous;
  if (!recipe.panels.empty()) previous.emplace(recipe);
  *field = value;
  if (a.has(model::kWhiteBalance) && !same_value(old, value)) {
    model::resolve_white_balance_multipliers(recipe, model_facts_of(photo), kProfiles);
    recipe.auto_white_balance.reset();
  }
  if (code == Adjustment::Straighten && !same_value(old, value)) recipe.straighten_auto.reset();
  // Editing a switched-off panel's slider switches that panel back on.
  if (previous) model::reenable_edited_panel(*previous, recipe);
  return {};
}

}  // namespace trevanoke::core
