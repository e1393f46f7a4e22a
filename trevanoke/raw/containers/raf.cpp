// Fujifilm RAF: a file that begins with the signature "FUJIFILMCCD-RAW".
// The parser is not part of this version: such files are answered "Fujifilm RAF files are not read
// by this version", so they are never taken for files of another kind.
#include "trevanoke/raw/containers/container.h"

namespace trevanoke::raw {

namespace {

constexpr std::string_view kFamily = "Fujifilm RAF";

bool probe(const ContainerInput& input) {
  return input.file.starts_with("FUJIFILMCCD-RAW");
}

}  // namespace

extern constinit const RawContainer kRafContainer{kFamily, false, probe, not_read_yet<kFamily>};

}  // namespace trevanoke::raw
