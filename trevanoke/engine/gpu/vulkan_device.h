// The engine's GPU device layer over Vulkan 1.2 compute: opening a device (adapter rules and
// limits), buffers, 2D and 3D images with samplers, compute pipelines from SPIR-V, per-call
// parameter blocks, recorded dispatches and copies, submissions under the process-wide submission
// lock, bounded waits and settling, device error scopes, and the test settings that force a lost
// device or a small memory limit. README.md beside this file shows the use from start to read-back.
//
// The model is the one the GPU stages are written against: a queue write is staged and runs
// with the next submission of any stage; every submission returns a 64-bit index to wait for;
// an object stays alive until the submissions that use it have finished; a failed operation
// returns its error and also reports it to the innermost matching error scope of the calling
// thread (or, with none, to the device's uncaptured-error record). A lost device fails every
// later operation with "The GPU device was lost".
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "trevanoke/base/cancel.h"
#include "trevanoke/base/error.h"
#include "trevanoke/engine/gpu/gpu_limits.h"
#include "trevanoke/engine/gpu/gpu_preview.h"

namespace trevanoke::engine::gpu {

// The environment variable that lets a CPU (software) adapter such as Mesa's lavapipe serve as
// the device, for tests and CI only: "1" allows it, anything else (or unset) refuses it.
inline constexpr const char* kAllowCpuAdapterVariable = "PELQUORA_GPU_ALLOW_CPU_ADAPTER";

// Whether the test setting allows CPU adapters (kAllowCpuAdapterVariable is "1").
bool cpu_adapter_allowed();

// Error texts of the layer.
inline constexpr std::string_view kSoftwareAdapter = "Software GPU adapter";
inline constexpr std::string_view kNoAdapter = "No GPU adapter was found";
inline constexpr std::string_view kNoLoader = "No Vulkan loader was found";
inline constexpr std::string_view kDeviceLost = "The GPU device was lost";
inline constexpr std::string_view kOutOfMemory = "Out of Memory";
inline constexpr std::string_view kWaitTimedOut =
    "The requested Wait timed out before the submission was completed.";
inline constexpr std::string_view kRenderSuperseded = "Render superseded";

// The error kinds of the layer's errors, which callers branch on: out of memory is kTooLarge,
// a lost device kIo, an invalid use (a validation error) kInvalid, a cancelled wait kCancelled,
// any other driver failure (an internal error) kOther.
bool is_out_of_memory(const base::Error& error);
bool is_device_lost(const base::Error& error);
// The error scope filter an error of the layer falls under (kIo, a lost device, counts as
// internal; kCancelled under none, given as nothing).
std::optional<GpuErrorFilter> error_filter_of(const base::Error& error);

enum class AdapterType : std::uint8_t { kOther, kIntegrated, kDiscrete, kVirtual, kCpu };
enum class PowerPreference : std::uint8_t { kNone, kLowPower, kHighPerformance };

// The adapter as Vulkan describes it. The backend is always "Vulkan".
struct AdapterInfo {
  std::string name;
  std::uint32_t vendor_id = 0;
  std::uint32_t device_id = 0;
  AdapterType type = AdapterType::kOther;
  std::string driver_name;
  std::string driver_info;
  std::string backend = "Vulkan";
  std::uint32_t api_version = 0;
};

inline constexpr std::chrono::seconds kWaitDeadline{10};

struct DeviceOptions {
  std::string label;
  PowerPreference power = PowerPreference::kNone;
  // Turns the Khronos validation layer on when it is installed (debugging only).
  bool validation = false;
  // How long a wait for a submission lasts. Only tests lengthen it: lavapipe compiles a
  // pipeline's machine code at its first dispatch, inside the wait, which on a busy machine
  // can outlast the 10 s.
  std::chrono::milliseconds wait_deadline = kWaitDeadline;
};

// The limits asked of the device: the portable defaults of GpuLimits, each lowered to the
// adapter's where the adapter's is worse (a smaller maximum, a larger alignment); then the 2D
// texture size taken as the adapter's and the storage binding and buffer sizes raised to the
// adapter's, at most 2 GiB each.
GpuLimits device_limits_for_adapter(const GpuLimits& adapter);

// What a buffer is used for; combine with |.
enum BufferUsage : std::uint32_t {
  kStorage = 1u << 0,
  kUniform = 1u << 1,
  kCopySrc = 1u << 2,
  kCopyDst = 1u << 3,
  // Readable from the host after a copy into it (host-visible memory).
  kMapRead = 1u << 4,
};

namespace detail {
struct Core;
struct BufferObject;
struct ImageObject;
struct SamplerObject;
struct PipelineObject;
struct Operation;
}  // namespace detail

// A device buffer. Copies share the buffer; the memory goes when the last copy and the last
// submission using it are gone.
class Buffer {
 public:
  Buffer() = default;
  explicit operator bool() const { return object_ != nullptr; }
  std::uint64_t size() const;
  std::uint32_t usage() const;
  const std::string& label() const;

