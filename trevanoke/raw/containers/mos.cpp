// Leaf MOS: TIFF files whose IFD0 holds a Leaf "PKTS" directory (tag 34310).
// The parser is not part of this version: such files are answered "Leaf MOS files are not read by
// this version", so they are never taken for files of another kind.
#include "trevanoke/raw/containers/container.h"
#include "trevanoke/raw/tiff_exif.h"

namespace trevanoke::raw {

namespace {

constexpr std::string_view kFamily = "Leaf MOS";

bool probe(const ContainerInput& input) {
  return is_mos_file(*input.tiff);
}

}  // namespace

extern constinit const RawContainer kMosContainer{kFamily, true, probe, not_read_yet<kFamily>};

}  // namespace trevanoke::raw
