/*
 * Develops a region of sampled photo pixels with a compute shader. An encode call finds or makes
 * the region's buffers in a small pool, picks the shader variant, uploads what is not yet in place
 * and records one dispatch without submitting it; `develop_region_on_gpu` goes on to submit, wait
 * and read the pixels back. Caches held by the context carry over from one render to the next,
 * with the latest used entry first in the pool, the maps and the kept colours. Masks are attached
 * to the parameters before encoding, and a written kept colour becomes valid only through
 * `mark_kept_colors_valid`, after the submission.
 */
#include "trevanoke/engine/gpu/develop_region.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "trevanoke/engine/gpu/resident_photo.h"
#include "trevanoke/engine/gpu/shader_compiler.h"
#include "trevanoke/engine/local/detail_masks.h"
#include "trevanoke/engine/local/local_tone_stage.h"
#include "trevanoke/engine/pixel/colour_mixer.h"
#include "trevanoke/engine/pixel/pixel_param_slots.h"
#include "trevanoke/engine/pixel/scene_tone.h"

namespace trevanoke::engine {
namespace {

// Indexed by the value of `DevelopSlot`, so the order here must follow that enum.
constexpr std::string_view kSlotLabels[5] = {"Develop parameters", "Develop tables", "Mask weights",
                                             "No map", "No kept color"};

// The develop program's bindings (set 0): samples, positions, output, parameters, tables, size,
// mask weights, map, kept colour.
constexpr gpu::BindingSlot kBindings[] = {
    {0, gpu::BindingKind::kStorageRead},
    {1, gpu::BindingKind::kStorageRead},
    {2, gpu::BindingKind::kStorageReadWrite},
    {3, gpu::BindingKind::kStorageRead},
    {4, gpu::BindingKind::kStorageRead},
    {5, gpu::BindingKind::kUniform},
    {6, gpu::BindingKind::kStorageRead},
    {7, gpu::BindingKind::kStorageRead},
    {8, gpu::BindingKind::kStorageReadWrite},
    {9, gpu::BindingKind::kSampledImage, gpu::ImageDimension::k3D},
    {10, gpu::BindingKind::kSampledImage, gpu::ImageDimension::k3D},
};

// Rounding up leaves room to grow: 100 bytes become 128, and a later need of 120 fits the same
// buffer. An exact power such as 128 stays as it is, and the least result is 4.
std::uint64_t next_power_of_two(std::uint64_t n) {
  return std::bit_ceil(std::max<std::uint64_t>(n, 4));
}

// The slot's buffer when it holds at least `least` bytes, else a new one of the next power of
// two; replacing the tables or mask-weight buffer forgets what was last uploaded into it.
base::Result<gpu::Buffer> fixed_develop_buffer(DevelopStageState& p, gpu::Device& device,
                                               DevelopSlot slot, std::uint64_t least) {
  // A reference into the state, so that the assignment below replaces the slot's buffer for later
  // renders as well.
  gpu::Buffer& b = p.fixed[static_cast<std::size_t>(slot)];
  if (b && b.size() >= least) return b;
  TREVANOKE_ASSIGN_OR_RETURN(
      b, device.create_buffer(kSlotLabels[static_cast<std::size_t>(slot)], next_power_of_two(least),
                              gpu::kStorage | gpu::kCopyDst));
  // The encoder skips an upload while these weak pointers still match. A new buffer holds none of
  // the old contents, so without the reset the program would read tables or weights that were
  // never written to it.
  if (slot == DevelopSlot::kTables) p.last_shared_tables.reset();
  if (slot == DevelopSlot::kMaskWeights) p.last_mask_weights.reset();
  return b;
}

// A range whose first value is negative, such as the −1 that `attach_develop_masks` stores, counts
// as absent; so does a NaN.
bool present_slot(const PixelParams& p, const slot::Range& r) {
  return p.at(r) >= 0.0f;
}

// Compiles a variant the first time its key is asked for and keeps the pipeline in the state. A
// failure is not remembered, so the next call with that key compiles again.
base::Result<gpu::Pipeline> variant_pipeline(DevelopStageState& p, gpu::Device& device,
                                             const DevelopVariant& variant) {
  const DevelopVariantKey key = develop_variant_key(variant);
  for (const auto& [k, pipeline] : p.variants) {
    if (k == key) return pipeline;
  }
  auto spirv = gpu::compile_compute_shader(develop_shader_source(variant), "Develop");
  if (!spirv) {
    device.report(spirv.error());
    return std::unexpected(spirv.error());
  }
  TREVANOKE_ASSIGN_OR_RETURN(gpu::Pipeline pipeline,
                             device.create_pipeline("Develop", *spirv, kBindings));
  p.variants.emplace_back(key, pipeline);
  return pipeline;
}

// The kept camera colour of this pass: its buffer (none: bind "No kept color") and the mode
// (0 neither, 1 read, 2 write).
struct KeptChoice {
  gpu::Buffer buffer;
  std::uint32_t mode = 0;
};

// Picks the mode from what the region's entry went through before. With one key on each pass, and
// each submission marked, the modes run 0, 2, 1: the first pass only notes the key, the second
// writes the colours, the third reads them. A change of key starts again at 0, so a setting that
// changes on every render never pays for the write.
base::Result<KeptChoice> choose_kept_color(GpuContext& context, std::uint64_t buffers,
                                           std::uint64_t n, const PixelParams& params,
                                           bool kept_read) {
  std::vector<std::shared_ptr<KeptColour>>& kept = context.kept_colors;
  KeptChoice choice;
  // A reading pass leaves the list and its flags as they are. It also takes colours that are
  // written but not yet marked valid, which lets it follow the writing pass before that one's
  // submission is marked. With another key the buffer is still bound, but in mode 0.
  if (kept_read) {
    for (const auto& e : kept) {
      if (e->buffers != buffers || e->colours.size() < 12 * n) continue;
      choice.buffer = e->colours;
      if (params.kept_camera_key && e->key == *params.kept_camera_key && (e->valid || e->written)) {
        choice.mode = 1;
      }
      return choice;
    }
    return choice;
  }
  // A flag still set here belongs to a pass whose submission was never marked, for example one
  // cancelled after encoding. Left set, the next `mark_kept_colors_valid` would declare colours
  // valid that the GPU may never have written.
  for (const auto& e : kept) e->written = false;
  if (!params.kept_camera_key) return choice;
  std::shared_ptr<KeptColour> entry;
  const auto it =
      std::find_if(kept.begin(), kept.end(), [&](const auto& e) { return e->buffers == buffers; });
  if (it != kept.end()) {
    // Taken out of the list and put back at the front below, which keeps the list in order of use.
    // A buffer too small for n samples of 12 bytes is dropped and made anew.
    entry = std::move(*it);
    kept.erase(it);
    if (entry->colours.size() < 12 * n) entry.reset();
  }
  if (!entry) {
    TREVANOKE_ASSIGN_OR_RETURN(
        gpu::Buffer colours,
        context.device().create_buffer("Kept camera color", 12 * n, gpu::kStorage));
    entry = std::make_shared<KeptColour>(
        KeptColour{*params.kept_camera_key, buffers, colours, false, false});
    choice.mode = 0;
  } else if (entry->key == *params.kept_camera_key) {
    // The key matches the last pass: read when the colours are valid, else write them now.
    choice.mode = entry->valid ? 1 : 2;
  } else {
    choice.mode = 0;
  }
  entry->key = *params.kept_camera_key;
  entry->buffers = buffers;
  // Only a reading pass keeps the entry valid. After a write it becomes valid through
  // `mark_kept_colors_valid`, and after a change of key the old colours no longer count.
  entry->valid = choice.mode == 1;
  entry->written = choice.mode == 2;
  choice.buffer = entry->colours;
  kept.insert(kept.begin(), std::move(entry));
  // Drops the entries unused for longest.
  if (kept.size() > kKeptColorEntries) kept.resize(kKeptColorEntries);
  return choice;
}

// Compares ownership rather than addresses. A weak pointer to a destroyed grid still differs from
// a new grid that happens to be allocated at the same address, which a comparison of raw pointers
// would confuse.
bool same_grid(const std::weak_ptr<const MapGrid>& a, const std::shared_ptr<const MapGrid>& b) {
  return !a.owner_before(b) && !b.owner_before(a);
}

// The buffer of the render's flattened Shadows/Highlights map, or none without a map: a cached
// one for the same grid and flattening, else the grid flattened into the last entry's buffer
// when it is large enough, else into a new one. At most two maps are kept.
base::Result<gpu::Buffer> develop_map_buffer(DevelopStageState& p, gpu::Device& device,
                                             const PixelParams& params) {
  if (!params.local_grid || params.at(slot::LOCAL) == 0.0f) return gpu::Buffer{};
  const auto same = [&](const DevelopMap& m) {
    return same_grid(m.grid, params.local_grid) && m.guided == params.local_guided &&
           m.clarity_map == params.local_clarity_map;
  };
  if (const auto hit = std::find_if(p.maps.begin(), p.maps.end(), same); hit != p.maps.end()) {
    // Moves the hit to the front, so that the last entry is the one unused for longest.
    std::rotate(p.maps.begin(), hit, hit + 1);
    return p.maps.front().buffer;
  }
  const std::vector<float> flat =
      map_grid_buffer(*params.local_grid, params.local_guided, params.local_clarity_map);
  const std::span<const float> values(flat);
  gpu::Buffer reused;
  // Only a full cache gives up an entry. It leaves the list before its buffer is overwritten, so a
  // failed write cannot leave an entry that promises a map the buffer no longer holds.
  if (p.maps.size() >= kDevelopMapEntries) {
    if (p.maps.back().buffer.size() >= 4 * flat.size()) reused = p.maps.back().buffer;
    p.maps.pop_back();
  }
  if (reused) {
    TREVANOKE_TRY(device.write_values(reused, 0, values));
  } else {
    TREVANOKE_ASSIGN_OR_RETURN(reused, device.create_buffer_with_data("Shadows/Highlights map",
                                                                      gpu::kStorage | gpu::kCopyDst,
                                                                      std::as_bytes(values)));
  }
  p.maps.insert(p.maps.begin(), DevelopMap{params.local_grid, params.local_guided,
                                           params.local_clarity_map, reused});
  return reused;
}

// The look and enhanced textures of the render's shared tables, built once per shared-tables
// object (a table that could not be built stays without one), and whether the program may read
// every table present from them.
base::Result<bool> profile_textures(DevelopStageState& p, gpu::Device& device,
                                    const PixelParams& params) {
  // Bindings 9 and 10 need an image even when a profile has no table, so one of a single texel is
  // made once and kept.
  if (!p.lut_stand_in) {
    TREVANOKE_ASSIGN_OR_RETURN(p.lut_stand_in, device.create_image("Profile 3D LUT stand-in",
                                                                   {gpu::ImageDimension::k3D,
                                                                    gpu::ImageFormat::kRgba32Float,
                                                                    {1, 1, 1},
                                                                    gpu::kImageSampled}));
  }
  const std::shared_ptr<const ProfileTables>& shared = params.profile_tables;
  if (!shared) return false;
  // The state holds the tables weakly. Once they are gone, `lock` gives null, which differs from
  // the tables at hand, and the textures are rebuilt.
  if (!p.textures || p.textures->tables.lock() != shared) {
    // Built aside and moved in at the end, so that a failure between the two tables leaves no
    // half-made pair behind.
    ProfileTextures built{shared, std::nullopt, std::nullopt};
    TREVANOKE_ASSIGN_OR_RETURN(
        built.look, build_lut_texture(device, shared->tables, shared->look, "Profile Look 3D LUT"));
    TREVANOKE_ASSIGN_OR_RETURN(
        built.enhanced,
        build_lut_texture(device, shared->tables, shared->enhanced, "Profile Enhanced 3D LUT"));
    p.textures = std::move(built);
  }
  // A table is present when its offset is not negative. One present table without its texture
  // makes the answer false for both, and the program then looks both up in the tables buffer. With
  // neither present the answer is true, which is why the encoder also asks whether the variant
  // uses a table.
  const bool look = shared->look.offset >= 0.0f, enhanced = shared->enhanced.offset >= 0.0f;
  return (!look || p.textures->look) && (!enhanced || p.textures->enhanced);
}

base::Error superseded() {
  return base::make_error(base::ErrorKind::kCancelled, std::string(gpu::kRenderSuperseded));
}

bool cancelled(const base::CancelFlag* cancel) {
  return cancel != nullptr && cancel->is_cancelled();
}

}  // namespace

// To be called once the commands that write the colours are submitted. Before that, a later pass
// would take a buffer as filled although nothing has been queued to fill it.
void mark_kept_colors_valid(GpuContext& context) {
  for (const auto& e : context.kept_colors) {
    if (!e->written) continue;
    e->valid = true;
    e->written = false;
  }
}

// One workgroup takes 256 samples, and groups beyond the limit of one dimension go on in further
// rows. With n = 20000000 and a limit of 65535 there are 78125 groups, so x = 65535 and y = 2. The
// grid then holds more groups than needed. An n of 0 gives 0 × 0 without dividing by zero, and a
// limit of 0 is taken as 1.
DevelopDispatch develop_dispatch(std::uint64_t n, std::uint32_t max_x) {
  const std::uint64_t groups = (n + 255) / 256;
  const std::uint64_t x = std::min<std::uint64_t>(groups, std::max<std::uint32_t>(max_x, 1));
  const std::uint64_t y = x == 0 ? 0 : (groups + x - 1) / x;
  return {static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y)};
}

