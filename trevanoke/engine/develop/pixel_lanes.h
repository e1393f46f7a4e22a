// The per-pixel develop over lanes of pixels: several pixels go through `process_pixel`'s
// stages at once on the widest vector unit the processor has (chosen at run time), each pixel's
// operations and their order unchanged, so every result is bit-identical to `process_pixel`'s.
// Stages with no exact vector form (the scene tone, the profile finish, the colour mixer, Point
// Color, grading, Defringe, the libm powers outside their tables) run lane by lane through the
// scalar code.
#pragma once

#include <array>
#include <cstddef>

#include "trevanoke/engine/develop/pixel.h"

namespace trevanoke::engine {

// Develops `count` pixels: three floats a sample in `samples`, two a photo position in
// `positions` (none of them NaN), three floats a result in `out`; with `locals`, pixel i takes
// the masks' summed adjustment locals[i], as process_pixel does with it, else none.
void process_pixels(const PixelContext& ctx, const float* samples, const float* positions,
                    float* out, std::size_t count, const LocalVector* locals = nullptr);

// The lane count of the vector develop on this processor (1: the scalar code only).
std::size_t pixel_lanes();

// std::log2 of each of `count` values as the vector develop evaluates it: its results are
// std::log2's.
void log2_lanes(const float* x, float* out, std::size_t count);

// Pixels waiting to be developed a group at a time by process_pixels, each result written to its
// place in the output: a batch holds unmasked pixels, or (masked) pixels with their masks'
// adjustments.
class PixelBatch {
 public:
  static constexpr std::size_t kSize = 64;
  explicit PixelBatch(const PixelContext& ctx, bool masked) : ctx_(ctx), masked_(masked) {}
  // Adds pixel `at` of the output (with its masks' adjustment in a masked batch); develops the
  // group when it is full.
  void add(const float* sample, float x, float y, float* at, const LocalVector* local = nullptr) {
    for (int c = 0; c < 3; ++c) samples_[3 * count_ + c] = sample[c];
    positions_[2 * count_] = x;
    positions_[2 * count_ + 1] = y;
    targets_[count_] = at;
    if (local != nullptr) locals_[count_] = *local;
    if (++count_ == kSize) flush();
  }
  void flush() {
    if (count_ == 0) return;
    process_pixels(ctx_, samples_.data(), positions_.data(), results_.data(), count_,
                   masked_ ? locals_.data() : nullptr);
    for (std::size_t i = 0; i < count_; ++i) {
      for (int c = 0; c < 3; ++c) targets_[i][c] = results_[3 * i + c];
    }
    count_ = 0;
  }
  void drop() { count_ = 0; }

 private:
  const PixelContext& ctx_;
  bool masked_ = false;
  std::size_t count_ = 0;
  std::array<LocalVector, kSize> locals_{};
  std::array<float, 3 * kSize> samples_{}, results_{};
  std::array<float, 2 * kSize> positions_{};
  std::array<float*, kSize> targets_{};
};

}  // namespace trevanoke::engine
