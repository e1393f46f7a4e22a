/*
 * Turns a photo and its camera preview into matched colour cells for fitting, or a refusal saying
 * why that cannot be done. prepare_preview_pairs drives it in a fixed order: render the photo and
 * a clip mask, reduce both to cells, crop the preview, search for the alignment, then filter and
 * split the cells. The preview is turned once into a summed-area table, which the parallel
 * candidates share read-only, so each trial resamples it at a constant cost per cell. NaN marks a
 * cell without data from the resampling through the detail maps to the correlations, which skip
 * it.
 */
#include "trevanoke/core/camera_look/preview_pairs.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <tuple>

#include "fmt/format.h"
#include "trevanoke/base/pool.h"
#include "trevanoke/colour/cielab.h"
#include "trevanoke/engine/render/measurement_render.h"

namespace trevanoke::core::look {

namespace {

constexpr std::uint32_t kMeasureEdge = 768;
constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
// Fewer training cells than this end in a refusal; held-out cells do not count towards it.
constexpr std::size_t kMinTrainPairs = 256;

// The weights add up to 1, so a neutral (v, v, v) keeps the value v. A NaN channel makes the
// result NaN, which is how cells outside the preview stay gaps in the luminance maps.
float preview_luminance(const Rgb& c) {
  return 0.28804f * c[0] + 0.711874f * c[1] + 0.000086f * c[2];
}

// Linear ProPhoto to linear sRGB. Each row adds up to 1 within rounding, so neutrals stay neutral.
// Nothing is clamped: a colour outside sRGB comes out negative or above 1.
Rgb pro_to_rgb(const Rgb& c) {
  return {2.034075f * c[0] - 0.727334f * c[1] - 0.306742f * c[2],
          -0.228813f * c[0] + 1.231731f * c[1] - 0.002918f * c[2],
          -0.00857f * c[0] - 0.153286f * c[1] + 1.161856f * c[2]};
}

// Round half away from zero, saturating at 0 and 2³² − 1.
std::uint32_t round_u32(float v) {
  // Written as a negation so that NaN gives 0 as well as negative values.
  if (!(v > 0.0f)) return 0;
  const float r = std::round(v);
  // As a float this constant is 2³², the first value the cast below could not represent; casting
  // it would be undefined behaviour.
  if (r >= 4294967295.0f) return 4294967295u;
  return static_cast<std::uint32_t>(r);
}

// Half-open: x1 and y1 lie just outside.
struct Region {
  std::uint32_t x0, y0, x1, y1;
};
// The order is a contract: index 0 is the centre, 1 to 4 the quadrants, and the acceptance test
// reads the correlations by these positions. The quadrants tile the grid without overlap even at
// odd sizes, since both sides split at the same w / 2 and h / 2; the centre overlaps all four.
std::array<Region, 5> regions_of(std::uint32_t w, std::uint32_t h) {
  return {Region{w / 4, h / 4, 3 * w / 4, 3 * h / 4}, Region{0, 0, w / 2, h / 2},
          Region{w / 2, 0, w, h / 2}, Region{0, h / 2, w / 2, h}, Region{w / 2, h / 2, w, h}};
}

// Pearson correlation over one region, from running sums in a single pass. The result does not
// change with the gain or offset of either map, so preview and photo need not agree in contrast.
float correlation(std::span<const float> a, std::span<const float> b, std::uint32_t width,
                  const Region& r) {
  double n = 0, sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
  for (std::uint32_t y = r.y0; y < r.y1; ++y)
    for (std::uint32_t x = r.x0; x < r.x1; ++x) {
      const std::size_t i = std::size_t{y} * width + x;
      // A gap in either map drops the cell from all the sums, so both means and variances cover
      // the same cells.
      if (!std::isfinite(a[i]) || !std::isfinite(b[i])) continue;
      const double p = a[i], q = b[i];
      n += 1;
      sa += p;
      sb += q;
      saa += p * p;
      sbb += q * q;
      sab += p * q;
    }
  // Too few shared cells would correlate by chance. Returning 0 rather than NaN keeps the score
  // finite and makes a region without evidence count against the candidate.
  if (n < 16) return 0.0f;
  const double va = saa / n - sa * sa / (n * n), vb = sbb / n - sb * sb / (n * n);
  // A flat region has no detail to match, and rounding can take its variance slightly below zero;
  // both would break the square root or the division.
  if (va <= 0 || vb <= 0) return 0.0f;
  return static_cast<float>((sab / n - sa * sb / (n * n)) / std::sqrt(va * vb));
}

// The fields are filled by position in the search stages, scale first, whereas PreviewAlignment
// puts its scale after the offsets. Offsets are in grid cells.
struct Candidate {
  float scale = 1.0f, k1 = 0.0f, k2 = 0.0f, offset_x = 0.0f, offset_y = 0.0f;
};

// Holds references to the table and the detail map, so both must outlive the search. Worker
// threads read it at the same time and nothing may change it meanwhile.
struct SearchInputs {
  const PreviewTable& table;
  const std::vector<float>& photo_detail;
  std::uint32_t width, height;
  std::array<float, 2> extent;
};

// Lays the preview over the grid as the candidate says, takes its luminance detail and compares
// that with the photo's in the five regions. The score is their plain mean, so a candidate that
// fits the centre but drifts in the corners loses to one that fits everywhere.
PreviewAlignment score_candidate(const SearchInputs& in, const Candidate& c) {
  const Resampled r = resample_preview_box(in.table, in.width, in.height, c.scale, {c.k1, c.k2},
                                           {c.offset_x, c.offset_y}, in.extent);
  std::vector<float> y(r.colours.size());
  for (std::size_t i = 0; i < y.size(); ++i) y[i] = preview_luminance(r.colours[i]);
  const std::vector<float> detail = log_detail_map(y, in.width, in.height);
  PreviewAlignment a{c.k1, c.k2, c.offset_x, c.offset_y, c.scale, {}, 0.0f};
  const auto regions = regions_of(in.width, in.height);
  float sum = 0.0f;
  for (std::size_t k = 0; k < 5; ++k) {
    a.correlations[k] = correlation(detail, in.photo_detail, in.width, regions[k]);
    sum += a.correlations[k];
  }
  a.score = sum / 5.0f;
  return a;
}

// Scores the candidates in parallel, then picks the winner in one sequential pass. The previous
// best competes too, so a later stage can never end with a lower score than it began with. Without
// a previous best the candidate list must not be empty, as the result is dereferenced unchecked.
FitResult<PreviewAlignment> best_alignment(const SearchInputs& in,
                                           const std::vector<Candidate>& candidates,
                                           const std::optional<PreviewAlignment>& previous,
                                           const base::CancelFlag* cancel) {
  // Each evaluation reads the cancel flag first; the first message stops the rest.
  base::PoolOptions<std::string> options;
  options.order = base::ErrorOrder::kFirstToHappen;
  auto scored = base::parallel_map(
      candidates.size(),
      [&](std::size_t i) -> std::expected<PreviewAlignment, std::string> {
        if (cancel != nullptr && cancel->is_cancelled()) {
          return std::unexpected(std::string(kFitCancelled));
        }
        return score_candidate(in, candidates[i]);
      },
      options);
  if (!scored) return refuse_transient(std::move(scored.error()));
  std::optional<PreviewAlignment> best = previous;
  for (const PreviewAlignment& s : *scored) {
    // The strict comparison keeps the earlier alignment on a tie, so a refinement that gains
    // nothing leaves the previous one in place.
    if (!best || s.score > best->score) best = s;
  }
  return *best;
}

}  // namespace

// The logarithm turns a brightness factor into an added constant, which subtracting the local mean
// removes: doubling all values adds about ln 2 to the centre and to the mean alike. Only local
// texture remains. Values must hold width × height entries.
std::vector<float> log_detail_map(std::span<const float> values, std::uint32_t width,
                                  std::uint32_t height) {
  std::vector<float> out(std::size_t{width} * height, kNan);
  // No cell has a full 5 × 5 neighbourhood here, so the whole map is a gap.
  if (width < 5 || height < 5) return out;
  // A value that is not a number (a photo cell that is not finite, a preview cell whose footprint
  // leaves the preview) is a gap, and so is every cell whose neighbourhood holds one: read as a
  // value, it would put a step as deep as ln(0.001) at the preview's border, and a photo that shows
  // a little more than its preview would never line up in its corners.
  std::vector<float> logs(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    // NaN also becomes 0 here, so the next line has to test the original value.
    const float v = values[i] > 0.0f ? values[i] : 0.0f;
    logs[i] = std::isnan(values[i]) ? kNan : std::log(v + 0.001f);
  }
  // Adding 2 on the left side of the test avoids the wrap-around that an unsigned height - 2 could
  // give.
  for (std::uint32_t y = 2; y + 2 < height; ++y)
    for (std::uint32_t x = 2; x + 2 < width; ++x) {
      float sum = 0.0f;
      for (std::uint32_t dy = 0; dy < 5; ++dy)
        for (std::uint32_t dx = 0; dx < 5; ++dx)
          sum += logs[std::size_t{y + dy - 2} * width + (x + dx - 2)];
      out[std::size_t{y} * width + x] = logs[std::size_t{y} * width + x] - sum / 25.0f;
    }
  return out;
}

// Entry (y, x) holds the sums of all pixels above and to the left of it, so any box total later
// needs four lookups. The extra first row and column stay zero and spare boxes at the border a
// special case.
PreviewTable preview_table(std::span<const Rgb> pixels, std::span<const std::uint8_t> flags,
                           std::uint32_t width, std::uint32_t height) {
  PreviewTable t;
  t.width = width;
  t.height = height;
  const std::size_t stride = std::size_t{width} + 1;
  t.sums.assign(stride * (std::size_t{height} + 1), {0.0, 0.0, 0.0, 0.0});
  for (std::uint32_t y = 0; y < height; ++y) {
    // Running sums along the current row; adding the entry one row up completes the rectangle.
    // Doubles keep small differences between large totals usable and the flag counts exact.
    std::array<double, 4> row{};
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::size_t i = std::size_t{y} * width + x;
      for (std::size_t c = 0; c < 3; ++c) row[c] += pixels[i][c];
      row[3] += flags[i];
      const std::size_t at = (std::size_t{y} + 1) * stride + x + 1;
      for (std::size_t c = 0; c < 4; ++c) t.sums[at][c] = t.sums[at - stride][c] + row[c];
    }
  }
  return t;
}

