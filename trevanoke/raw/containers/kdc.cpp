// Kodak KDC, the TIFF files of Kodak's compact cameras, in its two generations: the later form
// (IFD0 points through tag 65024 to a Kodak IFD, and some IFD holds tag 64772, the data offset)
// and the early DC-series form (DC50, DC120: a SubIFD holds the colour filter array image,
// 8-bit or Kodak-compressed). The parsers are not part of this version: both answer "Kodak KDC
// files are not read by this version".
#include "trevanoke/raw/containers/container.h"
#include "trevanoke/raw/tiff_exif.h"

namespace trevanoke::raw {

namespace {

constexpr std::string_view kFamily = "Kodak KDC";

bool probe(const ContainerInput& input) {
  return is_kdc_file(*input.tiff);
}

// Kodak's make with a colour filter array IFD, and a model that is not one of the DCS bodies
// (those are the DCS family, tried next).
bool probe_dc_series(const ContainerInput& input) {
  return is_kodak_cfa_file(*input.tiff) && !is_kodak_dcs_model(*input.tiff);
}

}  // namespace

extern constinit const RawContainer kKdcContainer{kFamily, true, probe, not_read_yet<kFamily>};
extern constinit const RawContainer kKodakDcContainer{kFamily, true, probe_dc_series,
                                                      not_read_yet<kFamily>};

}  // namespace trevanoke::raw
