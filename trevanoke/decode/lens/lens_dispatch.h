// The dispatch of a raw file to its maker's lens-data reader by the file's first bytes and its
// Make, and the acceptance rule every correction read from maker data must pass.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "trevanoke/decode/lens/lens_sampling.h"
#include "trevanoke/decode/photo.h"

namespace trevanoke::decode::lens {

// The bytes of the header the dispatch tests.
inline constexpr std::size_t kLensHeaderBytes = 108;

// What a file's maker data gave: the corrections for `builtin_lens_correction` and
// `builtin_lens_profile`, whether any maker reader was chosen for the file, and why data that
// was there made no correction (or lost a part).
struct MakerLensCorrections {
  std::optional<LensCorrection> correction;
  std::optional<LensCorrection> profile;
  bool reader_found = false;
  LensNotes notes;
};

// The readers' view of a photo: its image size and default crop.
LensPhoto lens_photo_of(const PhotoDescription& photo);

// The candidate when it has a table or gain map and passes validate_file_optics; else nothing,
// with a note when it had parts that failed the checks.
std::optional<LensCorrection> accept_lens_correction(std::optional<LensCorrection> candidate,
                                                     LensNotes& notes);

// The dispatch over a source of `length` bytes; `open_again` gives the Olympus and Samsung
// readers a second source over the same bytes.
MakerLensCorrections read_maker_lens_corrections(std::unique_ptr<tiff::ByteSource> source,
                                                 uint64_t length, const SourceOpener& open_again,
                                                 const LensPhoto& photo);

// The dispatch over the file at `path`, opened on handles of its own; a file that cannot be
// opened or read gives nothing.
MakerLensCorrections read_maker_lens_corrections(const std::filesystem::path& path,
                                                 const LensPhoto& photo);

}  // namespace trevanoke::decode::lens
