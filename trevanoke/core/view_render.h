// The facade's one render entry: views (full size, a long edge, a viewport), the render
// workspace each call builds around the engine's preview renderer, the choice of the GPU for
// large outputs, and the conversion to 8-bit RGBA.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "trevanoke/base/cancel.h"
#include "trevanoke/base/default_init_allocator.h"
#include "trevanoke/core/engine_context.h"
#include "trevanoke/core/facade_error.h"
#include "trevanoke/core/opened_photo.h"
#include "trevanoke/engine/render/preview_renderer.h"
#include "trevanoke/model/recipe.h"
#include "trevanoke/model/recipe_assets.h"

namespace trevanoke::core {

struct ViewFull {
  friend bool operator==(const ViewFull&, const ViewFull&) = default;
};
struct ViewLongEdge {
  uint32_t long_edge = 0;
  friend bool operator==(const ViewLongEdge&, const ViewLongEdge&) = default;
};
struct ViewViewport {
  uint32_t x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const ViewViewport&, const ViewViewport&) = default;
};
using View = std::variant<ViewFull, ViewLongEdge, ViewViewport>;

// Float RGB, three floats a pixel, rows top to bottom; or 8-bit RGBA read back from a GPU frame.
// The float samples are left unwritten when sized, for the render's parallel copy to fill.
struct FloatRgbPixels {
  base::UninitVector<float> samples;
};
struct Rgba8Pixels {
  std::vector<uint8_t> bytes;
};
using FramePixels = std::variant<FloatRgbPixels, Rgba8Pixels>;

struct ViewFrame {
  FramePixels pixels;
  uint32_t width = 0;
  uint32_t height = 0;
  View view;
  bool gpu_used = false;
  // The recipe's spot removals and red-eye corrections the render left out, and why.
  std::vector<std::string> notes;
};

inline constexpr std::string_view kZeroLongEdge =
    "A view's long edge must be above 0 pixels; View::Full renders the full size";
// Above this many output pixels a render asks for the GPU.
inline constexpr uint64_t kGpuPixelThreshold = 1'000'000;

// What one render_view call renders with: a preview renderer (with the GPU of the context's
// device for a render that asks for it, else CPU-only) with its two empty stage caches, the render
// services and steps it reaches the engine through (the HDR master's among them), and the asset
// store their recipes read. Built
// for one call and dropped at its end; it holds references into itself, so it is never moved.
struct RenderWorkspace {
  // A CPU workspace.
  RenderWorkspace();
  // The workspace of a render that asks for the GPU (or not): a GPU one when the context has a
  // device, else, and whenever the context's GPU is turned off, a CPU one; its renders sample
  // through the context's lens set-up.
  RenderWorkspace(const EngineContext& context, bool gpu_asked);
  // A CPU workspace over a lens set-up (none: engine::default_lens_setup()).
  explicit RenderWorkspace(const engine::LensSetupServices* lens_setup);
  RenderWorkspace(const RenderWorkspace&) = delete;
  RenderWorkspace& operator=(const RenderWorkspace&) = delete;

  model::AssetStore assets;
  engine::RenderServices services;
  engine::PreviewSteps steps;
  engine::PreviewRenderer renderer;
  // The float samples of an earlier frame, handed back by a caller done with them
  // (keep_frame_samples): the next CPU frame is written into them instead of into memory the
  // kernel has to map and clear again.
  base::UninitVector<float> kept_samples;
};

// Hands a frame's float samples (if it has them) to the workspace for its next frame.
void keep_frame_samples(RenderWorkspace& workspace, FramePixels&& pixels);

// The output size of the view: the photo's full output with the recipe (orientation, default
// crop, the recipe's crop, straighten and transform), scaled to a long edge (rounded, at least
// 1 a side; never enlarged); a viewport is its own size whatever the photo. A long edge of 0
// fails with kZeroLongEdge, a geometry failure with its chain (both kind Invalid).
Result<std::pair<uint32_t, uint32_t>> view_output_size(const DecodedPhoto& photo,
                                                       const model::Recipe& recipe,
                                                       const View& view);
// The output size the view has on the photo's full-size decode, whatever size this decode is:
// the size at which a quick (reduced) decode's render stands in for the full one's.
Result<std::pair<uint32_t, uint32_t>> full_decode_output_size(const DecodedPhoto& photo,
                                                              const model::Recipe& recipe,
                                                              const View& view);
// The long side at which a reduced decode of the photo gives the view the pixels its full-size
// decode would (a crop of the reduced image shows at fewer pixels than the view asks for), at
// most `whole`, the image's own long side; 0 when this decode already gives them (or a size
// cannot be computed).
uint32_t reduced_decode_long_side_for(const DecodedPhoto& photo, const model::Recipe& recipe,
                                      const View& view, uint32_t whole);
