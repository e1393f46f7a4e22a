/*
 * Prepares the sampling of an export's bands: which photo rows a band needs, the parameter vector
 * the sampling shader reads, and the recorded dispatch. The vector from export_sampling_params is
 * built once for a photo, then passed to encode_band_sampling, which overwrites its per-band
 * entries in place before uploading it. For a photo sent in strips, plan_photo_strips gives each
 * band's row range, write_photo_rows uploads such a range to the start of a buffer, and the
 * range's first row has to reach the shader as photo_y0.
 */
#include "trevanoke/engine/gpu/export_sampling.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "trevanoke/engine/geometry/sampling_header.h"

namespace trevanoke::engine::gpu {
namespace {

// Indices into the sampling vector. The lens block's 16 floats fill 35 to 50, ending just before
// kCount at 51, so neither can grow without moving the other.
constexpr std::size_t kRegion = 4, kSpread = 8, kCount = 51, kXtrans = 55, kCoverage = 56,
                      kPhotoY0 = 58, kLens = 35;

// The photo rows reached by one output pixel centre (none outside the photo under a perspective
// or a manual distortion), every colour channel through the lens map.
struct RowReach {
  // Starting at opposite infinities lets the first finite row set both ends; if no row is taken
  // they stay infinite, which band_photo_rows tests for.
  float low = std::numeric_limits<float>::infinity();
  float high = -std::numeric_limits<float>::infinity();

