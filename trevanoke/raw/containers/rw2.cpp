// Panasonic RW2: a TIFF variant whose header reads "IIU" and a NUL.
// The parser is not part of this version: such files are answered "Panasonic RW2 files are not read
// by this version", so they are never taken for files of another kind.
#include "trevanoke/raw/containers/container.h"

namespace trevanoke::raw {

namespace {

constexpr std::string_view kFamily = "Panasonic RW2";

bool probe(const ContainerInput& input) {
  using namespace std::string_view_literals;
  return input.file.starts_with("IIU\0"sv);
}

}  // namespace

extern constinit const RawContainer kRw2Container{kFamily, false, probe, not_read_yet<kFamily>};

}  // namespace trevanoke::raw