// Works backwards: for each grid cell it finds the box of preview pixels beneath it and averages
// that box. With a preview 1536 wide and an extent of 192 cells, sx is 8, so at scale 1 cell 10
// averages pixels 80 to 88; an offset of 1 moves that to 72 to 80. A scale above 1 enlarges the
// preview on the grid, so each cell covers fewer pixels.
Resampled resample_preview_box(const PreviewTable& table, std::uint32_t w, std::uint32_t h,
                               float scale, std::array<float, 2> k, std::array<float, 2> offset,
                               std::array<float, 2> extent) {
  Resampled out;
  out.colours.assign(std::size_t{w} * h, {kNan, kNan, kNan});
  // Cells start as NaN and flagged, and those skipped below stay so. Callers can tell a gap by
  // either.
  out.flagged.assign(std::size_t{w} * h, 1);
  if (w == 0 || h == 0) return out;
  const float pw = static_cast<float>(table.width), ph = static_cast<float>(table.height);
  const float ew = extent[0] > 0.0f ? extent[0] : static_cast<float>(w);
  const float eh = extent[1] > 0.0f ? extent[1] : static_cast<float>(h);
  const float sx = pw / ew, sy = ph / eh;
  const float cx = ew / 2.0f, cy = eh / 2.0f;
  const float r2 = cx * cx + cy * cy;
  const std::size_t stride = std::size_t{table.width} + 1;
  const auto at = [&](std::uint32_t y, std::uint32_t x) -> const std::array<double, 4>& {
    return table.sums[std::size_t{y} * stride + x];
  };
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      const float fx = static_cast<float>(x), fy = static_cast<float>(y);
      const float X = fx + 0.5f - cx - offset[0];
      const float Y = fy + 0.5f - cy - offset[1];
      // Squared distance from the centre, 1 at the corners of the extent, so the radial terms mean
      // the same at any grid size.
      const float rho2 = (X * X + Y * Y) / r2;
      // The radial shift is taken once at the cell's centre and added to both edges, so the box
      // moves but keeps its size. With k = {0.02, 0} at scale 1, a cell near the corner reads
      // about 2 % further out.
      const float f = (k[0] + k[1] * rho2) * rho2 / scale;
      const float left = sx * (cx + (fx - cx - offset[0]) / scale) + f * X * sx;
      const float right = sx * (cx + (fx + 1.0f - cx - offset[0]) / scale) + f * X * sx;
      const float top = sy * (cy + (fy - cy - offset[1]) / scale) + f * Y * sy;
      const float bottom = sy * (cy + (fy + 1.0f - cy - offset[1]) / scale) + f * Y * sy;
      // A box that leaves the preview is dropped rather than cut, since a partial average would
      // stand for another area. The negated tests drop NaN edges too.
      if (!(left >= 0.0f) || !(top >= 0.0f) || !(bottom <= ph) || !(right <= pw)) continue;
      const std::uint32_t px0 = round_u32(left), py0 = round_u32(top);
      // Where the preview is coarser than the grid, both edges can round to the same pixel; the
      // box is then widened to one pixel. The cap at the table's size can empty it again at the
      // far edge, which the next test catches.
      const std::uint32_t px1 = std::min(std::max(round_u32(right), px0 + 1), table.width);
      const std::uint32_t py1 = std::min(std::max(round_u32(bottom), py0 + 1), table.height);
      if (px0 >= px1 || py0 >= py1) continue;
      std::array<double, 4> s{};
      // Box total by inclusion and exclusion: the corner subtracted twice is added back.
      for (std::size_t c = 0; c < 4; ++c)
        s[c] = at(py1, px1)[c] - at(py0, px1)[c] - at(py1, px0)[c] + at(py0, px0)[c];
      const double area = std::max<double>(double(px1 - px0) * double(py1 - py0), 1.0);
      const std::size_t i = std::size_t{y} * w + x;
      out.colours[i] = {static_cast<float>(s[0] / area), static_cast<float>(s[1] / area),
                        static_cast<float>(s[2] / area)};
      // One flagged pixel in the box flags the whole cell.
      out.flagged[i] = s[3] > 0.0 ? 1 : 0;
    }
  return out;
}