// The 44 bytes a sample are its four buffers: 12 for the samples, 8 for the positions, 12 for the
// output and 12 for the readback. The largest of them must also fit one binding and one buffer,
// and the shared and own tables together must fit one binding.
bool develop_region_fits(const GpuLimits& limits, std::uint64_t n, std::uint64_t tables_floats) {
  return 12 * n <= limits.max_storage_binding_size && 44 * n <= kDevelopRegionBudget &&
         12 * n <= limits.max_buffer_size && 4 * tables_floats <= limits.max_storage_binding_size;
}

base::Status check_develop_region(const GpuLimits& limits, std::uint64_t width,
                                  std::uint64_t height, std::uint64_t own_tables,
                                  std::uint64_t shared_tables, const base::CancelFlag* cancel) {
  // Asked first, so that a superseded render is reported as cancelled and not as a fault of its
  // region.
  if (cancelled(cancel)) return std::unexpected(superseded());
  const std::uint64_t n = width * height;
  // Needs its own test, because a count of 0 passes every size limit.
  if (n == 0) return base::fail(base::ErrorKind::kInvalid, "Empty develop region");
  if (!develop_region_fits(limits, n, own_tables + shared_tables)) {
    return base::fail(base::ErrorKind::kTooLarge,
                      "Region exceeds GPU buffer limits or memory budget");
  }
  return {};
}

