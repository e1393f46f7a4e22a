/*
 * Turns the recipe's noise sliders into a plan and removes noise level by level in a Laplacian
 * pyramid. For chroma, a level is split into a halved plane and its detail, the noise is measured
 * on quiet unclipped blocks of that detail, the halved plane is cleaned by recursion, and the
 * shrunken detail is put back on its expansion. A guide of values and clipping flags is halved
 * along with the planes. Luminance has no recursion here: its functions do single steps, which a
 * caller runs in order. Rows are worked in parallel bands, and a cancelled render ends in an error
 * or an incomplete result.
 */
#include "trevanoke/engine/local/colour_noise.h"

#include <algorithm>
#include <cmath>

#include "trevanoke/base/pool.h"
#include "trevanoke/engine/local/laplacian.h"
#include "trevanoke/engine/local/noise_lanes.h"

namespace trevanoke::engine::color_noise {
namespace {

using Row5 = std::array<float, 5>;

// The slider positions of the four columns of kAmount. The rows of this and the next tables are
// pyramid levels, finest first.
constexpr std::array<float, 4> kAmountKnots = {0.1f, 0.25f, 0.5f, 1.0f};
constexpr std::array<std::array<float, 4>, 5> kAmount = {{{7.29f, 7.08f, 6.83f, 6.8f},
                                                          {1.73f, 3.34f, 3.92f, 4.03f},
                                                          {1.86f, 4.29f, 5.98f, 5.98f},
                                                          {1.29f, 2.74f, 3.34f, 3.35f},
                                                          {1.29f, 2.74f, 3.34f, 3.35f}}};
// The columns stand at slider values 0, 0.25, 0.5, 0.75 and 1. The middle column is 1 throughout,
// here and in kSmoothness, so a slider at 0.5 leaves the amount as it is.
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
// For each level, the power with which the noise of the finest level raises or lowers the
// threshold; chroma_threshold reads it.
constexpr Row5 kExponent = {0.16f, 0.05f, 0.1f, 0.6f, 0.6f};

// A slider in 0..1 for a table lookup; NaN reads as 0.
float unit(float v) {
  return std::isnan(v) ? 0.0f : std::clamp(v, 0.0f, 1.0f);
}

// Linear between the two nearest columns: a slider of 0.6 gives d = 2.4, so column 2 and f = 0.4,
// and the first row of kDetail reads 1.0 - 0.42 × 0.4 = 0.832. At 1 the index stops at 3 with f =
// 1, which reads the last column and nothing past it.
Row5 quarter_table(const std::array<Row5, 5>& table, float slider) {
  const float d = unit(slider) * 4.0f;
  const auto i = std::min<std::size_t>(static_cast<std::size_t>(d), 3);
  const float f = d - static_cast<float>(i);
  Row5 out;
  for (std::size_t r = 0; r < 5; ++r) out[r] = table[r][i] + (table[r][i + 1] - table[r][i]) * f;
  return out;
}

// Reflects an index at the edges without repeating the edge cell: for n = 5, -1 gives 1 and 5
// gives 3. The last clamp serves very short lengths, where one reflection is not enough: n = 1 and
// k = 2 would give -2 and becomes 0.
std::ptrdiff_t mirror(std::ptrdiff_t k, std::ptrdiff_t n) {
  std::ptrdiff_t j = k < 0 ? -k : k;
  if (j >= n) j = 2 * n - 2 - j;
  return std::clamp<std::ptrdiff_t>(j, 0, n - 1);
}

std::unexpected<base::Error> superseded() {
  return base::fail(base::ErrorKind::kCancelled, "Render superseded");
}
// A render without a flag can never be cancelled.
bool is_set(const std::optional<base::CancelFlag>& cancel) {
  return cancel.has_value() && cancel->is_cancelled();
}

// Rows of expansion a task makes at once: a multiple of the 8-row blocks of the measurement.
constexpr std::size_t kBand = 32;

// The value of a cell: its own, or bit 1 of its flags.
float packed_value(std::uint8_t flags) {
  return (flags & 2) != 0 ? 1.0f : 0.0f;
}

// The statistics of the 8 × 8 blocks of block row `by` (those whose cells are all unclipped).
// Four blocks are summed side by side, each in its own row-by-row order.
void block_row_stats(const base::PlaneF& d0, const base::PlaneF& d1, const GuideCells& guide,
                     std::size_t by, std::vector<BlockStat>& out) {
  constexpr std::size_t kSide = 4;
  const std::size_t bw = d0.width() / 8;
  // An empty value plane is the sign that the values are packed into the flag bytes.
  const bool packed = guide.value.empty();
  for (std::size_t first = 0; first < bw; first += kSide) {
    // The last group may hold fewer than four blocks, and columns beyond the last whole block are
    // not measured: a width of 83 makes groups of 4, 4 and 2 and leaves 3 columns out.
    const std::size_t count = std::min(kSide, bw - first);
    std::array<bool, kSide> usable{};
    for (std::size_t k = 0; k < count; ++k) {
      bool open = true;
      for (std::size_t y = by * 8; y < by * 8 + 8; ++y) {
        const std::uint8_t* u = guide.unclipped.row(y) + (first + k) * 8;
        // A single cell with bit 0 clear rules out the whole block, as clipping would falsify its
        // energy.
        for (std::size_t x = 0; x < 8; ++x) open = open && (u[x] & 1) != 0;
      }
      usable[k] = open;
    }
    std::array<float, kSide> energy{}, invalid{};
    for (std::size_t y = by * 8; y < by * 8 + 8; ++y) {
      const float* a = d0.row(y) + first * 8;
      const float* b = d1.row(y) + first * 8;
      const std::uint8_t* u = guide.unclipped.row(y) + first * 8;
      const float* v = packed ? nullptr : guide.value.row(y) + first * 8;
      for (std::size_t x = 0; x < 8; ++x) {
        for (std::size_t k = 0; k < count; ++k) {
          const std::size_t i = k * 8 + x;
          energy[k] += a[i] * a[i] + b[i] * b[i];
          invalid[k] += packed ? packed_value(u[i]) : v[i];
        }
      }
    }
    for (std::size_t k = 0; k < count; ++k) {
      // Both sums become means over the 64 cells, the energy being that of the two chroma channels
      // together. Unusable blocks are left out, so a position in the list does not tell where a
      // block lies.
      if (usable[k]) out.push_back({energy[k] * (1.0f / 64.0f), invalid[k] * (1.0f / 64.0f)});
    }
  }
}

// The chroma levels' detail: each plane less the expansion of its halving, written over the
// plane, with the block statistics of the detail measured in the same pass (in block order).
std::vector<BlockStat> detail_and_block_stats(base::PlaneF& a, base::PlaneF& b,
                                              const base::PlaneF& ra, const base::PlaneF& rb,
                                              const GuideCells& guide) {
  const std::size_t w = a.width(), h = a.height();
  std::vector<std::vector<BlockStat>> rows(h / 8);
  (void)base::parallel_for(base::chunk_count(h, kBand), [&](std::size_t band) {
    // Each band has its own expanders and row buffer, so no state is shared between tasks.
    laplacian::ExpandedRows ea(ra.const_view(), w), eb(rb.const_view(), w);
    std::vector<float> expanded(w);
    const std::size_t end = std::min(h, (band + 1) * kBand);
    for (std::size_t y = band * kBand; y < end; ++y) {
      ea.row(y, expanded.data());
      subtract_row(a.row(y), expanded.data(), w);
      eb.row(y, expanded.data());
      subtract_row(b.row(y), expanded.data(), w);
    }
    // The blocks are measured once the band's rows hold detail. Because a band is 32 rows, no
    // block straddles two of them: for h = 70 the bands start at rows 0, 32 and 64, and the last
    // holds no whole block.
    for (std::size_t by = band * kBand / 8; by < std::min(rows.size(), end / 8); ++by) {
      block_row_stats(a, b, guide, by, rows[by]);
    }
  });
  std::vector<BlockStat> stats;
  // Joining by row keeps the list the same whichever band ends first.
  for (const auto& r : rows) stats.insert(stats.end(), r.begin(), r.end());
  return stats;
}

}  // namespace

// Gathers what is switched on and returns nothing when no step has work to do, so a caller can
// skip the stage. The denoised copy takes part only if it exists and its amount is above zero.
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
    // Below the first knot the amount runs straight from zero: a slider of 0.05 gives half the
    // first column, 3.645 for the finest level.
    if (l <= 0.1f) {
      for (std::size_t r = 0; r < 5; ++r) amount[r] = (l * kAmount[r][0]) / 0.1f;
    } else {
      // Picks the segment between two knots. A slider of 0.3 falls in the one from 0.25 to 0.5
      // with t = 0.2, so level 1 gets 3.34 + 0.58 × 0.2 = 3.456. At 1 it is the last segment with
      // t = 1.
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
  // The luminance settings are copied even when luma is off; same_noise_reduction_plan ignores
  // them then.
  plan.luma_amount = recipe.noise_luma;
  plan.luma_detail = recipe.effects.luma_detail;
  plan.luma_contrast = recipe.effects.luma_contrast;
  if (!plan.luma && !plan.chroma && plan.ai_denoise_copy == nullptr) return std::nullopt;
  return plan;
}

base::Result<GuideCells> unwritten_guide_cells(std::size_t width, std::size_t height, bool packed) {
  GuideCells cells;
  cells.width = width;
  cells.height = height;
  // Packed cells get no value plane, and readers tell the two forms apart by its being empty.
  if (!packed) {
    TREVANOKE_ASSIGN_OR_RETURN(cells.value, base::PlaneF::create(width, height));
  }
  TREVANOKE_ASSIGN_OR_RETURN(cells.unclipped, base::Plane<std::uint8_t>::create(width, height));
  return cells;
}

base::Result<GuideCells> guide_cells_from_photo(const PhotoGuide& photo) {
  const std::size_t w = photo.pixels.width(), h = photo.pixels.height();
  TREVANOKE_ASSIGN_OR_RETURN(GuideCells cells, unwritten_guide_cells(w, h));
  std::array<float, 3> clip;
  // Each channel's clip level is held to at least 0.001 before it goes to the row splitter.
  for (std::size_t c = 0; c < 3; ++c) clip[c] = std::max(photo.clip[c], 0.001f);
  (void)base::parallel_for(h, [&](std::size_t y) {
    // The chroma the split makes beside the guide is not needed here.
    std::vector<float> chroma(2 * w);
    split_chroma_row(photo.pixels.row(0, y), photo.pixels.row(1, y), photo.pixels.row(2, y), w,
                     clip, chroma.data(), chroma.data() + w, cells.value.row(y),
                     cells.unclipped.row(y));
  });
  return cells;
}

// Halves the guide: each new value is the mean of the 5 × 5 cells around source cell (2x, 2y), and
// the new cell counts as unclipped only if all 25 were. The result has a value plane of its own
// even when the input was packed.
base::Result<GuideCells> next_guide(const GuideCells& cells) {
  const std::size_t w = cells.width, h = cells.height;
  TREVANOKE_ASSIGN_OR_RETURN(GuideCells next, unwritten_guide_cells(laplacian::reduced_length(w),
                                                                    laplacian::reduced_length(h)));
  const std::size_t nw = next.width;
  const auto sw = static_cast<std::ptrdiff_t>(w);
  const auto sh = static_cast<std::ptrdiff_t>(h);
  (void)base::parallel_for(base::chunk_count(next.height, kBand), [&](std::size_t band) {
    // Per output row: the five source rows about it divided by 25 (each value's share of the
    // mean, as the sum takes it) and their joint flags.
    std::vector<float> shares(5 * w);
    std::vector<std::uint8_t> flags(w);
    std::array<const float*, 5> q;
    const std::size_t end = std::min(next.height, (band + 1) * kBand);
    // The source column for output column x at offset dx, reflected at the edges.
    const auto at = [&](std::size_t x, std::ptrdiff_t dx) {
      return static_cast<std::size_t>(mirror(2 * static_cast<std::ptrdiff_t>(x) + dx, sw));
    };
    for (std::size_t y = band * kBand; y < end; ++y) {
      // Starts as unclipped, so that each of the five rows can only clear a flag.
      std::fill(flags.begin(), flags.end(), std::uint8_t{1});
      for (std::ptrdiff_t dy = -2; dy <= 2; ++dy) {
        const auto sy =
            static_cast<std::size_t>(mirror(2 * static_cast<std::ptrdiff_t>(y) + dy, sh));
        float* share = shares.data() + static_cast<std::size_t>(dy + 2) * w;
        const std::uint8_t* u = cells.unclipped.row(sy);
        if (cells.value.empty()) {
          // Packed cells fill both the shares and the joint flags from the one byte row, as there
          // is no value plane to divide.
          packed_shares_row(u, w, share, flags.data());
        } else {
          divide_by_25(cells.value.row(sy), w, share);
          and_flags_row(flags.data(), u, w);
        }
        q[static_cast<std::size_t>(dy + 2)] = share;
      }
      float* value = next.value.row(y);
      std::uint8_t* unclipped = next.unclipped.row(y);
      // The cells whose 5 × 5 reach past an edge reflect; the others go on the vector unit.
      const auto edge = [&](std::size_t x) {
        // The rows were already divided by 25, so the plain sum is the mean.
        float sum = 0.0f;
        for (std::size_t dy = 0; dy < 5; ++dy) {
          for (std::ptrdiff_t dx = -2; dx <= 2; ++dx) sum += q[dy][at(x, dx)];
        }
        value[x] = sum;
      };
      std::size_t x = 0;
      // Column 0 needs reflection and goes first. guide_sum_span then starts at column 1 and
      // returns where it stopped, and the loop below finishes the columns from there.
      if (nw > 1) {
        edge(0);
        x = guide_sum_span(q.data(), w, 1, nw, value);
      }
      for (; x < nw; ++x) edge(x);
      for (std::size_t c = 0; c < nw; ++c) {
        std::uint8_t open = 1;
        // Where all five columns lie inside the row they are read directly: with w = 9 that holds
        // for c = 1 to 3, since c = 4 would reach column 10. The flags already join the five rows,
        // so five reads cover 25 cells.
        if (c >= 1 && 2 * c + 2 < w) {
          const std::uint8_t* f = flags.data() + 2 * c - 2;
          open = f[0] & f[1] & f[2] & f[3] & f[4];
        } else {
          for (std::ptrdiff_t dx = -2; dx <= 2; ++dx) open &= flags[at(c, dx)];
        }
        unclipped[c] = open & 1;
      }
    }
  });
  return next;
}

// Estimates the noise as the root of a low energy rank, since blocks with real picture detail have
// more energy than blocks with noise alone. Returns nothing when too few blocks are left to judge
// by.
std::optional<float> estimate_noise_sigma(std::vector<BlockStat> blocks) {
  // NaN has no place in an ordering, so such blocks must go before nth_element.
  std::erase_if(blocks, [](const BlockStat& b) { return !std::isfinite(b.energy); });
  std::vector<float> kept;
  for (const BlockStat& b : blocks) {
    if (b.invalid <= 0.0f) kept.push_back(b.energy);
  }
  // Fewer than 16 blocks without any invalid share are too few, so the choice is made anew from
  // those with a share up to 0.9.
  if (kept.size() < 16) {
    kept.clear();
    for (const BlockStat& b : blocks) {
      if (b.invalid <= 0.9f) kept.push_back(b.energy);
    }
  }
  if (kept.size() < 16) return std::nullopt;
  // The tenth percentile: 40 blocks give rank 4, the fifth smallest energy.
  const std::size_t rank = kept.size() / 10;
  std::nth_element(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(rank), kept.end());
  return std::sqrt(kept[rank]);
}

// Cleans one level and calls itself for the coarser ones. The sigma of this level limits the next,
// and the sigma of level 0 goes down unchanged as the base. The planes are taken over and reused
// as working memory.
base::Result<ChromaPlane> color_noise_reduce(ChromaPlane plane,
                                             const std::array<float, 5>& strengths,
                                             NoiseGuide guide, float sigma, float base_sigma,
                                             unsigned level, float level_offset,
                                             const std::optional<base::CancelFlag>& cancel,
                                             const ChromaRowSink* finished) {
  const std::size_t w = plane.a.width(), h = plane.a.height();
  const float e = static_cast<float>(level) + level_offset;
  // Fades the effect out at the coarse end: g is 1 up to an effective level of 4, 0.5 at 4.5 and 0
  // from 5 on, where the recursion ends.
  const float g = std::min(1.0f, std::max(0.0f, 5.0f - e));
  if (plane.b.width() != w || plane.b.height() != h) {
    return base::fail(base::ErrorKind::kInvalid, "The chroma channels differ in size");
  }
  if (h < 4 || w < 4 || !(g > 0.0f)) {
    // An untouched plane still has to reach the sink, or its rows would be missing there.
    if (finished != nullptr) {
      for (std::size_t y = 0; y < h; ++y) (*finished)(y, plane.a.row(y), plane.b.row(y));
    }
    return plane;
  }
  if (is_set(cancel)) return superseded();

  // Each level's detail is written over its input, and every plane is let go as soon as it is
  // read for the last time: a full-size photo's level 0 holds only its two detail planes
  // beside the reduced ones; the expansions are made a band of rows at a time.
  TREVANOKE_ASSIGN_OR_RETURN(base::PlaneF ra, laplacian::laplacian_halve(plane.a.const_view()));
  // Both halvings must come before detail_and_block_stats, which overwrites the planes with their
  // detail.
  TREVANOKE_ASSIGN_OR_RETURN(base::PlaneF rb, laplacian::laplacian_halve(plane.b.const_view()));
  std::optional<GuideCells> cells;
  if (std::holds_alternative<PhotoGuide>(guide)) {
    TREVANOKE_ASSIGN_OR_RETURN(cells, guide_cells_from_photo(std::get<PhotoGuide>(guide)));
  } else {
    cells = std::move(std::get<GuideCells>(guide));
  }
  guide = GuideCells{};
  const bool values_fit =
      cells->value.empty() || (cells->value.width() == w && cells->value.height() == h);
  if (cells->width != w || cells->height != h || !values_fit || cells->unclipped.width() != w ||
      cells->unclipped.height() != h) {
    return base::fail(base::ErrorKind::kInvalid, "The noise guide does not have the plane's size");
  }
  const std::optional<float> s =
      estimate_noise_sigma(detail_and_block_stats(plane.a, plane.b, ra, rb, *cells));
  base::PlaneF d0 = std::move(plane.a);
  base::PlaneF d1 = std::move(plane.b);
  float sigma_here;
  if (s.has_value()) {
    // A coarser level may not claim more noise than the finer one found: a measured 0.02 under a
    // passed 0.01 becomes 0.01. Level 0 and a NaN sigma rely on the measurement alone.
    sigma_here = (level == 0 || std::isnan(sigma)) ? *s : std::min(*s, sigma);
  } else {
    // Without a measurement the passed sigma is reduced to 0.6 of itself.
    sigma_here = sigma * 0.6f;
  }
  const float base_here = level == 0 ? sigma_here : base_sigma;

  ChromaPlane coarser{std::move(ra), std::move(rb)};
  TREVANOKE_ASSIGN_OR_RETURN(GuideCells coarser_guide, next_guide(*cells));
  // Frees this level's guide before the recursion allocates its own planes.
  cells.reset();
  TREVANOKE_ASSIGN_OR_RETURN(
      ChromaPlane done, color_noise_reduce(std::move(coarser), strengths, std::move(coarser_guide),
                                           sigma_here, base_here, level + 1, level_offset, cancel));
  if (is_set(cancel)) return superseded();

  // The strength follows the effective level e, offset included, and not the recursion depth.
  const float threshold = chroma_threshold(strengths, e, sigma_here, base_here);
  ChromaPlane out{std::move(d0), std::move(d1)};
  (void)base::parallel_for(base::chunk_count(h, kBand), [&](std::size_t band) {
    laplacian::ExpandedRows ba(done.a.const_view(), w), bb(done.b.const_view(), w);
    std::vector<float> pa(w), pb(w);
    for (std::size_t y = band * kBand; y < std::min(h, (band + 1) * kBand); ++y) {
      // Each row of the cleaned coarser level is expanded here and joined with this level's detail
      // in place, so no full-size expansion is stored.
      ba.row(y, pa.data());
      bb.row(y, pb.data());
      shrink_chroma_row(out.a.row(y), out.b.row(y), pa.data(), pb.data(), w, threshold, g);
      // The sink is called from within the parallel bands, so rows can arrive out of order and at
      // the same time.
      if (finished != nullptr) (*finished)(y, out.a.row(y), out.b.row(y));
    }
  });
  return out;
}

// The level is held to 0..4. Level 1.5 with strengths 2 and 8 gives k = 4 and an exponent of
// 0.075. At level 4 and above f is 0, so the entry past the end is not read. A base sigma of
// 0.0075 makes the first factor 1 and the threshold sigma × k.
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

// Lists the mean squared detail of each usable 8 × 8 block for the luminance noise estimate.
// Planes of different size give an empty list.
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
      // A cancelled run skips the remaining blocks and returns a shorter list without an error, so
      // the caller has to check the flag itself.
      if (is_set(cancel)) continue;
      bool rejected = false;
      int counted = 0;
      float sum = 0.0f;
      for (std::size_t y = by * 8; y < by * 8 + 8 && !rejected; ++y) {
        for (std::size_t x = bx * 8; x < bx * 8 + 8; ++x) {
          const float gv = guide(x, y);
          // One guide value at the limit rejects the block, and the flag also ends the loop over
          // the rows.
          if (gv >= limit) {
            rejected = true;
            break;
          }
          if (gv > 0.00001f) ++counted;
          sum += detail(x, y) * detail(x, y);
        }
      }
      // At least 8 of the 64 cells need a guide value above 0.00001, which leaves out almost black
      // blocks. The factor is 1/64.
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
  (void)base::parallel_for(out.height(), [&](std::size_t y) {
    // Rows skipped after a cancel keep what they held, and no error is returned.
    if (is_set(cancel)) return;
    luminance_noise_row(detail, y, threshold, level_weight, out.row(y));
  });
}

