/*
 * Turns EXIF entries into facts a photo view can use: exposure settings, capture time, GPS
 * position, orientation and preview colour hints. The path-based exposure, make, capture and
 * orientation reads run read_exif_walk with the filter that keeps the IFD0 tags they need, then
 * pass the lists to a function that works on ExifEntries alone. Those lists hold little-endian
 * values. The preview colour reads place a reader on the TIFF structure and follow the IFD
 * pointers themselves, so their values are still in the file's byte order. No state is kept
 * between calls, and a fact that cannot be read comes back as nullopt.
 */
#include "trevanoke/interop/exif_facts.h"

#include <cmath>
#include <cstring>

#include "trevanoke/base/text.h"

namespace trevanoke::interop {

namespace {

using base::ByteOrder;

// GPS and interoperability tags are given as plain numbers where they are read: they are small and
// have meaning only inside their own IFD, so tag 1 is the latitude reference in one and the
// interoperability index in the other.
enum : uint16_t {
  kTagMake = 271,
  kTagModel = 272,
  kTagOrientation = 274,
  kTagSoftware = 305,
  kTagDateTime = 306,
  kTagExposureTime = 33434,
  kTagFNumber = 33437,
  kTagExifIfd = 34665,
  kTagPhotographicSensitivity = 34855,
  kTagSensitivityType = 34864,
  kTagStandardOutputSensitivity = 34865,
  kTagRecommendedExposureIndex = 34866,
  kTagIsoSpeed = 34867,
  kTagDateTimeOriginal = 36867,
  kTagDateTimeDigitized = 36868,
  kTagShutterSpeedValue = 37377,
  kTagApertureValue = 37378,
  kTagFocalLength = 37386,
  kTagSubSecTime = 37520,
  kTagSubSecTimeOriginal = 37521,
  kTagSubSecTimeDigitized = 37522,
  kTagColorSpace = 40961,
  kTagInteropIfd = 40965,
  kTagLensModel = 42036,
};

// A missing entry, a value that is not ASCII and an empty text all give none, so callers need a
// single test.
std::optional<std::string> nonempty_text(const ExifEntry* entry) {
  if (entry == nullptr) return std::nullopt;
  auto text = tiff::read_tiff_ascii_entry(*entry);
  if (!text || text->empty()) return std::nullopt;
  return text;
}

std::optional<double> positive_number(const ExifEntries& entries, uint16_t tag) {
  const ExifEntry* e = find_exif_entry(entries, tag);
  if (e == nullptr) return std::nullopt;
  auto v = exif_entry_number(*e);
  if (!v || !(*v > 0)) return std::nullopt;
  return v;
}

// Zero and negative values pass, unlike in positive_number: aperture and shutter speed values are
// logarithms, where 0 stands for F1 or one second.
std::optional<double> number_of(const ExifEntries& entries, uint16_t tag) {
  const ExifEntry* e = find_exif_entry(entries, tag);
  return e == nullptr ? std::nullopt : exif_entry_number(*e);
}

// The plain sensitivity tag wins while it is between 1 and 65534. As a SHORT it cannot go above
// 65535, so that value may mean "this or more": it is kept as provisional and returned only when
// no more exact tag is found. Example: sensitivity 65535, type 2 and a recommended index of 102400
// give 102400.
std::optional<double> raster_iso(const ExifEntries& entries) {
  std::optional<double> provisional;
  if (auto p = number_of(entries, kTagPhotographicSensitivity)) {
    if (*p > 0 && *p < 65535) return p;
    if (*p >= 65535) provisional = p;
  }
  if (auto type = number_of(entries, kTagSensitivityType); type && *type > 0) {
    const double s = std::trunc(std::min(*type, 4294967295.0));
    // Indexed by sensitivity type 1 to 7; slot 0 is a filler the range check below never reaches.
    // Types 4 to 7 name several measures, and one of them is picked here.
    static constexpr uint16_t kByType[8] = {0,
                                            kTagStandardOutputSensitivity,
                                            kTagRecommendedExposureIndex,
                                            kTagIsoSpeed,
                                            kTagStandardOutputSensitivity,
                                            kTagStandardOutputSensitivity,
                                            kTagRecommendedExposureIndex,
                                            kTagStandardOutputSensitivity};
    if (s >= 1 && s <= 7) {
      if (auto v = positive_number(entries, kByType[static_cast<int>(s)])) return v;
      // A type that names a tag settles the choice: when that tag is missing or zero, the other
      // sensitivity tags are not tried.
      return provisional;
    }
  }
  // Reached when the type is missing, zero or outside 1 to 7.
  for (uint16_t tag : {kTagIsoSpeed, kTagRecommendedExposureIndex, kTagStandardOutputSensitivity}) {
    if (auto v = positive_number(entries, tag)) return v;
  }
  return provisional;
}

// Searches the GPS list alone, because the same tag numbers could mean something else in another
// IFD. The pointer leads into entries and is valid only as long as that list is unchanged.
const ExifEntry* first_gps(const ExifEntries& entries, uint16_t tag) {
  for (const ExifEntry& e : entries.gps_entries) {
    if (e.tag == tag) return &e;
  }
  return nullptr;
}

// A plain range test accepts negative char values, for which std::isdigit is undefined, and does
// not depend on the locale.
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// An empty text is returned as an empty string, not as none; parse_exif_datetime later refuses it
// by its length.
std::optional<std::string> text_by_lookup(const ExifEntries& entries, uint16_t tag) {
  const ExifEntry* e = find_exif_entry(entries, tag);
  return e == nullptr ? std::nullopt : tiff::read_tiff_ascii_entry(*e);
}

// Steps 2 to 4 of the preview colour read, on a reader already placed on the TIFF structure.
std::optional<PreviewColorInfo> preview_color_info(MetadataContainer& reader) {
  auto ifd0 = read_tiff_ifd(reader, reader.first_ifd_offset());
  if (!ifd0) return std::nullopt;
  PreviewColorInfo info;
  if (auto it = ifd0->find(kTagSoftware); it != ifd0->end()) {
    info.software = read_tiff_ascii_tag(reader, it->second);
  }
  auto exif_offset = ifd_pointer(*ifd0, kTagExifIfd, reader.little_endian());
  auto exif = exif_offset ? read_tiff_ifd(reader, *exif_offset) : std::nullopt;
  // Without a readable Exif IFD the software text is still returned; only an unreadable IFD0 gives
  // none.
  if (!exif) return info;
  if (auto it = exif->find(kTagColorSpace);
      it != exif->end() && it->second.field_type == tiff::kTypeShort && it->second.count == 1) {
    // These bytes are as stored in the file, so they are read in the reader's byte order, not as
    // little-endian like an ExifEntry.
    info.color_space =
        ByteView(it->second.value).read_at<uint16_t>(0, reader.reader.order()).value_or(0);
  }
  if (auto interop_offset = ifd_pointer(*exif, kTagInteropIfd, reader.little_endian())) {
    if (auto interop = read_tiff_ifd(reader, *interop_offset)) {
      if (auto it = interop->find(1); it != interop->end()) {
        info.interop_index = read_tiff_ascii_tag(reader, it->second);
      }
    }
  }
  return info;
}

}  // namespace

// Only the first element is read and the count is not looked at. Signed and unsigned rationals
// need separate cases: the bytes of -1/3 read as unsigned would give a huge number.
std::optional<double> exif_entry_number(const ExifEntry& entry) {
  // The entries hold their values little-endian.
  const ByteView v(entry.value.data(), entry.value.size());
  const auto number = [&](auto value) -> std::optional<double> {
    if (!value) return std::nullopt;
    return double(*value);
  };
  const auto ratio = [&](auto num, auto den) -> std::optional<double> {
    if (!num || !den || *den == 0) return std::nullopt;
    return double(*num) / double(*den);
  };
  switch (entry.field_type) {
    case tiff::kTypeShort:
      return number(v.read_at<uint16_t>(0, ByteOrder::kLittle));
    case tiff::kTypeLong:
      return number(v.read_at<uint32_t>(0, ByteOrder::kLittle));
    case tiff::kTypeRational:
      return ratio(v.read_at<uint32_t>(0, ByteOrder::kLittle),
                   v.read_at<uint32_t>(4, ByteOrder::kLittle));
    case tiff::kTypeSRational:
      return ratio(v.read_at<int32_t>(0, ByteOrder::kLittle),
                   v.read_at<int32_t>(4, ByteOrder::kLittle));
    default:
      return std::nullopt;
  }
}

// IFD0 is searched first, so its entry hides one with the same tag in the Exif list. The result
// points into entries and must not outlive it.
const ExifEntry* find_exif_entry(const ExifEntries& entries, uint16_t tag) {
  for (const auto* list : {&entries.ifd0_entries, &entries.exif_entries}) {
    for (const ExifEntry& e : *list) {
      if (e.tag == tag) return &e;
    }
  }
  return nullptr;
}

std::optional<ExposureFacts> raster_exposure_facts(const ExifEntries& entries) {
  ExposureFacts f;
  auto make = nonempty_text(find_exif_entry(entries, kTagMake));
  auto model = nonempty_text(find_exif_entry(entries, kTagModel));
  if (make && model) {
    // The make's first word decides whether the model already carries the brand. Make "Acme Corp"
    // with model "Acme X1" gives "Acme X1", with model "X1" it gives "Acme Corp X1". A make
    // without a space is compared whole.
    const std::string_view word = std::string_view(*make).substr(0, make->find(' '));
    f.camera = model->starts_with(word) ? *model : *make + " " + *model;
  } else if (make || model) {
    f.camera = make ? *make : *model;
  }
  f.lens = nonempty_text(find_exif_entry(entries, kTagLensModel));
  f.focal_length = positive_number(entries, kTagFocalLength);
  f.f_number = positive_number(entries, kTagFNumber);
  if (!f.f_number) {
    // An aperture value A stands for the f-number 2^(A/2), so 4 gives F4 and 0 gives F1.
    if (auto a = number_of(entries, kTagApertureValue)) f.f_number = std::pow(2.0, *a * 0.5);
  }
  f.exposure_time = positive_number(entries, kTagExposureTime);
  if (!f.exposure_time) {
    // A shutter speed value T stands for 2^-T seconds: 7 gives 1/128 s and -1 gives 2 s.
    if (auto t = number_of(entries, kTagShutterSpeedValue)) f.exposure_time = std::pow(2.0, -*t);
  }
  f.iso = raster_iso(entries);
  if (f == ExposureFacts{}) return std::nullopt;
  return f;
}

std::optional<ExposureFacts> read_raster_camera_facts(const std::string& path) {
  auto entries = read_exif_walk(path, Ifd0Filter::kMakeAndModel);
  if (!entries) return std::nullopt;
  return raster_exposure_facts(*entries);
}

std::pair<std::string, std::string> exif_make_text(const ExifEntries& entries) {
  return {text_by_lookup(entries, kTagMake).value_or(""),
          text_by_lookup(entries, kTagModel).value_or("")};
}

// None means the walk found nothing; when it succeeds, a missing make or model is an empty string
// in the pair.
std::optional<std::pair<std::string, std::string>> read_raster_exif_make(const std::string& path) {
  auto entries = read_exif_walk(path, Ifd0Filter::kMakeAndModel);
  if (!entries) return std::nullopt;
  return exif_make_text(*entries);
}

// The text is checked by position, so the fixed substrings below hold digits only. Anything after
// the 19th character is ignored.
std::optional<std::string> parse_exif_datetime(std::string_view date,
                                               std::optional<std::string_view> sub_seconds) {
  const std::string_view d = base::trim(date);
  if (d.size() < 19) return std::nullopt;
  // Digits at these places, the separators between them.
  for (int i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18}) {
    if (!is_digit(d[i])) return std::nullopt;
  }
  if ((d[4] != ':' && d[4] != '-') || (d[7] != ':' && d[7] != '-') ||
      (d[10] != ' ' && d[10] != 'T') || d[13] != ':' || d[16] != ':') {
    return std::nullopt;
  }
  // Only the date part is tested, so "0000:00:00 12:00:00" is refused too and exif_capture_time
  // moves on to its next pair.
  if (d.substr(0, 4) == "0000" && d.substr(5, 2) == "00" && d.substr(8, 2) == "00") {
    return std::nullopt;
  }
  // The digits are a decimal fraction, so they are cut or padded on the right: "5" becomes "500",
  // "123456" becomes "123" and no digits become "000".
  std::string millis;
  for (char c : base::trim(sub_seconds.value_or(""))) {
    if (!is_digit(c) || millis.size() == 3) break;
    millis.push_back(c);
  }
  millis.resize(3, '0');
  std::string out;
  out.reserve(23);
  out.append(d.substr(0, 4)).append("-").append(d.substr(5, 2)).append("-");
  out.append(d.substr(8, 2)).append("T").append(d.substr(11, 2)).append(":");
  out.append(d.substr(14, 2)).append(":").append(d.substr(17, 2)).append(".").append(millis);
  return out;
}