// An empty result is not an error: it stands for a table that is absent, has a dimension outside 1
// to the device's limit, or reaches past the end of the shared floats. Only failing device calls
// return an error.
base::Result<std::optional<LutTexture>> build_lut_texture(gpu::Device& device,
                                                          std::span<const float> shared,
                                                          const TableDescriptor& d,
                                                          std::string_view label) {
  if (!(d.offset >= 0.0f)) return std::nullopt;
  const std::uint32_t max = device.limits().max_texture_3d;
  // The range is tested while the value is still a float, because converting a NaN or an
  // out-of-range float to an integer is undefined. 90.7 gives 90; 0.5 and NaN give 0, which the
  // caller rejects.
  const auto dimension = [&](float v) -> std::uint32_t {
    return v >= 1.0f && v <= static_cast<float>(max) ? static_cast<std::uint32_t>(v) : 0;
  };
  const std::uint32_t hue = dimension(d.hue), saturation = dimension(d.saturation),
                      value = dimension(d.value);
  if (hue == 0 || saturation == 0 || value == 0) return std::nullopt;
  const auto offset = static_cast<std::uint64_t>(d.offset);
  const std::uint64_t cells = std::uint64_t{hue} * saturation * value;
  // The first test keeps the subtraction from wrapping below zero. A table of 90 × 30 × 16 has
  // 43200 cells and needs 129600 floats from its offset on.
  if (offset > shared.size() || 3 * cells > shared.size() - offset) return std::nullopt;
  // Texel (saturation y, hue x, value z) holds cell (x, y, z), which the tables lay out with
  // saturation fastest, then hue, then value: the texels are the cells in their own order.
  std::vector<float> texels(4 * cells, 0.0f);
  // Three floats a cell become four a texel; the fourth stays 0. This makes a texel 16 bytes,
  // hence the row length of 16 · saturation below.
  for (std::uint64_t i = 0; i < cells; ++i) {
    for (std::uint64_t c = 0; c < 3; ++c) texels[4 * i + c] = shared[offset + 3 * i + c];
  }
  TREVANOKE_ASSIGN_OR_RETURN(gpu::Image image,
                             device.create_image(label, {gpu::ImageDimension::k3D,
                                                         gpu::ImageFormat::kRgba32Float,
                                                         {saturation, hue, value},
                                                         gpu::kImageSampled | gpu::kImageCopyDst}));
  TREVANOKE_TRY(
      device.write_image(image, std::as_bytes(std::span<const float>(texels)), 16 * saturation));
  return LutTexture{image, hue, saturation, value};
}

