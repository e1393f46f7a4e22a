// The instruction sets the vector kernels are checked on: every vector target this processor
// runs, then the scalar code.
#pragma once

#include <hwy/targets.h>

#include <cstdint>
#include <vector>

namespace trevanoke::engine::testing {

inline std::vector<std::int64_t> lane_targets() {
  std::vector<std::int64_t> targets;
  for (const std::int64_t t : {HWY_AVX3, HWY_AVX2, HWY_SSE4}) {
    if ((hwy::SupportedTargets() & t) != 0) targets.push_back(t);
  }
  targets.push_back(HWY_SCALAR | HWY_EMU128);
  return targets;
}

// Runs `check()` once on every instruction set of lane_targets(), then restores the choice.
template <class Check>
void on_every_lane_target(Check&& check) {
  for (const std::int64_t target : lane_targets()) {
    hwy::SetSupportedTargetsForTest(target);
    check();
  }
  hwy::SetSupportedTargetsForTest(0);
}

}  // namespace trevanoke::engine::testing
