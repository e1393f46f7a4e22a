// The lens-data services the lens correction choice calls: resolving a recipe's Lensfun
// choice for a photo, the installed Lensfun database, the Lensfun calibration a recipe stores,
// and the matching of imported Adobe lens profiles. The lens-data code implements them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "trevanoke/model/lens_correction.h"
#include "trevanoke/model/lensfun_database.h"
#include "trevanoke/model/lensfun_records.h"
#include "trevanoke/model/photo_details.h"

namespace trevanoke::model {

// What resolving a Lensfun choice for a photo gives: notes on why it could not be used (empty
// when it could) and the correction, when there is one.
struct LensfunResolution {
  std::vector<std::string> messages;
  std::optional<LensCorrection> correction;
};

class LensfunServices {
 public:
  virtual ~LensfunServices() = default;
  virtual LensfunResolution resolve_lensfun_choice(const LensfunChoice& choice,
                                                   const PhotoDetails& photo) const = 0;
  // The installed database read from the folder's "installed.json"; none when there is none.
  virtual std::shared_ptr<const LensfunDatabase> installed_lensfun_database(
      std::string_view folder) const = 0;
  // The calibration a recipe stores for a database lens fitted to the photo, with its
  // provenance (the choice's lens, label, camera, calibration and provenance filled in).
  virtual std::optional<LensfunChoice> lensfun_calibration_for_recipe(
      const LensfunLensEntry& lens, const LensfunDatabase& database,
      const PhotoDetails& photo) const = 0;
};

// One entry of an imported Adobe lens profile, as matching sees it.
struct LensProfileEntryInfo {
  std::vector<std::string> lens_names;
  bool raw_profile = false;  // the LCP CameraRawProfile value
};

// An imported lens profile of the store, with what the candidates of a photo need of it.
class StoredLensProfileEntries : public StoredLensProfile {
 public:
  virtual const std::vector<LensProfileEntryInfo>& entries() const = 0;
  // The correction of this profile for the photo; none when unusable. Called at most once per
  // candidate, on first use.
  virtual std::optional<LensCorrection> read_correction(const PhotoDetails& photo) const = 0;
};

// The LCP matching rules of the lens-data code.
class LensProfileMatcher {
 public:
  virtual ~LensProfileMatcher() = default;
  virtual std::string normalize_lcp_lens_name(std::string_view name) const = 0;
  virtual bool lcp_matches_photo(const PhotoDetails& photo, const StoredLensProfileEntries& profile,
                                 std::size_t entry) const = 0;
  // Whether the entry matches and its rank (lower is better).
  virtual std::optional<std::uint8_t> lcp_match_key(const StoredLensProfileEntries& profile,
                                                    std::size_t entry,
                                                    const PhotoDetails& photo) const = 0;
};

}  // namespace trevanoke::model
