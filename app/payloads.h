// The JSON records of the IPC commands: photos, collections, the session, edit sliders, cull
// verdicts (the cull engine's own records) and options, AI, editor and vision records, with their
// readers and writers.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/record_codec.h"
#include "trevanoke/cull/cull_types.h"

namespace pelquora::app {

// ---- Edit sliders and metadata options ----

struct EditSliders {
  float exposure = 0;
  float contrast = 0;
  float highlights = 0;
  float shadows = 0;
  float whites = 0;
  float blacks = 0;
  float temperature = 0;
  float as_shot_temperature = 0;
  float tint = 0;
  float as_shot_tint = 0;
  float vibrance = 0;
  float saturation = 0;
  float texture = 0;
  float clarity = 0;
  float dehaze = 0;
  std::vector<float> hsl = std::vector<float>(24, 0.0f);
  bool has_crop = false;
  float crop_left = 0;
  float crop_top = 0;
  float crop_right = 1.0f;
  float crop_bottom = 1.0f;
  float straighten = 0;
  bool crop_touched = false;

  PELQUORA_RECORD(EditSliders)
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    v("exposure", self.exposure);
    v("contrast", self.contrast);
    v("highlights", self.highlights);
    v("shadows", self.shadows);
    v("whites", self.whites);
    v("blacks", self.blacks);
    v("temperature", self.temperature);
    v("asShotTemperature", self.as_shot_temperature);
    v("tint", self.tint);
    v("asShotTint", self.as_shot_tint);
    v("vibrance", self.vibrance);
    v("saturation", self.saturation);
    v(field("texture", self.texture).defaulted());
    v(field("clarity", self.clarity).defaulted());
    v(field("dehaze", self.dehaze).defaulted());
    v(field("hsl", self.hsl).defaulted());
    v(field("hasCrop", self.has_crop).defaulted());
    v(field("cropLeft", self.crop_left).defaulted());
    v(field("cropTop", self.crop_top).defaulted());
    v(field("cropRight", self.crop_right).defaulted());
    v(field("cropBottom", self.crop_bottom).defaulted());
    v(field("straighten", self.straighten).defaulted());
    v(field("cropTouched", self.crop_touched).defaulted());
  }
  friend bool operator==(const EditSliders&, const EditSliders&) = default;
};

enum class DngMode { kEmbed, kSidecar };

// The groups of sliders a Sync Batch copies: Light (exposure to blacks), White Balance
// (temperature and tint), Presence (vibrance and saturation), Texture, Clarity & Dehaze, and the
// Color Mixer.
enum class SyncGroup { kLight, kWhiteBalance, kPresence, kDetail, kColorMixer };

// ---- Cull records ----

// A photo's verdict is the cull engine's own record (trevanoke/cull/cull_types.h), which carries
// its JSON form.
using trevanoke::cull::CullResult;
using trevanoke::cull::CullStatus;
using trevanoke::cull::FaceReport;

struct CullSummary {
  uint64_t analyzed = 0;
  uint64_t keep = 0;
  uint64_t romantic_kept = 0;
  uint64_t blurry = 0;
  uint64_t closed_eyes = 0;
  uint64_t low_quality = 0;
  uint64_t duplicates = 0;
  uint64_t review = 0;
  bool face_detector_active = false;
  // Why the face and eye checks were off (the face model or the runtime that is missing).
  std::optional<std::string> face_detector_note;
  bool local_vlm_active = false;
  std::string engine_used;
  uint64_t vlm_reviewed = 0;
  uint64_t vlm_rescued_eyes = 0;
  std::optional<float> vlm_avg_score;
  // Why the vision review stopped before its end (the model server failed); its verdicts so far
  // and the built-in ones stand.
  std::optional<std::string> vlm_error;

