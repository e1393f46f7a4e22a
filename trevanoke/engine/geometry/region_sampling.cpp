/*
 * Turns output pixels into photo samples. next_region_sample makes a pixel index into a fraction
 * of the output, sample_output_position carries it through the view geometry and the lens, and
 * sample_region reads each colour channel at its own warped position before applying vignetting
 * and gain; without a sampler footprint_sample reads directly. sample_region_pixels does the same
 * a row at a time. Positions are in pixels of the whole photo with pixel centres on whole numbers,
 * so 0.5 is added before measuring from the optical centre and taken off again afterwards. Only
 * the reading helpers deal with the window the pixels may hold.
 */
#include "trevanoke/engine/geometry/region_sampling.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "trevanoke/engine/geometry/sampler_setup.h"

namespace trevanoke::engine {
namespace {

// The whole photo's size, which positions are in.
long whole_w(const SamplingPhoto& p) {
  return p.whole_width != 0 ? static_cast<long>(p.whole_width)
                            : static_cast<long>(p.pixels.width());
}
long whole_h(const SamplingPhoto& p) {
  return p.whole_height != 0 ? static_cast<long>(p.whole_height)
                             : static_cast<long>(p.pixels.height());
}
float photo_w(const SamplingPhoto& p) {
  return static_cast<float>(whole_w(p));
}
float photo_h(const SamplingPhoto& p) {
  return static_cast<float>(whole_h(p));
}

// A pixel of the pixels the photo holds.
Vec3 held_pixel(const SamplingPhoto& p, std::size_t x, std::size_t y) {
  return {p.pixels.row(0, y)[x], p.pixels.row(1, y)[x], p.pixels.row(2, y)[x]};
}
bool windowed(const SamplingPhoto& p) {
  return p.origin_x != 0.0f || p.origin_y != 0.0f || p.whole_width != 0 || p.whole_height != 0;
}
// The pixel at a position of the whole photo: the window's nearest, held to its edges.
Vec3 pixel(const SamplingPhoto& p, std::size_t x, std::size_t y) {
  if (windowed(p)) {
    const auto local = [](std::size_t v, float origin, std::size_t size) {
      // With an origin of 100.25, photo column 103 gives 2.75 and so held column 3. The clamp
      // needs at least one held pixel.
      const long at = std::lround(static_cast<float>(v) - origin);
      return static_cast<std::size_t>(std::clamp(at, 0L, static_cast<long>(size) - 1));
    };
    x = local(x, p.origin_x, p.pixels.width());
    y = local(y, p.origin_y, p.pixels.height());
  }
  return held_pixel(p, x, y);
}

// Rounds to the nearest integer, ties to even, and clamps to [0, n - 1].
long round_even(float v) {
  // In the default rounding mode 2.5 gives 2 and 3.5 gives 4. pixel_clamped and inside deal with
  // results beyond the photo.
  return std::lrint(std::nearbyint(v));
}
Vec3 pixel_clamped(const SamplingPhoto& p, long x, long y) {
  const long w = whole_w(p), h = whole_h(p);
  return pixel(p, static_cast<std::size_t>(std::clamp(x, 0L, w - 1)),
               static_cast<std::size_t>(std::clamp(y, 0L, h - 1)));
}

float stripe_luma(const Vec3& c) {
  return 0.25f * c[0] + 0.5f * c[1] + 0.25f * c[2];
}
std::array<float, 2> stripe_chroma(const Vec3& c) {
  // Dividing by luma makes the pair independent of brightness: (0.6, 0.4, 0.2) has luma 0.4 and
  // gives 0.5 and -0.5, and so does the same colour at half the level. The floor keeps black from
  // dividing by zero.
  const float l = std::max(stripe_luma(c), 1e-8f);
  return {(c[0] - c[1]) / l, (c[2] - c[1]) / l};
}
float norm2(std::array<float, 2> a) {
  return a[0] * a[0] + a[1] * a[1];
}
std::array<float, 2> minus(std::array<float, 2> a, std::array<float, 2> b) {
  return {a[0] - b[0], a[1] - b[1]};
}

using Line = std::array<float, 7>;

Line stripe_line(const SamplingPhoto& p, long x, long y, int dx, int dy, int across) {
  Line values;
  for (int k = -3; k <= 3; ++k) {
    // across shifts the line at right angles to its direction: for (1, 0) it moves y, for (0, 1)
    // it moves x.
    const Vec3 c = pixel_clamped(p, x + k * dx + across * dy, y + k * dy + across * dx);
    values[k + 3] = std::sqrt(std::max(stripe_luma(c), 0.0f));
  }
  return values;
}

float variance(const Line& v) {
  float mean = 0;
  for (float x : v) mean += x;
  mean /= 7.0f;
  float s = 0;
  for (float x : v) s += (x - mean) * (x - mean);
  return s / 7.0f;
}

bool inside(const SamplingPhoto& p, long x, long y) {
  return x >= 0 && y >= 0 && x < whole_w(p) && y < whole_h(p);
}

}  // namespace

std::array<float, 3> LensModel::scales(float r) const {
  if (!correction) return {1, 1, 1};
  if (measured) {
    return lens_channel_scales(*correction, r, amount,
                               CaTablePair{&measured->first, &measured->second});
  }
  return lens_channel_scales(*correction, r, amount);
}

Vec3 sample_photo(const SamplingPhoto& p, float x, float y) {
  // Held to the whole photo's edges, then read from the window's pixels about the position.
  const std::size_t w = p.pixels.width(), h = p.pixels.height();
  float xc = std::clamp(x, 0.0f, photo_w(p) - 1.0f);
  float yc = std::clamp(y, 0.0f, photo_h(p) - 1.0f);
  if (windowed(p)) {
    xc = std::clamp(xc - p.origin_x, 0.0f, static_cast<float>(w) - 1.0f);
    yc = std::clamp(yc - p.origin_y, 0.0f, static_cast<float>(h) - 1.0f);
  }
  // The clamps leave nothing negative, so the cast rounds down: 2.25 gives column 2 and a weight
  // of 0.25 for column 3. At the last column x1 equals ix, so no read goes past the end.
  const auto ix = static_cast<std::size_t>(xc), iy = static_cast<std::size_t>(yc);
  const float fx = xc - static_cast<float>(ix), fy = yc - static_cast<float>(iy);
  const std::size_t x1 = std::min(ix + 1, w - 1), y1 = std::min(iy + 1, h - 1);
  const Vec3 a = held_pixel(p, ix, iy), b = held_pixel(p, x1, iy), c = held_pixel(p, ix, y1),
             d = held_pixel(p, x1, y1);
  Vec3 out;
  for (int k = 0; k < 3; ++k) {
    out[k] = (d[k] * fx + c[k] * (1.0f - fx)) * fy + (b[k] * fx + a[k] * (1.0f - fx)) * (1.0f - fy);
  }
  return out;
}

Vec3 footprint_sample(const SamplingPhoto& p, float x, float y, float s) {
  if (s == 0.0f) return sample_photo(p, x, y);
  const Vec3 a = sample_photo(p, x - s, y - s), b = sample_photo(p, x + s, y - s);
  const Vec3 c = sample_photo(p, x - s, y + s), d = sample_photo(p, x + s, y + s);
  Vec3 out;
  for (int k = 0; k < 3; ++k) out[k] = 0.25f * (((a[k] + b[k]) + c[k]) + d[k]);
  return out;
}

std::optional<OutputPosition> sample_output_position(const SamplingPhoto& photo,
                                                     const LensModel* lens,
                                                     const GeometryView& geometry, float u,
                                                     float v) {
  const std::array<float, 2> p = geometry.source(u, v);
  const float w = photo_w(photo), h = photo_h(photo);
  if (geometry.perspective_or_manual()) {
    const auto in = geometry.inset();
    // The inset rectangle's edges in pixel-centre coordinates: an inset of 0.1 in a photo 1000
    // wide puts the left limit at 99.5. Geometry::outside uses the same formula, so change both
    // together.
    if (p[0] < in[0] * w - 0.5f || p[1] < in[1] * h - 0.5f || p[0] > (in[0] + in[2]) * w - 0.5f ||
        p[1] > (in[1] + in[3]) * h - 0.5f) {
      return std::nullopt;
    }
  }
  std::array<float, 2> q = p;
  if (lens != nullptr) {
    const float dx = (p[0] + 0.5f - lens->cx) * lens->fill;
    const float dy = (p[1] + 0.5f - lens->cy) * lens->fill;
    const float r = std::sqrt(dx * dx + dy * dy) / lens->radius_unit;
    const float g = lens->scales(r)[1];
    q = {lens->cx + dx * g - 0.5f, lens->cy + dy * g - 0.5f};
  }
  if (photo.coverage != nullptr && camera_pixel_excluded(*photo.coverage, q[0], q[1], w, h)) {
    return std::nullopt;
  }
  // The position before the lens map is returned too because sample_region applies the lens
  // itself; handing it q would warp twice.
  return OutputPosition{p, q};
}

// Judges whether brightness alternates in stripes along one axis while colour stays even. Seven
// pixels in a line must have near-constant chroma and at least two turns of brightness; then
// parallel lines nearby must show the same pattern. The evidence is the colour weight times the
// coherence weight, both from 0 to 1.
StripeEvidence stripe_periodic(const SamplingPhoto& p, float xf, float yf, int dx, int dy) {
  const long x = round_even(xf), y = round_even(yf);
  Line values;
  float cmin[2] = {std::numeric_limits<float>::infinity(), std::numeric_limits<float>::infinity()};
  float cmax[2] = {-std::numeric_limits<float>::infinity(),
                   -std::numeric_limits<float>::infinity()};
  float vmin = std::numeric_limits<float>::infinity(), vmax = -vmin;
  for (int k = -3; k <= 3; ++k) {
    const Vec3 c = pixel_clamped(p, x + k * dx, y + k * dy);
    const float val = std::sqrt(std::max(stripe_luma(c), 0.0f));
    values[k + 3] = val;
    const auto ch = stripe_chroma(c);
    for (int i = 0; i < 2; ++i) {
      // If all seven are NaN the limits stay infinite, the spread becomes infinite and the colour
      // weight is 0.
      if (std::isnan(ch[i])) continue;
      cmin[i] = std::min(cmin[i], ch[i]);
      cmax[i] = std::max(cmax[i], ch[i]);
    }
    vmin = std::min(vmin, val);
    vmax = std::max(vmax, val);
  }
  const float spread2 = norm2({cmax[0] - cmin[0], cmax[1] - cmin[1]});
  // Full weight up to a squared spread of 0.0004 (0.02 in chroma), none from 0.0025 (0.05).
  const float colour = std::clamp((0.0025f - spread2) / 0.0021f, 0.0f, 1.0f);
  if (colour == 0.0f) return {0.0f, false};
  int turns = 0, last_sign = 0;
  const float threshold = 0.05f * (vmax - vmin);
  for (int i = 0; i < 6; ++i) {
    const float d = values[i + 1] - values[i];
    // Steps of at most 5% of the line's range are passed over without resetting last_sign, so a
    // small ripple on a slope adds no turn.
    if (!(std::fabs(d) > threshold)) continue;
    const int sign = d > 0 ? 1 : -1;
    if (last_sign != 0 && sign != last_sign) ++turns;
    last_sign = sign;
  }
  // Even colour without stripes is reported as uniform, which makes stripe_ca_sample look for
  // stripes beside the pixel.
  if (turns < 2) return {0.0f, colour == 1.0f};
  // A window: the centre line and four lines across it.
  float coherence = 0.0f;
  const auto window = [&](std::array<int, 4> across) {
    std::array<Line, 5> lines;
    lines[0] = values;
    for (std::size_t i = 0; i < 4; ++i) lines[i + 1] = stripe_line(p, x, y, dx, dy, across[i]);
    Line average;
    for (int k = 0; k < 7; ++k) {
      float sum = 0;
      for (const Line& l : lines) sum += l[k];
      average[k] = sum / 5.0f;
    }
    float total = 0;
    for (const Line& l : lines) total += variance(l);
    // Averaging lines whose stripes align leaves their variance as it was, giving a ratio of 1;
    // stripes out of step cancel and bring it towards 0. The best window counts.
    coherence = std::max(coherence, variance(average) / std::max(total / 5.0f, 1e-8f));
  };
  window({-6, -3, 3, 6});
  // 0.7 is where the coherence weight below reaches 1, so further windows could add nothing. The
  // one-sided ones catch a pixel at the border of a striped area, and are tried only if their
  // farthest line, 12 pixels off, is in the photo.
  if (coherence < 0.7f && inside(p, x + 12 * dy, y + 12 * dx)) window({3, 6, 9, 12});
  if (coherence < 0.7f && inside(p, x - 12 * dy, y - 12 * dx)) window({-3, -6, -9, -12});
  return {colour * std::clamp((coherence - 0.55f) / 0.15f, 0.0f, 1.0f), false};
}

Vec3 stripe_ca_sample(const SamplingPhoto& photo, std::array<float, 2> g, const Vec3& rs,
                      const Vec3& gs, const Vec3& bs) {
  const Vec3 pv = {rs[0], gs[1], bs[2]};
  const auto base = stripe_chroma(gs);
  const float introduced = norm2(minus(stripe_chroma(pv), base));
  const float variation =
      std::max(norm2(minus(stripe_chroma(rs), base)), norm2(minus(stripe_chroma(bs), base)));
  // These are squared distances, so 0.16 means 0.4 of the change. A real colour edge varies that
  // much between the three reads and keeps the corrected sample; so does a correction that hardly
  // alters the colour.
  if (introduced < 1e-8f || variation >= 0.16f * introduced) return pv;
  float weight = 0.0f;
  constexpr int kAxes[2][2] = {{1, 0}, {0, 1}};
  for (const auto& axis : kAxes) {
    StripeEvidence e = stripe_periodic(photo, g[0], g[1], axis[0], axis[1]);
    float evidence = e.evidence;
    if (e.uniform && variation < 1e-6f) {
      for (int side : {-3, 3}) {
        const float nx = g[0] + static_cast<float>(side * axis[1]);
        const float ny = g[1] + static_cast<float>(side * axis[0]);
        const long rx = round_even(nx), ry = round_even(ny);
        if (!inside(photo, rx, ry)) continue;
        const auto c = stripe_chroma(pixel_clamped(photo, rx, ry));
        // Falls to 0 at a chroma distance of 0.002, so only stripes beside a pixel of nearly the
        // same colour lend their evidence.
        const float matching = std::clamp(1.0f - norm2(minus(c, base)) / 0.000004f, 0.0f, 1.0f);
        if (matching > 0.0f) {
          evidence = std::max(evidence,
                              matching * stripe_periodic(photo, nx, ny, axis[0], axis[1]).evidence);
        }
        if (evidence >= 1.0f) break;
      }
    }
    weight = std::max(weight, evidence);
    if (weight >= 1.0f) break;
  }
  // The square root of the ratio fades the guard from full at 0.1 to none at 0.4, where the early
  // return takes over without a jump; 0.25 gives half.
  const float keep =
      weight * std::clamp(1.0f - (std::sqrt(variation / introduced) - 0.1f) / 0.3f, 0.0f, 1.0f);
  // Rescales the green-position colour to the luma of the corrected sample, so the blend shifts
  // colour and leaves luma alone.
  const float gain = stripe_luma(pv) / std::max(stripe_luma(gs), 1e-8f);
  Vec3 out;
  for (int k = 0; k < 3; ++k) out[k] = pv[k] + keep * (gs[k] * gain - pv[k]);
  return out;
}

Vec3 sample_region(const Sampler& s, const SamplingPhoto& photo, float x, float y, float spread) {
  const LensModel& lens = s.lens;
  const float dx = (x + 0.5f - lens.cx) * lens.fill;
  const float dy = (y + 0.5f - lens.cy) * lens.fill;
  const float r = std::sqrt(dx * dx + dy * dy) / lens.radius_unit;
  const auto [sr, sg, sb] = lens.scales(r);
  const std::array<float, 2> gpos = {lens.cx + dx * sg - 0.5f, lens.cy + dy * sg - 0.5f};
  const std::array<float, 2> rpos = {lens.cx + dx * sr - 0.5f, lens.cy + dy * sr - 0.5f};
  const std::array<float, 2> bpos = {lens.cx + dx * sb - 0.5f, lens.cy + dy * sb - 0.5f};
  Vec3 p;
  // Exact equality is enough: lens_channel_scales returns one value three times when there is no
  // colour aberration to correct.
  if (sr == sg && sb == sg) {
    p = footprint_sample(photo, gpos[0], gpos[1], spread);
  } else {
    const Vec3 rs = footprint_sample(photo, rpos[0], rpos[1], spread);
    const Vec3 gs = footprint_sample(photo, gpos[0], gpos[1], spread);
    const Vec3 bs = footprint_sample(photo, bpos[0], bpos[1], spread);
    p = photo.xtrans ? stripe_ca_sample(photo, gpos, rs, gs, bs) : Vec3{rs[0], gs[1], bs[2]};
  }
  float vig = 1.0f;
  if (s.vignetting) {
    const VignettingModel& vm = *s.vignetting;
    const float ex = gpos[0] + 0.5f - vm.cx, ey = gpos[1] + 0.5f - vm.cy;
    vig =
        std::pow(model::radial_table_value(vm.table, std::sqrt(ex * ex + ey * ey) / vm.radius_unit),
                 vm.exponent);
  }
  Vec3 gains = {1, 1, 1};
  if (s.gain_map) {
    const GainMapModel& gm = *s.gain_map;
    const auto read = [&](std::array<float, 2> pos) {
      return gain_map_value(gm.grid, (pos[1] + 0.5f) / gm.height, (pos[0] + 0.5f) / gm.width);
    };
    const auto powered = [&](float v) {
      const float b = std::max(v, 0.0f);
      return gm.exponent == 0.0f ? 1.0f : std::pow(b, gm.exponent);
    };
    if (gm.after_warp) {
      // dx and dy already contain the fill zoom but no distortion factor, so one read serves the
      // three channels. In the other case each channel reads where its own pixels came from.
      const Vec3 g = read({lens.cx + dx - 0.5f, lens.cy + dy - 0.5f});
      gains = {powered(g[0]), powered(g[1]), powered(g[2])};
    } else {
      gains = {powered(read(rpos)[0]), powered(read(gpos)[1]), powered(read(bpos)[2])};
    }
  }
  return {p[0] * vig * gains[0], p[1] * vig * gains[1], p[2] * vig * gains[2]};
}

RegionSample next_region_sample(const RegionPass& pass, const SamplingPhoto& photo,
                                const Sampler* sampler, const GeometryView& geometry,
                                std::size_t i) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // A NaN position marks a pixel without a photo position: black here for a cancelled pass, white
  // below for one outside the photo.
  if (pass.cancel && pass.cancel->is_cancelled()) return {{0, 0, 0}, {nan, nan}};
  // i counts row by row within the region: width 100 at x = 20, y = 30 puts i = 250 at column 70,
  // row 32.
  const std::size_t x = pass.x + i % pass.width, y = pass.y + i / pass.width;
  const float u = (static_cast<float>(x) + 0.5f) / static_cast<float>(pass.out_width);
  const float v = (static_cast<float>(y) + 0.5f) / static_cast<float>(pass.out_height);
  const auto pos =
      sample_output_position(photo, sampler ? &sampler->lens : nullptr, geometry, u, v);
  if (!pos) return {{1, 1, 1}, {nan, nan}};
  const Vec3 s = sampler
                     ? sample_region(*sampler, photo, pos->source[0], pos->source[1], pass.spread)
                     : footprint_sample(photo, pos->source[0], pos->source[1], pass.spread);
  return {s, pos->corrected};
}

