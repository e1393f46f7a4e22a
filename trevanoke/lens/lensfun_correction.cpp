/*
 * Turns a calibration's measured rows into radial tables for distortion, lateral colour and
 * vignetting in one photo. The build first rejects cases it can't handle at all, then derives the
 * optical centre and the scales that carry a photo radius, where 1 is half the full image's
 * diagonal, into the calibration's own radius units. Each part is then interpolated and tabulated
 * on its own, so one can fail with an issue while the others survive. Distortion comes before
 * lateral colour because it decides how far the colour tables must reach.
 */
#include "trevanoke/lens/lensfun_correction.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "trevanoke/lens/radial_tables.h"

namespace trevanoke::lens {
namespace {

using model::DistortionModel;
using model::DistortionModelKind;
using model::TcaModel;
using model::TcaModelKind;

// The diagonal of a 36 x 24 mm frame, in millimetres.
constexpr double kFullFrameDiagonal = 43.26661682128906;

// The polynomial's constant term, by which the radius is scaled at the centre. With the default
// model and coefficients 0.01, -0.02 and 0.03 it is 0.98.
float central_term(const DistortionModel& m) {
  switch (m.kind) {
    case DistortionModelKind::kPoly3:
      return 1.0f - m.c1;
    case DistortionModelKind::kPoly5:
      return 1.0f;
    default:
      return 1.0f - m.c1 - m.c2 - m.c3;
  }
}

// Checks just the coefficients the model kind uses, so a stray value in an unused one doesn't drop
// the row. The central term must stay clear of zero because lensfun_distortion_factor divides by
// its powers.
bool usable_distortion(const DistortionModel& m) {
  if (!std::isfinite(m.c1)) return false;
  if (m.kind != DistortionModelKind::kPoly3 && !std::isfinite(m.c2)) return false;
  if (m.kind == DistortionModelKind::kPtlens && !std::isfinite(m.c3)) return false;
  return std::fabs(central_term(m)) > 0.001f;
}

// A Catmull-Rom point: a focal length and the values interpolated along it.
template <std::size_t N>
struct SplinePoint {
  float focal;
  std::array<double, N> v;
};

// Interpolates the points (sorted, distinct focal lengths) at f, inside their range.
template <std::size_t N>
std::array<double, N> catmull_rom(const std::vector<SplinePoint<N>>& pts, float f) {
  // Finds the first point beyond f. The caller must pass f strictly between the first and last
  // focal lengths, or one of the points at j - 1 and j wouldn't exist.
  std::size_t j = static_cast<std::size_t>(
      std::upper_bound(pts.begin(), pts.end(), f,
                       [](float x, const SplinePoint<N>& p) { return x < p.focal; }) -
      pts.begin());
  const SplinePoint<N>& p1 = pts[j - 1];
  const SplinePoint<N>& p2 = pts[j];
  const SplinePoint<N>* p0 = j >= 2 ? &pts[j - 2] : nullptr;
  const SplinePoint<N>* p3 = j + 1 < pts.size() ? &pts[j + 1] : nullptr;
  const float tf = (f - p1.focal) / (p2.focal - p1.focal);
  const double t = tf, t2 = t * t, t3 = t2 * t;
  const double h00 = 2 * t3 - 3 * t2 + 1, h10 = t3 - 2 * t2 + t, h01 = -2 * t3 + 3 * t2,
               h11 = t3 - t2;
  std::array<double, N> out{};
  for (std::size_t k = 0; k < N; ++k) {
    // Slopes ignore the spacing of the focal lengths, and at either end the missing neighbour is
    // replaced by the plain difference. For values 1, 3, 4 halfway through the first interval, m1
    // = 2 and m2 = 1.5, which gives 0.5 + 0.25 + 1.5 - 0.1875 = 2.0625.
    const double m1 = p0 ? (p2.v[k] - p0->v[k]) / 2 : p2.v[k] - p1.v[k];
    const double m2 = p3 ? (p3->v[k] - p1.v[k]) / 2 : p2.v[k] - p1.v[k];
    out[k] = h00 * p1.v[k] + h10 * m1 + h01 * p2.v[k] + h11 * m2;
  }
  return out;
}

// The stable sort keeps rows of equal focal length in database order, so the first one wins.
// Duplicates must go because catmull_rom divides by the difference between neighbouring focal
// lengths.
template <std::size_t N>
void sort_and_dedupe(std::vector<SplinePoint<N>>& pts) {
  std::stable_sort(pts.begin(), pts.end(),
                   [](const auto& a, const auto& b) { return a.focal < b.focal; });
  std::vector<SplinePoint<N>> out;
  for (const auto& p : pts) {
    if (out.empty() || p.focal != out.back().focal) out.push_back(p);
  }
  pts = std::move(out);
}

// The row nearest the focal length decides the model (the first of equally near rows).
template <class Row, class Pred>
const Row* nearest_row(const std::vector<Row>& rows, float f, Pred usable) {
  const Row* best = nullptr;
  float best_distance = 0.0f;
  for (const Row& r : rows) {
    if (!usable(r)) continue;
    const float d = std::fabs(r.focal - f);
    if (!best || d < best_distance) {
      best = &r;
      best_distance = d;
    }
  }
  return best;
}

double poly_even(double k1, double k2, double k3, double x) {
  const double x2 = x * x;
  return 1.0 + k1 * x2 + k2 * x2 * x2 + k3 * x2 * x2 * x2;
}

LensfunIssue issue(LensfunIssue::Kind kind) {
  LensfunIssue i;
  i.kind = kind;
  return i;
}

LensfunIssue unusable(std::string part) {
  LensfunIssue i = issue(LensfunIssue::Kind::kUnusable);
  i.part = std::move(part);
  return i;
}

}  // namespace

// Splines the usable rows that share the nearest row's model kind, since coefficients of different
// kinds can't be mixed. Returns none when no row is usable.
std::optional<DistortionModel> interpolate_distortion(const model::LensfunCalibration& cal,
                                                      float f) {
  auto usable = [](const model::DistortionRow& r) { return usable_distortion(r.model); };
  const model::DistortionRow* chosen = nearest_row(cal.distortion, f, usable);
  if (!chosen) return std::nullopt;
  const DistortionModelKind kind = chosen->model.kind;
  auto same = [&](const model::DistortionRow& r) { return usable(r) && r.model.kind == kind; };
  std::vector<SplinePoint<3>> pts;
  for (const auto& r : cal.distortion) {
    if (!same(r)) continue;
    // Coefficients are splined as products with the focal length and divided by f afterwards. A
    // coefficient of 0.02 at 20 mm and 0.01 at 40 mm both become 0.4, so a change that goes as 1 /
    // focal length stays flat for the spline.
    pts.push_back(
        {r.focal,
         {static_cast<double>(r.model.c1 * r.focal), static_cast<double>(r.model.c2 * r.focal),
          static_cast<double>(r.model.c3 * r.focal)}});
  }
  sort_and_dedupe(pts);
  // Looks the row up again instead of dividing the product back, so an end returns its stored
  // coefficients without rounding.
  auto end_row = [&](float focal) -> DistortionModel {
    for (const auto& r : cal.distortion) {
      if (same(r) && r.focal == focal) return r.model;
    }
    return chosen->model;
  };
  // The list can't be empty, because the chosen row itself passes the filter. Outside the measured
  // range the end row is held.
  if (f <= pts.front().focal) return end_row(pts.front().focal);
  if (f >= pts.back().focal) return end_row(pts.back().focal);
  const std::array<double, 3> v = catmull_rom(pts, f);
  DistortionModel m;
  m.kind = kind;
  m.c1 = static_cast<float>(v[0]) / f;
  m.c2 = static_cast<float>(v[1]) / f;
  m.c3 = static_cast<float>(v[2]) / f;
  return m;
}

// Works like interpolate_distortion but without a usability filter, so any row can decide the
// kind. The constant terms vr and vb are splined as they are; only the terms that depend on the
// radius are multiplied by the focal length.
std::optional<TcaModel> interpolate_tca(const model::LensfunCalibration& cal, float f) {
  const model::TcaRow* chosen = nearest_row(cal.tca, f, [](const auto&) { return true; });
  if (!chosen) return std::nullopt;
  const TcaModelKind kind = chosen->model.kind;
  std::vector<SplinePoint<6>> pts;
  for (const auto& r : cal.tca) {
    if (r.model.kind != kind) continue;
    const model::TcaModel& m = r.model;
    const bool poly = kind == TcaModelKind::kPoly3;
    pts.push_back({r.focal,
                   {static_cast<double>(m.vr), static_cast<double>(m.vb),
                    poly ? static_cast<double>(m.cr * r.focal) : 0.0,
                    poly ? static_cast<double>(m.cb * r.focal) : 0.0,
                    poly ? static_cast<double>(m.br * r.focal) : 0.0,
                    poly ? static_cast<double>(m.bb * r.focal) : 0.0}});
  }
  sort_and_dedupe(pts);
  auto end_row = [&](float focal) -> TcaModel {
    for (const auto& r : cal.tca) {
      if (r.model.kind == kind && r.focal == focal) return r.model;
    }
    return chosen->model;
  };
  // NaN compares false with both ends, so it is sent to the first row here before it can reach the
  // spline.
  if (f <= pts.front().focal || std::isnan(f)) return end_row(pts.front().focal);
  if (f >= pts.back().focal) return end_row(pts.back().focal);
  const std::array<double, 6> v = catmull_rom(pts, f);
  TcaModel m;
  m.kind = kind;
  m.vr = static_cast<float>(v[0]);
  m.vb = static_cast<float>(v[1]);
  if (kind == TcaModelKind::kPoly3) {
    m.cr = static_cast<float>(v[2]) / f;
    m.cb = static_cast<float>(v[3]) / f;
    m.br = static_cast<float>(v[4]) / f;
    m.bb = static_cast<float>(v[5]) / f;
  } else {
    m.cr = m.cb = m.br = m.bb = 0.0f;
  }
  return m;
}

std::optional<VignettingTerms> interpolate_vignetting(const model::LensfunCalibration& cal, float f,
                                                      float a, float d) {
  if (a <= 0.0f || d <= 0.0f || cal.vignetting.empty()) return std::nullopt;
  float fmin = std::numeric_limits<float>::infinity();
  float fmax = -std::numeric_limits<float>::infinity();
  for (const auto& r : cal.vignetting) {
    if (std::isnan(r.focal)) continue;
    fmin = std::min(fmin, r.focal);
    fmax = std::max(fmax, r.focal);
  }
  // With a single focal length the span would be 0, so 1 stands in to keep the division defined.
  const float span = fmax > fmin ? fmax - fmin : 1.0f;
  // With rows from 20 to 70 mm, a photo at 45 mm, f/4 and distance 1000 sits at (0.5, 1, 0.0001).
  const double px = static_cast<double>((f - fmin) / span);
  const double py = 4.0 / a, pz = 0.1 / d;
  double sw = 0, s1 = 0, s2 = 0, s3 = 0;
  double smallest = std::numeric_limits<double>::quiet_NaN();
  for (const auto& r : cal.vignetting) {
    const double rx = static_cast<double>((r.focal - fmin) / span);
    const double ry = 4.0 / r.aperture, rz = 0.1 / r.distance;
    const double delta =
        std::sqrt((rx - px) * (rx - px) + (ry - py) * (ry - py) + (rz - pz) * (rz - pz));
    // A row at practically the same point is returned as it is; its weight would otherwise grow
    // without bound as delta nears 0.
    if (delta < 0.0001) return VignettingTerms{r.k1, r.k2, r.k3};
    // The steep power favours close rows: one twice as far away weighs about 1/11 as much.
    const double w = std::pow(delta, -3.5);
    sw += w;
    s1 += w * r.k1;
    s2 += w * r.k2;
    s3 += w * r.k3;
    if (!std::isnan(delta) && (std::isnan(smallest) || delta < smallest)) smallest = delta;
  }
  // When even the closest row is more than 1 unit away, the average would be a guess, so none is
  // returned.
  if (std::isnan(smallest) || smallest > 1.0) return std::nullopt;
  return VignettingTerms{static_cast<float>(s1 / sw), static_cast<float>(s2 / sw),
                         static_cast<float>(s3 / sw)};
}

// Dividing the model by its central term d and writing the undistorted radius as x / d makes the
// factor 1 at the centre and puts d to the power n + 1 under the term in x to the n. For kPoly3
// with c1 = 0.1 and x = 0.5, d is 0.9 and the factor is 1 + 0.025 / 0.729, about 1.034. The
// fifth-order model has d = 1 and so no divisors.
double lensfun_distortion_factor(const DistortionModel& m, double x) {
  switch (m.kind) {
    case DistortionModelKind::kPoly3: {
      const double d = 1.0 - m.c1;
      return 1.0 + m.c1 * x * x / (d * d * d);
    }
    case DistortionModelKind::kPoly5:
      return 1.0 + m.c1 * x * x + m.c2 * x * x * x * x;
    default: {
      const double d = 1.0 - static_cast<double>(m.c1) - m.c2 - m.c3;
      return 1.0 + m.c3 * x / (d * d) + m.c2 * x * x / (d * d * d) +
             m.c1 * x * x * x / (d * d * d * d);
    }
  }
}

std::string lensfun_issue_message(const LensfunIssue& i) {
  using Kind = LensfunIssue::Kind;
  switch (i.kind) {
    case Kind::kProjection: {
      std::string_view name = model::lens_type_word(i.projection);
      if (const auto* p = std::get_if<model::LensProjection>(&i.projection);
          p && *p == model::LensProjection::kFisheyeThoby) {
        name = "fisheye (Thoby)";
      }
      return fmt::format("is for a {} lens, which isn't supported", name);
    }
    case Kind::kLargerCropFactor:
      return "was calibrated on a camera with a larger crop factor, so it doesn't cover this "
             "photo";
    case Kind::kOutsideImage:
      return "puts the lens's optical centre outside this photo";
    case Kind::kNeedsFocalLength:
      return "needs the focal length, which this photo doesn't record";
    case Kind::kNeedsAperture:
      return "can't correct vignetting without the photo's aperture";
    case Kind::kNoVignettingNearby:
      return "has no vignetting calibration near this focal length and aperture";
    case Kind::kUnusable:
      return fmt::format("gives an unusable {} correction here", i.part);
  }
  return {};
}

LensfunOutcome build_lensfun_correction(const model::LensfunCalibration& cal,
                                        const LensfunFrame& frame, float focal, float aperture,
                                        float distance, const std::string& label) {
  LensfunOutcome out;
  // Replaces the whole issue list with the one fatal issue and returns with no correction.
  auto fatal = [&](LensfunIssue i) {
    out.issues = {std::move(i)};
    return out;
  };
  if (const auto* p = std::get_if<model::LensProjection>(&cal.type);
      !p || *p != model::LensProjection::kRectilinear) {
    LensfunIssue i = issue(LensfunIssue::Kind::kProjection);
    i.projection = cal.type;
    return fatal(std::move(i));
  }
  const float c = frame.crop_factor, lc = cal.crop;
  // The calibration must reach the photo's corners. Data from crop 1.5 used at crop 1.0 gives 0.67
  // and fails, while 1.53 used at 1.5 gives 0.98 and passes. The negated form also rejects NaN.
  if (!(c > 0.0f && lc > 0.0f && c / lc >= 0.96f)) {
    return fatal(issue(LensfunIssue::Kind::kLargerCropFactor));
  }
  float f = focal;
  if (!(f > 0.0f && std::isfinite(f))) {
    // A lens with one focal length can do without the photo's value, but for a zoom there is no
    // telling which rows apply.
    if (cal.focal[0] < cal.focal[1]) return fatal(issue(LensfunIssue::Kind::kNeedsFocalLength));
    f = cal.focal[0];
  }
  const double fw = frame.full_width, fh = frame.full_height;
  const double cw = frame.crop_width, ch = frame.crop_height;
  if (!(cw > 0 && ch > 0 && fw > 0 && fh > 0)) {
    return fatal(issue(LensfunIssue::Kind::kOutsideImage));
  }
  // The centre offset is counted in halves of the crop's shorter side, then stored as a fraction
  // of the full image. On an uncropped 6000 x 4000 image an offset of 0.01 is 20 pixels, so u =
  // 3020 / 6000, about 0.503.
  const double s = std::min(cw, ch) / 2.0;
  const double u = (frame.origin_x + cw / 2.0 + s * cal.centre[0]) / fw;
  const double v = (frame.origin_y + ch / 2.0 + s * cal.centre[1]) / fh;
  // The limits lie just outside 0 to 1, at values that still round to 0 and 1 as floats, so the
  // stored centre stays within that range.
  constexpr double kLow = -0x1p-150, kHigh = 1.0 + 0x1p-24;
  if (!(u >= kLow && u <= kHigh && v >= kLow && v <= kHigh)) {
    return fatal(issue(LensfunIssue::Kind::kOutsideImage));
  }

  const double full_diag = std::hypot(fw, fh);
  const double crop_diag = std::hypot(cw, ch);
  // The crop factor describes the crop's diagonal, so the millimetres are scaled up to the full
  // image's. Uncropped at crop factor 1.5 this is 43.27 / 3, about 14.42 mm.
  const double half_diag_mm =
      (kFullFrameDiagonal / (2.0 * c)) / (crop_diag / 2.0) * (full_diag / 2.0);
  // The distance from the optical centre to the farthest corner, in half diagonals: 1 for a
  // centred lens, more for a shifted one. Tables must reach this far to cover the whole image.
  const float max_r = static_cast<float>(
      std::hypot(std::max(u, 1.0 - u) * fw, std::max(v, 1.0 - v) * fh) / (full_diag * 0.5));
  const double a = cal.aspect;
  // Distortion and lateral colour use a radius that is 1 at half the calibration sensor's short
  // side, vignetting one that is 1 at its half diagonal. For an uncropped photo with the
  // calibration's crop factor and aspect 1.5, scale_short is the root of 3.25, about 1.803, and
  // scale_diag is 1.
  const double scale_short =
      half_diag_mm / (kFullFrameDiagonal / (std::sqrt(a * a + 1.0) * 2.0 * lc));
  const double scale_diag = half_diag_mm / (kFullFrameDiagonal / (2.0 * lc));
  const double pixels = full_diag / 2.0;
  const auto pixel_weight = [pixels](double r) { return r * pixels; };

  model::LensCorrection corr;
  corr.centre_x = static_cast<float>(u);
  corr.centre_y = static_cast<float>(v);

  const std::optional<DistortionModel> dist = interpolate_distortion(cal, f);
  if (dist) {
    const DistortionModel m = *dist;
    corr.distortion = build_radial_table(
        [m, scale_short](double r) { return lensfun_distortion_factor(m, r * scale_short); },
        pixel_weight, max_r, 0.01);
    // A calibration without usable distortion rows passes in silence; an issue is raised only when
    // rows exist but no table comes out of them.
    if (!corr.distortion) out.issues.push_back(unusable("distortion"));
  }

  if (const std::optional<TcaModel> tca = interpolate_tca(cal, f)) {
    // The colour tables are read at the distorted radius, which can exceed max_r, so their range
    // is widened by the largest distortion found over 257 samples. A largest factor of 1.05 gives
    // a margin of 1.10 and, with max_r at 1, a range of about 1.122. Starting at 1 keeps the range
    // from shrinking when distortion pulls inwards.
    double margin = 1.0;
    if (dist) {
      for (int i = 0; i <= 256; ++i) {
        const double x = (i * static_cast<double>(max_r) / 256.0) * scale_short;
        const double value = lensfun_distortion_factor(*dist, x);
        if (!std::isnan(value)) margin = std::max({margin, value, 2.0 * value - 1.0});
      }
    }
    const double range = max_r * margin * 1.02;
    const TcaModel t = *tca;
    const bool poly = t.kind == TcaModelKind::kPoly3;
    auto channel = [&](double vv, double cc, double bb) {
      return build_radial_table(
          [=](double r) {
            const double x = r * scale_short;
            return poly ? vv + cc * x + bb * x * x : vv;
          },
          pixel_weight, range, 0.01);
    };
    auto red = channel(t.vr, t.cr, t.br);
    auto blue = channel(t.vb, t.cb, t.bb);
    // Both channels or neither: correcting red alone would leave blue out of step with it.
    if (red && blue) {
      corr.ca_red = std::move(red);
      corr.ca_blue = std::move(blue);
    } else {
      out.issues.push_back(unusable("lateral CA"));
    }
  }

  if (!cal.vignetting.empty()) {
    if (!(aperture > 0.0f && std::isfinite(aperture))) {
      out.issues.push_back(issue(LensfunIssue::Kind::kNeedsAperture));
    } else if (const std::optional<VignettingTerms> k =
                   interpolate_vignetting(cal, f, aperture, distance > 0.0f ? distance : 1000.0f)) {
      bool positive = true;
      // The table holds the reciprocal of the falloff, so the polynomial must stay above zero out
      // to the corner. A falloff of 0.7 gives a gain of about 1.43, while one at or below zero
      // gives no meaningful gain. NaN fails the test too.
      for (int i = 0; i <= 256 && positive; ++i) {
        const double x = (i * static_cast<double>(max_r) / 256.0) * scale_diag;
        positive = poly_even(k->k1, k->k2, k->k3, x) > 0.0;
      }
      if (positive) {
        const VignettingTerms terms = *k;
        corr.vignetting = build_radial_table(
            [terms, scale_diag](double r) {
              return 1.0 / poly_even(terms.k1, terms.k2, terms.k3, r * scale_diag);
            },
            [](double) { return 1.0; }, max_r, 0.0001);
      }
      // Reached both when the falloff wasn't positive and when its table couldn't be built.
      if (!corr.vignetting) out.issues.push_back(unusable("vignetting"));
    } else {
      out.issues.push_back(issue(LensfunIssue::Kind::kNoVignettingNearby));
    }
  }

  // With no part left the outcome carries only the issues, which is an empty list for a
  // calibration without rows.
  if (!corr.vignetting && !corr.distortion && !corr.has_chromatic_aberration()) return out;
  corr.name = label;
  // The correction is handed over switched off.
  corr.enabled = false;
  corr.vignetting_in_list3 = false;
  // Must agree with the widened range of the colour tables above, which are built for the
  // distorted radius.
  corr.ca_at_distorted_radius = true;
  // A correction that fails validation is left out, while the issues gathered so far are still
  // returned.
  if (model::validate_file_optics(corr)) out.correction = std::move(corr);
  return out;
}

}  // namespace trevanoke::lens
