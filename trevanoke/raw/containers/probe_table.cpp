// The one list of raw container families, in the order identification tries them.
#include <array>

#include "trevanoke/raw/containers/container.h"

namespace trevanoke::raw {

// Each family's entry, defined in its own file of this folder.
extern const RawContainer kRafContainer, kMrwContainer, kCrwContainer, kCr3Container, kX3fContainer,
    kIiqContainer, kRw2Container, kDngContainer, kCr2Container, kErfContainer, kFffContainer,
    kKdcContainer, kMosContainer, kNefContainer, kOrfContainer, kPefContainer, kSrwContainer,
    kStiContainer, kKodakDcContainer, kDcsContainer, kArwContainer, kHeaderlessContainer,
    kBrcmContainer;

namespace {

// Families told by magic bytes come first (the Raspberry Pi's JPEG by the raw block behind it):
// some of them (IIQ, RW2) also begin with a TIFF header whose block is not theirs to judge. Then
// the TIFF-based families: DNG by its tag before any make test, CR2 by its header bytes, the others
// by tags and makes in this order (PEF before SRW: Samsung's Pentax-built bodies are PEF). Files
// known only by their size come last.
constexpr std::array<const RawContainer*, 23> kTable{
    &kRafContainer,  &kMrwContainer, &kCrwContainer,        &kCr3Container, &kX3fContainer,
    &kBrcmContainer, &kIiqContainer, &kRw2Container,        &kDngContainer, &kCr2Container,
    &kErfContainer,  &kFffContainer, &kKdcContainer,        &kMosContainer, &kNefContainer,
    &kOrfContainer,  &kPefContainer, &kSrwContainer,        &kStiContainer, &kKodakDcContainer,
    &kDcsContainer,  &kArwContainer, &kHeaderlessContainer,
};

}  // namespace

std::span<const RawContainer* const> raw_container_table() {
  return kTable;
}

}  // namespace trevanoke::raw
