/*
 * Runs compute work on one Vulkan device: it picks an adapter, makes buffers, images, samplers and
 * pipelines, checks operation lists, submits them and waits for the results. Commands validates
 * and collects operations; none is recorded in Vulkan until Device::submit, which puts queued
 * writes and new images ahead of the list in one command buffer. Submissions are numbered on a
 * timeline semaphore, and that number is what callers wait for. What a submission uses stays
 * referenced in Core::in_flight until a poll or a later submission sees its number reached. The
 * shared state lives in Core, with one mutex for the queue and its lists and another for the
 * per-thread error scopes.
 */
#include "trevanoke/engine/gpu/vulkan_device.h"

#include <fmt/format.h>
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <variant>

#include "trevanoke/engine/gpu/vulkan_loader.h"

namespace trevanoke::engine::gpu {
namespace detail {

// One entry of a thread's stack of error scopes. Core::report stores the first matching error in
// `caught` and drops later matches, so a pop tells what went wrong first, not last.
struct Scope {
  GpuErrorFilter filter = GpuErrorFilter::kValidation;
  std::optional<base::Error> caught;
};

// Work handed to the queue and the objects it needs until it has finished.
struct InFlight {
  // Timeline value the queue signals when this work is done; reclaim_locked compares it with the
  // semaphore's counter.
  std::uint64_t index = 0;
  // Both pools serve this one submission, so destroying them frees its command buffer and
  // descriptor sets in one go. They stay null when there was nothing to record, and `descriptors`
  // also when the list held no dispatch.
  VkCommandPool pool = VK_NULL_HANDLE;
  VkDescriptorPool descriptors = VK_NULL_HANDLE;
  // Type-erased references to the buffers, images, samplers and pipelines in use. A caller may
  // drop its last Buffer right after submit; the reference here puts off vkDestroyBuffer until the
  // GPU has finished with it.
  std::vector<std::shared_ptr<const void>> keep;
};

// A queued write into a buffer range, or into a whole image (image set, `offset` unused and
// `row_texels` the staged rows' pitch in texels).
struct PendingWrite {
  // Holds a copy of the caller's bytes, taken when the write was queued, so the caller may reuse
  // its own memory at once.
  std::shared_ptr<BufferObject> staging;
  // Null for an image write; record tells the two kinds apart by testing `image`.
  std::shared_ptr<BufferObject> target;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::shared_ptr<ImageObject> image;
  std::uint32_t row_texels = 0;
};

// Owns the instance, the device, the queue and the timeline, and is shared between Device and the
// objects made from it. Because each buffer, image, sampler and pipeline holds a reference, the
// VkDevice outlives them in whatever order the caller drops its handles. Comparing Core pointers
// is also how calls notice an object of another device.
struct Core {
  VulkanFunctions vk;
  VkInstance instance = VK_NULL_HANDLE;
  VkPhysicalDevice physical = VK_NULL_HANDLE;
  VkDevice device = VK_NULL_HANDLE;
  VkQueue queue = VK_NULL_HANDLE;
  // Command pools must be created for the family of the queue they are submitted to, so
  // submit_work reads this again for its pools.
  std::uint32_t family = 0;
  VkPhysicalDeviceMemoryProperties memory{};
  AdapterInfo adapter;
  GpuLimits limits;
  std::string label;
  // Starts at 0 and takes a submission's index when its work ends. One semaphore therefore answers
  // for the whole history: a counter of 7 means that submissions 1 to 7 are done.
  VkSemaphore timeline = VK_NULL_HANDLE;

  // Guards the queue, the submission count, the work in flight and the queued writes.
  std::mutex queue_mutex;
  // Index of the last successful submission, 0 before the first. It moves only after vkQueueSubmit
  // succeeds, so a failed attempt leaves no gap and its index is used again.
  std::uint64_t last_index = 0;
  // In ascending index order, since indexes are handed out and pushed under the same hold of
  // queue_mutex; reclaim_locked relies on this to stop at the first unfinished entry.
  std::deque<InFlight> in_flight;
  // Writes that wait for the next submission, an empty one included, and run ahead of its
  // operations.
  std::vector<PendingWrite> pending;
  // Images made since the last submission, which moves them into the general layout first.
  std::vector<std::shared_ptr<ImageObject>> fresh_images;

  // Set by VK_ERROR_DEVICE_LOST, by a failed semaphore wait or by the test hook, and not set back
  // afterwards; a caller who sees it has to open a new Device.
  std::atomic<bool> lost{false};
  // Bytes held by live buffers and images, staging and read-back memory included. It counts the
  // size the driver asks for, which can exceed the size the caller asked for.
  std::atomic<std::uint64_t> allocated{0};
  // Ceiling for `allocated`, in bytes; 0 means no ceiling.
  std::atomic<std::uint64_t> memory_limit{0};
  std::chrono::milliseconds wait_deadline = kWaitDeadline;

  mutable std::mutex scope_mutex;
  // Keyed by thread, so a scope pushed on one thread does not catch errors raised on another. An
  // entry exists only while its thread has a scope open.
  std::unordered_map<std::thread::id, std::vector<Scope>> scopes;
  // Message of the first error that found no matching scope; later ones do not replace it.
  std::optional<std::string> uncaptured;

  Core() = default;
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;
  ~Core();

  // Destroys the pools and drops the references. The caller must know that the GPU is not using
  // them: reclaim_locked has read the counter, the destructor has waited for the device to go
  // idle, and give_up in submit_work runs for work that was not accepted by the queue.
  void release(InFlight& work) const {
    if (work.descriptors != VK_NULL_HANDLE) {
      vk.vkDestroyDescriptorPool(device, work.descriptors, nullptr);
    }
    if (work.pool != VK_NULL_HANDLE) vk.vkDestroyCommandPool(device, work.pool, nullptr);
    work.keep.clear();
  }

  // Drops the work that has finished. Called with queue_mutex held; the objects it kept alive
  // are handed back so that their destruction runs after the lock is released.
  void reclaim_locked(std::vector<std::shared_ptr<const void>>& dropped) {
    if (in_flight.empty()) return;
    std::uint64_t done = 0;
    // When the counter cannot be read, nothing is dropped: an entry kept too long costs memory,
    // while one released too early would destroy objects the GPU still reads.
    if (vk.vkGetSemaphoreCounterValue(device, timeline, &done) != VK_SUCCESS) return;
    // With indexes 3, 4 and 5 in flight and a counter of 4, entries 3 and 4 are taken off and 5
    // stops the loop.
    while (!in_flight.empty() && in_flight.front().index <= done) {
      InFlight& work = in_flight.front();
      // Moving the references out first leaves release nothing to drop but the pools, so no
      // object's destructor runs under the lock here.
      for (auto& object : work.keep) dropped.push_back(std::move(object));
      work.keep.clear();
      release(work);
      in_flight.pop_front();
    }
  }

  void reclaim() {
    // Declared before the lock guard on purpose: locals are destroyed in reverse order, so the
    // mutex is released first and the objects go after it.
    std::vector<std::shared_ptr<const void>> dropped;
    std::lock_guard lock(queue_mutex);
    reclaim_locked(dropped);
  }

  // Attaches a label for debugging tools. The function pointer is null when the debug extension
  // was not available, and then labels are skipped without an error.
  void name(VkObjectType type, std::uint64_t handle, std::string_view text) const {
    if (vk.vkSetDebugUtilsObjectNameEXT == nullptr || handle == 0) return;
    // A string_view need not end in a zero byte, which Vulkan expects of pObjectName; the copy
    // supplies it.
    const std::string owned(text);
    VkDebugUtilsObjectNameInfoEXT info{};
    info.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_OBJECT_NAME_INFO_EXT;
    info.objectType = type;
    info.objectHandle = handle;
    info.pObjectName = owned.c_str();
    vk.vkSetDebugUtilsObjectNameEXT(device, &info);
  }

  // Files an error with the calling thread's innermost scope whose filter matches, or as the
  // uncaptured message when there is none. Cancellations have no filter and are not recorded at
  // all.
  void report(const base::Error& error) {
    const std::optional<GpuErrorFilter> filter = error_filter_of(error);
    if (!filter) return;
    std::lock_guard lock(scope_mutex);
    auto it = scopes.find(std::this_thread::get_id());
    if (it != scopes.end()) {
      // Scopes with another filter are passed over, not treated as a barrier. With validation,
      // internal and out-of-memory pushed in that order, a lost device (an internal error) skips
      // the out-of-memory scope on top and lands in the one below it.
      for (auto scope = it->second.rbegin(); scope != it->second.rend(); ++scope) {
        if (scope->filter != *filter) continue;
        // A scope that already holds an error still swallows this one, so it does not reach an
        // outer scope or `uncaptured`.
        if (!scope->caught) scope->caught = error;
        return;
      }
    }
    if (!uncaptured) uncaptured = error.message;
  }

  // The error of a failed Vulkan call, reported to the scopes; a lost device stays lost.
  base::Error fail(VkResult result, std::string_view what,
                   std::source_location where = std::source_location::current()) {
    // Shortages of host or device memory, exhausted or fragmented pools and too many objects all
    // become kTooLarge, the kind is_out_of_memory looks for. Other codes keep their number in the
    // message, together with `what`, the step that was under way.
    base::Error error;
    switch (result) {
      case VK_ERROR_OUT_OF_HOST_MEMORY:
      case VK_ERROR_OUT_OF_DEVICE_MEMORY:
      case VK_ERROR_OUT_OF_POOL_MEMORY:
      case VK_ERROR_FRAGMENTED_POOL:
      case VK_ERROR_TOO_MANY_OBJECTS:
        error = base::Error(base::ErrorKind::kTooLarge, std::string(kOutOfMemory), where);
        break;
      case VK_ERROR_DEVICE_LOST:
        // From here on other threads see the loss too and their next call fails early instead of
        // reaching the driver.
        lost = true;
        error = base::Error(base::ErrorKind::kIo, std::string(kDeviceLost), where);
        break;
      default:
        error = base::Error(base::ErrorKind::kOther,
                            fmt::format("GPU error {} while {}", static_cast<int>(result), what),
                            where);
        break;
    }
    report(error);
    return error;
  }

  // For misuse found by this layer's own checks, before Vulkan is called; it reaches validation
  // scopes as error_filter_of maps kInvalid to them.
  base::Error invalid(std::string message,
                      std::source_location where = std::source_location::current()) {
    base::Error error(base::ErrorKind::kInvalid, std::move(message), where);
    report(error);
    return error;
  }

  // The error for calls made after the loss was noticed. It has the same kind and text as the
  // first report in `fail`, so callers need not tell the two apart.
  base::Error lost_error(std::source_location where = std::source_location::current()) {
    base::Error error(base::ErrorKind::kIo, std::string(kDeviceLost), where);
    report(error);
    return error;
  }
};

// A buffer with a memory allocation of its own, so no other object shares or outlives it. `size`
// is the usable length after rounding and `bytes` is what the driver required for it; bounds
// checks use the first, accounting the second.
struct BufferObject {
  std::shared_ptr<Core> core;
  VkBuffer buffer = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  std::uint64_t size = 0;
  std::uint64_t bytes = 0;  // of device memory
  // The layer's own usage flags as the caller gave them. The Vulkan buffer can do more
  // (make_buffer adds both transfer uses), so the checks in Commands and Device go by this field.
  std::uint32_t usage = 0;
  std::string label;
  // Host address of the whole allocation for staging and read-back buffers, null for device
  // buffers; read_mapped uses the null to refuse a buffer that was not made for reading.
  void* mapped = nullptr;
  // False when the host must invalidate its view before it reads what the GPU wrote, as
  // read_mapped does.
  bool coherent = true;

  BufferObject() = default;
  BufferObject(const BufferObject&) = delete;
  BufferObject& operator=(const BufferObject&) = delete;
  ~BufferObject() {
    // make_buffer sets `core` only once vkCreateBuffer has succeeded, so an object that failed
    // before that has nothing to destroy.
    if (!core) return;
    if (buffer != VK_NULL_HANDLE) core->vk.vkDestroyBuffer(core->device, buffer, nullptr);
    if (memory != VK_NULL_HANDLE) {
      if (mapped != nullptr) core->vk.vkUnmapMemory(core->device, memory);
      core->vk.vkFreeMemory(core->device, memory, nullptr);
      // Takes back exactly what allocate_memory added: `bytes` is the same needs.size.
      core->allocated -= bytes;
    }
  }
};

// An image with its view and its own memory. The destructor goes from dependent to owner: the view
// refers to the image and the image is bound to the memory, so reversing the order would leave a
// handle pointing at something already freed.
struct ImageObject {
  std::shared_ptr<Core> core;
  VkImage image = VK_NULL_HANDLE;
  VkImageView view = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  std::uint64_t bytes = 0;  // of device memory
  ImageDescription description;
  std::string label;