std::optional<std::string> exif_capture_time(const ExifDatePair& original,
                                             const ExifDatePair& digitized,
                                             const ExifDatePair& modified) {
  // Each date is used only with its own sub-seconds; when a date does not parse, its sub-seconds
  // are dropped with it.
  for (const ExifDatePair* pair : {&original, &digitized, &modified}) {
    if (!pair->date) continue;
    const auto sub =
        pair->sub_seconds ? std::optional<std::string_view>(*pair->sub_seconds) : std::nullopt;
    if (auto parsed = parse_exif_datetime(*pair->date, sub)) return parsed;
  }
  return std::nullopt;
}

std::optional<std::string> exif_capture_time(const ExifEntries& entries) {
  const auto pair = [&](uint16_t date, uint16_t sub) {
    return ExifDatePair{text_by_lookup(entries, date), text_by_lookup(entries, sub)};
  };
  return exif_capture_time(pair(kTagDateTimeOriginal, kTagSubSecTimeOriginal),
                           pair(kTagDateTimeDigitized, kTagSubSecTimeDigitized),
                           pair(kTagDateTime, kTagSubSecTime));
}

// positive and negative must be uppercase, since the reference letter is uppercased before the
// comparison. Example: 51, 30 and 36 with the negative letter give -(51 + 0.5 + 0.01) = -51.51.
std::optional<double> exif_dms_to_degrees(const ExifEntries& entries, uint16_t value_tag,
                                          uint16_t reference_tag, char positive, char negative,
                                          double maximum) {
  const ExifEntry* ref = first_gps(entries, reference_tag);
  if (ref == nullptr) return std::nullopt;
  auto text = tiff::read_tiff_ascii_entry(*ref);
  if (!text || text->size() != 1) return std::nullopt;
  const std::string letter = base::ascii_uppercase(*text);
  double sign = 0;
  if (letter[0] == positive) {
    sign = 1;
  } else if (letter[0] == negative) {
    sign = -1;
  } else {
    return std::nullopt;
  }
  const ExifEntry* value = first_gps(entries, value_tag);
  // Three rationals of 8 bytes each make the 24 bytes the loop reads.
  if (value == nullptr || value->field_type != tiff::kTypeRational || value->count != 3 ||
      value->value.size() < 24) {
    return std::nullopt;
  }
  const ByteView v(value->value.data(), value->value.size());
  double dms[3];
  for (std::size_t i = 0; i < 3; ++i) {
    const auto num = v.read_at<uint32_t>(8 * i, ByteOrder::kLittle);
    const auto den = v.read_at<uint32_t>(8 * i + 4, ByteOrder::kLittle);
    if (!num || !den || *den == 0) return std::nullopt;
    dms[i] = double(*num) / double(*den);
  }
  const auto [d, m, s] = dms;
  if (!(d >= 0 && d < maximum + 1 && m >= 0 && m < 60 && s >= 0 && s < 60)) return std::nullopt;
  const double degrees = d + m / 60 + s / 3600;
  // The check above lets 90 degrees 30 minutes through for a maximum of 90; the sum of 90.5 is
  // refused here.
  if (!(degrees <= maximum)) return std::nullopt;
  return sign * degrees;
}

