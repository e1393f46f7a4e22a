// Opening any photo file: whether it opens as raw or as a rendered photo, the raw attempt with
// its fallback to the rendered decoder, the lens data and optics that complete an opened raw
// photo, and the partial open that develops a DNG of lossy tiles from a few byte ranges. The
// services of other components that these steps call come in one record set up at start-up.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "trevanoke/base/cancel.h"
#include "trevanoke/decode/decode_error.h"
#include "trevanoke/decode/partial_file.h"
#include "trevanoke/decode/photo.h"
#include "trevanoke/decode/rendered_open.h"
#include "trevanoke/model/lens_correction.h"
#include "trevanoke/raw/containers/dng.h"
#include "trevanoke/raw/containers/dng_reduced.h"

namespace trevanoke::decode {

// What the lens-data code reads from a file's own metadata (DNG tags and opcode lists, an
// embedded camera profile, crops, baseline exposure).
struct FileOptics {
  FileLens lens;
  std::optional<std::string> embedded_profile_name;
  std::optional<std::vector<uint8_t>> embedded_profile;
  std::optional<model::LensCorrection> lens_correction;
  bool has_baseline_exposure = false;
  float baseline_exposure = 0.0f;
  std::optional<raw::Rect> crop;  // a default crop in image coordinates
  std::optional<std::array<float, 4>> user_crop;
  bool profile_declared = false;
  // The camera calibration the file records.
  std::optional<model::CameraCalibration> calibration;
  // What the metadata reader dropped or could not use (a lens table out of range), for the
  // opener's notes.
  std::vector<std::string> notes;
};

// What the camera-profile code makes of profile bytes embedded in a file.
struct EmbeddedProfileReading {
  enum class Kind : uint8_t {
    kComplete,      // the whole profile was read
    kIdentityOnly,  // only its camera name and first colour matrix
    kUnreadable,
  };
  Kind kind = Kind::kUnreadable;
  // kComplete: the profile's camera is the photo's.
  bool fits_camera = false;
  // kIdentityOnly: the identity read's result kind (0 or 1) and the first colour matrix.
  uint8_t identity_kind = 0;
  Matrix3 first_matrix{};
  // kIdentityOnly: the two calibrations first_matrix was mixed from, when they differ.
  std::optional<model::CalibratedMatrices> calibrations;
};

// The imported lens profiles that match a photo, and the best match's lens name.
struct LensProfileLookup {
  LensProfileMatches matches;
  std::optional<std::string> lens_name;
};

// The two lens corrections a camera's maker data gives.
struct BuiltinLensCorrections {
  std::optional<model::LensCorrection> correction;
  std::optional<model::LensCorrection> profile;
  // Why corrections are absent: no maker reader looked at the file, or the maker's data was
  // there and could not be made into a correction (or lost a part), each reason joined by "; ".
  std::optional<std::string> not_read;
};

// The services of other components that opening a photo calls, set up once at start-up and
// passed down. A service left empty is absent: its step is skipped as though it had found
// nothing, and the result's notes say so (a rendered photo cannot be opened without its decoder).
struct PhotoOpenServices {
  // The rendered-photo decoder (JPEG, TIFF, PNG, WebP, AVIF, HEIF, JPEG XL) of the raster code;
  // set by default.
  std::function<DecodeResult<DevelopedPhoto>(const std::filesystem::path&, const base::CancelFlag*)>
      decode_rendered_photo = open_rendered_photo;
  // The optics in the metadata of the open file; nothing when they cannot be read.
  std::function<std::optional<FileOptics>(int fd)> optics_from_metadata;
  // The reading of an embedded camera profile (a DCP) for the photo.
  std::function<EmbeddedProfileReading(const std::vector<uint8_t>& dcp,
                                       const PhotoDescription& photo)>
      read_embedded_profile;
  // The lens-profile store, refreshed, looked up for the photo. The partial open passes a new,
  // empty store: it is not consulted there.
  std::function<LensProfileLookup(const PhotoDescription& photo)> lens_profiles;
};

// "No decoder of rendered photos is set up": the answer when the rendered decoder has been taken
// out of the services (this version reads rendered photos: only these services lack the decoder).
inline constexpr std::string_view kNoRenderedDecoder = "No decoder of rendered photos is set up";

// A raw photo with its lens data attached, or the developed photo of the rendered decoder.
struct OpenedPhotoFile {
  std::variant<OpenedPhoto, DevelopedPhoto> photo;
  // The steps that had no data source in this version (a maker without a lens-data reader, an
  // absent service), for logs; they never fail the open.
  std::vector<std::string> notes;

