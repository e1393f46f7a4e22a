/*
 * Reduces colour and luminance noise of a photo on the GPU with a pyramid of up to five levels.
 * Each kind of noise takes two submissions: the first splits the photo into detail bands and
 * measures blocks of them, the CPU turns the measurements into one threshold per level, and the
 * second rebuilds from the coarsest level and writes into the photo buffer. Chroma runs before
 * luminance on the same buffer. A finished result is either kept in the context and reached
 * through a token, or read back into a new CPU photo.
 */
#include "trevanoke/engine/gpu/device_noise_reduction.h"

#include <algorithm>
#include <cmath>

#include "trevanoke/engine/pixel/highlight_recovery.h"
#include "trevanoke/engine/pixel/render_cancel.h"

namespace trevanoke::engine::gpu {
namespace {

// Keeps buffer sizes above zero. When no level is 8 pixels wide and high, for instance, the
// statistics need 0 bytes and 16 are asked for.
std::uint64_t at_least_16(std::uint64_t bytes) {
  return std::max<std::uint64_t>(bytes, 16);
}

// Shortens the recording of passes into one command list. It holds references only, so the
// pipelines, device and command list must outlive it, and it must not record after the list has
// been moved into a submission.
struct Pass {
  const PyramidPipelines& p;
  Device& device;
  Commands& commands;
  base::Status run(PyramidEntry e, const Buffer& a, const Buffer& b, const Buffer& dst,
                   const PyramidParams& params) {
    return encode_pyramid_pass(p, device, commands, e, a, b, dst, params);
  }
  // For entries with a single input: the dummy buffer takes the place of the second one.
  base::Status run(PyramidEntry e, const Buffer& a, const Buffer& dst,
                   const PyramidParams& params) {
    return encode_pyramid_pass(p, device, commands, e, a, p.dummy, dst, params);
  }
};

// Submits the commands (no statistics to read) and waits.
base::Status submit_and_wait(Device& device, Commands commands, const base::CancelFlag* cancel,
                             bool serialized) {
  TREVANOKE_ASSIGN_OR_RETURN(const std::uint64_t index,
                             device.submit(std::move(commands), serialized));
  return device.wait_for_submission(index, cancel, serialized);
}

// The clip levels that belong to the three gains. The chroma pass hands them to its first
// statistics and mask kernels, and the linear luminance form uses the lowest of them.
std::array<float, 3> multipliers(const std::array<float, 3>& wb) {
  return clip_levels({wb[0], wb[1], wb[2]});
}

}  // namespace

// The scale must be above zero. A scale of 1 starts at octave 0, and a scale of 0.5 has a log of
// -1, so its levels start at octave 1.
std::vector<NoiseLevel> plan_noise_levels(std::uint32_t width, std::uint32_t height, float scale) {
  // i − y is i + (−y) to the bit.
  return plan_noise_levels_from(width, height, -std::log2(scale));
}

std::vector<NoiseLevel> plan_noise_levels_from(std::uint32_t width, std::uint32_t height,
                                               float offset) {
  std::vector<NoiseLevel> levels;
  std::uint32_t w = width, h = height;
  for (std::uint32_t i = 0; i < 5; ++i) {
    const float octave = static_cast<float>(i) + offset;
    const float weight = std::clamp(5.0f - octave, 0.0f, 1.0f);
    // Written as a negated comparison so that a NaN weight, from a NaN offset, also ends the list.
    if (!(weight > 0.0f) || w < 4 || h < 4) break;
    levels.push_back({w, h, octave, weight});
    w = pyramid_half(w);
    h = pyramid_half(h);
  }
  return levels;
}

// A shift of zero or less gives 1. A shift of 1 gives 0.5, which plan_noise_levels turns back into
// an offset of 1.
float noise_scale(const decode::DevelopedPhoto& photo) {
  const float shift = photo_denoise_shift(photo);
  return shift > 0.0f ? std::exp2(-shift) : 1.0f;
}

// Walks from fine to coarse and carries sigma along, so the levels must be in plan order with one
// statistics list each. Estimates of 0.02, none and 0.03 give sigmas of 0.02, 0.012 (0.02 × 0.6)
// and 0.012 (the smaller of 0.03 and 0.012).
std::vector<float> chroma_level_thresholds(const std::vector<NoiseLevel>& levels,
                                           const std::vector<std::vector<float>>& stats,
                                           const std::array<float, 5>& strengths) {
  std::vector<float> out;
  float sigma = 0.0f, base = 0.0f;
  for (std::size_t i = 0; i < levels.size(); ++i) {
    std::vector<color_noise::BlockStat> blocks;
    const std::vector<float>& s = stats[i];
    for (std::size_t b = 0; b + 1 < s.size(); b += 2) {
      // The statistics come in pairs. A pair whose first value is negative or NaN fails this test
      // and takes no part in the estimate.
      if (s[b] >= 0.0f) blocks.push_back({s[b], s[b + 1]});
    }
    const std::optional<float> estimate = color_noise::estimate_noise_sigma(std::move(blocks));
    if (estimate.has_value()) {
      // Sigma may not grow towards coarser levels. A NaN carried from the level before is
      // replaced, as it could not be compared.
      sigma = (i == 0 || std::isnan(sigma)) ? *estimate : std::min(*estimate, sigma);
    } else {
      // With no estimate on level 0, sigma is still its initial 0 and stays 0.
      sigma = sigma * 0.6f;
    }
    // The finest level's sigma goes into the threshold of every level, next to the level's own.
    if (i == 0) base = sigma;
    out.push_back(color_noise::chroma_threshold(strengths, levels[i].octave, sigma, base));
  }
  return out;
}

// Takes one value per block, where the chroma version takes two. The square-root form leaves the
// step from one sigma to the next to next_luma_sigma, while the linear form applies the same carry
// rule as the chroma thresholds.
std::vector<float> luma_level_thresholds(const std::vector<NoiseLevel>& levels,
                                         const std::vector<std::vector<float>>& stats,
                                         const LumaSettings& luma, NoiseForm form) {
  std::vector<float> out;
  float sigma = 0.0f;
  for (std::size_t i = 0; i < levels.size(); ++i) {
    std::vector<float> values;
    for (const float v : stats[i]) {
      // Negative and NaN values are left out here, before either form sees them.
      if (v >= 0.0f) values.push_back(v);
    }
    if (form == NoiseForm::kSquareRoot) {
      sigma = next_luma_sigma(std::move(values), static_cast<unsigned>(i), sigma);
      out.push_back(luma_level_threshold(luma, levels[i].octave, sigma));
      continue;
    }
    // The clean-up layer's rule: the flat-block estimate of the level, no finer than the
    // coarser levels carry.
    std::vector<color_noise::BlockStat> blocks;
    blocks.reserve(values.size());
    // The estimator takes pairs, and luminance has one number per block, so the second one is a
    // constant 0.
    for (const float v : values) blocks.push_back({v, 0.0f});
    const std::optional<float> s = color_noise::estimate_noise_sigma(std::move(blocks));
    if (s.has_value()) {
      sigma = (i == 0 || std::isnan(sigma)) ? *s : std::min(*s, sigma);
    } else {
      sigma = i == 0 ? 0.0f : sigma * 0.6f;
    }
    out.push_back(sigma * cleanup_luma_threshold_factor(luma, levels[i].octave));
  }
  return out;
}

namespace {

// The luminance weights (and the floor) of the linear form's kernels.
PyramidParams linear_luma_params(std::uint32_t w, std::uint32_t h) {
  PyramidParams p = pyramid_sizes(w, h, w, h);
  p.f0 = kDenoiseLumaWeights[0];
  p.f1 = kDenoiseLumaWeights[1];
  p.f2 = kDenoiseLumaWeights[2];
  p.f3 = kDenoiseLumaFloor;
  return p;
}

// Two scalar planes that take the levels in turn: w × h, and the next level's size.
base::Result<std::array<Buffer, 2>> plane_pair(Device& device, std::string_view first,
                                               std::string_view second, std::uint32_t w,
                                               std::uint32_t h) {
  // Level i lives in plane i % 2, so the first plane must hold level 0 and the second level 1.
  // Later levels are smaller and reuse the same memory. At 4 bytes a pixel, 4000 × 3000 takes
  // 48,000,000 bytes in the first plane.
  std::array<Buffer, 2> pair;
  TREVANOKE_ASSIGN_OR_RETURN(pair[0],
                             device.create_buffer(first, at_least_16(4ull * w * h), kStorage));
  TREVANOKE_ASSIGN_OR_RETURN(
      pair[1], device.create_buffer(second, at_least_16(4ull * pyramid_half(w) * pyramid_half(h)),
                                    kStorage));
  return pair;
}

// The meaning of scale depends on the form: the linear form passes an octave offset, the
// square-root form a size ratio. Callers must pair the two as denoise_on_device does.
std::vector<NoiseLevel> levels_of(std::uint32_t w, std::uint32_t h, float scale, NoiseForm form) {
  return form == NoiseForm::kLinear ? plan_noise_levels_from(w, h, scale)
                                    : plan_noise_levels(w, h, scale);
}

}  // namespace

// Works on two floats per pixel and changes the photo buffer only in the last pass of the second
// submission. A cancel or failure before that submission leaves its pixels as they were.
base::Status denoise_chroma_on_gpu(const PyramidPipelines& pipelines, Device& device,
                                   bool serialized, const Buffer& photo, std::uint32_t w,
                                   std::uint32_t h, const std::array<float, 3>& white_balance,
                                   float scale, const std::array<float, 5>& strengths,
                                   const base::CancelFlag* cancel, NoiseForm form) {
  TREVANOKE_TRY(superseded_if(cancel));
  const std::vector<NoiseLevel> levels = levels_of(w, h, scale, form);
  // A photo too small for a single level counts as done and stays unchanged.
  if (levels.empty()) return {};
  TREVANOKE_TRY(check_pyramid_limits(device.limits(), 8ull * w * h, w, h));
  const std::size_t n = levels.size();
  const std::array<float, 3> wb = multipliers(white_balance);

  // One plane per level plus one for the residual under the coarsest. A level's plane first holds
  // its image, then its detail band, and at the end the rebuilt image.
  std::vector<Buffer> planes(n + 1);
  std::vector<std::uint64_t> offsets(n + 1, 0);
  for (std::size_t i = 0; i <= n; ++i) {
    const std::uint32_t lw = i < n ? levels[i].width : pyramid_half(levels[n - 1].width);
    const std::uint32_t lh = i < n ? levels[i].height : pyramid_half(levels[n - 1].height);
    TREVANOKE_ASSIGN_OR_RETURN(
        planes[i], device.create_buffer(i < n ? "Chroma pyramid plane" : "Chroma pyramid residual",
                                        at_least_16(8ull * lw * lh), kStorage));
  }
  // Offsets count floats, not bytes, with two floats per whole 8 × 8 block. A level of 100 × 60
  // has 12 × 7 blocks and takes 168 floats; the leftover pixels at the edges have no slot.
  std::uint64_t k = 0;
  for (std::size_t i = 0; i < n; ++i) {
    offsets[i] = k;
    k += 2ull * (levels[i].width / 8) * (levels[i].height / 8);
  }
  // Resampling runs one direction at a time, so the scratch holds images halved in one direction
  // only: half width on the way down, half height on the way up. Level 0 needs the most, and the
  // larger of its two cases serves all levels.
  TREVANOKE_ASSIGN_OR_RETURN(
      const Buffer scratch,
      device.create_buffer(
          "Chroma pyramid scratch",
          at_least_16(8ull * std::max<std::uint64_t>(std::uint64_t{w} * pyramid_half(h),
                                                     std::uint64_t{pyramid_half(w)} * h)),
          kStorage));
  // Two masks take turns: A serves levels 1 and 3, B levels 2 and 4. They are therefore sized for
  // levels 1 and 2, and created only if those levels exist.
  Buffer mask_a, mask_b;
  if (n >= 2) {
    TREVANOKE_ASSIGN_OR_RETURN(
        mask_a,
        device.create_buffer("Chroma mask A", at_least_16(4ull * pyramid_half(w) * pyramid_half(h)),
                             kStorage));
  }
  if (n >= 3) {
    TREVANOKE_ASSIGN_OR_RETURN(
        mask_b, device.create_buffer("Chroma mask B",
                                     at_least_16(4ull * pyramid_half(pyramid_half(w)) *
                                                 pyramid_half(pyramid_half(h))),
                                     kStorage));
  }
  TREVANOKE_ASSIGN_OR_RETURN(
      const Buffer stats,
      device.create_buffer("Chroma block stats", at_least_16(4 * k), kStorage | kCopySrc));

  Commands down("Chroma pyramid");
  Pass pass{pipelines, device, down};
  TREVANOKE_TRY(pass.run(form == NoiseForm::kLinear ? PyramidEntry::kChromaExtractLinear
                                                    : PyramidEntry::kChromaExtract,
                         photo, planes[0], pyramid_sizes(w, h, w, h)));
  // The order matters. The next level has to be made from planes[i] before the last of the four
  // passes turns that plane into its detail band, and the statistics need the band, so they
  // follow.
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t lw = levels[i].width, lh = levels[i].height;
    const std::uint32_t cw = pyramid_half(lw), ch = pyramid_half(lh);
    TREVANOKE_TRY(
        pass.run(PyramidEntry::kDownVec2H, planes[i], scratch, pyramid_sizes(lw, lh, cw, lh)));
    TREVANOKE_TRY(
        pass.run(PyramidEntry::kDownVec2V, scratch, planes[i + 1], pyramid_sizes(cw, lh, cw, ch)));
    TREVANOKE_TRY(
        pass.run(PyramidEntry::kUpVec2H, planes[i + 1], scratch, pyramid_sizes(cw, ch, lw, ch)));
    TREVANOKE_TRY(
        pass.run(PyramidEntry::kUpVec2VSub, scratch, planes[i], pyramid_sizes(lw, ch, lw, lh)));
    const std::uint32_t bw = lw / 8, bh = lh / 8;
    // On level 0 this picks mask B, which may not have been created, but the level 0 branch below
    // does not use it and measures against the photo itself.
    const Buffer& mask = i % 2 == 1 ? mask_a : mask_b;
    if (bw > 0 && bh > 0) {
      PyramidParams p = pyramid_sizes(lw, lh, bw, bh);
      p.aux0 = static_cast<std::uint32_t>(offsets[i]);
      if (i == 0) {
        p.f0 = wb[0];
        p.f1 = wb[1];
        p.f2 = wb[2];
        p.f3 = MEASURABLE_PEAK;
        TREVANOKE_TRY(pass.run(PyramidEntry::kChromaBlockStatsL0, planes[0], photo, stats, p));
      } else {
        TREVANOKE_TRY(pass.run(PyramidEntry::kChromaBlockStats, planes[i], mask, stats, p));
      }
    }
    // Prepares the mask of the next level, so the last level skips it. Going from level 2 to 3
    // overwrites mask A, which is possible because the statistics of level 1, its last reader,
    // were recorded earlier.
    if (i + 1 < n) {
      if (i == 0) {
        PyramidParams p = pyramid_sizes(lw, lh, cw, ch);
        p.f0 = wb[0];
        p.f1 = wb[1];
        p.f2 = wb[2];
        p.f3 = MEASURABLE_PEAK;
        TREVANOKE_TRY(pass.run(PyramidEntry::kMaskDownL0, photo, mask_a, p));
      } else {
        const Buffer& from = i % 2 == 1 ? mask_a : mask_b;
        const Buffer& to = i % 2 == 1 ? mask_b : mask_a;
        TREVANOKE_TRY(pass.run(PyramidEntry::kMaskDown, from, to, pyramid_sizes(lw, lh, cw, ch)));
      }
    }
  }
  std::vector<float> values;
  // Without any block there is nothing to read back, but the pyramid passes still have to run, as
  // the second submission reads their planes. The values then stay empty and each level gets an
  // empty list.
  if (k > 0) {
    TREVANOKE_ASSIGN_OR_RETURN(
        values, read_back_f32(device, std::move(down), stats, k, cancel, serialized));
  } else {
    TREVANOKE_TRY(submit_and_wait(device, std::move(down), cancel, serialized));
  }
  std::vector<std::vector<float>> per_level(n);
  for (std::size_t i = 0; i < n; ++i) {
    // A level ends where the next begins, and the last ends at the total. A level without blocks
    // has equal bounds and yields an empty list.
    const std::uint64_t end = i + 1 < n ? offsets[i + 1] : k;
    per_level[i].assign(values.begin() + static_cast<std::ptrdiff_t>(offsets[i]),
                        values.begin() + static_cast<std::ptrdiff_t>(end));
  }
  const std::vector<float> thresholds = chroma_level_thresholds(levels, per_level, strengths);
  // The read-back may have taken a while, so a render superseded meanwhile stops here, before
  // anything is written into the photo.
  TREVANOKE_TRY(superseded_if(cancel));

