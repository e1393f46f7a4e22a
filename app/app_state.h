// The one application state of the process: the services start-up built, and one state object
// per subsystem (library session, jobs, thumbnails, engine files), each locked on its own.
#pragma once

#include <algorithm>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "app/payloads.h"
#include "app/services.h"
#include "extensions/galleries/gallery_sign_in.h"
#include "trevanoke/base/cancel.h"

namespace pelquora::app {

using trevanoke::base::CancelFlag;

// The open shoot folder and what the page sees of it. Whoever changes a field changes it through
// LibraryState::edit_session() (or install_scanned_folder), which raises `revision`: the cached
// get_session reply is rebuilt only when the revision (or the library) has moved.
struct ShootSession {
  std::optional<std::string> folder;
  std::vector<PhotoEntry> photos;
  std::optional<CollectionEntry> collection;
  std::optional<CullSummary> last_cull_summary;
  std::optional<FolderRunHistory> folder_run_history;
  std::vector<std::string> recent_folders;
  // The linked collection and the photo index, kept by the photo library (app/library).
  std::optional<std::string> collection_id;
  std::map<std::string, std::size_t, std::less<>> photo_index;
  // A photo's revision as the file watch raised it: from the revision it had before, to the one
  // it raised it to, and whether it took up another program's change of the photo's XMP on the
  // way (else its file alone changed, its XMP as the session knows it: new pixels only).
  struct RaisedRev {
    uint64_t from = 0;
    uint64_t to = 0;
    bool taken_up = false;
  };
  // By photo id. A write made at the earlier revision, under way then, still marks the photo:
  // for a change taken up, only a write that took it up too, so that its files hold it.
  std::map<std::string, RaisedRev, std::less<>> raised_revs;
  // The watch raised `id` from `from` to `to`; a raise from the revision a raise before left
  // keeps the revision that one was from.
  void watch_raised(const std::string& id, uint64_t from, uint64_t to, bool taken_up);
  // Whether a write made at `written` of photo `id`, now at `now`, marks it: `took_up`, whether
  // the write took up another program's change of its files.
  bool write_marks(const std::string& id, uint64_t written, uint64_t now, bool took_up) const;
  // Raised by every change; only ever compared for equality.
  uint64_t revision = 0;
};

// The session lock held for a change: the session is reachable through it, and the revision
// rises when it ends.
class SessionEdit {
 public:
  SessionEdit(std::mutex& mutex, ShootSession& session) : lock_(mutex), session_(session) {}
  SessionEdit(const SessionEdit&) = delete;
  SessionEdit& operator=(const SessionEdit&) = delete;
  ~SessionEdit() { ++session_.revision; }
  ShootSession& operator*() { return session_; }
  ShootSession* operator->() { return &session_; }

 private:
  std::lock_guard<std::mutex> lock_;
  ShootSession& session_;
};

// The last serialised get_session reply, shared by every caller until what it was built from
// changes. `build_mutex` makes concurrent callers wait for one build instead of each making
// their own.
struct SessionReplyCache {
  std::mutex build_mutex;
  // What the reply was built from: the session's revision, the library's change count, and
  // the two file-system probes of the linked collection (its folder online, its cover present).
  struct Source {
    uint64_t session_revision = 0;
    uint64_t library_changes = 0;
    std::optional<std::string> collection_folder;
    std::optional<std::string> collection_id;
    bool folder_online = false;
    bool has_cover = false;
    friend bool operator==(const Source&, const Source&) = default;
  };
  std::optional<Source> source;
  std::shared_ptr<const std::string> json;
};

struct ThumbnailKey {
  std::string photo_id;
  uint64_t folder_generation = 0;
  uint64_t rev = 0;
  uint32_t size = 0;
  friend auto operator<=>(const ThumbnailKey&, const ThumbnailKey&) = default;
};

// JPEG bytes of recently served thumbnails, evicted oldest first.
class ThumbnailCache {
 public:
  static constexpr std::size_t kLimit = 2500;
  using Bytes = std::shared_ptr<const std::vector<uint8_t>>;

  explicit ThumbnailCache(std::size_t limit = kLimit) : limit_(limit) {}
  void insert(const ThumbnailKey& key, Bytes bytes);
  Bytes find(const ThumbnailKey& key) const;
  // Removes the photo's thumbnails; answers the sizes they had, smallest first.
  std::vector<uint32_t> remove_photo(std::string_view photo_id);
  void clear();
  std::size_t size() const { return map_.size(); }

