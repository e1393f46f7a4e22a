// Sigma X3F: Foveon's own container, signature "FOVb".
// The parser is not part of this version: such files are answered "Sigma X3F files are not read by
// this version", so they are never taken for files of another kind.
#include "trevanoke/raw/containers/container.h"

namespace trevanoke::raw {

namespace {

constexpr std::string_view kFamily = "Sigma X3F";
constexpr std::string_view kFiles = "Sigma X3F files";

bool probe(const ContainerInput& input) {
  return input.file.starts_with("FOVb");
}

}  // namespace

extern constinit const RawContainer kX3fContainer{kFamily, false, probe, not_read_yet<kFiles>};

}  // namespace trevanoke::raw
