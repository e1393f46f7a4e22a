// Fuzz target: the shared container readers and the Raspberry Pi BRCM block over one input: the
// JPEG end, the BRCM block and its gains, the EXIF block of a JPEG, text numbers, the X3F
// directory, the CIFF heap walk, a u32 table and the RAF header block of DNG private data.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "trevanoke/raw/containers/brcm.h"
#include "trevanoke/raw/containers/dng.h"
#include "trevanoke/raw/containers/shared_readers.h"
#include "trevanoke/tiff/ifd_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace trevanoke::raw;
  const trevanoke::base::ByteView bytes(data, size);
  (void)jpeg_end_offset(bytes);
  (void)find_brcm_raw(bytes);
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)brcm_gain(text, "gain_r");
  (void)find_jpeg_exif_block(bytes, 0, size);
  (void)read_text_numbers(bytes, 0, size);
  (void)raf_header_exposure_bias(bytes);
  if (size >= 4) {
    (void)read_u32_table(bytes, trevanoke::base::ByteOrder::kBig, data[0], data[1] * 64u);
  }
  trevanoke::tiff::BufferSource source(bytes);
  (void)x3f_sections(source, size);
  uint32_t budget = CiffWalkLimits::kEntryBudget;
  (void)ciff_capture_time(source, 0, size, 0, budget);
  return 0;
}
