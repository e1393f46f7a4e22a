/*
 * Turns paired or ranked photo and preview colours into non-falling look curves of evenly spaced
 * samples. The first guesses sort both sides and match equal quantiles, giving control points on
 * linear values that are then carried through the inverse of the default tone curve into encoded
 * values. The refit instead pairs colours by index, runs the photo side through the fit's table
 * and the default tone curve, and averages encoded pairs into bins. Both routes pin the control
 * points at (0, 0) and (1, 1) and read them with the same linear interpolation.
 */
#include "trevanoke/core/camera_look/solve/look_curves.h"

#include <algorithm>
#include <cmath>

#include "trevanoke/engine/pixel/profile_pixel.h"
#include "trevanoke/model/default_tone_curve.h"

namespace trevanoke::core::look {

namespace {

// The literal 4096 used throughout is this size less one, so the two must change together.
constexpr std::size_t kSamples = model::kSampledCurveSize;

float round_half_away(float v) {
  return std::round(v);
}

// The index of quantile q over n sorted values, rounded half away from zero and kept in range.
std::size_t quantile_index(float q, std::size_t n) {
  // n must be at least 1, since n - 1 would wrap. With n = 5, q = 0.125 lands on 0.5 and rounds to
  // index 1.
  const float at = round_half_away(q * static_cast<float>(n - 1));
  const std::size_t i = at <= 0.0f ? 0 : static_cast<std::size_t>(at);
  return std::min(i, n - 1);
}

// Both lists must be sorted ascending but may differ in length, as only ranks are matched. If
// either is empty the straight line remains, which the conversion turns into a curve undoing the
// default tone curve, not into the identity.
model::SampledCurve quantile_curve(std::vector<float> a, std::vector<float> b) {
  std::vector<ControlPoint> points{{0.0f, 0.0f}};
  if (!a.empty() && !b.empty()) {
    for (int i = 1; i <= 31; ++i) {
      const float q = static_cast<float>(i) * 0.03125f;
      const float x = a[quantile_index(q, a.size())];
      const float y = b[quantile_index(q, b.size())];
      // Repeated photo values would make segments without width, so a point must advance in x and
      // stay clear of the closing point at 1.
      if (x < 0.99999f && x > points.back().x + 1e-5f) {
        points.push_back({x, std::clamp(y, points.back().y, 1.0f)});
      }
    }
  }
  points.push_back({1.0f, 1.0f});
  return curve_from_control_points(points);
}

}  // namespace

// Negative input stays on the linear segment and so never reaches the power.
float fit_srgb_encode(float x) {
  if (x <= 0.0031308f) return 12.92f * x;
  return 1.055f * std::pow(std::max(x, 0.0f), 0.41666666f) - 0.055f;
}

float fit_srgb_decode(float x) {
  if (x <= 0.04045f) return x / 12.92f;
  return std::pow((x + 0.055f) / 1.055f, 2.4f);
}

float curve_table_value(std::span<const float> t, float x) {
  // std::clamp lets a NaN through, and converting that to an index would be undefined.
  const float c = std::isnan(x) ? 0.0f : std::clamp(x, 0.0f, 1.0f);
  const float scaled = c * 4096.0f;
  // The cap leaves t[k + 1] in range: x = 1 gives k = 4095 and a fraction of 1, which yields the
  // last entry.
  const std::size_t k = std::min<std::size_t>(static_cast<std::size_t>(scaled), 4095);
  return t[k] + (scaled - static_cast<float>(k)) * (t[k + 1] - t[k]);
}

// For each output level y, finds the first sample that reaches it and interpolates its position.
// If the samples are min(2x, 1), y = 0.5 is first reached at index 1024, so the result is (1023 +
// 1) / 4096 = 0.25. On a flat run the lowest input wins.
CurveTable invert_sampled_curve(std::span<const float> s) {
  CurveTable out(kSamples);
  for (std::size_t j = 0; j < kSamples; ++j) {
    const float y = j == kSamples - 1 ? 1.0f : static_cast<float>(j) / 4096.0f;
    // Samples never fall, so those below y are a prefix.
    const std::size_t d = static_cast<std::size_t>(
        std::partition_point(s.begin(), s.end(), [y](float v) { return v < y; }) - s.begin());
    if (d == 0) {
      out[j] = 0.0f;
    } else if (d == kSamples) {
      // No sample reaches y, so the inverse saturates at the top of the range.
      out[j] = 1.0f;
    } else {
      const float lo = s[d - 1], hi = s[d];
      const float t = lo < hi ? (y - lo) / (hi - lo) : 0.5f;
      out[j] = (static_cast<float>(d - 1) + t) / 4096.0f;
    }
  }
  return out;
}

const CurveTable& inverse_default_curve_table() {
  // Initialisation of a function-local static runs once even with several threads, and the
  // returned reference stays valid between calls.
  static const CurveTable table = [] {
    const std::vector<model::CurvePoint>& curve = model::default_tone_curve();
    std::vector<float> s(kSamples);
    for (std::size_t i = 0; i + 1 < kSamples; ++i) {
      s[i] = engine::tone_curve_value(curve, static_cast<float>(i) / 4096.0f);
    }
    s[kSamples - 1] = engine::tone_curve_value(curve, 1.0f);
    return invert_sampled_curve(s);
  }();
  return table;
}

// Needs at least two points in rising x; beyond the ends the end value is held. For (0, 0), (0.25,
// 0.5), (1, 1) and x = 0.625, two points lie at or before x, so the last segment is used with t =
// 0.5, giving 0.75.
float control_point_value(std::span<const ControlPoint> p, float x) {
  const std::size_t n = p.size();
  std::size_t c = 0;
  while (c < n && p[c].x <= x) ++c;
  const std::size_t k = c == 0 ? 1 : std::min(c, n - 1);
  const ControlPoint& a = p[k - 1];
  const ControlPoint& b = p[k];
  if (b.x > a.x) {
    const float t = std::clamp((x - a.x) / (b.x - a.x), 0.0f, 1.0f);
    return a.y + t * (b.y - a.y);
  }
  return b.y;
}

// The curve's input is an encoded value after the default tone curve, while the points are linear
// values before it. Each sample is therefore decoded, taken back through the tone curve, looked up
// and encoded again.
model::SampledCurve curve_from_control_points(std::span<const ControlPoint> points) {
  const CurveTable& inverse = inverse_default_curve_table();
  model::SampledCurve out(kSamples);
  float previous = 0.0f;
  for (std::size_t i = 0; i < kSamples; ++i) {
    const float x = static_cast<float>(i) / 4096.0f;
    const float l = std::clamp(fit_srgb_decode(x), 0.0f, 1.0f);
    const float u = curve_table_value(inverse, l);
    const float y = fit_srgb_encode(control_point_value(points, u));
    // The running lower bound keeps rounding in the chain from making the samples fall.
    previous = std::clamp(y, previous, 1.0f);
    out[i] = previous;
  }
  return out;
}

namespace {

// One value of each colour (its channels clamped to 0..1 first), sorted ascending.
template <class F>
std::vector<float> sorted_values(std::span<const Rgb> colours, F value) {
  // unit_colour turns non-finite channels into 0, so the sort never meets a NaN, which would break
  // its ordering.
  std::vector<float> v;
  v.reserve(colours.size());
  for (const Rgb& c : colours) v.push_back(value(unit_colour(c)));
  std::sort(v.begin(), v.end());
  return v;
}

}  // namespace

std::vector<float> sorted_max_channel_values(std::span<const Rgb> colours) {
  return sorted_values(colours, [](const Rgb& u) { return std::max({u[0], u[1], u[2]}); });
}

std::vector<float> sorted_luminance_values(std::span<const Rgb> colours) {
  // The weights sum to 1, so a grey keeps its own value.
  return sorted_values(
      colours, [](const Rgb& u) { return 0.28804f * u[0] + 0.711874f * u[1] + 0.000086f * u[2]; });
}

model::SampledCurve initial_look_curve(std::span<const Rgb> photo, std::span<const Rgb> preview) {
  return quantile_curve(sorted_max_channel_values(photo), sorted_max_channel_values(preview));
}

model::SampledCurve initial_luminance_curve(std::span<const Rgb> photo,
                                            std::span<const Rgb> preview) {
  return quantile_curve(sorted_luminance_values(photo), sorted_luminance_values(preview));
}

base::Result<model::SampledCurve> refit_look_curve(const model::CameraProfile& base,
                                                   const interop::CameraLookFit& fit,
                                                   std::span<const Rgb> photo,
                                                   std::span<const Rgb> preview) {
  // Only the table of the built look is used below; fit.curve is not read here.
  TREVANOKE_ASSIGN_OR_RETURN(const model::CameraProfile look,
                             interop::build_fitted_camera_look(base, fit));
  const model::Table& table = *look.enhanced->table;
  const std::vector<model::CurvePoint>& tone = model::default_tone_curve();
  const auto tone_value = [&tone](float v) { return engine::tone_curve_value(tone, v); };

  struct Point {
    float x, y, w;
  };
  const std::size_t n = std::min(photo.size(), preview.size());
  std::vector<Point> points;
  points.reserve(2 * n);
  for (std::size_t k = 0; k < n; ++k) {
    const Rgb p = unit_colour(photo[k]);
    const Rgb m = engine::apply_faded(table, p, nullptr, 0.0f, false);
    Rgb mt = apply_curve_keeping_hue(tone_value, m);
    for (float& c : mt) c = fit_srgb_encode(c);
    Rgb q = unit_colour(preview[k]);
    for (float& c : q) c = fit_srgb_encode(c);
    // Hue-keeping application evaluates a curve only at the largest and smallest channel, so these
    // two pairs are what a colour tells about it. The smallest counts half.
    points.push_back({std::max({mt[0], mt[1], mt[2]}), std::max({q[0], q[1], q[2]}), 1.0f});
    points.push_back({std::min({mt[0], mt[1], mt[2]}), std::min({q[0], q[1], q[2]}), 0.5f});
  }
  // strong_order is a total order on floats, and the stable sort keeps ties in input order, so the
  // bins are repeatable.
  std::stable_sort(points.begin(), points.end(),
                   [](const Point& a, const Point& b) { return std::strong_order(a.x, b.x) < 0; });

  struct Bin {
    double wx = 0.0, wy = 0.0, w = 0.0;
  };
  float total = 0.0f;
  for (const Point& p : points) total += p.w;
  // Aims at 32 bins of equal weight: 640 colours weigh 960, so a bin closes at about 30.
  const float step = total * 0.03125f;
  float threshold = step;
  float running = 0.0f;
  std::vector<Bin> bins;
  Bin open;
  float first_x = 0.0f;
  for (const Point& p : points) {
    if (open.w == 0.0) first_x = p.x;
    open.wx += static_cast<double>(p.w) * p.x;
    open.wy += static_cast<double>(p.w) * p.y;
    open.w += p.w;
    running += p.w;
    // A bin also closes early once it spans more than 0.06 in x with weight 8 or more, so sparse
    // ranges are not averaged into one point.
    if (running >= threshold || (p.x - first_x > 0.06f && open.w >= 8.0)) {
      bins.push_back(open);
      threshold = running + step;
      open = Bin{};
    }
  }
  if (open.w > 0.0) bins.push_back(open);

  // Pool adjacent violators so that the mean y never falls.
  std::vector<Bin> blocks;
  for (const Bin& b : bins) {
    blocks.push_back(b);
    while (blocks.size() >= 2) {
      const Bin& top = blocks.back();
      const Bin& below = blocks[blocks.size() - 2];
      if (!(top.wy / top.w < below.wy / below.w)) break;
      // Summed into a copy before pop_back, which ends the life of the element top refers to.
      // Means 0.4 at weight 2 and 0.3 at weight 1 merge to about 0.367.
      Bin merged{below.wx + top.wx, below.wy + top.wy, below.w + top.w};
      blocks.pop_back();
      blocks.back() = merged;
    }
  }

  std::vector<ControlPoint> control{{0.0f, 0.0f}};
  for (const Bin& b : blocks) {
    const double mx = b.wx / b.w, my = b.wy / b.w;
    const float x = static_cast<float>(mx);
    if (mx < 0.9999899566173553 && x > control.back().x + 1e-5f) {
      control.push_back({x, std::clamp(static_cast<float>(my), control.back().y, 1.0f)});
    }
  }
  control.push_back({1.0f, 1.0f});

  // These points are already encoded on both axes, so they are sampled directly. Without any pairs
  // the result is the identity.
  model::SampledCurve out(kSamples);
  float previous = 0.0f;
  for (std::size_t l = 0; l < kSamples; ++l) {
    const float x = l == kSamples - 1 ? 1.0f : static_cast<float>(l) / 4096.0f;
    previous = std::clamp(control_point_value(control, x), previous, 1.0f);
    out[l] = previous;
  }
  return out;
}

}  // namespace trevanoke::core::look
