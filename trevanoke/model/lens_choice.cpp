/*
 * Picks the lens correction for a photo and answers related questions about it: its strength,
 * whether a profile supplies it, and what to tell the user after an import. A recipe's choice is
 * either a Lensfun calibration, resolved through LensfunServices, or a profile identity, resolved
 * against the photo's candidate list; when neither gives a usable correction, the photo's built-in
 * data is the fallback. The functions that answer these questions each resolve the choice again
 * and repeat the same branches, so a change to the precedence has to be made in all of them. The
 * candidate list must already be in the photo, and correction pointers returned from here can
 * point into that photo.
 */
#include "trevanoke/model/lens_choice.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace trevanoke::model {
namespace {

char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Only A to Z are folded; other bytes, including those of accented UTF-8 letters, must be equal.
bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// The recipe's panel set lists panels that are switched off, so membership means the panel is
// inactive.
bool lens_panel_off(const Recipe& r) {
  return r.panels.contains(Panel::kLensCorrections);
}

// The correction the built-in fallback takes with the recipe's switches.
const LensCorrection* builtin_fallback(const Recipe& r, const PhotoDetails& photo) {
  if (!r.lens_builtin) return nullptr;
  // The built-in profile comes before the built-in correction, but only while profile corrections
  // are on.
  if (r.lens_profile && photo.builtin_profile) return &*photo.builtin_profile;
  if (!photo.builtin_correction) return nullptr;
  // A correction stored in the file has its own switch besides lens_builtin; one from another
  // source ignores that switch.
  if (photo.builtin_correction->stored_in_file && !r.lens_file_correction) return nullptr;
  return &*photo.builtin_correction;
}

// The built-in correction is stored in the file and carries chromatic-aberration tables.
bool stored_builtin_with_ca(const PhotoDetails& photo) {
  return photo.builtin_correction && photo.builtin_correction->stored_in_file &&
         photo.builtin_correction->has_chromatic_aberration();
}

// The result is owned by a candidate in photo.lens_profile_candidates, so it is valid only while
// that list is unchanged.
const LensCorrection* resolved_candidate_correction(const Recipe& r, const PhotoDetails& photo) {
  const LensProfileResolution res =
      resolve_lens_profile_choice(r.lens_profile_choice, photo.lens_profile_candidates, photo);
  return res.candidate ? res.candidate->usable_correction() : nullptr;
}

std::string profile_id_display(const LensProfileId& id) {
  return id.name.empty() ? id.filename : id.name;
}

}  // namespace

const LensProfileCandidate* automatic_lens_profile_match(
    const std::vector<LensProfileCandidate>& candidates) {
  std::vector<const LensProfileCandidate*> matching;
  for (const LensProfileCandidate& c : candidates) {
    if (c.matches) matching.push_back(&c);
  }
  // Stable sorting lets the list order settle equal ranks, which keeps the automatic choice
  // repeatable.
  std::stable_sort(matching.begin(), matching.end(),
                   [](const LensProfileCandidate* a, const LensProfileCandidate* b) {
                     return a->rank < b->rank;
                   });
  // Ranks 2, 1, 1 are tried as the two 1s in list order, then the 2. If the first has no usable
  // correction, the next is taken, and later ones are not asked for theirs.
  for (const LensProfileCandidate* c : matching) {
    if (c->usable_correction()) return c;
  }
  return nullptr;
}

const LensProfileCandidate* find_stored_lens_profile(
    const std::vector<LensProfileCandidate>& candidates, std::string_view file_name,
    std::string_view name) {
  if (!file_name.empty()) {
    for (const LensProfileCandidate& c : candidates) {
      if (c.profile && iequals_ascii(c.profile->file_name(), file_name)) return &c;
    }
    // A given file name is decisive: when it isn't found, the name is not tried, even if a profile
    // with that name exists.
    return nullptr;
  }
  if (!name.empty()) {
    for (const LensProfileCandidate& c : candidates) {
      if (c.profile && c.profile->name() == name) return &c;
    }
  }
  return nullptr;
}