  bool is_raw() const { return photo.index() == 0; }
};

// True when the path's extension is not a raw extension, or when a file with a raw extension
// holds a JPEG or PNG without Raspberry Pi raw data behind it.
bool opens_as_rendered(const std::filesystem::path& path);

// Whether a TIFF file holds raw data, read from its header, IFD0 and at most two more IFDs: a
// Phase One block, DNGVersion, tags 33424 or 34310, a Kodak Make with tag 291, or a Canon maker
// note holding tag 129. Any read failure is the rendered verdict (false).
bool tiff_holds_raw(const std::filesystem::path& path);

// Opens any photo: as raw, with its lens data attached, or as rendered. Files that look raw only
// by their content and cannot be opened as raw fall back to the rendered decoder; when both
// fail, the raw error is returned unless the cancel flag is set.
DecodeResult<OpenedPhotoFile> open_photo_file(const std::filesystem::path& path,
                                              const PhotoOpenServices& services,
                                              const base::CancelFlag* cancel);

// The camera's built-in lens corrections from its maker data, read by the maker's reader chosen
// by the file's header and Make; without a reader for the file, both are absent and `not_read`
// says why.
BuiltinLensCorrections read_builtin_lens_corrections(const std::filesystem::path& path,
                                                     const OpenedPhoto& photo);

// An opened raw photo with its lens data, and the steps that had no data source for it.
struct AttachedPhoto {
  OpenedPhoto photo;
  std::vector<std::string> notes;
};

// The photo with its maker lens corrections, the file's optics and the lens-profile matches;
// never fails: a missing maker reader or service, an unreadable file or unreadable optics leave
// the fields as they were (the two built-in corrections always take what the maker reader found)
// and add a note.
AttachedPhoto attach_lens_corrections(const std::filesystem::path& path, OpenedPhoto photo,
                                      const PhotoOpenServices& services);

// The second half of attach_lens_corrections: the optics (when read) and the lens-profile
// lookup applied to the description.
void apply_file_optics(PhotoDescription& photo, const std::optional<FileOptics>& optics,
                       const PhotoOpenServices& services,
                       std::vector<std::string>* notes = nullptr);

// open_raw_photo followed by attach_lens_corrections.
DecodeResult<OpenedPhoto> open_raw_photo_with_lens(const std::filesystem::path& path,
                                                   const PhotoOpenServices& services);

// A raw file opened for ranged reads, owning its descriptor: the buffer as long as the file,
// filled where the metadata parsers asked, and the RawInfo they found (previews located). The
// buffer borrows the descriptor, so the two go together.
struct PartialRaw {
  int fd = -1;
  std::optional<PartialRawFile> file;
  raw::RawInfo info;
  PartialRaw() = default;
  PartialRaw(const PartialRaw&) = delete;
  PartialRaw& operator=(const PartialRaw&) = delete;
  ~PartialRaw();
};
// Nothing when the file cannot be opened, is empty, or the partial reads find no metadata of a
// format they read (partial_raw_metadata); the file's length does not matter.
std::unique_ptr<PartialRaw> open_partial_raw(const std::filesystem::path& path);

// A raw photo opened from its metadata alone: the partial-read planner loads what the raw
// parsers read of the file (its directories, maker data and the heads of its previews), and the
// photo is described from those bytes with its lens data attached, as open_raw_photo_with_lens
// describes it from the whole file. The photo has no sensor bytes and no fingerprint. Nothing
// when the file cannot be opened, is empty, or its format is not one the planner reads partially.
std::optional<OpenedPhoto> open_raw_photo_metadata(const std::filesystem::path& path,
                                                   const PhotoOpenServices& services);
// A raw photo described for listing, never read beyond its head: as open_raw_photo_metadata
// describes it, else (a format the planner does not read partially) from its head as
// open_raw_photo_head parses it, with its lens data attached. The photo has no sensor bytes and
// no fingerprint; open_raw_photo_head's error when neither describes it.
DecodeResult<OpenedPhoto> open_raw_photo_for_listing(const std::filesystem::path& path,
                                                     const PhotoOpenServices& services);

// What the partial open reads of a DNG: its RawInfo parsed from the first 128 KiB, the metadata
// planner's ranges and the DNG's data ranges, the reduced linear-raw image that suits the long
// edge, and how much of the file was read.
struct PartialDngRead {
  raw::RawInfo info;
  std::optional<raw::DngPreviewLayout> preview;
  uint64_t file_size = 0;
  uint64_t bytes_read = 0;
};
// Nothing when the file is empty, not a DNG, or its ranges cannot be read or parsed;
// the file's open error when it cannot be opened.
DecodeResult<std::optional<PartialDngRead>> read_partial_dng(const std::filesystem::path& path,
                                                             uint32_t long_edge);

// The partial read of a DNG with its lossy tiles averaged down to the long edge (the tiles'
// bytes read as well): the raw layer's reduced image, RGB from 0 (black) to 1 (white) before
// white balance. Nothing when read_partial_dng gives nothing or the image is not of lossy tiles;
// errors: the file's open error and the tile decoder's.
struct PartialDngImage {
  PartialDngRead read;
  raw::DngReducedImage reduced;
};
DecodeResult<std::optional<PartialDngImage>> read_partial_dng_image(
    const std::filesystem::path& path, uint32_t long_edge, const base::CancelFlag* cancel);

// The quick path for DNG files of lossy tiles: a developed photo at the long edge from the byte
// ranges it needs, white-balanced by the photo's gains, with the file's optics (the services'
// reader; no imported lens profile is consulted), or nothing when the path does not apply (the
// caller then opens and develops the whole file). Errors: the file's open error, the tile
// decoder's, "Development cancelled".
DecodeResult<std::optional<DevelopedPhoto>> open_raw_photo_partial(
    const std::filesystem::path& path, uint32_t long_edge, const base::CancelFlag* cancel,
    const PhotoOpenServices& services = {});

// The lens name made from the four numbers a file records for its lens (shortest and longest
// focal length, then the smallest f-number at each): "24.0-70.0 mm f/2.8-4.0", "50.0 mm f/1.8".
std::string format_lens_range(const std::array<float, 4>& focal_and_aperture);

}  // namespace trevanoke::decode
