// The directional demosaic of every non-Bayer colour filter (X-Trans above all): estimates
// along four directions, weighted by how smooth each is, in bands of 144 rows; and the step
// tables that find each colour's nearest sample along a direction.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "trevanoke/base/error.h"
#include "trevanoke/base/image.h"
#include "trevanoke/decode/demosaic.h"

namespace trevanoke::decode {

inline constexpr std::size_t kXtransBandRows = 144;
inline constexpr std::size_t kXtransMargin = 12;

// For one signed tile offset: per colour (red, green, blue) and tile position, the number of
// steps (1..5) to the first position of that colour along the offset, 0 when none within 5
// steps or the chain would leave the tile.
struct StepTables {
  std::ptrdiff_t offset = 0;
  std::array<std::vector<uint8_t>, 3> steps;
};

// Per direction (horizontal, vertical, diagonal, anti-diagonal): forward and backward tables.
struct DirectionTables {
  std::array<StepTables, 4> forward;
  std::array<StepTables, 4> backward;
};

// The step table of one offset (dx, dy) over a tile's colours (one byte per position, rows of
// `stride`).
StepTables color_step_table(const std::vector<uint8_t>& colours, std::size_t stride, int dx,
                            int dy);
DirectionTables xtrans_direction_tables(const std::vector<uint8_t>& colours, std::size_t stride);

// The X-Trans path of demosaic: every band, then the stripe suppression.
base::Result<base::Image3F> demosaic_xtrans(const Mosaic& mosaic);

}  // namespace trevanoke::decode
