// Highway's targets compile this file once each (foreach_target).
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "trevanoke/raw/decompressors/crx_lanes.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <algorithm>
#include <cstdint>

#include "trevanoke/raw/decompressors/crx_lanes.h"

HWY_BEFORE_NAMESPACE();
namespace trevanoke::raw {
namespace HWY_NAMESPACE {

namespace hn = hwy::HWY_NAMESPACE;

void LineDifferences(const int32_t* line, std::size_t n, uint32_t* diff) {
  const hn::ScalableTag<int32_t> d;
  const hn::RebindToUnsigned<decltype(d)> du;
  const std::size_t lanes = hn::Lanes(d);
  std::size_t j = 0;
  for (; j + lanes < n; j += lanes) {
    const auto a = hn::LoadU(d, line + j), b = hn::LoadU(d, line + j + 1);
    hn::StoreU(hn::Sub(hn::BitCast(du, hn::Max(a, b)), hn::BitCast(du, hn::Min(a, b))), du,
               diff + j);
  }
  for (; j + 1 < n; ++j) {
    const int32_t hi = std::max(line[j], line[j + 1]), lo = std::min(line[j], line[j + 1]);
    diff[j] = static_cast<uint32_t>(hi) - static_cast<uint32_t>(lo);
  }
  diff[n - 1] = 0;
}

void LineNeighboursOr(const int32_t* line, std::size_t n, int32_t* any) {
  const hn::ScalableTag<int32_t> d;
  const std::size_t lanes = hn::Lanes(d);
  std::size_t j = 0;
  for (; j + lanes < n; j += lanes) {
    hn::StoreU(hn::Or(hn::LoadU(d, line + j), hn::LoadU(d, line + j + 1)), d, any + j);
  }
  for (; j + 1 < n; ++j) any[j] = line[j] | line[j + 1];
  any[n - 1] = line[n - 1];
}

void ClampLine(const int32_t* src, std::size_t n, int32_t low, int32_t high, int32_t centre,
               uint16_t* out) {
  const hn::ScalableTag<int32_t> d;
  const hn::Rebind<uint16_t, decltype(d)> d16;
  const std::size_t lanes = hn::Lanes(d);
  const auto lo = hn::Set(d, low), hi = hn::Set(d, high), c = hn::Set(d, centre);
  std::size_t j = 0;
  for (; j + lanes <= n; j += lanes) {
    const auto v = hn::Add(hn::Min(hn::Max(hn::LoadU(d, src + j), lo), hi), c);
    hn::StoreU(hn::DemoteTo(d16, v), d16, out + j);
  }
  for (; j < n; ++j) out[j] = static_cast<uint16_t>(std::clamp(src[j], low, high) + centre);
}

}  // namespace HWY_NAMESPACE
}  // namespace trevanoke::raw
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace trevanoke::raw {

HWY_EXPORT(LineDifferences);
HWY_EXPORT(LineNeighboursOr);
HWY_EXPORT(ClampLine);

void crx_line_differences(const int32_t* line, std::size_t n, uint32_t* diff) {
  HWY_DYNAMIC_DISPATCH(LineDifferences)(line, n, diff);
}

void crx_line_neighbours_or(const int32_t* line, std::size_t n, int32_t* any) {
  HWY_DYNAMIC_DISPATCH(LineNeighboursOr)(line, n, any);
}

void crx_clamp_line(const int32_t* src, std::size_t n, int32_t low, int32_t high, int32_t centre,
                    uint16_t* out) {
  HWY_DYNAMIC_DISPATCH(ClampLine)(src, n, low, high, centre, out);
}

}  // namespace trevanoke::raw
#endif  // HWY_ONCE
