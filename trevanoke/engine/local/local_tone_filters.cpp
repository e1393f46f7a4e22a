/*
 * Flattens small differences in a plane while keeping large ones, by a local Laplacian filter, and
 * also computes box means. The filter builds a pyramid of the input and steps through reference
 * levels half a unit apart. For each it pulls nearby values towards the reference, takes the
 * detail of that remapped plane and adds it where the input's pyramid is close to the reference.
 * Workers sum into accumulators of their own, which are merged before the result is rebuilt from
 * the coarsest level up.
 */
#include "trevanoke/engine/local/local_tone_filters.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "trevanoke/base/pool.h"
#include "trevanoke/engine/local/laplacian.h"

namespace trevanoke::engine::local_tone {
namespace {

// More reductions than this only repeat a 1 × 1 level; a larger request is cut here so a bad
// level count cannot allocate without bound.
constexpr std::size_t kMaxLevels = 64;

base::Status add_into(base::PlaneF& into, const base::PlaneF& from) {
  const std::size_t h = std::min(into.height(), from.height());
  const std::size_t w = std::min(into.width(), from.width());
  for (std::size_t y = 0; y < h; ++y) {
    float* a = into.row(y);
    const float* b = from.row(y);
    for (std::size_t x = 0; x < w; ++x) a[x] = a[x] + b[x];
  }
  return {};
}

// The strict 0.5 matches the weight in detail_of_level, which is positive only within that
// distance, so a level rejected here would have received nothing. A NaN sample compares false and
// does not count as near.
bool near_level(const base::PlaneF& plane, float k) {
  for (std::size_t y = 0; y < plane.height(); ++y) {
    const float* r = plane.row(y);
    for (std::size_t x = 0; x < plane.width(); ++x) {
      if (std::fabs(r[x] - k) < 0.5f) return true;
    }
  }
  return false;
}

// The buffers one worker reuses from one reference level to the next.
struct Worker {
  // Only `acc` carries sums from one reference level to the next; the other planes are overwritten
  // for each.
  std::vector<base::PlaneF> acc;
  std::vector<base::PlaneF> remapped;
  base::PlaneF expanded;
  base::PlaneF scratch;
  base::PlaneF scratch2;
};

base::Status detail_of_level(const std::vector<base::PlaneF>& gauss,
                             base::PlaneView<const float> input, float k, bool sym, Worker& wk) {
  const std::size_t levels = gauss.size() - 1;
  std::size_t top = levels;  // the coarsest detail level that uses k, levels when none
  // Searching from the coarse end finds how deep the remapped pyramid must go; levels coarser than
  // `top` would get no weight from k and are not built.
  for (std::size_t i = levels; i-- > 0;) {
    if (near_level(gauss[i], k)) {
      top = i;
      break;
    }
  }
  if (top == levels) return {};

  base::PlaneF& r0 = wk.remapped[0];
  if (r0.width() != input.width() || r0.height() != input.height()) {
    TREVANOKE_ASSIGN_OR_RETURN(r0, base::PlaneF::create(input.width(), input.height()));
  }
  for (std::size_t y = 0; y < input.height(); ++y) {
    const float* s = input.row(y);
    float* d = r0.row(y);
    for (std::size_t x = 0; x < input.width(); ++x) d[x] = remap_about(s[x], k);
  }
  // The detail of level i is the difference to level i + 1 expanded, so the reductions go one
  // level beyond `top`. That is at most index `levels`, the last entry of `remapped`.
  for (std::size_t i = 0; i <= top; ++i) {
    TREVANOKE_TRY(
        laplacian::reduce_plane(wk.remapped[i].const_view(), sym, wk.remapped[i + 1], wk.scratch));
  }
  for (std::size_t i = 0; i <= top; ++i) {
    const base::PlaneF& g = gauss[i];
    TREVANOKE_TRY(laplacian::expand_plane(wk.remapped[i + 1].const_view(), g.width(), g.height(),
                                          sym, wk.expanded, wk.scratch2));
    base::PlaneF& acc = wk.acc[i];
    const base::PlaneF& rem = wk.remapped[i];
    for (std::size_t y = 0; y < g.height(); ++y) {
      const float* gr = g.row(y);
      const float* rr = rem.row(y);
      const float* er = wk.expanded.row(y);
      float* ar = acc.row(y);
      for (std::size_t x = 0; x < g.width(); ++x) {
        // A tent weight that blends the two references around a value: 3.2 takes 0.6 from k = 3
        // and 0.4 from k = 3.5. The weights of neighbouring references sum to 1, and a NaN weight
        // fails the test below.
        const float w = 1.0f - std::fabs(gr[x] - k) * 2.0f;
        if (w > 0.0f) ar[x] = w * (rr[x] - er[x]) + ar[x];
      }
    }
  }
  return {};
}

}  // namespace

// The levels start at the half step at or below `min` and reach at least `max` unless the cap cuts
// them: 1.3 to 2.6 gives first = 1 and count = 5, that is 1, 1.5, 2, 2.5, 3. The clamp comes
// before the cast, because converting a float too large for the integer type is undefined.
ReferenceLevels reference_levels(float min, float max) {
  ReferenceLevels r;
  r.first = std::floor(2.0f * min) * 0.5f;
  const float c = std::ceil(2.0f * (max - r.first));
  const float limited = std::clamp(c, 0.0f, static_cast<float>(kMaxReferenceLevels - 1));
  r.count = static_cast<std::size_t>(limited) + 1;
  return r;
}

// The pull towards k fades as a Gaussian of standard deviation 1.5: with k = 3, level 4 becomes
// about 3.2 and level 6 about 5.59. From a distance of 9 on, the factor is below 2e-8, so the
// level is returned as it is; so is a NaN, which fails the comparison.
float remap_about(float level, float k) {
  const float d = level - k;
  const float d2 = d * d;
  if (d2 < 81.0f) return level + (k - level) * std::exp(d2 * -0.2222222f);
  return level;
}

// The whole part of log2 of the shorter side, less one: 4000 × 3000 gives 11 - 1 = 10. Raising the
// side to at least 4 makes the smallest result 1.
std::size_t map_base_levels(std::size_t width, std::size_t height) {
  const std::size_t side = std::max<std::size_t>(std::min(width, height), 4);
  return static_cast<std::size_t>(std::bit_width(side) - 1) - 1;
}

// Counts the halvings until both sides are 1: 5 × 3 goes to 3 × 2, 2 × 1 and 1 × 1, so 3. A zero
// side counts as 1.
std::size_t full_depth_levels(std::size_t width, std::size_t height) {
  std::size_t w = std::max<std::size_t>(width, 1);
  std::size_t h = std::max<std::size_t>(height, 1);
  std::size_t levels = 0;
  while (w > 1 || h > 1) {
    w = laplacian::reduced_length(w);
    h = laplacian::reduced_length(h);
    ++levels;
  }
  return levels;
}

base::Result<base::PlaneF> laplacian_filter(base::PlaneView<const float> values, std::size_t levels,
                                            bool sym) {
  TREVANOKE_ASSIGN_OR_RETURN(base::PlaneF input,
                             base::PlaneF::create(values.width(), values.height()));
  if (input.empty()) return input;
  base::copy_samples<float>(values, input.view());

  float lo = std::numeric_limits<float>::infinity();
  float hi = -std::numeric_limits<float>::infinity();
  for (std::size_t y = 0; y < values.height(); ++y) {
    const float* r = values.row(y);
    for (std::size_t x = 0; x < values.width(); ++x) {
      if (!std::isfinite(r[x])) continue;
      lo = std::min(lo, r[x]);
      hi = std::max(hi, r[x]);
    }
  }
  levels = std::min(levels, kMaxLevels);
  // A flat plane has lo equal to hi, and one without finite samples still has lo at plus and hi at
  // minus infinity; both come back as a plain copy.
  if (!(lo < hi) || levels == 0) return input;

  std::vector<base::PlaneF> gauss(levels + 1);
  TREVANOKE_ASSIGN_OR_RETURN(gauss[0], input.copy());
  {
    base::PlaneF scratch;
    for (std::size_t i = 0; i < levels; ++i) {
      TREVANOKE_TRY(laplacian::reduce_plane(gauss[i].const_view(), sym, gauss[i + 1], scratch));
    }
  }

  const ReferenceLevels ref = reference_levels(lo, hi);
  const std::size_t workers = std::min(ref.count, base::default_thread_count());
  std::vector<Worker> pool(workers);
  auto status = base::parallel_for(workers, [&](std::size_t t) -> base::Status {
    Worker& wk = pool[t];
    wk.acc.resize(levels);
    wk.remapped.resize(levels + 1);
    for (std::size_t i = 0; i < levels; ++i) {
      TREVANOKE_ASSIGN_OR_RETURN(wk.acc[i],
                                 base::PlaneF::filled(gauss[i].width(), gauss[i].height(), 0.0f));
    }
    // Interleaved levels keep the workers' shares of the range alike.
    for (std::size_t j = t; j < ref.count; j += workers) {
      // k is computed from j, not by repeated adding. With 10 levels and 4 workers, worker 1 takes
      // j = 1, 5 and 9, which for first = 1 are the levels 1.5, 3.5 and 5.5.
      const float k = static_cast<float>(j) * 0.5f + ref.first;
      TREVANOKE_TRY(detail_of_level(gauss, input.const_view(), k, sym, wk));
    }
    return {};
  });
  // Checked before the merge, since a worker that failed may have left accumulators unsized or
  // half summed.
  if (!status.has_value()) return std::unexpected(std::move(status).error());
  // At most two references carry weight at a pixel, so its sum does not depend on how the levels
  // were shared among the workers.
  for (std::size_t t = 1; t < workers; ++t) {
    for (std::size_t i = 0; i < levels; ++i)
      TREVANOKE_TRY(add_into(pool[0].acc[i], pool[t].acc[i]));
  }

  // The coarsest level is taken from the input's own pyramid, so the broad differences pass
  // unfiltered.
  TREVANOKE_ASSIGN_OR_RETURN(base::PlaneF current, gauss[levels].copy());
  base::PlaneF next;
  base::PlaneF scratch;
  for (std::size_t i = levels; i-- > 0;) {
    TREVANOKE_TRY(laplacian::expand_plane(current.const_view(), gauss[i].width(), gauss[i].height(),
                                          sym, next, scratch));
    TREVANOKE_TRY(add_into(next, pool[0].acc[i]));
    // The expansion cannot write into the plane it reads, so the two planes trade places; after
    // the last round `current` has the input's size.
    std::swap(current, next);
  }
  return current;
}

base::Result<base::PlaneF> box_mean(base::PlaneView<const float> values, std::size_t radius) {
  const std::size_t w = values.width();
  const std::size_t h = values.height();
  TREVANOKE_ASSIGN_OR_RETURN(base::PlaneF across, base::PlaneF::create(w, h));
  TREVANOKE_ASSIGN_OR_RETURN(base::PlaneF out, base::PlaneF::create(w, h));
  if (out.empty()) return out;
  const double window = 2.0 * static_cast<double>(radius) + 1.0;
  const auto r = static_cast<std::ptrdiff_t>(std::min<std::size_t>(radius, 1u << 30));

  // One running mean along n samples read through at(i), written through put(i, v).
  const auto run = [&](std::size_t n, auto&& at, auto&& put) {
    const auto last = static_cast<std::ptrdiff_t>(n) - 1;
    const auto clamp = [&](std::ptrdiff_t i) { return std::clamp<std::ptrdiff_t>(i, 0, last); };
    double sum = 0.0;
    if (r <= last) {
      for (std::ptrdiff_t i = -r; i <= r; ++i) sum += static_cast<double>(at(clamp(i)));
    } else {
      // A window wider than the run: the edge samples repeat r and r - last times.
      sum = static_cast<double>(r) * static_cast<double>(at(0));
      // The counts add up to the window: n = 3 and r = 5 give 5 copies of the first sample, the 3
      // samples themselves and 3 copies of the last, 11 in all.
      for (std::ptrdiff_t i = 0; i <= last; ++i) sum += static_cast<double>(at(i));
      sum += static_cast<double>(r - last) * static_cast<double>(at(last));
    }
    for (std::ptrdiff_t i = 0; i <= last; ++i) {
      put(i, static_cast<float>(sum / window));
      // Slides the window one sample on, so the cost per sample does not grow with the radius. The
      // sample leaving at i - r is read after earlier means were written, so the output must not
      // share storage with the input.
      sum =
          sum + (static_cast<double>(at(clamp(i + r + 1))) - static_cast<double>(at(clamp(i - r))));
    }
  };

  (void)base::parallel_for(h, [&](std::size_t y) {
    const float* s = values.row(y);
    float* d = across.row(y);
    run(
        w, [&](std::ptrdiff_t i) { return s[i]; }, [&](std::ptrdiff_t i, float v) { d[i] = v; });
  });
  constexpr std::size_t kBlock = 64;
  (void)base::parallel_for(base::chunk_count(w, kBlock), [&](std::size_t b) {
    const std::size_t x0 = b * kBlock;
    const std::size_t x1 = std::min(w, x0 + kBlock);
    for (std::size_t x = x0; x < x1; ++x) {
      run(
          h, [&](std::ptrdiff_t i) { return across(x, static_cast<std::size_t>(i)); },
          [&](std::ptrdiff_t i, float v) { out(x, static_cast<std::size_t>(i)) = v; });
    }
  });
  return out;
}

std::vector<float> box_mean_flat(std::span<const float> values, std::size_t w, std::size_t h,
                                 std::size_t radius) {
  // A size that disagrees with w × h, or a failed box_mean, yields zeros as long as the input,
  // which the caller cannot tell from a true zero mean.
  std::vector<float> out(values.size(), 0.0f);
  if (values.size() != w * h) return out;
  auto mean = box_mean(base::PlaneView<const float>(values.data(), w, h, w), radius);
  if (mean.has_value()) {
    for (std::size_t y = 0; y < h; ++y) std::copy_n(mean->row(y), w, out.data() + y * w);
  }
  return out;
}

base::Result<base::PlaneF> box_mean_3x3(base::PlaneView<const float> values) {
  const std::size_t w = values.width();
  const std::size_t h = values.height();
  TREVANOKE_ASSIGN_OR_RETURN(base::PlaneF out, base::PlaneF::create(w, h));
  if (out.empty()) return out;
  // The row means stay in double, so rounding to float happens once, at the end.
  std::vector<double> across(w * h);
  (void)base::parallel_for(h, [&](std::size_t y) {
    const float* v = values.row(y);
    double* d = across.data() + y * w;
    // A single column is its own mean, and the edge formulas below would read a second sample that
    // does not exist.
    if (w == 1) {
      d[0] = v[0];
      return;
    }
    // The edge sample stands in for its absent neighbour: a row of 3 and 6 gives (6 + 6) / 3 = 4
    // here and (3 + 6 + 6) / 3 = 5 at the other end.
    d[0] = (static_cast<double>(v[1]) + 2.0 * static_cast<double>(v[0])) / 3.0;
    for (std::size_t x = 1; x + 1 < w; ++x) {
      d[x] = (static_cast<double>(v[x + 1]) +
              (static_cast<double>(v[x]) + static_cast<double>(v[x - 1]))) /
             3.0;
    }
    d[w - 1] = (static_cast<double>(v[w - 2]) + static_cast<double>(v[w - 1]) +
                static_cast<double>(v[w - 1])) /
               3.0;
  });
  (void)base::parallel_for(h, [&](std::size_t y) {
    const double* row = across.data() + y * w;
    // The top row serves as its own upper neighbour and the bottom row as its own lower one; with
    // h = 1 all three pointers are the same row.
    const double* up = across.data() + (y == 0 ? 0 : y - 1) * w;
    const double* down = across.data() + std::min(y + 1, h - 1) * w;
    float* d = out.row(y);
    for (std::size_t x = 0; x < w; ++x) d[x] = static_cast<float>((row[x] + up[x] + down[x]) / 3.0);
  });
  return out;
}

}  // namespace trevanoke::engine::local_tone
