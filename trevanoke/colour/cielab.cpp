/*
 * Converts linear sRGB to CIELAB by way of XYZ, and measures how far apart two Lab colours are.
 * lab_from_linear_srgb divides XYZ by the white and sends each ratio through lab_f; delta_e_2000
 * takes two such triples and combines their lightness, chroma and hue differences. No state is
 * kept between calls.
 */
#include "trevanoke/colour/cielab.h"

#include <cmath>

namespace trevanoke::colour {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kEpsilon = 216.0 / 24389.0;
constexpr double kKappa = 24389.0 / 27.0;
constexpr double kPow25To7 = 6103515625.0;

// A cube root with a straight line near black; the pieces meet at kEpsilon, where both give 24/116
// = 6/29.
double lab_f(double t) {
  return t > kEpsilon ? std::cbrt(t) : (kKappa * t + 16.0) / 116.0;
}

double radians(double degrees) {
  return degrees * kPi / 180.0;
}

// The hue angle of (a, b) in degrees, 0..360; 0 for the neutral.
double hue_degrees(double b, double a) {
  if (a == 0.0 && b == 0.0) return 0.0;
  const double h = std::atan2(b, a) * 180.0 / kPi;
  return h < 0.0 ? h + 360.0 : h;
}

}  // namespace

Lab lab_from_linear_srgb(const std::array<double, 3>& c) {
  const double x = 0.4124 * c[0] + 0.3576 * c[1] + 0.1805 * c[2];
  const double y = 0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2];
  const double z = 0.0193 * c[0] + 0.1192 * c[1] + 0.9505 * c[2];
  const double fx = lab_f(x / 0.95047), fy = lab_f(y), fz = lab_f(z / 1.08883);
  return {116.0 * fy - 16.0, 500.0 * (fx - fy), 200.0 * (fy - fz)};
}

double delta_e_2000(const Lab& p, const Lab& q) {
  const double c1 = std::hypot(p[1], p[2]), c2 = std::hypot(q[1], q[2]);
  const double c_mean7 = std::pow((c1 + c2) / 2.0, 7.0);
  // g nears 0.5 for greys and 0 for strong chroma, so a* is stretched only near the neutral axis.
  const double g = 0.5 * (1.0 - std::sqrt(c_mean7 / (c_mean7 + kPow25To7)));
  const double a1 = (1.0 + g) * p[1], a2 = (1.0 + g) * q[1];
  const double c1p = std::hypot(a1, p[2]), c2p = std::hypot(a2, q[2]);
  const double h1 = hue_degrees(p[2], a1), h2 = hue_degrees(q[2], a2);
  const bool neutral = c1p * c2p == 0.0;

  const double dl = q[0] - p[0];
  const double dc = c2p - c1p;
  double dh = 0.0;
  if (!neutral) {
    dh = h2 - h1;
    // Takes the short way round the circle: hues 350 and 10 give -340, which becomes 20.
    if (dh > 180.0) dh -= 360.0;
    if (dh < -180.0) dh += 360.0;
  }
  const double d_big_h = 2.0 * std::sqrt(c1p * c2p) * std::sin(radians(dh / 2.0));

  const double l_mean = (p[0] + q[0]) / 2.0;
  const double c_mean = (c1p + c2p) / 2.0;
  double h_mean = h1 + h2;
  // For a neutral colour the sum stays undivided: its hue is 0, so the sum is the other colour's
  // hue.
  if (!neutral) {
    // Hues 350 and 10 sum to 360, become 0 and average to 0, not 180.
    if (std::fabs(h1 - h2) > 180.0) h_mean += h_mean < 360.0 ? 360.0 : -360.0;
    h_mean /= 2.0;
  }
  const double t =
      1.0 - 0.17 * std::cos(radians(h_mean - 30.0)) + 0.24 * std::cos(radians(2.0 * h_mean)) +
      0.32 * std::cos(radians(3.0 * h_mean + 6.0)) - 0.20 * std::cos(radians(4.0 * h_mean - 63.0));
  const double d_theta = 30.0 * std::exp(-std::pow((h_mean - 275.0) / 25.0, 2.0));
  const double l50 = (l_mean - 50.0) * (l_mean - 50.0);
  const double sl = 1.0 + 0.015 * l50 / std::sqrt(20.0 + l50);
  const double sc = 1.0 + 0.045 * c_mean;
  const double sh = 1.0 + 0.015 * c_mean * t;
  const double c_mean_p7 = std::pow(c_mean, 7.0);
  const double rt =
      -std::sin(radians(2.0 * d_theta)) * 2.0 * std::sqrt(c_mean_p7 / (c_mean_p7 + kPow25To7));
  const double tl = dl / sl, tc = dc / sc, th = d_big_h / sh;
  return std::sqrt(tl * tl + tc * tc + th * th + rt * tc * th);
}

}  // namespace trevanoke::colour
