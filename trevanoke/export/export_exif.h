// The EXIF of an exported file: the metadata selection an export's settings make, the camera
// entries and substitute EXIF of a photo without its own, the lists built from the photo's own
// EXIF and descriptive metadata before the render, their completion for the exported image, and
// the descriptive data the exported XMP is made from.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "trevanoke/base/product.h"
#include "trevanoke/export/export_settings.h"
#include "trevanoke/interop/exif_container.h"
#include "trevanoke/interop/xmp_descriptive.h"
#include "trevanoke/tiff/ifd_reader.h"

namespace trevanoke::decode {
struct PhotoDescription;
}  // namespace trevanoke::decode

namespace trevanoke::exports {

using tiff::TiffField;

// The name of the writing software in EXIF Software and XMP CreatorTool.
inline constexpr std::string_view kExportSoftware = base::kProductShortNameAndVersion;

namespace exif_tags {
inline constexpr uint16_t kImageDescription = 0x010E;
inline constexpr uint16_t kMake = 0x010F;
inline constexpr uint16_t kModel = 0x0110;
inline constexpr uint16_t kOrientation = 0x0112;
inline constexpr uint16_t kXResolution = 0x011A;
inline constexpr uint16_t kYResolution = 0x011B;
inline constexpr uint16_t kResolutionUnit = 0x0128;
inline constexpr uint16_t kSoftware = 0x0131;
inline constexpr uint16_t kArtist = 0x013B;
inline constexpr uint16_t kYCbCrPositioning = 0x0213;
inline constexpr uint16_t kCopyright = 0x8298;
inline constexpr uint16_t kExposureTime = 0x829A;
inline constexpr uint16_t kFNumber = 0x829D;
inline constexpr uint16_t kExifPointer = 0x8769;
inline constexpr uint16_t kIsoSpeed = 0x8827;
inline constexpr uint16_t kExifVersion = 0x9000;
inline constexpr uint16_t kComponentsConfiguration = 0x9101;
inline constexpr uint16_t kFlashpixVersion = 0xA000;
inline constexpr uint16_t kGpsPointer = 0x8825;
inline constexpr uint16_t kDateTimeOriginal = 0x9003;
inline constexpr uint16_t kDateTimeDigitized = 0x9004;
inline constexpr uint16_t kOffsetTime = 0x9010;
inline constexpr uint16_t kOffsetTimeOriginal = 0x9011;
inline constexpr uint16_t kOffsetTimeDigitized = 0x9012;
inline constexpr uint16_t kFocalLength = 0x920A;
inline constexpr uint16_t kSubSecTime = 0x9290;
inline constexpr uint16_t kSubSecTimeOriginal = 0x9291;
inline constexpr uint16_t kSubSecTimeDigitized = 0x9292;
inline constexpr uint16_t kColorSpace = 0xA001;
inline constexpr uint16_t kPixelXDimension = 0xA002;
inline constexpr uint16_t kPixelYDimension = 0xA003;
inline constexpr uint16_t kInteropPointer = 0xA005;
inline constexpr uint16_t kLensModel = 0xA434;
}  // namespace exif_tags

// The four entry lists of an exported file's EXIF, values little-endian.
struct ExportExif {
  std::vector<TiffField> ifd0;
  std::vector<TiffField> exif;
  std::vector<TiffField> gps;
  std::vector<TiffField> interop;
  friend bool operator==(const ExportExif&, const ExportExif&) = default;
};

// What an export lets through of the photo's metadata.
struct MetadataSelection {
  bool custom = false;
  bool copyright = false;
  bool creator = false;
  bool description = false;
  bool dates = false;
  bool camera = false;
  bool location = false;
  bool develop = false;
  friend bool operator==(const MetadataSelection&, const MetadataSelection&) = default;
};

// The settings' preset (0 to 5; another value counts as 5) and custom switches.
MetadataSelection metadata_selection_from_settings(const ExportSettings& settings);

// The camera facts of a photo that the EXIF of an export reads; 0 (or none) for a fact the
// photo does not hold.
struct CameraFacts {
  std::string make;
  std::string model;
  std::string lens;
  float iso = 0;
  float exposure_time = 0;  // seconds
  float f_number = 0;
  float focal_length = 0;                   // millimetres
  std::optional<std::string> capture_date;  // EXIF form, from a raw container without EXIF
};
CameraFacts camera_facts_of(const decode::PhotoDescription& description);

// IFD0 Make and Model (present even when empty); Exif ExposureTime, FNumber, ISOSpeedRatings,
// FocalLength and LensModel only when known (a fact of 0 is one the photo does not hold); no
// GPS.
ExportExif camera_exif_entries(const CameraFacts& camera);
// The camera entries with the capture dates of the source file (DateTimeOriginal and
// DateTimeDigitized with their sub-seconds) appended to the Exif list; without them, the
// camera's capture date as DateTimeOriginal.
ExportExif substitute_export_exif(const std::filesystem::path& source, const CameraFacts& camera);

// The photo's own EXIF as the reader gives it.
ExportExif export_exif_of(const interop::ExifEntries& entries);

// A face region as recorded on the photo: the corner and size as fractions of the image it was
// found on, and that image's size when known.
struct ExportRegion {
  std::string name;
  float x = 0, y = 0, w = 0, h = 0;
  std::optional<uint32_t> image_width;
  std::optional<uint32_t> image_height;
};

// The descriptive data of the exported XMP.
struct ExportXmpMetadata {
  std::string label;
  std::optional<std::vector<std::vector<std::string>>> keywords;
  std::optional<std::vector<ExportRegion>> regions;
  std::vector<interop::LangAltItem> title;
  std::vector<interop::LangAltItem> description;
  std::vector<interop::LangAltItem> rights;
  std::vector<std::string> creators;
  std::optional<std::string> file_capture_date;  // EXIF form
  std::optional<std::string> capture_date;       // XMP form
  int32_t rating = 0;
  bool camera = false;
  bool develop = false;
};

// The metadata handed to the writers with the rendered image.
struct ExportMetadata {
  std::optional<ExportExif> exif;
  std::optional<std::string> xmp;
  uint32_t resolution = 240;
  bool camera = false;
  bool location = false;
  bool develop = false;
};

// The descriptive metadata given for an export; the face regions in the form they were found.
struct ExportDescriptive {
  interop::DescriptiveMetadata fields;
  std::vector<ExportRegion> regions;
};

struct BuiltExportExif {
  ExportExif exif;  // ifd0, exif and gps
  std::optional<ExportXmpMetadata> xmp;
};

BuiltExportExif build_export_exif(const MetadataSelection& selection,
                                  const std::optional<ExportExif>& own,
                                  const std::optional<ExportExif>& substitute,
                                  const ExportDescriptive& metadata);

std::optional<TiffField> exif_text_entry(const MetadataSelection& selection, uint16_t tag,
                                         bool include, bool cleared,
                                         std::optional<std::string_view> text,
                                         const TiffField* existing);

std::vector<interop::LangAltItem> export_lang_alt(
    const interop::PropertyState<std::vector<interop::LangAltItem>>& field,
    const std::optional<std::string>& fallback);

struct ExifDateTrio {
  std::optional<std::string> date, subsec, offset;
  friend bool operator==(const ExifDateTrio&, const ExifDateTrio&) = default;
};
ExifDateTrio read_exif_date_trio(const std::vector<TiffField>& entries, uint16_t date_tag,
                                 uint16_t subsec_tag, uint16_t offset_tag);

TiffField gps_coordinate_entry(uint16_t tag, double degrees);

// The copyright notice of the built-in copyright watermark.
std::optional<std::string> lang_alt_default_text(
    const interop::PropertyState<std::vector<interop::LangAltItem>>& rights,
    const std::optional<ExportExif>& own);

// Completes the EXIF for the exported image: camera make, model and lens (with `camera`),
// Orientation 1, the resolution, Software, ColorSpace, the pixel dimensions and the versions
// (`complete_exif_versions`).
ExportExif finish_export_exif(const std::optional<ExportExif>& exif, const CameraFacts& camera,
                              uint32_t width, uint32_t height, uint16_t color_space,
                              std::vector<TiffField> interop, uint32_t resolution,
                              bool camera_flag);

// The entries the EXIF standard requires beside those written: FlashpixVersion "0100" when
// missing, and ExifVersion "0232" when missing, or raised to the version that introduced the
// newest tag of the Exif list (LensModel needs "0230", OffsetTime "0231").
void complete_exif_versions(ExportExif& exif);

// The EXIF of a TIFF export: a TIFF states its size and samples' layout in IFD0 and its colour
// space in its ICC profile, so the entries that stand for them in compressed files (the pixel
// dimensions, ComponentsConfiguration, the Interoperability index) are left out.
ExportExif tiff_export_exif(ExportExif exif);

// The resolution rule of every writer: 0 is 1, above 10000 is 10000.
uint32_t clamp_resolution(uint32_t ppi);

TiffField tiff_short_entry(uint16_t tag, std::initializer_list<uint16_t> values);
TiffField tiff_long_entry(uint16_t tag, std::initializer_list<uint32_t> values);

}  // namespace trevanoke::exports
