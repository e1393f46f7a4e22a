// Kodak DCS: the TIFF files of Kodak's professional bodies (DCS 3xx to DCS Pro), a colour filter
// array IFD under Kodak's make and a model naming a DCS body. The parser is not part of this
// version: such files are answered "Kodak DCS files are not read by this version".
#include "trevanoke/raw/containers/container.h"
#include "trevanoke/raw/tiff_exif.h"

namespace trevanoke::raw {

namespace {

constexpr std::string_view kFamily = "Kodak DCS";

bool probe(const ContainerInput& input) {
  return is_kodak_cfa_file(*input.tiff) && is_kodak_dcs_model(*input.tiff);
}

}  // namespace

extern constinit const RawContainer kDcsContainer{kFamily, true, probe, not_read_yet<kFamily>};

}  // namespace trevanoke::raw
