#include "trevanoke/engine/tone/local_tone.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "trevanoke/base/pool.h"
#include "trevanoke/engine/develop/pixel.h"
#include "trevanoke/engine/pixel/scene_tone.h"
#include "trevanoke/engine/tone/dehaze_measurement.h"
#include "trevanoke/engine/tone/measurement_warp.h"

namespace trevanoke::engine {
namespace {

bool set(float v) {
  return !(v == 0.0f);  // NaN is set
}

// The ProPhoto luminance of a scene colour (linear sRGB primaries) times the exposure gain,
// scaled in Rec.2020 primaries.
float exposed_luminance(const Vec3& c, float gain) {
  Vec3 w = mul(kTo2020, c);
  for (float& v : w) v = v * gain;
  return prophoto_luminance(mul(kRgbToPro, mul(kFrom2020, w)));
}

std::vector<float> exposed_luminances(const std::vector<Vec3>& colours, float gain) {
  std::vector<float> out(colours.size());
  (void)base::parallel_for(
      colours.size(), [&](std::size_t i) { out[i] = exposed_luminance(colours[i], gain); },
      base::PoolOptions<>{.grain = 4096});
  return out;
}

// Scene colour (no mask, no local white balance) of every pixel of the copy.
std::vector<Vec3> scene_colours(const TonePhoto& copy, const LocalToneInputs& in,
                                const ToneServices& services) {
  const PixelContext ctx{in.recipe, in.stages, in.setup};
  const std::size_t w = copy.width(), h = copy.height();
  std::vector<Vec3> out(w * h);
  if (!copy.pixels || out.empty()) return out;
  const base::ImageView3<const float> img = copy.pixels->view();
  (void)base::parallel_for(h, [&](std::size_t y) {
    for (std::size_t x = 0; x < w; ++x) {
      out[y * w + x] =
          scene_color({img.row(0, y)[x], img.row(1, y)[x], img.row(2, y)[x]}, ctx, nullptr);
    }
  });
  return out;
}

struct WarpedCopy {
  WarpResult warp;
  std::optional<PixelRect> rect;
};
std::optional<WarpedCopy> warped_measurement_copy(const LocalToneInputs& in,
                                                  const ToneServices& services) {
  const SharedPhoto copy = measurement_copy_for(in.request, in.geometry, services);
  if (!copy) return std::nullopt;
  WarpedCopy w{warp_measurement_copy(copy, in.geometry, services), std::nullopt};
  w.rect = measurement_rect(*w.warp.copy, w.warp.warped,
                            {w.warp.left, w.warp.top, w.warp.right, w.warp.bottom});
  return w;
}

PixelRect whole(const LocalToneSource& s) {
  return {0, 0, s.width, s.height};
}

std::size_t quantile_k(std::size_t n) {
  return static_cast<std::size_t>(std::floor(static_cast<float>(n - 1) * 0.001f)) + 1;
}

LocalToneCurveSet pick(const LocalToneRules& r, std::size_t positive, std::size_t negative,
                       float v) {
  if (!set(v)) return {};
  return v > 0.0f ? r.sets[positive] : r.sets[negative];
}

}  // namespace

float local_tone_log_level(float v) {
  if (std::isfinite(v)) return std::log2(std::min(std::max(v, 0x1p-14f), 1e12f));
  if (v > 0.0f) return 39.863136f;
  return -14.0f;
}

std::uint32_t laplacian_depth(std::uint32_t width, std::uint32_t height) {
  const std::uint32_t m = std::max<std::uint32_t>(std::min(width, height), 4);
  return static_cast<std::uint32_t>(std::floor(std::log2(static_cast<double>(m)))) - 1;
}

std::shared_ptr<LocalToneSource> new_local_tone_map(std::vector<float> luminance,
                                                    std::uint32_t width, std::uint32_t height,
                                                    const LocalToneAccelerator* accelerator,
                                                    const ToneServices& services) {
  auto s = std::make_shared<LocalToneSource>();
  s->levels.resize(luminance.size());
  std::transform(luminance.begin(), luminance.end(), s->levels.begin(), local_tone_log_level);
  if (width == 0 || height == 0) {
    s->base = s->levels;
  } else {
    const std::uint32_t depth = laplacian_depth(width, height);
    std::optional<std::vector<float>> filtered;
    if (accelerator != nullptr)
      filtered = accelerator->filter(s->levels, width, height, depth, false);
    if (!filtered || filtered->size() != s->levels.size()) {
      filtered = services.laplacian_filter(s->levels, width, height, depth, false);
    }
    s->base = std::move(*filtered);
  }
  s->luminance = std::move(luminance);
  s->width = width;
  s->height = height;
  return s;
}

std::span<const float> local_tone_base_levels(const LocalToneSource& map,
                                              const ToneServices& services) {
  if (auto have = map.base_levels.get()) return *have;
  auto built = std::make_shared<const std::vector<float>>(services.local_tone_base_levels(map));
  map.base_levels.set(std::move(built));
  return *map.base_levels.get();
}

float pair_ramp(float r, bool same) {
  const float x = std::min(r, 1.0f);
  if (same) return std::pow(x, PAIR_SAME_POWER);
  return (1.0f - std::exp(-PAIR_OPPOSITE_RATE * x)) / 0.9092821f;
}

LocalTonePairContext local_tone_pair_context(const LocalToneSource& map, float s, float h,
                                             const ToneServices& services) {
  LocalTonePairContext c;
  c.base_levels = local_tone_base_levels(map, services);
  c.levels = map.levels;
  const LocalToneRules rules = services.local_tone_rules(map);
  c.shadows = pick(rules, 0, 2, s);
  c.highlights = pick(rules, 3, 1, h);
  if (rules.pair && set(s) && set(h)) {
    const LocalTonePairTable& t = *rules.pair;
    const std::size_t cs = s > 0.0f && h > 0.0f   ? 0
                           : s < 0.0f && h < 0.0f ? 1
                           : s > 0.0f && h < 0.0f ? 2
                                                  : 3;
    const bool same = cs < 2;
    const float a = std::min(std::fabs(s), 1.0f), b = std::min(std::fabs(h), 1.0f);
    const float lo = std::min(a, b), hi = std::max(a, b);
    c.shadows_fraction = t.fractions[cs][0] * pair_ramp(b / a, same);
    c.shadows_target = s > 0.0f ? t.targets[0] : t.targets[2];
    c.highlights_fraction = t.fractions[cs][1] * pair_ramp(a / b, same);
    c.highlights_target = h > 0.0f ? t.targets[3] : t.targets[1];
    if (c.shadows.base && c.highlights.base) c.shift = t.shifts[cs] * lo * pair_ramp(lo / hi, same);
    c.pair = true;
  }
  c.shadows_amount = std::min(std::fabs(s), 1.0f);
  c.highlights_amount = std::min(std::fabs(h), 1.0f);
  return c;
}

std::size_t measured_count(const MeasuredPixels& pixels) {
  if (const auto* r = std::get_if<PixelRect>(&pixels)) {
    if (r->x1 <= r->x0 || r->y1 <= r->y0) return 0;
    return static_cast<std::size_t>((r->x1 - r->x0) * (r->y1 - r->y0));
  }
  return std::get<std::vector<std::size_t>>(pixels).size();
}

float BlackLevelSource::local_tone_black_shift(float s, float h,
                                               const ToneServices& services) const {
  const std::size_t n = map != nullptr ? levels.size() : 0;
  if (s == 0.0f || n == 0) return 0.0f;
  const std::size_t count = measured_count(pixels);
  if (count == 0) return 0.0f - baseline;
  const std::size_t g = static_cast<std::size_t>(std::floor(static_cast<float>(n - 1) * 0.001f));
  const std::size_t k = std::min(g, count - 1) + 1;
  const LocalTonePairContext primary = local_tone_pair_context(*map, s, h, services);
  std::optional<LocalTonePairContext> reference;
  if (set(h)) {
    LocalTonePairContext r;
    r.base_levels = primary.base_levels;
    r.levels = primary.levels;
    r.highlights = primary.highlights;
    r.highlights_amount = std::min(std::fabs(h), 1.0f);
    reference = r;
  }
  const auto value = [&](std::size_t m) {
    const float ref = reference ? services.local_tone_bin_value(*reference, m) : 0.0f;
    return services.local_tone_bin_value(primary, m) - ref + levels[m];
  };
  std::optional<float> black;
  if (const auto* r = std::get_if<PixelRect>(&pixels)) {
    black = services.kth_smallest_in_rect(value, map->width, *r, k);
  } else {
    black = services.kth_smallest(value, std::get<std::vector<std::size_t>>(pixels), k);
  }
  return black.value_or(0.0f) - baseline;
}

std::vector<float> scene_tone_rows(std::span<const float> levels, float key, float blacks,
                                   bool hdr_whites) {
  std::vector<float> out;
  out.reserve(levels.size() * 129);
  for (const float a : levels) {
    std::vector<float> t;
    if (!hdr_whites && blacks > 0.25f) {
      t = scene_tone_table_for(key - 14.0f);
    } else if (blacks > 0.0f) {
      t = fit_scene_tone_table(blacks, a, key - 14.0f);
    } else {
      t = blend_scene_tone_tables(a, key - 14.0f);
    }
    // Each row holds 129 values: a shorter table is padded with zeros, a longer one cut.
    t.resize(129, 0.0f);
    out.insert(out.end(), t.begin(), t.end());
  }
  return out;
}

std::optional<PixelRect> measurement_rect(const TonePhoto& copy, bool warped,
                                          const PixelRect& box) {
  const std::optional<PixelRect> crop = default_crop_pixel_rect(copy.crop, false);
  if (!warped) return crop;
  if (!crop) return box;
  const PixelRect r{std::max(crop->x0, box.x0), std::max(crop->y0, box.y0),
                    std::min(crop->x1, box.x1), std::min(crop->y1, box.y1)};
  if (r.x1 <= r.x0 || r.y1 <= r.y0) return box;
  return r;
}

std::shared_ptr<const LocalToneSource> local_tone_source(const LocalToneInputs& in,
                                                         const ToneServices& services) {
  const std::uint32_t key = float_key(in.recipe.exposure);
  if (in.shared != nullptr) {
    if (auto hit = in.shared->local_tone.find(key)) return *hit;
  }
  std::optional<WarpedCopy> w = warped_measurement_copy(in, services);
  std::vector<float> plane;
  std::uint32_t width = 0, height = 0;
  std::optional<PixelRect> rect;
  if (w) {
    const TonePhoto& copy = *w->warp.copy;
    width = copy.width();
    height = copy.height();
    rect = w->rect;
    if (in.shared != nullptr) {
      if (!in.shared->scene_colours.get()) {
        in.shared->scene_colours.set(
            std::make_shared<const std::vector<Vec3>>(scene_colours(copy, in, services)));
      }
      plane = exposed_luminances(*in.shared->scene_colours.get(), in.stages.exposure_gain);
    } else {
      plane = exposed_luminances(scene_colours(copy, in, services), in.stages.exposure_gain);
    }
  }
  std::shared_ptr<LocalToneSource> s =
      new_local_tone_map(std::move(plane), width, height, in.accelerator, services);
  s->exposure = in.recipe.exposure;
  s->rect = rect;
  s->rendered_sdr =
      in.stages.measurement.unmeasured && !(in.request.photo && in.request.photo->hdr_light);
  if (in.shared != nullptr) in.shared->local_tone.insert(key, s);
  return s;
}

std::pair<std::size_t, std::size_t> highlights_grid_size(std::size_t w, std::size_t h) {
  const float f = std::min(128.0f / static_cast<float>(std::max(w, h)), 1.0f);
  const auto side = [&](std::size_t n) {
    return std::max<std::size_t>(static_cast<std::size_t>(std::round(static_cast<float>(n) * f)),
                                 1);
  };
  return {side(w), side(h)};
}

bool shadows_part_applies(const model::Recipe& r, const PixelStages& st, bool mask_flag) {
  return !st.no_profile_tone && (set(r.shadows) || mask_flag);
}

bool highlights_part_applies(const model::Recipe& r, const PixelStages& st) {
  return !st.no_profile_tone && set(r.highlights) && !r.hdr.enabled && !st.measurement.unmeasured;
}

std::optional<ShadowsHighlightsCalibration> shadows_highlights_calibration(
    const LocalToneInputs& in, const LocalToneSource& source, const LocalToneMap& map,
    const ToneServices& services) {
  const model::Recipe& r = in.recipe;
  const bool shadows_part = shadows_part_applies(r, in.stages, in.mask_flag);
  const bool highlights_part = highlights_part_applies(r, in.stages);
  if (!shadows_part && !highlights_part) return std::nullopt;
  const bool override_crop = in.request.constrain_crop_override.has_value();
  const CalibrationKey key{float_key(r.shadows), float_key(r.highlights), in.mask_flag,
                           shadows_part,         highlights_part,         r.hdr.enabled,
                           override_crop};
  if (auto hit = source.calibrations.find(key)) return *hit;

  ShadowsHighlightsCalibration out;
  const std::span<const float> base_levels = local_tone_base_levels(source, services);
  const bool own_copy = r.negative.has_value() || override_crop;
  if (shadows_part) {
    BlackLevelSource black{&source, source.levels, whole(source), 0.0f};
    bool cached = false;
    if (own_copy) {
      if (auto w = warped_measurement_copy(in, services)) {
        const PixelRect rect = w->rect.value_or(whole(source));
        if (!w->warp.inside.empty()) {
          std::vector<std::size_t> indices;
          for (std::uint64_t y = rect.y0; y < rect.y1; ++y) {
            for (std::uint64_t x = rect.x0; x < rect.x1; ++x) {
              const std::size_t i = static_cast<std::size_t>(y * source.width + x);
              if (i < w->warp.inside.size() && w->warp.inside[i] != 0) indices.push_back(i);
            }
          }
          black.pixels = std::move(indices);
        } else {
          black.pixels = rect;
          cached = true;
        }
      }
    } else {
      black.pixels = source.rect.value_or(whole(source));
      cached = true;
    }
    const std::size_t n = measured_count(black.pixels);
    const auto level = [&](std::size_t i) { return source.levels[i]; };
    const auto baseline = [&]() -> float {
      if (n == 0 || source.levels.empty()) return 0.0f;
      const std::size_t k = quantile_k(n);
      std::optional<float> v;
      if (const auto* rect = std::get_if<PixelRect>(&black.pixels)) {
        v = services.kth_smallest_in_rect(level, source.width, *rect, k);
      } else {
        v = services.kth_smallest(level, std::get<std::vector<std::size_t>>(black.pixels), k);
      }
      return v.value_or(0.0f);
    };
    if (cached) {
      if (!source.black_quantile.get()) {
        source.black_quantile.set(std::make_shared<const float>(baseline()));
      }
      black.baseline = *source.black_quantile.get();
    } else {
      black.baseline = baseline();
    }
    out.black_shift = black.local_tone_black_shift(r.shadows, r.highlights, services);
    if (in.mask_flag) {
      const ToneKeys& m = in.stages.measurement;
      for (int k = 0; k <= 20; ++k) {
        const float s = static_cast<float>(k - 10) / 10.0f;
        out.mask_levels[static_cast<std::size_t>(k)] =
            m.black + r.exposure + black.local_tone_black_shift(s, r.highlights, services);
      }
      out.mask_levels_valid = true;
    }
  }
  if (highlights_part) {
    std::shared_ptr<const std::vector<Vec3>> colours =
        in.shared != nullptr ? in.shared->whole_image_colours.get() : nullptr;
    std::optional<PixelRect> grid_rect;
    std::optional<WarpedCopy> w;
    if (!colours || own_copy) w = warped_measurement_copy(in, services);
    if (!colours) {
      auto made = std::make_shared<const std::vector<Vec3>>(
          w ? neutral_scene_pixels(*w->warp.copy, r, services) : std::vector<Vec3>{});
      if (in.shared != nullptr) {
        in.shared->whole_image_colours.set(made);
        colours = in.shared->whole_image_colours.get();
      } else {
        colours = made;
      }
    }
    if (own_copy && w && w->warp.warped) {
      grid_rect = PixelRect{w->warp.left, w->warp.top, w->warp.right, w->warp.bottom};
    }
    const LocalTonePairContext pair =
        local_tone_pair_context(source, r.shadows, r.highlights, services);
    std::optional<LocalTonePairContext> shadows;
    if (set(r.shadows)) {
      LocalTonePairContext c;
      c.base_levels = base_levels;
      c.levels = source.levels;
      c.shadows = services.map_shadows_curves(map, r.shadows > 0.0f);
      c.shadows_amount = std::min(std::fabs(r.shadows), 1.0f);
      shadows = c;
    }
    const PixelRect g = grid_rect.value_or(whole(source));
    const std::size_t w_px = static_cast<std::size_t>(g.x1 - g.x0);
    const std::size_t h_px = static_cast<std::size_t>(g.y1 - g.y0);
    float best = std::numeric_limits<float>::min();
    if (w_px > 0 && h_px > 0 && colours->size() == source.levels.size()) {
      const auto [gw, gh] = highlights_grid_size(w_px, h_px);
      std::vector<float> cells(gw * gh);
      (void)base::parallel_for(gh, [&](std::size_t row) {
        const std::size_t y0 = row * h_px / gh;
        const std::size_t y1 = std::max((row + 1) * h_px / gh, y0 + 1);
        for (std::size_t col = 0; col < gw; ++col) {
          const std::size_t x0 = col * w_px / gw;
          const std::size_t x1 = std::max((col + 1) * w_px / gw, x0 + 1);
          Vec3 sum{};
          for (std::size_t y = y0; y < y1; ++y) {
            for (std::size_t x = x0; x < x1; ++x) {
              const std::size_t i = (g.y0 + y) * source.width + (g.x0 + x);
              const float a = services.local_tone_bin_value(pair, i);
              const float b = shadows ? services.local_tone_bin_value(*shadows, i) : 0.0f;
              const float gain = std::exp2(a - b);
              for (int c = 0; c < 3; ++c) sum[c] += (*colours)[i][c] * gain;
            }
          }
          const float n = static_cast<float>((y1 - y0) * (x1 - x0));
          cells[row * gw + col] = std::max({sum[0] / n, sum[1] / n, sum[2] / n});
        }
      });
      for (const float v : cells) {
        if (v > best) best = v;  // a NaN never wins
      }
    }
    out.brightest = std::log2(best);
    out.highlights_ran = true;
  }
  source.calibrations.insert(key, out);
  return out;
}

}  // namespace trevanoke::engine
