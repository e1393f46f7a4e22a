// The DNG opcode lists (OpcodeList2 and OpcodeList3): the opcode walk, and the vignetting tables
// of their FixVignetteRadial opcodes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "trevanoke/model/lens_correction.h"

namespace trevanoke::raw {

inline constexpr std::uint32_t kDngOpcodeWarpRectilinear = 1;
inline constexpr std::uint32_t kDngOpcodeFixVignetteRadial = 3;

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

}  // namespace trevanoke::raw
