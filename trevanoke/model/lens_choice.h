// Which lens correction applies to a photo (a Lensfun calibration, an imported Adobe lens
// profile, the photo's own corrections or none), its strength, the notes after importing a
// Lightroom edit, and the small Lensfun and lens-profile helpers around that choice.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "trevanoke/model/lens_correction.h"
#include "trevanoke/model/lens_services.h"
#include "trevanoke/model/lensfun_database.h"
#include "trevanoke/model/photo_details.h"
#include "trevanoke/model/recipe.h"

namespace trevanoke::model {

// The chosen correction: none, an owned correction, or one held by the photo or a candidate.
struct LensCorrectionSource {
  std::variant<std::monostate, LensCorrection, const LensCorrection*> value;
  const LensCorrection* get() const {
    if (const auto* owned = std::get_if<LensCorrection>(&value)) return owned;
    if (const auto* held = std::get_if<const LensCorrection*>(&value)) return *held;
    return nullptr;
  }
  bool is_owned() const { return value.index() == 1; }
};

struct LensProfileResolution {
  const LensProfileCandidate* candidate = nullptr;
  // The profile the choice names can't be used.
  bool missing = false;
};

// Resolves the choice against the photo's candidates (its profile identity, else the automatic
// match).
LensProfileResolution resolve_lens_profile_choice(
    const LensProfileChoice& choice, const std::vector<LensProfileCandidate>& candidates,
    const PhotoDetails& photo);

// Among the candidates that match, by rank ascending (stable), the first whose correction is
// usable; null when there is none.
const LensProfileCandidate* automatic_lens_profile_match(
    const std::vector<LensProfileCandidate>& candidates);

// The stored candidate whose file name equals `file_name` ignoring ASCII case (when not empty),
// else whose name equals `name` (when not empty); null otherwise.
const LensProfileCandidate* find_stored_lens_profile(
    const std::vector<LensProfileCandidate>& candidates, std::string_view file_name,
    std::string_view name);

LensCorrectionSource choose_lens_correction_source(const Recipe& recipe, const PhotoDetails& photo,
                                                   const LensfunServices& lensfun);

// (distortion amount, vignetting amount) of the chosen correction.
std::pair<float, float> lens_correction_amounts(const Recipe& recipe, const PhotoDetails& photo,
                                                const LensfunServices& lensfun);

bool uses_lens_profile_correction(const Recipe& recipe, const PhotoDetails& photo,
                                  const LensfunServices& lensfun);
bool stored_correction_switched_off(const Recipe& recipe, const PhotoDetails& photo,
                                    const LensfunServices& lensfun);

// The note shown after importing a Lightroom edit, or none.
std::optional<std::string> describe_imported_lens_correction(const Recipe& recipe,
                                                             const PhotoDetails& photo,
                                                             const LensfunServices& lensfun);

// Why a database lens can't be used ("a fisheye lens; its projection isn't supported", its
// recorded problem, "no calibration"), or none.
std::optional<std::string> lensfun_lens_unsupported_reason(const LensfunLensEntry& lens);

// The first database lens whose maker and model equal the query's, whose crop and aspect
// differ by less than 0.0001, and (when the query lists mounts) that shares a mount.
const LensfunLensEntry* find_lensfun_lens(const LensfunDatabase& database,
                                          const LensfunLens& query);

// The recipe's Lensfun choice for a queried lens, when the database has the lens and it is usable.
std::optional<LensfunChoice> lensfun_calibration_for_name(const LensfunLens& query,
                                                          const LensfunDatabase& database,
                                                          const PhotoDetails& photo,
                                                          const LensfunServices& lensfun);

// The Lensfun choice of an imported edit (its lens, label and provenance as the settings name
// them) completed with the calibration the database holds for that lens and the photo, the
// edit's label kept when it has one; none when the database lacks the lens or it is unusable.
std::optional<LensfunChoice> find_lens_profile_for_choice(const LensfunChoice& choice,
                                                          const LensfunDatabase& database,
                                                          const PhotoDetails& photo,
                                                          const LensfunServices& lensfun);
// The same against the installed Lensfun database; none when none is installed.
std::optional<LensfunChoice> complete_lensfun_choice(const LensfunChoice& choice,
                                                     const PhotoDetails& photo,
                                                     const LensfunServices& lensfun);

// A request either carries a database (possibly explicitly none) or names the Lensfun folder.
struct LensfunDatabaseRequest {
  bool carries_database = false;
  std::shared_ptr<const LensfunDatabase> database;
  std::string folder;
};
std::shared_ptr<const LensfunDatabase> lensfun_database_for_request(
    const LensfunDatabaseRequest& request, const LensfunServices& lensfun);

// Setup Custom with a copy of the Lensfun choice as identity.
void set_custom_lensfun_choice(LensProfileChoice& choice, const LensfunChoice& lensfun);

// Default becomes Auto; a profile identity loses its digest.
LensProfileChoice copy_lens_profile_choice(const LensProfileChoice& choice);

bool lens_profile_file_matches(const StoredLensProfile& profile, std::string_view file_name,
                               std::string_view name);

// The maker, model and mounts of a database lens (with its calibration's crop and aspect).
LensfunLens copy_lens_names(const LensfunLensEntry& lens);

// One candidate per imported profile, in store order; profiles without raw-marked entries
// whose normalised lens names are excluded are skipped. Corrections are read on first use.
std::vector<LensProfileCandidate> lens_profile_candidates_for_photo(
    const std::vector<std::shared_ptr<const StoredLensProfileEntries>>& profiles,
    const std::vector<std::string>& excluded_lens_names, const PhotoDetails& photo,
    const LensProfileMatcher& matcher);

}  // namespace trevanoke::model
