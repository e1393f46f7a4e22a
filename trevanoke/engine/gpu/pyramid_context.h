// The GPU state the pyramid filters of one render work in: the device with its serialized flag,
// the On or Off state with the failure text, the narrower text that keeps only the pyramids on
// the CPU, whether a GPU step produced the render's result, and the caches the filters build on
// first use (the pyramid pipelines, the local Laplacian pipelines with their buffers, the
// resident denoised photo).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "trevanoke/engine/gpu/pyramid.h"
#include "trevanoke/engine/gpu/vulkan_device.h"

namespace trevanoke::engine::gpu {

struct LocalLaplacianPipelines;

// The denoised photo kept on the device for the photo it was made from and the plan it was made
// with. Empty while `chroma_state` is 2.
struct DenoisedRecord {
  std::uint32_t chroma_state = 2;  // 0 off, 1 on, 2 no entry
  std::array<float, 5> chroma{};
  std::uint32_t luma_state = 0;  // 0 off, 1 on
  std::array<float, 3> luma{};
  std::shared_ptr<const void> ai_denoise_copy;
  float ai_denoise_amount = 0.0f;
  std::weak_ptr<const void> source;
  std::shared_ptr<const void> token;
  Buffer buffer;
  std::uint32_t width = 0, height = 0;

  bool empty() const { return chroma_state == 2; }
};

struct GpuPyramidContext {
  Device device;
  bool serialized = true;
  bool off = false;
  std::string gpu_error;
  std::optional<std::string> pyramid_error;
  bool used_gpu = false;
  std::shared_ptr<const PyramidPipelines> pyramid;
  std::shared_ptr<LocalLaplacianPipelines> local_laplacian;
  DenoisedRecord denoised;

  bool on() const { return device && !off; }
  // Drops the GPU caches after a device error: the pipelines (rebuilt on the next use) and the
  // local Laplacian buffers.
  void clear_gpu_caches();
  // Empties the denoised record.
  void evict_denoised_photo() { denoised = DenoisedRecord(); }
  // Turns the context Off for the rest of its life with the failure's text, releasing its
  // device objects.
  void turn_gpu_off(std::string text);
  // The pyramid pipelines, built when the slot is empty.
  base::Result<std::shared_ptr<const PyramidPipelines>> pyramid_pipelines();
};

// The error a device error scope caught during a pyramid filter, out of memory as the error
// "Out of Memory" of kind kTooLarge (the pyramid out-of-memory kind).
inline constexpr std::string_view kPyramidOutOfMemory = "Out of Memory";
bool is_pyramid_out_of_memory(const base::Error& error);

// Pushes the validation, internal and out-of-memory scopes; pop() pops them in reverse and
// gives the first error caught in that order (out of memory as kPyramidOutOfMemory), having
// cleared the context's GPU caches when there was one.
class PyramidErrorScopes {
 public:
  explicit PyramidErrorScopes(GpuPyramidContext& context);
  std::optional<base::Error> pop();
  ~PyramidErrorScopes();
  PyramidErrorScopes(const PyramidErrorScopes&) = delete;
  PyramidErrorScopes& operator=(const PyramidErrorScopes&) = delete;

 private:
  GpuPyramidContext& context_;
  bool popped_ = false;
};

}  // namespace trevanoke::engine::gpu
