// Canon CRW: a CIFF heap, "HEAPCCDR" at byte 6.
// The parser is not part of this version: such files are answered "Canon CRW files are not read by
// this version", so they are never taken for files of another kind.
#include "trevanoke/raw/containers/container.h"

namespace trevanoke::raw {

namespace {

constexpr std::string_view kFamily = "Canon CRW";

bool probe(const ContainerInput& input) {
  auto magic = input.file.sub(6, 8);
  return magic && magic->starts_with("HEAPCCDR");
}

}  // namespace

extern constinit const RawContainer kCrwContainer{kFamily, false, probe, not_read_yet<kFamily>};

}  // namespace trevanoke::raw