void sample_region_pixels(const RegionPass& pass, const SamplingPhoto& photo,
                          const Sampler* sampler, const GeometryView& geometry, std::size_t first,
                          std::span<float> samples, std::span<float> positions) {
  const std::size_t count = samples.size() / 3;
  // Without a lens model, a perspective or manual distortion and a coverage mask every position
  // is inside the photo and the lens map is the identity.
  const bool plain =
      sampler == nullptr && photo.coverage == nullptr && !geometry.perspective_or_manual();
  const float out_w = static_cast<float>(pass.out_width);
  const float out_h = static_cast<float>(pass.out_height);
  std::size_t k = 0;
  while (k < count) {
    const std::size_t i = first + k;
    const std::size_t column = i % pass.width;
    // first may fall inside a row, so a run ends with the row or the request: width 100, first 250
    // and 120 pixels give runs of 50 and 70.
    const std::size_t run = std::min(count - k, pass.width - column);
    float* s = samples.data() + 3 * k;
    float* p = positions.data() + 2 * k;
    // On the direct path cancellation is looked up once a run; once it is set, next_region_sample
    // fills the remaining pixels with black and NaN.
    if (!plain || (pass.cancel && pass.cancel->is_cancelled())) {
      for (std::size_t j = 0; j < run; ++j) {
        const RegionSample r = next_region_sample(pass, photo, sampler, geometry, i + j);
        s[3 * j] = r.sample[0];
        s[3 * j + 1] = r.sample[1];
        s[3 * j + 2] = r.sample[2];
        p[2 * j] = r.position[0];
        p[2 * j + 1] = r.position[1];
      }
    } else {
      const float v = (static_cast<float>(pass.y + i / pass.width) + 0.5f) / out_h;
      const std::size_t x0 = pass.x + column;
      for (std::size_t j = 0; j < run; ++j) {
        const float u = (static_cast<float>(x0 + j) + 0.5f) / out_w;
        const std::array<float, 2> q = geometry.source(u, v);
        const Vec3 c = footprint_sample(photo, q[0], q[1], pass.spread);
        s[3 * j] = c[0];
        s[3 * j + 1] = c[1];
        s[3 * j + 2] = c[2];
        p[2 * j] = q[0];
        p[2 * j + 1] = q[1];
      }
    }
    k += run;
  }
}

}  // namespace trevanoke::engine
