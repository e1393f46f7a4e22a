// AI crop and straighten of one photo: the straighten angle that levels its horizon or dominant
// lines and, in the rule-of-thirds mode, a crop that places the people (or, without people, the
// most salient region) on the thirds, as fractions of the image so that it applies at any size.
#pragma once

#include <functional>
#include <vector>

#include "trevanoke/cull/image_measures.h"
#include "trevanoke/faces/face_detector.h"

namespace trevanoke::cull {

enum class CropMode { kOff, kBasicStraighten, kRuleOfThirds };

struct CropRect {
  float left = 0;
  float top = 0;
  float right = 1;
  float bottom = 1;
  friend bool operator==(const CropRect&, const CropRect&) = default;
};

struct AiCropResult {
  CropRect crop;         // fractions of the straightened image; the whole frame is (0, 0, 1, 1)
  float straighten = 0;  // degrees, the photo's straighten value
  float angle = 0;       // the same angle, by which the callers count a photo as straightened
  bool changed = false;
  bool cropped = false;
  friend bool operator==(const AiCropResult&, const AiCropResult&) = default;
};

// A detected face as fractions of the work image: its box, the eyes' centre and its turn (−1, 0
// or +1, from the nose tip's place between the eyes).
struct CropFace {
  float x = 0;
  float y = 0;
  float width = 0;
  float height = 0;
  float eyes_x = 0;
  float eyes_y = 0;
  int turn = 0;
};

// The faces as CropFace records in detection order, tiny ones (under 0.12 % of the image) left out.
std::vector<CropFace> crop_faces(std::span<const Face> faces, uint32_t width, uint32_t height);

// What finds the faces of the work image (the job's face detector), or none.
using FaceFinder = std::function<std::vector<Face>(const RgbView&)>;

AiCropResult compute_ai_crop(const RgbView& image, const FaceFinder& find_faces, CropMode mode);
AiCropResult compute_ai_crop(const RgbView& image, const faces::FaceDetector* detector,
                             CropMode mode);

}  // namespace trevanoke::cull
