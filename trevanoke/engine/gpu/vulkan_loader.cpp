/*
 * Finds the Vulkan entry points at run time and controls how long driver libraries stay mapped.
 * Only vkGetInstanceProcAddr comes from dlsym; the other pointers are queried through it, first
 * with a null instance for the shared table, then with a real instance for a caller's own table.
 * load_instance_functions therefore needs a table whose vkGetInstanceProcAddr is already set. The
 * driver functions use no table: one lists the matching libraries in the process, the other pins
 * what that list returns.
 */
#include "trevanoke/engine/gpu/vulkan_loader.h"

#include <dlfcn.h>
#include <link.h>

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
  // A null vkEnumerateInstanceVersion is accepted because Vulkan 1.0 loaders do not have it, so
  // that pointer must be tested before a call.
  TREVANOKE_VULKAN_GLOBAL_FUNCTIONS(TREVANOKE_VULKAN_GLOBAL)
#undef TREVANOKE_VULKAN_GLOBAL
  return table;
}

}  // namespace

const VulkanFunctions* vulkan_global_functions() {
  // The static is initialised once even when threads race here, and a null result is kept as well:
  // a failed open is not tried again.
  static const VulkanFunctions* const table = open_loader();
  return table;
}

bool load_instance_functions(VulkanFunctions& table, VkInstance instance) {
#define TREVANOKE_VULKAN_INSTANCE(name)                                                    \
  table.name = reinterpret_cast<PFN_##name>(table.vkGetInstanceProcAddr(instance, #name)); \
  if (table.name == nullptr) return false;
  // An early false leaves the names before the missing one filled, so the table is complete only
  // after true.
  TREVANOKE_VULKAN_INSTANCE_FUNCTIONS(TREVANOKE_VULKAN_INSTANCE)
#undef TREVANOKE_VULKAN_INSTANCE
#define TREVANOKE_VULKAN_DEBUG(name) \
  table.name = reinterpret_cast<PFN_##name>(table.vkGetInstanceProcAddr(instance, #name));
  TREVANOKE_VULKAN_DEBUG_FUNCTIONS(TREVANOKE_VULKAN_DEBUG)
#undef TREVANOKE_VULKAN_DEBUG
  return true;
}

namespace {

bool is_vulkan_driver(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view file = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return file.starts_with("libvulkan_") || file.starts_with("libVkLayer_");
}

}  // namespace

std::vector<std::string> loaded_vulkan_drivers() {
  std::vector<std::string> paths;
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* out) {
        if (info->dlpi_name != nullptr && is_vulkan_driver(info->dlpi_name)) {
          static_cast<std::vector<std::string>*>(out)->emplace_back(info->dlpi_name);
        }
        // Zero tells dl_iterate_phdr to go on to the next library; another value would end the
        // walk.
        return 0;
      },
      &paths);
  return paths;
}

void keep_vulkan_drivers_loaded() {
  // Opened again outside the walk (which holds the dynamic linker's lock): a library already
  // loaded is marked never to be unloaded, and this reference is never closed.
  for (const std::string& path : loaded_vulkan_drivers()) {
    (void)dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
  }
}

}  // namespace trevanoke::engine::gpu
