// The IPC commands of the application, each declared once: its name, its argument record, its
// reply and a line saying what it does. The dispatcher's typed registration, the command list of
// docs/bridge.md and the front end's ui/src/lib/generated/commands.ts (tools/gen_commands) all
// come from this table.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "app/payloads.h"
#include "app/record_codec.h"
#include "extensions/galleries/gallery_account.h"
#include "extensions/galleries/gallery_sign_in.h"
#include "extensions/galleries/publish_job.h"

namespace pelquora::app {

// Whether a command needs the application state (every command but reveal_folder does).
enum class NeedsState { kYes, kNo };

// ---- Argument records ----
// Each field is a key of the command's argument object: a std::optional field may be left out
// or null, every other one is required.

struct NoArgs {
  // A command without arguments has a record like the others, so generic code needs no special
  // case for it: its visitor is called and visits no key.
  PELQUORA_RECORD(NoArgs)
  template <class Self, class V>
  static void visit_fields_of(Self&, V&) {}
};

// One record for five commands: remove_recent_folder, open_folder, find_collection_by_folder,
// reveal_folder and import_profile. In the last the path is a profile document, in the others a
// folder, so a check that suits only folders does not belong here.
struct PathArgs {
  std::string path;
  PELQUORA_RECORD(PathArgs)
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    // The string is the JSON key and the member is where its value lives, so renaming the member
    // leaves the protocol alone, while changing the string changes what the page must send. Self
    // is deduced, so one visit can run over a mutable record being filled and over a const one
    // being written.
    v("path", self.path);
  }
};

// In open_collection and delete_collection the id is a collection's, in set_active_profile and
// delete_profile a profile's. The training commands name their profile with profileId instead.
struct IdArgs {
  std::string id;
  PELQUORA_RECORD(IdArgs)
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    v("id", self.id);
  }
};

struct RunAiCullArgs {
  CullOptions options;
  // Leaving the list out culls the whole shoot. export_jpegs and save_xmp_sidecars differ: their
  // list is a required key, and an empty one stands for all photos.
  std::optional<std::vector<std::string>> photo_ids;
  // Without a mode the application's one setting decides (get_dng_metadata_mode); a mode named
  // here takes its place for this call. The same holds for dngMode in the records below.
  std::optional<DngMode> dng_mode;
  PELQUORA_RECORD(RunAiCullArgs)
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    v("options", self.options);
    v("photoIds", self.photo_ids);
    v("dngMode", self.dng_mode);
  }
};

struct ApplyCullFlagsArgs {
  // The initialiser does not make the key optional: the member is no std::optional, so a call must
  // send it, and false is just what a record built in C++ starts with. The same goes for the other
  // plain members with initialisers in the argument records.
  bool include_romantic = false;
  std::optional<CullMarkMode> mark_mode;
  std::optional<int32_t> selection_stars;
  std::optional<DngMode> dng_mode;
  PELQUORA_RECORD(ApplyCullFlagsArgs)
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    v("includeRomantic", self.include_romantic);
    v("markMode", self.mark_mode);
    v("selectionStars", self.selection_stars);
    v("dngMode", self.dng_mode);
  }
};

// Taken by create_collection and save_current_folder_as_collection alike, so a change to the input
// reaches both. The call has the form {"input": {...}}: a new property of the collection belongs
// in CreateCollectionInput, not beside it.
struct CreateCollectionArgs {
  CreateCollectionInput input;
  PELQUORA_RECORD(CreateCollectionArgs)
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    v("input", self.input);
  }
};

// The command changes just the fields it is given, so telling a field left out from one that was
// sent is up to UpdateCollectionInput; this record only puts it under its key.
struct UpdateCollectionArgs {
  UpdateCollectionInput input;
  PELQUORA_RECORD(UpdateCollectionArgs)
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    v("input", self.input);
  }
};

// The id finds the collection, since its recorded folder is the very part that is out of date;
// newFolderPath is the folder to record in its place.
struct RelocateCollectionArgs {
  std::string id;
  std::string new_folder_path;
  PELQUORA_RECORD(RelocateCollectionArgs)
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    v("id", self.id);
    v("newFolderPath", self.new_folder_path);
  }
};

struct CollectionTabArgs {
  std::string id;
  // A plain string and not an enum as CropMode is, so a new tab in the page needs no change to
  // this record.
  std::string tab;
  PELQUORA_RECORD(CollectionTabArgs)
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    v("id", self.id);
    v("tab", self.tab);
  }
};

