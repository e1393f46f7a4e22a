#include "trevanoke/core/view_render.h"

#include <algorithm>
#include <cmath>

#include "trevanoke/base/pool.h"
#include "trevanoke/model/recipe_validation.h"

namespace trevanoke::core {

std::pair<uint32_t, uint32_t> scaled_to_long_edge(uint32_t width, uint32_t height, uint32_t n) {
  const uint32_t long_side = std::max(width, height);
  if (n == 0 || n >= long_side) return {width, height};
  const double s = static_cast<double>(n) / long_side;
  auto side = [&](uint32_t v) {
    return std::max<uint32_t>(1, static_cast<uint32_t>(std::lround(v * s)));
  };
  return {side(width), side(height)};
}

Result<std::pair<uint32_t, uint32_t>> view_output_size(const ViewRenderer& renderer,
                                                       const DecodedPhoto& photo,
                                                       const model::Recipe& recipe,
                                                       const View& view) {
  if (const auto* v = std::get_if<ViewViewport>(&view)) return std::pair{v->width, v->height};
  if (const auto* v = std::get_if<ViewLongEdge>(&view); v && v->long_edge == 0) {
    return std::unexpected(facade_error(std::string(kZeroLongEdge)));
  }
  const auto [w, h] = renderer.full_output_size(photo, recipe);
  if (const auto* v = std::get_if<ViewLongEdge>(&view))
    return scaled_to_long_edge(w, h, v->long_edge);
  return std::pair{w, h};
}

bool wants_gpu(uint32_t width, uint32_t height) {
  return static_cast<uint64_t>(width) * height > kGpuPixelThreshold;
}

Result<ViewFrame> render_view(const EngineContext& context, const DecodedPhoto& photo,
                              const model::Recipe& recipe, const View& view,
                              const base::CancelFlag* cancel) {
  const ViewRenderer& renderer = context.renderer ? *context.renderer : *cpu_view_renderer();
  // Large outputs would go to the GPU; this build has no device, so every render takes the CPU
  // path (the device outcome is still made once, as the context records it).
  auto size = view_output_size(renderer, photo, recipe, view);
  if (size && wants_gpu(size->first, size->second) && !context.gpu_turned_off()) {
    (void)facade_gpu_device(context);
  }
  if (auto valid = model::validate_recipe(recipe); !valid) {
    return std::unexpected(facade_error(chain_of(valid.error())));
  }
  if (!size) return std::unexpected(std::move(size).error());

  RenderRequest request;
  request.cancel = cancel;
  if (const auto* v = std::get_if<ViewViewport>(&view)) {
    std::tie(request.full_width, request.full_height) = renderer.full_output_size(photo, recipe);
    request.x = v->x;
    request.y = v->y;
  } else {
    request.full_width = size->first;
    request.full_height = size->second;
  }
  request.width = size->first;
  request.height = size->second;
  auto image = renderer.render(photo, recipe, request);
  if (!image) return std::unexpected(facade_error_from_chain({link_of(image.error())}));

  ViewFrame frame;
  frame.width = static_cast<uint32_t>(image->width());
  frame.height = static_cast<uint32_t>(image->height());
  frame.view = view;
  FloatRgbPixels rgb;
  rgb.samples.resize(static_cast<std::size_t>(frame.width) * frame.height * 3);
  for (std::size_t y = 0; y < frame.height; ++y) {
    const float* r = image->row(0, y);
    const float* g = image->row(1, y);
    const float* b = image->row(2, y);
    float* out = rgb.samples.data() + y * frame.width * 3;
    for (std::size_t x = 0; x < frame.width; ++x) {
      out[3 * x] = r[x];
      out[3 * x + 1] = g[x];
      out[3 * x + 2] = b[x];
    }
  }
  frame.pixels = std::move(rgb);
  return frame;
}

namespace {

uint8_t to_byte(float v) {
  if (std::isnan(v)) return 0;
  const float c = std::min(1.0f, std::max(0.0f, v));
  return static_cast<uint8_t>(std::min(255.0f, std::max(0.0f, c * 255.0f + 0.5f)));
}

}  // namespace

std::vector<uint8_t> to_rgba8(const FramePixels& pixels) {
  if (const auto* rgba = std::get_if<Rgba8Pixels>(&pixels)) return rgba->bytes;
  const std::vector<float>& s = std::get<FloatRgbPixels>(pixels).samples;
  const std::size_t n = s.size() / 3;
  std::vector<uint8_t> out(n * 4, 255);
  constexpr std::size_t kChunk = 4096;
  const std::size_t chunks = (n + kChunk - 1) / kChunk;
  (void)base::parallel_for(chunks, [&](std::size_t c) {
    const std::size_t end = std::min(n, (c + 1) * kChunk);
    for (std::size_t i = c * kChunk; i < end; ++i) {
      out[4 * i] = to_byte(s[3 * i]);
      out[4 * i + 1] = to_byte(s[3 * i + 1]);
      out[4 * i + 2] = to_byte(s[3 * i + 2]);
    }
  });
  return out;
}

}  // namespace trevanoke::core
