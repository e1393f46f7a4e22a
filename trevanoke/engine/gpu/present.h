// The present stage's device objects, shared by every present of a render workspace: the
// present and reduce pipelines (built once per GpuContext), the leased output textures, the
// present parameter block, the present and reduce passes, and the readbacks of presented
// textures (rows copied at the 256-byte pitch, unpacked on the CPU).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "trevanoke/base/error.h"
#include "trevanoke/engine/gpu/gpu_context.h"
#include "trevanoke/engine/gpu/vulkan_device.h"
#include "trevanoke/engine/local/effects.h"

namespace trevanoke::engine {

// What a leased texture is for: format, usage and how many idle ones are kept.
enum class SlotKind : std::uint8_t {
  kFrame = 0,        // Rgba8Unorm, 2 idle kept, variants apart
  kHdrFrame = 1,     // Rgba16Float, 2 idle kept, variants apart
  kNavigator = 2,    // Rgba8Unorm, 2 idle kept
  kPlainFrame = 3,   // Rgba8Unorm, 1 idle kept
  kThumbnail = 4,    // Rgba8Unorm, 1 idle kept
  kVectorscope = 5,  // Rgba8Unorm, 1 idle kept
};

// A leased output texture "Preview". The slot list and every lease share it; it is idle while the
// list holds the only reference.
struct TextureSlot {
  gpu::Image texture;
  std::uint64_t id = 0;  // from a process-wide counter starting at 1
  std::uint32_t width = 0, height = 0;
  std::uint64_t generation = 0;  // the lease counter at the slot's latest lease
};
struct LeasedSlot {
  std::shared_ptr<TextureSlot> slot;
  std::uint64_t generation = 0;
};

// The display profile as a lattice: `points` per axis over 8-bit input at equal steps, points³
// RGBA8 texels, blue varying fastest, then green, then red.
struct MonitorLut {
  std::uint32_t points = 0;
  std::vector<std::uint8_t> texels;
};

// A readback buffer kept between presents, replaced when too small.
struct CachedBuffer {
  gpu::Buffer buffer;
  std::uint64_t size = 0;
};

// The present stage's objects (the GpuContext's `present`, built by the first present).
struct PresentPipelines {
  struct Entry {
    std::shared_ptr<TextureSlot> slot;
    SlotKind kind = SlotKind::kFrame;
    std::uint8_t variant = 0;
  };
  std::vector<Entry> slots;  // most recently used first
  std::uint64_t lease_counter = 0;
  gpu::Image shown_placeholder;   // "Present stand-in shown", 1×1
  gpu::Image plain_placeholder;   // "Present stand-in plain", 1×1
  gpu::Image no_monitor_profile;  // "No monitor profile", 1×1×1
  struct MonitorLutCache {
    std::weak_ptr<const MonitorLut> source;
    gpu::Image texture;  // "Monitor profile 3D LUT"
  };
  std::optional<MonitorLutCache> monitor_lut;
  std::shared_ptr<void> hdr;  // the HDR present's own pipelines, built by the first HDR present
  gpu::Pipeline blur_horizontal, sharpen, present, judge_only, reduce;
  gpu::Sampler reduce_sampler;     // "Reduce linear sampler"
  gpu::Buffer histogram;           // "Histogram", 774 counts
  gpu::Buffer histogram_readback;  // "Histogram readback"
  // The CPU histogram's Melissa code of every 16-bit ROMM level ("Histogram codes"), so that the
  // device bins every judged value as the CPU histogram does.
  gpu::Buffer histogram_codes;
  CachedBuffer thumbnail_readbacks, vectorscope_readbacks, loupe_readbacks;
  CachedBuffer sharpening_scratch;  // "Sharpening blur"
  CachedBuffer judged_render;       // "Judged render"
};

inline constexpr std::uint32_t kHistogramBins = 774;
// The judged render's cutoffs, ROMM-encoded, and the threshold views' linear ones encoded.
inline constexpr float kPresentHighCutoff = 0.9987365f;
inline constexpr float kPresentLowCutoff = 0.0012383901f;

// The histogram codes as the CPU histogram's table holds them (65,536 levels).
using HistogramCodes = std::array<std::uint8_t, 65536>;

// Builds the layouts' pipelines, placeholders, sampler, histogram buffers and the code table.
base::Result<std::shared_ptr<PresentPipelines>> build_present_pipelines(
    gpu::Device& device, const HistogramCodes& codes);
// The context's present objects, built on first use.
base::Result<PresentPipelines*> present_pipelines_of(GpuContext& context,
                                                     const HistogramCodes& codes);

// A slot of the kind at (width, height): the most recent idle match, or a new texture; then the
// idle slots of the kind (and variant, for frames) beyond those kept are dropped.
base::Result<LeasedSlot> lease_texture_slot(PresentPipelines& pipelines, gpu::Device& device,
                                            SlotKind kind, std::uint8_t variant,
                                            std::uint32_t width, std::uint32_t height);

// The crop rectangle of a present in the developed buffer.
struct PresentCrop {
  std::uint32_t x = 0, y = 0, width = 0, height = 0;
};

// What one present pass reads.
struct PresentInputs {
  std::uint32_t width = 0, height = 0;  // the developed buffer
  PresentCrop crop;
  std::uint32_t radius = 0;
  bool sharpening = false;
  float amount = 0.0f;  // the recipe's sharpening amount
  float strength = 0.0f;
  float threshold = 0.0f, halo = 1.0f, dark = 0.574f;
  bool clip_highlights = false, clip_shadows = false;
  const gpu::Image* monitor_lut = nullptr;
  std::uint32_t lut_points = 0;
  std::uint32_t origin_x = 0, origin_y = 0, full_w = 0, full_h = 0;
  float scale = 1.0f;
  effects::GrainField grain;
  std::optional<effects::PostCropVignette> vignette;
  bool effects = false;
  bool counting = false;
  std::uint8_t output_space = 0;
  std::uint8_t view = 0;  // 0 none, 1 highlights, 2 shadows
  bool write_plain = false;
  const gpu::Buffer* judged = nullptr;
  bool stacked = false;
  gpu::Buffer developed, positions, scratch, weights;
};

// The 44 fields of the present parameter block (176 bytes), for a final pass (F) or not, and a
// judged pass (J) or not.
gpu::ParamBlock present_params(const PresentInputs& inputs, bool final_pass, bool judged_pass);

// The present layout's bindings, for the presents' own passes.
std::span<const gpu::BindingSlot> present_bindings();

// Records one present pass: a new "Present parameters" block, the eleven bindings (and the code
// table), and the pipelines dispatched in order over ⌈extent/16⌉ groups.
base::Status encode_present_pass(PresentPipelines& pipelines, gpu::Device& device,
                                 const PresentInputs& inputs, gpu::Commands& commands,
                                 const gpu::Image& shown, const gpu::Image& plain, bool final_pass,
                                 bool judged_pass, std::span<const gpu::Pipeline* const> list,
                                 std::uint32_t extent_x, std::uint32_t extent_y);

// The reduced size of a (w, h) source for a long edge (0 counts as 1): scaled down to the long
// edge, rounded half away from zero, at least 1; never enlarged.
std::array<std::uint32_t, 2> reduced_texture_size(std::uint32_t w, std::uint32_t h,
                                                  std::uint32_t long_edge);
// Leases a slot of the kind at the reduced size and records the box reduction of `source`.
base::Result<LeasedSlot> encode_reduce_pass(std::uint32_t crop_w, std::uint32_t crop_h,
                                            PresentPipelines& pipelines, gpu::Device& device,
                                            SlotKind kind, const gpu::Image& source,
                                            std::uint32_t long_edge, gpu::Commands& commands);

// ---- readbacks of presented textures ----

// A texture copied into a read-back buffer at a row pitch of 4 × width rounded up to 256.
struct TextureReadback {
  std::uint32_t width = 0, height = 0;
  std::uint32_t bytes_per_row = 0;
  gpu::Buffer buffer;
};
// Packed 8-bit samples, rows top to bottom without padding: RGB (3 a pixel) or RGBA (4).
struct RgbReadback {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> samples;
};

inline constexpr std::uint64_t kParallelUnpackPixels = 1'048'576;

std::uint32_t readback_row_bytes(std::uint32_t width);
// Records the copy of a 4-byte-a-texel texture into the slot's buffer (reused when large enough,
// else replaced by a new read-back buffer with `label`).
base::Result<TextureReadback> copy_texture_for_readback(gpu::Device& device,
                                                        gpu::Commands& commands,
                                                        const gpu::Image& texture,
                                                        CachedBuffer& slot, std::string_view label);
// The rows of a finished readback, RGBA or with alpha dropped.
base::Result<RgbReadback> read_rgba_rows(gpu::Device& device, const TextureReadback& readback);
base::Result<RgbReadback> read_rgb_rows(gpu::Device& device, const TextureReadback& readback);
// The RGB rows of `height` padded RGBA rows: in parallel from kParallelUnpackPixels pixels up.
// Returns whether the rows were converted in parallel.
bool unpack_rgba_rows(std::span<const std::byte> rows, std::uint32_t width, std::uint32_t height,
                      std::uint32_t padded, std::span<std::uint8_t> rgb);

}  // namespace trevanoke::engine