  ImageObject() = default;
  ImageObject(const ImageObject&) = delete;
  ImageObject& operator=(const ImageObject&) = delete;
  ~ImageObject() {
    if (!core) return;
    if (view != VK_NULL_HANDLE) core->vk.vkDestroyImageView(core->device, view, nullptr);
    if (image != VK_NULL_HANDLE) core->vk.vkDestroyImage(core->device, image, nullptr);
    if (memory != VK_NULL_HANDLE) {
      core->vk.vkFreeMemory(core->device, memory, nullptr);
      core->allocated -= bytes;
    }
  }
};

// Holds no device memory, so nothing is counted in Core::allocated for it.
struct SamplerObject {
  std::shared_ptr<Core> core;
  VkSampler sampler = VK_NULL_HANDLE;
  std::string label;

  SamplerObject() = default;
  SamplerObject(const SamplerObject&) = delete;
  SamplerObject& operator=(const SamplerObject&) = delete;
  ~SamplerObject() {
    if (core && sampler != VK_NULL_HANDLE) {
      core->vk.vkDestroySampler(core->device, sampler, nullptr);
    }
  }
};

// A compute pipeline with the layouts and the module it was built from. create_pipeline sets
// `core` before the first handle exists, so when a step fails midway the destructor removes the
// handles made so far and passes over the null ones.
struct PipelineObject {
  std::shared_ptr<Core> core;
  VkShaderModule module = VK_NULL_HANDLE;
  VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
  VkPipelineLayout layout = VK_NULL_HANDLE;
  VkPipeline pipeline = VK_NULL_HANDLE;
  // The slots declared at creation. Commands::dispatch checks what the caller gives against this
  // list, and the set layout was built from the same slots, so the two agree.
  std::vector<BindingSlot> bindings;
  std::string label;