// A NaN x marks a sample without a position. Shader code cannot rely on NaN surviving its
// arithmetic or its compiler, so both coordinates get a plain number that can be compared.
std::vector<float> device_positions(std::span<const float> positions) {
  std::vector<float> out(positions.begin(), positions.end());
  for (std::size_t i = 0; i + 1 < out.size(); i += 2) {
    if (std::isnan(out[i])) out[i] = out[i + 1] = kOutsidePosition;
  }
  return out;
}

// Appends the masks' data to the render's own tables and notes in the header where each part
// begins. Offsets count floats in the joined buffer that the encoder fills, shared tables first
// and own tables behind them. They stay right only if nothing is later inserted ahead of the
// appended parts and the shared tables are not exchanged.
void attach_develop_masks(PixelParams& params,
                          std::shared_ptr<const std::vector<std::uint32_t>> packed,
                          std::span<const LocalVector> adjustments,
                          const std::array<float, 6>& wb_slopes) {
  const std::size_t masks = adjustments.size();
  params.header[slot::MASKS.first] = static_cast<float>(masks);
  // Four masks share a word, rounded up: 4 masks need 1 word, 5 need 2.
  params.header[slot::MASK_WORDS.first] = static_cast<float>((masks + 3) / 4);
  const std::size_t shared = params.profile_tables ? params.profile_tables->tables.size() : 0;
  // Taken before the loop appends the deltas, so it points at their start: 1000 shared and 200 own
  // floats give 1200. Without masks it is −1.
  params.header[slot::MASK_DELTAS.first] =
      masks == 0 ? -1.0f : static_cast<float>(shared + params.tables.size());
  for (const LocalVector& a : adjustments) {
    params.tables.insert(params.tables.end(), a.begin(), a.end());
  }
  // Behind the deltas, the masks' Clarity block (its first float 0 when there is none).
  if (masks > 0) {
    if (params.mask_clarity.size() == kMaskClarityLen) {
      params.tables.insert(params.tables.end(), params.mask_clarity.begin(),
                           params.mask_clarity.end());
    } else {
      // The zeros keep the block's place and length, so it is found behind the deltas in either
      // case.
      params.tables.insert(params.tables.end(), kMaskClarityLen, 0.0f);
    }
  }
  // A mask's Whites and Blacks curves: the rows of the two kinds at the eight slider positions.
  const bool whites_or_blacks =
      std::any_of(adjustments.begin(), adjustments.end(),
                  [](const auto& a) { return !(a[L_WHITES] == 0.0f) || !(a[L_BLACKS] == 0.0f); });
  // Marks the curves as absent. Their offset can be set only now, after the deltas and the Clarity
  // block have taken their room.
  params.header[slot::SCENE_TABLES.first] = -1.0f;
  if (whites_or_blacks) {
    params.header[slot::SCENE_TABLES.first] = static_cast<float>(shared + params.tables.size());
    for (int kind = 0; kind < 2; ++kind) {
      for (int row = 0; row < 8; ++row) {
        for (int j = 0; j < 129; ++j) {
          // The curves are sampled eight times a stop, from 2^−16 at j = 0 to 1 at j = 128. Two
          // kinds of eight rows with 129 values each make 2064 floats.
          params.tables.push_back(
              mask_row(kind, row, std::exp2(static_cast<float>(j) / 8.0f - 16.0f)));
        }
      }
    }
    // An HDR master's Whites act as a gain: its bounds and level weights follow the rows.
    if (present_slot(params, slot::HDR)) {
      const auto& bounds = mask_whites_gain_bounds();
      params.tables.insert(params.tables.end(), bounds.begin(), bounds.end());
      params.tables.insert(params.tables.end(), kHdrMaskWhitesWeight.begin(),
                           kHdrMaskWhitesWeight.end());
    }
  }
  std::copy(wb_slopes.begin(), wb_slopes.end(), params.header.begin() + slot::LOCAL_WB.first);
  // Without masks or weights an empty list is stored, which the encoder treats like none: it binds
  // the buffer but uploads nothing.
  params.mask_weights = masks == 0 || !packed ? std::make_shared<const std::vector<std::uint32_t>>()
                                              : std::move(packed);
}

