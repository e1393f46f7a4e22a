/*
 * Measures a photo's local tone and derives from it the corrections for Shadows and Highlights. A
 * warped measurement copy becomes exposed luminance, then log2 levels and a filtered base, held
 * together in a source that also keeps its grid, base levels, black quantile and calibrations once
 * they are built. Curves read off the grid are summed per pixel by local_tone_bin_value, and the
 * black shift and brightest cell are taken from such sums. Curve sets keep one index order
 * throughout: 0 positive Shadows, 1 negative Highlights, 2 negative Shadows, 3 positive
 * Highlights.
 */
#include "trevanoke/engine/tone/local_tone.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "trevanoke/base/pool.h"
#include "trevanoke/engine/develop/pixel.h"
#include "trevanoke/engine/local/local_tone_curve.h"
#include "trevanoke/engine/local/local_tone_filters.h"
#include "trevanoke/engine/local/local_tone_stage.h"
#include "trevanoke/engine/local/map_grid.h"
#include "trevanoke/engine/pixel/scene_tone.h"
#include "trevanoke/engine/tone/dehaze_measurement.h"
#include "trevanoke/engine/tone/measurement_warp.h"
#include "trevanoke/engine/tone/tone_range_workers.h"

namespace trevanoke::engine {
namespace {

bool set(float v) {
  return !(v == 0.0f);  // NaN is set
}

// The ProPhoto luminance of a scene colour (linear sRGB primaries) times the exposure gain,
// scaled in Rec.2020 primaries.
float exposed_luminance(const Vec3& c, float gain) {
  Vec3 w = mul(kTo2020, c);
  for (float& v : w) v = v * gain;
  return prophoto_luminance(mul(kRgbToPro, mul(kFrom2020, w)));
}

std::vector<float> exposed_luminances(const std::vector<Vec3>& colours, float gain) {
  std::vector<float> out(colours.size());
  (void)base::parallel_for(
      colours.size(), [&](std::size_t i) { out[i] = exposed_luminance(colours[i], gain); },
      base::PoolOptions<>{.grain = 4096});
  return out;
}

// Scene colour (no mask, no local white balance) of every pixel of the copy.
std::vector<Vec3> scene_colours(const TonePhoto& copy, const LocalToneInputs& in) {
  const PixelContext ctx{in.recipe, in.stages, in.setup};
  const std::size_t w = copy.width(), h = copy.height();
  std::vector<Vec3> out(w * h);
  if (!copy.pixels || out.empty()) return out;
  const base::ImageView3<const float> img = copy.pixels->view();
  (void)base::parallel_for(h, [&](std::size_t y) {
    for (std::size_t x = 0; x < w; ++x) {
      out[y * w + x] =
          scene_color({img.row(0, y)[x], img.row(1, y)[x], img.row(2, y)[x]}, ctx, nullptr);
    }
  });
  return out;
}

// The source's map grid: its own levels and filtered base (the same log levels and filter depth
// a new grid would compute), its measurement rectangle as the region and its Exposure; made
// once and kept with the source.
std::shared_ptr<const MapGrid> grid_of(const LocalToneSource& source) {
  // The slot is type-erased, so whatever is stored in it must be a MapGrid for this cast to hold.
  if (auto kept = source.local_contrast_parts.get()) {
    return std::static_pointer_cast<const MapGrid>(kept);
  }
  auto grid = std::make_shared<MapGrid>();
  grid->width = source.width;
  grid->height = source.height;
  grid->exposure = source.exposure;
  grid->luminance = source.luminance;
  grid->logs = source.levels;
  grid->base = source.base;
  if (source.rect) {
    // The far corner is clipped to the map, since the rectangle may reach past it.
    CellRect r{static_cast<std::size_t>(source.rect->x0), static_cast<std::size_t>(source.rect->y0),
               std::min<std::size_t>(static_cast<std::size_t>(source.rect->x1), source.width),
               std::min<std::size_t>(static_cast<std::size_t>(source.rect->y1), source.height)};
    const bool whole = r.x0 == 0 && r.y0 == 0 && r.x1 == source.width && r.y1 == source.height;
    // The region stays unset when the clipped rectangle is empty or covers the map: on a 100 × 80
    // map the rectangle (0, 0)–(120, 90) clips to the whole and sets none.
    if (!whole && r.x0 < r.x1 && r.y0 < r.y1) grid->region = r;
  }
  source.local_contrast_parts.set(std::shared_ptr<const void>(std::move(grid)));
  // `grid` was moved from above, so the result is read back from the slot.
  return std::static_pointer_cast<const MapGrid>(source.local_contrast_parts.get());
}

// Copies the curve at each call, so sets made from the same rule curves hold different pointers
// and have to be compared by content, as CurveReads::reads does.
std::shared_ptr<const LocalToneCurve> curve_of(const std::optional<LevelCurve>& c) {
  if (!c) return nullptr;
  return std::make_shared<const LocalToneCurve>(LocalToneCurve{*c});
}

// The CPU local Laplacian filter of a width × height plane of levels (the levels unchanged when
// they cannot be filtered).
std::vector<float> cpu_laplacian_filter(std::span<const float> levels, std::uint32_t width,
                                        std::uint32_t height, std::uint32_t depth, bool flag) {
  const std::size_t n = static_cast<std::size_t>(width) * height;
  if (n == 0 || levels.size() != n) return {levels.begin(), levels.end()};
  auto plane = base::PlaneF::create(width, height);
  if (!plane) return {levels.begin(), levels.end()};
  for (std::size_t y = 0; y < height; ++y) {
    // The plane is addressed by row, so levels are copied a row at a time in both directions and
    // the returned vector stays densely packed.
    std::copy_n(levels.begin() + static_cast<std::ptrdiff_t>(y * width), width, plane->row(y));
  }
  auto filtered = local_tone::laplacian_filter(plane->view(), depth, flag);
  if (!filtered) return {levels.begin(), levels.end()};
  std::vector<float> out(n);
  for (std::size_t y = 0; y < height; ++y) {
    std::copy_n(filtered->row(y), width, out.begin() + static_cast<std::ptrdiff_t>(y * width));
  }
  return out;
}

// The base level of every pixel of the source, through its map grid.
std::vector<float> grid_base_levels(const LocalToneSource& source) {
  const std::size_t w = source.width, h = source.height;
  // A source whose arrays do not match its size cannot be read through the grid, so its filtered
  // base is returned as it stands.
  if (w == 0 || h == 0 || source.levels.size() != w * h || source.base.size() != w * h) {
    return source.base;
  }
  const std::shared_ptr<const MapGrid> grid = grid_of(source);
  const std::shared_ptr<const GuidedGrid> guided = local_tone_map_grid(*grid);
  std::vector<float> out(w * h);
  (void)base::parallel_for(h, [&](std::size_t y) {
    for (std::size_t x = 0; x < w; ++x) {
      // The base is looked up at the pixel's own position and level, so neighbours with different
      // levels can get different bases.
      out[y * w + x] = local_base_at_level(*grid, *guided, 1.0f, 1.0f, static_cast<float>(x),
                                           static_cast<float>(y), source.levels[y * w + x]);
    }
  });
  return out;
}

// The largest of the k smallest values of value(i) over a list of pixel indices, or over a
// rectangle of a width-wide plane, in IEEE total order; none for no pixels.
template <class F>
std::optional<float> kth_smallest(const F& value, std::span<const std::size_t> indices,
                                  std::size_t k) {
  if (indices.empty() || k == 0) return std::nullopt;
  // The root of a heap that keeps the k smallest values is the largest one kept: for 5, 1, 3, 2
  // and k = 2 it keeps 1 and 2 and returns 2.
  return bounded_heap_of(BoundedHeap::Keep::kSmallest, indices.size(), k,
                         [&](std::size_t i) { return value(indices[i]); })
      .root();
}
template <class F>
std::optional<float> kth_smallest_in_rect(const F& value, std::size_t width, const PixelRect& rect,
                                          std::size_t k) {
  if (rect.x1 <= rect.x0 || rect.y1 <= rect.y0 || k == 0) return std::nullopt;
  const std::uint64_t w = rect.x1 - rect.x0;
  const std::uint64_t n = w * (rect.y1 - rect.y0);
  return bounded_heap_of(
             BoundedHeap::Keep::kSmallest, n, k,
             [&](std::size_t i) { return value((rect.y0 + i / w) * width + rect.x0 + i % w); })
      .root();
}

// The warped copy and the part of it to measure. `rect` is none when the copy was not warped and
// has no default crop, and callers then take the whole plane.
struct WarpedCopy {
  WarpResult warp;
  std::optional<PixelRect> rect;
};
std::optional<WarpedCopy> warped_measurement_copy(const LocalToneInputs& in) {
  const SharedPhoto copy = measurement_copy_for(in.request, in.geometry);
  if (!copy) return std::nullopt;
  WarpedCopy w{warp_measurement_copy(copy, in.geometry, in.request.lens_setup), std::nullopt};
  w.rect = measurement_rect(*w.warp.copy, w.warp.warped,
                            {w.warp.left, w.warp.top, w.warp.right, w.warp.bottom});
  return w;
}

PixelRect whole(const LocalToneSource& s) {
  return {0, 0, s.width, s.height};
}

// The 1-based rank of the 0.1% quantile: 2501 pixels give floor(2.5) + 1 = 3, and small counts
// give 1. n must not be 0, as n - 1 would wrap.
std::size_t quantile_k(std::size_t n) {
  return static_cast<std::size_t>(std::floor(static_cast<float>(n - 1) * 0.001f)) + 1;
}

LocalToneCurveSet pick(const LocalToneRules& r, std::size_t positive, std::size_t negative,
                       float v) {
  // A zero slider gets an empty set, which adds nothing to a bin value. A NaN counts as set and
  // takes the negative curves.
  if (!set(v)) return {};
  return v > 0.0f ? r.sets[positive] : r.sets[negative];
}

}  // namespace

// Gives a finite level for every input: finite values are clamped to 2^-14 to 1e12, plus infinity
// gets log2(1e12) ≈ 39.863, and NaN and minus infinity get the bottom level, -14. The heaps and
// curve reads downstream can then rely on finite levels.
float local_tone_log_level(float v) {
  if (std::isfinite(v)) return std::log2(std::min(std::max(v, 0x1p-14f), 1e12f));
  if (v > 0.0f) return 39.863136f;
  return -14.0f;
}

// The floor of 4 on the shorter side keeps the depth at 1 or more and the subtraction from
// wrapping. A shorter side of 1000 gives floor(9.97) - 1 = 8.
std::uint32_t laplacian_depth(std::uint32_t width, std::uint32_t height) {
  const std::uint32_t m = std::max<std::uint32_t>(std::min(width, height), 4);
  return static_cast<std::uint32_t>(std::floor(std::log2(static_cast<double>(m)))) - 1;
}

std::shared_ptr<LocalToneSource> new_local_tone_map(std::vector<float> luminance,
                                                    std::uint32_t width, std::uint32_t height,
                                                    const LocalToneAccelerator* accelerator) {
  auto s = std::make_shared<LocalToneSource>();
  s->levels.resize(luminance.size());
  std::transform(luminance.begin(), luminance.end(), s->levels.begin(), local_tone_log_level);
  if (width == 0 || height == 0) {
    s->base = s->levels;
  } else {
    const std::uint32_t depth = laplacian_depth(width, height);
    std::optional<std::vector<float>> filtered;
    if (accelerator != nullptr)
      filtered = accelerator->filter(s->levels, width, height, depth, false);
    // The accelerator may decline or return a plane of the wrong size; the CPU filter then takes
    // over, so the base has one value per level.
    if (!filtered || filtered->size() != s->levels.size()) {
      filtered = cpu_laplacian_filter(s->levels, width, height, depth, false);
    }
    s->base = std::move(*filtered);
  }
  // The luminance is moved in last, after the levels have been computed from it.
  s->luminance = std::move(luminance);
  s->width = width;
  s->height = height;
  return s;
}

// Builds the levels on the first call and keeps them with the map. The span points into that kept
// vector, so it, and a pair context that holds it, must not outlive the map.
std::span<const float> local_tone_base_levels(const LocalToneSource& map) {
  if (auto have = map.base_levels.get()) return *have;
  auto built = std::make_shared<const std::vector<float>>(grid_base_levels(map));
  map.base_levels.set(std::move(built));
  return *map.base_levels.get();
}

float pair_ramp(float r, bool same) {
  // The ratio is capped at 1, so a slider that is weaker than its partner gets the same ramp as an
  // equal one: r = 4 and r = 1 give one result. For equal signs that result is 1 whatever the
  // power.
  const float x = std::min(r, 1.0f);
  if (same) return std::pow(x, PAIR_SAME_POWER);
  return (1.0f - std::exp(-PAIR_OPPOSITE_RATE * x)) / 0.9092821f;
}

LocalTonePairContext local_tone_pair_context(const LocalToneSource& map, float s, float h) {
  LocalTonePairContext c;
  c.base_levels = local_tone_base_levels(map);
  c.levels = map.levels;
  const LocalToneRules rules = local_tone_rules(map);
  // The first index is the positive set and the second the negative, following the shared order of
  // the four sets.
  c.shadows = pick(rules, 0, 2, s);
  c.highlights = pick(rules, 3, 1, h);
  // The sliders interact when both are set and the rules have a pair table; otherwise the two
  // curve terms are simply added, without blend or shift.
  if (rules.pair && set(s) && set(h)) {
    const LocalTonePairTable& t = *rules.pair;
    // The sign case: 0 both positive, 1 both negative, 2 Shadows up with Highlights down, 3 the
    // reverse. Cases 0 and 1 therefore have equal signs.
    const std::size_t cs = s > 0.0f && h > 0.0f   ? 0
                           : s < 0.0f && h < 0.0f ? 1
                           : s > 0.0f && h < 0.0f ? 2
                                                  : 3;
    const bool same = cs < 2;
    const float a = std::min(std::fabs(s), 1.0f), b = std::min(std::fabs(h), 1.0f);
    const float lo = std::min(a, b), hi = std::max(a, b);
    // Each slider's blend grows with its partner's relative strength. For |s| = 0.5 and |h| = 1,
    // Shadows take the ramp at 2, capped to 1, and Highlights the ramp at 0.5. Both divisors are
    // non-zero, because both sliders are set.
    c.shadows_fraction = t.fractions[cs][0] * pair_ramp(b / a, same);
    c.shadows_target = s > 0.0f ? t.targets[0] : t.targets[2];
    c.highlights_fraction = t.fractions[cs][1] * pair_ramp(a / b, same);
    c.highlights_target = h > 0.0f ? t.targets[3] : t.targets[1];
    // The shift scales with the weaker slider and fades as the two drift apart: amounts 0.5 and 1
    // give the case's shift × 0.5 × ramp(0.5). Both sets need a base curve for it.
    if (c.shadows.base && c.highlights.base) c.shift = t.shifts[cs] * lo * pair_ramp(lo / hi, same);
    c.pair = true;
  }
  // The sign has already chosen the curves, so the amount that weights them is a magnitude, capped
  // at 1.
  c.shadows_amount = std::min(std::fabs(s), 1.0f);
  c.highlights_amount = std::min(std::fabs(h), 1.0f);
  return c;
}

std::size_t measured_count(const MeasuredPixels& pixels) {
  if (const auto* r = std::get_if<PixelRect>(&pixels)) {
    // Tested before subtracting, as the unsigned differences would wrap for an inverted rectangle.
    if (r->x1 <= r->x0 || r->y1 <= r->y0) return 0;
    return static_cast<std::size_t>((r->x1 - r->x0) * (r->y1 - r->y0));
  }
  return std::get<std::vector<std::size_t>>(pixels).size();
}

namespace {

// The context of Highlights alone that a black shift takes off, from the shift's own context.
LocalTonePairContext highlights_alone_context(const LocalTonePairContext& primary, float h) {
  // Shadows curves and the pair fields keep their defaults, so the value read from this context
  // has no blend or shift from the pair.
  LocalTonePairContext r;
  r.base_levels = primary.base_levels;
  r.levels = primary.levels;
  r.highlights = primary.highlights;
  r.highlights_amount = std::min(std::fabs(h), 1.0f);
  return r;
}

}  // namespace

std::vector<float> BlackLevelSource::highlights_reference(float h) const {
  const std::size_t n = map != nullptr ? levels.size() : 0;
  // An empty vector means there is no reference: no map, no levels, or Highlights at 0.
  // local_tone_black_shift does not use a vector whose length differs from the levels.
  if (n == 0 || !set(h)) return {};
  // Any set Shadows value picks the same Highlights curves.
  const LocalTonePairContext r =
      highlights_alone_context(local_tone_pair_context(*map, 1.0f, h), h);
  std::vector<float> out(n);
  (void)base::parallel_for(
      n, [&](std::size_t m) { out[m] = local_tone_bin_value(r, m); },
      base::PoolOptions<>{.grain = 4096});
  return out;
}

namespace {

// The k-th smallest of value(m) over the source's measured pixels (k for 0.1% of the map), minus
// the baseline: the black level a Shadows value moves the photo's to.
template <class Value>
float moved_black(const BlackLevelSource& source, const Value& value) {
  const std::size_t n = source.levels.size();
  const std::size_t count = measured_count(source.pixels);
  // With nothing measured the moved black counts as 0, so the result is minus the baseline.
  if (count == 0) return 0.0f - source.baseline;
  const std::size_t g = static_cast<std::size_t>(std::floor(static_cast<float>(n - 1) * 0.001f));
  // The rank comes from the size of the whole map and is then capped at the number of measured
  // pixels: a map of 20501 gives g = 20, but 10 measured pixels give k = 10. Callers have already
  // ruled out n = 0, for which n - 1 would wrap.
  const std::size_t k = std::min(g, count - 1) + 1;
  std::optional<float> black;
  if (const auto* r = std::get_if<PixelRect>(&source.pixels)) {
    black = kth_smallest_in_rect(value, source.map->width, *r, k);
  } else {
    black = kth_smallest(value, std::get<std::vector<std::size_t>>(source.pixels), k);
  }
  return black.value_or(0.0f) - source.baseline;
}

// One curve pair's part of a bin value, from its curves' reads at the pixel: the base read
// blended toward the pair's target, plus the pixel read, times the amount, added to `sum`.
float with_curve_term(float sum, float t, float u, bool pair, float fraction, float target,
                      float weight) {
  // The blend moves the base read but not the pixel read. With t = 2, target 4, fraction 0.25, u =
  // 0.5 and weight 0.5 the base becomes 2.5 and the term adds (2.5 + 0.5) × 0.5 = 1.5. Single and
  // batched evaluation both use this function, so they agree.
  if (pair) t = t + (target - t) * fraction;
  return sum + (t + u) * weight;
}

// A curve pair read at every pixel of a context's levels, for the bin values of many contexts
// that share the curves and differ only in their amounts, fractions and shift.
struct CurveReads {
  // Copies of the curves behind the stored reads, kept so that later contexts can be checked
  // against them. Without a base curve the set counts as absent.
  std::optional<LevelCurve> base, pixel;
  std::vector<float> at_base, at_pixel;

