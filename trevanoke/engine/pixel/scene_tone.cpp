#include "trevanoke/engine/pixel/scene_tone.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "trevanoke/model/default_tone_curve.h"

namespace trevanoke::engine {
namespace {

#include "trevanoke/engine/pixel/scene_tone_tables.inc"

static_assert(std::size(kSceneResponseRows) == 25 * 17 * 177);
static_assert(std::size(kWhiteResponseRows) == 15 * 11 * 17 * 113);
static_assert(std::size(kToeTable) == 177);
static_assert(std::size(kHdrWhitesRows) == 4 * 21 * 85);
static_assert(std::size(kHdrNegativeWhitesRows) == 3 * 73);
static_assert(std::size(kStoredToeTable) == 15 * 129);
static_assert(std::size(kLumaBlacksRows) == 9 * 129);
static_assert(std::size(kChannelBlacksRows) == 11 * 17 * 129);
static_assert(std::size(kMaskCurveTable) == 2 * 8 * 129);

constexpr std::array<float, 9> kPositiveWhitesShift = {0.0f,   0.002f, 0.015f, 0.063f, 0.209f,
                                                       0.426f, 0.646f, 0.814f, 1.0f};
constexpr std::array<float, 15> kStoredToeKeys = {-14.0f, -13.5f, -13.0f, -12.5f, -12.0f,
                                                  -11.5f, -11.0f, -10.5f, -10.0f, -9.5f,
                                                  -9.0f,  -8.5f,  -8.0f,  -7.5f,  -7.0f};
constexpr std::array<float, 11> kChannelBlacksKeys = {-8.0f, -6.5f, -6.0f, -5.5f, -5.0f, -4.5f,
                                                      -4.0f, -3.5f, -3.0f, -2.5f, -2.0f};
constexpr std::array<float, 8> kMaskValues = {-1.0f, -0.75f, -0.5f, -0.25f,
                                              0.25f, 0.5f,   0.75f, 1.0f};

using Row129 = std::array<float, 129>;

std::span<const float> scene_row(std::size_t record, std::size_t row) {
  return {kSceneResponseRows + (record * 17 + row) * 177, 177};
}

float u_j(int j) {
  return std::exp2(static_cast<float>(j) / 8.0f - 16.0f);
}

float lerp(float a, float b, float t) {
  return a * (1.0f - t) + b * t;
}

// Integer part and fraction of a value already clamped to 0..hi, the index at most hi - 1.
std::pair<std::size_t, float> split(float p, std::size_t last_index) {
  if (!(p >= 0.0f)) p = 0.0f;  // a NaN position reads the first entry
  const std::size_t i = std::min(static_cast<std::size_t>(p), last_index);
  return {i, p - static_cast<float>(i)};
}

float key_blend(float frac, std::span<const float> a_row, float key_a, std::span<const float> b_row,
                float key_b, float key, float v) {
  if (frac == 0.0f) return evaluate16(a_row, std::exp2(v));
  const float d = v - key;
  const float a = evaluate16(a_row, std::exp2(key_a + d));
  const float b = evaluate16(b_row, std::exp2(key_b + d));
  if (a > 0.0f && b > 0.0f) return std::pow(a, 1.0f - frac) * std::pow(b, frac);
  return (1.0f - frac) * a + frac * b;
}

float white_sample(std::size_t a, std::size_t b, std::size_t row, std::size_t k) {
  return static_cast<float>(kWhiteResponseRows[((a * 11 + b) * 17 + row) * 113 + k]) / 65535.0f;
}

float response_lookup(float w, float d, std::size_t row, float v, std::span<const float> tail) {
  const float ca = std::clamp((w + 3.0f) * 2.0f, 0.0f, 14.0f);
  const auto [a, fa] = split(ca, 13);
  const float cb = std::clamp(d * 2.0f, 0.0f, 10.0f);
  const auto [b, fb] = split(cb, 9);
  const auto L = [&](std::size_t aa, std::size_t bb) {
    const float rtop = (-3.0f + static_cast<float>(aa) / 2.0f) - static_cast<float>(bb) / 2.0f;
    float pos = (v - rtop + 14.0f) * 8.0f;
    if (pos <= 112.0f) {
      pos = std::max(pos, 0.0f);
      const auto [i, t] = split(pos, 111);
      return lerp(white_sample(aa, bb, row, i), white_sample(aa, bb, row, i + 1), t);
    }
    float y = white_sample(aa, bb, row, 112);
    const float r = evaluate16(tail, std::exp2(v));
    const float rm = evaluate16(tail, std::exp2(rtop));
    if (rm < 1.0f) y = y + std::clamp((r - rm) / (1.0f - rm), 0.0f, 1.0f) * (1.0f - y);
    return y;
  };
  return (1.0f - fa) * ((1.0f - fb) * L(a, b) + fb * L(a, b + 1)) +
         fa * ((1.0f - fb) * L(a + 1, b) + fb * L(a + 1, b + 1));
}

bool all_finite(std::initializer_list<float> values) {
  for (const float v : values) {
    if (!std::isfinite(v)) return false;
  }
  return true;
}

Row129 blend_rows(const float* a, const float* b, float t) {
  Row129 out;
  for (int j = 0; j < 129; ++j) out[j] = (1.0f - t) * a[j] + t * b[j];
  return out;
}

std::vector<float> to_vector(const Row129& r) {
  return {r.begin(), r.end()};
}

// The luma Blacks rows read over the whole 0..1 range (curves without a black point).
Row129 luma_blacks_row_unit(float blacks) {
  const float p = std::min(blacks * 8.0f, 8.0f);
  const auto [i, f] = split(p, 7);
  return blend_rows(kLumaBlacksRows + i * 129, kLumaBlacksRows + (i + 1) * 129, f);
}

void build_white_rows(GlobalTone& tone, float W, float E, float top, float top2, float K, float I5,
                      float D, const std::vector<float>& tail_b,
                      const std::optional<std::vector<float>>& tail_c) {
  tone.white_rows.assign(17 * 113, 0.0f);
  std::size_t rec = 0;
  float rec_f = 0.0f;
  if (E < 0.0f) {
    const float p = std::clamp((E + 1.0f) * 4.0f, 0.0f, 24.0f);
    std::tie(rec, rec_f) = split(p, 23);
  }
  const auto mapped = [&](float m) { return tail_c ? evaluate16(*tail_c, m * std::exp2(E)) : m; };
  for (std::size_t r = 0; r < 17; ++r) {
    float* row = tone.white_rows.data() + r * 113;
    const std::size_t rb = std::min<std::size_t>(r, 8);
    for (std::size_t k = 0; k < 113; ++k) {
      const float x = top - 14.0f + static_cast<float>(k) / 8.0f;
      float v;
      if (E < 0.0f) {
        v = key_blend(rec_f, scene_row(rec, rb), -1.0f + static_cast<float>(rec) / 4.0f,
                      scene_row(rec + 1, rb), -1.0f + static_cast<float>(rec + 1) / 4.0f, E, x);
      } else {
        v = response_lookup(W, W - top, rb, x, tone.tail);
      }
      if (r > 8) {
        if (tone.measured_rows) {
          v = v + (response_lookup(W, W - top2, r, x, tone.tail) -
                   response_lookup(W, W - top2, 8, x, tone.tail));
        } else {
          const float in = x - E + kPositiveWhitesShift[r - 8] * D;
          const float hi = mapped(response_lookup(K, K - I5, r, in, tail_b));
          const float lo = mapped(response_lookup(K, K - I5, 8, in, tail_b));
          v = std::max(v + (hi - lo), 0.0f);
        }
      }
      row[k] = v;
    }
    if (tone.toe_removal) {
      for (std::size_t k = 0; k < 113; ++k) {
        const float x = std::exp2(top - 14.0f + static_cast<float>(k) / 8.0f);
        row[k] *= std::min(x, 1.0f) / std::max(evaluate16(*tone.toe_removal, x), 1e-9f);
      }
    }
    for (std::size_t k = 1; k < 113; ++k) {
      if (std::isnan(row[k]) || row[k] < row[k - 1]) row[k] = row[k - 1];
    }
  }
}

// The Blacks table when it is neither the black point's luma row nor absent.
std::optional<std::vector<float>> plain_blacks(float blacks, bool black_point, bool measured_rows,
                                               float shadow_level) {
  if (blacks == 0.0f) return std::nullopt;
  if (blacks > 0.0f && !black_point && !measured_rows) {
    return to_vector(luma_blacks_row_unit(blacks));
  }
  return to_vector(channel_blacks_row(shadow_level, blacks));
}

}  // namespace

float evaluate(std::span<const float> s, float first, float step, float x) {
  return evaluate_inline(s, first, step, x);
}

WhiteRowKnees white_row_knees(const GlobalTone& tone) {
  // Every pixel of a render asks with the same top: each thread keeps its last answer (a NaN top
  // never matches and is worked out each time).
  thread_local float last_top = 0.0f;
  thread_local WhiteRowKnees last{1.0f, 0x1p-14f};  // 2^0 and 2^-14
  if (!(tone.top == last_top) || std::signbit(tone.top) != std::signbit(last_top)) {
    last = {std::exp2(tone.top), std::exp2(tone.top - 14.0f)};
    last_top = tone.top;
  }
  return last;
}

float white_row_value(const GlobalTone& tone, std::span<const float> row, float x) {
  return white_row_value(tone, row, x, white_row_knees(tone));
}

float white_row_value(const GlobalTone& tone, std::span<const float> row, float x,
                      const WhiteRowKnees& knees) {
  const float top_x = knees.top_x;
  float y;
  if (x <= top_x) {
    const float low = tone.top - 14.0f;
    const float low_x = knees.low_x;
    if (x <= low_x) {
      y = row[0] * x / low_x;
    } else {
      const float f = (std::log2(x) - low) * 8.0f;
      if (f >= 112.0f) {
        y = row[112];
      } else {
        const std::size_t i = static_cast<std::size_t>(f);
        y = lerp(row[i], row[i + 1], f - static_cast<float>(i));
      }
    }
  } else {
    y = row[112];
    const float r = evaluate16(tone.tail, x);
    const float rm = evaluate16(tone.tail, top_x);
    if (y < 1.0f && rm < 1.0f) {
      y = y + std::clamp((r - rm) / (1.0f - rm), 0.0f, 1.0f) * (1.0f - y);
    }
  }
  if (x > 0.0f && tone.toe_removal && x < tone.linear_below) {
    return x * white_row_value(tone, row, tone.linear_below, knees) / tone.linear_below;
  }
  return y;
}

float print_curve_value(const PrintCurve& p, float x) {
  const float a = std::max(x, 0.0f);
  const float b = std::max(1.0f - a / PrintCurve::kToeEnd, 0.0f);
  float y = p.black * b * b * b + a;
  if (y > PrintCurve::kPivot && y < 1.0f) {
    const float u = y - PrintCurve::kPivot, v = 1.0f - y;
    y = y + p.lift * (u * u) * (v * v);
  }
  if (!(y <= PrintCurve::kKnee) && p.curvature != 0.0f) {
    y = PrintCurve::kKnee + 1.0f / (p.curvature + 1.0f / (y - PrintCurve::kKnee));
  }
  return y;
}

float PrintCurve::apply(float x) const {
  return print_curve_value(*this, x);
}

float hdr_gain_value(std::span<const float> gain, float x) {
  if (!(x > 0.0f)) return gain[0];
  const float c = std::clamp((std::log2(x) + 14.0f) * 4.0f, 0.0f, 84.0f);
  const auto [i, f] = split(c, 83);
  return gain[i] * (1.0f - f) + gain[i + 1] * f;
}

float scene_curve_value(const GlobalTone& tone, float x) {
  if (tone.print) x = print_curve_value(*tone.print, x);
  if (!tone.hdr_gain) return white_row_value(tone, tone.white_row, x);
  const float toe = x >= 0.5f ? x : white_row_value(tone, tone.white_row, x);
  return toe * std::exp2(hdr_gain_value(*tone.hdr_gain, x));
}

float mask_row(int kind, int row, float y) {
  return evaluate16({kMaskCurveTable + (kind * 8 + row) * 129, 129}, y);
}

float mask_curve(int kind, float s, float y) {
  if (s == 0.0f || std::isnan(s)) return y;
  s = std::clamp(s, -1.0f, 1.0f);
  static constexpr std::array<float, 9> knots = {-1.0f, -0.75f, -0.5f, -0.25f, 0.0f,
                                                 0.25f, 0.5f,   0.75f, 1.0f};
  std::size_t k = 1;
  while (k < 8 && knots[k] < s) ++k;
  const float t = (s - knots[k - 1]) / (knots[k] - knots[k - 1]);
  const auto value = [&](std::size_t i) {
    if (i == 4) return y;
    return mask_row(kind, static_cast<int>(i < 4 ? i : i - 1), y);
  };
  return (1.0f - t) * value(k - 1) + t * value(k);
}

const std::array<float, 129>& mask_whites_gain_bounds() {
  static const std::array<float, 129> bounds = [] {
    std::array<float, 129> b{};
    const auto largest = [](float s) {
      float kept = 0.0f;
      for (int j = 1; j <= 1023; ++j) {
        const float o = static_cast<float>(j) / 1024.0f;
        const float m = std::log2(std::max(mask_curve(0, s, o), 1e-9f) / o);
        if (std::fabs(m) > std::fabs(kept)) kept = m;
      }
      return kept;
    };
    for (int i = 0; i < 128; ++i) {
      const float s = std::clamp(static_cast<float>(i) * 0.015625f - 1.0f, -1.0f, 1.0f);
      b[i] = s == 0.0f ? 0.0f : largest(s);
    }
    b[128] = largest(1.0f);
    return b;
  }();
  return bounds;
}

std::vector<float> tail_table(float key) {
  std::vector<float> out(177);
  if (key < 0.0f) {
    const float p = std::clamp((key + 1.0f) * 4.0f, 0.0f, 24.0f);
    const auto [i, f] = split(p, 23);
    for (int j = 0; j < 177; ++j) {
      out[j] = key_blend(f, scene_row(i, 8), -1.0f + static_cast<float>(i) / 4.0f,
                         scene_row(i + 1, 8), -1.0f + static_cast<float>(i + 1) / 4.0f, key,
                         -16.0f + static_cast<float>(j) / 8.0f);
    }
  } else {
    const float p = std::min((key + 1.0f) * 4.0f, 24.0f);
    const auto [i, f] = split(p, 23);
    const auto a = scene_row(i, 8), b = scene_row(i + 1, 8);
    for (int j = 0; j < 177; ++j) out[j] = (1.0f - f) * a[j] + f * b[j];
  }
  return out;
}

base::Result<GlobalTone> build_scene_tone_curve(const SceneToneKeys& keys, float whites,
                                                float blacks, float shadow_level, float black_level,
                                                bool black_point, bool measured_rows) {
  if (!all_finite({keys.white, keys.top, keys.whites_top, keys.tail_key, whites, blacks,
                   shadow_level, black_level})) {
    return std::unexpected(
        base::make_error(base::ErrorKind::kInvalid, "Scene tone levels must be finite numbers"));
  }
  const float W = std::clamp(keys.white, -3.0f, 4.0f);
  const float E = std::clamp(keys.white, -1.0f, 0.0f);
  const float top = W - std::clamp(W - keys.top, 0.0f, 5.0f);
  const float top2 = W - std::clamp(W - keys.whites_top, 0.0f, 5.0f);
  const float I = std::min(keys.whites_top - E, std::max(W, 1.0f));
  const float K = std::clamp(std::clamp(W, I, I + 5.0f), 0.0f, 4.0f);
  const float I5 = std::max(I, -5.0f);
  const float D = std::max(-5.0f - I, 0.0f);

  GlobalTone tone;
  tone.top = top;
  tone.shadow_level = shadow_level;
  tone.whites = whites;
  tone.blacks_amount = blacks;
  tone.black_point = black_point;
  tone.measured_rows = measured_rows;
  tone.tail = tail_table(keys.tail_key);
  const std::vector<float> tail_b = tail_table(E < 0.0f ? K : std::max(keys.tail_key, K));
  std::optional<std::vector<float>> tail_c;
  if (E < 0.0f) tail_c = tail_table(E);
  if (!black_point) {
    tone.toe_removal = std::vector<float>(kToeTable, kToeTable + 177);
    tone.linear_below = 64.0f;
    for (int j = 0; j < 177; ++j) {
      if (kToeTable[j] >= 0.001953125f) {
        tone.linear_below = std::exp2(static_cast<float>(j) / 8.0f - 16.0f);
        break;
      }
    }
  }
  build_white_rows(tone, W, E, top, top2, K, I5, D, tail_b, tail_c);

  const float key = top - 14.0f;
  if (black_point && blacks > 0.25f) {
    tone.default_black = scene_tone_table_for(key);
    tone.blacks = to_vector(luma_blacks_row(blacks));
  } else if (black_point && blacks > 0.0f) {
    tone.default_black = fit_scene_tone_table(blacks, black_level, key);
  } else {
    if (black_point) {
      std::vector<float> d = blend_scene_tone_tables(black_level, key);
      bool identity = true;
      for (int j = 0; j < 129; ++j) identity = identity && d[j] == u_j(j);
      if (!identity) tone.default_black = std::move(d);
    }
    tone.blacks = plain_blacks(blacks, black_point, measured_rows, shadow_level);
  }

  const float p = std::clamp((whites + 1.0f) * 8.0f, 0.0f, 16.0f);
  const auto [r, f] = split(p, 15);
  for (std::size_t k = 0; k < 113; ++k) {
    tone.white_row[k] =
        (1.0f - f) * tone.white_rows[r * 113 + k] + f * tone.white_rows[(r + 1) * 113 + k];
  }

  if (whites < 0.0f && (black_point || !measured_rows)) {
    const std::span<const float> row8(tone.white_rows.data() + 8 * 113, 113);
    std::vector<float> lut(129, 0.0f);
    const float lo = top - 20.0f;
    for (int j = 1; j <= 128; ++j) {
      const float y = static_cast<float>(j) / 128.0f;
      const float at_lo = white_row_value(tone, row8, std::exp2(lo));
      float x;
      if (at_lo >= y) {
        x = y * std::exp2(lo) / std::max(at_lo, 1e-12f);
      } else {
        float a = lo, b = std::max(top, 6.0f) + 2.0f;
        for (int step = 0; step < 32; ++step) {
          const float mid = (a + b) / 2.0f;
          if (white_row_value(tone, row8, std::exp2(mid)) < y) {
            a = mid;
          } else {
            b = mid;
          }
        }
        x = std::exp2((a + b) / 2.0f);
      }
      lut[j] = white_row_value(tone, tone.white_row, x);
    }
    tone.neg_whites_lut = std::move(lut);
  }
  return tone;
}

base::Result<GlobalTone> scene_tone_curve_for_sliders(float hdr_whites, float headroom,
                                                      float blacks, float shadow_level,
                                                      float black_level, bool black_point) {
  if (!all_finite({hdr_whites, headroom})) {
    return std::unexpected(
        base::make_error(base::ErrorKind::kInvalid, "Scene tone levels must be finite numbers"));
  }
  TREVANOKE_ASSIGN_OR_RETURN(
      GlobalTone tone,
      build_scene_tone_curve({}, 0.0f, blacks, shadow_level, black_level, black_point, true));
  if (blacks > 0.25f && black_point) {
    tone.default_black = fit_scene_tone_table(blacks, black_level, tone.top - 14.0f);
    tone.blacks.reset();
  }
  tone.whites = hdr_whites;
  const float g = std::clamp(hdr_whites, -1.0f, 1.0f);
  std::vector<float> gain(85, 0.0f);
  if (g > 0.0f) {
    const float h = std::clamp((headroom + 3.0f) * 4.0f, 0.0f, 20.0f);
    const auto [i, f] = split(h, 19);
    const auto R = [&](std::size_t s, std::size_t k) {
      const float* base = kHdrWhitesRows + s * 21 * 85;
      return (1.0f - f) * base[i * 85 + k] + f * base[(i + 1) * 85 + k];
    };
    static constexpr std::array<float, 4> positions = {0.25f, 0.5f, 0.75f, 1.0f};
    for (std::size_t k = 0; k < 85; ++k) {
      if (g <= 0.25f) {
        gain[k] = 4.0f * g * R(0, k);
      } else {
        std::size_t s = 0;
        while (s + 1 < 3 && positions[s + 1] < g) ++s;
        const float t = (g - positions[s]) / (positions[s + 1] - positions[s]);
        gain[k] = (1.0f - t) * R(s, k) + t * R(s + 1, k);
      }
    }
  } else if (g < 0.0f) {
    // Rows -1, -0.5, -0.25 and the zero row at 0.
    float lower, upper;
    int lo_row, hi_row;
    if (g <= -0.5f) {
      lower = -1.0f, upper = -0.5f, lo_row = 0, hi_row = 1;
    } else if (g <= -0.25f) {
      lower = -0.5f, upper = -0.25f, lo_row = 1, hi_row = 2;
    } else {
      lower = -0.25f, upper = 0.0f, lo_row = 2, hi_row = -1;
    }
    const float t = (g - lower) / (upper - lower);
    const auto N = [&](int row, std::size_t k) {
      return row < 0 ? 0.0f : kHdrNegativeWhitesRows[row * 73 + std::min<std::size_t>(k, 72)];
    };
    for (std::size_t k = 0; k < 85; ++k) gain[k] = (1.0f - t) * N(lo_row, k) + t * N(hi_row, k);
  }
  tone.hdr_gain = std::move(gain);
  return tone;
}

std::pair<std::size_t, float> bracket(std::span<const float> keys, float x) {
  const std::size_t last = keys.size() - 1;
  x = std::clamp(x, keys[0], keys[last]);
  std::size_t i = last - 1;
  for (std::size_t k = 0; k < last; ++k) {
    if (keys[k + 1] >= x) {
      i = k;
      break;
    }
  }
  return {i, (x - keys[i]) / (keys[i + 1] - keys[i])};
}

float evaluate_inverse(std::span<const float> t, float x) {
  if (x < t[0]) return x / std::max(t[0], 1e-12f) * std::exp2(-16.0f);
  std::size_t b = static_cast<std::size_t>(std::lower_bound(t.begin(), t.end(), x) - t.begin());
  if (b == 0) b = 1;
  b = std::min<std::size_t>(b, 128);
  const float f = std::clamp((x - t[b - 1]) / std::max(t[b] - t[b - 1], 1e-12f), 0.0f, 1.0f);
  return std::exp2((static_cast<float>(b - 1) + f) / 8.0f - 16.0f);
}

std::array<float, 129> stored_toe_row(float key) {
  const auto [i, t] = bracket(kStoredToeKeys, key);
  return blend_rows(kStoredToeTable + i * 129, kStoredToeTable + (i + 1) * 129, t);
}

std::array<float, 129> luma_blacks_row(float blacks) {
  const float p = std::clamp((blacks - 0.25f) / 0.75f * 8.0f, 0.0f, 8.0f);
  const auto [i, f] = split(p, 7);
  return blend_rows(kLumaBlacksRows + i * 129, kLumaBlacksRows + (i + 1) * 129, f);
}

std::array<float, 129> channel_blacks_row(float shadow_level, float blacks) {
  const auto [k, t] = bracket(kChannelBlacksKeys, shadow_level);
  const float q = std::clamp((blacks + 1.0f) * 8.0f, 0.0f, 16.0f);
  const auto [i, v] = split(q, 15);
  const auto R = [&](std::size_t kk, std::size_t ii) {
    return kChannelBlacksRows + (kk * 17 + ii) * 129;
  };
  Row129 out;
  for (int j = 0; j < 129; ++j) {
    out[j] = (1.0f - t) * (1.0f - v) * R(k, i)[j] + (1.0f - t) * v * R(k, i + 1)[j] +
             t * (1.0f - v) * R(k + 1, i)[j] + t * v * R(k + 1, i + 1)[j];
  }
  return out;
}

std::vector<float> scene_tone_table_for(float key) {
  const Row129 s = stored_toe_row(key);
  std::vector<float> out(129);
  for (int j = 0; j < 129; ++j) out[j] = evaluate_inverse(s, u_j(j));
  return out;
}

std::vector<float> blend_scene_tone_tables(float black_level, float key) {
  const Row129 r1 = stored_toe_row(key);
  const Row129 r2 = stored_toe_row(black_level);
  std::vector<float> out(129);
  for (int j = 0; j < 129; ++j) {
    const float w = evaluate_inverse(r1, u_j(j));
    out[j] = std::max(u_j(j) + (evaluate16(r2, w) - evaluate16(r1, w)), 0.0f);
  }
  return out;
}

std::vector<float> fit_scene_tone_table(float blacks, float black_level, float key) {
  const Row129 s = stored_toe_row(key);
  std::vector<float> out(129);
  if (blacks >= 0.25f) {
    const Row129 l = luma_blacks_row(blacks);
    for (int j = 0; j < 129; ++j) out[j] = evaluate16(l, evaluate_inverse(s, u_j(j)));
    return out;
  }
  const Row129 p0 = channel_blacks_row(-8.0f, 0.0f);
  const Row129 p2 = channel_blacks_row(-8.0f, 0.25f);
  const Row129 p1 = channel_blacks_row(-8.0f, blacks);
  const Row129 s2 = stored_toe_row(black_level);
  const Row129 s3 = stored_toe_row(-8.0f);
  const std::span<const float> g(kLumaBlacksRows, 129);
  for (int j = 0; j < 129; ++j) {
    const float u = u_j(j);
    const float w = evaluate_inverse(s, u);
    const float sv = evaluate16(s, w);
    const float v = std::max((evaluate16(s3, w) - sv) + u, 0.0f);
    const float a0 = evaluate16(p0, v), a1 = evaluate16(p1, v), a2 = evaluate16(p2, v);
    float t = 4.0f * blacks;
    if (a2 - a0 > 1e-9f) t = std::clamp((a1 - a0) / (a2 - a0), 0.0f, 1.0f);
    const float base = std::max(u + (evaluate16(s2, w) - sv), 0.0f);
    const float m = evaluate16(g, w);
    out[j] = base + t * std::max(m - base, 0.0f);
  }
  return out;
}

const GlobalTone& default_scene_tone_curve() {
  static const GlobalTone tone =
      build_scene_tone_curve({}, 0.0f, 0.0f, -12.0f, -12.0f, false, true).value();
  return tone;
}

const GlobalTone& default_hdr_scene_tone_curve() {
  static const GlobalTone tone =
      scene_tone_curve_for_sliders(0.0f, 0.0f, 0.0f, -12.0f, -12.0f, false).value();
  return tone;
}

const std::vector<float>& scene_tone_table_4097() {
  static const std::vector<float> table = [] {
    const GlobalTone& tone = default_scene_tone_curve();
    std::vector<float> t(4097);
    float m = 0.0f;
    for (int i = 0; i <= 4096; ++i) {
      const float x = std::exp2(static_cast<float>(i) * 32.0f / 4096.0f - 24.0f);
      m = std::max(m, std::min(scene_curve_value(tone, x), 1.0f));
      t[i] = m;
    }
    return t;
  }();
  return table;
}

const std::vector<float>& scene_tone_log_table() {
  static const std::vector<float> table = [] {
    const GlobalTone& tone = default_hdr_scene_tone_curve();
    std::vector<float> t(11777);
    float m = -std::numeric_limits<float>::infinity();
    for (int i = 0; i <= 11776; ++i) {
      const float x = std::exp2(static_cast<float>(i) * 23.0f / 11776.0f - 24.0f);
      const float v = std::log2(std::max(scene_curve_value(tone, x), 1.17549435e-38f));
      if (!std::isnan(v) && v > m) m = v;
      t[i] = m;
    }
    return t;
  }();
  return table;
}

namespace {

// The default profile tone curve at x (clamped to 0..1), piecewise linear through its points.
float default_tone(float x) {
  const std::vector<model::CurvePoint>& k = model::default_tone_curve();
  x = std::clamp(x, 0.0f, 1.0f);
  const auto it = std::upper_bound(k.begin() + 1, k.end() - 1, x,
                                   [](float v, const model::CurvePoint& p) { return v < p.x; });
  const model::CurvePoint& a = *(it - 1);
  const model::CurvePoint& b = *it;
  const float t = b.x > a.x ? std::clamp((x - a.x) / (b.x - a.x), 0.0f, 1.0f) : 0.0f;
  return a.y + (b.y - a.y) * t;
}

float finite_or_zero(float v) {
  return std::isfinite(v) ? v : 0.0f;
}

}  // namespace

Vec3 apply_scene_tone_to_color(const Vec3& rgb) {
  Vec3 c;
  for (int k = 0; k < 3; ++k) c[k] = std::max(finite_or_zero(rgb[k]), 0.0f);
  const GlobalTone& tone = default_scene_tone_curve();
  float lo = std::min({c[0], c[1], c[2]}), hi = std::max({c[0], c[1], c[2]});
  const float ylo = scene_curve_value(tone, lo), yhi = scene_curve_value(tone, hi);
  for (int k = 0; k < 3; ++k) {
    c[k] = hi - lo > 1e-12f ? ylo + (yhi - ylo) * (c[k] - lo) / (hi - lo) : ylo;
    c[k] = std::clamp(finite_or_zero(c[k]), 0.0f, 1.0f);
  }
  lo = std::min({c[0], c[1], c[2]});
  hi = std::max({c[0], c[1], c[2]});
  const float span = hi - lo;
  if (span <= 1e-8f) {
    const float v = std::clamp(default_tone(hi), 0.0f, 1.0f);
    return {v, v, v};
  }
  const float mid = std::max(std::min(c[0], c[1]), std::min(std::max(c[0], c[1]), c[2]));
  const float q = std::clamp((mid - lo) / span, 0.0f, 1.0f);
  const float alpha = 0.5f * q * q * (1.0f - q);
  const float beta = 0.5f * q * (1.0f - q) * (1.0f - q);
  const float y_hi = default_tone((1.0f - alpha) * hi + alpha * lo);
  const float y_lo = default_tone(beta * hi + (1.0f - beta) * lo);
  const float d = 1.0f - alpha - beta;
  const float o_hi = std::clamp(((1.0f - beta) * y_hi - alpha * y_lo) / d, 0.0f, 1.0f);
  const float o_lo = std::clamp(((1.0f - alpha) * y_lo - beta * y_hi) / d, 0.0f, 1.0f);
  Vec3 out;
  for (int k = 0; k < 3; ++k) out[k] = o_lo + (o_hi - o_lo) * (c[k] - lo) / span;
  return out;
}

}  // namespace trevanoke::engine
