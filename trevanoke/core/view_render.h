// The facade's one render entry: views (full size, a long edge, a viewport), the narrow
// renderer interface behind it (the CPU develop of this build, which the render driver
// replaces), the choice of the GPU for large outputs, and the conversion to 8-bit RGBA.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <variant>
#include <vector>

#include "trevanoke/base/cancel.h"
#include "trevanoke/base/image.h"
#include "trevanoke/core/engine_context.h"
#include "trevanoke/core/facade_error.h"
#include "trevanoke/core/opened_photo.h"
#include "trevanoke/model/recipe.h"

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
struct FloatRgbPixels {
  std::vector<float> samples;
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
};

inline constexpr std::string_view kZeroLongEdge =
    "A view's long edge must be above 0 pixels; View::Full renders the full size";
// Above this many output pixels a render asks for the GPU.
inline constexpr uint64_t kGpuPixelThreshold = 1'000'000;

// What one render asks of the renderer: the view's full output size, and the region of it to
// render at the output size.
struct RenderRequest {
  uint32_t full_width = 0, full_height = 0;  // the whole photo at this view's scale
  uint32_t x = 0, y = 0, width = 0, height = 0;
  const base::CancelFlag* cancel = nullptr;
};

// The renderer behind render_view. Implementations are pure and may run on many threads.
class ViewRenderer {
 public:
  virtual ~ViewRenderer() = default;
  // The photo's displayed size at full resolution with the recipe (orientation and crop).
  virtual std::pair<uint32_t, uint32_t> full_output_size(const DecodedPhoto& photo,
                                                         const model::Recipe& recipe) const = 0;
  // Encoded RGB in 0..1 (sRGB), width × height of the request.
  virtual Result<base::Image3F> render(const DecodedPhoto& photo, const model::Recipe& recipe,
                                       const RenderRequest& request) const = 0;
};

// The renderer of this build: the per-pixel develop of trevanoke/engine on the CPU.
std::shared_ptr<const ViewRenderer> cpu_view_renderer();

// The output size for a long edge: the long side scaled to n, rounded, at least 1 a side; a
// long edge at or above the long side is the full size.
std::pair<uint32_t, uint32_t> scaled_to_long_edge(uint32_t width, uint32_t height, uint32_t n);

Result<std::pair<uint32_t, uint32_t>> view_output_size(const ViewRenderer& renderer,
                                                       const DecodedPhoto& photo,
                                                       const model::Recipe& recipe,
                                                       const View& view);
// Whether a render of this output size asks for the GPU (above 1,000,000 pixels).
bool wants_gpu(uint32_t width, uint32_t height);

Result<ViewFrame> render_view(const EngineContext& context, const DecodedPhoto& photo,
                              const model::Recipe& recipe, const View& view,
                              const base::CancelFlag* cancel = nullptr);

// Width × height × 4 bytes; float channels as truncate(clamp(v, 0, 1) × 255 + 0.5), NaN 0,
// alpha 255.
std::vector<uint8_t> to_rgba8(const FramePixels& pixels);

}  // namespace trevanoke::core
