// Olympus ORF: the ORF header variants, or TIFF files of Olympus or OM Digital.
// The parser is not part of this version: such files are answered "Olympus ORF files are not read
// by this version", so they are never taken for files of another kind.
#include "trevanoke/raw/containers/container.h"
#include "trevanoke/raw/tiff_exif.h"

namespace trevanoke::raw {

namespace {

constexpr std::string_view kFamily = "Olympus ORF";

bool probe(const ContainerInput& input) {
  return is_olympus_make(*input.tiff, input.file);
}

}  // namespace

extern constinit const RawContainer kOrfContainer{kFamily, true, probe, not_read_yet<kFamily>};

}  // namespace trevanoke::raw