  PipelineObject() = default;
  PipelineObject(const PipelineObject&) = delete;
  PipelineObject& operator=(const PipelineObject&) = delete;
  ~PipelineObject() {
    if (!core) return;
    const VulkanFunctions& vk = core->vk;
    if (pipeline != VK_NULL_HANDLE) vk.vkDestroyPipeline(core->device, pipeline, nullptr);
    if (layout != VK_NULL_HANDLE) vk.vkDestroyPipelineLayout(core->device, layout, nullptr);
    if (set_layout != VK_NULL_HANDLE) {
      vk.vkDestroyDescriptorSetLayout(core->device, set_layout, nullptr);
    }
    if (module != VK_NULL_HANDLE) vk.vkDestroyShaderModule(core->device, module, nullptr);
  }
};

// One resolved binding of a dispatch. Of `buffer`, `image` and `sampler` exactly one is set, and
// record chooses the descriptor form by which it is; `offset` and `size` matter for buffers only.
struct BoundRange {
  std::uint32_t binding = 0;
  BindingKind kind = BindingKind::kStorageRead;
  std::shared_ptr<BufferObject> buffer;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::shared_ptr<ImageObject> image;
  std::shared_ptr<SamplerObject> sampler;
};
// A dispatch that has passed the checks. It holds shared references, so the caller's handles may
// go away between recording and submitting.
struct DispatchOp {
  std::shared_ptr<PipelineObject> pipeline;
  std::vector<BoundRange> ranges;
  std::uint32_t x = 0, y = 0, z = 0;
};
struct CopyOp {
  std::shared_ptr<BufferObject> source, target;
  std::uint64_t source_offset = 0, target_offset = 0, size = 0;
};
// `size` is already resolved here: a caller's 0, meaning the rest of the buffer, has been replaced
// by the real length.
struct ClearOp {
  std::shared_ptr<BufferObject> buffer;
  std::uint64_t offset = 0, size = 0;
};
// A whole-image copy to (or from) a buffer whose rows are `row_texels` texels apart.
struct ImageCopyOp {
  std::shared_ptr<ImageObject> image;
  std::shared_ptr<BufferObject> buffer;
  std::uint64_t offset = 0;
  std::uint32_t row_texels = 0;
  bool to_buffer = true;
};
struct ClearImageOp {
  std::shared_ptr<ImageObject> image;
};
// Wraps the variant in a named type that a header can declare without knowing the alternatives. A
// new alternative also needs a branch in record, whose chain of get_if tests would otherwise pass
// over it silently.
struct Operation {
  std::variant<DispatchOp, CopyOp, ClearOp, ImageCopyOp, ClearImageOp> op;
};

// Waits until the queue is idle because pools and semaphores may not be destroyed while in use,
// then goes from children to parent: pools, timeline, device, instance. The null tests cover an
// `open` that returned before the device or the timeline was made.
Core::~Core() {
  if (device != VK_NULL_HANDLE) {
    vk.vkDeviceWaitIdle(device);
    for (InFlight& work : in_flight) release(work);
    in_flight.clear();
    pending.clear();
    fresh_images.clear();
    if (timeline != VK_NULL_HANDLE) vk.vkDestroySemaphore(device, timeline, nullptr);
    vk.vkDestroyDevice(device, nullptr);
  }
  if (instance != VK_NULL_HANDLE) vk.vkDestroyInstance(instance, nullptr);
}

}  // namespace detail

using detail::BufferObject;
using detail::Core;
using detail::ImageObject;
using detail::PipelineObject;
using detail::SamplerObject;

namespace {

// Cap for one buffer and for one storage binding, applied in device_limits_for_adapter.
constexpr std::uint64_t kTwoGiB = 2'147'483'648ull;

// Integer rounding to a multiple of `to`, which must not be 0: round_up(5, 4) is 8 / 4 * 4 = 8,
// while 8 stays 8 and 0 stays 0.
std::uint64_t round_up(std::uint64_t n, std::uint64_t to) {
  return (n + to - 1) / to * to;
}

AdapterType adapter_type_of(VkPhysicalDeviceType type) {
  switch (type) {
    case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU:
      return AdapterType::kIntegrated;
    case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU:
      return AdapterType::kDiscrete;
    case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU:
      return AdapterType::kVirtual;
    case VK_PHYSICAL_DEVICE_TYPE_CPU:
      return AdapterType::kCpu;
    default:
      return AdapterType::kOther;
  }
}

// Lower ranks are preferred; CPU adapters come last whatever the preference.
int adapter_rank(AdapterType type, PowerPreference power) {
  // With kLowPower an integrated GPU gets 0 and a discrete one 1; with another preference the two
  // swap. The remaining types keep their rank either way.
  switch (type) {
    case AdapterType::kDiscrete:
      return power == PowerPreference::kLowPower ? 1 : 0;
    case AdapterType::kIntegrated:
      return power == PowerPreference::kLowPower ? 0 : 1;
    case AdapterType::kVirtual:
      return 2;
    case AdapterType::kOther:
      return 3;
    case AdapterType::kCpu:
      return 4;
  }
  return 4;
}

// Returns the first family that can run compute. Vulkan lets a compute queue do transfers as well,
// so one queue is enough for dispatches, copies and clears.
std::optional<std::uint32_t> compute_family(const VulkanFunctions& vk, VkPhysicalDevice physical) {
  std::uint32_t count = 0;
  vk.vkGetPhysicalDeviceQueueFamilyProperties(physical, &count, nullptr);
  std::vector<VkQueueFamilyProperties> families(count);
  vk.vkGetPhysicalDeviceQueueFamilyProperties(physical, &count, families.data());
  for (std::uint32_t i = 0; i < count; ++i) {
    if ((families[i].queueFlags & VK_QUEUE_COMPUTE_BIT) != 0) return i;
  }
  return std::nullopt;
}

// The adapter's own limits in the layer's terms.
GpuLimits adapter_limits(const VulkanFunctions& vk, VkPhysicalDevice physical,
                         std::uint32_t api_version) {
  VkPhysicalDeviceMaintenance3Properties maintenance3{};
  maintenance3.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MAINTENANCE_3_PROPERTIES;
  VkPhysicalDeviceMaintenance4Properties maintenance4{};
  maintenance4.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MAINTENANCE_4_PROPERTIES;
  // The maintenance4 structure became core in Vulkan 1.3, so it is chained only for adapters that
  // report at least that version; below it, maxBufferSize is not read either.
  if (api_version >= VK_API_VERSION_1_3) maintenance3.pNext = &maintenance4;
  VkPhysicalDeviceProperties2 properties{};
  properties.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
  properties.pNext = &maintenance3;
  vk.vkGetPhysicalDeviceProperties2(physical, &properties);
  const VkPhysicalDeviceLimits& l = properties.properties.limits;
  GpuLimits a;
  // One allocation backs each buffer, so the largest allocation bounds a buffer too.
  a.max_buffer_size = maintenance3.maxMemoryAllocationSize;
  if (api_version >= VK_API_VERSION_1_3) {
    a.max_buffer_size = std::min<std::uint64_t>(a.max_buffer_size, maintenance4.maxBufferSize);
  }
  a.max_storage_binding_size = l.maxStorageBufferRange;
  a.max_texture_2d = l.maxImageDimension2D;
  // The layer has a single limit for the three dimensions, so the smallest of them is taken:
  // 65535, 65535 and 1024 would give 1024.
  a.max_workgroups_per_dimension =
      std::min({l.maxComputeWorkGroupCount[0], l.maxComputeWorkGroupCount[1],
                l.maxComputeWorkGroupCount[2]});
  a.max_texture_3d = l.maxImageDimension3D;
  a.max_bind_groups = l.maxBoundDescriptorSets;
  a.max_bindings_per_group = l.maxPerStageResources;
  a.max_storage_buffers_per_stage = l.maxPerStageDescriptorStorageBuffers;
  a.max_uniform_binding_size = l.maxUniformBufferRange;
  a.max_workgroup_storage = l.maxComputeSharedMemorySize;
  a.max_workgroup_invocations = l.maxComputeWorkGroupInvocations;
  a.max_workgroup_size_x = l.maxComputeWorkGroupSize[0];
  a.max_workgroup_size_y = l.maxComputeWorkGroupSize[1];
  a.max_workgroup_size_z = l.maxComputeWorkGroupSize[2];
  a.min_uniform_offset_alignment = static_cast<std::uint32_t>(l.minUniformBufferOffsetAlignment);
  a.min_storage_offset_alignment = static_cast<std::uint32_t>(l.minStorageBufferOffsetAlignment);
  return a;
}

// False when the loader cannot list its extensions, which open treats like an absent extension: it
// goes on without debug labels.
bool has_instance_extension(const VulkanFunctions& vk, std::string_view name) {
  std::uint32_t count = 0;
  if (vk.vkEnumerateInstanceExtensionProperties(nullptr, &count, nullptr) != VK_SUCCESS) {
    return false;
  }
  std::vector<VkExtensionProperties> extensions(count);
  vk.vkEnumerateInstanceExtensionProperties(nullptr, &count, extensions.data());
  return std::any_of(extensions.begin(), extensions.end(),
                     [&](const VkExtensionProperties& e) { return name == e.extensionName; });
}

// Returns the first type that the resource allows (bit i of `allowed` stands for type i) and that
// has all the wanted properties. With `wanted` 0 the property test holds for every type, which
// allocate_memory uses as its fallback. For `allowed` 0b0110, type 0 is skipped whatever its
// properties are.
std::optional<std::uint32_t> memory_type(const VkPhysicalDeviceMemoryProperties& memory,
                                         std::uint32_t allowed, VkMemoryPropertyFlags wanted) {
  for (std::uint32_t i = 0; i < memory.memoryTypeCount; ++i) {
    if ((allowed & (1u << i)) != 0 && (memory.memoryTypes[i].propertyFlags & wanted) == wanted) {
      return i;
    }
  }
  return std::nullopt;
}

// What the memory is for: kDevice stays on the GPU, kStaging is written by the host and kReadback
// is read by it. The last two are mapped for the life of the buffer.
enum class MemoryRole : std::uint8_t { kDevice, kStaging, kReadback };

// Allocates memory for `needs` in the role's memory type, under the test memory limit, and
// counts it; the caller frees it (and uncounts `needs.size`).
base::Result<VkDeviceMemory> allocate_memory(Core& core, const VkMemoryRequirements& needs,
                                             MemoryRole role, std::uint32_t& type_index) {
  const std::uint64_t limit = core.memory_limit.load();
  // The ceiling is checked before the driver is asked and reports the same error as a real
  // shortage, so callers take the same path. With a limit of 1000 bytes and 900 in use, a request
  // for 200 fails and one for 100 passes.
  if (limit != 0 && core.allocated.load() + needs.size > limit) {
    return std::unexpected(core.fail(VK_ERROR_OUT_OF_DEVICE_MEMORY, "allocating"));
  }
  std::optional<std::uint32_t> type;
  switch (role) {
    case MemoryRole::kDevice:
      type = memory_type(core.memory, needs.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
      break;
    case MemoryRole::kStaging:
      type =
          memory_type(core.memory, needs.memoryTypeBits,
                      VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
      break;
    case MemoryRole::kReadback:
      // Host-cached memory makes reads by the CPU fast but need not be coherent, which is why the
      // buffer remembers whether it is.
      type = memory_type(core.memory, needs.memoryTypeBits,
                         VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_CACHED_BIT);
      break;
  }
  // The preferred properties are a wish, not a condition: any type the resource allows will do for
  // device memory, for example on an adapter where this resource has no device-local type.
  if (!type) type = memory_type(core.memory, needs.memoryTypeBits, 0);
  // The fallback above may have picked memory the host cannot map. Staging and read-back buffers
  // must be mapped, so they look again for a merely host-visible type and fail when there is none.
  if (role != MemoryRole::kDevice && (!type || (core.memory.memoryTypes[*type].propertyFlags &
                                                VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT) == 0)) {
    type = memory_type(core.memory, needs.memoryTypeBits, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT);
  }
  if (!type) return std::unexpected(core.fail(VK_ERROR_OUT_OF_DEVICE_MEMORY, "allocating"));
  VkMemoryAllocateInfo allocate{};
  allocate.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
  allocate.allocationSize = needs.size;
  allocate.memoryTypeIndex = *type;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  const VkResult r = core.vk.vkAllocateMemory(core.device, &allocate, nullptr, &memory);
  if (r != VK_SUCCESS) return std::unexpected(core.fail(r, "allocating device memory"));
  // Counted only after the allocation succeeded, so a failure needs no correction.
  core.allocated += needs.size;
  // Handed back so that make_buffer can look up whether the chosen type is coherent.
  type_index = *type;
  return memory;
}

// Makes a buffer with its own memory; host-visible memory stays mapped.
base::Result<std::shared_ptr<BufferObject>> make_buffer(const std::shared_ptr<Core>& core,
                                                        std::string_view label, std::uint64_t size,
                                                        std::uint32_t usage, MemoryRole role) {
  if (core->lost) return std::unexpected(core->lost_error());
  // Sizes become multiples of 4 and at least 4, as copies and fills work in whole words and Vulkan
  // refuses an empty buffer. A request for 0 bytes gives 4 and one for 10 gives 12, and
  // Buffer::size reports the rounded number.
  size = std::max<std::uint64_t>(round_up(size, 4), 4);
  if (size > core->limits.max_buffer_size) {
    return std::unexpected(core->invalid(fmt::format(
        "Buffer \"{}\" of {} bytes is larger than the device's largest buffer ({} bytes)", label,
        size, core->limits.max_buffer_size)));
  }
  const VulkanFunctions& vk = core->vk;
  VkBufferCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
  info.size = size;
  // Both transfer uses are added whatever the caller asked, and the caller's copy flags are
  // enforced by this layer's checks instead.
  info.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
  if ((usage & kStorage) != 0) info.usage |= VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
  if ((usage & kUniform) != 0) info.usage |= VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT;
  info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  auto object = std::make_shared<BufferObject>();
  object->size = size;
  object->usage = usage;
  object->label = std::string(label);
  VkResult r = vk.vkCreateBuffer(core->device, &info, nullptr, &object->buffer);
  if (r != VK_SUCCESS) return std::unexpected(core->fail(r, "creating a buffer"));
  // From this line on the destructor cleans up, so the early returns below need no code of their
  // own.
  object->core = core;
  VkMemoryRequirements needs{};
  vk.vkGetBufferMemoryRequirements(core->device, object->buffer, &needs);
  std::uint32_t type = 0;
  TREVANOKE_ASSIGN_OR_RETURN(object->memory, allocate_memory(*core, needs, role, type));
  object->bytes = needs.size;
  r = vk.vkBindBufferMemory(core->device, object->buffer, object->memory, 0);
  if (r != VK_SUCCESS) return std::unexpected(core->fail(r, "binding buffer memory"));
  if (role != MemoryRole::kDevice) {
    // Looked up from the type really chosen, since the fallback in allocate_memory may have
    // settled for other properties than the role prefers.
    object->coherent =
        (core->memory.memoryTypes[type].propertyFlags & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT) != 0;
    // Mapped once and left so until the destructor; staging writes and read_mapped go straight
    // through this pointer.
    r = vk.vkMapMemory(core->device, object->memory, 0, VK_WHOLE_SIZE, 0, &object->mapped);
    if (r != VK_SUCCESS) return std::unexpected(core->fail(r, "mapping a buffer"));
  }
  core->name(VK_OBJECT_TYPE_BUFFER, reinterpret_cast<std::uint64_t>(object->buffer), label);
  return object;
}

// Makes memory writes of earlier commands on the queue visible to the `after` stage for the
// accesses in `read`. It names no buffer or image, so callers need not track which resource was
// touched; the price is that unrelated operations wait for each other too.
void full_barrier(const VulkanFunctions& vk, VkCommandBuffer cb, VkPipelineStageFlags after,
                  VkAccessFlags read) {
  VkMemoryBarrier barrier{};
  barrier.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
  barrier.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
  barrier.dstAccessMask = read;
  vk.vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, after, 0, 1, &barrier, 0, nullptr,
                          0, nullptr);
}

// Shared wording for an index higher than the last one handed out, used when poll answers
// kWrongIndex.
std::string wrong_index_message(std::uint64_t asked, std::uint64_t last) {
  return fmt::format(
      "Tried to wait using a submission index ({}) that has not been returned by a successful "
      "submission (last successful submission: {})",
      asked, last);
}

}  // namespace

// The variable must be exactly "1"; "true" or an empty value does not count.
bool cpu_adapter_allowed() {
  const char* value = std::getenv(kAllowCpuAdapterVariable);
  return value != nullptr && std::string_view(value) == "1";
}

// Goes by the kind alone, so it also says yes to a kTooLarge error that did not come from the GPU;
// use it on errors of this layer. is_device_lost works the same way with kIo.
bool is_out_of_memory(const base::Error& error) {
  return error.kind == base::ErrorKind::kTooLarge;
}

bool is_device_lost(const base::Error& error) {
  return error.kind == base::ErrorKind::kIo;
}

// Sorts errors into the three scope filters. Anything not named here, a lost device included,
// counts as internal; a cancellation is a normal outcome and has no filter.
std::optional<GpuErrorFilter> error_filter_of(const base::Error& error) {
  switch (error.kind) {
    case base::ErrorKind::kTooLarge:
      return GpuErrorFilter::kOutOfMemory;
    case base::ErrorKind::kInvalid:
      return GpuErrorFilter::kValidation;
    case base::ErrorKind::kCancelled:
      return std::nullopt;
    default:
      return GpuErrorFilter::kInternal;
  }
}

// Starts from the layer's default limits and tightens them to what the adapter can do, so most
// limits do not grow with a stronger adapter. The 2D texture side and the buffer sizes are the
// exceptions and follow the adapter, since large photos need them.
GpuLimits device_limits_for_adapter(const GpuLimits& adapter) {
  GpuLimits l;
  auto lower = [](auto& limit, auto value) { limit = std::min(limit, value); };
  // For an offset alignment the larger number is the stricter one: if one side needs 64 and the
  // other 256, an offset that is a multiple of 256 suits both.
  auto raise = [](auto& limit, auto value) { limit = std::max(limit, value); };
  lower(l.max_texture_3d, adapter.max_texture_3d);
  lower(l.max_bind_groups, adapter.max_bind_groups);
  lower(l.max_bindings_per_group, adapter.max_bindings_per_group);
  lower(l.max_storage_buffers_per_stage, adapter.max_storage_buffers_per_stage);
  lower(l.max_uniform_binding_size, adapter.max_uniform_binding_size);
  lower(l.max_workgroup_storage, adapter.max_workgroup_storage);
  lower(l.max_workgroup_invocations, adapter.max_workgroup_invocations);
  lower(l.max_workgroup_size_x, adapter.max_workgroup_size_x);
  lower(l.max_workgroup_size_y, adapter.max_workgroup_size_y);
  lower(l.max_workgroup_size_z, adapter.max_workgroup_size_z);
  lower(l.max_workgroups_per_dimension, adapter.max_workgroups_per_dimension);
  raise(l.min_uniform_offset_alignment, adapter.min_uniform_offset_alignment);
  raise(l.min_storage_offset_alignment, adapter.min_storage_offset_alignment);
  l.max_texture_2d = adapter.max_texture_2d;
  // An adapter that reports 4294967295 bytes ends up with 2147483648 here, and one that reports
  // 134217728 keeps its own value.
  l.max_storage_binding_size = std::min(adapter.max_storage_binding_size, kTwoGiB);
  l.max_buffer_size = std::min(adapter.max_buffer_size, kTwoGiB);
  return l;
}

// ---- Buffer, Pipeline, ParamBlock ----

std::uint64_t Buffer::size() const {
  // An empty handle answers 0 instead of failing, and the label and description getters below
  // return a shared empty value in the same way.
  return object_ ? object_->size : 0;
}
std::uint32_t Buffer::usage() const {
  return object_ ? object_->usage : 0;
}
const std::string& Buffer::label() const {
  // Static, because the function returns a reference that must outlive the call.
  static const std::string none;
  return object_ ? object_->label : none;
}
const std::string& Pipeline::label() const {
  static const std::string none;
  return object_ ? object_->label : none;
}
const ImageDescription& Image::description() const {
  static const ImageDescription none{};
  return object_ ? object_->description : none;
}
const std::string& Image::label() const {
  static const std::string none;
  return object_ ? object_->label : none;
}
// Length of one row without padding: 100 texels of rgba16float are 100 * 8 = 800 bytes. Widened to
// 64 bits before the product so that it cannot wrap.
std::uint64_t Image::row_bytes() const {
  const ImageDescription& d = description();
  return std::uint64_t{d.extent.width} * texel_bytes(d.format);
}
const std::string& Sampler::label() const {
  static const std::string none;
  return object_ ? object_->label : none;
}

// Bytes per texel, the unit that turns row distances in bytes into the texel counts Vulkan wants.
std::uint32_t texel_bytes(ImageFormat format) {
  switch (format) {
    case ImageFormat::kRgba8Unorm:
      return 4;
    case ImageFormat::kRgba16Float:
      return 8;
    case ImageFormat::kRgba32Float:
      return 16;
  }
  return 4;
}

namespace {
// Appends a 4-byte value with its lowest byte first, whatever the host's byte order: 0x11223344
// becomes 44 33 22 11. T must be 4 bytes wide, as memcpy copies exactly that many.
template <class T>
void append_le(std::vector<std::byte>& out, T value) {
  std::uint32_t word = 0;
  std::memcpy(&word, &value, 4);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::byte>((word >> (8 * i)) & 0xffu));
}
}  // namespace

// Appends at the current end with no padding, so the order of the calls is the layout of the block
// and must follow the shader's structure. Returning the block allows the calls to be chained.
ParamBlock& ParamBlock::f32(float value) {
  append_le(bytes_, value);
  return *this;
}
ParamBlock& ParamBlock::u32(std::uint32_t value) {
  append_le(bytes_, value);
  return *this;
}
ParamBlock& ParamBlock::i32(std::int32_t value) {
  append_le(bytes_, value);
  return *this;
}

// ---- Commands ----

Commands::Commands(std::string label) : label_(std::move(label)) {}
// Defaulted in this file because moving or destroying the operation list needs the full definition
// of detail::Operation, which is given above.
Commands::Commands(Commands&&) noexcept = default;
Commands& Commands::operator=(Commands&&) noexcept = default;
Commands::~Commands() = default;

bool Commands::empty() const {
  return operations_.empty();
}

// Keeps the first misuse only, since later ones are often its consequence. Recording functions
// return no status; the message surfaces when the list is passed to Device::submit, which then
// runs none of it.
void Commands::invalid(std::string message) {
  if (!error_) error_ = fmt::format("In \"{}\": {}", label_, message);
}

// Checks the bindings against the pipeline's slots and stores a resolved operation. It is added at
// the very end, so a failed check leaves no half-built dispatch in the list. Order in `bindings`
// does not matter, as they are matched by number.
void Commands::dispatch(const Pipeline& pipeline, std::span<const BufferBinding> bindings,
                        std::uint32_t groups_x, std::uint32_t groups_y, std::uint32_t groups_z) {
  if (!pipeline) return invalid("dispatch of no pipeline");
  const PipelineObject& p = *pipeline.object_;
  // The pipeline's own device supplies the limits, since a command list is not tied to a device
  // until it is submitted.
  const GpuLimits& limits = p.core->limits;
  const std::uint32_t most = limits.max_workgroups_per_dimension;
  if (groups_x > most || groups_y > most || groups_z > most) {
    return invalid(
        fmt::format("\"{}\" dispatches {}x{}x{} workgroups; the device allows {} a "
                    "dimension",
                    p.label, groups_x, groups_y, groups_z, most));
  }
  detail::DispatchOp op;
  op.pipeline = pipeline.object_;
  op.x = groups_x;
  op.y = groups_y;
  op.z = groups_z;
  // Walks the slots and not the caller's list, so a missing binding is noticed as well as a wrong
  // one.
  for (const BindingSlot& slot : p.bindings) {
    const BufferBinding* given = nullptr;
    for (const BufferBinding& b : bindings) {
      if (b.binding != slot.binding) continue;
      if (given != nullptr) return invalid(fmt::format("binding {} given twice", slot.binding));
      given = &b;
    }
    if (slot.kind == BindingKind::kSampledImage || slot.kind == BindingKind::kStorageImage) {
      if (given == nullptr || !given->image) {
        return invalid(fmt::format("\"{}\" binding {} has no image", p.label, slot.binding));
      }
      const ImageObject& image = *given->image.object_;
      // Descriptors may only refer to objects of the device that made the set; each of the three
      // resource kinds gets this comparison.
      if (image.core != p.core) return invalid("an image of another device is bound");
      const bool storage = slot.kind == BindingKind::kStorageImage;
      if ((image.description.usage & (storage ? kImageStorage : kImageSampled)) == 0) {
        return invalid(fmt::format("image \"{}\" lacks the {} usage of binding {}", image.label,
                                   storage ? "storage" : "sampled", slot.binding));
      }
      // The view was created as 2D or 3D to match the description, and the shader's declaration
      // must agree with it.
      if (image.description.dimension != slot.dimension) {
        return invalid(fmt::format("image \"{}\" has another dimension than binding {}",
                                   image.label, slot.binding));
      }
      op.ranges.push_back({slot.binding, slot.kind, {}, 0, 0, given->image.object_, {}});
      continue;
    }
    if (slot.kind == BindingKind::kSampler) {
      if (given == nullptr || !given->sampler) {
        return invalid(fmt::format("\"{}\" binding {} has no sampler", p.label, slot.binding));
      }
      if (given->sampler.object_->core != p.core) return invalid("a sampler of another device");
      op.ranges.push_back({slot.binding, slot.kind, {}, 0, 0, {}, given->sampler.object_});
      continue;
    }
    if (given == nullptr || !given->buffer) {
      return invalid(fmt::format("\"{}\" binding {} has no buffer", p.label, slot.binding));
    }
    const BufferObject& buffer = *given->buffer.object_;
    if (buffer.core != p.core) return invalid("a buffer of another device is bound");
    const bool uniform = slot.kind == BindingKind::kUniform;
    if ((buffer.usage & (uniform ? kUniform : kStorage)) == 0) {
      return invalid(fmt::format("buffer \"{}\" lacks the {} usage of binding {}", buffer.label,
                                 uniform ? "uniform" : "storage", slot.binding));
    }
    const std::uint64_t alignment =
        uniform ? limits.min_uniform_offset_alignment : limits.min_storage_offset_alignment;
    // Offsets have to be multiples of the limit for this kind of binding. An offset equal to the
    // buffer's size is refused too, so the range worked out below cannot be empty.
    if (given->offset % alignment != 0 || given->offset >= buffer.size) {
      return invalid(fmt::format("binding {} of buffer \"{}\" starts at {}", slot.binding,
                                 buffer.label, given->offset));
    }
    // Size 0 stands for the rest of the buffer: offset 256 in a buffer of 1024 bytes binds 768.
    const std::uint64_t size = given->size == 0 ? buffer.size - given->offset : given->size;
    const std::uint64_t largest =
        uniform ? limits.max_uniform_binding_size : limits.max_storage_binding_size;
    if (given->offset + size > buffer.size || size > largest || size % 4 != 0) {
      return invalid(fmt::format("binding {} of buffer \"{}\" covers {} bytes from {}",
                                 slot.binding, buffer.label, size, given->offset));
    }
    op.ranges.push_back({slot.binding, slot.kind, given->buffer.object_, given->offset, size});
  }
  // The loop above looked at declared slots only; this one rejects a binding number the pipeline
  // does not have, which is more likely a mistake than something to ignore.
  for (const BufferBinding& b : bindings) {
    const bool known = std::any_of(p.bindings.begin(), p.bindings.end(),
                                   [&](const BindingSlot& s) { return s.binding == b.binding; });
    if (!known) return invalid(fmt::format("\"{}\" has no binding {}", p.label, b.binding));
  }
  operations_.push_back({std::move(op)});
}

// Needs kCopySrc on the source and kCopyDst on the target, and offsets and size in multiples of 4.
void Commands::copy(const Buffer& source, std::uint64_t source_offset, const Buffer& target,
                    std::uint64_t target_offset, std::uint64_t size) {
  if (!source || !target) return invalid("copy with no buffer");
  const BufferObject& s = *source.object_;
  const BufferObject& t = *target.object_;
  if (s.core != t.core) return invalid("copy between devices");
  if ((s.usage & kCopySrc) == 0 || (t.usage & kCopyDst) == 0) {
    return invalid(fmt::format("copy from \"{}\" to \"{}\" lacks a copy usage", s.label, t.label));
  }
  // The last line refuses overlapping ranges within one buffer, which Vulkan does not allow.
  // Copying 16 bytes from 0 to 8 gives 0 < 24 and 8 < 16, an overlap; from 0 to 16 the second test
  // is 16 < 16, so touching ranges pass.
  if (source_offset % 4 != 0 || target_offset % 4 != 0 || size % 4 != 0 ||
      source_offset + size > s.size || target_offset + size > t.size ||
      (&s == &t && source_offset < target_offset + size && target_offset < source_offset + size)) {
    return invalid(fmt::format("copy of {} bytes from \"{}\" at {} to \"{}\" at {}", size, s.label,
                               source_offset, t.label, target_offset));
  }
  // Zero-length copies are accepted but not recorded, as Vulkan requires a region size above 0.
  if (size == 0) return;
  operations_.push_back(
      {detail::CopyOp{source.object_, target.object_, source_offset, target_offset, size}});
}

void Commands::clear(const Buffer& buffer, std::uint64_t offset, std::uint64_t size) {
  if (!buffer) return invalid("clear of no buffer");
  const BufferObject& b = *buffer.object_;
  if ((b.usage & kCopyDst) == 0)
    return invalid(
        fmt::format("clear of \"{}\" lacks the copy "
                    "usage",
                    b.label));
  // Size 0 clears from the offset to the end. In a buffer of 64 bytes, offset 48 gives 16 bytes;
  // offset 64 gives 0, and then nothing is recorded.
  if (size == 0 && offset <= b.size) size = b.size - offset;
  if (offset % 4 != 0 || size % 4 != 0 || offset + size > b.size) {
    return invalid(fmt::format("clear of {} bytes of \"{}\" at {}", size, b.label, offset));
  }
  if (size == 0) return;
  operations_.push_back({detail::ClearOp{buffer.object_, offset, size}});
}

namespace {

// The misuse of a whole-image copy with a buffer, or nothing.
std::optional<std::string> image_copy_misuse(const ImageObject& image, const BufferObject& buffer,
                                             std::uint64_t offset, std::uint64_t bytes_per_row) {
  // Works on raw numbers so that both copy directions share it. Rows run through all slices of a
  // 3D image: 16 high and 4 deep is 64 rows.
  if (image.core != buffer.core) return "copy between devices";
  const ImageDescription& d = image.description;
  const std::uint64_t texel = texel_bytes(d.format);
  const std::uint64_t row = std::uint64_t{d.extent.width} * texel;
  const std::uint64_t rows = std::uint64_t{d.extent.height} * d.extent.depth;
  // The last row needs no padding after it, so the bytes required are (rows - 1) strides and one
  // tight row. For 100 x 3 rgba8 texels at a stride of 512 that is 2 * 512 + 400 = 1424, and a
  // buffer of 1424 bytes is enough. The stride must also be whole texels that fit in 32 bits, the
  // form Vulkan takes.
  if (bytes_per_row < row || bytes_per_row % texel != 0 || offset % 4 != 0 || offset % texel != 0 ||
      bytes_per_row / texel > 0xffffffffull ||
      offset + bytes_per_row * (rows - 1) + row > buffer.size) {
    return fmt::format(
        "copy of image \"{}\" ({}x{}x{}) with buffer \"{}\" at {}, rows {} bytes apart",
        image.label, d.extent.width, d.extent.height, d.extent.depth, buffer.label, offset,
        bytes_per_row);
  }
  return std::nullopt;
}

}  // namespace

// Common part of the two public copies. `to_buffer` decides which side must be readable and which
// writable.
void Commands::image_copy(const Image& image, const Buffer& buffer, std::uint64_t offset,
                          std::uint64_t bytes_per_row, bool to_buffer) {
  if (!image || !buffer) return invalid("image copy with no image or buffer");
  const ImageObject& i = *image.object_;
  const BufferObject& b = *buffer.object_;
  const bool usable = to_buffer
                          ? (i.description.usage & kImageCopySrc) != 0 && (b.usage & kCopyDst) != 0
                          : (i.description.usage & kImageCopyDst) != 0 && (b.usage & kCopySrc) != 0;
  if (!usable) {
    return invalid(
        fmt::format("copy between \"{}\" and \"{}\" lacks a copy usage", i.label, b.label));
  }
  if (auto misuse = image_copy_misuse(i, b, offset, bytes_per_row)) return invalid(*misuse);
  // The stride is stored in texels: 512 bytes of rgba8 become 128. The misuse check has made sure
  // that the division is exact and fits.
  operations_.push_back({detail::ImageCopyOp{
      image.object_, buffer.object_, offset,
      static_cast<std::uint32_t>(bytes_per_row / texel_bytes(i.description.format)), to_buffer}});
}

void Commands::copy_image_to_buffer(const Image& image, const Buffer& target, std::uint64_t offset,
                                    std::uint64_t bytes_per_row) {
  image_copy(image, target, offset, bytes_per_row, true);
}

void Commands::copy_buffer_to_image(const Buffer& source, std::uint64_t offset,
                                    std::uint64_t bytes_per_row, const Image& image) {
  image_copy(image, source, offset, bytes_per_row, false);
}

// Clears the whole image to zero. It asks for the copy usage because a clear is a transfer write.
void Commands::clear_image(const Image& image) {
  if (!image) return invalid("clear of no image");
  if ((image.object_->description.usage & kImageCopyDst) == 0) {
    return invalid(fmt::format("clear of \"{}\" lacks the copy usage", image.object_->label));
  }
  operations_.push_back({detail::ClearImageOp{image.object_}});
}

// ---- Device ----

base::Result<Device> Device::open(const DeviceOptions& options) {
  // The steps run from loader to instance, adapter, device and timeline. A failure at any of them
  // returns kUnsupported, and `core`, the sole owner so far, goes out of scope with what has been
  // made.
  const VulkanFunctions* global = vulkan_global_functions();
  if (global == nullptr) return base::fail(base::ErrorKind::kUnsupported, std::string(kNoLoader));
  auto core = std::make_shared<Core>();
  // A private copy of the table: load_instance_functions later adds the functions of this instance
  // to it without touching the global one.
  core->vk = *global;
  core->label = options.label;
  core->wait_deadline = options.wait_deadline;
  VulkanFunctions& vk = core->vk;

  // A loader without vkEnumerateInstanceVersion is a 1.0 loader, so the start value stands and the
  // test below turns it away.
  std::uint32_t loader_version = VK_API_VERSION_1_0;
  if (vk.vkEnumerateInstanceVersion != nullptr) vk.vkEnumerateInstanceVersion(&loader_version);
  if (loader_version < VK_API_VERSION_1_2) {
    return base::fail(base::ErrorKind::kUnsupported, std::string(kNoAdapter));
  }
  VkApplicationInfo application{};
  application.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
  application.pApplicationName = "Pelquora Editor";
  application.pEngineName = "Trevanoke";
  application.apiVersion = VK_API_VERSION_1_2;
  std::vector<const char*> extensions;
  if (has_instance_extension(vk, VK_EXT_DEBUG_UTILS_EXTENSION_NAME)) {
    extensions.push_back(VK_EXT_DEBUG_UTILS_EXTENSION_NAME);
  }
  const char* validation_layer = "VK_LAYER_KHRONOS_validation";
  VkInstanceCreateInfo instance_info{};
  instance_info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
  instance_info.pApplicationInfo = &application;
  instance_info.enabledExtensionCount = static_cast<std::uint32_t>(extensions.size());
  instance_info.ppEnabledExtensionNames = extensions.data();
  if (options.validation) {
    instance_info.enabledLayerCount = 1;
    instance_info.ppEnabledLayerNames = &validation_layer;
  }
  VkResult r = vk.vkCreateInstance(&instance_info, nullptr, &core->instance);
  // Validation is a wish: where the layer is not installed, the instance is made without it
  // instead of failing.
  if (r == VK_ERROR_LAYER_NOT_PRESENT) {
    instance_info.enabledLayerCount = 0;
    r = vk.vkCreateInstance(&instance_info, nullptr, &core->instance);
  }
  if (r != VK_SUCCESS) return base::fail(base::ErrorKind::kUnsupported, std::string(kNoAdapter));
  keep_vulkan_drivers_loaded();
  if (!load_instance_functions(vk, core->instance)) {
    return base::fail(base::ErrorKind::kUnsupported, std::string(kNoLoader));
  }

  std::uint32_t count = 0;
  vk.vkEnumeratePhysicalDevices(core->instance, &count, nullptr);
  std::vector<VkPhysicalDevice> physicals(count);
  if (count > 0) vk.vkEnumeratePhysicalDevices(core->instance, &count, physicals.data());
  physicals.resize(count);
  VkPhysicalDevice chosen = VK_NULL_HANDLE;
  // Above the highest rank that adapter_rank returns, so the first suitable adapter is taken. The
  // strict comparison below keeps the earlier one on a tie.
  int best = 1 << 20;
  for (VkPhysicalDevice physical : physicals) {
    VkPhysicalDeviceProperties p{};
    vk.vkGetPhysicalDeviceProperties(physical, &p);
    // Filtered before ranking, so an adapter that is too old or cannot compute does not win over a
    // usable one of lower preference.
    if (p.apiVersion < VK_API_VERSION_1_2 || !compute_family(vk, physical)) continue;
    const int rank = adapter_rank(adapter_type_of(p.deviceType), options.power);
    if (rank < best) {
      best = rank;
      chosen = physical;
    }
  }
  if (chosen == VK_NULL_HANDLE) {
    return base::fail(base::ErrorKind::kUnsupported, std::string(kNoAdapter));
  }
  core->physical = chosen;
  // The optional has a value: only adapters for which compute_family found one could be chosen.
  core->family = *compute_family(vk, chosen);

  VkPhysicalDeviceDriverProperties driver{};
  driver.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DRIVER_PROPERTIES;
  VkPhysicalDeviceProperties2 properties{};
  properties.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
  properties.pNext = &driver;
  vk.vkGetPhysicalDeviceProperties2(chosen, &properties);
  AdapterInfo& adapter = core->adapter;
  adapter.name = properties.properties.deviceName;
  adapter.vendor_id = properties.properties.vendorID;
  adapter.device_id = properties.properties.deviceID;
  adapter.type = adapter_type_of(properties.properties.deviceType);
  adapter.driver_name = driver.driverName;
  adapter.driver_info = driver.driverInfo;
  adapter.api_version = properties.properties.apiVersion;
  // CPU adapters have the worst rank, so arriving here with one means that no other suitable
  // adapter was found.
  if (adapter.type == AdapterType::kCpu && !cpu_adapter_allowed()) {
    return base::fail(base::ErrorKind::kUnsupported, std::string(kSoftwareAdapter));
  }
  core->limits = device_limits_for_adapter(adapter_limits(vk, chosen, adapter.api_version));
  vk.vkGetPhysicalDeviceMemoryProperties(chosen, &core->memory);

  VkPhysicalDeviceVulkan12Features features12{};
  features12.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES;
  VkPhysicalDeviceFeatures2 features{};
  features.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
  features.pNext = &features12;
  vk.vkGetPhysicalDeviceFeatures2(chosen, &features);
  // Waiting and reclaiming both rest on the timeline, so there is no fallback without it.
  if (features12.timelineSemaphore != VK_TRUE) {
    return base::fail(base::ErrorKind::kUnsupported,
                      "The GPU adapter has no timeline semaphores (Vulkan 1.2)");
  }
  // A separate structure with just this one feature set; passing the queried one on would enable
  // whatever the adapter supports.
  VkPhysicalDeviceVulkan12Features enabled12{};
  enabled12.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES;
  enabled12.timelineSemaphore = VK_TRUE;
  const float priority = 1.0f;
  VkDeviceQueueCreateInfo queue_info{};
  queue_info.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
  queue_info.queueFamilyIndex = core->family;
  queue_info.queueCount = 1;
  queue_info.pQueuePriorities = &priority;
  VkDeviceCreateInfo device_info{};
  device_info.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
  device_info.pNext = &enabled12;
  device_info.queueCreateInfoCount = 1;
  device_info.pQueueCreateInfos = &queue_info;
  r = vk.vkCreateDevice(chosen, &device_info, nullptr, &core->device);
  if (r != VK_SUCCESS) {
    // Keeps the destructor from destroying a handle that a failed call may have left undefined.
    core->device = VK_NULL_HANDLE;
    return base::fail(
        base::ErrorKind::kUnsupported,
        fmt::format("The GPU device could not be made (error {})", static_cast<int>(r)));
  }
  vk.vkGetDeviceQueue(core->device, core->family, 0, &core->queue);
  VkSemaphoreTypeCreateInfo timeline_type{};
  timeline_type.sType = VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO;
  timeline_type.semaphoreType = VK_SEMAPHORE_TYPE_TIMELINE;
  // Starting at 0 makes index 1 the first submission and lets 0 mean that nothing was submitted.
  timeline_type.initialValue = 0;
  VkSemaphoreCreateInfo semaphore_info{};
  semaphore_info.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
  semaphore_info.pNext = &timeline_type;
  r = vk.vkCreateSemaphore(core->device, &semaphore_info, nullptr, &core->timeline);
  if (r != VK_SUCCESS) {
    return base::fail(
        base::ErrorKind::kUnsupported,
        fmt::format("The GPU device could not be made (error {})", static_cast<int>(r)));
  }
  core->name(VK_OBJECT_TYPE_DEVICE, reinterpret_cast<std::uint64_t>(core->device), options.label);
  core->name(VK_OBJECT_TYPE_QUEUE, reinterpret_cast<std::uint64_t>(core->queue), options.label);
  return Device(std::move(core));
}

const AdapterInfo& Device::adapter() const {
  return core_->adapter;
}
const GpuLimits& Device::limits() const {
  return core_->limits;
}
const std::string& Device::label() const {
  return core_->label;
}

base::Result<Buffer> Device::create_buffer(std::string_view label, std::uint64_t size,
                                           std::uint32_t usage) {
  // kMapRead selects host-visible memory that stays mapped; other buffers live in device memory
  // and are filled through staging.
  const MemoryRole role = (usage & kMapRead) != 0 ? MemoryRole::kReadback : MemoryRole::kDevice;
  TREVANOKE_ASSIGN_OR_RETURN(auto object, make_buffer(core_, label, size, usage, role));
  return Buffer(std::move(object));
}

// Queues a write and returns without waiting. The bytes reach the buffer at the start of the next
// submission, so what counts is when a list is submitted, not when it was recorded: record a
// dispatch, call this, submit, and the dispatch reads the new bytes.
base::Status Device::write_buffer(const Buffer& buffer, std::uint64_t offset,
                                  std::span<const std::byte> bytes) {
  if (!buffer || buffer.object_->core != core_) {
    return std::unexpected(core_->invalid("A write to no buffer of this device"));
  }
  BufferObject& target = *buffer.object_;
  if ((target.usage & kCopyDst) == 0 || offset % 4 != 0 || bytes.size() % 4 != 0 ||
      offset + bytes.size() > target.size) {
    return std::unexpected(
        core_->invalid(fmt::format("A write of {} bytes at {} into buffer \"{}\" of {} bytes",
                                   bytes.size(), offset, target.label, target.size)));
  }
  // An empty write is valid and queues nothing; the checks above have still run.
  if (bytes.empty()) return {};
  TREVANOKE_ASSIGN_OR_RETURN(auto staging, make_buffer(core_, "Queued write", bytes.size(),
                                                       kCopySrc, MemoryRole::kStaging));
  std::memcpy(staging->mapped, bytes.data(), bytes.size());
  // The staging buffer is allocated and filled before the lock is taken, so other threads are held
  // up only for the push.
  std::lock_guard lock(core_->queue_mutex);
  core_->pending.push_back({std::move(staging), buffer.object_, offset, bytes.size()});
  return {};
}

base::Result<Buffer> Device::create_buffer_with_data(std::string_view label, std::uint32_t usage,
                                                     std::span<const std::byte> bytes) {
  // Adds kCopyDst because the data arrives by a queued write. The length must be a multiple of 4:
  // the buffer's size would be rounded up, but write_buffer refuses 10 bytes.
  TREVANOKE_ASSIGN_OR_RETURN(Buffer buffer, create_buffer(label, bytes.size(), usage | kCopyDst));
  TREVANOKE_TRY(write_buffer(buffer, 0, bytes));
  return buffer;
}

base::Result<Buffer> Device::uniform_buffer(std::string_view label, const ParamBlock& block) {
  std::vector<std::byte> bytes(block.bytes().begin(), block.bytes().end());
  // Padded with zeros to a multiple of 16 and at least 16 bytes: a block of 20 bytes takes 32 and
  // an empty one takes 16, so there is a range to bind in either case.
  bytes.resize(std::max<std::size_t>(round_up(bytes.size(), 16), 16), std::byte{0});
  return create_buffer_with_data(label, kUniform, bytes);
}

namespace {

// Both storage kinds share one Vulkan type, as the descriptor does not say whether the shader
// writes. The distinction exists in this layer's slots only.
VkDescriptorType descriptor_type(BindingKind kind) {
  switch (kind) {
    case BindingKind::kUniform:
      return VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
    case BindingKind::kStorageRead:
    case BindingKind::kStorageReadWrite:
      return VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    case BindingKind::kSampledImage:
      return VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
    case BindingKind::kStorageImage:
      return VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
    case BindingKind::kSampler:
      return VK_DESCRIPTOR_TYPE_SAMPLER;
  }
  return VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
}

// Has to agree with texel_bytes, or row lengths in copies would be wrong for the format.
VkFormat vk_format(ImageFormat format) {
  switch (format) {
    case ImageFormat::kRgba8Unorm:
      return VK_FORMAT_R8G8B8A8_UNORM;
    case ImageFormat::kRgba16Float:
      return VK_FORMAT_R16G16B16A16_SFLOAT;
    case ImageFormat::kRgba32Float:
      return VK_FORMAT_R32G32B32A32_SFLOAT;
  }
  return VK_FORMAT_R8G8B8A8_UNORM;
}

const char* format_name(ImageFormat format) {
  switch (format) {
    case ImageFormat::kRgba8Unorm:
      return "rgba8unorm";
    case ImageFormat::kRgba16Float:
      return "rgba16float";
    case ImageFormat::kRgba32Float:
      return "rgba32float";
  }
  return "rgba8unorm";
}

}  // namespace

base::Result<Image> Device::create_image(std::string_view label,
                                         const ImageDescription& description) {
  // Checks extent, usage and format support first, then builds image, memory and view, and finally
  // queues the image for its first layout change. On an early return the half-built object
  // destroys what it has.
  if (core_->lost) return std::unexpected(core_->lost_error());
  const ImageExtent& e = description.extent;
  const bool flat = description.dimension == ImageDimension::k2D;
  const std::uint32_t largest = flat ? core_->limits.max_texture_2d : core_->limits.max_texture_3d;
  // Zero sides are refused here, which lets the copy code subtract 1 from the row count without
  // wrapping.
  if (e.width == 0 || e.height == 0 || e.depth == 0 || (flat && e.depth != 1) ||
      e.width > largest || e.height > largest || e.depth > largest) {
    return std::unexpected(core_->invalid(
        fmt::format("Image \"{}\" of {}x{}x{} texels does not fit the device's {} textures "
                    "(at most {} a side)",
                    label, e.width, e.height, e.depth, flat ? "2D" : "3D", largest)));
  }
  const std::uint32_t usage = description.usage;
  if ((usage & (kImageStorage | kImageSampled | kImageCopySrc | kImageCopyDst)) == 0) {
    return std::unexpected(core_->invalid(fmt::format("Image \"{}\" has no usage", label)));
  }
  const VulkanFunctions& vk = core_->vk;
  const VkFormat format = vk_format(description.format);
  VkFormatProperties supported{};
  // Support depends on the format and on the tiling; optimal tiling is asked about because the
  // image is created with it.
  vk.vkGetPhysicalDeviceFormatProperties(core_->physical, format, &supported);
  const VkFormatFeatureFlags features = supported.optimalTilingFeatures;
  if (((usage & kImageStorage) != 0 && (features & VK_FORMAT_FEATURE_STORAGE_IMAGE_BIT) == 0) ||
      ((usage & kImageSampled) != 0 && (features & VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT) == 0)) {
    return std::unexpected(
        core_->invalid(fmt::format("Image \"{}\": the device does not support this use of {}",
                                   label, format_name(description.format))));
  }
  VkImageCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
  info.imageType = flat ? VK_IMAGE_TYPE_2D : VK_IMAGE_TYPE_3D;
  info.format = format;
  info.extent = {e.width, e.height, e.depth};
  info.mipLevels = 1;
  info.arrayLayers = 1;
  info.samples = VK_SAMPLE_COUNT_1_BIT;
  info.tiling = VK_IMAGE_TILING_OPTIMAL;
  // Clears and the layer's own copies need both transfer uses whatever the caller asked.
  info.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
  if ((usage & kImageStorage) != 0) info.usage |= VK_IMAGE_USAGE_STORAGE_BIT;
  if ((usage & kImageSampled) != 0) info.usage |= VK_IMAGE_USAGE_SAMPLED_BIT;
  info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  auto object = std::make_shared<ImageObject>();
  object->description = description;
  object->label = std::string(label);
  VkResult r = vk.vkCreateImage(core_->device, &info, nullptr, &object->image);
  if (r != VK_SUCCESS) return std::unexpected(core_->fail(r, "creating an image"));
  // Set once the image exists; from here the object's destructor does the cleaning up.
  object->core = core_;
  VkMemoryRequirements needs{};
  vk.vkGetImageMemoryRequirements(core_->device, object->image, &needs);
  std::uint32_t type = 0;
  TREVANOKE_ASSIGN_OR_RETURN(object->memory,
                             allocate_memory(*core_, needs, MemoryRole::kDevice, type));
  object->bytes = needs.size;
  r = vk.vkBindImageMemory(core_->device, object->image, object->memory, 0);
  if (r != VK_SUCCESS) return std::unexpected(core_->fail(r, "binding image memory"));
  VkImageViewCreateInfo view{};
  view.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
  view.image = object->image;
  view.viewType = flat ? VK_IMAGE_VIEW_TYPE_2D : VK_IMAGE_VIEW_TYPE_3D;
  view.format = format;
  view.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  r = vk.vkCreateImageView(core_->device, &view, nullptr, &object->view);
  if (r != VK_SUCCESS) return std::unexpected(core_->fail(r, "creating an image view"));
  core_->name(VK_OBJECT_TYPE_IMAGE, reinterpret_cast<std::uint64_t>(object->image), label);
  core_->name(VK_OBJECT_TYPE_IMAGE_VIEW, reinterpret_cast<std::uint64_t>(object->view), label);
  {
    // Queued as the last step, so an image whose creation failed is not in the list. The lock is
    // needed because another thread may be submitting at this moment.
    std::lock_guard lock(core_->queue_mutex);
    core_->fresh_images.push_back(object);
  }
  return Image(std::move(object));
}

// The image counterpart of write_buffer: it covers the whole image and takes effect at the start
// of the next submission.
base::Status Device::write_image(const Image& image, std::span<const std::byte> bytes,
                                 std::uint64_t bytes_per_row) {
  if (!image || image.object_->core != core_) {
    return std::unexpected(core_->invalid("A write to no image of this device"));
  }
  const ImageObject& target = *image.object_;
  const ImageDescription& d = target.description;
  const std::uint64_t texel = texel_bytes(d.format);
  const std::uint64_t rows = std::uint64_t{d.extent.height} * d.extent.depth;
  // `bytes` may lack the padding after the last row, as in the copy checks, but must cover the
  // rest.
  if ((d.usage & kImageCopyDst) == 0 || bytes_per_row < image.row_bytes() ||
      bytes_per_row % texel != 0 || bytes_per_row / texel > 0xffffffffull ||
      bytes.size() < bytes_per_row * (rows - 1) + image.row_bytes()) {
    return std::unexpected(core_->invalid(fmt::format(
        "A write of {} bytes, rows {} bytes apart, into image \"{}\" ({}x{}x{})", bytes.size(),
        bytes_per_row, target.label, d.extent.width, d.extent.height, d.extent.depth)));
  }
  TREVANOKE_ASSIGN_OR_RETURN(auto staging, make_buffer(core_, "Queued image write", bytes.size(),
                                                       kCopySrc, MemoryRole::kStaging));
  std::memcpy(staging->mapped, bytes.data(), bytes.size());
  std::lock_guard lock(core_->queue_mutex);
  // A null target and a set image mark this as an image write. The stride goes along in texels, so
  // padding in the caller's rows is staged as it is and skipped by the copy.
  core_->pending.push_back({std::move(staging), nullptr, 0, bytes.size(), image.object_,
                            static_cast<std::uint32_t>(bytes_per_row / texel)});
  return {};
}

base::Result<Sampler> Device::create_sampler(std::string_view label, SamplerFilter filter) {
  if (core_->lost) return std::unexpected(core_->lost_error());
  const VkFilter f = filter == SamplerFilter::kLinear ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
  VkSamplerCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
  info.magFilter = f;
  info.minFilter = f;
  info.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
  // Coordinates outside the image read its edge texel along each axis.
  info.addressModeU = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
  info.addressModeV = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
  info.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
  info.maxAnisotropy = 1.0f;
  info.minLod = 0.0f;
  // Images are made with one mip level, so the range of levels has no effect on what is sampled.
  info.maxLod = 32.0f;
  auto object = std::make_shared<SamplerObject>();
  object->label = std::string(label);
  const VkResult r = core_->vk.vkCreateSampler(core_->device, &info, nullptr, &object->sampler);
  if (r != VK_SUCCESS) return std::unexpected(core_->fail(r, "creating a sampler"));
  object->core = core_;
  core_->name(VK_OBJECT_TYPE_SAMPLER, reinterpret_cast<std::uint64_t>(object->sampler), label);
  return Sampler(std::move(object));
}

base::Result<std::vector<std::byte>> Device::read_back_image(const Image& image,
                                                             const base::CancelFlag* cancel,
                                                             bool serialized) {
  if (!image) return std::unexpected(core_->invalid("A read of no image"));
  const ImageExtent& e = image.extent();
  // Rows are packed without padding in the result: a 5 x 3 rgba8 image gives rows of 20 bytes and
  // 60 bytes in all, and the slices of a 3D image follow one another.
  const std::uint64_t row = image.row_bytes();
  const std::uint64_t size = row * e.height * e.depth;
  TREVANOKE_ASSIGN_OR_RETURN(Buffer readback,
                             create_buffer("Image read-back", size, kMapRead | kCopyDst));
  Commands commands("Image read-back copy");
  // An image without kImageCopySrc is noticed here but reported by submit.
  commands.copy_image_to_buffer(image, readback, 0, row);
  TREVANOKE_ASSIGN_OR_RETURN(const std::uint64_t index, submit(std::move(commands), serialized));
  TREVANOKE_TRY(wait_for_submission(index, cancel, serialized));
  return read_mapped(readback, 0, size);
}

base::Result<Pipeline> Device::create_pipeline(std::string_view label,
                                               std::span<const std::uint32_t> spirv,
                                               std::span<const BindingSlot> bindings,
                                               std::string_view entry) {
  if (core_->lost) return std::unexpected(core_->lost_error());
  // A SPIR-V module has a header of five words that begins with its magic number. A module in the
  // other byte order fails this test.
  if (spirv.size() < 5 || spirv[0] != 0x07230203u) {
    return std::unexpected(core_->invalid(fmt::format("\"{}\" is not a SPIR-V module", label)));
  }
  std::uint32_t storage = 0;
  for (std::size_t i = 0; i < bindings.size(); ++i) {
    if (bindings[i].kind == BindingKind::kStorageRead ||
        bindings[i].kind == BindingKind::kStorageReadWrite) {
      ++storage;
    }
    // Descriptors are addressed by binding number, so two slots with the same number could not be
    // told apart in dispatch or in the layout.
    for (std::size_t j = 0; j < i; ++j) {
      if (bindings[j].binding == bindings[i].binding) {
        return std::unexpected(core_->invalid(
            fmt::format("\"{}\" lists binding {} twice", label, bindings[i].binding)));
      }
    }
  }
  // Read-only and read-write slots count together, since both are storage buffers to Vulkan.
  if (storage > core_->limits.max_storage_buffers_per_stage) {
    return std::unexpected(
        core_->invalid(fmt::format("\"{}\" binds {} storage buffers; the device allows {}", label,
                                   storage, core_->limits.max_storage_buffers_per_stage)));
  }
  const VulkanFunctions& vk = core_->vk;
  auto object = std::make_shared<PipelineObject>();
  // Set before the first handle is created, so the destructor can undo a partly built pipeline.
  object->core = core_;
  object->label = std::string(label);
  object->bindings.assign(bindings.begin(), bindings.end());

  VkShaderModuleCreateInfo module_info{};
  module_info.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
  module_info.codeSize = spirv.size_bytes();
  module_info.pCode = spirv.data();
  VkResult r = vk.vkCreateShaderModule(core_->device, &module_info, nullptr, &object->module);
  if (r != VK_SUCCESS) return std::unexpected(core_->fail(r, "creating a shader module"));

  std::vector<VkDescriptorSetLayoutBinding> layout_bindings;
  for (const BindingSlot& b : bindings) {
    VkDescriptorSetLayoutBinding lb{};
    lb.binding = b.binding;
    lb.descriptorType = descriptor_type(b.kind);
    lb.descriptorCount = 1;
    lb.stageFlags = VK_SHADER_STAGE_COMPUTE_BIT;
    layout_bindings.push_back(lb);
  }
  VkDescriptorSetLayoutCreateInfo set_info{};
  set_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
  set_info.bindingCount = static_cast<std::uint32_t>(layout_bindings.size());
  set_info.pBindings = layout_bindings.data();
  r = vk.vkCreateDescriptorSetLayout(core_->device, &set_info, nullptr, &object->set_layout);
  if (r != VK_SUCCESS) return std::unexpected(core_->fail(r, "creating a binding layout"));

  VkPipelineLayoutCreateInfo layout_info{};
  layout_info.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
  // There is one descriptor set, number 0, which is where record binds it; shaders must declare
  // their resources there.
  layout_info.setLayoutCount = 1;
  layout_info.pSetLayouts = &object->set_layout;
  r = vk.vkCreatePipelineLayout(core_->device, &layout_info, nullptr, &object->layout);
  if (r != VK_SUCCESS) return std::unexpected(core_->fail(r, "creating a pipeline layout"));

  // Vulkan needs the entry name to end in a zero byte, which a string_view does not promise. The
  // copy must live until the create call below.
  const std::string entry_name(entry);
  VkComputePipelineCreateInfo pipeline_info{};
  pipeline_info.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
  pipeline_info.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
  pipeline_info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
  pipeline_info.stage.module = object->module;
  pipeline_info.stage.pName = entry_name.c_str();
  pipeline_info.layout = object->layout;
  r = vk.vkCreateComputePipelines(core_->device, VK_NULL_HANDLE, 1, &pipeline_info, nullptr,
                                  &object->pipeline);
  if (r != VK_SUCCESS) return std::unexpected(core_->fail(r, "creating a compute pipeline"));
  core_->name(VK_OBJECT_TYPE_SHADER_MODULE, reinterpret_cast<std::uint64_t>(object->module), label);
  core_->name(VK_OBJECT_TYPE_PIPELINE_LAYOUT, reinterpret_cast<std::uint64_t>(object->layout),
              label);
  core_->name(VK_OBJECT_TYPE_PIPELINE, reinterpret_cast<std::uint64_t>(object->pipeline), label);
  return Pipeline(std::move(object));
}

namespace {

// Records the queued writes and the list's operations into one command buffer; the objects
// they use are added to `keep`.
// The copy region of a whole image with a buffer whose rows are `row_texels` apart.
VkBufferImageCopy whole_image_region(const ImageObject& image, std::uint64_t offset,
                                     std::uint32_t row_texels) {
  VkBufferImageCopy region{};
  region.bufferOffset = offset;
  region.bufferRowLength = row_texels;
  region.bufferImageHeight = image.description.extent.height;
  region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  const ImageExtent& e = image.description.extent;
  region.imageExtent = {e.width, e.height, e.depth};
  return region;
}

// Every image lives in the general layout, which serves storage, sampling and copies alike;
// the first submission after an image's creation moves it there.
void enter_general_layout(const VulkanFunctions& vk, VkCommandBuffer cb,
                          const std::vector<std::shared_ptr<ImageObject>>& images) {
  // Leaving the undefined layout discards the contents, so this must happen once per image and
  // before its first write. submit_work sees to that by emptying fresh_images as it takes them.
  if (images.empty()) return;
  std::vector<VkImageMemoryBarrier> barriers(images.size());
  for (std::size_t i = 0; i < images.size(); ++i) {
    VkImageMemoryBarrier& b = barriers[i];
    b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
    b.srcAccessMask = 0;
    b.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
    b.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    b.newLayout = VK_IMAGE_LAYOUT_GENERAL;
    b.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = images[i]->image;
    b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  }
  vk.vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                          0, 0, nullptr, 0, nullptr, static_cast<std::uint32_t>(barriers.size()),
                          barriers.data());
}

// Fills the command buffer in a fixed order: layout changes, queued writes, operations, host
// barrier. `keep` collects a reference to what the commands touch, and the caller stores it with
// the submission.
base::Status record(Core& core, VkCommandBuffer cb, VkDescriptorPool descriptors,
                    const std::vector<std::shared_ptr<ImageObject>>& fresh,
                    const std::vector<detail::PendingWrite>& writes,
                    const std::vector<detail::Operation>* operations,
                    std::vector<std::shared_ptr<const void>>& keep) {
  const VulkanFunctions& vk = core.vk;
  enter_general_layout(vk, cb, fresh);
  for (const auto& image : fresh) keep.push_back(image);
  for (const detail::PendingWrite& w : writes) {
    if (w.image) {
      const VkBufferImageCopy region = whole_image_region(*w.image, 0, w.row_texels);
      vk.vkCmdCopyBufferToImage(cb, w.staging->buffer, w.image->image, VK_IMAGE_LAYOUT_GENERAL, 1,
                                &region);
      keep.push_back(w.image);
    } else {
      VkBufferCopy region{0, w.offset, w.size};
      vk.vkCmdCopyBuffer(cb, w.staging->buffer, w.target->buffer, 1, &region);
      keep.push_back(w.target);
    }
    keep.push_back(w.staging);
  }
  if (operations == nullptr) return {};
  for (const detail::Operation& operation : *operations) {
    // Each operation waits for the ones before it and sees their writes, queued writes included.
    // Lists can thus chain passes over one buffer without the caller stating dependencies.
    full_barrier(vk, cb, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                 VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT);
    if (const auto* d = std::get_if<detail::DispatchOp>(&operation.op)) {
      VkDescriptorSetAllocateInfo allocate{};
      allocate.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
      allocate.descriptorPool = descriptors;
      allocate.descriptorSetCount = 1;
      allocate.pSetLayouts = &d->pipeline->set_layout;
      VkDescriptorSet set = VK_NULL_HANDLE;
      // The pool was sized by submit_work from this same list, with one set for each dispatch.
      const VkResult r = vk.vkAllocateDescriptorSets(core.device, &allocate, &set);
      if (r != VK_SUCCESS) return std::unexpected(core.fail(r, "making a bind group"));
      // Sized up front and not grown: the updates store pointers into these two vectors, which a
      // reallocation would break.
      std::vector<VkDescriptorBufferInfo> infos(d->ranges.size());
      std::vector<VkDescriptorImageInfo> image_infos(d->ranges.size());
      std::vector<VkWriteDescriptorSet> updates(d->ranges.size());
      for (std::size_t i = 0; i < d->ranges.size(); ++i) {
        const detail::BoundRange& range = d->ranges[i];
        VkWriteDescriptorSet& u = updates[i];
        u.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        u.dstSet = set;
        u.dstBinding = range.binding;
        u.descriptorCount = 1;
        u.descriptorType = descriptor_type(range.kind);
        if (range.image) {
          image_infos[i] = {VK_NULL_HANDLE, range.image->view, VK_IMAGE_LAYOUT_GENERAL};
          u.pImageInfo = &image_infos[i];
          keep.push_back(range.image);
        } else if (range.sampler) {
          image_infos[i] = {range.sampler->sampler, VK_NULL_HANDLE, VK_IMAGE_LAYOUT_UNDEFINED};
          u.pImageInfo = &image_infos[i];
          keep.push_back(range.sampler);
        } else {
          infos[i] = {range.buffer->buffer, range.offset, range.size};
          u.pBufferInfo = &infos[i];
          keep.push_back(range.buffer);
        }
      }
      vk.vkUpdateDescriptorSets(core.device, static_cast<std::uint32_t>(updates.size()),
                                updates.data(), 0, nullptr);
      vk.vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_COMPUTE, d->pipeline->pipeline);
      vk.vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_COMPUTE, d->pipeline->layout, 0, 1,
                                 &set, 0, nullptr);
      // A dispatch with a zero count is legal and does nothing, so the call itself is left out
      // while the rest is handled as usual.
      if (d->x > 0 && d->y > 0 && d->z > 0) vk.vkCmdDispatch(cb, d->x, d->y, d->z);
      keep.push_back(d->pipeline);
    } else if (const auto* c = std::get_if<detail::CopyOp>(&operation.op)) {
      VkBufferCopy region{c->source_offset, c->target_offset, c->size};
      vk.vkCmdCopyBuffer(cb, c->source->buffer, c->target->buffer, 1, &region);
      keep.push_back(c->source);
      keep.push_back(c->target);
    } else if (const auto* f = std::get_if<detail::ClearOp>(&operation.op)) {
      vk.vkCmdFillBuffer(cb, f->buffer->buffer, f->offset, f->size, 0);
      keep.push_back(f->buffer);
    } else if (const auto* ic = std::get_if<detail::ImageCopyOp>(&operation.op)) {
      const VkBufferImageCopy region = whole_image_region(*ic->image, ic->offset, ic->row_texels);
      if (ic->to_buffer) {
        vk.vkCmdCopyImageToBuffer(cb, ic->image->image, VK_IMAGE_LAYOUT_GENERAL, ic->buffer->buffer,
                                  1, &region);
      } else {
        vk.vkCmdCopyBufferToImage(cb, ic->buffer->buffer, ic->image->image, VK_IMAGE_LAYOUT_GENERAL,
                                  1, &region);
      }
      keep.push_back(ic->image);
      keep.push_back(ic->buffer);
    } else if (const auto* ci = std::get_if<detail::ClearImageOp>(&operation.op)) {
      const VkClearColorValue zero{};
      const VkImageSubresourceRange all{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
      vk.vkCmdClearColorImage(cb, ci->image->image, VK_IMAGE_LAYOUT_GENERAL, &zero, 1, &all);
      keep.push_back(ci->image);
    }
  }
  // A finished semaphore alone does not make GPU writes visible to the host; this barrier does, so
  // that read_mapped finds the results of a read-back copy.
  full_barrier(vk, cb, VK_PIPELINE_STAGE_HOST_BIT, VK_ACCESS_HOST_READ_BIT);
  return {};
}

