// The photo's camera in the Lensfun database and the crop factor a recipe's stored camera gives
// for a photo.
#pragma once

#include <optional>
#include <string_view>
#include <utility>

#include "trevanoke/model/lensfun_database.h"
#include "trevanoke/model/lensfun_records.h"
#include "trevanoke/model/photo_details.h"

namespace trevanoke::lens {

// The names the photo is looked up by: as the file writes them when it writes either, else the
// decoder's normalised ones.
std::pair<std::string_view, std::string_view> lensfun_photo_names(const model::PhotoDetails& photo);

bool camera_entry_matches(std::string_view maker, std::string_view model,
                          const model::LensfunCameraEntry& entry);

// The first matching camera, or a later one whose aspect is strictly nearer the frame's (an
// entry without aspect counts as 0.01 away); with an unknown frame the first.
const model::LensfunCameraEntry* find_lensfun_camera(const model::LensfunDatabase& database,
                                                     std::string_view maker, std::string_view model,
                                                     float width, float height);

// The entry's aspect, else 4/3 for a Four Thirds mount.
std::optional<float> lensfun_camera_aspect(const model::LensfunCameraEntry& entry);

// The camera a recipe's choice records for the photo: the database's, else one whose crop
// factor comes from the EXIF focal lengths; none when neither is known.
std::optional<model::LensfunCamera> lensfun_camera_for_photo(const model::LensfunDatabase& database,
                                                             const model::PhotoDetails& photo);

// The frame lensfun_crop_for_photo reads.
struct LensfunCropFrame {
  float width = 0.0f;
  float height = 0.0f;
  std::optional<float> multiplier;
  float focal_length = 0.0f;
  float focal_length_35mm = 0.0f;
};

// The crop factor a stored camera's crop and aspect give for the photo's frame.
float lensfun_crop_for_photo(float crop, std::optional<float> aspect,
                             const LensfunCropFrame& frame);

}  // namespace trevanoke::lens
