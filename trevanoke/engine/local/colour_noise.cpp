#include "trevanoke/engine/local/colour_noise.h"

#include <algorithm>
#include <cmath>

#include "trevanoke/base/pool.h"
#include "trevanoke/engine/local/laplacian.h"
#include "trevanoke/engine/local/texture.h"

namespace trevanoke::engine::color_noise {
namespace {

using Row5 = std::array<float, 5>;

constexpr std::array<float, 4> kAmountKnots = {0.1f, 0.25f, 0.5f, 1.0f};
constexpr std::array<std::array<float, 4>, 5> kAmount = {{{7.29f, 7.08f, 6.83f, 6.8f},
                                                          {1.73f, 3.34f, 3.92f, 4.03f},
                                                          {1.86f, 4.29f, 5.98f, 5.98f},
                                                          {1.29f, 2.74f, 3.34f, 3.35f},
                                                          {1.29f, 2.74f, 3.34f, 3.35f}}};
constexpr std::array<Row5, 5> kDetail = {{{1.2f, 1.11f, 1.0f, 0.58f, 0.26f},
                                          {1.13f, 1.07f, 1.0f, 0.73f, 0.54f},
                                          {0.91f, 0.93f, 1.0f, 1.16f, 1.3f},
                                          {0.95f, 0.95f, 1.0f, 1.06f, 1.4f},
                                          {0.95f, 0.95f, 1.0f, 1.06f, 1.4f}}};
constexpr std::array<Row5, 5> kSmoothness = {{{1.0f, 1.0f, 1.0f, 1.0f, 1.0f},
                                              {0.96f, 0.97f, 1.0f, 0.97f, 0.98f},
                                              {0.53f, 0.8f, 1.0f, 1.14f, 1.21f},
                                              {0.28f, 0.61f, 1.0f, 1.63f, 2.12f},
                                              {0.28f, 0.61f, 1.0f, 1.63f, 2.12f}}};
constexpr Row5 kExponent = {0.16f, 0.05f, 0.1f, 0.6f, 0.6f};

// A slider in 0..1 for a table lookup; NaN reads as 0.
float unit(float v) {
  return std::isnan(v) ? 0.0f : std::clamp(v, 0.0f, 1.0f);
}

Row5 quarter_table(const std::array<Row5, 5>& table, float slider) {
  const float d = unit(slider) * 4.0f;
  const auto i = std::min<std::size_t>(static_cast<std::size_t>(d), 3);
  const float f = d - static_cast<float>(i);
  Row5 out;
  for (std::size_t r = 0; r < 5; ++r) out[r] = table[r][i] + (table[r][i + 1] - table[r][i]) * f;
  return out;
}

std::ptrdiff_t mirror(std::ptrdiff_t k, std::ptrdiff_t n) {
  std::ptrdiff_t j = k < 0 ? -k : k;
  if (j >= n) j = 2 * n - 2 - j;
  return std::clamp<std::ptrdiff_t>(j, 0, n - 1);
}

std::unexpected<base::Error> superseded() {
  return base::fail(base::ErrorKind::kCancelled, "Render superseded");
}
bool is_set(const std::optional<base::CancelFlag>& cancel) {
  return cancel.has_value() && cancel->is_cancelled();
}

// `a` − `b`, written over `a`.
void subtract_from(base::PlaneF& a, const base::PlaneF& b) {
  (void)base::parallel_for(a.height(), [&](std::size_t y) {
    float* o = a.row(y);
    const float* e = b.row(y);
    for (std::size_t x = 0; x < a.width(); ++x) o[x] -= e[x];
  });
}

std::vector<BlockStat> block_stats(const base::PlaneF& d0, const base::PlaneF& d1,
                                   const GuideCells& guide) {
  const std::size_t bw = d0.width() / 8, bh = d0.height() / 8;
  // One row of blocks a task; the rows are joined in block order.
  std::vector<std::vector<BlockStat>> rows(bh);
  (void)base::parallel_for(bh, [&](std::size_t by) {
    for (std::size_t bx = 0; bx < bw; ++bx) {
      bool usable = true;
      float energy = 0.0f, invalid = 0.0f;
      for (std::size_t y = by * 8; y < by * 8 + 8 && usable; ++y) {
        for (std::size_t x = bx * 8; x < bx * 8 + 8; ++x) {
          const std::size_t g = y * guide.width + x;
          if (guide.unclipped[g] == 0) {
            usable = false;
            break;
          }
          const float a = d0(x, y), b = d1(x, y);
          energy += a * a + b * b;
          invalid += guide.value[g];
        }
      }
      if (usable) rows[by].push_back({energy * (1.0f / 64.0f), invalid * (1.0f / 64.0f)});
    }
  });
  std::vector<BlockStat> stats;
  for (const auto& r : rows) stats.insert(stats.end(), r.begin(), r.end());
  return stats;
}

}  // namespace

std::optional<NoiseReductionPlan> noise_reduction_plan(
    const model::Recipe& recipe, const std::shared_ptr<const decode::DevelopedPhoto>& copy) {
  NoiseReductionPlan plan;
  if (copy != nullptr && recipe.ai_denoise.enabled && recipe.ai_denoise.amount > 0.0f) {
    plan.ai_denoise_copy = copy;
    plan.ai_denoise_amount = std::min(recipe.ai_denoise.amount, 1.0f);
  }
  const float nc = recipe.noise_chroma;
  if (nc > 0.0f) {
    plan.chroma = true;
    const float l = std::min(nc, 1.0f);
    Row5 amount;
    if (l <= 0.1f) {
      for (std::size_t r = 0; r < 5; ++r) amount[r] = (l * kAmount[r][0]) / 0.1f;
    } else {
      const std::size_t m = l >= 0.5f ? 2 : (l >= 0.25f ? 1 : 0);
      const float t = (l - kAmountKnots[m]) / (kAmountKnots[m + 1] - kAmountKnots[m]);
      for (std::size_t r = 0; r < 5; ++r) {
        amount[r] = kAmount[r][m] + (kAmount[r][m + 1] - kAmount[r][m]) * t;
      }
    }
    const Row5 detail = quarter_table(kDetail, recipe.effects.chroma_detail);
    const Row5 smooth = quarter_table(kSmoothness, recipe.effects.chroma_smoothness);
    for (std::size_t r = 0; r < 5; ++r)
      plan.chroma_strengths[r] = smooth[r] * (detail[r] * amount[r]);
  }
  plan.luma = recipe.noise_luma > 0.0f;
  plan.luma_amount = recipe.noise_luma;
  plan.luma_detail = recipe.effects.luma_detail;
  plan.luma_contrast = recipe.effects.luma_contrast;
  if (!plan.luma && !plan.chroma && plan.ai_denoise_copy == nullptr) return std::nullopt;
  return plan;
}

GuideCells guide_cells_from_photo(const PhotoGuide& photo) {
  GuideCells cells;
  cells.width = photo.pixels.width();
  cells.height = photo.pixels.height();
  cells.value.assign(cells.width * cells.height, 0.0f);
  cells.unclipped.assign(cells.width * cells.height, 0);
  std::array<float, 3> clip;
  for (std::size_t c = 0; c < 3; ++c) clip[c] = std::max(photo.clip[c], 0.001f);
  (void)base::parallel_for(cells.height, [&](std::size_t y) {
    for (std::size_t x = 0; x < cells.width; ++x) {
      const Vec3 px = {photo.pixels.row(0, y)[x], photo.pixels.row(1, y)[x],
                       photo.pixels.row(2, y)[x]};
      const std::size_t i = y * cells.width + x;
      cells.unclipped[i] =
          px[0] / clip[0] < 0.95f && px[1] / clip[1] < 0.95f && px[2] / clip[2] < 0.95f;
      const Vec3 repaired = texture::clip_at_black(px);
      cells.value[i] =
          (repaired[0] <= 0.0f || repaired[1] <= 0.0f || repaired[2] <= 0.0f) ? 1.0f : 0.0f;
    }
  });
  return cells;
}

GuideCells next_guide(const GuideCells& cells) {
  GuideCells next;
  next.width = laplacian::reduced_length(cells.width);
  next.height = laplacian::reduced_length(cells.height);
  next.value.assign(next.width * next.height, 0.0f);
  next.unclipped.assign(next.width * next.height, 0);
  const auto w = static_cast<std::ptrdiff_t>(cells.width);
  const auto h = static_cast<std::ptrdiff_t>(cells.height);
  (void)base::parallel_for(next.height, [&](std::size_t y) {
    for (std::size_t x = 0; x < next.width; ++x) {
      float value = 0.0f;
      bool unclipped = true;
      for (std::ptrdiff_t dy = -2; dy <= 2; ++dy) {
        const std::ptrdiff_t sy = mirror(2 * static_cast<std::ptrdiff_t>(y) + dy, h);
        for (std::ptrdiff_t dx = -2; dx <= 2; ++dx) {
          const std::ptrdiff_t sx = mirror(2 * static_cast<std::ptrdiff_t>(x) + dx, w);
          const auto i = static_cast<std::size_t>(sy * w + sx);
          value += cells.value[i] / 25.0f;
          unclipped = unclipped && cells.unclipped[i] != 0;
        }
      }
      next.value[y * next.width + x] = value;
      next.unclipped[y * next.width + x] = unclipped;
    }
  });
  return next;
}

std::optional<float> estimate_noise_sigma(std::vector<BlockStat> blocks) {
  std::erase_if(blocks, [](const BlockStat& b) { return !std::isfinite(b.energy); });
  std::vector<float> kept;
  for (const BlockStat& b : blocks) {
    if (b.invalid <= 0.0f) kept.push_back(b.energy);
  }
  if (kept.size() < 16) {
    kept.clear();
    for (const BlockStat& b : blocks) {
      if (b.invalid <= 0.9f) kept.push_back(b.energy);
    }
  }
  if (kept.size() < 16) return std::nullopt;
  const std::size_t rank = kept.size() / 10;
  std::nth_element(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(rank), kept.end());
  return std::sqrt(kept[rank]);
}

base::Result<ChromaPlane> color_noise_reduce(ChromaPlane plane,
                                             const std::array<float, 5>& strengths,
                                             NoiseGuide guide, float sigma, float base_sigma,
                                             unsigned level, float level_offset,
                                             const std::optional<base::CancelFlag>& cancel) {
  const std::size_t w = plane.a.width(), h = plane.a.height();
  const float e = static_cast<float>(level) + level_offset;
  const float g = std::min(1.0f, std::max(0.0f, 5.0f - e));
  if (h < 4 || w < 4 || !(g > 0.0f)) return plane;
  if (plane.b.width() != w || plane.b.height() != h) {
    return base::fail(base::ErrorKind::kInvalid, "The chroma channels differ in size");
  }
  if (is_set(cancel)) return superseded();

  // Each level's detail is written over its input, and every plane is let go as soon as it is
  // read for the last time: a full-size photo's level 0 holds only its two detail planes
  // beside the reduced ones and one expanded plane at a time.
  TREVANOKE_ASSIGN_OR_RETURN(base::PlaneF ra, laplacian::laplacian_halve(plane.a.const_view()));
  TREVANOKE_ASSIGN_OR_RETURN(base::PlaneF rb, laplacian::laplacian_halve(plane.b.const_view()));
  {
    TREVANOKE_ASSIGN_OR_RETURN(base::PlaneF ea, laplacian::laplacian_expand(ra.const_view(), w, h));
    subtract_from(plane.a, ea);
  }
  {
    TREVANOKE_ASSIGN_OR_RETURN(base::PlaneF eb, laplacian::laplacian_expand(rb.const_view(), w, h));
    subtract_from(plane.b, eb);
  }
  base::PlaneF d0 = std::move(plane.a);
  base::PlaneF d1 = std::move(plane.b);

  std::optional<GuideCells> cells(std::holds_alternative<PhotoGuide>(guide)
                                      ? guide_cells_from_photo(std::get<PhotoGuide>(guide))
                                      : std::move(std::get<GuideCells>(guide)));
  guide = GuideCells{};
  if (cells->width != w || cells->height != h || cells->value.size() != w * h ||
      cells->unclipped.size() != w * h) {
    return base::fail(base::ErrorKind::kInvalid, "The noise guide does not have the plane's size");
  }
  const std::optional<float> s = estimate_noise_sigma(block_stats(d0, d1, *cells));
  float sigma_here;
  if (s.has_value()) {
    sigma_here = (level == 0 || std::isnan(sigma)) ? *s : std::min(*s, sigma);
  } else {
    sigma_here = sigma * 0.6f;
  }
  const float base_here = level == 0 ? sigma_here : base_sigma;

  ChromaPlane coarser{std::move(ra), std::move(rb)};
  GuideCells coarser_guide = next_guide(*cells);
  cells.reset();
  TREVANOKE_ASSIGN_OR_RETURN(
      ChromaPlane done, color_noise_reduce(std::move(coarser), strengths, std::move(coarser_guide),
                                           sigma_here, base_here, level + 1, level_offset, cancel));
  if (is_set(cancel)) return superseded();
  TREVANOKE_ASSIGN_OR_RETURN(base::PlaneF ba,
                             laplacian::laplacian_expand(done.a.const_view(), w, h));
  TREVANOKE_ASSIGN_OR_RETURN(base::PlaneF bb,
                             laplacian::laplacian_expand(done.b.const_view(), w, h));
  done = ChromaPlane{};

  const float threshold = chroma_threshold(strengths, e, sigma_here, base_here);

  ChromaPlane out{std::move(d0), std::move(d1)};
  (void)base::parallel_for(h, [&](std::size_t y) {
    float* oa = out.a.row(y);
    float* ob = out.b.row(y);
    const float* pa = ba.row(y);
    const float* pb = bb.row(y);
    for (std::size_t x = 0; x < w; ++x) {
      float factor = 1.0f;
      if (threshold > 0.0f) {
        const float v = threshold * threshold / (oa[x] * oa[x] + ob[x] * ob[x]);
        const float wt = 1.0f / (v * v * v + 1.0f);
        factor = g >= 1.0f ? wt : 1.0f - (1.0f - wt) * g;
      }
      oa[x] = factor * oa[x] + pa[x];
      ob[x] = factor * ob[x] + pb[x];
    }
  });
  return out;
}

float chroma_threshold(const std::array<float, 5>& strengths, float level, float sigma,
                       float base_sigma) {
  const float ec = std::min(4.0f, std::max(0.0f, level));
  const auto z = static_cast<std::size_t>(ec);
  const float f = ec - static_cast<float>(z);
  float k = strengths[z];
  float p = kExponent[z];
  if (f != 0.0f) {
    // Geometric steps between strengths; a zero strength stays zero.
    k = strengths[z] > 0.0f ? strengths[z] * std::pow(strengths[z + 1] / strengths[z], f) : 0.0f;
    p = kExponent[z] + (kExponent[z + 1] - kExponent[z]) * f;
  }
  return std::pow(base_sigma / 0.0075f, p) * (sigma * k);
}

std::vector<float> luminance_noise_band_worker(base::PlaneView<const float> guide,
                                               base::PlaneView<const float> detail, float limit,
                                               const std::optional<base::CancelFlag>& cancel) {
  std::vector<float> energies;
  if (guide.width() != detail.width() || guide.height() != detail.height()) return energies;
  const std::size_t bw = detail.width() / 8, bh = detail.height() / 8;
  // One row of blocks a task; the rows are joined in block order.
  std::vector<std::vector<float>> rows(bh);
  (void)base::parallel_for(bh, [&](std::size_t by) {
    for (std::size_t bx = 0; bx < bw; ++bx) {
      if (is_set(cancel)) continue;
      bool rejected = false;
      int counted = 0;
      float sum = 0.0f;
      for (std::size_t y = by * 8; y < by * 8 + 8 && !rejected; ++y) {
        for (std::size_t x = bx * 8; x < bx * 8 + 8; ++x) {
          const float gv = guide(x, y);
          if (gv >= limit) {
            rejected = true;
            break;
          }
          if (gv > 0.00001f) ++counted;
          sum += detail(x, y) * detail(x, y);
        }
      }
      if (!rejected && counted >= 8) rows[by].push_back(sum * 0.015625f);
    }
  });
  for (const auto& r : rows) energies.insert(energies.end(), r.begin(), r.end());
  return energies;
}

void luminance_noise_rows_worker(base::PlaneView<float> out, base::PlaneView<const float> detail,
                                 float threshold, float level_weight,
                                 const std::optional<base::CancelFlag>& cancel) {
  if (out.width() != detail.width() || out.height() != detail.height() || out.empty()) return;
  const std::size_t w = out.width();
  const std::size_t n = w * out.height();
  const auto sw = static_cast<std::ptrdiff_t>(w);
  const auto sh = static_cast<std::ptrdiff_t>(out.height());
  constexpr std::size_t kChunk = 1024;
  (void)base::parallel_for(base::chunk_count(n, kChunk), [&](std::size_t c) {
    if (is_set(cancel)) return;
    for (std::size_t i = c * kChunk; i < std::min(n, (c + 1) * kChunk); ++i) {
      const auto x = static_cast<std::ptrdiff_t>(i % w);
      const auto y = static_cast<std::ptrdiff_t>(i / w);
      float s = 0.0f;
      for (std::ptrdiff_t dy = -1; dy <= 1; ++dy) {
        for (std::ptrdiff_t dx = -1; dx <= 1; ++dx) {
          const float d = detail(static_cast<std::size_t>(mirror(x + dx, sw)),
                                 static_cast<std::size_t>(mirror(y + dy, sh)));
          s += d * d / 9.0f;
        }
      }
      s = std::max(s, 1e-20f);
      float r = 1.0f;
      if (threshold > 0.0f) {
        const float q = threshold * threshold / s;
        r = 1.0f / (q * q + 1.0f);
      }
      const float factor = level_weight >= 1.0f ? r : 1.0f - (1.0f - r) * level_weight;
      const auto ux = static_cast<std::size_t>(x), uy = static_cast<std::size_t>(y);
      out(ux, uy) = detail(ux, uy) * factor + out(ux, uy);
    }
  });
}

}  // namespace trevanoke::engine::color_noise

namespace trevanoke::engine {

bool same_noise_reduction_plan(const std::optional<color_noise::NoiseReductionPlan>& a,
                               const std::optional<color_noise::NoiseReductionPlan>& b) {
  if (!a || !b) return !a && !b;
  if (a->ai_denoise_copy != b->ai_denoise_copy) return false;
  if (a->ai_denoise_amount != b->ai_denoise_amount) return false;
  if (a->chroma != b->chroma || a->luma != b->luma) return false;
  if (a->chroma && a->chroma_strengths != b->chroma_strengths) return false;
  if (a->luma && (a->luma_amount != b->luma_amount || a->luma_detail != b->luma_detail ||
                  a->luma_contrast != b->luma_contrast)) {
    return false;
  }
  return true;
}

}  // namespace trevanoke::engine
