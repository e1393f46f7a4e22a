// A photo's flag, rating, label and slider edits in its XMP: the state read when a folder opens,
// the one writer of a photo's metadata (sidecar or DNG, patching an existing packet in place),
// the save workers with per-file locks and per-photo write ordering, the XMP files kept for the
// undo of batch changes, and the metadata commands.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.h"
#include "app/metadata/crs_patch.h"
#include "app/metadata/metadata_engine.h"
#include "app/metadata/photo_packets.h"
#include "app/metadata/slider_mapping.h"
#include "app/payloads.h"
#include "app/photo_workers.h"
#include "app/services.h"
#include "trevanoke/base/product.h"

namespace pelquora::app {
class Dispatcher;
}

namespace pelquora::app::metadata {

// What the photo's XMP says about it, a DNG's read where `dng_mode` keeps its marks (see
// read_photo_xmp); never fails.
XmpPhotoState read_xmp_photo_state(const MetadataEngine& engine, const std::filesystem::path& path,
                                   bool is_raw, float as_shot_temperature, float as_shot_tint,
                                   DngMode dng_mode);
// The same through the basic engine, where the application keeps DNG marks unless set otherwise:
// in the DNG's own file.
inline XmpPhotoState read_xmp_photo_state(const std::filesystem::path& path, bool is_raw,
                                          float as_shot_temperature, float as_shot_tint) {
  return read_xmp_photo_state(basic_metadata_engine(), path, is_raw, as_shot_temperature,
                              as_shot_tint, DngMode::kEmbed);
}

// The engine with the photo's XMP state read from its packets, a DNG's where the DNG setting of
// `data_dir` keeps its marks; everything else is the inner engine's.
std::shared_ptr<const PhotoEngine> with_xmp_state(
    std::shared_ptr<const PhotoEngine> inner,
    std::shared_ptr<const MetadataEngine> metadata_engine = nullptr,
    const std::filesystem::path& data_dir = {});

inline constexpr std::string_view kCreatorTool = trevanoke::base::kProductNameAndVersion;

// The packet finished for writing: xmp:MetadataDate stamped on the first Description (others
// removed), wrapped in a standard xpacket envelope unless it has one.
std::string merge_xmp_packet(std::string_view packet, std::string_view date);

// The MIME type written for a photo's whole packet.
std::string photo_mime_type(const std::filesystem::path& path, bool is_raw);

struct PhotoWriteOutcome {
  std::filesystem::path path;
  bool embedded = false;
  // Off when nothing was written: the XMP already said so, or the photo needs none.
  bool wrote = true;
  // The write took up the values of files another program had changed (PhotoWrite::take_up).
  bool taken_up = false;
  // The photo's XMP files as the call left them.
  XmpStamps stamps;
  // What the write found in the file it changes, read under its lock with everything else the
  // write read (PhotoWrite::keep_found): the undo of a batch change puts it back.
  struct Found {
    // The sidecar's bytes or the DNG's own packet; none when there was none.
    std::optional<std::string> text;
    XmpFileStamp stamp;
    // The write changed the photo's marks as its files are read: it carried another command's
    // mark (one whose own write it made), not only its own change of the edits.
    bool marks_changed = false;
  };
  std::optional<Found> found;
};

// One photo's write.
struct PhotoWrite {
  std::filesystem::path path;
  bool is_raw = false;
  EditSliders sliders;
  int32_t flag = 0;
  int32_t rating = 0;
  std::string label;
  // The DNG's metadata goes into a sidecar instead of the file.
  bool dng_sidecar = false;
  // The sliders become Camera Raw settings too; off, only flag, rating and label are written.
  bool develop_settings = false;
  // Set by a batch that found the photo's sidecar and removed what cut-off writers left in its
  // folder (temporary sidecars, staged DNG copies) before it began, so that a write of thousands
  // of photos does not list their folder for each.
  std::optional<std::filesystem::path> sidecar;
  bool folder_swept = false;
  // The photo's XMP files as the application last read or wrote them; none skips the check.
  // When they differ now, another program changed them: `take_up` is given what they hold and
  // sets on this write the values to write, the file's own with the command's change on top
  // (or gives why the change cannot be made there); without it the write is refused. Either way
  // the refusal says the file was "changed by another program" and the file stays as it is.
  std::optional<XmpStamps> known;
  std::function<std::expected<void, std::string>(const XmpPhotoState& held, PhotoWrite& write)>
      take_up;
  // The files hold what the application's later writes of other photos sharing them (a CR2
  // and a DNG of one name) left, which this write's copy does not know: they are taken up
  // whatever `known` says.
  bool take_up_always = false;
  // What the application's writes found beside "As Shot" in each file, for a balance set back
  // to the camera's over another (none: not kept).
  AsShotRecords* as_shot_records = nullptr;
  // The outcome keeps what the write found in the file it changes (PhotoWriteOutcome::found).
  bool keep_found = false;
};

// A temporary file of a sidecar writer is dead when no writer holds its lock and it has not
// been written to for this long.
inline constexpr int64_t kDeadPartialFileSeconds = 60;
// Removes the "trevanoke-*.partial" files that a sidecar writer cut off (a crash, a kill) left in
// `folder`, and gives how many went; a file of a live writer, in this process or another, stays.
// Every sidecar write does this in its folder first; a batch of writes once per folder.
std::size_t remove_dead_partial_files(const std::filesystem::path& folder);

// The file a write changes: the DNG itself when its XMP is embedded, else the sidecar.
std::filesystem::path write_target(const PhotoWrite& write);

// Brings the photo's state into its XMP. Nothing is written when the XMP already says so.
// Errors say what failed, e.g. a folder that cannot be written.
std::expected<PhotoWriteOutcome, std::string> write_photo_metadata(const MetadataEngine& engine,
                                                                   const PhotoWrite& write);
// The flag, rating and label write of a photo (the develop switch off, a DNG embedded).
std::expected<PhotoWriteOutcome, std::string> write_photo_metadata(
    const std::filesystem::path& path, bool is_raw, int32_t flag, int32_t rating,
    const std::string& label);

// A photo's XMP file as it was before a batch change (Paste, Sync Batch, an AI auto-adjust or
// crop) wrote over it, kept so that undoing the change puts back every value of the file
// exactly, those of other tools included, and not only the values the application maps to its
// sliders: a sidecar's bytes (a sidecar the batch made goes again), or the own packet of a DNG
// that holds its XMP (an empty packet goes back where it held none).
struct BatchSnapshot {
  // The photo as the batch left it: the snapshot serves while its edits are so (a new picture
  // of its file, which the file's watch gives a new revision, changes none of them), and its
  // file is put back while its marks are so too.
  EditSliders after;
  int32_t flag = 0;
  int32_t rating = 0;
  std::string label;
  // The edits an undo of the batch asks for: those before it, or those after it with the ones it
  // set as they were before (see BatchSnapshots::keep).
  EditSliders before;
  // The sidecar, or the DNG whose own packet `text` is.
  std::filesystem::path file;
  bool embedded = false;
  // The sidecar's bytes or the DNG's packet, or none when there was none.
  std::optional<std::string> text;
  // The file as the batch left it: the snapshot is put back only while the file is still so.
  // One the application wrote again since has the batch's edits set back over what it holds,
  // and one another program wrote since is never written over.
  XmpFileStamp written;
  // Off where the batch's writes of the file made more than its change: one carried a change of
  // another command (a mark or an edit) whose own write it made, or another write came between
  // two of them (a file two photos share). `text` would take that away: the batch's edits are
  // set back over what the file holds, as over a file written since.
  bool puts_back = true;
  // The batch's write of the photo took up what another program had written in the file: the
  // edits it goes back to over a file written since are those `text` holds. Else its write was
  // of the session's photo, and they are `after` with each edit the change made there (from
  // `just_before` to `made`) as it was just before, which keeps the changes of other commands
  // the write carried (else, with none kept, `before`).
  bool took_up = false;
  std::optional<EditSliders> just_before;
  EditSliders made;
  // The edits the batch left the photo with, whatever it shows since another photo's undo gave
  // back a file they share (shown_anew): what the redo of that undo brings back.
  EditSliders left;
};

// The groups of sliders a batch change (a Sync or a Paste) sets: the white balance among them
// only with `include_wb` too.
struct BatchGroups {
  std::set<SyncGroup> groups;
  bool include_wb = false;
};

// The snapshots of each photo's last batch change; past a size the oldest go first.
class BatchSnapshots {
 public:
  using Taken = std::map<std::string, BatchSnapshot>;
  // Keeps the snapshots of the photos of `changed`, each as `changed` gives it after the change
  // (the session's photo once its write is marked), from `taken`: by photo id, the file as the
  // change's own writes found it and left it (SaveResult::undo), and the edits the photo had
  // before. A photo's snapshot replaces its older one; a photo with none in `taken` keeps none.
  // Its undo asks for the edits it had before or, for a batch that set only `set`, for its
  // edits after it with those groups as they were before.
  void keep(Taken taken, const std::vector<PhotoEntry>& changed, const BatchGroups* set = nullptr);
  // The snapshot that undoes the last batch change of `photo` when `edits` asks for the edits it
  // had before and its edits are still as the batch left them; it is then taken out of the
  // store. Other edits of the photo (a slider change and its undo) leave it there.
  std::optional<BatchSnapshot> to_restore(const PhotoEntry& photo, const EditSliders& edits);
  // The photo shows anew what `file`, which it shares with another photo, holds since that
  // photo's undo put it back: its own snapshot of the file serves the photo as it now is, and
  // its undo finds the file restored.
  void shown_anew(const PhotoEntry& photo, const std::filesystem::path& file);
  // Under the lock of `file`, a sidecar of several photos that the undo or redo of one of them
  // has just put back, leaving it as `now`: it held `held` before. The others' undo or redo of
  // the same step finds it put back and keeps the same bytes for their own replay back
  // (given_back_from), so that theirs puts the file back byte for byte too.
  void gave_back(const std::filesystem::path& file, const XmpFileStamp& now, std::string held);
  // Under the lock of `file`, still as `now` stamps it: what it held before an undo or redo put
  // it back (gave_back); none when the file changed since.
  std::optional<std::string> given_back_from(const std::filesystem::path& file,
                                             const XmpFileStamp& now);

