#include "trevanoke/export/export_gpu_pass.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "trevanoke/engine/geometry/render_geometry.h"
#include "trevanoke/engine/gpu/develop_region.h"
#include "trevanoke/engine/gpu/export_band.h"
#include "trevanoke/engine/gpu/export_finish.h"
#include "trevanoke/engine/gpu/export_sampling.h"
#include "trevanoke/engine/masks/mask_adjustments.h"
#include "trevanoke/engine/pixel/highlight_recovery.h"
#include "trevanoke/engine/pixel/render_cancel.h"
#include "trevanoke/engine/render/cpu_stage_render.h"
#include "trevanoke/engine/render/measurement_copy_bundle.h"
#include "trevanoke/engine/render/quality_render.h"
#include "trevanoke/engine/render/render_finishing.h"
#include "trevanoke/engine/retouch/cleanup_noise_reduction.h"
#include "trevanoke/engine/tone/pixel_params.h"
#include "trevanoke/engine/tone/tone_stage.h"
#include "trevanoke/export/export_render.h"
#include "trevanoke/model/effective_recipe.h"
#include "trevanoke/model/recipe_validation.h"

namespace trevanoke::exports {
namespace {

namespace gpu = engine::gpu;
using Kind = ExportGpuFailure::Kind;
using gpu::ExportPhotoFailure;

ExportGpuFailure unavailable(uint8_t reason, std::string_view text) {
  return {Kind::kUnavailable, reason, std::string(text), {}};
}

ExportGpuFailure from_engine(ExportPhotoFailure f) {
  switch (f.kind) {
    case ExportPhotoFailure::Kind::kSuperseded:
      return {Kind::kCancelled, 0, {}, {}};
    case ExportPhotoFailure::Kind::kFailed:
      return {Kind::kFailed, 0, std::move(f.text), std::move(f.error)};
    case ExportPhotoFailure::Kind::kNotPossibleNow:
      return {Kind::kUnavailable, f.reason, std::move(f.text), {}};
    case ExportPhotoFailure::Kind::kDeclined:
      return {Kind::kOutOfMemory,
              static_cast<uint8_t>(FallbackReason::kGpuMemory),
              std::move(f.text),
              {}};
    case ExportPhotoFailure::Kind::kFatal:
      break;
  }
  return {Kind::kDeviceFailed, f.reason, std::move(f.text), {}};
}

// A failed call of the device layer: out of memory, else the export form of its error.
ExportPhotoFailure device_failure(const base::Error& e) {
  if (gpu::is_out_of_memory(e)) {
    return {ExportPhotoFailure::Kind::kDeclined, 4, e.message, std::nullopt};
  }
  return gpu::export_failure_of(e);
}

// A failed CPU step of the render: superseded, else the export's failure.
ExportGpuFailure step_failed(base::Error e) {
  if (e.kind == base::ErrorKind::kCancelled) return {Kind::kCancelled, 0, {}, {}};
  return {Kind::kFailed, 0, e.message, std::move(e)};
}

// The device of the slot, made on first use: none when it is there, else the failure.
std::optional<ExportGpuFailure> ensure_device(ExportDeviceSlot& slot, ExportGpu& gpu,
                                              const base::CancelFlag* cancel) {
  if (engine::is_cancelled(cancel)) return ExportGpuFailure{Kind::kCancelled, 0, {}, {}};
  switch (slot.state) {
    case DeviceSlotState::kDisabled:
      return gpu.with_status([](ExportGpuStatus& s) {
        if (!s.reason_text) return unavailable(0, "GPU export disabled");
        return unavailable(s.reason, *s.reason_text);
      });
    case DeviceSlotState::kPending: {
      // A test's longer waits reach the device layer's own waits too (develop, pyramids).
      engine::GpuOptions options = slot.device_options();
      if (slot.wait_deadline_for_tests)
        options.wait_deadline_for_tests = slot.wait_deadline_for_tests;
      auto made = gpu::create_export_device(options);
      if (auto* refused = std::get_if<gpu::ExportDeviceRefusal>(&made)) {
        return ExportGpuFailure{Kind::kDeviceFailed, refused->reason, refused->text, {}};
      }
      std::unique_ptr<ExportDevice> device =
          std::move(std::get<std::unique_ptr<ExportDevice>>(made));
      if (slot.wait_deadline_for_tests) device->wait_deadline = *slot.wait_deadline_for_tests;
      gpu.with_status([&](ExportGpuStatus& s) {
        s.adapter_name = device->adapter_name;
        s.device_active = true;
        s.untried = false;
      });
      slot.device = std::move(device);
      slot.state = DeviceSlotState::kReady;
      return std::nullopt;
    }
    case DeviceSlotState::kReady:
      break;
  }
  return std::nullopt;
}

// A render prepared as the CPU export prepares it: the recipe rendered (for SDR its SDR render
// recipe without Visualize Range, for an HDR master its render recipe) with its geometry, the
// retouched photo and its measurement copy, the size of the output and the target.
struct Prepared {
  std::optional<model::Recipe> unvisualized;
  model::DerivedRecipe recipe = model::DerivedRecipe::own(model::Recipe{});
  engine::Geometry geometry;
  engine::RenderPhoto retouched;
  engine::MeasurementCopy copy;
  model::Recipe stage;  // the recipe without sharpening, which the finish does
  float scale = 1.0f;
  uint32_t out_width = 0, out_height = 0;
  bool hdr = false;
  float peak = 1.0f;
  engine::OutputSpace space = engine::OutputSpace::kSrgb;  // of the develop
};

// The measurement copy, the stage recipe and the output size (the geometry's, or resized to the
// long edge when the geometry's long side is above it).
base::Status finish_preparing(Prepared& p, uint32_t long_edge, const base::CancelFlag* cancel) {
  TREVANOKE_ASSIGN_OR_RETURN(
      std::optional<engine::MeasurementCopy> copy,
      engine::build_measurement_copy(p.retouched.tone, *p.recipe, p.scale, cancel, nullptr));
  if (!copy) return base::fail(base::ErrorKind::kOther, std::string(engine::kNoMeasurementCopy));
  p.copy = std::move(*copy);
  p.stage = model::clone_recipe(*p.recipe);
  p.stage.sharpening = 0.0f;
  TREVANOKE_TRY(model::validate_recipe(p.stage));
  const uint32_t w = p.geometry.out[0], h = p.geometry.out[1];
  p.out_width = w;
  p.out_height = h;
  if (long_edge != 0 && long_edge < std::max(w, h)) {
    const engine::ResizeTarget t = engine::resize_target(w, h, long_edge);
    p.out_width = t.width;
    p.out_height = t.height;
  }
  return {};
}

// The photo fits the export device whole: 12 bytes a pixel within the storage limit and its
// 16 × 16 tiles within the group limit.
bool photo_fits_export_device(const engine::GpuLimits& limits, uint64_t width, uint64_t height) {
  const uint64_t storage = std::min(limits.max_storage_binding_size, limits.max_buffer_size);
  const uint64_t groups = limits.max_workgroups_per_dimension;
  return 12 * width * height <= storage && (width + 15) / 16 <= groups &&
         (height + 15) / 16 <= groups;
}

// The retouch layer's noise reduction on the export device: the pre-pass's linear form (the
// clean-up algorithm the CPU export runs) on "Export photo", read back as the denoised photo.
// What the device does not take (an AI Denoise blend, a photo over the device's limits) is
// denoised by the CPU step; a device failure is kept and stops the preparation.
struct DeviceDenoise {
  ExportDevice* device = nullptr;
  engine::NoiseReductionStep cpu;
  std::optional<ExportGpuFailure> failure;
  gpu::Buffer photo;  // "Export photo", holding `result`'s pixels
  engine::SharedDevelopedPhoto result;
  // What `result` was made from: the same photo with the same plan gets `result` again (the
  // gain-map pass prepares both renditions of one photo).
  engine::SharedDevelopedPhoto source;
  std::optional<engine::color_noise::NoiseReductionPlan> plan_used;

