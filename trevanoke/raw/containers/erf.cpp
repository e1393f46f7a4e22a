// Epson ERF and Mamiya MEF: TIFF files of Seiko Epson or Mamiya with a colour filter array IFD.
// The parser is not part of this version: such files are answered "Epson ERF and Mamiya MEF files
// are not read by this version", so they are never taken for files of another kind.
#include "trevanoke/raw/containers/container.h"
#include "trevanoke/raw/tiff_exif.h"

namespace trevanoke::raw {

namespace {

constexpr std::string_view kFamily = "Epson ERF and Mamiya MEF";

bool probe(const ContainerInput& input) {
  return is_erf_file(*input.tiff);
}

}  // namespace

extern constinit const RawContainer kErfContainer{kFamily, true, probe, not_read_yet<kFamily>};

}  // namespace trevanoke::raw
