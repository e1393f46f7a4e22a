/*
 * Holds the lifetime rules of a workspace's GPU state and moves large sample arrays to the device
 * in bounded steps. An opened device is moved into a context, and `on_` then decides whether the
 * release and settle paths do anything. Teardown and turning off drop the caches first and settle
 * afterwards, while the context still holds the device. Uploads enter through upload_rgb_samples,
 * which creates the buffer and hands anything above one piece to write_in_pieces, and that loop
 * shares the context's settling step.
 */
#include "trevanoke/engine/gpu/gpu_context.h"

#include "trevanoke/engine/gpu/resident_photo.h"

#include <algorithm>
#include <utility>

namespace trevanoke::engine {

base::Result<gpu::Device> create_gpu_context(const GpuOptions& options, std::string_view label) {
  if (std::find(options.backends.begin(), options.backends.end(), GpuBackendKind::kVulkan) ==
      options.backends.end()) {
    return base::fail(base::ErrorKind::kUnsupported, std::string(kNoBackendInBuild));
  }
  gpu::DeviceOptions device_options;
  device_options.label = std::string(label);
  device_options.power = options.power;
  device_options.validation = options.validation;
  if (options.wait_deadline_for_tests) {
    device_options.wait_deadline = *options.wait_deadline_for_tests;
  }
  return gpu::Device::open(device_options);
}

GpuContext GpuContext::off(std::string error) {
  GpuContext context;
  context.gpu_error = std::move(error);
  return context;
}

// Members initialise in declaration order: `on_` tests the parameter before `device_` moves from
// it, and `adapter_name_` comes after `device_`, so it must read the member and not the emptied
// parameter.
GpuContext::GpuContext(gpu::Device device, bool serialized)
    : on_(static_cast<bool>(device)),
      serialized_(serialized),
      device_(std::move(device)),
      adapter_name_(device_ ? device_.adapter().name : std::string()) {}

// A defaulted move copies `on_`, so the source still reads as on. Its destructor then finds empty
// caches, and settle_device tests `device_` besides `on_`.
GpuContext::GpuContext(GpuContext&&) noexcept = default;
GpuContext& GpuContext::operator=(GpuContext&&) noexcept = default;

GpuContext::~GpuContext() {
  if (on_) release_gpu_caches();
}

void GpuContext::release_gpu_caches() {
  if (!on_) return;
  finisher_buffers.reset();
  develop.reset();
  present.reset();
  denoised.reset();
  resident.reset();
  pyramids.reset();
  local_laplacian.reset();
  // Resetting front to back fixes the release order, which clear() alone leaves unspecified.
  for (auto& kept : kept_colors) kept.reset();
  kept_colors.clear();
  settle_device();
}

void GpuContext::turn_gpu_off(const base::Error& error) {
  gpu_error = error.message;
  if (on_) {
    // Must run while `on_` is true and `device_` is still held, since both this release and the
    // settling inside it return early otherwise.
    release_gpu_caches();
    device_ = gpu::Device();
    finisher_pipelines.reset();
    kept_colors = {};
    adapter_name_.clear();
  }
  on_ = false;
}

void GpuContext::turn_gpu_off_unless_cancelled(const base::Error& error,
                                               const base::CancelFlag* cancel) {
  if (cancel != nullptr && cancel->is_cancelled()) return;
  turn_gpu_off(error);
}

void GpuContext::evict_denoised_photo() {
  if (!denoised) return;
  // Copied out first, because the reset below can destroy the record that holds the token.
  const std::weak_ptr<const void> photo = denoised->photo;
  denoised.reset();
  if (!release_resident_denoised(photo)) settle_device();
}

void GpuContext::clear_gpu_caches() {
  if (!on_) return;
  // Read before the resets, which would erase the evidence that something was held. Unlike
  // release_gpu_caches, the present, pyramid and finisher caches are left alone.
  bool any = denoised != nullptr || !kept_colors.empty() || local_laplacian != nullptr;
  denoised.reset();
  if (clear_develop_pool && clear_develop_pool(*this)) any = true;
  kept_colors.clear();
  if (resident) {
    any = any || resident->current || !resident->recent.empty() || resident->mask_owner;
    clear_resident_photo(*this);
  }
  local_laplacian.reset();
  if (any) settle_device();
}

void GpuContext::settle_device() {
  if (on_ && device_) device_.settle(serialized_);
}

base::Status write_in_pieces(
    GpuContext& context, std::uint64_t bytes,
    const std::function<base::Status(std::uint64_t offset, std::uint64_t size)>& write,
    const base::CancelFlag* cancel) {
  gpu::Device& device = context.device();
  bool submitted = false;
  // For 30,000,000 bytes the pieces are 12,582,912, 12,582,912 and 4,834,176. Zero bytes skip the
  // loop and succeed, even with the flag set.
  for (std::uint64_t offset = 0; offset < bytes; offset += kUploadPieceBytes) {
    if (cancel != nullptr && cancel->is_cancelled()) {
      if (submitted) context.settle_device();
      return base::fail(base::ErrorKind::kCancelled, std::string(gpu::kRenderSuperseded));
    }
    TREVANOKE_TRY(write(offset, std::min(kUploadPieceBytes, bytes - offset)));
    // The empty submission gives the index to wait on, so one piece finishes before the next is
    // written.
    auto index = device.submit_empty(context.serialized());
    if (!index) {
      context.settle_device();
      return std::unexpected(index.error());
    }
    submitted = true;
    if (auto waited = device.wait_for_submission(*index, cancel, context.serialized()); !waited) {
      context.settle_device();
      return std::unexpected(waited.error());
    }
  }
  return {};
}

void push_error_scopes(gpu::Device& device) {
  device.push_error_scope(GpuErrorFilter::kValidation);
  device.push_error_scope(GpuErrorFilter::kInternal);
  device.push_error_scope(GpuErrorFilter::kOutOfMemory);
}

std::optional<base::Error> pop_error_scopes(gpu::Device& device) {
  std::optional<base::Error> caught;
  // All three scopes are popped even after an error is found, to balance the three pushes.
  for (int i = 0; i < 3; ++i) {
    std::optional<base::Error> e = device.pop_error_scope();
    if (e && !caught) caught = std::move(e);
  }
  return caught;
}

RgbSamples planar_rgb_samples(base::ImageView3<const float> image) {
  const std::uint64_t width = image.width();
  return {width * image.height(), [image, width](std::uint64_t first, std::span<float> out) {
            for (std::size_t i = 0; i < out.size() / 3; ++i) {
              // With a width of 4000, position 8003 becomes x = 3, y = 2. A zero width gives a
              // count of 0, so an upload never reaches this division.
              const std::uint64_t p = first + i;
              const std::size_t x = p % width, y = p / width;
              for (std::size_t c = 0; c < 3; ++c) out[3 * i + c] = image.row(c, y)[x];
            }
          }};
}

base::Result<gpu::Buffer> upload_rgb_samples(GpuContext& context, std::string_view label,
                                             const RgbSamples& samples, std::uint32_t usage,
                                             const base::CancelFlag* cancel) {
  auto superseded = [] {
    return base::fail(base::ErrorKind::kCancelled, std::string(gpu::kRenderSuperseded));
  };
  if (cancel != nullptr && cancel->is_cancelled()) return superseded();
  if (!context.on()) return base::fail(base::ErrorKind::kUnsupported, "The GPU is turned off");
  gpu::Device& device = context.device();
  const std::uint64_t n = samples.count;
  const std::uint64_t bytes = 12 * n;
  TREVANOKE_ASSIGN_OR_RETURN(
      gpu::Buffer buffer,
      device.create_buffer(label, std::max<std::uint64_t>(bytes, 16), usage | gpu::kCopyDst));
  if (n == 0) return buffer;
  std::vector<float> piece;
  // Offsets are multiples of the piece size, which is exactly 1,048,576 samples of 12 bytes, so no
  // sample straddles two pieces and `offset / 12` is exact.
  auto write = [&](std::uint64_t offset, std::uint64_t size) {
    piece.resize(size / 4);
    samples.fill(offset / 12, piece);
    return device.write_buffer(buffer, offset, std::as_bytes(std::span<const float>(piece)));
  };
  if (bytes <= kUploadPieceBytes) {
    TREVANOKE_TRY(write(0, bytes));
    return buffer;
  }
  TREVANOKE_TRY(write_in_pieces(context, bytes, write, cancel));
  return buffer;
}

}  // namespace trevanoke::engine
