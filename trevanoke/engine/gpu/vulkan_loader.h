// The Vulkan entry points the GPU layer calls, loaded at run time from the system's Vulkan
// loader (libvulkan.so.1). Nothing links the loader: a machine without one starts as usual and
// every GPU caller takes the CPU path.
#pragma once

#define VK_NO_PROTOTYPES
#include <vulkan/vulkan.h>

#include <string>
#include <vector>

namespace trevanoke::engine::gpu {

// The global, instance and device functions the layer uses. The device functions are read
// through vkGetInstanceProcAddr, which serves every device of the instance.
#define TREVANOKE_VULKAN_GLOBAL_FUNCTIONS(X) \
  X(vkCreateInstance)                        \
  X(vkEnumerateInstanceExtensionProperties)  \
  X(vkEnumerateInstanceVersion)

#define TREVANOKE_VULKAN_INSTANCE_FUNCTIONS(X) \
  X(vkDestroyInstance)                         \
  X(vkEnumeratePhysicalDevices)                \
  X(vkGetPhysicalDeviceProperties)             \
  X(vkGetPhysicalDeviceProperties2)            \
  X(vkGetPhysicalDeviceFeatures2)              \
  X(vkGetPhysicalDeviceQueueFamilyProperties)  \
  X(vkGetPhysicalDeviceMemoryProperties)       \
  X(vkCreateDevice)                            \
  X(vkGetDeviceProcAddr)                       \
  X(vkDestroyDevice)                           \
  X(vkGetDeviceQueue)                          \
  X(vkCreateBuffer)                            \
  X(vkDestroyBuffer)                           \
  X(vkGetBufferMemoryRequirements)             \
  X(vkAllocateMemory)                          \
  X(vkFreeMemory)                              \
  X(vkBindBufferMemory)                        \
  X(vkMapMemory)                               \
  X(vkUnmapMemory)                             \
  X(vkInvalidateMappedMemoryRanges)            \
  X(vkFlushMappedMemoryRanges)                 \
  X(vkCreateShaderModule)                      \
  X(vkDestroyShaderModule)                     \
  X(vkCreateDescriptorSetLayout)               \
  X(vkDestroyDescriptorSetLayout)              \
  X(vkCreatePipelineLayout)                    \
  X(vkDestroyPipelineLayout)                   \
  X(vkCreateComputePipelines)                  \
  X(vkDestroyPipeline)                         \
  X(vkCreateDescriptorPool)                    \
  X(vkDestroyDescriptorPool)                   \
  X(vkAllocateDescriptorSets)                  \
  X(vkUpdateDescriptorSets)                    \
  X(vkCreateCommandPool)                       \
  X(vkDestroyCommandPool)                      \
  X(vkAllocateCommandBuffers)                  \
  X(vkFreeCommandBuffers)                      \
  X(vkBeginCommandBuffer)                      \
  X(vkEndCommandBuffer)                        \
  X(vkCmdBindPipeline)                         \
  X(vkCmdBindDescriptorSets)                   \
  X(vkCmdDispatch)                             \
  X(vkCmdCopyBuffer)                           \
  X(vkCmdFillBuffer)                           \
  X(vkCmdCopyBufferToImage)                    \
  X(vkCmdCopyImageToBuffer)                    \
  X(vkCmdClearColorImage)                      \
  X(vkCreateImage)                             \
  X(vkDestroyImage)                            \
  X(vkGetImageMemoryRequirements)              \
  X(vkBindImageMemory)                         \
  X(vkCreateImageView)                         \
  X(vkDestroyImageView)                        \
  X(vkCreateSampler)                           \
  X(vkDestroySampler)                          \
  X(vkGetPhysicalDeviceFormatProperties)       \
  X(vkCmdPipelineBarrier)                      \
  X(vkCreateSemaphore)                         \
  X(vkDestroySemaphore)                        \
  X(vkGetSemaphoreCounterValue)                \
  X(vkWaitSemaphores)                          \
  X(vkQueueSubmit)                             \
  X(vkDeviceWaitIdle)

// Present only when the instance has VK_EXT_debug_utils; null otherwise.
#define TREVANOKE_VULKAN_DEBUG_FUNCTIONS(X) X(vkSetDebugUtilsObjectNameEXT)

struct VulkanFunctions {
  PFN_vkGetInstanceProcAddr vkGetInstanceProcAddr = nullptr;
#define TREVANOKE_VULKAN_MEMBER(name) PFN_##name name = nullptr;
  TREVANOKE_VULKAN_GLOBAL_FUNCTIONS(TREVANOKE_VULKAN_MEMBER)
  TREVANOKE_VULKAN_INSTANCE_FUNCTIONS(TREVANOKE_VULKAN_MEMBER)
  TREVANOKE_VULKAN_DEBUG_FUNCTIONS(TREVANOKE_VULKAN_MEMBER)
#undef TREVANOKE_VULKAN_MEMBER
};

// The loader's global functions, opened once per process; null when no loader can be opened
// or it lacks an entry point. The returned table is never freed.
const VulkanFunctions* vulkan_global_functions();

// Fills the instance functions of `table` (a copy of the global table) for `instance`; false
// when one of them is missing. The debug-utils names stay null when the instance lacks them.
bool load_instance_functions(VulkanFunctions& table, VkInstance instance);

// Keeps the Vulkan drivers and layers the loader has opened ("libvulkan_*", "libVkLayer_*")
// loaded until the process ends. The loader unloads them whenever the process's last instance
// is destroyed and loads them again for the next one, while the libraries they use (lavapipe's
// LLVM) stay loaded with state from the unloaded copy; a device released on a thread of its
// own makes that moment fall wherever the threads' timing puts it, the exit included.
void keep_vulkan_drivers_loaded();

// The paths of the Vulkan driver and layer libraries loaded now.
std::vector<std::string> loaded_vulkan_drivers();

}  // namespace trevanoke::engine::gpu
