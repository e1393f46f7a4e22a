/*
 * Decodes opcode lists in two ways over one byte layout and turns radial opcodes into sampled
 * tables. read_dng_opcode_list is strict: it parses opcodes into their structs and returns nothing
 * at the first fault. walk_opcodes is lenient: it hands raw blocks to the id, block and vignette
 * collectors, which keep what was visited before a break. dng_vignette_radial and
 * dng_warp_rectilinear read one block each and evaluate its polynomials at the radii from
 * dng_radius_grid, which must accept the opcode's centre first.
 */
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
    // The version is passed over here, so opcodes newer than kDngNewestOpcodeVersion are visited
    // too, unlike in read_dng_opcode_list.
    if (!id || !cursor.skip(8)) return;  // version and flags
    const auto size = cursor.u32();
    if (!size) return;
    const auto block = cursor.bytes(*size);
    // A block that runs past the list ends the walk, but the opcodes visited so far stand.
    if (!block) return;
    visit(*id, block->span());
  }
}

// The strict reader's parameter parsers: nothing when the block does not hold the fields or a
// number is invalid (the whole list is then dropped).
using Cursor = base::ByteCursor;

std::optional<DngOpcodeArea> read_area(Cursor& c) {
  DngOpcodeArea a;
  std::uint32_t* fields[] = {&a.top,   &a.left,   &a.bottom,    &a.right,
                             &a.plane, &a.planes, &a.row_pitch, &a.col_pitch};
  for (std::uint32_t* f : fields) {
    auto v = c.u32();
    if (!v) return std::nullopt;
    *f = *v;
  }
  if (a.planes == 0 || a.row_pitch == 0 || a.col_pitch == 0) return std::nullopt;
  return a;
}

std::optional<double> finite_f64(Cursor& c) {
  auto v = c.f64();
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return *v;
}

// f32 values, the count checked against the bytes left before anything is allocated.
std::optional<std::vector<float>> read_f32s(Cursor& c, std::uint64_t count) {
  // Dividing the bytes left, rather than multiplying the count, cannot overflow: a count of 5 with
  // 19 bytes left fails, as 19 / 4 is 4. Past this test the unchecked reads below cannot run out.
  if (count > c.remaining() / 4) return std::nullopt;
  std::vector<float> out(static_cast<std::size_t>(count));
  for (float& v : out) v = *c.f32();
  return out;
}

// One opcode's parameters: an opcode, nothing to keep (skipped), or a fault (the list is void).
enum class Parsed { kKeep, kSkip, kFault };