std::optional<GpsPosition> read_exif_gps_position(const ExifEntries& entries) {
  auto latitude = exif_dms_to_degrees(entries, 2, 1, 'N', 'S', 90);
  if (!latitude) return std::nullopt;
  auto longitude = exif_dms_to_degrees(entries, 4, 3, 'E', 'W', 180);
  if (!longitude) return std::nullopt;
  // Exactly 0, 0 counts as no position, while a zero in just one coordinate is kept, so points on
  // the equator pass.
  if (*latitude == 0 && *longitude == 0) return std::nullopt;
  GpsPosition gps{*latitude, *longitude, std::nullopt};
  if (const ExifEntry* alt = first_gps(entries, 6)) {
    auto metres = exif_entry_number(*alt);
    if (metres && std::isfinite(*metres) && *metres >= 0) {
      gps.altitude = metres;
      if (const ExifEntry* ref = first_gps(entries, 5)) {
        // Without a reference entry the altitude counts as above sea level. A first byte of 1
        // negates it, 0 leaves it, and any other byte or an empty value (-1 here) drops the
        // altitude but keeps the position.
        const int below = ref->value.empty() ? -1 : ref->value[0];
        if (below == 1) {
          gps.altitude = -*metres;
        } else if (below != 0) {
          gps.altitude.reset();
        }
      }
    }
  }
  return gps;
}