  // Whether the set's curves are those read (each context has copies of its own).
  bool reads(const LocalToneCurveSet& set) const {
    const auto same = [](const std::shared_ptr<const LocalToneCurve>& c,
                         const std::optional<LevelCurve>& read) {
      // Two missing curves match; one missing and one present do not.
      if (!c || !read) return !c && !read;
      return c->curve.v == read->v && c->curve.lo == read->lo && c->curve.hi == read->hi;
    };
    return same(set.base, base) && same(set.pixel, pixel);
  }
  // The term local_tone_bin_value adds for these curves at the pixel.
  float add_to(float sum, std::size_t m, bool pair, float fraction, float target,
               float weight) const {
    // The same skips as the term in local_tone_bin_value: no base or a pixel out of range adds
    // nothing, and a missing pixel read counts as 0. Change the two together, or the batched
    // shifts part from the single ones.
    if (!base || m >= at_base.size()) return sum;
    const float u = pixel && m < at_pixel.size() ? at_pixel[m] : 0.0f;
    return with_curve_term(sum, at_base[m], u, pair, fraction, target, weight);
  }
};

CurveReads read_curves(const LocalToneCurveSet& set, const LocalTonePairContext& c) {
  CurveReads r;
  if (!set.base) return r;
  r.base = set.base->curve;
  if (set.pixel) r.pixel = set.pixel->curve;
  r.at_base.resize(c.base_levels.size());
  // `at_pixel` may be shorter than `at_base`, or empty without a pixel curve; the size test in the
  // loop covers both.
  if (set.pixel) r.at_pixel.resize(std::min(c.base_levels.size(), c.levels.size()));
  (void)base::parallel_for(
      r.at_base.size(),
      [&](std::size_t m) {
        r.at_base[m] = set.base->curve.at(c.base_levels[m]);
        if (m < r.at_pixel.size()) r.at_pixel[m] = set.pixel->curve.at(c.levels[m]);
      },
      base::PoolOptions<>{.grain = 4096});
  return r;
}

}  // namespace

float BlackLevelSource::local_tone_black_shift(float s, float h,
                                               const std::vector<float>* highlights_alone) const {
  const std::size_t n = map != nullptr ? levels.size() : 0;
  // Shadows at 0 move no blacks, so the answer is 0 whatever the baseline; this test must come
  // before the one for an empty measurement.
  if (s == 0.0f || n == 0) return 0.0f;
  if (measured_count(pixels) == 0) return 0.0f - baseline;
  const LocalTonePairContext primary = local_tone_pair_context(*map, s, h);
  std::optional<LocalTonePairContext> reference;
  if (set(h)) reference = highlights_alone_context(primary, h);
  // A ready-made reference is used when its length matches the levels; otherwise it is evaluated
  // per pixel.
  const bool kept = reference && highlights_alone != nullptr && highlights_alone->size() == n;
  const auto value = [&](std::size_t m) {
    const float ref = kept        ? (*highlights_alone)[m]
                      : reference ? local_tone_bin_value(*reference, m)
                                  : 0.0f;
    // Taking off Highlights alone leaves what Shadows add, including their interaction with
    // Highlights. A level of -9 with a full value of 1.5 and a reference of 0.5 moves to -8; if
    // that is the quantile and the baseline is -8.5, the shift is 0.5.
    return local_tone_bin_value(primary, m) - ref + levels[m];
  };
  return moved_black(*this, value);
}

std::vector<float> BlackLevelSource::local_tone_black_shifts(std::span<const float> shadows,
                                                             float h) const {
  std::vector<float> out;
  out.reserve(shadows.size());
  const std::size_t n = map != nullptr ? levels.size() : 0;
  // The Highlights reference does not depend on Shadows, so one pass serves the whole list.
  const std::vector<float> alone = highlights_reference(h);
  // Each Shadows sign's curves and the Highlights curves, read once for all the values.
  std::optional<CurveReads> lifting, deepening, highlights;
  for (const float s : shadows) {
    // The special cases go to the single-value function, so that their results are decided in one
    // place.
    if (s == 0.0f || n == 0 || measured_count(pixels) == 0) {
      out.push_back(local_tone_black_shift(s, h, &alone));
      continue;
    }
    // Amounts, fractions and shift change with each Shadows value, so the context is rebuilt,
    // while the costly curve reads depend on no more than the sign and are reused.
    const LocalTonePairContext c = local_tone_pair_context(*map, s, h);
    std::optional<CurveReads>& own = s > 0.0f ? lifting : deepening;
    if (!own) own = read_curves(c.shadows, c);
    if (!highlights) highlights = read_curves(c.highlights, c);
    // Curves other than those read (never for one source and one Highlights value) are read
    // where they are used.
    if (!own->reads(c.shadows) || !highlights->reads(c.highlights) ||
        (set(h) && alone.size() != n)) {
      out.push_back(local_tone_black_shift(s, h, &alone));
      continue;
    }
    const auto value = [&](std::size_t m) {
      // Adds the shift, then Shadows, then Highlights, in the order of local_tone_bin_value, so
      // that float rounding is the same on both paths.
      float sum = c.shift;
      sum = own->add_to(sum, m, c.pair, c.shadows_fraction, c.shadows_target, c.shadows_amount);
      sum = highlights->add_to(sum, m, c.pair, c.highlights_fraction, c.highlights_target,
                               c.highlights_amount);
      const float ref = set(h) ? alone[m] : 0.0f;
      return sum - ref + levels[m];
    };
    out.push_back(moved_black(*this, value));
  }
  return out;
}

std::vector<float> scene_tone_rows(std::span<const float> levels, float key, float blacks,
                                   bool hdr_whites) {
  std::vector<float> out;
  out.reserve(levels.size() * 129);
  for (const float a : levels) {
    std::vector<float> t;
    // Blacks above 0.25 without HDR whites use a table that ignores the level, so all rows come
    // out equal. Other positive Blacks fit a table to each level, and zero or negative Blacks
    // blend one for it.
    if (!hdr_whites && blacks > 0.25f) {
      t = scene_tone_table_for(key - 14.0f);
    } else if (blacks > 0.0f) {
      t = fit_scene_tone_table(blacks, a, key - 14.0f);
    } else {
      t = blend_scene_tone_tables(a, key - 14.0f);
    }
    // Each row holds 129 values: a shorter table is padded with zeros, a longer one cut.
    t.resize(129, 0.0f);
    out.insert(out.end(), t.begin(), t.end());
  }
  return out;
}

std::optional<PixelRect> measurement_rect(const TonePhoto& copy, bool warped,
                                          const PixelRect& box) {
  const std::optional<PixelRect> crop = default_crop_pixel_rect(copy.crop, false);
  // Without a warp the crop alone decides, and it may be none, which callers read as the whole
  // copy.
  if (!warped) return crop;
  if (!crop) return box;
  const PixelRect r{std::max(crop->x0, box.x0), std::max(crop->y0, box.y0),
                    std::min(crop->x1, box.x1), std::min(crop->y1, box.y1)};
  // A crop that misses the warped box falls back to the box: crop columns 0 to 50 and box columns
  // 60 to 200 would give x0 = 60 and x1 = 50.
  if (r.x1 <= r.x0 || r.y1 <= r.y0) return box;
  return r;
}

std::shared_ptr<const LocalToneSource> local_tone_source(const LocalToneInputs& in) {
  // The shared cache is keyed by Exposure alone, so one `shared` must serve inputs that agree on
  // everything else the source depends on, such as photo, geometry, stages and setup.
  const std::uint32_t key = float_key(in.recipe.exposure);
  if (in.shared != nullptr) {
    if (auto hit = in.shared->local_tone.find(key)) return *hit;
  }
  // Without a measurement copy the source is still made, with size 0 × 0 and no levels; the
  // functions below test for that and give empty rules or a null map.
  std::optional<WarpedCopy> w = warped_measurement_copy(in);
  std::vector<float> plane;
  std::uint32_t width = 0, height = 0;
  std::optional<PixelRect> rect;
  if (w) {
    const TonePhoto& copy = *w->warp.copy;
    width = copy.width();
    height = copy.height();
    rect = w->rect;
    if (in.shared != nullptr) {
      // The colours are kept before the exposure gain, so another Exposure value reuses them and
      // repeats just the gain and the luminance.
      if (!in.shared->scene_colours.get()) {
        in.shared->scene_colours.set(
            std::make_shared<const std::vector<Vec3>>(scene_colours(copy, in)));
      }
      plane = exposed_luminances(*in.shared->scene_colours.get(), in.stages.exposure_gain);
    } else {
      plane = exposed_luminances(scene_colours(copy, in), in.stages.exposure_gain);
    }
  }
  std::shared_ptr<LocalToneSource> s =
      new_local_tone_map(std::move(plane), width, height, in.accelerator);
  // Exposure and rectangle must be set before anything asks for the grid, because grid_of copies
  // them once and keeps the result.
  s->exposure = in.recipe.exposure;
  s->rect = rect;
  s->rendered_sdr =
      in.stages.measurement.unmeasured && !(in.request.photo && in.request.photo->hdr_light);
  if (in.shared != nullptr) in.shared->local_tone.insert(key, s);
  return s;
}

// Fits the longer side to 128 cells without enlarging: 6000 × 4000 gives 128 × 85, and 100 × 50
// stays as it is. A very thin side that would round to 0 becomes 1.
std::pair<std::size_t, std::size_t> highlights_grid_size(std::size_t w, std::size_t h) {
  const float f = std::min(128.0f / static_cast<float>(std::max(w, h)), 1.0f);
  const auto side = [&](std::size_t n) {
    return std::max<std::size_t>(static_cast<std::size_t>(std::round(static_cast<float>(n) * f)),
                                 1);
  };
  return {side(w), side(h)};
}

bool shadows_part_applies(const model::Recipe& r, const PixelStages& st, bool mask_flag) {
  // The mask flag runs the part even with Shadows at 0, because the mask levels are filled there.
  return !st.no_profile_tone && (set(r.shadows) || mask_flag);
}

bool highlights_part_applies(const model::Recipe& r, const PixelStages& st) {
  return !st.no_profile_tone && set(r.highlights) && !r.hdr.enabled && !st.measurement.unmeasured;
}

std::optional<ShadowsHighlightsCalibration> shadows_highlights_calibration(
    const LocalToneInputs& in, const LocalToneSource& source, const LocalToneMap& map) {
  const model::Recipe& r = in.recipe;
  const bool shadows_part = shadows_part_applies(r, in.stages, in.mask_flag);
  const bool highlights_part = highlights_part_applies(r, in.stages);
  if (!shadows_part && !highlights_part) return std::nullopt;
  const bool override_crop = in.request.constrain_crop_override.has_value();
  // Calibrations are kept with the source, so a new input that can change the result for the same
  // source has to join this key.
  const CalibrationKey key{float_key(r.shadows), float_key(r.highlights), in.mask_flag,
                           shadows_part,         highlights_part,         r.hdr.enabled,
                           override_crop};
  if (auto hit = source.calibrations.find(key)) return *hit;

  ShadowsHighlightsCalibration out;
  const std::span<const float> base_levels = local_tone_base_levels(source);
  // Negatives and crop overrides measure the rectangle of a freshly warped copy instead of the one
  // stored with the source.
  const bool own_copy = r.negative.has_value() || override_crop;
  if (shadows_part) {
    // Starts with the whole source, which remains the measured area if no copy can be made below.
    BlackLevelSource black{&source, source.levels, whole(source), 0.0f};
    bool cached = false;
    if (own_copy) {
      if (auto w = warped_measurement_copy(in)) {
        const PixelRect rect = w->rect.value_or(whole(source));
        if (!w->warp.inside.empty()) {
          std::vector<std::size_t> indices;
          for (std::uint64_t y = rect.y0; y < rect.y1; ++y) {
            for (std::uint64_t x = rect.x0; x < rect.x1; ++x) {
              // The warp mask and the levels share this row-major index, so the mask can select
              // level entries directly.
              const std::size_t i = static_cast<std::size_t>(y * source.width + x);
              if (i < w->warp.inside.size() && w->warp.inside[i] != 0) indices.push_back(i);
            }
          }
          // A pixel list belongs to this call, so `cached` stays false and its baseline is
          // computed here and not kept.
          black.pixels = std::move(indices);
        } else {
          black.pixels = rect;
          cached = true;
        }
      }
    } else {
      black.pixels = source.rect.value_or(whole(source));
      cached = true;
    }
    const std::size_t n = measured_count(black.pixels);
    const auto level = [&](std::size_t i) { return source.levels[i]; };
    const auto baseline = [&]() -> float {
      // Also guards quantile_k, which needs at least one pixel.
      if (n == 0 || source.levels.empty()) return 0.0f;
      const std::size_t k = quantile_k(n);
      std::optional<float> v;
      if (const auto* rect = std::get_if<PixelRect>(&black.pixels)) {
        v = kth_smallest_in_rect(level, source.width, *rect, k);
      } else {
        v = kth_smallest(level, std::get<std::vector<std::size_t>>(black.pixels), k);
      }
      return v.value_or(0.0f);
    };
    if (cached) {
      // The quantile of the unedited levels does not change with the sliders, so it is measured
      // once and kept for later calibrations.
      if (!source.black_quantile.get()) {
        source.black_quantile.set(std::make_shared<const float>(baseline()));
      }
      black.baseline = *source.black_quantile.get();
    } else {
      black.baseline = baseline();
    }
    out.black_shift = black.local_tone_black_shift(r.shadows, r.highlights);
    if (in.mask_flag) {
      const ToneKeys& m = in.stages.measurement;
      std::array<float, 21> shadows;
      for (std::size_t k = 0; k < shadows.size(); ++k) {
        // Shadows from -1 to 1 in steps of 0.1: k = 0 gives -1, k = 20 gives 1, and k = 10 gives
        // exactly 0, which takes the zero shortcut and yields shift 0.
        shadows[k] = static_cast<float>(static_cast<int>(k) - 10) / 10.0f;
      }
      const std::vector<float> shifts = black.local_tone_black_shifts(shadows, r.highlights);
      for (std::size_t k = 0; k < shadows.size(); ++k) {
        // Turns the relative shift into an absolute level; entry 10 is therefore the black key
        // plus Exposure.
        out.mask_levels[k] = m.black + r.exposure + shifts[k];
      }
      out.mask_levels_valid = true;
    }
  }
  if (highlights_part) {
    std::shared_ptr<const std::vector<Vec3>> colours =
        in.shared != nullptr ? in.shared->whole_image_colours.get() : nullptr;
    std::optional<PixelRect> grid_rect;
    std::optional<WarpedCopy> w;
    // The copy is warped again when the colours have to be rendered or when its own box is needed
    // for the grid; otherwise the shared colours suffice.
    if (!colours || own_copy) w = warped_measurement_copy(in);
    if (!colours) {
      auto made = std::make_shared<const std::vector<Vec3>>(
          w ? neutral_scene_pixels(*w->warp.copy, r) : std::vector<Vec3>{});
      // Without a copy the colours are empty; the size test before the grid then fails and no cell
      // is measured.
      if (in.shared != nullptr) {
        in.shared->whole_image_colours.set(made);
        colours = in.shared->whole_image_colours.get();
      } else {
        colours = made;
      }
    }
    if (own_copy && w && w->warp.warped) {
      grid_rect = PixelRect{w->warp.left, w->warp.top, w->warp.right, w->warp.bottom};
    }
    const LocalTonePairContext pair = local_tone_pair_context(source, r.shadows, r.highlights);
    std::optional<LocalTonePairContext> shadows;
    if (set(r.shadows)) {
      LocalTonePairContext c;
      c.base_levels = base_levels;
      c.levels = source.levels;
      // These curves come from the finished map, not from the source's rules, and the context
      // carries no pair blend or shift: it is the plain Shadows term.
      c.shadows = map_shadows_curves(map, r.shadows > 0.0f);
      c.shadows_amount = std::min(std::fabs(r.shadows), 1.0f);
      shadows = c;
    }
    const PixelRect g = grid_rect.value_or(whole(source));
    const std::size_t w_px = static_cast<std::size_t>(g.x1 - g.x0);
    const std::size_t h_px = static_cast<std::size_t>(g.y1 - g.y0);
    // Starts at the smallest positive normal float, so the logarithm below stays finite: with no
    // cell, or with black ones, the result is -126.
    float best = std::numeric_limits<float>::min();
    if (w_px > 0 && h_px > 0 && colours->size() == source.levels.size()) {
      const auto [gw, gh] = highlights_grid_size(w_px, h_px);
      std::vector<float> cells(gw * gh);
      (void)base::parallel_for(gh, [&](std::size_t row) {
        const std::size_t y0 = row * h_px / gh;
        // Cells meet without gaps or overlap: 10 rows in 4 cells split at 0, 2, 5, 7 and 10. The
        // maximum guarantees at least one row, so the division by n is by a non-zero count.
        const std::size_t y1 = std::max((row + 1) * h_px / gh, y0 + 1);
        for (std::size_t col = 0; col < gw; ++col) {
          const std::size_t x0 = col * w_px / gw;
          const std::size_t x1 = std::max((col + 1) * w_px / gw, x0 + 1);
          Vec3 sum{};
          for (std::size_t y = y0; y < y1; ++y) {
            for (std::size_t x = x0; x < x1; ++x) {
              // Grid positions are relative to `g`, while colours and levels are indexed over the
              // whole source, so the rectangle's origin is added back.
              const std::size_t i = (g.y0 + y) * source.width + (g.x0 + x);
              const float a = local_tone_bin_value(pair, i);
              const float b = shadows ? local_tone_bin_value(*shadows, i) : 0.0f;
              // The gain is the full edit without the plain Shadows term: a = -0.5 and b = 0.5
              // give 2^-1 = 0.5.
              const float gain = std::exp2(a - b);
              for (int c = 0; c < 3; ++c) sum[c] += (*colours)[i][c] * gain;
            }
          }
          const float n = static_cast<float>((y1 - y0) * (x1 - x0));
          // Channels are averaged before the largest is taken, so one red and one blue pixel of
          // strength 1 give 0.5, not 1. A lone bright pixel is damped by its cell.
          cells[row * gw + col] = std::max({sum[0] / n, sum[1] / n, sum[2] / n});
        }
      });
      for (const float v : cells) {
        if (v > best) best = v;  // a NaN never wins
      }
    }
    out.brightest = std::log2(best);
    out.highlights_ran = true;
  }
  source.calibrations.insert(key, out);
  return out;
}

std::shared_ptr<const LocalToneMap> local_tone_map_for(const LocalToneSource& source,
                                                       std::uint32_t developed_width,
                                                       std::uint32_t developed_height,
                                                       const LocalToneParams& params,
                                                       const LocalToneAccelerator* accelerator) {
  // Rejects sources without pixels or with arrays that do not match their size, before the grid is
  // built and kept.
  if (source.width == 0 || source.height == 0 ||
      source.levels.size() != static_cast<std::size_t>(source.width) * source.height ||
      source.base.size() != source.levels.size()) {
    return nullptr;
  }
  LocalToneStageInputs in;
  in.grid = grid_of(source);
  // A developed size of 0 stands for unknown, and the source's own size takes its place.
  in.image_width = developed_width != 0 ? developed_width : source.width;
  in.image_height = developed_height != 0 ? developed_height : source.height;
  in.shadows = params.shadows;
  in.highlights = params.highlights;
  in.clarity = params.clarity;
  in.hdr_level = params.white;
  in.hdr = params.hdr;
  in.masks_tone = params.mask_flag;
  in.masks_clarity = params.mask_clarity;
  in.gpu = accelerator;
  return engine::local_tone_stage(in);
}

LocalToneRules local_tone_rules(const LocalToneSource& source) {
  LocalToneRules out;
  if (source.width == 0 || source.height == 0) return out;
  const std::shared_ptr<const MapGrid> grid = grid_of(source);
  const std::shared_ptr<const RuleCurves> rc = rule_curves(*grid);
  for (std::size_t k = 0; k < 4; ++k) {
    out.sets[k] = {curve_of(rc->base[k]), curve_of(rc->pixel[k])};
  }
  // The pair table needs all four base curves; without it the context builder leaves both sliders
  // independent.
  if (rc->base[0] && rc->base[1] && rc->base[2] && rc->base[3]) {
    const local_tone_rule::Pair& pair =
        rule_output(*grid)->pairs({*rc->base[0], *rc->base[1], *rc->base[2], *rc->base[3]});
    LocalTonePairTable table;
    for (std::size_t c = 0; c < 4; ++c) {
      // Fractions are stored flat, Shadows then Highlights for each sign case: case 2 reads
      // entries 4 and 5.
      table.fractions[c] = {pair.fraction[2 * c], pair.fraction[2 * c + 1]};
      // Fractions and shifts are indexed by sign case, but targets by curve set, as
      // local_tone_pair_context reads them; here c serves as both.
      table.targets[c] = pair.target[c];
      table.shifts[c] = pair.shift[c];
    }
    out.pair = table;
  }
  return out;
}

LocalToneCurveSet map_shadows_curves(const LocalToneMap& map, bool positive) {
  // A map without rule curves gives an empty set, so its Shadows term is 0.
  if (!map.rule) return {};
  const std::size_t k = positive ? 0 : 2;
  return {curve_of(map.rule->base[k]), curve_of(map.rule->pixel[k])};
}

float local_tone_bin_value(const LocalTonePairContext& c, std::size_t pixel) {
  // The bin evaluator's sum, read through the context's curves in place.
  float sum = c.shift;
  const auto term = [&](const LocalToneCurveSet& set, float fraction, float target, float weight) {
    // A set without a base curve is skipped even if it has a pixel curve, and a missing level or
    // pixel curve counts as 0.
    if (!set.base || pixel >= c.base_levels.size()) return;
    const float u =
        set.pixel && pixel < c.levels.size() ? set.pixel->curve.at(c.levels[pixel]) : 0.0f;
    sum = with_curve_term(sum, set.base->curve.at(c.base_levels[pixel]), u, c.pair, fraction,
                          target, weight);
  };
  // Shadows before Highlights, on top of the shift: the batched sum in local_tone_black_shifts
  // follows this order and must be changed with it.
  term(c.shadows, c.shadows_fraction, c.shadows_target, c.shadows_amount);
  term(c.highlights, c.highlights_fraction, c.highlights_target, c.highlights_amount);
  return sum;
}

}  // namespace trevanoke::engine
