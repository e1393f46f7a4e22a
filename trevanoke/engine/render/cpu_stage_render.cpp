#include "trevanoke/engine/render/cpu_stage_render.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

#include "trevanoke/base/pool.h"
#include "trevanoke/engine/develop/pixel.h"
#include "trevanoke/engine/develop/pixel_lanes.h"
#include "trevanoke/engine/develop/region_rows.h"
#include "trevanoke/engine/geometry/render_geometry.h"
#include "trevanoke/engine/geometry/sampler_setup.h"
#include "trevanoke/engine/masks/mask_adjustments.h"
#include "trevanoke/engine/render/quality_render.h"
#include "trevanoke/engine/render/stage_fingerprint.h"
#include "trevanoke/engine/tone/colour_stage.h"
#include "trevanoke/engine/tone/measurement_warp.h"
#include "trevanoke/engine/tone/profile_render_setup.h"
#include "trevanoke/engine/tone/tone_stage.h"
#include "trevanoke/model/recipe_validation.h"

namespace trevanoke::engine {

namespace {

// Pixels a piece of a parallel pixel loop covers: the range is cut into pieces of equal length,
// at least sixteen a thread (so the last pieces to finish keep the threads busy to the end),
// none shorter than 1024 pixels. Every pixel is independent, so the results do not depend on
// the cut.
std::size_t piece_pixels(std::size_t pixels) {
  const std::size_t pieces = 16 * base::default_thread_count();
  return std::max<std::size_t>(1024, (pixels + pieces - 1) / pieces);
}

// Runs body(first pixel, interleaved RGB span of the piece) over `out` in parallel. A piece is
// zeroed first (on its own thread, so a fresh buffer's pages are faulted in side by side) unless
// the body writes every float of it whenever the render is not cancelled: the develop loops,
// whose buffer a cancelled render drops.
enum class Piece : bool { kZeroed, kWritten };
template <class Body>
void for_pixel_pieces(std::span<float> out, Body&& body, Piece piece_kind = Piece::kZeroed) {
  const std::size_t piece = piece_pixels(out.size() / 3);
  (void)base::parallel_chunks(out, 3 * piece, [&](std::size_t k, std::span<float> chunk) {
    if (piece_kind == Piece::kZeroed) std::fill(chunk.begin(), chunk.end(), 0.0f);
    body(k * piece, chunk);
  });
}

// The most pixels one stage buffer holds: far above any photo (2,147,483,648 pixels, 24 GiB of
// samples), so only a view no photo can fill is refused.
constexpr uint64_t kMaxStagePixels = uint64_t{1} << 31;

// `per_pixel` floats for each of `count` pixels, unwritten: only for buffers that parallel
// pieces write whole. The region is checked against the geometry's output, but a view's output
// is the caller's: a buffer above the bound, or one that cannot be had, is an error, never a
// throw.
base::Result<base::UninitVector<float>> float_buffer(uint64_t count, std::size_t per_pixel) {
  using Vector = base::UninitVector<float>;
  const auto too_large = [] {
    return base::fail(base::ErrorKind::kTooLarge, "The render region is too large to allocate");
  };
  if (count > kMaxStagePixels) return too_large();
  try {
    return Vector(static_cast<std::size_t>(count) * per_pixel);
  } catch (const std::bad_alloc&) {
    return too_large();
  } catch (const std::length_error&) {
    return too_large();
  }
}
// Three floats a pixel, unwritten: only for buffers that for_pixel_pieces fills.
base::Result<base::UninitVector<float>> stage_pixels(uint64_t count) {
  return float_buffer(count, 3);
}

SamplingPhoto sampling_photo(const RenderPhoto& photo, const TonePhoto* sampled) {
  SamplingPhoto s = photo.sampling();
  if (sampled != nullptr && sampled->pixels) s.pixels = sampled->pixels->view();
  return s;
}

// The masks' weights and vectors as the row worker reads them.
masks::MaskWeightsView weights_view(const MaskWeights& masks) {
  return {std::span<const uint8_t>(*masks.weights()),
          std::span<const LocalVector>(masks.adjustments()),
          masks::set_entries(masks.adjustments())};
}

bool sets_local_tone(const MaskWeights& masks) {
  return std::any_of(masks.adjustments().begin(), masks.adjustments().end(),
                     [](const LocalVector& v) { return v[4] != 0.0f || v[5] != 0.0f; });
}

base::Status check_space(const RenderContext* context, OutputSpace space) {
  if (context != nullptr && context->stage_space() != space) {
    return base::fail(base::ErrorKind::kInvalid, std::string(kStageSpaceMismatch));
  }
  return {};
}

// The masks of a region: the weights (cached in the workspace when a cache is given), then the
// masks' local Texture on the samples.
}  // namespace

base::Result<std::shared_ptr<const MaskWeights>> region_mask_weights(
    const RenderPhoto& photo, const MeasurementCopy* copy, const model::Recipe& recipe,
    const Geometry& geometry, const RenderRegion& region, float spread,
    const RegionSamples* samples, const base::CancelFlag* cancel, RenderContext* context,
    const RenderServices& services) {
  const MaskPhoto mask_photo = photo.mask_photo();
  const GeometryView view(geometry);
  const std::optional<Sampler> sampler = render_sampler(photo, recipe, services);
  MaskWeightsRequest request;
  request.photo = photo.identity();
  request.mask_photo = &mask_photo;
  request.render = {&mask_photo, &view, geometry.out[0], geometry.out[1],
                    sampler ? &sampler->lens : nullptr};
  request.crop = geometry.crop;
  request.region = {region.left, region.top, region.width, region.height};
  request.sigma = spread;
  request.sampled = samples;
  if (context != nullptr) request.present = context->stage_present;
  // A range mask reads the colours of the region developed without masks.
  const auto develop = [&](const model::Recipe& without_masks,
                           const RegionSamples& sampled) -> base::Result<std::vector<Vec3>> {
    TREVANOKE_ASSIGN_OR_RETURN(
        StagePixels rows, render_tone_rows(photo, copy, without_masks, sampled, cancel, nullptr,
                                           PixelTap::kFinished, OutputSpace::kSrgb, services));
    std::vector<Vec3> colours(rows.pixels.size() / 3);
    for (std::size_t i = 0; i < colours.size(); ++i) {
      colours[i] = {rows.pixels[3 * i], rows.pixels[3 * i + 1], rows.pixels[3 * i + 2]};
    }
    return colours;
  };
  return cached_mask_weights(request, recipe, context != nullptr ? &context->stages.masks : nullptr,
                             services.assets, develop, cancel);
}

namespace {

base::Result<MaskedSamples> masks_and_texture(const RenderPhoto& photo, const MeasurementCopy& copy,
                                              const model::Recipe& recipe, const Geometry& geometry,
                                              const RenderRegion& region, float spread,
                                              std::shared_ptr<const RegionSamples> samples,
                                              const base::CancelFlag* cancel,
                                              RenderContext* context,
                                              const RenderServices& services) {
  MaskedSamples out;
  TREVANOKE_ASSIGN_OR_RETURN(
      out.masks, region_mask_weights(photo, &copy, recipe, geometry, region, spread, samples.get(),
                                     cancel, context, services));
  TREVANOKE_ASSIGN_OR_RETURN(
      out.samples,
      cached_texture_stage(copy.texture_photo ? copy.texture_photo
                           : copy.photo       ? copy.photo
                                              : photo.tone,
                           copy.pixel_scale, recipe, std::move(samples), out.masks.get(),
                           context != nullptr ? &context->stages.stages : nullptr, cancel));
  return out;
}

// The plain path: sampled and developed in one pass, no masks.
base::Result<StagePixels> plain_stages(const RenderPhoto& photo, const MeasurementCopy& copy,
                                       const model::Recipe& recipe, const Geometry& geometry,
                                       const RenderRegion& region, float spread,
                                       const base::CancelFlag* cancel, OutputSpace space,
                                       const RenderServices& services) {
  TREVANOKE_ASSIGN_OR_RETURN(
      const RegionDevelop develop,
      region_develop(photo, &copy, recipe, nullptr, PixelTap::kFinished, space, services));
  const ProfileRenderSetup& setup = develop.setup;
  const PixelStages& stages = develop.stages;
  TREVANOKE_TRY(check_viewport_region(geometry, region));
  StagePixels out;
  out.width = region.width;
  out.height = region.height;
  TREVANOKE_ASSIGN_OR_RETURN(out.pixels, stage_pixels(uint64_t{region.width} * region.height));
  const std::optional<Sampler> sampler = render_sampler(photo, recipe, services);
  const SamplingPhoto sampling = sampling_photo(photo, copy.texture_photo.get());
  const GeometryView view(geometry);
  const PixelContext context{recipe, stages, setup};
  RegionRowsEnvironment env;
  env.pass = {region.left,     region.top,      region.width, region.height,
              geometry.out[0], geometry.out[1], spread,       cancel_flag_of(cancel)};
  env.photo = &sampling;
  env.sampler = sampler ? &*sampler : nullptr;
  env.geometry = &view;
  env.context = &context;
  for_pixel_pieces(
      out.pixels,
      [&](std::size_t first, std::span<float> chunk) { render_region_rows(chunk, first, env); },
      Piece::kWritten);
  if (is_cancelled(cancel)) return std::unexpected(render_superseded());
  return out;
}

}  // namespace

ToneRequest render_tone_request(const RenderPhoto& photo, const MeasurementCopy* copy,
                                const RenderServices& services) {
  ToneRequest request;
  request.lens_setup = services.lens_setup;
  request.photo = copy != nullptr && copy->photo ? copy->photo : photo.tone;
  if (copy != nullptr) {
    request.measurement_copy = copy->second_copy;
    request.second_copy = copy->second_copy;
    request.small_copy = copy->measurement_copy;
    request.tone_list = copy->tone_results;
  }
  return request;
}

base::Result<RegionDevelop> region_develop(const RenderPhoto& photo, const MeasurementCopy* copy,
                                           const model::Recipe& recipe, const MaskWeights* masks,
                                           PixelTap mode, OutputSpace space,
                                           const RenderServices& services) {
  const ToneRequest request = render_tone_request(photo, copy, services);
  if (!request.photo) {
    return base::fail(base::ErrorKind::kInvalid, "The photo has no pixels to develop");
  }
  RegionDevelop out;
  out.request = request;
  out.setup = profile_render_setup(*request.photo, recipe);
  const bool local_tone = masks != nullptr && sets_local_tone(*masks);
  out.stages = tone_stage(request, recipe, out.setup, local_tone, services.accelerator);
  out.stages.tap = mode;
  out.stages.output_space = static_cast<uint8_t>(space);
  if (masks != nullptr && photo.facts) {
    out.wb_slopes = local_white_balance_slopes(*photo.facts, recipe, services.profiles);
  }
  return out;
}

base::Result<MaskedSamples> sampled_masks_and_texture(
    const RenderPhoto& photo, const MeasurementCopy& copy, const model::Recipe& recipe,
    const Geometry& geometry, const RenderRegion& region, float spread,
    std::shared_ptr<const RegionSamples> samples, const base::CancelFlag* cancel,
    RenderContext* context, const RenderServices& services) {
  return masks_and_texture(photo, copy, recipe, geometry, region, spread, std::move(samples),
                           cancel, context, services);
}

FloatRgbImage float_image(StagePixels&& stage, KeptBuffers* kept) {
  FloatRgbImage out;
  out.width = stage.width;
  out.height = stage.height;
  if (kept != nullptr) out.pixels = kept->take_output(stage.pixels.size() / 3);
  out.pixels.resize(stage.pixels.size() / 3);
  constexpr std::size_t kPiece = 1 << 16;
  (void)base::parallel_chunks(std::span<RgbF>(out.pixels), kPiece,
                              [&](std::size_t k, std::span<RgbF> chunk) {
                                const float* in = stage.pixels.data() + 3 * k * kPiece;
                                for (std::size_t i = 0; i < chunk.size(); ++i) {
                                  chunk[i] = {in[3 * i], in[3 * i + 1], in[3 * i + 2]};
                                }
                              });
  // A caller's copy must not keep the stage buffer alive.
  release_stage_pixels(stage, kept);
  return out;
}

void release_stage_pixels(StagePixels& stage, KeptBuffers* kept) {
  if (kept != nullptr) kept->keep_stage(std::move(stage.pixels));
  base::UninitVector<float>().swap(stage.pixels);
}

base::Status check_viewport_region(const Geometry& geometry, const RenderRegion& region) {
  const uint64_t right = uint64_t{region.left} + region.width;
  const uint64_t bottom = uint64_t{region.top} + region.height;
  if (region.width == 0 || region.height == 0 || right > geometry.out[0] ||
      bottom > geometry.out[1]) {
    return base::fail(base::ErrorKind::kInvalid, std::string(kInvalidViewportRegion));
  }
  return {};
}

std::optional<Sampler> render_sampler(const RenderPhoto& photo, const model::Recipe& recipe,
                                      const RenderServices& services) {
  if (!photo.tone) return std::nullopt;
  if (services.lens_setup != nullptr && photo.facts) {
    LensPhoto lens;
    lens.facts = photo.facts.get();
    lens.size = photo.whole_size();
    lens.keep_alive = photo.facts;
    lens.measured_ca = photo.lateral_colour(recipe);
    return build_sampler(lens, recipe, *services.lens_setup);
  }
  // The lens model is placed in the whole image, whatever part of it the photo holds.
  TonePhoto whole = *photo.tone;
  whole.crop.width = photo.whole_size()[0];
  whole.crop.height = photo.whole_size()[1];
  std::optional<LensModel> lens = copy_lens_model(whole, recipe);
  if (!lens) return std::nullopt;
  Sampler sampler;
  sampler.lens = std::move(*lens);
  return sampler;
}

StageInput stage_input_for(const RenderPhoto& photo, const model::Recipe& recipe,
                           const Geometry& geometry, const RenderRegion& region, float spread) {
  StageInput key;
  key.photo = photo.identity();
  key.fingerprint = photo_stage_fingerprint(recipe);
  key.out_width = geometry.out[0];
  key.out_height = geometry.out[1];
  key.crop = geometry.crop;
  key.region = {region.left, region.top, region.width, region.height};
  key.spread = spread;
  return key;
}

base::Result<std::shared_ptr<const RegionSamples>> sample_viewport_region(
    const RenderPhoto& photo, const model::Recipe& recipe, const Geometry& geometry,
    const RenderRegion& region, float spread, const base::CancelFlag* cancel,
    const RenderServices& services, const TonePhoto* sampled) {
  TREVANOKE_TRY(check_viewport_region(geometry, region));
  if (!photo.tone || !photo.tone->pixels) {
    return base::fail(base::ErrorKind::kInvalid, "The photo has no pixels to sample");
  }
  const std::optional<Sampler> sampler = render_sampler(photo, recipe, services);
  const SamplingPhoto sampling = sampling_photo(photo, sampled);
  const GeometryView view(geometry);
  const uint64_t count = uint64_t{region.width} * region.height;
  auto out = std::make_shared<RegionSamples>();
  out->width = region.width;
  out->height = region.height;
  // Both buffers are written whole by the pieces, each piece faulting in its own pages.
  TREVANOKE_ASSIGN_OR_RETURN(out->samples, float_buffer(count, 3));
  TREVANOKE_ASSIGN_OR_RETURN(out->positions, float_buffer(count, 2));
  const RegionPass pass{region.left,     region.top,      region.width, region.height,
                        geometry.out[0], geometry.out[1], spread,       cancel_flag_of(cancel)};
  const Sampler* sampler_ptr = sampler ? &*sampler : nullptr;
  const std::size_t piece = piece_pixels(count);
  (void)base::parallel_chunks(
      std::span<float>(out->samples), 3 * piece, [&](std::size_t k, std::span<float> chunk) {
        const std::size_t first = k * piece;
        sample_region_pixels(
            pass, sampling, sampler_ptr, view, first, chunk,
            std::span<float>(out->positions).subspan(2 * first, chunk.size() / 3 * 2));
      });
  if (is_cancelled(cancel)) return std::unexpected(render_superseded());
  return std::shared_ptr<const RegionSamples>(std::move(out));
}

base::Result<StagePixels> render_tone_rows(
    const RenderPhoto& photo, const MeasurementCopy* copy, const model::Recipe& recipe,
    const RegionSamples& samples, const base::CancelFlag* cancel, const MaskWeights* masks,
    PixelTap mode, OutputSpace space, const RenderServices& services, const GpuDevelopStep* gpu,
    std::shared_ptr<const void> samples_owner, StageCache* cache) {
  const bool local_tone = masks != nullptr && sets_local_tone(*masks);
  TREVANOKE_ASSIGN_OR_RETURN(const RegionDevelop develop,
                             region_develop(photo, copy, recipe, masks, mode, space, services));
  const ToneRequest& request = develop.request;
  const ProfileRenderSetup& setup = develop.setup;
  const PixelStages& stages = develop.stages;
  PixelContext context{recipe, stages, setup};
  context.wb_slopes = develop.wb_slopes;
  const std::size_t count = std::size_t{samples.width} * samples.height;
  if (samples.samples.size() < 3 * count || samples.positions.size() < 2 * count ||
      (masks != nullptr && masks->weights()->size() < count * masks->mask_count())) {
    return base::fail(base::ErrorKind::kInvalid, "The sampled region does not have its size");
  }
  StagePixels out;
  out.width = samples.width;
  out.height = samples.height;
  if (gpu != nullptr && *gpu && mode == PixelTap::kFinished) {
    GpuDevelopRequest offer{&samples, samples_owner,     &stages, &setup, &recipe,
                            masks,    context.wb_slopes, space,   cancel};
    if (std::optional<FloatRgbImage> developed = (*gpu)(offer)) {
      out.pixels.reserve(3 * developed->pixels.size());
      for (const RgbF& p : developed->pixels)
        out.pixels.insert(out.pixels.end(), p.begin(), p.end());
      return out;
    }
  }
  // The develop writes every float: a buffer of the workspace's last render serves.
  if (cache != nullptr) out.pixels = cache->buffers.take_stage(3 * count);
  if (out.pixels.size() != 3 * count) {
    TREVANOKE_ASSIGN_OR_RETURN(out.pixels, stage_pixels(count));
  }
  RowsEnvironment env;
  env.cancel = cancel_flag_of(cancel);
  env.samples = samples.samples;
  env.positions = samples.positions;
  if (masks != nullptr) env.masks = weights_view(*masks);
  env.context = &context;
  // A preview's scene-stage results kept in the workspace: a render that changes only settings
  // read after the scene stage starts from them; any other keeps its own for the next.
  const bool keeps = cache != nullptr && samples_owner && mode == PixelTap::kFinished &&
                     count <= kSceneStagePixels;
  const SceneStageSources sources = {masks != nullptr ? masks->weights() : nullptr, request.photo,
                                     request.measurement_copy, request.second_copy,
                                     request.small_copy};
  const std::vector<LocalVector> no_adjustments;
  const std::vector<LocalVector>& adjustments =
      masks != nullptr ? masks->adjustments() : no_adjustments;
  const auto key_of = [&](model::Recipe r) {
    return SceneStageKey::of(sources, adjustments, std::move(r), context.wb_slopes, local_tone,
                             services.accelerator, services.lens_setup);
  };
  // The kept results of one stage (the scene stage's, the profile finish's) for this render: the
  // list's that match the stage's key, which the develop reads, or new ones it writes, kept after
  // it under the key.
  struct KeptStage {
    std::optional<SceneStageKey> key;
    std::shared_ptr<const SceneStagePixels> results;
    std::shared_ptr<SceneStagePixels> made;
  };
  using StageResults = StageList<SceneStageKey, SceneStagePixels, 2>;
  const auto look_up = [&](StageResults& list, model::Recipe stage_recipe, const float*& in,
                           float*& out) {
    KeptStage stage;
    stage.key = key_of(std::move(stage_recipe));
    stage.results = list.find(samples_owner.get(), [&](const SceneStageKey& k) {
      return k.matches(sources, *stage.key);
    });
    if (stage.results && stage.results->pixels == count) {
      in = stage.results->values.get();
      stage.key.reset();
      return stage;
    }
    // Left unset: the develop writes every value that is later read. The results a full list
    // drops on their insertion lend them their memory.
    stage.made = list.take_last([&](const SceneStagePixels& p) { return p.pixels == count; });
    if (!stage.made) {
      if (float* values = new (std::nothrow) float[3 * count]) {
        stage.made = std::make_shared<SceneStagePixels>(
            SceneStagePixels{std::unique_ptr<float[]>(values), count});
      }
    }
    stage.results = stage.made;
    if (stage.made) out = stage.made->values.get();
    return stage;
  };
  const auto keep = [&](StageResults& list, KeptStage& stage) {
    if (!stage.made) return;
    const SceneStageKey now = *stage.key;
    list.insert(
        samples_owner, std::move(*stage.key),
        [&](const SceneStageKey& k) { return k.matches(sources, now); }, std::move(stage.made),
        3 * count * sizeof(float));
  };
  const bool keeps_stages = keeps && keeps_scene_stage(context);
  // An unmasked preview's profile-finish results likewise: a render that changes only settings
  // read after the profile finish (Contrast) starts from them, with no scene-stage results.
  KeptStage profiled, scene;
  if (keeps_stages && masks == nullptr) {
    profiled = look_up(cache->profile_stages, profile_stage_recipe(recipe), env.profiled_in,
                       env.profiled_out);
  }
  if (keeps_stages && env.profiled_in == nullptr) {
    scene = look_up(cache->scene_stages, scene_stage_recipe(recipe), env.staged_in, env.staged_out);
  }
  const std::shared_ptr<const SceneStagePixels>& staged = scene.results;
  // A masked preview's finished results kept in the workspace: a render whose masks changed only
  // their adjustments develops only the pixels the changed masks reach.
  std::optional<KeptDevelopKey> kept_key;
  std::shared_ptr<KeptDevelop> keeping;
  std::vector<uint8_t> changed;
  std::shared_ptr<const KeptDevelop> keeping_earlier;
  if (keeps && masks != nullptr && masks->mask_count() > 0 && env.masks) {
    kept_key = KeptDevelopKey{key_of(kept_develop_recipe(recipe)), static_cast<uint8_t>(space)};
    const auto same_develop = [&](const KeptDevelopKey& k) {
      return k.output_space == kept_key->output_space &&
             k.scene.matches_but_adjustments(sources, kept_key->scene);
    };
    const std::shared_ptr<const KeptDevelop> earlier =
        cache->kept_develops.find(samples_owner.get(), same_develop);
    if (earlier && earlier->pixels == count && earlier->adjustments.size() == adjustments.size() &&
        (env.staged_out == nullptr || earlier->staged)) {
      changed.resize(adjustments.size());
      for (std::size_t j = 0; j < adjustments.size(); ++j) {
        changed[j] = std::memcmp(earlier->adjustments[j].data(), adjustments[j].data(),
                                 sizeof(LocalVector)) != 0;
      }
      env.kept_in = earlier->finished.get();
      if (env.staged_out != nullptr) env.kept_staged = earlier->staged->values.get();
      env.changed_masks = changed;
    }
    if (float* values = new (std::nothrow) float[3 * count]) {
      keeping = std::make_shared<KeptDevelop>(
          KeptDevelop{std::unique_ptr<float[]>(values), count, staged, adjustments});
    }
    // The earlier results stay alive through the develop.
    if (env.kept_in != nullptr) keeping_earlier = earlier;
  }
  for_pixel_pieces(
      out.pixels,
      [&](std::size_t first, std::span<float> chunk) {
        process_rows_worker(env, chunk, first);
        if (keeping) std::copy(chunk.begin(), chunk.end(), keeping->finished.get() + 3 * first);
      },
      Piece::kWritten);
  if (is_cancelled(cancel)) return std::unexpected(render_superseded());
  if (keeps_stages) {
    keep(cache->scene_stages, scene);
    keep(cache->profile_stages, profiled);
  }
  if (keeping) {
    // It replaces the earlier results it can stand for.
    const KeptDevelopKey now = *kept_key;
    cache->kept_develops.insert(
        samples_owner, std::move(*kept_key),
        [&](const KeptDevelopKey& k) {
          return k.output_space == now.output_space &&
                 k.scene.matches_but_adjustments(sources, now.scene);
        },
        std::move(keeping), 3 * count * sizeof(float));
  }
  return out;
}

base::Result<StagePixels> render_cpu_stages(const RenderPhoto& photo, const MeasurementCopy& copy,
                                            const model::ValidRecipe& unsharpened,
                                            const Geometry& geometry, const RenderRegion& region,
                                            float spread, const base::CancelFlag* cancel,
                                            RenderContext* context, OutputSpace space,
                                            const RenderServices& services) {
  TREVANOKE_TRY(check_space(context, space));
  const model::Recipe& stage = *unsharpened;
  const bool masked = std::any_of(stage.masks.begin(), stage.masks.end(),
                                  [](const model::MaskGroup& g) { return is_active_mask(g); });
  // A render that keeps nothing and develops on the CPU samples and develops in one pass, with
  // no sampled region held beside the developed one.
  const bool one_pass =
      context == nullptr || (!context->keep_results && !context->gpu_steps.develop_region);
  if (one_pass && !masked) {
    return plain_stages(photo, copy, stage, geometry, region, spread, cancel, space, services);
  }
  if (context == nullptr) {
    return render_sampled_stages(photo, copy, stage, geometry, region, spread, cancel,
                                 PixelTap::kFinished, space, services);
  }
  // The photo actually sampled: the Texture-applied one when the recipe has Texture. Its
  // identity keys the cached regions, so a Texture change never reuses the old samples.
  const TonePhoto* sampled = copy.texture_photo.get();
  RenderPhoto sampled_photo = photo;
  if (copy.texture_photo) sampled_photo.tone = copy.texture_photo;
  const StageInput key = stage_input_for(sampled_photo, stage, geometry, region, spread);
  std::shared_ptr<const RegionSamples> samples = context->stages.sampled_regions.find(key);
  if (!samples) {
    base::Result<std::shared_ptr<const RegionSamples>> made;
    // Without masks the develop's tone stage does not wait on the samples: its measurement,
    // mostly serial, is made beside the sampling into the workspace's tone list, where the
    // develop then finds it.
    const bool measure_beside = !masked && copy.tone_results != nullptr;
    (void)base::parallel_for(measure_beside ? 2 : 1, [&](std::size_t task) {
      if (task == 0) {
        made = sample_viewport_region(photo, stage, geometry, region, spread, cancel, services,
                                      sampled);
      } else {
        (void)region_develop(photo, &copy, stage, nullptr, PixelTap::kFinished, space, services);
      }
    });
    TREVANOKE_ASSIGN_OR_RETURN(samples, std::move(made));
    if (context->keep_results) context->stages.sampled_regions.insert(key, samples);
  }
  TREVANOKE_ASSIGN_OR_RETURN(MaskedSamples masked_samples,
                             masks_and_texture(photo, copy, stage, geometry, region, spread,
                                               std::move(samples), cancel, context, services));
  TREVANOKE_ASSIGN_OR_RETURN(
      StagePixels out, render_tone_rows(photo, &copy, stage, *masked_samples.samples, cancel,
                                        masked_samples.masks.get(), PixelTap::kFinished, space,
                                        services, &context->gpu_steps.develop_region,
                                        masked_samples.samples, &context->stages.stages));
  out.masks = masked_samples.masks;
  return out;
}

base::Result<StagePixels> render_sampled_stages(
    const RenderPhoto& photo, const MeasurementCopy& copy, const model::Recipe& recipe,
    const Geometry& geometry, const RenderRegion& region, float spread,
    const base::CancelFlag* cancel, PixelTap mode, OutputSpace space,
    const RenderServices& services, const GpuDevelopStep* gpu) {
  TREVANOKE_ASSIGN_OR_RETURN(std::shared_ptr<const RegionSamples> samples,
                             sample_viewport_region(photo, recipe, geometry, region, spread, cancel,
                                                    services, copy.texture_photo.get()));
  TREVANOKE_ASSIGN_OR_RETURN(MaskedSamples masked,
                             masks_and_texture(photo, copy, recipe, geometry, region, spread,
                                               std::move(samples), cancel, nullptr, services));
  TREVANOKE_ASSIGN_OR_RETURN(
      StagePixels out,
      render_tone_rows(photo, &copy, recipe, *masked.samples, cancel, masked.masks.get(), mode,
                       space, services, gpu, masked.samples));
  out.masks = masked.masks;
  return out;
}

base::Result<StagePixels> render_measurement_rows(
    const RenderPhoto& photo, const model::Recipe& recipe, const Geometry& geometry,
    const RenderRegion& region, const base::CancelFlag* cancel, const RenderServices& services) {
  TREVANOKE_TRY(check_viewport_region(geometry, region));
  if (!photo.tone || !photo.tone->pixels) {
    return base::fail(base::ErrorKind::kInvalid, "The photo has no pixels to develop");
  }
  const ProfileRenderSetup setup = profile_render_setup(*photo.tone, recipe);
  PixelStages stages = colour_stage_setup(recipe, photo.tone->rendered, true);
  stages.output_space = static_cast<uint8_t>(OutputSpace::kSrgb);
  stages.tap = PixelTap::kDefaultRender;
  const std::optional<Sampler> sampler = render_sampler(photo, recipe, services);
  const SamplingPhoto sampling = photo.sampling();
  const GeometryView view(geometry);
  const PixelContext context{recipe, stages, setup};
  StagePixels out;
  out.width = region.width;
  out.height = region.height;
  TREVANOKE_ASSIGN_OR_RETURN(out.pixels, stage_pixels(uint64_t{region.width} * region.height));
  const float out_w = static_cast<float>(geometry.out[0]);
  const float out_h = static_cast<float>(geometry.out[1]);
  for_pixel_pieces(out.pixels, [&](std::size_t first, std::span<float> chunk) {
    const std::size_t n = chunk.size() / 3;
    // The pixels are developed a group at a time on the vector unit.
    PixelBatch batch(context, false);
    for (std::size_t k = 0; k < n; ++k) {
      if (is_cancelled(cancel)) break;
      const std::size_t i = first + k;
      const float u = (static_cast<float>(region.left + i % region.width) + 0.5f) / out_w;
      const float v = (static_cast<float>(region.top + i / region.width) + 0.5f) / out_h;
      // The default-crop test under a transform and the camera-data mask, as the sampler makes
      // them; a position outside is white.
      const std::optional<OutputPosition> pos =
          sample_output_position(sampling, sampler ? &sampler->lens : nullptr, view, u, v);
      float* px = chunk.data() + 3 * k;
      if (!pos) {
        px[0] = px[1] = px[2] = 1.0f;
        continue;
      }
      const Vec3 s = sampler
                         ? sample_region(*sampler, sampling, pos->source[0], pos->source[1], 0.0f)
                         : sample_photo(sampling, pos->source[0], pos->source[1]);
      batch.add(s.data(), pos->corrected[0], pos->corrected[1], px);
    }
    if (!is_cancelled(cancel)) batch.flush();
  });
  if (is_cancelled(cancel)) return std::unexpected(render_superseded());
  return out;
}

}  // namespace trevanoke::engine