// Once the walk succeeds a record is returned, even if both the time and the position are none.
std::optional<CaptureInfo> read_exif_capture_info(const std::string& path) {
  auto entries = read_exif_walk(path, Ifd0Filter::kDateTime);
  if (!entries) return std::nullopt;
  return CaptureInfo{exif_capture_time(*entries), read_exif_gps_position(*entries)};
}

// Does not use read_exif_walk: no Ifd0Filter keeps the software tag, and ExifEntries has no list
// for the interoperability IFD.
std::optional<PreviewColorInfo> read_preview_color_space(const std::string& path) {
  auto container = open_metadata_container(path);
  if (!container) return std::nullopt;
  return preview_color_info(*container);
}

std::optional<PreviewColorInfo> read_preview_color_space_jpeg(ByteView jpeg) {
  if (jpeg.size() < 2 || jpeg[0] != 0xFF || jpeg[1] != 0xD8) return std::nullopt;
  const ByteView window(jpeg.data(), std::min<std::size_t>(jpeg.size(), ExifLimits::kJpegSearch));
  std::optional<std::pair<std::size_t, std::size_t>> segment;
  walk_jpeg_segments(window, [&](uint8_t marker, std::size_t payload, std::size_t length) {
    // Other data such as XMP also uses marker 0xE1, so the identifier is compared. The contains
    // test comes first because a payload may run past the window, and memcmp must not.
    if (marker != 0xE1 || !window.contains(payload, 6) ||
        std::memcmp(window.data() + payload, "Exif\0\0", 6) != 0 || length < 6) {
      return true;
    }
    segment.emplace(payload, length);
    return false;
  });
  // 14 is the 6-byte identifier plus the 8-byte TIFF header.
  if (!segment || segment->second < 14) return std::nullopt;
  // The reader gets the whole jpeg, not the window, so a segment that starts within the search
  // range may end beyond it. Payload positions fit both, as they start at the same byte.
  auto reader = open_borrowed_tiff(jpeg, segment->first + 6, segment->second - 6);
  if (!reader) return std::nullopt;
  return preview_color_info(*reader);
}

std::optional<uint16_t> exif_orientation(const ExifEntries& entries) {
  const ExifEntry* e = find_exif_entry(entries, kTagOrientation);
  if (e == nullptr) return std::nullopt;
  auto v = exif_entry_number(*e);
  if (!v) return std::nullopt;
  // Clamping comes before the cast, because converting an out-of-range double to an integer is
  // undefined. A value of -1 gives 0 and 70000 gives 65535.
  return static_cast<uint16_t>(std::clamp(std::round(*v), 0.0, 65535.0));
}

std::optional<uint16_t> read_exif_orientation(const std::string& path) {
  auto entries = read_exif_walk(path, Ifd0Filter::kOrientation);
  if (!entries) return std::nullopt;
  return exif_orientation(*entries);
}

// Codes 2, 4, 5 and 7 also need a flip, which a count of turns cannot express, so they are left
// unturned.
int orientation_quarter_turns(uint16_t orientation) {
  switch (orientation) {
    case 6:
      return 1;
    case 3:
      return 2;
    case 8:
      return 3;
    default:
      return 0;
  }
}

}  // namespace trevanoke::interop
