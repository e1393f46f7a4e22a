#include "trevanoke/core/view_render.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <span>

#include "trevanoke/base/pool.h"
#include "trevanoke/core/recipe_ops.h"
#include "trevanoke/core/render_photo.h"
#include "trevanoke/engine/geometry/render_geometry.h"
#include "trevanoke/engine/geometry/sampler_setup.h"
#include "trevanoke/engine/gpu/present.h"
#include "trevanoke/engine/render/engine_render_services.h"
#include "trevanoke/engine/render/preview_steps.h"
#include "trevanoke/engine/render/quality_render.h"
#include "trevanoke/engine/render/vulkan_preview_device.h"
#include "trevanoke/engine/retouch/retouch_cache.h"
#include "trevanoke/engine/retouch/retouch_layers.h"
#include "trevanoke/model/lens_choice.h"
#include "trevanoke/model/recipe_validation.h"

namespace trevanoke::core {
namespace {

// The display a GPU workspace presents to: frames are read back for the app's encoder, never
// shown, so any address stands for it.
constexpr std::array<std::byte, 1> kReadBackDisplay{};

}  // namespace

RenderWorkspace::RenderWorkspace() : RenderWorkspace(nullptr) {}

RenderWorkspace::RenderWorkspace(const engine::LensSetupServices* lens_setup)
    : services(engine::engine_render_services(facade_profile_services(), assets, lens_setup)),
      // The HDR steps (an HDR file's light, the CPU HDR master an HDR threshold view falls back
      // on) render through the same services.
      steps(engine::engine_preview_steps(services, &services)) {}

RenderWorkspace::RenderWorkspace(const EngineContext& context, bool gpu_asked)
    : RenderWorkspace(context.lens_setup.get()) {
  // A GPU workspace builds its GPU context on the engine context's device (made on the first
  // GPU use); without a device, or when the set-up fails, the workspace renders on the CPU.
  if (!gpu_asked || context.gpu_turned_off()) return;
  const GpuDeviceOutcome& gpu = facade_gpu_device(context);
  if (!gpu.has_device) return;
  renderer = engine::PreviewRenderer(engine::make_vulkan_preview_device(gpu.device));
  // The facade hands back the shown pixels alone: the judged histogram of a display frame is
  // never read, so neither the device nor a CPU fallback renders it.
  renderer.skip_judging = true;
}

namespace {

// The view's size on the decode's pixels, or on the photo's full size when `full` is set.
Result<std::pair<uint32_t, uint32_t>> output_size_of(const DecodedPhoto& photo,
                                                     const model::Recipe& recipe, const View& view,
                                                     bool full) {
  if (const auto* v = std::get_if<ViewViewport>(&view)) return std::pair{v->width, v->height};
  uint32_t long_edge = 0;
  if (const auto* v = std::get_if<ViewLongEdge>(&view)) {
    if (v->long_edge == 0) return std::unexpected(facade_error(std::string(kZeroLongEdge)));
    long_edge = v->long_edge;
  }
  if (!photo.photo) {
    return std::unexpected(
        error_of_kind(ErrorKind::of(ErrorKind::kOther), std::string(kNoPhotoPixels)));
  }
  // A region developed alone at full size is the whole image's part: its view is the whole's.
  if (photo.whole && photo.part && photo.whole->photo) {
    const decode::PhotoDescription& d = photo.whole->photo->description;
    const model::PhotoDetails facts = render_facts_of(d, {d.image_size.width, d.image_size.height});
    auto size = engine::output_size_for_view(facts, recipe, long_edge, facade_profile_services());
    if (!size) return std::unexpected(facade_error(chain_of(size.error())));
    return std::pair{(*size)[0], (*size)[1]};
  }
  model::PhotoDetails facts = render_facts_of(*photo.photo);
  const auto& whole = photo.photo->description.image_size;
  if (full && whole.width > 0 && whole.height > 0 &&
      std::max(whole.width, whole.height) > std::max(facts.image_size[0], facts.image_size[1])) {
    facts = render_facts_of(photo.photo->description, {whole.width, whole.height});
  }
  auto size = engine::output_size_for_view(facts, recipe, long_edge, facade_profile_services());
  if (!size) return std::unexpected(facade_error(chain_of(size.error())));
  return std::pair{(*size)[0], (*size)[1]};
}

}  // namespace

Result<std::pair<uint32_t, uint32_t>> view_output_size(const DecodedPhoto& photo,
                                                       const model::Recipe& recipe,
                                                       const View& view) {
  return output_size_of(photo, recipe, view, false);
}

Result<std::pair<uint32_t, uint32_t>> full_decode_output_size(const DecodedPhoto& photo,
                                                              const model::Recipe& recipe,
                                                              const View& view) {
  return output_size_of(photo, recipe, view, true);
}

uint32_t reduced_decode_long_side_for(const DecodedPhoto& photo, const model::Recipe& recipe,
                                      const View& view, uint32_t whole) {
  const auto full = full_decode_output_size(photo, recipe, view);
  const auto own = view_output_size(photo, recipe, view);
  if (!full || !own || !photo.photo) return 0;
  const auto longest = [](const std::pair<uint32_t, uint32_t>& size) {
    return std::max<uint32_t>(1, std::max(size.first, size.second));
  };
  if (longest(*own) >= longest(*full)) return 0;
  const double ratio = static_cast<double>(longest(*full)) / longest(*own);
  const uint32_t decoded =
      static_cast<uint32_t>(std::max(photo.photo->image.width, photo.photo->image.height));
  return static_cast<uint32_t>(std::min<double>(whole, std::ceil(decoded * ratio)));
}

uint32_t decode_long_side_for_frame(const OpenedPhoto& photo, const model::Recipe& recipe,
                                    uint32_t long_edge) {
  const decode::Size2 whole = photo.info.image_size;
  const uint32_t longest = std::max(whole.width, whole.height);
  if (long_edge == 0 || whole.width == 0 || whole.height == 0) return long_edge;
  const model::PhotoDetails facts = render_facts_of(photo.info, {whole.width, whole.height});
  const auto frame = engine::output_size_for_view(facts, recipe, 0, facade_profile_services());
  if (!frame) return long_edge;
  const uint32_t shown = std::max<uint32_t>(1, std::max((*frame)[0], (*frame)[1]));
  if (shown <= long_edge) return longest;
  const double needed =
      std::ceil(static_cast<double>(long_edge) * static_cast<double>(longest) / shown);
  return static_cast<uint32_t>(std::clamp<double>(needed, std::min(long_edge, longest), longest));
}

namespace {

// The render's facts of the opened photo at its full size, with the lens profiles matched at its
// opening, and the lens set-up of its context: what its lens model is built from.
model::PhotoDetails lens_facts_of(const OpenedPhoto& photo) {
  model::PhotoDetails facts =
      render_facts_of(photo.info, {photo.info.image_size.width, photo.info.image_size.height});
  if (photo.lens_profile_candidates) facts.lens_profile_candidates = *photo.lens_profile_candidates;
  return facts;
}
const engine::LensSetupServices& lens_setup_of(const OpenedPhoto& photo) {
  return photo.context && photo.context->lens_setup ? *photo.context->lens_setup
                                                    : engine::default_lens_setup();
}

}  // namespace

std::optional<raw::Rect> frame_area(const OpenedPhoto& photo, const model::Recipe& recipe) {
  const decode::PhotoDescription& d = photo.info;
  const uint32_t w = d.image_size.width, h = d.image_size.height;
  const decode::DefaultCrop& c = d.default_crop;
  if (d.rendered || d.dng_secondary_image || w == 0 || h == 0 || c.width == 0 || c.height == 0 ||
      c.width > w || c.height > h) {
    return std::nullopt;
  }
  if (recipe.lens_ca || recipe.effects.lens_vignette != 0.0f ||
      recipe.lens_manual_distortion != 0.0f || !engine::transform_is_neutral(recipe.transform) ||
      recipe.upright.mode != model::UprightMode::kOff) {
    return std::nullopt;
  }
  const model::PhotoDetails facts = lens_facts_of(photo);
  const engine::LensSetupServices& lens = lens_setup_of(photo);
  if (model::choose_lens_correction_source(recipe, facts, lens.lensfun()).get() != nullptr) {
    return std::nullopt;
  }
  // A side the file does not place (or places outside the image) is centred, as the render
  // places it.
  const auto place = [](uint32_t origin, uint32_t size, uint32_t whole) {
    return uint64_t{origin} + size <= whole ? origin : (whole - size) / 2;
  };
  return raw::Rect{place(c.left, c.width, w), place(c.top, c.height, h), c.width, c.height};
}

std::optional<raw::Rect> crop_region(const OpenedPhoto& photo, const model::Recipe& recipe) {
  const decode::PhotoDescription& d = photo.info;
  const uint32_t w = d.image_size.width, h = d.image_size.height;
  if (d.rendered || d.dng_secondary_image || w == 0 || h == 0) return std::nullopt;
  const bool masked_texture =
      std::any_of(recipe.masks.begin(), recipe.masks.end(),
                  [](const model::MaskGroup& g) { return g.adjust.texture != 0.0f; });
  if (recipe.effects.texture != 0.0f || masked_texture || recipe.infrared_dust.enabled ||
      recipe.negative || recipe.lens_ca || recipe.upright.mode != model::UprightMode::kOff ||
      recipe.hdr.enabled || engine::has_auto_mask_strokes(recipe.masks)) {
    return std::nullopt;
  }
  const model::PhotoDetails facts = lens_facts_of(photo);
  const engine::LensSetupServices& lens_setup = lens_setup_of(photo);
  const engine::DefaultCropFrame frame = engine::default_crop_frame(
      {facts.full_size[0], facts.full_size[1]}, {facts.crop_size[0], facts.crop_size[1]},
      {facts.crop_origin[0], facts.crop_origin[1]}, facts.orientation, {w, h});
  const engine::Geometry geometry = engine::build_geometry(frame, {w, h}, recipe, 0);
  engine::LensPhoto lens_photo;
  lens_photo.facts = &facts;
  lens_photo.size = {w, h};
  const std::optional<engine::LensModel> lens =
      engine::build_lens_model(lens_photo, recipe, lens_setup);
  const engine::GeometryView view(geometry);
  engine::SamplingPhoto described;
  described.whole_width = w;
  described.whole_height = h;
  // The frame's edge traced through the geometry: what it encloses is the frame's footprint.
  double x0 = w, y0 = h, x1 = 0, y1 = 0;
  bool any = false;
  constexpr int kSteps = 256;
  for (int side = 0; side < 4; ++side) {
    for (int i = 0; i <= kSteps; ++i) {
      const float t = static_cast<float>(i) / kSteps;
      const float u = side == 0 ? t : side == 1 ? 1.0f : side == 2 ? 1.0f - t : 0.0f;
      const float v = side == 0 ? 0.0f : side == 1 ? t : side == 2 ? 1.0f : 1.0f - t;
      const auto at =
          engine::sample_output_position(described, lens ? &*lens : nullptr, view, u, v);
      if (!at) continue;
      any = true;
      for (const std::array<float, 2>& p : {at->source, at->corrected}) {
        x0 = std::min<double>(x0, p[0]), y0 = std::min<double>(y0, p[1]);
        x1 = std::max<double>(x1, p[0]), y1 = std::max<double>(y1, p[1]);
      }
    }
  }
  if (!any || !(x0 <= x1) || !(y0 <= y1)) return std::nullopt;
  // The margin: the bilinear neighbour, the X-Trans stripe guard, the sharpening and the noise
  // reduction's pyramid around a pixel, and a lens's red and blue beside its green.
  const double margin = 96.0 + 0.002 * std::max(w, h);
  const auto held = [](double v, uint32_t size) {
    return static_cast<uint32_t>(std::clamp(v, 0.0, static_cast<double>(size)));
  };
  uint32_t left = held(std::floor(x0 - margin), w), top = held(std::floor(y0 - margin), h);
  uint32_t right = held(std::ceil(x1 + margin) + 1, w);
  uint32_t bottom = held(std::ceil(y1 + margin) + 1, h);
  if (right <= left || bottom <= top) return std::nullopt;

  // Spot removals and red eyes paint the development before anything reads it: the region holds
  // every one whose painting reaches into it, with all it reads (its source, the heal's edge,
  // a generated spot's patch area and grain ring) and the margin around that, until no more
  // reach in. Their positions are placed in the whole image at full size, as the render's
  // retouch frame places them.
  const std::vector<model::RetouchOp>& spots = engine::rendered_spots(recipe);
  const std::vector<model::RedEyeOp>& eyes = engine::rendered_red_eyes(recipe);
  if (!spots.empty() || !eyes.empty()) {
    const engine::RetouchFrame placed =
        engine::retouch_frame(crop_facts_of(facts, {w, h}), facts.orientation, {w, h});
    struct Reach {
      std::array<double, 4> paints, reads;  // left, top, right, bottom (exclusive)
    };
    std::vector<Reach> reaches;
    const auto as_box = [](const engine::RetouchBox& b) {
      return std::array<double, 4>{double(b[0]), double(b[1]), double(b[2]), double(b[3])};
    };
    const auto joined = [](std::array<double, 4> a, const std::array<double, 4>& b) {
      a = {std::min(a[0], b[0]), std::min(a[1], b[1]), std::max(a[2], b[2]), std::max(a[3], b[3])};
      return a;
    };
    for (const engine::RetouchStep& step : engine::build_plain_retouch_steps(eyes, spots, placed)) {
      const bool skipped = !std::visit([](const auto& s) { return s.skipped.empty(); }, step);
      if (skipped) continue;  // paints nothing, whole or in part
      const std::array<double, 4> paints = as_box(engine::target_reach(step));
      std::array<double, 4> reads = joined(paints, as_box(engine::source_reach(step)));
      if (const auto* spot = std::get_if<engine::SpotStep>(&step)) {
        // What a spot reads through its offset, whatever its mode.
        const auto [dx, dy] = spot->source_offset;
        reads = joined(reads, {paints[0] + dx, paints[1] + dy, paints[2] + dx, paints[3] + dy});
      }
      // A generous edge: the heal's and grain's neighbours beyond the boxes.
      constexpr double kEdge = 16.0;
      reads = {reads[0] - kEdge, reads[1] - kEdge, reads[2] + kEdge, reads[3] + kEdge};
      const bool finite =
          std::all_of(reads.begin(), reads.end(), [](double v) { return std::isfinite(v); });
      if (!finite) return std::nullopt;
      reaches.push_back({paints, reads});
    }
    std::vector<bool> held_in(reaches.size(), false);
    for (bool grew = true; grew;) {
      grew = false;
      for (std::size_t i = 0; i < reaches.size(); ++i) {
        const auto& [paints, reads] = reaches[i];
        if (held_in[i] || paints[2] <= left || paints[0] >= right || paints[3] <= top ||
            paints[1] >= bottom) {
          continue;
        }
        held_in[i] = true;
        grew = true;
        left = std::min(left, held(std::floor(reads[0] - margin), w));
        top = std::min(top, held(std::floor(reads[1] - margin), h));
        right = std::max(right, held(std::ceil(reads[2] + margin) + 1, w));
        bottom = std::max(bottom, held(std::ceil(reads[3] + margin) + 1, h));
      }
    }
  }
  // The region starts on a multiple of the usual reductions (2, 3, 4, 6, 8 and 12), so that a
  // reduced development of it bins the photosites the whole image's bins at that factor.
  constexpr uint32_t kAlignment = 24;
  left = left / kAlignment * kAlignment;
  top = top / kAlignment * kAlignment;
  const raw::Rect region{left, top, right - left, bottom - top};
  if (uint64_t{region.width} * region.height * 2 > uint64_t{w} * h) return std::nullopt;
  return region;
}

bool wants_gpu(uint32_t width, uint32_t height) {
  return static_cast<uint64_t>(width) * height > kGpuPixelThreshold;
}

namespace {

// The recipe checked, then the view, as the render driver's preview view.
Result<engine::PreviewView> checked_preview_view(const model::Recipe& recipe, const View& view) {
  if (auto valid = model::validate_recipe(recipe); !valid) {
    return std::unexpected(facade_error(chain_of(valid.error())));
  }
  engine::PreviewView preview;
  if (const auto* v = std::get_if<ViewLongEdge>(&view)) {
    if (v->long_edge == 0) return std::unexpected(facade_error(std::string(kZeroLongEdge)));
    preview.long_edge = v->long_edge;
  } else if (const auto* v = std::get_if<ViewViewport>(&view)) {
    preview.region = engine::RenderRegion{v->x, v->y, v->width, v->height};
  }
  return preview;
}

}  // namespace

Result<ViewFrame> render_view_frame(RenderWorkspace& workspace, const DecodedPhoto& photo,
                                    const model::Recipe& recipe, const View& view,
                                    const base::CancelFlag* cancel) {
  TREVANOKE_TRY(checked_preview_view(recipe, view));
  TREVANOKE_ASSIGN_OR_RETURN(const engine::RenderPhoto render_photo, render_photo_of(photo));
  return render_view_frame(workspace, photo, render_photo, recipe, view, cancel);
}

Result<ViewFrame> render_view_frame(RenderWorkspace& workspace, const DecodedPhoto& photo,
                                    const engine::RenderPhoto& render_photo,
                                    const model::Recipe& recipe, const View& view,
                                    const base::CancelFlag* cancel) {
  TREVANOKE_ASSIGN_OR_RETURN(const engine::PreviewView preview, checked_preview_view(recipe, view));
  const model::Recipe rendered = recipe_for_render(photo, recipe);

  engine::PreviewRenderer& renderer = workspace.renderer;
  const float peak = std::exp2(recipe.hdr.limit);
  const engine::ThresholdSettings threshold{renderer.threshold_side, renderer.hdr_display,
                                            renderer.headroom};
  ViewFrame frame;
  frame.view = view;
  frame.notes = engine::skipped_retouch_notes(render_photo, rendered);
  base::Result<engine::FloatRgbImage> pixels = engine::FloatRgbImage{};
  if (renderer.gpu.has_gpu()) {
    // A GPU workspace asks for a frame presented on the device and read back; the CPU pixels
    // of a render the device declines come back as they are.
    const engine::DisplayFrameSettings settings{threshold, renderer.skip_judging, recipe.hdr.limit};
    auto shown = engine::render_display_frame(settings, [&](bool with_display, bool judging) {
      renderer.judging = judging;
      auto output = engine::render_preview(renderer, render_photo, rendered, preview, cancel,
                                           with_display ? kReadBackDisplay.data() : nullptr, false,
                                           peak, workspace.steps);
      renderer.judging = false;
      return output;
    });
    if (!shown) return std::unexpected(facade_error_from_chain(chain_of(shown.error())));
    if (shown->gpu_frame) {
      const std::shared_ptr<const engine::RgbReadback>& read = shown->gpu_frame->readback;
      if (read == nullptr) {
        return std::unexpected(
            error_of_kind(ErrorKind::of(ErrorKind::kOther), "The GPU gave back no pixels"));
      }
      frame.width = read->width;
      frame.height = read->height;
      frame.gpu_used = true;
      frame.pixels = Rgba8Pixels{read->samples};
      return frame;
    }
    pixels = std::move(shown->pixels);
  } else {
    auto output = engine::render_preview(renderer, render_photo, rendered, preview, cancel, nullptr,
                                         false, peak, workspace.steps);
    if (!output) return std::unexpected(facade_error_from_chain(chain_of(output.error())));
    pixels = engine::apply_threshold_view(threshold, std::move(*output), peak);
    if (!pixels) return std::unexpected(facade_error_from_chain(chain_of(pixels.error())));
  }
  frame.width = pixels->width;
  frame.height = pixels->height;
  frame.gpu_used = renderer.gpu.context.gpu_used != 0;
  FloatRgbPixels rgb;
  rgb.samples = std::move(workspace.kept_samples);
  workspace.kept_samples = {};
  rgb.samples.resize(pixels->pixels.size() * 3);
  constexpr std::size_t kPiece = 1 << 16;
  const std::span<const engine::RgbF> from(pixels->pixels);
  (void)base::parallel_chunks(std::span<float>(rgb.samples), 3 * kPiece,
                              [&](std::size_t k, std::span<float> chunk) {
                                const engine::RgbF* in = from.data() + k * kPiece;
                                for (std::size_t i = 0; i < chunk.size() / 3; ++i) {
                                  chunk[3 * i] = in[i][0];
                                  chunk[3 * i + 1] = in[i][1];
                                  chunk[3 * i + 2] = in[i][2];
                                }
                              });
  // The render's pixels go before the caller converts the frame further: their buffer back to
  // the renderer, for its next render of this size to write into.
  renderer.stages.stages.buffers.keep_output(std::move(pixels->pixels));
  pixels = base::Result<engine::FloatRgbImage>();
  frame.pixels = std::move(rgb);
  return frame;
}

void keep_frame_samples(RenderWorkspace& workspace, FramePixels&& pixels) {
  if (auto* rgb = std::get_if<FloatRgbPixels>(&pixels)) {
    workspace.kept_samples = std::move(rgb->samples);
  }
}

Result<ViewFrame> render_view(const EngineContext& context, const DecodedPhoto& photo,
                              const model::Recipe& recipe, const View& view,
                              const base::CancelFlag* cancel) {
  // A size that cannot be computed renders on the CPU; the render reports the view's error.
  const auto size = view_output_size(photo, recipe, view);
  RenderWorkspace workspace(context, size && wants_gpu(size->first, size->second));
  // The workspace renders once: nothing is kept for a next render.
  workspace.renderer.keep_results = false;
  return render_view_frame(workspace, photo, recipe, view, cancel);
}

namespace {

uint8_t to_byte(float v) {
  if (std::isnan(v)) return 0;
  const float c = std::min(1.0f, std::max(0.0f, v));
  return static_cast<uint8_t>(std::min(255.0f, std::max(0.0f, c * 255.0f + 0.5f)));
}

// to_byte on eight samples at once, with the comparisons std::min and std::max are defined by
// (a NaN goes to 0, as the scalar rule sends it) and the same single-precision product and sum.
typedef float Floats8 __attribute__((vector_size(32)));
typedef int32_t Ints8 __attribute__((vector_size(32)));

void to_bytes8(const float* in, uint8_t* out) {
  Floats8 v;
  std::memcpy(&v, in, sizeof v);
  const Floats8 zero = {}, one = zero + 1.0f, top = zero + 255.0f;
  v = zero < v ? v : zero;  // std::max(0.0f, v)
  v = v < one ? v : one;    // std::min(1.0f, v)
  v = v * 255.0f + 0.5f;
  v = zero < v ? v : zero;
  v = v < top ? v : top;
  const Ints8 whole = __builtin_convertvector(v, Ints8);
  for (int k = 0; k < 8; ++k) out[k] = static_cast<uint8_t>(whole[k]);
}

}  // namespace

std::vector<uint8_t> to_rgba8(const FramePixels& pixels) {
  if (const auto* rgba = std::get_if<Rgba8Pixels>(&pixels)) return rgba->bytes;
  const auto& s = std::get<FloatRgbPixels>(pixels).samples;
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

void rgba8_to_rgb8(std::span<const uint8_t> rgba, std::span<uint8_t> rgb) {
  constexpr std::size_t kPiece = 1 << 16;  // pixels a task converts
  (void)base::parallel_chunks(rgb, 3 * kPiece, [&](std::size_t k, std::span<uint8_t> chunk) {
    const uint8_t* in = rgba.data() + 4 * k * kPiece;
    for (std::size_t i = 0; i < chunk.size() / 3; ++i) std::memcpy(&chunk[3 * i], &in[4 * i], 3);
  });
}

std::vector<uint8_t> to_rgb8(const FramePixels& pixels) {
  return to_rgb8(pixels, {});
}

std::vector<uint8_t> to_rgb8(const FramePixels& pixels, std::vector<uint8_t> into) {
  constexpr std::size_t kPiece = 1 << 16;  // pixels a task converts
  std::vector<uint8_t> out = std::move(into);
  if (const auto* rgba = std::get_if<Rgba8Pixels>(&pixels)) {
    out.resize(rgba->bytes.size() / 4 * 3);
    rgba8_to_rgb8(rgba->bytes, out);
    return out;
  }
  const auto& s = std::get<FloatRgbPixels>(pixels).samples;
  out.resize(s.size() / 3 * 3);
  (void)base::parallel_chunks(std::span<uint8_t>(out), 3 * kPiece,
                              [&](std::size_t k, std::span<uint8_t> chunk) {
                                const float* in = s.data() + 3 * k * kPiece;
                                std::size_t i = 0;
                                for (; i + 8 <= chunk.size(); i += 8) {
                                  to_bytes8(in + i, &chunk[i]);
                                }
                                for (; i < chunk.size(); ++i) chunk[i] = to_byte(in[i]);
                              });
  return out;
}

}  // namespace trevanoke::core
