/*
 * Decides whether a photo file goes to the raw parsers or to the rendered decoder, and completes
 * raw photos with lens data on the way out. open_photo_file picks the route from the extension
 * first and the content second, and raw results pass through attach_lens_corrections, where the
 * maker's corrections are stored before apply_file_optics may replace them. The partial functions
 * fill a sparse buffer from byte ranges of the file: read_partial_dng_file loads head, metadata
 * and data ranges in that order, and read_partial_dng_image then adds tile bytes on demand. Those
 * buffers borrow a file descriptor, so each one has to go before its descriptor is closed.
 */
#include "trevanoke/decode/photo_open.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "trevanoke/base/file_read.h"
#include "trevanoke/base/text.h"
#include "trevanoke/decode/lens/lens_dispatch.h"
#include "trevanoke/decode/metadata.h"
#include "trevanoke/decode/partial_file.h"
#include "trevanoke/decode/raw_access.h"
#include "trevanoke/model/crop_frame.h"
#include "trevanoke/raw/containers/brcm.h"
#include "trevanoke/raw/containers/dng_reduced.h"
#include "trevanoke/raw/raw_extensions.h"
#include "trevanoke/tiff/ifd_reader.h"

namespace trevanoke::decode {

namespace {

constexpr uint8_t kPngSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
constexpr uint64_t kPartialHead = 128 * 1024;

// A regular file opened for reading (a FIFO or a device is refused without waiting on it),
// closed with its owner.
class ReadFile {
 public:
  // A failed open does not throw here; the failure stays in file_, so callers test is_open()
  // before using the object.
  explicit ReadFile(const std::filesystem::path& path)
      : file_(base::open_regular_file(path, base::kAnyFileSize)) {}

  bool is_open() const { return file_.has_value(); }
  // The -1 of a failed open makes pread fail, so read_head then answers nothing rather than zero
  // bytes.
  int fd() const { return file_ ? file_->fd() : -1; }
  // Call only when is_open() is false: it takes the error side of the result.
  DecodeError open_error() const { return {DecodeErrorKind::kIo, file_.error().message}; }
  // Up to out.size() bytes from the start; how many were read, or nothing on a read error.
  std::optional<std::size_t> read_head(std::span<uint8_t> out) const {
    // pread may return fewer bytes than asked, so the loop continues at offset done until the span
    // is full or the file ends. With an 8-byte span and a 5-byte file the result is 5, and the
    // last three bytes of the span keep what the caller put there. The explicit offset leaves the
    // descriptor's own position unmoved.
    std::size_t done = 0;
    while (done < out.size()) {
      const ssize_t n = ::pread(fd(), out.data() + done, out.size() - done, off_t(done));
      // A signal that interrupts the read is not a failure; the same range is asked for again.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::nullopt;
      if (n == 0) break;
      done += static_cast<std::size_t>(n);
    }
    return done;
  }