// The cursor covers this opcode's parameters alone, so a bad count inside cannot reach the next
// opcode. out is set exactly when kKeep is returned, and the caller dereferences it on that
// promise. Bytes left over after the fields are not a fault.
Parsed parse_opcode(std::uint32_t id, base::ByteView params, std::optional<DngOpcode>& out) {
  Cursor c(params, base::ByteOrder::kBig);
  switch (id) {
    case 3: {
      DngFixVignetteRadial v;
      for (double& k : v.k) {
        auto x = finite_f64(c);
        if (!x) return Parsed::kFault;
        k = *x;
      }
      // Declarators in one statement are initialised left to right, so cx is read before cy; other
      // cases depend on the same order.
      auto cx = finite_f64(c), cy = finite_f64(c);
      if (!cx || !cy) return Parsed::kFault;
      v.centre_x = *cx;
      v.centre_y = *cy;
      out = v;
      return Parsed::kKeep;
    }
    case 4: {
      auto constant = c.u32(), phase = c.u32();
      if (!constant || !phase) return Parsed::kFault;
      out = DngFixBadPixelsConstant{*constant, *phase};
      return Parsed::kKeep;
    }
    case 5: {
      auto phase = c.u32(), points = c.u32(), rects = c.u32();
      if (!phase || !points || !rects) return Parsed::kFault;
      // Counted in 64 bits, because 32-bit counts times 8 or 16 can wrap. Two points and one
      // rectangle need 2 × 8 + 1 × 16 = 32 bytes; once that many are there, the reads below can be
      // dereferenced unchecked.
      const std::uint64_t need = std::uint64_t{*points} * 8 + std::uint64_t{*rects} * 16;
      if (need > c.remaining()) return Parsed::kFault;
      DngFixBadPixelsList list;
      list.bayer_phase = *phase;
      list.declared_points = *points;
      list.points.resize(*points);
      for (auto& p : list.points) p = {*c.u32(), *c.u32()};
      list.rects.resize(*rects);
      for (auto& r : list.rects) r = {*c.u32(), *c.u32(), *c.u32(), *c.u32()};
      out = std::move(list);
      return Parsed::kKeep;
    }
    case 7: {
      auto area = read_area(c);
      auto size = c.u32();
      if (!area || !size || *size == 0 || *size > c.remaining() / 2) return Parsed::kFault;
      DngMapTable t{*area, std::vector<std::uint16_t>(*size)};
      for (auto& v : t.table) v = *c.u16();
      out = std::move(t);
      return Parsed::kKeep;
    }
    case 8: {
      auto area = read_area(c);
      auto degree = c.u32();
      // A degree of n brings n + 1 coefficients, hence the <= in the loop; the limit of 8 means at
      // most nine.
      if (!area || !degree || *degree > 8) return Parsed::kFault;
      DngMapPolynomial m{*area, {}};
      for (std::uint32_t i = 0; i <= *degree; ++i) {
        auto k = finite_f64(c);
        if (!k) return Parsed::kFault;
        m.coefficients.push_back(*k);
      }
      out = std::move(m);
      return Parsed::kKeep;
    }
    case 9: {
      auto area = read_area(c);
      if (!area) return Parsed::kFault;
      DngGainMap g;
      g.area = *area;
      auto pv = c.u32(), ph = c.u32();
      auto sv = c.f64(), sh = c.f64(), ov = c.f64(), oh = c.f64();
      auto planes = c.u32();
      if (!pv || !ph || !sv || !sh || !ov || !oh || !planes) return Parsed::kFault;
      std::uint32_t count = 0;
      // Without the overflow test, 65536 × 65537 points would wrap to 65536, a count that a much
      // smaller block could satisfy. The zero test catches a map with no points or no planes.
      if (__builtin_mul_overflow(*pv, *ph, &count) ||
          __builtin_mul_overflow(count, *planes, &count) || count == 0) {
        return Parsed::kFault;
      }
      if (!(*sv > 0 && std::isfinite(*sv) && *sh > 0 && std::isfinite(*sh)) ||
          !std::isfinite(*ov) || !std::isfinite(*oh)) {
        return Parsed::kFault;
      }
      auto gains = read_f32s(c, count);
      if (!gains) return Parsed::kFault;
      g.points_v = *pv;
      g.points_h = *ph;
      g.spacing_v = *sv;
      g.spacing_h = *sh;
      g.origin_v = *ov;
      g.origin_h = *oh;
      g.map_planes = *planes;
      g.gains = std::move(*gains);
      // An exact comparison: a map with one gain of 1.001 is kept. kSkip drops this opcode and
      // leaves the rest of the list standing.
      if (std::all_of(g.gains.begin(), g.gains.end(), [](float v) { return v == 1.0f; })) {
        return Parsed::kSkip;
      }
      out = std::move(g);
      return Parsed::kKeep;
    }
    case 10:
    case 11:
    case 12:
    case 13: {
      auto area = read_area(c);
      auto count = c.u32();
      if (!area || !count) return Parsed::kFault;
      auto values = read_f32s(c, *count);
      if (!values) return Parsed::kFault;
      out =
          DngRowColumnAdjust{*area, id == 10 || id == 12, id == 12 || id == 13, std::move(*values)};
      return Parsed::kKeep;
    }
    default:
      return Parsed::kSkip;
  }
}

}  // namespace

std::vector<DngOpcode> read_dng_opcode_list(std::span<const std::uint8_t> list, bool second_list) {
  std::vector<DngOpcode> out;
  Cursor cursor(base::ByteView(list), base::ByteOrder::kBig);
  const auto count = cursor.u32();
  if (!count) return {};
  // Every opcode takes at least 16 bytes, so the count is bounded by the list's size.
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto id = cursor.u32(), version = cursor.u32(), flags = cursor.u32(), size = cursor.u32();
    if (!id || !version || !flags || !size) return {};
    auto params = cursor.bytes(*size);
    if (!params) return {};
    // Tested after the block is consumed, so the list cursor stands at the next opcode, and before
    // parsing, so a newer layout that this parser would misread cannot void the list.
    if (*version > kDngNewestOpcodeVersion) continue;
    std::optional<DngOpcode> op;
    switch (parse_opcode(*id, *params, op)) {
      case Parsed::kFault:
        return {};
      case Parsed::kSkip:
        break;
      case Parsed::kKeep:
        // The break leaves the switch, not the loop. The vignette is dropped after parsing, so a
        // damaged one still voids the second list.
        if (second_list && std::holds_alternative<DngFixVignetteRadial>(*op)) break;
        out.push_back(std::move(*op));
        break;
    }
  }
  return out;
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

