// What the pyramid filters keep in a render's GPU context: the pyramid pipelines built on first
// use, the resident denoised photo's record, and the device error scopes around a filter's
// work, whose first caught error drops the pyramid caches and, for out of memory, becomes the
// pyramid out-of-memory error "Out of Memory".
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "trevanoke/engine/gpu/gpu_context.h"
#include "trevanoke/engine/gpu/pyramid.h"

namespace trevanoke::engine::gpu {

// The denoised photo kept on the device for the photo it was made from and the plan it was made
// with (held in the context's denoised cache, under the token that names it).
struct DenoisedRecord {
  std::uint32_t chroma_state = 1;  // 0 off, 1 on
  std::array<float, 5> chroma{};
  std::uint32_t luma_state = 0;  // 0 off, 1 on
  std::array<float, 3> luma{};
  std::shared_ptr<const void> ai_denoise_copy;
  float ai_denoise_amount = 0.0f;
  std::weak_ptr<const void> source;
  std::shared_ptr<const void> token;
  Buffer buffer;
  std::uint32_t width = 0, height = 0;
  // The noise reduction's form (gpu::NoiseForm) the copy was made in.
  std::uint8_t form = 0;
};

// The context's denoised record, or none.
const DenoisedRecord* denoised_record(const GpuContext& context);
// Fills the context's denoised cache with the record, naming its source by `source`.
void keep_denoised_record(GpuContext& context, DenoisedRecord record,
                          const std::shared_ptr<const void>& source);

// The context's pyramid pipelines, built when its slot is empty.
base::Result<std::shared_ptr<const PyramidPipelines>> pyramid_pipelines(GpuContext& context);

// The buffer of the resident photo (the current one or a recent one, of kind photo) whose
// object lives at `address`, when it holds width × height RGB floats: the pyramid filters read
// the photo there instead of uploading it again.
std::optional<Buffer> resident_photo_buffer(const GpuContext& context, const void* address,
                                            std::uint32_t width, std::uint32_t height);

// A buffer of the photo's pixels for a filter to work on in place: a device copy of the photo
// resident under `resident` (see resident_photo_buffer), else the pixels uploaded. `usage`
// must hold kCopyDst.
base::Result<Buffer> device_photo_copy(GpuContext& context, std::string_view label,
                                       const decode::PixelStore& pixels, const void* resident,
                                       std::uint32_t usage, const base::CancelFlag* cancel);

// Drops what the pyramid filters cache in the context (the pyramid and local Laplacian
// pipelines with their buffers): the filters' part of clearing the GPU caches after a device
// error.
void clear_pyramid_caches(GpuContext& context);

inline constexpr std::string_view kPyramidOutOfMemory = "Out of Memory";
bool is_pyramid_out_of_memory(const base::Error& error);

// Pushes the validation, internal and out-of-memory scopes; pop() pops them in reverse and
// gives the first error caught in that order (out of memory as kPyramidOutOfMemory), having
// cleared the context's GPU caches and the pyramid pipelines when there was one.
class PyramidErrorScopes {
 public:
  explicit PyramidErrorScopes(GpuContext& context);
  std::optional<base::Error> pop();
  ~PyramidErrorScopes();
  PyramidErrorScopes(const PyramidErrorScopes&) = delete;
  PyramidErrorScopes& operator=(const PyramidErrorScopes&) = delete;

 private:
  GpuContext& context_;
  bool popped_ = false;
};

}  // namespace trevanoke::engine::gpu