// Turns the pending writes, the fresh images and an optional list into one submission and returns
// its index. queue_mutex is held throughout, as VkQueue needs outside synchronization and indexes
// have to reach the semaphore in rising order.
base::Result<std::uint64_t> submit_work(Core& core,
                                        const std::vector<detail::Operation>* operations,
                                        const std::string& label, bool serialized) {
  // Taken before queue_mutex, so a thread held up by an exclusive owner of the submission lock
  // does not block others on the queue meanwhile.
  std::shared_lock<std::shared_mutex> submission_lock;
  if (serialized) submission_lock = std::shared_lock<std::shared_mutex>(gpu_submission_lock());
  if (core.lost) return std::unexpected(core.lost_error());
  const VulkanFunctions& vk = core.vk;
  // Declared before the lock guard so that reclaimed objects are destroyed after queue_mutex is
  // released.
  std::vector<std::shared_ptr<const void>> dropped;
  std::lock_guard lock(core.queue_mutex);
  core.reclaim_locked(dropped);
  std::vector<detail::PendingWrite> writes = std::move(core.pending);
  // A moved-from vector has no guaranteed contents, so it is emptied explicitly.
  core.pending.clear();
  std::vector<std::shared_ptr<ImageObject>> fresh = std::move(core.fresh_images);
  core.fresh_images.clear();
  const bool has_work =
      !writes.empty() || !fresh.empty() || (operations != nullptr && !operations->empty());

  detail::InFlight work;
  work.index = core.last_index + 1;
  VkCommandBuffer cb = VK_NULL_HANDLE;
  // Removes the pools made so far and returns the error; last_index is untouched, so the index
  // goes to the next attempt.
  auto give_up = [&](base::Error error) -> base::Result<std::uint64_t> {
    core.release(work);
    return std::unexpected(std::move(error));
  };
  if (has_work) {
    VkCommandPoolCreateInfo pool_info{};
    pool_info.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    // Tells the driver that the buffers from this pool are short-lived: the pool serves one
    // submission and is destroyed with it.
    pool_info.flags = VK_COMMAND_POOL_CREATE_TRANSIENT_BIT;
    pool_info.queueFamilyIndex = core.family;
    VkResult r = vk.vkCreateCommandPool(core.device, &pool_info, nullptr, &work.pool);
    if (r != VK_SUCCESS) return give_up(core.fail(r, "making a command pool"));
    std::uint32_t sets = 0;
    std::vector<VkDescriptorPoolSize> sizes;
    if (operations != nullptr) {
      // Adds up the descriptors by Vulkan type over the whole list. Two dispatches with three
      // storage slots and one uniform slot each give 2 sets, 6 storage and 2 uniform descriptors.
      for (const detail::Operation& operation : *operations) {
        if (const auto* d = std::get_if<detail::DispatchOp>(&operation.op)) {
          ++sets;
          for (const detail::BoundRange& range : d->ranges) {
            const VkDescriptorType type = descriptor_type(range.kind);
            auto same = std::find_if(sizes.begin(), sizes.end(),
                                     [&](const VkDescriptorPoolSize& s) { return s.type == type; });
            if (same == sizes.end()) {
              sizes.push_back({type, 1});
            } else {
              ++same->descriptorCount;
            }
          }
        }
      }
    }
    if (sets > 0) {
      // A list whose dispatches bind nothing still needs sets, and the pool gets one nominal entry
      // so that its size list is not empty.
      if (sizes.empty()) sizes.push_back({VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1});
      VkDescriptorPoolCreateInfo pool{};
      pool.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
      pool.maxSets = sets;
      pool.poolSizeCount = static_cast<std::uint32_t>(sizes.size());
      pool.pPoolSizes = sizes.data();
      r = vk.vkCreateDescriptorPool(core.device, &pool, nullptr, &work.descriptors);
      if (r != VK_SUCCESS) return give_up(core.fail(r, "making bind groups"));
    }
    VkCommandBufferAllocateInfo allocate{};
    allocate.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    allocate.commandPool = work.pool;
    allocate.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    allocate.commandBufferCount = 1;
    r = vk.vkAllocateCommandBuffers(core.device, &allocate, &cb);
    if (r != VK_SUCCESS) return give_up(core.fail(r, "making a command buffer"));
    core.name(VK_OBJECT_TYPE_COMMAND_BUFFER, reinterpret_cast<std::uint64_t>(cb), label);
    VkCommandBufferBeginInfo begin{};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    r = vk.vkBeginCommandBuffer(cb, &begin);
    if (r != VK_SUCCESS) return give_up(core.fail(r, "recording commands"));
    auto recorded = record(core, cb, work.descriptors, fresh, writes, operations, work.keep);
    // Recording can fail when a descriptor set cannot be made; the partly filled command buffer
    // goes away with its pool.
    if (!recorded) return give_up(recorded.error());
    r = vk.vkEndCommandBuffer(cb);
    if (r != VK_SUCCESS) return give_up(core.fail(r, "recording commands"));
  }
  VkTimelineSemaphoreSubmitInfo timeline{};
  timeline.sType = VK_STRUCTURE_TYPE_TIMELINE_SEMAPHORE_SUBMIT_INFO;
  timeline.signalSemaphoreValueCount = 1;
  timeline.pSignalSemaphoreValues = &work.index;
  VkSubmitInfo submit{};
  submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
  submit.pNext = &timeline;
  // Without work the submission carries no command buffer but still signals its index, so an empty
  // submission can be waited for like another.
  submit.commandBufferCount = has_work ? 1 : 0;
  submit.pCommandBuffers = &cb;
  submit.signalSemaphoreCount = 1;
  submit.pSignalSemaphores = &core.timeline;
  const VkResult r = vk.vkQueueSubmit(core.queue, 1, &submit, VK_NULL_HANDLE);
  if (r != VK_SUCCESS) return give_up(core.fail(r, "submitting work"));
  // Advanced only now that the queue has accepted the work; poll treats a higher index as wrong.
  core.last_index = work.index;
  core.in_flight.push_back(std::move(work));
  return core.last_index;
}

}  // namespace

