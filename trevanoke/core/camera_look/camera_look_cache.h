// The fitted camera look of a photo and its cache: one entry per file and build in the
// "camera-look" cache folder (the fitted-profile text, or why the photo cannot be fitted), the
// registry that lets one fit of a key run at a time, and the service that fits off the photo-open
// path and offers "Camera Look (fitted)" once a fit is known.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "trevanoke/base/cancel.h"
#include "trevanoke/base/error.h"
#include "trevanoke/core/camera_look/reference_preview.h"
#include "trevanoke/decode/file_fingerprint.h"
#include "trevanoke/model/photo_details.h"
#include "trevanoke/model/recipe.h"

namespace trevanoke::core::look {

inline constexpr unsigned kCameraLookFitVersion = 9;

struct CameraLookCacheSettings {
  std::string build_id;
  std::optional<std::filesystem::path> folder;  // none: nothing is read or written
};

std::string camera_look_cache_name(const CameraLookCacheSettings& settings,
                                   const decode::FileFingerprint& fingerprint);
base::Result<std::string> camera_look_cache_name(const CameraLookCacheSettings& settings,
                                                 const std::filesystem::path& path);
std::filesystem::path camera_look_entry_path(const std::string& key,
                                             const std::filesystem::path& folder);

std::optional<CameraLookOutcome> read_camera_look_entry(const std::filesystem::path& folder,
                                                        const std::string& key,
                                                        const model::PhotoDetails& facts);
base::Status write_camera_look_entry(const std::filesystem::path& folder, const std::string& key,
                                     const CameraLookOutcome& outcome);

// Removes the temporary files (".tmp" and six letters or digits) that an interrupted write left
// in the folder, when they are older than `age`, so that a write in progress is left alone.
std::size_t remove_leftover_camera_look_files(const std::filesystem::path& folder,
                                              std::chrono::seconds age);

// How one fit is run: by default the whole fit against the raw's reference preview; tests put
// a small stand-in here.
using CameraLookFitter = std::function<CameraLookOutcome(const std::filesystem::path& path,
                                                         const base::CancelFlag* cancel)>;

// One fit of the photo with its cache: the outcome read from the cache, or fitted now and
// cached (transient refusals are not); none when the fit was cancelled or the file changed
// while it ran (or, with an expected key, since that key was taken). Writes to standard error only
// for a fit that stopped unexpectedly and a failed cache write.
std::optional<CameraLookOutcome> fit_camera_look_outcome(const std::filesystem::path& path,
                                                         const CameraLookCacheSettings& settings,
                                                         const model::PhotoDetails& facts,
                                                         const base::CancelFlag* cancel,
                                                         const CameraLookFitter& fitter = {},
                                                         const std::string* expected_key = nullptr);

// The profile list with "Camera Look (fitted)" appended when the photo qualifies and a fit is
// cached or succeeds now. Never fails.
std::vector<model::ProfileHandle> fit_camera_look(const std::filesystem::path& path,
                                                  const CameraLookCacheSettings& settings,
                                                  const model::PhotoDetails& facts,
                                                  std::vector<model::ProfileHandle> profiles,
                                                  const base::CancelFlag* cancel,
                                                  const CameraLookFitter& fitter = {});

// The engine context's fits: photo opening asks `offer`, which never runs a fit itself. A known
// look (fitted earlier in this process, or read from the cache) is appended; an unknown photo is
// queued for the service's worker, and a later opening finds its look. A service without a
// cache folder queues nothing.
class CameraLookService {
 public:
  explicit CameraLookService(CameraLookCacheSettings settings, CameraLookFitter fitter = {});
  ~CameraLookService();
  CameraLookService(const CameraLookService&) = delete;
  CameraLookService& operator=(const CameraLookService&) = delete;

  std::vector<model::ProfileHandle> offer(const std::filesystem::path& path,
                                          const std::optional<decode::FileFingerprint>& fingerprint,
                                          const model::PhotoDetails& facts,
                                          std::vector<model::ProfileHandle> profiles);
  // Waits until no fit is queued or running.
  void wait_idle();
  const CameraLookCacheSettings& settings() const { return settings_; }

 private:
  struct Job {
    std::filesystem::path path;
    std::string key;
    model::PhotoDetails facts;
  };
  void run();

  CameraLookCacheSettings settings_;
  CameraLookFitter fitter_;
  base::CancelFlag stop_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, std::shared_ptr<const model::CameraProfile>> looks_;
  std::set<std::string> refused_;
  std::set<std::string> queued_;
  std::deque<Job> jobs_;
  bool busy_ = false;
  std::thread worker_;
};

}  // namespace trevanoke::core::look