struct PhotoFlagArgs {
  std::vector<std::string> ids;
  // One value for the whole list: ids of two photos with flag -1 reject both. Photos that need
  // different flags take one call for each value.
  int32_t flag = 0;
  std::optional<DngMode> dng_mode;
  PELQUORA_RECORD(PhotoFlagArgs)
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    v("ids", self.ids);
    v("flag", self.flag);
    v("dngMode", self.dng_mode);
  }
};

struct PhotoRatingArgs {
  std::vector<std::string> ids;
  // Required, so 0 is a rating the caller asked for (no stars) and not the sign of a missing key.
  int32_t rating = 0;
  std::optional<DngMode> dng_mode;
  PELQUORA_RECORD(PhotoRatingArgs)
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    v("ids", self.ids);
    v("rating", self.rating);
    v("dngMode", self.dng_mode);
  }
};

struct UpdatePhotoEditsArgs {
  std::string id;
  EditSliders edits;
  // False stores the edits and leaves the XMP unsaved, so the photo's files lag behind the session
  // until a later call saves them.
  bool persist = false;
  std::optional<DngMode> dng_mode;
  // An undo or redo of a step: the edits the step left the photo with. The edits it changed go
  // to `edits` where the photo still holds them so; one another program changed since stays.
  // Every key of it is one of the edits': it names the step's side, not a photo's record.
  std::optional<EditSliders> replay_from;
  PELQUORA_RECORD(UpdatePhotoEditsArgs)
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    v("id", self.id);
    v("edits", self.edits);
    v("persist", self.persist);
    v("dngMode", self.dng_mode);
    // Only the reading of this key is replaced; its name and member are given as for the others.
    // edits above is read by EditSliders' own shape, so the stricter rule does not touch it.
    v(field("replayFrom", self.replay_from).read(read_replay_from));
  }
  // The edits of `replayFrom`, read as any edits are but for a key that is none of theirs, which
  // is refused.
  static json::JsonResult<std::optional<EditSliders>> read_replay_from(const json::Value& v) {
    // Null succeeds as an empty optional: the call is then no undo or redo, and the edits are
    // stored as a plain change.
    if (v.is_null()) return std::optional<EditSliders>();
    // A copy of the shape, so that the stricter rule ends with this call and other readers of
    // EditSliders keep their own.
    json::RecordShape shape = EditSliders::json_shape;
    shape.unknown_keys = json::UnknownKeys::kRefuse;
    EditSliders out{};
    // The absent values go in before the reading: a key the object leaves out keeps the value set
    // here, and a key it holds overwrites it. In the other order they would be laid over what had
    // just been read.
    json::apply_absent_values(out);
    // A failed read ends here with the reader's own error, so whatever it had put into `out` by
    // then does not reach the caller.
    if (auto read = json::read_fields(v, out, shape); !read) return std::unexpected(read.error());
    // Null and an object stay apart in the result: null came back above as a success holding an
    // empty optional, an object comes back here as a success holding a filled one.
    return std::optional<EditSliders>(std::move(out));
  }
};

struct ApplyEditsBatchArgs {
  std::vector<std::string> ids;
  EditSliders edits;
  // A gate over `groups`: with false the white balance stays out even when groups names it; with
  // true and no groups given, every group is copied, the white balance included.
  bool include_wb = false;
  std::optional<DngMode> dng_mode;
  // The groups of sliders copied (the white balance among them only with `include_wb`); every
  // group when none are given.
  std::optional<std::vector<SyncGroup>> groups;
  PELQUORA_RECORD(ApplyEditsBatchArgs)
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    v("ids", self.ids);
    v("edits", self.edits);
    v("includeWb", self.include_wb);
    v("dngMode", self.dng_mode);
    v("groups", self.groups);
  }
};

struct ResetPhotoEditsArgs {
  std::vector<std::string> ids;
  std::optional<DngMode> dng_mode;
  PELQUORA_RECORD(ResetPhotoEditsArgs)
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    v("ids", self.ids);
    v("dngMode", self.dng_mode);
  }
};

// One photo under photoId, where reset_photo_edits takes a list under ids. The reply follows suit:
// a single PhotoEntry and not a vector.
struct ResetPhotoCropArgs {
  std::string photo_id;
  std::optional<DngMode> dng_mode;
  PELQUORA_RECORD(ResetPhotoCropArgs)
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    v("photoId", self.photo_id);
    v("dngMode", self.dng_mode);
  }
};