base::Result<std::uint64_t> Device::submit(Commands commands, bool serialized) {
  // A misuse noted while recording comes out here and is reported to the calling thread's scopes;
  // nothing is submitted, and queued writes stay queued for the next submission.
  if (commands.error_) return std::unexpected(core_->invalid(*commands.error_));
  return submit_work(*core_, &commands.operations_, commands.label(), serialized);
}

base::Result<std::uint64_t> Device::submit_empty(bool serialized) {
  // Has no operations of its own but still carries queued writes and new images, and reclaims
  // finished work on the way.
  return submit_work(*core_, nullptr, "Empty submission", serialized);
}

std::uint64_t Device::last_submission() const {
  std::lock_guard lock(core_->queue_mutex);
  return core_->last_index;
}

// Waits up to `timeout` for the given submission, or for the latest when there is none, then drops
// finished work. queue_mutex is not held during the wait, so other threads can go on submitting.
PollResult Device::poll(std::optional<std::uint64_t> index, std::chrono::nanoseconds timeout) {
  if (core_->lost) return PollResult::kLost;
  const std::uint64_t last = last_submission();
  // Waiting for a value that no submission will signal would only run out the timeout, so it is
  // refused at once.
  if (index && *index > last) return PollResult::kWrongIndex;
  const std::uint64_t target = index.value_or(last);
  // Target 0 means that nothing has been submitted, which counts as finished.
  if (target > 0) {
    VkSemaphoreWaitInfo wait{};
    wait.sType = VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO;
    wait.semaphoreCount = 1;
    wait.pSemaphores = &core_->timeline;
    wait.pValues = &target;
    const VkResult r = core_->vk.vkWaitSemaphores(
        core_->device, &wait,
        static_cast<std::uint64_t>(std::max<std::int64_t>(0, timeout.count())));
    if (r == VK_TIMEOUT) return PollResult::kTimedOut;
    if (r != VK_SUCCESS) {
      // After a failed wait it is unknown how far the GPU got, so errors other than a timeout
      // count as a loss.
      core_->lost = true;
      return PollResult::kLost;
    }
  }
  core_->reclaim();
  return core_->lost ? PollResult::kLost : PollResult::kFinished;
}

