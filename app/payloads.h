// The JSON records of the IPC commands: photos, collections, the session, edit sliders, cull
// verdicts and options, AI, editor and vision records, with their readers and writers.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

  friend bool operator==(const EditSliders&, const EditSliders&) = default;
};

enum class DngMode { kEmbed, kSidecar };

// ---- Cull records ----

enum class CullStatus { kKeep, kRomanticClosedEyes, kReview, kBlurry, kClosedEyes, kLowQuality, kDuplicate };

struct FaceReport {
  std::array<float, 4> bbox{};
  float sharpness = 0;
  float eyes_open_score = 0;
  bool eyes_closed = false;
  friend bool operator==(const FaceReport&, const FaceReport&) = default;
};

struct CullResult {
  CullStatus status = CullStatus::kKeep;
  float sharpness_score = 0;
  uint64_t face_count = 0;
  std::vector<FaceReport> faces;
  bool romantic_couple_exempt = false;
  std::optional<uint32_t> burst_group_id;
  bool burst_best = false;
  std::string reason;
  std::optional<float> vlm_quality_score;
  std::vector<std::string> quality_tags;
  friend bool operator==(const CullResult&, const CullResult&) = default;
};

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
  bool local_vlm_active = false;
  std::string engine_used;
  uint64_t vlm_reviewed = 0;
  uint64_t vlm_rescued_eyes = 0;
  std::optional<float> vlm_avg_score;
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
  friend bool operator==(const CullOptions&, const CullOptions&) = default;
};

// ---- Photos, collections and the session ----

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
  std::optional<int64_t> captured_unix;
  std::string camera;
  std::string lens;
  std::optional<float> iso;
  std::optional<float> aperture;
  std::optional<std::string> shutter;
  int32_t flag = 0;
  int32_t rating = 0;
  std::string label;
  EditSliders edits;
  bool edited = false;
  bool xmp_synced = false;
  std::optional<CullResult> cull;
  uint64_t rev = 0;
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
};

struct FolderRunHistory {
  std::optional<int64_t> last_cull_at;
  std::optional<std::string> last_cull_engine;
  std::optional<uint64_t> last_cull_analyzed;
  std::optional<uint64_t> last_cull_keepers;
  std::optional<int64_t> last_edit_at;
  std::optional<std::string> last_edit_profile;
  std::optional<uint64_t> last_edit_count;
};

struct SessionSnapshot {
  std::optional<std::string> folder;
  std::vector<PhotoEntry> photos;
  std::vector<std::string> recent_folders;
  std::optional<CollectionEntry> collection;
  std::optional<CullSummary> last_cull_summary;
  std::optional<FolderRunHistory> folder_run_history;
};

struct CreateCollectionInput {
  std::string name;
  std::string folder_path;
  std::string shoot_date;
  std::string notes;
  std::vector<std::string> tags;
  std::optional<std::string> profile_id;
  std::optional<std::string> last_tab;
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
};

// ---- AI, editor and vision records ----

enum class CropMode { kOff, kBasicStraighten, kRuleOfThirds };
enum class ExternalEditMode { kAdjusted, kCopy, kOriginal };

struct AutoAdjustOptions {
  bool vision_assist = true;
  CropMode crop_mode = CropMode::kOff;
  friend bool operator==(const AutoAdjustOptions&, const AutoAdjustOptions&) = default;
};

struct ExternalEditorEntry {
  std::string path;
  std::string name;
  friend bool operator==(const ExternalEditorEntry&, const ExternalEditorEntry&) = default;
};

struct ExternalEditorConfig {
  std::vector<ExternalEditorEntry> editors;
  std::string color_space = "prophoto";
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
};

}  // namespace pelquora::app

// ---- JSON forms ----
namespace trevanoke::base::json {
class Writer;
class Value;
struct JsonError;
}  // namespace trevanoke::base::json

namespace pelquora::app {

namespace json = trevanoke::base::json;
template <class T>
using JsonRead = std::expected<T, json::JsonError>;

// Writers: every key in declaration order, null for absent optionals and non-finite floats.
void write_json(json::Writer& w, const EditSliders& v);
void write_json(json::Writer& w, const FaceReport& v);
void write_json(json::Writer& w, const CullResult& v);
void write_json(json::Writer& w, const CullSummary& v);
void write_json(json::Writer& w, const PhotoEntry& v);
void write_json(json::Writer& w, const CollectionEntry& v);
void write_json(json::Writer& w, const FolderRunHistory& v);
void write_json(json::Writer& w, const SessionSnapshot& v);
void write_json(json::Writer& w, const ExternalEditorEntry& v);
void write_json(json::Writer& w, const ExternalEditorConfig& v);
void write_json(json::Writer& w, const ProfileSummary& v);
void write_json(json::Writer& w, const TrainingResult& v);
void write_json(json::Writer& w, const LocalVlmStatus& v);

std::string_view cull_status_name(CullStatus s);
std::string_view crop_mode_name(CropMode m);

// Readers (strict: unknown keys ignored, repeated keys refused, wrong types refused).
JsonRead<EditSliders> read_edit_sliders(const json::Value& v);
JsonRead<FaceReport> read_face_report(const json::Value& v);
JsonRead<CullResult> read_cull_result(const json::Value& v);
JsonRead<CullSummary> read_cull_summary(const json::Value& v);
JsonRead<CullStatus> read_cull_status(const json::Value& v);
JsonRead<CullEngineMode> read_cull_engine_mode(const json::Value& v);
JsonRead<CullMarkMode> read_cull_mark_mode(const json::Value& v);
JsonRead<CullOptions> read_cull_options(const json::Value& v);
JsonRead<DngMode> read_dng_mode(const json::Value& v);
JsonRead<CreateCollectionInput> read_create_collection_input(const json::Value& v);
JsonRead<UpdateCollectionInput> read_update_collection_input(const json::Value& v);
JsonRead<CropMode> read_crop_mode(const json::Value& v);
JsonRead<ExternalEditMode> read_external_edit_mode(const json::Value& v);
JsonRead<AutoAdjustOptions> read_auto_adjust_options(const json::Value& v);
JsonRead<ExternalEditorEntry> read_external_editor_entry(const json::Value& v);
JsonRead<ExternalEditorConfig> read_external_editor_config(const json::Value& v);

// Compact JSON text of any record with a write_json overload.
template <class T>
std::string to_json(const T& v);

}  // namespace pelquora::app