  Commands up("Chroma reconstruction");
  Pass rebuild{pipelines, device, up};
  // Counts down from n - 1 to 0 without the unsigned index wrapping inside the body. Each step
  // enlarges the level below, which is the residual at first and the rebuilt image afterwards, and
  // joins it with the band in planes[i]. The finished image ends up in planes[0].
  for (std::size_t i = n; i-- > 0;) {
    const std::uint32_t lw = levels[i].width, lh = levels[i].height;
    const std::uint32_t cw = pyramid_half(lw), ch = pyramid_half(lh);
    TREVANOKE_TRY(
        rebuild.run(PyramidEntry::kUpVec2H, planes[i + 1], scratch, pyramid_sizes(cw, ch, lw, ch)));
    PyramidParams p = pyramid_sizes(lw, ch, lw, lh);
    p.f0 = thresholds[i];
    p.f1 = levels[i].weight;
    TREVANOKE_TRY(rebuild.run(PyramidEntry::kUpVec2VReconstructChroma, scratch, planes[i], p));
  }
  if (form == NoiseForm::kLinear) {
    TREVANOKE_TRY(rebuild.run(PyramidEntry::kChromaWritebackLinear, planes[0], photo,
                              linear_luma_params(w, h)));
  } else {
    TREVANOKE_TRY(
        rebuild.run(PyramidEntry::kChromaWriteback, planes[0], photo, pyramid_sizes(w, h, w, h)));
  }
  return submit_and_wait(device, std::move(up), cancel, serialized);
}