 private:
  friend class Device;
  friend class Commands;
  explicit Buffer(std::shared_ptr<detail::BufferObject> object) : object_(std::move(object)) {}
  std::shared_ptr<detail::BufferObject> object_;
};

// Texel formats of images: four 8-bit unsigned normalised channels (GLSL `rgba8`), four
// 16-bit floats (`rgba16f`) or four 32-bit floats (`rgba32f`).
enum class ImageFormat : std::uint8_t { kRgba8Unorm, kRgba16Float, kRgba32Float };
// Bytes of one texel of the format.
std::uint32_t texel_bytes(ImageFormat format);

enum class ImageDimension : std::uint8_t { k2D, k3D };

// What an image is used for; combine with |.
enum ImageUsage : std::uint32_t {
  // Bound as a storage image (`image2D`/`image3D` with the format's qualifier).
  kImageStorage = 1u << 0,
  // Bound as a sampled texture (`texture2D`/`texture3D`, read with a separate sampler).
  kImageSampled = 1u << 1,
  kImageCopySrc = 1u << 2,
  kImageCopyDst = 1u << 3,
};

struct ImageExtent {
  std::uint32_t width = 1;
  std::uint32_t height = 1;
  std::uint32_t depth = 1;  // 1 for 2D images
  friend bool operator==(const ImageExtent&, const ImageExtent&) = default;
};

struct ImageDescription {
  ImageDimension dimension = ImageDimension::k2D;
  ImageFormat format = ImageFormat::kRgba8Unorm;
  ImageExtent extent;
  std::uint32_t usage = 0;
  friend bool operator==(const ImageDescription&, const ImageDescription&) = default;
};

// A device image (one mip level, one sample, optimal tiling) with its default view over the
// whole image, which is what bindings use. Copies share the image; it goes, as buffers do,
// when the last copy and the last submission using it are gone. An image is readable and
// writable by every use its usage names from the submission after its creation on.
class Image {
 public:
  Image() = default;
  explicit operator bool() const { return object_ != nullptr; }
  const ImageDescription& description() const;
  const ImageExtent& extent() const { return description().extent; }
  ImageFormat format() const { return description().format; }
  const std::string& label() const;
  // Bytes of one tightly packed row (width times the texel size).
  std::uint64_t row_bytes() const;

 private:
  friend class Device;
  friend class Commands;
  explicit Image(std::shared_ptr<detail::ImageObject> object) : object_(std::move(object)) {}
  std::shared_ptr<detail::ImageObject> object_;
};

// How a sampler filters: nearest texel or linear (bilinear, trilinear on 3D images). Every
// sampler clamps to the edge on all axes, reads level 0 (nearest between levels, level of
// detail 0 to 32), compares nothing and has no anisotropy.
enum class SamplerFilter : std::uint8_t { kNearest, kLinear };

class Sampler {
 public:
  Sampler() = default;
  explicit operator bool() const { return object_ != nullptr; }
  const std::string& label() const;

