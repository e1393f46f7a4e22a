#include "trevanoke/raw/dng_opcodes.h"

#include <algorithm>
#include <cmath>

#include "trevanoke/base/byte_reader.h"

namespace trevanoke::raw {
namespace {

bool unit(float v) {
  return v >= 0.0f && v <= 1.0f;
}

// The most opcodes walked in one list; a list that claims more is read no further.
constexpr std::uint32_t kMaxOpcodes = 64;

// Calls visit(id, block) for each opcode walked: a big-endian count, then per opcode its id,
// version, flags and block size (4 bytes each) and the block.
template <class F>
void walk_opcodes(std::span<const std::uint8_t> list, F&& visit) {
  base::ByteCursor cursor(base::ByteView(list), base::ByteOrder::kBig);
  const auto count = cursor.u32();
  if (!count) return;
  const std::uint32_t walked = std::min(*count, kMaxOpcodes);
  for (std::uint32_t i = 0; i < walked; ++i) {
    const auto id = cursor.u32();
    if (!id || !cursor.skip(8)) return;  // version and flags
    const auto size = cursor.u32();
    if (!size) return;
    const auto block = cursor.bytes(*size);
    if (!block) return;
    visit(*id, block->span());
  }
}

}  // namespace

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
      u = std::hypot(std::max(1.0f - fx, fx) * w, std::max(1.0f - fy, fy) * h) /
          (std::hypot(w, h) * 0.5f);
    }
    for (int k = 0; k <= 32; ++k) grid.radii[k] = (static_cast<float>(k) / 32.0f) * u;
    grid.radii[32] = u;
    grid.inverse_scale = 1.0f / u;
    grid.centre_x = fx;
    grid.centre_y = fy;
    return grid;
  }
  if (!(std::fabs(cx - 0.5) < 0.02 && std::fabs(cy - 0.5) < 0.02)) return std::nullopt;
  for (int k = 0; k <= 32; ++k) grid.radii[k] = static_cast<float>(k) / 32.0f;
  return grid;
}

std::optional<DngVignette> dng_vignette_radial(std::span<const std::uint8_t> block,
                                               const DngGeometry& geometry) {
  if (block.size() != 56) return std::nullopt;
  base::ByteCursor cursor(base::ByteView(block), base::ByteOrder::kBig);
  double p[7];
  for (double& v : p) {
    const auto read = cursor.f64();
    if (!read) return std::nullopt;
    v = *read;
  }
  auto grid = dng_radius_grid(p[5], p[6], geometry);
  if (!grid) return std::nullopt;
  double scale = 1.0;
  if (geometry.cap_vignette) {
    const double corner = p[0] + p[1] + p[2] + p[3] + p[4] + 1.0;
    // corner > 1 follows from cap < corner for a cap above 1; the test keeps the divisor
    // non-zero whatever cap a caller passes.
    if (geometry.vignette_cap < corner && corner != 1.0) {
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

}  // namespace trevanoke::raw
