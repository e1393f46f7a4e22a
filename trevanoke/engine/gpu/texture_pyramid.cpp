/*
 * Computes texture detail of a photo on the GPU with a pyramid of halved planes, either read back
 * and quantised for a preview or applied in place to a photo buffer for an export. Both routes
 * plan the levels, allocate one set of buffers and then handle the three channels in turn with the
 * same recorded passes. The channels share those buffers, so each one must finish before the next
 * is submitted. The preview route falls back to texture_detail_photo when the GPU is unavailable
 * or fails, while the export route hands the failure to its caller.
 */
#include "trevanoke/engine/gpu/texture_pyramid.h"

#include <algorithm>
#include <cmath>

#include "trevanoke/engine/local/photo_denoise.h"
#include "trevanoke/engine/local/texture_detail.h"
#include "trevanoke/engine/pixel/render_cancel.h"

namespace trevanoke::engine::gpu {
namespace {

// The level buffers (levels, then the coarse level) and the scratch of one pyramid.
struct TextureBuffers {
  // A buffer has two uses in turn: it first holds the downsampled plane of its level, then is
  // overwritten in place by that level's detail.
  std::vector<Buffer> levels;
  // Carries the half-resized plane from each horizontal pass to the vertical pass that follows it.
  Buffer scratch;
};

// levels must not be empty, since back() is read for the coarse size. Both callers return earlier
// when the plan is empty.
base::Result<TextureBuffers> texture_buffers(Device& device, std::uint32_t w, std::uint32_t h,
                                             std::span<const TextureLevel> levels,
                                             std::uint32_t level0_usage) {
  TextureBuffers b;
  // Runs one step past the levels on purpose: the extra step makes the coarse plane, half the size
  // of the last level, which the last level is downsampled into.
  for (std::size_t i = 0; i <= levels.size(); ++i) {
    const std::uint32_t lw =
        i < levels.size() ? levels[i].width : pyramid_half(levels.back().width);
    const std::uint32_t lh =
        i < levels.size() ? levels[i].height : pyramid_half(levels.back().height);
    // Planes hold 4-byte floats, multiplied in 64 bits so that large photos don't overflow, with a
    // floor of 16 bytes. Level 0 alone takes the caller's usage because it is where the result
    // ends up.
    TREVANOKE_ASSIGN_OR_RETURN(
        Buffer buffer,
        device.create_buffer(i < levels.size() ? "Texture pyramid plane" : "Texture pyramid coarse",
                             std::max<std::uint64_t>(4ull * lw * lh, 16),
                             i == 0 ? level0_usage : kStorage));
    b.levels.push_back(std::move(buffer));
  }
  // The scratch holds half-width planes at full height on the way down and full-width planes at
  // half height on the way up. The larger of the two at level 0 is enough for the smaller levels
  // too.
  const std::uint64_t most =
      std::max(std::uint64_t{h} * pyramid_half(w), std::uint64_t{w} * pyramid_half(h));
  TREVANOKE_ASSIGN_OR_RETURN(b.scratch,
                             device.create_buffer("Texture pyramid scratch",
                                                  std::max<std::uint64_t>(4 * most, 16), kStorage));
  return b;
}

}  // namespace

std::vector<TextureLevel> plan_texture_levels(std::uint32_t width, std::uint32_t height,
                                              std::uint64_t start) {
  std::vector<TextureLevel> levels;
  // An empty plan is not an error: callers take it to mean that there is no detail to compute.
  if (width < 4 || height < 4 || start > 5) return levels;
  levels.push_back({width, height, start});
  // The last index pushed is at most 5, so a start of 0 gives up to six levels and a start of 5
  // gives one. The encoder uses these indices to look up its gain and width tables, so the bound
  // matters there.
  while (levels.back().index <= 4) {
    const std::uint32_t w = pyramid_half(levels.back().width),
                        h = pyramid_half(levels.back().height);
    // Stops before a side falls below 4: a 16 by 16 plane whose halves are 8, 4 and 2 ends after
    // three levels.
    if (w < 4 || h < 4) break;
    levels.push_back({w, h, levels.back().index + 1});
  }
  return levels;
}

// Compares the longer side of the pixels at hand with that of the full image in the description,
// so a reduced copy gets its octave relative to the full photo. A result above 5 leads to an empty
// plan.
std::uint64_t texture_start_octave(const decode::DevelopedPhoto& photo, float detail_scale) {
  const std::uint32_t full =
      std::max(photo.description.image_size.width, photo.description.image_size.height);
  const std::size_t current = std::max(photo.image.pixels.width(), photo.image.pixels.height());
  return static_cast<std::uint64_t>(
      texture::first_detail_octave(static_cast<std::uint32_t>(current), full, detail_scale));
}

// Only records passes; the caller submits them. It needs at least one level and one more buffer
// than levels, and leaves the combined detail in level_buffers[0].
base::Status encode_texture_channel_pyramid(const PyramidPipelines& pipelines, Device& device,
                                            Commands& commands, const Buffer& photo,
                                            std::span<const Buffer> level_buffers,
                                            const Buffer& scratch, std::uint32_t w, std::uint32_t h,
                                            std::span<const TextureLevel> levels,
                                            std::uint32_t channel) {
  // The passes here read a single source, so the second input is filled with the dummy buffer.
  const auto pass = [&](PyramidEntry e, const Buffer& a, const Buffer& dst,
                        const PyramidParams& p) {
    return encode_pyramid_pass(pipelines, device, commands, e, a, pipelines.dummy, dst, p);
  };
  PyramidParams extract = pyramid_sizes(w, h, w, h);
  extract.aux0 = channel;
  TREVANOKE_TRY(pass(PyramidEntry::kTextureExtract, photo, level_buffers[0], extract));
  for (std::size_t i = 0; i < levels.size(); ++i) {
    const std::uint32_t lw = levels[i].width, lh = levels[i].height;
    const std::uint32_t cw = pyramid_half(lw), ch = pyramid_half(lh);
    // Downsampling goes across first and then down, from lw by lh to cw by lh in the scratch and
    // on to cw by ch in the next level.
    TREVANOKE_TRY(
        pass(PyramidEntry::kDownF32H, level_buffers[i], scratch, pyramid_sizes(lw, lh, cw, lh)));
    TREVANOKE_TRY(pass(PyramidEntry::kDownF32V, scratch, level_buffers[i + 1],
                       pyramid_sizes(cw, lh, cw, ch)));
    // Scales the smaller plane back up to this level's size. It must follow the downsampling,
    // because the second pass below overwrites level i, while level i + 1 stays intact for the
    // next round.
    TREVANOKE_TRY(
        pass(PyramidEntry::kUpF32H, level_buffers[i + 1], scratch, pyramid_sizes(cw, ch, lw, ch)));
    PyramidParams p = pyramid_sizes(lw, ch, lw, lh);
    // Looks up by octave, not by position: with a start of 2, the first level uses entry 2 of both
    // tables.
    const auto octave = static_cast<std::size_t>(levels[i].index);
    p.f0 = texture::kDetailGain[octave];
    p.f1 = texture::kDetailWidth[octave];
    TREVANOKE_TRY(pass(PyramidEntry::kUpF32VCompressTexture, scratch, level_buffers[i], p));
  }
  // The decrement in the condition makes the unsigned count stop cleanly at 0: three levels visit
  // 1 and then 0, and a single level visits none. The coarse plane past the last level is not
  // added back.
  for (std::size_t i = levels.size() - 1; i-- > 0;) {
    const std::uint32_t lw = levels[i].width, lh = levels[i].height;
    const std::uint32_t cw = pyramid_half(lw), ch = pyramid_half(lh);
    TREVANOKE_TRY(
        pass(PyramidEntry::kUpF32H, level_buffers[i + 1], scratch, pyramid_sizes(cw, ch, lw, ch)));
    // Going from coarse to fine, level i + 1 already contains the levels beyond it, so level 0
    // ends with the sum of them all.
    TREVANOKE_TRY(pass(PyramidEntry::kUpF32VAddInplace, scratch, level_buffers[i],
                       pyramid_sizes(lw, ch, lw, lh)));
  }
  return {};
}

namespace {

// The GPU detail: nothing recorded here; the caller settles a failure.
base::Result<texture::TextureDetail> detail_on_gpu(GpuContext& context,
                                                   const decode::DevelopedPhoto& photo,
                                                   float detail_scale,
                                                   const base::CancelFlag* cancel,
                                                   const void* resident, bool& uploaded) {
  Device& device = context.device();
  const decode::PixelStore& store = photo.image.pixels;
  const auto w = static_cast<std::uint32_t>(store.width());
  const auto h = static_cast<std::uint32_t>(store.height());
  // The resident photo's buffer when it holds this photo; else an upload for this call.
  std::optional<Buffer> held = resident_photo_buffer(context, resident, w, h);
  // Set before the upload is tried, so the caller learns of it even when the upload itself fails.
  uploaded = !held.has_value();
  if (!held) {
    TREVANOKE_ASSIGN_OR_RETURN(held,
                               upload_photo(device, "Preview texture photo", store, kStorage));
  }
  const Buffer& buffer = *held;
  TREVANOKE_ASSIGN_OR_RETURN(const std::shared_ptr<const PyramidPipelines> pipelines,
                             pyramid_pipelines(context));
  const std::uint64_t start = texture_start_octave(photo, detail_scale);
  TREVANOKE_TRY(superseded_if(cancel));
  texture::TextureDetail out;
  out.width = w;
  out.height = h;
  const std::vector<TextureLevel> levels = plan_texture_levels(w, h, start);
  // A photo too small for a pyramid, or a start past the last octave, succeeds with zero planes of
  // full size, so the caller gets the same shape as usual.
  if (levels.empty()) {
    for (auto& plane : out.planes) plane.assign(std::size_t{w} * h, 0);
    return out;
  }
  TREVANOKE_TRY(check_pyramid_limits(device.limits(), 4ull * w * h, w, h));
  TREVANOKE_ASSIGN_OR_RETURN(const TextureBuffers b,
                             texture_buffers(device, w, h, levels, kStorage | kCopySrc));
  // The detail of one channel is read back into host memory before the next channel overwrites
  // level 0. Checking the flag here lets a superseded call stop between channels.
  for (std::uint32_t c = 0; c < 3; ++c) {
    TREVANOKE_TRY(superseded_if(cancel));
    Commands commands("Texture pyramid");
    TREVANOKE_TRY(encode_texture_channel_pyramid(*pipelines, device, commands, buffer, b.levels,
                                                 b.scratch, w, h, levels, c));
    TREVANOKE_ASSIGN_OR_RETURN(const std::vector<float> detail,
                               read_back_f32(device, std::move(commands), b.levels[0],
                                             std::uint64_t{w} * h, cancel, context.serialized()));
    out.planes[c] =
        texture::quantize_texture_detail(base::PlaneView<const float>(detail.data(), w, h, w));
  }
  return out;
}

}  // namespace

base::Result<texture::TextureDetail> texture_pyramid_photo(const decode::DevelopedPhoto& photo,
                                                           float detail_scale,
                                                           const base::CancelFlag* cancel,
                                                           GpuContext* context,
                                                           const void* resident) {
  const std::size_t w = photo.image.pixels.width(), h = photo.image.pixels.height();
  // A recorded pyramid_error keeps later calls on this context off the GPU, so a lasting failure
  // is not retried for each photo.
  if (context != nullptr && context->on() && !context->pyramid_error.has_value() &&
      photo_fits_pyramid(context->device().limits(), w, h)) {
    TREVANOKE_TRY(superseded_if(cancel));
    base::Result<texture::TextureDetail> done = texture::TextureDetail{};
    bool uploaded = false;
    {
      PyramidErrorScopes scopes(*context);
      // Without a resident key the photo's own address serves as one.
      done = detail_on_gpu(*context, photo, detail_scale, cancel,
                           resident != nullptr ? resident : &photo, uploaded);
      // An error caught by the scopes replaces even a result that looked successful, since its
      // planes can't be relied on.
      if (std::optional<base::Error> caught = scopes.pop()) done = std::unexpected(*caught);
    }
    // Skipped only when a resident buffer was used and the work succeeded.
    if (uploaded || !done.has_value()) context->settle_device();
    if (done.has_value()) return done;
    // Cancellation and lack of memory may pass, so they leave pyramid_error unset and the next
    // call may try the GPU again.
    if (!is_cancelled(cancel) && !is_pyramid_out_of_memory(done.error())) {
      context->pyramid_error = done.error().message;
      if (context->on()) context->evict_denoised_photo();
    }
  }
  // Ends a cancelled call here, before the fallback would start on a result nobody waits for.
  TREVANOKE_TRY(superseded_if(cancel));
  return texture_detail_photo(photo, detail_scale, cancel);
}

// An empty optional means success, including the case of nothing to do. The photo buffer is both
// source and destination, changed one channel at a time, so a failure at channel 1 comes after
// channel 0 has been applied.
std::optional<ExportPhotoFailure> texture_export_photo_on_gpu(const PyramidPipelines& pipelines,
                                                              Device& device, const Buffer& photo,
                                                              std::uint32_t w, std::uint32_t h,
                                                              std::uint64_t start, float amount,
                                                              const base::CancelFlag* cancel) {
  if (is_cancelled(cancel)) return export_superseded();
  const float strength = texture::strength(amount);
  const std::vector<TextureLevel> levels = plan_texture_levels(w, h, start);
  if (strength == 0.0f || levels.empty()) return std::nullopt;
  if (!pyramid_fits(device.limits(), 4ull * w * h, w, h)) {
    return export_failure_of(base::Error(base::ErrorKind::kTooLarge, std::string(kPyramidLimits)));
  }
  // Storage usage is enough here, as the detail is applied on the GPU and not read back.
  auto b = texture_buffers(device, w, h, levels, kStorage);
  if (!b.has_value()) return export_failure_of(b.error());
  for (std::uint32_t c = 0; c < 3; ++c) {
    if (is_cancelled(cancel)) return export_superseded();
    Commands commands("Export texture pyramid");
    base::Status encoded = encode_texture_channel_pyramid(pipelines, device, commands, photo,
                                                          b->levels, b->scratch, w, h, levels, c);
    // The apply pass reads the finished detail in level 0 and writes channel c of the photo, at
    // full size on both sides.
    PyramidParams p = pyramid_sizes(w, h, w, h);
    p.aux0 = c;
    p.f0 = strength;
    p.f1 = texture::DETAIL_STEP;
    // Recorded only if the pyramid was, so one check below covers the errors of both steps.
    if (encoded.has_value()) {
      encoded = encode_pyramid_pass(pipelines, device, commands, PyramidEntry::kTextureApplyChannel,
                                    b->levels[0], pipelines.dummy, photo, p);
    }
    if (!encoded.has_value()) return export_failure_of(encoded.error());
    auto index = device.submit(std::move(commands), false);
    if (!index.has_value()) return export_failure_of(index.error());
    // The next channel reuses the same level and scratch buffers, so this one has to finish first.
    // The flag is passed on so that a cancelled export need not sit out the wait.
    base::Status waited = device.wait_for_submission(*index, cancel, false);
    if (!waited.has_value()) return export_failure_of(waited.error());
  }
  return std::nullopt;
}

}  // namespace trevanoke::engine::gpu