 private:
  friend class Device;
  friend class Commands;
  explicit Sampler(std::shared_ptr<detail::SamplerObject> object) : object_(std::move(object)) {}
  std::shared_ptr<detail::SamplerObject> object_;
};

// How a pipeline binding is declared in the shader (set 0): a uniform block, a read-only
// storage buffer (`readonly buffer`), a read-write one, a sampled texture (`texture2D` or
// `texture3D`), a storage image (`image2D` or `image3D`), or a sampler (`sampler`).
enum class BindingKind : std::uint8_t {
  kUniform,
  kStorageRead,
  kStorageReadWrite,
  kSampledImage,
  kStorageImage,
  kSampler,
};
struct BindingSlot {
  std::uint32_t binding = 0;
  BindingKind kind = BindingKind::kStorageRead;
  // For the image kinds: the dimension of the image the shader declares.
  ImageDimension dimension = ImageDimension::k2D;
};

// A compute pipeline with its descriptor set layout (set 0, built from the binding list).
class Pipeline {
 public:
  Pipeline() = default;
  explicit operator bool() const { return object_ != nullptr; }
  const std::string& label() const;

 private:
  friend class Device;
  friend class Commands;
  explicit Pipeline(std::shared_ptr<detail::PipelineObject> object) : object_(std::move(object)) {}
  std::shared_ptr<detail::PipelineObject> object_;
};

// A resource bound to a pipeline binding for one dispatch: a buffer range (size 0 means to the
// end), or, for the image and sampler kinds, an image or a sampler (made by image_binding and
// sampler_binding).
struct BufferBinding {
  std::uint32_t binding = 0;
  Buffer buffer;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  Image image;
  Sampler sampler;
};
inline BufferBinding image_binding(std::uint32_t binding, Image image) {
  return {binding, {}, 0, 0, std::move(image), {}};
}
inline BufferBinding sampler_binding(std::uint32_t binding, Sampler sampler) {
  return {binding, {}, 0, 0, {}, std::move(sampler)};
}

// A parameter block: little-endian fields of four bytes in the order they are added, as a
// std140 block of scalar fields reads them.
class ParamBlock {
 public:
  ParamBlock& f32(float value);
  ParamBlock& u32(std::uint32_t value);
  ParamBlock& i32(std::int32_t value);
  std::span<const std::byte> bytes() const { return bytes_; }
  std::size_t size() const { return bytes_.size(); }

 private:
  std::vector<std::byte> bytes_;
};

// Work recorded for one submission: dispatches and copies, run in order (each waits for the
// writes of the ones before it). A misuse (an unknown or missing binding, a range outside its
// buffer, a wrong usage, too many workgroups) is kept and reported by Device::submit as a
// validation error; nothing of such a list runs.
class Commands {
 public:
  explicit Commands(std::string label);
  Commands(Commands&&) noexcept;
  Commands& operator=(Commands&&) noexcept;
  ~Commands();

  void dispatch(const Pipeline& pipeline, std::span<const BufferBinding> bindings,
                std::uint32_t groups_x, std::uint32_t groups_y = 1, std::uint32_t groups_z = 1);
  void dispatch(const Pipeline& pipeline, std::initializer_list<BufferBinding> bindings,
                std::uint32_t groups_x, std::uint32_t groups_y = 1, std::uint32_t groups_z = 1) {
    dispatch(pipeline, std::span<const BufferBinding>(bindings.begin(), bindings.size()), groups_x,
             groups_y, groups_z);
  }
  // Copies `size` bytes (a multiple of 4, at offsets that are multiples of 4).
  void copy(const Buffer& source, std::uint64_t source_offset, const Buffer& target,
            std::uint64_t target_offset, std::uint64_t size);
  // Sets `size` bytes from `offset` to zero (multiples of 4; size 0 means to the end).
  void clear(const Buffer& buffer, std::uint64_t offset = 0, std::uint64_t size = 0);
  // Copies the whole image into `target` from `offset` (a multiple of 4 and of the texel size),
  // row after row `bytes_per_row` apart (a multiple of the texel size, at least a row's bytes),
  // the depth slices one after the other. The image needs kImageCopySrc, the buffer kCopyDst;
  // the bytes between rows are left as they were.
  void copy_image_to_buffer(const Image& image, const Buffer& target, std::uint64_t offset,
                            std::uint64_t bytes_per_row);
  // The reverse copy: the whole image from `source` laid out as above (kCopySrc, kImageCopyDst).
  void copy_buffer_to_image(const Buffer& source, std::uint64_t offset, std::uint64_t bytes_per_row,
                            const Image& image);
  // Sets every texel of the image to zero (kImageCopyDst).
  void clear_image(const Image& image);