// The candidate returned is either null or has a usable correction. The missing flag is separate
// from it: both can be set when the automatic match stands in for a named profile that can't be
// used.
LensProfileResolution resolve_lens_profile_choice(
    const LensProfileChoice& choice, const std::vector<LensProfileCandidate>& candidates,
    const PhotoDetails&) {
  if (!choice.id) return {automatic_lens_profile_match(candidates), false};
  const LensProfileId* id = choice.profile_id();
  // A Lensfun choice has no profile identity, and an embedded one refers to the photo's built-in
  // data, so no candidate applies and nothing counts as missing.
  if (!id || id->embedded) return {nullptr, false};
  const LensProfileCandidate* stored = find_stored_lens_profile(candidates, id->filename, id->name);
  const bool usable = stored && stored->usable_correction();
  // A custom setup accepts the named profile even if it doesn't match the photo, and never swaps
  // in another one.
  if (choice.setup == LensProfileSetup::kCustom) {
    if (usable) return {stored, false};
    return {nullptr, true};
  }
  if (!stored) return {automatic_lens_profile_match(candidates), true};
  if (stored->matches && usable) return {stored, false};
  // A usable profile that merely doesn't match this photo gives way to the automatic match without
  // being reported as missing; an unusable one is reported.
  return {automatic_lens_profile_match(candidates), !usable};
}

// The result either owns its correction or points into the photo, so the photo must outlive it. A
// choice that can't be resolved falls through to the built-in data, as does a recipe with profile
// corrections off.
LensCorrectionSource choose_lens_correction_source(const Recipe& r, const PhotoDetails& photo,
                                                   const LensfunServices& lensfun) {
  if (r.lens_profile) {
    if (const LensfunChoice* lf = r.lens_profile_choice.lensfun()) {
      LensfunResolution res = lensfun.resolve_lensfun_choice(*lf, photo);
      if (res.correction) return {std::move(*res.correction)};
    } else if (const LensCorrection* c = resolved_candidate_correction(r, photo)) {
      // The profile has no chromatic-aberration tables but the file does, and both switches for
      // the file's correction are on. The two are combined in an owned copy, because the
      // candidate's correction is shared and must stay as it is.
      if (stored_builtin_with_ca(photo) && r.lens_builtin && r.lens_file_correction &&
          !c->has_chromatic_aberration()) {
        LensCorrection mixed = *c;
        mixed.ca_red = photo.builtin_correction->ca_red;
        mixed.ca_blue = photo.builtin_correction->ca_blue;
        // This flag describes how the copied tables are indexed, so it has to travel with them.
        mixed.ca_at_distorted_radius = photo.builtin_correction->ca_at_distorted_radius;
        return {std::move(mixed)};
      }
      return {c};
    }
  }
  if (const LensCorrection* c = builtin_fallback(r, photo)) return {c};
  return {};
}

std::pair<float, float> lens_correction_amounts(const Recipe& r, const PhotoDetails& photo,
                                                const LensfunServices& lensfun) {
  // The recipe's amounts belong to profile corrections; with those off, the built-in correction
  // runs at full strength.
  if (!r.lens_profile) return {1.0f, 1.0f};
  const std::pair<float, float> recipe_amounts{r.lens_distortion, r.lens_vignetting};
  if (const LensfunChoice* lf = r.lens_profile_choice.lensfun()) {
    if (lensfun.resolve_lensfun_choice(*lf, photo).correction) return recipe_amounts;
  } else if (resolved_candidate_correction(r, photo)) {
    return recipe_amounts;
  }
  if (!photo.builtin_profile) {
    // Without a built-in profile, a correction stored in the file is applied in full, while one
    // from another source follows the recipe's amounts.
    if (!photo.builtin_correction || photo.builtin_correction->stored_in_file) return {1.0f, 1.0f};
    return recipe_amounts;
  }
  if (!photo.builtin_correction) return recipe_amounts;
  // Each part that the built-in correction covers stays at full strength, and the other follows
  // the recipe. With distortion but no vignetting there, recipe amounts of 0.6 and 0.4 give 1.0
  // and 0.4.
  return {photo.builtin_correction->distortion ? 1.0f : r.lens_distortion,
          photo.builtin_correction->vignetting ? 1.0f : r.lens_vignetting};
}

bool uses_lens_profile_correction(const Recipe& r, const PhotoDetails& photo,
                                  const LensfunServices& lensfun) {
  if (!r.lens_profile) return false;
  if (const LensfunChoice* lf = r.lens_profile_choice.lensfun()) {
    if (lensfun.resolve_lensfun_choice(*lf, photo).correction) return true;
  } else if (const LensCorrection* c = resolved_candidate_correction(r, photo)) {
    // A profile without chromatic-aberration tables doesn't count as the correction in use while
    // the file's stored correction has them and built-in corrections are on.
    if (stored_builtin_with_ca(photo) && r.lens_builtin && !c->has_chromatic_aberration())
      return false;
    return true;
  }
  // Reached when the choice gave no correction; the built-in profile still counts as a profile
  // correction.
  return r.lens_builtin && photo.builtin_profile.has_value();
}

