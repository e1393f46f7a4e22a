/*
 * Draws a prepared watermark and blends it into a photo. Both blending entry points first build a
 * layer: a picture is resampled to its target size, while a text is rendered twice, once at 100
 * pixels per em to learn its proportions and again at the font size that gives the wanted width.
 * The layer is then turned, faded and positioned, and its visible pixels that fall inside the
 * photo are mixed in. Layers hold straight alpha and sRGB-encoded colour, and each entry point
 * does its own colour conversion; picture resampling alone works on premultiplied values. No state
 * is kept between calls.
 */
#include "trevanoke/export/watermark_layer.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "trevanoke/base/text.h"
#include "trevanoke/engine/pixel/colour_encoding.h"
#include "trevanoke/engine/pixel/pixel_colour.h"

namespace trevanoke::exports {

namespace {

// A text canvas larger than this many cells (1 GiB of coverage) is not drawn: only a text of
// absurd length or line count reaches it, and it gives no layer instead of exhausting memory.
constexpr std::uint64_t kMaxTextCells = std::uint64_t{1} << 28;
// Running sums below this are rounding left by cancelled contours (1/65536 of a pixel).
constexpr float kCoverageResidue = 1.0f / 65536.0f;

// Casting a float outside the target's range is undefined, so the ends are handled first. The test
// is written !(v > 0) so that NaN also gives 0. As a float, 4294967295 rounds to 2^32, so whatever
// reaches the cast fits.
std::uint32_t saturating_u32(float v) {
  if (!(v > 0)) return 0;
  return v >= 4294967295.0f ? 0xFFFFFFFFu : static_cast<std::uint32_t>(v);
}

// NaN gives 0, and values beyond the range stick to its ends. Both limits are 2^63 in size once
// rounded to float, so the final cast stays in range.
std::int64_t rounded_i64(float v) {
  if (std::isnan(v)) return 0;
  const float r = std::round(v);  // halves away from zero
  if (r >= 9.2233720e18f) return std::numeric_limits<std::int64_t>::max();
  if (r <= -9.2233720e18f) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

}  // namespace

// ---- Text ----

std::vector<LineRun> line_glyph_runs(std::string_view text, const FontFace& face) {
  // "A\n\nB" gives three runs, the middle one empty so that it still takes a line's height; "A\n"
  // gives one, and an empty text none. Face weight and size must be set before the call, because
  // the advances are read here.
  std::vector<LineRun> lines;
  std::size_t start = 0;
  // After a trailing line feed, start equals text.size(); the loop must still run then, find an
  // empty last line and stop at the break.
  while (start <= text.size()) {
    const std::size_t feed = text.find('\n', start);
    const bool last = feed == std::string_view::npos;
    std::string_view line = text.substr(start, last ? std::string_view::npos : feed - start);
    if (!last && line.ends_with('\r')) line.remove_suffix(1);
    if (last && line.empty()) break;
    LineRun run;
    for (std::size_t at = 0; at < line.size();) {
      const base::Utf8Step step = base::decode_utf8(line, at);
      at += step.length;
      const std::uint32_t glyph = face.glyph_for(step.code_point);
      // Glyph 0 is the font's "missing glyph", so a character the font lacks is left out and adds
      // no width.
      if (glyph == 0) continue;
      run.emplace_back(glyph, face.advance(glyph));
    }
    lines.push_back(std::move(run));
    if (last) break;
    start = feed + 1;
  }
  return lines;
}

std::vector<float> shift_mask(std::span<const float> mask, std::uint32_t w, std::uint32_t h,
                              float dx, float dy) {
  // Moves the mask by a fractional offset with bilinear weights, reading zero outside it. With dx
  // = 1.25, c is 1 and fx is 0.25, so an output pixel takes 0.75 of the pixel one to its left and
  // 0.25 of the one two to its left.
  std::vector<float> out(std::size_t{w} * h, 0.0f);
  if (!std::isfinite(dx) || !std::isfinite(dy)) return out;
  // Rounding down, not towards zero, keeps the fractions from 0 up to 1 for negative offsets too:
  // dx = -0.25 gives c = -1 and fx = 0.75.
  const auto c = static_cast<std::int64_t>(std::floor(dx));
  const auto e = static_cast<std::int64_t>(std::floor(dy));
  const float fx = dx - static_cast<float>(c), fy = dy - static_cast<float>(e);
  auto at = [&](std::int64_t x, std::int64_t y) -> float {
    if (x < 0 || y < 0 || x >= w || y >= h) return 0.0f;
    return mask[static_cast<std::size_t>(y) * w + static_cast<std::size_t>(x)];
  };
  for (std::int64_t y = 0; y < h; ++y) {
    for (std::int64_t x = 0; x < w; ++x) {
      out[static_cast<std::size_t>(y) * w + static_cast<std::size_t>(x)] =
          (1 - fy) * (1 - fx) * at(x - c, y - e) + (1 - fy) * fx * at(x - c - 1, y - e) +
          fy * (1 - fx) * at(x - c, y - e - 1) + fy * fx * at(x - c - 1, y - e - 1);
    }
  }
  return out;
}

std::vector<float> blur_mask_pass(std::span<const float> mask, std::uint32_t w, std::uint32_t h,
                                  std::span<const float> kernel, bool horizontal) {
  // One axis of the separable blur. The kernel needs an odd length, with its centre in the middle,
  // and a sum other than zero.
  std::vector<float> out(std::size_t{w} * h, 0.0f);
  const auto r = static_cast<std::int64_t>(kernel.size() / 2);
  float total = 0;
  for (const float k : kernel) total += k;
  const std::int64_t length = horizontal ? w : h;
  for (std::int64_t y = 0; y < h; ++y) {
    for (std::int64_t x = 0; x < w; ++x) {
      const std::int64_t pos = horizontal ? x : y;
      float sum = 0;
      for (std::int64_t i = -r; i <= r; ++i) {
        const std::int64_t p = pos + i;
        if (p < 0 || p >= length) continue;
        const std::size_t index =
            horizontal ? static_cast<std::size_t>(y) * w + p : static_cast<std::size_t>(p) * w + x;
        sum += kernel[static_cast<std::size_t>(i + r)] * mask[index];
      }
      // The divisor is the whole kernel's sum even where part of the kernel hangs over the edge.
      // Outside pixels thus count as zero, and the mask fades out at its border instead of being
      // brightened there.
      out[static_cast<std::size_t>(y) * w + x] = sum / total;
    }
  }
  return out;
}

std::vector<float> blur_mask(std::span<const float> mask, std::uint32_t w, std::uint32_t h,
                             float sigma) {
  // A sigma under 0.3 would hardly change the mask, so it comes back as a copy; the negated test
  // sends NaN the same way.
  if (!(sigma >= 0.3f) || !std::isfinite(sigma)) return {mask.begin(), mask.end()};
  // Three sigmas to each side hold nearly all of a Gaussian's weight: sigma 2 gives a radius of 6
  // and 13 taps. The factor in front of the Gaussian is left out because each pass divides by the
  // kernel's sum.
  const auto r = static_cast<std::int64_t>(std::ceil(3 * sigma));
  std::vector<float> kernel(static_cast<std::size_t>(2 * r + 1));
  for (std::int64_t i = -r; i <= r; ++i) {
    kernel[static_cast<std::size_t>(i + r)] =
        std::exp(-static_cast<float>(i * i) / (2 * sigma * sigma));
  }
  const std::vector<float> across = blur_mask_pass(mask, w, h, kernel, true);
  return blur_mask_pass(across, w, h, kernel, false);
}

std::optional<RgbaImage> render_watermark_text(const WatermarkTextRequest& request) {
  auto opened = FontFace::open(request.font.bytes, request.font.face_index);
  if (!opened) return std::nullopt;
  FontFace& face = *opened;
  // Weight and size come before the metrics and the glyph runs, which are read from the face in
  // its current state.
  if (request.font.weight) face.set_weight(*request.font.weight);
  const float size = request.size;
  if (!face.set_size(size)) return std::nullopt;
  const FontMetrics metrics = face.metrics();
  const float asc = std::fabs(metrics.ascent), desc = std::fabs(metrics.descent);
  float lh = asc + desc + metrics.leading;
  // Fonts without usable vertical metrics get a line height of 1.2 em; otherwise the lines would
  // all land on one another.
  if (!(lh > 0)) lh = 1.2f * size;

  const std::vector<LineRun> lines = line_glyph_runs(request.text, face);
  std::vector<float> widths;
  float bw = 0, bh = 0;
  for (const LineRun& line : lines) {
    float width = 0;
    for (const auto& [glyph, advance] : line) width += advance;
    widths.push_back(width);
    bw = std::max(bw, width);
  }
  // Baselines lie lh apart, so n lines need n - 1 steps plus one ascent and descent; the leading
  // is not added below the last line.
  if (!lines.empty()) bh = asc + desc + lh * static_cast<float>(lines.size() - 1);

  float dx = 0, dy = 0, sigma = 0;
  if (request.shadow.enabled) {
    const float theta = request.shadow.angle * 0.017453292f;
    dx = request.shadow.distance * size * std::cos(theta);
    // Rows grow downwards while the angle runs counter-clockwise, hence the minus. At size 100
    // with distance 0.04 and angle -45, both dx and dy are about 2.83, which puts the shadow to
    // the lower right.
    dy = -request.shadow.distance * size * std::sin(theta);
    sigma = request.shadow.blur * size;
  }
  // The padding leaves room for glyphs that reach past their advance box, for the shadow's offset
  // and for the three-sigma reach of its blur. Size 100 with the default shadow enabled gives
  // ceil(25 + 2.83 + 12) + 2 = 42.
  const float p = std::ceil(0.25f * size + std::max(std::fabs(dx), std::fabs(dy)) + 3 * sigma) + 2;
  auto padding = [p](float room, float block) {
    // Padding is cut to half of the room left beside the block, but not below 2 pixels on that
    // account. A 980-wide block in a room of 1000 gets at most 10 on each side; one wider than its
    // room still gets a canvas that holds all of it.
    const float half = std::max((room - block) / 2, 2.0f);
    return std::ceil(std::isnan(half) ? p : std::min(p, half));
  };
  const float pad_x = padding(request.max_width, bw), pad_y = padding(request.max_height, bh);
  const std::uint32_t W = saturating_u32(std::ceil(2 * pad_x + bw));
  const std::uint32_t H = saturating_u32(std::ceil(2 * pad_y + bh));
  // Sizes that came out as NaN are 0 here, and oversized ones are saturated, so both end in this
  // return before anything is allocated. The product is taken in 64 bits because it can exceed 32.
  if (W == 0 || H == 0 || std::uint64_t{W} * H > kMaxTextCells) return std::nullopt;

  CoverageBuffer coverage(W, H);
  CoveragePen pen(coverage, 0, 0);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const float baseline = static_cast<float>(i) * lh + asc;
    // Each line is placed within the widest line's width bw, not within the photo, so alignment
    // shows only when line widths differ.
    float x = request.text_align == kAlignLeft     ? 0.0f
              : request.text_align == kAlignCenter ? (bw - widths[i]) / 2
                                                   : bw - widths[i];
    for (const auto& [glyph, advance] : lines[i]) {
      pen.set_origin(x + pad_x, baseline + pad_y);
      (void)face.draw(glyph, pen);
      x += advance;
    }
  }
  std::vector<float> t(std::size_t{W} * H);
  for (std::uint32_t y = 0; y < H; ++y) {
    // The cells hold signed changes in coverage along a row, so the running sum gives each pixel's
    // coverage and has to restart on every row. Taking its absolute value makes the direction of
    // the outlines irrelevant, and the cap at 1 absorbs overlapping glyphs.
    float sum = 0;
    for (std::uint32_t x = 0; x < W; ++x) {
      sum += coverage.cell(x, y);
      // A closed contour's cells cancel only up to float rounding: what it leaves behind to its
      // right (a few ulps) is no coverage, or every glyph would light the rest of its row.
      const float covered = std::fabs(sum);
      t[std::size_t{y} * W + x] = covered < kCoverageResidue ? 0.0f : std::min(covered, 1.0f);
    }
  }

