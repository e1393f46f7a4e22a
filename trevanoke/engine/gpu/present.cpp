#include "trevanoke/engine/gpu/present.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include "trevanoke/base/pool.h"
#include "trevanoke/engine/gpu/shaders/present_0.spv.h"
#include "trevanoke/engine/gpu/shaders/present_1.spv.h"
#include "trevanoke/engine/gpu/shaders/present_2.spv.h"
#include "trevanoke/engine/gpu/shaders/present_3.spv.h"
#include "trevanoke/engine/gpu/shaders/reduce.spv.h"

namespace trevanoke::engine {
namespace {

using gpu::BindingKind;
using gpu::ImageDimension;
using gpu::ImageFormat;

// "Present bindings", and the code table the shader bins judged values with.
constexpr gpu::BindingSlot kPresentBindings[] = {
    {0, BindingKind::kStorageReadWrite},
    {1, BindingKind::kStorageReadWrite},
    {2, BindingKind::kStorageRead},
    {3, BindingKind::kUniform},
    {4, BindingKind::kSampledImage, ImageDimension::k3D},
    {5, BindingKind::kStorageReadWrite},
    {6, BindingKind::kStorageImage},
    {7, BindingKind::kStorageRead},
    {8, BindingKind::kStorageRead},
    {9, BindingKind::kStorageImage},
    {10, BindingKind::kSampler},
    {11, BindingKind::kStorageRead},
};
// "Reduce bindings".
constexpr gpu::BindingSlot kReduceBindings[] = {
    {0, BindingKind::kSampledImage},
    {1, BindingKind::kStorageImage},
    {2, BindingKind::kSampler},
};

constexpr std::uint32_t kCopySource = gpu::kImageCopySrc;

std::uint32_t groups16(std::uint32_t n) {
  return (n + 15) / 16;
}

ImageFormat slot_format(SlotKind kind) {
  return kind == SlotKind::kHdrFrame ? ImageFormat::kRgba16Float : ImageFormat::kRgba8Unorm;
}
// All kinds are written by a shader and can be copied out. Thumbnails and vectorscopes lack the
// sampled usage, so they cannot be the source of a reduction, which samples its input.
std::uint32_t slot_usage(SlotKind kind) {
  const bool sampled = kind != SlotKind::kThumbnail && kind != SlotKind::kVectorscope;
  return kCopySource | gpu::kImageStorage | (sampled ? gpu::kImageSampled : 0u);
}
// How many idle textures of a class survive a lease. The one being leased is counted too, since it
// has no outside holder yet, so a value of 2 leaves one spare and a value of 1 none.
std::size_t idle_kept(SlotKind kind) {
  return kind == SlotKind::kFrame || kind == SlotKind::kHdrFrame || kind == SlotKind::kNavigator
             ? 2
             : 1;
}
// For these kinds the variant splits the pool into separate classes, each with its own idle
// allowance. For the others it is stored but ignored when matching.
bool compares_variant(SlotKind kind) {
  return kind == SlotKind::kFrame || kind == SlotKind::kHdrFrame;
}

// One counter for the whole process, so ids differ between contexts as well. It starts at 1, and
// atomic increments keep ids distinct when several threads create slots.
std::atomic<std::uint64_t>& slot_ids() {
  static std::atomic<std::uint64_t> next{1};
  return next;
}

// A 1 × 1 × 1 image that fills a binding when there is no real one, as the layout needs every slot
// bound.
base::Result<gpu::Image> placeholder(gpu::Device& device, std::string_view label,
                                     ImageDimension dimension, std::uint32_t usage) {
  return device.create_image(label, {dimension, ImageFormat::kRgba8Unorm, {1, 1, 1}, usage});
}

}  // namespace

// Everything is gathered in a local object and returned at the end, so a failure part way gives an
// error and no half-built set.
base::Result<std::shared_ptr<PresentPipelines>> build_present_pipelines(
    gpu::Device& device, const HistogramCodes& codes) {
  auto p = std::make_shared<PresentPipelines>();
  TREVANOKE_ASSIGN_OR_RETURN(
      p->shown_placeholder,
      placeholder(device, "Present stand-in shown", ImageDimension::k2D, gpu::kImageStorage));
  TREVANOKE_ASSIGN_OR_RETURN(
      p->plain_placeholder,
      placeholder(device, "Present stand-in plain", ImageDimension::k2D, gpu::kImageStorage));
  TREVANOKE_ASSIGN_OR_RETURN(
      p->blur_horizontal,
      device.create_pipeline("blur_horizontal", present_0_spv, kPresentBindings));
  TREVANOKE_ASSIGN_OR_RETURN(p->sharpen,
                             device.create_pipeline("sharpen", present_1_spv, kPresentBindings));
  TREVANOKE_ASSIGN_OR_RETURN(p->present,
                             device.create_pipeline("present", present_2_spv, kPresentBindings));
  TREVANOKE_ASSIGN_OR_RETURN(p->judge_only,
                             device.create_pipeline("judge_only", present_3_spv, kPresentBindings));
  TREVANOKE_ASSIGN_OR_RETURN(p->reduce,
                             device.create_pipeline("reduce", reduce_spv, kReduceBindings));
  TREVANOKE_ASSIGN_OR_RETURN(p->reduce_sampler, device.create_sampler("Reduce linear sampler",
                                                                      gpu::SamplerFilter::kLinear));
  // The shader counts into a storage buffer, which is copied into a separate mappable one for the
  // CPU. Both hold 4 bytes a bin and must keep the same size.
  TREVANOKE_ASSIGN_OR_RETURN(p->histogram,
                             device.create_buffer("Histogram", kHistogramBins * 4,
                                                  gpu::kStorage | gpu::kCopySrc | gpu::kCopyDst));
  TREVANOKE_ASSIGN_OR_RETURN(p->histogram_readback,
                             device.create_buffer("Histogram readback", kHistogramBins * 4,
                                                  gpu::kMapRead | gpu::kCopyDst));
  TREVANOKE_ASSIGN_OR_RETURN(p->histogram_codes,
                             device.create_buffer_with_data("Histogram codes", gpu::kStorage,
                                                            std::as_bytes(std::span(codes))));
  TREVANOKE_ASSIGN_OR_RETURN(
      p->no_monitor_profile,
      placeholder(device, "No monitor profile", ImageDimension::k3D, gpu::kImageSampled));
  return p;
}

// The codes matter on the first call only: they are uploaded with the pipelines, and later calls
// return the existing set whatever codes they pass. The context owns the result, so the pointer
// must not outlive `context.present`.
base::Result<PresentPipelines*> present_pipelines_of(GpuContext& context,
                                                     const HistogramCodes& codes) {
  if (!context.present) {
    TREVANOKE_ASSIGN_OR_RETURN(context.present, build_present_pipelines(context.device(), codes));
  }
  return context.present.get();
}

// Gives a texture of exactly the requested size, reusing an idle one of the same class or creating
// one. The slots are kept in order of last lease, newest first, which is what makes trimming from
// the back drop the oldest.
base::Result<LeasedSlot> lease_texture_slot(PresentPipelines& pipelines, gpu::Device& device,
                                            SlotKind kind, std::uint8_t variant,
                                            std::uint32_t width, std::uint32_t height) {
  auto same_class = [&](const PresentPipelines::Entry& e) {
    return e.kind == kind && (!compares_variant(kind) || e.variant == variant);
  };
  // A count of 1 means the pool's own reference is the last one. Holding the shared pointer is
  // therefore what keeps a texture from being reused or dropped.
  auto idle = [](const PresentPipelines::Entry& e) { return e.slot.use_count() == 1; };
  auto& slots = pipelines.slots;
  auto match = std::find_if(slots.begin(), slots.end(), [&](const PresentPipelines::Entry& e) {
    return same_class(e) && e.slot->width == width && e.slot->height == height && idle(e);
  });
  if (match != slots.end()) {
    // Moves the match to the front and keeps the order of the rest: leasing C from A, B, C gives
    // C, A, B.
    std::rotate(slots.begin(), match, match + 1);
  } else {
    auto slot = std::make_shared<TextureSlot>();
    TREVANOKE_ASSIGN_OR_RETURN(slot->texture, device.create_image("Preview", {ImageDimension::k2D,
                                                                              slot_format(kind),
                                                                              {width, height, 1},
                                                                              slot_usage(kind)}));
    slot->id = slot_ids().fetch_add(1);
    slot->width = width;
    slot->height = height;
    slots.insert(slots.begin(), {std::move(slot), kind, variant});
  }
  // The idle slots of the class beyond those kept go, from the back.
  std::size_t seen = 0;
  // With idle frames at indices 0, 2 and 5 and two kept, index 5 is the surplus. Slots in use are
  // skipped and do not count. The new lease sits at the front and is counted first, so it is never
  // dropped.
  std::vector<std::size_t> surplus;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (!same_class(slots[i]) || !idle(slots[i])) continue;
    if (++seen > idle_kept(kind)) surplus.push_back(i);
  }
  // Erasing from the highest index down keeps the remaining indices valid.
  for (auto it = surplus.rbegin(); it != surplus.rend(); ++it) {
    slots.erase(slots.begin() + static_cast<std::ptrdiff_t>(*it));
  }
  // A reused texture keeps its id but gets a new generation, so the pair tells one lease of it
  // from another. It is taken from a counter for the whole pool, not one per slot.
  const std::uint64_t generation = ++pipelines.lease_counter;
  slots.front().slot->generation = generation;
  return LeasedSlot{slots.front().slot, generation};
}

