/*
 * Sharpens an RGB float image and optionally shrinks it on the GPU, then reads the result back
 * into host memory. A context is first built with four compute pipelines; each run then plans its
 * sizes, uploads the image and coefficients, records the needed passes in one submission and waits
 * for it. Buffers are kept in the context between runs and replaced when an input or output size
 * changes. One entry point returns detailed errors, while the other returns an empty optional when
 * the GPU gave no result.
 */
#include "trevanoke/engine/gpu/preview_finishing.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "trevanoke/engine/gpu/lanczos3_weights.h"
#include "trevanoke/engine/gpu/shaders/blur_horizontal.spv.h"
#include "trevanoke/engine/gpu/shaders/resize_horizontal.spv.h"
#include "trevanoke/engine/gpu/shaders/resize_vertical.spv.h"
#include "trevanoke/engine/gpu/shaders/sharpen.spv.h"
#include "trevanoke/engine/local/sharpening.h"
#include "trevanoke/model/recipe_validation.h"

namespace trevanoke::engine {
namespace {

// Upper bound in bytes for the four image buffers of one run together; coefficients and parameters
// are not counted. Without resizing a run needs 12 + 12 + 4 bytes a pixel plus 4, so the largest
// such image has 38,347,922 pixels.
constexpr std::uint64_t kBudget = 1'073'741'824;

// All four pipelines share this layout, so one binding array serves every dispatch. Slot numbers
// and kinds must stay in step with the array built in finish_in_scopes.
constexpr gpu::BindingSlot kPreviewBuffers[] = {
    {0, gpu::BindingKind::kStorageReadWrite}, {1, gpu::BindingKind::kStorageReadWrite},
    {2, gpu::BindingKind::kStorageReadWrite}, {3, gpu::BindingKind::kStorageRead},
    {4, gpu::BindingKind::kUniform},
};

// Rounds up so that a partial block at the edge still gets a group: 1000 pixels give 1015 / 16 =
// 63 groups, where plain division would give 62 and leave the last 8 pixels out.
std::uint32_t groups(std::uint32_t n) {
  return (n + 15) / 16;
}

base::Error superseded() {
  return base::make_error(base::ErrorKind::kCancelled, std::string(gpu::kRenderSuperseded));
}

bool cancelled(const base::CancelFlag* cancel) {
  return cancel != nullptr && cancel->is_cancelled();
}

// The lower clamp keeps a thin image from vanishing: a side of 10 at scale 1/60 rounds to 0 and
// becomes 1. The upper clamp keeps the cast within 32 bits.
std::uint32_t scaled_side(std::uint32_t side, double scale) {
  const double v = std::round(static_cast<double>(side) * scale);
  return static_cast<std::uint32_t>(std::clamp(v, 1.0, 4294967295.0));
}

base::Result<FinisherBuffers> make_buffers(gpu::Device& device, const PreviewFinishPlan& plan) {
  FinisherBuffers b;
  b.width = plan.width;
  b.height = plan.height;
  b.out_width = plan.out_width;
  b.out_height = plan.out_height;
  // Needs the copy-source usage because, without resizing, the readback is copied straight from
  // this buffer.
  TREVANOKE_ASSIGN_OR_RETURN(b.source,
                             device.create_buffer("Preview RGB", plan.source_bytes,
                                                  gpu::kStorage | gpu::kCopyDst | gpu::kCopySrc));
  TREVANOKE_ASSIGN_OR_RETURN(
      b.scratch, device.create_buffer("Preview scratch", plan.scratch_bytes, gpu::kStorage));
  // Slot 2 is bound in every dispatch, so a 4-byte buffer stands in when nothing is resized.
  TREVANOKE_ASSIGN_OR_RETURN(
      b.resized, device.create_buffer("Resized preview", plan.resizes() ? plan.output_bytes : 4,
                                      gpu::kStorage | gpu::kCopySrc));
  TREVANOKE_ASSIGN_OR_RETURN(b.readback, device.create_buffer("Preview readback", plan.output_bytes,
                                                              gpu::kMapRead | gpu::kCopyDst));
  return b;
}

// Steps 7 to 20 of a finish, inside the caller's error scopes.
base::Result<RgbImage> finish_in_scopes(GpuContext& context, const RgbImage& image,
                                        const model::Recipe& recipe, float sigma,
                                        const PreviewFinishPlan& plan,
                                        const base::CancelFlag* cancel) {
  gpu::Device& device = context.device();
  const FinisherBuffers* kept = context.finisher_buffers.get();
  // These four sizes are enough as the key, since the plan computes its byte counts from them.
  if (kept == nullptr || kept->width != plan.width || kept->height != plan.height ||
      kept->out_width != plan.out_width || kept->out_height != plan.out_height) {
    // Dropped before the new set is made, so the context does not hold both at once. If creation
    // fails the context is left with none, and the next run starts afresh.
    context.finisher_buffers.reset();
    TREVANOKE_ASSIGN_OR_RETURN(FinisherBuffers made, make_buffers(device, plan));
    context.finisher_buffers = std::make_shared<FinisherBuffers>(std::move(made));
  }
  const FinisherBuffers& buffers = *context.finisher_buffers;

  const sharpening::Sharpener sharpener = sharpening::Sharpener::from_recipe(recipe);
  const sharpening::GaussianKernel kernel = sharpening::gaussian_kernel(sigma);
  const Lanczos3Table across = lanczos3_weights(plan.width, plan.out_width);
  const Lanczos3Table down = lanczos3_weights(plan.height, plan.out_height);
  // One buffer holds three tables in a row: the blur kernel, the horizontal resize weights, then
  // the vertical ones. The offset below depends on this order.
  std::vector<float> coefficients = kernel.weights;
  coefficients.insert(coefficients.end(), across.table.begin(), across.table.end());
  coefficients.insert(coefficients.end(), down.table.begin(), down.table.end());
  const auto radius = static_cast<std::uint32_t>(kernel.radius);
  // Start of the vertical table, counted in floats. With radius 2, an output width of 100 and a
  // stride of 8 it is 5 + 800 = 805.
  const std::uint32_t y_offset = 2 * radius + 1 + plan.out_width * across.stride;
  TREVANOKE_ASSIGN_OR_RETURN(
      gpu::Buffer weights,
      device.create_buffer_with_data("Preview coefficients", gpu::kStorage,
                                     std::as_bytes(std::span<const float>(coefficients))));
  gpu::ParamBlock params;
  params.u32(plan.width)
      .u32(plan.height)
      .u32(plan.out_width)
      .u32(plan.out_height)
      .u32(radius)
      .u32(across.stride)
      .u32(down.stride)
      .u32(y_offset)
      .f32(sharpener.amount * recipe.sharpening)
      .f32(sharpener.threshold)
      .f32(sharpener.halo)
      .f32(sharpener.dark);
  TREVANOKE_ASSIGN_OR_RETURN(gpu::Buffer uniform,
                             device.uniform_buffer("Preview parameters", params));
  // Uploaded on every run, since a kept buffer still belongs to the previous image. The caller has
  // checked that the pixel count matches the planned size.
  TREVANOKE_TRY(device.write_buffer(buffers.source, 0, std::as_bytes(std::span(image.pixels))));
  if (cancelled(cancel)) return std::unexpected(superseded());

  const gpu::BufferBinding bindings[] = {
      {0, buffers.source}, {1, buffers.scratch}, {2, buffers.resized}, {3, weights}, {4, uniform}};
  const FinisherPipelines& pipelines = *context.finisher_pipelines;
  gpu::Commands commands("Preview finishing pass");
  // A strength of zero skips both passes and leaves the uploaded pixels as they are. The blur has
  // to come before the sharpening that uses it.
  if (recipe.sharpening != 0.0f) {
    commands.dispatch(pipelines.blur_horizontal, bindings, groups(plan.width), groups(plan.height));
    commands.dispatch(pipelines.sharpen, bindings, groups(plan.width), groups(plan.height));
  }
  // Vertical goes first, so the intermediate image is input width by output height, which is the
  // size the plan reserves in scratch.
  if (plan.resizes()) {
    commands.dispatch(pipelines.resize_vertical, bindings, groups(plan.width),
                      groups(plan.out_height));
    commands.dispatch(pipelines.resize_horizontal, bindings, groups(plan.out_width),
                      groups(plan.out_height));
  }
  commands.copy(plan.resizes() ? buffers.resized : buffers.source, 0, buffers.readback, 0,
                plan.output_bytes);
  TREVANOKE_ASSIGN_OR_RETURN(const std::uint64_t index,
                             device.submit(std::move(commands), context.serialized()));
  // The wait runs to its end even when cancellation is requested, so the kept buffers are no
  // longer in use by this submission when the function returns. The flag is checked afterwards and
  // then only saves the readback.
  const gpu::WaitOutcome waited =
      device.wait_for_submission_uncancelled(index, context.serialized());
  TREVANOKE_TRY(device.wait_outcome_status(waited));
  if (cancelled(cancel)) return std::unexpected(superseded());
  TREVANOKE_ASSIGN_OR_RETURN(std::vector<std::byte> bytes,
                             device.read_mapped(buffers.readback, 0, plan.output_bytes));
  RgbImage out;
  out.width = plan.out_width;
  out.height = plan.out_height;
  out.pixels.resize(std::size_t{plan.out_width} * plan.out_height);
  std::memcpy(out.pixels.data(), bytes.data(), bytes.size());
  return out;
}

}  // namespace

base::Result<GpuContext> create_preview_finisher(gpu::Device device, bool serialized) {
  if (!device) return base::fail(base::ErrorKind::kUnsupported, std::string(gpu::kNoAdapter));
  if (device.adapter().type == gpu::AdapterType::kCpu && !gpu::cpu_adapter_allowed()) {
    return base::fail(base::ErrorKind::kUnsupported, std::string(gpu::kSoftwareAdapter));
  }
  push_error_scopes(device);
  FinisherPipelines pipelines;
  // A failed pipeline becomes an empty one instead of an early return, so the error scopes pushed
  // above are still popped before the function leaves.
  auto make = [&](std::string_view name, std::span<const std::uint32_t> words) {
    auto p = device.create_pipeline(name, words, kPreviewBuffers);
    return p ? *p : gpu::Pipeline();
  };
  pipelines.blur_horizontal = make("blur_horizontal", blur_horizontal_spv);
  pipelines.sharpen = make("sharpen", sharpen_spv);
  pipelines.resize_vertical = make("resize_vertical", resize_vertical_spv);
  pipelines.resize_horizontal = make("resize_horizontal", resize_horizontal_spv);
  if (std::optional<base::Error> caught = pop_error_scopes(device)) return std::unexpected(*caught);
  GpuContext context(std::move(device), serialized);
  context.finisher_pipelines = std::move(pipelines);
  return context;
}

// Works out sizes and checks limits without touching the device, so it can be called just to ask
// whether an image fits.
base::Result<PreviewFinishPlan> plan_preview_finish(const GpuLimits& limits, std::uint32_t width,
                                                    std::uint32_t height, std::uint32_t long_edge) {
  PreviewFinishPlan plan;
  plan.width = width;
  plan.height = height;
  plan.out_width = width;
  plan.out_height = height;
  const std::uint32_t longest = std::max(width, height);
  // Zero keeps the size, and an image is never enlarged. For 6000 × 4000 and a long edge of 1500
  // the scale is 0.25, giving 1500 × 1000.
  if (long_edge != 0 && long_edge < longest) {
    const double scale = static_cast<double>(long_edge) / static_cast<double>(longest);
    plan.out_width = scaled_side(width, scale);
    plan.out_height = scaled_side(height, scale);
  }
  // Widened before multiplying, as 100,000 × 100,000 pixels would overflow 32 bits.
  const std::uint64_t n = std::uint64_t{width} * height;
  plan.source_bytes = 12 * n;
  plan.output_bytes = 12 * std::uint64_t{plan.out_width} * plan.out_height;
  // Scratch serves both stages in turn, so it takes the larger need: 4 bytes a pixel for
  // sharpening or 12 for the half-resized image. Halving 6000 × 4000 needs max(96,000,000,
  // 144,000,000) bytes.
  plan.scratch_bytes =
      plan.resizes() ? std::max(4 * n, 12 * std::uint64_t{width} * plan.out_height) : 4 * n;
  const std::uint64_t lim = std::min(limits.max_storage_binding_size, limits.max_buffer_size);
  if (plan.source_bytes > lim || plan.output_bytes > lim || plan.scratch_bytes > lim) {
    return base::fail(base::ErrorKind::kTooLarge, std::string(kImageExceedsBuffers));
  }
  // The output size counts twice when resizing, once for the resized buffer and once for the
  // readback.
  const std::uint64_t total = plan.source_bytes + plan.output_bytes + plan.scratch_bytes +
                              (plan.resizes() ? plan.output_bytes : 4);
  if (total > kBudget) {
    return base::fail(base::ErrorKind::kTooLarge, std::string(kPreviewExceedsBudget));
  }
  // Checking the input sides is enough, because scaling never lengthens a non-zero side.
  if (groups(width) > limits.max_workgroups_per_dimension ||
      groups(height) > limits.max_workgroups_per_dimension) {
    return base::fail(base::ErrorKind::kTooLarge, std::string(kImageExceedsDispatch));
  }
  return plan;
}

base::Result<RgbImage> run_preview_finish(GpuContext& context, const RgbImage& image,
                                          const model::Recipe& recipe, float sigma,
                                          std::uint32_t long_edge, const base::CancelFlag* cancel) {
  if (cancelled(cancel)) return std::unexpected(superseded());
  TREVANOKE_TRY(model::validate_recipe(recipe));
  if (!std::isfinite(sigma) || !(sigma > 0.0f)) {
    return base::fail(base::ErrorKind::kInvalid, std::string(kInvalidSharpeningRadius));
  }
  // The exact count matters because buffer sizes are computed from width and height, not from the
  // length of the pixel vector.
  if (image.width == 0 || image.height == 0 ||
      image.pixels.size() != std::size_t{image.width} * image.height) {
    return base::fail(base::ErrorKind::kInvalid, std::string(kInvalidGpuImage));
  }
  if (!context.on() || !context.finisher_pipelines) {
    return base::fail(base::ErrorKind::kUnsupported, "The GPU is turned off");
  }
  TREVANOKE_ASSIGN_OR_RETURN(
      const PreviewFinishPlan plan,
      plan_preview_finish(context.device().limits(), image.width, image.height, long_edge));
  gpu::Device& device = context.device();
  push_error_scopes(device);
  // The result is held rather than returned at once, so that the scopes are popped on failure and
  // cancellation too.
  base::Result<RgbImage> finished = finish_in_scopes(context, image, recipe, sigma, plan, cancel);
  // A caught device error outranks whatever the run returned, even a finished image. The kept
  // buffers are dropped with it so that later runs do not reuse them.
  if (std::optional<base::Error> caught = pop_error_scopes(device)) {
    const bool had_buffers = context.finisher_buffers != nullptr;
    context.finisher_buffers.reset();
    if (had_buffers) context.settle_device();
    return std::unexpected(*caught);
  }
  return finished;
}

std::optional<RgbImage> finish_preview_on_gpu(GpuContext& context, const RgbImage& image,
                                              const model::Recipe& recipe, float sigma,
                                              std::uint32_t long_edge,
                                              const base::CancelFlag* cancel) {
  if (!context.on()) return std::nullopt;
  // An image that does not fit gives an empty result here and leaves the GPU on for later ones;
  // failures of the run itself go to turn_gpu_off_unless_cancelled instead.
  if (!plan_preview_finish(context.device().limits(), image.width, image.height, long_edge)) {
    return std::nullopt;
  }
  base::Result<RgbImage> finished =
      run_preview_finish(context, image, recipe, sigma, long_edge, cancel);
  if (finished) {
    context.used_gpu = true;
    return std::move(*finished);
  }
  context.turn_gpu_off_unless_cancelled(finished.error(), cancel);
  return std::nullopt;
}

}  // namespace trevanoke::engine