// Returns the outcome as a value, not as an error. Unserialized it makes one wait of the full
// deadline; serialized it polls in slices of kPollSlice and checks the clock between them.
WaitOutcome Device::wait_for_submission_uncancelled(std::uint64_t index, bool serialized) {
  using Kind = WaitOutcome::Kind;
  auto outcome_of = [&](PollResult r) -> std::optional<WaitOutcome> {
    switch (r) {
      case PollResult::kFinished:
        return WaitOutcome{Kind::kDone};
      case PollResult::kWrongIndex:
        return WaitOutcome{Kind::kWrongIndex, index, last_submission()};
      case PollResult::kLost:
        return WaitOutcome{Kind::kLost};
      case PollResult::kTimedOut:
        return std::nullopt;
    }
    return std::nullopt;
  };
  if (!serialized) {
    return outcome_of(poll(index, core_->wait_deadline)).value_or(WaitOutcome{Kind::kTimedOut});
  }
  const auto deadline = std::chrono::steady_clock::now() + core_->wait_deadline;
  for (;;) {
    // Polled before the clock is read, so work that is already done counts as done even with a
    // deadline of 0.
    if (auto outcome = outcome_of(poll(index, kPollSlice))) return *outcome;
    if (std::chrono::steady_clock::now() >= deadline) return WaitOutcome{Kind::kTimedOut};
  }
}

