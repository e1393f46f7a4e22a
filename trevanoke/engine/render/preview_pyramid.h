// The preview pyramid a renderer keeps for the photo it shows: halved copies of one source photo
// (the retouched photo, or the GPU-denoised one), the rule that picks the level a view renders
// from, the CPU build with its in-place update after a retouch, the recording of a failed GPU
// build, and the blend of an AI Denoise copy into the photo by its amount.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "trevanoke/base/cancel.h"
#include "trevanoke/base/error.h"
#include "trevanoke/engine/render/render_context.h"
#include "trevanoke/engine/render/render_output.h"
#include "trevanoke/engine/tone/tone_records.h"

namespace trevanoke::engine {

// A level is usable only while its long side stays at or above this many pixels.
inline constexpr uint32_t kPyramidMinSide = 64;
// The deepest level ever chosen.
inline constexpr uint32_t kPyramidMaxLevels = 28;

// The long side of level k of a source whose long side is `long_side`: ceil(long_side ÷ 2^k),
// each halving giving n − floor(n ÷ 2).
uint32_t pyramid_level_side(uint32_t long_side, uint32_t level);

// The level a view whose needed long edge (in source pixels) is `needed` renders from: the
// number of consecutive usable levels from level 1 (long side at least 64 and at least
// `needed`), at most 28; 0 is the source itself. A NaN `needed` makes no level usable.
uint32_t preview_pyramid_level(uint32_t long_side, float needed);

enum class PyramidKind : uint8_t {
  kRetouched = 0,    // levels of the retouched photo, made on the CPU
  kGpuDenoised = 1,  // levels of the GPU-denoised photo, made on the GPU
};

// The pyramid cache. It holds the photo it was made for weakly and dies with it; a source made
// for a render (a retouched copy) is kept while that photo lives.
struct PreviewPyramid {
  PyramidKind kind = PyramidKind::kRetouched;
  std::weak_ptr<const void> photo;
  std::weak_ptr<const void> source;
  std::shared_ptr<const void> held_source;
  // Slot k (k = 1, 2, ...) at index k − 1: absent, or the source halved k times.
  std::vector<SharedPhoto> levels;
  uint32_t width = 0, height = 0;

  bool made_from(const void* source_identity) const;
  // The photo or the source is gone.
  bool dead() const { return photo.expired() || source.expired(); }
};

// A rectangle a retouch changed, in source pixels: x0, y0, x1, y1, end exclusive.
using RetouchRect = std::array<int32_t, 4>;
// The retouched photo the rectangles were changed from (weakly), as the retouch stage leaves it
// in the GPU stage state.
struct RetouchDelta {
  std::weak_ptr<const void> previous;
  std::vector<RetouchRect> rects;
};

// The photo halved once (2 × 2 means after the below-black clip, the odd edge read twice),
// with its description.
base::Result<SharedPhoto> halve_camera_image(const TonePhoto& photo);

// Level e of the cache's source, made from the deepest filled slot below it (or the source
// itself when none is filled), each missing level stored in its slot. The list grows to e slots.
base::Result<SharedPhoto> pyramid_level(PreviewPyramid& pyramid, const SharedPhoto& source,
                                        uint32_t level, const base::CancelFlag* cancel);

// The filled levels brought up to date after a retouch of `source` changed `rects`: each
// rectangle halved per level (starts rounded down, ends rounded up) and clipped; each pixel in
// it recomputed from the level above (the source for level 1). A pixel whose repair is not
// finite falls back to its channels clamped at 0. Updated levels are new shared photos.
base::Status update_pyramid_levels(PreviewPyramid& pyramid, const SharedPhoto& source,
                                   const std::vector<RetouchRect>& rects);

// Steps of the CPU pyramid after the retouch: the cache kept for the retouched photo, updated in
// place when the delta says it was retouched from the cached source, or replaced; then the level
// for the needed long edge (the retouched photo itself when no level is usable).
base::Result<SharedPhoto> cpu_pyramid_level(std::optional<PreviewPyramid>& cache,
                                            const SharedPhoto& photo, const SharedPhoto& retouched,
                                            const RetouchDelta* delta, float needed,
                                            const base::CancelFlag* cancel);

// The retouched photo and the two values the retouch step gives with it, passed on untouched.
struct RetouchedPhoto {
  std::shared_ptr<const RenderPhoto> photo;
  bool dust_removed = true;
  bool retouch_applied = true;
};

// The level a reduced view renders from (the retouched photo itself when no level is usable),
// with the retouched photo.
struct CpuPyramidLevel {
  std::shared_ptr<const RenderPhoto> level;
  RetouchedPhoto retouched;
};

class PreviewRenderer;
struct PreviewSteps;
struct PreviewGpu;
struct ReducedView;

// The CPU pyramid of a preview: the clean-up stage, the profile check, the retouch, then the
// level for the needed long edge from the renderer's pyramid (kept, updated after a retouch or
// replaced).
base::Result<CpuPyramidLevel> build_cpu_preview_pyramid(
    PreviewRenderer& renderer, const RenderPhoto& photo, const model::Recipe& recipe, float needed,
    bool gpu_auto_mask, const base::CancelFlag* cancel, const PreviewSteps& steps);

struct GpuDenoised;

// A new GPU-denoised photo kept in the GPU stage state: its pixels read back once stand for it
// on the host (the tone stage's reduced copies are made from them), its device handle is the
// present resources, and its device copy is made the resident photo under the host copy when it
// fits. False when the device no longer holds it or the readback fails (a failure that is not a
// cancellation closes the GPU denoise and pyramid paths, as record_gpu_error_message says);
// "Render superseded" when cancelled.
base::Result<bool> keep_gpu_denoised_photo(PreviewRenderer& renderer, const RenderPhoto& photo,
                                           const model::Recipe& recipe, const GpuDenoised& denoised,
                                           const base::CancelFlag* cancel);

// The GPU pyramid of the GPU-denoised photo, for a recipe without spot removal or red-eye whose
// plan reduces noise, on the workspace's GPU context: the photo denoised on the device (made or
// kept; its pixels read back once stand for it in the GPU stage state), the level for the needed
// long edge halved there (halve_rgb) and read back, kept in the renderer's pyramid, its device
// copy made resident; then the view rendered from that level as from a CPU level. None when it
// declines (no GPU context, no GPU denoise for this render, a failure the GPU kept): the caller
// then builds the CPU pyramid, whose noise reduction gives the same pixels.
base::Result<std::optional<RenderOutput>> build_preview_pyramid(
    PreviewRenderer& renderer, const RenderPhoto& photo, const model::Recipe& recipe, float needed,
    const ReducedView& view, const base::CancelFlag* cancel, RenderContext& context,
    const PreviewSteps& steps);

// What a GPU pyramid attempt came to: the level, or the failure's text and whether it was an
// out-of-memory of the pyramid allocation.
struct GpuPyramidFailure {
  std::string message;
  bool out_of_memory = false;
};

// After a GPU pyramid attempt: a success passes; a failure (unless cancelled) that is not an
// out-of-memory keeps its text as the uncaptured-error text, which closes the GPU denoise and
// pyramid paths, and evicts the resident denoised photo. The failure itself is dropped.
std::optional<SharedPhoto> record_gpu_error_message(
    PreviewGpu& gpu, const base::CancelFlag* cancel,
    std::expected<SharedPhoto, GpuPyramidFailure> outcome);

}  // namespace trevanoke::engine