  base::Result<engine::SharedDevelopedPhoto> operator()(
      const engine::SharedDevelopedPhoto& photo, const model::Recipe& recipe,
      const engine::SharedDevelopedPhoto& ai_denoise, const base::CancelFlag* cancel);
};

base::Result<engine::SharedDevelopedPhoto> DeviceDenoise::operator()(
    const engine::SharedDevelopedPhoto& photo, const model::Recipe& recipe,
    const engine::SharedDevelopedPhoto& ai_denoise, const base::CancelFlag* cancel) {
  if (!cpu) return photo;
  if (photo == nullptr || device == nullptr) return cpu(photo, recipe, ai_denoise, cancel);
  const std::optional<engine::color_noise::NoiseReductionPlan> plan =
      engine::color_noise::noise_reduction_plan(recipe,
                                                engine::usable_ai_denoise_copy(*photo, ai_denoise));
  const uint64_t w = photo->image.pixels.width(), h = photo->image.pixels.height();
  if (!plan || plan->ai_denoise_copy != nullptr || (!plan->chroma && !plan->luma) || w * h == 0 ||
      !photo_fits_export_device(device->device.limits(), w, h)) {
    return cpu(photo, recipe, ai_denoise, cancel);
  }
  if (result != nullptr && source == photo && engine::same_noise_reduction_plan(plan_used, plan)) {
    return result;
  }
  const engine::GpuLimits& limits = device->device.limits();
  gpu::ExportPhotoRequest request;
  request.reference_photo = photo;
  request.photo = photo;
  request.plan = plan;
  request.form = gpu::NoiseForm::kLinear;
  request.on_device = true;
  request.storage_limit = std::min(limits.max_storage_binding_size, limits.max_buffer_size);
  const auto stop = [&](ExportGpuFailure f) -> base::Result<engine::SharedDevelopedPhoto> {
    failure = std::move(f);
    if (failure->kind == Kind::kCancelled) return std::unexpected(engine::render_superseded());
    return base::fail(base::ErrorKind::kOther, failure->text);
  };
  std::variant<gpu::PreparedExportPhoto, ExportPhotoFailure> prepared = ExportPhotoFailure{};
  gpu::Device& d = device->device;
  d.push_error_scope(engine::GpuErrorFilter::kValidation);
  d.push_error_scope(engine::GpuErrorFilter::kInternal);
  d.push_error_scope(engine::GpuErrorFilter::kOutOfMemory);
  {
    gpu::LentPhotoDevice lent(*device);
    prepared = gpu::denoise_export_photo_on_gpu(lent.get(), request, cancel);
  }
  std::optional<base::Error> oom = d.pop_error_scope();
  std::optional<base::Error> internal = d.pop_error_scope();
  std::optional<base::Error> validation = d.pop_error_scope();
  if (auto caught =
          classify_scope_errors(std::move(oom), std::move(internal), std::move(validation))) {
    device->release_kept_buffers();
    return stop(*caught);
  }
  if (auto fault = gpu::export_device_fault(*device)) return stop(from_engine(*fault));
  if (auto* f = std::get_if<ExportPhotoFailure>(&prepared)) return stop(from_engine(*f));
  const gpu::Buffer buffer =
      std::get<gpu::Buffer>(std::get<gpu::PreparedExportPhoto>(prepared).source);
  auto pixels = gpu::read_back_export_rgb_f32(d, buffer, static_cast<uint32_t>(w),
                                              static_cast<uint32_t>(h), cancel);
  if (auto* f = std::get_if<ExportPhotoFailure>(&pixels)) return stop(from_engine(*f));
  TREVANOKE_ASSIGN_OR_RETURN(base::Image3F image, gpu::unpack_rgb(std::get<0>(pixels), w, h));
  // The denoised photo as the clean-up layer makes it: the photo in all but its pixels.
  auto out = std::make_shared<decode::DevelopedPhoto>(engine::photo_like(
      *photo, decode::PixelStore(std::make_shared<const base::Image3F>(std::move(image)))));
  out->image.light = photo->image.light;
  this->photo = buffer;
  result = out;
  source = photo;
  plan_used = plan;
  return result;
}

// The SDR render samples at the export size (the CPU's resize to the long edge then changes
// nothing unless the geometry's rounding left the long side above it).
base::Result<std::unique_ptr<Prepared>> prepare_sdr(const ExportPassRequest& r,
                                                    const engine::NoiseReductionStep& denoise) {
  const engine::RenderPhoto& photo = r.photo.photo;
  const engine::RenderServices& services = r.services;
  if (!photo.tone || !photo.tone->pixels) {
    return base::fail(base::ErrorKind::kInvalid, "The photo has no pixels to render");
  }
  auto p = std::make_unique<Prepared>();
  p->space = r.space;
  if (std::any_of(r.recipe.point_colors.begin(), r.recipe.point_colors.end(),
                  [](const model::PointColor& c) { return c.visualize_range; })) {
    p->unvisualized = model::clone_recipe(r.recipe);
    for (model::PointColor& c : p->unvisualized->point_colors) c.visualize_range = false;
    TREVANOKE_TRY(model::validate_recipe(*p->unvisualized));
  }
  const model::Recipe& base = p->unvisualized ? *p->unvisualized : r.recipe;
  const model::PhotoDetails no_facts;
  p->recipe =
      model::sdr_render_recipe(base, photo.facts ? *photo.facts : no_facts, services.profiles);
  const model::Recipe& recipe = *p->recipe;
  p->geometry = engine::render_geometry_for(photo, recipe, r.long_edge);
  if (recipe.profile && photo.facts) {
    TREVANOKE_TRY(services.profiles.check_profile_camera(*recipe.profile, *photo.facts));
  }
  (void)photo.lateral_colour(recipe);
  TREVANOKE_ASSIGN_OR_RETURN(
      p->retouched, engine::retouched_photo(photo, recipe, r.denoised, r.cancel, denoise,
                                            services.retouch_cache.get(), &services.assets));
  p->scale = p->retouched.pixel_scale();
  TREVANOKE_TRY(finish_preparing(*p, r.long_edge, r.cancel));
  return p;
}

inline constexpr std::string_view kHdrFileLight = "HDR files render their own light on the CPU";
inline constexpr std::string_view kHdrDefringe = "Defringe of HDR masters renders on the CPU";
inline constexpr std::string_view kHdrEffects =
    "Post-crop vignette and grain of HDR masters render on the CPU";

// The HDR master renders at the full size and is resized to the long edge after sharpening, as
// the CPU master is; what only the CPU master does (an HDR file's own light, defringe, vignette
// and grain) is refused.
std::variant<std::unique_ptr<Prepared>, ExportGpuFailure> prepare_hdr(
    const ExportPassRequest& r, const engine::NoiseReductionStep& denoise) {
  const engine::HdrMasterPhoto& source = r.photo;
  const engine::RenderServices& services = r.services;
  if (source.hdr_source) return unavailable(2, kHdrFileLight);
  auto p = std::make_unique<Prepared>();
  p->hdr = true;
  p->recipe = model::render_recipe(r.recipe, source.facts(), services.profiles);
  const model::Recipe& recipe = *p->recipe;
  const std::array<float, 2>& defringe = recipe.effects.defringe;
  if ((defringe[0] != 0.0f || defringe[1] != 0.0f) && !recipe.effects.monochrome) {
    return unavailable(2, kHdrDefringe);
  }
  if (recipe.effects.grain != 0.0f || recipe.effects.vignette != 0.0f) {
    return unavailable(2, kHdrEffects);
  }
  const auto prepared = [&]() -> base::Status {
    p->geometry = engine::render_geometry_for(source.photo, recipe, 0);
    if (recipe.profile) {
      TREVANOKE_TRY(services.profiles.check_profile_camera(*recipe.profile, source.facts()));
    }
    TREVANOKE_ASSIGN_OR_RETURN(
        p->retouched, engine::retouched_photo(source.photo, recipe, r.denoised, r.cancel, denoise));
    p->scale = source.photo.pixel_scale();
    p->peak = std::exp2(recipe.hdr.limit);
    return finish_preparing(*p, r.long_edge, r.cancel);
  }();
  if (!prepared) return step_failed(prepared.error());
  return p;
}

// One band's develop on the export device: sampled (with its masks) on the CPU through the
// render driver, then developed by the develop program into the band's commands. The GPU step
// hands nothing back: the developed pixels stay on the device for the finish.
std::variant<gpu::Buffer, ExportPhotoFailure> develop_band(ExportDevice& device, const Prepared& p,
                                                           const ExportPassRequest& r,
                                                           const gpu::FinishBand& band,
                                                           gpu::Commands& commands) {
  const uint8_t space = static_cast<uint8_t>(p.space);
  if (engine::is_cancelled(r.cancel)) return gpu::export_superseded();
  // The band's own flag: a refusal sets it, so that the CPU develop the render driver starts for
  // a declined offer stops at once.
  const base::CancelFlag band_cancel;
  std::optional<ExportPhotoFailure> refused;
  gpu::Buffer developed;
  const engine::GpuDevelopStep step =
      [&](const engine::GpuDevelopRequest& offer) -> std::optional<engine::FloatRgbImage> {
    const auto decline = [&](uint8_t reason, std::string_view text) {
      band_cancel.cancel();
      refused = ExportPhotoFailure{ExportPhotoFailure::Kind::kNotPossibleNow, reason,
                                   std::string(text), std::nullopt};
      return std::nullopt;
    };
    std::optional<engine::PixelParams> params =
        p.hdr ? engine::hdr_pixel_params(*offer.recipe, *offer.stages, *offer.setup)
              : engine::assemble_pixel_params(*offer.recipe, *offer.stages, *offer.setup);
    if (!params) return decline(2, "Recipe is not supported by GPU develop");
    params->render_space = space;
    std::span<const engine::LocalVector> adjustments;
    if (offer.masks != nullptr && offer.masks->mask_count() > 0) {
      adjustments = offer.masks->adjustments();
      // The finish carries no mask: a mask's local sharpness or noise stays with the CPU.
      if (std::any_of(adjustments.begin(), adjustments.end(), [](const engine::LocalVector& v) {
            return v[13] != 0.0f || v[14] != 0.0f;
          })) {
        return decline(2, "Local detail masks fall back to CPU");
      }
      engine::attach_develop_masks(*params, offer.masks->packed(), adjustments, offer.wb_slopes);
    }
    if (auto why = engine::develop_program_declines(*offer.stages, *params, adjustments)) {
      return decline(2, *why);
    }
    const engine::RegionSamples& s = *offer.samples;
    const uint64_t n = uint64_t{s.width} * s.height;
    const uint64_t shared = params->profile_tables ? params->profile_tables->tables.size() : 0;
    if (!engine::develop_region_fits(device.device.limits(), n, params->tables.size() + shared)) {
      return decline(3, "Develop tables or map exceed GPU storage buffer limit");
    }
    const engine::CpuRegion region{offer.owner, s.samples, s.positions, s.width, s.height};
    auto encoded = engine::encode_develop_stage(device.develop, region, *params, space, nullptr,
                                                false, false, commands);
    if (!encoded) {
      band_cancel.cancel();
      refused = device_failure(encoded.error());
      return std::nullopt;
    }
    developed = encoded->output;
    return engine::FloatRgbImage{{}, s.width, s.height};
  };
  const engine::RenderRegion region{0, band.held_y0, p.geometry.out[0],
                                    band.held_y1 - band.held_y0};
  auto stages = engine::render_sampled_stages(p.retouched, p.copy, p.stage, p.geometry, region,
                                              0.0f, &band_cancel, engine::PixelTap::kFinished,
                                              p.space, r.services, &step);
  if (refused) return *refused;
  if (!stages) {
    if (stages.error().kind == base::ErrorKind::kCancelled) return gpu::export_superseded();
    return ExportPhotoFailure{ExportPhotoFailure::Kind::kFailed, 0, stages.error().message,
                              stages.error()};
  }
  if (!developed) {
    return ExportPhotoFailure{ExportPhotoFailure::Kind::kNotPossibleNow, 2,
                              "Recipe is not supported by GPU develop", std::nullopt};
  }
  return developed;
}

// The bands sampled on the export device: the develop stages and pixel parameters built once,
// the photo's sampling vector, and the photo the sampling reads, whole on the device (the
// denoised "Export photo" when it holds the pixels sampled, else uploaded) or in strips of the
// rows each band reaches.
struct DeviceBands {
  engine::RegionDevelop tone;
  engine::PixelParams params;  // without the masks' weights
  // With masks: the first band's weights (evaluated at the set-up), the masks' white-balance
  // slopes and the band's parameters with its weights.
  std::shared_ptr<const engine::MaskWeights> first_masks;
  std::array<float, 6> wb_slopes{};
  engine::PixelParams masked;
  std::optional<engine::Sampler> sampler;
  gpu::ExportSamplingPhoto photo;
  std::vector<float> sampling;
  base::ImageView3<const float> pixels;
  gpu::Buffer photo_buffer, coverage;
  std::vector<gpu::PhotoRows> strips;  // empty: the photo is on the device whole
  uint32_t strip_rows = 1;
};

ExportPhotoFailure not_now(uint8_t reason, std::string_view text) {
  return {ExportPhotoFailure::Kind::kNotPossibleNow, reason, std::string(text), std::nullopt};
}

// The masks' weights over a band's held rows, evaluated on the CPU without samples.
base::Result<std::shared_ptr<const engine::MaskWeights>> band_masks(const Prepared& p,
                                                                    const ExportPassRequest& r,
                                                                    const gpu::FinishBand& band) {
  const engine::RenderRegion region{0, band.held_y0, p.geometry.out[0],
                                    band.held_y1 - band.held_y0};
  return engine::region_mask_weights(p.retouched, &p.copy, p.stage, p.geometry, region, 0.0f,
                                     nullptr, r.cancel, nullptr, r.services);
}

ExportPhotoFailure step_failure(base::Error e) {
  if (e.kind == base::ErrorKind::kCancelled) return gpu::export_superseded();
  return {ExportPhotoFailure::Kind::kFailed, 0, e.message, std::move(e)};
}

// The develop program's parameters of the render: an HDR master's or an SDR render's.
std::optional<engine::PixelParams> develop_params(const Prepared& p, const model::Recipe& recipe,
                                                  const engine::RegionDevelop& tone) {
  if (p.hdr) return engine::hdr_pixel_params(recipe, tone.stages, tone.setup);
  return engine::assemble_pixel_params(recipe, tone.stages, tone.setup);
}

// The set-up of device sampling for the plan, or none when the bands sample on the CPU: masks
// whose weights need the CPU's samples (a range mask) or that change the samples (local
// Texture). Masks' local sharpness or noise are refused: the finish carries no mask.
std::variant<std::optional<DeviceBands>, ExportPhotoFailure> device_bands(
    ExportDevice& device, const Prepared& p, const ExportPassRequest& r,
    const gpu::ExportFinishPlan& plan, const DeviceDenoise& denoised, bool strips_for_tests) {
  const model::Recipe& recipe = p.stage;
  DeviceBands b;
  if (!plan.bands.empty() &&
      std::any_of(recipe.masks.begin(), recipe.masks.end(),
                  [](const model::MaskGroup& g) { return engine::is_active_mask(g); })) {
    auto masks = band_masks(p, r, plan.bands.front());
    if (!masks) return step_failure(masks.error());
    if (*masks == nullptr) return std::optional<DeviceBands>();
    const std::vector<engine::LocalVector>& adjustments = (*masks)->adjustments();
    if (std::any_of(adjustments.begin(), adjustments.end(),
                    [](const engine::LocalVector& v) { return v[13] != 0.0f || v[14] != 0.0f; })) {
      return not_now(2, "Local detail masks fall back to CPU");
    }
    if (std::any_of(adjustments.begin(), adjustments.end(),
                    [](const engine::LocalVector& v) { return v[8] != 0.0f; })) {
      return std::optional<DeviceBands>();
    }
    b.first_masks = std::move(*masks);
    if (p.retouched.facts) {
      b.wb_slopes =
          engine::local_white_balance_slopes(*p.retouched.facts, recipe, r.services.profiles);
    }
  }
  auto tone = engine::region_develop(p.retouched, &p.copy, recipe, b.first_masks.get(),
                                     engine::PixelTap::kFinished, p.space, r.services);
  if (!tone)
    return ExportPhotoFailure{ExportPhotoFailure::Kind::kFailed, 0, tone.error().message,
                              tone.error()};
  b.tone = std::move(*tone);
  std::optional<engine::PixelParams> params = develop_params(p, recipe, b.tone);
  if (!params) return not_now(2, "Recipe is not supported by GPU develop");
  params->render_space = static_cast<uint8_t>(p.space);
  b.params = *params;
  std::span<const engine::LocalVector> adjustments;
  if (b.first_masks) {
    adjustments = b.first_masks->adjustments();
    engine::attach_develop_masks(*params, b.first_masks->packed(), adjustments, b.wb_slopes);
  }
  if (auto why = engine::develop_program_declines(b.tone.stages, *params, adjustments)) {
    return not_now(2, *why);
  }
  b.masked = std::move(*params);
  const engine::GpuLimits& limits = device.device.limits();
  const uint64_t storage = std::min(limits.max_storage_binding_size, limits.max_buffer_size);
  uint64_t held = 1;
  for (const gpu::FinishBand& band : plan.bands) {
    held = std::max<uint64_t>(held, uint64_t{band.held_y1 - band.held_y0} * plan.width);
  }
  const uint64_t shared = b.masked.profile_tables ? b.masked.profile_tables->tables.size() : 0;
  if (!engine::develop_region_fits(limits, held, b.masked.tables.size() + shared)) {
    return not_now(3, "Develop tables or map exceed GPU storage buffer limit");
  }
  // The photo sampled: the Texture-applied one when the recipe has Texture.
  const engine::SamplingPhoto sampling = p.retouched.sampling();
  const engine::TonePhoto* sampled =
      p.copy.texture_photo ? p.copy.texture_photo.get() : p.retouched.tone.get();
  if (sampled == nullptr || !sampled->pixels) {
    return ExportPhotoFailure{ExportPhotoFailure::Kind::kFailed, 0,
                              "The photo has no pixels to render", std::nullopt};
  }
  b.pixels = sampled->pixels->view();
  b.photo = {static_cast<uint32_t>(b.pixels.width()), static_cast<uint32_t>(b.pixels.height()),
             sampling.xtrans, sampling.coverage};
  b.sampler = engine::render_sampler(p.retouched, recipe, r.services);
  b.sampling = gpu::export_sampling_params(p.geometry, b.sampler ? &*b.sampler : nullptr, b.photo);
  std::optional<std::vector<uint8_t>> cells;
  if (sampling.coverage != nullptr) cells = sampling.coverage->cells;
  auto coverage = gpu::export_coverage_buffer(device.device, device.slot(gpu::KeptSlot::kCoverage),
                                              cells, storage);
  if (auto* f = std::get_if<ExportPhotoFailure>(&coverage)) return *f;
  b.coverage = std::get<gpu::Buffer>(coverage);
  if (photo_fits_export_device(limits, b.photo.width, b.photo.height) && !strips_for_tests) {
    // The denoised photo is the one sampled when neither retouching nor Texture changed it.
    const bool denoised_sampled =
        denoised.photo && !p.copy.texture_photo && p.retouched.developed == denoised.result;
    if (denoised_sampled) {
      b.photo_buffer = denoised.photo;
    } else {
      auto buffer = gpu::kept_buffer(device, gpu::KeptSlot::kPhoto, "Export photo",
                                     12 * uint64_t{b.photo.width} * b.photo.height,
                                     gpu::kStorage | gpu::kCopyDst | gpu::kCopySrc);
      if (!buffer) return device_failure(buffer.error());
      if (auto s = gpu::write_photo_rows(device.device, *buffer, b.pixels, {0, b.photo.height});
          !s) {
        return device_failure(s.error());
      }
      b.photo_buffer = *buffer;
    }
    return std::optional<DeviceBands>(std::move(b));
  }
  auto strips =
      gpu::plan_photo_strips(plan, b.photo, b.sampler ? &*b.sampler : nullptr, p.geometry, storage);
  if (!strips) return not_now(3, gpu::kStripsExceedLimit);
  b.strips = std::move(*strips);
  for (const gpu::PhotoRows& rows : b.strips)
    b.strip_rows = std::max(b.strip_rows, rows.end - rows.start);
  auto buffer =
      gpu::kept_buffer(device, gpu::KeptSlot::kPhoto, "Export photo strip",
                       12 * uint64_t{b.photo.width} * b.strip_rows, gpu::kStorage | gpu::kCopyDst);
  if (!buffer) return device_failure(buffer.error());
  b.photo_buffer = *buffer;
  return std::optional<DeviceBands>(std::move(b));
}

// One band sampled and developed on the export device: its strip written when the photo is in
// strips, the sampling dispatch, then the develop program over the device's samples.
std::variant<gpu::Buffer, ExportPhotoFailure> develop_band_on_device(
    ExportDevice& device, DeviceBands& b, const Prepared& p, const ExportPassRequest& r,
    std::size_t index, const gpu::ExportFinishPlan& plan, const gpu::FinishBand& band,
    gpu::Commands& commands) {
  if (b.first_masks && index > 0) {
    // This band's weights take the place of the previous band's.
    auto masks = band_masks(p, r, band);
    if (!masks) return step_failure(masks.error());
    if (*masks == nullptr) return not_now(2, "Mask configuration not supported on GPU");
    b.masked = b.params;
    engine::attach_develop_masks(b.masked, (*masks)->packed(), (*masks)->adjustments(),
                                 b.wb_slopes);
    if (engine::is_cancelled(r.cancel)) return gpu::export_superseded();
  }
  gpu::BandSamplingSource source{b.photo_buffer, b.coverage, 0};
  if (!b.strips.empty()) {
    const gpu::PhotoRows rows = b.strips[index];
    if (auto s = gpu::write_photo_rows(device.device, b.photo_buffer, b.pixels, rows); !s) {
      return device_failure(s.error());
    }
    source.photo_y0 = rows.start;
  }
  auto region = gpu::encode_band_sampling(device, b.sampling, source, plan.width, band, commands);
  if (!region) return device_failure(region.error());
  auto encoded = engine::encode_develop_stage(device.develop, *region, b.masked,
                                              static_cast<uint8_t>(b.masked.render_space), nullptr,
                                              false, false, commands);
  if (!encoded) return device_failure(encoded.error());
  return encoded->output;
}

struct Bands {
  gpu::ExportSamples samples;
  gpu::ExportFinishPlan plan;
};

// One attempt of a pass: the plan, the bands, the scopes' verdict.
PassResult<Bands> attempt(ExportDeviceSlot& slot, const Prepared& p, const ExportPassRequest& r,
                          const DeviceDenoise& denoised, std::optional<uint32_t> band_rows_hint) {
  ExportDevice& device = *slot.device;
  const engine::GpuLimits& limits = device.device.limits();
  if (auto fault = gpu::export_device_fault(device)) return from_engine(*fault);
  gpu::FinishRequest f;
  f.finishing = &*p.recipe;
  f.width = p.geometry.out[0];
  f.height = p.geometry.out[1];
  f.out_width = p.out_width;
  f.out_height = p.out_height;
  f.scale = p.scale;
  f.hdr = p.hdr;
  f.hdr_peak = p.peak;
  f.output_space = static_cast<uint8_t>(r.space);
  f.sample_format = p.hdr ? 0 : static_cast<uint8_t>(r.format);
  f.band_rows_hint = band_rows_hint;
  if (slot.band_rows_for_tests) {
    f.band_rows_hint =
        std::min(band_rows_hint.value_or(*slot.band_rows_for_tests), *slot.band_rows_for_tests);
  }
  f.storage_limit = std::min(limits.max_storage_binding_size, limits.max_buffer_size);
  f.group_limit = limits.max_workgroups_per_dimension;
  auto planned = gpu::plan_export_finish(f);
  if (auto* refused = std::get_if<ExportPhotoFailure>(&planned)) return from_engine(*refused);
  gpu::ExportFinishPlan& plan = std::get<gpu::ExportFinishPlan>(planned);

  device.device.push_error_scope(engine::GpuErrorFilter::kValidation);
  device.device.push_error_scope(engine::GpuErrorFilter::kInternal);
  device.device.push_error_scope(engine::GpuErrorFilter::kOutOfMemory);
  uint32_t band_index = 0;
  std::optional<DeviceBands> on_device;
  std::optional<ExportPhotoFailure> refused;
  {
    auto made = device_bands(device, p, r, plan, denoised, slot.photo_strips_for_tests);
    if (auto* f = std::get_if<ExportPhotoFailure>(&made)) {
      refused = std::move(*f);
    } else {
      on_device = std::move(std::get<0>(made));
    }
  }
  auto bands =
      refused ? std::variant<gpu::ExportSamples, ExportPhotoFailure>(*refused)
              : gpu::run_export_bands(
                    device, plan,
                    [&](const gpu::FinishBand& band,
                        gpu::Commands& commands) -> std::variant<gpu::Buffer, ExportPhotoFailure> {
                      auto developed =
                          on_device ? develop_band_on_device(device, *on_device, p, r, band_index,
                                                             plan, band, commands)
                                    : develop_band(device, p, r, band, commands);
                      if (slot.lose_device_at_band_for_tests == band_index++) {
                        device.device.force_device_loss_for_tests();
                      }
                      return developed;
                    },
                    r.cancel);
  std::optional<base::Error> oom = device.device.pop_error_scope();
  std::optional<base::Error> internal = device.device.pop_error_scope();
  std::optional<base::Error> validation = device.device.pop_error_scope();
  if (auto caught =
          classify_scope_errors(std::move(oom), std::move(internal), std::move(validation))) {
    device.release_kept_buffers();
    return *caught;
  }
  if (auto fault = gpu::export_device_fault(device)) return from_engine(*fault);
  if (auto* failed = std::get_if<ExportPhotoFailure>(&bands)) return from_engine(*failed);
  return Bands{std::get<gpu::ExportSamples>(std::move(bands)), std::move(plan)};
}

// The attempts of a pass: a second one with bands of half the default height after the device
// ran out of memory, which on the retry (or without rows to halve) refuses with reason 4.
PassResult<Bands> run_attempts(ExportDeviceSlot& slot, const Prepared& p,
                               const ExportPassRequest& request, const DeviceDenoise& denoised) {
  std::optional<uint32_t> hint;
  for (bool retried = false;; retried = true) {
    if (engine::is_cancelled(request.cancel)) return ExportGpuFailure{Kind::kCancelled, 0, {}, {}};
    PassResult<Bands> result = attempt(slot, p, request, denoised, hint);
    auto* failure = std::get_if<ExportGpuFailure>(&result);
    if (failure == nullptr || failure->kind != Kind::kOutOfMemory) return result;
    slot.device->release_kept_buffers();
    const uint64_t rows =
        gpu::default_band_rows(p.geometry.out[0], p.geometry.out[1], p.out_height);
    if (retried || rows < 2) {
      return unavailable(static_cast<uint8_t>(FallbackReason::kGpuMemory), failure->text);
    }
    hint = static_cast<uint32_t>(rows / 2);
  }
}

}  // namespace

std::optional<ExportGpuFailure> classify_scope_errors(std::optional<base::Error> oom,
                                                      std::optional<base::Error> internal,
                                                      std::optional<base::Error> validation) {
  const auto text = [](const base::Error& e) {
    return gpu::is_out_of_memory(e) ? std::string(gpu::kOutOfMemory) : e.message;
  };
  if (oom) {
    return ExportGpuFailure{
        Kind::kOutOfMemory, static_cast<uint8_t>(FallbackReason::kGpuMemory), text(*oom), {}};
  }
  const std::optional<base::Error>& other = validation ? validation : internal;
  if (other) {
    return ExportGpuFailure{
        Kind::kDeviceFailed, static_cast<uint8_t>(FallbackReason::kGpuError), text(*other), {}};
  }
  return std::nullopt;
}

// The retouch layer's noise-reduction step that runs `denoised` (which outlives it).
engine::NoiseReductionStep device_step(DeviceDenoise& denoised) {
  return [&denoised](const auto& photo, const auto& recipe, const auto& copy, const auto* cancel) {
    return denoised(photo, recipe, copy, cancel);
  };
}

PassResult<engine::Rendered> export_gpu_sdr(ExportDeviceSlot& slot, ExportGpu& gpu,
                                            const ExportPassRequest& request) {
  if (auto failed = ensure_device(slot, gpu, request.cancel)) return *failed;
  DeviceDenoise denoised{slot.device.get(), request.services.noise_reduction, {}, {}, {}};
  auto prepared = prepare_sdr(request, device_step(denoised));
  if (denoised.failure) return std::move(*denoised.failure);
  if (!prepared) return step_failed(prepared.error());
  PassResult<Bands> bands = run_attempts(slot, **prepared, request, denoised);
  if (auto* failure = std::get_if<ExportGpuFailure>(&bands)) return std::move(*failure);
  Bands& b = std::get<Bands>(bands);
  return gpu::rendered_of(std::move(b.samples), b.plan);
}

namespace {

// The HDR master the bands of an HDR plan read back.
ExportHdrMaster hdr_master_of(const Bands& b, const Prepared& p) {
  const auto& samples = std::get<std::vector<float>>(b.samples);
  ExportHdrMaster master;
  master.image.width = b.plan.out_width;
  master.image.height = b.plan.out_height;
  master.image.pixels.resize(samples.size() / 3);
  std::memcpy(master.image.pixels.data(), samples.data(), samples.size() * sizeof(float));
  master.headroom = p.peak;
  return master;
}

}  // namespace

PassResult<ExportHdrMaster> export_gpu_hdr(ExportDeviceSlot& slot, ExportGpu& gpu,
                                           const ExportPassRequest& request) {
  if (auto failed = ensure_device(slot, gpu, request.cancel)) return *failed;
  DeviceDenoise denoised{slot.device.get(), request.services.noise_reduction, {}, {}, {}};
  auto prepared = prepare_hdr(request, device_step(denoised));
  if (denoised.failure) return std::move(*denoised.failure);
  if (auto* failure = std::get_if<ExportGpuFailure>(&prepared)) return std::move(*failure);
  const Prepared& p = *std::get<std::unique_ptr<Prepared>>(prepared);
  PassResult<Bands> bands = run_attempts(slot, p, request, denoised);
  if (auto* failure = std::get_if<ExportGpuFailure>(&bands)) return std::move(*failure);
  return hdr_master_of(std::get<Bands>(bands), p);
}

PassResult<ExportSdrAndHdr> export_gpu_sdr_and_hdr(ExportDeviceSlot& slot, ExportGpu& gpu,
                                                   const ExportPassRequest& hdr_request,
                                                   const ExportPassRequest& sdr_request) {
  if (auto failed = ensure_device(slot, gpu, hdr_request.cancel)) return *failed;
  // One device denoise serves both preparations: the second one finds the first one's photo.
  DeviceDenoise denoised{slot.device.get(), hdr_request.services.noise_reduction, {}, {}, {}};
  auto hdr = prepare_hdr(hdr_request, device_step(denoised));
  if (denoised.failure) return std::move(*denoised.failure);
  if (auto* failure = std::get_if<ExportGpuFailure>(&hdr)) return std::move(*failure);
  const Prepared& hdr_prepared = *std::get<std::unique_ptr<Prepared>>(hdr);
  auto sdr = prepare_sdr(sdr_request, device_step(denoised));
  if (denoised.failure) return std::move(*denoised.failure);
  if (!sdr) return step_failed(sdr.error());
  PassResult<Bands> hdr_bands = run_attempts(slot, hdr_prepared, hdr_request, denoised);
  if (auto* failure = std::get_if<ExportGpuFailure>(&hdr_bands)) return std::move(*failure);
  ExportHdrMaster master = hdr_master_of(std::get<Bands>(hdr_bands), hdr_prepared);
  PassResult<Bands> sdr_bands = run_attempts(slot, **sdr, sdr_request, denoised);
  if (auto* failure = std::get_if<ExportGpuFailure>(&sdr_bands)) return std::move(*failure);
  Bands& b = std::get<Bands>(sdr_bands);
  return ExportSdrAndHdr{std::move(master), gpu::rendered_of(std::move(b.samples), b.plan)};
}

bool gain_map_pass_possible(const engine::HdrMasterPhoto& photo, const model::Recipe& recipe,
                            const engine::RenderServices& services) {
  if (photo.hdr_source ||
      !engine::hdr_master_possible(recipe, photo.hdr_source, photo.rendered(), services.profiles)) {
    return false;
  }
  const model::DerivedRecipe hdr = model::render_recipe(recipe, photo.facts(), services.profiles);
  const model::DerivedRecipe sdr =
      model::sdr_render_recipe(recipe, photo.facts(), services.profiles);
  if (gpu_export_eligible(*sdr)) return false;
  // Effects compare as numbers, so a value that is not a number keeps the renditions apart.
  return engine::render_geometry_for(photo.photo, *hdr, 0) ==
             engine::render_geometry_for(photo.photo, *sdr, 0) &&
         engine::same_noise_reduction_plan(engine::color_noise::noise_reduction_plan(*hdr),
                                           engine::color_noise::noise_reduction_plan(*sdr)) &&
         hdr->retouch == sdr->retouch && hdr->red_eye == sdr->red_eye &&
         hdr->effects == sdr->effects && hdr->lens_profile == sdr->lens_profile &&
         hdr->lens_builtin == sdr->lens_builtin &&
         hdr->lens_file_correction == sdr->lens_file_correction &&
         hdr->lens_profile_choice == sdr->lens_profile_choice;
}

}  // namespace trevanoke::exports
