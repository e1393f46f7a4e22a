/*
 * Runs the preview's GPU steps on one Vulkan context and one kept region, `sampled_`. A caller
 * first runs sample_resident_region(), which makes the photo resident and samples it; the presents
 * of a resident source then develop that region and fail until one of the source's size is there.
 * HDR presents go through present_sampled_hdr(), SDR presents and the histogram through
 * present_sampled(), which can also take samples handed over from the CPU. A step that cannot run
 * answers with an error, false or an empty result, so the caller can take another path.
 */
#include "trevanoke/engine/render/vulkan_preview_device.h"

#include <algorithm>
#include <cmath>

#include "trevanoke/engine/geometry/sampling_header.h"
#include "trevanoke/engine/gpu/develop_region.h"
#include "trevanoke/engine/gpu/present_hdr.h"
#include "trevanoke/engine/gpu/preview_finishing.h"
#include "trevanoke/engine/gpu/resident_photo.h"
#include "trevanoke/engine/local/sharpening.h"
#include "trevanoke/engine/render/clip_judging.h"

namespace trevanoke::engine {
namespace {

// Compares two sampling keys behind untyped pointers. Both must point to a StageInput;
// sample_resident_region() ensures this by storing this function next to the StageInput it belongs
// to.
bool same_sampling_key(const void* a, const void* b) {
  return same_stage_input(*static_cast<const StageInput*>(a), *static_cast<const StageInput*>(b));
}

base::Error not_on_device() {
  return base::make_error(base::ErrorKind::kUnsupported, "This GPU step is not on the device");
}

}  // namespace

GpuLimits VulkanPreviewDevice::limits() const {
  // The device may only be asked while the context is on; without one the default limits are
  // given.
  return context_.on() ? context_.device().limits() : GpuLimits{};
}

base::Status VulkanPreviewDevice::check_develop_region(const DevelopSource& source,
                                                       std::size_t own_tables,
                                                       std::size_t profile_tables,
                                                       const base::CancelFlag& cancel) {
  if (!context_.on()) return std::unexpected(not_on_device());
  // The `engine::` prefix reaches the free function; without it the name would find this member,
  // which hides it. sample_resident_region() and release_resident_photo() need the prefix for the
  // same reason.
  return engine::check_develop_region(context_.device().limits(), source.width, source.height,
                                      own_tables, profile_tables, &cancel);
}

// Does nothing while the context is off. pop_error_scope() then gives no error either, so a caller
// can keep its push and pop pairs without asking whether there is a device.
void VulkanPreviewDevice::push_error_scope(GpuErrorFilter filter) {
  if (context_.on()) context_.device().push_error_scope(filter);
}

std::optional<std::string> VulkanPreviewDevice::pop_error_scope() {
  // An empty result stands both for a context that is off and for a scope that caught nothing; of
  // a caught error only the text is passed on.
  if (!context_.on()) return std::nullopt;
  std::optional<base::Error> caught = context_.device().pop_error_scope();
  if (!caught) return std::nullopt;
  return caught->message;
}

namespace {

// The HDR present of the region sampled last: refused as a device failure (the render takes the
// CPU path) without a device, a resident source, the sampled region of the source's size or HDR
// parameters.
base::Result<HdrPresentation> present_sampled_hdr(
    GpuContext& context, const std::shared_ptr<const SampledRegion>& region,
    const DevelopSource& source, const PixelParams& params, const model::Recipe& recipe,
    const PresentGeometry& geometry, const HdrPresentTarget& target,
    const base::CancelFlag& cancel) {
  // These checks come first because the size comparison below reads through `region`, which is
  // null until a sampling has succeeded.
  if (!context.on() || !source.resident_photo || region == nullptr) {
    return std::unexpected(not_on_device());
  }
  // The region may stem from a sampling for another size: with a region of 180 × 120, a source of
  // width 179 is refused here instead of being presented with a geometry that does not fit.
  if (region->width != source.width || region->height != source.height) {
    return base::fail(base::ErrorKind::kInvalid,
                      "The sampled region does not have the develop region's size");
  }
  // The HDR slot must hold 0 or more. The negated comparison also refuses NaN, which `< 0.0f`
  // would let through.
  if (!(params.at(slot::HDR) >= 0.0f)) {
    return base::fail(base::ErrorKind::kInvalid, "Not an HDR master's parameters");
  }
  return present_hdr_on_gpu(context, region, params, recipe, geometry, target, srgb_code_lut(),
                            &cancel);
}

// The geometry of a present request's crop; an unset sharpening radius becomes 1.
PresentGeometry geometry_of(const InnerRecord& inner) {
  // The values are positional and must follow the order of PresentGeometry's fields: crop, offset,
  // output size, radius, scale. A radius of 0, below 0 or NaN fails the test and becomes 1, while
  // 2.5 is kept; the scale is passed on unchanged.
  return {inner.x,         inner.y,          inner.width,
          inner.height,    inner.x0,         inner.y0,
          inner.out_width, inner.out_height, inner.radius > 0.0f ? inner.radius : 1.0f,
          inner.scale};
}

// A window frame or threshold view of the region sampled last: "Invalid display headroom" for a
// headroom below 1 or infinite, else the HDR present at the request's crop.
base::Result<HdrPresentation> present_hdr_view(GpuContext& context,
                                               const std::shared_ptr<const SampledRegion>& region,
                                               const PresentRequest& request,
                                               const HdrPresentTarget& target,
                                               const base::CancelFlag& cancel) {
  // A headroom of exactly 1 passes and 0.5 does not; the negation catches NaN as well.
  // `request.params` and `request.recipe` are dereferenced below without a test, so the callers
  // check them for null beforehand.
  if (!(target.headroom >= 1.0f) || std::isinf(target.headroom)) {
    return base::fail(base::ErrorKind::kInvalid, "Invalid display headroom");
  }
  return present_sampled_hdr(context, region, request.source, *request.params, *request.recipe,
                             geometry_of(request.inner), target, cancel);
}

// A presented frame handed back with its read-back 8-bit rows, when it has them.
PresentedFrame frame_with_readback(SdrPresentation shown) {
  // The presentation moves to the heap before the pointer to its rows is taken, since moving it
  // afterwards would leave that pointer at the old object. The read-back pointer shares ownership
  // with the whole presentation, so the rows stay valid as long as either pointer is held, and
  // nothing is copied.
  auto kept = std::make_shared<const SdrPresentation>(std::move(shown));
  std::shared_ptr<const RgbReadback> readback;
  if (kept->frame_readback)
    readback = std::shared_ptr<const RgbReadback>(kept, &*kept->frame_readback);
  return PresentedFrame{std::move(kept), std::move(readback)};
}

}  // namespace

base::Result<PresentedFrame> VulkanPreviewDevice::present_hdr(
    const DevelopSource& source, const PixelParams& params, const model::Recipe& display,
    const HdrPresentOptions* options, const PreviewCrop& crop, const base::CancelFlag& cancel) {
  // The preview's crop of the developed region, blurred at the recipe's full-scale sigma.
  const PresentGeometry geometry{crop.x,
                                 crop.y,
                                 crop.width,
                                 crop.height,
                                 0,
                                 0,
                                 source.width,
                                 source.height,
                                 sharpening::Sharpener::from_recipe(display).sigma,
                                 1.0f};
  // Without options the default target is used, which gives the float RGB master instead of a
  // frame. A crop of 170 × 110 at (4, 4) in a 180 × 120 source gives the geometry {4, 4, 170, 110,
  // 0, 0, 180, 120, sigma, 1}.
  TREVANOKE_ASSIGN_OR_RETURN(
      HdrPresentation shown,
      present_sampled_hdr(context_, sampled_, source, params, display, geometry,
                          options != nullptr ? *options : HdrPresentTarget{}, cancel));
  return PresentedFrame{std::make_shared<const HdrPresentation>(std::move(shown))};
}

base::Result<PresentedFrame> VulkanPreviewDevice::present_sdr(const PresentRequest& request,
                                                              const base::CancelFlag& cancel) {
  GpuPresentRequest asked;
  asked.frame = true;
  TREVANOKE_ASSIGN_OR_RETURN(SdrPresentation shown, present_sampled(request, asked, cancel));
  return frame_with_readback(std::move(shown));
}

base::Result<PresentedFrame> VulkanPreviewDevice::present_threshold(
    const PresentRequest& request, const base::CancelFlag& cancel) {
  // The side is tested here because the HDR branch dereferences it; the SDR branch would otherwise
  // take a missing side as a plain present of the photo.
  if (request.params == nullptr || request.recipe == nullptr || !request.threshold_side) {
    return std::unexpected(not_on_device());
  }
  if (!request.hdr_display_mode) {
    // The SDR view: the present writes the judged side's view in place of the photo.
    GpuPresentRequest asked;
    asked.frame = true;
    TREVANOKE_ASSIGN_OR_RETURN(SdrPresentation shown, present_sampled(request, asked, cancel));
    return frame_with_readback(std::move(shown));
  }
  // The HDR view of the limited master, judged against the display headroom.
  HdrPresentTarget target;
  target.output = HdrOutput::kThresholdView;
  // The request's headroom is taken as it is, so an unset 0 is refused by present_hdr_view().
  // present_window() differs: there 0 keeps the target's own headroom.
  target.headroom = request.headroom;
  target.highlights = *request.threshold_side == ClipSide::kHighlights;
  // Only bit 0 of the display mode counts here: modes 1 and 3 turn the visualization on, modes 0
  // and 2 leave it off.
  target.visualize = (*request.hdr_display_mode & 1) != 0;
  target.frame = true;
  TREVANOKE_ASSIGN_OR_RETURN(HdrPresentation shown,
                             present_hdr_view(context_, sampled_, request, target, cancel));
  // A threshold view target yields the SdrPresentation alternative of the result, so the output
  // set above and the type taken here must change together; std::get throws on any other
  // alternative.
  return frame_with_readback(std::get<SdrPresentation>(std::move(shown)));
}

base::Result<PresentedFrame> VulkanPreviewDevice::present_window(const PresentRequest& request,
                                                                 const base::CancelFlag& cancel) {
  if (request.params == nullptr || request.recipe == nullptr) {
    return std::unexpected(not_on_device());
  }
  HdrPresentTarget target;
  // The options are copied first and the fields this call decides are written over them, so an
  // output set in the options has no effect.
  if (request.present_options != nullptr) target = *request.present_options;
  target.output = HdrOutput::kWindowFrame;
  // A headroom above 0 replaces the one from the options, even an invalid one: 0.5 is taken over
  // and then refused by present_hdr_view(), not silently ignored. 0, a negative value or NaN
  // leaves the target's headroom in place.
  if (request.headroom > 0.0f) target.headroom = request.headroom;
  // The frame's texels ride back in the result, as an SDR frame's rows do.
  target.frame = true;
  TREVANOKE_ASSIGN_OR_RETURN(HdrPresentation shown,
                             present_hdr_view(context_, sampled_, request, target, cancel));
  return PresentedFrame{std::make_shared<const HdrPresentation>(std::move(shown))};
}

base::Result<Histogram> VulkanPreviewDevice::judge(const PresentRequest& request,
                                                   const base::CancelFlag& cancel) {
  // Works on a copy, since the caller's request is const. The threshold side is cleared so that
  // the present counts the photo itself and does not write a threshold view in its place.
  PresentRequest counted = request;
  counted.judge = true;
  counted.threshold_side.reset();
  TREVANOKE_ASSIGN_OR_RETURN(SdrPresentation shown,
                             present_sampled(counted, GpuPresentRequest{}, cancel));
  Histogram counts{};
  std::copy(shown.histogram.begin(), shown.histogram.end(), counts.begin());
  return counts;
}

base::Result<FloatRgbImage> VulkanPreviewDevice::present_master(const PresentRequest& request,
                                                                const base::CancelFlag& cancel) {
  if (request.params == nullptr || request.recipe == nullptr) {
    return std::unexpected(not_on_device());
  }
  // The default target makes the present return float RGB, which the std::get below relies on. The
  // pixels are then moved out of the result, not copied.
  TREVANOKE_ASSIGN_OR_RETURN(
      HdrPresentation shown,
      present_sampled_hdr(context_, sampled_, request.source, *request.params, *request.recipe,
                          geometry_of(request.inner), HdrPresentTarget{}, cancel));
  RgbImage& master = std::get<RgbImage>(shown);
  return FloatRgbImage{std::move(master.pixels), master.width, master.height};
}

bool VulkanPreviewDevice::sample_resident_region(
    const StageInput& key, const SharedPhoto& photo,
    const std::shared_ptr<const CoverageMask>& coverage, const std::vector<float>& header,
    const base::CancelFlag& cancel) {
  // The old region is dropped before any check, so after a failure the presents of a resident
  // source are refused and cannot show the region of an earlier key.
  sampled_.reset();
  // The header's length is tested here because the checks below read its slots 0 and 1; an empty
  // region is refused before any upload.
  if (!context_.on() || photo == nullptr || !photo->pixels ||
      header.size() < sampling::kHeaderLen || key.region.width == 0 || key.region.height == 0) {
    return false;
  }
  // The key must name the photo, and the header its size.
  const gpu::PhotoIdentity asked{PhotoKind::kPhoto, key.photo};
  // The header holds the size as floats, so the photo's size is converted for an exact comparison:
  // a photo of 6000 × 4000 needs 6000.0 and 4000.0 in the first two slots.
  if (!(asked == gpu::PhotoIdentity{PhotoKind::kPhoto, photo}) ||
      header[0] != static_cast<float>(photo->pixels->width()) ||
      header[1] != static_cast<float>(photo->pixels->height())) {
    return false;
  }
  if (!ensure_photo_resident(context_, shared_photo_source(photo, photo->pixels->view(), coverage),
                             &cancel)) {
    return false;
  }
  if (context_.resident == nullptr || !context_.resident->current) return false;
  const ResidentSlot& slot = *context_.resident;
  const gpu::PhotoIdentity& identity = slot.current->first;
  // The slot is checked again after the upload step: it must hold the photo that was asked for,
  // and that photo must still be alive, before its device copy goes into the request.
  if (!(identity == asked) || identity.dead()) return false;
  RegionSampleRequest request;
  // The key is copied into shared storage because the request, and what is kept from it, can
  // outlive the caller's reference.
  request.key = SamplingKey{std::make_shared<const StageInput>(key), &same_sampling_key};
  request.params = header;
  request.photo.identity = identity;
  request.photo.width = static_cast<std::uint32_t>(header[0]);
  request.photo.height = static_cast<std::uint32_t>(header[1]);
  request.photo.on_device = slot.current->second;
  // The photo's own mask (the slot's cached buffer serves it while it is the same object).
  request.photo.mask = coverage;
  request.width = key.region.width;
  request.height = key.region.height;
  sampled_ = engine::sample_resident_region(context_, &cancel, std::move(request));
  return sampled_ != nullptr;
}

base::Result<SdrPresentation> VulkanPreviewDevice::present_sampled(const PresentRequest& request,
                                                                   const GpuPresentRequest& asked,
                                                                   const base::CancelFlag& cancel) {
  // Which input must be there depends on the source: the kept region for a resident photo, the
  // request's own samples otherwise. The lines below dereference the chosen one without another
  // test.
  if (!context_.on() || request.params == nullptr || request.recipe == nullptr ||
      (request.source.resident_photo ? sampled_ == nullptr : request.samples == nullptr)) {
    return std::unexpected(not_on_device());
  }
  const uint32_t width = request.source.resident_photo ? sampled_->width : request.samples->width;
  const uint32_t height =
      request.source.resident_photo ? sampled_->height : request.samples->height;
  if (width != request.source.width || height != request.source.height) {
    return base::fail(base::ErrorKind::kInvalid,
                      "The sampled region does not have the develop region's size");
  }
  const PresentGeometry geometry = geometry_of(request.inner);
  ThresholdSide side = ThresholdSide::kNone;
  if (request.threshold_side) {
    side = *request.threshold_side == ClipSide::kHighlights ? ThresholdSide::kHighlights
                                                            : ThresholdSide::kShadows;
  }
  if (!request.source.resident_photo) {
    // Samples handed over from the CPU; their shared record keys the device's buffers.
    const RegionSamples& s = *request.samples;
    // Widened before the multiplication, as a 32-bit product could wrap and let short buffers
    // pass. Each pixel needs 3 sample floats and 2 position floats: 180 × 120 gives n = 21600, so
    // at least 64800 samples and 43200 positions.
    const std::size_t n = std::size_t{width} * height;
    if (s.samples.size() < 3 * n || s.positions.size() < 2 * n) {
      return base::fail(base::ErrorKind::kInvalid, "The sampled region does not have its size");
    }
    const CpuRegion region{request.samples, s.samples, s.positions, width, height};
    return present_sdr_on_gpu(context_, region, *request.params, *request.recipe, geometry, asked,
                              side, request.judge, srgb_code_lut(), &cancel);
  }
  return present_sdr_on_gpu(context_, sampled_, *request.params, *request.recipe, geometry, asked,
                            side, request.judge, srgb_code_lut(), &cancel);
}

// Gives the address of the denoised photo as an identity, or null when there is none or it is
// gone. The lock is released on return, so the pointer does not keep the photo alive.
const void* VulkanPreviewDevice::resident_denoised_photo() const {
  if (!context_.denoised) return nullptr;
  return context_.denoised->photo.lock().get();
}

void VulkanPreviewDevice::release_resident_photo(const void* photo) {
  if (!context_.on()) return;
  // The address is only looked up among the resident photos; when none matches, nothing is
  // released.
  if (std::optional<gpu::PhotoIdentity> id =
          resident_identity_at(context_, PhotoKind::kPhoto, photo)) {
    engine::release_resident_photo(context_, *id);
  }
}

bool VulkanPreviewDevice::drop_dead_entries() {
  if (!context_.on()) return false;
  return drop_dead_resident_photos(context_);
}

base::Result<std::optional<FloatRgbImage>> VulkanPreviewDevice::finish_preview(
    const FloatRgbImage& pixels, const model::Recipe& recipe, float sigma, std::uint32_t long_edge,
    const base::CancelFlag* cancel) {
  // A resize without sharpening has no blur to size: any valid sigma serves.
  if (recipe.sharpening == 0.0f && !(sigma > 0.0f)) sigma = 1.0f;
  const RgbImage image{pixels.pixels, pixels.width, pixels.height};
  std::optional<RgbImage> finished =
      finish_preview_on_gpu(context_, image, recipe, sigma, long_edge, cancel);
  if (!finished) {
    // No image has two meanings: when the context is now off and has recorded a failure, its text
    // is returned as an error; otherwise the empty optional tells the caller that the finish was
    // not done here.
    if (!context_.on() && context_.gpu_error) {
      return base::fail(base::ErrorKind::kOther, *context_.gpu_error);
    }
    return std::optional<FloatRgbImage>();
  }
  return std::optional<FloatRgbImage>(
      FloatRgbImage{std::move(finished->pixels), finished->width, finished->height});
}

base::Result<std::shared_ptr<PreviewGpuDevice>> make_vulkan_preview_device(gpu::Device device) {
  // A failed set-up returns its error at once, so a device object is only made around a context
  // that was created.
  TREVANOKE_ASSIGN_OR_RETURN(GpuContext context, create_preview_finisher(std::move(device), true));
  return std::shared_ptr<PreviewGpuDevice>(
      std::make_shared<VulkanPreviewDevice>(std::move(context)));
}

}  // namespace trevanoke::engine