// The order of the appended values is the layout the shaders read, so a value added in the middle
// shifts all that follow. Several options apply to the final pass alone and are sent as 0 in other
// passes.
gpu::ParamBlock present_params(const PresentInputs& in, bool final_pass, bool judged_pass) {
  // 0 means no sharpening, 2 the final pass of the main image, and 1 any other pass with
  // sharpening on, the judged one included.
  const std::uint32_t sharpen = !in.sharpening ? 0u : (final_pass && !judged_pass ? 2u : 1u);
  std::uint32_t clipping = 0;
  // A bit mask: 1 for highlights, 2 for shadows, 3 for both.
  if (final_pass) clipping = (in.clip_highlights ? 1u : 0u) | (in.clip_shadows ? 2u : 0u);
  const std::uint32_t lut = final_pass && in.monitor_lut != nullptr ? in.lut_points : 0u;
  const effects::PostCropVignette none{0.0f, 0.0f, 1.0f, 1.0f, 2.0f, 0.0f, 1.0f, 255};
  const effects::PostCropVignette& v = in.vignette ? *in.vignette : none;
  // Shifted up by one so that 0 can mean no vignette; style 0 is sent as 1. The neutral record
  // above supplies the remaining vignette values when none is set.
  const std::uint32_t style = in.vignette ? std::uint32_t{v.style} + 1u : 0u;
  std::uint32_t view = in.view;
  float cutoff = 0.0f;
  // View 1 takes the high cutoff and view 2 the low one; any other view sends 0. Both constants
  // are sent again near the end of the block, whatever the view.
  if (view == 1) cutoff = kPresentHighCutoff;
  if (view == 2) cutoff = kPresentLowCutoff;
  std::uint32_t judge = 0;
  // 1 means the judged image is bound beside the main one, and 2 that it is stacked and not bound
  // separately. This must agree with `judged_bound` in `encode_present_pass`.
  if (final_pass && !judged_pass && in.judged != nullptr) judge = in.stacked ? 2u : 1u;
  gpu::ParamBlock b;
  b.u32(in.width).u32(in.height).u32(in.crop.x).u32(in.crop.y).u32(in.crop.width);
  b.u32(in.crop.height).u32(in.radius).u32(sharpen).f32(in.amount * in.strength);
  b.f32(in.threshold).u32(clipping).u32(lut).u32(in.origin_x).u32(in.origin_y);
  b.u32(in.full_w).u32(in.full_h).f32(in.scale).f32(in.grain.amount).f32(in.grain.cell);
  b.f32(in.grain.coarse).u32(in.grain.seed);
  b.f32(in.vignette ? v.amount : 0.0f).u32(style).f32(v.highlights).f32(v.scale_x);
  b.f32(v.scale_y).f32(v.power).f32(v.midpoint).f32(v.feather);
  b.u32(in.effects ? 1u : 0u).u32(final_pass && in.counting ? 1u : 0u);
  b.f32(in.halo).f32(in.dark).f32(in.grain.fine);
  // The judged pass sends output space 2 whatever the caller chose for display.
  b.u32(judged_pass ? 2u : in.output_space).u32(view).f32(cutoff);
  b.u32(final_pass && in.write_plain ? 1u : 0u).u32(0).u32(0).u32(judge);
  b.f32(kPresentHighCutoff).f32(kPresentLowCutoff).u32(0);
  return b;
}

