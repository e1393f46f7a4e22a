/*
 * Plans the finishing of a developed photo in horizontal bands, from numbers alone. The planner
 * first joins the blur taps and the resize tables into one weight table, then cuts the output into
 * bands and halves the band height until each band passes the limit test. Bands are derived
 * backwards: output rows give the developed rows they need, and the blur radius widens those. The
 * parameter writer relies on the offsets, radius and bands all coming from one plan.
 */
#include "trevanoke/engine/gpu/export_finish.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "trevanoke/engine/gpu/lanczos3_weights.h"

namespace trevanoke::engine::gpu {
namespace {

ExportPhotoFailure limits(std::string_view text) {
  return ExportPhotoFailure{
      ExportPhotoFailure::Kind::kNotPossibleNow, kReasonLimit, std::string(text), {}};
}

// Workgroups of 16 along one axis, rounded up: 17 rows need 2.
std::uint64_t groups16(std::uint64_t n) {
  return (n + 15) / 16;
}

std::uint64_t round4(std::uint64_t n) {
  return (n + 3) / 4 * 4;
}

// Whether every buffer and dispatch of a band fits the limits.
bool band_fits(const FinishRequest& r, const FinishBand& b, bool resize) {
  const std::uint64_t l = r.storage_limit;
  const std::uint64_t held = b.held_y1 - b.held_y0, out = b.out_y1 - b.out_y0;
  const std::uint64_t w = r.width, c = r.out_width;
  // Three floats a pixel: 1000 held rows of 6000 pixels take 72,000,000 bytes. The 64-bit operands
  // keep these products from wrapping before they are compared.
  if (out * c * 12 > l || held * w * 12 > l) return false;
  if (std::max(held * w * 4, resize ? out * w * 12 : 0) > l) return false;
  const std::uint8_t format = r.hdr ? 0 : r.sample_format;
  // 8-bit output takes 3 bytes a pixel and 16-bit takes 6, rounded up to whole 4-byte words: 5
  // pixels of 8-bit need 16 bytes, not 15.
  const std::uint64_t packed = format == 1   ? round4(out * c * 3)
                               : format == 2 ? round4(out * c * 6)
                                             : out * c * 12;
  if (packed > l) return false;
  // Only rows are tested here. The widths are the same for every band, so plan_export_finish tests
  // them once.
  return groups16(held) <= r.group_limit && groups16(out) <= r.group_limit;
}

}  // namespace

std::uint64_t default_band_rows(std::uint32_t width, std::uint32_t height,
                                std::uint32_t out_height) {
  // A 6000 x 4000 photo written 2000 rows high gets v = 1000 developed rows; the height ratio is
  // 2, so a band has 500 output rows. Without a change of height it would have 1000.
  const std::uint64_t v = std::max<std::uint64_t>(6'000'000 / std::max<std::uint32_t>(width, 1), 1);
  const std::uint64_t d = std::max<std::uint32_t>(out_height, 1);
  std::uint64_t rows = v;
  if (out_height != height) {
    const double f =
        std::floor(static_cast<double>(v) / (static_cast<double>(height) / static_cast<double>(d)));
    // Values outside the integer's range are caught before the cast, where they would be
    // undefined. A height of 0 makes the quotient infinite and ends up here too.
    rows = f >= 18446744073709551615.0 ? std::numeric_limits<std::uint64_t>::max()
           : f > 1.0                   ? static_cast<std::uint64_t>(f)
                                       : 1;
  }
  // For a 40-row output, a count below 40 is raised to 64 and then cut back to 40 by the last
  // line.
  if (rows < std::min<std::uint64_t>(d, 64)) rows = 64;
  return std::min(rows, d);
}

FinishBand plan_single_band(std::uint32_t out_y0, std::uint32_t out_y1, std::uint32_t height,
                            std::uint32_t margin, std::span<const float> vertical,
                            std::uint32_t stride) {
  FinishBand b;
  b.out_y0 = out_y0;
  b.out_y1 = out_y1;
  if (!vertical.empty() && stride > 0) {
    const auto as_u32 = [](float v) -> std::uint64_t {
      // Written as a negated test so that NaN also gives 0; the next line saturates above the
      // largest float below 2^32.
      if (!(v > 0.0f)) return 0;
      if (v > 4294967040.0f) return 4294967295u;
      return static_cast<std::uint64_t>(v);
    };
    std::uint64_t first = std::numeric_limits<std::uint64_t>::max(), end = 0;
    for (std::uint32_t y = out_y0; y < out_y1; ++y) {
      const std::size_t e = std::size_t{y} * stride;
      // Each output row owns stride floats, led by its first source row and its number of source
      // rows. The band needs the union of these ranges over its rows.
      const std::uint64_t f = as_u32(vertical[e]);
      first = std::min(first, f);
      end = std::max(end, f + as_u32(vertical[e + 1]));
    }
    const std::uint64_t h = height;
    // The clamps keep the start on an existing row and the end at 1 or more, even when the table
    // points past the photo.
    b.valid_y0 = static_cast<std::uint32_t>(std::min(std::min(first, h), h > 0 ? h - 1 : 0));
    b.valid_y1 = static_cast<std::uint32_t>(std::max<std::uint64_t>(std::min(end, h), 1));
  } else {
    b.valid_y0 = out_y0;
    b.valid_y1 = out_y1;
  }
  // Valid rows 100 to 300 with a margin of 6 in a 304-row photo hold 94 to 304: the lower end is
  // 306 cut to the height. The test before the subtraction keeps it from wrapping below 0.
  b.held_y0 = b.valid_y0 > margin ? b.valid_y0 - margin : 0;
  const std::uint64_t held_end = std::uint64_t{b.valid_y1} + margin;
  b.held_y1 = static_cast<std::uint32_t>(std::min<std::uint64_t>(held_end, height));
  return b;
}

std::variant<ExportFinishPlan, ExportPhotoFailure> plan_export_finish(const FinishRequest& r) {
  const model::Recipe& recipe = *r.finishing;
  const std::uint32_t W = r.width, H = r.height, c = r.out_width, d = r.out_height;
  // Without a mask this still counts 16 bytes, the size export_coverage_buffer then asks for.
  if (std::max<std::uint64_t>(round4(r.coverage_bytes), 16) > r.storage_limit ||
      groups16(W) > r.group_limit || groups16(c) > r.group_limit) {
    return limits(kPhotoExceedsLimits);
  }
  ExportFinishPlan plan;
  plan.hdr = r.hdr;
  plan.output_space = r.output_space;
  plan.sample_format = r.hdr ? 0 : r.sample_format;
  plan.hdr_peak = r.hdr_peak;
  plan.width = W;
  plan.height = H;
  plan.out_width = c;
  plan.out_height = d;
  plan.scale = r.scale;
  const sharpening::Sharpener sharpener = sharpening::Sharpener::from_recipe(recipe);
  plan.sharpen = recipe.sharpening > 0.0f;
  plan.amount = recipe.sharpening * sharpener.amount;
  plan.threshold = sharpener.threshold;
  plan.halo = sharpener.halo;
  plan.dark = sharpener.dark;
  if (plan.sharpen) {
    const GaussianKernel kernel = gaussian_kernel(r.scale * sharpener.sigma);
    plan.radius = static_cast<std::uint32_t>(kernel.radius);
    plan.weights = kernel.weights;
  } else {
    // With sharpening off, one tap of 1 and a radius of 0 keep the table from being empty; the
    // bands then hold no extra rows, and a resize table starts at offset 1.
    plan.weights = {1.0f};
  }
  plan.resize = c != W || d != H;
  std::span<const float> vertical;
  if (plan.resize && W > 0 && H > 0 && c > 0 && d > 0) {
    const Lanczos3Table across = lanczos3_weights(W, c);
    const Lanczos3Table down = lanczos3_weights(H, d);
    plan.x_offset = static_cast<std::uint32_t>(plan.weights.size());
    plan.x_stride = across.stride;
    plan.weights.insert(plan.weights.end(), across.table.begin(), across.table.end());
    plan.y_offset = static_cast<std::uint32_t>(plan.weights.size());
    plan.y_stride = down.stride;
    plan.weights.insert(plan.weights.end(), down.table.begin(), down.table.end());
    // Taken after the last insert, since growing the vector would leave an earlier span dangling.
    // Nothing may be appended to the weights from here on.
    vertical = std::span<const float>(plan.weights).subspan(plan.y_offset);
  }
  if (4 * std::uint64_t{plan.weights.size()} > r.storage_limit) return limits(kWeightsExceedLimit);

  std::uint64_t rows = default_band_rows(W, H, d);
  std::optional<std::uint32_t> hint = r.band_rows_hint;
  for (;;) {
    std::uint64_t band_rows = rows;
    if (hint) band_rows = std::min<std::uint64_t>(band_rows, std::max<std::uint32_t>(*hint, 1));
    // A band that does not fit discards the whole list, so that all bands are cut at the same
    // height; with resizing, a later band can need more developed rows than the first.
    plan.bands.clear();
    bool fits = true;
    for (std::uint64_t y0 = 0; y0 < d; y0 += band_rows) {
      const auto y1 = static_cast<std::uint32_t>(std::min<std::uint64_t>(y0 + band_rows, d));
      const FinishBand b = plan_single_band(static_cast<std::uint32_t>(y0), y1, H, plan.radius,
                                            vertical, plan.y_stride);
      if (!band_fits(r, b, plan.resize)) {
        fits = false;
        break;
      }
      plan.bands.push_back(b);
    }
    if (fits) break;
    const std::uint32_t first_rows =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(band_rows, d));
    // Each retry at least halves the height, as in 1000, 500, 250, so the loop ends either with a
    // fitting split or here at one row.
    if (first_rows < 2) return limits(kSingleRowBand);
    hint = first_rows / 2;
  }
  plan.vignette = effects::PostCropVignette::from_recipe(recipe, W, H);
  plan.grain = effects::GrainField::from_recipe(recipe, W, H, r.scale);
  plan.spatial_effects =
      !r.hdr && (recipe.effects.grain != 0.0f || recipe.effects.vignette != 0.0f);
  return plan;
}

