/*
 * Turns the build-time SPIR-V kernels into one table of compute pipelines, records passes that run
 * them, and moves packed pixels between host and device. A caller checks its sizes against the
 * device limits, records passes into a Commands object and submits them together, so several
 * passes can share one submission and one wait. The enum value, kernel name, module and pipeline
 * of an entry are tied together only by position, so their orders have to agree. A cancelled or
 * failed step returns an error instead of partial data.
 */
#include "trevanoke/engine/gpu/pyramid.h"

#include <algorithm>
#include <cstring>
#include <span>

#include "trevanoke/base/pool.h"
#include "trevanoke/engine/pixel/render_cancel.h"

// The kernels, compiled at build time, one module per entry.
#include "trevanoke/engine/gpu/shaders/pyramid_0.spv.h"
#include "trevanoke/engine/gpu/shaders/pyramid_1.spv.h"
#include "trevanoke/engine/gpu/shaders/pyramid_10.spv.h"
#include "trevanoke/engine/gpu/shaders/pyramid_11.spv.h"
#include "trevanoke/engine/gpu/shaders/pyramid_12.spv.h"
#include "trevanoke/engine/gpu/shaders/pyramid_13.spv.h"
#include "trevanoke/engine/gpu/shaders/pyramid_14.spv.h"
#include "trevanoke/engine/gpu/shaders/pyramid_15.spv.h"
#include "trevanoke/engine/gpu/shaders/pyramid_16.spv.h"
#include "trevanoke/engine/gpu/shaders/pyramid_17.spv.h"
#include "trevanoke/engine/gpu/shaders/pyramid_18.spv.h"
#include "trevanoke/engine/gpu/shaders/pyramid_19.spv.h"
#include "trevanoke/engine/gpu/shaders/pyramid_2.spv.h"
#include "trevanoke/engine/gpu/shaders/pyramid_20.spv.h"
#include "trevanoke/engine/gpu/shaders/pyramid_21.spv.h"
#include "trevanoke/engine/gpu/shaders/pyramid_22.spv.h"
#include "trevanoke/engine/gpu/shaders/pyramid_23.spv.h"
#include "trevanoke/engine/gpu/shaders/pyramid_24.spv.h"
#include "trevanoke/engine/gpu/shaders/pyramid_25.spv.h"
#include "trevanoke/engine/gpu/shaders/pyramid_26.spv.h"
#include "trevanoke/engine/gpu/shaders/pyramid_27.spv.h"
#include "trevanoke/engine/gpu/shaders/pyramid_28.spv.h"
#include "trevanoke/engine/gpu/shaders/pyramid_29.spv.h"
#include "trevanoke/engine/gpu/shaders/pyramid_3.spv.h"
#include "trevanoke/engine/gpu/shaders/pyramid_4.spv.h"
#include "trevanoke/engine/gpu/shaders/pyramid_5.spv.h"
#include "trevanoke/engine/gpu/shaders/pyramid_6.spv.h"
#include "trevanoke/engine/gpu/shaders/pyramid_7.spv.h"
#include "trevanoke/engine/gpu/shaders/pyramid_8.spv.h"
#include "trevanoke/engine/gpu/shaders/pyramid_9.spv.h"

