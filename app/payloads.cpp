#include "app/payloads.h"

#include <cctype>

#include "trevanoke/base/json.h"
#include "trevanoke/base/text.h"

namespace pelquora::app {

using json::FieldSpec;
using json::JsonStatus;
using json::Presence;
using json::RecordSpec;
using json::Value;
using json::Writer;

namespace {

inline void put(json::Writer& w, std::string_view k, bool b) { w.field_bool(k, b); }
inline void put(json::Writer& w, std::string_view k, float f) { w.field_f32(k, f); }
inline void put(json::Writer& w, std::string_view k, std::string_view s) { w.field_string(k, s); }

constexpr Presence kDef = Presence::kDefaulted;

void opt_f32(Writer& w, std::string_view k, const std::optional<float>& v) {
  w.key(k);
  v ? w.f32(*v) : w.null();
}
void opt_str(Writer& w, std::string_view k, const std::optional<std::string>& v) {
  w.key(k);
  v ? w.string(*v) : w.null();
}
void opt_i64(Writer& w, std::string_view k, const std::optional<int64_t>& v) {
  w.key(k);
  v ? w.i64(*v) : w.null();
}
void opt_u64(Writer& w, std::string_view k, const std::optional<uint64_t>& v) {
  w.key(k);
  v ? w.u64(*v) : w.null();
}
void strings(Writer& w, std::string_view k, const std::vector<std::string>& list) {
  w.key(k);
  w.begin_array();
  for (const auto& s : list) w.string(s);
  w.end_array();
}
template <class T>
void opt_record(Writer& w, std::string_view k, const std::optional<T>& v) {
  w.key(k);
  v ? write_json(w, *v) : w.null();
}

JsonRead<std::vector<std::string>> read_strings(const Value& v) {
  return json::read_list(v, [](const Value& x) { return json::read_string(x); });
}
JsonRead<std::optional<std::string>> read_opt_string(const Value& v) {
  return json::read_optional(v, [](const Value& x) { return json::read_string(x); });
}

}  // namespace

// ---- EditSliders ----

void write_json(Writer& w, const EditSliders& e) {
  w.begin_object();
  put(w, "exposure", e.exposure);
  put(w, "contrast", e.contrast);
  put(w, "highlights", e.highlights);
  put(w, "shadows", e.shadows);
  put(w, "whites", e.whites);
  put(w, "blacks", e.blacks);
  put(w, "temperature", e.temperature);
  put(w, "asShotTemperature", e.as_shot_temperature);
  put(w, "tint", e.tint);
  put(w, "asShotTint", e.as_shot_tint);
  put(w, "vibrance", e.vibrance);
  put(w, "saturation", e.saturation);
  put(w, "texture", e.texture);
  put(w, "clarity", e.clarity);
  put(w, "dehaze", e.dehaze);
  w.key("hsl");
  w.begin_array();
  for (float f : e.hsl) w.f32(f);
  w.end_array();
  put(w, "hasCrop", e.has_crop);
  put(w, "cropLeft", e.crop_left);
  put(w, "cropTop", e.crop_top);
  put(w, "cropRight", e.crop_right);
  put(w, "cropBottom", e.crop_bottom);
  put(w, "straighten", e.straighten);
  put(w, "cropTouched", e.crop_touched);
  w.end_object();
}

JsonRead<EditSliders> read_edit_sliders(const Value& v) {
  static constexpr FieldSpec kFields[] = {
      {"exposure"}, {"contrast"}, {"highlights"}, {"shadows"}, {"whites"}, {"blacks"},
      {"temperature"}, {"asShotTemperature"}, {"tint"}, {"asShotTint"}, {"vibrance"},
      {"saturation"}, {"texture", kDef}, {"clarity", kDef}, {"dehaze", kDef}, {"hsl", kDef},
      {"hasCrop", kDef}, {"cropLeft", kDef}, {"cropTop", kDef}, {"cropRight", kDef},
      {"cropBottom", kDef}, {"straighten", kDef}, {"cropTouched", kDef}};
  static constexpr RecordSpec kSpec{"EditSliders", kFields};
  EditSliders out;
  float* floats[] = {&out.exposure, &out.contrast, &out.highlights, &out.shadows, &out.whites,
                     &out.blacks, &out.temperature, &out.as_shot_temperature, &out.tint,
                     &out.as_shot_tint, &out.vibrance, &out.saturation, &out.texture,
                     &out.clarity, &out.dehaze};
  auto st = json::read_record(v, kSpec, [&](std::size_t f, const Value& x) -> JsonStatus {
    if (f < 15) {
      auto r = json::read_f32(x);
      if (!r) return std::unexpected(r.error());
      *floats[f] = *r;
      return {};
    }
    switch (f) {
      case 15: { TREVANOKE_ASSIGN_OR_RETURN(out.hsl, json::read_f32_list(x)); } break;
      case 16: { TREVANOKE_ASSIGN_OR_RETURN(out.has_crop, json::read_bool(x)); } break;
      case 17: { TREVANOKE_ASSIGN_OR_RETURN(out.crop_left, json::read_f32(x)); } break;
      case 18: { TREVANOKE_ASSIGN_OR_RETURN(out.crop_top, json::read_f32(x)); } break;
      case 19: { TREVANOKE_ASSIGN_OR_RETURN(out.crop_right, json::read_f32(x)); } break;
      case 20: { TREVANOKE_ASSIGN_OR_RETURN(out.crop_bottom, json::read_f32(x)); } break;
      case 21: { TREVANOKE_ASSIGN_OR_RETURN(out.straighten, json::read_f32(x)); } break;
      case 22: { TREVANOKE_ASSIGN_OR_RETURN(out.crop_touched, json::read_bool(x)); } break;
    }
    return {};
  });
  if (!st) return std::unexpected(st.error());
  return out;
}

JsonRead<DngMode> read_dng_mode(const Value& v) {
  auto r = json::read_unit_enum(v, {"embed", "sidecar"});
  if (!r) return std::unexpected(r.error());
  return *r == 0 ? DngMode::kEmbed : DngMode::kSidecar;
}

// ---- Cull records ----

std::string_view cull_status_name(CullStatus s) {
  static constexpr std::string_view kNames[] = {"keep", "romanticClosedEyes", "review", "blurry",
                                                "closedEyes", "lowQuality", "duplicate"};
  return kNames[static_cast<int>(s)];
}

JsonRead<CullStatus> read_cull_status(const Value& v) {
  auto r = json::read_unit_enum(v, {"keep", "romanticClosedEyes", "review", "blurry",
                                    "closedEyes", "lowQuality", "duplicate"});
  if (!r) return std::unexpected(r.error());
  return static_cast<CullStatus>(*r);
}

void write_json(Writer& w, const FaceReport& f) {
  w.begin_object();
  w.key("bbox");
  w.begin_array();
  for (float x : f.bbox) w.f32(x);
  w.end_array();
  put(w, "sharpness", f.sharpness);
  put(w, "eyesOpenScore", f.eyes_open_score);
  put(w, "eyesClosed", f.eyes_closed);
  w.end_object();
}

JsonRead<FaceReport> read_face_report(const Value& v) {
  static constexpr FieldSpec kFields[] = {{"bbox"}, {"sharpness"}, {"eyesOpenScore"}, {"eyesClosed"}};
  static constexpr RecordSpec kSpec{"FaceReport", kFields};
  FaceReport out;
  auto st = json::read_record(v, kSpec, [&](std::size_t f, const Value& x) -> JsonStatus {
    switch (f) {
      case 0: { TREVANOKE_ASSIGN_OR_RETURN(out.bbox, json::read_f32_array<4>(x)); } break;
      case 1: { TREVANOKE_ASSIGN_OR_RETURN(out.sharpness, json::read_f32(x)); } break;
      case 2: { TREVANOKE_ASSIGN_OR_RETURN(out.eyes_open_score, json::read_f32(x)); } break;
      case 3: { TREVANOKE_ASSIGN_OR_RETURN(out.eyes_closed, json::read_bool(x)); } break;
    }
    return {};
  });
  if (!st) return std::unexpected(st.error());
  return out;
}

void write_json(Writer& w, const CullResult& c) {
  w.begin_object();
  put(w, "status", cull_status_name(c.status));
  put(w, "sharpnessScore", c.sharpness_score);
  w.field_u64("faceCount", c.face_count);
  w.key("faces");
  w.begin_array();
  for (const auto& f : c.faces) write_json(w, f);
  w.end_array();
  put(w, "romanticCoupleExempt", c.romantic_couple_exempt);
  w.key("burstGroupId");
  c.burst_group_id ? w.u64(*c.burst_group_id) : w.null();
  put(w, "burstBest", c.burst_best);
  put(w, "reason", std::string_view(c.reason));
  opt_f32(w, "vlmQualityScore", c.vlm_quality_score);
  strings(w, "qualityTags", c.quality_tags);
  w.end_object();
}

JsonRead<CullResult> read_cull_result(const Value& v) {
  static constexpr FieldSpec kFields[] = {
      {"status"}, {"sharpnessScore"}, {"faceCount"}, {"faces"}, {"romanticCoupleExempt"},
      {"burstGroupId", kDef}, {"burstBest"}, {"reason"}, {"vlmQualityScore", kDef},
      {"qualityTags", kDef}};
  static constexpr RecordSpec kSpec{"CullResult", kFields};
  CullResult out;
  auto st = json::read_record(v, kSpec, [&](std::size_t f, const Value& x) -> JsonStatus {
    switch (f) {
      case 0: { TREVANOKE_ASSIGN_OR_RETURN(out.status, read_cull_status(x)); } break;
      case 1: { TREVANOKE_ASSIGN_OR_RETURN(out.sharpness_score, json::read_f32(x)); } break;
      case 2: { TREVANOKE_ASSIGN_OR_RETURN(out.face_count, json::read_u64(x)); } break;
      case 3: { TREVANOKE_ASSIGN_OR_RETURN(out.faces, json::read_list(x, read_face_report)); } break;
      case 4: { TREVANOKE_ASSIGN_OR_RETURN(out.romantic_couple_exempt, json::read_bool(x)); } break;
      case 5: { TREVANOKE_ASSIGN_OR_RETURN(out.burst_group_id, json::read_optional(x, [](const Value& y) { return json::read_u32(y); })); } break;
      case 6: { TREVANOKE_ASSIGN_OR_RETURN(out.burst_best, json::read_bool(x)); } break;
      case 7: { TREVANOKE_ASSIGN_OR_RETURN(out.reason, json::read_string(x)); } break;
      case 8: { TREVANOKE_ASSIGN_OR_RETURN(out.vlm_quality_score, json::read_optional(x, [](const Value& y) { return json::read_f32(y); })); } break;
      case 9: { TREVANOKE_ASSIGN_OR_RETURN(out.quality_tags, read_strings(x)); } break;
    }
    return {};
  });
  if (!st) return std::unexpected(st.error());
  return out;
}

void write_json(Writer& w, const CullSummary& s) {
  w.begin_object();
  w.field_u64("analyzed", s.analyzed);
  w.field_u64("keep", s.keep);
  w.field_u64("romanticKept", s.romantic_kept);
  w.field_u64("blurry", s.blurry);
  w.field_u64("closedEyes", s.closed_eyes);
  w.field_u64("lowQuality", s.low_quality);
  w.field_u64("duplicates", s.duplicates);
  w.field_u64("review", s.review);
  put(w, "faceDetectorActive", s.face_detector_active);
  put(w, "localVlmActive", s.local_vlm_active);
  put(w, "engineUsed", std::string_view(s.engine_used));
  w.field_u64("vlmReviewed", s.vlm_reviewed);
  w.field_u64("vlmRescuedEyes", s.vlm_rescued_eyes);
  opt_f32(w, "vlmAvgScore", s.vlm_avg_score);
  w.end_object();
}

JsonRead<CullSummary> read_cull_summary(const Value& v) {
  static constexpr FieldSpec kFields[] = {
      {"analyzed"}, {"keep"}, {"romanticKept"}, {"blurry"}, {"closedEyes"}, {"lowQuality"},
      {"duplicates"}, {"review"}, {"faceDetectorActive"}, {"localVlmActive"}, {"engineUsed"},
      {"vlmReviewed", kDef}, {"vlmRescuedEyes", kDef}, {"vlmAvgScore", kDef}};
  static constexpr RecordSpec kSpec{"CullSummary", kFields};
  CullSummary out;
  uint64_t* counts[] = {&out.analyzed, &out.keep, &out.romantic_kept, &out.blurry,
                        &out.closed_eyes, &out.low_quality, &out.duplicates, &out.review};
  auto st = json::read_record(v, kSpec, [&](std::size_t f, const Value& x) -> JsonStatus {
    if (f < 8) {
      auto r = json::read_u64(x);
      if (!r) return std::unexpected(r.error());
      *counts[f] = *r;
      return {};
    }
    switch (f) {
      case 8: { TREVANOKE_ASSIGN_OR_RETURN(out.face_detector_active, json::read_bool(x)); } break;
      case 9: { TREVANOKE_ASSIGN_OR_RETURN(out.local_vlm_active, json::read_bool(x)); } break;
      case 10: { TREVANOKE_ASSIGN_OR_RETURN(out.engine_used, json::read_string(x)); } break;
      case 11: { TREVANOKE_ASSIGN_OR_RETURN(out.vlm_reviewed, json::read_u64(x)); } break;
      case 12: { TREVANOKE_ASSIGN_OR_RETURN(out.vlm_rescued_eyes, json::read_u64(x)); } break;
      case 13: { TREVANOKE_ASSIGN_OR_RETURN(out.vlm_avg_score, json::read_optional(x, [](const Value& y) { return json::read_f32(y); })); } break;
    }
    return {};
  });
  if (!st) return std::unexpected(st.error());
  return out;
}

JsonRead<CullEngineMode> read_cull_engine_mode(const Value& v) {
  // Only a string; the former name "appleNeuralEngine" reads as the basic engine.
  auto s = json::read_string_view(v);
  if (!s) return std::unexpected(s.error());
  if (*s == "basic" || *s == "appleNeuralEngine") return CullEngineMode::kBasic;
  if (*s == "localVisionModel") return CullEngineMode::kLocalVisionModel;
  static constexpr std::string_view kNames[] = {"basic", "localVisionModel"};
  return std::unexpected(json::custom_error(
      "unknown variant `" + std::string(*s) + "`, expected " + json::name_list(kNames), v));
}

JsonRead<CullMarkMode> read_cull_mark_mode(const Value& v) {
  auto r = json::read_unit_enum(v, {"flag", "star"});
  if (!r) return std::unexpected(r.error());
  return *r == 0 ? CullMarkMode::kFlag : CullMarkMode::kStar;
}

JsonRead<CullOptions> read_cull_options(const Value& v) {
  static constexpr FieldSpec kFields[] = {
      {"engineMode", kDef}, {"qualityThreshold", kDef}, {"allowRomanticClosedEyes", kDef},
      {"blurThreshold", kDef}, {"eyesClosedThreshold", kDef}, {"groupDuplicates", kDef},
      {"duplicateSensitivity", kDef}, {"autoApplyFlags", kDef}, {"markMode", kDef},
      {"selectionStars", kDef}};
  static constexpr RecordSpec kSpec{"CullOptions", kFields};
  CullOptions out;
  auto st = json::read_record(v, kSpec, [&](std::size_t f, const Value& x) -> JsonStatus {
    switch (f) {
      case 0: { TREVANOKE_ASSIGN_OR_RETURN(out.engine_mode, read_cull_engine_mode(x)); } break;
      case 1: { TREVANOKE_ASSIGN_OR_RETURN(out.quality_threshold, json::read_f32(x)); } break;
      case 2: { TREVANOKE_ASSIGN_OR_RETURN(out.allow_romantic_closed_eyes, json::read_bool(x)); } break;
      case 3: { TREVANOKE_ASSIGN_OR_RETURN(out.blur_threshold, json::read_f32(x)); } break;
      case 4: { TREVANOKE_ASSIGN_OR_RETURN(out.eyes_closed_threshold, json::read_f32(x)); } break;
      case 5: { TREVANOKE_ASSIGN_OR_RETURN(out.group_duplicates, json::read_bool(x)); } break;
      case 6: { TREVANOKE_ASSIGN_OR_RETURN(out.duplicate_sensitivity, json::read_f32(x)); } break;
      case 7: { TREVANOKE_ASSIGN_OR_RETURN(out.auto_apply_flags, json::read_bool(x)); } break;
      case 8: { TREVANOKE_ASSIGN_OR_RETURN(out.mark_mode, read_cull_mark_mode(x)); } break;
      case 9: { TREVANOKE_ASSIGN_OR_RETURN(out.selection_stars, json::read_i32(x)); } break;
    }
    return {};
  });
  if (!st) return std::unexpected(st.error());
  return out;
}

// ---- Photos, collections, session ----

void write_json(Writer& w, const PhotoEntry& p) {
  w.begin_object();
  put(w, "id", std::string_view(p.id));
  put(w, "filename", std::string_view(p.filename));
  // The file's own bytes stay in the record; the page sees them as text.
  if (trevanoke::base::is_valid_utf8(p.path)) {
    put(w, "path", std::string_view(p.path));
  } else {
    put(w, "path", std::string_view(trevanoke::base::utf8_lossy(p.path)));
  }
  put(w, "isRaw", p.is_raw);
  w.field_u64("width", p.width);
  w.field_u64("height", p.height);
  opt_i64(w, "capturedUnix", p.captured_unix);
  put(w, "camera", std::string_view(p.camera));
  put(w, "lens", std::string_view(p.lens));
  opt_f32(w, "iso", p.iso);
  opt_f32(w, "aperture", p.aperture);
  opt_str(w, "shutter", p.shutter);
  w.key("flag");
  w.i64(p.flag);
  w.key("rating");
  w.i64(p.rating);
  put(w, "label", std::string_view(p.label));
  w.key("edits");
  write_json(w, p.edits);
  put(w, "edited", p.edited);
  put(w, "xmpSynced", p.xmp_synced);
  opt_record(w, "cull", p.cull);
  w.field_u64("rev", p.rev);
  w.end_object();
}

void write_json(Writer& w, const CollectionEntry& c) {
  w.begin_object();
  put(w, "id", std::string_view(c.id));
  put(w, "name", std::string_view(c.name));
  put(w, "folderPath", std::string_view(c.folder_path));
  put(w, "shootDate", std::string_view(c.shoot_date));
  put(w, "notes", std::string_view(c.notes));
  strings(w, "tags", c.tags);
  opt_str(w, "profileId", c.profile_id);
  put(w, "status", std::string_view(c.status));
  put(w, "lastTab", std::string_view(c.last_tab));
  put(w, "archived", c.archived);
  w.field_u64("photoCount", c.photo_count);
  w.field_u64("pickedCount", c.picked_count);
  w.field_u64("editedCount", c.edited_count);
  put(w, "hasCover", c.has_cover);
  w.field_u64("coverRev", c.cover_rev);
  opt_str(w, "galleryUrl", c.gallery_url);
  opt_str(w, "galleryTitle", c.gallery_title);
  w.key("createdAt");
  w.i64(c.created_at);
  w.key("updatedAt");
  w.i64(c.updated_at);
  w.key("lastOpenedAt");
  w.i64(c.last_opened_at);
  put(w, "folderOnline", c.folder_online);
  w.end_object();
}

void write_json(Writer& w, const FolderRunHistory& h) {
  w.begin_object();
  opt_i64(w, "lastCullAt", h.last_cull_at);
  opt_str(w, "lastCullEngine", h.last_cull_engine);
  opt_u64(w, "lastCullAnalyzed", h.last_cull_analyzed);
  opt_u64(w, "lastCullKeepers", h.last_cull_keepers);
  opt_i64(w, "lastEditAt", h.last_edit_at);
  opt_str(w, "lastEditProfile", h.last_edit_profile);
  opt_u64(w, "lastEditCount", h.last_edit_count);
  w.end_object();
}

void write_json(Writer& w, const SessionSnapshot& s) {
  w.begin_object();
  opt_str(w, "folder", s.folder);
  w.key("photos");
  w.begin_array();
  for (const auto& p : s.photos) write_json(w, p);
  w.end_array();
  strings(w, "recentFolders", s.recent_folders);
  opt_record(w, "collection", s.collection);
  opt_record(w, "lastCullSummary", s.last_cull_summary);
  opt_record(w, "folderRunHistory", s.folder_run_history);
  w.end_object();
}

JsonRead<CreateCollectionInput> read_create_collection_input(const Value& v) {
  static constexpr FieldSpec kFields[] = {{"name"}, {"folderPath"}, {"shootDate", kDef},
                                          {"notes", kDef}, {"tags", kDef}, {"profileId", kDef},
                                          {"lastTab", kDef}};
  static constexpr RecordSpec kSpec{"CreateCollectionInput", kFields};
  CreateCollectionInput out;
  auto st = json::read_record(v, kSpec, [&](std::size_t f, const Value& x) -> JsonStatus {
    switch (f) {
      case 0: { TREVANOKE_ASSIGN_OR_RETURN(out.name, json::read_string(x)); } break;
      case 1: { TREVANOKE_ASSIGN_OR_RETURN(out.folder_path, json::read_string(x)); } break;
      case 2: { TREVANOKE_ASSIGN_OR_RETURN(out.shoot_date, json::read_string(x)); } break;
      case 3: { TREVANOKE_ASSIGN_OR_RETURN(out.notes, json::read_string(x)); } break;
      case 4: { TREVANOKE_ASSIGN_OR_RETURN(out.tags, read_strings(x)); } break;
      case 5: { TREVANOKE_ASSIGN_OR_RETURN(out.profile_id, read_opt_string(x)); } break;
      case 6: { TREVANOKE_ASSIGN_OR_RETURN(out.last_tab, read_opt_string(x)); } break;
    }
    return {};
  });
  if (!st) return std::unexpected(st.error());
  return out;
}

JsonRead<UpdateCollectionInput> read_update_collection_input(const Value& v) {
  static constexpr FieldSpec kFields[] = {{"id"}, {"name", kDef}, {"shootDate", kDef},
                                          {"notes", kDef}, {"tags", kDef}, {"profileId", kDef},
                                          {"archived", kDef}};
  static constexpr RecordSpec kSpec{"UpdateCollectionInput", kFields};
  UpdateCollectionInput out;
  auto st = json::read_record(v, kSpec, [&](std::size_t f, const Value& x) -> JsonStatus {
    switch (f) {
      case 0: { TREVANOKE_ASSIGN_OR_RETURN(out.id, json::read_string(x)); } break;
      case 1: { TREVANOKE_ASSIGN_OR_RETURN(out.name, read_opt_string(x)); } break;
      case 2: { TREVANOKE_ASSIGN_OR_RETURN(out.shoot_date, read_opt_string(x)); } break;
      case 3: { TREVANOKE_ASSIGN_OR_RETURN(out.notes, read_opt_string(x)); } break;
      case 4: { TREVANOKE_ASSIGN_OR_RETURN(out.tags, json::read_optional(x, read_strings)); } break;
      case 5: {
        if (x.is_null()) {
          out.profile_id = {ProfileIdChange::Kind::kClear, {}};
        } else {
          auto r = json::read_string(x);
          if (!r) return std::unexpected(r.error());
          out.profile_id = {ProfileIdChange::Kind::kSet, std::move(*r)};
        }
        break;
      }
      case 6: { TREVANOKE_ASSIGN_OR_RETURN(out.archived, json::read_optional(x, [](const Value& y) { return json::read_bool(y); })); } break;
    }
    return {};
  });
  if (!st) return std::unexpected(st.error());
  return out;
}

// ---- AI, editor, vision ----

std::string_view crop_mode_name(CropMode m) {
  static constexpr std::string_view kNames[] = {"off", "basicStraighten", "ruleOfThirds"};
  return kNames[static_cast<int>(m)];
}

JsonRead<CropMode> read_crop_mode(const Value& v) {
  auto r = json::read_unit_enum(v, {"off", "basicStraighten", "ruleOfThirds"});
  if (!r) return std::unexpected(r.error());
  return static_cast<CropMode>(*r);
}

JsonRead<ExternalEditMode> read_external_edit_mode(const Value& v) {
  auto r = json::read_unit_enum(v, {"adjusted", "copy", "original"});
  if (!r) return std::unexpected(r.error());
  return static_cast<ExternalEditMode>(*r);
}

JsonRead<AutoAdjustOptions> read_auto_adjust_options(const Value& v) {
  static constexpr FieldSpec kFields[] = {{"visionAssist", kDef}, {"cropMode", kDef}};
  static constexpr RecordSpec kSpec{"AutoAdjustOptions", kFields};
  AutoAdjustOptions out;
  auto st = json::read_record(v, kSpec, [&](std::size_t f, const Value& x) -> JsonStatus {
    switch (f) {
      case 0: { TREVANOKE_ASSIGN_OR_RETURN(out.vision_assist, json::read_bool(x)); } break;
      case 1: { TREVANOKE_ASSIGN_OR_RETURN(out.crop_mode, read_crop_mode(x)); } break;
    }
    return {};
  });
  if (!st) return std::unexpected(st.error());
  return out;
}

void write_json(Writer& w, const ExternalEditorEntry& e) {
  w.begin_object();
  put(w, "path", std::string_view(e.path));
  put(w, "name", std::string_view(e.name));
  w.end_object();
}

void write_json(Writer& w, const ExternalEditorConfig& c) {
  w.begin_object();
  w.key("editors");
  w.begin_array();
  for (const auto& e : c.editors) write_json(w, e);
  w.end_array();
  put(w, "colorSpace", std::string_view(c.color_space));
  w.end_object();
}

JsonRead<ExternalEditorEntry> read_external_editor_entry(const Value& v) {
  static constexpr FieldSpec kFields[] = {{"path"}, {"name"}};
  static constexpr RecordSpec kSpec{"ExternalEditorEntry", kFields};
  ExternalEditorEntry out;
  auto st = json::read_record(v, kSpec, [&](std::size_t f, const Value& x) -> JsonStatus {
    switch (f) {
      case 0: { TREVANOKE_ASSIGN_OR_RETURN(out.path, json::read_string(x)); } break;
      case 1: { TREVANOKE_ASSIGN_OR_RETURN(out.name, json::read_string(x)); } break;
    }
    return {};
  });
  if (!st) return std::unexpected(st.error());
  return out;
}

JsonRead<ExternalEditorConfig> read_external_editor_config(const Value& v) {
  static constexpr FieldSpec kFields[] = {{"editors"}, {"colorSpace", kDef}};
  static constexpr RecordSpec kSpec{"ExternalEditorConfig", kFields};
  ExternalEditorConfig out;
  auto st = json::read_record(v, kSpec, [&](std::size_t f, const Value& x) -> JsonStatus {
    switch (f) {
      case 0: { TREVANOKE_ASSIGN_OR_RETURN(out.editors, json::read_list(x, read_external_editor_entry)); } break;
      case 1: { TREVANOKE_ASSIGN_OR_RETURN(out.color_space, json::read_string(x)); } break;
    }
    return {};
  });
  if (!st) return std::unexpected(st.error());
  return out;
}

std::string normalize_editor_color_space(std::string_view text) {
  auto is_space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  std::string lower;
  for (char c : text) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (lower == "srgb") return "srgb";
  if (lower == "adobergb" || lower == "adobe_rgb") return "adobeRgb";
  return "prophoto";
}

void write_json(Writer& w, const ProfileSummary& p) {
  w.begin_object();
  put(w, "id", std::string_view(p.id));
  put(w, "name", std::string_view(p.name));
  put(w, "author", std::string_view(p.author));
  put(w, "notes", std::string_view(p.notes));
  put(w, "isStarter", p.is_starter);
  put(w, "isActive", p.is_active);
  put(w, "isTrained", p.is_trained);
  w.field_u64("sampleCount", p.sample_count);
  put(w, "stageLabel", std::string_view(p.stage_label));
  opt_f32(w, "exposureMae", p.exposure_mae);
  w.field_u64("updatedUnix", p.updated_unix);
  w.end_object();
}

void write_json(Writer& w, const TrainingResult& t) {
  w.begin_object();
  put(w, "profileId", std::string_view(t.profile_id));
  put(w, "profileName", std::string_view(t.profile_name));
  w.field_u64("added", t.added);
  w.field_u64("updated", t.updated);
  w.field_u64("totalSamples", t.total_samples);
  w.field_u64("skipped", t.skipped);
  put(w, "stageLabel", std::string_view(t.stage_label));
  put(w, "canceledEarly", t.canceled_early);
  w.field_u64("reusedSaved", t.reused_saved);
  w.field_u64("smartPreviewsUsed", t.smart_previews_used);
  w.end_object();
}

void write_json(Writer& w, const LocalVlmStatus& s) {
  w.begin_object();
  put(w, "supportedOnPlatform", s.supported_on_platform);
  put(w, "installed", s.installed);
  put(w, "downloading", s.downloading);
  put(w, "serverRunning", s.server_running);
  put(w, "modelName", std::string_view(s.model_name));
  w.field_u64("totalBytes", s.total_bytes);
  w.field_u64("downloadedBytes", s.downloaded_bytes);
  w.field_u64("diskUsageBytes", s.disk_usage_bytes);
  put(w, "installDir", std::string_view(s.install_dir));
  w.end_object();
}

template <class T>
std::string to_json(const T& v) {
  Writer w;
  write_json(w, v);
  return w.take();
}

template std::string to_json(const EditSliders&);
template std::string to_json(const FaceReport&);
template std::string to_json(const CullResult&);
template std::string to_json(const CullSummary&);
template std::string to_json(const PhotoEntry&);
template std::string to_json(const CollectionEntry&);
template std::string to_json(const FolderRunHistory&);
template std::string to_json(const SessionSnapshot&);
template std::string to_json(const ExternalEditorEntry&);
template std::string to_json(const ExternalEditorConfig&);
template std::string to_json(const ProfileSummary&);
template std::string to_json(const TrainingResult&);
template std::string to_json(const LocalVlmStatus&);

}  // namespace pelquora::app
