// Fuzz target: the DNG file metadata reader over a file in memory (profile copy, crops,
// calibration, the opcode lists' lens correction), and the input itself read as OpcodeList2 and
// OpcodeList3 of a 600 × 400 image.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "trevanoke/raw/dng_file_metadata.h"
#include "trevanoke/raw/dng_lens_correction.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace trevanoke::raw;
  const trevanoke::base::ByteView bytes(data, size);
  (void)read_dng_file_metadata(std::make_unique<trevanoke::tiff::BufferSource>(bytes));
  DngGeometry geometry;
  geometry.size_known = size % 2 == 0;
  geometry.width = 600.0f;
  geometry.height = 400.0f;
  geometry.width_px = 600;
  geometry.height_px = 400;
  geometry.cap_vignette = size % 3 == 0;
  const std::span<const uint8_t> list(data, size);
  (void)dng_opcode_correction(list, list, geometry);
  (void)read_dng_gain_map(list, 600, 400);
  return 0;
}