void luminance_noise_row(base::PlaneView<const float> detail, std::size_t y, float threshold,
                         float level_weight, float* out) {
  const auto h = static_cast<std::ptrdiff_t>(detail.height());
  const auto at = [&](std::ptrdiff_t k) {
    return detail.row(static_cast<std::size_t>(mirror(k, h)));
  };
  const auto sy = static_cast<std::ptrdiff_t>(y);
  // The filter sees the row above and below. At the top edge row 1 stands in for the missing one,
  // and at the bottom row h - 2. The detail plane must therefore stay unchanged while rows are
  // being written.
  shrink_luma_row(at(sy - 1), at(sy), at(sy + 1), detail.width(), threshold, level_weight, out);
}

// Replaces a plane by its detail, the plane less the expansion of its reduced copy. The copy has
// to be made beforehand, because the original values are gone afterwards. After a cancel some
// bands may be subtracted and others not, so the plane is no longer usable.
base::Status detail_in_place(base::PlaneF& plane, base::PlaneView<const float> reduced,
                             const std::optional<base::CancelFlag>& cancel) {
  const std::size_t w = plane.width(), h = plane.height();
  (void)base::parallel_for(base::chunk_count(h, kBand), [&](std::size_t band) {
    if (is_set(cancel)) return;
    laplacian::ExpandedRows expansion(reduced, w);
    std::vector<float> expanded(w);
    for (std::size_t y = band * kBand; y < std::min(h, (band + 1) * kBand); ++y) {
      expansion.row(y, expanded.data());
      subtract_row(plane.row(y), expanded.data(), w);
    }
  });
  if (is_set(cancel)) return superseded();
  return {};
}

