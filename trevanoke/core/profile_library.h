// The profile library: the camera profiles one photo may use (its embedded DCP, the built-in
// profiles and looks, and the DCP files and XMP profiles and looks of the "camera-profiles"
// folders of the engine's data folders), the engine-wide cache of parsed profile files checked
// against each file's size and modification time, and the laying of a look onto a base profile.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "trevanoke/base/error.h"
#include "trevanoke/interop/enhanced_profile.h"
#include "trevanoke/model/camera_profile.h"
#include "trevanoke/model/photo_details.h"
#include "trevanoke/model/recipe.h"

namespace trevanoke::core {

using ProfileHandle = model::ProfileHandle;

// Profile files above this size are not read.
inline constexpr std::uintmax_t kMaxProfileFileSize = 16'000'000;
// At most this many folder levels below a profile folder are walked (the folder itself is 0).
inline constexpr int kMaxProfileFolderDepth = 8;
inline constexpr std::size_t kDcpProfileCacheLimit = 128;
inline constexpr std::size_t kXmpLookCacheLimit = 256;

// A file's size and modification time when it was read; equal stamps mean an unchanged file.
struct FileStamp {
  std::uintmax_t size = 0;
  std::optional<std::filesystem::file_time_type::rep> modified;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// A map bounded by insertion order: the oldest insert leaves first; lookups change nothing.
template <class V>
class BoundedMap {
 public:
  explicit BoundedMap(std::size_t limit) : limit_(limit) {}
  const V* find(const std::filesystem::path& key) const {
    auto it = map_.find(key.native());
    return it == map_.end() ? nullptr : &it->second;
  }
  void insert(const std::filesystem::path& key, V value) {
    map_.insert_or_assign(key.native(), std::move(value));
    queue_.push_back(key.native());
    while (map_.size() > limit_ && !queue_.empty()) {
      map_.erase(queue_.front());
      queue_.pop_front();
    }
  }
  // Keeps only the keys for which `keep` holds; the queue keeps its order.
  template <class F>
  void retain(F keep) {
    std::erase_if(map_, [&](const auto& e) { return !keep(e.first); });
    std::erase_if(queue_, [&](const std::string& k) { return !map_.contains(k); });
  }
  std::size_t size() const { return map_.size(); }

 private:
  std::size_t limit_;
  std::unordered_map<std::string, V> map_;
  std::deque<std::string> queue_;
};

// One per engine context, shared by every photo opening; each map has a lock of its own.
struct ProfileCache {
  std::vector<std::filesystem::path> folders;
  std::mutex dcp_cameras_mutex;
  std::unordered_map<std::string, std::pair<FileStamp, std::string>> dcp_cameras;
  std::mutex dcp_profiles_mutex;
  BoundedMap<std::pair<FileStamp, ProfileHandle>> dcp_profiles{kDcpProfileCacheLimit};
  std::mutex xmp_looks_mutex;
  BoundedMap<std::pair<FileStamp, std::shared_ptr<const interop::ParsedLook>>> xmp_looks{
      kXmpLookCacheLimit};
};

// "camera-profiles" joined to each data folder (nothing is created or checked).
std::shared_ptr<ProfileCache> camera_profiles_folder(
    const std::vector<std::filesystem::path>& data_folders);

// The group of each look: (profile name, look UUID in ASCII upper case) → group; the first
// registration of a key wins.
using LookGroups = std::map<std::pair<std::string, std::string>, std::string>;
void insert_look_group(LookGroups& groups, const std::string& name, std::string_view uuid,
                       const std::string& group);

struct ProfileLibrary {
  std::vector<ProfileHandle> profiles;  // sorted by name (byte order), stable
  std::vector<std::string> errors;      // "path: error", sorted, repeats removed
  std::shared_ptr<const LookGroups> looks = std::make_shared<const LookGroups>();
  // Display labels of DCP profiles that share a name and camera.
  std::shared_ptr<const std::vector<std::pair<ProfileHandle, std::string>>> labels =
      std::make_shared<const std::vector<std::pair<ProfileHandle, std::string>>>();
  // User profiles left out because a built-in (or the photo's own) profile has the same name
  // and camera: "path: Name for Camera is shadowed by the built-in profile of that name".
  std::vector<std::string> notes;
};

ProfileLibrary build_profile_library(const model::PhotoDetails& photo, ProfileCache& cache);

// Appends the files below a folder (sorted by name, links skipped, at most 9 levels read).
void collect_profile_files(const std::filesystem::path& folder, int depth,
                           std::vector<std::filesystem::path>& files);

// The look laid onto the base. `register_source` adds the look's source to the registry the
// XMP writer asks; base trials leave it off, so a discarded trial registers nothing.
base::Result<model::CameraProfile> apply_look_to_base(const interop::ParsedLook& look,
                                                      const model::CameraProfile& base,
                                                      bool register_source = true);

}  // namespace trevanoke::core
