// Matching imported lens profiles to a photo: which profile files fit its lens and camera, how
// well the camera make agrees, the order to show them in, and a lens name for a photo that
// records only a lens number.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "trevanoke/lens/lcp_reader.h"
#include "trevanoke/lens/lcp_store.h"
#include "trevanoke/model/lens_services.h"
#include "trevanoke/model/photo_details.h"

namespace trevanoke::lens {

std::string collapse_lcp_text(std::string_view text);
std::string lcp_make_key(std::string_view make);
std::string normalize_lcp_lens_name(std::string_view name);

struct LcpMakeRank {
  bool usable = false;
  std::uint8_t rank = 0;  // 0 same make, 1 allied make, 2 other make
};
LcpMakeRank lcp_make_rank(const LcpIdentity& identity, const model::PhotoDetails& photo);
bool lcp_lens_id_matches(const LcpIdentity& identity, const model::PhotoDetails& photo);
bool lcp_lens_matches(const LcpIdentity& identity, const model::PhotoDetails& photo);
bool lcp_matches_photo(const model::PhotoDetails& photo,
                       const std::vector<std::uint32_t>& ambiguous_lens_ids,
                       const LcpIdentity& identity);

// The lens numbers that two different lenses of the photo's make use among the files.
std::vector<std::uint32_t> ambiguous_lens_ids(
    const std::vector<std::shared_ptr<const LensProfileFile>>& files,
    const model::PhotoDetails& photo);

// The correction the photo's own data gives (the second built-in slot when present, else the
// first), and whether it has a distortion table.
const model::LensCorrection* used_builtin_correction(const model::PhotoDetails& photo);

struct LensProfileMatches {
  std::vector<model::LensProfileCandidate> candidates;
  // Indices into `candidates`, by brand, pretty name, label and file name.
  std::vector<std::size_t> display_order;
};

// One candidate per usable file of the list, in list order, flagged when it fits the photo;
// each candidate's correction is built on first use.
LensProfileMatches match_lens_profiles(const LensProfileList& list,
                                       const model::PhotoDetails& photo);

// Whether some considered identity of the file fits the photo (no ambiguity test).
bool lcp_file_matches_photo(const LensProfileFile& file, const model::PhotoDetails& photo);

// A lens name for a photo that records only a lens number, from the matched candidates.
std::optional<std::string> lens_name_from_profiles(const LensProfileMatches& matches,
                                                   const model::PhotoDetails& photo);

// "24.0-70.0 mm f/2.8-4.0" from shortest and longest focal length and the aperture at each.
std::string format_lens_range(const std::array<float, 4>& lens_info);

// The model's matcher interface over these rules.
std::shared_ptr<const model::LensProfileMatcher> make_lens_profile_matcher();

}  // namespace trevanoke::lens
