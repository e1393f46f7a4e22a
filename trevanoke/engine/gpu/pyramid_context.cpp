/*
 * Manages what a render context holds for the pyramid filters and what becomes of it after a
 * device error. Pipelines are built on first request and then shared, and photo pixels come from a
 * matching resident buffer or else from an upload. PyramidErrorScopes brackets a filter's device
 * work; an error it catches empties the caches, so the next request builds the pipelines again.
 */
#include "trevanoke/engine/gpu/pyramid_context.h"

#include <algorithm>

#include "trevanoke/engine/gpu/local_laplacian.h"
#include "trevanoke/engine/gpu/resident_photo.h"

namespace trevanoke::engine::gpu {

// The pointer is borrowed from the cache and must not be kept across a replacement of it. The cast
// is unchecked and relies on the entry being a DenoisedRecord, as keep_denoised_record stores it.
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
    // Reached only on success, so a failed build leaves the slot empty and the next call tries
    // again.
    context.pyramids = std::const_pointer_cast<PyramidPipelines>(std::move(built));
  }
  return std::shared_ptr<const PyramidPipelines>(context.pyramids);
}

std::optional<Buffer> resident_photo_buffer(const GpuContext& context, const void* address,
                                            std::uint32_t width, std::uint32_t height) {
  if (context.resident == nullptr || address == nullptr) return std::nullopt;
  // An expired target locks to null and can't equal the non-null address, so a new object at a
  // reused address doesn't match an old entry. The size must match exactly, including the 16-byte
  // floor: 1 x 1 means 16 bytes, not 12.
  const auto holds = [&](const PhotoIdentity& id, const Buffer& buffer) {
    return id.kind == PhotoKind::kPhoto && id.target.lock().get() == address && buffer &&
           buffer.size() == std::max<std::uint64_t>(12ull * width * height, 16);
  };
  const ResidentSlot& slot = *context.resident;
  if (slot.current && holds(slot.current->first, slot.current->second)) {
    return slot.current->second;
  }
  for (const ResidentEntry& e : slot.recent) {
    if (holds(e.identity, e.photo_buffer)) return e.photo_buffer;
  }
  return std::nullopt;
}

base::Result<Buffer> device_photo_copy(GpuContext& context, std::string_view label,
                                       const decode::PixelStore& pixels, const void* resident,
                                       std::uint32_t usage, const base::CancelFlag* cancel) {
  const auto w = static_cast<std::uint32_t>(pixels.width());
  const auto h = static_cast<std::uint32_t>(pixels.height());
  Device& device = context.device();
  const std::optional<Buffer> held = resident_photo_buffer(context, resident, w, h);
  if (!held) return upload_photo(device, label, pixels, usage);
  // The filter writes into its buffer, so it gets a copy and the resident photo keeps its pixels.
  TREVANOKE_ASSIGN_OR_RETURN(Buffer copy, device.create_buffer(label, held->size(), usage));
  Commands commands("Resident photo copy");
  commands.copy(*held, 0, copy, 0, held->size());
  TREVANOKE_ASSIGN_OR_RETURN(const std::uint64_t index,
                             device.submit(std::move(commands), context.serialized()));
  TREVANOKE_TRY(device.wait_for_submission(index, cancel, context.serialized()));
  return copy;
}

void clear_pyramid_caches(GpuContext& context) {
  context.pyramids.reset();
  context.local_laplacian.reset();
}

// check_pyramid_limits also fails with kTooLarge, so the message is needed to tell the two apart.
bool is_pyramid_out_of_memory(const base::Error& error) {
  return error.kind == base::ErrorKind::kTooLarge && error.message == kPyramidOutOfMemory;
}

PyramidErrorScopes::PyramidErrorScopes(GpuContext& context) : context_(context) {
  push_error_scopes(context_.device());
}

// An error is reported once: later calls return nothing, which lets the destructor call this again
// after an explicit pop().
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

// Balances the constructor's push on early returns. An error caught here is dropped, but the
// caches are still cleared.
PyramidErrorScopes::~PyramidErrorScopes() {
  (void)pop();
}

}  // namespace trevanoke::engine::gpu