  PELQUORA_RECORD(CullSummary)
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    v("analyzed", self.analyzed);
    v("keep", self.keep);
    v("romanticKept", self.romantic_kept);
    v("blurry", self.blurry);
    v("closedEyes", self.closed_eyes);
    v("lowQuality", self.low_quality);
    v("duplicates", self.duplicates);
    v("review", self.review);
    v("faceDetectorActive", self.face_detector_active);
    v("localVlmActive", self.local_vlm_active);
    v("engineUsed", self.engine_used);
    v(field("vlmReviewed", self.vlm_reviewed).defaulted());
    v(field("vlmRescuedEyes", self.vlm_rescued_eyes).defaulted());
    v(field("vlmAvgScore", self.vlm_avg_score).defaulted());
    v(field("vlmError", self.vlm_error).defaulted());
    v(field("faceDetectorNote", self.face_detector_note).defaulted());
  }
  friend bool operator==(const CullSummary&, const CullSummary&) = default;
};

enum class CullEngineMode { kBasic, kLocalVisionModel };
enum class CullMarkMode { kFlag, kStar };

struct CullOptions {
  CullEngineMode engine_mode = CullEngineMode::kBasic;
  float quality_threshold = 0.36f;
  bool allow_romantic_closed_eyes = true;
  float blur_threshold = 0.26f;
  float eyes_closed_threshold = 0.314f;
  bool group_duplicates = true;
  float duplicate_sensitivity = 0.5f;
  bool auto_apply_flags = false;
  CullMarkMode mark_mode = CullMarkMode::kFlag;
  int32_t selection_stars = 5;

  PELQUORA_RECORD(CullOptions)
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    v(field("engineMode", self.engine_mode).defaulted());
    v(field("qualityThreshold", self.quality_threshold).defaulted());
    v(field("allowRomanticClosedEyes", self.allow_romantic_closed_eyes).defaulted());
    v(field("blurThreshold", self.blur_threshold).defaulted());
    v(field("eyesClosedThreshold", self.eyes_closed_threshold).defaulted());
    v(field("groupDuplicates", self.group_duplicates).defaulted());
    v(field("duplicateSensitivity", self.duplicate_sensitivity).defaulted());
    v(field("autoApplyFlags", self.auto_apply_flags).defaulted());
    v(field("markMode", self.mark_mode).defaulted());
    v(field("selectionStars", self.selection_stars).defaulted());
  }
  friend bool operator==(const CullOptions&, const CullOptions&) = default;
};

// ---- Photos, collections and the session ----

// What a photo's EXIF says of its capture: the time, the camera and lens, the exposure. The
// engine reads them (`PhotoFacts`), the library keeps them with its cached rows (`CachedPhoto`)
// and the page shows them (`PhotoEntry`, where they stand among the photo's own fields).
struct CaptureFacts {
  std::optional<int64_t> captured_unix;
  std::string camera;
  std::string lens;
  std::optional<float> iso;
  std::optional<float> aperture;
  std::optional<std::string> shutter;

  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    v("capturedUnix", self.captured_unix);
    v("camera", self.camera);
    v("lens", self.lens);
    v("iso", self.iso);
    v("aperture", self.aperture);
    v("shutter", self.shutter);
  }
  friend bool operator==(const CaptureFacts&, const CaptureFacts&) = default;
};

// What a photo's files hold of the marks a collection counts.
struct FileMarks {
  int32_t flag = 0;
  bool edited = false;
};

// A file that holds a photo's XMP as the application last read or wrote it: whether it was
// there, its length, its modification time to the nanosecond and the SHA-256 of its XMP bytes
// (the sidecar's bytes, or a DNG's stored packet). A file another program wrote since differs in
// one of these.
struct XmpFileStamp {
  bool present = false;
  uint64_t size = 0;
  int64_t mtime_ns = 0;
  std::array<uint8_t, 32> digest{};
  // Whether `digest` was taken: not for a file above the read cap or one that cannot be read.
  bool digested = false;
  friend bool operator==(const XmpFileStamp&, const XmpFileStamp&) = default;
};

// The stamps of the two files a photo's XMP is read from and written to: its sidecar and, for a
// DNG, the DNG itself.
struct XmpStamps {
  XmpFileStamp sidecar;
  XmpFileStamp dng;
  friend bool operator==(const XmpStamps&, const XmpStamps&) = default;
};

