// Sinar STI: TIFF files of Sinar.
// The parser is not part of this version: such files are answered "Sinar STI files are not read by
// this version", so they are never taken for files of another kind.
#include "trevanoke/raw/containers/container.h"
#include "trevanoke/raw/tiff_exif.h"

namespace trevanoke::raw {

namespace {

constexpr std::string_view kFamily = "Sinar STI";

bool probe(const ContainerInput& input) {
  return is_sinar_make(*input.tiff);
}

}  // namespace

extern constinit const RawContainer kStiContainer{kFamily, true, probe, not_read_yet<kFamily>};

}  // namespace trevanoke::raw