// Follows the chroma pass with one float per pixel and another memory layout: images alternate
// between two planes, and each level's band has its own buffer. As there, the photo is written
// only by the final pass.
base::Status denoise_luma_on_gpu(const PyramidPipelines& pipelines, Device& device, bool serialized,
                                 const Buffer& photo, std::uint32_t w, std::uint32_t h,
                                 const std::array<float, 3>& white_balance, float scale,
                                 const LumaSettings& luma, const base::CancelFlag* cancel,
                                 NoiseForm form) {
  TREVANOKE_TRY(superseded_if(cancel));
  const std::vector<NoiseLevel> levels = levels_of(w, h, scale, form);
  if (levels.empty()) return {};
  TREVANOKE_TRY(check_pyramid_limits(device.limits(), 4ull * w * h, w, h));
  const std::size_t n = levels.size();
  const bool linear = form == NoiseForm::kLinear;
  // The square-root form measures against the square-root luminance of a just-clipped white;
  // the linear form against its linear luminance guide, from a share of the lowest clip level.
  const std::array<float, 3> clip = multipliers(white_balance);
  const float white = linear
                          ? kDenoiseLumaClipShare * std::min({clip[0], clip[1], clip[2]})
                          : sqrt_luma_white({white_balance[0], white_balance[1], white_balance[2]});

  using PlanePair = std::array<Buffer, 2>;
  TREVANOKE_ASSIGN_OR_RETURN(const PlanePair plane,
                             plane_pair(device, "Luma plane A", "Luma plane B", w, h));
  // The bands cannot share memory the way the planes do, since the second submission still needs
  // every one of them.
  std::vector<Buffer> detail(n);
  std::vector<std::uint64_t> offsets(n, 0);
  std::uint64_t count = 0;
  for (std::size_t i = 0; i < n; ++i) {
    TREVANOKE_ASSIGN_OR_RETURN(
        detail[i],
        device.create_buffer("Luma detail band",
                             at_least_16(4ull * levels[i].width * levels[i].height), kStorage));
    offsets[i] = count;
    // One float per whole block, so a level of 100 × 60 takes 84.
    count += std::uint64_t{levels[i].width / 8} * (levels[i].height / 8);
  }
  TREVANOKE_ASSIGN_OR_RETURN(
      const Buffer scratch,
      device.create_buffer(
          "Luma pyramid scratch",
          at_least_16(4ull * std::max<std::uint64_t>(std::uint64_t{w} * pyramid_half(h),
                                                     std::uint64_t{pyramid_half(w)} * h)),
          kStorage));
  TREVANOKE_ASSIGN_OR_RETURN(
      const Buffer stats,
      device.create_buffer("Luma block stats", at_least_16(4 * count), kStorage | kCopySrc));

  // The linear form's guide: the linear luminance (not finite: past every limit), halved with
  // the levels.
  PlanePair guide;
  if (linear) {
    TREVANOKE_ASSIGN_OR_RETURN(guide, plane_pair(device, "Luma guide A", "Luma guide B", w, h));
  }

  Commands down("Luma pyramid");
  Pass pass{pipelines, device, down};
  if (linear) {
    TREVANOKE_TRY(
        pass.run(PyramidEntry::kLumaExtractLinear, photo, plane[0], linear_luma_params(w, h)));
    TREVANOKE_TRY(
        pass.run(PyramidEntry::kLumaGuideLinear, photo, guide[0], linear_luma_params(w, h)));
  } else {
    TREVANOKE_TRY(pass.run(PyramidEntry::kLumaExtract, photo, plane[0], pyramid_sizes(w, h, w, h)));
  }
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t lw = levels[i].width, lh = levels[i].height;
    const std::uint32_t cw = pyramid_half(lw), ch = pyramid_half(lh);
    // With three levels the images go to planes 0, 1 and 0, and the residual to plane 1. Making
    // the next level overwrites the one before the current, whose band is already stored.
    const Buffer& cur = plane[i % 2];
    const Buffer& next = plane[(i + 1) % 2];
    TREVANOKE_TRY(pass.run(PyramidEntry::kDownF32H, cur, scratch, pyramid_sizes(lw, lh, cw, lh)));
    TREVANOKE_TRY(pass.run(PyramidEntry::kDownF32V, scratch, next, pyramid_sizes(cw, lh, cw, ch)));
    TREVANOKE_TRY(pass.run(PyramidEntry::kUpF32H, next, scratch, pyramid_sizes(cw, ch, lw, ch)));
    TREVANOKE_TRY(
        pass.run(PyramidEntry::kUpF32VSub, cur, scratch, detail[i], pyramid_sizes(lw, ch, lw, lh)));
    const std::uint32_t bw = lw / 8, bh = lh / 8;
    // The linear form measures its blocks against the guide of the same level, the square-root
    // form against the level's own image.
    const Buffer& measured = linear ? guide[i % 2] : cur;
    if (bw > 0 && bh > 0) {
      PyramidParams p = pyramid_sizes(lw, lh, bw, bh);
      p.aux0 = static_cast<std::uint32_t>(offsets[i]);
      p.f0 = white;
      TREVANOKE_TRY(pass.run(PyramidEntry::kLumaBlockStats, measured, detail[i], stats, p));
    }
    // Uses the shared scratch again, so it has to come after the band pass that reads the enlarged
    // image from it. It overwrites the guide of the level before, which has been measured by then.
    if (linear && i + 1 < n) {
      const Buffer& coarser = guide[(i + 1) % 2];
      TREVANOKE_TRY(
          pass.run(PyramidEntry::kDownF32H, measured, scratch, pyramid_sizes(lw, lh, cw, lh)));
      TREVANOKE_TRY(
          pass.run(PyramidEntry::kDownF32V, scratch, coarser, pyramid_sizes(cw, lh, cw, ch)));
    }
  }
  std::vector<float> values;
  // As in the chroma pass, a pyramid without blocks is still submitted, because the rebuild needs
  // its bands and residual.
  if (count > 0) {
    TREVANOKE_ASSIGN_OR_RETURN(
        values, read_back_f32(device, std::move(down), stats, count, cancel, serialized));
  } else {
    TREVANOKE_TRY(submit_and_wait(device, std::move(down), cancel, serialized));
  }
  std::vector<std::vector<float>> per_level(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t end = i + 1 < n ? offsets[i + 1] : count;
    per_level[i].assign(values.begin() + static_cast<std::ptrdiff_t>(offsets[i]),
                        values.begin() + static_cast<std::ptrdiff_t>(end));
  }
  const std::vector<float> thresholds = luma_level_thresholds(levels, per_level, luma, form);
  TREVANOKE_TRY(superseded_if(cancel));

  Commands up("Luma reconstruction");
  Pass rebuild{pipelines, device, up};
  // Retraces the alternation backwards: step i reads plane (i + 1) % 2 and writes plane i % 2. The
  // first step finds the residual where the downward loop left it, and step 0 leaves the result in
  // plane 0 for the write-back.
  for (std::size_t i = n; i-- > 0;) {
    const std::uint32_t lw = levels[i].width, lh = levels[i].height;
    const std::uint32_t cw = pyramid_half(lw), ch = pyramid_half(lh);
    TREVANOKE_TRY(rebuild.run(PyramidEntry::kUpF32H, plane[(i + 1) % 2], scratch,
                              pyramid_sizes(cw, ch, lw, ch)));
    PyramidParams p = pyramid_sizes(lw, ch, lw, lh);
    p.f0 = thresholds[i];
    p.f1 = levels[i].weight;
    TREVANOKE_TRY(
        rebuild.run(PyramidEntry::kUpF32VReconstructLuma, scratch, detail[i], plane[i % 2], p));
  }
  if (linear) {
    TREVANOKE_TRY(
        rebuild.run(PyramidEntry::kLumaWritebackLinear, plane[0], photo, linear_luma_params(w, h)));
  } else {
    TREVANOKE_TRY(
        rebuild.run(PyramidEntry::kLumaWriteback, plane[0], photo, pyramid_sizes(w, h, w, h)));
  }
  return submit_and_wait(device, std::move(up), cancel, serialized);
}