bool stored_correction_switched_off(const Recipe& r, const PhotoDetails& photo,
                                    const LensfunServices& lensfun) {
  if (r.lens_file_correction || !photo.builtin_correction ||
      !photo.builtin_correction->stored_in_file || !r.lens_builtin ||
      uses_lens_profile_correction(r, photo, lensfun)) {
    return false;
  }
  if (!r.lens_profile || r.lens_profile_choice.lensfun()) return true;
  // Had a candidate's correction been found, uses_lens_profile_correction would have returned true
  // for a file without these tables, so here the stored correction is the one left out.
  if (!photo.builtin_correction->has_chromatic_aberration()) return true;
  const LensCorrection* c = resolved_candidate_correction(r, photo);
  if (!c) return true;
  return c->has_chromatic_aberration();
}

// Returns nothing when the import needs no remark. Otherwise the note has two parts joined by a
// semicolon: what went wrong with the chosen profile, and what is used in its place.
std::optional<std::string> describe_imported_lens_correction(const Recipe& r,
                                                             const PhotoDetails& photo,
                                                             const LensfunServices& lensfun) {
  if (lens_panel_off(r) || !r.lens_profile) return std::nullopt;
  if (const LensfunChoice* lf = r.lens_profile_choice.lensfun()) {
    const LensfunResolution res = lensfun.resolve_lensfun_choice(*lf, photo);
    if (res.messages.empty()) return std::nullopt;
    std::string joined;
    // The messages are predicates that follow the profile's name, so later ones get their own
    // subject: messages A and B read as the name, then "A; it B".
    for (std::size_t i = 0; i < res.messages.size(); ++i) {
      if (i > 0) joined += "; it ";
      joined += res.messages[i];
    }
    const std::string l = fmt::format("Lensfun profile \"{}\" {}", lf->display_name(), joined);
    if (res.correction) return l;
    if (const LensCorrection* fallback = builtin_fallback(r, photo)) {
      return fmt::format("{}; using {}", l, describe_lens_correction(*fallback));
    }
    return fmt::format("{}; no lens correction", l);
  }
  const LensProfileResolution res =
      resolve_lens_profile_choice(r.lens_profile_choice, photo.lens_profile_candidates, photo);
  const LensProfileId* id = r.lens_profile_choice.profile_id();
  if (id && id->embedded) {
    // The choice asked for the camera's own correction and the photo supplies one, so there is
    // nothing to report.
    if (r.lens_builtin && (photo.builtin_profile || builtin_fallback(r, photo)))
      return std::nullopt;
    // The file does have a correction, but the recipe switches it off, so saying that the file has
    // none would be wrong.
    if (!r.lens_file_correction && r.lens_builtin && photo.builtin_correction &&
        photo.builtin_correction->stored_in_file &&
        !uses_lens_profile_correction(r, photo, lensfun)) {
      const LensCorrection* c = res.candidate ? res.candidate->usable_correction() : nullptr;
      if (!photo.builtin_correction->has_chromatic_aberration() || !res.candidate || !c ||
          c->has_chromatic_aberration()) {
        return std::nullopt;
      }
    }
    return fmt::format(
        "Lens profile \"{}\" comes with the camera, but this file has none; no lens correction",
        profile_id_display(*id));
  }
  std::string first;
  // This comes before the candidate test because a missing profile may have an automatic
  // replacement. The note then reads: Lens profile "A" isn't imported; using B.
  if (res.missing && id) {
    first = fmt::format("Lens profile \"{}\" isn't imported", profile_id_display(*id));
  } else if (res.candidate) {
    return std::nullopt;
  } else if (photo.lens_name.empty()) {
    first = "No matching imported Adobe lens profile for this lens";
  } else {
    first = fmt::format("No matching imported Adobe lens profile for {}", photo.lens_name);
  }
  std::string second;
  if (res.candidate) {
    second = fmt::format("using {}",
                         res.candidate->profile ? res.candidate->profile->name() : std::string());
  } else if (!r.lens_builtin) {
    second = "no lens correction";
  } else if (const LensCorrection* fallback = builtin_fallback(r, photo)) {
    second = fmt::format("using {}", describe_lens_correction(*fallback));
  } else {
    second = "no lens correction";
  }
  return fmt::format("{}; {}", first, second);
}