  void add(const ExportSamplingPhoto& photo, const engine::Sampler* sampler,
           const Geometry& geometry, std::uint32_t x, std::uint32_t y) {
    const float u = (static_cast<float>(x) + 0.5f) / static_cast<float>(geometry.out[0]);
    const float v = (static_cast<float>(y) + 0.5f) / static_cast<float>(geometry.out[1]);
    const std::array<float, 2> p = geometry.source(u, v);
    // Pixel centres lie on whole numbers here, so the photo's edges are half a pixel further out:
    // with a full inset and a height of 100, rows from -0.5 to 99.5 count as inside.
    if (geometry.perspective_or_manual()) {
      const auto& in = geometry.inset;
      const float w = static_cast<float>(photo.width), h = static_cast<float>(photo.height);
      if (p[0] < in[0] * w - 0.5f || p[1] < in[1] * h - 0.5f || p[0] > (in[0] + in[2]) * w - 0.5f ||
          p[1] > (in[1] + in[3]) * h - 0.5f) {
        return;
      }
    }
    if (sampler == nullptr) {
      take(p[1]);
      return;
    }
    // The lens map works from pixel corners, hence 0.5 added before and taken off after. With cy
    // 50, fill 1 and a row of 79.5, dy is 30; a channel scale of 1.01 then reaches row 79.8.
    const LensModel& lens = sampler->lens;
    const float dx = (p[0] + 0.5f - lens.cx) * lens.fill;
    const float dy = (p[1] + 0.5f - lens.cy) * lens.fill;
    const float r = std::sqrt(dx * dx + dy * dy) / lens.radius_unit;
    for (const float s : lens.scales(r)) take(lens.cy + dy * s - 0.5f);
  }
  void take(float row) {
    // A single infinite row would otherwise make the whole reach infinite and force the fallback
    // to the full photo.
    if (!std::isfinite(row)) return;
    low = std::min(low, row);
    high = std::max(high, row);
  }
};

}  // namespace

std::vector<float> export_sampling_params(const Geometry& geometry, const engine::Sampler* sampler,
                                          const ExportSamplingPhoto& photo) {
  std::vector<float> params(sampling::kHeaderLen, 0.0f);
  // This must run before the assignments below, which replace entries of the same header. The lens
  // tables are appended after the fixed header, so the header has to keep its full length.
  write_geometry_header(geometry, params);
  std::vector<float> tables;
  const std::array<float, 16> lens = sampling::lens_gpu_params(sampler, tables);
  std::copy(lens.begin(), lens.end(), params.begin() + kLens);
  params.insert(params.end(), tables.begin(), tables.end());
  params[0] = static_cast<float>(photo.width);
  params[1] = static_cast<float>(photo.height);
  params[kSpread] = 0.0f;
  params[kXtrans] = photo.xtrans ? 1.0f : 0.0f;
  if (photo.coverage != nullptr) {
    params[kCoverage] = static_cast<float>(photo.coverage->width);
    params[kCoverage + 1] = static_cast<float>(photo.coverage->height);
  }
  return params;
}

PhotoRows band_photo_rows(const ExportSamplingPhoto& photo, const engine::Sampler* sampler,
                          const Geometry& geometry, std::uint32_t y0, std::uint32_t y1) {
  const std::uint32_t h = photo.height;
  const std::uint32_t w = geometry.out[0];
  if (h == 0) return {0, 0};
  if (y1 <= y0 || w == 0) return {0, 1};
  RowReach reach;
  const auto whole_row = [&](std::uint32_t y) {
    for (std::uint32_t x = 0; x < w; ++x) reach.add(photo, sampler, geometry, x, y);
  };
  whole_row(y0);
  // A one-row band has the same first and last row, so it is walked once.
  if (y1 - 1 != y0) whole_row(y1 - 1);
  for (std::uint32_t y = y0; y < y1; ++y) {
    reach.add(photo, sampler, geometry, 0, y);
    reach.add(photo, sampler, geometry, w - 1, y);
  }
  // The 64-bit counter cannot wrap when 32 is added near the top of the 32-bit range. Small bands
  // skip this loop, as their borders are already covered.
  for (std::uint64_t y = std::uint64_t{y0} + 32; y < y1 - 1; y += 32) {
    for (std::uint32_t x = 32; x < w - 1; x += 32) {
      reach.add(photo, sampler, geometry, x, static_cast<std::uint32_t>(y));
    }
  }
  if (!std::isfinite(reach.low) || !std::isfinite(reach.high)) return {0, h};
  const double margin = photo.xtrans && sampler != nullptr ? 20.0 : 2.0;
  // With a reach of 100.4 to 180.2 and a margin of 2, start is 98 and end is 184, exclusive. The
  // clamps keep at least one row inside the photo even when the band maps wholly above or below
  // it.
  const double start = std::clamp(std::floor(reach.low) - margin, 0.0, double(h - 1));
  double end = std::min<double>(h, std::max(std::ceil(reach.high) + margin + 1.0, 1.0));
  end = std::min<double>(std::max(end, start + 1.0), h);
  return {static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(end)};
}

std::optional<std::vector<PhotoRows>> plan_photo_strips(const ExportFinishPlan& plan,
                                                        const ExportSamplingPhoto& photo,
                                                        const engine::Sampler* sampler,
                                                        const Geometry& geometry,
                                                        std::uint64_t storage_limit) {
  std::vector<PhotoRows> strips;
  strips.reserve(plan.bands.size());
  for (const FinishBand& band : plan.bands) {
    const PhotoRows rows = band_photo_rows(photo, sampler, geometry, band.held_y0, band.held_y1);
    // One oversized strip rejects the whole plan, not just its band. At 6000 pixels wide, 1000
    // rows need 72,000,000 bytes.
    if (12 * std::uint64_t{photo.width} * (rows.end - rows.start) > storage_limit) {
      return std::nullopt;
    }
    strips.push_back(rows);
  }
  return strips;
}

BandGrid band_grid(std::uint64_t n, std::uint32_t group_limit) {
  // Rounds up to whole groups of 256, then wraps them into rows of gx. For n = 100,000 and a limit
  // of 256 there are 391 groups, giving a 256 × 2 grid; n = 0 still gives 1 × 1.
  const std::uint64_t groups = (n + 255) / 256;
  const std::uint64_t gx =
      std::max<std::uint64_t>(std::min<std::uint64_t>(groups, std::max(group_limit, 1u)), 1);
  const std::uint64_t gy = std::max<std::uint64_t>((groups + gx - 1) / gx, 1);
  return {static_cast<std::uint32_t>(gx), static_cast<std::uint32_t>(gy)};
}

base::Result<std::shared_ptr<const SampledRegion>> encode_band_sampling(
    ExportDevice& device, std::vector<float>& params, const BandSamplingSource& source,
    std::uint32_t width, const FinishBand& band, Commands& commands) {
  Device& d = device.device;
  // The pipeline is built on first use and kept on the device for later bands.
  if (!device.sample_region) {
    TREVANOKE_ASSIGN_OR_RETURN(device.sample_region, build_sample_region_pipeline(d));
  }
  const std::uint32_t rows = band.held_y1 - band.held_y0;
  const std::uint64_t n = std::uint64_t{width} * rows;
  const BandGrid grid = band_grid(n, d.limits().max_workgroups_per_dimension);
  // Every entry that varies by band is rewritten here, so nothing from the previous band remains
  // in the shared vector.
  params[kRegion] = 0.0f;
  params[kRegion + 1] = static_cast<float>(band.held_y0);
  params[kRegion + 2] = static_cast<float>(width);
  params[kRegion + 3] = static_cast<float>(rows);
  params[kCount] = static_cast<float>(grid.gx);
  params[kPhotoY0] = static_cast<float>(source.photo_y0);
  TREVANOKE_ASSIGN_OR_RETURN(Buffer sampling,
                             kept_buffer(device, KeptSlot::kSampling, "Export sampling params",
                                         4 * std::uint64_t{params.size()}, kStorage | kCopyDst));
  TREVANOKE_TRY(d.write_values(sampling, 0, std::span<const float>(params)));
  auto region = std::make_shared<SampledRegion>();
  region->width = width;
  region->height = rows;
  TREVANOKE_ASSIGN_OR_RETURN(region->samples, kept_buffer(device, KeptSlot::kSamples,
                                                          "Export band samples", 12 * n, kStorage));
  TREVANOKE_ASSIGN_OR_RETURN(
      region->positions,
      kept_buffer(device, KeptSlot::kPositions, "Export band positions", 8 * n, kStorage));
  TREVANOKE_ASSIGN_OR_RETURN(
      region->output,
      kept_buffer(device, KeptSlot::kPixels, "Export band pixels", 12 * n, kStorage | kCopySrc));
  // This only records the work; submitting the commands is left to the caller. The output buffer
  // is allocated above but not bound here, since sampling does not write it.
  commands.dispatch(device.sample_region,
                    {{10, source.photo},
                     {11, source.coverage},
                     {12, sampling},
                     {14, region->samples},
                     {15, region->positions}},
                    grid.gx, grid.gy);
  return region;
}

base::Status write_photo_rows(Device& device, const Buffer& buffer,
                              base::ImageView3<const float> pixels, PhotoRows rows) {
  const std::size_t width = pixels.width();
  if (width == 0 || rows.end <= rows.start) return {};
  // A width of 6000 gives pieces of 174 rows. The minimum of one row keeps the loop advancing for
  // very wide photos.
  const std::size_t piece_rows = std::max<std::size_t>(1, (std::size_t{1} << 20) / width);
  std::vector<float> packed;
  for (std::size_t y = rows.start; y < rows.end; y += piece_rows) {
    const std::size_t last = std::min<std::size_t>(y + piece_rows, rows.end);
    packed.resize(3 * width * (last - y));
    for (std::size_t row = y; row < last; ++row) {
      float* out = packed.data() + 3 * width * (row - y);
      const float* r = pixels.row(0, row);
      const float* g = pixels.row(1, row);
      const float* b = pixels.row(2, row);
      for (std::size_t x = 0; x < width; ++x) {
        out[3 * x] = r[x];
        out[3 * x + 1] = g[x];
        out[3 * x + 2] = b[x];
      }
    }
    // Offsets count from rows.start, so the strip's first row lands at byte 0, matching a photo_y0
    // of rows.start.
    TREVANOKE_TRY(
        device.write_values(buffer, 12 * width * (y - rows.start), std::span<const float>(packed)));
  }
  return {};
}

}  // namespace trevanoke::engine::gpu