// Cancellation and lack of memory are not remembered, so a later request can try again. Any other
// error is stored in the context, and while it is there denoise_resident_photo returns at once.
void record_pyramid_failure(GpuContext& context, const base::Error& error,
                            const base::CancelFlag* cancel) {
  if (is_cancelled(cancel) || is_pyramid_out_of_memory(error)) return;
  context.pyramid_error = error.message;
  if (context.on()) context.evict_denoised_photo();
}

namespace {

std::array<float, 3> gains_of(const decode::DevelopedPhoto& photo) {
  return {photo.description.gains[0], photo.description.gains[1], photo.description.gains[2]};
}

// The photo's pixels in a new buffer `label` (copied on the device from the photo resident
// under `resident`, else uploaded), the chroma then the luminance pass on them.
base::Result<Buffer> denoise_on_device(GpuContext& context, std::string_view label,
                                       const decode::DevelopedPhoto& photo, const void* resident,
                                       const std::optional<std::array<float, 5>>& chroma,
                                       const std::optional<LumaSettings>& luma,
                                       const base::CancelFlag* cancel,
                                       NoiseForm form = NoiseForm::kSquareRoot) {
  const decode::PixelStore& store = photo.image.pixels;
  const auto w = static_cast<std::uint32_t>(store.width());
  const auto h = static_cast<std::uint32_t>(store.height());
  TREVANOKE_ASSIGN_OR_RETURN(
      const Buffer buffer,
      device_photo_copy(context, label, store, resident, kStorage | kCopySrc | kCopyDst, cancel));
  TREVANOKE_ASSIGN_OR_RETURN(const std::shared_ptr<const PyramidPipelines> pipelines,
                             pyramid_pipelines(context));
  // Must match the reading in levels_of: an octave offset for the linear form, a ratio for the
  // other.
  const float scale = form == NoiseForm::kLinear ? denoise_level_offset(photo) : noise_scale(photo);
  if (chroma) {
    TREVANOKE_TRY(denoise_chroma_on_gpu(*pipelines, context.device(), context.serialized(), buffer,
                                        w, h, gains_of(photo), scale, *chroma, cancel, form));
  }
  if (luma) {
    TREVANOKE_TRY(denoise_luma_on_gpu(*pipelines, context.device(), context.serialized(), buffer, w,
                                      h, gains_of(photo), scale, *luma, cancel, form));
  }
  return buffer;
}

// Compares exactly and includes the lengths. A NaN equals nothing, so settings holding one never
// match a kept result.
bool same_values(std::span<const float> a, std::span<const float> b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace

// Answers with the kept token if the request matches the kept result, otherwise computes a new
// result that replaces it. An empty answer means there is no GPU result for this request, whether
// from an error, a cancel or a plan this path does not take.
std::optional<std::shared_ptr<const void>> denoise_resident_photo(GpuContext& context,
                                                                  const base::CancelFlag* cancel,
                                                                  const DenoiseRequest& request) {
  if (context.pyramid_error.has_value() || !context.on()) return std::nullopt;
  const color_noise::NoiseReductionPlan& plan = request.plan;
  const auto fail = [&](base::Error error) -> std::optional<std::shared_ptr<const void>> {
    record_pyramid_failure(context, error, cancel);
    return std::nullopt;
  };
  // Passing through fail stores nothing here, as the recorder ignores errors of a cancelled
  // render.
  if (is_cancelled(cancel)) return fail(render_superseded());
  if (!plan.chroma && !plan.luma) {
    return fail(base::Error(base::ErrorKind::kInvalid, std::string(kDenoiseNeedsWork)));
  }
  const std::array<float, 3> luma_values = {plan.luma_amount, plan.luma_detail, plan.luma_contrast};
  const DenoisedRecord* kept = denoised_record(context);
  // Settings of a pass that is switched off are not compared, so moving the luminance amount while
  // luminance is off still finds the kept result. The null test on the request is needed: a source
  // that has expired locks to null and would otherwise equal a null photo.
  if (kept != nullptr && request.photo != nullptr && kept->source.lock() == request.photo &&
      kept->form == static_cast<std::uint8_t>(request.form) &&
      kept->ai_denoise_copy == plan.ai_denoise_copy &&
      (plan.ai_denoise_copy == nullptr || kept->ai_denoise_amount == plan.ai_denoise_amount) &&
      kept->chroma_state == (plan.chroma ? 1u : 0u) &&
      (!plan.chroma || same_values(kept->chroma, plan.chroma_strengths)) &&
      kept->luma_state == (plan.luma ? 1u : 0u) &&
      (!plan.luma || same_values(kept->luma, luma_values))) {
    return kept->token;
  }
  // Drops the old result before the new buffer is created, so the context does not hold both at
  // once. If the new run fails, nothing is kept.
  context.evict_denoised_photo();
  if (request.photo == nullptr) {
    return fail(base::Error(base::ErrorKind::kInvalid, std::string(kPhotoExceedsPyramid)));
  }
  const decode::DevelopedPhoto& photo = *request.photo;
  const std::size_t w = photo.image.pixels.width(), h = photo.image.pixels.height();
  if (!photo_fits_pyramid(context.device().limits(), w, h)) {
    return fail(base::Error(base::ErrorKind::kTooLarge, std::string(kPhotoExceedsPyramid)));
  }
  // The AI Denoise blend is made by the CPU noise reduction; a plan that carries a copy stays
  // there.
  if (plan.ai_denoise_copy != nullptr) return std::nullopt;
  const std::shared_ptr<const decode::DevelopedPhoto>& source = request.photo;
  // A placeholder that the block below overwrites. It is declared outside so that the result
  // outlives the error scopes.
  base::Result<Buffer> done = base::fail(base::ErrorKind::kOther, "");
  {
    PyramidErrorScopes scopes(context);
    // The resident pixels are looked up under the identity if the request has one, else under the
    // photo's own address. The finished record is kept under the same choice.
    done = denoise_on_device(
        context, "Resident denoised photo", *source,
        request.identity ? request.identity.get() : source.get(),
        plan.chroma ? std::optional(plan.chroma_strengths) : std::nullopt,
        plan.luma
            ? std::optional(LumaSettings{plan.luma_amount, plan.luma_detail, plan.luma_contrast})
            : std::nullopt,
        cancel, request.form);
    // An error caught by the scopes overrides a result that looked successful, so a buffer from a
    // failed device operation is not kept.
    if (std::optional<base::Error> caught = scopes.pop()) done = std::unexpected(*caught);
  }
  context.settle_device();
  if (!done.has_value()) return fail(std::move(done).error());
  DenoisedRecord record;
  record.form = static_cast<std::uint8_t>(request.form);
  record.chroma_state = plan.chroma ? 1 : 0;
  record.chroma = plan.chroma_strengths;
  record.luma_state = plan.luma ? 1 : 0;
  record.luma = luma_values;
  record.ai_denoise_copy = plan.ai_denoise_copy;
  record.ai_denoise_amount = plan.ai_denoise_amount;
  record.source = request.photo;
  // The token stands for this result by its address alone; the 0 means nothing. A new allocation
  // per run keeps tokens of earlier results from matching while someone still holds them.
  record.token = std::make_shared<const int>(0);
  record.buffer = std::move(*done);
  record.width = static_cast<std::uint32_t>(w);
  record.height = static_cast<std::uint32_t>(h);
  // Copied out first, because the record is moved away in the next statement.
  const std::shared_ptr<const void> token = record.token;
  keep_denoised_record(context, std::move(record),
                       request.identity ? request.identity : request.photo);
  return token;
}

// A token of a result that has since been replaced or evicted no longer matches and gives nothing,
// as does a null token.
std::optional<Buffer> denoised_buffer_for_token(const GpuContext& context,
                                                const std::shared_ptr<const void>& token) {
  const DenoisedRecord* kept = denoised_record(context);
  if (kept == nullptr || token == nullptr || kept->token != token) return std::nullopt;
  return kept->buffer;
}

// Runs the square-root form, the default of denoise_on_device, and returns the result as a CPU
// photo. It neither looks at nor changes the kept record, and it passes errors to the caller
// without storing them in the context.
base::Result<SharedDevelopment> pyramid_resident_photo(
    GpuContext& context, const decode::DevelopedPhoto& photo,
    const std::optional<std::array<float, 5>>& chroma, const std::optional<LumaSettings>& luma,
    const base::CancelFlag* cancel) {
  TREVANOKE_TRY(superseded_if(cancel));
  const auto w = static_cast<std::uint32_t>(photo.image.pixels.width());
  const auto h = static_cast<std::uint32_t>(photo.image.pixels.height());
  if (!photo_fits_pyramid(context.device().limits(), w, h)) {
    return base::fail(base::ErrorKind::kTooLarge, std::string(kPhotoExceedsPyramid));
  }
  base::Result<std::vector<float>> pixels = std::vector<float>();
  {
    PyramidErrorScopes scopes(context);
    base::Result<Buffer> done =
        denoise_on_device(context, "Preview pyramid photo", photo, &photo, chroma, luma, cancel);
    if (done.has_value()) {
      // The read-back happens inside the error scopes, so device errors it causes are caught by
      // the pop below as well.
      pixels = read_back_rgb_f32(context.device(), *done, w, h, cancel, context.serialized());
    } else {
      pixels = std::unexpected(std::move(done).error());
    }
    if (std::optional<base::Error> caught = scopes.pop()) pixels = std::unexpected(*caught);
  }
  // Runs before the result is examined, so the device is settled after a failure too.
  context.settle_device();
  if (!pixels.has_value()) return std::unexpected(std::move(pixels).error());
  TREVANOKE_ASSIGN_OR_RETURN(base::Image3F image, unpack_rgb(*pixels, w, h));
  return std::make_shared<const decode::DevelopedPhoto>(
      photo_like(photo, decode::PixelStore(std::move(image))));
}

}  // namespace trevanoke::engine::gpu
