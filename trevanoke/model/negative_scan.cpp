/*
 * Re-expresses a film-negative conversion, its base colour and its density range, for another base
 * or for a linear film scan. negative_conversion_for_photo ties the parts together: it starts from
 * the default for the encoded base and, when the settings were customised, replaces the densities
 * with ones carried through scan_encode. Densities are worked out in double, narrowed to float and
 * then passed through limit_densities. Black-and-white film gets one averaged value in all three
 * channels.
 */
#include "trevanoke/model/negative_scan.h"

#include <algorithm>
#include <cmath>

namespace trevanoke::model {
namespace {

template <class T>
T mean3(const std::array<T, 3>& v) {
  return (v[0] + v[1] + v[2]) / T(3);
}

// The gap between |v| and the next larger float, about 1.19e-7 at 1.0.
float ulp(float v) {
  const float a = std::fabs(v);
  return std::nextafter(a, INFINITY) - a;
}

// The density limits: dmin within -9.9..9.9, dmax within -9.9..10 and at least dmin + 0.05.
void limit_densities(std::array<float, 3>& dmin, std::array<float, 3>& dmax) {
  for (std::size_t c = 0; c < 3; ++c) {
    float lo = std::clamp(dmin[c], -9.9f, 9.9f);
    float hi = std::clamp(dmax[c], -9.9f, 10.0f);
    hi = std::max(hi, lo + 0.05f);
    // Rounding in lo + 0.05f can leave the difference just under 0.05, so hi is nudged up at most
    // twice. The step uses ulp(0.05f) as a floor because near hi = 0 the float gap is too tiny to
    // change hi - lo. For dmin 9.9 and dmax 3, hi becomes about 9.95.
    for (int k = 0; k < 2 && hi - lo < 0.05f; ++k) hi += std::max(ulp(hi), ulp(0.05f));
    if (hi - lo < 0.05f) hi = lo + 0.1f;
    dmin[c] = lo;
    dmax[c] = hi;
  }
}

std::array<float, 3> to_f32(const std::array<double, 3>& v) {
  return {static_cast<float>(v[0]), static_cast<float>(v[1]), static_cast<float>(v[2])};
}

bool exactly(const std::array<float, 3>& a, const std::array<float, 3>& b) {
  return a == b;
}

}  // namespace

std::array<float, 3> scan_encode(const std::array<float, 3>& x) {
  const auto [r, g, b] = x;
  // Each matrix row sums to 1 within rounding, here and in the return, so a neutral colour stays
  // neutral: 0.18 in all channels comes out near 0.461 in all channels.
  std::array<float, 3> l = {2.034075f * r + -0.727334f * g + -0.306742f * b,
                            -0.228813f * r + 1.231731f * g + -0.002918f * b,
                            -0.00857f * r + -0.153286f * g + 1.161856f * b};
  for (float& v : l) {
    // Colours outside sRGB give negative channels, and pow of a negative number with this exponent
    // would be NaN. There is no upper clip.
    if (v < 0.0f) v = 0.0f;
    v = v <= 0.0031308f ? 12.92f * v : 1.055f * std::pow(v, 1.0f / 2.4f) - 0.055f;
  }
  return {0.529345f * l[0] + 0.330072f * l[1] + 0.140583f * l[2],
          0.098374f * l[0] + 0.873462f * l[1] + 0.028164f * l[2],
          0.016883f * l[0] + 0.117673f * l[1] + 0.865444f * l[2]};
}

Negative rebase_negative_conversion(const Negative& s, const std::array<float, 3>& n) {
  // An unchanged base returns the input as it is, without the averaging and limiting below.
  if (exactly(n, s.conversion.base)) return s;
  Negative out = s;
  NegativeConversion& c = out.conversion;
  const bool bw = c.film == FilmKind::kBlackWhite;
  if (bw) {
    c.dmin.fill(mean3(c.dmin));
    c.dmax.fill(mean3(c.dmax));
  }
  std::array<double, 3> offset;
  // Density is a negative log10 of light relative to the base, so a new base shifts both ends
  // equally. Halving a base of 1 gives -0.301: 0 and 1.5 become -0.301 and 1.199, still 1.5 apart.
  // Both bases must be positive for finite logs.
  for (std::size_t i = 0; i < 3; ++i)
    offset[i] = std::log10(static_cast<double>(n[i])) -
                std::log10(static_cast<double>(s.conversion.base[i]));
  if (bw) offset.fill(mean3(offset));
  for (std::size_t i = 0; i < 3; ++i) {
    c.dmin[i] = static_cast<float>(c.dmin[i] + offset[i]);
    c.dmax[i] = static_cast<float>(c.dmax[i] + offset[i]);
  }
  limit_densities(c.dmin, c.dmax);
  c.base = n;
  return out;
}

Negative default_negative_conversion(const std::array<float, 3>& base, FilmKind film,
                                     NegativeMode mode) {
  Negative plain;
  plain.conversion.film = film;
  plain.conversion.base = {1.0f, 1.0f, 1.0f};
  plain.conversion.dmin = {0.0f, 0.0f, 0.0f};
  plain.conversion.dmax = {1.5f, 1.5f, 1.5f};
  plain.mode = mode;
  return rebase_negative_conversion(plain, base);
}

bool negative_conversion_customised(const Negative& s) {
  // The default is rebuilt for the conversion's own base, film and mode, so choosing another base
  // alone doesn't count as customising. The exact comparison works because unchanged densities
  // come from this same arithmetic.
  const Negative d = default_negative_conversion(s.conversion.base, s.conversion.film, s.mode);
  const auto differs = [](const std::array<float, 3>& a, const std::array<float, 3>& b) {
    for (std::size_t i = 0; i < 3; ++i) {
      if (!(a[i] == b[i])) return true;  // NaN counts as different
    }
    return false;
  };
  return d.conversion.film != s.conversion.film || differs(d.conversion.base, s.conversion.base) ||
         differs(d.conversion.dmin, s.conversion.dmin) ||
         differs(d.conversion.dmax, s.conversion.dmax) || d.mode != s.mode;
}

std::array<double, 3> scan_density(const Negative& s, const std::array<float, 3>& n,
                                   const std::array<float, 3>& d) {
  std::array<float, 3> x;
  for (std::size_t i = 0; i < 3; ++i) x[i] = s.conversion.base[i] * std::pow(10.0f, -d[i]);
  const std::array<float, 3> y = scan_encode(x);
  std::array<double, 3> out;
  // The floor keeps the logarithm finite when encoding clips a channel to 0. With base and n at 1,
  // a density of 1.5 leaves 0.0316 of the light, which encodes to about 0.195 and gives a new
  // density near 0.71.
  for (std::size_t i = 0; i < 3; ++i)
    out[i] = std::log10(static_cast<double>(n[i]) / std::max(static_cast<double>(y[i]), 0.000001));
  if (s.conversion.film == FilmKind::kBlackWhite) out.fill(mean3(out));
  return out;
}

Negative negative_conversion_for_photo(const Negative& s, const PhotoDetails& photo) {
  // A conversion already in linear-scan mode is returned unchanged, so a second pass can't encode
  // its base twice.
  if (!photo.scan_flag || s.mode == NegativeMode::kNegativeLinearScan) return s;
  const std::array<float, 3> one{1.0f, 1.0f, 1.0f};
  const auto& b = s.conversion.base;
  // A base of exactly 1 is kept exact, because the rounded matrices would return white only
  // approximately.
  const bool plain_base = b[0] == 1.0f && b[1] == 1.0f && b[2] == 1.0f;
  const std::array<float, 3> n = plain_base ? one : scan_encode(b);
  Negative r = default_negative_conversion(n, s.conversion.film, NegativeMode::kNegative);
  if (negative_conversion_customised(s)) {
    r.conversion.base = n;
    r.conversion.dmin = to_f32(scan_density(s, n, s.conversion.dmin));
    r.conversion.dmax = to_f32(scan_density(s, n, s.conversion.dmax));
    limit_densities(r.conversion.dmin, r.conversion.dmax);
  }
  r.mode = NegativeMode::kNegativeLinearScan;
  return r;
}

}  // namespace trevanoke::model