// A photo's marks and develop settings as its files are read or written with them.
struct XmpValues {
  int32_t flag = 0;
  int32_t rating = 0;
  std::string label;
  EditSliders edits;
  bool edited = false;
  friend bool operator==(const XmpValues&, const XmpValues&) = default;
};

struct PhotoEntry {
  std::string id;
  // The file name as text: the name itself when it is valid UTF-8, else "photo".
  std::string filename;
  // The file's full path as the file system's own bytes: every file access, cache key and
  // database row uses these. Only the JSON form shows them as text (invalid sequences as
  // U+FFFD); a page that needs the file again names it by `id`.
  std::string path;
  bool is_raw = false;
  uint32_t width = 0;
  uint32_t height = 0;
  CaptureFacts capture;
  int32_t flag = 0;
  int32_t rating = 0;
  std::string label;
  EditSliders edits;
  // What the raw photo's starting develop settings say of themselves, such as the white balance
  // they start from when the file records none ("White balance: Auto (the file records no
  // as-shot white balance)"); null when they say nothing.
  std::optional<std::string> start_note;
  bool edited = false;
  bool xmp_synced = false;
  // Why the photo's XMP could not be read; writes to it are refused with this reason.
  std::optional<std::string> xmp_error;
  // Why the last write of the photo's change failed (a folder that cannot be written, an XMP
  // that cannot be read): the change stays in the session, unsaved, until a write succeeds.
  std::optional<std::string> save_error;
  // While `save_error` is set, what the photo's files still hold: what the folder shows when
  // it is opened again. Not sent to the page.
  std::optional<FileMarks> file_marks;
  // The photo's XMP files as the session last read or wrote them; a write over files that
  // differ takes up what they hold first. None for a photo not read from its files. Not sent to
  // the page.
  std::optional<XmpStamps> xmp_stamps;
  // The session's values when it last read or wrote the files of `xmp_stamps`: where the session
  // differs from them, it holds a change its files never had (a drag not yet saved, a failed
  // write), which a take-up of another program's values keeps. Not sent to the page.
  std::optional<XmpValues> xmp_values;
  // While edits sent without being saved (a slider's drag) wait for their save, the edits from
  // before the first of them: what the save changes. Not sent to the page.
  std::optional<EditSliders> unsaved_edits_from;
  std::optional<CullResult> cull;
  uint64_t rev = 0;

  PELQUORA_RECORD(PhotoEntry)
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    v("id", self.id);
    v("filename", self.filename);
    v(field("path", self.path).write(write_bytes_as_text));
    v("isRaw", self.is_raw);
    v("width", self.width);
    v("height", self.height);
    CaptureFacts::visit_fields_of(self.capture, v);
    v("flag", self.flag);
    v("rating", self.rating);
    v("label", self.label);
    v("edits", self.edits);
    v("startNote", self.start_note);
    v("edited", self.edited);
    v("xmpSynced", self.xmp_synced);
    v("xmpError", self.xmp_error);
    v("saveError", self.save_error);
    v("cull", self.cull);
    v("rev", self.rev);
  }
};

// The reply of update_photo_edits: the photo as the session holds it afterwards and, after an
// undo or redo that kept settings another program changed since its step (the rest of the step
// went back), the notice that names the photo and why; null otherwise.
struct PhotoEditsReply {
  PhotoEntry photo;
  std::optional<std::string> not_restored;

  PhotoEditsReply() = default;
  PhotoEditsReply(PhotoEntry p) : photo(std::move(p)) {}  // NOLINT: a photo all restored
  PhotoEditsReply(PhotoEntry p, std::string notice)
      : photo(std::move(p)), not_restored(std::move(notice)) {}

  PELQUORA_RECORD(PhotoEditsReply)
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    PhotoEntry::visit_fields_of(self.photo, v);
    v("notRestored", self.not_restored);
  }
};

// The session's marks and develop settings of a photo, as its files hold them once written.
inline XmpValues xmp_values_of(const PhotoEntry& p) {
  return XmpValues{p.flag, p.rating, p.label, p.edits, p.edited};
}

