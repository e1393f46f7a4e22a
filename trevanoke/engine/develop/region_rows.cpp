#include "trevanoke/engine/develop/region_rows.h"

#include <cmath>

#include "trevanoke/engine/develop/pixel_lanes.h"

namespace trevanoke::engine {

void render_region_rows(std::span<float> out, std::size_t first, const RegionRowsEnvironment& env) {
  const std::size_t n = out.size() / 3;
  PixelBatch batch(*env.context, false);
  const auto cancelled = [&] { return env.pass.cancel && env.pass.cancel->is_cancelled(); };
  for (std::size_t k = 0; k < n; ++k) {
    if (cancelled()) break;
    const RegionSample rs =
        next_region_sample(env.pass, *env.photo, env.sampler, *env.geometry, first + k);
    float* o = out.data() + 3 * k;
    if (std::isnan(rs.position[0])) {
      o[0] = o[1] = o[2] = 1.0f;
    } else {
      batch.add(rs.sample.data(), rs.position[0], rs.position[1], o);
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