struct SaveXmpSidecarsArgs {
  // The key is required, so "none given" in the command's summary is an empty list: {"photoIds":
  // []} writes the metadata of every photo. A caller whose selection has been filtered down to
  // nothing must therefore skip the call, or it saves them all.
  std::vector<std::string> photo_ids;
  std::optional<int32_t> mirror_picked_stars;
  std::optional<DngMode> dng_mode;
  PELQUORA_RECORD(SaveXmpSidecarsArgs)
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    v("photoIds", self.photo_ids);
    v("mirrorPickedStars", self.mirror_picked_stars);
    v("dngMode", self.dng_mode);
  }
};

// The argument of set_dng_metadata_mode and the reply of both DNG mode commands, so the record is
// read as well as written. The mode answered is the one in force, which the page should show
// instead of the one it sent.
struct DngModeArgs {
  DngMode mode = DngMode::kEmbed;
  PELQUORA_RECORD(DngModeArgs)
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    v("mode", self.mode);
  }
};

// ---- Gallery publishing ----
// The replies are the gallery client's own records (extensions/galleries).

struct PublishGalleryRequest {
  std::string title;
  std::string purpose;
  std::vector<std::string> photo_ids;
  // Absent or null: 3600; 0: the full size.
  std::optional<uint32_t> long_edge;
  // Absent: 90; the job holds it to 70..98.
  std::optional<uint8_t> quality;
  PELQUORA_RECORD(PublishGalleryRequest)
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    v("title", self.title);
    v("purpose", self.purpose);
    v("photoIds", self.photo_ids);
    // No value and 0 are different requests: without the key the long edge is 3600, with
    // {"longEdge": 0} the photo keeps its full size. Code that uses it must ask whether the
    // optional is filled before it looks at the number. export_jpegs has the same key with another
    // rule: there, no value is the full size too.
    v(field("longEdge", self.long_edge).defaulted());
    // The record passes the number on as sent and the job sets the bounds: 60 becomes 70, and 100
    // becomes 98.
    v(field("quality", self.quality).defaulted());
  }
};

// The page sends {"request": {"title": ...}}: the wrapper key is request here, where the
// collection commands use input.
struct PublishGalleryArgs {
  PublishGalleryRequest request;
  PELQUORA_RECORD(PublishGalleryArgs)
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    v("request", self.request);
  }
};

// ---- Export jobs and external editors ----

struct ExportJpegsArgs {
  // Required, with an empty list standing for every photo of the open folder.
  std::vector<std::string> photo_ids;
  std::string dest_dir;
  // Absent, null or 0: the full size.
  std::optional<uint32_t> long_edge;
  // As the page sends it; the export holds it to 50..100.
  uint8_t quality = 0;
  PELQUORA_RECORD(ExportJpegsArgs)
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    v("photoIds", self.photo_ids);
    v("destDir", self.dest_dir);
    v(field("longEdge", self.long_edge).defaulted());
    // Required, unlike the quality of a gallery, and with other bounds: 30 exports at 50 here,
    // where a gallery would raise it to 70.
    v("quality", self.quality);
  }
};

// Photos that fail do not turn the whole command into an error: the reply still comes, with failed
// at 2 and two texts in errors, for instance. The page has to look at failed to know whether the
// export was complete.
struct ExportJpegsReply {
  uint64_t exported = 0;
  uint64_t failed = 0;
  std::string dest_dir;
  // Why each failed photo failed, in the photos' order ("export {path}: {cause}").
  std::vector<std::string> errors;
  PELQUORA_RECORD(ExportJpegsReply)
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    v("exported", self.exported);
    v("failed", self.failed);
    v("destDir", self.dest_dir);
    v("errors", self.errors);
  }
};

// The user's settings and the editors found on the machine are separate members because only the
// first goes back: save_external_editor_config takes a config and has no key for detected.
struct ExternalEditorConfigReply {
  ExternalEditorConfig config;
  std::vector<ExternalEditorEntry> detected;
  PELQUORA_RECORD(ExternalEditorConfigReply)
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    v("config", self.config);
    v("detected", self.detected);
  }
};

// The reply to this command is the bare ExternalEditorConfig, neither wrapped in config as here
// nor joined by the detected editors.
struct SaveExternalEditorConfigArgs {
  ExternalEditorConfig config;
  PELQUORA_RECORD(SaveExternalEditorConfigArgs)
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    v("config", self.config);
  }
};

struct EditInExternalEditorArgs {
  std::vector<std::string> photo_ids;
  std::optional<std::string> editor_path;
  // Absent or null: adjusted.
  std::optional<ExternalEditMode> mode;
  PELQUORA_RECORD(EditInExternalEditorArgs)
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    v("photoIds", self.photo_ids);
    // When the page names no editor the choice falls to the job, and editorName in the reply tells
    // which one it was.
    v(field("editorPath", self.editor_path).defaulted());
    v(field("mode", self.mode).defaulted());
  }
};

