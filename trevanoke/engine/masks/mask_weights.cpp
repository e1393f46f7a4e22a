/*
 * Computes how strongly each local-adjustment mask applies at each pixel of an output region, as
 * one byte from 0 to 255. evaluate_mask_weights allocates the buffer and hands one row at a time
 * to mask_weights_rows_worker, which maps output pixels back to the photo and then into the mask
 * frame. There component_value evaluates each shape, and the worker folds the results in component
 * order into a single weight per mask. Rows write to separate spans and only read the shared mask
 * set, photo and colours. Packing the bytes into 32-bit words is a separate later step, run once
 * per MaskWeights object.
 */
#include "trevanoke/engine/masks/mask_weights.h"

#include <algorithm>
#include <cmath>

#include "trevanoke/base/pool.h"

namespace trevanoke::engine {
namespace {

// fmax and fmin without a library call: a NaN operand gives the other operand.
float max_of(float a, float b) {
  // The b != b test is true only for NaN. A NaN in a makes a > b false, so b is returned without a
  // test of its own.
  return (a > b || b != b) ? a : b;
}
float min_of(float a, float b) {
  return (a < b || b != b) ? a : b;
}

float smoothstep(float t) {
  return (3.0f - 2.0f * t) * t * t;
}

// The pixel's colour terms for the range components.
struct PixelColour {
  bool present = false;
  float lc = 0, lk = 0, kx = 0, ky = 0;
};

// Bilinear lookup in which cells outside the raster count as 0, so paint fades out over the border
// instead of repeating. Subtracting 0.5 puts cell centres on whole numbers: with origin 0.4 and
// cell 0.025, mx = 0.4125 gives gx = 0, exactly the first cell.
float brush_value(const BrushRaster& r, float mx, float my) {
  const float gx = (mx - r.origin_x) / r.cell - 0.5f;
  const float gy = (my - r.origin_y) / r.cell - 0.5f;
  // The negated comparisons also catch NaN, which has to leave before the casts to integer below.
  // Beyond these bounds all four neighbours would be 0 anyway.
  if (!(gx >= -1.0f) || !(gy >= -1.0f) || gx > static_cast<float>(r.width) ||
      gy > static_cast<float>(r.height)) {
    return 0.0f;
  }
  const float fx = std::floor(gx), fy = std::floor(gy);
  const auto x0 = static_cast<std::int64_t>(fx), y0 = static_cast<std::int64_t>(fy);
  const float tx = gx - fx, ty = gy - fy;
  const auto cell = [&](std::int64_t x, std::int64_t y) {
    if (x < 0 || y < 0 || x >= static_cast<std::int64_t>(r.width) ||
        y >= static_cast<std::int64_t>(r.height)) {
      return 0.0f;
    }
    return r.values[static_cast<std::size_t>(y) * r.width + static_cast<std::size_t>(x)];
  };
  const float top = cell(x0, y0) + (cell(x0 + 1, y0) - cell(x0, y0)) * tx;
  const float bottom = cell(x0, y0 + 1) + (cell(x0 + 1, y0 + 1) - cell(x0, y0 + 1)) * tx;
  return top + (bottom - top) * ty;
}

// Bilinear lookup that repeats the edge pixels, unlike brush_value. The index takes one byte per
// pixel, and the raster must have at least one pixel. With width 4, u = 0.5 gives x = 1.5, the
// mean of columns 1 and 2.
float bitmap_value(const model::RasterAsset& r, float u, float v) {
  const float x = u * static_cast<float>(r.width) - 0.5f;
  const float y = v * static_cast<float>(r.height) - 0.5f;
  const float fx = std::floor(x), fy = std::floor(y);
  const float tx = x - fx, ty = y - fy;
  const auto ix = static_cast<std::int64_t>(fx), iy = static_cast<std::int64_t>(fy);
  const auto at = [&](std::int64_t px, std::int64_t py) {
    const auto cx = std::clamp<std::int64_t>(px, 0, r.width - 1);
    const auto cy = std::clamp<std::int64_t>(py, 0, r.height - 1);
    return static_cast<float>(
               r.data[static_cast<std::size_t>(cy) * r.width + static_cast<std::size_t>(cx)]) /
           255.0f;
  };
  const float top = at(ix, iy) + (at(ix + 1, iy) - at(ix, iy)) * tx;
  const float bottom = at(ix, iy + 1) + (at(ix + 1, iy + 1) - at(ix, iy + 1)) * tx;
  return top + (bottom - top) * ty;
}

// The shape's own value at scaled position m (u, v the stored-frame position); none for a bitmap
// that has no raster or a position outside the frame.
std::optional<float> component_value(const PreparedComponent& c, float mx, float my, float u,
                                     float v, bool in_frame, const PixelColour& colour) {
  return std::visit(
      [&](const auto& s) -> std::optional<float> {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, PreparedComponent::Brush>) {
          return s.raster ? brush_value(*s.raster, mx, my) : 0.0f;
        } else if constexpr (std::is_same_v<S, PreparedComponent::Linear>) {
          // t runs from 0 at the start to 1 at the far end, and the weight falls from 1 to 0 along
          // it. A zero step leaves t at 0, so the weight is 1 everywhere.
          const float t =
              std::clamp((mx - s.start[0]) * s.step[0] + (my - s.start[1]) * s.step[1], 0.0f, 1.0f);
          return 1.0f - smoothstep(t);
        } else if constexpr (std::is_same_v<S, PreparedComponent::Radial>) {
          // The offset is turned into the ellipse's own axes and divided by the radii, so d is 1
          // exactly on the outline whatever the angle.
          const float dx = mx - s.centre[0], dy = my - s.centre[1];
          const float xr = dx * s.cos + dy * s.sin;
          const float yr = dy * s.cos - dx * s.sin;
          const float a = xr / s.radii[0], b = yr / s.radii[1];
          const float d = std::sqrt(a * a + b * b);
          // With feather 0.5, inner is 0.5 and d = 0.75 gives 0.5. With feather 0, inner is 1 and
          // the two returns below cover every ordinary d, so the division by 1 - inner is never
          // reached with zero.
          const float inner = 1.0f - s.feather;
          if (d <= inner) return 1.0f;
          if (d >= 1.0f) return 0.0f;
          return smoothstep((1.0f - d) / (1.0f - inner));
        } else if constexpr (std::is_same_v<S, PreparedComponent::ColorRange>) {
          if (!colour.present) return 0.0f;
          // The 0.04 keeps R above zero at amount 0, so R - inner cannot vanish. Amount 0.2 gives
          // R = 0.1 and inner = 0.04; a distance of 0.07 is then t = 0.5 and weighs 0.5.
          const float R = 0.3f * s.amount + 0.04f;
          const float inner = 0.4f * R;
          float best = 0.0f;
          for (const model::OklabColor& lab : s.values) {
            // The 0.05 floor keeps near-black colours from blowing up the ratios. The floor and
            // the lightness factor must match those used for PixelColour in the row worker, or the
            // distance compares unlike quantities.
            const float l = max_of(lab[0], 0.05f);
            const float kx = lab[1] / l, ky = lab[2] / l;
            const float dl = lab[0] * 0.4472136f - colour.lk;
            const float dist = std::sqrt(dl * dl + (kx - colour.kx) * (kx - colour.kx) +
                                         (ky - colour.ky) * (ky - colour.ky));
            const float t = std::clamp((dist - inner) / (R - inner), 0.0f, 1.0f);
            const float w = 1.0f - smoothstep(t);
            if (w > best) best = w;  // a NaN term is skipped
          }
          return best;
        } else if constexpr (std::is_same_v<S, PreparedComponent::LuminanceRange>) {
          if (!colour.present) return 0.0f;
          const float l = colour.lc;
          // Linear ramp outside the range: with low 0.4 and falloff 0.2, l = 0.3 weighs 0.5. A
          // zero falloff makes a hard edge and avoids dividing by zero.
          if (l < s.low) {
            return s.falloff_below > 0.0f ? max_of(0.0f, 1.0f - (s.low - l) / s.falloff_below)
                                          : 0.0f;
          }
          if (l > s.high) {
            return s.falloff_above > 0.0f ? max_of(0.0f, 1.0f - (l - s.high) / s.falloff_above)
                                          : 0.0f;
          }
          return 1.0f;
        } else {
          // No value, rather than 0, makes the caller skip the component's inversion, so an
          // inverted bitmap does not fill the area outside the frame.
          if (!s.raster || !in_frame) return std::nullopt;
          return bitmap_value(*s.raster, u, v);
        }
      },
      c.shape);
}

}  // namespace