ParamBlock finish_params(const ExportFinishPlan& plan, const FinishBand& b,
                         std::uint32_t pack_groups_x) {
  const std::uint32_t held = b.held_y1 - b.held_y0;
  // Held rows above the first valid one, there only for the blur to read.
  const std::uint32_t crop_y = b.valid_y0 - b.held_y0;
  // Gives the reference something to bind to; each use below tests plan.vignette first and falls
  // back to a neutral value.
  const effects::PostCropVignette none;
  const effects::PostCropVignette& v = plan.vignette ? *plan.vignette : none;
  ParamBlock block;
  // Forty 4-byte values, told apart by position alone, so the order here must stay in step with
  // what the kernels read. HDR writes output space 2 whatever the plan holds. Without a resize,
  // the skipped margin is given as a float index: width 100 and 2 rows above give 600. The
  // vignette style is stored plus one, which leaves 0 to mean none.
  block.u32(plan.width)
      .u32(held)
      .u32(crop_y)
      .u32(b.valid_y1 - b.valid_y0)
      .u32(plan.out_width)
      .u32(b.out_y1 - b.out_y0)
      .u32(b.out_y0)
      .u32(b.held_y0)
      .u32(plan.width)
      .u32(plan.height)
      .u32(plan.hdr ? 2u : plan.output_space)
      .u32(plan.resize ? 1u : 0u)
      .u32(plan.radius)
      .f32(plan.amount)
      .f32(plan.threshold)
      .f32(plan.halo)
      .f32(plan.dark)
      .u32(plan.x_offset)
      .u32(plan.x_stride)
      .u32(plan.y_offset)
      .u32(plan.y_stride)
      .u32(plan.resize ? 0u : 3u * plan.width * crop_y)
      .u32(pack_groups_x)
      .f32(plan.scale)
      .f32(plan.grain.amount)
      .f32(plan.grain.cell)
      .f32(plan.grain.coarse)
      .f32(plan.grain.fine)
      .u32(plan.grain.seed)
      .f32(plan.vignette ? v.amount : 0.0f)
      .u32(plan.vignette ? std::uint32_t{v.style} + 1u : 0u)
      .f32(plan.vignette ? v.highlights : 0.0f)
      .f32(plan.vignette ? v.scale_x : 1.0f)
      .f32(plan.vignette ? v.scale_y : 1.0f)
      .f32(plan.vignette ? v.power : 2.0f)
      .f32(plan.vignette ? v.midpoint : 0.0f)
      .f32(plan.vignette ? v.feather : 1.0f)
      .f32(plan.hdr ? plan.hdr_peak : 0.0f)
      .u32(plan.hdr && (plan.sharpen || plan.resize) ? 1u : 0u)
      .u32(0);
  return block;
}

}  // namespace trevanoke::engine::gpu
