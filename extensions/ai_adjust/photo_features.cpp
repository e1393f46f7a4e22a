/*
 * Turns a preview's pixels and capture facts into numbered slots of one fixed vector. One pass
 * converts each pixel to scaled Lab, keeps per-pixel lists for spreads and percentiles, and adds
 * to running sums for the 3 by 3 zones, the hue sectors and neighbour differences. After the pass
 * the slots are filled in order, some later ones from earlier ones, so the image means must be
 * stored before the skin and hue fallbacks read them. Percentile selection reorders the lists, so
 * order-dependent sums come first. A final sweep clears non-finite values.
 */
#include "extensions/ai_adjust/photo_features.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace pelquora::ai_adjust {

namespace {

// The sRGB curve has a straight foot below 0.04045 and a power above it. Byte 10 (0.0392) takes
// the foot and gives about 0.00304, while byte 11 (0.0431) takes the power.
float srgb_to_linear(float c) {
  return c <= 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f);
}

// The constant 0.137931034 is 16/116, so t = 0 gives exactly the value that makes lightness 116 *
// f - 16 come out at about 0.
float lab_f(float t) {
  t = std::max(t, 0.0f);
  return t > 0.008856f ? std::cbrt(t) : 7.787f * t + 0.137931034f;
}

// The 256 linear values of an sRGB byte, computed once.
const std::array<float, 256>& linear_table() {
  static const std::array<float, 256> table = [] {
    std::array<float, 256> t{};
    for (std::size_t i = 0; i < 256; ++i) t[i] = srgb_to_linear(static_cast<float>(i) / 255.0f);
    return t;
  }();
  return table;
}

struct Stats {
  double mean = 0.0;
  double std = 0.0;
};

// Population statistics: the squares are divided by the count, not by count - 1. An empty list
// gives zeros. Sums run in double so that large images keep their precision.
Stats stats_of(std::span<const float> v) {
  if (v.empty()) return {};
  double sum = 0.0;
  for (float x : v) sum += x;
  const double mean = sum / static_cast<double>(v.size());
  double sq = 0.0;
  for (float x : v) sq += (x - mean) * (x - mean);
  const double var = std::max(sq / static_cast<double>(v.size()), 0.0);
  return {mean, std::sqrt(var)};
}

// Nearest rank, without interpolation: 5 values at p = 0.9 give round(3.6) = index 4. The count
// must be above 0, since n - 1 would wrap; percentiles returns early for an empty list.
std::size_t percentile_index(std::size_t n, double p) {
  const double pos = std::round(p * static_cast<double>(n - 1));
  return std::min(static_cast<std::size_t>(pos), n - 1);
}

// The values at ascending percentiles, as read from the sorted list: each one is selected in
// the part of the list above the previous one, which costs far less than a full sort.
template <std::size_t K>
std::array<float, K> percentiles(std::vector<float>& v, const std::array<double, K>& ps) {
  std::array<float, K> out{};
  if (v.empty()) return out;
  auto from = v.begin();
  for (std::size_t i = 0; i < K; ++i) {
    const auto at = v.begin() + static_cast<std::ptrdiff_t>(percentile_index(v.size(), ps[i]));
    // Percentiles must ascend. After each selection everything from that position on is at least
    // as large, so the next search can start there. Short lists may ask for the same position
    // twice, which selects the same value again.
    if (at >= from) {
      std::nth_element(from, at, v.end());
      from = at;
    }
    out[i] = *at;
  }
  return out;
}

}  // namespace

