// Canon CR3: an ISO base media file whose first box is of brand "crx ".
// The parser is not part of this version: such files are answered "Canon CR3 files are not read by
// this version", so they are never taken for files of another kind.
#include "trevanoke/raw/containers/container.h"

namespace trevanoke::raw {

namespace {

constexpr std::string_view kFamily = "Canon CR3";

bool probe(const ContainerInput& input) {
  auto brand = input.file.sub(4, 8);
  return brand && brand->starts_with("ftypcrx ");
}

}  // namespace

extern constinit const RawContainer kCr3Container{kFamily, false, probe, not_read_yet<kFamily>};

}  // namespace trevanoke::raw
