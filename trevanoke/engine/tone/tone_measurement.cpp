#include "trevanoke/engine/tone/tone_measurement.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "trevanoke/base/pool.h"
#include "trevanoke/engine/tone/colour_stage.h"
#include "trevanoke/engine/tone/dehaze_measurement.h"
#include "trevanoke/engine/tone/measurement_warp.h"
#include "trevanoke/engine/tone/tone_range_workers.h"

namespace trevanoke::engine {
namespace {

constexpr float kSmallestNormal = 1.17549435e-38f;

std::uint64_t rect_width(const PixelRect& r) {
  return r.x1 - r.x0;
}
std::uint64_t rect_height(const PixelRect& r) {
  return r.y1 - r.y0;
}

// The plane the cell statistics read: the 3 × 3 median for a rectangle of at least 3 × 3 whose
// longer side exceeds 128 pixels, else the plane itself.
std::vector<float> cell_plane(std::vector<float> plane, std::uint64_t w, std::uint64_t h) {
  if (w >= 3 && h >= 3 && std::max(w, h) > 128) return median_3x3(plane, w, h);
  return plane;
}

// The element of rank k of the values by the IEEE total order, by selection.
float rank_of(std::vector<float> v, std::size_t k) {
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end(),
                   [](float a, float b) { return total_order_key(a) < total_order_key(b); });
  return v[k];
}

// log2 of a percentile value, clamped to 2^-14 .. 10^12; +infinity at the ceiling, NaN and
// -infinity at the floor.
float encode_percentile(float v) {
  if (std::isnan(v) || v == -std::numeric_limits<float>::infinity()) return -14.0f;
  if (v == std::numeric_limits<float>::infinity()) return kToneKeyCeiling;
  return std::log2(std::min(std::max(v, 0x1p-14f), 1e12f));
}

// log2 of a dark value, at least 2^-20; NaN gives -20. Only a copy whose every value is
// +infinity reaches the ceiling, held finite like the percentiles.
float encode_dark(float v) {
  if (std::isnan(v)) return -20.0f;
  return std::min(std::log2(std::max(v, 0x1p-20f)), kToneKeyCeiling);
}

MeasurementRect measurement_rect_unclamped(const ToneCopy& copy) {
  const std::uint64_t w = copy.width(), h = copy.height();
  const std::optional<PixelRect> crop = default_crop_pixel_rect(copy.crop, false);
  if (crop) {
    const std::uint64_t area = rect_width(*crop) * rect_height(*crop);
    if (area < 98 * (w * h) / 100) {
      if (!copy.inside_box) return {*crop, true};
      const PixelRect& box = *copy.inside_box;
      PixelRect both{std::max(crop->x0, box.x0), std::max(crop->y0, box.y0),
                     std::min(crop->x1, box.x1), std::min(crop->y1, box.y1)};
      if (both.x1 <= both.x0 || both.y1 <= both.y0) return {box, true};
      return {both, true};
    }
  }
  if (copy.inside_box) return {*copy.inside_box, true};
  return {PixelRect{0, 0, w, h}, false};
}

PixelContext context_of(const NeutralSceneSetup& n) {
  return PixelContext{n.recipe, n.stages, n.setup};
}

// The tone measurement's copies taken from one request: the ready-made ones, or reductions of
// the photo with its stored lens corrections, warped into the geometry recipe's output.
class RequestCopies {
 public:
  RequestCopies(const ToneRequest& request, const model::Recipe& recipe)
      : request_(request), geometry_(geometry_recipe(request, recipe)) {}

  // The 512-pixel copy.
  ToneCopy measurement_copy() const {
    return warped(measurement_copy_for(request_, geometry_), &copy_photo_);
  }
  // The second copy for the black key: only when the request holds a measurement copy and a
  // second copy that are not the same shared object; else none.
  std::shared_ptr<const base::Image3F> second_copy() const {
    const ToneRequest& r = request_;
    if (!r.measurement_copy || !r.second_copy || r.measurement_copy == r.second_copy) {
      return nullptr;
    }
    return r.second_copy->pixels;
  }
  // The 128-pixel copy (reductions with the cleaning of negative samples off), made only when
  // asked for.
  ToneCopy small_copy() const {
    SharedPhoto copy = request_.small_copy;
    if (!copy) copy = reduced_measurement_copy(request_, 128, false);
    return warped(copy, nullptr);
  }
  // The neutral scene set-up of the recipe on the 512-pixel copy's photo (after
  // measurement_copy), else on the request's photo.
  NeutralSceneSetup neutral_scene_setup(const model::Recipe& recipe) const {
    const SharedPhoto& photo = copy_photo_ ? copy_photo_ : request_.photo;
    if (!photo) return {recipe, {}, neutral_recipe_stages(recipe)};
    return engine::neutral_scene_setup(*photo, recipe);
  }

