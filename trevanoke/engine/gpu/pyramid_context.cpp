#include "trevanoke/engine/gpu/pyramid_context.h"

#include "trevanoke/engine/gpu/local_laplacian.h"

namespace trevanoke::engine::gpu {

const DenoisedRecord* denoised_record(const GpuContext& context) {
  if (context.denoised == nullptr || context.denoised->entry == nullptr) return nullptr;
  return static_cast<const DenoisedRecord*>(context.denoised->entry.get());
}

void keep_denoised_record(GpuContext& context, DenoisedRecord record,
                          const std::shared_ptr<const void>& source) {
  auto cache = std::make_shared<DenoisedPhotoCache>();
  cache->photo = source;
  cache->entry = std::make_shared<DenoisedRecord>(std::move(record));
  context.denoised = std::move(cache);
}

base::Result<std::shared_ptr<const PyramidPipelines>> pyramid_pipelines(GpuContext& context) {
  if (context.pyramids == nullptr) {
    TREVANOKE_ASSIGN_OR_RETURN(std::shared_ptr<const PyramidPipelines> built,
                               build_pyramid_pipelines(context.device()));
    context.pyramids = std::const_pointer_cast<PyramidPipelines>(std::move(built));
  }
  return std::shared_ptr<const PyramidPipelines>(context.pyramids);
}

void clear_pyramid_caches(GpuContext& context) {
  context.pyramids.reset();
  context.local_laplacian.reset();
}

bool is_pyramid_out_of_memory(const base::Error& error) {
  return error.kind == base::ErrorKind::kTooLarge && error.message == kPyramidOutOfMemory;
}

PyramidErrorScopes::PyramidErrorScopes(GpuContext& context) : context_(context) {
  push_error_scopes(context_.device());
}

std::optional<base::Error> PyramidErrorScopes::pop() {
  if (popped_) return std::nullopt;
  popped_ = true;
  if (!context_.device()) return std::nullopt;
  std::optional<base::Error> first = pop_error_scopes(context_.device());
  if (!first) return std::nullopt;
  if (is_out_of_memory(*first)) {
    first = base::Error(base::ErrorKind::kTooLarge, std::string(kPyramidOutOfMemory));
  }
  context_.clear_gpu_caches();
  clear_pyramid_caches(context_);
  return first;
}

PyramidErrorScopes::~PyramidErrorScopes() {
  (void)pop();
}

}  // namespace trevanoke::engine::gpu
