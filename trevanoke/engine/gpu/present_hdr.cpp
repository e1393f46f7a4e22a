/*
 * Turns a photo region into one of three HDR results on the GPU: limited master pixels, a
 * half-float window frame or an 8-bit threshold view. Both public entry points lead to one
 * template, which records the develop stage, optional sharpening, the present pass and a readback
 * copy into one command list, submits it, waits, and unpacks the mapped bytes on the CPU. The
 * pipelines, the sharpening scratch and the leased textures belong to the context's present
 * objects, which the SDR present uses too. Cancellation is looked at just before the submission
 * and again after the wait.
 */
#include "trevanoke/engine/gpu/present_hdr.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "trevanoke/engine/gpu/shaders/present_hdr_0.spv.h"
#include "trevanoke/engine/gpu/shaders/present_hdr_1.spv.h"
#include "trevanoke/engine/gpu/shaders/present_hdr_2.spv.h"
#include "trevanoke/engine/gpu/shaders/present_hdr_3.spv.h"

namespace trevanoke::engine {
namespace {

using gpu::BindingKind;

// One layout serves all four pipelines, so each dispatch binds all seven slots. The list built in
// present_hdr_region has to keep these numbers: 0 developed pixels, 1 blur scratch, 2 kernel
// weights, 3 parameters, 4 half-float output, 5 positions, 6 byte output.
constexpr gpu::BindingSlot kHdrPresentBindings[] = {
    {0, BindingKind::kStorageReadWrite}, {1, BindingKind::kStorageReadWrite},
    {2, BindingKind::kStorageRead},      {3, BindingKind::kUniform},
    {4, BindingKind::kStorageImage},     {5, BindingKind::kStorageRead},
    {6, BindingKind::kStorageImage},
};

base::Error superseded() {
  return base::make_error(base::ErrorKind::kCancelled, std::string(gpu::kRenderSuperseded));
}
bool cancelled(const base::CancelFlag* cancel) {
  return cancel != nullptr && cancel->is_cancelled();
}
// Groups of 16 that cover n pixels: 16 gives 1, 17 gives 2. The sum is taken in 64 bits so that an
// n near the 32-bit maximum does not wrap.
std::uint32_t groups16(std::uint32_t n) {
  return static_cast<std::uint32_t>((std::uint64_t{n} + 15) / 16);
}

// A colour as the shader unpacks it: red in the lowest byte, alpha 255.
std::uint32_t packed(const std::array<std::uint8_t, 3>& c) {
  return std::uint32_t{c[0]} | std::uint32_t{c[1]} << 8 | std::uint32_t{c[2]} << 16 | 0xff000000u;
}

// The linear ProPhoto to linear sRGB matrix, row by row.
constexpr float kProPhotoToSrgb[9] = {2.0343993f,    -0.7274499f,  -0.3067906f,
                                      -0.22880775f,  1.2317016f,   -0.002916783f,
                                      -0.008567696f, -0.15324983f, 1.1615777f};
// The HDR colours (the CPU threshold view's), and the shadow clipping colour.
constexpr std::array<std::array<std::uint8_t, 3>, 4> kStopColors{
    {{131, 165, 107}, {121, 135, 238}, {248, 236, 120}, {188, 238, 252}}};
constexpr std::array<std::uint8_t, 3> kWithin{254, 188, 0}, kBeyond{255, 1, 2},
    kShadow{40, 80, 255};
// A fraction of the peak, not an absolute level: with an HDR limit of 2 the peak is 2^2 = 4 and
// the clip level sent to the shader is 3.996.
constexpr float kHighlightClip = 0.999f;

base::Result<std::shared_ptr<HdrPresentPipelines>> build_hdr_present_pipelines(
    gpu::Device& device) {
  auto p = std::make_shared<HdrPresentPipelines>();
  TREVANOKE_ASSIGN_OR_RETURN(
      p->encode, device.create_pipeline("encode", present_hdr_0_spv, kHdrPresentBindings));
  TREVANOKE_ASSIGN_OR_RETURN(
      p->blur_horizontal,
      device.create_pipeline("blur_horizontal", present_hdr_1_spv, kHdrPresentBindings));
  TREVANOKE_ASSIGN_OR_RETURN(
      p->sharpen, device.create_pipeline("sharpen", present_hdr_2_spv, kHdrPresentBindings));
  TREVANOKE_ASSIGN_OR_RETURN(
      p->present, device.create_pipeline("present", present_hdr_3_spv, kHdrPresentBindings));
  const auto stand_in = [&](gpu::ImageFormat format) {
    return device.create_image("HDR present stand-in",
                               {gpu::ImageDimension::k2D, format, {1, 1, 1}, gpu::kImageStorage});
  };
  TREVANOKE_ASSIGN_OR_RETURN(p->half_placeholder, stand_in(gpu::ImageFormat::kRgba16Float));
  TREVANOKE_ASSIGN_OR_RETURN(p->byte_placeholder, stand_in(gpu::ImageFormat::kRgba8Unorm));
  return p;
}

base::Result<HdrPresentPipelines*> hdr_pipelines_of(PresentPipelines& present,
                                                    gpu::Device& device) {
  // A failed build leaves the field empty, so the next call tries again. The field is a
  // shared_ptr<void>, which still destroys the object as its real type; the cast below relies on
  // an HdrPresentPipelines being the only thing stored there. The returned pointer is borrowed.
  if (!present.hdr) {
    TREVANOKE_ASSIGN_OR_RETURN(std::shared_ptr<HdrPresentPipelines> built,
                               build_hdr_present_pipelines(device));
    present.hdr = std::move(built);
  }
  return static_cast<HdrPresentPipelines*>(present.hdr.get());
}

// The row pitch of a half-float RGBA texture's readback: 8 bytes a texel, rounded up to 256.
std::uint32_t half_row_bytes(std::uint32_t width) {
  // A width of 100 gives 800 bytes, padded to 1,024; a width of 32 gives exactly 256. Readers step
  // by this pitch but use only the first 8 × width bytes of a row.
  const std::uint64_t row = std::uint64_t{width} * 8;
  return static_cast<std::uint32_t>((row + 255) / 256 * 256);
}

}  // namespace

float float_from_half(std::uint16_t half) {
  const std::uint32_t sign = std::uint32_t{half & 0x8000u} << 16;
  const std::uint32_t exponent = (half >> 10) & 0x1fu;
  std::uint32_t mantissa = half & 0x3ffu;
  if (exponent == 0x1f) return std::bit_cast<float>(sign | 0x7f800000u | mantissa << 13);
  // 112 rebiases the exponent from 15 to 127: 0x3c00 has the field 15, which becomes 127 and gives
  // 1.0.
  if (exponent != 0) return std::bit_cast<float>(sign | (exponent + 112) << 23 | mantissa << 13);
  // Zero has to leave here, with its sign: the loop below would not end on a mantissa without a
  // set bit.
  if (mantissa == 0) return std::bit_cast<float>(sign);
  // A subnormal half: normalise it.
  std::uint32_t e = 113;
  // Shifts until the leading one reaches bit 10, where the mask in the return drops it as the
  // implicit bit. For 0x0001 that takes ten shifts, so e falls from 113 to 103 and the value is
  // 2^(103 − 127) = 2^−24.
  while ((mantissa & 0x400u) == 0) {
    mantissa <<= 1;
    --e;
  }
  return std::bit_cast<float>(sign | e << 23 | (mantissa & 0x3ffu) << 13);
}

// Bisects over bit patterns instead of inverting the curve, which yields the exact last float that
// passes in this arithmetic. It works because non-negative floats sort like their bits read as
// integers. The answer lies on the linear branch, near 0.001 / 12.92 ≈ 0.0000774.
float hdr_crushed_below() {
  const auto encode = [](float x) {
    return x <= 0.0031308f ? x * 12.92f : 1.055f * std::pow(x, 1.0f / 2.4f) - 0.055f;
  };
  // The float at lo always encodes to at most 0.001 and the one at hi to more, starting from 0.0
  // and 1.0. Once the two are neighbours, lo is the answer.
  std::uint32_t lo = 0, hi = std::bit_cast<std::uint32_t>(1.0f);
  while (hi - lo > 1) {
    const std::uint32_t mid = lo + (hi - lo) / 2;
    if (encode(std::bit_cast<float>(mid)) <= 0.001f) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return std::bit_cast<float>(lo);
}

// The order of the appends is the block's layout, so fields can move only together with the
// shader's declaration. The size comes as arguments because fill_finishing does not set it in
// `in`.
gpu::ParamBlock hdr_present_params(std::uint32_t width, std::uint32_t height,
                                   const PresentInputs& in, const model::Recipe& recipe,
                                   const HdrPresentTarget& target) {
  const float peak = std::exp2(recipe.hdr.limit);
  const bool frame = target.output == HdrOutput::kWindowFrame;
  const bool view = target.output == HdrOutput::kThresholdView;
  const bool marked = frame && target.marks.has_value();
  // The master keeps these defaults. A window frame takes its headroom from the target and the
  // rest only when marks are given; a threshold view uses one headroom for both showing and
  // judging.
  float headroom = 1.0f, judge = 1.0f;
  bool visualize = false;
  std::uint32_t marks = 0;
  if (frame) {
    headroom = target.headroom;
    if (marked) {
      judge = target.marks->judge_headroom;
      visualize = target.marks->visualize;
      marks = (target.marks->highlights ? 1u : 0u) + (target.marks->shadows ? 2u : 0u);
    }
  } else if (view) {
    headroom = judge = target.headroom;
    visualize = target.visualize;
  }
  gpu::ParamBlock b;
  b.u32(width).u32(height).u32(in.crop.x).u32(in.crop.y).u32(in.crop.width).u32(in.crop.height);
  b.u32(in.radius).u32(in.sharpening ? 1u : 0u);
  b.f32(in.strength * in.amount).f32(in.threshold).f32(in.halo).f32(in.dark);
  b.f32(peak).f32(headroom);
  b.u32(target.output == HdrOutput::kMaster ? 1u : 0u);
  b.u32(view ? (target.highlights ? 1u : 2u) : 0u);
  for (float m : kProPhotoToSrgb) b.f32(m);
  b.f32(kHighlightClip * peak).f32(hdr_crushed_below()).f32(judge);
  b.u32(visualize ? 1u : 0u).u32(marks);
  b.u32(packed(kWithin)).u32(packed(kBeyond));
  for (const auto& c : kStopColors) b.u32(packed(c));
  b.u32(packed(kShadow)).u32(0).u32(0).u32(0);
  return b;
}

namespace {

// The present of a w × h region in either input form of the develop stage.
template <class Region>
base::Result<HdrPresentation> present_hdr_region(
    GpuContext& context, const Region& region, std::uint32_t w, std::uint32_t h,
    const PixelParams& params, const model::Recipe& recipe, const PresentGeometry& geometry,
    const HdrPresentTarget& target, const HistogramCodes& codes, const base::CancelFlag* cancel) {
  gpu::Device& device = context.device();
  const std::uint64_t n = std::uint64_t{w} * h;
  gpu::Commands commands("HDR present");
  TREVANOKE_ASSIGN_OR_RETURN(EncodedDevelop developed,
                             encode_develop_stage(context, region, params, params.render_space,
                                                  nullptr, false, false, commands));
  TREVANOKE_ASSIGN_OR_RETURN(PresentPipelines * pp, present_pipelines_of(context, codes));
  TREVANOKE_ASSIGN_OR_RETURN(HdrPresentPipelines * hp, hdr_pipelines_of(*pp, device));

  CachedBuffer& scratch_slot = pp->sharpening_scratch;
  // One 4-byte value a pixel, 3,200,000 bytes for 1000 × 800. The buffer is needed even without
  // sharpening, since slot 1 is always bound. The slot is shared with the SDR present and replaced
  // only when too small.
  if (!scratch_slot.buffer || scratch_slot.size < 4 * n) {
    TREVANOKE_ASSIGN_OR_RETURN(scratch_slot.buffer,
                               device.create_buffer("Sharpening blur", 4 * n, gpu::kStorage));
    scratch_slot.size = 4 * n;
  }
  PresentInputs in;
  const std::vector<float> weights = fill_finishing(in, recipe, geometry);
  TREVANOKE_ASSIGN_OR_RETURN(gpu::Buffer weight_buffer,
                             device.create_buffer_with_data("Sharpening weights", gpu::kStorage,
                                                            std::as_bytes(std::span(weights))));
  TREVANOKE_ASSIGN_OR_RETURN(gpu::Buffer block,
                             device.uniform_buffer("HDR present parameters",
                                                   hdr_present_params(w, h, in, recipe, target)));

  const PresentCrop& crop = in.crop;
  // Stays empty for the master, which is read from a buffer. The later dereferences sit on the
  // paths of the other two outputs.
  std::optional<LeasedSlot> leased;
  if (target.output != HdrOutput::kMaster) {
    const SlotKind kind =
        target.output == HdrOutput::kWindowFrame ? SlotKind::kHdrFrame : SlotKind::kFrame;
    TREVANOKE_ASSIGN_OR_RETURN(
        leased, lease_texture_slot(*pp, device, kind, target.variant, crop.width, crop.height));
  }
  const bool to_frame = target.output == HdrOutput::kWindowFrame;
  const bool to_view = target.output == HdrOutput::kThresholdView;
  const gpu::BufferBinding bindings[] = {
      {0, developed.output},
      {1, scratch_slot.buffer},
      {2, weight_buffer},
      {3, block},
      gpu::image_binding(4, to_frame ? leased->slot->texture : hp->half_placeholder),
      {5, developed.positions},
      gpu::image_binding(6, to_view ? leased->slot->texture : hp->byte_placeholder),
  };
  // These three passes run in this order over the whole region, while the present pass after them
  // covers just the crop.
  if (in.sharpening) {
    for (const gpu::Pipeline* pipeline : {&hp->encode, &hp->blur_horizontal, &hp->sharpen}) {
      commands.dispatch(*pipeline, bindings, groups16(w), groups16(h));
    }
  }
  commands.dispatch(hp->present, bindings, groups16(crop.width), groups16(crop.height));

  gpu::Buffer master_readback;
  std::optional<TextureReadback> frame_back;
  CachedBuffer frame_slot;  // "Frame readback" is made per present
  const std::uint32_t half_row = half_row_bytes(crop.width);
  // The master copies the whole developed region at 12 bytes a pixel, without row padding; the
  // crop is cut out on the CPU after the wait.
  if (target.output == HdrOutput::kMaster) {
    TREVANOKE_ASSIGN_OR_RETURN(
        master_readback,
        device.create_buffer("HDR master readback", 12 * n, gpu::kMapRead | gpu::kCopyDst));
    commands.copy(developed.output, 0, master_readback, 0, 12 * n);
  } else if (to_frame && target.frame) {
    // The window frame's half-float texels, at a row pitch of 8 bytes a texel rounded to 256.
    TREVANOKE_ASSIGN_OR_RETURN(
        master_readback,
        device.create_buffer("Frame readback", std::uint64_t{half_row} * crop.height,
                             gpu::kMapRead | gpu::kCopyDst));
    commands.copy_image_to_buffer(leased->slot->texture, master_readback, 0, half_row);
  } else if (to_view && target.frame) {
    TREVANOKE_ASSIGN_OR_RETURN(
        frame_back, copy_texture_for_readback(device, commands, leased->slot->texture, frame_slot,
                                              "Frame readback"));
  }
  // Up to here a cancelled present costs no GPU work, as the command list is dropped unsubmitted.
  // Later the flag is not looked at until the wait has ended.
  if (cancelled(cancel)) return std::unexpected(superseded());

  TREVANOKE_ASSIGN_OR_RETURN(std::uint64_t index,
                             device.submit(std::move(commands), context.serialized()));
  mark_kept_colors_valid(context);
  TREVANOKE_TRY(device.wait_outcome_status(
      device.wait_for_submission_uncancelled(index, context.serialized())));
  // Read-back memory stays mapped on this device layer: the mapping has reported once the wait
  // is done, so no mapping deadline can pass.
  switch (target.output) {
    case HdrOutput::kMaster: {
      TREVANOKE_ASSIGN_OR_RETURN(std::vector<std::byte> bytes,
                                 device.read_mapped(master_readback, 0, 12 * n));
      RgbImage image{std::vector<RgbF>(std::size_t{crop.width} * crop.height), crop.width,
                     crop.height};
      const float none = std::numeric_limits<float>::quiet_NaN();
      for (std::uint32_t y = 0; y < crop.height; ++y) {
        // With w = 100 and a crop at (10, 5), output row 2 starts at pixel (5 + 2) × 100 + 10 =
        // 710, which is byte 8,520.
        const std::size_t row = (std::size_t{crop.y} + y) * w + crop.x;
        std::memcpy(&image.pixels[std::size_t{y} * crop.width], bytes.data() + 12 * row,
                    std::size_t{12} * crop.width);
      }
      for (RgbF& px : image.pixels) {
        // A hugely negative red marks a pixel without a sample; all three channels then become
        // NaN.
        if (px[0] <= -1e37f) px = {none, none, none};
      }
      if (cancelled(cancel)) return std::unexpected(superseded());
      return HdrPresentation(std::move(image));
    }
    case HdrOutput::kWindowFrame: {
      HdrWindowFrame shown{std::move(*leased), crop.width, crop.height, {}};
      if (target.frame) {
        TREVANOKE_ASSIGN_OR_RETURN(
            std::vector<std::byte> bytes,
            device.read_mapped(master_readback, 0, std::uint64_t{half_row} * crop.height));
        shown.readback.resize(std::size_t{crop.width} * crop.height * 4);
        for (std::uint32_t y = 0; y < crop.height; ++y) {
          // Source rows advance by the padded pitch, output rows by the packed width: at width 100
          // the rows start 1,024 bytes apart, but 800 bytes are read and 400 floats written.
          const std::byte* row = bytes.data() + std::size_t{y} * half_row;
          float* out = shown.readback.data() + std::size_t{y} * crop.width * 4;
          for (std::size_t i = 0; i < std::size_t{crop.width} * 4; ++i) {
            std::uint16_t half = 0;
            std::memcpy(&half, row + 2 * i, 2);
            out[i] = float_from_half(half);
          }
        }
      }
      if (cancelled(cancel)) return std::unexpected(superseded());
      return HdrPresentation(std::move(shown));
    }
    case HdrOutput::kThresholdView:
      // Only the threshold view leaves the switch, so `leased` still holds its slot below.
      break;
  }
  SdrPresentation view;
  if (frame_back) {
    TREVANOKE_ASSIGN_OR_RETURN(view.frame_readback, read_rgba_rows(device, *frame_back));
  }
  if (cancelled(cancel)) return std::unexpected(superseded());
  view.frame = std::move(*leased);
  return HdrPresentation(std::move(view));
}

}  // namespace

base::Result<HdrPresentation> present_hdr_on_gpu(
    GpuContext& context, const std::shared_ptr<const SampledRegion>& region,
    const PixelParams& params, const model::Recipe& recipe, const PresentGeometry& geometry,
    const HdrPresentTarget& target, const HistogramCodes& codes, const base::CancelFlag* cancel) {
  // Checked first because the call below reads the size through the pointer.
  if (!region) return base::fail(base::ErrorKind::kInvalid, "No sampled region to present");
  return present_hdr_region(context, region, region->width, region->height, params, recipe,
                            geometry, target, codes, cancel);
}

base::Result<HdrPresentation> present_hdr_on_gpu(
    GpuContext& context, const CpuRegion& region, const PixelParams& params,
    const model::Recipe& recipe, const PresentGeometry& geometry, const HdrPresentTarget& target,
    const HistogramCodes& codes, const base::CancelFlag* cancel) {
  return present_hdr_region(context, region, region.width, region.height, params, recipe, geometry,
                            target, codes, cancel);
}

}  // namespace trevanoke::engine
