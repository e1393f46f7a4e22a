// Fuzz target of the gain-map readers. The first byte chooses the reader: ISO 21496-1 metadata,
// `hdrgm` XMP, the MPF index, extended-XMP chunks, or the whole-file finder (JPEG or JPEG XL).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "trevanoke/decode/raster/gain_map.h"
#include "trevanoke/decode/raster/gain_map_metadata.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace trevanoke::decode;
  if (size < 1) return 0;
  const ByteView rest(data + 1, size - 1);
  switch (data[0] % 5) {
    case 0:
      (void)gain_map_metadata_from_iso(rest);
      break;
    case 1:
      if (auto props = read_hdrgm_properties(rest)) (void)gain_map_metadata_from_xmp(*props);
      break;
    case 2:
      (void)read_mpf_index(rest);
      break;
    case 3: {
      // Chunks of 64 bytes, the wanted GUID from the first.
      std::vector<ByteView> chunks;
      for (std::size_t at = 0; at < rest.size(); at += 64) {
        chunks.emplace_back(rest.data() + at, std::min<std::size_t>(64, rest.size() - at));
      }
      if (!chunks.empty() && chunks[0].size() >= 32) {
        (void)assemble_extended_xmp(chunks, ByteView(chunks[0].data(), 32));
      }
      break;
    }
    default: {
      auto found = read_gain_map(rest, 4000, 3000);
      if (found && *found && (*found)->length <= (1u << 20))
        (void)decode_gain_map(**found, rest, 0);
      break;
    }
  }
  return 0;
}