// Gives the reason why the program cannot develop these stages as the CPU would, or nothing when
// it can. The first test that fails decides. Nothing is changed, so it can be asked before any
// buffer is made.
std::optional<std::string> develop_program_declines(const PixelStages& stages,
                                                    const PixelParams& params,
                                                    std::span<const LocalVector> adjustments) {
  if (stages.tap != PixelTap::kFinished) return "A measurement tap develops on the CPU";
  const bool hdr = present_slot(params, slot::HDR);
  // The HDR stages and the HDR slot must be both present or both absent; one without the other is
  // declined.
  if (stages.hdr.has_value() != hdr) return "HDR stages without the HDR parameters";
  // An HDR master of a profile that is not an HDR profile reads its tone from the HDR tone
  // table.
  if (hdr && params.at(slot::HDR_PROFILE) == 0.0f && params.at(slot::HDR, 1) < 0.0f) {
    return "An HDR master without its HDR tone develops on the CPU";
  }
  if (!stages.scene_render) return "The scene tone has no curve of the colour code";
  if (const LocalToneMap* map = stages.local_tone_map.get()) {
    const auto any_sets = [&](auto&& test) {
      return std::any_of(adjustments.begin(), adjustments.end(), test);
    };
    // A mask's Clarity reads the unscaled Clarity curves or the Clarity responses.
    if (any_sets([](const LocalVector& a) { return a[kLocalClarity] != 0.0f; }) &&
        !map->raw_clarity && !map->mask_clarity) {
      return "A mask's Clarity without the map's Clarity responses develops on the CPU";
    }
  }
  // Written negated so that a NaN amount counts as switched on.
  if (!(params.at(slot::LOCAL) == 0.0f) && !params.local_grid) {
    return "Local tone without its map develops on the CPU";
  }
  if (stages.tone_response) return "A Basic-tone response develops on the CPU";
  DevelopVariant variant;
  // The encoder derives its variant with the same function, so the colour stage tested here is the
  // one the program would have.
  develop_variant_flags(variant, params, params.render_space);
  if (stages.gray_grid && !variant.color) return "Black and white without a colour stage";
  const bool visualizing = std::any_of(stages.point_swatches.begin(), stages.point_swatches.end(),
                                       [](const PointSwatch& s) { return s.visualize; });
  if (visualizing && params.render_space != 0) {
    // The program grays a selection for the sRGB view only; the CPU grays it in every space.
    return "Visualize Range outside sRGB develops on the CPU";
  }
  // A grid must hold three floats for each of `kMixerCells` cells. The gray source is optional,
  // but when there is one it has to be complete too.
  if (stages.mixer &&
      (!stages.mixer->grid || stages.mixer->grid->cells.size() != 3 * std::size_t{kMixerCells} ||
       (stages.mixer->gray_source &&
        stages.mixer->gray_source->cells.size() != 3 * std::size_t{kMixerCells}))) {
    return "A partial colour mixer grid develops on the CPU";
  }
  return std::nullopt;
}

namespace {

// Room in the pool for a region of n samples: at most two entries besides it, within the pool's
// budget of 44 bytes a sample.
void make_pool_room(DevelopStageState& p, std::uint64_t n) {
  // The pool is in order of use, so cutting its end drops the regions unused for longest. The loop
  // below then drops more until the new region fits the budget. A region larger than the budget on
  // its own empties the pool and is still let in.
  if (p.pool.size() > 2) p.pool.resize(2);
  const auto kept_samples = [&] {
    std::uint64_t e = 0;
    for (const DevelopBuffers& b : p.pool) e += b.count;
    return e;
  };
  while (!p.pool.empty() && 44 * (n + kept_samples()) > kDevelopPoolBudget) p.pool.pop_back();
}

// Looks a region up by the identity of its owner, not by its contents. The entry holds a reference
// to that owner, so the address cannot pass to another region meanwhile. The pointer returned is
// good until the pool next changes.
DevelopBuffers* front_of_pool(DevelopStageState& p, const std::shared_ptr<const void>& region) {
  const auto same = std::find_if(p.pool.begin(), p.pool.end(),
                                 [&](const DevelopBuffers& b) { return b.region == region; });
  if (same == p.pool.end()) return nullptr;
  std::rotate(p.pool.begin(), same, same + 1);
  return &p.pool.front();
}

// Makes the state on first use. Both `encode_develop_stage` overloads call it first, because
// `encode_develop_buffers` uses `context.develop` without a test.
DevelopStageState& develop_state(GpuContext& context) {
  if (!context.develop) {
    context.develop = std::make_shared<DevelopStageState>();
    // The context's clear_gpu_caches empties the pool; variants and fixed buffers stay.
    context.clear_develop_pool = [](GpuContext& c) {
      if (!c.develop || c.develop->pool.empty()) return false;
      c.develop->pool.clear();
      return true;
    };
  }
  return *context.develop;
}

base::Result<EncodedDevelop> encode_develop_buffers(
    GpuContext& context, const DevelopBuffers& buffers, const PixelParams& params,
    std::uint8_t output_space, const gpu::Buffer* alternative_output, bool kept_read, bool judged,
    gpu::Commands& commands);

}  // namespace