// The long side of the whole image a decode of the opened photo is asked for (a raw's reduced
// development, a rendered file's reduced read) so that a picture of the recipe's frame (its
// default crop, crop, straighten and transform) at `long_edge` is made at that edge from the
// pixels the frame has there: the image's long side times the long edge over the frame's long
// side at full size, at most the image's own long side (a frame with fewer pixels than asked for
// is shown whole). `long_edge` itself when it is 0 or a size cannot be computed. Read from the
// photo's description alone, so it is known before its pixels are decoded.
uint32_t decode_long_side_for_frame(const OpenedPhoto& photo, const model::Recipe& recipe,
                                    uint32_t long_edge);
// The part of the opened photo's image (left, top, width, height in its pixels) that a decode
// for a picture of the recipe may develop alone (decode_photo's area): a raw's default crop,
// where the render reads nothing of the sensor beyond it: no lens correction, lens vignette or
// measured lateral colour applies, no perspective (Transform, any Upright mode, which an export
// resolves on the pixels it decodes) or manual distortion
// reaches past the crop, and the file has no secondary image. None: the image is developed
// whole. Whether the part leaves out enough of the sensor to be worth it is the decode's
// (decode::developed_area).
std::optional<raw::Rect> frame_area(const OpenedPhoto& photo, const model::Recipe& recipe);
// The part of a raw's image (left, top, width, height in its pixels at full size) that a picture
// of the recipe's crop reads at full size: where each pixel of its frame comes from, through the
// crop, straightening, Transform, manual distortion and the lens corrections, with a margin for
// what the stages read around a pixel, grown to hold every spot removal and red eye that paints
// into it with what it reads (its source). A decode develops that region alone (decode_region)
// and its render places it in the whole image, measured over the whole image developed reduced.
// None where the photo is developed whole: a rendered file, a DNG's secondary image, a part that
// is not at most half the image, or a recipe with what reads the whole development beyond its
// frame: Texture (the photo's or a mask's), infrared dust, a negative, measured lateral colour,
// Upright, auto-masking brush strokes, HDR.
std::optional<raw::Rect> crop_region(const OpenedPhoto& photo, const model::Recipe& recipe);
// Whether a render of this output size asks for the GPU (above 1,000,000 pixels).
bool wants_gpu(uint32_t width, uint32_t height);

// One render of the view in the workspace: the recipe is checked first, then the view; then
// the render driver's preview (no HDR): in a GPU workspace a display frame, whose frame presented
// on the device gives its read-back 8-bit RGBA pixels ("The GPU gave back no pixels" without
// them) and whose CPU pixels come back as they are; in a CPU workspace the preview without a
// display with the threshold view at the recipe's HDR peak. A driver failure keeps its chain
// ("Render superseded" gives kind Cancelled).
Result<ViewFrame> render_view_frame(RenderWorkspace& workspace, const DecodedPhoto& photo,
                                    const model::Recipe& recipe, const View& view,
                                    const base::CancelFlag* cancel = nullptr);

// The same over the render photo of the decode (render_photo_of) that the caller keeps: the
// workspace's caches know a photo by that render photo's identity, so a caller that renders the
// same decode again in a kept workspace passes the same render photo to have its sampling,
// measurement copy and measurements reused.
Result<ViewFrame> render_view_frame(RenderWorkspace& workspace, const DecodedPhoto& photo,
                                    const engine::RenderPhoto& render_photo,
                                    const model::Recipe& recipe, const View& view,
                                    const base::CancelFlag* cancel = nullptr);

// A render of the view in a workspace of its own, chosen by the view's output size.
Result<ViewFrame> render_view(const EngineContext& context, const DecodedPhoto& photo,
                              const model::Recipe& recipe, const View& view,
                              const base::CancelFlag* cancel = nullptr);

// Width × height × 4 bytes; float channels as truncate(clamp(v, 0, 1) × 255 + 0.5), NaN 0,
// alpha 255.
std::vector<uint8_t> to_rgba8(const FramePixels& pixels);
// Width × height × 3 bytes by the same rule, for callers that want RGB: one pass over the samples
// (the alpha of read-back RGBA dropped).
std::vector<uint8_t> to_rgb8(const FramePixels& pixels);
// The same written into `into`, sized to the frame first: a buffer that already has its size is
// written in place, with no memory cleared or mapped on one thread beforehand.
std::vector<uint8_t> to_rgb8(const FramePixels& pixels, std::vector<uint8_t> into);
// The first three bytes of each of `rgb.size() / 3` RGBA pixels into `rgb`, on the pool.
void rgba8_to_rgb8(std::span<const uint8_t> rgba, std::span<uint8_t> rgb);

}  // namespace trevanoke::core
