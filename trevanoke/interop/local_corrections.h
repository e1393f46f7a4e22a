// Camera Raw and Lightroom local work as recipe records: brush, gradient and range corrections
// as mask groups, retouch areas and circles as spots, red-eye entries as red-eye corrections.
// A structure using anything not rendered is skipped whole with a message naming it.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "trevanoke/base/error.h"
#include "trevanoke/interop/crs_crop.h"
#include "trevanoke/interop/xmp_sidecar.h"
#include "trevanoke/model/mask.h"
#include "trevanoke/model/photo_details.h"
#include "trevanoke/model/recipe.h"
#include "trevanoke/model/retouch.h"

namespace trevanoke::interop {

// How stored positions reach the displayed photo: the EXIF orientation (the same mapping as
// crops) and the developed image's aspect factors (each side over the longer one).
struct LocalFrame {
  ExifOrientation orientation;
  float ax = 1.0f;
  float ay = 1.0f;
  static LocalFrame of(const model::PhotoDetails& photo);
};

struct LocalCorrectionImport {
  std::vector<std::string> messages;
  std::optional<std::vector<model::RetouchOp>> retouch;
  std::optional<std::vector<model::RedEyeOp>> red_eye;
  std::optional<std::vector<model::MaskGroup>> masks;
};

LocalCorrectionImport import_local_corrections(
    const std::map<std::string, CrsValue, std::less<>>& structured, const LocalFrame& frame);

// Replaces the recipe's spots, red eyes and masks with what the settings carry; the messages
// of what was left out.
std::vector<std::string> read_crs_local_corrections(const CrsSettings& settings,
                                                    model::Recipe& recipe,
                                                    const model::PhotoDetails& photo);

// Puts the lists an import gave into the recipe (a red-eye list also drops the kept entries).
void put_local_corrections(LocalCorrectionImport imported, model::Recipe& recipe);

struct BrushDabs {
  std::vector<std::vector<model::MaskPoint>> strokes;  // stored positions
  float largest_radius = 0.0f;
};
// The strokes of a painted mask ("Radius" and the "Dabs" list of "d x y" and "r radius").
std::expected<BrushDabs, std::string> read_brush_dabs(const CrsValue& mask);

}  // namespace trevanoke::interop
