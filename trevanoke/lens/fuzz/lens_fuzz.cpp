// Fuzz target of the lens-data readers: the first byte picks the Lensfun XML reader, the LCP
// reader or the lens-profile index reader for the rest; any bytes give a value or an error,
// never a crash, and what reads is carried on (a calibration tabulated, identities derived,
// an index written again).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "trevanoke/lens/lcp_index.h"
#include "trevanoke/lens/lcp_reader.h"
#include "trevanoke/lens/lensfun_correction.h"
#include "trevanoke/lens/lensfun_install.h"
#include "trevanoke/lens/lensfun_xml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace trevanoke;
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      model::LensfunDatabase db;
      if (lens::parse_lensfun_xml(text, db)) {
        for (const model::LensfunLensEntry& l : db.lenses) {
          const lens::LensfunFrame frame{0, 0, 600, 400, 600, 400, l.calibration.crop};
          (void)lens::build_lensfun_correction(l.calibration, frame, 35.0f, 4.0f, 1000.0f, "L");
        }
      }
      break;
    }
    case 1:
      if (auto entries = lens::parse_lcp(text)) (void)lens::lcp_identities(*entries);
      break;
    case 2:
      if (auto index = lens::parse_lcp_index(text)) (void)lens::write_lcp_index(*index);
      break;
    default:
      (void)lens::parse_lensfun_manifest(text);
      break;
  }
  return 0;
}