// The copies made for the editor join the open folder as photos of their own, so the reply names
// them by id in newPhotoIds, and the page need not compare its old list with the new one to find
// them.
struct ExternalEditReply {
  std::vector<PhotoEntry> photos;
  std::vector<std::string> opened_paths;
  std::vector<std::string> new_photo_ids;
  std::string editor_name;
  PELQUORA_RECORD(ExternalEditReply)
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    v("photos", self.photos);
    v("openedPaths", self.opened_paths);
    v("newPhotoIds", self.new_photo_ids);
    v("editorName", self.editor_name);
  }
};

// ---- AI auto-adjust, cropping, profiles and training ----

struct NameArgs {
  // A profile yet to be created has no id, so create_profile goes by a name; commands on an
  // existing profile go by its id, which the page finds in the list of profiles answered.
  std::string name;
  PELQUORA_RECORD(NameArgs)
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    v("name", self.name);
  }
};

// Only photoIds must be sent; the other four keys may be absent, so {"photoIds": [...]} is a
// complete call.
struct RunAiAutoAdjustArgs {
  std::vector<std::string> photo_ids;
  std::optional<std::string> profile_id;
  std::optional<DngMode> dng_mode;
  // Absent or null: the vision assist on and no crop.
  std::optional<AutoAdjustOptions> options;
  std::optional<bool> record_folder_run;
  PELQUORA_RECORD(RunAiAutoAdjustArgs)
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    v("photoIds", self.photo_ids);
    v(field("profileId", self.profile_id).defaulted());
    v(field("dngMode", self.dng_mode).defaulted());
    v(field("options", self.options).defaulted());
    v(field("recordFolderRun", self.record_folder_run).defaulted());
  }
};

// What an auto-adjust run did; the save counts are the job's.
struct AdjustRunSummary {
  // A photo that cannot be analysed does not end the run: it raises skipped and gets an entry in
  // skippedPhotos, so skipped at 3 goes with three entries. The count and the list are separate
  // members, and code that skips a photo must keep both in step. Saving has its own counts, apart
  // from adjusted.
  std::string profile_name;
  uint64_t adjusted = 0;
  uint64_t skipped = 0;
  // The photos counted in `skipped`, in selection order, each with why it could not be analysed.
  std::vector<SkippedFile> skipped_photos;
  uint64_t saved_metadata = 0;
  uint64_t embedded_dng = 0;
  uint64_t sidecars = 0;
  uint64_t save_failed = 0;
  bool vision_assist_used = false;
  bool vlm_assist_used = false;
  uint64_t cropped_count = 0;
  uint64_t straightened_count = 0;
  PELQUORA_RECORD(AdjustRunSummary)
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    v("profileName", self.profile_name);
    v("adjusted", self.adjusted);
    v("skipped", self.skipped);
    v("skippedPhotos", self.skipped_photos);
    v("savedMetadata", self.saved_metadata);
    v("embeddedDng", self.embedded_dng);
    v("sidecars", self.sidecars);
    v("saveFailed", self.save_failed);
    v("visionAssistUsed", self.vision_assist_used);
    v("vlmAssistUsed", self.vlm_assist_used);
    v("croppedCount", self.cropped_count);
    v("straightenedCount", self.straightened_count);
  }
};

struct AutoAdjustReply {
  std::vector<PhotoEntry> photos;
  AdjustRunSummary summary;
  // Can be empty, so the page cannot count on a history after a run; the call's recordFolderRun
  // has its say in whether the run is recorded.
  std::optional<FolderRunHistory> folder_run_history;
  PELQUORA_RECORD(AutoAdjustReply)
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    v("photos", self.photos);
    v("summary", self.summary);
    v("folderRunHistory", self.folder_run_history);
  }
};

struct RunAiCropArgs {
  std::vector<std::string> photo_ids;
  // The key is required, since the mode is what this command is about. run_ai_auto_adjust takes
  // its crop choice inside options instead, where leaving it out means no crop.
  CropMode crop_mode = CropMode::kOff;
  std::optional<DngMode> dng_mode;
  PELQUORA_RECORD(RunAiCropArgs)
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    v("photoIds", self.photo_ids);
    v("cropMode", self.crop_mode);
    v(field("dngMode", self.dng_mode).defaulted());
  }
};

// Straightened and cropped photos are counted apart, as in AdjustRunSummary, but under other keys:
// straightened and cropped here, straightenedCount and croppedCount there. Page code that shows
// both replies has to map them.
struct AiCropReply {
  std::vector<PhotoEntry> photos;
  uint64_t straightened = 0;
  uint64_t cropped = 0;
  uint64_t saved_metadata = 0;
  uint64_t save_failed = 0;
  PELQUORA_RECORD(AiCropReply)
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    v("photos", self.photos);
    v("straightened", self.straightened);
    v("cropped", self.cropped);
    v("savedMetadata", self.saved_metadata);
    v("saveFailed", self.save_failed);
  }
};