 private:
  base::Result<base::RegularFile> file_;
};

// The extension without its dot and with its case kept: "a.JPG" gives "JPG". An empty extension is
// returned as it is, because substr(1) on an empty string throws.
std::string extension_of(const std::filesystem::path& path) {
  const std::string ext = path.extension().string();
  return ext.empty() ? ext : ext.substr(1);
}

// The size tests come first, so a file shorter than a signature is simply no match and no byte
// past the span is read.
bool starts_like_jpeg_or_png(std::span<const uint8_t> b) {
  if (b.size() >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) return true;
  return b.size() >= 8 && std::memcmp(b.data(), kPngSignature, 8) == 0;
}

// Whether the whole file holds Raspberry Pi raw data behind its JPEG; false when it cannot be
// read.
bool file_carries_brcm_raw(const std::filesystem::path& path) {
  // This loads the complete file, so open_photo_file checks the first two bytes before calling it.
  auto bytes = read_whole_file(path.string());
  return bytes &&
         raw::find_brcm_raw(base::ByteView((*bytes)->data(), (*bytes)->size())).has_value();
}

DecodeResult<DevelopedPhoto> decode_as_rendered(const std::filesystem::path& path,
                                                const PhotoOpenServices& services,
                                                const base::CancelFlag* cancel) {
  // Calling an empty std::function would throw, so a missing decoder is turned into an ordinary
  // error.
  if (!services.decode_rendered_photo) {
    return decode_fail(DecodeErrorKind::kUnsupported, std::string(kNoRenderedDecoder));
  }
  return services.decode_rendered_photo(path, cancel);
}

DecodeResult<OpenedPhotoFile> rendered_file(const std::filesystem::path& path,
                                            const PhotoOpenServices& services,
                                            const base::CancelFlag* cancel) {
  TREVANOKE_ASSIGN_OR_RETURN(DevelopedPhoto photo, decode_as_rendered(path, services, cancel));
  return OpenedPhotoFile{std::move(photo), {}};
}

DecodeResult<OpenedPhotoFile> raw_file(const std::filesystem::path& path,
                                       const PhotoOpenServices& services) {
  TREVANOKE_ASSIGN_OR_RETURN(OpenedPhoto photo, open_raw_photo(path));
  AttachedPhoto attached = attach_lens_corrections(path, std::move(photo), services);
  return OpenedPhotoFile{std::move(attached.photo), std::move(attached.notes)};
}

// The raw attempt of a file judged raw by its content: the rendered decoder when it fails.
DecodeResult<OpenedPhotoFile> raw_with_fallback(const std::filesystem::path& path,
                                                const PhotoOpenServices& services,
                                                const base::CancelFlag* cancel) {
  auto raw = raw_file(path, services);
  // raw_file takes no cancel flag, so cancellation is first looked at in the rendered attempt.
  if (raw) return raw;
  auto rendered = rendered_file(path, services, cancel);
  if (rendered) return rendered;
  // With the flag set, the rendered result is returned, so that a cancelled open is not reported
  // as a raw parsing failure. Otherwise the raw error is the more useful one, as the content
  // looked raw.
  if (cancel != nullptr && cancel->is_cancelled()) return rendered;
  return raw;
}

bool is_kodak(std::string_view make) {
  // The whole trimmed text must match, in any ASCII case: " KODAK " passes, "Eastman Kodak" does
  // not.
  return base::ascii_lowercase(tiff::trim_unicode_space(make)) == "kodak";
}

}  // namespace

bool opens_as_rendered(const std::filesystem::path& path) {
  if (!raw::is_raw_file_extension(path)) return true;
  ReadFile file(path);
  // A file with a raw extension that cannot be opened or read counts as raw, so the raw opener is
  // the one that reports the error.
  if (!file.is_open()) return false;
  std::array<uint8_t, 8> head{};
  auto n = file.read_head(head);
  if (!n) return false;
  // The 8-byte head settles the question for a file with neither signature, without loading it
  // whole.
  if (!starts_like_jpeg_or_png(std::span(head.data(), *n))) return false;
  auto bytes = read_whole_file(path);
  if (!bytes) return false;
  const auto& all = **bytes;
  // The file was opened a second time by path for the full read, so the signature is tested again
  // on the bytes that are searched below.
  if (!starts_like_jpeg_or_png(all)) return false;
  return !raw::find_brcm_raw(base::ByteView(all.data(), all.size())).has_value();
}

bool tiff_holds_raw(const std::filesystem::path& path) {
  auto opened = tiff::open_tiff_header_file(path.string(), 0);
  if (!opened) return false;
  tiff::IfdReader& reader = *opened;
  const base::ByteOrder order = reader.order();

  // A Phase One block after the header: its directory count at the offset it gives.
  if (auto block = tiff::read_span(reader, 8, 12)) {
    const std::string_view magic(reinterpret_cast<const char*>(block->data()), 4);
    const bool little = magic == "IIII", big = magic == "MMMM";
    if (little || big) {
      const base::ByteOrder block_order = little ? base::ByteOrder::kLittle : base::ByteOrder::kBig;
      // The offset in the block's last four bytes counts from the start of the block, which is at
      // file position 8: a stored 16 means position 24. The sum is made in 64 bits, so a stored
      // value near the 32-bit limit cannot wrap to a small position.
      const uint64_t at = uint64_t{base::load<uint32_t>(block->data() + 8, block_order)} + 8;
      if (auto v = tiff::read_span(reader, at, 4)) {
        const uint32_t count = base::load<uint32_t>(v->data(), block_order);
        // A count outside this range does not settle the verdict; the ordinary directory checks
        // below still run.
        if (count >= 1 && count <= 4096) return true;
      }
    }
  }

  auto ifd0 = tiff::read_ifd(reader, reader.first_ifd_offset);
  if (!ifd0) return false;
  // The presence of one of these tags is enough; their values are not read.
  for (uint16_t tag : {uint16_t{50706}, uint16_t{33424}, uint16_t{34310}}) {
    if (ifd0->contains(tag)) return true;
  }
  const auto make = ifd0->find(tiff::kTagMake);
  if (make != ifd0->end()) {
    // A different or unreadable Make does not end the search here, since the Canon test below
    // reads the Make again with a longer limit.
    if (ifd0->contains(291)) {
      if (auto text = ifd_entry_text(reader, make->second, 16); text && is_kodak(*text)) {
        return true;
      }
    }
    auto canon = ifd_entry_text(reader, make->second, 64);
    if (canon && canon->size() > 4 && canon->starts_with("Canon")) {
      const auto exif = ifd0->find(tiff::kTagExifIfd);
      // The entry's value is followed as a directory offset, so a field type that does not hold
      // one gives the rendered verdict.
      if (exif == ifd0->end() ||
          (exif->second.field_type != tiff::kTypeLong && exif->second.field_type != tiff::kTypeIfd))
        return false;
      auto exif_ifd = tiff::read_ifd(reader, exif->second.offset(order));
      if (!exif_ifd) return false;
      const auto note = exif_ifd->find(tiff::kTagMakerNote);
      if (note == exif_ifd->end()) return false;
      // The note's offset is followed as a directory in the file itself, with no header skipped
      // before it.
      auto note_ifd = tiff::read_ifd(reader, note->second.offset(order));
      return note_ifd && note_ifd->contains(129);
    }
  }
  return false;
}

DecodeResult<OpenedPhotoFile> open_photo_file(const std::filesystem::path& path,
                                              const PhotoOpenServices& services,
                                              const base::CancelFlag* cancel) {
  const bool rendered = opens_as_rendered(path);
  const std::string extension = extension_of(path);
  const uint8_t format = model::image_format_from_extension(extension);
  // Reached only with a raw extension. There is no fallback here: the raw error goes straight back
  // to the caller.
  if (!rendered) return raw_file(path, services);

  if (format == static_cast<uint8_t>(model::RasterFormat::kJpeg)) {
    ReadFile file(path);
    std::array<uint8_t, 2> head{};
    // A failed read_head is an empty optional, which never equals 2, so an unreadable file skips
    // the whole-file search and its error comes from the rendered decoder.
    if (file.is_open() && file.read_head(head) == 2u && head[0] == 0xFF && head[1] == 0xD8 &&
        file_carries_brcm_raw(path)) {
      return raw_with_fallback(path, services, cancel);
    }
    return rendered_file(path, services, cancel);
  }
  if (format == static_cast<uint8_t>(model::RasterFormat::kTiff)) {
    if (tiff_holds_raw(path)) return raw_with_fallback(path, services, cancel);
    return rendered_file(path, services, cancel);
  }
  // A raw extension at this point means opens_as_rendered found a JPEG or PNG without raw data
  // behind it, so the raw parsers are not tried.
  if (raw::is_raw_file_extension(path) || format != model::kNoRasterFormat) {
    return rendered_file(path, services, cancel);
  }
  // No extension, or one of no known format: a TIFF header is tried as raw first.
  if (tiff::open_tiff_header_file(path.string(), 0)) {
    return raw_with_fallback(path, services, cancel);
  }
  return rendered_file(path, services, cancel);
}

BuiltinLensCorrections read_builtin_lens_corrections(const std::filesystem::path& path,
                                                     const OpenedPhoto& photo) {
  lens::MakerLensCorrections found =
      lens::read_maker_lens_corrections(path, lens::lens_photo_of(photo.description));
  BuiltinLensCorrections out;
  out.correction = std::move(found.correction);
  out.profile = std::move(found.profile);
  // not_read stays empty when a reader was found and left no notes, even if it gave no correction;
  // an empty not_read therefore does not mean that a correction exists.
  if (!found.reader_found) {
    out.not_read = fmt::format(
        "No built-in lens data reader for {}",
        photo.description.make.empty() ? std::string("this camera") : photo.description.make);
  } else if (!found.notes.empty()) {
    out.not_read = fmt::format("{}", fmt::join(found.notes, "; "));
  }
  return out;
}

AttachedPhoto attach_lens_corrections(const std::filesystem::path& path, OpenedPhoto photo,
                                      const PhotoOpenServices& services) {
  AttachedPhoto out;
  BuiltinLensCorrections builtin = read_builtin_lens_corrections(path, photo);
  // Both fields are overwritten even with nothing, and before apply_file_optics runs, because a
  // correction in the file's own metadata has to win over the maker's.
  photo.description.builtin_lens_correction = std::move(builtin.correction);
  photo.description.builtin_lens_profile = std::move(builtin.profile);
  if (builtin.not_read) out.notes.push_back(std::move(*builtin.not_read));

  std::optional<FileOptics> optics;
  if (!services.optics_from_metadata) {
    out.notes.emplace_back("No reader of the file's optics");
  } else if (ReadFile file(path); file.is_open()) {
    optics = services.optics_from_metadata(file.fd());
  }
  apply_file_optics(photo.description, optics, services, &out.notes);
  out.photo = std::move(photo);
  return out;
}

void apply_file_optics(PhotoDescription& d, const std::optional<FileOptics>& optics,
                       const PhotoOpenServices& services, std::vector<std::string>* notes) {
  // Without optics none of the fields in this block change, but the lens-profile lookup and the
  // naming of the lens below still run.
  if (optics) {
    if (notes != nullptr) notes->insert(notes->end(), optics->notes.begin(), optics->notes.end());
    d.file_baseline_exposure = optics->has_baseline_exposure ? optics->baseline_exposure : 0.0f;
    d.file_lens = optics->lens;
    d.camera_calibration = optics->calibration;
    // embedded_profile_state ends as 0 for no profile, 1 for one declared without bytes or whose
    // bytes gave nothing usable, 2 for an identity read of kind 1, 3 for a complete profile of
    // another camera, and 4 for a complete profile that fits.
    if (!optics->embedded_profile) {
      d.embedded_profile_state = optics->profile_declared ? 1 : 0;
    } else {
      const std::vector<uint8_t>& bytes = *optics->embedded_profile;
      // Without the service the default reading is kUnreadable, which ends in state 1.
      const EmbeddedProfileReading reading = services.read_embedded_profile
                                                 ? services.read_embedded_profile(bytes, d)
                                                 : EmbeddedProfileReading{};
      if (!services.read_embedded_profile && notes != nullptr)
        notes->emplace_back("No reader of embedded camera profiles");
      using Kind = EmbeddedProfileReading::Kind;
      if (reading.kind == Kind::kComplete && reading.fits_camera) {
        // The bytes are copied because optics is const and belongs to the caller; they are kept
        // only for a profile that fits this camera.
        d.embedded_profile = std::make_shared<const std::vector<uint8_t>>(bytes);
        d.embedded_profile_state = 4;
      } else if (reading.kind == Kind::kComplete) {
        d.embedded_profile_state = 3;
      } else if (reading.kind == Kind::kIdentityOnly && reading.identity_kind == 1) {
        d.embedded_profile_name = optics->embedded_profile_name;
        if (d.embedded_profile_name && d.embedded_profile_name->empty())
          d.embedded_profile_name.reset();
        d.embedded_profile_state = 2;
        const auto all_zero = [](const Matrix3& m) {
          return std::all_of(m.begin(), m.end(), [](float v) { return v == 0.0f; });
        };
        // The profile's matrix fills a gap and never replaces a matrix already there: all zeros
        // stands for none on either side. The calibrations and the origin are set with it so that
        // the three describe the same matrix.
        if (all_zero(d.xyz_to_camera) && !all_zero(reading.first_matrix)) {
          d.xyz_to_camera = reading.first_matrix;
          d.calibrated_matrices = reading.calibrations;
          d.matrix_origin = 3;
        }
      } else {
        d.embedded_profile_state = 1;
      }
    }
    // The maker's profile is dropped along with its correction, so that data from two sources is
    // not mixed.
    if (optics->lens_correction) {
      d.builtin_lens_correction = optics->lens_correction;
      d.builtin_lens_profile.reset();
    }
    if (const auto& c = optics->crop) {
      // A crop that leaves the image is ignored and the earlier default_crop stays. On an image
      // 6000 wide, left 100 with width 5900 reaches 6000 and is accepted, while width 5901 is not.
      // Widening to 64 bits keeps the sum from wrapping into range.
      if (uint64_t{c->left} + c->width <= d.image_size.width &&
          uint64_t{c->top} + c->height <= d.image_size.height) {
        d.default_crop = {c->width, c->height, c->left, c->top};
      }
    }
    if (const auto& u = optics->user_crop) {
      // The unit rectangle is the full frame, so it clears an earlier crop instead of storing one
      // that cuts nothing. A file without a user crop leaves aspect_crop alone.
      if (*u == std::array<float, 4>{0.0f, 0.0f, 1.0f, 1.0f}) {
        d.aspect_crop.reset();
      } else {
        d.aspect_crop = *u;
      }
    }
  }

  std::optional<std::string> lensfun_name;
  if (services.lens_profiles) {
    // The lookup comes after the optics because it is given the description, which by now holds
    // the file's lens record.
    LensProfileLookup lookup = services.lens_profiles(d);
    d.lens_profile_matches = std::move(lookup.matches);
    lensfun_name = std::move(lookup.lens_name);
  } else if (notes != nullptr) {
    notes->emplace_back("No lens-profile store");
  }
  // The store's name comes first, then the name already in the description, then one built from
  // the focal and aperture range. An empty name from the store also replaces the earlier one, so
  // that case goes on to the range.
  if (lensfun_name) {
    d.lens_name = *lensfun_name;
    if (!d.lens_name.empty()) return;
  }
  if (!d.lens_name.empty()) return;
  if (d.lens_specification) d.lens_name = format_lens_range(*d.lens_specification);
}

DecodeResult<OpenedPhoto> open_raw_photo_with_lens(const std::filesystem::path& path,
                                                   const PhotoOpenServices& services) {
  TREVANOKE_ASSIGN_OR_RETURN(OpenedPhoto photo, open_raw_photo(path));
  // The notes are dropped here; callers that want them use attach_lens_corrections itself.
  return std::move(attach_lens_corrections(path, std::move(photo), services).photo);
}

namespace {

// read_partial_dng over an open file, keeping the partial buffer in `kept` for the tiles.
std::optional<PartialDngRead> read_partial_dng_file(const ReadFile& file, uint32_t long_edge,
                                                    std::optional<PartialRawFile>& kept) {
  // The length sizes the buffer. A zero length and a failed seek (-1) both end as nothing.
  const off_t length = ::lseek(file.fd(), 0, SEEK_END);
  if (length <= 0) return std::nullopt;
  auto partial = PartialRawFile::create(file.fd(), static_cast<uint64_t>(length));
  if (!partial) return std::nullopt;
  // The head is loaded first, then the ranges the metadata needs; the directories can be walked in
  // the buffer only once both are in.
  if (!partial->read_missing_ranges(0, kPartialHead) || !partial->load_metadata_ranges()) {
    return std::nullopt;
  }
  {
    auto reader = tiff::open_tiff_block(partial->bytes(), 0);
    // A TIFF that is not a DNG stops here, before its data ranges are read.
    if (!reader || !tiff::tiff_has_tag(*reader, tiff::kTagDngVersion)) return std::nullopt;
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    for (const tiff::ByteRange& r : raw::dng_data_ranges(*reader)) {
      ranges.emplace_back(r.offset, r.length);
    }
    if (!partial->read_ranges(std::move(ranges))) return std::nullopt;
  }
  auto info = parse_raw_info(partial->bytes());
  if (!info) return std::nullopt;
  // The first reader ended with its scope. This one is opened after the data ranges were loaded,
  // so it works on the filled buffer.
  auto reader = tiff::open_tiff_block(partial->bytes(), 0);
  if (!reader) return std::nullopt;
  PartialDngRead out;
  // The preview layout is worked out from *info, so it has to come before info is moved out on the
  // next line.
  out.preview = raw::dng_metadata(*reader, *info, long_edge);
  out.info = std::move(*info);
  out.file_size = static_cast<uint64_t>(length);
  out.bytes_read = partial->bytes_read();
  // The buffer is handed over as the last step, after bytes_read was taken from it; on each
  // failure above, kept is left as the caller passed it.
  kept = std::move(partial);
  return out;
}

}  // namespace

DecodeResult<std::optional<PartialDngRead>> read_partial_dng(const std::filesystem::path& path,
                                                             uint32_t long_edge) {
  ReadFile file(path);
  if (!file.is_open()) return std::unexpected(file.open_error());
  // Declared after file, so the buffer is destroyed before the descriptor it borrows is closed.
  // The same order holds in read_partial_dng_image.
  std::optional<PartialRawFile> partial;
  return read_partial_dng_file(file, long_edge, partial);
}

DecodeResult<std::optional<PartialDngImage>> read_partial_dng_image(
    const std::filesystem::path& path, uint32_t long_edge, const base::CancelFlag* cancel) {
  ReadFile file(path);
  if (!file.is_open()) return std::unexpected(file.open_error());
  std::optional<PartialRawFile> partial;
  std::optional<PartialDngRead> read = read_partial_dng_file(file, long_edge, partial);
  if (!read || !partial) return std::nullopt;
  // The tiles' bytes are read into the partial buffer as the decoder asks for them.
  const raw::DngRangeReader tiles = [&](uint64_t offset,
                                        uint32_t length) -> std::optional<base::ByteView> {
    // Only the parts of the range not yet in the buffer are read, so a tile that overlaps bytes
    // already loaded costs no second read of them.
    if (!partial->read_missing_ranges(offset, length)) return std::nullopt;
    // The view points into partial, which outlives the decoding call below. A range outside the
    // buffer gives nothing.
    auto bytes = partial->bytes().sub(offset, length);
    if (!bytes) return std::nullopt;
    return *bytes;
  };
  auto reduced =
      raw::decode_dng_tiles(read->info, read->preview, tiles, read->file_size, long_edge, cancel);
  // Two outcomes are kept apart: a decoder failure or cancellation is an error, while an empty
  // optional means this path does not apply and the caller may open the file in full.
  if (!reduced) return std::unexpected(map_raw_error(reduced.error()));
  if (!*reduced) return std::nullopt;
  // The earlier count was taken before any tile was asked for, so it is refreshed to include the
  // tile bytes.
  read->bytes_read = partial->bytes_read();
  return PartialDngImage{std::move(*read), std::move(**reduced)};
}

PartialRaw::~PartialRaw() {
  // The buffer goes first because it borrows the descriptor closed next; fd is still -1 when the
  // open failed.
  file.reset();
  if (fd >= 0) ::close(fd);
}

std::unique_ptr<PartialRaw> open_partial_raw(const std::filesystem::path& path) {
  auto raw = std::make_unique<PartialRaw>();
  auto opened = base::open_regular_file(path, base::kAnyFileSize);
  if (!opened) return nullptr;
  const uint64_t length = opened->size();
  // Once raw owns the descriptor, each early return below closes it through the destructor. The
  // length is read before the release, while opened still holds the file.
  raw->fd = opened->release();
  if (length == 0) return nullptr;
  raw->file = PartialRawFile::create(raw->fd, length);
  if (!raw->file) return nullptr;
  auto info = partial_raw_metadata(*raw->file);
  if (!info) return nullptr;
  raw->info = std::move(*info);
  return raw;
}

std::optional<OpenedPhoto> open_raw_photo_metadata(const std::filesystem::path& path,
                                                   const PhotoOpenServices& services) {
  std::unique_ptr<PartialRaw> partial = open_partial_raw(path);
  if (!partial) return std::nullopt;
  OpenedPhoto photo = new_raw_photo(RawFile{std::move(partial->info), empty_raw_bytes()});
  // The partial buffer supplied the description only; the lens readers open the file again by
  // path.
  return std::move(attach_lens_corrections(path, std::move(photo), services).photo);
}

DecodeResult<OpenedPhoto> open_raw_photo_for_listing(const std::filesystem::path& path,
                                                     const PhotoOpenServices& services) {
  // Why the metadata attempt gave nothing is not known here, so a file that cannot be opened
  // reports its error through the head read below.
  if (auto described = open_raw_photo_metadata(path, services)) return std::move(*described);
  TREVANOKE_ASSIGN_OR_RETURN(OpenedPhoto photo, open_raw_photo_head(path));
  return std::move(attach_lens_corrections(path, std::move(photo), services).photo);
}

DecodeResult<std::optional<DevelopedPhoto>> open_raw_photo_partial(
    const std::filesystem::path& path, uint32_t long_edge, const base::CancelFlag* cancel,
    const PhotoOpenServices& services) {
  TREVANOKE_ASSIGN_OR_RETURN(std::optional<PartialDngImage> image,
                             read_partial_dng_image(path, long_edge, cancel));
  // Nothing here tells the caller to take the full open, in contrast to an error, which ends the
  // attempt.
  if (!image) return std::nullopt;
  raw::DngReducedImage& reduced = image->reduced;
  // The info is copied, not moved, since reduced is still needed for its size and pixels.
  OpenedPhoto photo = new_raw_photo(RawFile{reduced.info, empty_raw_bytes()});
  if (raw::is_cancelled(cancel)) return std::unexpected(development_cancelled());

  // The file's optics, with a new, empty lens-profile store: no imported profile is consulted.
  std::optional<FileOptics> optics;
  if (services.optics_from_metadata) {
    if (ReadFile file(path); file.is_open()) optics = services.optics_from_metadata(file.fd());
  }
  // The caller's services are const, so a copy loses its store. With no store and no notes list,
  // apply_file_optics skips the lookup silently and still names the lens from the description.
  PhotoOpenServices no_profiles = services;
  no_profiles.lens_profiles = nullptr;
  apply_file_optics(photo.description, optics, no_profiles);

  auto pixels = base::Image3F::create(reduced.width, reduced.height);
  if (!pixels) return std::nullopt;
  const raw::RawInfo& info = photo.sensor.file.info;
  // Monochrome images and those flagged small_raw_neutral_wb keep their values as decoded, without
  // gains.
  const bool balance = !info.small_raw_neutral_wb && !info.monochrome;
  const Rgb gains = photo.description.gains;
  for (uint32_t y = 0; y < reduced.height; ++y) {
    for (uint32_t c = 0; c < 3; ++c) {
      float* row = pixels->row(c, y);
      // The source interleaves its three channels and the destination keeps one plane per channel.
      // For width 100, row 2 and channel 1, from starts at 3 * 200 + 1 = 601, and x = 5 reads
      // element 616. The 64-bit product keeps large images from wrapping the index.
      const float* from = reduced.pixels.data() + 3 * (uint64_t{y} * reduced.width) + c;
      for (uint32_t x = 0; x < reduced.width; ++x) {
        const float v = from[3 * uint64_t{x}];
        // Balanced values are cut at 0 but not at 1: 0.8 with a gain of 2 stays 1.6, which keeps
        // highlights above white for later steps.
        row[x] = balance ? std::max(v * gains[c], 0.0f) : v;
      }
    }
  }
  DevelopedPhoto out;
  out.description = std::move(photo.description);
  out.image.width = reduced.width;
  out.image.height = reduced.height;
  out.image.pixels = PixelStore(std::move(*pixels));
  out.image.fast = true;
  return out;
}

// Equal ends collapse to one number: {70, 200, 2.8, 2.8} gives "70.0-200.0 mm f/2.8". The ends are
// compared before rounding, so 24 and 24.04 still print as "24.0-24.0 mm".
std::string format_lens_range(const std::array<float, 4>& s) {
  std::string text =
      s[0] != s[1] ? fmt::format("{:.1f}-{:.1f} mm", s[0], s[1]) : fmt::format("{:.1f} mm", s[0]);
  return s[2] != s[3] ? fmt::format("{} f/{:.1f}-{:.1f}", text, s[2], s[3])
                      : fmt::format("{} f/{:.1f}", text, s[2]);
}

}  // namespace trevanoke::decode