 private:
  struct GivenBack {
    XmpFileStamp now;
    std::string held;
  };
  std::mutex mutex_;
  std::map<std::string, BatchSnapshot> snapshots_;
  // Photo ids in the order their snapshots were taken.
  std::vector<std::string> order_;
  // By file, the last kept last; past a size the oldest go first.
  std::vector<std::pair<std::filesystem::path, GivenBack>> given_back_;
};

// The snapshots of a save (SaveResult::undo), each with the edits its photo had before the
// change, by photo id, as its undo asks for them (`before`) and, where they differ, as the
// session's photo had them just before the change (`just_before`); a photo missing from
// `before` keeps none.
BatchSnapshots::Taken with_edits_before(
    BatchSnapshots::Taken undo, const std::map<std::string, EditSliders>& before,
    const std::map<std::string, EditSliders>* just_before = nullptr);

// Orders the writes of each file: every change of a photo takes a sequence number, taken under
// the session lock with the change, so that a photo's copy of a later number holds every change
// of that photo made before it. A write older than a later one of the same photo to the same
// file is dropped where that later one carries it (it wrote the develop settings, or this one
// writes marks alone); one overtaken only by marks goes ahead with their marks. Writes of other
// photos that share the file (IMG_1.CR2 and IMG_1.DNG read IMG_1.xmp) carry none of its change:
// it is made over what they left. So an earlier command whose write takes the file lock last
// never leaves older XMP on disk, nor drops a change no later write made. Every writer of a
// batch of edits keeps its snapshots here too, so that one undo puts back what any of them
// changed.
class MetadataWriteOrder {
 public:
  // A photo's marks as one of its writes left them.
  struct Marks {
    int32_t flag = 0;
    int32_t rating = 0;
    std::string label;
  };
  // The marks a write set: those its command changes (all of them for a write of a copy with
  // no command).
  struct MarksSet {
    bool flag = false;
    bool rating = false;
    bool label = false;
  };
  // How a write stands beside the later writes of its file.
  struct Standing {
    // A later write of the photo carries this one's every value: it is not made.
    bool carried = false;
    // The marks of the photo's latest write, when later than this one: this one (writing the
    // develop settings those left out) writes them.
    std::optional<Marks> newer_marks;
    // Later writes of other photos sharing the file, and the marks they set, which this one
    // leaves as they left them.
    std::optional<MarksSet> others_newer;
  };
  uint64_t next_sequence() { return next_.fetch_add(1) + 1; }
  // The sequence of a change of the photo, noted until a write of the photo is made: a write of
  // a later sequence carries the change (its own write is then dropped).
  uint64_t next_sequence(const std::string& photo_id);
  // Under the file's lock: whether the photo has a change of a sequence below this one that no
  // write of it has made yet, which a write of this sequence carries.
  bool carries_unwritten(const std::string& photo_id, uint64_t sequence);
  // Under the file's lock: whether no write later than this sequence, of any photo, has
  // reached the file.
  bool is_current(const std::string& key, uint64_t sequence);
  // Under the file's lock: how a write of `photo_id` of this sequence, writing the develop
  // settings or marks alone, stands beside that photo's later writes of the file.
  Standing standing(const std::string& key, const std::string& photo_id, uint64_t sequence,
                    bool develop);
  // Under the file's lock: the photo's write of this sequence reached the file, of the develop
  // settings or of marks alone, with the marks it left. Made from the session's photo, it
  // carries every change of the photo of a sequence below it.
  void written(const std::string& key, uint64_t sequence, const std::string& photo_id, bool develop,
               Marks marks, MarksSet set);
  // Under the file's lock: the change of this sequence of the photo reached the file as bytes
  // put back (an undo or a redo of a batch change), which carry no other change of the photo.
  void put_back(const std::string& key, uint64_t sequence, const std::string& photo_id);
  BatchSnapshots& snapshots() { return snapshots_; }
  // What the writes in this order found beside "As Shot" in each file.
  AsShotRecords& as_shot_records() { return as_shot_records_; }