FeatureVector extract_features(const NeutralPreview& preview) {
  FeatureVector out{};
  const uint64_t w = preview.width;
  uint64_t h = preview.height;
  uint64_t pixels = w * h;
  // Dividing the byte count avoids the overflow that 3 * w * h could hit, and the test for w == 0
  // comes first to keep the division valid. With too few bytes both pixels and h become 0, so the
  // loop is skipped and nothing is read.
  if (w == 0 || preview.image.size() / 3 / w < h) pixels = 0;
  if (pixels == 0) h = 0;
  // At least 1, so the divisions below give 0 for an empty image instead of NaN.
  const double n = static_cast<double>(std::max<uint64_t>(pixels, 1));
  const auto& lin = linear_table();

  std::vector<float> ls, as, bs, cs, skin_l;
  ls.reserve(pixels);
  as.reserve(pixels);
  bs.reserve(pixels);
  cs.reserve(pixels);
  float skin_a = 0.0f;
  float skin_b = 0.0f;
  double log_sum = 0.0, sat_sum = 0.0, r_sum = 0.0, g_sum = 0.0, b_sum = 0.0;
  float c_sum = 0.0f;
  uint64_t dark = 0, bright = 0, bright_neutral = 0;
  std::array<uint64_t, 9> zone_count{};
  std::array<double, 9> zone_l{}, zone_a{}, zone_b{};
  std::array<uint64_t, 6> hue_count{};
  std::array<double, 6> hue_c{}, hue_l{};
  double step_sum = 0.0;
  // Lightness of the previous row, overwritten column by column as the current row advances. It
  // stays empty without pixels, so a large declared width allocates nothing here.
  std::vector<float> above(pixels == 0 ? 0 : w);
  const uint8_t* px = preview.image.data();

  for (uint64_t y = 0; y < h; ++y) {
    // Integer thirds: with h = 10, rows 0 to 3 fall in band 0, rows 4 to 6 in band 1 and rows 7 to
    // 9 in band 2. Columns split the same way, which makes zone 4 the centre.
    const uint64_t zone_row = std::min<uint64_t>(3 * y / h, 2);
    float left = 0.0f;
    for (uint64_t x = 0; x < w; ++x, px += 3) {
      const uint8_t r8 = px[0], g8 = px[1], b8 = px[2];
      const float r = lin[r8], g = lin[g8], b = lin[b8];
      // X and Z are divided by the white point so that equal R, G and B give fx, fy and fz nearly
      // alike, and a and b near 0.
      const float X = (0.4124564f * r + 0.3575761f * g + 0.1804375f * b) / 0.95047f;
      const float Y = 0.2126729f * r + 0.7151522f * g + 0.072175f * b;
      const float Z = (0.0193339f * r + 0.119192f * g + 0.9503041f * b) / 1.08883f;
      const float fx = lab_f(X), fy = lab_f(Y), fz = lab_f(Z);
      const float L = std::clamp((116.0f * fy - 16.0f) / 100.0f, 0.0f, 1.0f);
      const float a_full = 500.0f * (fx - fy);
      const float b_full = 200.0f * (fy - fz);
      const float a = a_full / 100.0f;
      const float bb = b_full / 100.0f;
      const float C = std::sqrt(a_full * a_full + b_full * b_full) / 100.0f;
      const float rp = static_cast<float>(r8) / 255.0f, gp = static_cast<float>(g8) / 255.0f,
                  bp = static_cast<float>(b8) / 255.0f;
      const float mx = std::max({rp, gp, bp}), mn = std::min({rp, gp, bp});
      const float s = mx > 0.0001f ? (mx - mn) / mx : 0.0f;

      ls.push_back(L);
      as.push_back(a);
      bs.push_back(bb);
      cs.push_back(C);
      // Skin is a box in Cb and Cr, computed from the gamma-encoded bytes rather than the linear
      // values. RGB 200, 150, 120 gives Cb about 104.6 and Cr about 155.4, which is inside. The
      // lightness limits drop near-black and near-white pixels.
      const float cb = 128.0f - 0.168736f * r8 - 0.331264f * g8 + 0.5f * b8;
      const float cr = 128.0f + 0.5f * r8 - 0.418688f * g8 - 0.081312f * b8;
      if (cb >= 77.0f && cb <= 127.0f && cr >= 133.0f && cr <= 173.0f && L > 0.12f && L < 0.92f) {
        skin_l.push_back(L);
        skin_a += a;
        skin_b += bb;
      }
      // The offset keeps the logarithm finite for black: L = 0 adds about -5.3.
      log_sum += std::log(static_cast<double>(L) + 0.005);
      sat_sum += s;
      r_sum += r;
      g_sum += g;
      b_sum += b;
      c_sum += C;
      if (L < 0.03f) ++dark;
      if (L > 0.97f) ++bright;
      if (C < 0.08f && L > 0.85f) ++bright_neutral;
      const std::size_t z = zone_row * 3 + std::min<uint64_t>(3 * x / w, 2);
      ++zone_count[z];
      zone_l[z] += L;
      zone_a[z] += a;
      zone_b[z] += bb;
      // Near-grey pixels are left out because their hue angle is mostly rounding noise. An angle
      // of -30 degrees becomes 330 and lands in sector 5; the cap at 5 also catches a tiny
      // negative angle that rounds to 360 after the shift.
      if (C > 0.05f) {
        float angle = std::atan2(bb, a) * 57.29578f;
        if (angle < 0.0f) angle += 360.0f;
        const std::size_t sector =
            std::min<std::size_t>(static_cast<std::size_t>(angle / 60.0f), 5);
        ++hue_count[sector];
        hue_c[sector] += C;
        hue_l[sector] += L;
      }
      if (x > 0) step_sum += std::fabs(L - left);
      if (y > 0) step_sum += std::fabs(L - above[x]);
      left = L;
      above[x] = L;
    }
  }

  const Stats l_stats = stats_of(ls);
  const Stats a_stats = stats_of(as);
  const Stats b_stats = stats_of(bs);
  double skew = 0.0;
  // A flat image has no meaningful skew, and dividing by its cubed deviation would blow up, so it
  // stays 0.
  if (l_stats.std > 0.000001 && !ls.empty()) {
    double cube = 0.0;
    for (float v : ls) {
      const double d = v - l_stats.mean;
      cube += d * d * d;
    }
    skew =
        std::clamp(cube / static_cast<double>(ls.size()) / std::pow(l_stats.std, 3.0), -5.0, 5.0);
  }

  out[0] = static_cast<float>(log_sum / n);
  out[1] = static_cast<float>(l_stats.std);
  out[2] = static_cast<float>(skew);
  constexpr std::array<double, 11> kLq{0.01, 0.05, 0.10, 0.20, 0.35, 0.50,
                                       0.65, 0.80, 0.90, 0.95, 0.99};
  const auto lq = percentiles(ls, kLq);
  // Fills slots 3 to 13. The starter rules read some of them by number: slot 4 is the 5th
  // percentile, 8 the median and 12 the 95th.
  std::copy(lq.begin(), lq.end(), out.begin() + 3);
  out[14] = static_cast<float>(static_cast<double>(dark) / n);
  out[15] = static_cast<float>(static_cast<double>(bright) / n);
  out[16] = static_cast<float>(l_stats.mean);
  out[17] = out[1];
  out[18] = static_cast<float>(a_stats.mean);
  out[19] = static_cast<float>(a_stats.std);
  out[20] = static_cast<float>(b_stats.mean);
  out[21] = static_cast<float>(b_stats.std);
  constexpr std::array<double, 3> kQ{0.1, 0.5, 0.9};
  const auto aq = percentiles(as, kQ);
  const auto bq = percentiles(bs, kQ);
  std::copy(aq.begin(), aq.end(), out.begin() + 22);
  std::copy(bq.begin(), bq.end(), out.begin() + 25);
  out[28] = static_cast<float>(static_cast<double>(c_sum) / n);
  out[29] = percentiles(cs, std::array<double, 1>{0.9})[0];
  out[30] = static_cast<float>(sat_sum / n);
  // The floor keeps the logarithms and the ratio finite when a channel is absent. A red mean twice
  // the green one gives log 2, about 0.69, in slot 31.
  const double rm = std::max(r_sum / n, 0.0001), gm = std::max(g_sum / n, 0.0001),
               bm = std::max(b_sum / n, 0.0001);
  out[31] = static_cast<float>(std::clamp(std::log(rm / gm), -2.5, 2.5));
  out[32] = static_cast<float>(std::clamp(std::log(bm / gm), -2.5, 2.5));
  out[33] = static_cast<float>(std::clamp((rm - bm) / (rm + gm + bm), -1.0, 1.0));
  for (std::size_t z = 0; z < 9; ++z) {
    // A zone without pixels, as in an image under three pixels wide, divides zero sums by 1 and
    // reports 0.
    const double count = static_cast<double>(std::max<uint64_t>(zone_count[z], 1));
    out[34 + 3 * z] = static_cast<float>(zone_l[z] / count);
    out[35 + 3 * z] = static_cast<float>(zone_a[z] / count);
    out[36 + 3 * z] = static_cast<float>(zone_b[z] / count);
  }
  out[61] = static_cast<float>(static_cast<double>(skin_l.size()) / n);
  // Without skin pixels the skin slots take the whole image's mean lightness, a and b, so they
  // match the picture rather than claim a black patch. The zero share in slot 61 marks the case.
  if (skin_l.empty()) {
    out[62] = out[63] = out[64] = out[16];
    out[65] = out[18];
    out[66] = out[20];
  } else {
    const double count = static_cast<double>(skin_l.size());
    float skin_sum = 0.0f;
    // Summed before percentiles reorders the list, because a float sum depends on the order of its
    // terms.
    for (float v : skin_l) skin_sum += v;
    out[62] = static_cast<float>(static_cast<double>(skin_sum) / count);
    const auto sq = percentiles(skin_l, std::array<double, 2>{0.25, 0.75});
    out[63] = sq[0];
    out[64] = sq[1];
    out[65] = static_cast<float>(static_cast<double>(skin_a) / count);
    out[66] = static_cast<float>(static_cast<double>(skin_b) / count);
  }
  std::array<float, 9> zl{};
  for (std::size_t z = 0; z < 9; ++z) zl[z] = out[34 + 3 * z];
  float others = 0.0f;
  for (std::size_t z = 0; z < 9; ++z) {
    if (z != 4) others += zl[z];
  }
  // Centre lightness minus the mean of the eight zones around it; negative means a darker centre.
  out[67] = zl[4] - others * 0.125f;
  out[68] = (zl[0] + zl[1] + zl[2]) / 3.0f - (zl[6] + zl[7] + zl[8]) / 3.0f;
  out[69] = static_cast<float>(static_cast<double>(bright_neutral) / n);
  // Each pixel adds at most two differences, to its left and upper neighbours, hence the division
  // by 2n.
  out[70] = static_cast<float>(step_sum / (2.0 * n));
  for (std::size_t s = 0; s < 6; ++s) {
    if (hue_count[s] == 0) {
      out[71 + 2 * s] = 0.0f;
      // An absent hue reports the image's mean lightness with zero chroma.
      out[72 + 2 * s] = out[16];
    } else {
      const double count = static_cast<double>(hue_count[s]);
      out[71 + 2 * s] = static_cast<float>(hue_c[s] / count);
      out[72 + 2 * s] = static_cast<float>(hue_l[s] / count);
    }
  }

  const float iso_term =
      preview.iso ? std::clamp(std::log2(std::max(*preview.iso, 25.0f) / 100.0f), -2.0f, 11.0f)
                  : 1.0f;
  const float shutter_term = preview.exposure_time
                                 ? std::log2(std::clamp(*preview.exposure_time, 0.00001f, 60.0f))
                                 : -7.0f;
  const float aperture_term =
      preview.f_number ? std::log2(std::clamp(*preview.f_number, 0.7f, 32.0f)) : 1.5f;
  float ev_term = 0.9f;
  float ev_flag = 0.0f;
  // Exposure value needs all three facts. f/8 at 1/125 s and ISO 100 gives log2(8000), about
  // 12.97, stored as 1.297. Otherwise 0.9 stays, and the flag in slot 94 tells the two cases
  // apart.
  if (preview.iso && preview.exposure_time && preview.f_number && *preview.iso > 0.0f &&
      *preview.exposure_time > 0.0f && *preview.f_number > 0.0f) {
    const float f = *preview.f_number;
    ev_term =
        std::clamp(std::log2(f * f / *preview.exposure_time) - std::log2(*preview.iso / 100.0f),
                   -4.0f, 20.0f) /
        10.0f;
    ev_flag = 1.0f;
  }
  const float focal_term =
      preview.focal_length
          ? 0.25f * std::log2(std::clamp(*preview.focal_length, 8.0f, 800.0f) / 50.0f)
          : 0.0f;
  out[83] = iso_term / 10.0f;
  out[84] = shutter_term / 14.0f;
  out[85] = aperture_term / 5.0f;
  out[86] = ev_term;
  out[87] = focal_term;
  out[88] = preview.flash == FlashFact::kFired ? 1.0f : 0.0f;
  out[89] = preview.is_raw ? 1.0f : 0.0f;
  const float aspect =
      static_cast<float>(preview.width) / static_cast<float>(std::max<uint32_t>(preview.height, 1));
  out[90] = 0.5f * std::clamp(aspect, 0.25f, 4.0f);
  out[91] = preview.height > preview.width ? 1.0f : 0.0f;
  // The hour is placed on a circle so that 23:30 and 00:30 are close. Without an hour both slots
  // stay 0, a point no real hour gives.
  if (preview.capture_hour) {
    const float angle = 2.0f * std::numbers::pi_v<float> * *preview.capture_hour / 24.0f;
    out[92] = std::sin(angle);
    out[93] = std::cos(angle);
  }
  out[94] = ev_flag;
  out[95] =
      (preview.flash != FlashFact::kUnknown ? 0.5f : 0.0f) + (preview.capture_hour ? 0.5f : 0.0f);
  // A NaN capture fact passes through the clamps above, so the finite guarantee rests on this
  // sweep.
  for (float& v : out) {
    if (!std::isfinite(v)) v = 0.0f;
  }
  return out;
}

}  // namespace pelquora::ai_adjust
