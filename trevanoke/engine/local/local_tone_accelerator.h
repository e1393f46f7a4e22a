// The local-tone accelerator: the seam through which the local tone code runs its Laplacian
// filters elsewhere (for example on a GPU).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace trevanoke::engine {

// Runs the local Laplacian filter of a width × height plane of levels at a depth elsewhere; may
// decline with none. An implementation derives from it and fills in `run` with a function that
// reads the derived object from `self`, so it is handed on by reference or pointer only, never
// copied out of the derived object.
struct LocalToneAccelerator {
  using Run = std::optional<std::vector<float>> (*)(const LocalToneAccelerator& self,
                                                    std::span<const float> levels,
                                                    std::uint32_t width, std::uint32_t height,
                                                    std::uint32_t depth, bool flag);
  Run run = nullptr;

  std::optional<std::vector<float>> filter(std::span<const float> levels, std::uint32_t width,
                                           std::uint32_t height, std::uint32_t depth,
                                           bool flag) const {
    if (run == nullptr) return std::nullopt;
    return run(*this, levels, width, height, depth, flag);
  }
};

}  // namespace trevanoke::engine
