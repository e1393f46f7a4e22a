/*
 * Turns a render's result into pixels or a display frame, crops pixels, and decides whether masks
 * and sizes suit the GPU. For a display, shown_display_frame sorts the shown render by kind and
 * may ask, through `judge`, for a second render whose histogram judge_display_frame adds. A
 * histogram has to be counted before a threshold view is drawn, since the view changes the pixels
 * in place. Kinds are mostly told apart by their index in RenderOutput, so the order of its
 * alternatives matters here.
 */
#include "trevanoke/engine/render/render_output.h"

#include <algorithm>
#include <cmath>

namespace trevanoke::engine {
namespace {

base::Error wrong_kind(const RenderOutput& output) {
  switch (output.index()) {
    case 1:
      return base::make_error(base::ErrorKind::kOther, "A render without a display gave a frame");
    case 4:
      return base::make_error(base::ErrorKind::kOther, "A pixel render gave a histogram");
    // Answers for both HDR kinds, 2 and 3.
    default:
      return base::make_error(base::ErrorKind::kOther, "An SDR render gave an HDR master");
  }
}

}  // namespace

base::Result<FloatRgbImage> apply_threshold_view(const ThresholdSettings& settings,
                                                 RenderOutput output, float peak) {
  // HDR pixels are accepted only with both a side and an HDR display. If one is absent they reach
  // the switch below and end as an error.
  if (settings.side && settings.hdr_display) {
    if (auto* hdr = std::get_if<OutputHdrPixels>(&output)) {
      threshold_view_hdr(hdr->image.pixels, *settings.side,
                         HdrViewSettings{*settings.hdr_display, settings.headroom, peak});
      return std::move(hdr->image);
    }
  }
  switch (output.index()) {
    case 0: {
      FloatRgbImage image = std::move(std::get<OutputPixels>(output).image);
      if (settings.side) threshold_view(image.pixels, *settings.side);
      return image;
    }
    default:
      return std::unexpected(wrong_kind(output));
  }
}

base::Result<RenderedDisplayFrame> shown_display_frame(const DisplayFrameSettings& settings,
                                                       RenderOutput shown, bool& judge) {
  // Cleared first, so that errors and early returns ask for no second render.
  judge = false;
  RenderedDisplayFrame frame;
  switch (shown.index()) {
    case 1:
      frame.gpu_frame = std::move(std::get<OutputFrame>(shown).frame);
      return frame;
    case 2:
      return base::fail(base::ErrorKind::kOther, "An SDR render gave an HDR master");
    case 3: {
      // The limit in stops becomes a linear peak: 2 stops give 4.0.
      TREVANOKE_ASSIGN_OR_RETURN(frame.pixels,
                                 apply_threshold_view(settings.threshold, std::move(shown),
                                                      std::exp2(settings.hdr_limit_stops)));
      return frame;
    }
    case 4:
      return base::fail(base::ErrorKind::kOther, "An SDR render gave a histogram");
    default:
      break;
  }
  frame.pixels = std::move(std::get<OutputPixels>(shown).image);
  const auto& side = settings.threshold.side;
  if (settings.skip_judging) {
    if (side) threshold_view(frame.pixels.pixels, *side);
    return frame;
  }
  if (side) {
    // The shown render is already the ProPhoto threshold render.
    frame.judged = rgb_histogram(frame.pixels.pixels);
    threshold_view(frame.pixels.pixels, *side);
    return frame;
  }
  // The pixels are ready to show but not yet judged: the caller must render again and pass the
  // result to judge_display_frame.
  judge = true;
  return frame;
}

// The judged pixels are only counted; the frame keeps the ones it shows. On either error the frame
// is left as it was.
base::Status judge_display_frame(RenderedDisplayFrame& frame, RenderOutput judged) {
  const auto* pixels = std::get_if<OutputPixels>(&judged);
  if (pixels == nullptr) return std::unexpected(wrong_kind(judged));
  if (pixels->image.width != frame.pixels.width || pixels->image.height != frame.pixels.height) {
    return base::fail(base::ErrorKind::kOther, "The photo's ProPhoto render has another size");
  }
  frame.judged = rgb_histogram(pixels->image.pixels);
  return {};
}

FloatRgbImage crop_pixels(FloatRgbImage image, const RenderRegion& rect) {
  if (rect.left == 0 && rect.top == 0 && rect.width == image.width && rect.height == image.height) {
    return image;
  }
  // The origin is cut first so that the subtractions below cannot wrap: left 90 and width 20 in an
  // image 100 wide give width 10, and left 120 becomes 100 with width 0.
  const uint32_t left = std::min(rect.left, image.width);
  const uint32_t top = std::min(rect.top, image.height);
  const uint32_t width = std::min(rect.width, image.width - left);
  const uint32_t height = std::min(rect.height, image.height - top);
  const std::size_t count = std::size_t{width} * height;
  const auto row_of = [&](uint32_t y) {
    return image.pixels.begin() + (std::size_t{top} + y) * image.width + left;
  };
  if (2 * count >= image.pixels.size()) {
    // Most of the image: its rows move to the front of its own buffer, in order (each row's
    // place starts at or before its source), so no second buffer is zeroed and faulted in.
    for (uint32_t y = 0; y < height; ++y) {
      const auto from = row_of(y);
      const auto to = image.pixels.begin() + std::size_t{y} * width;
      // A forward std::copy allows overlap only when the destination starts before the source, so
      // equal positions, such as row 0 of a crop at the origin, are skipped.
      if (to != from) std::copy(from, from + width, to);
    }
    image.pixels.resize(count);
    // row_of reads image.width as the old row stride, so the size may change only after the last
    // row has moved.
    image.width = width;
    image.height = height;
    return image;
  }
  // A small part: copied out, so the whole image's buffer is not kept.
  FloatRgbImage out{std::vector<RgbF>(), width, height};
  out.pixels.reserve(count);
  for (uint32_t y = 0; y < height; ++y) {
    const auto from = row_of(y);
    out.pixels.insert(out.pixels.end(), from, from + width);
  }
  return out;
}

bool has_auto_mask_strokes(std::span<const model::MaskGroup> masks) {
  for (const model::MaskGroup& group : masks) {
    if (!model::mask_group_has_effect(group)) continue;
    for (const model::MaskComponent& c : group.components) {
      const auto* brush = std::get_if<model::MaskShape::Brush>(&c.shape.value);
      if (brush == nullptr) continue;
      for (const model::BrushStroke& s : brush->strokes) {
        if (s.auto_mask) return true;
      }
    }
  }
  return false;
}

bool masks_need_cpu(std::span<const model::MaskGroup> masks) {
  for (const model::MaskGroup& group : masks) {
    if (!model::mask_group_has_effect(group)) continue;
    const model::LocalAdjust& a = group.adjust;
    if (a.texture != 0.0f || a.clarity != 0.0f || a.sharpness != 0.0f || a.noise != 0.0f) {
      return true;
    }
    for (const model::MaskComponent& c : group.components) {
      // The shape is tested by its place in the variant, so moving an alternative would change
      // which masks are kept off the GPU.
      const std::size_t kind = c.shape.value.index();
      if (kind == 3 || kind == 4) return true;
    }
  }
  return false;
}

bool present_fits_device(uint32_t developed_width, uint32_t developed_height,
                         std::size_t table_floats, uint32_t present_width, uint32_t present_height,
                         bool compute_only, const GpuLimits& limits) {
  const uint64_t pixels = uint64_t{developed_width} * developed_height;
  // Rounds up so that a partly filled group counts: 6000 pixels in groups of 16 make 375, and 6001
  // make 376.
  const auto groups = [](uint32_t n, uint32_t size) { return (uint64_t{n} + size - 1) / size; };
  const uint64_t most = limits.max_workgroups_per_dimension;
  if (12 * pixels > limits.max_buffer_size || 12 * pixels > limits.max_storage_binding_size) {
    return false;
  }
  // 24,000,000 pixels need 1,056,000,000 bytes and pass; 24,403,223 is the largest count that
  // does.
  if (44 * pixels > 1'073'741'824ull) return false;
  if (uint64_t{table_floats} * 4 > limits.max_buffer_size) return false;
  if (compute_only) {
    if (groups(present_width, 64) > most || groups(present_height, 64) > most) return false;
  } else {
    if (limits.max_texture_2d < std::max(present_width, present_height)) return false;
    if (groups(present_width, 16) > most || groups(present_height, 16) > most) return false;
  }
  // The develop has its own size, so its groups are checked for both kinds of present.
  return groups(developed_width, 16) <= most && groups(developed_height, 16) <= most;
}

}  // namespace trevanoke::engine
