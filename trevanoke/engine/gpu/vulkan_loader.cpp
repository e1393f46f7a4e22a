#include "trevanoke/engine/gpu/vulkan_loader.h"

#include <dlfcn.h>

#include <string_view>

namespace trevanoke::engine::gpu {
namespace {

const VulkanFunctions* open_loader() {
  void* library = dlopen("libvulkan.so.1", RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return nullptr;
  auto* table = new VulkanFunctions();
  // dlsym hands back an object pointer; the loader's entry is a function of this type.
  table->vkGetInstanceProcAddr =
      reinterpret_cast<PFN_vkGetInstanceProcAddr>(dlsym(library, "vkGetInstanceProcAddr"));
  if (table->vkGetInstanceProcAddr == nullptr) {
    delete table;
    dlclose(library);
    return nullptr;
  }
#define TREVANOKE_VULKAN_GLOBAL(name)                                                       \
  table->name = reinterpret_cast<PFN_##name>(table->vkGetInstanceProcAddr(nullptr, #name)); \
  if (table->name == nullptr && std::string_view(#name) != "vkEnumerateInstanceVersion") {  \
    delete table;                                                                           \
    dlclose(library);                                                                       \
    return nullptr;                                                                         \
  }
  TREVANOKE_VULKAN_GLOBAL_FUNCTIONS(TREVANOKE_VULKAN_GLOBAL)
#undef TREVANOKE_VULKAN_GLOBAL
  return table;
}

}  // namespace

const VulkanFunctions* vulkan_global_functions() {
  static const VulkanFunctions* const table = open_loader();
  return table;
}

bool load_instance_functions(VulkanFunctions& table, VkInstance instance) {
#define TREVANOKE_VULKAN_INSTANCE(name)                                                    \
  table.name = reinterpret_cast<PFN_##name>(table.vkGetInstanceProcAddr(instance, #name)); \
  if (table.name == nullptr) return false;
  TREVANOKE_VULKAN_INSTANCE_FUNCTIONS(TREVANOKE_VULKAN_INSTANCE)
#undef TREVANOKE_VULKAN_INSTANCE
#define TREVANOKE_VULKAN_DEBUG(name) \
  table.name = reinterpret_cast<PFN_##name>(table.vkGetInstanceProcAddr(instance, #name));
  TREVANOKE_VULKAN_DEBUG_FUNCTIONS(TREVANOKE_VULKAN_DEBUG)
#undef TREVANOKE_VULKAN_DEBUG
  return true;
}

}  // namespace trevanoke::engine::gpu
