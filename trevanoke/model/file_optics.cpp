/*
 * Checks lens corrections read from files, reads vignetting out of DNG opcode lists and finds
 * lens-profile files in a folder. The opcode readers share one bounds-checked walk, which hands
 * each block to a callback. For a vignette, dng_radius_grid first lays out the radii, then
 * dng_vignette_radial evaluates the gain polynomial at them. The resulting tables are unchecked
 * until the caller puts them through validate_file_optics.
 */
#include "trevanoke/model/file_optics.h"

#include <algorithm>
#include <cmath>
#include <system_error>

#include "trevanoke/base/bytes.h"

namespace trevanoke::model {
namespace {

bool table_ok(const RadialTable& t) {
  const std::size_t n = t.radii.size();
  if (n < 2 || n > 256 || t.values.size() != n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    if (!std::isfinite(t.radii[i]) || !std::isfinite(t.values[i])) return false;
    if (!(t.values[i] >= 0.2f && t.values[i] <= 5.0f)) return false;
    if (i > 0 && !(t.radii[i] > t.radii[i - 1])) return false;
  }
  // The radii are strictly increasing by now, so testing the first covers them all.
  return t.radii[0] >= 0.0f;
}

// NaN fails both comparisons and so counts as outside.
bool unit(float v) {
  return v >= 0.0f && v <= 1.0f;
}

// Calls visit(id, block) for each opcode walked.
template <class F>
void walk_opcodes(std::span<const std::uint8_t> list, F&& visit) {
  if (list.size() < 4) return;
  const std::uint32_t count = base::load_be<std::uint32_t>(list.data());
  // The count comes from the file and can be anything up to 2^32 - 1, so the number of steps is
  // capped.
  const std::uint32_t walked = std::min<std::uint32_t>(count, 64);
  std::size_t offset = 4;
  for (std::uint32_t i = 0; i < walked; ++i) {
    if (list.size() - offset < 16) return;  // offset never exceeds the size
    const std::uint8_t* header = list.data() + offset;
    const std::uint32_t id = base::load_be<std::uint32_t>(header);
    // The header is 16 bytes, with the id at 0 and the block length at 12; the version and flags
    // between them are not read. A first opcode with a 56-byte block has its header at 4, its
    // block at 20 and the next header at 76.
    const std::uint32_t n = base::load_be<std::uint32_t>(header + 12);
    const std::size_t block_start = offset + 16;
    // Compared with the bytes left rather than by adding n to the offset, so a huge n cannot wrap
    // round. Opcodes visited before this point still count.
    if (list.size() - block_start < n) return;
    visit(id, list.subspan(block_start, n));
    offset = block_start + n;
  }
}

}  // namespace

bool validate_file_optics(const LensCorrection& c) {
  if (!unit(c.centre_x) || !unit(c.centre_y)) return false;
  if (c.vignetting && !table_ok(*c.vignetting)) return false;
  if (c.distortion && !table_ok(*c.distortion)) return false;
  if (c.ca_red && !(table_ok(*c.ca_red) && c.ca_blue && table_ok(*c.ca_blue))) return false;
  if (c.gain_map && !validate_gain_map(*c.gain_map)) return false;
  return true;
}

std::vector<std::uint32_t> dng_opcode_ids(std::span<const std::uint8_t> list) {
  std::vector<std::uint32_t> ids;
  walk_opcodes(list, [&](std::uint32_t id, std::span<const std::uint8_t>) { ids.push_back(id); });
  return ids;
}

std::vector<std::vector<std::uint8_t>> dng_opcode_list(std::span<const std::uint8_t> list,
                                                       std::uint32_t id) {
  std::vector<std::vector<std::uint8_t>> blocks;
  walk_opcodes(list, [&](std::uint32_t op, std::span<const std::uint8_t> block) {
    if (op == id) blocks.emplace_back(block.begin(), block.end());
  });
  return blocks;
}

std::optional<DngRadiusGrid> dng_radius_grid(double cx, double cy, const DngGeometry& geometry) {
  DngRadiusGrid grid;
  grid.radii.resize(33);
  if (geometry.size_known) {
    const float fx = static_cast<float>(cx);
    const float fy = static_cast<float>(cy);
    if (!unit(fx) || !unit(fy)) return std::nullopt;
    const float w = geometry.width;
    const float h = geometry.height;
    float u = 1.0f;
    if (w > 0.0f && h > 0.0f) {
      // The distance to the farthest corner in half diagonals. A centred axis gives 1; centre
      // (0.6, 0.5) in a 4000 by 3000 image gives hypot(2400, 1500) / 2500, about 1.13.
      u = std::hypot(std::max(1.0f - fx, fx) * w, std::max(1.0f - fy, fy) * h) /
          (std::hypot(w, h) * 0.5f);
    }
    for (int k = 0; k <= 32; ++k) grid.radii[k] = (static_cast<float>(k) / 32.0f) * u;
    grid.radii[32] = u;
    // Lets the polynomial get back from these radii to 0..1, where 1 is the farthest corner.
    grid.inverse_scale = 1.0f / u;
    grid.centre_x = fx;
    grid.centre_y = fy;
    return grid;
  }
  // Without the image size the corner distance can't be worked out, so only a centre within 0.02
  // of the middle is accepted, and it is then treated as exactly 0.5.
  if (!(std::fabs(cx - 0.5) < 0.02 && std::fabs(cy - 0.5) < 0.02)) return std::nullopt;
  for (int k = 0; k <= 32; ++k) grid.radii[k] = static_cast<float>(k) / 32.0f;
  return grid;
}

std::optional<DngVignette> dng_vignette_radial(std::span<const std::uint8_t> block,
                                               const DngGeometry& geometry) {
  if (block.size() != 56) return std::nullopt;
  double p[7];
  for (int i = 0; i < 7; ++i) p[i] = base::load_f64(block.data() + 8 * i, base::ByteOrder::kBig);
  auto grid = dng_radius_grid(p[5], p[6], geometry);
  if (!grid) return std::nullopt;
  double scale = 1.0;
  if (geometry.cap_vignette) {
    // The gain at the farthest corner, where t is 1 and the polynomial is just the sum of its
    // coefficients.
    const double corner = p[0] + p[1] + p[2] + p[3] + p[4] + 1.0;
    // corner > 1 follows from cap < corner for a cap above 1; the test keeps the divisor
    // non-zero whatever cap a caller passes.
    if (geometry.vignette_cap < corner && corner != 1.0) {
      // Scales the gain above 1, which keeps the curve's shape instead of cutting it off. With cap
      // 2.5 and corner 4 the scale is 1.5 / 3 = 0.5, so a gain of 3 further in becomes 2.
      scale = (geometry.vignette_cap - 1.0) / (corner - 1.0);
    }
  }
  DngVignette out;
  out.table.radii = grid->radii;
  out.table.values.resize(grid->radii.size());
  bool does_something = false;
  for (std::size_t i = 0; i < grid->radii.size(); ++i) {
    const float s = grid->radii[i] * grid->inverse_scale;
    const double t = static_cast<double>(s) * static_cast<double>(s);
    const double t2 = t * t;
    const double t3 = t2 * t;
    const double t4 = t3 * t;
    const double t5 = t4 * t;
    const double gain = 1.0 + scale * (p[0] * t + p[1] * t2 + p[2] * t3 + p[3] * t4 + p[4] * t5);
    const float g = static_cast<float>(gain);
    out.table.values[i] = g;
    // A NaN gain is not within the tolerance of 1, so it counts as doing something; the
    // caller's table check then refuses it.
    if (!(std::fabs(g - 1.0f) <= 0.0001f)) does_something = true;
  }
  if (!does_something) return std::nullopt;
  out.centre_x = grid->centre_x;
  out.centre_y = grid->centre_y;
  return out;
}

std::vector<DngVignette> dng_opcode_vignettes(std::optional<std::span<const std::uint8_t>> list2,
                                              std::optional<std::span<const std::uint8_t>> list3,
                                              const DngGeometry& geometry) {
  std::vector<DngVignette> out;
  if (list2) {
    walk_opcodes(*list2, [&](std::uint32_t id, std::span<const std::uint8_t> block) {
      if (id != kDngOpcodeFixVignetteRadial) return;
      if (auto v = dng_vignette_radial(block, geometry)) out.push_back(std::move(*v));
    });
  }
  if (list3) {
    bool warped = false;
    walk_opcodes(*list3, [&](std::uint32_t id, std::span<const std::uint8_t> block) {
      // Once set, the flag stays set, so a vignette standing between two warps is skipped as well.
      if (id == kDngOpcodeWarpRectilinear) warped = true;
      if (warped || id != kDngOpcodeFixVignetteRadial) return;
      if (auto v = dng_vignette_radial(block, geometry)) {
        v->from_list3 = true;
        out.push_back(std::move(*v));
      }
    });
  }
  return out;
}

bool is_lcp_file_name(std::string_view name) {
  // At least five characters are needed, so a bare ".lcp" is refused while "a.LCP" passes.
  if (name.size() < 5 || name == "..") return false;
  const std::string_view ext = name.substr(name.size() - 4);
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return ext[0] == '.' && lower(ext[1]) == 'l' && lower(ext[2]) == 'c' && lower(ext[3]) == 'p';
}

std::vector<LcpFile> lcp_files_in_folder(const std::filesystem::path& folder) {
  std::vector<LcpFile> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return out;
  // If listing fails part of the way through, the files found so far are kept.
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::filesystem::directory_entry& entry = *it;
    if (!is_lcp_file_name(entry.path().filename().string())) continue;
    // Kept apart from `ec` so that one unreadable entry is skipped without ending the loop.
    std::error_code detail;
    if (!entry.is_regular_file(detail) || detail) continue;
    const auto modified = entry.last_write_time(detail);
    if (detail) continue;
    const auto size = entry.file_size(detail);
    if (detail) continue;
    out.push_back(LcpFile{entry.path(), modified, size});
  }
  return out;
}

}  // namespace trevanoke::model
