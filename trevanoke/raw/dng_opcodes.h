// The DNG opcode lists: the strict reader of OpcodeList1 and OpcodeList2 into the opcodes that
// act on raw samples, the lenient opcode walk, and the vignetting tables of FixVignetteRadial.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "trevanoke/model/lens_correction.h"

namespace trevanoke::raw {

inline constexpr std::uint32_t kDngOpcodeWarpRectilinear = 1;
inline constexpr std::uint32_t kDngOpcodeFixVignetteRadial = 3;
inline constexpr std::uint32_t kDngOpcodeGainMap = 9;

// The area an area opcode acts on: rows [top, bottom), columns [left, right), planes
// [plane, plane + planes), every row_pitch-th row and col_pitch-th column.
struct DngOpcodeArea {
  std::uint32_t top = 0, left = 0, bottom = 0, right = 0, plane = 0, planes = 0;
  std::uint32_t row_pitch = 0, col_pitch = 0;
  friend bool operator==(const DngOpcodeArea&, const DngOpcodeArea&) = default;
};

struct DngFixVignetteRadial {
  double k[5]{};
  double centre_x = 0, centre_y = 0;
  friend bool operator==(const DngFixVignetteRadial&, const DngFixVignetteRadial&) = default;
};
struct DngFixBadPixelsConstant {
  std::uint32_t constant = 0, bayer_phase = 0;
  friend bool operator==(const DngFixBadPixelsConstant&, const DngFixBadPixelsConstant&) = default;
};
struct DngFixBadPixelsList {
  std::vector<std::array<std::uint32_t, 2>> points;  // row, column
  std::vector<std::array<std::uint32_t, 4>> rects;   // top, left, bottom, right
  std::uint32_t bayer_phase = 0;
  std::uint32_t declared_points = 0;
  friend bool operator==(const DngFixBadPixelsList&, const DngFixBadPixelsList&) = default;
};
struct DngMapTable {
  DngOpcodeArea area;
  std::vector<std::uint16_t> table;
  friend bool operator==(const DngMapTable&, const DngMapTable&) = default;
};
struct DngMapPolynomial {
  DngOpcodeArea area;
  std::vector<double> coefficients;  // degree + 1 values
  friend bool operator==(const DngMapPolynomial&, const DngMapPolynomial&) = default;
};
struct DngGainMap {
  DngOpcodeArea area;
  std::uint32_t points_v = 0, points_h = 0;
  double spacing_v = 0, spacing_h = 0, origin_v = 0, origin_h = 0;
  std::uint32_t map_planes = 0;
  std::vector<float> gains;  // points_v × points_h × map_planes, in file order
  friend bool operator==(const DngGainMap&, const DngGainMap&) = default;
};
// DeltaPerRow (10), DeltaPerColumn (11), ScalePerRow (12), ScalePerColumn (13).
struct DngRowColumnAdjust {
  DngOpcodeArea area;
  bool per_row = false;
  bool scale = false;
  std::vector<float> values;
  friend bool operator==(const DngRowColumnAdjust&, const DngRowColumnAdjust&) = default;
};

using DngOpcode = std::variant<DngFixVignetteRadial, DngFixBadPixelsConstant, DngFixBadPixelsList,
                               DngMapTable, DngMapPolynomial, DngGainMap, DngRowColumnAdjust>;

// The newest opcode version read (1.7.1.0); newer opcodes are skipped one by one.
inline constexpr std::uint32_t kDngNewestOpcodeVersion = 0x01070100;

// Reads the value bytes of OpcodeList1 or OpcodeList2 (big-endian whatever the file's order).
// Strict: an opcode that does not fit its bytes or carries invalid numbers makes the whole list
// empty, so a damaged list is never half-applied. Warps, trims and unknown opcodes are skipped,
// gain maps whose gains are all 1 are dropped, and for OpcodeList2 (`second_list`) every
// FixVignetteRadial is removed. Never fails.
std::vector<DngOpcode> read_dng_opcode_list(std::span<const std::uint8_t> list, bool second_list);

// A big-endian DNG opcode list (OpcodeList2 or OpcodeList3): the ids of the opcodes walked, and
// copies of the parameter blocks of those with a given id. At most 64 opcodes are walked; the
// walk stops at the first opcode whose header or block does not fit the list.
std::vector<std::uint32_t> dng_opcode_ids(std::span<const std::uint8_t> list);
std::vector<std::vector<std::uint8_t>> dng_opcode_list(std::span<const std::uint8_t> list,
                                                       std::uint32_t id);

// The image geometry a DNG radial opcode is read with.
struct DngGeometry {
  bool size_known = false;
  float width = 0.0f;
  float height = 0.0f;
  // Phones: the gain at the farthest corner is capped (at 2.5) when set.
  bool cap_vignette = false;
  double vignette_cap = 2.5;
  // The size as whole pixels (the gain map's area is checked against it).
  std::uint32_t width_px = 0;
  std::uint32_t height_px = 0;
};

// 33 radii in half-diagonal units from the optical centre to the farthest corner.
struct DngRadiusGrid {
  float centre_x = 0.5f;
  float centre_y = 0.5f;
  float inverse_scale = 1.0f;
  std::vector<float> radii;
};
std::optional<DngRadiusGrid> dng_radius_grid(double cx, double cy, const DngGeometry& geometry);

// A vignetting table read from one FixVignetteRadial opcode.
struct DngVignette {
  model::RadialTable table;  // radii and gains (not yet checked against RadialTable's rules)
  float centre_x = 0.5f;
  float centre_y = 0.5f;
  bool from_list3 = false;  // OpcodeList3 (after demosaicing) rather than OpcodeList2
  friend bool operator==(const DngVignette&, const DngVignette&) = default;
};

// One FixVignetteRadial parameter block (exactly 56 bytes: k0..k4, cx, cy as big-endian f64);
// none for a block of another size, a centre outside the image, or gains all within 0.0001 of 1.
std::optional<DngVignette> dng_vignette_radial(std::span<const std::uint8_t> block,
                                               const DngGeometry& geometry);

// The vignetting of a DNG's opcode lists: every FixVignetteRadial of OpcodeList2, then those of
// OpcodeList3 that stand before its first WarpRectilinear. Opcodes that don't read are skipped.
std::vector<DngVignette> dng_opcode_vignettes(std::optional<std::span<const std::uint8_t>> list2,
                                              std::optional<std::span<const std::uint8_t>> list3,
                                              const DngGeometry& geometry);

// The radii (copied) with the function's value at each, in order; no radii give two empty lists.
model::RadialTable radial_table_from_fn(std::span<const float> radii,
                                        const std::function<float(float)>& fn);

// What the first WarpRectilinear opcode gives: a distortion table (the main plane's radial
// factor) and, for a three-plane warp, the red and blue ratios to green; each is kept only when
// it differs from 1 somewhere. The tables are not yet checked against RadialTable's rules.
struct DngWarp {
  std::optional<model::RadialTable> distortion;
  std::optional<std::pair<model::RadialTable, model::RadialTable>> chromatic;
  float centre_x = 0.5f;
  float centre_y = 0.5f;
  friend bool operator==(const DngWarp&, const DngWarp&) = default;
};

// One WarpRectilinear parameter block (a big-endian plane count N of 1 or 3, 6N coefficients and
// the centre as f64); none for another N, another number of values, or a centre the radius grid
// refuses.
std::optional<DngWarp> dng_warp_rectilinear(std::span<const std::uint8_t> block,
                                            const DngGeometry& geometry);

}  // namespace trevanoke::raw
