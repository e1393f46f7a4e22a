// Groups of near-identical frames of one cull run (bursts within seconds, repeated takes): each
// group keeps its best frame and marks its other keepers as duplicates; after a vision review has
// demoted a group's best frame, its best remaining alternate is promoted.
#pragma once

#include <cstdint>
#include <span>

#include "trevanoke/cull/cull_types.h"

namespace trevanoke::cull {

// The thresholds from the duplicate sensitivity (held to 0 … 1; higher groups more).
struct BurstThresholds {
  int64_t window_seconds = 0;            // round(8 s + 2)
  uint32_t burst_distance = 0;           // round(7 s + 3)
  uint32_t near_duplicate_distance = 0;  // round(3 s + 1)
  uint32_t face_distance = 0;            // round(14 s + 4)
  friend bool operator==(const BurstThresholds&, const BurstThresholds&) = default;
};
BurstThresholds burst_thresholds(float duplicate_sensitivity);

// Numbers the groups of two or more from 1 and rewrites their members' results in place.
void group_bursts(std::span<CullItem> items, float duplicate_sensitivity);

// Makes the best-scoring duplicate of the group its kept best frame; nothing when it has none.
void promote_burst_alternate(std::span<CullItem> items, uint32_t group);

}  // namespace trevanoke::cull