 private:
  std::size_t limit_;
  std::deque<ThumbnailKey> order_;
  std::map<ThumbnailKey, Bytes> map_;
};

// A counting limiter: at most `limit` permits are held at a time; acquiring waits.
class RenderLimiter {
 public:
  explicit RenderLimiter(uint64_t limit) : limit_(limit) {}

  class Permit {
   public:
    Permit() = default;
    explicit Permit(RenderLimiter* owner) : owner_(owner) {}
    Permit(Permit&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)) {}
    Permit& operator=(Permit&& o) noexcept;
    ~Permit() { release(); }
    void release();

   private:
    RenderLimiter* owner_ = nullptr;
  };

  Permit acquire();
  uint64_t in_use() const;
  uint64_t limit() const { return limit_; }

 private:
  mutable std::mutex mutex_;
  std::condition_variable freed_;
  uint64_t in_use_ = 0;
  const uint64_t limit_;
};

// One lock per photo path, made on first use and kept. The map lock is released before the
// caller takes the path lock.
class PathLocks {
 public:
  static constexpr std::size_t kPruneAt = 65;
  std::shared_ptr<std::mutex> lock_for(const std::string& path);
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return locks_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<std::mutex>> locks_;
};

struct ActiveJob {
  uint64_t job_id = 0;
  CancelFlag cancel;
};
struct ActiveTraining {
  std::string profile_id;
  uint64_t job_id = 0;
  CancelFlag cancel;
};

// The first photo revision of a run started `since_unix_epoch`. Revisions name renders in the
// image URLs a page's cache keeps, also over a restart of the application: each run starts its
// revisions above every one an earlier run can have reached (4,194,304 for each second between
// the two starts, counted to the nanosecond, so a run restarted within the same second starts
// above too), so one URL never names two looks. Below 2^53 (exact in the page's numbers) until
// 2091.
uint64_t first_edit_revision(std::chrono::nanoseconds since_unix_epoch);
uint64_t first_edit_revision_now();

// The open shoot folder session, the cached get_session reply and the counters that tell
// superseded work apart.
struct LibraryState {
  std::mutex session_mutex;
  ShootSession session;
  // Takes the session lock for a change (readers lock session_mutex themselves).
  SessionEdit edit_session() { return SessionEdit(session_mutex, session); }
  SessionReplyCache session_reply;

  // Raised when another folder opens: work begun for an earlier one is dropped.
  std::atomic<uint64_t> folder_generation{1};
  // The source of the photos' `rev`.
  std::atomic<uint64_t> edit_revision{first_edit_revision_now()};
};

// The two single job slots and the running folder scan.
struct JobState {
  std::atomic<uint64_t> next_job_id{1};
  std::atomic<uint64_t> publish_sequence{1};

  std::mutex active_job_mutex;
  std::optional<ActiveJob> active_job;
  std::mutex training_job_mutex;
  std::optional<ActiveTraining> training_job;
  std::mutex scan_cancel_mutex;
  std::optional<CancelFlag> scan_cancel;
};

// Thumbnail renders at a time: one a core, and at least 6. A thumbnail render runs on one
// thread, so six at a time left most cores of a larger machine idle while a shoot filled in.
inline uint64_t thumbnail_render_limit() {
  return std::max<uint64_t>(6, std::thread::hardware_concurrency());
}

// The served thumbnails and the render permits of the image protocol.
struct ThumbnailState {
  std::mutex mutex;
  ThumbnailCache cache;
  RenderLimiter thumbnail_permits{thumbnail_render_limit()};
  RenderLimiter preview_permits{2};
};

// A file's state as the system gives it: its device and inode, its length, and its modified
// and change times in nanoseconds. A file rewritten, replaced or touched has another, even one
// rewritten in place to the same length and given its old modified time back (its change time
// moves with every write, and no program can set it).
struct FileState {
  uint64_t device = 0, inode = 0, size = 0;
  int64_t modified = 0;
  int64_t changed = 0;
  friend bool operator==(const FileState&, const FileState&) = default;
};
// The file's state now, or none when it cannot be read.
std::optional<FileState> file_state(const std::filesystem::path& path);

