/*
 * Fills one set of packet fields from the selected metadata and the export's own inputs, then
 * hands it to the XMP writer. Face regions take a longer path: points along each rectangle's edges
 * are sent through the crop, the quarter turns, the lens and manual distortion and the perspective
 * check, and the box around the results becomes the region in the exported frame. No state is kept
 * between calls, and a region that cannot be carried over is left out without failing the export.
 */
#include "trevanoke/export/export_xmp.h"

#include <cmath>
#include <limits>

#include "trevanoke/base/text.h"

namespace trevanoke::exports {

float export_crop_aspect(const model::DefaultCropGeometry& c) {
  // Half the width of a 6000 x 4000 image at full height gives 3000 / 4000 = 0.75, or 1.333 after
  // an odd number of quarter turns.
  const float a = (c.width_fraction * static_cast<float>(c.image_size[0])) /
                  (c.height_fraction * static_cast<float>(c.image_size[1]));
  return c.quarter_turns % 2 ? 1.0f / a : a;
}

std::optional<interop::FaceRegion> transform_face_region(const ExportRegion& r,
                                                         const FaceRegionContext& ctx) {
  // A region without both recorded dimensions skips the shape check. Otherwise the two ratios must
  // agree within 2%: 1.5 against 1.52 passes, 1.5 against 1.333 does not. The negated comparison
  // also rejects NaN.
  if (r.image_width && r.image_height) {
    if (*r.image_height == 0) return std::nullopt;
    const float shape = static_cast<float>(*r.image_width) / static_cast<float>(*r.image_height);
    if (!(std::fabs(shape / ctx.aspect - 1.0f) < 0.02f)) return std::nullopt;
  }
  // Seventeen steps on four edges make 68 points, corners repeated. Lens and perspective can bend
  // the edges, so corners alone could miss the true extremes.
  std::array<std::array<float, 2>, 68> points;
  for (int i = 0; i <= 16; ++i) {
    const float t = static_cast<float>(i) * 0.0625f;
    points[4 * i] = {r.x + r.w * t, r.y};
    points[4 * i + 1] = {r.x + r.w * t, r.y + r.h};
    points[4 * i + 2] = {r.x, r.y + r.h * t};
    points[4 * i + 3] = {r.x + r.w, r.y + r.h * t};
  }
  const model::DefaultCropGeometry& c = ctx.crop;
  const engine::Geometry& g = ctx.geometry;
  float x0 = std::numeric_limits<float>::infinity(), y0 = x0;
  float x1 = -std::numeric_limits<float>::infinity(), y1 = x1;
  for (const auto& [u0, v0] : points) {
    float u = u0, v = v0;
    // Takes the point back to the unturned crop: with one turn (0.2, 0.1) becomes (0.1, 0.8).
    switch (c.quarter_turns & 3) {
      case 1:
        u = v0, v = 1 - u0;
        break;
      case 2:
        u = 1 - u0, v = 1 - v0;
        break;
      case 3:
        u = 1 - v0, v = u0;
        break;
      default:
        break;
    }
    // Crop fractions become pixel coordinates with pixel centres on whole numbers, so the image's
    // left edge is -0.5.
    float px = (c.origin_x + u * c.width_fraction) * static_cast<float>(c.image_size[0]) - 0.5f;
    float py = (c.origin_y + v * c.height_fraction) * static_cast<float>(c.image_size[1]) - 0.5f;
    if (ctx.lens) {
      const auto p = engine::invert_lens_radial_map(*ctx.lens, px, py);
      px = p[0], py = p[1];
    }
    const auto [X, Y] = g.undo_manual_distortion(px, py);
    if (g.homography) {
      const engine::Homography& h = *g.homography;
      const float p = h[6], q = h[7], s = h[8];
      // A homography's overall sign is arbitrary, so the denominator at (0.5, 0.5) decides which
      // side of the horizon counts as in front. One point on or behind it drops the whole region.
      const float k = 0.5f * p + 0.5f * q + s;
      if (!std::isnan(k)) {
        const float sign = std::signbit(k) ? -1.0f : 1.0f;
        if (sign * (p * X + q * Y + s) <= 1e-6f) return std::nullopt;
      }
    }
    const auto [ox, oy] = g.output_position_from_oriented(X, Y);
    // NaN coordinates are skipped; if none remain the bounds stay infinite and the size test below
    // returns none.
    if (!std::isnan(ox)) x0 = std::min(x0, ox), x1 = std::max(x1, ox);
    if (!std::isnan(oy)) y0 = std::min(y0, oy), y1 = std::max(y1, oy);
  }
  // Clips to the frame before taking the centre: -0.1 to 0.3 becomes 0 to 0.3, centre 0.15.
  x0 = std::max(x0, 0.0f), y0 = std::max(y0, 0.0f);
  x1 = std::min(x1, 1.0f), y1 = std::min(y1, 1.0f);
  if (!(x1 - x0 >= 1e-6f && y1 - y0 >= 1e-6f)) return std::nullopt;
  return interop::FaceRegion{r.name, (x0 + x1) / 2, (y0 + y1) / 2, x1 - x0, y1 - y0};
}

std::string_view export_mime_type(ExportFileType type) {
  switch (type) {
    case ExportFileType::kTiff:
      return "image/tiff";
    case ExportFileType::kPng:
      return "image/png";
    case ExportFileType::kJpegXl:
      return "image/jxl";
    default:
      return "image/jpeg";
  }
}

std::string build_export_xmp(const ExportXmpMetadata& m, const ExportXmpInputs& in,
                             const std::optional<FaceRegionContext>& regions) {
  interop::XmpPacketFields f;
  f.creator_tool = std::string(kExportSoftware);
  f.file_name = base::utf8_lossy(in.source.filename().native());
  f.modify_date = in.metadata_date;
  f.label = m.label;
  if (m.keywords) {
    for (const auto& path : *m.keywords) f.keywords.push_back(interop::KeywordPath{path, {}});
  }
  if (m.regions && regions) {
    for (const ExportRegion& r : *m.regions) {
      if (auto face = transform_face_region(r, *regions))
        f.face_regions.push_back(std::move(*face));
    }
  }
  f.title = m.title;
  f.description = m.description;
  f.rights = m.rights;
  f.creator = m.creators;
  f.format = std::string(export_mime_type(in.format));
  if (m.file_capture_date) f.exif_date = m.file_capture_date;
  if (m.capture_date) f.date_created = m.capture_date;
  f.region_width = in.width;
  f.region_height = in.height;
  f.crop_override = in.crop;
  f.rating = m.rating;
  // The lens name and develop settings are passed in either case; these flags carry the selection
  // to the writer.
  f.write_lens = m.camera;
  f.write_develop = m.develop;
  return interop::write_xmp_packet(f, in.lens, in.develop);
}

}  // namespace trevanoke::exports
