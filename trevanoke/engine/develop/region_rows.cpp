#include "trevanoke/engine/develop/region_rows.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "trevanoke/engine/develop/pixel_lanes.h"

namespace trevanoke::engine {

void render_region_rows(std::span<float> out, std::size_t first, const RegionRowsEnvironment& env) {
  const std::size_t n = out.size() / 3;
  PixelBatch batch(*env.context, false);
  const auto cancelled = [&] { return env.pass.cancel && env.pass.cancel->is_cancelled(); };
  // The samples are made a group at a time by the row sampler (the values next_region_sample
  // gives, without working out the lens and crop tests where there are none), then developed.
  constexpr std::size_t kGroup = PixelBatch::kSize;
  std::array<float, 3 * kGroup> samples;
  std::array<float, 2 * kGroup> positions;
  for (std::size_t k = 0; k < n && !cancelled(); k += kGroup) {
    const std::size_t m = std::min(kGroup, n - k);
    sample_region_pixels(env.pass, *env.photo, env.sampler, *env.geometry, first + k,
                         std::span<float>(samples.data(), 3 * m),
                         std::span<float>(positions.data(), 2 * m));
    for (std::size_t j = 0; j < m; ++j) {
      if (cancelled()) break;
      float* o = out.data() + 3 * (k + j);
      if (std::isnan(positions[2 * j])) {
        o[0] = o[1] = o[2] = 1.0f;
      } else {
        batch.add(samples.data() + 3 * j, positions[2 * j], positions[2 * j + 1], o);
      }
    }
  }
  // Pixels still waiting when the render was superseded are left unwritten.
  if (cancelled()) {
    batch.drop();
  } else {
    batch.flush();
  }
}

}  // namespace trevanoke::engine
