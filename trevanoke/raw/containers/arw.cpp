// Sony ARW (and SR2): TIFF files of Sony with a colour filter array IFD.
// The parser is not part of this version: such files are answered "Sony ARW files are not read by
// this version", so they are never taken for files of another kind.
#include "trevanoke/raw/containers/container.h"
#include "trevanoke/raw/tiff_exif.h"

namespace trevanoke::raw {

namespace {

constexpr std::string_view kFamily = "Sony ARW";

bool probe(const ContainerInput& input) {
  return is_sony_raw_file(*input.tiff);
}

}  // namespace

extern constinit const RawContainer kArwContainer{kFamily, true, probe, not_read_yet<kFamily>};

}  // namespace trevanoke::raw
