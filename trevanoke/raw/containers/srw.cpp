// Samsung SRW: TIFF files of Samsung with a colour filter array IFD (after PEF, which takes the
// Pentax-built Samsung bodies first). The parser is not part of this version: such files are
// answered "Samsung SRW files are not read by this version", so they are never taken for files of
// another kind.
#include "trevanoke/raw/containers/container.h"
#include "trevanoke/raw/tiff_exif.h"

namespace trevanoke::raw {

namespace {

constexpr std::string_view kFamily = "Samsung SRW";

bool probe(const ContainerInput& input) {
  return is_samsung_make(*input.tiff) && find_raw_ifd(*input.tiff) != nullptr;
}

}  // namespace

extern constinit const RawContainer kSrwContainer{kFamily, true, probe, not_read_yet<kFamily>};

}  // namespace trevanoke::raw
