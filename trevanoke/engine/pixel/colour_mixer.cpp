/*
 * Turns slider values into a grid of colour changes and applies such a grid to a colour. Weighted
 * blocks of the int16 tables are summed into 36 × 6 × 6 cells of hue, saturation and value, each
 * holding a hue shift in turns and the log2 factors for saturation and value. A colour goes to
 * ProPhoto and HSV, takes an interpolated change from the grid and comes back to RGB. With HDR,
 * extra grids replace part of that change for brighter values. Finished tables become shared
 * read-only records, which the apply functions only read.
 */
#include "trevanoke/engine/pixel/colour_mixer.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "trevanoke/base/error.h"
#include "trevanoke/engine/pixel/colour_hsv.h"

namespace trevanoke::engine {
namespace {

#include "trevanoke/engine/pixel/colour_mixer_tables.inc"

constexpr std::size_t kBlock = 3 * kMixerCells;
// Blocks 0 to 47 serve eight colours with three sliders of two directions each, 48 and 49
// Saturation, 50 and 51 Vibrance; an even block is the negative direction.
constexpr std::size_t kBandBlocks = 52;
// Seven Saturation stops come first, then eight Vibrance stops from block 7.
constexpr std::size_t kStopBlocks = 15;
constexpr std::size_t kHdrVibranceBlocks = 8;
constexpr std::size_t kGrayBlocks = 33;
static_assert(std::size(kBandChanges) == kBandBlocks * kBlock);
static_assert(std::size(kSaturationVibranceChanges) == kStopBlocks * kBlock);
static_assert(std::size(kHdrVibranceChanges) == kHdrVibranceBlocks * kBlock);
static_assert(std::size(kGrayMixChanges) == kGrayBlocks * kMixerCells);

// A stored 8000 is a change of 1: a full turn of hue, or a doubling of saturation or value.
constexpr float kChangeScale = 0.000125f;
constexpr float kGrayScale = 0.00025f;

constexpr float HDR_MIX_VALUE = 0.2f;
constexpr float HDR_MIX_FADE = 0.5f;
constexpr float HDR_LUMINANCE_VALUE = 0.5f;
constexpr float HDR_LUMINANCE_FADE = 0.6f;
constexpr float HDR_LUMINANCE_DARKEN_FROM = 0.5f;
constexpr float HDR_LUMINANCE_DARKEN = 0.2f;
constexpr float HDR_LUMINANCE_LIFT_FROM = 0.35f;
constexpr float HDR_LUMINANCE_LIFT = 0.5f;
constexpr float HDR_LUMINANCE_LIFT_CURVE = 0.5f;

constexpr std::array<float, 7> kSaturationStops = {-0.75f, -0.5f, -0.25f, 0.25f, 0.5f, 0.75f, 1.0f};
constexpr std::array<float, 8> kVibranceStops = {-1.0f, -0.75f, -0.5f, -0.25f,
                                                 0.25f, 0.5f,   0.75f, 1.0f};

// A change set: its blocks of three planes of 1296 int16 values.
struct ChangeSet {
  const std::int16_t* data;
  std::size_t blocks;
  float change(std::uint64_t block, int plane, int cell) const {
    TREVANOKE_DASSERT(block < blocks);
    return static_cast<float>(data[block * kBlock + plane * kMixerCells + cell]) * kChangeScale;
  }
};
constexpr ChangeSet kBands{kBandChanges, kBandBlocks};
constexpr ChangeSet kStops{kSaturationVibranceChanges, kStopBlocks};
constexpr ChangeSet kHdrVibrance{kHdrVibranceChanges, kHdrVibranceBlocks};

MixerGrid zero_grid() {
  // Negative zero is the exact neutral start of a sum: adding -0.0 to it keeps the sign, which
  // +0.0 would lose.
  return MixerGrid{std::vector<float>(kBlock, -0.0f)};
}

// A finite slider value, or 0 (no change) for one that is not a number.
float slider(float x) {
  return std::isfinite(x) ? x : 0.0f;
}

float blend_factor_one(float c, float w) {
  // Blends the factor 2^c with 1, not the exponent: c = -1 at w = 0.5 gives a factor of 0.75, or
  // -0.415. The floor of 0.001 keeps the logarithm finite when a w above 1 would take the factor
  // to 0 or below.
  return std::log2(std::max((std::exp2(c) - 1.0f) * w + 1.0f, 0.001f));
}

// The stop rule shared by the Saturation, Vibrance and HDR Vibrance changes.
void add_stops(MixerGrid& grid, const ChangeSet& set, std::span<const float> stops, float value,
               std::uint64_t first_block, bool factor_blend, bool blend_all_linear) {
  if (value == 0.0f || !std::isfinite(value)) return;
  const float x = std::clamp(value, stops.front(), stops.back());
  const std::size_t n =
      static_cast<std::size_t>(std::lower_bound(stops.begin(), stops.end(), x) - stops.begin());
  float* g = grid.cells.data();
  const bool blend = factor_blend && !blend_all_linear;
  if (n == 0) {
    for (int i = 0; i < kMixerCells; ++i) {
      for (int p = 0; p < 3; ++p) g[3 * i + p] += set.change(first_block, p, i);
    }
    return;
  }
  const float lower = stops[n - 1];
  const float upper = stops[n];
  // Around 0 a single block is scaled towards no change. Saturation 0.1 lies between -0.25 and
  // 0.25, so n = 3 and block 3 gets weight 0.4; -0.1 takes block 2 with the same weight.
  if (lower < 0.0f && upper > 0.0f) {
    const std::uint64_t b = x < 0.0f ? first_block + n - 1 : first_block + n;
    const float w = x < 0.0f ? x / lower : x / upper;
    for (int i = 0; i < kMixerCells; ++i) {
      for (int p = 0; p < 3; ++p) {
        const float c = set.change(b, p, i);
        g[3 * i + p] += (p == 1 && blend) ? blend_factor_one(c, w) : w * c;
      }
    }
    return;
  }
  // Between two stops of one sign both blocks are mixed: Saturation 0.6 gives n = 5 and t = 0.4,
  // thus 0.4 of block 5 and 0.6 of block 4.
  const float t = (x - lower) / (upper - lower);
  const std::uint64_t bu = first_block + n;
  const std::uint64_t bl = first_block + n - 1;
  for (int i = 0; i < kMixerCells; ++i) {
    for (int p = 0; p < 3; ++p) {
      const float cu = set.change(bu, p, i);
      const float cl = set.change(bl, p, i);
      if (p == 1 && blend) {
        g[3 * i + p] += std::log2(std::max(std::exp2(cu) * t + std::exp2(cl) * (1.0f - t), 0.001f));
      } else {
        g[3 * i + p] += t * cu + (1.0f - t) * cl;
      }
    }
  }
}

std::vector<float> third_plane(const MixerGrid& grid) {
  std::vector<float> out(kMixerCells);
  for (int i = 0; i < kMixerCells; ++i) out[i] = grid.cells[3 * i + 2];
  return out;
}

struct AxisPair {
  int lo = 0, hi = 0;
  float t = 0.0f;
};

// NaN becomes 0 through clamp_index, so the cast to int is defined. At 5 both cells are the last
// one.
AxisPair level_axis(float f) {
  f = clamp_index(f, 0.0f, 5.0f);
  AxisPair a;
  a.lo = static_cast<int>(f);
  a.t = f - static_cast<float>(a.lo);
  a.hi = std::min(a.lo + 1, 5);
  return a;
}

// The hue and saturation weights of a lookup, shared by lookups at several values.
struct HueSat {
  AxisPair hue;
  AxisPair sat;
};

HueSat hue_sat_axes(float h, float s) {
  HueSat hs;
  // Hue cells are centred half a step in and wrap round: hue 0 gives fh = -0.5, so cells 35 and 0
  // share it equally. The second addition below is needed because % of a negative k is negative or
  // 0.
  float fh = wrap_turn(h, 1.0f) * 36.0f - 0.5f;
  if (!std::isfinite(fh)) fh = -0.5f;
  const float h_lo = std::floor(fh);
  hs.hue.t = fh - h_lo;
  const int k = static_cast<int>(h_lo);
  hs.hue.lo = (k % kMixerHues + kMixerHues) % kMixerHues;
  hs.hue.hi = ((k + 1) % kMixerHues + kMixerHues) % kMixerHues;
  hs.sat = level_axis(std::sqrt(clamp_index(s, 0.0f, 1.0f)) * 6.0f - 0.5f);
  return hs;
}

AxisPair value_axis(float v) {
  return level_axis(std::pow(clamp_index(v, 0.0f, 1.0f), 0.45f) * 6.0f - 0.5f);
}

// Mixes the eight surrounding cells with weights that add up to 1. A scalar grid has one number
// per cell, and its result goes into element 2 with the others left at 0.
Vec3 lookup_axes(std::span<const float> grid, const HueSat& hs, const AxisPair& va, bool scalar) {
  const int hues[2] = {hs.hue.lo, hs.hue.hi};
  const float wh[2] = {1.0f - hs.hue.t, hs.hue.t};
  const int sats[2] = {hs.sat.lo, hs.sat.hi};
  const float ws[2] = {1.0f - hs.sat.t, hs.sat.t};
  const int vals[2] = {va.lo, va.hi};
  const float wv[2] = {1.0f - va.t, va.t};
  Vec3 sum{0.0f, 0.0f, 0.0f};
  for (int a = 0; a < 2; ++a) {
    for (int b = 0; b < 2; ++b) {
      for (int c = 0; c < 2; ++c) {
        const float w = wh[a] * ws[b] * wv[c];
        const std::size_t cell = static_cast<std::size_t>((hues[a] * 6 + sats[b]) * 6 + vals[c]);
        if (scalar) {
          sum[2] += w * grid[cell];
        } else {
          for (int p = 0; p < 3; ++p) sum[p] += w * grid[3 * cell + p];
        }
      }
    }
  }
  return sum;
}

float dot_pro(const Vec3& c) {
  return prophoto_luminance(c);
}

}  // namespace

MixerGrid changes_from_weights(std::span<const ChangeWeight> weights) {
  MixerGrid grid = zero_grid();
  float* g = grid.cells.data();
  for (const ChangeWeight& cw : weights) {
    const bool negative = cw.block % 2 == 0;
    for (int i = 0; i < kMixerCells; ++i) {
      for (int p = 0; p < 3; ++p) {
        const float c = kBands.change(cw.block, p, i);
        g[3 * i + p] += (p == 1 && negative) ? blend_factor_one(c, cw.weight) : c * cw.weight;
      }
    }
  }
  return grid;
}

void add_stop_changes(MixerGrid& grid, std::span<const float> stops, float value,
                      std::uint64_t first_block, bool factor_blend) {
  add_stops(grid, kStops, stops, value, first_block, factor_blend, false);
}

void add_hdr_vibrance(MixerGrid& grid, float vibrance) {
  add_stops(grid, kHdrVibrance, kVibranceStops, vibrance, 0, false, true);
}

HdrExtras hdr_extras(std::span<const ChangeWeight> weights, bool high_vibrance, float vibrance) {
  std::vector<ChangeWeight> fading;
  std::vector<ChangeWeight> luminance;
  for (const ChangeWeight& w : weights) {
    if (w.block == 50 || w.block == 51) fading.push_back(w);
    // Blocks are numbered 6b + 2k + d, so halving and taking the remainder by 3 recovers k; block
    // 10 gives 5 and then 2, the third slider.
    if (w.block < 48 && (w.block / 2) % 3 == 2) luminance.push_back(w);
  }
  MixerGrid f = changes_from_weights(fading);
  if (high_vibrance) add_hdr_vibrance(f, vibrance);
  HdrExtras out;
  out.fading = third_plane(f);
  if (!luminance.empty()) out.luminance = changes_from_weights(luminance);
  return out;
}

std::vector<ChangeWeight> hsl_weights(const std::array<std::array<float, 3>, 8>& hsl) {
  std::vector<ChangeWeight> out;
  for (std::uint64_t b = 0; b < 8; ++b) {
    for (std::uint64_t k = 0; k < 3; ++k) {
      const float x = slider(hsl[b][k]);
      if (x == 0.0f) continue;
      const std::uint64_t d = x > 0.0f ? 1 : 0;
      float w = std::min(std::fabs(x), 1.0f);
      // The third slider follows a curve: 0.5 weighs 0.578 and -0.5 weighs 0.33.
      if (k == 2) w = std::pow(w, x > 0.0f ? 0.79f : 1.6f);
      out.push_back({6 * b + 2 * k + d, w});
    }
  }
  return out;
}

// Returns nothing when no change is left to apply. Without `rendered` or `hdr` only the eight
// colours' sliders count; `rendered` adds Saturation and Vibrance from the stop table, while `hdr`
// takes precedence and has its own rules.
std::optional<MixerTables> mixer_tables(const std::array<std::array<float, 3>, 8>& hsl,
                                        float saturation, float vibrance, bool rendered, bool hdr) {
  saturation = slider(saturation);
  vibrance = slider(vibrance);
  std::vector<ChangeWeight> weights = hsl_weights(hsl);
  if (!hdr && !rendered) {
    if (weights.empty()) return std::nullopt;
    MixerTables t;
    t.grid = changes_from_weights(weights);
    return t;
  }
  if (!hdr) {
    if (saturation == 0.0f && vibrance == 0.0f && weights.empty()) return std::nullopt;
    MixerTables t;
    t.grid = changes_from_weights(weights);
    if (saturation != 0.0f) {
      add_stop_changes(t.grid, kSaturationStops, std::max(saturation, -0.75f), 0, true);
    }
    if (vibrance != 0.0f) {
      add_stop_changes(t.grid, kVibranceStops, vibrance, 7, vibrance < 0.0f);
    }
    // The last quarter of a Saturation cut is a fade to grey and not a grid change: -0.9 uses the
    // -0.75 stop and a grey share of 0.6.
    t.saturation_gray = std::clamp((-0.75f - saturation) * 4.0f, 0.0f, 1.0f);
    // The grey is taken from the colour without the Saturation change. When nothing else changes
    // it, no grid is stored and apply_colour_mixer uses the input colour.
    if (t.saturation_gray > 0.0f && (!weights.empty() || vibrance != 0.0f)) {
      MixerGrid source = changes_from_weights(weights);
      if (vibrance != 0.0f) add_stop_changes(source, kVibranceStops, vibrance, 7, vibrance < 0.0f);
      t.gray_source = std::move(source);
    }
    return t;
  }
  // Beyond 0.5 Vibrance comes from its own stop table, so vib is set to 0 to keep it from counting
  // twice.
  const bool high = std::fabs(vibrance) > 0.5f;
  const float sat = std::max(saturation, -0.5f);
  const float vib = high ? 0.0f : vibrance;
  std::vector<ChangeWeight> all = weights;
  if (sat != 0.0f) {
    all.push_back({48u + (sat > 0.0f ? 1u : 0u), std::min(2.0f * std::fabs(sat), 2.0f)});
  }
  if (vib != 0.0f) {
    all.push_back({50u + (vib > 0.0f ? 1u : 0u), std::min(2.0f * std::fabs(vib), 2.0f)});
  }
  if (all.empty() && !high) return std::nullopt;
  MixerTables t;
  t.grid = changes_from_weights(all);
  if (high) add_hdr_vibrance(t.grid, vibrance);
  std::vector<ChangeWeight> gray;
  for (const ChangeWeight& w : all) {
    if (w.block != 48 && w.block != 49) gray.push_back(w);
  }
  t.saturation_gray = std::clamp((-0.5f - saturation) * 2.0f, 0.0f, 1.0f);
  if (t.saturation_gray > 0.0f && !(!high && gray.empty())) {
    MixerGrid source = changes_from_weights(gray);
    if (high) add_hdr_vibrance(source, vibrance);
    t.gray_source = std::move(source);
  }
  t.hdr = hdr_extras(all, high, vibrance);
  t.gray_source_hdr = hdr_extras(gray, high, vibrance);
  return t;
}

MixerGrid gray_mix_grid(const std::array<float, 8>& gray_mix) {
  std::vector<ChangeWeight> weights{{0, 1.0f}};
  for (std::uint64_t c = 0; c < 8; ++c) {
    const float x = std::clamp(slider(gray_mix[c]), -1.0f, 1.0f);
    if (x == 0.0f) continue;
    const std::uint64_t d = x >= 0.0f ? 1 : 0;
    // Each colour has blocks for -1, -0.5, 0.5 and 1, in that order from 4c + 1. For c = 0, a
    // slider of 0.75 puts 0.5 on block 3 and 0.5 on block 4; 0.25 puts 0.5 on block 3 alone, as 0
    // needs no block.
    const std::uint64_t near = 4 * c + 2 + d;
    const std::uint64_t far = x < 0.0f ? 4 * c + 1 : 4 * c + 4;
    const float a = std::fabs(x);
    if (a <= 0.5f) {
      weights.push_back({near, a / 0.5f});
    } else {
      const float f = (a - 0.5f) / (1.0f - 0.5f);
      weights.push_back({near, 1.0f - f});
      weights.push_back({far, f});
    }
  }
  MixerGrid grid = zero_grid();
  for (const ChangeWeight& w : weights) {
    TREVANOKE_DASSERT(w.block < kGrayBlocks);
    const std::int16_t* block = kGrayMixChanges + w.block * kMixerCells;
    for (int i = 0; i < kMixerCells; ++i) {
      grid.cells[3 * i + 2] += w.weight * (static_cast<float>(block[i]) * kGrayScale);
    }
  }
  return grid;
}

Vec3 lookup_with(std::span<const float> grid, float h, float s, float v, bool scalar) {
  TREVANOKE_DASSERT(grid.size() == (scalar ? kMixerCells : 3u * kMixerCells));
  return lookup_axes(grid, hue_sat_axes(h, s), value_axis(v), scalar);
}

Vec3 color_mixer_apply(const Vec3& rgb, std::span<const float> grid, const MixerLookup& lookup) {
  Vec3 q = mul(kRgbToPro, rgb);
  for (float& c : q) c = std::max(c, 0.0f);
  const float v = std::max({q[0], q[1], q[2], 0.0f});
  // hsv_of divides by v, so near black returns as it came; the negated test lets a NaN v take this
  // way too.
  if (!(v > 1e-6f)) return rgb;
  const Hsv hsv = hsv_of(q, v);
  const HueSat hs = hue_sat_axes(hsv.hue, hsv.saturation);
  Vec3 delta;
  float lum = 0.0f;
  if (!lookup.hdr) {
    delta = lookup_axes(grid, hs, value_axis(v), false);
  } else {
    // Above 0.2 the grid is still read at 0.2, so brighter values take the change found there; the
    // steps below correct the parts that must depend on the real v.
    const float low = std::min(v, HDR_MIX_VALUE);
    const AxisPair low_axis = value_axis(low);
    delta = lookup_axes(grid, hs, low_axis, false);
    if (!lookup.fading.empty()) {
      const float fade = std::clamp((1.0f - v) / (1.0f - HDR_MIX_FADE), 0.0f, 1.0f);
      // Swaps the Vibrance part read at 0.2 for the one at v, faded from full at v = 0.5 to none
      // at 1; v = 0.75 keeps half.
      delta[2] += fade * lookup_axes(lookup.fading, hs, value_axis(v), true)[2] -
                  lookup_axes(lookup.fading, hs, low_axis, true)[2];
      if (!lookup.luminance.empty()) {
        const Vec3 within = lookup_axes(lookup.luminance, hs, low_axis, false);
        const Vec3 own =
            lookup_axes(lookup.luminance, hs, value_axis(std::min(v, HDR_LUMINANCE_VALUE)), false);
        const float keep =
            1.0f - std::clamp((v - HDR_LUMINANCE_VALUE) / (1.0f - HDR_LUMINANCE_VALUE), 0.0f, 1.0f);
        delta[0] += keep * (own[0] - within[0]);
        delta[1] += keep * (own[1] - within[1]);
        // The value part leaves delta; its reading at min(v, 0.5) is held in lum and applied to
        // the finished colour with a weight for each channel.
        delta[2] -= within[2];
        lum = own[2];
      }
    }
  }
  const float h6 = wrap_turn(hsv.hue + delta[0], 1.0f) * 6.0f;
  const float s_new = std::clamp(hsv.saturation * std::exp2(delta[1]), 0.0f, 1.0f);
  const float v_new = v * std::exp2(delta[2]);
  Vec3 out = rgb_of_hsv(h6, s_new, v_new);
  if (lum != 0.0f) {
    Vec3 level = out;
    if (lookup.scene != nullptr) {
      for (int c = 0; c < 3; ++c) {
        // Carries the mix over to the scene colour as a ratio per channel; where q is near 0 the
        // mixed value stays, as the ratio would blow up.
        if (q[c] > 1e-9f) level[c] = std::max((*lookup.scene)[c], 0.0f) * out[c] / q[c];
      }
    }
    float l;
    if (lum < 0.0f) {
      const float top = std::max({level[0], level[1], level[2], 0.0f});
      const float t = std::clamp(
          (top - HDR_LUMINANCE_DARKEN_FROM) / (1.0f - HDR_LUMINANCE_DARKEN_FROM), 0.0f, 1.0f);
      l = lum * (1.0f + HDR_LUMINANCE_DARKEN * t);
    } else {
      const float scene_y = std::max(dot_pro(level), 1e-6f);
      const float ratio = dot_pro(out) / scene_y;
      // A lift of 1 needs both a level luminance of 0.6 or more and a mixed colour at least half a
      // stop brighter than that level. Without a scene the two are the same colour, so lift is 0
      // and l equals lum.
      const float lift =
          std::clamp(
              (scene_y - HDR_LUMINANCE_LIFT_FROM) / (HDR_LUMINANCE_FADE - HDR_LUMINANCE_LIFT_FROM),
              0.0f, 1.0f) *
          std::clamp(std::log2(std::max(ratio, 1e-6f)) / HDR_LUMINANCE_LIFT_CURVE, 0.0f, 1.0f);
      l = lum * (1.0f + HDR_LUMINANCE_LIFT * lift);
    }
    for (int c = 0; c < 3; ++c) {
      // Channels up to 0.6 get the full change and those at 1 or above none; 0.8 gets half the
      // exponent.
      const float w = std::clamp((1.0f - level[c]) / (1.0f - HDR_LUMINANCE_FADE), 0.0f, 1.0f);
      out[c] *= std::exp2(l * w);
    }
  }
  return mul(kProToRgb, out);
}

ColourMixer colour_mixer_record(MixerTables tables) {
  ColourMixer m;
  m.grid = std::make_shared<const MixerGrid>(std::move(tables.grid));
  if (tables.gray_source) {
    m.gray_source = std::make_shared<const MixerGrid>(std::move(*tables.gray_source));
  }
  m.saturation_gray = tables.saturation_gray;
  const auto share = [](std::vector<float>&& v) {
    return std::make_shared<const std::vector<float>>(std::move(v));
  };
  if (tables.hdr) {
    // Slots 0 and 1 hold the fading grids of the main and grey-source lookups, 2 and 3 their
    // luminance grids; a slot stays null where there is none.
    m.hdr_grids[0] = share(std::move(tables.hdr->fading));
    if (tables.hdr->luminance) m.hdr_grids[2] = share(std::move(tables.hdr->luminance->cells));
  }
  if (tables.gray_source_hdr) {
    m.hdr_grids[1] = share(std::move(tables.gray_source_hdr->fading));
    if (tables.gray_source_hdr->luminance) {
      m.hdr_grids[3] = share(std::move(tables.gray_source_hdr->luminance->cells));
    }
  }
  return m;
}

Vec3 apply_colour_mixer(const Vec3& rgb, const ColourMixer& mixer, const Vec3* scene) {
  const auto lookup = [&](int fading, int luminance) {
    MixerLookup l;
    if (scene == nullptr || !mixer.hdr_grids[fading]) return l;
    l.hdr = true;
    l.scene = scene;
    l.fading = *mixer.hdr_grids[fading];
    if (mixer.hdr_grids[luminance]) l.luminance = *mixer.hdr_grids[luminance];
    return l;
  };
  const Vec3 mixed = color_mixer_apply(rgb, mixer.grid->cells, lookup(0, 2));
  const float g = mixer.saturation_gray;
  if (g == 0.0f) return mixed;
  const Vec3 source =
      mixer.gray_source ? color_mixer_apply(rgb, mixer.gray_source->cells, lookup(1, 3)) : rgb;
  const float y = rec709_luminance(source);
  return {mixed[0] + g * (y - mixed[0]), mixed[1] + g * (y - mixed[1]),
          mixed[2] + g * (y - mixed[2])};
}

float gray_of(const Vec3& rgb, const MixerGrid& gray_grid, bool hdr) {
  MixerLookup l;
  l.hdr = hdr;
  return std::max(rec709_luminance(color_mixer_apply(rgb, gray_grid.cells, l)), 0.0f);
}

namespace {
bool whole_grid(const MixerGrid* grid) {
  return grid != nullptr && grid->cells.size() == 3 * static_cast<std::size_t>(kMixerCells);
}
}  // namespace

Vec3 apply_whole_colour_mixer(const ColourMixer& mixer, const Vec3& rgb, const Vec3* scene) {
  // lookup_axes does not check its indices against the grid, so a colour grid of the wrong size
  // leaves the colour unchanged.
  if (!whole_grid(mixer.grid.get())) return rgb;
  if (mixer.gray_source && !whole_grid(mixer.gray_source.get())) return rgb;
  return apply_colour_mixer(rgb, mixer, scene);
}

float whole_grid_gray(const MixerGrid& gray_grid, const Vec3& rgb) {
  if (!whole_grid(&gray_grid)) return std::max(rec709_luminance(rgb), 0.0f);
  return gray_of(rgb, gray_grid, false);
}

}  // namespace trevanoke::engine