base::Result<base::PlaneF> luminance_noise_level(base::PlaneView<const float> coarser,
                                                 base::PlaneView<const float> detail,
                                                 float threshold, float level_weight,
                                                 const std::optional<base::CancelFlag>& cancel) {
  const std::size_t w = detail.width(), h = detail.height();
  TREVANOKE_ASSIGN_OR_RETURN(base::PlaneF out, base::PlaneF::create(w, h));
  if (w == 0 || h == 0) return out;
  (void)base::parallel_for(base::chunk_count(h, kBand), [&](std::size_t band) {
    if (is_set(cancel)) return;
    laplacian::ExpandedRows expansion(coarser, w);
    for (std::size_t y = band * kBand; y < std::min(h, (band + 1) * kBand); ++y) {
      // The expansion goes into the output row first and luminance_noise_row then works on that
      // same row. In the other order the expansion would overwrite its result.
      expansion.row(y, out.row(y));
      luminance_noise_row(detail, y, threshold, level_weight, out.row(y));
    }
  });
  if (is_set(cancel)) return superseded();
  return out;
}

}  // namespace trevanoke::engine::color_noise

namespace trevanoke::engine {

// Compares just what affects the picture. Two plans with luma off are equal even if their
// luminance detail differs, and two missing plans are equal as well.
bool same_noise_reduction_plan(const std::optional<color_noise::NoiseReductionPlan>& a,
                               const std::optional<color_noise::NoiseReductionPlan>& b) {
  if (!a || !b) return !a && !b;
  // This compares the pointers, so another copy with the same pixels counts as a change.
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
