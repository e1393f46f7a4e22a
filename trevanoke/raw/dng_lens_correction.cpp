/*
 * Merges what a DNG's opcodes ask for into a single LensCorrection with one centre.
 * dng_opcode_correction takes the vignettes, the first warp and the gain map, settles the centre,
 * multiplies together the vignettes that share it and drops tables that fail their check.
 * read_dng_gain_map interleaves a run of GainMap blocks into one grid of three planes, and refuses
 * the whole map as soon as one block does not fit. phone_vignette_cap_applies works from the
 * camera name alone and takes no part in the merge.
 */
#include "trevanoke/raw/dng_lens_correction.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "trevanoke/base/byte_reader.h"

namespace trevanoke::raw {
namespace {

// One GainMap parameter block as the merge reads it.
struct GainMapBlock {
  std::uint32_t top = 0, left = 0, bottom = 0, right = 0, plane = 0, planes = 0;
  std::uint32_t row_pitch = 0, col_pitch = 0, points_v = 0, points_h = 0, map_planes = 0;
  double spacing_v = 0, spacing_h = 0, origin_v = 0, origin_h = 0;
  std::vector<float> gains;
};

// Ten u32, four f64 and one more u32 stand before the gains: 40 + 32 + 4 bytes.
constexpr std::size_t kGainMapHeader = 76;

// Takes the number of gains from the block's size, not from its point counts: a 92-byte block
// holds (92 - 76) / 4 = 4. gain_map_block_fits compares the two afterwards.
std::optional<GainMapBlock> parse_gain_map(std::span<const std::uint8_t> block) {
  if (block.size() < kGainMapHeader) return std::nullopt;
  base::ByteCursor c(base::ByteView(block), base::ByteOrder::kBig);
  GainMapBlock b;
  for (std::uint32_t* v : {&b.top, &b.left, &b.bottom, &b.right, &b.plane, &b.planes, &b.row_pitch,
                           &b.col_pitch, &b.points_v, &b.points_h}) {
    const auto read = c.u32();
    if (!read) return std::nullopt;
    *v = *read;
  }
  for (double* v : {&b.spacing_v, &b.spacing_h, &b.origin_v, &b.origin_h}) {
    const auto read = c.f64();
    if (!read) return std::nullopt;
    *v = *read;
  }
  const auto map_planes = c.u32();
  if (!map_planes) return std::nullopt;
  b.map_planes = *map_planes;
  b.gains.resize((block.size() - kGainMapHeader) / 4);
  for (float& g : b.gains) {
    const auto read = c.f32();
    if (!read) return std::nullopt;
    g = *read;
  }
  return b;
}

// Admits just what the merged grid can express: an area inside the image, a pitch of 1 (the grid
// is given no pitch) and planes 0 to 2. The caller's indexing relies on it: plane + planes is at
// most 3, and the gains number exactly points × map planes. The 64-bit arithmetic keeps huge file
// values from wrapping into range.
bool gain_map_block_fits(const GainMapBlock& b, std::uint32_t width, std::uint32_t height) {
  const auto points = [](std::uint32_t n) { return n >= 1 && n <= 256; };
  return b.right <= width && b.bottom <= height && b.top < b.bottom && b.left < b.right &&
         b.row_pitch == 1 && points(b.points_v) && points(b.points_h) && b.plane <= 2 &&
         b.planes >= 1 && std::uint64_t{b.plane} + b.planes <= 3 && b.col_pitch == 1 &&
         b.map_planes >= 1 && b.map_planes <= b.planes &&
         b.gains.size() == std::uint64_t{b.points_v} * b.points_h * b.map_planes;
}

// The 28 modules capped with " back camera" and the 11 of them capped with
// " back telephoto camera".
constexpr std::array<std::string_view, 28> kBackCameraModules = {
    "iPhone8,1",  "iPhone8,2",  "iPhone8,4",  "iPhone9,1",  "iPhone9,2",  "iPhone9,3",
    "iPhone9,4",  "iPhone10,1", "iPhone10,2", "iPhone10,3", "iPhone10,4", "iPhone10,5",
    "iPhone10,6", "iPhone11,2", "iPhone11,4", "iPhone11,6", "iPhone11,8", "iPhone12,1",
    "iPhone12,3", "iPhone12,5", "iPhone12,8", "iPhone14,6", "iPad6,3",    "iPad6,4",
    "iPad7,1",    "iPad7,2",    "iPad7,3",    "iPad7,4"};
constexpr std::array<std::string_view, 11> kTelephotoModules = {
    "iPhone9,2",  "iPhone9,4",  "iPhone10,2", "iPhone10,3", "iPhone10,5", "iPhone10,6",
    "iPhone11,2", "iPhone11,4", "iPhone11,6", "iPhone12,3", "iPhone12,5"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& codes, std::string_view code) {
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

// Within half a pixel of the reference centre (always, without a known size).
bool near_centre(const DngVignette& v, const std::array<float, 2>& centre,
                 const DngGeometry& geometry) {
  if (!geometry.size_known) return true;
  // Centres are fractions of the image, so the gap is scaled to pixels first: 0.0001 across a
  // 4000-pixel width is 0.4 and passes, 0.0002 is 0.8 and fails.
  const float d = std::hypot((v.centre_x - centre[0]) * geometry.width,
                             (v.centre_y - centre[1]) * geometry.height);
  return d <= 0.5f;
}

// The table when it keeps the radial-table rules; else none, with a note naming it.
std::optional<model::RadialTable> checked(std::optional<model::RadialTable> table,
                                          std::string_view what, std::vector<std::string>* notes) {
  // An absent table passes through without a note, so a note means that a table was present and
  // broke the rules.
  if (!table || model::radial_table_is_valid(*table)) return table;
  if (notes != nullptr) {
    notes->push_back(std::string("The DNG's ") + std::string(what) +
                     " table is out of range and was left out");
  }
  return std::nullopt;
}

}  // namespace

std::optional<model::GainMapGrid> read_dng_gain_map(std::span<const std::uint8_t> list3,
                                                    std::uint32_t width, std::uint32_t height) {
  const std::vector<std::uint32_t> ids = dng_opcode_ids(list3);
  const auto first_warp = std::find(ids.begin(), ids.end(), kDngOpcodeWarpRectilinear);
  const auto first_map = std::find(ids.begin(), ids.end(), kDngOpcodeGainMap);
  if (first_map == ids.end()) return std::nullopt;
  const bool after_warp = first_warp != ids.end() && first_warp < first_map;
  // The merged grid has a single place in the opcode order, so the GainMaps must stand together:
  // ids 9, 9, 1 are accepted, while 9, 1, 9 is refused because one map would come before the warp
  // and one after.
  const auto run_end =
      std::find_if(first_map, ids.end(), [](std::uint32_t id) { return id != kDngOpcodeGainMap; });
  if (std::find(run_end, ids.end(), kDngOpcodeGainMap) != ids.end()) return std::nullopt;
  if (width == 0 || height == 0) return std::nullopt;

  model::GainMapGrid grid;
  std::array<std::optional<std::vector<float>>, 3> slots;
  bool first = true;
  for (const auto& bytes : dng_opcode_list(list3, kDngOpcodeGainMap)) {
    const auto b = parse_gain_map(bytes);
    if (!b || !gain_map_block_fits(*b, width, height)) return std::nullopt;
    const float top = static_cast<float>(b->top) / static_cast<float>(height);
    const float left = static_cast<float>(b->left) / static_cast<float>(width);
    const float bottom = static_cast<float>(b->bottom) / static_cast<float>(height);
    const float right = static_cast<float>(b->right) / static_cast<float>(width);
    const auto sv = static_cast<float>(b->spacing_v), sh = static_cast<float>(b->spacing_h);
    const auto ov = static_cast<float>(b->origin_v), oh = static_cast<float>(b->origin_h);
    // The first block sets the grid's area and spacing, and later blocks must match it exactly,
    // since one grid has room for one geometry. The comparison is between the narrowed floats,
    // which are the values the grid stores.
    if (first) {
      grid.top = top;
      grid.left = left;
      grid.bottom = bottom;
      grid.right = right;
      grid.points_v = b->points_v;
      grid.points_h = b->points_h;
      grid.spacing_v = sv;
      grid.spacing_h = sh;
      grid.origin_v = ov;
      grid.origin_h = oh;
      first = false;
    } else if (!(grid.top == top && grid.left == left && grid.bottom == bottom &&
                 grid.right == right && grid.points_v == b->points_v &&
                 grid.points_h == b->points_h && grid.spacing_v == sv && grid.spacing_h == sh &&
                 grid.origin_v == ov && grid.origin_h == oh)) {
      return std::nullopt;
    }
    const std::size_t points = std::size_t{b->points_v} * b->points_h;
    for (std::uint32_t p = b->plane; p < b->plane + b->planes; ++p) {
      if (slots[p]) return std::nullopt;  // two maps for one plane
      // A map with fewer planes than its area reuses its last one: with planes = 3 and map_planes
      // = 2, the image planes take map planes 0, 1 and 1.
      const std::uint32_t from = std::min(p - b->plane, b->map_planes - 1);
      std::vector<float>& slot = slots[p].emplace(points);
      for (std::size_t i = 0; i < points; ++i) slot[i] = b->gains[i * b->map_planes + from];
    }
  }
  if (first) return std::nullopt;
  const std::size_t points = grid.points_v * grid.points_h;
  grid.planes = 3;
  grid.gains.resize(points * 3);
  bool changes = false;
  for (std::size_t i = 0; i < points; ++i) {
    for (std::size_t p = 0; p < 3; ++p) {
      // A plane without a map gets a gain of 1, which leaves it unchanged, because the grid is
      // stored with three planes whatever the blocks covered.
      const float g = slots[p] ? (*slots[p])[i] : 1.0f;
      grid.gains[3 * i + p] = g;
      if (std::fabs(g - 1.0f) > 0.0001f) changes = true;
    }
  }
  grid.after_warp = after_warp;
  if (!changes || !model::validate_gain_map(grid)) return std::nullopt;
  return grid;
}

// The text before the suffix has to equal a listed code in full; 12 and 22 are the lengths of the
// two suffixes. For "iPhone12,3 back camera", 22 - 12 leaves the ten characters "iPhone12,3",
// which are in the list.
bool phone_vignette_cap_applies(std::string_view model) {
  constexpr std::string_view kBack = " back camera";
  constexpr std::string_view kTelephoto = " back telephoto camera";
  if (model.size() < kBack.size()) return false;
  if (model.ends_with(kBack) && listed(kBackCameraModules, model.substr(0, model.size() - 12))) {
    return true;
  }
  return model.size() >= kTelephoto.size() && model.ends_with(kTelephoto) &&
         listed(kTelephotoModules, model.substr(0, model.size() - 22));
}

std::optional<model::LensCorrection> dng_opcode_correction(
    std::optional<std::span<const std::uint8_t>> list2,
    std::optional<std::span<const std::uint8_t>> list3, const DngGeometry& geometry,
    std::vector<std::string>* notes) {
  const std::vector<DngVignette> candidates = dng_opcode_vignettes(list2, list3, geometry);
  std::optional<DngWarp> warp;
  std::optional<model::GainMapGrid> gain_map;
  if (list3) {
    const auto warps = dng_opcode_list(*list3, kDngOpcodeWarpRectilinear);
    // If the first warp does not read, no later one is tried, and the correction goes on without a
    // warp.
    if (!warps.empty()) warp = dng_warp_rectilinear(warps.front(), geometry);
    if (geometry.size_known) {
      gain_map = read_dng_gain_map(*list3, geometry.width_px, geometry.height_px);
    }
  }
  // The parts share one centre in the result. The warp's has priority, then the first vignette's,
  // and the middle of the image serves when neither exists.
  std::array<float, 2> centre{0.5f, 0.5f};
  if (warp) {
    centre = {warp->centre_x, warp->centre_y};
  } else if (!candidates.empty()) {
    centre = {candidates.front().centre_x, candidates.front().centre_y};
  }

  // The first candidate at the reference centre is the base; later ones there multiply in.
  std::optional<model::RadialTable> vignetting;
  bool in_list3 = false;
  for (const DngVignette& v : candidates) {
    if (!near_centre(v, centre, geometry)) continue;
    if (!vignetting) {
      vignetting = v.table;
      in_list3 = v.from_list3;
      continue;
    }
    // Centres up to half a pixel apart can have different farthest corners and so different radii,
    // which is why the later table is sampled at the base table's radii. Gains of 1.2 and 1.1 at
    // one radius become 1.32.
    for (std::size_t i = 0; i < vignetting->radii.size(); ++i) {
      vignetting->values[i] *= model::radial_table_value(v.table, vignetting->radii[i]);
    }
    in_list3 = in_list3 || v.from_list3;
  }

  model::LensCorrection c;
  c.name = std::string(kDngOpcodesName);
  // The check runs on the finished product, so one bad candidate can cost the whole vignetting
  // table.
  c.vignetting = checked(std::move(vignetting), "vignetting", notes);
  c.vignetting_in_list3 = c.vignetting.has_value() && in_list3;
  if (warp) {
    c.distortion = checked(std::move(warp->distortion), "distortion", notes);
    if (warp->chromatic) {
      // Both colours are checked before the pair is tested, so each bad table leaves its own note.
      auto red = checked(std::move(warp->chromatic->first), "red chromatic aberration", notes);
      auto blue = checked(std::move(warp->chromatic->second), "blue chromatic aberration", notes);
      // The two colour tables come as a pair: one without the other is no correction.
      if (red && blue) {
        c.ca_red = std::move(red);
        c.ca_blue = std::move(blue);
      }
    }
  }
  c.gain_map = std::move(gain_map);
  c.centre_x = centre[0];
  c.centre_y = centre[1];
  c.enabled = true;
  c.stored_in_file = true;
  c.ca_at_distorted_radius = false;
  // Notes already added stay in the caller's list even when no correction is returned.
  if (!c.has_correction_part() || !model::validate_file_optics(c)) return std::nullopt;
  return c;
}

}  // namespace trevanoke::raw
