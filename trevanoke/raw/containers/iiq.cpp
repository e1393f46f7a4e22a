// Phase One IIQ: a TIFF header, then "IIII" and the little-endian word whose high three bytes read
// "Raw" (bytes 8 to 15). The TIFF block before it is only a stub, so the probe needs no TIFF walk.
// The parser is not part of this version: such files are answered "Phase One IIQ files are not read
// by this version", so they are never taken for files of another kind.
#include "trevanoke/raw/containers/container.h"

namespace trevanoke::raw {

namespace {

constexpr std::string_view kFamily = "Phase One IIQ";

bool probe(const ContainerInput& input) {
  auto head = input.file.sub(8, 8);
  return head && head->starts_with("IIII") && (*head)[5] == 'w' && (*head)[6] == 'a' &&
         (*head)[7] == 'R';
}

}  // namespace

extern constinit const RawContainer kIiqContainer{kFamily, false, probe, not_read_yet<kFamily>};

}  // namespace trevanoke::raw