// The photo files the application itself rewrites (a DNG that holds its own marks and develop
// settings): the files being written now, and the states the last writes of each file went
// through, so that what watches the files takes the application's own writes for what they are
// and only another program's change for a change.
class OwnFileWrites {
 public:
  // The states kept of each file's run of writes; a longer run keeps its last ones.
  static constexpr std::size_t kKeptStates = 32;
  enum class Verdict : uint8_t {
    kChanged,  // by another program: the file is not as the application's writes left it
    kOwn,      // the application's writes took it from `seen` to what it is now
    kWriting,  // being written by the application: judged once the write has ended
  };
  // A write of the file starts: it is being written until end().
  void begin(const std::filesystem::path& path);
  // The write of the file ended; when it `wrote`, the state it left follows the one it started
  // from.
  void end(const std::filesystem::path& path, bool wrote);
  // Whether the file, seen last as `seen`, is now `now` through the application's own writes.
  Verdict judge(const std::filesystem::path& path, const FileState& seen,
                const FileState& now) const;

 private:
  struct Writes {
    int writing = 0;
    std::optional<FileState> before;  // of the write under way
    std::vector<FileState> states;    // each one the next's state before a write of ours
  };
  mutable std::mutex mutex_;
  std::map<std::filesystem::path, Writes> files_;
};

// What the application's own writes of each photo's XMP files left them as: the states its
// writes took them through, each with the session's values they then agree with
// (PhotoEntry::xmp_values). A run of states goes from files as one write found them to the last
// write's, each write starting where the one before ended; another program's change between two
// writes starts a new run. A write of the photo that began before another ended knows its files
// as that one left them, and no write of the application's own is taken for another program's.
class OwnXmpWrites {
 public:
  // The states kept of each photo; a longer run keeps its last ones.
  static constexpr std::size_t kKeptStates = 32;
  struct State {
    XmpStamps stamps;
    XmpValues values;
  };
  // Under the lock of the photo's file: a write of its files as `from` (none: files it did not
  // know, such as another program's it took up) left them as `to`.
  void wrote(const std::string& photo_id, const std::optional<XmpStamps>& from, State to);
  // The states the application's own writes took the photo's files through since they were as
  // `known`, through the last: empty when `known` is the last, none when the files were not
  // left so by the last run of its writes.
  std::optional<std::vector<State>> since(const std::string& photo_id,
                                          const XmpStamps& known) const;
  // Whether the files as `known` are from an earlier run: another program changed them since,
  // and a later write took that up.
  bool before_last_run(const std::string& photo_id, const XmpStamps& known) const;
  // Under the file's lock, before it is released: the application's own write of `file` (a
  // sidecar, or a DNG that holds its XMP), for whichever photo, or an undo's putting back of
  // it, left it as `stamp`. The watch of the photos that read the file then takes the file as
  // it is for the application's own, even for a photo whose own writes never left it so (a
  // DNG whose sidecar a CR2 of its name wrote) or before the writer marks the session.
  void left_file(const std::filesystem::path& file, const XmpFileStamp& stamp);
  // The stamp the application's last own write of `file` left it with, if any.
  std::optional<XmpFileStamp> left_by_last_write(const std::filesystem::path& file) const;

 private:
  struct Kept {
    XmpStamps stamps;
    // None for the state a run began from, which no write of the run left.
    std::optional<State> written;
    bool begins_run = false;
  };
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<Kept>> photos_;
  std::map<std::filesystem::path, XmpFileStamp> files_;
};

// What the engine's work on photo files shares: the per-file locks, the application's own writes
// of photo files and the resource folder.
class EngineState {
 public:
  PathLocks decode_locks;
  PathLocks file_locks;
  OwnFileWrites own_writes;
  OwnXmpWrites own_xmp_writes;

  // Set once by the setup step when the resource folder resolves.
  void set_resource_dir_once(std::filesystem::path dir);
  std::optional<std::filesystem::path> resource_dir() const;

 private:
  mutable std::mutex resource_dir_mutex_;
  std::optional<std::filesystem::path> resource_dir_;
};

struct AppState {
  std::filesystem::path data_dir;
  std::filesystem::path cache_dir;

  // Set by the setup step, read-only afterwards.
  Services services;

  LibraryState library;
  JobState jobs;
  ThumbnailState thumbnails;
  EngineState engine;
  // The gallery service's pending device sign-in.
  galleries::GallerySignInState gallery_sign_in;

  // What start-up has to tell the user (get_startup_notices); set by the setup step, read-only
  // afterwards.
  std::vector<std::string> startup_notices;
  // Set once get_startup_notices has given them to a page: each is told once.
  std::atomic<bool> startup_notices_told{false};
};

}  // namespace pelquora::app