namespace trevanoke::engine::gpu {
namespace {

// Indexed by the numeric value of PyramidEntry, so a name has to sit at its enumerator's position:
// kHalveRgb is 24 and finds "halve_rgb". build_pyramid_pipelines pairs each name with the module
// at the same index, and a swapped pair would still compile.
constexpr std::array<std::string_view, kPyramidEntryCount> kNames = {
    "chroma_extract",
    "down_vec2_h",
    "down_vec2_v",
    "up_vec2_h",
    "up_vec2_v_sub",
    "chroma_block_stats_l0",
    "chroma_block_stats",
    "mask_down_l0",
    "mask_down",
    "up_vec2_v_reconstruct_chroma",
    "chroma_writeback",
    "luma_extract",
    "down_f32_h",
    "down_f32_v",
    "up_f32_h",
    "up_f32_v_sub",
    "luma_block_stats",
    "up_f32_v_reconstruct_luma",
    "luma_writeback",
    "texture_extract",
    "up_f32_v_compress_texture",
    "up_f32_v_add_inplace",
    "texture_apply_channel",
    "box_reduce",
    "halve_rgb",
    "chroma_extract_linear",
    "chroma_writeback_linear",
    "luma_guide_linear",
    "luma_extract_linear",
    "luma_writeback_linear",
};

// Deduces the word count from the array type, so kernels of different sizes fit one table without
// separate lengths. The span only borrows the array, which has to outlive it.
template <std::size_t N>
std::span<const std::uint32_t> words(const std::uint32_t (&w)[N]) {
  return {w, N};
}

// Listed in numeric order, unlike the includes, which sort pyramid_10 before pyramid_2. The
// function-local static is filled on the first call, and later calls return the same table.
const std::array<std::span<const std::uint32_t>, kPyramidEntryCount>& modules() {
  static const std::array<std::span<const std::uint32_t>, kPyramidEntryCount> table = {
      words(pyramid_0_spv),  words(pyramid_1_spv),  words(pyramid_2_spv),  words(pyramid_3_spv),
      words(pyramid_4_spv),  words(pyramid_5_spv),  words(pyramid_6_spv),  words(pyramid_7_spv),
      words(pyramid_8_spv),  words(pyramid_9_spv),  words(pyramid_10_spv), words(pyramid_11_spv),
      words(pyramid_12_spv), words(pyramid_13_spv), words(pyramid_14_spv), words(pyramid_15_spv),
      words(pyramid_16_spv), words(pyramid_17_spv), words(pyramid_18_spv), words(pyramid_19_spv),
      words(pyramid_20_spv), words(pyramid_21_spv), words(pyramid_22_spv), words(pyramid_23_spv),
      words(pyramid_24_spv), words(pyramid_25_spv), words(pyramid_26_spv), words(pyramid_27_spv),
      words(pyramid_28_spv), words(pyramid_29_spv),
  };
  return table;
}

// One layout serves every kernel, so a pass with a single input still has to fill slot 1;
// halve_rgb_levels binds the dummy buffer there. The slot numbers have to match the bindings made
// in encode_pyramid_pass.
constexpr std::array<BindingSlot, 4> kBindings = {{
    {0, BindingKind::kStorageRead},
    {1, BindingKind::kStorageRead},
    {2, BindingKind::kStorageReadWrite},
    {3, BindingKind::kUniform},
}};

// Rounds up so that a partly filled last group still covers the edge texels: 16 gives 1, 17 gives
// 2 and 0 gives 0.
std::uint32_t groups(std::uint32_t n) {
  return (n + 15) / 16;
}

// Keeps the cause's kind and only prefixes its message, so a caller that branches on the kind
// still sees the original one.
base::Error readback_error(std::string_view what, const base::Error& cause) {
  return base::Error{cause.kind, fmt::format("{}: {}", what, cause.message)};
}

// Submits `commands` (which end with a copy into `staging`), waits and reads `bytes` bytes.
base::Result<std::vector<std::byte>> submit_and_map(Device& device, Commands commands,
                                                    const Buffer& staging, std::uint64_t bytes,
                                                    const base::CancelFlag* cancel,
                                                    bool serialized) {
  TREVANOKE_ASSIGN_OR_RETURN(const std::uint64_t index,
                             device.submit(std::move(commands), serialized));
  TREVANOKE_TRY(device.wait_for_submission(index, cancel, serialized));
  // The flag can be set by the time the wait returns, so it is tested again before any mapping is
  // done for a superseded render.
  TREVANOKE_TRY(superseded_if(cancel));
  auto mapped = device.read_mapped(staging, 0, bytes);
  if (!mapped.has_value())
    return std::unexpected(readback_error("Pyramid readback map failed", mapped.error()));
  // Both read-backs memcpy from the result without looking at its size, so a shorter mapping has
  // to become an error here.
  if (mapped->size() < bytes) {
    return base::fail(base::ErrorKind::kOther, "Pyramid mapped range failed: short mapping");
  }
  return mapped;
}

}  // namespace

std::string_view pyramid_entry_name(PyramidEntry entry) {
  return kNames[static_cast<std::size_t>(entry)];
}

// The chain of calls fixes the layout the kernels read: eight integers in bytes 0 to 31, then four
// floats in bytes 32 to 47. The fields are all four bytes wide, so a changed order would keep the
// block's size and go unnoticed by the compiler.
ParamBlock PyramidParams::block() const {
  ParamBlock b;
  b.u32(src_w).u32(src_h).u32(dst_w).u32(dst_h).u32(aux0).u32(aux1).u32(aux2).u32(aux3);
  b.f32(f0).f32(f1).f32(f2).f32(f3);
  return b;
}

// Stops at the first pipeline or buffer that fails; the half-filled table is released with `out`
// and never reaches the caller.
base::Result<std::shared_ptr<const PyramidPipelines>> build_pyramid_pipelines(Device& device) {
  auto out = std::make_shared<PyramidPipelines>();
  for (std::size_t e = 0; e < kPyramidEntryCount; ++e) {
    TREVANOKE_ASSIGN_OR_RETURN(
        out->pipelines[e], device.create_pipeline(pyramid_entry_name(static_cast<PyramidEntry>(e)),
                                                  modules()[e], kBindings));
  }
  // Needs storage usage because slot 1 of kBindings, where it stands in for a missing input, is a
  // storage binding.
  TREVANOKE_ASSIGN_OR_RETURN(out->dummy, device.create_buffer("Pyramid dummy", 16, kStorage));
  return std::shared_ptr<const PyramidPipelines>(std::move(out));
}

// The destination size, not the source size, sets the dispatch: 100 x 40 destination texels take 7
// x 3 groups. Passes that depend on each other have to be recorded in that order.
base::Status encode_pyramid_pass(const PyramidPipelines& pipelines, Device& device,
                                 Commands& commands, PyramidEntry entry, const Buffer& src_a,
                                 const Buffer& src_b, const Buffer& dst,
                                 const PyramidParams& params) {
  // Returns success before the uniform buffer is made, so callers need no special case for an
  // empty level.
  if (params.dst_w == 0 || params.dst_h == 0) return {};
  TREVANOKE_ASSIGN_OR_RETURN(const Buffer uniform,
                             device.uniform_buffer("Pyramid uniform", params.block()));
  const std::array<BufferBinding, 4> bindings = {{
      {0, src_a, 0, 0},
      {1, src_b, 0, 0},
      {2, dst, 0, 0},
      {3, uniform, 0, 0},
  }};
  commands.dispatch(pipelines.pipelines[static_cast<std::size_t>(entry)], bindings,
                    groups(params.dst_w), groups(params.dst_h), 1);
  return {};
}

// A working buffer is both allocated and bound as storage, hence the smaller of the two byte
// limits. The group counts round up as groups() does, in 64 bits. With 65,535 groups allowed, a
// side of 1,048,560 texels passes and 1,048,561 fails.
bool pyramid_fits(const GpuLimits& limits, std::uint64_t bytes, std::uint64_t width,
                  std::uint64_t height) {
  const std::uint64_t room = std::min(limits.max_buffer_size, limits.max_storage_binding_size);
  const std::uint64_t most = limits.max_workgroups_per_dimension;
  return bytes <= room && (width + 15) / 16 <= most && (height + 15) / 16 <= most;
}

// Turns an empty photo away, while pyramid_fits alone accepts a zero side. A photo of 4000 x 3000
// needs 144,000,000 bytes and 250 x 188 groups.
bool photo_fits_pyramid(const GpuLimits& limits, std::uint64_t width, std::uint64_t height) {
  return width > 0 && height > 0 && pyramid_fits(limits, 12 * width * height, width, height);
}

base::Status check_pyramid_limits(const GpuLimits& limits, std::uint64_t bytes, std::uint64_t width,
                                  std::uint64_t height) {
  if (pyramid_fits(limits, bytes, width, height)) return {};
  return base::fail(base::ErrorKind::kTooLarge, std::string(kPyramidLimits));
}

// Works in chunks so that staging memory stays bounded however large the image is. For 1500 x
// 1000, n is 1,500,000: one chunk of 1,048,576 texels and a last one of 451,424.
base::Result<std::vector<float>> read_back_rgb_f32(Device& device, const Buffer& source,
                                                   std::uint32_t width, std::uint32_t height,
                                                   const base::CancelFlag* cancel,
                                                   bool serialized) {
  const std::uint64_t n = std::uint64_t{width} * height;
  if (n == 0) return std::vector<float>();
  TREVANOKE_TRY(superseded_if(cancel));
  const std::uint64_t chunk = std::min(n, kReadbackChunk);
  TREVANOKE_ASSIGN_OR_RETURN(
      const Buffer staging,
      device.create_buffer("Pyramid readback staging", chunk * 12, kMapRead | kCopyDst));
  std::vector<float> out(3 * n, 0.0f);
  // One staging buffer can serve all the chunks because submit_and_map waits and hands back the
  // bytes before the next copy is recorded.
  for (std::uint64_t g = 0; g < n; g += chunk) {
    TREVANOKE_TRY(superseded_if(cancel));
    const std::uint64_t l = std::min(chunk, n - g);
    Commands commands("Pyramid readback");
    commands.copy(source, 12 * g, staging, 0, 12 * l);
    TREVANOKE_ASSIGN_OR_RETURN(
        const std::vector<std::byte> bytes,
        submit_and_map(device, std::move(commands), staging, 12 * l, cancel, serialized));
    // 3 * g floats on the host and 12 * g bytes on the device are the same position, so the chunks
    // join without gaps.
    std::memcpy(out.data() + 3 * g, bytes.data(), 12 * l);
  }
  return out;
}

base::Result<std::vector<float>> read_back_f32(Device& device, Commands commands,
                                               const Buffer& source, std::uint64_t count,
                                               const base::CancelFlag* cancel, bool serialized) {
  TREVANOKE_TRY(superseded_if(cancel));
  // A count of 0 still gets a 4-byte staging buffer, so the buffer is never created empty and the
  // caller's recorded passes are still submitted. Both copies are skipped in that case.
  const std::uint64_t bytes = std::max<std::uint64_t>(4 * count, 4);
  TREVANOKE_ASSIGN_OR_RETURN(
      const Buffer staging,
      device.create_buffer("Pyramid readback staging", bytes, kMapRead | kCopyDst));
  // Recorded after everything the caller put into `commands`, so the copy picks up what those
  // passes wrote.
  if (count > 0) commands.copy(source, 0, staging, 0, 4 * count);
  TREVANOKE_ASSIGN_OR_RETURN(
      const std::vector<std::byte> mapped,
      submit_and_map(device, std::move(commands), staging, 4 * count, cancel, serialized));
  std::vector<float> out(count);
  if (count > 0) std::memcpy(out.data(), mapped.data(), 4 * count);
  return out;
}

base::Result<RgbLevel> halve_rgb_levels(const PyramidPipelines& pipelines, Device& device,
                                        const Buffer& photo, std::uint32_t width,
                                        std::uint32_t height, std::uint32_t levels,
                                        const base::CancelFlag* cancel, bool serialized) {
  RgbLevel level{photo, width, height};
  if (levels == 0) return level;
  TREVANOKE_TRY(superseded_if(cancel));
  Commands commands("Preview pyramid");
  // Two buffers of the first half's size take the levels in turn.
  const std::uint64_t first = std::uint64_t{pyramid_half(width)} * pyramid_half(height);
  // Each pass reads the previous level and writes the other buffer, so no pass has one buffer as
  // both input and output. The photo is read by the first pass and never written.
  std::array<Buffer, 2> turns;
  for (Buffer& b : turns) {
    // The first half is the largest level, so later ones fit the same size. A 5 x 3 photo gives 3
    // x 2, or 72 bytes, then 2 x 1, then 1 x 1.
    TREVANOKE_ASSIGN_OR_RETURN(
        b, device.create_buffer("Preview pyramid level", std::max<std::uint64_t>(12 * first, 16),
                                kStorage | kCopySrc));
    // A single level never reaches turns[1], so the second allocation is skipped.
    if (levels == 1) break;
  }
  for (std::uint32_t k = 0; k < levels; ++k) {
    const std::uint32_t hw = pyramid_half(level.width), hh = pyramid_half(level.height);
    const Buffer& target = turns[k % 2];
    TREVANOKE_TRY(encode_pyramid_pass(pipelines, device, commands, PyramidEntry::kHalveRgb,
                                      level.buffer, pipelines.dummy, target,
                                      pyramid_sizes(level.width, level.height, hw, hh)));
    // The sizes have to travel with the buffer: a later level can fill just the start of it, so
    // its byte size doesn't tell the level's dimensions.
    level = {target, hw, hh};
  }
  TREVANOKE_ASSIGN_OR_RETURN(const std::uint64_t index,
                             device.submit(std::move(commands), serialized));
  TREVANOKE_TRY(device.wait_for_submission(index, cancel, serialized));
  return level;
}

namespace {

// Interleaves separate planes: channel c of texel (x, y) goes to 3 * (w * y + x) + c, so with w =
// 4 the value at x = 1, y = 2, c = 2 lands at index 29. Rows can run in parallel without locks
// because each writes only its own 3 * w floats.
std::vector<float> pack(base::ImageView3<const float> pixels) {
  const std::size_t w = pixels.width(), h = pixels.height();
  std::vector<float> packed(3 * w * h);
  (void)base::parallel_for(h, [&](std::size_t y) {
    float* o = packed.data() + 3 * w * y;
    for (std::size_t x = 0; x < w; ++x)
      for (std::size_t c = 0; c < 3; ++c) o[3 * x + c] = pixels.row(c, y)[x];
  });
  return packed;
}

}  // namespace

base::Result<std::vector<float>> packed_pixels(const decode::PixelStore& store) {
  return pack(store.base_view());
}

base::Result<Buffer> upload_photo(Device& device, std::string_view label,
                                  const decode::PixelStore& store, std::uint32_t usage) {
  TREVANOKE_ASSIGN_OR_RETURN(const std::vector<float> packed, packed_pixels(store));
  return device.create_buffer_with_data(label, usage,
                                        std::as_bytes(std::span<const float>(packed)));
}

base::Result<base::Image3F> unpack_rgb(std::span<const float> packed, std::size_t width,
                                       std::size_t height) {
  TREVANOKE_ASSIGN_OR_RETURN(base::Image3F out, base::Image3F::create(width, height));
  // Tested before the loop, which indexes `packed` without bounds checks. Extra floats at the end
  // are accepted and ignored.
  if (packed.size() < 3 * width * height) {
    return base::fail(base::ErrorKind::kInvalid, "The read-back pixels are fewer than the photo's");
  }
  (void)base::parallel_for(height, [&](std::size_t y) {
    const float* s = packed.data() + 3 * width * y;
    for (std::size_t x = 0; x < width; ++x)
      for (std::size_t c = 0; c < 3; ++c) out.row(c, y)[x] = s[3 * x + c];
  });
  return out;
}

}  // namespace trevanoke::engine::gpu
