// Nikon NEF: TIFF files of Nikon.
// The parser is not part of this version: such files are answered "Nikon NEF files are not read by
// this version", so they are never taken for files of another kind.
#include "trevanoke/raw/containers/container.h"
#include "trevanoke/raw/tiff_exif.h"

namespace trevanoke::raw {

namespace {

constexpr std::string_view kFamily = "Nikon NEF";

bool probe(const ContainerInput& input) {
  return is_nikon_make(*input.tiff);
}

}  // namespace

extern constinit const RawContainer kNefContainer{kFamily, true, probe, not_read_yet<kFamily>};

}  // namespace trevanoke::raw
