/*
 * Runs a local Laplacian filter as one recorded batch of compute passes. The input is reduced to a
 * Gaussian pyramid, remapped once per reference level, and each remapped copy is reduced the same
 * way; a collapse from coarse to fine then alternates between two image buffers, and the last one
 * written is read back. Pipelines and buffers are cached on the context and reused by later runs.
 * Failures are gathered at the public entry point, which turns them into an empty result and
 * decides whether the GPU stays on.
 */
#include "trevanoke/engine/gpu/local_laplacian.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "trevanoke/engine/local/local_tone_filters.h"

#include "trevanoke/engine/gpu/shaders/local_laplacian_0.spv.h"
#include "trevanoke/engine/gpu/shaders/local_laplacian_1.spv.h"
#include "trevanoke/engine/gpu/shaders/local_laplacian_2.spv.h"
#include "trevanoke/engine/gpu/shaders/local_laplacian_3.spv.h"

namespace trevanoke::engine::gpu {
namespace {

// Past this many reductions a pyramid only repeats its 1 × 1 top (the CPU filter's cap).
constexpr std::uint32_t kMaxLevels = 64;
// −1 / (2σ²) with σ = 1.5, as the CPU filter rounds it.
constexpr float kNegHalfInvSigma2 = -0.2222222f;

// One layout serves all four pipelines, so each dispatch fills all five slots, with ping and pong
// in slots 1 and 2 of the reduction and remap passes. The buffer written at slot 3 must not also
// sit in a read slot of the same pass.
constexpr std::array<BindingSlot, 5> kBindings = {{
    {0, BindingKind::kStorageRead},
    {1, BindingKind::kStorageRead},
    {2, BindingKind::kStorageRead},
    {3, BindingKind::kStorageReadWrite},
    {4, BindingKind::kUniform},
}};

template <std::size_t N>
std::span<const std::uint32_t> words(const std::uint32_t (&w)[N]) {
  return {w, N};
}

// Rounds up to whole 4-byte words with a floor of 16 bytes: 0 gives 16 and 17 gives 20.
std::uint64_t padded(std::uint64_t bytes) {
  return std::max<std::uint64_t>((bytes + 3) / 4 * 4, 16);
}

base::Result<std::shared_ptr<LocalLaplacianPipelines>> build(Device& device) {
  auto p = std::make_shared<LocalLaplacianPipelines>();
  TREVANOKE_ASSIGN_OR_RETURN(
      p->remap, device.create_pipeline("remap", words(local_laplacian_0_spv), kBindings));
  TREVANOKE_ASSIGN_OR_RETURN(
      p->down_h, device.create_pipeline("down_h", words(local_laplacian_1_spv), kBindings));
  TREVANOKE_ASSIGN_OR_RETURN(
      p->down_v, device.create_pipeline("down_v", words(local_laplacian_2_spv), kBindings));
  TREVANOKE_ASSIGN_OR_RETURN(
      p->collapse_level,
      device.create_pipeline("collapse_level", words(local_laplacian_3_spv), kBindings));
  const std::uint32_t align =
      std::max<std::uint32_t>(device.limits().min_uniform_offset_alignment, 1);
  // Parameter blocks share one uniform buffer and are bound by offset, so each must start on a
  // multiple of the alignment. An alignment of 256 gives a stride of 256, one of 16 gives 64.
  p->stride = (64 + align - 1) / align * align;
  return p;
}

// Byte sizes before padding. The caller fills this by position, so the field order matters; image
// sizes ping, pong and the readback alike.
struct Sizes {
  std::uint64_t gauss, remapped, scratch, image, params;
};

// Buffers grow but never shrink, so a smaller image reuses those of a larger one. The record is
// updated only after every allocation has succeeded.
base::Status ensure_local_laplacian_buffers(LocalLaplacianPipelines& record, Device& device,
                                            const Sizes& need) {
  LocalLaplacianBuffers b = record.buffers.value_or(LocalLaplacianBuffers{});
  const auto grow = [&](Buffer& buffer, std::string_view label, std::uint64_t bytes,
                        std::uint32_t usage) -> base::Status {
    bytes = padded(bytes);
    if (buffer && buffer.size() >= bytes) return {};
    TREVANOKE_ASSIGN_OR_RETURN(buffer, device.create_buffer(label, bytes, usage));
    return {};
  };
  TREVANOKE_TRY(grow(b.gauss, "Local Laplacian gauss", need.gauss, kStorage | kCopyDst));
  TREVANOKE_TRY(grow(b.remapped, "Local Laplacian remapped", need.remapped, kStorage));
  TREVANOKE_TRY(grow(b.scratch, "Local Laplacian scratch", need.scratch, kStorage));
  TREVANOKE_TRY(grow(b.ping, "Local Laplacian ping", need.image, kStorage | kCopySrc));
  TREVANOKE_TRY(grow(b.pong, "Local Laplacian pong", need.image, kStorage | kCopySrc));
  TREVANOKE_TRY(grow(b.readback, "Local Laplacian readback", need.image, kMapRead | kCopyDst));
  TREVANOKE_TRY(grow(b.uniforms, "Local Laplacian uniforms", need.params, kUniform | kCopyDst));
  record.buffers = std::move(b);
  return {};
}

std::vector<float> copy_of(std::span<const float> values) {
  return {values.begin(), values.end()};
}

// Workgroups needed to cover n pixels at 16 a group, the last one perhaps partly filled: 17 pixels
// take 2.
std::uint32_t groups(std::uint64_t n) {
  return static_cast<std::uint32_t>((n + 15) / 16);
}

// One run after the checks: the passes, the submission and the read-back; nothing when a
// device limit is exceeded.
base::Result<std::optional<std::vector<float>>> run(
    GpuContext& context, LocalLaplacianPipelines& record, std::span<const float> values,
    std::uint32_t width, std::uint32_t height, std::uint32_t levels, bool sym, float lo, float hi) {
  Device& device = context.device();
  const local_tone::ReferenceLevels ref = local_tone::reference_levels(lo, hi);
  const auto count = static_cast<std::uint32_t>(ref.count);
  // The number of reductions, so the pyramid has n + 1 levels. The caller has already ruled out
  // zero levels; with n = 0 no collapse pass would write the result that is copied at the end.
  const std::uint32_t n = std::min(levels, kMaxLevels);
  std::vector<std::uint64_t> w(n + 1), h(n + 1), o(n + 1);
  w[0] = width;
  h[0] = height;
  std::uint64_t total = 0;
  for (std::uint32_t l = 0; l <= n; ++l) {
    if (l > 0) {
      // Halves rounding up, so a side never falls below 1. A 5 × 3 image with n = 3 gives 5 × 3, 3
      // × 2, 2 × 1 and 1 × 1, at offsets 0, 15, 21 and 23, with a total of 24 floats.
      w[l] = w[l - 1] - w[l - 1] / 2;
      h[l] = h[l - 1] - h[l - 1] / 2;
    }
    o[l] = total;
    total += w[l] * h[l];
  }
  const GpuLimits& limits = device.limits();
  const std::uint64_t room = std::min(limits.max_buffer_size, limits.max_storage_binding_size);
  const std::uint64_t image = 4 * std::uint64_t{width} * height;
  // Scratch holds the result of a horizontal reduction before the vertical one: half width, full
  // height, one slice per reference level. Level 0 needs the most, so its size serves every level.
  const std::uint64_t scratch = 4 * std::uint64_t{count} * h[0] * (n > 0 ? w[1] : w[0]);
  // The last test keeps every float index into the remapped pyramids within 32 bits, as offsets
  // and strides are passed to the shaders as uint32. Exceeding a limit gives an empty value rather
  // than an error, so the context stays on and the caller falls back.
  if (count > limits.max_workgroups_per_dimension ||
      groups(width) > limits.max_workgroups_per_dimension ||
      groups(height) > limits.max_workgroups_per_dimension || image > room || 4 * total > room ||
      4 * total * count > room || scratch > room || total * count >= (std::uint64_t{1} << 32)) {
    return std::optional<std::vector<float>>();
  }

  const std::uint32_t stride = record.stride;
  // One parameter block a pass: 2n for the input pyramid, 1 for the remap, 2n for the remapped
  // pyramids and n for the collapse. With n = 3 that is 16.
  const std::uint32_t blocks = 5 * n + 1;
  std::vector<std::byte> staging(std::size_t{blocks} * stride);
  std::uint32_t next = 0;
  LocalLaplacianParams base;
  base.count = 1;
  base.sym = sym ? 1 : 0;
  base.first = ref.first;
  base.neg_half_inv_sigma2 = kNegHalfInvSigma2;
  const auto u32 = [](std::uint64_t v) { return static_cast<std::uint32_t>(v); };

  // Must come before recording, because the passes below bind these buffers.
  TREVANOKE_TRY(ensure_local_laplacian_buffers(
      record, device,
      {4 * total, 4 * total * count, scratch, image, std::uint64_t{blocks} * stride}));
  const LocalLaplacianBuffers& b = *record.buffers;
  Commands commands("Local Laplacian");
  const auto pass = [&](const Pipeline& pipeline, const LocalLaplacianParams& p,
                        std::array<const Buffer*, 4> bufs, std::uint64_t gx, std::uint64_t gy,
                        std::uint64_t gz) {
    // Each dispatch needs a block of its own: the whole staging array is uploaded once before
    // submission, so a shared block would show every pass the last values written.
    const std::uint32_t offset = push_parameter_block(staging, next, stride, p);
    const std::array<BufferBinding, 5> bindings = {{
        {0, *bufs[0], 0, 0},
        {1, *bufs[1], 0, 0},
        {2, *bufs[2], 0, 0},
        {3, *bufs[3], 0, 0},
        {4, b.uniforms, offset, 64},
    }};
    commands.dispatch(pipeline, bindings, groups(gx), groups(gy), u32(gz));
  };
  // The Gaussian pyramid of the input.
  for (std::uint32_t l = 0; l < n; ++l) {
    LocalLaplacianParams p = base;
    p.src_w = u32(w[l]);
    p.src_h = u32(h[l]);
    p.dst_w = u32(w[l + 1]);
    p.dst_h = u32(h[l]);
    p.src_off = u32(o[l]);
    pass(record.down_h, p, {&b.gauss, &b.ping, &b.pong, &b.scratch}, w[l + 1], h[l], 1);
    // The second half reads the scratch image from offset 0 and writes the next level into the
    // same gauss buffer, where the next turn of the loop finds it as its source.
    p.dst_h = u32(h[l + 1]);
    p.src_off = 0;
    p.dst_off = u32(o[l + 1]);
    pass(record.down_v, p, {&b.scratch, &b.ping, &b.pong, &b.gauss}, w[l + 1], h[l + 1], 1);
  }
  // Every reference level remapped, then its pyramid.
  {
    LocalLaplacianParams p = base;
    p.src_w = p.dst_w = width;
    p.src_h = p.dst_h = height;
    // Each reference level owns a complete pyramid of `total` floats in the remapped buffer, so
    // slice k starts at k · total. This pass fills level 0 of each slice.
    p.dst_stride = u32(total);
    p.count = count;
    pass(record.remap, p, {&b.gauss, &b.ping, &b.pong, &b.remapped}, width, height, count);
  }
  for (std::uint32_t l = 0; l < n; ++l) {
    LocalLaplacianParams p = base;
    p.count = count;
    p.src_w = u32(w[l]);
    p.src_h = u32(h[l]);
    p.dst_w = u32(w[l + 1]);
    p.dst_h = u32(h[l]);
    p.src_off = u32(o[l]);
    p.src_stride = u32(total);
    p.dst_stride = u32(h[l] * w[l + 1]);
    pass(record.down_h, p, {&b.remapped, &b.ping, &b.pong, &b.scratch}, w[l + 1], h[l], count);
    p.dst_h = u32(h[l + 1]);
    p.src_off = 0;
    // Slices in scratch are packed to the size of the current level, while those in the remapped
    // buffer stay `total` apart. The strides therefore swap roles between the two passes.
    p.src_stride = u32(h[l] * w[l + 1]);
    p.dst_off = u32(o[l + 1]);
    p.dst_stride = u32(total);
    pass(record.down_v, p, {&b.scratch, &b.ping, &b.pong, &b.remapped}, w[l + 1], h[l + 1], count);
  }
  // The collapse, from the coarsest level: pong first, then ping and pong in turn.
  for (std::uint32_t s = 0; s < n; ++s) {
    // With n = 3 the steps write level 2 to pong, level 1 to ping and level 0 to pong.
    const std::uint32_t l = n - 1 - s;
    LocalLaplacianParams p = base;
    p.count = count;
    p.src_w = u32(w[l + 1]);
    p.src_h = u32(h[l + 1]);
    p.dst_w = u32(w[l]);
    p.dst_h = u32(h[l]);
    p.src_off = u32(o[l + 1]);
    p.dst_off = u32(o[l]);
    p.src_stride = u32(total);
    // The first step takes its coarse input from the top of the Gaussian pyramid, at o[n]. Later
    // steps read an image written by the step before, which starts at 0.
    p.aux_off = s == 0 ? u32(o[n]) : 0;
    const Buffer* coarse = s == 0 ? &b.gauss : (s % 2 == 1 ? &b.pong : &b.ping);
    const Buffer* out = s == 0 ? &b.pong : (s % 2 == 1 ? &b.ping : &b.pong);
    pass(record.collapse_level, p, {&b.gauss, &b.remapped, coarse, out}, w[l], h[l], 1);
  }
  // The last step is n − 1, and even steps write pong, so an odd n ends in pong and an even n in
  // ping. This must match the choice of `out` above.
  const Buffer& result = n % 2 == 0 ? b.ping : b.pong;
  commands.copy(result, 0, b.readback, 0, image);

  // Both uploads must precede the submission. The values land at offset 0 of gauss, which is level
  // 0 of the pyramid.
  TREVANOKE_TRY(device.write_values(b.gauss, 0, values));
  TREVANOKE_TRY(device.write_buffer(b.uniforms, 0, staging));
  TREVANOKE_ASSIGN_OR_RETURN(const std::uint64_t index,
                             device.submit(std::move(commands), context.serialized()));
  const WaitOutcome outcome = device.wait_for_submission_uncancelled(index, context.serialized());
  TREVANOKE_TRY(device.wait_outcome_status(outcome));
  auto mapped = device.read_mapped(b.readback, 0, image);
  if (!mapped.has_value()) return std::unexpected(std::move(mapped).error());
  // A short mapping is reported as an error before the copy below, which would otherwise read past
  // its end.
  if (mapped->size() < image) {
    return base::fail(base::ErrorKind::kOther, "Local Laplacian GPU readback timed out");
  }
  std::vector<float> out(values.size());
  std::memcpy(out.data(), mapped->data(), image);
  return std::optional<std::vector<float>>(std::move(out));
}

}  // namespace

std::uint32_t push_parameter_block(std::vector<std::byte>& staging, std::uint32_t& index,
                                   std::uint32_t stride, const LocalLaplacianParams& block) {
  // The copy, the staging growth and the bound uniform range all use 64 bytes, so a new field must
  // replace padding or change them together.
  static_assert(sizeof(LocalLaplacianParams) == 64);
  const std::uint32_t offset = index * stride;
  if (staging.size() < std::size_t{offset} + 64) staging.resize(std::size_t{offset} + 64);
  std::memcpy(staging.data() + offset, &block, 64);
  ++index;
  return offset;
}

// Errors are carried in `outcome` instead of returned early, so that the error scopes opened here
// are popped on every path after them.
std::optional<std::vector<float>> local_laplacian_on_gpu(GpuContext& context,
                                                         std::span<const float> values,
                                                         std::uint32_t width, std::uint32_t height,
                                                         std::uint32_t levels, bool sym) {
  if (!context.on()) return std::nullopt;
  PyramidErrorScopes scopes(context);
  base::Result<std::optional<std::vector<float>>> outcome = std::optional<std::vector<float>>();
  if (context.local_laplacian == nullptr) {
    auto built = build(context.device());
    if (built.has_value()) {
      context.local_laplacian = std::move(*built);
    } else {
      outcome = std::unexpected(std::move(built).error());
    }
  }
  if (outcome.has_value() && context.local_laplacian != nullptr) {
    float lo = std::numeric_limits<float>::infinity();
    float hi = -std::numeric_limits<float>::infinity();
    // Infinities and NaN are left out of the range that places the reference levels. If no value
    // is finite, lo stays above hi and the test below returns a copy of the input.
    for (const float v : values) {
      if (!std::isfinite(v)) continue;
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
    // With no contrast or no levels there is nothing to filter, and a size mismatch is treated the
    // same way. The copy counts as a result, so `used_gpu` is set although nothing was dispatched.
    if (values.size() != std::size_t{width} * height || width == 0 || height == 0 || levels == 0 ||
        !(lo < hi)) {
      outcome = std::optional<std::vector<float>>(copy_of(values));
    } else {
      outcome = run(context, *context.local_laplacian, values, width, height, levels, sym, lo, hi);
    }
  }
  // An error caught by the scopes replaces even a result that looked complete.
  if (std::optional<base::Error> caught = scopes.pop()) outcome = std::unexpected(*caught);
  if (!outcome.has_value()) {
    // Running out of memory may concern just this image size, so the context stays on for later
    // runs; other errors turn it off.
    if (!is_pyramid_out_of_memory(outcome.error())) context.turn_gpu_off(outcome.error());
    return std::nullopt;
  }
  if (outcome->has_value()) context.used_gpu = true;
  return std::move(*outcome);
}

}  // namespace trevanoke::engine::gpu
