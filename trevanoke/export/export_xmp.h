// The XMP packet of an exported file: what made it and when, the source file's name, the file
// format, the descriptive data the metadata selection lets through, the face regions carried into
// the exported frame, and (when selected) the develop settings with the export's crop.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "trevanoke/engine/geometry/render_geometry.h"
#include "trevanoke/engine/geometry/sampler_setup.h"
#include "trevanoke/export/export_exif.h"
#include "trevanoke/interop/xmp_packet_writer.h"
#include "trevanoke/model/crop_frame.h"

namespace trevanoke::exports {

// What carries a region from the photo's frame into the exported one.
struct FaceRegionContext {
  const engine::Geometry& geometry;
  const engine::LensModel* lens = nullptr;
  model::DefaultCropGeometry crop;
  float aspect = 1.0f;  // the photo's, for the shape check
};

// The aspect ratio of the export crop geometry (its inverse for an odd number of quarter turns).
float export_crop_aspect(const model::DefaultCropGeometry& crop);

// The region in the exported frame (centre and size as fractions), or none when it falls outside,
// behind the perspective horizon, or was recorded on an image of another shape.
std::optional<interop::FaceRegion> transform_face_region(const ExportRegion& region,
                                                         const FaceRegionContext& context);

// "image/jpeg", "image/tiff", "image/png", "image/jxl".
std::string_view export_mime_type(ExportFileType type);

struct ExportXmpInputs {
  std::filesystem::path source;
  ExportFileType format = ExportFileType::kJpeg;
  uint32_t width = 0;
  uint32_t height = 0;
  std::array<float, 4> crop{0, 0, 1, 1};  // left, top, right, bottom
  std::string lens;                       // aux:Lens
  std::string metadata_date;              // YYYY-MM-DDThh:mm:ssZ
  // The develop settings as the settings writer gives them (read only with `develop`).
  interop::XmpDevelopParts develop;
};

std::string build_export_xmp(const ExportXmpMetadata& metadata, const ExportXmpInputs& inputs,
                             const std::optional<FaceRegionContext>& regions);

}  // namespace trevanoke::exports