struct TrainProfileArgs {
  std::string profile_id;
  std::string folder;
  // Absent, null or 0: every photo found.
  std::optional<uint64_t> max_samples;
  PELQUORA_RECORD(TrainProfileArgs)
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    v("profileId", self.profile_id);
    v("folder", self.folder);
    // 0 means no limit and not an empty training, so code that uses the number as a bound must
    // test for 0 first.
    v(field("maxSamples", self.max_samples).defaulted());
  }
};

// The same form as the trainings from a folder and from a catalog: a profile, a source and a
// limit. Only the source's key differs (folder, files, catalogPath). The three records share no
// base, so a change to the limit has to be made in each.
struct TrainProfileFromFilesArgs {
  std::string profile_id;
  std::vector<std::string> files;
  std::optional<uint64_t> max_samples;
  PELQUORA_RECORD(TrainProfileFromFilesArgs)
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    v("profileId", self.profile_id);
    v("files", self.files);
    v(field("maxSamples", self.max_samples).defaulted());
  }
};

struct TrainProfileFromLightroomArgs {
  std::string profile_id;
  std::string catalog_path;
  std::optional<uint64_t> max_samples;
  PELQUORA_RECORD(TrainProfileFromLightroomArgs)
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    v("profileId", self.profile_id);
    v("catalogPath", self.catalog_path);
    v(field("maxSamples", self.max_samples).defaulted());
  }
};

// Neither a source nor a limit: the photos are those of the open shoot, so the same call trains on
// other photos once another folder is open.
struct ProfileIdArgs {
  std::string profile_id;
  PELQUORA_RECORD(ProfileIdArgs)
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    v("profileId", self.profile_id);
  }
};

// ---- The commands ----

// One command: `Args` is read from the call's argument object, `Reply` is what it answers
// (Null for JSON null).
template <class A, class R, NeedsState N = NeedsState::kYes>
struct CommandSpec {
  using Args = A;
  using Reply = R;
  // A compile-time constant, so code generic over the commands can branch on it. Leaving N out
  // gives kYes: a command does without the state only when its declaration says so.
  static constexpr NeedsState kNeedsState = N;
};

// The last parameter is variadic because the preprocessor splits at commas: it gathers the
// argument record, the reply and, where given, the NeedsState into CommandSpec's template
// arguments, so "PathArgs, Null, NeedsState::kNo" arrives as three. Each use makes a struct
// without data members: the type itself stands for the command, and the closing semicolon comes
// from the use.
#define PELQUORA_COMMAND(Type, name, summary, ...)        \
  struct Type : CommandSpec<__VA_ARGS__> {                \
    static constexpr std::string_view kName = name;       \
    static constexpr std::string_view kSummary = summary; \
  }