// The reply of save_xmp_sidecars: the four counts and every photo of the session.
struct XmpSaveSummary {
  uint64_t saved = 0;
  uint64_t embedded_dng = 0;
  uint64_t sidecars = 0;
  uint64_t failed = 0;
  std::vector<PhotoEntry> photos;

  PELQUORA_RECORD(XmpSaveSummary)
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    v("saved", self.saved);
    v("embeddedDng", self.embedded_dng);
    v("sidecars", self.sidecars);
    v("failed", self.failed);
    v("photos", self.photos);
  }
};

struct CollectionEntry {
  std::string id;
  std::string name;
  std::string folder_path;
  std::string shoot_date;
  std::string notes;
  std::vector<std::string> tags;
  std::optional<std::string> profile_id;
  std::string status;
  std::string last_tab;
  bool archived = false;
  uint64_t photo_count = 0;
  uint64_t picked_count = 0;
  uint64_t edited_count = 0;
  bool has_cover = false;
  uint64_t cover_rev = 0;
  std::optional<std::string> gallery_url;
  std::optional<std::string> gallery_title;
  int64_t created_at = 0;
  int64_t updated_at = 0;
  int64_t last_opened_at = 0;
  bool folder_online = false;

  PELQUORA_RECORD(CollectionEntry)
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    v("id", self.id);
    v("name", self.name);
    v("folderPath", self.folder_path);
    v("shootDate", self.shoot_date);
    v("notes", self.notes);
    v("tags", self.tags);
    v("profileId", self.profile_id);
    v("status", self.status);
    v("lastTab", self.last_tab);
    v("archived", self.archived);
    v("photoCount", self.photo_count);
    v("pickedCount", self.picked_count);
    v("editedCount", self.edited_count);
    v("hasCover", self.has_cover);
    v("coverRev", self.cover_rev);
    v("galleryUrl", self.gallery_url);
    v("galleryTitle", self.gallery_title);
    v("createdAt", self.created_at);
    v("updatedAt", self.updated_at);
    v("lastOpenedAt", self.last_opened_at);
    v("folderOnline", self.folder_online);
  }
};

struct FolderRunHistory {
  std::optional<int64_t> last_cull_at;
  std::optional<std::string> last_cull_engine;
  std::optional<uint64_t> last_cull_analyzed;
  std::optional<uint64_t> last_cull_keepers;
  std::optional<int64_t> last_edit_at;
  std::optional<std::string> last_edit_profile;
  std::optional<uint64_t> last_edit_count;

  PELQUORA_RECORD(FolderRunHistory)
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    v("lastCullAt", self.last_cull_at);
    v("lastCullEngine", self.last_cull_engine);
    v("lastCullAnalyzed", self.last_cull_analyzed);
    v("lastCullKeepers", self.last_cull_keepers);
    v("lastEditAt", self.last_edit_at);
    v("lastEditProfile", self.last_edit_profile);
    v("lastEditCount", self.last_edit_count);
  }
};

// A file left out, and why: of a scanned folder's photos, or of an auto-adjust batch's analysis.
struct SkippedFile {
  std::string name;
  std::string reason;

  PELQUORA_RECORD(SkippedFile)
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    v("name", self.name);
    v("reason", self.reason);
  }
};

struct SessionSnapshot {
  std::optional<std::string> folder;
  std::vector<PhotoEntry> photos;
  std::vector<std::string> recent_folders;
  std::optional<CollectionEntry> collection;
  std::optional<CullSummary> last_cull_summary;
  std::optional<FolderRunHistory> folder_run_history;
  // The files a folder scan left out (at most kMaxSkippedFiles; sidecars and hidden files are
  // not named); empty in other replies.
  std::vector<SkippedFile> skipped_files;

  PELQUORA_RECORD(SessionSnapshot)
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    v("folder", self.folder);
    v("photos", self.photos);
    v("recentFolders", self.recent_folders);
    v("collection", self.collection);
    v("lastCullSummary", self.last_cull_summary);
    v("folderRunHistory", self.folder_run_history);
    v("skippedFiles", self.skipped_files);
  }
};

