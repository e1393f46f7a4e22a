// Fuzz target: the Nikon High Efficiency decoder. Bytes 0 and 1 are the width (× 2) and the
// height (× 4) the raw IFD would give; the rest is the codestream.
#include <cstddef>
#include <cstdint>

#include "trevanoke/raw/decompressors/nef_he.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace trevanoke::raw;
  if (size < 2) return 0;
  const trevanoke::base::ByteView stream(data + 2, size - 2);
  (void)nef_he_decode(stream, data[0] * 2u, data[1] * 4u, nullptr);
  return 0;
}
