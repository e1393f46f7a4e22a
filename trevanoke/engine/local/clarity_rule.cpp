/*
 * Turns a photo's log2 luminances and their smoothed base into two 48-bin curves. NaN and very low
 * samples are first raised to a common floor, then box means at several radii and the sorted
 * planes give statistics of the whole photo. Each bin joins these with medians over the pixels
 * whose base lies near its level, making 72 features for two network ensembles. One ensemble gives
 * the total and the other the pixel part; both are fitted across the bins, and the base curve is
 * their difference. The per-bin medians rely on the residual planes having the same order as the
 * sorted base.
 */
#include "trevanoke/engine/local/clarity_rule.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>

#include "trevanoke/base/image.h"
#include "trevanoke/base/pool.h"
#include "trevanoke/engine/local/local_tone_filters.h"
#include "trevanoke/engine/local/local_tone_rule.h"

namespace trevanoke::engine::clarity_rule {
namespace {

constexpr float kNetworks[] = {
#include "trevanoke/engine/local/clarity_rule_networks.inc"
};
constexpr std::size_t kFeatures = 72;
// The terms in brackets add up to 8,897 numbers for one network: 129 + 4,608 + 4,096 + 64. Six of
// them make 53,382, so each ensemble is one block of that length.
constexpr std::size_t kEnsemble = 6 * (64 + 64 + 1 + 64 * 72 + 64 * 64 + 64);
// clarity_rule cuts the table at fixed offsets, so a table of another length must stop the build
// rather than shift the spans.
static_assert(std::size(kNetworks) == 2 * kFeatures + 2 * kEnsemble);

using local_tone_rule::count_at_or_below;
using local_tone_rule::count_below;
using local_tone_rule::slice_median;
using local_tone_rule::sort_total;

// Sets the same range on both curves and leaves their values as constructed. The normal path also
// starts from this and then fills in all 48 values.
ClarityCurves zero_curves(float lo, float hi) {
  ClarityCurves c;
  c.base_curve.lo = c.pixel_curve.lo = lo;
  c.base_curve.hi = c.pixel_curve.hi = hi;
  return c;
}

// Takes a rank without interpolating and rounds it down: with 10 samples and p = 0.99 the position
// 8.91 reads element 8. The span must be sorted and not empty, since n - 1 would wrap at zero.
float pct(std::span<const float> sorted, double p) {
  const std::size_t n = sorted.size();
  return sorted[std::min(static_cast<std::size_t>(static_cast<double>(n - 1) * p), n - 1)];
}

// Population standard deviation, mean first.
float stdev(std::span<const float> v, double mean) {
  double s = 0.0;
  for (float x : v) s += (static_cast<double>(x) - mean) * (static_cast<double>(x) - mean);
  return static_cast<float>(std::sqrt(std::max(s / static_cast<double>(v.size()), 0.0)));
}
double mean_of(std::span<const float> v) {
  double s = 0.0;
  for (float x : v) s += static_cast<double>(x);
  return s / static_cast<double>(v.size());
}
// The mean is taken in linear light and brought back to log2, so bright samples weigh more than in
// mean_of: for 0 and 2 it is log2(2.5), about 1.32, where the plain mean is 1.
float lme_of(std::span<const float> v) {
  double s = 0.0;
  for (float x : v) s += std::exp2(static_cast<double>(x));
  return static_cast<float>(std::log2(s / static_cast<double>(v.size())));
}

}  // namespace

// The span points at static storage, so it stays valid for the life of the program.
std::span<const float> clarity_networks() {
  return {kNetworks, std::size(kNetworks)};
}

ClarityCurves clarity_rule(std::span<const float> L, std::span<const float> B, std::size_t w,
                           std::size_t h, bool flag) {
  const std::size_t n = w * h;
  if (n == 0 || B.size() != n || L.size() != n) return zero_curves(0.0f, 1.0f);
  const float inf = std::numeric_limits<float>::infinity();
  float lmin = inf, lmax = -inf, bmin = inf, bmax = -inf;
  for (std::size_t i = 0; i < n; ++i) {
    if (!std::isnan(L[i])) lmin = std::min(lmin, L[i]), lmax = std::max(lmax, L[i]);
    if (!std::isnan(B[i])) bmin = std::min(bmin, B[i]), bmax = std::max(bmax, B[i]);
  }
  // Both planes have to be flat for this exit; a flat base under a varied luminance still goes
  // through the networks. With both planes at 2 the range becomes 1 to 3.
  if (bmax - bmin < 0.0001f && lmax - lmin < 0.0001f) {
    const float lo = bmin - 1.0f;
    return zero_curves(lo, std::max(bmax + 1.0f, lo + 0.001f));
  }

  std::vector<float> sorted_l(L.begin(), L.end());
  sort_total(sorted_l);
  // One stop under the first percentile of L. The same floor serves both planes, so a few
  // extremely dark samples or NaN holes cannot drag the means and deviations down.
  const float floor = pct(sorted_l, 0.01) - 1.0f;
  std::vector<float> lf(n), bf(n);
  for (std::size_t i = 0; i < n; ++i) {
    lf[i] = std::isnan(L[i]) ? floor : std::max(L[i], floor);
    bf[i] = std::isnan(B[i]) ? floor : std::max(B[i], floor);
  }

  std::vector<std::uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0u);
  // s_b starts as a copy of bf and is sorted by task 1 alone. Each task writes its own vectors and
  // shares just lf and bf, which nobody changes here, so the tasks need no lock. The task count
  // must follow the cases, the default being the ninth.
  std::vector<float> s_l, s_b(bf), l2, l12, b12, b24, b36, b72, b96;
  (void)base::parallel_for(9, [&](std::size_t task) {
    switch (task) {
      case 0:
        // Ties go by pixel index, so the order is the same on each run. Position j here has the
        // base value s_b[j], which lets ranks found in s_b serve as positions in the residual
        // planes.
        std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
          return bf[a] < bf[b] || (bf[a] == bf[b] && a < b);
        });
        break;
      case 1:
        // The luminance percentiles, shares and means below come from this lightly blurred plane,
        // not from the single pixels, so isolated specks count for less.
        s_l = local_tone::box_mean_flat(lf, w, h, 4);
        sort_total(s_l);
        sort_total(s_b);
        break;
      case 2:
        l2 = local_tone::box_mean_flat(lf, w, h, 2);
        break;
      case 3:
        l12 = local_tone::box_mean_flat(lf, w, h, 12);
        break;
      case 4:
        b12 = local_tone::box_mean_flat(bf, w, h, 12);
        break;
      case 5:
        b24 = local_tone::box_mean_flat(bf, w, h, 24);
        break;
      case 6:
        b36 = local_tone::box_mean_flat(bf, w, h, 36);
        break;
      case 7:
        b72 = local_tone::box_mean_flat(bf, w, h, 72);
        break;
      default:
        b96 = local_tone::box_mean_flat(bf, w, h, 96);
        break;
    }
  });

  std::array<std::vector<float>, 7> f;
  for (auto& v : f) v.resize(n);
  // The residuals are stored by rising base instead of by position in the picture. All pixels
  // within a range of base values then form one contiguous slice, and a bin can take its median
  // without searching the photo.
  for (std::size_t j = 0; j < n; ++j) {
    const std::uint32_t i = order[j];
    f[0][j] = std::fabs(lf[i] - l2[i]);
    f[1][j] = std::fabs(lf[i] - l12[i]);
    f[2][j] = std::fabs(lf[i] - bf[i]);
    f[3][j] = lf[i] - bf[i];
    f[4][j] = std::fabs(bf[i] - b24[i]);
    f[5][j] = bf[i] - b24[i];
    f[6][j] = bf[i] - b72[i];
  }
  // The first two medians are of absolute values and need just an upper cap of 1; the other five
  // are held to -3..3, as some of them are signed.
  const auto limit = [](std::size_t k, float m) {
    return k < 2 ? std::min(m, 1.0f) : std::clamp(m, -3.0f, 3.0f);
  };
  // Medians over the whole photo, used by the bins that have too few pixels of their own.
  std::array<float, 7> global_m{};
  (void)base::parallel_for(7, [&](std::size_t k) { global_m[k] = limit(k, slice_median(f[k])); });

  const float nf = static_cast<float>(n);
  // The share of a sorted plane at or below v, from 0 to 1.
  const auto cnt = [&](std::span<const float> s, float v) {
    return static_cast<float>(count_at_or_below(s, v)) / nf;
  };
  const float max_l = s_l[n - 1];
  const std::array<double, 8> pl = {0.001, 0.01, 0.10, 0.25, 0.50, 0.75, 0.90, 0.99};
  std::array<float, 8> q_l;
  for (std::size_t i = 0; i < 8; ++i) q_l[i] = pct(s_l, pl[i]);
  const double mean_l_d = mean_of(s_l);
  const float mean_l = static_cast<float>(mean_l_d);
  const float lme_l = lme_of(s_l);
  const float hi1_l = 1.0f - cnt(s_l, max_l - 1.0f), hi2_l = 1.0f - cnt(s_l, max_l - 2.0f);

  double sq = 0.0, sq_hl = 0.0;
  std::size_t count_hl = 0;
  // Pixels whose base is within two stops of the brightest base count as highlights, and the fine
  // detail there gets its own RMS.
  const float b_top = s_b[n - 1] - 2.0f;
  for (std::size_t i = 0; i < n; ++i) {
    const double d = static_cast<double>(lf[i]) - static_cast<double>(l2[i]);
    sq += d * d;
    if (bf[i] > b_top) {
      sq_hl += d * d;
      ++count_hl;
    }
  }
  const float rms = static_cast<float>(std::sqrt(sq / static_cast<double>(n)));
  const float rms_hl =
      count_hl == 0 ? rms : static_cast<float>(std::sqrt(sq_hl / static_cast<double>(count_hl)));

  const std::array<double, 11> pb = {0.001, 0.01, 0.05, 0.10, 0.25, 0.50,
                                     0.75,  0.90, 0.95, 0.99, 0.999};
  std::array<float, 11> q_b;
  for (std::size_t i = 0; i < 11; ++i) q_b[i] = pct(s_b, pb[i]);
  enum : std::size_t { B001, B01, B05, B10, B25, B50, B75, B90, B95, B99, B999 };
  const float min_b = s_b[0], max_b = s_b[n - 1];
  const float mean_b = static_cast<float>(mean_of(s_b));
  const float lme_b = lme_of(s_b);
  // The top of the base is taken at the 99.9th percentile, where the luminance uses its maximum,
  // so a few very bright base pixels do not move these shares.
  const float hi1_b = 1.0f - cnt(s_b, q_b[B999] - 1.0f), hi2_b = 1.0f - cnt(s_b, q_b[B999] - 2.0f);
  const float std_b = stdev(s_b, static_cast<double>(mean_b));
  const float std_l = stdev(lf, mean_of(lf));
  std::vector<float> r(n), abs_r(n);
  for (std::size_t i = 0; i < n; ++i) {
    r[i] = lf[i] - bf[i];
    abs_r[i] = std::fabs(r[i]);
  }
  const float std_r = stdev(r, mean_of(r));
  const float ratio = std_l > 0.0001f ? std_b / std_l : 1.0f;
  float skew = 0.0f;
  // A nearly flat base keeps a skew of 0, which avoids dividing by a tiny deviation. Otherwise
  // this is the mean cubed distance from the mean in units of the deviation, held to -4..4.
  if (std_b > 0.0001f) {
    const double u = 1.0 / static_cast<double>(std::max(std_b, 0.0001f));
    double s3 = 0.0;
    for (float x : s_b) {
      const double t = (static_cast<double>(x) - static_cast<double>(mean_b)) * u;
      s3 += t * t * t;
    }
    skew = std::clamp(static_cast<float>(s3 / static_cast<double>(n)), -4.0f, 4.0f);
  }
  const float mean_abs_r = static_cast<float>(mean_of(abs_r));
  std::size_t big = 0;
  for (float a : abs_r) big += a > 0.5f;
  const float big_r = static_cast<float>(big) / nf;
  // This rank is rounded to nearest, unlike the one in pct: for n = 5 the position 3.6 gives
  // element 4, where pct would give 3.
  const auto p90_rank =
      std::min(static_cast<std::size_t>(std::round(static_cast<double>(n - 1) * 0.9)), n - 1);
  // This reorders abs_r, so its entries no longer match pixels afterwards.
  std::nth_element(abs_r.begin(), abs_r.begin() + static_cast<std::ptrdiff_t>(p90_rank),
                   abs_r.end());
  const float p90_abs_r = abs_r[p90_rank];
  const float std_b12 = stdev(b12, mean_of(b12));
  const float std_b36 = stdev(b36, mean_of(b36));
  const float std_b96 = stdev(b96, mean_of(b96));
  // Deviation of the base from a blurred copy, from one pass as the mean square less the squared
  // mean. Rounding can bring that slightly below zero, hence the maximum before the root.
  const auto dstd = [&](const std::vector<float>& m) {
    double s = 0.0, s2 = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      const double d = static_cast<double>(bf[i] - m[i]);
      s += d;
      s2 += d * d;
    }
    const double mean = s / static_cast<double>(n);
    return static_cast<float>(std::sqrt(std::max(s2 / static_cast<double>(n) - mean * mean, 0.0)));
  };
  const float dstd12 = dstd(b12), dstd36 = dstd(b36), dstd96 = dstd(b96);

  // The bins reach one stop past the data at either end, so the width stays above zero. Data from
  // -6 to 2 gives the range -7 to 3 and bins about 0.208 wide.
  const float lo = std::min(q_l[0], min_b) - 1.0f;
  const float hi = std::max(max_l, max_b) + 1.0f;
  const float bw = (hi - lo) / 48.0f;
  const std::span<const float> norm_mean(kNetworks, kFeatures);
  const std::span<const float> norm_scale(kNetworks + kFeatures, kFeatures);
  const std::span<const float> target_net(kNetworks + 2 * kFeatures, kEnsemble);
  const std::span<const float> pixel_net(kNetworks + 2 * kFeatures + kEnsemble, kEnsemble);

  std::array<float, 48> A{}, P{};
  (void)base::parallel_for(48, [&](std::size_t k) {
    // A bin is evaluated at its centre, but not below the floor, because no sample in lf or bf
    // lies lower.
    const float c = std::max((static_cast<float>(k) + 0.5f) * bw + lo, floor);
    std::array<float, 7> m = global_m;
    const std::size_t e = count_below(s_b, c - 0.5f);
    const std::size_t a = count_at_or_below(s_b, c + 0.5f);
    // e and a bound the pixels whose base is within half a stop of c. With fewer than 50 of them
    // the median would be noisy, so the global one stays: e = 100 and a = 140 hold 40 pixels and
    // keep it.
    if (a > e && a - e >= 50) {
      for (std::size_t t = 0; t < 7; ++t) {
        m[t] = limit(t, slice_median(std::span<const float>(f[t].data() + e, a - e)));
      }
    }
    // The share of samples above c + x0 and up to c + x1. Neighbouring ranges meet without
    // counting a sample twice.
    const auto share = [&](std::span<const float> s, float x0, float x1) {
      return cnt(s, c + x1) - cnt(s, c + x0);
    };
    // The order is part of the trained model: entry i is scaled by mean i and scale i and feeds
    // input i. A missing entry would still compile and leave a zero at the end.
    const std::array<float, kFeatures> feat = {max_l - c,
                                               c - q_l[0],
                                               mean_l - c,
                                               q_l[4] - c,
                                               q_l[5] - c,
                                               q_l[6] - c,
                                               q_l[3] - c,
                                               q_l[2] - c,
                                               cnt(s_l, c),
                                               max_l - q_l[0],
                                               share(s_l, 0, 1),
                                               share(s_l, 1, 2),
                                               share(s_l, 2, 3),
                                               share(s_l, 3, 5),
                                               share(s_l, -1, 0),
                                               share(s_l, -2, -1),
                                               share(s_l, -3, -2),
                                               share(s_l, -5, -3),
                                               std::min(rms, 0.6f),
                                               std::min(rms_hl, 0.05f) / 0.05f,
                                               m[0],
                                               m[1],
                                               hi1_l,
                                               hi2_l,
                                               lme_l - c,
                                               q_l[7] - c,
                                               c - q_l[1],
                                               lme_l - mean_l,
                                               q_b[B999] - c,
                                               c - q_b[B001],
                                               mean_b - c,
                                               lme_b - c,
                                               q_b[B01] - c,
                                               q_b[B10] - c,
                                               q_b[B25] - c,
                                               q_b[B50] - c,
                                               q_b[B75] - c,
                                               q_b[B90] - c,
                                               q_b[B99] - c,
                                               cnt(s_b, c),
                                               q_b[B999] - q_b[B001],
                                               q_b[B95] - q_b[B05],
                                               share(s_b, 0, 1),
                                               share(s_b, 1, 2),
                                               share(s_b, 2, 3),
                                               share(s_b, 3, 5),
                                               share(s_b, -1, 0),
                                               share(s_b, -2, -1),
                                               share(s_b, -3, -2),
                                               share(s_b, -5, -3),
                                               std_b,
                                               std_l,
                                               std_r,
                                               ratio,
                                               skew,
                                               hi1_b,
                                               hi2_b,
                                               lme_b - mean_b,
                                               std_b12,
                                               std_b36,
                                               std_b96,
                                               dstd12,
                                               dstd36,
                                               dstd96,
                                               mean_abs_r,
                                               p90_abs_r,
                                               big_r,
                                               m[2],
                                               m[3],
                                               m[4],
                                               m[5],
                                               m[6]};
    std::array<float, kFeatures> x;
    for (std::size_t i = 0; i < kFeatures; ++i) {
      x[i] = std::clamp((feat[i] - norm_mean[i]) / norm_scale[i], -4.0f, 4.0f);
    }
    float out = 0.0f;
    local_tone_rule::ensemble_sum(target_net, 6, 72, 1, x, std::span<float>(&out, 1));
    A[k] = out / 6.0f;
    local_tone_rule::ensemble_sum(pixel_net, 6, 72, 1, x, std::span<float>(&out, 1));
    P[k] = out / 6.0f;
    // The flag tilts the total around the 90th percentile of the base: two stops above it adds
    // 0.06, five stops below takes off 0.21. The pixel part grows by 8 percent.
    if (flag) {
      A[k] = A[k] + 0.06f * std::min(1.0f, std::max(-3.5f, c - q_b[B90]));
      P[k] = 1.08f * P[k];
    }
  });
  // The fits take whole arrays, so they have to wait until all 48 bins are done.
  local_tone_rule::monotone_fit(A, bw);
  local_tone_rule::monotone_fit(P, bw);
  ClarityCurves curves = zero_curves(lo, hi);
  for (std::size_t k = 0; k < 48; ++k) {
    // At an equal level the two curves add up to the fitted total: a total of 0.5 with a pixel
    // part of 0.2 leaves 0.3 for the base.
    curves.base_curve.v[k] = A[k] - P[k];
    curves.pixel_curve.v[k] = P[k];
  }
  return curves;
}

}  // namespace trevanoke::engine::clarity_rule
