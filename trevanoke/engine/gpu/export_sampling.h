// The sampling of an export's bands on the export device: the sampling vector of the photo (the
// region-sampling shader's header, filled once a photo, and its lens tables), the photo rows a
// band's held rows reach (for a photo uploaded in strips), and the band's `sample_region`
// dispatch into the device's kept sample and position buffers, whose result the develop program
// reads without anything coming back to the host.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "trevanoke/base/error.h"
#include "trevanoke/base/image.h"
#include "trevanoke/engine/geometry/region_sampling.h"
#include "trevanoke/engine/geometry/render_geometry.h"
#include "trevanoke/engine/gpu/export_device.h"
#include "trevanoke/engine/gpu/export_finish.h"
#include "trevanoke/engine/gpu/resident_photo.h"

namespace trevanoke::engine::gpu {

// The photo as the bands sample it: its size, the X-Trans flag and the transparency mask.
struct ExportSamplingPhoto {
  std::uint32_t width = 0, height = 0;
  bool xtrans = false;
  const CoverageMask* coverage = nullptr;
};

// The sampling vector of the photo: the 59 header floats (geometry, lens, X-Trans flag, mask
// size; the per-band REGION, COUNT and PHOTO_Y0 left 0, SPREAD 0) followed by the lens tables.
std::vector<float> export_sampling_params(const Geometry& geometry, const engine::Sampler* sampler,
                                          const ExportSamplingPhoto& photo);

// Photo rows [start, end).
struct PhotoRows {
  std::uint32_t start = 0, end = 0;
};

// The photo rows the output rows [y0, y1) of the geometry's output sample: the output-to-photo
// mapping of the sampling (geometry, then the lens map of each colour channel) at the pixel
// centres of the range's border rows and columns and of an interior grid every 32 pixels, widened
// by 2 rows (20 for an X-Trans photo under a lens model) for the bilinear taps and the stripe
// guard. (0, 0) for a photo of no rows, (0, 1) for an empty range; the whole photo when nothing
// maps.
PhotoRows band_photo_rows(const ExportSamplingPhoto& photo, const engine::Sampler* sampler,
                          const Geometry& geometry, std::uint32_t y0, std::uint32_t y1);

// Every band's photo rows when the photo is uploaded in strips; none when a strip of some band
// does not fit the storage limit (12 bytes a pixel).
std::optional<std::vector<PhotoRows>> plan_photo_strips(const ExportFinishPlan& plan,
                                                        const ExportSamplingPhoto& photo,
                                                        const engine::Sampler* sampler,
                                                        const Geometry& geometry,
                                                        std::uint64_t storage_limit);

inline constexpr std::string_view kStripsExceedLimit =
    "Single-row band exceeds GPU storage or dispatch limits";

// The dispatch grid of a 256-wide entry point over n invocations within the group limit.
struct BandGrid {
  std::uint32_t gx = 1, gy = 1;
};
BandGrid band_grid(std::uint64_t n, std::uint32_t group_limit);

// What a band's sampling reads: the photo buffer (the whole photo, or the band's strip whose
// first row is `photo_y0`), the transparency mask words and the photo's sampling vector.
struct BandSamplingSource {
  Buffer photo;
  Buffer coverage;
  std::uint32_t photo_y0 = 0;
};

// Records the band's `sample_region` dispatch over its held rows (W × Rh pixels) into
// `commands`: the sampling vector with the band's REGION, COUNT and PHOTO_Y0 written to "Export
// sampling params", the samples and positions into "Export band samples" and "Export band
// positions", and the region the develop program reads, whose output is "Export band pixels"
// (all from the device's kept slots).
base::Result<std::shared_ptr<const SampledRegion>> encode_band_sampling(
    ExportDevice& device, std::vector<float>& params, const BandSamplingSource& source,
    std::uint32_t width, const FinishBand& band, Commands& commands);

// The rows [rows.start, rows.end) of a planar photo written packed (three floats a pixel) at the
// start of `buffer` through queued writes of at most 1,048,576 pixels each.
base::Status write_photo_rows(Device& device, const Buffer& buffer,
                              base::ImageView3<const float> pixels, PhotoRows rows);

}  // namespace trevanoke::engine::gpu