base::Result<DevelopBuffers*> acquire_develop_buffers(DevelopStageState& p, gpu::Device& device,
                                                      const CpuRegion& region) {
  // A hit uploads nothing, so the samples and positions behind an owner must not change while its
  // entry is in the pool.
  if (DevelopBuffers* kept = front_of_pool(p, region.owner)) return kept;
  const std::uint64_t n = std::uint64_t{region.width} * region.height;
  // Three floats of colour and two of position a sample; with fewer, the slices taken below would
  // run past the end.
  if (region.samples.size() < 3 * n || region.positions.size() < 2 * n) {
    return base::fail(base::ErrorKind::kInvalid, "The sampled region does not have its size");
  }
  make_pool_room(p, n);
  DevelopBuffers b;
  b.region = region.owner;
  // The kept colours name their region by this number. It goes up with each entry, so colours of a
  // dropped entry are not taken for those of a later one.
  b.id = p.next_id++;
  b.count = n;
  const std::vector<float> positions = device_positions(region.positions.first(2 * n));
  TREVANOKE_ASSIGN_OR_RETURN(
      b.samples, device.create_buffer_with_data("Develop samples", gpu::kStorage,
                                                std::as_bytes(region.samples.first(3 * n))));
  TREVANOKE_ASSIGN_OR_RETURN(b.positions,
                             device.create_buffer_with_data("Develop positions", gpu::kStorage,
                                                            std::as_bytes(std::span(positions))));
  TREVANOKE_ASSIGN_OR_RETURN(
      b.output, device.create_buffer("Developed pixels", 12 * n, gpu::kStorage | gpu::kCopySrc));
  TREVANOKE_ASSIGN_OR_RETURN(
      b.readback, device.create_buffer("Develop readback", 12 * n, gpu::kMapRead | gpu::kCopyDst));
  // Inserted only when all four buffers exist, so a failure above leaves no incomplete entry in
  // the pool.
  p.pool.insert(p.pool.begin(), std::move(b));
  return &p.pool.front();
}

base::Result<EncodedDevelop> encode_develop_stage(GpuContext& context, const CpuRegion& region,
                                                  const PixelParams& params,
                                                  std::uint8_t output_space,
                                                  const gpu::Buffer* alternative_output,
                                                  bool kept_read, bool judged,
                                                  gpu::Commands& commands) {
  DevelopStageState& p = develop_state(context);
  TREVANOKE_ASSIGN_OR_RETURN(DevelopBuffers * buffers,
                             acquire_develop_buffers(p, context.device(), region));
  return encode_develop_buffers(context, *buffers, params, output_space, alternative_output,
                                kept_read, judged, commands);
}

base::Result<EncodedDevelop> encode_develop_stage(
    GpuContext& context, const std::shared_ptr<const SampledRegion>& region,
    const PixelParams& params, std::uint8_t output_space, const gpu::Buffer* alternative_output,
    bool kept_read, bool judged, gpu::Commands& commands) {
  if (!region) return base::fail(base::ErrorKind::kInvalid, "No sampled region to develop");
  DevelopStageState& p = develop_state(context);
  DevelopBuffers* buffers = front_of_pool(p, region);
  if (buffers == nullptr) {
    // The sampling's own buffers: nothing is uploaded.
    const std::uint64_t n = std::uint64_t{region->width} * region->height;
    make_pool_room(p, n);
    DevelopBuffers b;
    // Holding the region keeps the sampling's buffers alive and is what the next lookup matches.
    // The entry gets no readback buffer of its own.
    b.region = region;
    b.id = p.next_id++;
    b.count = n;
    b.samples = region->samples;
    b.positions = region->positions;
    b.output = region->output;
    p.pool.insert(p.pool.begin(), std::move(b));
    buffers = &p.pool.front();
  }
  return encode_develop_buffers(context, *buffers, params, output_space, alternative_output,
                                kept_read, judged, commands);
}

