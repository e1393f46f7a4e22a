/*
 * Chooses between a GPU pass and the CPU render for an export and turns the pass's outcome into an
 * image, an error or a fallback. Each entry point looks at cancellation first, then settles from
 * the status and the recipe whether a GPU pass is attempted. try_gpu_pass runs that pass while
 * holding the slot mutex and returns either the image or a uint8_t reason, which the caller's
 * on_cpu lambda takes to render and count. The counters sit in the status shared through
 * ExportGpu, and a render that ends in an error adds to neither of them.
 */
#include "trevanoke/export/export_render.h"

#include <cmath>
#include <limits>
#include <variant>

#include "trevanoke/engine/pixel/render_cancel.h"
#include "trevanoke/engine/render/mask_weights_cache.h"
#include "trevanoke/engine/render/quality_render.h"
#include "trevanoke/engine/tone/sdr_rendition.h"
#include "trevanoke/model/camera_profile.h"
#include "trevanoke/model/recipe_validation.h"

namespace trevanoke::exports {

namespace {

// Negative zero compares equal to 0 and so counts as no adjustment, whereas a NaN counts as one
// and sends the recipe to the CPU.
bool not_zero(float v) {
  return v != 0.0f;  // a NaN is not 0
}

void count_gpu_export(ExportGpu& gpu) {
  gpu.with_status([](ExportGpuStatus& s) { ++s.gpu_exports; });
}

void count_cpu_fallback(ExportGpu& gpu, uint8_t reason) {
  gpu.with_status([&](ExportGpuStatus& s) {
    ++s.cpu_fallbacks;
    count_export_fallback(s, reason);
  });
}

// The status's answer to whether GPU export is tried; the reason to count when it is not.
std::optional<uint8_t> not_tried_reason(ExportGpu& gpu) {
  return gpu.with_status([](ExportGpuStatus& s) -> std::optional<uint8_t> {
    // An active device, or one not yet tried, lets the export go on to the GPU path, so the first
    // export is the one that finds out whether a device works.
    if (s.device_active || s.untried) return std::nullopt;
    // The stored code is passed on only when a reason text was recorded with it; without one, 0 is
    // counted whatever s.reason holds.
    return s.reason_text ? s.reason : uint8_t{0};
  });
}

// One GPU pass under the device-slot lock, its result handled by the protocol: an image, an
// error that ends the export, or the reason the CPU renders instead.
template <class Image, class Pass>
base::Result<std::variant<Image, uint8_t>> try_gpu_pass(ExportGpu& gpu,
                                                        const ExportPassRequest& request,
                                                        Pass&& pass) {
  // Declared outside the locked block so that a failed device outlives the lock: it is handed to
  // spawn_export_gpu_drop once the slot mutex is free, and other exports need not wait for its
  // teardown. It stays null when the device did not fail.
  std::unique_ptr<ExportDevice> dropped;
  // Optional because the result is made inside the locked block but read after it.
  std::optional<PassResult<Image>> result;
  {
    std::lock_guard slot_lock(gpu.slot_mutex());
    ExportDeviceSlot& slot = gpu.slot();
    // Constructed after the lock, so if the pass throws, the guard's destructor runs before the
    // mutex is released. A normal return disarms it, even when the pass reports a failure.
    ExportPanicGuard guard(slot, gpu);
    result.emplace(pass(slot, gpu, request));
    guard.disarm();
    if (auto* f = std::get_if<ExportGpuFailure>(&*result);
        f && f->kind == ExportGpuFailure::Kind::kDeviceFailed) {
      // Emptying the slot, disabling it and recording the reason all happen under the slot lock,
      // so the next export to take the lock does not meet a slot that has lost its device but
      // still looks usable.
      dropped = std::move(slot.device);
      slot.state = DeviceSlotState::kDisabled;
      gpu.with_status([&](ExportGpuStatus& s) { set_export_gpu_reason(s, f->reason, f->text); });
    }
  }
  spawn_export_gpu_drop(std::move(dropped));
  if (auto* image = std::get_if<Image>(&*result)) {
    count_gpu_export(gpu);
    return std::variant<Image, uint8_t>(std::move(*image));
  }
  ExportGpuFailure& f = std::get<ExportGpuFailure>(*result);
  // Cancellation and kFailed end the export with an error and are not retried on the CPU. The
  // other kinds yield a reason code, which makes the caller render there.
  switch (f.kind) {
    case ExportGpuFailure::Kind::kCancelled:
      return std::unexpected(engine::render_superseded());
    case ExportGpuFailure::Kind::kFailed:
      // The pass's own error is kept when it carries one; otherwise its text becomes a kOther
      // error.
      return std::unexpected(f.error.value_or(base::Error(base::ErrorKind::kOther, f.text)));
    case ExportGpuFailure::Kind::kOutOfMemory:
      // Reported as kGpuMemory whatever f.reason says. The device stays in its slot, so a later,
      // smaller export can still use the GPU.
      return std::variant<Image, uint8_t>(static_cast<uint8_t>(FallbackReason::kGpuMemory));
    case ExportGpuFailure::Kind::kUnavailable:
    case ExportGpuFailure::Kind::kDeviceFailed:
      break;
  }
  return std::variant<Image, uint8_t>(f.reason);
}

// The CPU counterpart of export_gpu_sdr: it renders first and converts to the wanted sample format
// afterwards. It counts nothing itself, which lets the gain-map path call it beside hdr_on_cpu and
// still count one fallback.
base::Result<engine::Rendered> sdr_on_cpu(
    const engine::HdrMasterPhoto& photo, const model::Recipe& recipe,
    const std::shared_ptr<const decode::DevelopedPhoto>& denoised, uint32_t long_edge,
    engine::OutputSpace space, engine::ExportFormat format, const base::CancelFlag* cancel,
    const engine::RenderServices& services) {
  TREVANOKE_ASSIGN_OR_RETURN(engine::Rendered rendered,
                             engine::render_pixels_with_masks(photo.photo, recipe, denoised,
                                                              long_edge, space, cancel, services));
  return std::move(rendered).into_format(format);
}

base::Result<ExportHdrMaster> hdr_on_cpu(
    const engine::HdrMasterPhoto& photo, const model::Recipe& recipe,
    const std::shared_ptr<const decode::DevelopedPhoto>& denoised, uint32_t long_edge,
    const base::CancelFlag* cancel, const engine::RenderServices& services) {
  TREVANOKE_ASSIGN_OR_RETURN(
      engine::HdrMasterPixels master,
      engine::render_hdr_defringe(photo, recipe, denoised, engine::HdrView{long_edge, std::nullopt},
                                  false, cancel, services));
  // The peak travels with the image, since the renderer reports it beside the pixels.
  return ExportHdrMaster{std::move(master.image), master.peak};
}

// The request of an HDR master pass: sRGB floats up to the recipe's HDR peak, 2^limit.
ExportPassRequest hdr_pass_request(const engine::HdrMasterPhoto& photo, const model::Recipe& recipe,
                                   const std::shared_ptr<const decode::DevelopedPhoto>& denoised,
                                   uint32_t long_edge, const base::CancelFlag* cancel,
                                   const engine::RenderServices& services) {
  // A limit of 2 gives a peak of 4.0, and a limit of 0 gives 1.0, the value the SDR requests pass
  // in the same place.
  return ExportPassRequest{photo,
                           recipe,
                           denoised,
                           long_edge,
                           engine::OutputSpace::kSrgb,
                           engine::ExportFormat::kF32,
                           std::exp2(recipe.hdr.limit),
                           cancel,
                           services};
}

}  // namespace

// Answers for the SDR pass alone; the HDR entry point asks hdr_master_possible instead.
// render_export_sdr only tests whether a text came back and counts kUnsupported for each of them.
// The texts are string literals, so the returned view stays valid.
std::optional<std::string_view> gpu_export_eligible(const model::Recipe& recipe) {
  static constexpr std::string_view kUnsupported = "Recipe is not supported by GPU develop";
  // The missing profile is tested first because the next operand dereferences it. An HDR-enabled
  // recipe is turned away too, so the SDR half of a pair rendered apart goes to the CPU.
  if (!recipe.profile || recipe.profile->dynamic_range == model::ProfileDynamicRange::kHigh ||
      recipe.hdr.enabled) {
    return kUnsupported;
  }
  if (engine::sdr_rendition_response(recipe.hdr.sdr)) return kUnsupported;
  std::size_t active = 0;
  for (const model::MaskGroup& g : recipe.masks) active += engine::is_active_mask(g) ? 1 : 0;
  // Sixteen active masks pass and a seventeenth is refused; inactive ones are not counted.
  if (active > 16) return "Too many active masks for GPU develop";
  for (const model::MaskGroup& g : recipe.masks) {
    if (!engine::is_active_mask(g)) continue;
    for (const model::MaskComponent& c : g.components) {
      // One range component in an active group is enough to refuse the whole recipe.
      if (std::holds_alternative<model::MaskShape::ColorRange>(c.shape.value) ||
          std::holds_alternative<model::MaskShape::LuminanceRange>(c.shape.value)) {
        return "Range masks fall back to CPU";
      }
    }
    const model::LocalAdjust& a = g.adjust;
    if (not_zero(a.clarity) || not_zero(a.color[0]) || not_zero(a.color[1]) || not_zero(a.noise) ||
        not_zero(a.dehaze)) {
      return "Local detail masks fall back to CPU";
    }
  }
  return std::nullopt;
}

// Scales both sides by the same factor: 6000 x 4000 with an edge of 3000 gives s = 0.5 and 3000 x
// 2000. The early return handles an edge of 0 and images that already fit, so below it the longer
// side is above 0 and s is less than 1.
std::pair<uint32_t, uint32_t> fit_long_edge(uint32_t w, uint32_t h, uint32_t e) {
  if (e == 0 || std::max(w, h) <= e) return {w, h};
  const double s = static_cast<double>(e) / std::max(w, h);
  auto side = [&](uint32_t v) {
    const double r = std::round(v * s);
    // The lower bound keeps a thin image from losing a side: 10000 x 3 at an edge of 1000 has a
    // short side of 0.3, which rounds to 0 and is raised to 1. The upper bound keeps the cast
    // within uint32_t.
    return static_cast<uint32_t>(std::clamp(r, 1.0, 4294967295.0));
  };
  return {side(w), side(h)};
}

base::Result<engine::Rendered> render_export_sdr(
    ExportGpu& gpu, const engine::HdrMasterPhoto& photo, const model::Recipe& recipe,
    const std::shared_ptr<const decode::DevelopedPhoto>& denoised, uint32_t long_edge,
    engine::OutputSpace space, engine::ExportFormat format, const base::CancelFlag* cancel,
    const engine::RenderServices& services) {
  TREVANOKE_TRY(engine::superseded_if(cancel));
  // Validated before a renderer is chosen, so a bad recipe ends as an error and not as a counted
  // fallback.
  TREVANOKE_TRY(model::validate_recipe(recipe));
  auto on_cpu = [&](uint8_t reason) -> base::Result<engine::Rendered> {
    TREVANOKE_ASSIGN_OR_RETURN(engine::Rendered r, sdr_on_cpu(photo, recipe, denoised, long_edge,
                                                              space, format, cancel, services));
    // Reached only when the CPU render succeeded, because the macro above returns early on an
    // error.
    count_cpu_fallback(gpu, reason);
    return r;
  };
  if (auto reason = not_tried_reason(gpu)) return on_cpu(*reason);
  // A window of a photo (a region developed alone) is rendered on the CPU.
  if (gpu_export_eligible(recipe) || photo.photo.window)
    return on_cpu(static_cast<uint8_t>(FallbackReason::kUnsupported));
  // Asked again here so that a cancelled export does not go on to wait for the slot mutex.
  TREVANOKE_TRY(engine::superseded_if(cancel));
  const ExportPassRequest request{photo,  recipe, denoised, long_edge, space,
                                  format, 1.0f,   cancel,   services};
  TREVANOKE_ASSIGN_OR_RETURN(auto pass,
                             try_gpu_pass<engine::Rendered>(gpu, request, export_gpu_sdr));
  if (auto* image = std::get_if<engine::Rendered>(&pass)) return std::move(*image);
  return on_cpu(std::get<uint8_t>(pass));
}

base::Result<ExportHdrMaster> render_export_hdr(
    ExportGpu& gpu, const engine::HdrMasterPhoto& photo, const model::Recipe& recipe,
    const std::shared_ptr<const decode::DevelopedPhoto>& denoised, uint32_t long_edge,
    const base::CancelFlag* cancel, const engine::RenderServices& services) {
  TREVANOKE_TRY(engine::superseded_if(cancel));
  // An edit with HDR off is an error here, not a reason to fall back: the CPU could not supply the
  // master either.
  if (!recipe.hdr.enabled)
    return base::fail(base::ErrorKind::kInvalid, std::string(engine::kHdrOff));
  TREVANOKE_TRY(engine::check_hdr_master_request(photo, recipe, services.profiles));
  auto on_cpu = [&](uint8_t reason) -> base::Result<ExportHdrMaster> {
    TREVANOKE_ASSIGN_OR_RETURN(ExportHdrMaster m,
                               hdr_on_cpu(photo, recipe, denoised, long_edge, cancel, services));
    count_cpu_fallback(gpu, reason);
    return m;
  };
  if (auto reason = not_tried_reason(gpu)) return on_cpu(*reason);
  // The request has already passed its check, so a refusal here only means the GPU is skipped; the
  // CPU still renders the master.
  if (!engine::hdr_master_possible(recipe, photo.hdr_source, photo.rendered(), services.profiles)) {
    return on_cpu(static_cast<uint8_t>(FallbackReason::kUnsupported));
  }
  const ExportPassRequest request =
      hdr_pass_request(photo, recipe, denoised, long_edge, cancel, services);
  TREVANOKE_ASSIGN_OR_RETURN(auto pass,
                             try_gpu_pass<ExportHdrMaster>(gpu, request, export_gpu_hdr));
  if (auto* image = std::get_if<ExportHdrMaster>(&pass)) return std::move(*image);
  return on_cpu(std::get<uint8_t>(pass));
}

base::Result<ExportSdrAndHdr> render_export_sdr_and_hdr(
    ExportGpu& gpu, const engine::HdrMasterPhoto& photo, const model::Recipe& recipe,
    const std::shared_ptr<const decode::DevelopedPhoto>& denoised, uint32_t long_edge,
    const base::CancelFlag* cancel, const engine::RenderServices& services) {
  // Runs the two public entry points in turn, HDR first, so a failed master returns before any SDR
  // work. Each may end on a different device, and each adds its own count.
  const auto apart = [&]() -> base::Result<ExportSdrAndHdr> {
    TREVANOKE_ASSIGN_OR_RETURN(ExportHdrMaster hdr, render_export_hdr(gpu, photo, recipe, denoised,
                                                                      long_edge, cancel, services));
    TREVANOKE_ASSIGN_OR_RETURN(
        engine::Rendered sdr,
        render_export_sdr(gpu, photo, recipe, denoised, long_edge, engine::OutputSpace::kSrgb,
                          engine::ExportFormat::kF32, cancel, services));
    return ExportSdrAndHdr{std::move(hdr), std::move(sdr)};
  };
  TREVANOKE_TRY(engine::superseded_if(cancel));
  // A recipe with HDR off also takes this way, and render_export_hdr then returns the error for
  // it.
  if (!recipe.hdr.enabled || not_tried_reason(gpu) ||
      !gain_map_pass_possible(photo, recipe, services)) {
    return apart();
  }
  // The joint path bypasses both entry points, so it makes their two request checks itself before
  // any rendering.
  TREVANOKE_TRY(engine::check_hdr_master_request(photo, recipe, services.profiles));
  TREVANOKE_TRY(model::validate_recipe(recipe));
  // The pair falls back to the CPU together and is counted once, as it is on the GPU.
  auto on_cpu = [&](uint8_t reason) -> base::Result<ExportSdrAndHdr> {
    TREVANOKE_ASSIGN_OR_RETURN(ExportHdrMaster hdr,
                               hdr_on_cpu(photo, recipe, denoised, long_edge, cancel, services));
    TREVANOKE_ASSIGN_OR_RETURN(
        engine::Rendered sdr,
        sdr_on_cpu(photo, recipe, denoised, long_edge, engine::OutputSpace::kSrgb,
                   engine::ExportFormat::kF32, cancel, services));
    count_cpu_fallback(gpu, reason);
    return ExportSdrAndHdr{std::move(hdr), std::move(sdr)};
  };
  const ExportPassRequest hdr_request =
      hdr_pass_request(photo, recipe, denoised, long_edge, cancel, services);
  const ExportPassRequest sdr_request{
      photo, recipe, denoised, long_edge, engine::OutputSpace::kSrgb, engine::ExportFormat::kF32,
      1.0f,  cancel, services};
  // try_gpu_pass carries a single request, so the HDR one goes through it and the lambda captures
  // the SDR one by reference. Both renditions are thus made under one hold of the slot lock, and a
  // failure of the pass sends both to the CPU.
  TREVANOKE_ASSIGN_OR_RETURN(
      auto pass, try_gpu_pass<ExportSdrAndHdr>(
                     gpu, hdr_request,
                     [&](ExportDeviceSlot& slot, ExportGpu& g, const ExportPassRequest& hdr_pass) {
                       return export_gpu_sdr_and_hdr(slot, g, hdr_pass, sdr_request);
                     }));
  if (auto* pair = std::get_if<ExportSdrAndHdr>(&pass)) return std::move(*pair);
  return on_cpu(std::get<uint8_t>(pass));
}

}  // namespace trevanoke::exports
