// Pentax PEF: TIFF files of Pentax, Ricoh or Samsung (Pentax-built bodies) with a colour filter
// array IFD. The parser is not part of this version: such files are answered "Pentax PEF files are
// not read by this version", so they are never taken for files of another kind.
#include "trevanoke/raw/containers/container.h"
#include "trevanoke/raw/tiff_exif.h"

namespace trevanoke::raw {

namespace {

constexpr std::string_view kFamily = "Pentax PEF";

bool probe(const ContainerInput& input) {
  return is_pentax_family_make(*input.tiff) && find_raw_ifd(*input.tiff) != nullptr;
}

}  // namespace

extern constinit const RawContainer kPefContainer{kFamily, true, probe, not_read_yet<kFamily>};

}  // namespace trevanoke::raw