namespace commands {

// Jobs, recent folders and start-up.
PELQUORA_COMMAND(CancelActiveJob, "cancel_active_job",
                 "Asks the running background job and folder scan to stop.", NoArgs, Null);
// Training has its own slot and cancel flag in JobState, apart from active_job and scan_cancel,
// and so its own command. The null reply means that the request was made, not that the training
// has ended.
PELQUORA_COMMAND(CancelTrainingJob, "cancel_training_job",
                 "Asks the running profile training to stop.", NoArgs, Null);
PELQUORA_COMMAND(RemoveRecentFolder, "remove_recent_folder",
                 "Removes a folder from the recent folders; answers the folders that remain.",
                 PathArgs, std::vector<std::string>);
// AppState::startup_notices_told records that a page has had them, so a later call gets an empty
// list. A page that drops this reply cannot ask for the notices again.
PELQUORA_COMMAND(GetStartupNotices, "get_startup_notices",
                 "What the application has to tell the user (usually nothing), each notice once.",
                 NoArgs, std::vector<std::string>);

// The photo library.
PELQUORA_COMMAND(OpenFolder, "open_folder", "Scans a shoot folder and makes it the session.",
                 PathArgs, SessionSnapshot);
// Goes by the collection's id where open_folder goes by a path; both answer a SessionSnapshot, so
// the page can take up either reply in the same way.
PELQUORA_COMMAND(OpenCollection, "open_collection", "Opens a collection's folder as the session.",
                 IdArgs, SessionSnapshot);
PELQUORA_COMMAND(CreateCollection, "create_collection",
                 "Creates a collection and opens its folder as the session.", CreateCollectionArgs,
                 SessionSnapshot);
// The serialised reply is kept in SessionReplyCache and shared while its Source compares equal. A
// value added to SessionSnapshot that can change without moving the session's revision or the
// library's change count needs a field in Source too, or callers keep getting the old one.
PELQUORA_COMMAND(GetSession, "get_session", "The open session.", NoArgs, SessionSnapshot);
PELQUORA_COMMAND(ListCollections, "list_collections", "Every collection of the library.", NoArgs,
                 std::vector<CollectionEntry>);
// A folder without a collection is an ordinary answer and not an error, hence the std::optional.
PELQUORA_COMMAND(FindCollectionByFolder, "find_collection_by_folder",
                 "The collection over a folder, or null.", PathArgs,
                 std::optional<CollectionEntry>);
PELQUORA_COMMAND(UpdateCollection, "update_collection", "Changes the given fields of a collection.",
                 UpdateCollectionArgs, CollectionEntry);
// Answers the collection alone and no session, so a page that wants the photos at their new place
// has to open the collection.
PELQUORA_COMMAND(RelocateCollection, "relocate_collection",
                 "Points a collection at the folder its photos moved to.", RelocateCollectionArgs,
                 CollectionEntry);
PELQUORA_COMMAND(DeleteCollection, "delete_collection", "Deletes a collection (not its photos).",
                 IdArgs, Null);
PELQUORA_COMMAND(SetCollectionLastTab, "set_collection_last_tab",
                 "Remembers the tab a collection was last shown on.", CollectionTabArgs, Null);
// Takes create_collection's arguments but answers only the CollectionEntry: the folder is already
// the session, so there is no newly opened one to hand over.
PELQUORA_COMMAND(SaveCurrentFolderAsCollection, "save_current_folder_as_collection",
                 "Makes the open shoot folder a collection.", CreateCollectionArgs,
                 CollectionEntry);

// Photo metadata: each changes the session at once, writes the photos' XMP and answers the
// changed photos as the session holds them afterwards.
PELQUORA_COMMAND(SetPhotoFlag, "set_photo_flag",
                 "Picks (1), rejects (-1) or clears (0) photos and saves their XMP.", PhotoFlagArgs,
                 std::vector<PhotoEntry>);
PELQUORA_COMMAND(SetPhotoRating, "set_photo_rating",
                 "Gives photos a star rating (0 to 5) and saves their XMP.", PhotoRatingArgs,
                 std::vector<PhotoEntry>);
// Answers PhotoEditsReply and not a plain PhotoEntry, because an undo may be carried out in part.
// Say a step took a slider from 0 to 10 and another program then set it to 25: the undo sends 0 in
// edits and 10 in replayFrom, the photo holds neither 10 nor the step's look, and the 25 stays.
PELQUORA_COMMAND(UpdatePhotoEdits, "update_photo_edits",
                 "Stores a photo's slider edits; with persist, also saves its XMP. An undo or "
                 "redo (replayFrom) keeps what another program changed since its step, and "
                 "answers why in notRestored.",
                 UpdatePhotoEditsArgs, PhotoEditsReply);
PELQUORA_COMMAND(
    ApplyEditsBatch, "apply_edits_batch",
    "Copies slider edits onto photos (white balance when asked; only the groups given, "
    "when given) and saves their XMP.",
    ApplyEditsBatchArgs, std::vector<PhotoEntry>);
PELQUORA_COMMAND(ResetPhotoEdits, "reset_photo_edits",
                 "Returns photos to neutral edits without a crop and saves their XMP.",
                 ResetPhotoEditsArgs, std::vector<PhotoEntry>);
PELQUORA_COMMAND(ResetPhotoCrop, "reset_photo_crop",
                 "Removes a photo's crop and straightening and saves its XMP.", ResetPhotoCropArgs,
                 PhotoEntry);
PELQUORA_COMMAND(SaveXmpSidecars, "save_xmp_sidecars",
                 "Background job: writes the Lightroom metadata of photos (all when none given).",
                 SaveXmpSidecarsArgs, XmpSaveSummary);
PELQUORA_COMMAND(GetDngMetadataMode, "get_dng_metadata_mode",
                 "Where DNG photos' metadata goes (in the file, or a sidecar): one setting of the "
                 "application, used when a command names no mode.",
                 NoArgs, DngModeArgs);
PELQUORA_COMMAND(SetDngMetadataMode, "set_dng_metadata_mode",
                 "Keeps where DNG photos' metadata goes; answers the setting now in force.",
                 DngModeArgs, DngModeArgs);
// The one command declared with kNo: it works from the path alone. If it ever has to consult the
// session or the library, the kNo must go.
PELQUORA_COMMAND(RevealFolder, "reveal_folder", "Shows a folder in the desktop's file manager.",
                 PathArgs, Null, NeedsState::kNo);

// Gallery publishing.
PELQUORA_COMMAND(PelquoraStartSignIn, "pelquora_start_sign_in",
                 "Starts a device sign-in with the gallery service; answers the code to approve.",
                 NoArgs, galleries::SignInStartReply);
// Each call asks one time, so the page repeats it while the sign-in is pending. The call needs no
// arguments because the pending sign-in is kept in AppState::gallery_sign_in, which
// pelquora_start_sign_in has to have begun.
PELQUORA_COMMAND(PelquoraPollSignIn, "pelquora_poll_sign_in",
                 "Asks the gallery service once whether the pending sign-in was approved.", NoArgs,
                 galleries::SignInPollReply);
// A stored token is not enough to count as signed in: the answer depends on whether the service
// still knows it.
PELQUORA_COMMAND(PelquoraStatus, "pelquora_status",
                 "Whether the gallery service knows the stored sign-in, with the account's texts.",
                 NoArgs, galleries::GalleryStatus);
PELQUORA_COMMAND(PelquoraSignOut, "pelquora_sign_out",
                 "Ends the sign-in with the gallery service and removes the stored token.", NoArgs,
                 Null);
PELQUORA_COMMAND(PelquoraPublishGallery, "pelquora_publish_gallery",
                 "Background job: develops photos into JPEGs and publishes them as a new gallery.",
                 PublishGalleryArgs, galleries::PublishGalleryResult);

// The AI cull.
PELQUORA_COMMAND(RunAiCull, "run_ai_cull",
                 "Background job: culls the shoot's photos (all when none given) into verdicts, "
                 "groups bursts and, when asked, writes picks, rejects or stars.",
                 RunAiCullArgs, CullRunReply);
// Works from verdicts that a cull has already given, so the marks can be changed, from picks to
// stars for example, without culling again. run_ai_cull can also write them within its own run.
PELQUORA_COMMAND(ApplyCullFlags, "apply_cull_flags",
                 "Turns the photos' cull verdicts into picks, rejects or stars and saves them.",
                 ApplyCullFlagsArgs, std::vector<PhotoEntry>);

// Export jobs and external editors.
PELQUORA_COMMAND(
    ExportJpegs, "export_jpegs",
    "Background job: exports photos of the open folder (all when none given) as JPEGs.",
    ExportJpegsArgs, ExportJpegsReply);
PELQUORA_COMMAND(GetExternalEditorConfig, "get_external_editor_config",
                 "The configured external editors and colour space, with the editors installed.",
                 NoArgs, ExternalEditorConfigReply);
PELQUORA_COMMAND(SaveExternalEditorConfig, "save_external_editor_config",
                 "Stores the external-editor configuration; answers it as stored.",
                 SaveExternalEditorConfigArgs, ExternalEditorConfig);
PELQUORA_COMMAND(EditInExternalEditor, "edit_in_external_editor",
                 "Background job: hands photos to a configured or detected external editor as "
                 "copies that join the open folder, and watches them for saves.",
                 EditInExternalEditorArgs, ExternalEditReply);

// The local vision model.
PELQUORA_COMMAND(GetVisionCapabilities, "get_vision_capabilities",
                 "The platform and the local vision model's status.", NoArgs, VisionCapabilities);
PELQUORA_COMMAND(DownloadLocalVlm, "download_local_vlm",
                 "Downloads and installs the configured local vision model; answers its status.",
                 NoArgs, LocalVlmStatus);
// Only asks, so the status answered need not be that of a download already ended.
PELQUORA_COMMAND(CancelLocalVlmDownload, "cancel_local_vlm_download",
                 "Asks a running download of the local vision model to stop.", NoArgs,
                 LocalVlmStatus);
PELQUORA_COMMAND(DeleteLocalVlm, "delete_local_vlm",
                 "Stops the local model server and removes the local vision model's files.", NoArgs,
                 LocalVlmStatus);

// AI auto-adjust, cropping, profiles and training.
PELQUORA_COMMAND(ListProfiles, "list_profiles", "Every AI editing profile, the active one marked.",
                 NoArgs, std::vector<ProfileSummary>);
// Making one profile active takes the mark from another, so two entries can change at once. The
// whole list is answered, as create_profile and import_profile do, and the page can replace its
// copy.
PELQUORA_COMMAND(SetActiveProfile, "set_active_profile",
                 "Makes a profile the active one; answers the profiles.", IdArgs,
                 std::vector<ProfileSummary>);
PELQUORA_COMMAND(CreateProfile, "create_profile",
                 "Creates an untrained personal profile and makes it active; answers the profiles.",
                 NameArgs, std::vector<ProfileSummary>);
PELQUORA_COMMAND(DeleteProfile, "delete_profile",
                 "Deletes a personal profile with its sample bank; answers the profiles.", IdArgs,
                 std::vector<ProfileSummary>);
PELQUORA_COMMAND(ImportProfile, "import_profile",
                 "Copies a profile document (with its bank and model) into the store and makes it "
                 "active; answers the profiles.",
                 PathArgs, std::vector<ProfileSummary>);
PELQUORA_COMMAND(RunAiAutoAdjust, "run_ai_auto_adjust",
                 "Background job: predicts the sliders of the shoot's photos with a profile and "
                 "saves them to their metadata.",
                 RunAiAutoAdjustArgs, AutoAdjustReply);
PELQUORA_COMMAND(RunAiCrop, "run_ai_crop",
                 "Background job: straightens or crops the shoot's photos on the rule of thirds "
                 "and saves them to their metadata.",
                 RunAiCropArgs, AiCropReply);
PELQUORA_COMMAND(TrainProfile, "train_profile",
                 "Trains a personal profile from the edited photos of a folder.", TrainProfileArgs,
                 TrainingResult);
PELQUORA_COMMAND(TrainProfileFromFiles, "train_profile_from_files",
                 "Trains a personal profile from chosen edited photos.", TrainProfileFromFilesArgs,
                 TrainingResult);
PELQUORA_COMMAND(TrainProfileFromLightroom, "train_profile_from_lightroom",
                 "Trains a personal profile from the edits of a Lightroom Classic catalog, read "
                 "without writing.",
                 TrainProfileFromLightroomArgs, TrainingResult);
PELQUORA_COMMAND(TrainProfileFromCurrentShoot, "train_profile_from_current_shoot",
                 "Trains a personal profile from the edited photos of the open shoot.",
                 ProfileIdArgs, TrainingResult);

}  // namespace commands