 private:
  ToneCopy warped(const SharedPhoto& copy, SharedPhoto* keep) const {
    ToneCopy out;
    if (!copy) return out;
    WarpResult warp = warp_measurement_copy(copy, geometry_, request_.lens_setup);
    if (keep != nullptr) *keep = warp.copy;
    out.pixels = warp.copy->pixels;
    out.crop = warp.copy->crop;
    out.rendered = warp.copy->rendered;
    if (warp.warped) {
      out.inside_box = PixelRect{warp.left, warp.top, warp.right, warp.bottom};
      out.inside_mask = std::make_shared<const std::vector<std::uint8_t>>(std::move(warp.inside));
    }
    return out;
  }

  const ToneRequest& request_;
  model::Recipe geometry_;
  // The warped 512-pixel copy, whose photo the neutral scene set-up reads.
  mutable SharedPhoto copy_photo_;
};

// Builds the base from the warped 512-pixel copy, its rectangle, the luminance plane's pixel
// count and the caller's recipe.
std::shared_ptr<const ToneBase> build_tone_base(const ToneCopy& copy, const MeasurementRect& mr,
                                                std::size_t plane_pixels,
                                                const model::Recipe& recipe,
                                                const RequestCopies& copies);

}  // namespace

MeasurementRect measurement_rect(const ToneCopy& copy) {
  MeasurementRect r = measurement_rect_unclamped(copy);
  // An inside box reaching past the copy (no warp makes one) is held to the copy's pixels.
  const std::uint64_t w = copy.width(), h = copy.height();
  r.rect.x1 = std::min(r.rect.x1, w);
  r.rect.y1 = std::min(r.rect.y1, h);
  r.rect.x0 = std::min(r.rect.x0, r.rect.x1);
  r.rect.y0 = std::min(r.rect.y0, r.rect.y1);
  return r;
}

namespace {

std::shared_ptr<const ToneBase> build_tone_base(const ToneCopy& copy, const MeasurementRect& mr,
                                                std::size_t plane_pixels,
                                                const model::Recipe& recipe,
                                                const RequestCopies& copies) {
  const NeutralSceneSetup neutral = copies.neutral_scene_setup(recipe);
  const PixelContext ctx = context_of(neutral);
  auto base = std::make_shared<ToneBase>();
  const std::size_t w = copy.width(), h = copy.height();

  // The copy developed to linear ProPhoto at the as-shot white balance.
  auto pixels = std::make_shared<std::vector<Vec3>>(w * h);
  if (w * h > 0) {
    const auto view = copy.pixels->view();
    (void)base::parallel_for(h, [&](std::size_t y) {
      for (std::size_t x = 0; x < w; ++x) {
        (*pixels)[y * w + x] = measure_pixel_prophoto(pixel_at(view, x, y), ctx);
      }
    });
  }
  base->pixels = pixels;

  // Brightest: the largest channel of the box means of the inside box (or the whole copy).
  float brightest = kSmallestNormal;
  {
    std::vector<Vec3> area;
    std::uint64_t aw = w, ah = h;
    if (copy.inside_box && copy.inside_box->x1 <= w && copy.inside_box->y1 <= h) {
      const PixelRect& b = *copy.inside_box;
      aw = rect_width(b);
      ah = rect_height(b);
      area.reserve(aw * ah);
      for (std::uint64_t y = b.y0; y < b.y1; ++y) {
        area.insert(area.end(), pixels->begin() + static_cast<std::ptrdiff_t>(y * w + b.x0),
                    pixels->begin() + static_cast<std::ptrdiff_t>(y * w + b.x1));
      }
    } else {
      area = *pixels;
    }
    // A copy without pixels has no grid to take the brightest level from: it stays at the
    // smallest normal value.
    if (aw > 0 && ah > 0) {
      const BoxGrid grid =
          box_grid_128(area, static_cast<std::uint32_t>(aw), static_cast<std::uint32_t>(ah));
      for (const Vec3& c : grid.cells)
        for (const float v : c) brightest = std::fmax(brightest, v);
    }
  }
  base->brightest = brightest;

  // White: a neutral sample at the clip level.
  const bool negative = neutral.setup.negative_mode != 2;
  ProfileRenderSetup white_setup = neutral.setup;
  float level = 1.0f;
  if (!negative) {
    level = std::max(
        {std::max(copy.wb[0], 0.001f), std::max(copy.wb[1], 0.001f), std::max(copy.wb[2], 0.001f)});
  } else {
    white_setup.negative_mode = 2;
  }
  const PixelContext white_ctx{neutral.recipe, neutral.stages, white_setup};
  base->white = measure_pixel_luminance({level, level, level}, white_ctx);
  if (!negative && copy.rendered) {
    base->unmeasured = true;
    return base;
  }
  if (negative) base->white = std::fmax(base->white, brightest);

  // The grid of flat cells over the measurement rectangle.
  if (plane_pixels == 0 || !(base->white > 1e-6f)) return base;
  const PixelRect& r = mr.rect;
  const std::uint64_t rw = rect_width(r), rh = rect_height(r);
  std::vector<float> lum =
      mr.has_rect ? prophoto_luminance_of_rows(*pixels, w, r) : prophoto_luminance(*pixels);
  if (lum.size() != rw * rh || lum.empty()) return base;
  const std::vector<float> plane = cell_plane(std::move(lum), rw, rh);
  const auto [gw, gh] = box_grid_size(rw, rh);
  base->grid_width = gw;
  base->grid_height = gh;
  base->flat.resize(std::size_t{gw} * gh);
  for (std::uint32_t gy = 0; gy < gh; ++gy) {
    const Span rows = grid_band(gy, gh, rh);
    for (std::uint32_t gx = 0; gx < gw; ++gx) {
      const Span cols = grid_band(gx, gw, rw);
      float d = 0.0f, tolerance;
      if (rows.end - rows.begin == 1 && cols.end - cols.begin == 1) {
        const std::size_t x = cols.begin, y = rows.begin;
        const float v = plane[y * rw + x];
        const auto spread = [&](std::size_t nx, std::size_t ny) {
          const float diff = std::fabs(v - plane[ny * rw + nx]);
          d = std::fmax(d, diff);  // a NaN difference is ignored
        };
        if (y >= 1) spread(x, y - 1);
        if (y + 1 < rh) spread(x, y + 1);
        if (x >= 1) spread(x - 1, y);
        if (x + 1 < rw) spread(x + 1, y);
        tolerance = std::fmax(v, 1e-6f) * 1e-4f;
      } else {
        float lo = std::numeric_limits<float>::infinity(), hi = -lo, sum = 0.0f;
        for (std::size_t y = rows.begin; y < rows.end; ++y) {
          for (std::size_t x = cols.begin; x < cols.end; ++x) {
            const float v = plane[y * rw + x];
            lo = std::fmin(lo, v);
            hi = std::fmax(hi, v);
            sum += v;
          }
        }
        const float count = static_cast<float>((rows.end - rows.begin) * (cols.end - cols.begin));
        d = hi >= lo ? hi - lo : 0.0f;
        tolerance = std::fmax(sum / count, 1e-6f) * 1e-4f;
      }
      base->flat[std::size_t{gy} * gw + gx] = tolerance >= d ? 1 : 0;
    }
  }
  return base;
}

}  // namespace

