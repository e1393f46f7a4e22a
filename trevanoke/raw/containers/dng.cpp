// DNG: a TIFF file whose IFD0 holds DNGVersion (50706).
// The parser is not part of this version: such files are answered "DNG files are not read by
// this version", so they are never taken for files of another kind.
#include "trevanoke/raw/containers/container.h"

namespace trevanoke::raw {

namespace {

constexpr std::string_view kFamily = "DNG";

bool probe(const ContainerInput& input) {
  return input.tiff->ifd0().has(tiff::kTagDngVersion);
}

}  // namespace

extern constinit const RawContainer kDngContainer{kFamily, true, probe, not_read_yet<kFamily>};

}  // namespace trevanoke::raw