struct CreateCollectionInput {
  std::string name;
  std::string folder_path;
  std::string shoot_date;
  std::string notes;
  std::vector<std::string> tags;
  std::optional<std::string> profile_id;
  std::optional<std::string> last_tab;

  PELQUORA_RECORD(CreateCollectionInput)
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    v("name", self.name);
    v("folderPath", self.folder_path);
    v(field("shootDate", self.shoot_date).defaulted());
    v(field("notes", self.notes).defaulted());
    v(field("tags", self.tags).defaulted());
    v(field("profileId", self.profile_id).defaulted());
    v(field("lastTab", self.last_tab).defaulted());
  }
};

// `profileId` has three states: absent (keep), null (clear), text (set).
struct ProfileIdChange {
  enum class Kind { kKeep, kClear, kSet } kind = Kind::kKeep;
  std::string value;
};

struct UpdateCollectionInput {
  std::string id;
  std::optional<std::string> name;
  std::optional<std::string> shoot_date;
  std::optional<std::string> notes;
  std::optional<std::vector<std::string>> tags;
  ProfileIdChange profile_id;
  std::optional<bool> archived;

  PELQUORA_RECORD(UpdateCollectionInput)
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    v("id", self.id);
    v(field("name", self.name).defaulted());
    v(field("shootDate", self.shoot_date).defaulted());
    v(field("notes", self.notes).defaulted());
    v(field("tags", self.tags).defaulted());
    v(field("profileId", self.profile_id).defaulted());
    v(field("archived", self.archived).defaulted());
  }
};

// ---- AI, editor and vision records ----

enum class CropMode { kOff, kBasicStraighten, kRuleOfThirds };
enum class ExternalEditMode { kAdjusted, kCopy, kOriginal };

struct AutoAdjustOptions {
  bool vision_assist = true;
  CropMode crop_mode = CropMode::kOff;

  PELQUORA_RECORD(AutoAdjustOptions)
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    v(field("visionAssist", self.vision_assist).defaulted());
    v(field("cropMode", self.crop_mode).defaulted());
  }
  friend bool operator==(const AutoAdjustOptions&, const AutoAdjustOptions&) = default;
};

struct ExternalEditorEntry {
  std::string path;
  std::string name;

  PELQUORA_RECORD(ExternalEditorEntry)
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    v("path", self.path);
    v("name", self.name);
  }
  friend bool operator==(const ExternalEditorEntry&, const ExternalEditorEntry&) = default;
};

struct ExternalEditorConfig {
  std::vector<ExternalEditorEntry> editors;
  std::string color_space = "prophoto";

  PELQUORA_RECORD(ExternalEditorConfig)
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    v("editors", self.editors);
    v(field("colorSpace", self.color_space).defaulted());
  }
  friend bool operator==(const ExternalEditorConfig&, const ExternalEditorConfig&) = default;
};

// The stored colour space of a saved configuration: "srgb", "adobeRgb" or "prophoto".
std::string normalize_editor_color_space(std::string_view text);

struct ProfileSummary {
  std::string id;
  std::string name;
  std::string author;
  std::string notes;
  bool is_starter = false;
  bool is_active = false;
  bool is_trained = false;
  uint64_t sample_count = 0;
  std::string stage_label;
  std::optional<float> exposure_mae;
  uint64_t updated_unix = 0;

  PELQUORA_RECORD(ProfileSummary)
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    v("id", self.id);
    v("name", self.name);
    v("author", self.author);
    v("notes", self.notes);
    v("isStarter", self.is_starter);
    v("isActive", self.is_active);
    v("isTrained", self.is_trained);
    v("sampleCount", self.sample_count);
    v("stageLabel", self.stage_label);
    v("exposureMae", self.exposure_mae);
    v("updatedUnix", self.updated_unix);
  }
};

