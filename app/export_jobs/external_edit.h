// Edit in an external editor: the photos handed over as TIFF copies with their edits, byte
// copies or their own files, each new copy added to the open folder beside its photo, the
// editor started once per file (posix_spawn, the file as its one argument), and the watch that
// notices when a handed-over file was saved and has settled.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.h"
#include "app/command_table.h"
#include "app/dispatcher.h"
#include "app/events.h"
#include "app/jobs.h"
#include "app/metadata/photo_metadata.h"

namespace pelquora::app::export_jobs {

using WatchClock = std::chrono::steady_clock;

// One watched file, tied to the folder generation it was handed over in.
struct WatchedEdit {
  std::string photo_id;
  std::filesystem::path path;
  FileState seen;
  std::optional<FileState> pending;
  WatchClock::time_point pending_since;
  uint64_t generation = 0;
  bool settled = false;      // a request already read the file as it is now
  bool handed_over = false;  // to an external editor, not only a photo of the shoot
  // The photo's sidecar where the application reads it (none watched when empty), as last seen
  // and as first seen changed; a default state stands for no file there.
  std::filesystem::path sidecar;
  FileState sidecar_seen;
  std::optional<FileState> sidecar_pending;
  WatchClock::time_point sidecar_pending_since;
};

inline constexpr auto kWatchInterval = std::chrono::milliseconds(1200);
inline constexpr auto kSettleTime = std::chrono::milliseconds(600);

// The list of watched files and the body of the thread "pelquora-external-watch".
class ExternalEditWatches final : public ExternalEditWatch {
 public:
  void run(std::shared_ptr<AppState> state, std::shared_ptr<EventSink> events) override;
  // Pass number `tick` (counted from 1) of the thread: on every 30th the idle stop of the local
  // model server, then, when anything is watched, a step whose refreshed photos go out as the
  // event "external-edit-updated" for the files handed to an external editor, as the event
  // "photo-xmp-changed" for the other photos of the shoot whose marks and edits were reloaded
  // from their XMP, and as the event "photo-file-changed" for the rest.
  void pass(AppState& state, EventSink* events, uint64_t tick);

  // Watches `path` from `seen` (read now when not given; nothing is watched when it cannot be
  // read), replacing a watch of the same path in the same generation.
  void register_watch(uint64_t generation, std::string photo_id, const std::filesystem::path& path,
                      std::optional<FileState> seen = std::nullopt);
  // Watches every photo of the shoot of `generation` from its file and its sidecar as they are
  // now (a photo already watched keeps its watch): one whose file another program rewrites in
  // place or replaces is refreshed as an editor's save is, so that the page asks for its new
  // pictures, and one whose sidecar or DNG packet it changes takes up the marks and edits they
  // hold.
  void watch_shoot(uint64_t generation, const std::vector<PhotoEntry>& photos) override;
  // The photo's file is taken as settled once its next pass sees it changed.
  void file_changed(uint64_t generation, const std::string& photo_id) override;
  std::vector<WatchedEdit> snapshot() const;
  // Whether the photo's file was handed to an external editor in `generation`.
  bool handed_over(uint64_t generation, const std::string& photo_id) const;

  // One pass at `now`: drops watches of other generations, takes in each file's and sidecar's
  // signature (one the application's own writes gave the file is taken as seen; a file it is
  // writing is looked at again at the next pass) and answers the refreshed photos of the changes
  // that settled (same changed signature seen again at least 600 ms after it was first seen, or
  // at once after file_changed). A photo whose XMP files are no longer as the session knows them
  // nor as the application's own writes left them takes up their marks and edits
  // (take_up_changed_xmp), and its id goes into `reloaded`; a sidecar the application wrote
  // itself refreshes nothing. Each refreshed photo's thumbnails, at the sizes the cache held for
  // it, are made again under its new revision before it is answered, and the collection's cover,
  // when it was made from one of them.
  std::vector<PhotoEntry> step(AppState& state, WatchClock::time_point now,
                               std::set<std::string>* reloaded = nullptr);

 private:
  mutable std::mutex mutex_;
  std::vector<WatchedEdit> watches_;
};

// The watch list of the state's services, or null when the watch is not built in.
ExternalEditWatches* external_edit_watches(AppState& state);

// What take_up_changed_xmp made of a photo's XMP files.
enum class XmpTakeUp : uint8_t {
  kNone,        // as the session knows them, or what they hold shows nothing new
  kTakenUp,     // the photo shows the marks and edits they hold
  kUnreadable,  // the photo keeps its values and shows why they cannot be read
};

// When the XMP files of the session's photo `photo_id` are no longer as the session knows them
// (a photo that knows none is never compared) nor as the application's own writes left them
// (another program changed them), the photo takes up what they hold as a write's take-up does
// (metadata::take_up_photo_files): their marks and edits with the session's changes they never
// had, under a new revision, or why they cannot be read. A change of the session's that a write
// failed to save stays "Not saved". The files are read under their locks, so that a write of
// the application's own is never caught before it is recorded. `before` runs once the change
// is known, before the session takes it.
XmpTakeUp take_up_changed_xmp(AppState& state, uint64_t generation, const std::string& photo_id,
                              const std::function<void()>& before = {});

enum class EditorColorSpace : uint8_t { kSrgb = 0, kAdobeRgb = 1, kProPhoto = 2 };
EditorColorSpace parse_editor_color_space(std::string_view text);

std::string editor_name_from_path(const std::filesystem::path& path);

// "{stem}-Edit.{ext}" beside the photo, else "{stem}-Edit-2.{ext}" … "-9999", else the process
// id as the number: the first name under which neither a file nor a sidecar the application
// would read for it is there.
std::filesystem::path external_edit_copy_path(const std::filesystem::path& photo,
                                              std::string_view extension);

// Starts the editor with the file as its one argument (no shell), its output discarded; a
// detached thread waits for it. Errors: "{} is no longer installed at {}", "{} does not exist",
// "{} could not be started: {}".
std::expected<void, std::string> launch_external_editor(const std::filesystem::path& editor,
                                                        const std::filesystem::path& file);

// A new copy is given its photo's flag, rating and label, and they are written to the copy's
// metadata (its sidecar) in `order`, as every mark is; a copy whose marks cannot be written is
// removed again, from the folder and from the session, and the hand-off fails.
void register_edit_command(Dispatcher& dispatcher,
                           std::shared_ptr<metadata::MetadataWriteOrder> order);

}  // namespace pelquora::app::export_jobs
