/*
 * Picks one maker's reader from the first bytes of the file, or from the Make when the header is
 * plain TIFF, and filters what it returns. The path overload opens the file and calls the source
 * overload, which reads the header, runs the chosen reader and passes correction and profile
 * through accept_lens_correction. Notes gather in the result along the way, so they survive when
 * no correction does. A header or Make that matches nothing leaves reader_found false.
 */
#include "trevanoke/decode/lens/lens_dispatch.h"

#include <cstring>

#include <fmt/format.h>

#include "trevanoke/base/file_read.h"
#include "trevanoke/decode/lens/canon_lens.h"
#include "trevanoke/decode/lens/fujifilm_lens.h"
#include "trevanoke/decode/lens/nikon_lens.h"
#include "trevanoke/decode/lens/olympus_lens.h"
#include "trevanoke/decode/lens/panasonic_lens.h"
#include "trevanoke/decode/lens/samsung_lens.h"
#include "trevanoke/decode/lens/sony_lens.h"

namespace trevanoke::decode::lens {
namespace {

// The caller keeps at + text.size() within the header buffer. Patterns with a NUL inside need the
// sv suffix: without it "MM\0\x2A" would shrink to "MM" and also catch "MMOR" files.
bool head_is(const uint8_t* head, std::size_t at, std::string_view text) {
  return std::memcmp(head + at, text.data(), text.size()) == 0;
}

}  // namespace

// The values fill LensPhoto by position, so their order must follow its fields.
LensPhoto lens_photo_of(const PhotoDescription& photo) {
  return {photo.image_size.width,    photo.image_size.height, photo.default_crop.width,
          photo.default_crop.height, photo.default_crop.left, photo.default_crop.top};
}

std::optional<LensCorrection> accept_lens_correction(std::optional<LensCorrection> candidate,
                                                     LensNotes& notes) {
  // A reader may return a record without parts, for example when its tables were all close to 1.
  // That ends here without a note, as nothing failed the checks.
  if (!candidate || !candidate->has_correction_part()) return std::nullopt;
  if (!model::validate_file_optics(*candidate)) {
    notes.push_back(fmt::format("{}: the correction fails its checks", candidate->name));
    return std::nullopt;
  }
  return candidate;
}

MakerLensCorrections read_maker_lens_corrections(std::unique_ptr<tiff::ByteSource> source,
                                                 uint64_t length, const SourceOpener& open_again,
                                                 const LensPhoto& photo) {
  using std::string_view_literals::operator""sv;
  MakerLensCorrections out;
  uint8_t head[kLensHeaderBytes] = {};
  // The header is read before a branch moves the source away. The length test also covers the four
  // bytes at 100 that the Fujifilm branch loads.
  if (!source || length < kLensHeaderBytes || !source->read_at(0, head)) return out;
  std::optional<LensCorrection> correction, profile;
  LensNotes& notes = out.notes;

  if (head_is(head, 0, "FUJIFILMCCD-RAW")) {
    out.reader_found = true;
    correction =
        read_fujifilm_lens_data(std::move(source), base::load_be<uint32_t>(head + 100), notes);
  } else if (head_is(head, 0, "II\x2A\0"sv) || head_is(head, 0, "MM\0\x2A"sv)) {
    auto reader = tiff::open_tiff_header(std::move(source), 0);
    if (!reader) return out;
    // The prefixes below are lower case, so "NIKON CORPORATION" and "Nikon" take the same branch.
    const std::string make = read_make_lowercase(*reader);
    if (make.size() >= 5 && make.starts_with("nikon")) {
      out.reader_found = true;
      correction = read_nikon_lens_data(*reader, photo, notes);
    } else if (make.size() >= 7 && make.starts_with("samsung")) {
      out.reader_found = true;
      // The TIFF reader now owns the first source, so a second one has to come from open_again.
      correction = read_samsung_lens_data(*reader, open_again, photo, notes);
    } else if (make.size() >= 4 && make.starts_with("sony")) {
      // Only a Sony file: another maker's file (or a converted one) that happens to carry
      // these sub-directory tags is not corrected by Sony's rules.
      out.reader_found = true;
      SonyLensData sony = read_sony_lens_data(*reader, notes);
      correction = std::move(sony.correction);
      profile = std::move(sony.profile);
    }
  } else if (head_is(head, 0, "IIRO") || head_is(head, 0, "IIRS") || head_is(head, 0, "MMOR")) {
    auto reader = tiff::open_tiff_header(std::move(source), 0);
    if (!reader) return out;
    out.reader_found = true;
    correction = read_olympus_lens_data(*reader, open_again, photo, notes);
  } else if (head_is(head, 0, "IIU\0"sv)) {
    auto reader = tiff::open_tiff_header(std::move(source), 0);
    if (!reader) return out;
    out.reader_found = true;
    correction = read_panasonic_lens_data(*reader, photo, notes);
  } else if (head_is(head, 4, "ftypcrx ")) {
    out.reader_found = true;
    // This reader borrows the source, which stays owned here until the call returns.
    correction = read_canon_lens_data(*source, length, photo, notes);
  }
  // Correction and profile are judged separately, so one can be refused while the other is kept.
  out.correction = accept_lens_correction(std::move(correction), notes);
  out.profile = accept_lens_correction(std::move(profile), notes);
  return out;
}

MakerLensCorrections read_maker_lens_corrections(const std::filesystem::path& path,
                                                 const LensPhoto& photo) {
  auto file = base::open_regular_file(path, base::kAnyFileSize);
  if (!file) return {};
  // The size is taken while `file` still holds the descriptor, before release() gives it up.
  const uint64_t length = file->size();
  auto source = std::make_unique<tiff::FileSource>(file->release());  // owns the fd from here
  const std::string name = path.string();
  // Captures the name by value, so the opener does not depend on this function's locals. Each call
  // opens the path anew, apart from the first source.
  const SourceOpener open_again = [name]() -> std::unique_ptr<tiff::ByteSource> {
    return tiff::FileSource::open(name);
  };
  return read_maker_lens_corrections(std::move(source), length, open_again, photo);
}

}  // namespace trevanoke::decode::lens