// Gives a wait's outcome the error kind that the helpers above expect: kIo for a loss, kInvalid
// for a wrong index, and kOther for a timeout, which does not mark the device as lost.
base::Status Device::wait_outcome_status(const WaitOutcome& outcome) const {
  switch (outcome.kind) {
    case WaitOutcome::Kind::kDone:
      return {};
    case WaitOutcome::Kind::kTimedOut:
      return base::fail(base::ErrorKind::kOther, std::string(kWaitTimedOut));
    case WaitOutcome::Kind::kWrongIndex:
      return base::fail(base::ErrorKind::kInvalid,
                        wrong_index_message(outcome.asked, outcome.last));
    case WaitOutcome::Kind::kLost:
      return base::fail(base::ErrorKind::kIo, std::string(kDeviceLost));
  }
  return {};
}

base::Status Device::wait_for_submission(std::uint64_t index, const base::CancelFlag* cancel,
                                         bool serialized) {
  auto superseded = [] {
    return base::fail(base::ErrorKind::kCancelled, std::string(kRenderSuperseded));
  };
  auto cancelled = [&] { return cancel != nullptr && cancel->is_cancelled(); };
  // A request that is already cancelled does not wait at all. The GPU work goes on regardless;
  // in_flight keeps its objects until it ends.
  if (cancelled()) return superseded();
  if (!serialized) {
    const PollResult r = poll(index, core_->wait_deadline);
    if (r == PollResult::kFinished) {
      // The unserialized wait is a single call and cannot notice a cancellation midway, so the
      // flag is read again here and a superseded result is not passed on.
      if (cancelled()) return superseded();
      return {};
    }
    if (r == PollResult::kWrongIndex) {
      return wait_outcome_status({WaitOutcome::Kind::kWrongIndex, index, last_submission()});
    }
    return wait_outcome_status(
        {r == PollResult::kLost ? WaitOutcome::Kind::kLost : WaitOutcome::Kind::kTimedOut});
  }
  const auto deadline = std::chrono::steady_clock::now() + core_->wait_deadline;
  for (;;) {
    // In the serialized form the flag is read between slices, so a cancellation is noticed after
    // about one kPollSlice.
    if (cancelled()) return superseded();
    switch (poll(index, kPollSlice)) {
      case PollResult::kFinished:
        return {};
      case PollResult::kWrongIndex:
        return wait_outcome_status({WaitOutcome::Kind::kWrongIndex, index, last_submission()});
      case PollResult::kLost:
        return wait_outcome_status({WaitOutcome::Kind::kLost});
      case PollResult::kTimedOut:
        if (std::chrono::steady_clock::now() >= deadline) {
          return wait_outcome_status({WaitOutcome::Kind::kTimedOut});
        }
        break;
    }
  }
}