  const std::string& label() const { return label_; }
  bool empty() const;

 private:
  friend class Device;
  void invalid(std::string message);
  void image_copy(const Image& image, const Buffer& buffer, std::uint64_t offset,
                  std::uint64_t bytes_per_row, bool to_buffer);
  std::string label_;
  std::vector<detail::Operation> operations_;
  std::optional<std::string> error_;
};

// The result of a bounded wait that is not cancelled.
struct WaitOutcome {
  enum class Kind : std::uint8_t { kDone, kTimedOut, kWrongIndex, kLost };
  Kind kind = Kind::kDone;
  // For kWrongIndex: the index asked for and the last index a submission returned.
  std::uint64_t asked = 0;
  std::uint64_t last = 0;
  friend bool operator==(const WaitOutcome&, const WaitOutcome&) = default;
};

// What one poll of the device found.
enum class PollResult : std::uint8_t { kFinished, kTimedOut, kWrongIndex, kLost };

// The process-wide reader-writer lock whose read side is held around every submission of a
// serialized context. Nothing takes its write side.
std::shared_mutex& gpu_submission_lock();

inline constexpr std::chrono::milliseconds kPollSlice{2};
inline constexpr std::chrono::milliseconds kSettleBudget{50};

// A handle on an open device and its compute queue. Copies share the device; every method may
// be called from any thread.
class Device {
 public:
  Device() = default;
  explicit operator bool() const { return core_ != nullptr; }

  // Opens the best adapter for the preference (CPU adapters last) and a device with one compute
  // queue. Fails with kNoLoader, kNoAdapter, kSoftwareAdapter (a CPU adapter, unless
  // kAllowCpuAdapterVariable is "1"), or the Vulkan error of the device request.
  static base::Result<Device> open(const DeviceOptions& options);

  const AdapterInfo& adapter() const;
  const GpuLimits& limits() const;
  const std::string& label() const;

  // A new buffer of `size` bytes (at least 4, rounded up to a multiple of 4), not initialised.
  base::Result<Buffer> create_buffer(std::string_view label, std::uint64_t size,
                                     std::uint32_t usage);
  // A queued write: the bytes are staged now and land in `buffer` (which needs kCopyDst) before
  // the work of the next submission. `offset` and the size must be multiples of 4.
  base::Status write_buffer(const Buffer& buffer, std::uint64_t offset,
                            std::span<const std::byte> bytes);
  template <class T>
  base::Status write_values(const Buffer& buffer, std::uint64_t offset, std::span<const T> values) {
    return write_buffer(buffer, offset, std::as_bytes(values));
  }
  // A new buffer (usage plus kCopyDst) holding `bytes` after the next submission.
  base::Result<Buffer> create_buffer_with_data(std::string_view label, std::uint32_t usage,
                                               std::span<const std::byte> bytes);
  // A new uniform buffer with the parameter block (at least 16 bytes, zero-padded).
  base::Result<Buffer> uniform_buffer(std::string_view label, const ParamBlock& block);

  // A new image, not initialised. Validation errors: an empty extent, a 2D image with a depth
  // other than 1, a side past the device's largest 2D or 3D texture, no usage, or a usage the
  // format does not support on this device.
  base::Result<Image> create_image(std::string_view label, const ImageDescription& description);
  // A queued write of the whole image (which needs kImageCopyDst): `bytes` hold its rows
  // `bytes_per_row` apart (a multiple of the texel size, at least a row's bytes), the depth
  // slices one after the other; they land before the work of the next submission.
  base::Status write_image(const Image& image, std::span<const std::byte> bytes,
                           std::uint64_t bytes_per_row);
  // A new sampler.
  base::Result<Sampler> create_sampler(std::string_view label, SamplerFilter filter);
  // Copies the whole image (which needs kImageCopySrc) into a read-back buffer, submits, waits
  // (as wait_for_submission) and returns its texels as tightly packed rows.
  base::Result<std::vector<std::byte>> read_back_image(const Image& image,
                                                       const base::CancelFlag* cancel,
                                                       bool serialized);

