/*
 * Presents a region in SDR on the GPU and reads back what the request asks for; a second path only
 * counts the histogram. The present overloads share a template that develops the pixels, adds a
 * judged render when counting or clipping marks need one, and hands the open command list to a
 * function that appends sharpening, the present pass, reductions and copies. Each path submits
 * once and waits before it reads mapped memory. Scratch, histogram and most readback buffers are
 * kept in the context's present objects and reused, so their contents last only until a later
 * present overwrites them.
 */
#include "trevanoke/engine/gpu/present_sdr.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "trevanoke/engine/gpu/resident_photo.h"
#include "trevanoke/engine/local/sharpening.h"

namespace trevanoke::engine {
namespace {

base::Error superseded() {
  return base::make_error(base::ErrorKind::kCancelled, std::string(gpu::kRenderSuperseded));
}

// A null flag means that the caller does not cancel.
bool cancelled(const base::CancelFlag* cancel) {
  return cancel != nullptr && cancel->is_cancelled();
}

// Rounds up, so 1001 over 4 gives 251. The 64-bit sum keeps a large n from wrapping; d must not be
// 0.
std::uint32_t ceil_div(std::uint32_t n, std::uint32_t d) {
  return static_cast<std::uint32_t>((std::uint64_t{n} + d - 1) / d);
}

// The cached buffer when it holds at least `need` bytes, else a new one of exactly that size.
base::Result<gpu::Buffer> cached_buffer(gpu::Device& device, CachedBuffer& slot,
                                        std::string_view label, std::uint64_t need,
                                        std::uint32_t usage) {
  // The size is recorded only after the creation succeeded. A reused buffer can be larger than
  // `need` and still holds old contents, and `usage` is not compared, so a slot has to be asked
  // for with the same usage each time.
  if (!slot.buffer || slot.size < need) {
    TREVANOKE_ASSIGN_OR_RETURN(slot.buffer, device.create_buffer(label, need, usage));
    slot.size = need;
  }
  return slot.buffer;
}

// The monitor profile's texture: the cached one when made from the same lattice object.
base::Result<gpu::Image> monitor_lut_texture(PresentPipelines& pipelines, gpu::Device& device,
                                             const std::shared_ptr<const MonitorLut>& lut) {
  auto& cache = pipelines.monitor_lut;
  // Neither pointer ordering before the other means that both share one control block, so this
  // compares identity, not texels: a lattice changed in place would keep its old texture. The
  // cache's weak pointer does not keep the lattice alive, but it does keep the control block from
  // being reused by a new one. `lut` must not be null, which the caller checks.
  const bool same = cache && !cache->source.owner_before(lut) && !lut.owner_before(cache->source) &&
                    !cache->source.expired();
  if (same) return cache->texture;
  const std::uint32_t n = lut->points;
  // A lattice of 33 points needs 33³ × 4 = 143,748 bytes. The test keeps the upload from reading
  // past a short vector, and an empty lattice is refused as well.
  if (n == 0 || lut->texels.size() < std::size_t{n} * n * n * 4) {
    return base::fail(base::ErrorKind::kInvalid, "The monitor profile lattice is incomplete");
  }
  TREVANOKE_ASSIGN_OR_RETURN(
      gpu::Image texture,
      device.create_image("Monitor profile 3D LUT", {gpu::ImageDimension::k3D,
                                                     gpu::ImageFormat::kRgba8Unorm,
                                                     {n, n, n},
                                                     gpu::kImageCopyDst | gpu::kImageSampled}));
  TREVANOKE_TRY(device.write_image(texture, std::as_bytes(std::span(lut->texels)), 4 * n));
  // Replaced only after the upload succeeded, so a failure leaves the earlier entry in place.
  cache = PresentPipelines::MonitorLutCache{lut, texture};
  return texture;
}

// Submits, waits (10 s deadline, 2 ms polls) and marks the develop pass's kept colours valid.
base::Status submit_and_wait(GpuContext& context, gpu::Commands commands) {
  gpu::Device& device = context.device();
  TREVANOKE_ASSIGN_OR_RETURN(std::uint64_t index,
                             device.submit(std::move(commands), context.serialized()));
  // Reached only when the submission was accepted; a refused one has returned above without
  // marking anything.
  mark_kept_colors_valid(context);
  const gpu::WaitOutcome outcome =
      device.wait_for_submission_uncancelled(index, context.serialized());
  return device.wait_outcome_status(outcome);
}

// Valid only after the wait for the submission that copied the counts. It reads 774 × 4 = 3,096
// bytes, exactly the size of the array they are copied into, and returns them in the CPU
// histogram's order.
base::Result<GpuHistogram> read_histogram(gpu::Device& device, const PresentPipelines& pipelines) {
  TREVANOKE_ASSIGN_OR_RETURN(
      std::vector<std::byte> bytes,
      device.read_mapped(pipelines.histogram_readback, 0, std::uint64_t{kHistogramBins} * 4));
  std::array<std::uint32_t, kHistogramBins> counts{};
  std::memcpy(counts.data(), bytes.data(), bytes.size());
  return histogram_from_device(counts);
}

// The three error scopes around a stage: the first error caught (out of memory, internal,
// validation) replaces the stage's result and clears the GPU caches.
template <class T, class Work>
base::Result<T> in_error_scopes(GpuContext& context, Work&& work) {
  // The early returns inside `work` leave only the callable, so the pop below runs after success
  // and failure alike and the pushed scopes stay balanced.
  push_error_scopes(context.device());
  base::Result<T> result = work();
  if (std::optional<base::Error> caught = pop_error_scopes(context.device())) {
    context.clear_gpu_caches();
    return std::unexpected(std::move(*caught));
  }
  return result;
}

}  // namespace

// Copies the 768 bins as they are and swaps the two groups of three clip counts, because the
// device stores highlights first and the result stores shadows first: counts[768] goes to h[771]
// and counts[771] to h[768]. `counts` must hold 774 values.
GpuHistogram histogram_from_device(std::span<const std::uint32_t> counts) {
  GpuHistogram h{};
  std::copy(counts.begin(), counts.begin() + 768, h.begin());
  for (std::size_t c = 0; c < 3; ++c) {
    h[768 + c] = counts[771 + c];  // clipped shadows
    h[771 + c] = counts[768 + c];  // clipped highlights
  }
  return h;
}

// Fills the part of the inputs that depends on the recipe and geometry, for the SDR, HDR and
// judging paths alike. Size, buffers, output space and request flags stay with the caller. The
// kernel weights are returned because the inputs hold only GPU buffers; the caller uploads them.
std::vector<float> fill_finishing(PresentInputs& in, const model::Recipe& recipe,
                                  const PresentGeometry& g) {
  in.crop = {g.crop_x, g.crop_y, g.crop_w, g.crop_h};
  in.origin_x = g.origin_x;
  in.origin_y = g.origin_y;
  in.full_w = g.full_w;
  in.full_h = g.full_h;
  in.scale = g.scale;
  const sharpening::Sharpener sharpener = sharpening::Sharpener::from_recipe(recipe);
  in.sharpening = recipe.sharpening != 0.0f;
  in.amount = recipe.sharpening;
  in.strength = sharpener.amount;
  in.threshold = sharpener.threshold;
  in.halo = sharpener.halo;
  in.dark = sharpener.dark;
  // Without sharpening the kernel is the single weight 1 at radius 0, so the weights buffer is
  // never created empty.
  std::vector<float> weights{1.0f};
  in.radius = 0;
  if (in.sharpening) {
    sharpening::GaussianKernel kernel = sharpening::gaussian_kernel(g.sigma);
    in.radius = static_cast<std::uint32_t>(kernel.radius);
    weights = std::move(kernel.weights);
  }
  // Vignette and grain are built from the full picture's size, not from the crop's, so they do not
  // change with the part being presented.
  in.vignette = effects::PostCropVignette::from_recipe(recipe, g.full_w, g.full_h);
  in.grain = effects::GrainField::from_recipe(recipe, g.full_w, g.full_h, g.scale);
  in.effects = recipe.effects.vignette != 0.0f || recipe.effects.grain != 0.0f;
  return weights;
}

// Tells whether both renders fit in one buffer: 24 bytes a pixel, twice the 12 of a single render.
// The pixel limit is tested before the products, which therefore cannot overflow; at the limit the
// buffer takes 402,653,184 bytes. When this is false, present_region develops the judged render
// separately.
bool judged_render_stacked(const GpuLimits& limits, std::uint8_t output_space, std::uint32_t w,
                           std::uint32_t h) {
  const std::uint64_t n = std::uint64_t{w} * h;
  return output_space == 0 && n <= 16'777'216 && 24 * n <= limits.max_buffer_size &&
         24 * n <= limits.max_storage_binding_size;
}

// Expects `commands` to hold the develop passes already, since the passes added here read their
// output. `judged` may be null, and when `stacked` is set it is the same buffer as the developed
// pixels. The early returns before the submission drop the whole list.
base::Result<SdrPresentation> present_developed_on_gpu(
    GpuContext& context, gpu::Commands commands, const DevelopedRegion& developed,
    const gpu::Buffer* judged, bool stacked, std::uint8_t output_space, const model::Recipe& recipe,
    const PresentGeometry& geometry, const GpuPresentRequest& request, ThresholdSide side,
    bool histogram, const HistogramCodes& codes, const base::CancelFlag* cancel) {
  gpu::Device& device = context.device();
  const std::uint32_t w = developed.width, h = developed.height;
  const std::uint64_t n = std::uint64_t{w} * h;
  // Must agree with the same expression in present_region, which decides from it whether a judged
  // render is made.
  const bool counting = histogram && request.variant == 0;
  const bool clip = request.clip_highlights || request.clip_shadows;
  const bool view = side != ThresholdSide::kNone;
  TREVANOKE_ASSIGN_OR_RETURN(PresentPipelines * pp, present_pipelines_of(context, codes));

  PresentInputs in;
  in.width = w;
  in.height = h;
  const std::vector<float> weights = fill_finishing(in, recipe, geometry);
  in.clip_highlights = request.clip_highlights;
  in.clip_shadows = request.clip_shadows;
  in.counting = counting;
  in.output_space = output_space;
  in.view = static_cast<std::uint8_t>(side);
  // A threshold view does without the judged render, and `stacked` has to follow, because the
  // scratch size below depends on it.
  in.judged = view ? nullptr : judged;
  in.stacked = stacked && in.judged != nullptr;
  in.developed = developed.pixels;
  in.positions = developed.positions;
  // The blur needs 4 bytes a pixel, or 8 when it covers both stacked renders: 3,200,000 or
  // 6,400,000 bytes for 1000 × 800. Without sharpening 4 bytes are enough to have something to
  // bind.
  const std::uint64_t scratch = !in.sharpening ? 4 : (in.stacked ? 8 * n : 4 * n);
  TREVANOKE_ASSIGN_OR_RETURN(in.scratch, cached_buffer(device, pp->sharpening_scratch,
                                                       "Sharpening blur", scratch, gpu::kStorage));
  TREVANOKE_ASSIGN_OR_RETURN(in.weights,
                             device.create_buffer_with_data("Sharpening weights", gpu::kStorage,
                                                            std::as_bytes(std::span(weights))));
  // Declared outside the branch because `in` keeps a pointer to it, which the passes recorded
  // further down still use.
  gpu::Image lut;
  if (request.monitor_lut) {
    TREVANOKE_ASSIGN_OR_RETURN(lut, monitor_lut_texture(*pp, device, request.monitor_lut));
    in.monitor_lut = &lut;
    in.lut_points = request.monitor_lut->points;
  }
  const bool reduced = request.thumbnail || request.vectorscope || request.loupe;
  // Thumbnail, vectorscope and loupe are taken from a picture without monitor profile or clipping
  // marks. When neither is applied the frame itself will do, so the second texture is written only
  // if the two would differ.
  in.write_plain = reduced && (request.monitor_lut != nullptr || clip) && !view;

  SdrPresentation out;
  const PresentCrop& crop = in.crop;
  TREVANOKE_ASSIGN_OR_RETURN(
      out.frame,
      lease_texture_slot(*pp, device, SlotKind::kFrame, request.variant, crop.width, crop.height));
  const gpu::Image& frame = out.frame.slot->texture;
  if (in.sharpening) {
    // A separate judged render is blurred and sharpened to the end first, because the blur after
    // it uses the same scratch buffer and would overwrite values still needed.
    if (in.judged != nullptr && !in.stacked) {
      const gpu::Pipeline* both[] = {&pp->blur_horizontal, &pp->sharpen};
      TREVANOKE_TRY(encode_present_pass(*pp, device, in, commands, pp->shown_placeholder,
                                        pp->plain_placeholder, false, true, both, w, h));
    }
    // For the shown render only the blur is recorded here. It has to come before the present pass,
    // which gets the same scratch buffer.
    const gpu::Pipeline* blur[] = {&pp->blur_horizontal};
    TREVANOKE_TRY(encode_present_pass(*pp, device, in, commands, pp->shown_placeholder,
                                      pp->plain_placeholder, true, false, blur, w, h));
  }
  std::optional<LeasedSlot> plain;
  if (in.write_plain) {
    TREVANOKE_ASSIGN_OR_RETURN(
        plain, lease_texture_slot(*pp, device, SlotKind::kPlainFrame, 0, crop.width, crop.height));
  }
  const gpu::Image& plain_view = plain ? plain->slot->texture : pp->plain_placeholder;
  // The histogram buffer is kept between presents, so it is cleared before the pass that counts
  // into it; otherwise older counts would remain.
  if (counting) commands.clear(pp->histogram);
  const gpu::Pipeline* present[] = {&pp->present};
  // The extent is a quarter of the crop and encode_present_pass divides by 16 again, so one group
  // spans 64 pixels: a crop 1001 wide gives 251, then 16 groups.
  TREVANOKE_TRY(encode_present_pass(*pp, device, in, commands, frame, plain_view, true, false,
                                    present, ceil_div(crop.width, 4), ceil_div(crop.height, 4)));

  // Reductions and readbacks.
  std::optional<LeasedSlot> thumbnail, vectorscope;
  const gpu::Image& reduce_source = plain ? plain->slot->texture : frame;
  // A threshold view has no reductions, so the optionals stay empty and their readbacks below are
  // skipped. The navigator reduces the frame as shown, while the other two read the plain picture
  // when there is one.
  if (!view) {
    if (request.navigator) {
      TREVANOKE_ASSIGN_OR_RETURN(
          out.navigator,
          encode_reduce_pass(crop.width, crop.height, *pp, device, SlotKind::kNavigator, frame,
                             *request.navigator, commands));
    }
    if (request.thumbnail) {
      TREVANOKE_ASSIGN_OR_RETURN(
          thumbnail, encode_reduce_pass(crop.width, crop.height, *pp, device, SlotKind::kThumbnail,
                                        reduce_source, *request.thumbnail, commands));
    }
    if (request.vectorscope) {
      TREVANOKE_ASSIGN_OR_RETURN(
          vectorscope,
          encode_reduce_pass(crop.width, crop.height, *pp, device, SlotKind::kVectorscope,
                             reduce_source, *request.vectorscope, commands));
    }
  }
  std::optional<TextureReadback> thumbnail_back, vectorscope_back, loupe_back, frame_back;
  if (thumbnail) {
    TREVANOKE_ASSIGN_OR_RETURN(
        thumbnail_back, copy_texture_for_readback(device, commands, thumbnail->slot->texture,
                                                  pp->thumbnail_readbacks, "Thumbnail readback"));
  }
  if (vectorscope) {
    TREVANOKE_ASSIGN_OR_RETURN(
        vectorscope_back,
        copy_texture_for_readback(device, commands, vectorscope->slot->texture,
                                  pp->vectorscope_readbacks, "Vectorscope readback"));
  }
  // The loupe copies its source at the full crop size, without a reduction.
  if (request.loupe && !view) {
    TREVANOKE_ASSIGN_OR_RETURN(
        loupe_back, copy_texture_for_readback(device, commands, reduce_source, pp->loupe_readbacks,
                                              "Loupe readback"));
  }
  CachedBuffer frame_slot;  // "Frame readback" is made per present
  // Unlike the other readbacks, this one is also made for a threshold view.
  if (request.frame) {
    TREVANOKE_ASSIGN_OR_RETURN(frame_back, copy_texture_for_readback(device, commands, frame,
                                                                     frame_slot, "Frame readback"));
  }
  if (counting) {
    commands.copy(pp->histogram, 0, pp->histogram_readback, 0, std::uint64_t{kHistogramBins} * 4);
  }
  // Last chance to drop the work unsubmitted. The second check after the readbacks discards a
  // finished result that is no longer wanted.
  if (cancelled(cancel)) return std::unexpected(superseded());

  TREVANOKE_TRY(submit_and_wait(context, std::move(commands)));
  // Read-back memory stays mapped on this device layer: each mapping has reported once the wait
  // is done, so no mapping deadline can pass.
  if (counting) {
    TREVANOKE_ASSIGN_OR_RETURN(out.histogram, read_histogram(device, *pp));
  }
  if (thumbnail_back) {
    TREVANOKE_ASSIGN_OR_RETURN(out.thumbnail, read_rgb_rows(device, *thumbnail_back));
  }
  if (vectorscope_back) {
    TREVANOKE_ASSIGN_OR_RETURN(out.vectorscope, read_rgb_rows(device, *vectorscope_back));
  }
  if (loupe_back) {
    TREVANOKE_ASSIGN_OR_RETURN(out.loupe, read_rgb_rows(device, *loupe_back));
  }
  if (frame_back) {
    TREVANOKE_ASSIGN_OR_RETURN(out.frame_readback, read_rgba_rows(device, *frame_back));
  }
  if (cancelled(cancel)) return std::unexpected(superseded());
  return out;
}

namespace {

// The SDR present of a region sampled on the CPU or on the device (`Region` is what
// encode_develop_stage takes), w × h pixels.
template <class Region>
base::Result<SdrPresentation> present_region(GpuContext& context, const Region& region,
                                             std::uint32_t w, std::uint32_t h,
                                             const PixelParams& params, const model::Recipe& recipe,
                                             const PresentGeometry& geometry,
                                             const GpuPresentRequest& request, ThresholdSide side,
                                             bool histogram, const HistogramCodes& codes,
                                             const base::CancelFlag* cancel) {
  gpu::Device& device = context.device();
  const std::uint64_t n = std::uint64_t{w} * h;
  const bool counting = histogram && request.variant == 0;
  const bool clip = request.clip_highlights || request.clip_shadows;
  // A judged render is made only for counting or clipping marks, and not for a threshold view.
  const bool judged = side == ThresholdSide::kNone && (counting || clip);
  const std::uint8_t space = params.render_space;
  const bool stacked = judged && judged_render_stacked(device.limits(), space, w, h);
  TREVANOKE_ASSIGN_OR_RETURN(PresentPipelines * pp, present_pipelines_of(context, codes));
  gpu::Commands commands("Present");
  DevelopedRegion developed{{}, {}, w, h};
  gpu::Buffer judged_buffer;
  // Stacked, one develop call writes both renders into a single buffer of 24 bytes a pixel, which
  // then serves as the developed pixels and as the judged render.
  if (stacked) {
    TREVANOKE_ASSIGN_OR_RETURN(
        judged_buffer,
        cached_buffer(device, pp->judged_render, "Judged render", 24 * n, gpu::kStorage));
    TREVANOKE_ASSIGN_OR_RETURN(
        EncodedDevelop encoded,
        encode_develop_stage(context, region, params, 0, &judged_buffer, false, true, commands));
    developed.pixels = judged_buffer;
    developed.positions = encoded.positions;
  } else {
    TREVANOKE_ASSIGN_OR_RETURN(
        EncodedDevelop encoded,
        encode_develop_stage(context, region, params, space, nullptr, false, false, commands));
    developed.pixels = encoded.output;
    developed.positions = encoded.positions;
    // Otherwise the judged render takes a second develop call, in space 2, into its own buffer of
    // 12 bytes a pixel. The positions from the first call are kept, as both calls develop the same
    // region.
    if (judged) {
      TREVANOKE_ASSIGN_OR_RETURN(
          judged_buffer,
          cached_buffer(device, pp->judged_render, "Judged render", 12 * n, gpu::kStorage));
      TREVANOKE_TRY(
          encode_develop_stage(context, region, params, 2, &judged_buffer, true, false, commands));
    }
  }
  // The pointer to the local buffer is good for this call, which waits for the GPU before it
  // returns a result.
  return present_developed_on_gpu(context, std::move(commands), developed,
                                  judged ? &judged_buffer : nullptr, stacked, space, recipe,
                                  geometry, request, side, histogram, codes, cancel);
}

}  // namespace

base::Result<SdrPresentation> present_sdr_on_gpu(
    GpuContext& context, const CpuRegion& region, const PixelParams& params,
    const model::Recipe& recipe, const PresentGeometry& geometry, const GpuPresentRequest& request,
    ThresholdSide side, bool histogram, const HistogramCodes& codes,
    const base::CancelFlag* cancel) {
  return present_region(context, region, region.width, region.height, params, recipe, geometry,
                        request, side, histogram, codes, cancel);
}

base::Result<SdrPresentation> present_sdr_on_gpu(
    GpuContext& context, const std::shared_ptr<const SampledRegion>& region,
    const PixelParams& params, const model::Recipe& recipe, const PresentGeometry& geometry,
    const GpuPresentRequest& request, ThresholdSide side, bool histogram,
    const HistogramCodes& codes, const base::CancelFlag* cancel) {
  // Refused here because the next call reads the size through the pointer.
  if (!region) return base::fail(base::ErrorKind::kInvalid, "No sampled region to present");
  return present_region(context, region, region->width, region->height, params, recipe, geometry,
                        request, side, histogram, codes, cancel);
}

base::Result<GpuHistogram> judge_developed_on_gpu(GpuContext& context, gpu::Commands commands,
                                                  const DevelopedRegion& developed,
                                                  const model::Recipe& recipe,
                                                  const PresentGeometry& geometry,
                                                  const HistogramCodes& codes,
                                                  const base::CancelFlag* cancel) {
  gpu::Device& device = context.device();
  const std::uint32_t w = developed.width, h = developed.height;
  TREVANOKE_ASSIGN_OR_RETURN(PresentPipelines * pp, present_pipelines_of(context, codes));
  PresentInputs in;
  in.width = w;
  in.height = h;
  const std::vector<float> weights = fill_finishing(in, recipe, geometry);
  in.counting = true;
  in.output_space = 2;
  in.developed = developed.pixels;
  in.positions = developed.positions;
  const std::uint64_t scratch = in.sharpening ? 4 * std::uint64_t{w} * h : 4;
  TREVANOKE_ASSIGN_OR_RETURN(in.scratch, cached_buffer(device, pp->sharpening_scratch,
                                                       "Sharpening blur", scratch, gpu::kStorage));
  TREVANOKE_ASSIGN_OR_RETURN(in.weights,
                             device.create_buffer_with_data("Sharpening weights", gpu::kStorage,
                                                            std::as_bytes(std::span(weights))));
  // Cleared ahead of the counting pass for the same reason as in a full present: the buffer still
  // holds the previous counts.
  commands.clear(pp->histogram);
  if (in.sharpening) {
    const gpu::Pipeline* blur[] = {&pp->blur_horizontal};
    TREVANOKE_TRY(encode_present_pass(*pp, device, in, commands, pp->shown_placeholder,
                                      pp->plain_placeholder, true, false, blur, w, h));
  }
  const gpu::Pipeline* judge[] = {&pp->judge_only};
  TREVANOKE_TRY(encode_present_pass(*pp, device, in, commands, pp->shown_placeholder,
                                    pp->plain_placeholder, true, false, judge,
                                    ceil_div(in.crop.width, 4), ceil_div(in.crop.height, 4)));
  // The counts are copied to the mappable buffer in the same submission, after the pass that
  // writes them.
  commands.copy(pp->histogram, 0, pp->histogram_readback, 0, std::uint64_t{kHistogramBins} * 4);
  if (cancelled(cancel)) return std::unexpected(superseded());
  TREVANOKE_TRY(submit_and_wait(context, std::move(commands)));
  TREVANOKE_ASSIGN_OR_RETURN(GpuHistogram counts, read_histogram(device, *pp));
  if (cancelled(cancel)) return std::unexpected(superseded());
  return counts;
}

// Validates the region, the crop and the dispatch sizes before it records or submits anything,
// then develops and judges inside the error scopes.
base::Result<GpuHistogram> judge_on_gpu(GpuContext& context, const CpuRegion& region,
                                        const PixelParams& params, const model::Recipe& recipe,
                                        const PresentGeometry& g, const HistogramCodes& codes,
                                        const base::CancelFlag* cancel) {
  gpu::Device& device = context.device();
  const std::uint64_t shared = params.profile_tables ? params.profile_tables->tables.size() : 0;
  TREVANOKE_TRY(check_develop_region(device.limits(), region.width, region.height,
                                     params.tables.size(), shared, cancel));
  // The sums are widened to 64 bits: in 32 bits a crop at 4,294,967,295 with width 2 would wrap to
  // 1 and pass as lying inside the region. An empty crop is refused too.
  if (g.crop_w == 0 || g.crop_h == 0 || std::uint64_t{g.crop_x} + g.crop_w > region.width ||
      std::uint64_t{g.crop_y} + g.crop_h > region.height) {
    return base::fail(base::ErrorKind::kInvalid, "Invalid preview crop");
  }
  if (g.full_w == 0 || g.full_h == 0) {
    return base::fail(base::ErrorKind::kInvalid, "Invalid full preview size");
  }
  const std::uint32_t most = device.limits().max_workgroups_per_dimension;
  // These divisors match the dispatches: 64 pixels a group for the judging pass over the crop, 16
  // for the blur over the region. With a limit of 65,535 groups, a region may be at most 1,048,560
  // pixels along a side.
  if (std::max(ceil_div(g.crop_w, 64), ceil_div(g.crop_h, 64)) > most ||
      std::max(ceil_div(region.width, 16), ceil_div(region.height, 16)) > most) {
    return base::fail(base::ErrorKind::kInvalid, "Preview exceeds GPU compute dispatch limits");
  }
  // Recording, submission and wait all happen inside the scopes, so a device error from any of
  // them replaces the counts.
  return in_error_scopes<GpuHistogram>(context, [&]() -> base::Result<GpuHistogram> {
    gpu::Commands commands("Judge");
    TREVANOKE_ASSIGN_OR_RETURN(
        EncodedDevelop encoded,
        encode_develop_stage(context, region, params, 2, nullptr, false, false, commands));
    const DevelopedRegion developed{encoded.output, encoded.positions, region.width, region.height};
    return judge_developed_on_gpu(context, std::move(commands), developed, recipe, g, codes,
                                  cancel);
  });
}

}  // namespace trevanoke::engine
