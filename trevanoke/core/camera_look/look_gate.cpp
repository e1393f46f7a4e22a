/*
 * Brings photo renders onto a common grid of cells and scores them against the preview. Stage
 * samples and comparison renders both start from measurement_recipe, are rendered at the same long
 * edge and pass through reduce_by_four, so cell i means the same place in each grid and in the
 * masks. measure_fit then turns two such grids into the figures that the acceptance checks read.
 * Failed renders and allocations become transient refusals, while size mismatches become final
 * ones.
 */
#include "trevanoke/core/camera_look/look_gate.h"

#include <algorithm>
#include <cmath>
#include <compare>
#include <numeric>

#include "trevanoke/colour/cielab.h"
#include "trevanoke/core/recipe_ops.h"
#include "trevanoke/core/render_photo.h"
#include "trevanoke/engine/pixel/highlight_recovery.h"
#include "trevanoke/engine/pixel/photo_reduction.h"
#include "trevanoke/engine/render/measurement_render.h"
#include "trevanoke/engine/render/quality_render.h"
#include "trevanoke/model/recipe_validation.h"
#include "trevanoke/model/white_balance_choice.h"

namespace trevanoke::core::look {

namespace {

// A long edge of 768 pixels makes 192 cells after the reduction by four.
constexpr std::uint32_t kMeasureEdge = 768;
// A region with 19 judged cells counts as absent, and check_region_errors then skips it.
constexpr std::uint32_t kRegionMinimum = 20;

// Expects linear channels; the weights sum to 1, so a grey keeps its value.
float luminance_709(const Rgb& c) {
  return 0.2126f * c[0] + 0.7152f * c[1] + 0.0722f * c[2];
}

std::string size_text(std::uint32_t w, std::uint32_t h) {
  return std::to_string(w) + " \u00d7 " + std::to_string(h);
}

// A render that failed says nothing final about the file: the next opening tries again.
FitRefusal refusal_of(const base::Error& e) {
  return FitRefusal{error_text(e), true};
}

}  // namespace

std::string error_text(const base::Error& error) {
  return error.message;
}

FitResult<FitPhoto> fit_photo_with_pixels(const FitPhoto& photo, decode::PixelStore pixels) {
  auto developed = std::make_shared<decode::DevelopedPhoto>(
      engine::photo_like(*photo.developed, std::move(pixels)));
  DecodedPhoto decoded;
  decoded.photo = developed;
  // The render photo is built anew from the new pixels; copying the old one would leave it out of
  // step with `developed`. Facts, services and picture style carry over from the input.
  auto render = render_photo_of(decoded);
  if (!render) return refuse_transient(render.error().display());
  FitPhoto out = photo;
  out.developed = std::move(developed);
  out.render = std::make_shared<const engine::RenderPhoto>(std::move(*render));
  return out;
}

FitResult<base::Image3F> developed_pixels_of(const FitPhoto& photo) {
  const decode::PixelStore& store = photo.developed->image.pixels;
  auto image = base::Image3F::create(store.width(), store.height());
  if (!image) return refuse_transient(image.error().message);
  const base::ImageView3<const float> view = store.base_view();
  // Replaced samples are not in the base view, so a store that has them is read pixel by pixel
  // through pixel_at, with a row-major index.
  const bool replaced = store.has_override_form();
  for (std::size_t y = 0; y < store.height(); ++y)
    for (std::size_t x = 0; x < store.width(); ++x) {
      const decode::Rgb p =
          replaced ? store.pixel_at(y * store.width() + x)
                   : decode::Rgb{view.row(0, y)[x], view.row(1, y)[x], view.row(2, y)[x]};
      for (std::size_t c = 0; c < 3; ++c) image->row(c, y)[x] = p[c];
    }
  return std::move(*image);
}

FitResult<FitPhoto> reduced_fit_photo(const FitPhoto& photo, std::uint32_t long_edge) {
  const decode::PixelStore& store = photo.developed->image.pixels;
  engine::PhotoWithLight full;
  // The buffer is shared without a copy when nothing is replaced. Otherwise the pixels are written
  // out first, so that the reduction works on the replaced samples too.
  if (const auto* shared = store.shared_buffer(); shared != nullptr && !store.has_override_form()) {
    full.pixels = *shared;
  } else {
    TREVANOKE_ASSIGN_OR_RETURN(base::Image3F own, developed_pixels_of(photo));
    full.pixels = std::make_shared<const base::Image3F>(std::move(own));
  }
  auto reduced = engine::reduce_camera_image_with_light(full, long_edge);
  if (!reduced) return refuse_transient(reduced.error().message);
  return fit_photo_with_pixels(photo, decode::PixelStore(reduced->pixels));
}

// Needs at least width × height pixels, row by row. An image of 770 × 513 gives 192 × 128 cells; a
// side under 4 gives an empty grid.
Cells reduce_by_four(std::span<const Rgb> pixels, std::uint32_t width, std::uint32_t height) {
  Cells out;
  out.width = width / 4;
  out.height = height / 4;
  out.cells.resize(std::size_t{out.width} * out.height);
  for (std::uint32_t cy = 0; cy < out.height; ++cy)
    for (std::uint32_t cx = 0; cx < out.width; ++cx) {
      std::array<double, 3> sum{};
      for (std::uint32_t y = 0; y < 4; ++y)
        for (std::uint32_t x = 0; x < 4; ++x) {
          const Rgb& p = pixels[std::size_t{cy * 4 + y} * width + cx * 4 + x];
          for (std::size_t c = 0; c < 3; ++c) sum[c] += p[c];
        }
      Rgb& cell = out.cells[std::size_t{cy} * out.width + cx];
      // 0.0625 is 1/16, the share of each pixel in a block.
      for (std::size_t c = 0; c < 3; ++c) cell[c] = static_cast<float>(sum[c] * 0.0625);
    }
  return out;
}

model::Recipe measurement_recipe(const model::PhotoDetails& facts,
                                 const model::CameraProfile* profile) {
  const model::ProfileServices& services = facade_profile_services();
  model::Recipe r = model::select_profile_for_recipe(
      facts, {}, static_cast<model::DefaultProfileKind>(0), services);
  // Overrides the profile chosen above with the one being measured, so two recipes for the same
  // facts differ through the profile passed in. The handle owns its own copy, and the caller's
  // profile need not outlive the recipe.
  r.profile = profile != nullptr
                  ? model::ProfileHandle(std::make_shared<const model::CameraProfile>(*profile))
                  : model::ProfileHandle();
  r.profile_amount = 1.0f;
  // Comes after the profile is replaced, so the call sees the measured profile and not the default
  // choice.
  model::set_as_shot_white_balance(r, facts, services);
  r.lens_builtin = facts.builtin_correction.has_value();
  r.lens_profile = false;
  return r;
}

FitResult<Cells> stage_samples(const FitPhoto& photo, const base::CancelFlag* cancel,
                               std::uint32_t grid_width, std::uint32_t grid_height,
                               const model::CameraProfile& profile) {
  const model::CameraProfile copy = profile;
  const model::Recipe recipe = measurement_recipe(photo.facts, &copy);
  auto rendered = engine::render_measurement_pixels(*photo.render, recipe, 2, kMeasureEdge, cancel,
                                                    *photo.services);
  if (!rendered) return std::unexpected(refusal_of(rendered.error()));
  Cells cells = reduce_by_four(rendered->pixels, rendered->width, rendered->height);
  // Cells are matched to the preview and the masks by index alone, so another grid size would pair
  // unrelated places.
  if (cells.width != grid_width || cells.height != grid_height) {
    return refuse("The photo's stages differ in size");
  }
  return cells;
}

FitResult<Cells> render_for_comparison(const FitPhoto& photo, const model::Recipe& settings,
                                       std::uint32_t width, std::uint32_t height,
                                       const base::CancelFlag* cancel) {
  if (auto valid = model::validate_recipe(settings); !valid) {
    return std::unexpected(refusal_of(valid.error()));
  }
  auto rendered = engine::render_pixels(*photo.render, settings, kMeasureEdge, std::nullopt, cancel,
                                        *photo.services);
  if (!rendered) return std::unexpected(refusal_of(rendered.error()));
  // Undoes the sRGB curve before any averaging, because cell means and errors are taken in linear
  // light: an encoded 0.5 becomes about 0.214.
  for (Rgb& p : rendered->pixels)
    for (float& c : p) c = c <= 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f);
  const std::uint32_t rw = rendered->width, rh = rendered->height;
  if (rw == width && rh == height) return reduce_by_four(rendered->pixels, width, height);
  // The operands are unsigned, so the smaller is taken from the larger to avoid wrapping round.
  const auto off = [](std::uint32_t a, std::uint32_t b) { return a > b ? a - b : b - a; };
  // A difference of up to 8 pixels per side is resampled below; more is refused as a different
  // framing size. The zero tests also protect the divisions that follow.
  if (off(rw, width) > 8 || off(rh, height) > 8 || width == 0 || height == 0) {
    return refuse("The render is " + size_text(rw, rh) + ", its stages " +
                  size_text(width, height));
  }
  std::vector<Rgb> resampled(std::size_t{width} * height);
  for (std::uint32_t y = 0; y < height; ++y) {
    // Picks the source row under the centre of the target row. With 514 rows brought to 512, row 0
    // reads 0 and row 511 reads 1023 × 514 / 1024 = 513, the last one. As 2y + 1 stays below 2 ×
    // height, the index stays inside the render.
    const std::uint64_t sy = (std::uint64_t{2} * y + 1) * rh / (std::uint64_t{2} * height);
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::uint64_t sx = (std::uint64_t{2} * x + 1) * rw / (std::uint64_t{2} * width);
      resampled[std::size_t{y} * width + x] = rendered->pixels[sy * rw + sx];
    }
  }
  return reduce_by_four(resampled, width, height);
}