  std::vector<float> shadow;
  if (request.shadow.enabled) {
    // Wide blurs run on a mask reduced k times, which keeps the sigma used there at about 8 or
    // less and the kernel short. Sigma 20 gives k = 3 and a reduced sigma of 6.67. Up to sigma 8,
    // k is 0 or 1 and the full-size branch runs, so there is no division by a zero k.
    const float kf = std::ceil(0.125f * sigma);
    const std::uint32_t k = saturating_u32(kf);
    if (k > 1) {
      // Sizes are rounded up so that the last columns and rows get a cell even when k does not
      // divide them.
      const std::uint32_t rw = (W + k - 1) / k, rh = (H + k - 1) / k;
      std::vector<float> reduced(std::size_t{rw} * rh, 0.0f);
      for (std::uint32_t y = 0; y < H; ++y)
        for (std::uint32_t x = 0; x < W; ++x)
          reduced[std::size_t{y / k} * rw + x / k] += t[std::size_t{y} * W + x];
      // Partial blocks at the right and bottom are also divided by the full area, as if zeros lay
      // beyond the canvas, which matches the shift and the blur.
      const float area = static_cast<float>(k) * static_cast<float>(k);
      for (float& v : reduced) v /= area;
      const float kk = static_cast<float>(k);
      const std::vector<float> g =
          blur_mask(shift_mask(reduced, rw, rh, dx / kk, dy / kk), rw, rh, sigma / kk);
      shadow.resize(t.size());
      for (std::uint32_t y = 0; y < H; ++y) {
        // Maps pixel centres to cell centres for the bilinear enlargement. With k = 3, row 1 maps
        // to 0, the centre of the first cell, and row 2 to 0.33; row 0 would map to -0.33 and is
        // clamped. Without the half-pixel terms the shadow would drift from the text.
        const float sy = std::clamp((static_cast<float>(y) + 0.5f) / kk - 0.5f, 0.0f,
                                    static_cast<float>(rh - 1));
        const auto y0 = static_cast<std::uint32_t>(sy);
        const std::uint32_t y1 = std::min(y0 + 1, rh - 1);
        const float fy = sy - static_cast<float>(y0);
        for (std::uint32_t x = 0; x < W; ++x) {
          const float sx = std::clamp((static_cast<float>(x) + 0.5f) / kk - 0.5f, 0.0f,
                                      static_cast<float>(rw - 1));
          const auto x0 = static_cast<std::uint32_t>(sx);
          const std::uint32_t x1 = std::min(x0 + 1, rw - 1);
          const float fx = sx - static_cast<float>(x0);
          auto at = [&](std::uint32_t cx, std::uint32_t cy) {
            return g[std::size_t{cy} * rw + cx];
          };
          shadow[std::size_t{y} * W + x] = (1 - fy) * ((1 - fx) * at(x0, y0) + fx * at(x1, y0)) +
                                           fy * ((1 - fx) * at(x0, y1) + fx * at(x1, y1));
        }
      }
    } else {
      shadow = blur_mask(shift_mask(t, W, H, dx, dy), W, H, sigma);
    }
  }