Vec3 oklab_from_srgb(const Vec3& encoded) {
  Vec3 linear;
  for (int c = 0; c < 3; ++c) {
    const float v = std::clamp(encoded[c], 0.0f, 1.0f);
    linear[c] = v <= 0.04045f ? v / 12.92f : std::pow((v + 0.055f) / 1.055f, 2.4f);
  }
  return oklab_from_linear_srgb(linear);
}

void mask_weights_rows_worker(const MaskSet& set, const MaskRender& render,
                              const MaskRegion& region, std::span<const Vec3> colours,
                              std::uint32_t row, std::span<std::uint8_t> out) {
  const std::size_t m_count = set.masks.size();
  const MaskPhoto& photo = *render.photo;
  const MaskFrame& f = photo.frame;
  const SamplingPhoto sampling{photo.pixels,      false,          nullptr,
                               photo.origin_x,    photo.origin_y, photo.whole_width,
                               photo.whole_height};
  // A whole size of 0 means the pixel buffer's own size is used.
  const float pw =
      static_cast<float>(photo.whole_width != 0 ? photo.whole_width : photo.pixels.width());
  const float ph =
      static_cast<float>(photo.whole_height != 0 ? photo.whole_height : photo.pixels.height());
  // Pixels skipped below rely on this fill, since nothing else writes their bytes.
  std::fill(out.begin(), out.end(), std::uint8_t{0});
  for (std::uint32_t x = 0; x < region.width; ++x) {
    const float u =
        (static_cast<float>(region.x0 + x) + 0.5f) / static_cast<float>(render.out_width);
    const float v =
        (static_cast<float>(region.y0 + row) + 0.5f) / static_cast<float>(render.out_height);
    // Outside the default crop under a perspective or manual distortion: every weight stays 0.
    const auto pos = sample_output_position(sampling, render.lens, *render.geometry, u, v);
    if (!pos) continue;
    const auto P = pos->corrected;
    // From pixel position to a fraction of the photo, then of the frame. With pw = 600, origin
    // 0.25 and width fraction 0.5, P[0] = 299.5 gives 0.5, the middle of the frame.
    const float qx = ((P[0] + 0.5f) / pw - f.origin_x) / f.width_fraction;
    const float qy = ((P[1] + 0.5f) / ph - f.origin_y) / f.height_fraction;
    float su = qx, sv = qy;
    // Turns the position by quarter turns; case 1, for example, sends (0, 0) to (1, 0).
    switch (f.quarter_turns) {
      case 1:
        su = 1.0f - qy, sv = qx;
        break;
      case 2:
        su = 1.0f - qx, sv = 1.0f - qy;
        break;
      case 3:
        su = qy, sv = 1.0f - qx;
        break;
      default:
        break;
    }
    // Only bitmaps look at this flag; the other shapes carry on past the frame. A NaN position
    // counts as outside.
    const bool in_frame = su >= 0.0f && su <= 1.0f && sv >= 0.0f && sv <= 1.0f;
    const float mx = su * set.sx, my = sv * set.sy;
    PixelColour colour;
    if (!colours.empty()) {
      const Vec3 lab = oklab_from_srgb(colours[std::size_t{row} * region.width + x]);
      colour.present = true;
      colour.lc = std::clamp(lab[0], 0.0f, 1.0f);
      const float l = max_of(lab[0], 0.05f);
      colour.kx = lab[1] / l;
      colour.ky = lab[2] / l;
      colour.lk = lab[0] * 0.4472136f;
    }
    for (std::size_t g = 0; g < m_count; ++g) {
      const PreparedMask& mask = set.masks[g];
      // Starting from 0 means a first component that subtracts or intersects leaves the mask
      // empty.
      float acc = 0.0f;
      for (const PreparedComponent& c : mask.components) {
        const std::optional<float> own = component_value(c, mx, my, su, sv, in_frame, colour);
        float value = own.value_or(0.0f);
        // Inversion comes before opacity: 0.2 inverted at opacity 0.5 gives 0.4, not 0.9.
        if (own && c.invert) value = 1.0f - value;
        value *= c.opacity;
        // Component order matters. From acc = 0.8, a value of 0.3 gives 0.8 when added, 0.5 when
        // subtracted and 0.3 when intersected.
        switch (c.op) {
          case model::MaskOp::kAdd:
            acc = max_of(acc, value);
            break;
          case model::MaskOp::kSubtract:
            acc = max_of(acc - value, 0.0f);
            break;
          case model::MaskOp::kIntersect:
            acc = min_of(acc, value);
            break;
        }
        // Flips everything accumulated so far, not just this component.
        if (c.invert_after) acc = 1.0f - acc;
      }
      if (mask.invert) acc = 1.0f - acc;
      // A NaN accumulator becomes 0 here, which keeps the cast to a byte below well defined.
      const float clamped = min_of(max_of(acc, 0.0f), 1.0f);
      // Adding 0.5 rounds to nearest: 0.5 becomes 128. A full weight reaches 255.5 and is held at
      // 255.
      const float byte = min_of(max_of(clamped * 255.0f + 0.5f, 0.0f), 255.0f);
      out[std::size_t{x} * m_count + g] = static_cast<std::uint8_t>(byte);
    }
  }
}

