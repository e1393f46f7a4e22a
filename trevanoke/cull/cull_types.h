// The records of the built-in cull engine: a photo's verdict (`CullStatus`, `FaceReport`,
// `CullResult`), the options it reads, the difference hashes of a photo and the cull run's record
// of one photo. The verdict records carry their JSON form (the keys of the application's
// payloads), in the field descriptors of trevanoke/base/json_fields.h.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "trevanoke/base/json.h"
#include "trevanoke/base/json_fields.h"

namespace trevanoke::cull {

namespace json = trevanoke::base::json;

// How the verdict records read: a field is required unless its descriptor says otherwise,
// unknown keys are ignored, and the positional array form is read too.
constexpr json::RecordShape cull_record(std::string_view name) {
  return json::RecordShape{name, json::UnknownKeys::kIgnore, json::Presence::kRequired, true};
}

// In this order.
enum class CullStatus {
  kKeep,
  kRomanticClosedEyes,
  kReview,
  kBlurry,
  kClosedEyes,
  kLowQuality,
  kDuplicate
};

// The JSON names of the statuses, in the order of their values.
inline constexpr std::array<std::string_view, 7> kCullStatusNames = {
    "keep", "romanticClosedEyes", "review", "blurry", "closedEyes", "lowQuality", "duplicate"};

inline std::string_view cull_status_name(CullStatus s) {
  return kCullStatusNames[static_cast<std::size_t>(s)];
}

// The JSON form of a status (found by argument-dependent lookup): its name.
inline json::JsonResult<CullStatus> json_read(json::Tag<CullStatus>, const json::Value& v) {
  return json::read_named_enum<CullStatus>(v, kCullStatusNames);
}
inline void json_write(json::Writer& w, const CullStatus& s) {
  w.string(cull_status_name(s));
}

struct FaceReport {
  std::array<float, 4> bbox{};  // left, top, width, height as fractions of the image
  float sharpness = 0;
  float eyes_open_score = 0;
  bool eyes_closed = false;

  static constexpr json::RecordShape json_shape = cull_record("FaceReport");
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    v("bbox", self.bbox);
    v("sharpness", self.sharpness);
    v("eyesOpenScore", self.eyes_open_score);
    v("eyesClosed", self.eyes_closed);
  }
  TREVANOKE_FIELD_VISITORS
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

  static constexpr json::RecordShape json_shape = cull_record("CullResult");
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    v("status", self.status);
    v("sharpnessScore", self.sharpness_score);
    v("faceCount", self.face_count);
    v("faces", self.faces);
    v("romanticCoupleExempt", self.romantic_couple_exempt);
    v(json::field("burstGroupId", self.burst_group_id).defaulted());
    v("burstBest", self.burst_best);
    v("reason", self.reason);
    v(json::field("vlmQualityScore", self.vlm_quality_score).defaulted());
    v(json::field("qualityTags", self.quality_tags).defaulted());
  }
  TREVANOKE_FIELD_VISITORS
  friend bool operator==(const CullResult&, const CullResult&) = default;
};

// The options of a run that the measures read, with the defaults a run request that leaves them
// out takes.
struct CullMeasureOptions {
  float blur_threshold = 0.26f;
  float eyes_closed_threshold = 0.314f;
  bool allow_romantic_closed_eyes = true;
  float duplicate_sensitivity = 0.5f;
};

// The difference hashes of one photo, compared by the number of differing bits.
struct PhotoHashes {
  uint64_t whole = 0;
  uint64_t center = 0;
  std::optional<uint64_t> face;
  friend bool operator==(const PhotoHashes&, const PhotoHashes&) = default;
};

// The cull run's record of one photo, in the order the photos were given. A photo whose analysis
// image could not be made has no hashes and the status `kReview`.
struct CullItem {
  std::optional<PhotoHashes> hashes;
  std::string id;
  CullResult result;
  std::optional<int64_t> captured_unix;
};

}  // namespace trevanoke::cull