std::span<const gpu::BindingSlot> present_bindings() {
  return kPresentBindings;
}

// Records the listed pipelines in order with one shared set of bindings and parameters, so a stage
// that reads what another left in scratch must come later in the list. The extent is in pixels and
// is rounded up to groups of 16.
base::Status encode_present_pass(PresentPipelines& pipelines, gpu::Device& device,
                                 const PresentInputs& inputs, gpu::Commands& commands,
                                 const gpu::Image& shown, const gpu::Image& plain, bool final_pass,
                                 bool judged_pass, std::span<const gpu::Pipeline* const> list,
                                 std::uint32_t extent_x, std::uint32_t extent_y) {
  TREVANOKE_ASSIGN_OR_RETURN(
      gpu::Buffer params,
      device.uniform_buffer("Present parameters", present_params(inputs, final_pass, judged_pass)));
  // The judged pass runs the same shaders over the judged image by putting it in the place of the
  // developed one.
  const gpu::Buffer& developed =
      judged_pass && inputs.judged != nullptr ? *inputs.judged : inputs.developed;
  // In the judged pass that buffer is already bound at 0 for reading and writing, so it must not
  // appear at 8 for reading as well. Slot 8 still needs a buffer, and the positions fill it.
  const bool judged_bound = inputs.judged != nullptr && !inputs.stacked && !judged_pass;
  const gpu::Image& lut =
      inputs.monitor_lut != nullptr ? *inputs.monitor_lut : pipelines.no_monitor_profile;
  const gpu::BufferBinding bindings[] = {
      {0, developed},
      {1, inputs.scratch},
      {2, inputs.weights},
      {3, params},
      gpu::image_binding(4, lut),
      {5, pipelines.histogram},
      gpu::image_binding(6, shown),
      {7, inputs.positions},
      {8, judged_bound ? *inputs.judged : inputs.positions},
      gpu::image_binding(9, plain),
      gpu::sampler_binding(10, pipelines.reduce_sampler),
      {11, pipelines.histogram_codes},
  };
  for (const gpu::Pipeline* pipeline : list) {
    commands.dispatch(*pipeline, bindings, groups16(extent_x), groups16(extent_y));
  }
  return {};
}