float contrast_pivot_of_lumas(std::span<const float> lumas) {
  if (lumas.empty()) return 0.5f;
  float lo = std::numeric_limits<float>::infinity();
  float hi = -std::numeric_limits<float>::infinity();
  bool any_above = false;
  double sum = 0.0;
  for (const float l : lumas) {
    if (l > 1e-7f) {
      any_above = true;
      lo = std::min(lo, l);
    }
    hi = std::fmax(hi, l);
    sum += std::log2(static_cast<double>(std::isnan(l) ? 1e-5f : std::max(l, 1e-5f)));
  }
  if (!any_above || !(hi > 1e-7f)) return 0.5f;
  const double mean = sum / static_cast<double>(lumas.size());
  const double l_lo = std::log2(static_cast<double>(lo));
  const double l_hi = std::log2(static_cast<double>(hi));
  float g = 0.18f;
  if (l_hi - l_lo > 1e-6) {
    const double t = std::clamp((mean - l_lo) / (l_hi - l_lo), 0.0, 1.0);
    g = static_cast<float>(0.18 * std::exp2((t - 0.5) * 4.0));
  }
  return 1.055f * std::pow(g, 0.41666666f) - 0.055f;
}

ToneMeasurement measure_request_tone(const ToneRequest& request, const model::Recipe& recipe,
                                     const ProfileRenderSetup& setup,
                                     std::shared_ptr<const ToneBase> base) {
  const RequestCopies copies(request, recipe);
  const ToneCopy copy = copies.measurement_copy();
  model::Recipe measure_recipe = recipe;
  measure_recipe.exposure = 0.0f;
  const PixelStages stages = neutral_recipe_stages(measure_recipe);
  const PixelContext ctx{measure_recipe, stages, setup};

  const MeasurementRect mr = measurement_rect(copy);
  const PixelRect& r = mr.rect;
  const std::uint64_t rw = rect_width(r), rh = rect_height(r);
  const std::size_t w = copy.width();
  std::vector<float> plane;
  if (rw * rh > 0) plane = collect_rect_luminance(copy.pixels->view(), r, ctx);

  // The measured values: the covered pixels of a warped copy, or the whole plane.
  const std::vector<std::uint8_t>* mask =
      copy.inside_mask && copy.inside_mask->size() == w * copy.height() ? copy.inside_mask.get()
                                                                        : nullptr;
  std::vector<float> covered;
  if (mask != nullptr) {
    for (std::size_t i = 0; i < plane.size(); ++i) {
      const std::uint64_t x = r.x0 + i % rw, y = r.y0 + i / rw;
      if ((*mask)[y * w + x] != 0) covered.push_back(plane[i]);
    }
  }
  const std::vector<float>& measured = covered.empty() ? plane : covered;

  if (!base) base = build_tone_base(copy, mr, plane.size(), recipe, copies);

  // The black key may come from a second copy at the same rectangle.
  std::vector<float> black_values;
  if (const auto second = copies.second_copy(); second && rw * rh > 0) {
    // A second copy too small for the rectangle gives no black values rather than a read past
    // its pixels.
    if (r.x1 <= second->width() && r.y1 <= second->height()) {
      black_values = mask != nullptr ? collect_covered_luminance(second->view(), r, *mask, w, ctx)
                                     : collect_rect_luminance(second->view(), r, ctx);
    }
  }

  ToneMeasurement out;
  out.unmeasured = base->unmeasured;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  float region_high = nan, region_low = nan;
  bool regions = false;
  if (!base->unmeasured && base->white > 1e-6f && !plane.empty() &&
      base->flat.size() == base->grid_width * base->grid_height && base->grid_width > 0) {
    const std::vector<float> cells = cell_plane(plane, rw, rh);
    std::vector<float> all, open;
    all.reserve(base->flat.size());
    for (std::uint64_t gy = 0; gy < base->grid_height; ++gy) {
      const Span rows = grid_band(gy, base->grid_height, rh);
      for (std::uint64_t gx = 0; gx < base->grid_width; ++gx) {
        const Span cols = grid_band(gx, base->grid_width, rw);
        float sum = 0.0f;
        for (std::size_t y = rows.begin; y < rows.end; ++y)
          for (std::size_t x = cols.begin; x < cols.end; ++x) sum += cells[y * rw + x];
        const float mean =
            sum / static_cast<float>((rows.end - rows.begin) * (cols.end - cols.begin));
        all.push_back(mean);
        if (base->flat[gy * base->grid_width + gx] == 0) open.push_back(mean);
      }
    }
    const bool use_all = open.size() < 100 || 50 * open.size() < all.size();
    const std::vector<float>& high_list = use_all ? all : open;
    region_high = rank_of(high_list, 99 * (high_list.size() - 1) / 100);
    region_low = rank_of(all, (all.size() - 1) / 100);
    regions = true;
  }

  // A rectangle without a single number measures nothing: its keys stay those of an unmeasured
  // render instead of the infinities an empty minimum would give the tone curves.
  const bool any_number =
      std::any_of(measured.begin(), measured.end(), [](float v) { return !std::isnan(v); });
  if (any_number) {
    const std::size_t n = measured.size();
    const float darkest = min_ignoring_nan(measured);
    const float highlight = *largest_k(measured, highlight_heap_size(n)).root();
    const std::vector<float>& dark = black_values.empty() ? measured : black_values;
    const float black = *smallest_k(dark, black_heap_size(dark.size())).root();
    if (!regions) {
      region_high = highlight;
      region_low = darkest;
    }
    out.darkest = encode_dark(darkest);
    out.black = encode_dark(black);
    out.highlight = encode_percentile(highlight);
    out.region_high = encode_percentile(region_high);
    out.region_low = encode_percentile(region_low);
  }

  // The pivot from the 128-pixel copy.
  if (!base->unmeasured) {
    const ToneCopy small = copies.small_copy();
    const MeasurementRect sr = measurement_rect(small);
    std::vector<float> lumas;
    const std::uint64_t sw = rect_width(sr.rect), sh = rect_height(sr.rect);
    if (sw * sh > 0 && sr.rect.x1 <= small.width() && sr.rect.y1 <= small.height()) {
      lumas.resize(sw * sh);
      const auto view = small.pixels->view();
      for (std::size_t i = 0; i < lumas.size(); ++i) {
        const Vec3 p =
            measure_pixel_prophoto(pixel_at(view, sr.rect.x0 + i % sw, sr.rect.y0 + i / sw), ctx);
        lumas[i] = 0.299f * p[0] + 0.587f * p[1] + 0.114f * p[2];
      }
    }
    out.pivot = contrast_pivot_of_lumas(lumas);
  }

  if (base->unmeasured) {
    out.white = 0.0f;
    out.brightest = 0.0f;
  } else {
    out.white = std::log2(std::fmax(base->white, 1e-6f));
    out.brightest = std::log2(std::fmin(base->brightest, base->white));
    out.base = std::move(base);
  }
  return out;
}

}  // namespace trevanoke::engine