// The reasons are ordered: the projection first, then the entry's own note, then absent
// calibration, so an unsupported projection hides the others. The wording is meant to follow a
// lens name.
std::optional<std::string> lensfun_lens_unsupported_reason(const LensfunLensEntry& lens) {
  const LensfunCalibration& c = lens.calibration;
  if (const auto* projection = std::get_if<LensProjection>(&c.type)) {
    if (*projection != LensProjection::kRectilinear) {
      const std::string_view name = *projection == LensProjection::kFisheyeThoby
                                        ? std::string_view("fisheye (Thoby)")
                                        : lens_type_word(c.type);
      return fmt::format("a {} lens; its projection isn't supported", name);
    }
  } else {
    return fmt::format("a {} lens; its projection isn't supported", lens_type_word(c.type));
  }
  if (lens.note) return *lens.note;
  // Any one kind of calibration data is enough for the lens to be usable.
  if (c.distortion.empty() && c.tca.empty() && c.vignetting.empty()) return "no calibration";
  return std::nullopt;
}

const LensfunLensEntry* find_lensfun_lens(const LensfunDatabase& database,
                                          const LensfunLens& query) {
  for (const LensfunLensEntry& lens : database.lenses) {
    if (lens.maker.name != query.maker || lens.model.name != query.model) continue;
    // Crop and aspect are compared with a tolerance, as rounded values may not be bit-equal: 1.5
    // and 1.50005 match, 1.5 and 1.501 don't. The negated form also rejects NaN.
    if (!(std::fabs(lens.calibration.crop - query.crop) < 0.0001f)) continue;
    if (!(std::fabs(lens.calibration.aspect - query.aspect) < 0.0001f)) continue;
    // A query without mounts accepts any mount; otherwise one shared mount is enough.
    if (!query.mounts.empty()) {
      const bool shares =
          std::any_of(lens.mounts.begin(), lens.mounts.end(), [&](const std::string& m) {
            return std::find(query.mounts.begin(), query.mounts.end(), m) != query.mounts.end();
          });
      if (!shares) continue;
    }
    return &lens;
  }
  return nullptr;
}

std::optional<LensfunChoice> lensfun_calibration_for_name(const LensfunLens& query,
                                                          const LensfunDatabase& database,
                                                          const PhotoDetails& photo,
                                                          const LensfunServices& lensfun) {
  const LensfunLensEntry* lens = find_lensfun_lens(database, query);
  // An unsupported lens is turned away before the service is asked for a calibration.
  if (!lens || lensfun_lens_unsupported_reason(*lens)) return std::nullopt;
  return lensfun.lensfun_calibration_for_recipe(*lens, database, photo);
}

std::optional<LensfunChoice> find_lens_profile_for_choice(const LensfunChoice& choice,
                                                          const LensfunDatabase& database,
                                                          const PhotoDetails& photo,
                                                          const LensfunServices& lensfun) {
  std::optional<LensfunChoice> found =
      lensfun_calibration_for_name(choice.lens, database, photo, lensfun);
  // An empty label in the edit must not erase the one that came with the calibration.
  if (found && !choice.label.empty()) found->label = choice.label;
  return found;
}

std::optional<LensfunChoice> complete_lensfun_choice(const LensfunChoice& choice,
                                                     const PhotoDetails& photo,
                                                     const LensfunServices& lensfun) {
  // The shared pointer is held for the whole call, because the lookup works on a plain reference
  // into the database.
  const std::shared_ptr<const LensfunDatabase> database = lensfun.installed_lensfun_database("");
  if (!database) return std::nullopt;
  return find_lens_profile_for_choice(choice, *database, photo, lensfun);
}

std::shared_ptr<const LensfunDatabase> lensfun_database_for_request(
    const LensfunDatabaseRequest& request, const LensfunServices& lensfun) {
  // A request that carries a null database means explicitly none, so the installed one must not be
  // substituted.
  if (request.carries_database) return request.database;
  return lensfun.installed_lensfun_database(request.folder);
}

// Replaces whatever identity the choice held, including an imported profile's.
void set_custom_lensfun_choice(LensProfileChoice& choice, const LensfunChoice& lensfun) {
  choice.setup = LensProfileSetup::kCustom;
  choice.id = LensProfileRef(lensfun);
}