// Scales the longer side down to `long_edge` and never enlarges. 6000 × 4000 with an edge of 1500
// gives 1500 × 1000. A thin image keeps at least one pixel: 10000 × 10 with an edge of 256 rounds
// its short side to 0, which is raised to 1. An edge of 0 is taken as 1.
std::array<std::uint32_t, 2> reduced_texture_size(std::uint32_t w, std::uint32_t h,
                                                  std::uint32_t long_edge) {
  const std::uint32_t edge = std::max<std::uint32_t>(long_edge, 1);
  const std::uint32_t longer = std::max(w, h);
  if (longer <= edge) return {w, h};
  const double s = static_cast<double>(edge) / static_cast<double>(longer);
  auto side = [&](std::uint32_t n) {
    const double v = std::round(static_cast<double>(n) * s);
    return static_cast<std::uint32_t>(std::clamp(v, 1.0, 4294967295.0));
  };
  return {side(w), side(h)};
}

base::Result<LeasedSlot> encode_reduce_pass(std::uint32_t crop_w, std::uint32_t crop_h,
                                            PresentPipelines& pipelines, gpu::Device& device,
                                            SlotKind kind, const gpu::Image& source,
                                            std::uint32_t long_edge, gpu::Commands& commands) {
  const auto [w, h] = reduced_texture_size(crop_w, crop_h, long_edge);
  // The variant keeps just the low byte of the edge, so 300 and 44 give the same value. The pool
  // also compares the exact size, so a texture of other dimensions is not matched.
  TREVANOKE_ASSIGN_OR_RETURN(
      LeasedSlot leased, lease_texture_slot(pipelines, device, kind,
                                            static_cast<std::uint8_t>(long_edge & 0xffu), w, h));
  commands.dispatch(pipelines.reduce,
                    {gpu::image_binding(0, source), gpu::image_binding(1, leased.slot->texture),
                     gpu::sampler_binding(2, pipelines.reduce_sampler)},
                    groups16(w), groups16(h));
  return leased;
}

// ---- readbacks ----