#undef PELQUORA_COMMAND

// Every command, in the order of the documentation.
using CommandTable = std::tuple<
    commands::CancelActiveJob, commands::CancelTrainingJob, commands::RemoveRecentFolder,
    commands::GetStartupNotices, commands::OpenFolder, commands::OpenCollection,
    commands::CreateCollection, commands::GetSession, commands::ListCollections,
    commands::FindCollectionByFolder, commands::UpdateCollection, commands::RelocateCollection,
    commands::DeleteCollection, commands::SetCollectionLastTab,
    commands::SaveCurrentFolderAsCollection, commands::RevealFolder, commands::SetPhotoFlag,
    commands::SetPhotoRating, commands::UpdatePhotoEdits, commands::ApplyEditsBatch,
    commands::ResetPhotoEdits, commands::ResetPhotoCrop, commands::SaveXmpSidecars,
    commands::PelquoraStartSignIn, commands::PelquoraPollSignIn, commands::PelquoraStatus,
    commands::PelquoraSignOut, commands::PelquoraPublishGallery, commands::RunAiCull,
    commands::ApplyCullFlags, commands::GetVisionCapabilities, commands::DownloadLocalVlm,
    commands::CancelLocalVlmDownload, commands::DeleteLocalVlm, commands::ExportJpegs,
    commands::GetExternalEditorConfig, commands::SaveExternalEditorConfig,
    commands::EditInExternalEditor, commands::GetDngMetadataMode, commands::SetDngMetadataMode,
    commands::ListProfiles, commands::SetActiveProfile, commands::CreateProfile,
    commands::DeleteProfile, commands::ImportProfile, commands::RunAiAutoAdjust,
    commands::RunAiCrop, commands::TrainProfile, commands::TrainProfileFromFiles,
    commands::TrainProfileFromLightroom, commands::TrainProfileFromCurrentShoot>;

// Calls f(Spec{}) for every command of the table, in order.
template <class F>
void for_each_command(F&& f) {
  // std::apply spreads a default-made tuple of the specs into the pack, and the fold over the
  // comma calls f from left to right, which keeps the table's order. f is called as an lvalue, not
  // forwarded, since it is used again for the next spec. Each spec has its own type, so f must be
  // generic and take Args, Reply and kName from that type. A command declared above but missing
  // from CommandTable is not visited, so a new one needs both entries.
  std::apply([&](auto... spec) { (f(spec), ...); }, CommandTable{});
}

}  // namespace pelquora::app
