/*
 * Turns SDR rendition sliders into a tone response, and film negative settings into the constants
 * of a density inversion. The response comes from interpolating tables of offsets, one slider
 * after another, at 49 levels a quarter stop apart. For a negative, the film's base and density
 * limits become per-channel offsets, slopes and gains in stops; invert_negative applies them to a
 * colour, while negative_response_context copies them into the render set-up. The slopes have to
 * be found before the density limits are adjusted.
 */
#include "trevanoke/engine/tone/sdr_rendition.h"

#include <algorithm>
#include <cmath>
#include <span>
#include <vector>

#include "trevanoke/engine/tone/tone_records.h"
#include "trevanoke/model/negative_scan.h"

namespace trevanoke::engine {
namespace {

#include "trevanoke/engine/tone/sdr_rendition_tables.inc"

// The rows lie end to end in one flat span. Both ends of the range are accepted; a slider beyond
// them leaves the whole response empty.
struct ResponseTable {
  std::span<const float> rows;  // rows of 50: slider value, then 49 offsets
  float lo, hi;                 // accepted range
};

// Zero counts as negative here, so sdr_rendition_response skips zero sliders before calling
// offset.
float sign_of(float t) {
  return t > 0.0f ? 1.0f : -1.0f;
}

// Interpolates twice: along the level m within each row, then between rows by slider value. Levels
// outside −12 to 0 use the nearest end.
float offset(const ResponseTable& table, float t, float m) {
  const float up = std::clamp((m + 12.0f) * 4.0f, 0.0f, 48.0f);
  // Capped at 47 so that entry j + 1 still exists at the top level, where f becomes 1. For m =
  // −5.9, up is 24.4, j is 24 and f is 0.4.
  const std::size_t j = std::min<std::size_t>(static_cast<std::size_t>(up), 47);
  const float f = up - static_cast<float>(j);
  struct Point {
    float x, y;
  };
  // The origin stands for a slider at rest, so small values fade towards no offset. Only rows on
  // the slider's own side join it.
  std::vector<Point> points{{0.0f, 0.0f}};
  for (std::size_t r = 0; r < table.rows.size() / 50; ++r) {
    const float* row = table.rows.data() + r * 50;
    if (sign_of(row[0]) != sign_of(t)) continue;
    points.push_back({row[0], row[1 + j] + (row[2 + j] - row[1 + j]) * f});
  }
  if (points.size() == 1) return 0.0f;
  std::stable_sort(points.begin(), points.end(),
                   [](const Point& a, const Point& b) { return std::fabs(a.x) < std::fabs(b.x); });
  // Starts at the outermost point: a slider beyond every row is extended along the last segment.
  // Between (0.5, 0.2) and (1, 0.6), a slider of 0.75 gives 0.4.
  std::size_t k = points.size() - 1;
  for (std::size_t i = 1; i < points.size(); ++i) {
    if (std::fabs(points[i].x) >= std::fabs(t)) {
      k = i;
      break;
    }
  }
  const Point& a = points[k - 1];
  const Point& b = points[k];
  return a.y + (t - a.x) * (b.y - a.y) / (b.x - a.x);
}

// NaN fails both comparisons, so a NaN slider counts as out of range.
bool within(float v, float lo, float hi) {
  return v >= lo && v <= hi;
}

}  // namespace

// An empty result means either that all sliders rest or that the tables cannot express the
// setting; callers cannot tell the two apart from it.
std::optional<std::array<float, 49>> sdr_rendition_response(const model::SdrRendition& r) {
  if (r.brightness == 0.0f && r.contrast == 0.0f && r.clarity == 0.0f && r.highlights == 0.0f &&
      r.shadows == 0.0f && r.whites == 0.0f && r.blend == 0.0f) {
    return std::nullopt;
  }
  const ResponseTable tables[5] = {{kBrightnessRows, -0.5f, 1.0f},
                                   {kContrastRows, -1.0f, 0.5f},
                                   {kHighlightsRows, 0.0f, 1.0f},
                                   {kShadowsRows, -1.0f, 0.0f},
                                   {kWhitesRows, -1.0f, 0.5f}};
  // Must keep the order of the tables above, as one index serves both.
  const float values[5] = {r.brightness, r.contrast, r.highlights, r.shadows, r.whites};
  for (int a = 0; a < 5; ++a) {
    if (!within(values[a], tables[a].lo, tables[a].hi)) return std::nullopt;
  }
  // No table covers these two, so a nonzero value gives up the response.
  if (r.clarity != 0.0f || r.blend != 0.0f) return std::nullopt;
  std::array<float, 49> out{};
  for (int i = 0; i < 49; ++i) {
    const float m0 = -12.0f + 0.25f * static_cast<float>(i);
    float m = m0;
    for (int a = 0; a < 5; ++a) {
      if (values[a] == 0.0f) continue;
      // Each slider reads its table at the level already moved by those before it, so their order
      // matters: if the first lifts −3 by 0.5, the next is read at −2.5.
      m = m + offset(tables[a], values[a], m);
    }
    out[i] = m - m0;
  }
  return out;
}

NegativeContext negative_context(const NegativeFilm& film, bool rendered) {
  Vec3 d = film.dmin, e = film.dmax;
  if (film.black_white) {
    const float dm = (d[0] + d[1] + d[2]) / 3.0f, em = (e[0] + e[1] + e[2]) / 3.0f;
    d = {dm, dm, dm};
    e = {em, em, em};
  }
  Vec3 r;
  for (int c = 0; c < 3; ++c) r[c] = e[c] - d[c];
  // The slopes stretch all channels to one common range. Ranges of 1.2, 1.5 and 1.8 give o = 1.5 /
  // 0.6 = 2.5, and range times slope is then 2.5 in each.
  const float o = (r[0] + r[1] + r[2]) / 3.0f / 0.6f;
  NegativeContext ctx;
  for (int c = 0; c < 3; ++c) ctx.slope[c] = o / r[c];
  const bool neutral = film.base[0] == 1.0f && film.base[1] == 1.0f && film.base[2] == 1.0f;
  // With a film base given, densities count from that base, so dmin becomes 0. The bound keeps the
  // stretched range at 0.01 or more, away from a zero divisor in range_gain.
  if (!neutral) {
    for (int c = 0; c < 3; ++c) {
      d[c] = 0.0f;
      const float bound = 0.01f / ctx.slope[c];
      if (!std::isnan(bound)) e[c] = std::max(e[c], bound);
    }
  }
  for (int c = 0; c < 3; ++c) {
    const float x = (e[c] - d[c]) * ctx.slope[c];
    ctx.log2_base[c] = std::log2(film.base[c]);
    // 3.321928 is log2(10), which converts densities to stops.
    ctx.dmin_stops[c] = d[c] * 3.321928f;
    ctx.range_stops[c] = x * 3.321928f;
    ctx.range_gain[c] = static_cast<float>(1.0 / (1.0 - std::pow(10.0, -static_cast<double>(x))));
  }
  ctx.black_white = film.black_white;
  ctx.rendered = rendered;
  return ctx;
}

Vec3 invert_negative(const NegativeContext& ctx, const Vec3& colour) {
  Vec3 d;
  // Density as stops below the film base; the floor keeps log2 finite for black pixels.
  for (int c = 0; c < 3; ++c) d[c] = ctx.log2_base[c] - std::log2(std::max(colour[c], 0.000001f));
  if (ctx.black_white) {
    const float m = (d[0] + d[1] + d[2]) / 3.0f;
    d = {m, m, m};
  }
  Vec3 p;
  for (int c = 0; c < 3; ++c) {
    const float x = ctx.range_stops[c];
    const float v =
        std::min(16.0f + x, std::max(-30.0f, (d[c] - ctx.dmin_stops[c]) * ctx.slope[c]));
    // v = 0 gives 0 and v = x gives 1 once the gain is applied; thinner densities than dmin would
    // go negative and are held at 0.
    p[c] = std::max(std::exp2(v - x) - std::exp2(-x), 0.0f) * ctx.range_gain[c];
  }
  return p;
}

// Only the scan flag is filled in, so no other photo detail can influence the conversion here.
NegativeFilm negative_film_of(const model::Negative& conversion, bool scan) {
  model::PhotoDetails facts;
  facts.scan_flag = scan;
  const model::Negative n = model::negative_conversion_for_photo(conversion, facts);
  NegativeFilm film;
  film.base = n.conversion.base;
  film.dmin = n.conversion.dmin;
  film.dmax = n.conversion.dmax;
  film.black_white = n.conversion.film == model::FilmKind::kBlackWhite;
  return film;
}

ProfileRenderSetup negative_response_context(const model::Recipe& recipe, const TonePhoto& photo) {
  ProfileRenderSetup s;  // negative mode 2: no negative
  if (!recipe.negative) return s;
  const NegativeContext ctx =
      negative_context(negative_film_of(*recipe.negative, photo.scan_flag), photo.rendered);
  s.negative_log_base = ctx.log2_base;
  s.negative_black = ctx.dmin_stops;
  s.negative_stretch = ctx.slope;
  // The inversion's upper clamp is the white + 16: kept at or above its lower one, −30.
  for (int c = 0; c < 3; ++c) {
    const float white = ctx.range_stops[c];
    // Written as a comparison so that NaN also ends at −46; std::max with white first would let it
    // through.
    s.negative_white[c] = white >= -46.0f ? white : -46.0f;
  }
  s.negative_scale = ctx.range_gain;
  s.negative_average = ctx.black_white ? 1 : 0;
  s.negative_mode = ctx.rendered ? 1 : 0;
  return s;
}

}  // namespace trevanoke::engine
