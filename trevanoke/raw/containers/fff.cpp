// Hasselblad 3FR and FFF: TIFF files of Hasselblad with a colour filter array IFD.
// The parser is not part of this version: such files are answered "Hasselblad 3FR and FFF files are
// not read by this version", so they are never taken for files of another kind.
#include "trevanoke/raw/containers/container.h"
#include "trevanoke/raw/tiff_exif.h"

namespace trevanoke::raw {

namespace {

constexpr std::string_view kFamily = "Hasselblad 3FR and FFF";

bool probe(const ContainerInput& input) {
  return is_fff_file(*input.tiff);
}

}  // namespace

extern constinit const RawContainer kFffContainer{kFamily, true, probe, not_read_yet<kFamily>};

}  // namespace trevanoke::raw
