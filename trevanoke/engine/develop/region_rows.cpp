#include "trevanoke/engine/develop/region_rows.h"

#include <cmath>

namespace trevanoke::engine {

void render_region_rows(std::span<float> out, std::size_t first, const RegionRowsEnvironment& env) {
  const std::size_t n = out.size() / 3;
  for (std::size_t k = 0; k < n; ++k) {
    if (env.pass.cancel && env.pass.cancel->is_cancelled()) continue;
    const RegionSample rs =
        next_region_sample(env.pass, *env.photo, env.sampler, *env.geometry, first + k);
    Vec3 v = {1, 1, 1};
    if (!std::isnan(rs.position[0])) {
      v = process_pixel(rs.sample, *env.context, rs.position[0], rs.position[1], nullptr);
    }
    out[3 * k] = v[0];
    out[3 * k + 1] = v[1];
    out[3 * k + 2] = v[2];
  }
}

}  // namespace trevanoke::engine
