// Olympus compressed ORF sensor data: sign-and-magnitude codes whose length adapts to the recent
// magnitudes of each column parity, added to a prediction from the same colour two columns left
// and two rows up.
#pragma once

#include <cstdint>

#include "trevanoke/base/byte_reader.h"
#include "trevanoke/base/image.h"
#include "trevanoke/raw/raw_types.h"

namespace trevanoke::raw {

struct OlympusParams {
  uint32_t skip = 7;  // header bytes before the bit stream (7 below 13 bits, else 8)
};

// Decodes every sample of `output` from `data` (missing bytes read as zero bits). The cancel flag
// is read before rows 0, 64, 128 ...; Cancelled is the only error.
RawStatus olympus_decode(base::ByteView data, const OlympusParams& params,
                         base::PlaneView<uint16_t> output, const CancelFlag* cancel);

}  // namespace trevanoke::raw
