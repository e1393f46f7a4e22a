// Noise reduction: the plan of a render (which of colour, luminance and AI Denoise take part and
// the five per-level chroma strengths), colour noise reduction of a two-channel chroma plane on
// a Laplacian pyramid with a measured noise level, and the two band operations of luminance
// noise reduction.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "trevanoke/base/cancel.h"
#include "trevanoke/base/error.h"
#include "trevanoke/base/image.h"
#include "trevanoke/decode/photo.h"
#include "trevanoke/model/recipe.h"

namespace trevanoke::engine::color_noise {

struct NoiseReductionPlan {
  bool chroma = false;
  std::array<float, 5> chroma_strengths{};
  bool luma = false;
  float luma_amount = 0.0f;
  float luma_detail = 0.0f;
  float luma_contrast = 0.0f;
  std::shared_ptr<const decode::DevelopedPhoto> ai_denoise_copy;
  float ai_denoise_amount = 0.0f;
};

// The plan of a render, or none when nothing is to be done. A NaN amount counts as off.
std::optional<NoiseReductionPlan> noise_reduction_plan(
    const model::Recipe& recipe,
    const std::shared_ptr<const decode::DevelopedPhoto>& ai_denoise_copy = nullptr);

// Two chroma channels of one size.
struct ChromaPlane {
  base::PlaneF a;
  base::PlaneF b;
};

// Which pixels of a level are usable for measuring noise: per cell the share of pixels with a
// non-positive channel and whether none of them is near its clip level (bit 0 of `unclipped`).
// Cells of the photo itself may leave `value` empty and carry their value (0 or 1) in bit 1 of
// `unclipped` instead.
struct GuideCells {
  std::size_t width = 0;
  std::size_t height = 0;
  base::PlaneF value;
  base::Plane<std::uint8_t> unclipped;
};
// The photo itself, at level 0: its linear pixels and per-channel clip levels.
struct PhotoGuide {
  base::ImageView3<const float> pixels;
  std::array<float, 3> clip{1.0f, 1.0f, 1.0f};
};
using NoiseGuide = std::variant<PhotoGuide, GuideCells>;

base::Result<GuideCells> guide_cells_from_photo(const PhotoGuide& photo);
// The next level's cells: each the mean value and the joint flag of the 5 × 5 cells about it.
base::Result<GuideCells> next_guide(const GuideCells& cells);
// Cells of the given size whose samples are yet to be written; `packed` leaves `value` empty.
base::Result<GuideCells> unwritten_guide_cells(std::size_t width, std::size_t height,
                                               bool packed = false);

struct BlockStat {
  float energy = 0.0f;   // mean squared detail of an 8 × 8 block
  float invalid = 0.0f;  // its mean share of unusable pixels
};
// The noise level from block statistics (the tenth percentile of the quiet blocks' energy), or
// none with fewer than 16 usable blocks. Blocks of non-finite energy are not counted.
std::optional<float> estimate_noise_sigma(std::vector<BlockStat> blocks);

// Takes each row of a result as it is made (on the pool, the rows in any order): its number and
// its two chroma channels. `row_sink(f)` makes one of a callable that outlives it.
struct ChromaRowSink {
  void (*take)(const void* context, std::size_t y, const float* a, const float* b) = nullptr;
  const void* context = nullptr;
  void operator()(std::size_t y, const float* a, const float* b) const { take(context, y, a, b); }
};
template <class F>
ChromaRowSink row_sink(const F& f) {
  return {[](const void* c, std::size_t y, const float* a, const float* b) {
            (*static_cast<const F*>(c))(y, a, b);
          },
          &f};
}

// Colour noise reduction of one level and, recursively, the coarser ones. The first call passes
// the photo guide, sigma 0, base sigma 0, level 0 and the level offset of the photo's size.
// Fails only with "Render superseded"; the guide must have the plane's size. With `finished`,
// every row of this level's result goes to it while the row is still at hand.
base::Result<ChromaPlane> color_noise_reduce(ChromaPlane plane,
                                             const std::array<float, 5>& strengths,
                                             NoiseGuide guide, float sigma, float base_sigma,
                                             unsigned level, float level_offset,
                                             const std::optional<base::CancelFlag>& cancel = {},
                                             const ChromaRowSink* finished = nullptr);

// The shrink threshold of a chroma level standing for full-size level `level` (clamped to
// 0..4): (base_sigma / 0.0075)^p · sigma · k, k and p the level's strength and exponent, taken
// geometrically and linearly between whole levels. `base_sigma` is level 0's noise.
float chroma_threshold(const std::array<float, 5>& strengths, float level, float sigma,
                       float base_sigma);

// Luminance band statistics: the energies of the 8 × 8 blocks whose guide stays below `limit`
// and that hold at least 8 pixels with a guide value above 1e-5, in block order.
std::vector<float> luminance_noise_band_worker(base::PlaneView<const float> guide,
                                               base::PlaneView<const float> detail, float limit,
                                               const std::optional<base::CancelFlag>& cancel = {});
// Shrinks a luminance detail band by its 3 × 3 energy against the threshold and adds it onto
// the expanded coarser level `out` (same size).
void luminance_noise_rows_worker(base::PlaneView<float> out, base::PlaneView<const float> detail,
                                 float threshold, float level_weight,
                                 const std::optional<base::CancelFlag>& cancel = {});

// One row of luminance_noise_rows_worker: row y of the band `detail` shrunk and added onto `out`.
void luminance_noise_row(base::PlaneView<const float> detail, std::size_t y, float threshold,
                         float level_weight, float* out);

// A level's detail: the plane less the expansion of its halving `reduced`, written over the
// plane, a band of rows at a time. "Render superseded" when cancelled (the plane partly changed).
base::Status detail_in_place(base::PlaneF& plane, base::PlaneView<const float> reduced,
                             const std::optional<base::CancelFlag>& cancel = {});

// A luminance level rebuilt: the expansion of the denoised coarser level to the detail's size
// with the shrunk detail band added (luminance_noise_rows_worker), made a band of rows at a
// time. "Render superseded" when cancelled.
base::Result<base::PlaneF> luminance_noise_level(
    base::PlaneView<const float> coarser, base::PlaneView<const float> detail, float threshold,
    float level_weight, const std::optional<base::CancelFlag>& cancel = {});

}  // namespace trevanoke::engine::color_noise

namespace trevanoke::engine {

// Two plans are equal when both are absent, or both present with the same AI Denoise copy (the
// same object, or both none), the same amount, the same chroma switch with (when on) equal
// chroma settings, and the same luminance switch with (when on) equal luminance settings.
// Floats compare by value, so a NaN equals nothing.
bool same_noise_reduction_plan(const std::optional<color_noise::NoiseReductionPlan>& a,
                               const std::optional<color_noise::NoiseReductionPlan>& b);

}  // namespace trevanoke::engine