std::shared_ptr<const MaskWeights> evaluate_mask_weights(const MaskSet& set,
                                                         const MaskRender& render,
                                                         const MaskRegion& region,
                                                         std::span<const Vec3> colours) {
  const std::size_t m = set.masks.size();
  const std::size_t row_bytes = m * region.width;
  auto bytes = std::make_shared<std::vector<std::uint8_t>>(row_bytes * region.height, 0);
  if (row_bytes != 0 && region.height != 0) {
    // The caller's contract: colours, when given, cover the region. Fewer are ignored rather
    // than read past.
    const std::span<const Vec3> used = colours.size() >= std::size_t{region.width} * region.height
                                           ? colours
                                           : std::span<const Vec3>{};
    (void)base::parallel_chunks(std::span<std::uint8_t>(*bytes), row_bytes,
                                [&](std::size_t row, std::span<std::uint8_t> out) {
                                  // The chunk size is exactly one row, which is why the chunk
                                  // index can serve as the row number.
                                  mask_weights_rows_worker(set, render, region, used,
                                                           static_cast<std::uint32_t>(row), out);
                                });
  }
  return std::make_shared<MaskWeights>(set.adjustments, m, std::move(bytes));
}

std::shared_ptr<const std::vector<std::uint32_t>> pack_mask_weights(
    std::size_t masks, std::span<const std::uint8_t> weights) {
  if (masks == 0) return std::make_shared<std::vector<std::uint32_t>>();
  const std::size_t pixels = weights.size() / masks;
  // Rounds up: 5 masks take 2 words, with mask 4 in the lowest byte of the second.
  const std::size_t words = (masks + 3) / 4;
  auto out = std::make_shared<std::vector<std::uint32_t>>(pixels * words, 0u);
  // Each pixel has its own words, so chunks can OR into the shared buffer without locking. The OR
  // depends on the words starting at 0.
  const auto pack = [&](std::size_t first, std::size_t count) {
    for (std::size_t p = first; p < first + count; ++p) {
      for (std::size_t j = 0; j < masks; ++j) {
        (*out)[p * words + j / 4] |= std::uint32_t{weights[p * masks + j]} << (8 * (j % 4));
      }
    }
  };
  constexpr std::size_t kChunk = 65'536;
  if (pixels < 2 * kChunk) {
    pack(0, pixels);
  } else {
    (void)base::parallel_for(base::chunk_count(pixels, kChunk), [&](std::size_t c) {
      // The last chunk may be short: of 150,000 pixels, c = 2 packs the remaining 18,928.
      pack(c * kChunk, std::min(kChunk, pixels - c * kChunk));
    });
  }
  return out;
}

// The returned reference points into this object and must not outlive it. If packing throws,
// call_once leaves the flag unset and the next call tries again.
const std::shared_ptr<const std::vector<std::uint32_t>>& MaskWeights::packed() const {
  std::call_once(packed_once_, [this] { packed_ = pack_mask_weights(masks_, *weights_); });
  return packed_;
}

}  // namespace trevanoke::engine
