// The limits of a GPU device that the GPU stages test before they place work on it.
#pragma once

#include <cstdint>

namespace trevanoke::engine {

// A device's limits, in the units of the compute interface: bytes for sizes, texels for
// textures, invocations and groups for dispatches. The defaults are the portable minimums the
// device layer starts from (device_limits_for_adapter).
struct GpuLimits {
  std::uint64_t max_buffer_size = 268'435'456;
  std::uint64_t max_storage_binding_size = 134'217'728;
  std::uint32_t max_texture_2d = 8192;
  std::uint32_t max_workgroups_per_dimension = 65'535;
  std::uint32_t max_texture_3d = 2048;
  std::uint32_t max_bind_groups = 4;
  std::uint32_t max_bindings_per_group = 1000;
  std::uint32_t max_storage_buffers_per_stage = 8;
  std::uint32_t max_uniform_binding_size = 65'536;
  std::uint32_t max_workgroup_storage = 16'384;
  std::uint32_t max_workgroup_invocations = 256;
  std::uint32_t max_workgroup_size_x = 256;
  std::uint32_t max_workgroup_size_y = 256;
  std::uint32_t max_workgroup_size_z = 64;
  std::uint32_t min_uniform_offset_alignment = 256;
  std::uint32_t min_storage_offset_alignment = 256;

  friend bool operator==(const GpuLimits&, const GpuLimits&) = default;
};

}  // namespace trevanoke::engine
