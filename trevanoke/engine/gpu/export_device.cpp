/*
 * Creates the export's compute device with its pipelines, and gives the band code its waits, fault
 * checks and reusable buffers. Creation either yields a complete device or a refusal with a reason
 * code. After that, device loss and uncaptured errors are gathered into a shared fault record,
 * which export_device_fault turns into a failure and wait_export_submission consults before each
 * poll. Buffers stay in numbered slots between uses, and LentPhotoDevice takes two of them out for
 * the length of a scope.
 */
#include "trevanoke/engine/gpu/export_device.h"

#include <chrono>
#include <thread>

#include "trevanoke/engine/gpu/pyramid.h"
#include "trevanoke/engine/gpu/shaders/export_finish_0.spv.h"
#include "trevanoke/engine/gpu/shaders/export_finish_1.spv.h"
#include "trevanoke/engine/gpu/shaders/export_finish_10.spv.h"
#include "trevanoke/engine/gpu/shaders/export_finish_2.spv.h"
#include "trevanoke/engine/gpu/shaders/export_finish_3.spv.h"
#include "trevanoke/engine/gpu/shaders/export_finish_4.spv.h"
#include "trevanoke/engine/gpu/shaders/export_finish_5.spv.h"
#include "trevanoke/engine/gpu/shaders/export_finish_6.spv.h"
#include "trevanoke/engine/gpu/shaders/export_finish_7.spv.h"
#include "trevanoke/engine/gpu/shaders/export_finish_8.spv.h"
#include "trevanoke/engine/gpu/shaders/export_finish_9.spv.h"