// Gives outstanding work a limited time to end and be reclaimed, flushing queued writes by an
// empty submission. It returns no status: an error or an exhausted budget just ends the attempt.
void Device::settle(bool serialized) {
  // Called while an exception unwinds the stack, it does nothing, so cleanup does not add a wait
  // to a failure.
  if (std::uncaught_exceptions() > 0) return;
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + kSettleBudget;
  // What remains of the budget, at least 0, so that the two waits of the unserialized path share
  // one deadline.
  auto left = [&] {
    return std::max(std::chrono::nanoseconds(0),
                    std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now()));
  };
  auto poll_until = [&](std::optional<std::uint64_t> index) {
    // The poll is in the condition, so it runs at least once even when the budget is used up.
    while (poll(index, kPollSlice) == PollResult::kTimedOut && Clock::now() < deadline) {
    }
  };
  // The empty submission inside error scopes; whatever they catch is dropped.
  auto empty_in_scopes = [&](bool take_lock) -> std::optional<std::uint64_t> {
    push_error_scope(GpuErrorFilter::kValidation);
    push_error_scope(GpuErrorFilter::kInternal);
    push_error_scope(GpuErrorFilter::kOutOfMemory);
    base::Result<std::uint64_t> index = submit_empty(take_lock);
    // Pops as many scopes as were pushed above; with a different number, scopes of the caller
    // would be removed or ours left behind.
    for (int i = 0; i < 3; ++i) pop_error_scope();
    if (!index) return std::nullopt;
    return *index;
  };
  if (serialized) {
    poll_until(std::nullopt);
    std::optional<std::uint64_t> index;
    {
      // Only tried, not waited for: when someone holds the lock exclusively, the final submission
      // is skipped so that settling cannot stall behind them.
      std::shared_lock<std::shared_mutex> lock(gpu_submission_lock(), std::try_to_lock);
      if (!lock.owns_lock()) return;
      // The shared lock is held already, and a thread must not lock the same shared_mutex twice,
      // hence false here.
      index = empty_in_scopes(false);
    }
    if (index) poll_until(*index);
    return;
  }
  poll(std::nullopt, left());
  if (std::optional<std::uint64_t> index = empty_in_scopes(false)) poll(*index, left());
}

// Copies bytes out of a read-back buffer. It does not wait, so the caller must first have waited
// for the submission that filled the buffer, as read_back does. Size 0 means up to the end.
base::Result<std::vector<std::byte>> Device::read_mapped(const Buffer& buffer, std::uint64_t offset,
                                                         std::uint64_t size) {
  if (core_->lost) return std::unexpected(core_->lost_error());
  if (!buffer || buffer.object_->core != core_ || buffer.object_->mapped == nullptr) {
    return std::unexpected(core_->invalid("A read of a buffer that is not a read-back buffer"));
  }
  const BufferObject& b = *buffer.object_;
  if (size == 0 && offset <= b.size) size = b.size - offset;
  if (offset + size > b.size) {
    return std::unexpected(core_->invalid(
        fmt::format("A read of {} bytes at {} of buffer \"{}\"", size, offset, b.label)));
  }
  // Without this the CPU could read stale cache lines. The whole mapping is invalidated because
  // smaller ranges would have to follow the device's alignment for such calls.
  if (!b.coherent) {
    VkMappedMemoryRange range{};
    range.sType = VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE;
    range.memory = b.memory;
    range.offset = 0;
    range.size = VK_WHOLE_SIZE;
    core_->vk.vkInvalidateMappedMemoryRanges(core_->device, 1, &range);
  }
  const auto* start = static_cast<const std::byte*>(b.mapped) + offset;
  return std::vector<std::byte>(start, start + size);
}

base::Result<std::vector<std::byte>> Device::read_back(const Buffer& source, std::uint64_t offset,
                                                       std::uint64_t size,
                                                       const base::CancelFlag* cancel,
                                                       bool serialized) {
  // Copies into a temporary mapped buffer, waits, and returns the bytes. If the wait is cancelled,
  // the local handle goes away but the submission still holds the buffer until the copy is over.
  TREVANOKE_ASSIGN_OR_RETURN(Buffer readback,
                             create_buffer("Read-back", size, kMapRead | kCopyDst));
  Commands commands("Read-back copy");
  // Copies are made in whole words, so for 6 bytes 8 are copied and 6 returned. Buffer sizes are
  // multiples of 4, so at a valid offset the rounding does not reach past the end of the source.
  commands.copy(source, offset, readback, 0, round_up(size, 4));
  TREVANOKE_ASSIGN_OR_RETURN(const std::uint64_t index, submit(std::move(commands), serialized));
  TREVANOKE_TRY(wait_for_submission(index, cancel, serialized));
  return read_mapped(readback, 0, size);
}

base::Result<std::vector<float>> Device::read_back_floats(const Buffer& source,
                                                          std::uint64_t offset, std::uint64_t count,
                                                          const base::CancelFlag* cancel,
                                                          bool serialized) {
  // `offset` is in bytes while `count` is in floats: 10 values from the third one on are offset 8
  // and count 10.
  TREVANOKE_ASSIGN_OR_RETURN(auto bytes, read_back(source, offset, count * 4, cancel, serialized));
  std::vector<float> values(count);
  std::memcpy(values.data(), bytes.data(), count * 4);
  return values;
}

// Opens a scope on the calling thread; the matching pop has to come from the same thread, since
// the stacks are kept by thread id.
void Device::push_error_scope(GpuErrorFilter filter) {
  std::lock_guard lock(core_->scope_mutex);
  core_->scopes[std::this_thread::get_id()].push_back({filter, std::nullopt});
}

// Closes the innermost scope and returns what it caught, or nothing. Popping without an open scope
// yields an error instead of an empty result, so a mismatch is not mistaken for success.
std::optional<base::Error> Device::pop_error_scope() {
  std::lock_guard lock(core_->scope_mutex);
  auto it = core_->scopes.find(std::this_thread::get_id());
  if (it == core_->scopes.end() || it->second.empty()) {
    return base::make_error(base::ErrorKind::kInvalid, "No error scope to pop");
  }
  std::optional<base::Error> caught = std::move(it->second.back().caught);
  it->second.pop_back();
  // Removes the thread's entry with its last scope, so the map does not grow with each thread that
  // ever used one.
  if (it->second.empty()) core_->scopes.erase(it);
  return caught;
}

std::optional<std::string> Device::uncaptured_error() const {
  std::lock_guard lock(core_->scope_mutex);
  return core_->uncaptured;
}

void Device::report(const base::Error& error) {
  core_->report(error);
}

bool Device::lost() const {
  return core_->lost;
}

std::uint64_t Device::allocated_bytes() const {
  return core_->allocated;
}

// Sets the flag without touching the real device, so the calls that test it take their lost-device
// path.
void Device::force_device_loss_for_tests() {
  core_->lost = true;
}

// Applies to allocations from now on; memory already held counts towards the limit but is not
// released.
void Device::set_memory_limit_for_tests(std::uint64_t bytes) {
  core_->memory_limit = bytes;
}

// One lock for the whole process, not one per device. Serialized submissions hold it shared and do
// not exclude one another; a holder of the exclusive side keeps them all waiting.
std::shared_mutex& gpu_submission_lock() {
  static std::shared_mutex lock;
  return lock;
}

}  // namespace trevanoke::engine::gpu
