// Applying a set of Camera Raw settings (a sidecar, a preset or an imported Lightroom edit) to a
// recipe: all or nothing, refusing what the engine can't render faithfully, and the readers the
// application runs in order (profile and look, white balance, HDR, tone curves and panel
// switches, colour, effects, Upright and crop).
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "trevanoke/base/error.h"
#include "trevanoke/interop/crs_keys.h"
#include "trevanoke/interop/xmp_sidecar.h"
#include "trevanoke/model/photo_details.h"
#include "trevanoke/model/profile_services.h"
#include "trevanoke/model/recipe.h"

namespace trevanoke::interop {

// Measurements of the photo for settings given as "Auto"; the engine facade gives one for a
// photo it holds, presets and imports go without.
class AutoMeasure {
 public:
  virtual ~AutoMeasure() = default;
  virtual base::Result<model::Recipe> auto_tone(const model::Recipe& recipe) = 0;
  virtual base::Result<model::Recipe> auto_white_balance(const model::Recipe& recipe) = 0;
  virtual std::array<float, 8> auto_black_white_mix(const model::Recipe& recipe,
                                                    const model::PhotoDetails& photo) = 0;
};

// Everything one application of settings reads besides the settings and the base recipe. It is
// passed explicitly, so an application runs the same on any thread.
struct CrsApplyContext {
  const model::PhotoDetails& photo;
  const model::ProfileServices& profile_services;
  // The camera profiles available for the photo, in library order.
  std::vector<model::ProfileHandle> profiles;
  AutoMeasure* auto_measure = nullptr;
  // The fitted camera look's text (trevanoke:FittedProfile) decoded for the photo; the
  // camera-profile code fills this seam, and an empty one refuses every fitted look.
  std::function<base::Result<model::ProfileHandle>(std::string_view, const model::PhotoDetails&)>
      decode_fitted_profile;
  // The Lensfun choice completed with the installed database's calibration for the photo, or
  // none (the lens-data code fills this seam; empty keeps the choice as built).
  std::function<std::optional<model::LensfunChoice>(const model::LensfunChoice&,
                                                    const model::PhotoDetails&)>
      complete_lensfun_choice;
  // The note on an imported edit's lens correction (match_imported_lens_profile of the
  // lens-data code), or none; an empty seam gives no note.
  std::function<std::optional<std::string>(const model::Recipe&, const model::PhotoDetails&)>
      describe_imported_lens;
};

// All or nothing: a spot, red eye or mask that cannot be imported refuses the settings, unless
// `skipped` is given (a photo's own edit), which then gets one message for each such structure
// while the rest applies.
base::Result<model::Recipe> apply_crs_settings(const CrsSettings& settings,
                                               const model::Recipe& base,
                                               const CrsApplyContext& context,
                                               std::vector<std::string>* skipped = nullptr);

// The readers the application runs, each marking every key it asks for in the reader's seen set.
base::Status read_crs_white_balance(bool photo_edit, CrsReader& reader, model::Recipe& recipe,
                                    const CrsApplyContext& context);
base::Status read_crs_hdr(CrsReader& reader, model::Recipe& recipe);
base::Status read_crs_tone_curves(const CrsSettings& settings, CrsReader& reader,
                                  model::Recipe& recipe);
base::Status read_crs_panel_switches(CrsReader& reader, model::Recipe& recipe);
base::Status read_crs_color_mixers(CrsReader& reader, model::Recipe& recipe);
base::Status read_crs_color_grading(CrsReader& reader, model::Recipe& recipe);
base::Status read_crs_effects(CrsReader& reader, model::Recipe& recipe);
base::Status read_crs_upright(bool photo_edit, CrsReader& reader, model::Recipe& recipe);
// Empties the finished recipe's stored Upright corrections (and Lightroom's Upright keys) when
// the settings carry none of their own and the lens geometry they were measured on changed.
void drop_stale_upright(const CrsSettings& settings, const model::Recipe& base,
                        model::Recipe& finished);
// Refuses active adjustments the engine does not render and any key no reader handled
// ("Unsupported preset settings: {keys}").
base::Status refuse_unsupported_crs_settings(CrsReader& reader, bool not_raw, bool lens_profile);

// A photo's own edit loses only the values it cannot read: each numeric Camera Raw key whose
// text is not a finite number and each on/off key whose text is neither is taken out of the
// settings; the result holds an unreadable_note for each, in key order.
std::vector<std::string> drop_unreadable_settings(CrsSettings& settings);

// Keys Lightroom writes that carry nothing this engine renders or needs (bookkeeping of its own
// measurements, lens-profile matching keys, legacy automatic switches, crop units): counted as
// handled so they never refuse a real file.
std::span<const std::string_view> lightroom_bookkeeping_keys();

// The profile the settings' Look names (by name and TrevanokeLookUUID, among the context's
// profiles that fit the photo), or none.
model::ProfileHandle find_look_profile(const CrsSettings& settings, const CrsApplyContext& context);

// Whether the profile or look the settings name can be had for the photo: a fitted look's text
// (applying it decides), a "CameraProfile" that find_named_profile finds, a Look that
// find_look_profile finds; true when they name none.
bool crs_profile_available(const CrsSettings& settings, const CrsApplyContext& context);

// "Temperature in Kelvin applies to RAW files only" for a rendered photo whose settings give the
// white balance in kelvin; nothing otherwise. Reads the properties only.
std::optional<std::string> check_kelvin_white_balance(const CrsSettings& settings,
                                                      const model::PhotoDetails& photo);

// "{requested} isn't imported; rendered with {used}" material: the requested profile or look and
// the profile that renders instead, or none.
std::optional<std::pair<std::string, std::string>> resolve_crs_look(const CrsSettings& settings,
                                                                    const CrsApplyContext& context);

}  // namespace trevanoke::interop
