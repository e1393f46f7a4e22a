/*
 * Turns GLSL compute source into SPIR-V words through libshaderc's C interface. A compiler and an
 * options object are created for each call, and smart pointers with the library's release
 * functions free them on each return path. A failure comes back as an error result: kOther when
 * the library hands out no compiler, options or result object, kInvalid when it rejects the
 * source.
 */
#include "trevanoke/engine/gpu/shader_compiler.h"

#include <shaderc/shaderc.h>

#include <fmt/format.h>
#include <memory>
#include <string>

namespace trevanoke::engine::gpu {

base::Result<std::vector<std::uint32_t>> compile_compute_shader(std::string_view source,
                                                                std::string_view name) {
  const std::unique_ptr<shaderc_compiler, decltype(&shaderc_compiler_release)> compiler(
      shaderc_compiler_initialize(), &shaderc_compiler_release);
  const std::unique_ptr<shaderc_compile_options, decltype(&shaderc_compile_options_release)>
      options(shaderc_compile_options_initialize(), &shaderc_compile_options_release);
  if (!compiler || !options) {
    return base::fail(base::ErrorKind::kOther, "The shader compiler could not start");
  }
  shaderc_compile_options_set_target_env(options.get(), shaderc_target_env_vulkan,
                                         shaderc_env_version_vulkan_1_2);
  shaderc_compile_options_set_optimization_level(options.get(),
                                                 shaderc_optimization_level_performance);
  // shaderc takes the file name as a null-terminated string, which a string_view does not promise,
  // so the name is copied. The source is passed with its length and needs no copy.
  const std::string file(name);
  const std::unique_ptr<shaderc_compilation_result, decltype(&shaderc_result_release)> result(
      shaderc_compile_into_spv(compiler.get(), source.data(), source.size(), shaderc_compute_shader,
                               file.c_str(), "main", options.get()),
      &shaderc_result_release);
  if (!result) return base::fail(base::ErrorKind::kOther, "The shader compiler failed");
  if (shaderc_result_get_compilation_status(result.get()) != shaderc_compilation_status_success) {
    std::string messages = shaderc_result_get_error_message(result.get());
    while (!messages.empty() && (messages.back() == '\n' || messages.back() == ' ')) {
      messages.pop_back();
    }
    return base::fail(base::ErrorKind::kInvalid,
                      fmt::format("Shader {} does not compile: {}", name, messages));
  }
  const std::size_t bytes = shaderc_result_get_length(result.get());
  std::vector<std::uint32_t> words(bytes / 4);
  const char* data = shaderc_result_get_bytes(result.get());
  for (std::size_t i = 0; i < words.size(); ++i) {
    std::uint32_t w = 0;
    // The lowest byte comes first, so b runs downwards: bytes 03 02 23 07 give 0x07230203. The
    // cast to unsigned char keeps a byte of 0x80 or more from being sign-extended over the bits
    // already gathered.
    for (int b = 3; b >= 0; --b) {
      w = (w << 8) | static_cast<unsigned char>(data[i * 4 + static_cast<std::size_t>(b)]);
    }
    words[i] = w;
  }
  return words;
}

}  // namespace trevanoke::engine::gpu