struct TrainingResult {
  std::string profile_id;
  std::string profile_name;
  uint64_t added = 0;
  uint64_t updated = 0;
  uint64_t total_samples = 0;
  uint64_t skipped = 0;
  std::string stage_label;
  bool canceled_early = false;
  uint64_t reused_saved = 0;
  uint64_t smart_previews_used = 0;

  PELQUORA_RECORD(TrainingResult)
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    v("profileId", self.profile_id);
    v("profileName", self.profile_name);
    v("added", self.added);
    v("updated", self.updated);
    v("totalSamples", self.total_samples);
    v("skipped", self.skipped);
    v("stageLabel", self.stage_label);
    v("canceledEarly", self.canceled_early);
    v("reusedSaved", self.reused_saved);
    v("smartPreviewsUsed", self.smart_previews_used);
  }
};

struct LocalVlmStatus {
  bool supported_on_platform = false;
  bool installed = false;
  bool downloading = false;
  bool server_running = false;
  std::string model_name;
  uint64_t total_bytes = 0;
  uint64_t downloaded_bytes = 0;
  uint64_t disk_usage_bytes = 0;
  std::string install_dir;

  PELQUORA_RECORD(LocalVlmStatus)
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    v("supportedOnPlatform", self.supported_on_platform);
    v("installed", self.installed);
    v("downloading", self.downloading);
    v("serverRunning", self.server_running);
    v("modelName", self.model_name);
    v("totalBytes", self.total_bytes);
    v("downloadedBytes", self.downloaded_bytes);
    v("diskUsageBytes", self.disk_usage_bytes);
    v("installDir", self.install_dir);
  }
};

// The reply of get_vision_capabilities: the platform and the local vision model's status.
struct VisionCapabilities {
  std::string platform;
  LocalVlmStatus vlm;

  PELQUORA_RECORD(VisionCapabilities)
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    v("platform", self.platform);
    v("vlm", self.vlm);
  }
};

// The reply of run_ai_cull: the session's photos after the run, its totals, the metadata
// writes and the folder's run history. `notes` tells what the run could not do without failing
// (a vision review cut short, a library store that failed, marks that could not be written).
struct CullRunReply {
  std::vector<PhotoEntry> photos;
  CullSummary summary;
  uint64_t saved_metadata = 0;
  uint64_t save_failed = 0;
  std::optional<FolderRunHistory> folder_run_history;
  std::vector<std::string> notes;

  PELQUORA_RECORD(CullRunReply)
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    v("photos", self.photos);
    v("summary", self.summary);
    v("savedMetadata", self.saved_metadata);
    v("saveFailed", self.save_failed);
    v("folderRunHistory", self.folder_run_history);
    v(field("notes", self.notes).defaulted());
  }
};

// Adds one photo of the given final status to the summary's counters.
inline void count_cull_status(CullSummary& s, CullStatus status) {
  ++s.analyzed;
  switch (status) {
    case CullStatus::kKeep:
      ++s.keep;
      break;
    case CullStatus::kRomanticClosedEyes:
      ++s.romantic_kept;
      break;
    case CullStatus::kReview:
      ++s.review;
      break;
    case CullStatus::kBlurry:
      ++s.blurry;
      break;
    case CullStatus::kClosedEyes:
      ++s.closed_eyes;
      break;
    case CullStatus::kLowQuality:
      ++s.low_quality;
      break;
    case CullStatus::kDuplicate:
      ++s.duplicates;
      break;
  }
}

// ---- Names of the enumerations ----