namespace {

// Records one dispatch and submits nothing. The buffers passed in lie in the pool, which must not
// change during the call. Several uploads go to buffers shared by all renders of this context, so
// the next encode may overwrite the parameters and own tables written here.
base::Result<EncodedDevelop> encode_develop_buffers(
    GpuContext& context, const DevelopBuffers& buffers_ref, const PixelParams& params,
    std::uint8_t output_space, const gpu::Buffer* alternative_output, bool kept_read, bool judged,
    gpu::Commands& commands) {
  DevelopStageState& p = *context.develop;
  gpu::Device& device = context.device();
  const DevelopBuffers* buffers = &buffers_ref;
  const std::uint64_t n = buffers->count;
  const gpu::Buffer samples = buffers->samples, positions = buffers->positions;
  const gpu::Buffer output = alternative_output != nullptr ? *alternative_output : buffers->output;

  // Comes before the variant, which is compiled differently for a pass that reads kept colours.
  TREVANOKE_ASSIGN_OR_RETURN(KeptChoice kept,
                             choose_kept_color(context, buffers->id, n, params, kept_read));

  DevelopVariant variant;
  develop_variant_flags(variant, params, output_space);
  variant.judged = judged && output_space == 0 && !variant.hdr;
  variant.kept_read = kept.mode == 1 && !variant.hdr;
  TREVANOKE_ASSIGN_OR_RETURN(const bool all_textures, profile_textures(p, device, params));
  // The flag is set only when the variant uses a table; otherwise profiles without tables would
  // get a variant of their own for the same work.
  variant.texture_lookups = all_textures && !variant.hdr && (variant.look || variant.enh);
  // Bindings 9 and 10: the look and enhanced textures, the stand-in where a table has none.
  const auto bound_texture = [&](bool look) {
    const std::optional<LutTexture>* t = nullptr;
    if (params.profile_tables && p.textures) t = look ? &p.textures->look : &p.textures->enhanced;
    return t != nullptr && *t ? (*t)->image : p.lut_stand_in;
  };
  TREVANOKE_ASSIGN_OR_RETURN(gpu::Pipeline pipeline, variant_pipeline(p, device, variant));

  // At least 16 bytes, so that there is a buffer to bind even when the header is empty.
  TREVANOKE_ASSIGN_OR_RETURN(
      gpu::Buffer header,
      fixed_develop_buffer(p, device, DevelopSlot::kParameters,
                           std::max<std::uint64_t>(4 * params.header.size(), 16)));
  if (!params.header.empty()) {
    TREVANOKE_TRY(device.write_values(header, 0, std::span<const float>(params.header)));
  }

  const std::vector<float>* shared =
      params.profile_tables ? &params.profile_tables->tables : nullptr;
  const std::uint64_t shared_len = shared != nullptr ? shared->size() : 0;
  // Must precede the comparison below: when the buffer has to grow, this call forgets the last
  // shared tables and so forces their upload into the new one.
  TREVANOKE_ASSIGN_OR_RETURN(
      gpu::Buffer tables,
      fixed_develop_buffer(p, device, DevelopSlot::kTables,
                           std::max<std::uint64_t>(4 * (shared_len + params.tables.size()), 16)));
  if (shared != nullptr) {
    // The shared tables stay in place between renders and are written only when they change, while
    // the own tables behind them are written each time.
    if (p.last_shared_tables.lock() != params.profile_tables) {
      if (!shared->empty()) {
        TREVANOKE_TRY(device.write_values(tables, 0, std::span<const float>(*shared)));
      }
      p.last_shared_tables = params.profile_tables;
    }
  } else {
    // Without shared tables the own ones start at byte 0 and overwrite them. If the pointer
    // stayed, the next render with the same profile would skip the upload and read the wrong
    // floats.
    p.last_shared_tables.reset();
  }
  if (!params.tables.empty()) {
    // Directly behind the shared floats: after 1000 of them the own tables begin at byte 4000,
    // which is where the header's offsets expect them.
    TREVANOKE_TRY(
        device.write_values(tables, 4 * shared_len, std::span<const float>(params.tables)));
  }

  const auto& weights = params.mask_weights;
  const bool masks = weights && !weights->empty();
  TREVANOKE_ASSIGN_OR_RETURN(
      gpu::Buffer mask_buffer,
      fixed_develop_buffer(p, device, DevelopSlot::kMaskWeights,
                           masks ? std::max<std::uint64_t>(4 * weights->size(), 16) : 16));
  // Weights are compared by identity, so a list must not be altered once it has been uploaded.
  if (masks && p.last_mask_weights.lock() != weights) {
    TREVANOKE_TRY(device.write_values(mask_buffer, 0, std::span<const std::uint32_t>(*weights)));
    p.last_mask_weights = weights;
  }
  TREVANOKE_ASSIGN_OR_RETURN(gpu::Buffer map, develop_map_buffer(p, device, params));
  if (!map) {
    TREVANOKE_ASSIGN_OR_RETURN(map, fixed_develop_buffer(p, device, DevelopSlot::kNoMap, 16));
  }
  gpu::Buffer kept_buffer = kept.buffer;
  if (!kept_buffer) {
    TREVANOKE_ASSIGN_OR_RETURN(kept_buffer,
                               fixed_develop_buffer(p, device, DevelopSlot::kNoKeptColor, 16));
  }

  const DevelopDispatch d = develop_dispatch(n, device.limits().max_workgroups_per_dimension);
  gpu::ParamBlock block;
  // Four words: the sample count, the groups in a row, the kept-colour mode and a 0 that fills the
  // block to 16 bytes. The row length goes along because a large region is spread over several
  // rows.
  block.u32(static_cast<std::uint32_t>(n)).u32(d.x).u32(kept.mode).u32(0);
  TREVANOKE_ASSIGN_OR_RETURN(gpu::Buffer size, device.uniform_buffer("Develop size", block));
  commands.dispatch(pipeline,
                    {{0, samples},
                     {1, positions},
                     {2, output},
                     {3, header},
                     {4, tables},
                     {5, size},
                     {6, mask_buffer},
                     {7, map},
                     {8, kept_buffer},
                     gpu::image_binding(9, bound_texture(true)),
                     gpu::image_binding(10, bound_texture(false))},
                    d.x, d.y);
  return EncodedDevelop{output, positions, n};
}

}  // namespace

