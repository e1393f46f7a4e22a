// The quality render driver: a photo and its recipe turned into finished pixels at full size,
// at a long edge or for a viewport region of the output (profile check, lens data, retouch, the
// stage render on the GPU or the CPU, sharpening, the masks' local noise, post-crop vignette
// and grain, then the crop or resize), the renders from a reduced copy or a GPU pyramid level,
// and the recipe tests that decide whether the GPU develop can take a render.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "trevanoke/base/cancel.h"
#include "trevanoke/base/error.h"
#include "trevanoke/engine/pixel/rendered.h"
#include "trevanoke/engine/render/render_context.h"
#include "trevanoke/engine/retouch/retouch_layers.h"

namespace trevanoke::engine {

inline constexpr std::string_view kStageSpaceMismatch = "A preview renders in its stages' space";
inline constexpr std::string_view kInvalidViewportRegion = "Invalid viewport region";
inline constexpr std::string_view kHdrNotOnGpu = "The GPU doesn't render this HDR preview";

// The derived sizes of a render: the pixel scale, the sharpening radius in pixels and margin,
// the region asked and the region expanded by the margin (clipped to the output), and where
// the asked region lies inside the expanded one.
struct RenderPlan {
  float pixel_scale = 1.0f;
  float radius_pixels = 0.0f;
  uint32_t margin = 0;
  RenderRegion region;
  RenderRegion expanded;
  RenderRegion inner;  // left, top within `expanded`, the region's width and height
  bool full_size = true;
};

// The full-size rule: a region is asked, the long edge is 0 or at least the output's long side,
// or scaling the output to the long edge gives back its own size.
bool is_full_size(uint32_t out_width, uint32_t out_height, uint32_t long_edge, bool region_asked);

// What a quality render renders: the photo (already developed), the recipe as rendered with its
// geometry, an optional AI-denoised copy, a long edge (0: full size) or a viewport region of the
// output, the space of the result, the cancel flag and, for previews, the render context. The
// photo, recipe and geometry are borrowed for the call.
struct QualityRequest {
  const RenderPhoto& photo;
  const model::Recipe& recipe;
  const Geometry& geometry;
  std::shared_ptr<const decode::DevelopedPhoto> denoised;
  uint32_t long_edge = 0;
  std::optional<RenderRegion> region;
  OutputSpace space = OutputSpace::kSrgb;
  const base::CancelFlag* cancel = nullptr;
  RenderContext* context = nullptr;
  // For a render without a context: off when it renders once (an export) and so keeps nothing it
  // no longer reads, as a context's keep_results. A context's own setting holds over it.
  bool keep_results = true;
};

// A quality render of the request.
base::Result<RenderOutput> render_quality(const QualityRequest& request,
                                          const RenderServices& services);

// Where the recipe's spot and red-eye coordinates fall in the photo's development: the tone
// photo's crop and orientation over the development's buffer; none without a tone photo (the
// development's own description then serves).
std::optional<RetouchFrame> render_retouch_frame(const RenderPhoto& photo);
// The notes of the recipe's spot removals and red-eye corrections that the retouch layer leaves
// out of the photo's render ("A spot removal of zero size was skipped"), in recipe order.
std::vector<std::string> skipped_retouch_notes(const RenderPhoto& photo,
                                               const model::Recipe& recipe);

// The photo after the retouch layer (infrared dust, noise reduction, spots and red eye): the
// same photo when the layer changed nothing or the photo has no development to retouch. A photo
// whose layer hands back the same development as the last call gets that call's tone photo
// again, while it lives. With a retouch cache (used when no other render holds it) the spots
// are updated incrementally, and `stages` (when given) learns the tone photo of the last call
// and the rectangles changed since, for the preview pyramid. "Render superseded" when
// cancelled.
base::Result<RenderPhoto> retouched_photo(
    const RenderPhoto& photo, const model::Recipe& recipe,
    const std::shared_ptr<const decode::DevelopedPhoto>& denoised, const base::CancelFlag* cancel,
    const NoiseReductionStep& noise_reduction = {}, SharedRetouchCache* retouch_cache = nullptr,
    model::AssetStore* assets = nullptr, GpuStageState* stages = nullptr);

// The geometry of a render of the photo's current pixels with its default crop and orientation,
// scaled down to the long edge (0: full size).
Geometry render_geometry_for(const RenderPhoto& photo, const model::Recipe& recipe,
                             uint32_t long_edge);

// A measurement render: the SDR render recipe and the photo's own geometry, then render_quality
// in sRGB without a render context. "An SDR render gave an HDR master", "A render without a
// display gave a frame", "A pixel render gave a histogram" for a non-pixel answer.
base::Result<FloatRgbImage> render_pixels(const RenderPhoto& photo, const model::Recipe& recipe,
                                          uint32_t long_edge,
                                          const std::optional<RenderRegion>& region,
                                          const base::CancelFlag* cancel,
                                          const RenderServices& services);

// An export render: as render_pixels at the long edge in the asked space, with every Point
// Color swatch's Visualize Range switched off, keeping nothing for a later render; float
// samples.
base::Result<Rendered> render_pixels_with_masks(
    const RenderPhoto& photo, const model::Recipe& recipe,
    const std::shared_ptr<const decode::DevelopedPhoto>& denoised, uint32_t long_edge,
    OutputSpace space, const base::CancelFlag* cancel, const RenderServices& services);

// The GPU develop can render the recipe: no spot removal or red eye, the recipe with sharpening
// 0 validates, the HDR or SDR develop is possible, no Texture and no mask the GPU does not
// carry.
bool gpu_develop_possible(const model::Recipe& recipe, const RenderPhoto& photo, bool hdr,
                          const model::ProfileServices& profiles);
// False with auto-mask strokes, else gpu_develop_possible.
bool gpu_view_possible(const model::Recipe& recipe, const RenderPhoto& photo, bool hdr,
                       const model::ProfileServices& profiles);

// A preview view: form 0 a region of an output of its own size, form 1 a zoomed viewport (the
// full output, the view's own output size and the region of the full output it shows).
struct ReducedView {
  uint8_t form = 0;
  uint32_t out_width = 0, out_height = 0;    // W, H
  uint32_t view_width = 0, view_height = 0;  // w', h' (form 1)
  RenderRegion region;
};

// The plan of a render from a reduced source.
struct ReducedRenderPlan {
  std::shared_ptr<const Geometry> geometry;
  RenderRegion expanded;
  RenderRegion region;
  float spread = 0.0f;
  RenderRegion inner;
  uint32_t expanded_x = 0, expanded_y = 0;
  uint32_t out_width = 0, out_height = 0;
  float radius_pixels = 0.0f;
  float scale = 1.0f;
};

// "Invalid viewport region" for a region that is empty or leaves its output.
base::Result<ReducedRenderPlan> plan_reduced_render(const RenderPhoto& source,
                                                    const model::Recipe& recipe, float scale,
                                                    const ReducedView& view);

// A preview view rendered from a reduced copy of the photo: a RenderOutput, not handled (an
// empty optional: no measurement copy could be made), or an error.
base::Result<std::optional<RenderOutput>> render_from_reduced_copy(
    const RenderPhoto& copy, const RenderPhoto& photo, const model::Recipe& recipe,
    const ReducedView& view, const base::CancelFlag* cancel, RenderContext& context,
    const RenderServices& services);

// A preview view rendered from a GPU pyramid level: what the context's stage render answers
// (not handled without one).
base::Result<std::optional<RenderOutput>> render_pyramid_level_on_gpu(
    const RenderPhoto& photo, const RenderPhoto& level, const model::Recipe& recipe,
    const ReducedView& view, const base::CancelFlag* cancel, RenderContext& context,
    const RenderServices& services);

}  // namespace trevanoke::engine
