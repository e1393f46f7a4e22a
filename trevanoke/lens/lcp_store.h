// Imported lens profiles: the "lens-profiles" folders of the data folders scanned cheaply into
// a shared list of profile files, each with its identities, display texts and (loaded on first
// use) its entries.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "trevanoke/lens/lcp_index.h"
#include "trevanoke/lens/lcp_reader.h"
#include "trevanoke/model/lens_services.h"
#include "trevanoke/model/lensfun_records.h"

namespace trevanoke::lens {

inline constexpr std::string_view kLensProfilesFolderName = "lens-profiles";

// One usable LCP file. Immutable but for its entries, read once on first use.
class LensProfileFile final : public model::StoredLensProfileEntries {
 public:
  LensProfileFile(std::filesystem::path path, std::vector<LcpIdentity> identities);

  const std::string& name() const override { return label_; }
  const std::string& file_name() const override { return file_name_; }
  const std::vector<model::LensProfileEntryInfo>& entries() const override { return infos_; }
  std::optional<model::LensCorrection> read_correction(
      const model::PhotoDetails& photo) const override;

  const std::string& pretty_name() const { return pretty_name_; }
  const std::string& label() const { return label_; }
  const std::string& brand() const { return brand_; }
  const std::vector<LcpIdentity>& identities() const { return identities_; }
  const std::filesystem::path& path() const { return path_; }
  // The file's entries, read and checked against its identities on the first call; null when
  // the file can't be read, isn't a valid profile or no longer holds those identities.
  std::shared_ptr<const std::vector<LcpEntry>> load_entries() const;

 private:
  std::filesystem::path path_;
  std::string file_name_;
  std::string pretty_name_;
  std::string label_;
  std::string brand_;
  std::vector<LcpIdentity> identities_;
  std::vector<model::LensProfileEntryInfo> infos_;
  mutable std::once_flag entries_once_;
  mutable std::shared_ptr<const std::vector<LcpEntry>> entries_;
};

using LensProfileList = std::shared_ptr<const std::vector<std::shared_ptr<const LensProfileFile>>>;

class LensProfileStore {
 public:
  // The store of the data folders' "lens-profiles" folders, without an index.
  static std::shared_ptr<LensProfileStore> for_folders(
      const std::vector<std::filesystem::path>& data_folders);
  // The same folders with the index file at `index_path` under `build_id`.
  static std::shared_ptr<LensProfileStore> with_index(const LensProfileStore& store,
                                                      std::filesystem::path index_path,
                                                      std::string build_id);
  // A store whose every scan gives the same empty list.
  static std::shared_ptr<LensProfileStore> empty();

  // The current list; cheap while the folders are unchanged. Never fails.
  LensProfileList scan() const;

  const std::vector<std::filesystem::path>& folders() const { return folders_; }

 private:
  struct Cache {
    std::optional<std::vector<
        std::pair<std::filesystem::path, std::optional<std::filesystem::file_time_type>>>>
        folder_stamps;
    std::vector<LcpFileStamp> files;
    std::chrono::steady_clock::time_point listed_at{};
    LensProfileList list;
    bool settled = false;
  };
  std::vector<std::filesystem::path> folders_;
  std::optional<LensProfileIndexLocation> index_;
  std::optional<LensProfileList> fixed_list_;
  mutable std::mutex mutex_;
  mutable Cache cache_;
};

// What the XMP writer records of a chosen profile.
model::LensProfileId lens_profile_export_copy(const LensProfileFile& file);

// The identity the settings writer records for a recipe's Adobe lens-profile choice while lens
// profile correction is on: the stored profile the choice resolves to among the photo's
// candidates, written as lens_profile_export_copy gives it; none keeps the recipe's own identity
// (nothing resolves, or the choice names the profile it resolves to).
std::optional<model::LensProfileId> stored_lens_profile_to_write(
    const model::LensProfileChoice& choice,
    const std::vector<model::LensProfileCandidate>& candidates, const model::PhotoDetails& photo);

}  // namespace trevanoke::lens
