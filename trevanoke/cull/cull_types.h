// The records of the built-in cull engine: a photo's verdict (`CullStatus`, `FaceReport`,
// `CullResult`), the options it reads, the difference hashes of a photo and the cull run's record
// of one photo. The application's payload records carry the same fields in their JSON form.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace trevanoke::cull {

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

struct FaceReport {
  std::array<float, 4> bbox{};  // left, top, width, height as fractions of the image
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
