/*
 * Fits a camera look, an HSV table plus a tone curve, to paired photo and preview colours. The
 * full fit starts from a neutral table and a quantile-matched curve, then alternates table passes
 * with curve refits. A table pass builds the look from the current fit, gathers what each pair
 * still lacks into sparse normal equations, and solves hue shift, log saturation scale and log
 * value scale separately by conjugate gradients. The results are clamped and their slopes limited
 * before the next pass reads them. The neighbour index is built once and shared by the passes.
 * Simpler modes keep the neutral table and fit just a curve.
 */
#include "trevanoke/core/camera_look/solve/look_solver.h"

#include <cmath>
#include <numbers>

#include "trevanoke/engine/pixel/profile_hdr_tone.h"
#include "trevanoke/engine/pixel/profile_pixel.h"

namespace trevanoke::core::look {

namespace {

// Grid spacing: hue steps of 5 degrees held in radians, and seven intervals between the eight
// saturation and value nodes.
constexpr double kHueStep = 2.0 * std::numbers::pi / 72.0;
constexpr double kSatStep = 1.0 / 7.0;
constexpr double kValStep = 1.0 / 7.0;
// kRidge pulls a cell towards no change, kLambda towards its neighbours. Cells that few colours
// reach are shaped mainly by these two.
constexpr double kRidge = 0.15;
constexpr double kLambda = 3.0;

struct Hsv {
  float h = 0.0f, s = 0.0f, v = 0.0f;
};

// The hexcone model: hue in turns [0, 1).
Hsv hexcone(const Rgb& c) {
  // Negative channels count as 0 for value and chroma. For (0.8, 0.4, 0.2) the value is 0.8,
  // chroma 0.6, saturation 0.75 and hue 0.333 / 6 = 0.056.
  const float v = std::max({0.0f, c[0], c[1], c[2]});
  const float chroma = v - std::max(0.0f, std::min({c[0], c[1], c[2]}));
  float h = 0.0f;
  // A near-grey keeps hue 0 instead of dividing by a vanishing chroma.
  if (!(chroma < 1e-9f)) {
    if (v == c[0]) {
      h = std::fmod((c[1] - c[2]) / chroma, 6.0f);
      // Reds leaning to blue come out negative and wrap: (0.8, 0.2, 0.4) gives -0.333, then 5.667,
      // a hue of 0.944.
      if (h < 0.0f) h += 6.0f;
    } else if (v == c[1]) {
      h = (c[2] - c[0]) / chroma + 2.0f;
    } else {
      h = (c[0] - c[1]) / chroma + 4.0f;
    }
    h /= 6.0f;
  }
  return {h, v > 0.0f ? chroma / v : 0.0f, v};
}

// The fractional part counted upwards, so -0.25 gives 0.75.
float frac(float x) {
  float f = std::fmod(x, 1.0f);
  if (f < 0.0f) f += 1.0f;
  return f;
}

// The normal equations of one table pass, with a row per cell and a column per stencil neighbour.
// Hue and saturation share a matrix because they use the same weights and the same validity test;
// value has its own for both.
struct Accumulators {
  LookMatrix a_hs = LookMatrix(kLookCells);
  LookMatrix a_v = LookMatrix(kLookCells);
  std::vector<double> b_hue = std::vector<double>(kLookCells);
  std::vector<double> b_sat = std::vector<double>(kLookCells);
  std::vector<double> b_val = std::vector<double>(kLookCells);
};

// The weight of the link from a cell at saturation s towards s − 1.
double inner_link(std::size_t s, LookChannel channel) {
  // Below s = 1 lies the pinned neutral ring. Hue has no meaning at zero saturation, so a hue
  // shift is not drawn towards 0 there, while the two scales are.
  if (s == 1) return channel == LookChannel::kHue ? 0.0 : kLambda * 0.5 * kHueStep * kValStep;
  // The grid is treated as a cylinder with saturation as its radius. A link weighs the face
  // between two cells over their distance, here at radius s - 0.5, where the saturation step
  // cancels out.
  return kLambda * (static_cast<double>(s) - 0.5) * kHueStep * kValStep;
}

// Weighted by the cell's volume, which grows with its radius, so s = 0 would give 0.
double ridge_of(std::size_t s) {
  return kRidge * (static_cast<double>(s) * kSatStep) * kSatStep * kHueStep * kValStep;
}

// The sum of the smoothing weights touching a cell, for the diagonal in solve_channel. It has to
// mirror the links in apply_look_system, including those absent at s = 7 and at both ends of
// value.
double link_sum(std::size_t v, std::size_t s, LookChannel channel) {
  const double sd = static_cast<double>(s);
  double sum = inner_link(s, channel);
  if (s <= 6) sum += kLambda * (sd + 0.5) * kHueStep * kValStep;
  sum += 2.0 * kLambda * kValStep / (sd * kHueStep);
  const double value_link = kLambda * sd * kSatStep * kSatStep * kHueStep / kValStep;
  if (v >= 1) sum += value_link;
  if (v <= 6) sum += value_link;
  return sum;
}

// Scales are handled as natural logarithms, so no change is 0 in each channel and doubling and
// halving are equally large steps. Scales must be positive.
double channel_value(const model::HsvEntry& e, LookChannel c) {
  switch (c) {
    case LookChannel::kHue:
      return e.hue_shift;
    case LookChannel::kSaturation:
      return std::log(static_cast<double>(e.saturation_scale));
    case LookChannel::kValue:
      break;
  }
  return std::log(static_cast<double>(e.value_scale));
}

// Solves one channel by conjugate gradients with a diagonal preconditioner. x enters as the
// current table and serves both as the starting guess and as the point the observations in b were
// measured from.
std::vector<double> solve_channel(const LookSystem& system, const LookMatrix& a,
                                  std::span<const double> b, LookChannel channel,
                                  std::vector<double> x) {
  // Cells with s = 0 keep these defaults, matching the identity rows of apply_look_system.
  std::vector<double> rhs(kLookCells, 0.0);
  std::vector<double> diag(kLookCells, 1.0);
  for (std::size_t v = 0; v < kValDivisions; ++v)
    for (std::size_t h = 0; h < kHueDivisions; ++h)
      for (std::size_t s = 1; s < kSatDivisions; ++s) {
        const std::size_t i = look_cell(v, h, s);
        // b holds only the remaining error, so adding a times x makes the unknown the whole table
        // value rather than a step. Ridge and smoothing then act on the finished table, not merely
        // on its change.
        double sum = b[i];
        for (std::size_t k = 0; k < kStencil; ++k) {
          const std::int32_t n = system.neighbours[i][k];
          if (n >= 0) sum += a[i][k] * x[static_cast<std::size_t>(n)];
        }
        rhs[i] = sum;
        // Entry 13 is the cell itself, the centre of the 3 × 3 × 3 stencil: 9 + 3 + 1.
        diag[i] = a[i][13] + ridge_of(s) + link_sum(v, s, channel);
      }
  const auto dot = [](std::span<const double> p, std::span<const double> q) {
    double d = 0.0;
    for (std::size_t i = 0; i < p.size(); ++i) d += p[i] * q[i];
    return d;
  };
  std::vector<double> ax = apply_look_system(system, a, channel, x);
  std::vector<double> r(kLookCells), z(kLookCells), p(kLookCells);
  for (std::size_t i = 0; i < kLookCells; ++i) {
    r[i] = rhs[i] - ax[i];
    z[i] = r[i] / diag[i];
  }
  p = z;
  double rho = dot(r, z);
  // Compared with squared norms, so the residual must fall to 1e-9 of the right-hand side. The
  // floor keeps the tolerance above zero when that side is all zeros.
  const double tol = 1e-18 * std::max(dot(rhs, rhs), 1e-30);
  for (int iteration = 0; iteration < 400; ++iteration) {
    if (dot(r, r) <= tol) break;
    const std::vector<double> q = apply_look_system(system, a, channel, p);
    const double pq = dot(p, q);
    // Written as a negated test so that a NaN stops the loop as well as a zero or negative
    // curvature; x then keeps its last value.
    if (!(pq > 0.0)) break;
    const double alpha = rho / pq;
    for (std::size_t i = 0; i < kLookCells; ++i) {
      x[i] += alpha * p[i];
      r[i] -= alpha * q[i];
      z[i] = r[i] / diag[i];
    }
    const double rho_next = dot(r, z);
    // This mix of the new residual and the old direction keeps successive directions conjugate
    // with respect to the system.
    const double beta = rho_next / rho;
    for (std::size_t i = 0; i < kLookCells; ++i) p[i] = z[i] + beta * p[i];
    rho = rho_next;
  }
  return x;
}

// Adds one colour pair to the equations. The photo colour goes forward through the current table
// and the preview colour goes back through the later stages, so both are compared at the table's
// output.
void accumulate(Accumulators& acc, const model::Table& table, const CurveTable& inverse,
                const Rgb& photo, const Rgb& preview) {
  const Rgb p = unit_colour(photo);
  const Hsv hp = hexcone(p);
  const Rgb m = engine::apply_faded(table, p, nullptr, 0.0f, false);
  const Hsv hm = hexcone(m);
  Rgb t = unit_colour(preview);
  // The look curve works on encoded values, so it is undone between encoding and decoding; the
  // default tone curve, applied before it, is undone afterwards on linear values.
  for (float& c : t) c = fit_srgb_encode(c);
  t = apply_curve_keeping_hue([&inverse](float v) { return curve_table_value(inverse, v); }, t);
  for (float& c : t) c = fit_srgb_decode(c);
  const CurveTable& default_inverse = inverse_default_curve_table();
  t = apply_curve_keeping_hue(
      [&default_inverse](float v) { return curve_table_value(default_inverse, v); }, t);
  const Hsv ht = hexcone(t);

  // Near-greys have unstable hues and saturation ratios, so they inform only the value channel.
  const bool hs_valid = hp.s > 0.05f && hm.s > 0.02f && ht.s > 0.0f;
  double hue_obs = 0.0, sat_obs = 0.0;
  if (hs_valid) {
    // Takes the shorter way round the hue circle. From 0.98 to 0.02 the difference is -0.96, which
    // wraps to 0.04, or 14.4 degrees.
    float d = std::fmod(ht.h - hm.h + 0.5f, 1.0f);
    if (d < 0.0f) d += 1.0f;
    hue_obs = (static_cast<double>(d) - 0.5) * 360.0;
    // Near 1 a ratio less 1 approximates its logarithm, the unit of the unknown; repeated passes
    // reduce the error of that.
    sat_obs = static_cast<double>(ht.s / hm.s) - 1.0;
  }
  const bool v_valid = ht.v > 1e-4f && hm.v > 0.001f;
  const double val_obs =
      v_valid ? static_cast<double>(fit_srgb_encode(ht.v) / fit_srgb_encode(hm.v)) - 1.0 : 0.0;
  if (!hs_valid && !v_valid) return;

  const float ve = std::clamp(fit_srgb_encode(hp.v), 0.0f, 1.0f);
  // Brighter colours count more: an encoded value of 0.5 weighs 1, full value 4, and the floor
  // leaves 0.04 for black.
  const double wv = std::pow(std::max(2.0 * ve, 0.2), 2.0);
  const double sp = static_cast<double>(hp.s) / 0.3;
  // Saturation raises the weight by its square, capped at 9. Saturation 0.6 at full value would
  // reach 16.
  const double whs = std::min(sp * sp * wv, 9.0);

  // The cell is chosen by the photo colour before the table, since that is what the table is
  // looked up with. Saturation 0.5 gives 3.5, halfway between nodes 3 and 4.
  const float fv = 7.0f * ve, fs = 7.0f * std::clamp(hp.s, 0.0f, 1.0f), fh = 72.0f * frac(hp.h);
  const std::size_t iv = static_cast<std::size_t>(fv), is = static_cast<std::size_t>(fs),
                    ih = static_cast<std::size_t>(fh);
  const float tv = fv - static_cast<float>(iv), ts = fs - static_cast<float>(is),
              th = fh - static_cast<float>(ih);
  struct Corner {
    std::size_t cell;
    int dv, ds, dh;
    double weight;
  };
  std::array<Corner, 8> corners{};
  for (int c = 0; c < 8; ++c) {
    const int uv = (c >> 2) & 1, us = (c >> 1) & 1, uh = c & 1;
    // At the top node the fraction is 0, so the clamped upper corner repeats a cell but adds no
    // weight. Hue wraps round instead.
    const std::size_t v = std::min<std::size_t>(iv + uv, 7);
    const std::size_t s = std::min<std::size_t>(is + us, 7);
    const std::size_t h = (ih + uh) % 72;
    float w = (uv ? tv : 1.0f - tv) * (us ? ts : 1.0f - ts) * (uh ? th : 1.0f - th);
    // The neutral ring is fixed at no change and is not solved for. Its share is dropped rather
    // than spread over the other corners.
    if (is == 0 && us == 0) w = 0.0f;
    corners[c] = {look_cell(v, h, s), uv, us, uh, static_cast<double>(w)};
  }
  for (const Corner& ci : corners) {
    if (ci.weight == 0.0) continue;
    if (hs_valid) {
      acc.b_hue[ci.cell] += whs * ci.weight * hue_obs;
      acc.b_sat[ci.cell] += whs * ci.weight * sat_obs;
    }
    if (v_valid) acc.b_val[ci.cell] += wv * ci.weight * val_obs;
    for (const Corner& cj : corners) {
      // The offset from one corner to the other, each axis shifted to 0..2, in the order
      // make_look_system uses. One step up in value and hue at equal saturation gives 18 + 3 + 2 =
      // 23.
      const std::size_t k = static_cast<std::size_t>(9 * (cj.dv - ci.dv + 1) +
                                                     3 * (cj.ds - ci.ds + 1) + (cj.dh - ci.dh + 1));
      if (hs_valid) acc.a_hs[ci.cell][k] += whs * ci.weight * cj.weight;
      if (v_valid) acc.a_v[ci.cell][k] += wv * ci.weight * cj.weight;
    }
  }
}

// Runs one linearised table update with the curve held fixed; an error of the look builder is
// passed on.
base::Result<interop::CameraLookFit> fit_table_once(const model::CameraProfile& base,
                                                    const LookSystem& system,
                                                    interop::CameraLookFit fit,
                                                    std::span<const Rgb> photo,
                                                    std::span<const Rgb> preview) {
  TREVANOKE_ASSIGN_OR_RETURN(const model::CameraProfile look,
                             interop::build_fitted_camera_look(base, fit));
  const model::Table& table = *look.enhanced->table;
  std::vector<float> sampled(model::kSampledCurveSize);
  for (std::size_t i = 0; i < sampled.size(); ++i) {
    const float x = i + 1 == sampled.size() ? 1.0f : static_cast<float>(i) / 4096.0f;
    sampled[i] = curve_table_value(fit.curve, x);
  }
  // Inversion needs samples that never fall, which the curve builders ensure by their running
  // lower bound.
  const CurveTable inverse = invert_sampled_curve(sampled);

  Accumulators acc;
  const std::size_t n = std::min(photo.size(), preview.size());
  for (std::size_t k = 0; k < n; ++k) accumulate(acc, table, inverse, photo[k], preview[k]);

  std::array<std::vector<double>, 3> solved;
  for (std::size_t c = 0; c < 3; ++c) {
    // Relies on LookChannel numbering hue, saturation and value as 0, 1 and 2, the order solved is
    // read in below.
    const auto channel = static_cast<LookChannel>(c);
    std::vector<double> x0(kLookCells);
    for (std::size_t i = 0; i < kLookCells; ++i) x0[i] = channel_value(fit.table[i], channel);
    const LookMatrix& a = channel == LookChannel::kValue ? acc.a_v : acc.a_hs;
    const std::vector<double>& b = channel == LookChannel::kHue          ? acc.b_hue
                                   : channel == LookChannel::kSaturation ? acc.b_sat
                                                                         : acc.b_val;
    solved[c] = solve_channel(system, a, b, channel, std::move(x0));
  }
  for (std::size_t i = 0; i < kLookCells; ++i) {
    // Saturation varies fastest in the cell index, so these are the cells with s = 0, reset to
    // exactly no change.
    if (i % kSatDivisions == 0) {
      fit.table[i] = model::HsvEntry{0.0f, 1.0f, 1.0f};
      continue;
    }
    const auto clamp_f = [](double v, double lo, double hi) {
      return static_cast<float>(std::clamp(v, lo, hi));
    };
    // Hue shifts stay within 30 degrees and scales between about 0.50 and 2.01, the exponentials
    // of -0.7 and 0.7.
    fit.table[i] = model::HsvEntry{clamp_f(solved[0][i], -30.0, 30.0),
                                   std::exp(clamp_f(solved[1][i], -0.7, 0.7)),
                                   std::exp(clamp_f(solved[2][i], -0.7, 0.7))};
  }
  limit_look_slopes(fit.table);
  return fit;
}

}  // namespace

LookSystem make_look_system() {
  LookSystem system;
  system.neighbours.resize(kLookCells);
  for (std::size_t v = 0; v < kValDivisions; ++v)
    for (std::size_t h = 0; h < kHueDivisions; ++h)
      for (std::size_t s = 0; s < kSatDivisions; ++s) {
        auto& row = system.neighbours[look_cell(v, h, s)];
        for (int a = 0; a < 3; ++a)
          for (int b = 0; b < 3; ++b)
            for (int c = 0; c < 3; ++c) {
              const int nv = static_cast<int>(v) + a - 1, ns = static_cast<int>(s) + b - 1;
              // Adding 72 before the remainder keeps it from going negative: hue 0 less one step
              // becomes 71.
              const int nh = (static_cast<int>(h) + c - 1 + 72) % 72;
              std::int32_t index = -1;
              // Cells beyond the grid and on the pinned ring both get -1, which the sums skip.
              if (nv >= 0 && nv <= 7 && ns >= 1 && ns <= 7) {
                index = static_cast<std::int32_t>(look_cell(static_cast<std::size_t>(nv),
                                                            static_cast<std::size_t>(nh),
                                                            static_cast<std::size_t>(ns)));
              }
              row[static_cast<std::size_t>(9 * a + 3 * b + c)] = index;
            }
      }
  return system;
}

// Multiplies x by data matrix, ridge and smoothing together without storing the smoothing part.
// Conjugate gradients need the product symmetric, so each link must weigh the same seen from
// either of its cells.
std::vector<double> apply_look_system(const LookSystem& system, const LookMatrix& a,
                                      LookChannel channel, std::span<const double> x) {
  std::vector<double> y(kLookCells);
  const auto at = [&](std::size_t v, std::size_t h, std::size_t s) {
    return x[look_cell(v, h, s)];
  };
  for (std::size_t v = 0; v < kValDivisions; ++v)
    for (std::size_t h = 0; h < kHueDivisions; ++h)
      for (std::size_t s = 0; s < kSatDivisions; ++s) {
        const std::size_t i = look_cell(v, h, s);
        if (s == 0) {
          y[i] = x[i];
          continue;
        }
        double sum = 0.0;
        for (std::size_t k = 0; k < kStencil; ++k) {
          const std::int32_t n = system.neighbours[i][k];
          if (n >= 0) sum += a[i][k] * x[static_cast<std::size_t>(n)];
        }
        const double xi = x[i];
        const double sd = static_cast<double>(s);
        sum += ridge_of(s) * xi;
        // Towards saturation s − 1 (the pinned ring counts as 0).
        sum += inner_link(s, channel) * (xi - (s == 1 ? 0.0 : at(v, h, s - 1)));
        // The outward weight at s equals inner_link at s + 1, as s + 0.5 is (s + 1) - 0.5.
        if (s <= 6) sum += kLambda * (sd + 0.5) * kHueStep * kValStep * (xi - at(v, h, s + 1));
        const double hue_link = kLambda * kValStep / (sd * kHueStep);
        // Adding 71 steps back by one hue without taking the unsigned index below 0.
        sum += hue_link * (xi - at(v, (h + 71) % 72, s));
        sum += hue_link * (xi - at(v, (h + 1) % 72, s));
        const double value_link = kLambda * sd * kSatStep * kSatStep * kHueStep / kValStep;
        if (v >= 1) sum += value_link * (xi - at(v - 1, h, s));
        if (v <= 6) sum += value_link * (xi - at(v + 1, h, s));
        y[i] = sum;
      }
  return y;
}

interop::CameraLookFit neutral_look_fit() {
  engine::IdentityLookTables identity = engine::identity_look_tables();
  interop::CameraLookFit fit;
  fit.table = std::move(identity.table.data);
  fit.curve = std::move(identity.curve);
  return fit;
}

// Bounds the step between neighbouring cells by sweeping each axis in both directions, so that one
// strong cell cannot leave a visible jump in the table. It works on degrees and log scales and
// converts back at the end.
void limit_look_slopes(std::vector<model::HsvEntry>& table) {
  // Rows are the channels hue, saturation and value; columns are the neighbour directions in the
  // same order.
  constexpr double kLimits[3][3] = {{13.5, 15.0, 15.0}, {0.24, 0.36, 0.36}, {0.12, 0.36, 0.36}};
  std::array<std::vector<double>, 3> e;
  for (std::size_t c = 0; c < 3; ++c) {
    e[c].resize(kLookCells);
    for (std::size_t i = 0; i < kLookCells; ++i)
      e[c][i] = channel_value(table[i], static_cast<LookChannel>(c));
  }
  const auto limit = [](double& value, double centre, double l) {
    value = std::min(centre + l, std::max(centre - l, value));
  };
  // Limiting along one axis can upset another already done, hence a second pass.
  for (int pass = 0; pass < 2; ++pass)
    for (std::size_t c = 0; c < 3; ++c) {
      std::vector<double>& x = e[c];
      const double l_hue = kLimits[c][0], l_sat = kLimits[c][1], l_val = kLimits[c][2];
      for (std::size_t v = 0; v < kValDivisions; ++v)
        for (std::size_t s = 1; s < kSatDivisions; ++s) {
          // Goes twice round the closed ring, then twice back, so that a correction can carry
          // across the seam at hue 0.
          for (std::size_t j = 0; j <= 143; ++j)
            limit(x[look_cell(v, (j + 1) % 72, s)], x[look_cell(v, j % 72, s)], l_hue);
          for (std::size_t j = 144; j >= 1; --j)
            limit(x[look_cell(v, (j - 1) % 72, s)], x[look_cell(v, j % 72, s)], l_hue);
        }
      // Value may move less on leaving the neutral ring than between the other saturation nodes.
      // The ring itself is only read, so it stays unchanged.
      const double l0 = c == 2 ? 0.12 : l_sat;
      for (std::size_t v = 0; v < kValDivisions; ++v)
        for (std::size_t h = 0; h < kHueDivisions; ++h) {
          limit(x[look_cell(v, h, 1)], x[look_cell(v, h, 0)], l0);
          for (std::size_t s = 1; s <= 6; ++s)
            limit(x[look_cell(v, h, s + 1)], x[look_cell(v, h, s)], l_sat);
          for (std::size_t s = 7; s >= 2; --s)
            limit(x[look_cell(v, h, s - 1)], x[look_cell(v, h, s)], l_sat);
        }
      for (std::size_t h = 0; h < kHueDivisions; ++h)
        for (std::size_t s = 1; s < kSatDivisions; ++s) {
          for (std::size_t v = 0; v <= 6; ++v)
            limit(x[look_cell(v + 1, h, s)], x[look_cell(v, h, s)], l_val);
          for (std::size_t v = 7; v >= 1; --v)
            limit(x[look_cell(v - 1, h, s)], x[look_cell(v, h, s)], l_val);
        }
    }
  for (std::size_t i = 0; i < kLookCells; ++i) {
    table[i] = model::HsvEntry{static_cast<float>(e[0][i]), static_cast<float>(std::exp(e[1][i])),
                               static_cast<float>(std::exp(e[2][i]))};
  }
}

base::Result<interop::CameraLookFit> solve_camera_look(const model::CameraProfile& base,
                                                       std::span<const Rgb> photo,
                                                       std::span<const Rgb> preview) {
  interop::CameraLookFit fit = neutral_look_fit();
  fit.curve = initial_look_curve(photo, preview);
  const LookSystem system = make_look_system();
  // Six table passes with two curve refits between them. No refit follows the last cycle, so the
  // final table is solved against the curve it is returned with.
  for (int cycle = 0; cycle < 3; ++cycle) {
    // The second pass measures the errors afresh from the updated table, as the equations hold
    // only near the point they were built at.
    for (int twice = 0; twice < 2; ++twice) {
      TREVANOKE_ASSIGN_OR_RETURN(fit, fit_table_once(base, system, std::move(fit), photo, preview));
    }
    if (cycle < 2) {
      TREVANOKE_ASSIGN_OR_RETURN(fit.curve, refit_look_curve(base, fit, photo, preview));
    }
  }
  fit.camera_look.reset();
  fit.monochrome = false;
  return fit;
}

// Fits in the way the mode asks for and builds the profile. Errors of the solver, the refit or the
// builder come back as their message text.
std::expected<model::CameraProfile, std::string> fit_camera_look_candidate(
    const model::CameraProfile& base, const std::optional<std::string>& picture_style,
    LookFitMode mode, std::span<const Rgb> photo, std::span<const Rgb> preview) {
  interop::CameraLookFit fit;
  if (mode == LookFitMode::kFullLook) {
    auto solved = solve_camera_look(base, photo, preview);
    if (!solved) return std::unexpected(solved.error().message);
    fit = std::move(*solved);
  } else if (mode == LookFitMode::kCurveOnly) {
    fit = neutral_look_fit();
    auto curve = refit_look_curve(base, fit, photo, preview);
    if (!curve) return std::unexpected(curve.error().message);
    fit.curve = std::move(*curve);
  } else {
    // The remaining mode matches luminance by rank alone and marks the look monochrome.
    fit = neutral_look_fit();
    fit.curve = initial_luminance_curve(photo, preview);
    fit.monochrome = true;
  }
  // Set after the fit, because solve_camera_look clears this field.
  fit.camera_look = picture_style;
  auto look = interop::build_fitted_camera_look(base, fit);
  if (!look) return std::unexpected(look.error().message);
  return std::move(*look);
}

}  // namespace trevanoke::core::look
