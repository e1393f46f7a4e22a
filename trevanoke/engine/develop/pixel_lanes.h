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

// The scene stage's results of the pixels of a develop, three floats a pixel: with `in` the
// develop starts from them (the stages before and the scene stage itself are left out), with
// `out` it writes them as it makes them. The same for the profile finish's results (linear sRGB)
// with `profiled_in` (every stage up to the profile finish left out; `in` and `out` are then
// none) and `profiled_out`. Only for renders keeps_scene_stage accepts, and only without masks'
// adjustments for the profile finish's.
struct StagedPixels {
  const float* in = nullptr;
  float* out = nullptr;
  const float* profiled_in = nullptr;
  float* profiled_out = nullptr;
};

// Develops `count` pixels: three floats a sample in `samples`, two a photo position in
// `positions` (none of them NaN), three floats a result in `out`; with `locals`, pixel i takes
// the masks' summed adjustment locals[i], as process_pixel does with it, else none.
void process_pixels(const PixelContext& ctx, const float* samples, const float* positions,
                    float* out, std::size_t count, const LocalVector* locals = nullptr,
                    StagedPixels staged = {});

// Whether process_pixels takes and gives the scene stage's results for this render: the
// finished tap of an SDR render on the vector develop. Those results depend only on the samples,
// their positions, the masks and the settings before the scene stage's end, so a render that
// changes only later settings (Saturation, Vibrance, Contrast) can start from them; the profile
// finish's results likewise for a render that changes only settings read after it (Contrast).
bool keeps_scene_stage(const PixelContext& ctx);

// The lane count of the vector develop on this processor (1: the scalar code only).
std::size_t pixel_lanes();

// std::log2 of each of `count` values as the vector develop evaluates it: its results are
// std::log2's.
void log2_lanes(const float* x, float* out, std::size_t count);

// cube_root of each of `count` values as the vector develop's Oklab evaluates it: its results are
// cube_root's.
void cube_root_lanes(const float* x, float* out, std::size_t count);

// Pixels waiting to be developed a group at a time by process_pixels, each result written to its
// place in the output: a batch holds unmasked pixels, or (masked) pixels with their masks'
// adjustments. With `staged`, each pixel also names where its scene stage's result is read from
// (staged.in) or written to (staged.out), as process_pixels takes them.
class PixelBatch {
 public:
  static constexpr std::size_t kSize = 64;
  explicit PixelBatch(const PixelContext& ctx, bool masked, bool staged_in = false,
                      bool staged_out = false)
      : ctx_(ctx), masked_(masked), staged_in_(staged_in), staged_out_(staged_out) {}
  // Adds pixel `at` of the output (with its masks' adjustment in a masked batch, and where its
  // scene stage's result is read from or written to when the batch reads or writes them);
  // develops the group when it is full.
  void add(const float* sample, float x, float y, float* at, const LocalVector* local = nullptr,
           const float* staged_from = nullptr, float* staged_to = nullptr) {
    for (int c = 0; c < 3; ++c) samples_[3 * count_ + c] = sample[c];
    positions_[2 * count_] = x;
    positions_[2 * count_ + 1] = y;
    targets_[count_] = at;
    staged_at_[count_] = staged_to;
    if (staged_from != nullptr) {
      for (int c = 0; c < 3; ++c) staged_[3 * count_ + c] = staged_from[c];
    }
    if (local != nullptr) locals_[count_] = *local;
    if (++count_ == kSize) flush();
  }
  void flush() {
    if (count_ == 0) return;
    process_pixels(ctx_, samples_.data(), positions_.data(), results_.data(), count_,
                   masked_ ? locals_.data() : nullptr,
                   {staged_in_ ? staged_.data() : nullptr, staged_out_ ? staged_.data() : nullptr});
    for (std::size_t i = 0; i < count_; ++i) {
      for (int c = 0; c < 3; ++c) targets_[i][c] = results_[3 * i + c];
      if (staged_out_) {
        for (int c = 0; c < 3; ++c) staged_at_[i][c] = staged_[3 * i + c];
      }
    }
    count_ = 0;
  }
  void drop() { count_ = 0; }

 private:
  const PixelContext& ctx_;
  bool masked_ = false;
  bool staged_in_ = false, staged_out_ = false;
  std::size_t count_ = 0;
  std::array<LocalVector, kSize> locals_{};
  std::array<float, 3 * kSize> samples_{}, results_{}, staged_{};
  std::array<float, 2 * kSize> positions_{};
  std::array<float*, kSize> targets_{};
  std::array<float*, kSize> staged_at_{};
};

}  // namespace trevanoke::engine