  // A compute pipeline from SPIR-V words, entry point `entry`, with its set-0 bindings.
  base::Result<Pipeline> create_pipeline(std::string_view label,
                                         std::span<const std::uint32_t> spirv,
                                         std::span<const BindingSlot> bindings,
                                         std::string_view entry = "main");

  // Submits the recorded work (after any queued writes) and returns its submission index. With
  // `serialized` the read side of gpu_submission_lock() is held around the queue submission.
  base::Result<std::uint64_t> submit(Commands commands, bool serialized);
  // Submits nothing but the queued writes; gives a fresh index to wait for.
  base::Result<std::uint64_t> submit_empty(bool serialized);
  // The last index a submission returned (0 before the first).
  std::uint64_t last_submission() const;

  // One poll: waits up to `timeout` for the submission `index` (all work when absent).
  PollResult poll(std::optional<std::uint64_t> index, std::chrono::nanoseconds timeout);
  // Waits for `index` within the device's wait deadline (10 s unless the options lengthen it):
  // serialized in 2 ms polls that test `cancel` before each, otherwise one blocking poll with
  // `cancel` tested before and after. Errors: kRenderSuperseded (kCancelled), kWaitTimedOut, the
  // wrong-index error, kDeviceLost.
  base::Status wait_for_submission(std::uint64_t index, const base::CancelFlag* cancel,
                                   bool serialized);
  WaitOutcome wait_for_submission_uncancelled(std::uint64_t index, bool serialized);
  // The error a caller gives for a wait outcome that is not kDone (nothing for kDone).
  base::Status wait_outcome_status(const WaitOutcome& outcome) const;
  // Lets the device finish outstanding work and free released objects within about 50 ms;
  // never fails (see the settling rules in gpu_context.h).
  void settle(bool serialized);

  // Reads `size` bytes (0: to the end) of a kMapRead buffer whose writing submissions have
  // finished.
  base::Result<std::vector<std::byte>> read_mapped(const Buffer& buffer, std::uint64_t offset = 0,
                                                   std::uint64_t size = 0);
  // Copies a range of `source` (which needs kCopySrc) into a fresh read-back buffer, submits,
  // waits (as wait_for_submission) and returns the bytes.
  base::Result<std::vector<std::byte>> read_back(const Buffer& source, std::uint64_t offset,
                                                 std::uint64_t size, const base::CancelFlag* cancel,
                                                 bool serialized);
  base::Result<std::vector<float>> read_back_floats(const Buffer& source, std::uint64_t offset,
                                                    std::uint64_t count,
                                                    const base::CancelFlag* cancel,
                                                    bool serialized);

  // Error scopes of the calling thread, innermost last. pop gives the first error the scope
  // caught, or nothing; popping with no scope pushed gives a validation error.
  void push_error_scope(GpuErrorFilter filter);
  std::optional<base::Error> pop_error_scope();
  // The first error no scope caught, if any.
  std::optional<std::string> uncaptured_error() const;
  // Reports an error found by a stage above the layer (for example a limit it tests) as the
  // device would report its own.
  void report(const base::Error& error);

  bool lost() const;
  // Bytes of device memory the layer holds now.
  std::uint64_t allocated_bytes() const;

  // Test settings. A forced loss makes the device lost as a driver loss would. A memory limit
  // makes every allocation that would pass it fail with kOutOfMemory (0: no limit).
  void force_device_loss_for_tests();
  void set_memory_limit_for_tests(std::uint64_t bytes);

 private:
  explicit Device(std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::Core> core_;
};

}  // namespace trevanoke::engine::gpu