// Sorts indices rather than values, so ranks return in input order: 5, 3, 5 gives 1.5, 0, 1.5.
std::vector<double> fractional_ranks(std::span<const float> values) {
  const std::size_t n = values.size();
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    // A total order even with NaN present, which plain < would not give the sort.
    return std::strong_order(values[a], values[b]) < 0;
  });
  std::vector<double> ranks(n);
  std::size_t a = 0;
  while (a < n) {
    // The run starts with one member, so the outer loop moves on even for a NaN, which equals
    // nothing.
    std::size_t b = a;
    while (b + 1 < n && values[order[b + 1]] == values[order[a]]) ++b;
    const double rank = (static_cast<double>(a) + static_cast<double>(b)) / 2.0;
    for (std::size_t i = a; i <= b; ++i) ranks[order[i]] = rank;
    a = b + 1;
  }
  return ranks;
}

// Walks the full grid and skips unjudged cells, instead of taking a compacted list, because the
// region is worked out from the cell's index.
FitMetrics measure_fit(std::span<const Rgb> candidate, std::span<const Rgb> preview,
                       std::span<const std::uint8_t> judged, std::uint32_t grid_width,
                       std::uint32_t grid_height) {
  FitMetrics m;
  const std::size_t n = std::min({candidate.size(), preview.size(), judged.size()});
  std::array<double, 9> region_sum{};
  std::array<std::uint64_t, 9> region_count{};
  double squared = 0.0, luminance_squared = 0.0;
  std::vector<float> yc, yp;
  for (std::size_t i = 0; i < n; ++i) {
    if (judged[i] == 0) continue;
    const Rgb c = unit_colour(candidate[i]);
    const Rgb p = unit_colour(preview[i]);
    const colour::Lab lc = colour::lab_from_linear_srgb({c[0], c[1], c[2]});
    const colour::Lab lp = colour::lab_from_linear_srgb({p[0], p[1], p[2]});
    std::size_t region = 0;
    if (grid_width > 0 && grid_height > 0) {
      const std::size_t column = i % grid_width, row = i / grid_width;
      // Regions are thirds of the grid, numbered row by row from 0 to 8. On a 192 × 128 grid, cell
      // 12772 is row 66, column 100; both thirds come to 1, so it falls in region 4, the centre.
      // The cap at 2 keeps cells beyond the stated height in the last row of regions.
      region = std::min<std::size_t>(row * 3 / grid_height, 2) * 3 +
               std::min<std::size_t>(column * 3 / grid_width, 2);
    }
    region_sum[region] += colour::delta_e_2000(lc, lp);
    ++region_count[region];
    for (std::size_t k = 0; k < 3; ++k) {
      const double d = static_cast<double>(c[k]) - p[k];
      squared += d * d;
    }
    const float a = luminance_709(c), b = luminance_709(p);
    luminance_squared += (static_cast<double>(a) - b) * (static_cast<double>(a) - b);
    yc.push_back(a);
    yp.push_back(b);
  }
  m.count = yc.size();
  double all = 0.0;
  for (double v : region_sum) all += v;
  // With no judged cell the errors and means are 0, which looks like a perfect match; the checks
  // therefore test the count first.
  m.mean_de00 = m.count == 0 ? 0.0f : static_cast<float>(all / static_cast<double>(m.count));
  m.squared_error = static_cast<float>(squared);
  m.luminance_squared_error = static_cast<float>(luminance_squared);
  // Averaged over channels as well as cells: a squared error of 3.84 over 256 cells gives the root
  // of 0.005, about 0.071.
  m.rms = m.count == 0 ? 0.0f
                       : static_cast<float>(std::sqrt(static_cast<double>(m.squared_error) / 3.0 /
                                                      static_cast<double>(m.count)));
  for (std::size_t r = 0; r < 9; ++r) {
    m.regions[r].present = region_count[r] >= kRegionMinimum;
    // The mean is filled in from one cell upwards, so `present` must be read before it is relied
    // on.
    if (region_count[r] > 0) {
      m.regions[r].mean_de00 =
          static_cast<float>(region_sum[r] / static_cast<double>(region_count[r]));
    }
  }
  if (m.count >= 3) {
    const std::vector<double> rc = fractional_ranks(yc), rp = fractional_ranks(yp);
    // Ties share their mean place, so zero-based ranks average (n - 1) / 2 with or without ties;
    // four cells give 1.5.
    const double mid = (static_cast<double>(m.count) - 1.0) / 2.0;
    double sum = 0.0, sc = 0.0, sp = 0.0;
    for (std::size_t i = 0; i < rc.size(); ++i) {
      sum += (rc[i] - mid) * (rp[i] - mid);
      sc += (rc[i] - mid) * (rc[i] - mid);
      sp += (rp[i] - mid) * (rp[i] - mid);
    }
    // A side whose ranks are all equal has no spread; the correlation then keeps its 0 instead of
    // dividing by zero.
    if (sc > 0.0 && sp > 0.0) m.rank_correlation = static_cast<float>(sum / std::sqrt(sc * sp));
  }
  return m;
}

std::string summarise_failures(std::span<const std::optional<std::string>> verdicts) {
  std::string out = "No fitted look beats the baseline: ";
  bool first = true;
  for (const auto& v : verdicts) {
    // Empty verdicts are passed over, and `first` follows the text written rather than the
    // position, so a gap at the front leaves no stray separator.
    if (!v) continue;
    if (!first) out += "; ";
    out += *v;
    first = false;
  }
  return out;
}

}  // namespace trevanoke::core::look
