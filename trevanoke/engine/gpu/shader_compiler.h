// The run-time compiler of generated GLSL compute shaders (libshaderc), for the variants the
// stages build from their settings. Fixed shaders are compiled at build time instead
// (pelquora_add_spirv in cmake/spirv.cmake) and embedded as SPIR-V words.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "trevanoke/base/error.h"

namespace trevanoke::engine::gpu {

// Compiles GLSL compute source (for Vulkan 1.2, optimised for speed) to SPIR-V words. A source
// that does not compile gives a kInvalid error "Shader NAME does not compile: MESSAGES".
base::Result<std::vector<std::uint32_t>> compile_compute_shader(std::string_view source,
                                                                std::string_view name);

}  // namespace trevanoke::engine::gpu
