// Fujifilm's compressed RAF sensor data: the block header and stripe table checks, and the
// decoding of its 768-sample stripes (adaptive Golomb-Rice codes over neighbour gradients, with
// optional coarser quantisation) for Bayer and 6 × 6 X-Trans sensors, one stripe per task.
#pragma once

#include <cstdint>
#include <vector>

#include "trevanoke/base/byte_reader.h"
#include "trevanoke/base/image.h"
#include "trevanoke/raw/raw_types.h"

namespace trevanoke::raw {

// What the container knows of the image the block must hold.
struct FujiCompressedParams {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t bits = 0;    // the layout's sample bits
  bool xtrans = false;  // the colour filter layout is 6 × 6
};

inline constexpr uint32_t kFujiStripeWidth = 768;

// One stripe's coded bytes and its quantiser per line group (empty: 0 throughout).
struct FujiStripe {
  base::ByteView data;
  base::ByteView quantisers;
  uint32_t x = 0;      // first column
  uint32_t width = 0;  // min(768, width - x)
};

// A block whose header and stripe table were checked against the image and the data length.
struct FujiCompressedBlock {
  FujiCompressedParams params;
  uint32_t line_groups = 0;  // height / 6
  std::vector<FujiStripe> stripes;
};

// The header and stripe table checks in their fixed order; nothing is allocated from the header
// before every stripe is known to hold at least one bit per sample.
RawResult<FujiCompressedBlock> open_fuji_compressed(base::ByteView block,
                                                    const FujiCompressedParams& params);

// Decodes every stripe into `output` (params.width × params.height samples), the stripes in
// parallel; the first failing stripe's error is the result. The cancel flag is read before the
// stripes start and at every line group.
RawStatus fuji_compressed_decode(const FujiCompressedBlock& block, base::PlaneView<uint16_t> output,
                                 const CancelFlag* cancel);

}  // namespace trevanoke::raw
