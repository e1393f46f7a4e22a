// Test builders of big-endian DNG opcode lists and their parameter blocks.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

namespace trevanoke::raw::testing {

// Collects bytes with the most significant one first, whatever the byte order of the host. The
// methods return the object itself, so fields can be chained in the order they take in the block.
struct BigEndian {
  std::vector<std::uint8_t> bytes;
  BigEndian& u32(std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) bytes.push_back(static_cast<std::uint8_t>(v >> s));
    return *this;
  }
  // The bits are copied into an integer because a double cannot be shifted; 1.0 becomes 3F F0
  // followed by six zero bytes.
  BigEndian& f64(double d) {
    std::uint64_t bits;
    std::memcpy(&bits, &d, 8);
    for (int s = 56; s >= 0; s -= 8) bytes.push_back(static_cast<std::uint8_t>(bits >> s));
    return *this;
  }
  BigEndian& f32(float f) {
    std::uint32_t bits;
    std::memcpy(&bits, &f, 4);
    return u32(bits);
  }
};

using Opcode = std::pair<std::uint32_t, std::vector<std::uint8_t>>;

// A 4-byte count, then for each opcode 16 bytes of header (id, two fixed words, block length) and
// the block itself. One 56-byte vignette gives 4 + 16 + 56 = 76 bytes.
inline std::vector<std::uint8_t> opcode_list(const std::vector<Opcode>& ops) {
  BigEndian out;
  out.u32(static_cast<std::uint32_t>(ops.size()));
  for (const auto& [id, block] : ops) {
    out.u32(id).u32(0x01030000).u32(0).u32(static_cast<std::uint32_t>(block.size()));
    out.bytes.insert(out.bytes.end(), block.begin(), block.end());
  }
  return out.bytes;
}

// FixVignetteRadial: k0..k4, then the centre.
inline Opcode vignette(std::array<double, 5> k, double cx, double cy) {
  BigEndian b;
  for (double v : k) b.f64(v);
  b.f64(cx).f64(cy);
  return {3, b.bytes};
}

// WarpRectilinear: per plane kr0..kr3, kt0, kt1, then the centre.
inline Opcode warp(const std::vector<std::array<double, 4>>& planes, double cx, double cy) {
  // The block takes 4 + 48 × planes + 16 bytes, 68 for one plane. Both tangential terms are
  // written as 0, so these warps are purely radial.
  BigEndian b;
  b.u32(static_cast<std::uint32_t>(planes.size()));
  for (const auto& p : planes) b.f64(p[0]).f64(p[1]).f64(p[2]).f64(p[3]).f64(0).f64(0);
  b.f64(cx).f64(cy);
  return {1, b.bytes};
}

// The defaults describe a 2 × 2 grid over a 600 × 400 image for plane 0. The gains must number
// points_v × points_h × map_planes, and a test that changes one has to change the other.
struct GainMapSpec {
  std::uint32_t top = 0, left = 0, bottom = 400, right = 600, plane = 0, planes = 1;
  std::uint32_t row_pitch = 1, col_pitch = 1, points_v = 2, points_h = 2;
  double spacing_v = 1.0, spacing_h = 1.0, origin_v = 0.0, origin_h = 0.0;
  std::uint32_t map_planes = 1;
  std::vector<float> gains{1.0f, 1.2f, 1.4f, 1.6f};
};

// Writes the fields as given without checking them against each other, so tests can build
// inconsistent blocks. The gains start at byte 76; a default block is 92 bytes.
inline Opcode gain_map(const GainMapSpec& g) {
  BigEndian b;
  b.u32(g.top).u32(g.left).u32(g.bottom).u32(g.right).u32(g.plane).u32(g.planes);
  b.u32(g.row_pitch).u32(g.col_pitch).u32(g.points_v).u32(g.points_h);
  b.f64(g.spacing_v).f64(g.spacing_h).f64(g.origin_v).f64(g.origin_h).u32(g.map_planes);
  for (float v : g.gains) b.f32(v);
  return {9, b.bytes};
}

}  // namespace trevanoke::raw::testing