  const float shadow_opacity = std::clamp(request.shadow.opacity, 0.0f, 1.0f);
  RgbaImage canvas{W, H, std::vector<float>(std::size_t{W} * H * 4, 0.0f)};
  std::int64_t min_x = W, min_y = H, max_x = -1, max_y = -1;
  for (std::uint32_t y = 0; y < H; ++y) {
    for (std::uint32_t x = 0; x < W; ++x) {
      const std::size_t i = std::size_t{y} * W + x;
      const float a = shadow.empty() ? 0.0f : shadow[i] * shadow_opacity;
      // Text over shadow in straight alpha. The shadow is black, so it adds to the alpha but not
      // to the colour sums. With t = 0.5 and a = 0.4, A is 0.7 and a white text gives 0.5 / 0.7 =
      // 0.71.
      const float A = (1 - t[i]) * a + t[i];
      if (!(A > 0)) continue;
      float* o = &canvas.pixels[i * 4];
      o[0] = request.color[0] * t[i] / A;
      o[1] = request.color[1] * t[i] / A;
      o[2] = request.color[2] * t[i] / A;
      o[3] = A;
      min_x = std::min<std::int64_t>(min_x, x);
      max_x = std::max<std::int64_t>(max_x, x);
      min_y = std::min<std::int64_t>(min_y, y);
      max_y = std::max<std::int64_t>(max_y, y);
    }
  }
  // Nothing was lit: the whole transparent canvas goes back uncropped, and the caller has to look
  // at the alpha to notice.
  if (max_x < 0) return canvas;
  // The crop keeps one transparent pixel around the drawing where the canvas has it. The returned
  // size thus follows the visible pixels, not the advances or the padding.
  const std::int64_t x0 = std::max<std::int64_t>(min_x - 1, 0);
  const std::int64_t x1 = std::min<std::int64_t>(max_x + 1, W - 1);
  const std::int64_t y0 = std::max<std::int64_t>(min_y - 1, 0);
  const std::int64_t y1 = std::min<std::int64_t>(max_y + 1, H - 1);
  RgbaImage cropped{
      static_cast<std::uint32_t>(x1 - x0 + 1), static_cast<std::uint32_t>(y1 - y0 + 1), {}};
  cropped.pixels.reserve(std::size_t{cropped.width} * cropped.height * 4);
  for (std::int64_t y = y0; y <= y1; ++y) {
    const float* row = &canvas.pixels[(static_cast<std::size_t>(y) * W + x0) * 4];
    cropped.pixels.insert(cropped.pixels.end(), row, row + std::size_t{cropped.width} * 4);
  }
  return cropped;
}

// ---- Layer ----

namespace {

// The sinc window formula is 0/0 at the centre, so its limit of 1 is returned there.
double lanczos3(double x) {
  if (std::fabs(x) >= 3) return 0;
  if (x == 0) return 1;
  const double px = std::numbers::pi * x;
  return 3 * std::sin(px) * std::sin(px / 3) / (px * px);
}

// One separable Lanczos-3 pass over premultiplied RGBA floats along an axis.
std::vector<float> lanczos_pass(const std::vector<float>& in, std::uint32_t w, std::uint32_t h,
                                std::uint32_t target, bool horizontal, bool clamp) {
  const std::uint32_t source = horizontal ? w : h;
  const std::uint32_t ow = horizontal ? target : w, oh = horizontal ? h : target;
  std::vector<float> out(std::size_t{ow} * oh * 4, 0.0f);
  const double ratio = static_cast<double>(source) / target;
  // When shrinking, the filter is widened by the ratio so that every source pixel contributes:
  // 1200 to 300 gives a support of 12 source pixels on each side. When enlarging, it stays at 3.
  const double scale = std::max(ratio, 1.0);
  const double support = 3 * scale;
  std::vector<double> weights;
  for (std::uint32_t i = 0; i < target; ++i) {
    const double centre = (i + 0.5) * ratio;
    const auto first = static_cast<std::int64_t>(std::max(0.0, std::floor(centre - support)));
    const auto last = static_cast<std::int64_t>(
        std::min(static_cast<double>(source) - 1, std::ceil(centre + support)));
    weights.clear();
    double total = 0;
    for (std::int64_t k = first; k <= last; ++k) {
      const double wk = lanczos3((static_cast<double>(k) - centre + 0.5) / scale);
      weights.push_back(wk);
      total += wk;
    }
    // Weights are scaled to sum to 1, which also makes up for those cut off at the image's edges;
    // otherwise the borders would darken.
    if (total != 0)
      for (double& wk : weights) wk /= total;
    const std::uint32_t lines = horizontal ? h : w;
    for (std::uint32_t line = 0; line < lines; ++line) {
      double acc[4] = {0, 0, 0, 0};
      for (std::int64_t k = first; k <= last; ++k) {
        const std::size_t src = horizontal ? (std::size_t{line} * w + k) * 4
                                           : (static_cast<std::size_t>(k) * w + line) * 4;
        const double wk = weights[static_cast<std::size_t>(k - first)];
        for (int c = 0; c < 4; ++c) acc[c] += wk * in[src + c];
      }
      const std::size_t dst =
          horizontal ? (std::size_t{line} * ow + i) * 4 : (std::size_t{i} * ow + line) * 4;
      for (int c = 0; c < 4; ++c) {
        const auto v = static_cast<float>(acc[c]);
        out[dst + c] = clamp ? std::clamp(v, 0.0f, 1.0f) : v;
      }
    }
  }
  return out;
}

// Quarter turns counter-clockwise: (c, r) of a w × h image goes to (r, w − 1 − c).
void turn_counter_clockwise(std::vector<float>& pixels, std::uint32_t& w, std::uint32_t& h) {
  // The result is h wide, which is why its row stride is h. In a 3 × 2 image the top right pixel
  // (2, 0) moves to (0, 0), the top left of the 2 × 3 result.
  std::vector<float> out(pixels.size());
  for (std::uint32_t r = 0; r < h; ++r)
    for (std::uint32_t c = 0; c < w; ++c)
      std::copy_n(&pixels[(std::size_t{r} * w + c) * 4], 4,
                  &out[(std::size_t{w - 1 - c} * h + r) * 4]);
  pixels = std::move(out);
  std::swap(w, h);
}

}  // namespace

std::optional<WatermarkLayer> build_watermark_layer(const PreparedWatermark& prepared,
                                                    std::uint32_t width, std::uint32_t height) {
  const WatermarkSettings& s = prepared.settings;
  const float W = static_cast<float>(width), H = static_cast<float>(height);
  // The area between the margins, at least one pixel each way so that large margins cannot make it
  // empty or negative.
  const float aw = std::max((1 - 2 * s.margin_x) * W, 1.0f);
  const float ah = std::max((1 - 2 * s.margin_y) * H, 1.0f);
  // After an odd number of quarter turns width and height trade places, so the ratios below are
  // those of the turned watermark, while the pixels are still made unturned.
  const bool odd = s.rotation % 4 == 1 || s.rotation % 4 == 3;
  // The displayed width for a width-to-height ratio r.
  auto displayed_width = [&](float r) {
    float tw = aw, th = ah;
    switch (s.size_mode) {
      case WatermarkSizeMode::kRelative:
        tw = std::min(std::clamp(s.size, 0.01f, 1.0f) * W, aw);
        break;
      case WatermarkSizeMode::kFit:
        break;
      case WatermarkSizeMode::kFill: {
        const float wide = ah * r;
        // Fill takes the larger width that covers the area, but goes no further than twice the
        // area either way. For an area of 1000 × 600, a ratio of 3 gives a width of 1800, while a
        // ratio of 6 stops at 2000 and leaves the height at 333.
        tw = std::min(std::isnan(wide) ? aw : std::max(aw, wide), 2 * aw);
        th = 2 * ah;
        break;
      }
    }
    // The height limit expressed as a width; the smaller one wins, so the proportions are kept.
    // NaN, from a picture with no size, leaves the width limit alone.
    const float fit = th * r;
    return std::isnan(fit) ? tw : std::min(tw, fit);
  };

  WatermarkLayer layer;
  std::vector<float> pixels;
  std::uint32_t lw = 0, lh = 0;
  if (const auto* image = std::get_if<std::shared_ptr<const WatermarkImage>>(&prepared.source)) {
    const WatermarkImage& picture = **image;
    const float iw = static_cast<float>(picture.width), ih = static_cast<float>(picture.height);
    const float r = odd ? ih / iw : iw / ih;
    const float w1 = displayed_width(r);
    auto count = [](float v) { return std::max<std::uint32_t>(saturating_u32(std::round(v)), 1); };
    // lw and lh are the sizes before turning. A 400 × 200 picture turned once has r = 0.5; shown
    // 100 wide it is 200 high, so it is resampled to 200 × 100 and then turned.
    lw = count(odd ? w1 / r : w1);
    lh = count(odd ? w1 : w1 / r);
    if (picture.width == 0 || picture.height == 0) {
      pixels.assign(std::size_t{lw} * lh * 4, 0.0f);
    } else if (lw == picture.width && lh == picture.height) {
      pixels = picture.pixels;
    } else {
      // Height first, then width. The first pass leaves Lanczos overshoot unclamped so that the
      // second works on exact sums; only the final result is limited to 0–1.
      const std::vector<float> tall =
          lanczos_pass(picture.pixels, picture.width, picture.height, lh, false, false);
      pixels = lanczos_pass(tall, picture.width, lh, lw, true, true);
    }
    for (std::size_t i = 0; i < pixels.size(); i += 4) {
      // Back to straight alpha, after resampling, so that colours hidden under transparent pixels
      // do not bleed into the edges. Zero alpha is handled apart to avoid dividing by it.
      const float a = std::clamp(pixels[i + 3], 0.0f, 1.0f);
      if (a == 0) {
        std::fill_n(&pixels[i], 4, 0.0f);
        continue;
      }
      for (int c = 0; c < 3; ++c) pixels[i + c] = std::clamp(pixels[i + c] / a, 0.0f, 1.0f);
      pixels[i + 3] = a;
    }
  } else {
    const WatermarkFont& font = std::get<WatermarkFont>(prepared.source);
    constexpr float kLargest = std::numeric_limits<float>::max();
    // The measuring run uses no shadow and has unlimited room, so the ratio depends on the text
    // and its font alone.
    WatermarkTextRequest measure{font,      s.text, 100.0f,   kAlignLeft,
                                 {1, 1, 1}, {},     kLargest, kLargest};
    const std::optional<RgbaImage> measured = render_watermark_text(measure);
    if (!measured) return std::nullopt;
    // A text of spaces, or of characters the font lacks, yields a canvas without any alpha; its
    // size says nothing about the text, so no layer is built.
    bool lit = false;
    for (std::size_t i = 3; i < measured->pixels.size() && !lit; i += 4)
      lit = measured->pixels[i] > 0;
    if (!lit) return std::nullopt;
    const float w100 = static_cast<float>(measured->width);
    const float h100 = static_cast<float>(measured->height);
    const float r = odd ? h100 / w100 : w100 / h100;
    const float w1 = displayed_width(r);
    // After an odd turn the text's height is what shows as width, so the unturned width is derived
    // from the measured ratio. The font size then scales linearly: measured 500 wide and wanted
    // 250 wide gives 50.
    const float text_width = odd ? w1 * w100 / h100 : w1;
    const float font_size = 100.0f * text_width / std::max(w100, 0.001f);
    WatermarkTextRequest render{font,    s.text,   font_size,   s.text_align,
                                s.color, s.shadow, odd ? H : W, odd ? W : H};
    std::optional<RgbaImage> text = render_watermark_text(render);
    if (!text) return std::nullopt;
    // The real size is taken from the rendered image, since rounding and the shadow can make it
    // differ from the computed width.
    lw = text->width;
    lh = text->height;
    pixels = std::move(text->pixels);
  }

  for (int turn = 0; turn < s.rotation % 4; ++turn) turn_counter_clockwise(pixels, lw, lh);
  const float opacity = std::clamp(s.opacity, 0.0f, 1.0f);
  // With straight alpha, fading touches the alpha alone; the colours stay as they are.
  for (std::size_t i = 3; i < pixels.size(); i += 4) pixels[i] *= opacity;

  // Positions use the size after turning. In a photo 1000 wide with a margin of 0.02, a layer 200
  // wide anchored right starts at 780; a centred one 1800 wide starts at -400 and is clipped while
  // blending.
  const float fw = static_cast<float>(lw), fh = static_cast<float>(lh);
  const float x = s.horizontal_anchor == kAnchorLeft     ? W * s.margin_x
                  : s.horizontal_anchor == kAnchorCenter ? (W - fw) * 0.5f
                                                         : W - fw - W * s.margin_x;
  const float y = s.vertical_anchor == kAnchorTop      ? H * s.margin_y
                  : s.vertical_anchor == kAnchorCenter ? (H - fh) * 0.5f
                                                       : H - fh - H * s.margin_y;
  layer.width = lw;
  layer.height = lh;
  layer.x = rounded_i64(x);
  layer.y = rounded_i64(y);
  layer.pixels = std::move(pixels);
  return layer;
}

namespace {

// Calls blend(image index, layer pixel) for every layer pixel inside the image with alpha above 0.
template <class Blend>
void for_covered_pixels(const WatermarkLayer& layer, std::uint32_t width, std::uint32_t height,
                        Blend&& blend) {
  for (std::uint32_t i = 0; i < layer.height; ++i) {
    // Positions are signed 64-bit so that a layer starting above or left of the photo can be
    // tested before the index is formed.
    const std::int64_t y = layer.y + i;
    if (y < 0 || y >= height) continue;
    for (std::uint32_t j = 0; j < layer.width; ++j) {
      const std::int64_t x = layer.x + j;
      if (x < 0 || x >= width) continue;
      const float* p = &layer.pixels[(std::size_t{i} * layer.width + j) * 4];
      if (!(p[3] > 0)) continue;
      blend(static_cast<std::size_t>(y) * width + static_cast<std::size_t>(x), p);
    }
  }
}

}  // namespace

base::Result<bool> apply_watermark_to_export_image(const PreparedWatermark& prepared,
                                                   engine::Rendered& image) {
  std::optional<WatermarkLayer> layer = build_watermark_layer(prepared, image.width, image.height);
  if (!layer) return false;
  // The blend happens in the image's own output space, so for any space but sRGB the layer's
  // colours are made linear and converted first. Alpha is not converted.
  if (image.space != engine::OutputSpace::kSrgb) {
    for (std::size_t i = 0; i < layer->pixels.size(); i += 4) {
      std::array<float, 3> linear;
      for (int c = 0; c < 3; ++c)
        linear[c] = engine::srgb_decode(std::clamp(layer->pixels[i + c], 0.0f, 1.0f));
      const std::array<float, 3> encoded =
          engine::convert_colour_value(static_cast<std::uint8_t>(image.space), linear);
      std::copy(encoded.begin(), encoded.end(), &layer->pixels[i]);
    }
  }
  auto* samples = std::get_if<std::vector<engine::RgbF>>(&image.samples);
  // Reached before any sample is written, so a failing call leaves the image unchanged. With no
  // layer to draw, the function has already returned false, whatever the sample type.
  if (!samples) return base::fail(base::ErrorKind::kInvalid, std::string(kWatermarkNeedsF32));
  for_covered_pixels(*layer, image.width, image.height, [&](std::size_t at, const float* p) {
    engine::RgbF& px = (*samples)[at];
    for (int c = 0; c < 3; ++c) px[c] = (1 - p[3]) * px[c] + p[3] * p[c];
  });
  return true;
}

bool apply_watermark_to_pixels(const PreparedWatermark& prepared, std::span<engine::RgbF> pixels,
                               std::uint32_t width, std::uint32_t height) {
  std::optional<WatermarkLayer> layer = build_watermark_layer(prepared, width, height);
  if (!layer) return false;
  // Linear ProPhoto to linear sRGB; the second matrix is its inverse up to rounding. They have to
  // be changed together, or covered pixels would shift in colour even under a faint watermark.
  static constexpr float kToSrgb[3][3] = {{2.0343993f, -0.7274499f, -0.3067906f},
                                          {-0.2288077f, 1.2317016f, -0.0029168f},
                                          {-0.0085677f, -0.1532498f, 1.1615777f}};
  static constexpr float kToProPhoto[3][3] = {{0.5292617f, 0.3300805f, 0.1406150f},
                                              {0.0983586f, 0.8734812f, 0.0281714f},
                                              {0.0168805f, 0.1176752f, 0.8656520f}};
  for_covered_pixels(*layer, width, height, [&](std::size_t at, const float* p) {
    engine::RgbF& px = pixels[at];
    // All three channels are collected before px is written, since each result depends on all of
    // the old values.
    float e[3];
    for (int r = 0; r < 3; ++r) {
      const float v = kToSrgb[r][0] * px[0] + kToSrgb[r][1] * px[1] + kToSrgb[r][2] * px[2];
      // The mix is made on sRGB-encoded values, as in an sRGB export, and then decoded to linear.
      // Pixels under zero alpha skip this round trip and keep their exact values.
      e[r] = engine::srgb_decode((1 - p[3]) * engine::srgb_encode(v) + p[3] * p[r]);
    }
    for (int r = 0; r < 3; ++r)
      px[r] = kToProPhoto[r][0] * e[0] + kToProPhoto[r][1] * e[1] + kToProPhoto[r][2] * e[2];
  });
  return true;
}

}  // namespace trevanoke::exports
