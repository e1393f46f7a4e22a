// A photo's EXIF facts without developing it: the EXIF record (IFD0, Exif IFD and GPS IFD
// entries), the capture dates, the date entries the export writer carries over, and the text of
// one TIFF directory entry.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "trevanoke/interop/exif_container.h"
#include "trevanoke/tiff/ifd_reader.h"

namespace trevanoke::decode {

enum class ExifIfdKind : uint8_t { kIfd0, kExif, kGps };

// One entry of the EXIF record with its value bytes (in the file's byte order).
struct ExifEntry {
  ExifIfdKind ifd = ExifIfdKind::kIfd0;
  uint16_t tag = 0;
  uint16_t field_type = 0;
  uint32_t count = 0;
  std::vector<uint8_t> value;
};

struct ExifRecord {
  bool little_endian = true;
  std::vector<ExifEntry> entries;
  const ExifEntry* find(ExifIfdKind ifd, uint16_t tag) const;
  // An ASCII entry's text up to its first NUL.
  std::optional<std::string> text(ExifIfdKind ifd, uint16_t tag) const;
};

// A date text and its sub-second text, each optional.
struct DatePair {
  std::optional<std::string> date;
  std::optional<std::string> subsec;
};
// DateTimeOriginal, DateTimeDigitized and DateTime with their sub-seconds.
struct ExifDates {
  DatePair original, digitized, modified;
};

struct CaptureTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  uint32_t nanosecond = 0;
  friend bool operator==(const CaptureTime&, const CaptureTime&) = default;
};

// The photo's EXIF lists: trevanoke/interop's reader for every container it knows (TIFF-based
// raws, JPEG, RAF, PNG, WebP, HEIF, JPEG XL), else the TIFF blocks a CR3 keeps in its metadata
// boxes (CMT1 IFD0, CMT2 Exif IFD, CMT4 GPS IFD), else an MRW's TTW block. Values are
// little-endian.
std::optional<interop::ExifEntries> read_photo_exif_lists(const std::filesystem::path& path);
// The same lists as a record (little-endian); nothing when no EXIF is read.
std::optional<ExifRecord> read_photo_metadata(const std::filesystem::path& path);
// The three date pairs, or nothing when the file's EXIF cannot be read: a TIFF-structured file's
// own directories first, else the EXIF lists of read_photo_exif_lists.
std::optional<ExifDates> read_exif_dates(const std::filesystem::path& path);
// The capture time from the first pair, in the order original, digitized, modified, whose date
// parses ("YYYY:MM:DD HH:MM:SS", with its sub-second digits).
std::optional<CaptureTime> exif_capture_time(const ExifDates& dates);
std::optional<CaptureTime> read_capture_dates(const std::filesystem::path& path);
// DateTimeOriginal and DateTimeDigitized with their sub-seconds as ASCII entries (0 to 4).
std::vector<tiff::TiffField> read_exif_date_list(const std::filesystem::path& path);

// The text of a BYTE, ASCII or UNDEFINED entry, at most limit bytes, cut at the first NUL and
// decoded as UTF-8 with invalid sequences replaced.
std::optional<std::string> ifd_entry_text(tiff::IfdReader& reader, const tiff::IfdEntry& entry,
                                          uint64_t limit);

}  // namespace trevanoke::decode