// Radius 1 is half the image diagonal. inverse_scale maps the radii back to 0..1, the range the
// opcode polynomials are evaluated over, so callers multiply by it first.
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
      // The farther side in each direction leads to the farthest corner. At 4000 × 3000 with the
      // centre at (0.6, 0.5) that is hypot(2400, 1500) ≈ 2830 pixels over a half diagonal of 2500,
      // so u ≈ 1.132; a centred opcode gives 1.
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
  // Without the size the farthest corner can't be worked out, so a centre close to the middle is
  // taken as the middle, with the last radius at 1, and others are refused. The negated test
  // refuses NaN too.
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
  // At the farthest corner t is 1, so the gain there is 1 plus the coefficients' sum. The cap
  // scales the whole curve instead of clipping it, which keeps its shape: a sum of 2 gives a
  // corner of 3, a cap of 2.5 gives scale 1.5 / 2 = 0.75, and the corner ends at 1 + 0.75 × 2 =
  // 2.5.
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
    // The visitor has no way to stop the walk, so this flag shuts out what follows the warp: with
    // ids 3, 1, 3 the second vignette is left out. OpcodeList2 is read without this rule.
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

model::RadialTable radial_table_from_fn(std::span<const float> radii,
                                        const std::function<float(float)>& fn) {
  model::RadialTable out;
  out.radii.assign(radii.begin(), radii.end());
  out.values.reserve(radii.size());
  for (const float r : radii) out.values.push_back(fn(r));
  return out;
}

std::optional<DngWarp> dng_warp_rectilinear(std::span<const std::uint8_t> block,
                                            const DngGeometry& geometry) {
  if (block.size() < 4) return std::nullopt;
  base::ByteCursor cursor(base::ByteView(block), base::ByteOrder::kBig);
  const auto planes = cursor.u32();
  if (!planes || (*planes != 1 && *planes != 3)) return std::nullopt;
  // One plane needs 6 + 2 = 8 values, a 68-byte block; three planes need 18 + 2 = 20, or 164
  // bytes. The values lie plane by plane with the centre last.
  const std::size_t count = (block.size() - 4) / 8;
  if (count != 6 * std::size_t{*planes} + 2) return std::nullopt;
  std::vector<double> k(count);
  for (double& v : k) {
    const auto read = cursor.f64();
    if (!read) return std::nullopt;
    v = *read;
  }
  const auto grid = dng_radius_grid(k[count - 2], k[count - 1], geometry);
  if (!grid) return std::nullopt;
  const float inverse = grid->inverse_scale;
  // Plane p's radial factor kr0 + kr1 t + kr2 t² + kr3 t³ at t = (r × inverse)², in f64.
  const auto factor = [&](std::size_t p, float r) {
    const float s = r * inverse;
    const double t = static_cast<double>(s) * static_cast<double>(s);
    const double* c = &k[6 * p];
    return c[0] + c[1] * t + c[2] * t * t + c[3] * t * t * t;
  };
  // In a three-plane warp plane 1, green, is the reference for distortion, and the other planes
  // are expressed against it.
  const std::size_t main = *planes == 3 ? 1 : 0;
  const auto differs = [](const model::RadialTable& t) {
    return std::any_of(t.values.begin(), t.values.end(),
                       [](float v) { return std::fabs(v - 1.0f) > 0.000001f; });
  };
  DngWarp out;
  out.centre_x = grid->centre_x;
  out.centre_y = grid->centre_y;
  model::RadialTable distortion = radial_table_from_fn(
      grid->radii, [&](float r) { return static_cast<float>(factor(main, r)); });
  if (differs(distortion)) out.distortion = std::move(distortion);
  if (*planes == 3) {
    // Dividing by green leaves what the distortion table does not already hold: factors of 1.02
    // for red and 1.01 for green give about 1.0099, and multiplying by the distortion returns
    // red's own factor.
    const auto ratio = [&](std::size_t p) {
      return radial_table_from_fn(grid->radii, [&](float r) {
        return static_cast<float>(factor(p, r)) / static_cast<float>(factor(1, r));
      });
    };
    model::RadialTable red = ratio(0), blue = ratio(2);
    // Both tables are stored when either differs, so the pair stays whole; an unchanged one then
    // holds values close to 1.
    if (differs(red) || differs(blue)) out.chromatic.emplace(std::move(red), std::move(blue));
  }
  return out;
}

}  // namespace trevanoke::raw