// Keeps the order of the input, so two lists selected with the same mask still match entry by
// entry. Entries past the shorter input are ignored.
std::vector<Rgb> select_by_mask(std::span<const Rgb> colours, std::span<const std::uint8_t> mask) {
  std::vector<Rgb> out;
  const std::size_t n = std::min(colours.size(), mask.size());
  for (std::size_t i = 0; i < n; ++i)
    if (mask[i] == 1) out.push_back(colours[i]);
  return out;
}

// A null flag means the fit cannot be cancelled. The refusal is transient, since a cancellation
// says nothing about the photo.
FitResult<void> check_fit_cancelled(const base::CancelFlag* cancel) {
  if (cancel != nullptr && cancel->is_cancelled())
    return refuse_transient(std::string(kFitCancelled));
  return {};
}

// The preview is taken by value because cropping replaces its buffers. Refusals that come from
// rendering or cancellation are transient; those about size, aspect, alignment or the number of
// pairs are not.
FitResult<PreviewPairs> prepare_preview_pairs(const FitPhoto& photo, ReferencePreview preview,
                                              bool has_baseline, const base::CancelFlag* cancel,
                                              const AlignmentThresholds* thresholds) {
  // 1. The measurement render.
  const model::Recipe recipe = measurement_recipe(photo.facts, nullptr);
  auto measured = engine::render_measurement_pixels(*photo.render, recipe, 0, kMeasureEdge, cancel,
                                                    *photo.services);
  if (!measured) return refuse_transient(error_text(measured.error()));
  // A render under 4 pixels on a side has no cell to pair.
  if (measured->width < 4 || measured->height < 4) {
    return refuse(fmt::format("The photo renders at only {} \u00d7 {} pixels", measured->width,
                              measured->height));
  }

  // 2. The clip mask, rendered through the same geometry.
  std::array<float, 3> levels{};
  for (std::size_t c = 0; c < 3; ++c) {
    const float m = photo.developed->description.gains[c];
    // The floor keeps the division below defined for a gain that is zero, negative or NaN.
    levels[c] = m > 1e-6f ? m : 1e-6f;
  }
  TREVANOKE_ASSIGN_OR_RETURN(base::Image3F mask_image, developed_pixels_of(photo));
  for (std::size_t y = 0; y < mask_image.height(); ++y) {
    float* row[3] = {mask_image.row(0, y), mask_image.row(1, y), mask_image.row(2, y)};
    for (std::size_t x = 0; x < mask_image.width(); ++x) {
      bool clipped = false;
      // The value is measured against the channel's gain: with a gain of 2, a value of 1.99 gives
      // 0.995 and counts as clipped. All three channels are tested before the next loop overwrites
      // them in place, and one clipped channel marks the pixel in all three.
      for (std::size_t c = 0; c < 3; ++c) clipped = clipped || row[c][x] / levels[c] >= 0.99f;
      for (std::size_t c = 0; c < 3; ++c) row[c][x] = clipped ? 1.0f : 0.0f;
    }
  }
  TREVANOKE_ASSIGN_OR_RETURN(
      const FitPhoto mask_photo,
      fit_photo_with_pixels(photo, decode::PixelStore(std::move(mask_image))));
  auto clip = engine::render_measurement_pixels(*mask_photo.render, recipe, 0, kMeasureEdge, cancel,
                                                *photo.services);
  if (!clip) return refuse_transient(error_text(clip.error()));
  // The cells below index both renders with the same offsets, so their sizes must agree.
  if (clip->width != measured->width || clip->height != measured->height) {
    return refuse("The photo's stages differ in size");
  }

  // 3. The photo grid.
  const std::uint32_t w = measured->width, h = measured->height;
  Cells grid = reduce_by_four(measured->pixels, w, h);
  const std::uint32_t W = grid.width, H = grid.height;
  const std::size_t cells = std::size_t{W} * H;
  std::vector<std::uint8_t> clipped(cells, 0), finite(cells, 0);
  for (std::uint32_t cy = 0; cy < H; ++cy)
    for (std::uint32_t cx = 0; cx < W; ++cx) {
      const std::size_t i = std::size_t{cy} * W + cx;
      bool any = false;
      // One pixel with any trace of the mask clips the whole 4 × 4 cell, since its average would
      // contain that pixel.
      for (std::uint32_t y = 0; y < 4 && !any; ++y)
        for (std::uint32_t x = 0; x < 4; ++x)
          if (clip->pixels[std::size_t{cy * 4 + y} * w + cx * 4 + x][0] > 0.0f) any = true;
      clipped[i] = any ? 1 : 0;
      const Rgb& c = grid.cells[i];
      finite[i] = std::isfinite(c[0]) && std::isfinite(c[1]) && std::isfinite(c[2]) ? 1 : 0;
    }

  // The preview spans the whole measurement render, of which the grid leaves out the rows and
  // columns past its last whole cell: measured in cells, the render is w / 4 by h / 4. Laid over
  // the grid alone, a render 511 rows high would stretch the preview by 0.6 % across its 127 cell
  // rows, up to half a cell at the bottom, enough to lose a finely textured scene's detail.
  const std::array<float, 2> extent{static_cast<float>(w) / 4.0f, static_cast<float>(h) / 4.0f};

  // 4. Aspect ratio.
  std::uint32_t pw = preview.width, ph = preview.height;
  const float grid_aspect = extent[0] / extent[1];
  const auto ratio = [&] {
    return (static_cast<float>(pw) / static_cast<float>(ph)) / grid_aspect;
  };
  float r = ph == 0 ? 0.0f : ratio();
  // Within 2 % the preview is kept whole, and the separate horizontal and vertical factors of the
  // resampling absorb the difference. Beyond that it is cropped about its centre: 1600 × 900 over
  // a 3:2 photo gives r = 1.185, so the width becomes 900 × 1.5 = 1350 with 125 columns dropped on
  // each side.
  if (!(std::fabs(r - 1.0f) <= 0.02f) && pw > 0 && ph > 0) {
    std::uint32_t nw = pw, nh = ph;
    if (r > 1.0f) {
      nw = std::min(round_u32(static_cast<float>(ph) * grid_aspect), pw);
    } else {
      nh = std::min(round_u32(static_cast<float>(pw) / grid_aspect), ph);
    }
    const std::uint32_t left = (pw - nw) / 2, top = (ph - nh) / 2;
    std::vector<Rgb> pixels;
    std::vector<std::uint8_t> flags;
    pixels.reserve(std::size_t{nw} * nh);
    flags.reserve(std::size_t{nw} * nh);
    for (std::uint32_t y = 0; y < nh; ++y) {
      const std::size_t row = std::size_t{top + y} * pw + left;
      pixels.insert(pixels.end(), preview.pixels.begin() + static_cast<std::ptrdiff_t>(row),
                    preview.pixels.begin() + static_cast<std::ptrdiff_t>(row + nw));
      flags.insert(flags.end(), preview.flags.begin() + static_cast<std::ptrdiff_t>(row),
                   preview.flags.begin() + static_cast<std::ptrdiff_t>(row + nw));
    }
    // Only pw and ph follow the crop; preview.width and preview.height keep the old size, so the
    // code below must use pw and ph.
    preview.pixels = std::move(pixels);
    preview.flags = std::move(flags);
    pw = nw;
    ph = nh;
  }
  // Tested again because rounding to whole pixels can miss the ratio on a tiny preview: 3 × 1 over
  // a 3:2 photo is cropped to 2 × 1 and still differs by 33.3 %. A side of zero is refused here
  // too.
  r = pw == 0 || ph == 0 ? 0.0f : ratio();
  if (pw == 0 || ph == 0 || std::fabs(r - 1.0f) > 0.02f) {
    const float percent = pw == 0 || ph == 0 ? 100.0f : std::fabs(r - 1.0f) * 100.0f;
    return refuse(
        fmt::format("The preview's aspect ratio differs from the photo's by {:.1f}%", percent));
  }

  // 5, 6. The preview table and the photo's detail.
  const PreviewTable table = preview_table(preview.pixels, preview.flags, pw, ph);
  std::vector<float> green(cells);
  // Infinite values become gaps as well. Clipped cells stay in, so they help the alignment
  // although they never become pairs.
  for (std::size_t i = 0; i < cells; ++i) green[i] = finite[i] ? grid.cells[i][1] : kNan;
  const std::vector<float> photo_detail = log_detail_map(green, W, H);
  const SearchInputs inputs{table, photo_detail, W, H, extent};

  // 7, 9. The search.
  std::vector<Candidate> stage;
  for (int s = -3; s <= 3; ++s)
    for (int oy = -2; oy <= 2; ++oy)
      for (int ox = -2; ox <= 2; ++ox)
        stage.push_back({1.0f + 0.01f * static_cast<float>(s), 0.0f, 0.0f, static_cast<float>(ox),
                         static_cast<float>(oy)});
  TREVANOKE_ASSIGN_OR_RETURN(PreviewAlignment best,
                             best_alignment(inputs, stage, std::nullopt, cancel));
  // If all five regions already reach 0.85, the larger of the fit's own limits, the 1030 further
  // candidates are skipped.
  const bool coarse_enough = std::all_of(best.correlations.begin(), best.correlations.end(),
                                         [](float c) { return c >= 0.85f; });
  if (!coarse_enough) {
    // Each stage is built around the best of the one before, so it must be filled only after that
    // result is assigned. This one widens the scale to 0.88 to 1.12 together with k1 from -0.16 to
    // 0.16, because both move the corners and can partly stand in for each other.
    stage.clear();
    for (int i = -12; i <= 12; ++i)
      for (int j = -16; j <= 16; ++j)
        stage.push_back({1.0f + 0.01f * static_cast<float>(i), 0.01f * static_cast<float>(j), 0.0f,
                         best.offset_x, best.offset_y});
    TREVANOKE_ASSIGN_OR_RETURN(best, best_alignment(inputs, stage, best, cancel));
    // Brings in k2 from -0.1 to 0.1 and lets k1 move by up to 0.02 to make room for it.
    stage.clear();
    for (int i = -5; i <= 5; ++i)
      for (int j = -2; j <= 2; ++j)
        stage.push_back({best.scale, best.k1 + 0.01f * static_cast<float>(j),
                         0.02f * static_cast<float>(i), best.offset_x, best.offset_y});
    TREVANOKE_ASSIGN_OR_RETURN(best, best_alignment(inputs, stage, best, cancel));
    // The shifts were chosen before the radial terms were known, so they are searched again over
    // the full range, not around the earlier shift.
    stage.clear();
    for (int oy = -2; oy <= 2; ++oy)
      for (int ox = -2; ox <= 2; ++ox)
        stage.push_back(
            {best.scale, best.k1, best.k2, static_cast<float>(ox), static_cast<float>(oy)});
    TREVANOKE_ASSIGN_OR_RETURN(best, best_alignment(inputs, stage, best, cancel));
    // A final fine pass over scale and both radial terms together, in steps smaller than those of
    // the earlier stages.
    stage.clear();
    for (int i = -2; i <= 2; ++i)
      for (int j = -2; j <= 2; ++j)
        for (int k = -2; k <= 2; ++k)
          stage.push_back({best.scale + 0.004f * static_cast<float>(i),
                           best.k1 + 0.004f * static_cast<float>(j),
                           best.k2 + 0.008f * static_cast<float>(k), best.offset_x, best.offset_y});
    TREVANOKE_ASSIGN_OR_RETURN(best, best_alignment(inputs, stage, best, cancel));
  }

  // 10. Acceptance.
  const float centre = best.correlations[0];
  // The weakest quadrant decides, so a good mean cannot hide one misaligned corner.
  const float quadrants = std::min(
      {best.correlations[1], best.correlations[2], best.correlations[3], best.correlations[4]});
  float tc = has_baseline ? 0.8f : 0.85f, tq = has_baseline ? 0.45f : 0.85f;
  if (thresholds) std::tie(tc, tq) = std::pair((*thresholds)[0], (*thresholds)[1]);
  // The negated comparisons refuse a NaN as well.
  if (!(centre >= tc) || !(quadrants >= tq)) {
    // A correlation that rounds to zero is shown as 0.00, not -0.00.
    const float shown = std::min(centre, quadrants);
    return refuse(
        fmt::format("The preview does not line up with the photo (detail correlation {:.2f})",
                    std::fabs(shown) < 0.005f ? 0.0f : shown));
  }

  // 11. Pairs.
  Resampled resampled = resample_preview_box(table, W, H, best.scale, {best.k1, best.k2},
                                             {best.offset_x, best.offset_y}, extent);
  std::vector<float> y(cells);
  for (std::size_t i = 0; i < cells; ++i) y[i] = preview_luminance(resampled.colours[i]);
  PreviewPairs out;
  out.grid_width = W;
  out.grid_height = H;
  out.render_width = w;
  out.render_height = h;
  out.usable.assign(cells, 0);
  out.train.assign(cells, 0);
  out.held_out.assign(cells, 0);
  // 85 % of the distance from centre to corner. On a 192 × 128 grid that is about 98 cells, so the
  // corners, about 115 away, are left out while the middle of each side stays in.
  const float half_diagonal = 0.85f *
                              std::sqrt(static_cast<float>(W) * static_cast<float>(W) +
                                        static_cast<float>(H) * static_cast<float>(H)) /
                              2.0f;
  for (std::uint32_t cy = 0; cy < H; ++cy)
    for (std::uint32_t cx = 0; cx < W; ++cx) {
      const std::size_t i = std::size_t{cy} * W + cx;
      if (!finite[i] || clipped[i]) continue;
      const Rgb& p = resampled.colours[i];
      if (resampled.flagged[i] || !std::isfinite(p[0]) || !std::isfinite(p[1]) ||
          !std::isfinite(p[2])) {
        continue;
      }
      const float dx = static_cast<float>(cx) + 0.5f - static_cast<float>(W) / 2.0f;
      const float dy = static_cast<float>(cy) + 0.5f - static_cast<float>(H) / 2.0f;
      if (std::sqrt(dx * dx + dy * dy) > half_diagonal) continue;
      // A cell next to a strong edge would change colour with the slightest misalignment, so the 3
      // × 3 neighbourhood must be nearly even. At the grid's border only the neighbours that exist
      // are read; a gap among them rejects the cell.
      bool smooth = true;
      float hi = 0.0f, lo = std::numeric_limits<float>::infinity();
      for (std::uint32_t ny = cy == 0 ? 0 : cy - 1; ny <= std::min(cy + 1, H - 1) && smooth; ++ny)
        for (std::uint32_t nx = cx == 0 ? 0 : cx - 1; nx <= std::min(cx + 1, W - 1); ++nx) {
          const float v = y[std::size_t{ny} * W + nx];
          if (!std::isfinite(v)) {
            smooth = false;
            break;
          }
          hi = std::max(hi, v);
          lo = std::min(lo, v);
        }
      if (!smooth) continue;
      // The spread is compared after encoding, so the limit does not weigh bright areas as heavily
      // as a linear difference would. Clamping first keeps the values within 0 to 1.
      const float range =
          fit_srgb_encode(std::clamp(hi, 0.0f, 1.0f)) - fit_srgb_encode(std::clamp(lo, 0.0f, 1.0f));
      if (!(range <= 0.3f)) continue;
      out.usable[i] = 1;
      // 12. The held-out pattern: a third of the 8 × 8 blocks, diagonally.
      const std::uint64_t bx = std::uint64_t{8} * cx / W, by = std::uint64_t{8} * cy / H;
      const bool held = (bx + 2 * by) % 3 == 0;
      (held ? out.held_out : out.train)[i] = 1;
    }

  // 13. Colour statistics.
  out.preview_srgb.resize(cells);
  // The two measures use different cells: the colour fraction counts held-out cells, the
  // monochrome test all usable ones.
  std::size_t held_count = 0, chromatic = 0, usable_count = 0, coloured = 0;
  for (std::size_t i = 0; i < cells; ++i) {
    const Rgb s = pro_to_rgb(resampled.colours[i]);
    out.preview_srgb[i] = s;
    if (out.held_out[i]) {
      ++held_count;
      const Rgb u = unit_colour(s);
      const colour::Lab lab = colour::lab_from_linear_srgb({u[0], u[1], u[2]});
      if (std::hypot(lab[1], lab[2]) > 10.0) ++chromatic;
    }
    if (out.usable[i]) {
      ++usable_count;
      // The channel spread in linear sRGB is near zero for a grey, whatever its brightness.
      if (std::max({s[0], s[1], s[2]}) - std::min({s[0], s[1], s[2]}) > 0.002f) ++coloured;
    }
  }
  out.colour_fraction =
      held_count == 0 ? 0.0f : static_cast<float>(chromatic) / static_cast<float>(held_count);
  // Allows one coloured cell in a thousand, so 5000 usable cells may hold 5. Without usable cells
  // it stays false.
  out.monochrome = usable_count > 0 && 1000 * coloured <= usable_count;

  // 14. Enough pairs.
  out.train_count = static_cast<std::size_t>(std::count(out.train.begin(), out.train.end(), 1));
  if (out.train_count < kMinTrainPairs)
    return refuse(fmt::format("Only {} pairs to fit", out.train_count));
  // The colours are moved only now, after their last use above, and the training selection reads
  // them from their new place.
  out.preview = std::move(resampled.colours);
  out.train_preview = select_by_mask(out.preview, out.train);
  out.photo = std::move(grid.cells);
  return out;
}

}  // namespace trevanoke::core::look
