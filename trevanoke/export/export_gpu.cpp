/*
 * Decides whether GPU export may run, records why it is off or failed, and releases export devices
 * away from the exporting thread. A mode becomes a slot that is either pending, to be given its
 * device by the first GPU pass, or disabled. The destructor and the unwinding guard both move the
 * device out, disable the slot and pass the device to a detached thread. Those threads are
 * counted, so that the exit of the process can wait for them.
 */
#include "trevanoke/export/export_gpu.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "trevanoke/tiff/ifd_reader.h"

namespace trevanoke::exports {

ExportGpuMode export_gpu_mode(bool cpu_only, std::optional<std::string_view> value,
                              bool one_overrides) {
  std::optional<std::string_view> trimmed;
  if (value) trimmed = tiff::trim_unicode_space(*value);
  // Tested before cpu_only, so " 0 " turns GPU export off even where the CPU-only setting is not
  // made.
  if (trimmed && *trimmed == "0") return {false, "Disabled by TREVANOKE_EXPORT_GPU=0"};
  if (!cpu_only) return {true, {}};
  if (one_overrides && trimmed && *trimmed == "1") return {true, {}};
  return {false, std::string(kCpuOnlyExportText)};
}

ExportGpu::ExportGpu(const ExportGpuMode& mode) {
  status_.configured_off = !mode.enabled;
  status_.untried = mode.enabled;
  status_.reason = 0;
  if (!mode.enabled) status_.reason_text = mode.text;
  slot_.state = mode.enabled ? DeviceSlotState::kPending : DeviceSlotState::kDisabled;
}

std::shared_ptr<ExportGpu> ExportGpu::cpu_only() {
  return std::make_shared<ExportGpu>(ExportGpuMode{false, std::string(kCpuOnlyExportText)});
}

ExportGpu::~ExportGpu() {
  std::unique_ptr<ExportDevice> device;
  {
    // The lock covers only the move out of the slot; the drop is started after it is released.
    std::lock_guard lock(slot_mutex_);
    device = std::move(slot_.device);
    slot_.state = DeviceSlotState::kDisabled;
  }
  spawn_export_gpu_drop(std::move(device));
}

void set_export_gpu_reason(ExportGpuStatus& status, uint8_t reason, std::string text) {
  status.reason = reason;
  status.reason_text = std::move(text);
  status.device_active = false;
  status.untried = false;
}

// Keeps one pair per reason in order of first occurrence: reasons 4, 5, 4 leave {4, 2}, {5, 1}.
void count_export_fallback(ExportGpuStatus& status, uint8_t reason) {
  for (auto& [code, count] : status.fallback_counts) {
    if (code == reason) {
      ++count;
      return;
    }
  }
  status.fallback_counts.emplace_back(reason, 1);
}

std::optional<ExportGpuFailure> export_gpu_error(engine::ExportDeviceFaults& faults) {
  const bool lost = faults.lost.load() != 0;
  const bool errored = faults.errored.load() != 0;
  if (!lost && !errored) return std::nullopt;
  std::string text;
  {
    std::lock_guard lock(faults.mutex);
    if (faults.first_message) text = *faults.first_message;
  }
  // A loss outranks an uncaptured error: with both flags set the code is 6, whichever fault left
  // the first message.
  if (lost) {
    return ExportGpuFailure{ExportGpuFailure::Kind::kDeviceFailed, 6,
                            text.empty() ? "GPU export device lost" : text, std::nullopt};
  }
  return ExportGpuFailure{ExportGpuFailure::Kind::kDeviceFailed, 5,
                          text.empty() ? "Uncaptured GPU export error" : text, std::nullopt};
}

namespace {

// The drops under way. The process's exit waits for them (a bounded time): a device still being
// released while the exit tears down the Vulkan loader and the driver would crash the exit.
class PendingDrops {
 public:
  void started() {
    std::lock_guard lock(mutex_);
    ++count_;
  }
  void finished() {
    std::lock_guard lock(mutex_);
    --count_;
    // Notified with the lock held, so the waiting destructor cannot return and destroy done_
    // during this call.
    done_.notify_all();
  }
  ~PendingDrops() {
    std::unique_lock lock(mutex_);
    done_.wait_for(lock, std::chrono::seconds(30), [&] { return count_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  int count_ = 0;
};

PendingDrops& pending_drops() {
  static PendingDrops drops;
  return drops;
}

void* drop_device(void* arg) {
  // Linux allows a thread name 15 characters, which this one fills exactly.
  pthread_setname_np(pthread_self(), "export-gpu-drop");
  delete static_cast<ExportDevice*>(arg);
  pending_drops().finished();
  return nullptr;
}

}  // namespace

void spawn_export_gpu_drop(std::unique_ptr<ExportDevice> device) {
  if (!device) return;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) {
    (void)device.release();  // never dropped on the calling thread
    return;
  }
  pthread_attr_setstacksize(&attr, std::size_t{2} << 20);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  ExportDevice* raw = device.release();
  // Counted before the thread exists; counted later, a quick drop could take the count to -1, or
  // the exit could see 0 with a drop under way.
  pending_drops().started();
  if (pthread_create(&thread, &attr, drop_device, raw) != 0) {
    // The thread could not start: the device stays undropped for the rest of the process.
    pending_drops().finished();
  }
  pthread_attr_destroy(&attr);
}

ExportPanicGuard::~ExportPanicGuard() {
  if (!armed_) return;
  // The slot is used directly because the pass already holds its lock, and with_device_slot would
  // lock that mutex again. Taking the status lock inside it keeps the slot-first order.
  std::unique_ptr<ExportDevice> device = std::move(slot_.device);
  slot_.state = DeviceSlotState::kDisabled;
  gpu_.with_status([](ExportGpuStatus& s) {
    s.device_active = false;
    s.untried = false;
    s.reason = static_cast<uint8_t>(FallbackReason::kGpuError);
    s.reason_text = std::string(kGpuExportPanicked);
  });
  spawn_export_gpu_drop(std::move(device));
}

}  // namespace trevanoke::exports
