// What guards lens corrections that come from files: the check a correction read from a file
// must pass, the DNG opcode-list walk with the FixVignetteRadial reader, and the filter that
// finds the Adobe lens-profile (LCP) files of a folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "trevanoke/model/lens_correction.h"

namespace trevanoke::model {

// True when the centre lies within 0..1, each present table (vignetting, distortion, and both
// chromatic-aberration tables when the red one is present) has 2..256 points, as many radii as
// values, only finite numbers, strictly increasing radii from 0 or above and values within
// 0.2..5, and a present gain map is valid.
bool validate_file_optics(const LensCorrection& correction);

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
  RadialTable table;  // radii and gains (not yet checked against RadialTable's rules)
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

struct LcpFile {
  std::filesystem::path path;
  std::filesystem::file_time_type modified;
  std::uintmax_t size = 0;
};

// Whether a file name is an LCP profile's: something, a dot, and "lcp" in any letter case.
bool is_lcp_file_name(std::string_view name);

// The regular files of a folder (not its subfolders) whose names end in ".lcp" in any case,
// with their modification times and sizes; entries whose details can't be read are skipped, and
// a folder that can't be listed gives none.
std::vector<LcpFile> lcp_files_in_folder(const std::filesystem::path& folder);

}  // namespace trevanoke::model
