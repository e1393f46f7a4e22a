#include "trevanoke/engine/gpu/pyramid_context.h"

#include "trevanoke/engine/gpu/local_laplacian.h"

namespace trevanoke::engine::gpu {

void GpuPyramidContext::clear_gpu_caches() {
  pyramid.reset();
  local_laplacian.reset();
}

void GpuPyramidContext::turn_gpu_off(std::string text) {
  gpu_error = std::move(text);
  off = true;
  clear_gpu_caches();
  evict_denoised_photo();
}

base::Result<std::shared_ptr<const PyramidPipelines>> GpuPyramidContext::pyramid_pipelines() {
  if (pyramid == nullptr) {
    TREVANOKE_ASSIGN_OR_RETURN(pyramid, build_pyramid_pipelines(device));
  }
  return pyramid;
}

bool is_pyramid_out_of_memory(const base::Error& error) {
  return error.kind == base::ErrorKind::kTooLarge && error.message == kPyramidOutOfMemory;
}

PyramidErrorScopes::PyramidErrorScopes(GpuPyramidContext& context) : context_(context) {
  context_.device.push_error_scope(GpuErrorFilter::kValidation);
  context_.device.push_error_scope(GpuErrorFilter::kInternal);
  context_.device.push_error_scope(GpuErrorFilter::kOutOfMemory);
}

std::optional<base::Error> PyramidErrorScopes::pop() {
  if (popped_) return std::nullopt;
  popped_ = true;
  std::optional<base::Error> first;
  std::optional<base::Error> out_of_memory = context_.device.pop_error_scope();
  std::optional<base::Error> internal = context_.device.pop_error_scope();
  std::optional<base::Error> validation = context_.device.pop_error_scope();
  if (out_of_memory) {
    first = base::Error(base::ErrorKind::kTooLarge, std::string(kPyramidOutOfMemory));
  } else if (internal) {
    first = std::move(internal);
  } else if (validation) {
    first = std::move(validation);
  }
  if (first) context_.clear_gpu_caches();
  return first;
}

PyramidErrorScopes::~PyramidErrorScopes() {
  (void)pop();
}

}  // namespace trevanoke::engine::gpu