// Without a result the caller has no GPU pixels to use. A region that does not fit leaves the GPU
// on for later ones; a failure during the run is handed to `turn_gpu_off_unless_cancelled`.
std::optional<std::vector<float>> develop_region_on_gpu(GpuContext& context,
                                                        const CpuRegion& region,
                                                        const PixelParams& params,
                                                        const base::CancelFlag* cancel) {
  if (context.on() && context.device().lost()) {
    context.turn_gpu_off(base::make_error(base::ErrorKind::kIo, std::string(gpu::kDeviceLost)));
  }
  if (!context.on()) return std::nullopt;
  const std::uint64_t n = std::uint64_t{region.width} * region.height;
  const std::uint64_t shared = params.profile_tables ? params.profile_tables->tables.size() : 0;
  const GpuLimits& limits = context.device().limits();
  if (!develop_region_fits(limits, n, params.tables.size() + shared)) return std::nullopt;
  if (region.samples.size() < 3 * n || region.positions.size() < 2 * n) return std::nullopt;

  gpu::Device& device = context.device();
  std::optional<base::Error> failure;
  std::vector<float> pixels;
  const auto run = [&]() -> base::Status {
    TREVANOKE_TRY(check_develop_region(limits, region.width, region.height, params.tables.size(),
                                       shared, cancel));
    // Three scopes are opened here and three are closed below. The work sits in its own lambda so
    // that each early return in it still reaches the closing loop; otherwise a scope would stay
    // open and collect the errors of later work.
    device.push_error_scope(GpuErrorFilter::kValidation);
    device.push_error_scope(GpuErrorFilter::kInternal);
    device.push_error_scope(GpuErrorFilter::kOutOfMemory);
    const auto work = [&]() -> base::Status {
      gpu::Commands commands("Develop");
      TREVANOKE_ASSIGN_OR_RETURN(EncodedDevelop encoded,
                                 encode_develop_stage(context, region, params, params.render_space,
                                                      nullptr, false, false, commands));
      // The last point at which leaving costs nothing on the GPU, since the commands are not yet
      // submitted.
      if (cancelled(cancel)) return std::unexpected(superseded());
      // The encode has just put this region's entry at the front.
      const gpu::Buffer readback = context.develop->pool.front().readback;
      commands.copy(encoded.output, 0, readback, 0, 12 * n);
      TREVANOKE_ASSIGN_OR_RETURN(std::uint64_t index,
                                 device.submit(std::move(commands), context.serialized()));
      mark_kept_colors_valid(context);
      const gpu::WaitOutcome outcome =
          device.wait_for_submission_uncancelled(index, context.serialized());
      TREVANOKE_TRY(device.wait_outcome_status(outcome));
      // Looked at only after the wait, which does not take the flag: the readback buffer stays in
      // the pool and must not be left while the GPU still copies into it.
      if (cancelled(cancel)) return std::unexpected(superseded());
      TREVANOKE_ASSIGN_OR_RETURN(std::vector<std::byte> bytes,
                                 device.read_mapped(readback, 0, 12 * n));
      if (bytes.size() != 12 * n) {
        return base::fail(base::ErrorKind::kOther, "GPU readback timed out");
      }
      pixels.resize(3 * n);
      std::memcpy(pixels.data(), bytes.data(), bytes.size());
      return {};
    };
    base::Status result = work();
    std::optional<base::Error> caught;
    for (int k = 0; k < 3; ++k) {
      std::optional<base::Error> e = device.pop_error_scope();
      // Scopes close in reverse order, so an out-of-memory error is met first and is the one kept.
      if (e && !caught) caught = std::move(e);
    }
    // An error caught by a scope outranks the result of the work, even when pixels came back. The
    // caches are emptied because they may hold buffers whose creation failed.
    if (caught) {
      context.clear_gpu_caches();
      return std::unexpected(*caught);
    }
    return result;
  };
  if (base::Status status = run(); !status) failure = status.error();
  if (!failure) {
    context.used_gpu = true;
    return pixels;
  }
  context.turn_gpu_off_unless_cancelled(*failure, cancel);
  return std::nullopt;
}

bool drop_unused_cached_buffers(GpuContext& context) {
  bool dropped = false;
  if (context.develop) {
    auto& pool = context.develop->pool;
    const auto end = std::remove_if(pool.begin(), pool.end(), [](const DevelopBuffers& b) {
      // A count of 1 is the pool's own reference: nobody else holds the region, so it will not be
      // asked for again.
      return b.region.use_count() <= 1;
    });
    dropped = end != pool.end();
    pool.erase(end, pool.end());
  }
  const auto still_used = [&](const std::shared_ptr<KeptColour>& e) {
    if (!context.develop) return false;
    return std::any_of(context.develop->pool.begin(), context.develop->pool.end(),
                       [&](const DevelopBuffers& b) { return b.id == e->buffers; });
  };
  const std::size_t before = context.kept_colors.size();
  // Runs after the pool is cleared, because kept colours are of use only while the entry with
  // their number is there. Without a develop state all of them go.
  std::erase_if(context.kept_colors, [&](const auto& e) { return !still_used(e); });
  return dropped || context.kept_colors.size() != before;
}

}  // namespace trevanoke::engine