template <>
struct EnumText<CullStatus> {
  static constexpr std::string_view kName = "CullStatus";
  static constexpr auto kNames = trevanoke::cull::kCullStatusNames;
};
template <>
struct EnumText<DngMode> {
  static constexpr std::string_view kName = "DngMode";
  static constexpr std::array<std::string_view, 2> kNames = {"embed", "sidecar"};
};
template <>
struct EnumText<SyncGroup> {
  static constexpr std::string_view kName = "SyncGroup";
  static constexpr std::array<std::string_view, 5> kNames = {"light", "whiteBalance", "presence",
                                                             "detail", "colorMixer"};
};
template <>
struct EnumText<CullEngineMode> {
  static constexpr std::string_view kName = "CullEngineMode";
  static constexpr std::array<std::string_view, 2> kNames = {"basic", "localVisionModel"};
  // Only a string; the former name "appleNeuralEngine" reads as the basic engine.
  static JsonRead<CullEngineMode> read(const json::Value& v);
};
template <>
struct EnumText<CullMarkMode> {
  static constexpr std::string_view kName = "CullMarkMode";
  static constexpr std::array<std::string_view, 2> kNames = {"flag", "star"};
};
template <>
struct EnumText<CropMode> {
  static constexpr std::string_view kName = "CropMode";
  static constexpr std::array<std::string_view, 3> kNames = {"off", "basicStraighten",
                                                             "ruleOfThirds"};
};
template <>
struct EnumText<ExternalEditMode> {
  static constexpr std::string_view kName = "ExternalEditMode";
  static constexpr std::array<std::string_view, 3> kNames = {"adjusted", "copy", "original"};
};

// ---- JSON forms (app/record_codec.h) ----

// `profileId` of update_collection: null clears, text sets (absent keeps).
JsonRead<ProfileIdChange> json_read(json::Tag<ProfileIdChange>, const json::Value& v);
void json_write(json::Writer& w, const ProfileIdChange& change);

// Writers: every key in declaration order, null for absent optionals and non-finite floats.
template <FieldRecord T>
void write_json(json::Writer& w, const T& v) {
  write_value(w, v);
}

using trevanoke::cull::cull_status_name;
inline std::string_view crop_mode_name(CropMode m) {
  return enum_name(m);
}

// Readers (strict: unknown keys ignored, repeated keys refused, wrong types refused).
inline JsonRead<EditSliders> read_edit_sliders(const json::Value& v) {
  return read_as<EditSliders>(v);
}
inline JsonRead<FaceReport> read_face_report(const json::Value& v) {
  return read_as<FaceReport>(v);
}
inline JsonRead<CullResult> read_cull_result(const json::Value& v) {
  return read_as<CullResult>(v);
}
inline JsonRead<CullSummary> read_cull_summary(const json::Value& v) {
  return read_as<CullSummary>(v);
}
inline JsonRead<CullStatus> read_cull_status(const json::Value& v) {
  return read_as<CullStatus>(v);
}
inline JsonRead<CullEngineMode> read_cull_engine_mode(const json::Value& v) {
  return read_as<CullEngineMode>(v);
}
inline JsonRead<CullMarkMode> read_cull_mark_mode(const json::Value& v) {
  return read_as<CullMarkMode>(v);
}
inline JsonRead<CullOptions> read_cull_options(const json::Value& v) {
  return read_as<CullOptions>(v);
}
inline JsonRead<DngMode> read_dng_mode(const json::Value& v) {
  return read_as<DngMode>(v);
}
inline JsonRead<CreateCollectionInput> read_create_collection_input(const json::Value& v) {
  return read_as<CreateCollectionInput>(v);
}
inline JsonRead<UpdateCollectionInput> read_update_collection_input(const json::Value& v) {
  return read_as<UpdateCollectionInput>(v);
}
inline JsonRead<CropMode> read_crop_mode(const json::Value& v) {
  return read_as<CropMode>(v);
}
inline JsonRead<ExternalEditMode> read_external_edit_mode(const json::Value& v) {
  return read_as<ExternalEditMode>(v);
}
inline JsonRead<AutoAdjustOptions> read_auto_adjust_options(const json::Value& v) {
  return read_as<AutoAdjustOptions>(v);
}
inline JsonRead<ExternalEditorEntry> read_external_editor_entry(const json::Value& v) {
  return read_as<ExternalEditorEntry>(v);
}
inline JsonRead<ExternalEditorConfig> read_external_editor_config(const json::Value& v) {
  return read_as<ExternalEditorConfig>(v);
}

// Compact JSON text of any record.
template <class T>
std::string to_json(const T& v) {
  return json_text(v);
}

}  // namespace pelquora::app