namespace trevanoke::engine::gpu {
namespace {

struct FinishModule {
  const char* name;
  std::span<const std::uint32_t> words;
};

// Position matters: create_export_device builds finish[i] from entry i, and encode_band_finish
// picks a pipeline by its FinishEntry value. The table must therefore follow the enum's order; the
// includes above are sorted by name, with 10 before 2, and are no guide to it.
const std::array<FinishModule, kFinishEntries>& finish_modules() {
  static const std::array<FinishModule, kFinishEntries> modules = {{
      {"blur_horizontal", export_finish_0_spv},
      {"sharpen", export_finish_1_spv},
      {"spatial_effects", export_finish_2_spv},
      {"resize_vertical", export_finish_3_spv},
      {"resize_horizontal", export_finish_4_spv},
      {"pack_rgb8", export_finish_5_spv},
      {"pack_rgb16", export_finish_6_spv},
      {"hdr_srgb_encode", export_finish_7_spv},
      {"hdr_sharpen", export_finish_8_spv},
      {"hdr_resize_horizontal", export_finish_9_spv},
      {"hdr_finish_master", export_finish_10_spv},
  }};
  return modules;
}

// "Export finish bindings": pixels, scratch and resized output read-write, the weights read,
// the parameters a uniform block, the packed output read-write.
constexpr BindingSlot kFinishBindings[] = {
    {0, BindingKind::kStorageReadWrite}, {1, BindingKind::kStorageReadWrite},
    {2, BindingKind::kStorageReadWrite}, {3, BindingKind::kStorageRead},
    {4, BindingKind::kUniform},          {5, BindingKind::kStorageReadWrite}};

ExportPhotoFailure fatal(std::uint8_t reason, std::string text) {
  return ExportPhotoFailure{ExportPhotoFailure::Kind::kFatal, reason, std::move(text), {}};
}

}  // namespace

// The device handle is used for three members, so it is copied and not moved; this also keeps the
// result independent of the order in which the members are declared.
ExportDevice::ExportDevice(Device d, std::shared_ptr<ExportDeviceFaults> f)
    : adapter_name(d.adapter().name), device(d), faults(std::move(f)), develop(d, false) {}

// Only buffers and the develop caches go; the pipelines stay, so the device can be used again and
// kept_buffer fills the emptied slots on demand.
void ExportDevice::release_kept_buffers() {
  for (Buffer& b : kept) b = Buffer();
  develop.release_gpu_caches();
}

std::variant<std::unique_ptr<ExportDevice>, ExportDeviceRefusal> create_export_device(
    const GpuOptions& options) {
  base::Result<Device> opened = create_gpu_context(options, "Trevanoke export compute");
  if (!opened) return ExportDeviceRefusal{1, opened.error().message};
  auto out = std::make_unique<ExportDevice>(*opened, make_export_device_callbacks().faults);
  Device& device = out->device;
  // The scopes opened here must be popped on every path. That is why the build steps below store
  // their first error in `built` and skip the rest instead of returning early.
  push_error_scopes(device);
  std::optional<base::Error> built;
  if (auto pyramids = build_pyramid_pipelines(device); pyramids) {
    out->pyramids = *pyramids;
  } else {
    built = pyramids.error();
  }
  for (std::size_t i = 0; i < kFinishEntries && !built; ++i) {
    const FinishModule& m = finish_modules()[i];
    auto pipeline = device.create_pipeline(m.name, m.words, kFinishBindings);
    if (!pipeline) {
      built = pipeline.error();
    } else {
      out->finish[i] = *pipeline;
    }
  }
  if (!built) {
    auto unused = device.create_buffer("Export unused kept buffer", 16, kStorage);
    if (unused) {
      out->unused = *unused;
    } else {
      built = unused.error();
    }
  }
  // An error caught by the scopes is reported ahead of the one a build step returned. Both refuse
  // with code 5, while a device that could not be opened refuses with 1.
  std::optional<base::Error> caught = pop_error_scopes(device);
  if (caught) return ExportDeviceRefusal{5, caught->message};
  if (built) return ExportDeviceRefusal{5, built->message};
  // The device may have been lost while the pipelines were being built without any step failing,
  // so the fault record is checked once more before the device is handed out.
  if (std::optional<ExportPhotoFailure> fault = export_device_fault(*out)) {
    return ExportDeviceRefusal{fault->reason, fault->text};
  }
  return out;
}

// Each kind of fault is passed on only while its own field in the record is still 0, so the first
// report is kept and repeated calls, one for each polling round, add nothing. Without a device
// there is nothing to ask.
void record_export_device_faults(ExportDevice& device) {
  if (!device.device) return;
  if (device.device.lost() && device.faults->lost.load() == 0) {
    on_export_device_lost(device.faults, 0, std::string(kDeviceLost));
  }
  if (device.faults->errored.load() == 0) {
    if (std::optional<std::string> e = device.device.uncaptured_error()) {
      on_export_gpu_error(device.faults, GpuInternalError{*e});
    }
  }
}

// The record is refreshed before it is read, so a loss that happened since the last call shows up
// in this one.
std::optional<ExportPhotoFailure> export_device_fault(ExportDevice& device) {
  record_export_device_faults(device);
  std::optional<ExportDeviceFailure> f = check_export_device(*device.faults);
  if (!f) return std::nullopt;
  return fatal(f->kind == ExportDeviceFault::kLost ? kReasonDeviceLost : kReasonDeviceError,
               std::move(f->message));
}

// Each round checks cancellation first, then faults, then polls for one slice; a cancelled export
// therefore returns at once even if its submission has already finished.
std::optional<ExportPhotoFailure> wait_export_submission(ExportDevice& device, std::uint64_t index,
                                                         const base::CancelFlag* cancel) {
  const auto deadline = std::chrono::steady_clock::now() + device.wait_deadline;
  for (;;) {
    if (cancel != nullptr && cancel->is_cancelled()) return export_superseded();
    if (std::optional<ExportPhotoFailure> fault = export_device_fault(device)) return fault;
    switch (device.device.poll(index, kPollSlice)) {
      case PollResult::kFinished:
        return std::nullopt;
      // The device is asked to word this error from the index waited for and the last one
      // submitted; the fixed text is used only if it reports no error.
      case PollResult::kWrongIndex: {
        base::Status s = device.device.wait_outcome_status(
            {WaitOutcome::Kind::kWrongIndex, index, device.device.last_submission()});
        return fatal(kReasonDeviceLost, s ? std::string("Unknown submission") : s.error().message);
      }
      case PollResult::kLost:
        // The next round reads the loss from the fault record.
        continue;
      case PollResult::kTimedOut:
        // The deadline is tested only after a slice runs out, so finished work is accepted even
        // when late, and the wait can overrun by up to about a slice. With a deadline of 1000 ms
        // and slices of 300 ms, it would give up at about 1200 ms.
        if (std::chrono::steady_clock::now() >= deadline) {
          return fatal(kReasonDeviceLost, std::string(kExportPollTimedOut));
        }
        continue;
    }
  }
}

// The buffer already in the slot is offered for reuse first. `offset` picks a neighbour of the
// named slot, which is how run_export_bands gets two alternating staging buffers from kStaging.
base::Result<Buffer> kept_buffer(ExportDevice& device, KeptSlot slot, std::string_view label,
                                 std::uint64_t size, std::uint32_t usage, unsigned offset) {
  return reuse_or_create_buffer(device.device, device.slot(slot, offset), label, size, usage);
}

// Moves the photo and coverage buffers out of their slots, so those two slots must not be filled
// through the export device while this object lives: the destructor overwrites them. The export
// device has to outlive it.
LentPhotoDevice::LentPhotoDevice(ExportDevice& device)
    : device_(device),
      lent_{device.device, device.pyramids, std::move(device.slot(KeptSlot::kPhoto)),
            std::move(device.slot(KeptSlot::kCoverage))} {}

// Returns whatever the lent slots hold by then, so a buffer replaced during the loan is the one
// kept. Being a destructor, it also runs when the borrower leaves early on a failure.
LentPhotoDevice::~LentPhotoDevice() {
  device_.slot(KeptSlot::kPhoto) = std::move(lent_.photo_slot);
  device_.slot(KeptSlot::kCoverage) = std::move(lent_.coverage_slot);
}

}  // namespace trevanoke::engine::gpu