 private:
  struct PhotoWrites {
    uint64_t last = 0;
    uint64_t last_develop = 0;
    Marks marks;  // of `last`
    // The latest writes that set each mark.
    uint64_t last_flag = 0;
    uint64_t last_rating = 0;
    uint64_t last_label = 0;
  };
  std::atomic<uint64_t> next_{0};
  std::mutex mutex_;
  std::map<std::string, uint64_t> last_;
  // By file, then photo.
  std::map<std::string, std::map<std::string, PhotoWrites>> photos_;
  // By photo, the sequences of its changes (next_sequence with the photo) above its last write.
  std::map<std::string, std::set<uint64_t>> unwritten_;
  BatchSnapshots snapshots_;
  AsShotRecords as_shot_records_;
};

// What a command sets on a photo. Made once on the session's photo; made again on the values
// its files hold when another program changed them since the session read them.
using PhotoChange = std::function<void(PhotoEntry&)>;

// The edits that differ between `from` and `to`, set on `e`: a slider by itself, the crop and
// its straightening together. A command that changed `from` into `to` sets this way what it
// changed over what the photo holds now, and another program's change of the rest stays.
void set_changed_edits(const EditSliders& from, const EditSliders& to, EditSliders& e);

// An undo or redo of a step that left the photo's edits as `left` and had them as `to` on its
// other side: each edit the step changed goes back to `to` on `e` where `e` still holds it as
// the step left it (as the file writes it); one `e` holds otherwise (another program changed it
// since) stays. True when such an edit is kept at a value other than `to`'s.
bool set_replayed_edits(const EditSliders& left, const EditSliders& to, EditSliders& e);

// A photo to write, with its sequence and the change its command made (none: the write of a
// file another program changed is refused).
struct PendingWrite {
  PhotoEntry photo;
  uint64_t sequence = 0;
  std::shared_ptr<const PhotoChange> change;
};

// The settings of one run of the save workers.
struct SaveOptions {
  // Picked photos without a rating are written with `stars` (at least 1).
  bool mirror_picks = false;
  int32_t stars = 0;
  bool dng_sidecar = false;
  bool develop_settings = false;
  // Tested before each photo; a photo already begun is finished.
  trevanoke::base::CancelFlag cancel;
  // Called, one worker at a time, after each photo the progress rule reports: done, total and
  // whether the photo just finished had its XMP embedded in a DNG.
  std::function<void(uint64_t done, uint64_t total, bool embedded_dng)> progress;
  // The writes keep, for the undo of a batch change, what each file held before the first of
  // them and as the last left it (SaveResult::undo).
  bool keep_undo = false;
};

struct SaveResult {
  // Every photo whose XMP now holds its state, written or already so.
  WrittenMap written;
  // The photos whose file this save wrote: what the jobs count as saved.
  std::set<std::string> files_written;
  // Of those, the DNGs written with their XMP embedded and the sidecars written.
  uint64_t embedded = 0;
  uint64_t sidecars = 0;
  uint64_t failed = 0;
  bool stopped = false;
  std::optional<std::string> first_failure;
  // Every photo whose write failed, with why and what its files still hold.
  NotSavedMap not_saved;
  // With SaveOptions::keep_undo, by photo id: its file as this save's first write of it read it,
  // under its lock, and as its last left it; the edits before are the caller's to set
  // (BatchSnapshots::keep). A photo whose file no write of this save reached has none.
  BatchSnapshots::Taken undo;
};

// The photo's failed write as mark_photos_xmp_synced records it: the values it was for, the
// reason, and the marks the photo's files still hold (read again now, where `dng_mode` keeps a
// DNG's).
NotSavedValues not_saved_write(const MetadataEngine& engine, const PhotoEntry& photo,
                               DngMode dng_mode, std::string reason);

// The photo's XMP files read again and taken up as a write takes up another program's change of
// them: their stamps and values, what the session then shows (their values with the session's
// changes they never had, `taken_up`) and how they read (`read`), for mark_photos_xmp_synced.
// Files that cannot be read hold nothing to take up: the session keeps its values and shows why.
// A DNG's files are read where `dng_mode` keeps its marks.
WrittenValues take_up_photo_files(const MetadataEngine& engine, const PhotoEntry& photo,
                                  DngMode dng_mode);

// The metadata engine the application's writes go through: the state's, else the basic one.
const MetadataEngine& metadata_engine_of(const AppState& state);

// The session's photos of `ids`, as they are now.
std::vector<PhotoEntry> session_photos(AppState& state, const std::set<std::string>& ids);

// Writes every photo on the save workers, each under its file's lock, and gives the map of what
// was written (each photo's own rev, flag and rating) with the counts. Fails only when a worker
// ended abnormally.
std::expected<SaveResult, std::string> save_photo_metadata(AppState& state,
                                                           const MetadataEngine& engine,
                                                           MetadataWriteOrder& order,
                                                           const std::vector<PendingWrite>& writes,
                                                           const SaveOptions& options = {});
inline std::expected<SaveResult, std::string> save_photo_metadata(
    AppState& state, MetadataWriteOrder& order, const std::vector<PendingWrite>& writes) {
  return save_photo_metadata(state, basic_metadata_engine(), order, writes);
}

// For tests: a function a photo's write by the save workers, or an undo's or a redo's write,
// calls with the photo's id before it takes its file's lock (none by default).
void set_photo_write_hook(std::function<void(const std::string& photo_id)> hook);

// After the writes of the photos of `written`, each raw photo of the session that shares a
// sidecar name with one of them (IMG_1.CR2 and IMG_1.DNG read IMG_1.xmp) and does not know its
// files as they now are shows what they hold, with the changes the session has that they never
// had, under a new revision: a write to a shared sidecar shows on every photo that reads it, and
// none of them takes the application's own write for another program's. `dng_sidecar` says
// where DNGs keep their marks. Gives the ids of the photos shown anew.
std::set<std::string> show_shared_sidecars(AppState& state, const MetadataEngine& engine,
                                           uint64_t generation,
                                           const std::set<std::string>& written, bool dng_sidecar);

// The end of every save of photos' marks and edits (save_photo_metadata): marks what it wrote and
// what it could not save (mark_photos_xmp_synced), then shows each photo that shares a sidecar
// with one it wrote what that sidecar now holds (show_shared_sidecars). Gives the ids shown anew.
std::set<std::string> mark_saved(AppState& state, const MetadataEngine& engine, uint64_t generation,
                                 const SaveResult& saved, bool dng_sidecar);

// The event that tells the page of photos shown anew because the application wrote a sidecar
// they share with another photo, when the command's reply is that other photo alone: its payload
// is the photos as the session now holds them.
inline constexpr std::string_view kSharedXmpShownEvent = "shared-xmp-shown";

// The metadata commands. They write through the state's `services.metadata` (start-up's engine);
// without one, through `engine` (the basic one when null). Gives the order their writes keep,
// which every other writer of marks (the cull) shares.
std::shared_ptr<MetadataWriteOrder> register_metadata_commands(
    Dispatcher& d, std::shared_ptr<const MetadataEngine> engine = nullptr);

}  // namespace pelquora::app::metadata
