// The fitted camera look of a photo and its cache: one entry per file and build in the
// "camera-look" cache folder (the fitted-profile text, or why the photo cannot be fitted), and one
// per camera for the look that stands for all its photos; the registry that lets one fit of a key
// run at a time; and the service that fits off the photo-open path, at the lowest priority, and
// offers "Camera Look (fitted)" once a fit is known.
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
#include "trevanoke/core/camera_look/camera_look_memory.h"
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
// while it ran. Writes to standard error only for a fit that stopped unexpectedly and a failed
// cache write.
std::optional<CameraLookOutcome> fit_camera_look_outcome(const std::filesystem::path& path,
                                                         const CameraLookCacheSettings& settings,
                                                         const model::PhotoDetails& facts,
                                                         const base::CancelFlag* cancel,
                                                         const CameraLookFitter& fitter = {});

// The profile list with "Camera Look (fitted)" appended when the photo qualifies and a fit is
// cached or succeeds now. Never fails.
std::vector<model::ProfileHandle> fit_camera_look(const std::filesystem::path& path,
                                                  const CameraLookCacheSettings& settings,
                                                  const model::PhotoDetails& facts,
                                                  std::vector<model::ProfileHandle> profiles,
                                                  const base::CancelFlag* cancel,
                                                  const CameraLookFitter& fitter = {});

// The key of the look that stands for every photo of a camera: its make, model and picture style
// (a look is fitted to the camera's rendering, which its picture style chooses), with the fit's
// version and the build.
std::string camera_look_camera_key(const CameraLookCacheSettings& settings,
                                   const model::PhotoDetails& facts,
                                   const std::optional<std::string>& picture_style);

// The memory a fit of the photo holds at its peak, from its file's head (its sensor and its
// largest preview; the declared size where the head does not read) and its length: the file as
// its decode reads it, the reduced development at the fit's size (fit_photo_of) and its copies,
// the preview decoded reduced to cover the fit's size (its decode, its bytes and floats, and its
// table), and the renders compared.
std::uint64_t camera_look_fit_bytes(const std::filesystem::path& path,
                                    const model::PhotoDetails& facts, std::uint64_t file_bytes);

// The engine context's fits: photo opening asks `offer`, which never runs a fit itself. A known
// look is appended: the photo's own (fitted earlier, or read from the cache), else its camera's;
// an unknown photo is queued for the service's worker, and a later opening finds its look. One
// look stands for all the photos of a camera: while a photo of the camera is queued or fitted, no
// other is queued, and once a look is fitted the camera's photos take it. A photo refused is not
// fitted again; after kFitsPerCamera fits of a camera without a look, its other photos are not
// fitted in this run. A service without a cache folder queues nothing.
//
// The worker is one thread of the lowest priority (the idle scheduling class, niceness 19),
// named "camera-looks": each fit runs on it alone (no pool thread joins in), starts only while
// no work the user waits for is under way (base::InteractiveWork) and no picture waits for room
// in the memory budget, gives way to the user's work between the steps of its runs, and waits
// for its room in the budget first (`memory`). A fit that holds room another picture comes to
// wait for gives it back at once (a thread of normal priority watches) and stops; it is made
// again later and does not count as one of its camera's fits: a fit of the lowest priority
// never keeps the user's pictures waiting while other programs keep the processors busy.
class CameraLookService {
 public:
  static constexpr std::size_t kFitsPerCamera = 3;

  explicit CameraLookService(CameraLookCacheSettings settings, CameraLookFitter fitter = {},
                             CameraLookMemory memory = {});
  ~CameraLookService();
  CameraLookService(const CameraLookService&) = delete;
  CameraLookService& operator=(const CameraLookService&) = delete;

  std::vector<model::ProfileHandle> offer(const std::filesystem::path& path,
                                          const std::optional<decode::FileFingerprint>& fingerprint,
                                          const model::PhotoDetails& facts,
                                          const std::optional<std::string>& picture_style,
                                          std::vector<model::ProfileHandle> profiles);
  // Waits until no fit is queued or running.
  void wait_idle();
  const CameraLookCacheSettings& settings() const { return settings_; }

 private:
  struct Job {
    std::filesystem::path path;
    std::string key;
    std::string camera;
    decode::FileFingerprint fingerprint;
    model::PhotoDetails facts;
  };
  void run();
  void watch();
  // The fit's outcome; none when it was stopped, with `gave_way` set when it gave its room back.
  std::optional<CameraLookOutcome> fit(const Job& job, bool& gave_way);

  CameraLookCacheSettings settings_;
  CameraLookFitter fitter_;
  CameraLookMemory memory_;
  base::CancelFlag stop_;
  std::mutex mutex_;
  std::condition_variable changed_;
  // By file key, and by camera key.
  std::map<std::string, std::shared_ptr<const model::CameraProfile>> looks_;
  std::map<std::string, std::shared_ptr<const model::CameraProfile>> camera_looks_;
  std::set<std::string> refused_;
  // The cameras with a photo queued or being fitted, and the fits run for each camera.
  std::set<std::string> queued_;
  std::map<std::string, std::size_t> fits_;
  std::deque<Job> jobs_;
  bool busy_ = false;
  // The room the running fit holds, and its stop.
  std::shared_ptr<void> room_;
  base::CancelFlag fit_stop_;
  bool gave_way_ = false;
  std::thread worker_;
  std::thread watcher_;
};

}  // namespace trevanoke::core::look
