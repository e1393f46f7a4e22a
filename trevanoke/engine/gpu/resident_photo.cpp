/*
 * Keeps photo pixels on the device between samplings and runs the region-sampling compute pass
 * over them. The shared state is the context's ResidentSlot: one current photo with its sampled
 * regions, a short list of retired photos that carry their own regions, one cached mask and the
 * pipeline. A sampling enters at sample_resident_region, which wraps sample_in_scopes in error
 * scopes; that makes the photo current, looks for a region with an equal key and otherwise
 * prepares mask, pipeline and parameters and dispatches. Sampled regions belong to the photo they
 * were taken from, so they move or are cleared whenever the current photo changes.
 */
#include "trevanoke/engine/gpu/resident_photo.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>

#include "trevanoke/engine/gpu/export_photo.h"
#include "trevanoke/engine/gpu/shader_compiler.h"

namespace trevanoke::engine {

// The stored text of the sampling shader (sample_region_shader.cpp).
extern const std::string_view kSampleRegionShader;
// The constants that precede it: one per entry of the sampling header, and the search rounds.
std::string sample_region_constants();

namespace {

// Counted in 32-bit words, not bytes: 3,145,728 words are 12,582,912 bytes. A packed mask of
// exactly this size still goes up in one write; one word more and it is written in pieces that can
// be cancelled between them.
constexpr std::uint64_t kMaskSingleWriteWords = 3'145'728;

base::Error superseded() {
  return base::make_error(base::ErrorKind::kCancelled, std::string(gpu::kRenderSuperseded));
}

// A null flag means the work cannot be cancelled, so callers pass their pointer on without testing
// it.
bool cancelled(const base::CancelFlag* cancel) {
  return cancel != nullptr && cancel->is_cancelled();
}

// Makes the slot on first use. The functions that look up, relabel or release entries test
// context.resident themselves, so that asking about an empty context does not create a slot.
ResidentSlot& slot_of(GpuContext& context) {
  if (!context.resident) context.resident = std::make_shared<ResidentSlot>();
  return *context.resident;
}

// After entries were dropped: the device settled so that it frees them before the next large
// allocation. (The develop stage's unused buffers are trimmed by its own cache.)
void trim_and_settle(GpuContext& context) {
  context.settle_device();
}

// Looks at the retired photos only; a dead current photo stays until it is retired or
// drop_dead_resident_photos runs. The size comparison tells the caller whether buffers were let go
// and the device needs settling.
bool prune_dead(ResidentSlot& slot) {
  const std::size_t before = slot.recent.size();
  std::erase_if(slot.recent, [](const ResidentEntry& e) { return e.identity.dead(); });
  return slot.recent.size() != before;
}

}  // namespace

PhotoSource shared_photo_source(std::shared_ptr<const void> owner,
                                base::ImageView3<const float> pixels,
                                std::shared_ptr<const CoverageMask> mask) {
  PhotoSource source;
  // The identity refers to the owner weakly, so neither it nor a slot entry copied from it keeps
  // the photo alive. on_device is left empty, which makes ensure_photo_resident upload the samples
  // when the photo is not resident.
  source.identity = {PhotoKind::kPhoto, owner};
  source.width = static_cast<std::uint32_t>(pixels.width());
  source.height = static_cast<std::uint32_t>(pixels.height());
  source.mask = std::move(mask);
  source.samples = planar_rgb_samples(pixels);
  return source;
}

bool photo_fits_device(const GpuLimits& limits, std::uint64_t pixels, std::uint64_t mask_bytes) {
  // The test asks for 16 bytes a pixel, more than the three floats (12 bytes) the shader reads.
  // With a binding limit of 134,217,728 bytes, a photo of 8,388,608 pixels still passes and one
  // more pixel fails.
  const std::uint64_t bytes = 16 * pixels;
  return bytes <= limits.max_storage_binding_size && bytes <= limits.max_buffer_size &&
         mask_bytes <= limits.max_storage_binding_size;
}

// Callers first check that the identity is not already current, since a current photo is not
// searched for here and would be retired. After kSwapped the slot holds the wanted photo with its
// regions; after either other result `current` is empty and the caller has to fill it.
SwapResult swap_resident_photo(GpuContext& context, const gpu::PhotoIdentity& identity) {
  ResidentSlot& slot = slot_of(context);
  const auto found = std::find_if(slot.recent.begin(), slot.recent.end(),
                                  [&](const ResidentEntry& e) { return e.identity == identity; });
  if (found != slot.recent.end()) {
    // The entry is moved out before the erase, because both the erase and the insert below
    // invalidate `found`. One entry leaves the list and at most one enters, so this path needs no
    // trimming.
    ResidentEntry entry = std::move(*found);
    slot.recent.erase(found);
    if (slot.current) {
      slot.recent.insert(slot.recent.begin(), ResidentEntry{std::move(slot.current->first),
                                                            std::move(slot.current->second),
                                                            std::move(slot.current_sampled)});
    }
    slot.current.emplace(std::move(entry.identity), std::move(entry.photo_buffer));
    slot.current_sampled = std::move(entry.sampled);
    return SwapResult::kSwapped;
  }
  // With nothing current there is nothing to retire, and the list is left unpruned; this is why
  // callers run prune_dead themselves as well.
  if (!slot.current) return SwapResult::kRetired;
  slot.recent.insert(slot.recent.begin(),
                     ResidentEntry{std::move(slot.current->first), std::move(slot.current->second),
                                   std::move(slot.current_sampled)});
  // Moving out of the pair leaves the optional engaged with an emptied value, so it has to be
  // reset for `slot.current` to test as empty.
  slot.current.reset();
  slot.current_sampled.clear();
  // Dead entries go before the limit is applied, so that they do not push out living ones.
  // Retiring C onto [A, B] gives [C, A, B]: if A is dead, [C, B] remains and B is kept; if all
  // three live, the oldest, B, is cut.
  bool dropped = prune_dead(slot);
  if (slot.recent.size() > ResidentSlot::kRecent) {
    slot.recent.resize(ResidentSlot::kRecent);
    dropped = true;
  }
  return dropped ? SwapResult::kRetiredDropping : SwapResult::kRetired;
}

base::Result<gpu::Buffer> ensure_photo_resident(GpuContext& context, const PhotoSource& source,
                                                const base::CancelFlag* cancel) {
  ResidentSlot& slot = slot_of(context);
  // The returned buffer is a copy of the handle in the slot, and the regions already sampled from
  // this photo stay valid.
  if (slot.current && slot.current->first == source.identity) return slot.current->second;
  const SwapResult swap = swap_resident_photo(context, source.identity);
  if (swap == SwapResult::kSwapped) return slot.current->second;
  const bool pruned = prune_dead(slot);
  // Settling comes before the upload, so that the memory of dropped photos can be freed before the
  // new buffer is allocated.
  if (swap == SwapResult::kRetiredDropping || pruned) trim_and_settle(context);
  // Pixels already on the device are taken over as they are. Otherwise they are uploaded, and if
  // that fails or is cancelled `current` stays empty, while the previous photo waits in the recent
  // list and can be swapped back.
  gpu::Buffer buffer = source.on_device;
  if (!buffer) {
    TREVANOKE_ASSIGN_OR_RETURN(
        buffer, upload_rgb_samples(context, "Photo", source.samples, gpu::kStorage, cancel));
  }
  slot.current.emplace(source.identity, buffer);
  slot.current_sampled.clear();
  return buffer;
}

// `mask` supplies the cells and `owner` decides whether the cached buffer still applies. A mask
// passed without an owner is uploaded on each call.
base::Result<gpu::Buffer> ensure_transparency_mask(GpuContext& context, const CoverageMask* mask,
                                                   const std::shared_ptr<const CoverageMask>& owner,
                                                   const base::CancelFlag* cancel) {
  ResidentSlot& slot = slot_of(context);
  gpu::Device& device = context.device();
  // Settles only if a mask was cached, so repeated calls for photos without a mask do not settle
  // the device each time.
  auto drop_cached = [&] {
    const bool had = slot.mask_owner.has_value();
    slot.mask_owner.reset();
    slot.mask_buffer = gpu::Buffer();
    if (had) context.settle_device();
  };
  if (mask == nullptr) {
    drop_cached();
    // The pipeline's coverage binding needs a buffer even when there is no mask. This one is not
    // cached.
    return device.create_buffer("No transparency mask", 16, gpu::kStorage);
  }
  // Neither reference ordering before the other means that both share one control block. The weak
  // reference keeps that block allocated, so a new mask cannot be mistaken for an old one at a
  // reused address. Two references without a control block also compare equal; the expired test
  // rejects that case.
  if (slot.mask_owner && owner != nullptr && !slot.mask_owner->owner_before(owner) &&
      !owner.owner_before(*slot.mask_owner) && !slot.mask_owner->expired()) {
    return slot.mask_buffer;
  }
  // The old mask goes before the new one is made, so the two need not occupy device memory
  // together. If a later step fails, the cache is simply empty.
  drop_cached();
  const std::vector<std::uint32_t> packed = gpu::pack_coverage(mask->cells);
  const std::uint64_t words = packed.size();
  if (cancelled(cancel)) return std::unexpected(superseded());
  // At least 16 bytes are allocated, so an empty mask still yields a buffer that can be bound: 3
  // words would take 12 bytes and get 16.
  TREVANOKE_ASSIGN_OR_RETURN(
      gpu::Buffer buffer,
      device.create_buffer("Transparency mask", std::max<std::uint64_t>(4 * words, 16),
                           gpu::kStorage | gpu::kCopyDst));
  const auto bytes = std::as_bytes(std::span<const std::uint32_t>(packed));
  if (words > 0 && words <= kMaskSingleWriteWords) {
    TREVANOKE_TRY(device.write_buffer(buffer, 0, bytes));
  } else if (words > 0) {
    auto written = write_in_pieces(
        context, bytes.size(),
        [&](std::uint64_t offset, std::uint64_t size) {
          return device.write_buffer(buffer, offset, bytes.subspan(offset, size));
        },
        cancel);
    if (!written) return std::unexpected(written.error());
  }
  // The owner is recorded only after all writes succeeded, so a partly written buffer is not found
  // by a later call.
  slot.mask_owner = owner;
  slot.mask_buffer = buffer;
  return buffer;
}

// If the photo is already current or among the recent ones, its resident buffer and regions are
// kept and the buffer passed in is not used.
bool resident_slot_for_photo(GpuContext& context, std::weak_ptr<const void> photo,
                             gpu::Buffer buffer) {
  ResidentSlot& slot = slot_of(context);
  const gpu::PhotoIdentity identity{PhotoKind::kPhoto, std::move(photo)};
  if (slot.current && slot.current->first == identity) return false;
  const SwapResult swap = swap_resident_photo(context, identity);
  if (swap == SwapResult::kSwapped) return false;
  const bool pruned = prune_dead(slot);
  // The new buffer already exists, so unlike in ensure_photo_resident the settling can follow the
  // installation.
  slot.current.emplace(identity, std::move(buffer));
  slot.current_sampled.clear();
  if (swap == SwapResult::kRetiredDropping || pruned) {
    trim_and_settle(context);
    return true;
  }
  return false;
}

// Finds the denoised copy's entry, current or recent, and relabels it in place, so a recent entry
// keeps its position. Regions sampled from the denoised pixels no longer match the new buffer and
// are cleared. The result reports whether there were such regions; exchanging the photo buffer
// alone gives false.
bool keep_photo_resident(GpuContext& context, std::weak_ptr<const void> denoised,
                         std::weak_ptr<const void> photo, gpu::Buffer buffer) {
  const gpu::PhotoIdentity copy{PhotoKind::kDenoised, std::move(denoised)};
  if (context.resident) {
    ResidentSlot& slot = *context.resident;
    if (slot.current && slot.current->first == copy) {
      slot.current.emplace(gpu::PhotoIdentity{PhotoKind::kPhoto, std::move(photo)},
                           std::move(buffer));
      const bool had = !slot.current_sampled.empty();
      slot.current_sampled.clear();
      if (had) trim_and_settle(context);
      return had;
    }
    for (ResidentEntry& entry : slot.recent) {
      if (!(entry.identity == copy)) continue;
      entry.identity = {PhotoKind::kPhoto, std::move(photo)};
      entry.photo_buffer = std::move(buffer);
      const bool had = !entry.sampled.empty();
      entry.sampled.clear();
      if (had) trim_and_settle(context);
      return had;
    }
  }
  // Reached when no entry holds the denoised copy. `photo` and `buffer` are moved from only in
  // branches that return, so both are still intact here.
  return resident_slot_for_photo(context, std::move(photo), std::move(buffer));
}

bool release_resident_photo(GpuContext& context, const gpu::PhotoIdentity& identity) {
  if (!context.resident) return false;
  ResidentSlot& slot = *context.resident;
  const auto match = [&](const ResidentEntry& e) { return e.identity == identity; };
  if (slot.current && slot.current->first == identity) {
    slot.current.reset();
    slot.current_sampled.clear();
    // The recent list is searched as well, because keep_photo_resident relabels an entry without
    // looking for another one under the photo's identity.
    std::erase_if(slot.recent, match);
    trim_and_settle(context);
    return true;
  }
  if (std::erase_if(slot.recent, match) == 0) return false;
  trim_and_settle(context);
  return true;
}

std::optional<gpu::PhotoIdentity> resident_identity_at(const GpuContext& context, PhotoKind kind,
                                                       const void* address) {
  // An expired reference locks to null, so a null address would match dead entries; it is refused
  // first. For the same reason a dead photo does not match a new object that was given its old
  // address.
  if (!context.resident || address == nullptr) return std::nullopt;
  const ResidentSlot& slot = *context.resident;
  auto at = [&](const gpu::PhotoIdentity& id) {
    return id.kind == kind && id.target.lock().get() == address;
  };
  if (slot.current && at(slot.current->first)) return slot.current->first;
  for (const ResidentEntry& e : slot.recent) {
    if (at(e.identity)) return e.identity;
  }
  return std::nullopt;
}

bool drop_dead_resident_photos(GpuContext& context) {
  if (!context.resident) return false;
  ResidentSlot& slot = *context.resident;
  bool dropped = prune_dead(slot);
  // prune_dead covers the recent list only, so the current photo and the mask are tested here. The
  // device is settled once, after everything that goes has gone.
  if (slot.current && slot.current->first.dead()) {
    slot.current.reset();
    slot.current_sampled.clear();
    dropped = true;
  }
  if (slot.mask_owner && slot.mask_owner->expired()) {
    slot.mask_owner.reset();
    slot.mask_buffer = gpu::Buffer();
    dropped = true;
  }
  if (dropped) trim_and_settle(context);
  return dropped;
}

// The slot object itself stays. Unlike the release functions above, this does not settle the
// device.
void clear_resident_photo(GpuContext& context) {
  if (!context.resident) return;
  ResidentSlot& slot = *context.resident;
  slot.current.reset();
  slot.current_sampled.clear();
  slot.recent.clear();
  slot.mask_owner.reset();
  slot.mask_buffer = gpu::Buffer();
}

// The kind is part of the identity, so an entry holding the photo itself under the same reference
// is left alone.
bool GpuContext::release_resident_denoised(const std::weak_ptr<const void>& photo) {
  return release_resident_photo(*this, gpu::PhotoIdentity{PhotoKind::kDenoised, photo});
}

// ---- region sampling

base::Result<gpu::Pipeline> build_sample_region_pipeline(gpu::Device& device) {
  static std::once_flag once;
  static base::Result<std::vector<std::uint32_t>> words =
      base::fail(base::ErrorKind::kOther, "The sampling shader was not compiled");
  // The compiled words are shared by all devices in the process, while the pipeline is made for
  // each call. A compile failure is kept too: later calls return the same error without compiling
  // again.
  std::call_once(once, [] {
    // The order matters: GLSL wants the version directive first, and the constants must be
    // declared before the shader text that uses them.
    std::string source = "#version 450\n" + sample_region_constants();
    source.append(kSampleRegionShader);
    words = gpu::compile_compute_shader(source, "sample_region");
  });
  if (!words) return std::unexpected(words.error());
  // The slot numbers and access kinds must agree with the buffer declarations in the shader text
  // and with the dispatch in sample_in_scopes; 13 is not used.
  constexpr gpu::BindingSlot kBindings[] = {{10, gpu::BindingKind::kStorageRead},
                                            {11, gpu::BindingKind::kStorageRead},
                                            {12, gpu::BindingKind::kStorageRead},
                                            {14, gpu::BindingKind::kStorageReadWrite},
                                            {15, gpu::BindingKind::kStorageReadWrite}};
  return device.create_pipeline("sample_region", *words, kBindings);
}

// Rounds up twice, so the grid may hold more groups than needed, and the shader skips indices past
// the region. For n = 1,000,000 there are 3907 groups; with a limit of 1000 the grid is 1000 x 4,
// which is 93 groups too many. n = 0 gives (0, 0), and the test on gx avoids dividing by zero.
std::pair<std::uint32_t, std::uint32_t> sampling_grid(std::uint64_t n, std::uint32_t max_groups) {
  const std::uint64_t groups = (n + 255) / 256;
  const std::uint64_t gx = std::min<std::uint64_t>(groups, std::max<std::uint32_t>(max_groups, 1));
  const std::uint64_t gy = gx == 0 ? 0 : (groups + gx - 1) / gx;
  return {static_cast<std::uint32_t>(gx), static_cast<std::uint32_t>(gy)};
}

namespace {

// Returns early from many places, which is why the error scopes are opened and closed by the
// caller and not here.
base::Result<std::shared_ptr<const SampledRegion>> sample_in_scopes(GpuContext& context,
                                                                    const base::CancelFlag* cancel,
                                                                    RegionSampleRequest& request) {
  gpu::Device& device = context.device();
  const GpuLimits& limits = device.limits();
  const PhotoSource& photo = request.photo;
  const std::uint64_t mask_bytes = photo.mask ? photo.mask->cells.size() : 0;
  if (!photo_fits_device(limits, std::uint64_t{photo.width} * photo.height, mask_bytes)) {
    return base::fail(base::ErrorKind::kTooLarge, std::string(kPhotoExceedsBuffers));
  }
  const std::uint64_t n = std::uint64_t{request.width} * request.height;
  // Samples and output take 12 bytes a pixel and positions 8, so the test for 12 covers all three
  // buffers. A 4000 x 3000 region needs 144,000,000 bytes for its samples. An empty region is
  // refused with the same error.
  if (n == 0 || 12 * n > limits.max_storage_binding_size) {
    return base::fail(base::ErrorKind::kTooLarge, std::string(kRegionExceedsBuffers));
  }
  // Has to precede the lookup below: making the photo current also brings back its own list of
  // sampled regions, and before that the list may belong to another photo.
  TREVANOKE_ASSIGN_OR_RETURN(const gpu::Buffer photo_buffer,
                             ensure_photo_resident(context, photo, cancel));
  ResidentSlot& slot = slot_of(context);
  const auto found = std::find_if(slot.current_sampled.begin(), slot.current_sampled.end(),
                                  [&](const SampledEntry& e) { return e.key == request.key; });
  if (found != slot.current_sampled.end()) {
    // Moves the hit to the front and keeps the order of the rest: finding c in [a, b, c, d] gives
    // [c, a, b, d]. The list is cut at its end, so the region unused for longest goes first.
    std::rotate(slot.current_sampled.begin(), found, found + 1);
    return slot.current_sampled.front().region;
  }
  TREVANOKE_ASSIGN_OR_RETURN(
      const gpu::Buffer mask_buffer,
      ensure_transparency_mask(context, photo.mask.get(), photo.mask, cancel));
  if (!slot.sample_pipeline) {
    TREVANOKE_ASSIGN_OR_RETURN(slot.sample_pipeline, build_sample_region_pipeline(device));
  }
  std::vector<float>& params = request.params;
  // Guarantees that the fixed indices written below exist. Longer vectors carry tables behind the
  // header and keep them.
  if (params.size() < 59) params.resize(59, 0.0f);
  params[0] = static_cast<float>(photo.width);
  params[1] = static_cast<float>(photo.height);
  if (photo.mask) {
    params[56] = static_cast<float>(photo.mask->width);
    params[57] = static_cast<float>(photo.mask->height);
  }
  const auto [gx, gy] = sampling_grid(n, limits.max_workgroups_per_dimension);
  // The shader needs the row length of the grid to turn a two-dimensional group number into one
  // pixel index, so this must be the same gx as in the dispatch.
  params[51] = static_cast<float>(gx);
  TREVANOKE_ASSIGN_OR_RETURN(
      const gpu::Buffer parameters,
      device.create_buffer_with_data("Sampling parameters", gpu::kStorage,
                                     std::as_bytes(std::span<const float>(params))));
  constexpr std::uint32_t kUsage = gpu::kStorage | gpu::kCopySrc | gpu::kCopyDst;
  auto region = std::make_shared<SampledRegion>();
  region->width = request.width;
  region->height = request.height;
  // The 16-byte minimum matters for a region of one pixel, whose samples take 12 bytes and
  // positions 8. The output buffer is only allocated here; this dispatch does not bind it.
  TREVANOKE_ASSIGN_OR_RETURN(
      region->samples,
      device.create_buffer("Device samples", std::max<std::uint64_t>(12 * n, 16), kUsage));
  TREVANOKE_ASSIGN_OR_RETURN(
      region->positions,
      device.create_buffer("Device positions", std::max<std::uint64_t>(8 * n, 16), kUsage));
  TREVANOKE_ASSIGN_OR_RETURN(
      region->output,
      device.create_buffer("Developed pixels", std::max<std::uint64_t>(12 * n, 16), kUsage));
  gpu::Commands commands("");
  commands.dispatch(slot.sample_pipeline,
                    {{10, photo_buffer},
                     {11, mask_buffer},
                     {12, parameters},
                     {14, region->samples},
                     {15, region->positions}},
                    gx, gy);
  // The last point at which cancelling has an effect; once submitted, the region is cached and
  // returned.
  if (cancelled(cancel)) return std::unexpected(superseded());
  TREVANOKE_TRY(device.submit(std::move(commands), context.serialized()));
  std::shared_ptr<const SampledRegion> shared = region;
  // Cached only after the submission succeeded, under the photo made current above.
  slot.current_sampled.insert(slot.current_sampled.begin(), SampledEntry{request.key, shared});
  if (slot.current_sampled.size() > ResidentSlot::kSampled) {
    slot.current_sampled.resize(ResidentSlot::kSampled);
  }
  return shared;
}

}  // namespace

std::shared_ptr<const SampledRegion> sample_resident_region(GpuContext& context,
                                                            const base::CancelFlag* cancel,
                                                            RegionSampleRequest request) {
  if (!context.on() || context.resident_error) return nullptr;
  gpu::Device& device = context.device();
  // Every return path of sample_in_scopes leads back here, so each push is matched by the pop
  // below.
  push_error_scopes(device);
  base::Result<std::shared_ptr<const SampledRegion>> result =
      sample_in_scopes(context, cancel, request);
  if (std::optional<base::Error> caught = pop_error_scopes(device)) {
    // A device error overrides even a successful result. By then the new region may already be in
    // the slot, so the caches are emptied to keep a later call from finding it.
    context.clear_gpu_caches();
    result = std::unexpected(std::move(*caught));
  }
  if (result) return *result;
  // Tests the flag and not the kind of error: once cancelled, no failure is kept. Otherwise the
  // message stays in the context, and while it is set further calls return nothing without
  // touching the device.
  if (!cancelled(cancel)) context.resident_error = result.error().message;
  return nullptr;
}

}  // namespace trevanoke::engine
