// Region sampling: an output pixel through the view geometry, the lens warp (distortion,
// lateral colour with its X-Trans stripe guard), vignetting and a gain map to a photo sample;
// and the row worker that samples and develops a region without masks.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "trevanoke/base/cancel.h"
#include "trevanoke/base/image.h"
#include "trevanoke/engine/geometry/lens_geometry.h"
#include "trevanoke/engine/geometry/view_geometry.h"
#include "trevanoke/engine/pixel/pixel_stages.h"

namespace trevanoke::engine {

// A photo as sampling reads it: linear camera RGB planes, the X-Trans flag and the optional
// transparency mask (one coverage byte per cell).
struct CoverageMask {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> cells;
};
// The pixels may hold only a window of the photo (a region developed alone): positions are in
// the whole photo's pixels, `whole_width` × `whole_height` (0: the pixels' own size), and the
// window's first pixel centre is at `origin_x`, `origin_y` there (a fraction of a pixel where the
// window was developed reduced); reads outside the window take its edge.
struct SamplingPhoto {
  base::ImageView3<const float> pixels;
  bool xtrans = false;
  const CoverageMask* coverage = nullptr;
  float origin_x = 0.0f, origin_y = 0.0f;
  std::uint32_t whole_width = 0, whole_height = 0;
};

struct LensModel {
  float cx = 0, cy = 0;                                     // optical centre in photo pixels
  float radius_unit = 1;                                    // half the photo diagonal
  float fill = 1;                                           // zoom that hides the empty edges
  float amount = 1;                                         // distortion amount
  std::shared_ptr<const model::LensCorrection> correction;  // tables
  // The photo's measured aberration (red, blue), used at the distorted radius.
  std::optional<std::pair<model::RadialTable, model::RadialTable>> measured;

  std::array<float, 3> scales(float r) const;
};
struct VignettingModel {
  model::RadialTable table;
  float cx = 0, cy = 0, radius_unit = 1, exponent = 1;
};
struct GainMapModel {
  model::GainMapGrid grid;
  float width = 1, height = 1, exponent = 1;
  bool after_warp = false;
};
struct Sampler {
  LensModel lens;
  std::optional<VignettingModel> vignetting;
  std::optional<GainMapModel> gain_map;
};

// Bilinear, clamped to the photo's edges.
Vec3 sample_photo(const SamplingPhoto& photo, float x, float y);
Vec3 footprint_sample(const SamplingPhoto& photo, float x, float y, float spread);

struct OutputPosition {
  std::array<float, 2> source;     // through the geometry
  std::array<float, 2> corrected;  // through the lens map
};
// None when the position is outside the photo (beyond the default crop under a perspective or
// manual distortion, or in an empty mask cell).
std::optional<OutputPosition> sample_output_position(const SamplingPhoto& photo,
                                                     const LensModel* lens,
                                                     const GeometryView& geometry, float u,
                                                     float v);
// The lens-corrected sample at source position (x, y).
Vec3 sample_region(const Sampler& sampler, const SamplingPhoto& photo, float x, float y,
                   float spread);

// The X-Trans stripe guard of the lateral-colour correction.
struct StripeEvidence {
  float evidence = 0;
  bool uniform = false;
};
StripeEvidence stripe_periodic(const SamplingPhoto& photo, float x, float y, int dx, int dy);
Vec3 stripe_ca_sample(const SamplingPhoto& photo, std::array<float, 2> green, const Vec3& rs,
                      const Vec3& gs, const Vec3& bs);

// The pass over a region's pixels.
struct RegionPass {
  std::uint32_t x = 0, y = 0, width = 1, height = 1;
  std::uint32_t out_width = 1, out_height = 1;
  float spread = 0;
  std::optional<base::CancelFlag> cancel;
};
struct RegionSample {
  Vec3 sample;
  std::array<float, 2> position;
};
RegionSample next_region_sample(const RegionPass& pass, const SamplingPhoto& photo,
                                const Sampler* sampler, const GeometryView& geometry,
                                std::size_t i);
// The samples (three floats each) and positions (two floats each) of the pass's pixels from
// `first` on, as many as `samples` holds: the values next_region_sample gives, made a row at a
// time. `positions` holds two floats for each.
void sample_region_pixels(const RegionPass& pass, const SamplingPhoto& photo,
                          const Sampler* sampler, const GeometryView& geometry, std::size_t first,
                          std::span<float> samples, std::span<float> positions);

}  // namespace trevanoke::engine
