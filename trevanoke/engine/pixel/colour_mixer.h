// The colour mixer: grids of hue, saturation and value changes summed from the measured change
// sets for the HSL, Saturation, Vibrance and black-and-white mix sliders, the grid lookup and
// the application of a grid to a colour (plain, or with the HDR refinements).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "trevanoke/engine/pixel/pixel_stages.h"

namespace trevanoke::engine {

// 36 hues × 6 saturations × 6 values; cell (h, s, v) at index (h × 6 + s) × 6 + v.
inline constexpr int kMixerHues = 36;
inline constexpr int kMixerCells = 1296;

// One term of a grid sum: a block of a change set and its weight.
struct ChangeWeight {
  std::uint64_t block = 0;
  float weight = 0.0f;
  friend bool operator==(const ChangeWeight&, const ChangeWeight&) = default;
};

// HDR refinements of a grid: Vibrance's value factors (one float a cell) and the band
// Luminance changes alone (three floats a cell; empty when no Luminance slider is set).
struct HdrExtras {
  std::vector<float> fading;
  std::optional<MixerGrid> luminance;
};

// The mixer tables of one render (see `colour_mixer_record` for the pixel stages' form).
struct MixerTables {
  MixerGrid grid;
  std::optional<MixerGrid> gray_source;
  std::optional<HdrExtras> hdr;
  std::optional<HdrExtras> gray_source_hdr;
  float saturation_gray = 0.0f;
};

// How a grid is read: plainly (SDR) or in the HDR form, with or without the pixel's
// scene-referred colour (linear ProPhoto) and with the grid's refinements when there are any.
struct MixerLookup {
  bool hdr = false;
  const Vec3* scene = nullptr;
  std::span<const float> fading;     // empty: no refinements
  std::span<const float> luminance;  // empty: no band Luminance grid
};

// Grid sums over the measured sets. Every block index must lie inside its set.
MixerGrid changes_from_weights(std::span<const ChangeWeight> weights);
void add_stop_changes(MixerGrid& grid, std::span<const float> stops, float value,
                      std::uint64_t first_block, bool factor_blend);
void add_hdr_vibrance(MixerGrid& grid, float vibrance);
HdrExtras hdr_extras(std::span<const ChangeWeight> weights, bool high_vibrance, float vibrance);

// The band weights of the 24 HSL sliders (red, orange, … magenta; hue, saturation, luminance).
std::vector<ChangeWeight> hsl_weights(const std::array<std::array<float, 3>, 8>& hsl);

// The mixer tables of a render, or none when there is nothing to mix.
std::optional<MixerTables> mixer_tables(const std::array<std::array<float, 3>, 8>& hsl,
                                        float saturation, float vibrance, bool rendered, bool hdr);

// The black-and-white gray grid of the eight gray-mix values.
MixerGrid gray_mix_grid(const std::array<float, 8>& gray_mix);

// The trilinear lookup of a grid (three floats a cell, or one with `scalar`, read as the third
// component) at hue h (turns), saturation s and value v.
Vec3 lookup_with(std::span<const float> grid, float h, float s, float v, bool scalar);

// A grid applied to a colour (linear sRGB primaries in and out).
Vec3 color_mixer_apply(const Vec3& rgb, std::span<const float> grid, const MixerLookup& lookup);

// The pixel stages' form of the tables (shared grids).
ColourMixer colour_mixer_record(MixerTables tables);

// The consumer rule: the main grid, then the fade of Saturation toward the Rec. 709 luminance
// of the gray-source colour. `scene` set selects the HDR lookups.
Vec3 apply_colour_mixer(const Vec3& rgb, const ColourMixer& mixer, const Vec3* scene);

// The gray of a colour under a black-and-white grid (at least 0); `hdr` reads the grid at the
// HDR mixing value.
float gray_of(const Vec3& rgb, const MixerGrid& gray_grid, bool hdr);

// The develop's mixer: apply_colour_mixer when the mixer's grid (and its gray source, when it has
// one) holds every cell, else the colour unchanged.
Vec3 apply_whole_colour_mixer(const ColourMixer& mixer, const Vec3& rgb, const Vec3* scene);
// The develop's black-and-white gray (at least 0) of a linear sRGB colour: gray_of when the grid
// holds every cell, else the colour's Rec. 709 luminance.
float whole_grid_gray(const MixerGrid& gray_grid, const Vec3& rgb);

}  // namespace trevanoke::engine