LensProfileChoice copy_lens_profile_choice(const LensProfileChoice& choice) {
  // Starts from an empty choice, so only the setup and identity are carried over. A choice without
  // an identity stays that way, which resolve_lens_profile_choice treats as automatic.
  LensProfileChoice copy;
  copy.setup = choice.setup == LensProfileSetup::kDefault ? LensProfileSetup::kAuto : choice.setup;
  if (const LensfunChoice* lf = choice.lensfun()) {
    copy.id = LensProfileRef(*lf);
  } else if (const LensProfileId* id = choice.profile_id()) {
    copy.id = LensProfileRef(LensProfileId{id->name, id->filename, std::string(), id->embedded});
  }
  return copy;
}

// Follows the same precedence as find_stored_lens_profile: a file name, if given, decides alone,
// and two empty arguments match nothing. Keep the two in step.
bool lens_profile_file_matches(const StoredLensProfile& profile, std::string_view file_name,
                               std::string_view name) {
  if (!file_name.empty()) return iequals_ascii(profile.file_name(), file_name);
  if (!name.empty()) return profile.name() == name;
  return false;
}

// Fills exactly the fields that find_lensfun_lens compares, so the result can serve as a query for
// the same lens.
LensfunLens lensfun_lens_of(const LensfunLensEntry& e) {
  return LensfunLens{e.maker.name, e.model.name, e.mounts, e.calibration.crop,
                     e.calibration.aspect};
}

LensfunLens copy_lens_names(const LensfunLensEntry& lens) {
  return lensfun_lens_of(lens);
}

// Profiles that don't match the photo stay in the list with matches unset, because a custom choice
// may still name one of them. The names in excluded_lens_names must already be normalised, since
// only the profile's side is normalised here.
std::vector<LensProfileCandidate> lens_profile_candidates_for_photo(
    const std::vector<std::shared_ptr<const StoredLensProfileEntries>>& profiles,
    const std::vector<std::string>& excluded_lens_names, const PhotoDetails& photo,
    const LensProfileMatcher& matcher) {
  std::vector<LensProfileCandidate> out;
  // The correction is read later, from a copy of the photo's facts (the candidates end up
  // inside the photo, so they must not refer to it).
  auto facts = std::make_shared<const PhotoDetails>([&] {
    PhotoDetails copy = photo;
    // Without this, the copy would keep the photo's previous candidates alive, along with the
    // facts that their own readers hold.
    copy.lens_profile_candidates.clear();
    return copy;
  }());
  for (const auto& profile : profiles) {
    if (!profile) continue;
    const auto& entries = profile->entries();
    // One raw-marked entry exempts the whole profile from the exclusion list, and then only its
    // raw-marked entries are matched below.
    const bool has_raw =
        std::any_of(entries.begin(), entries.end(), [](const auto& e) { return e.raw_profile; });
    if (!has_raw) {
      bool excluded = false;
      for (const auto& e : entries) {
        for (const std::string& lens : e.lens_names) {
          const std::string normalised = matcher.normalize_lcp_lens_name(lens);
          if (std::find(excluded_lens_names.begin(), excluded_lens_names.end(), normalised) !=
              excluded_lens_names.end()) {
            // A single excluded lens name drops the whole profile, not just that entry.
            excluded = true;
          }
        }
      }
      if (excluded) continue;
    }
    LensProfileCandidate candidate;
    candidate.profile = profile;
    // The reader captures both shared pointers by value, so the profile and the facts live as long
    // as the correction that may still need them.
    candidate.correction = std::make_shared<const LazyLensCorrection>(
        [profile, facts] { return profile->read_correction(*facts); });
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (has_raw && !entries[i].raw_profile) continue;
      if (!matcher.lcp_matches_photo(photo, *profile, i)) continue;
      const std::optional<std::uint8_t> rank = matcher.lcp_match_key(*profile, i, photo);
      // An entry that matches but yields no rank doesn't count as a match, as it couldn't be
      // ordered against the others.
      if (!rank) continue;
      // The best rank of the matching entries wins: 5 then 3 gives 3. The first match assigns
      // directly, so the candidate's initial rank never takes part in the minimum.
      candidate.rank = candidate.matches ? std::min(candidate.rank, *rank) : *rank;
      candidate.matches = true;
    }
    out.push_back(std::move(candidate));
  }
  return out;
}

}  // namespace trevanoke::model