std::uint32_t readback_row_bytes(std::uint32_t width) {
  // Rows in a texture copy must start on 256-byte boundaries. A width of 64 fills 256 bytes
  // exactly and stays as it is; a width of 100 needs 400 and is padded to 512.
  const std::uint32_t row = 4 * width;
  return width % 64 == 0 ? row : row / 256 * 256 + 256;
}

// Records a copy into a cached mappable buffer. The returned record carries the padded row length,
// which the readers below need to find each row.
base::Result<TextureReadback> copy_texture_for_readback(gpu::Device& device,
                                                        gpu::Commands& commands,
                                                        const gpu::Image& texture,
                                                        CachedBuffer& slot,
                                                        std::string_view label) {
  const gpu::ImageExtent& e = texture.extent();
  TextureReadback r{e.width, e.height, readback_row_bytes(e.width), {}};
  const std::uint64_t needed = std::uint64_t{r.bytes_per_row} * r.height;
  // The buffer is replaced when it is missing or too small and is otherwise reused, even if larger
  // than needed. The size is noted after creation has succeeded.
  if (!slot.buffer || slot.size < needed) {
    TREVANOKE_ASSIGN_OR_RETURN(slot.buffer,
                               device.create_buffer(label, needed, gpu::kMapRead | gpu::kCopyDst));
    slot.size = needed;
  }
  commands.copy_image_to_buffer(texture, slot.buffer, 0, r.bytes_per_row);
  r.buffer = slot.buffer;
  return r;
}

// Copies each row without its padding: at width 100, 400 bytes are taken from every 512. The
// commands holding the copy must have been submitted first.
base::Result<RgbReadback> read_rgba_rows(gpu::Device& device, const TextureReadback& readback) {
  const std::uint64_t row = std::uint64_t{readback.width} * 4;
  TREVANOKE_ASSIGN_OR_RETURN(
      std::vector<std::byte> mapped,
      device.read_mapped(readback.buffer, 0,
                         std::uint64_t{readback.bytes_per_row} * readback.height));
  RgbReadback out{readback.width, readback.height,
                  std::vector<std::uint8_t>(row * readback.height)};
  for (std::uint32_t y = 0; y < readback.height; ++y) {
    std::memcpy(out.samples.data() + y * row,
                mapped.data() + std::uint64_t{y} * readback.bytes_per_row, row);
  }
  return out;
}

// Drops the fourth byte of each pixel and the row padding, and tells whether the parallel path was
// chosen. There are no bounds checks: `rows` must hold height · padded bytes and `rgb` 3 · width ·
// height. At width 100 with rows of 512, row 2 is read from byte 1024 and written from byte 600.
bool unpack_rgba_rows(std::span<const std::byte> rows, std::uint32_t width, std::uint32_t height,
                      std::uint32_t padded, std::span<std::uint8_t> rgb) {
  auto unpack = [&](std::size_t y) {
    const auto* in = reinterpret_cast<const std::uint8_t*>(rows.data()) + y * padded;
    std::uint8_t* out = rgb.data() + y * width * 3;
    for (std::uint32_t x = 0; x < width; ++x) {
      out[3 * x] = in[4 * x];
      out[3 * x + 1] = in[4 * x + 1];
      out[3 * x + 2] = in[4 * x + 2];
    }
  };
  // Each row writes its own stretch of the output, so rows can run in any order. Smaller images
  // stay on the calling thread. The product is taken in 64 bits so that large sides do not wrap.
  const bool parallel = std::uint64_t{width} * height >= kParallelUnpackPixels;
  if (parallel) {
    (void)base::parallel_for(height, unpack);
  } else {
    for (std::size_t y = 0; y < height; ++y) unpack(y);
  }
  return parallel;
}

// Like `read_rgba_rows` but with three bytes a pixel. The output is sized here before unpacking,
// as the unpacker writes through a fixed span.
base::Result<RgbReadback> read_rgb_rows(gpu::Device& device, const TextureReadback& readback) {
  TREVANOKE_ASSIGN_OR_RETURN(
      std::vector<std::byte> mapped,
      device.read_mapped(readback.buffer, 0,
                         std::uint64_t{readback.bytes_per_row} * readback.height));
  RgbReadback out{readback.width, readback.height,
                  std::vector<std::uint8_t>(std::size_t{readback.width} * readback.height * 3)};
  unpack_rgba_rows(mapped, readback.width, readback.height, readback.bytes_per_row, out.samples);
  return out;
}

}  // namespace trevanoke::engine
