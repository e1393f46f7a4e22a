// The develop stage on the GPU: a region sampled on the CPU developed by the develop program
// and read back, with the region's pooled buffers, the kept camera colours, the compiled
// variants and the fixed buffers kept on the device between renders. Every limit or failure
// gives no result and the caller develops on the CPU; a failure turns the context off for good.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "trevanoke/base/cancel.h"
#include "trevanoke/base/error.h"
#include "trevanoke/engine/gpu/develop_shader.h"
#include "trevanoke/engine/gpu/gpu_context.h"
#include "trevanoke/engine/gpu/vulkan_device.h"
#include "trevanoke/engine/local/map_grid.h"
#include "trevanoke/engine/pixel/pixel_stages.h"
#include "trevanoke/engine/tone/pixel_params.h"
#include "trevanoke/model/recipe.h"

namespace trevanoke::engine {

// A region sampled on the CPU: n camera RGB samples (three floats each) and n photo positions
// (x, y; x is NaN outside the photo), n = width × height. `owner` keeps the sample storage alive
// and names the region: the buffer pool finds a region's buffers by this object.
struct CpuRegion {
  std::shared_ptr<const void> owner;
  std::span<const float> samples;
  std::span<const float> positions;
  std::uint32_t width = 0, height = 0;
};

// The region's buffers on the device, most recently used first in the pool.
struct DevelopBuffers {
  std::shared_ptr<const void> region;
  std::uint64_t id = 0;     // names these buffers for the kept colours
  std::uint64_t count = 0;  // samples
  gpu::Buffer samples, positions, output, readback;
};

// A camera colour kept on the device for the samples and positions it was computed from (an
// entry of the context's `kept_colors`).
struct KeptColour {
  model::Recipe key;
  std::uint64_t buffers = 0;  // the id of the samples and positions buffers
  gpu::Buffer colours;        // "Kept camera color", 12 bytes a sample
  bool valid = false;
  bool written = false;
};

// The fixed buffers, by slot.
enum class DevelopSlot : std::uint8_t {
  kParameters = 0,
  kTables = 1,
  kMaskWeights = 2,
  kNoMap = 3,
  kNoKeptColor = 4
};

// A flattened Shadows/Highlights map on the device ("Shadows/Highlights map"): the grid it was
// flattened from, named without keeping it alive, and what the flattening carries.
struct DevelopMap {
  std::weak_ptr<const MapGrid> grid;
  bool guided = false;
  bool clarity_map = false;
  gpu::Buffer buffer;
};
inline constexpr std::size_t kDevelopMapEntries = 2;

// A profile table as a 3D texture ("Profile Look 3D LUT", "Profile Enhanced 3D LUT"): width the
// saturation divisions, height the hue divisions, depth the value divisions; texel (saturation,
// hue, value) holds the cell's three floats (alpha 0).
struct LutTexture {
  gpu::Image image;
  std::uint32_t hue = 0, saturation = 0, value = 0;
};

// The profile's look and enhanced tables of the shared tables they were built from (each none
// when the table is absent or could not be built, which is not tried again for those tables).
struct ProfileTextures {
  std::weak_ptr<const ProfileTables> tables;
  std::optional<LutTexture> look;
  std::optional<LutTexture> enhanced;
};

// The develop stage's device objects and caches (the context's `develop`, absent until the first
// develop pass).
struct DevelopStageState {
  std::vector<std::pair<DevelopVariantKey, gpu::Pipeline>> variants;
  std::vector<DevelopBuffers> pool;
  std::vector<DevelopMap> maps;  // most recently used first
  std::optional<ProfileTextures> textures;
  gpu::Image lut_stand_in;  // "Profile 3D LUT stand-in", bound where a table has no texture
  std::array<gpu::Buffer, 5> fixed;
  std::weak_ptr<const ProfileTables> last_shared_tables;
  std::weak_ptr<const std::vector<std::uint32_t>> last_mask_weights;
  std::uint64_t next_id = 1;
};

// The pool's budget of 44 bytes a sample and the develop budget of one region.
inline constexpr std::uint64_t kDevelopPoolBudget = 536'870'912;
inline constexpr std::uint64_t kDevelopRegionBudget = 1'073'741'824;
inline constexpr std::size_t kKeptColorEntries = 3;

// The dispatch of n invocations in 256-wide workgroups folded into rows of at most `max_x`.
struct DevelopDispatch {
  std::uint32_t x = 0, y = 0;
};
DevelopDispatch develop_dispatch(std::uint64_t n, std::uint32_t max_x);

// Whether a region of n samples with `tables_floats` floats of tables fits the device's buffer
// limits and the 1 GiB develop budget.
bool develop_region_fits(const GpuLimits& limits, std::uint64_t n, std::uint64_t tables_floats);

// The develop region checks, in order: "Render superseded" when cancelled, "Empty develop
// region" for no samples, "Region exceeds GPU buffer limits or memory budget".
base::Status check_develop_region(const GpuLimits& limits, std::uint64_t width,
                                  std::uint64_t height, std::uint64_t own_tables,
                                  std::uint64_t shared_tables, const base::CancelFlag* cancel);

// The table of `descriptor` in the shared tables as a 3D texture labelled `label`, or none: no
// table (a negative offset), a dimension of 0 or past the device's largest 3D texture, or
// cells running past the end of the shared tables.
base::Result<std::optional<LutTexture>> build_lut_texture(gpu::Device& device,
                                                          std::span<const float> shared,
                                                          const TableDescriptor& descriptor,
                                                          std::string_view label);

// The positions as the device reads them: a NaN x turns both coordinates into -3.0e38.
std::vector<float> device_positions(std::span<const float> positions);

// The masks' part of the parameters: the packed weights (one byte per mask, four masks a word),
// the mask count, the words a pixel, the masks' adjustment vectors appended to the render's own
// tables, the per-channel log2 slopes of a mask's Temperature and Tint, and, when a mask sets
// Whites or Blacks, their curve rows appended too (offset in slot SCENE_TABLES).
void attach_develop_masks(PixelParams& params,
                          std::shared_ptr<const std::vector<std::uint32_t>> packed,
                          std::span<const LocalVector> adjustments,
                          const std::array<float, 6>& wb_slopes);

// Why the develop program cannot render these stages and parameters exactly as the CPU does
// (the caller then develops on the CPU), or nothing when it can.
std::optional<std::string> develop_program_declines(const PixelStages& stages,
                                                    const PixelParams& params,
                                                    std::span<const LocalVector> adjustments);

// The output buffer and positions buffer of an encoded develop pass.
struct EncodedDevelop {
  gpu::Buffer output;
  gpu::Buffer positions;
  std::uint64_t count = 0;
};

// Puts the region's buffers at the front of the pool, creating and uploading them when the pool
// holds none for this region object.
base::Result<DevelopBuffers*> acquire_develop_buffers(DevelopStageState& pipelines,
                                                      gpu::Device& device, const CpuRegion& region);

// Records one develop pass of the region into `commands`: its buffers, the kept camera colour,
// the variant (compiled on first use), the parameters, tables and mask weights.
base::Result<EncodedDevelop> encode_develop_stage(GpuContext& context, const CpuRegion& region,
                                                  const PixelParams& params,
                                                  std::uint8_t output_space,
                                                  const gpu::Buffer* alternative_output,
                                                  bool kept_read, bool judged,
                                                  gpu::Commands& commands);

// After the submission of a develop pass: the kept camera colours that pass wrote become valid.
void mark_kept_colors_valid(GpuContext& context);

struct SampledRegion;  // resident_photo.h
// The same pass for a region sampled on the device (the resident photo's sampling): its own
// samples, positions and output buffers are bound, nothing is uploaded.
base::Result<EncodedDevelop> encode_develop_stage(
    GpuContext& context, const std::shared_ptr<const SampledRegion>& region,
    const PixelParams& params, std::uint8_t output_space, const gpu::Buffer* alternative_output,
    bool kept_read, bool judged, gpu::Commands& commands);

// The developed pixels of the region (three floats a sample in the output space of the
// parameters, sample order), or nothing: the context is off, the region is over a limit, the
// render was cancelled, or the GPU failed (the context is then turned off).
std::optional<std::vector<float>> develop_region_on_gpu(GpuContext& context,
                                                        const CpuRegion& region,
                                                        const PixelParams& params,
                                                        const base::CancelFlag* cancel);

// Drops pool entries whose region nothing else holds and kept colours whose buffers no pool
// entry holds; true when anything went.
bool drop_unused_cached_buffers(GpuContext& context);

}  // namespace trevanoke::engine
