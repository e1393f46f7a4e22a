// Minolta MRW: a block directory that begins with a NUL and "MRM".
// The parser is not part of this version: such files are answered "Minolta MRW files are not read
// by this version", so they are never taken for files of another kind.
#include "trevanoke/raw/containers/container.h"

namespace trevanoke::raw {

namespace {

constexpr std::string_view kFamily = "Minolta MRW";

bool probe(const ContainerInput& input) {
  using namespace std::string_view_literals;
  return input.file.starts_with("\0MRM"sv);
}

}  // namespace

extern constinit const RawContainer kMrwContainer{kFamily, false, probe, not_read_yet<kFamily>};

}  // namespace trevanoke::raw
