#include "trevanoke/export/export_exif.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "trevanoke/base/bytes.h"
#include "trevanoke/decode/photo.h"
#include "trevanoke/interop/exif_facts.h"

namespace trevanoke::exports {

namespace t = exif_tags;

namespace {

constexpr uint16_t kTypeByte = 1;
constexpr uint16_t kTypeShort = 3;
constexpr uint16_t kTypeLong = 4;
constexpr uint16_t kTypeRational = 5;
constexpr std::size_t kMaxExifText = 4096;

bool is_date_tag(uint16_t tag) {
  switch (tag) {
    case t::kDateTimeOriginal:
    case t::kDateTimeDigitized:
    case t::kOffsetTime:
    case t::kOffsetTimeOriginal:
    case t::kOffsetTimeDigitized:
    case t::kSubSecTime:
    case t::kSubSecTimeOriginal:
    case t::kSubSecTimeDigitized:
      return true;
    default:
      return false;
  }
}

// round(max(v, 0) × scale) clamped to u32; NaN counts as 0.
uint32_t scaled_u32(double v, double scale) {
  if (!(v > 0)) return 0;
  const double r = std::round(v * scale);
  if (r >= 4294967295.0) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(r);
}

TiffField micro_rational(uint16_t tag, float v) {
  return tiff::tiff_rational_entry(tag, scaled_u32(v, 1e6), 1'000'000);
}

const TiffField* first_with(const std::vector<TiffField>& list, uint16_t tag) {
  for (const TiffField& f : list)
    if (f.tag == tag) return &f;
  return nullptr;
}

const TiffField* own_entry(const std::optional<ExportExif>& own, uint16_t tag) {
  if (!own) return nullptr;
  if (const TiffField* f = first_with(own->ifd0, tag)) return f;
  return first_with(own->exif, tag);
}

std::optional<std::string> own_text(const std::optional<ExportExif>& own, uint16_t tag) {
  const TiffField* f = own_entry(own, tag);
  if (!f) return std::nullopt;
  return tiff::read_tiff_ascii_entry(*f);
}

void remove_tags(std::vector<TiffField>& list, std::initializer_list<uint16_t> tags) {
  std::erase_if(list, [&](const TiffField& f) {
    return std::find(tags.begin(), tags.end(), f.tag) != tags.end();
  });
}

void sort_by_tag(std::vector<TiffField>& list) {
  std::stable_sort(list.begin(), list.end(),
                   [](const TiffField& a, const TiffField& b) { return a.tag < b.tag; });
}

bool is_cleared(interop::PropertyPresence p) {
  return p == interop::PropertyPresence::kEmpty;
}

// The "x-default" item's text, else the first item's; none for an absent or cleared field.
std::optional<std::string> lang_alt_text(
    const interop::PropertyState<std::vector<interop::LangAltItem>>& field) {
  if (field.state != interop::PropertyPresence::kValue || field.value.empty()) return std::nullopt;
  for (const interop::LangAltItem& item : field.value)
    if (item.lang == "x-default") return item.value;
  return field.value.front().value;
}

void append_gps(std::vector<TiffField>& gps, const interop::GpsPosition& p) {
  TiffField version;
  version.tag = 0;
  version.field_type = kTypeByte;
  version.count = 4;
  version.value = {2, 3, 0, 0};
  gps.push_back(std::move(version));
  gps.push_back(tiff::tiff_ascii_entry(1, p.latitude < 0 ? "S" : "N"));
  gps.push_back(gps_coordinate_entry(2, p.latitude));
  gps.push_back(tiff::tiff_ascii_entry(3, p.longitude < 0 ? "W" : "E"));
  gps.push_back(gps_coordinate_entry(4, p.longitude));
  if (p.altitude) {
    TiffField ref;
    ref.tag = 5;
    ref.field_type = kTypeByte;
    ref.count = 1;
    ref.value = {static_cast<uint8_t>(*p.altitude < 0 ? 1 : 0)};
    gps.push_back(std::move(ref));
    gps.push_back(tiff::tiff_rational_entry(6, scaled_u32(std::fabs(*p.altitude), 100.0), 100));
  }
}

interop::ExifEntries entries_of(const ExportExif& e) {
  return interop::ExifEntries{e.ifd0, e.exif, e.gps};
}

}  // namespace

uint32_t clamp_resolution(uint32_t ppi) {
  return std::clamp<uint32_t>(ppi, 1, 10000);
}

namespace {

template <class T>
TiffField integer_entry(uint16_t tag, uint16_t type, std::initializer_list<T> values) {
  TiffField f;
  f.tag = tag;
  f.field_type = type;
  f.count = static_cast<uint32_t>(values.size());
  f.value.resize(values.size() * sizeof(T));
  std::size_t i = 0;
  for (T v : values) base::store<T>(f.value.data() + sizeof(T) * i++, v, base::ByteOrder::kLittle);
  return f;
}

}  // namespace

TiffField tiff_short_entry(uint16_t tag, std::initializer_list<uint16_t> values) {
  return integer_entry(tag, kTypeShort, values);
}

TiffField tiff_long_entry(uint16_t tag, std::initializer_list<uint32_t> values) {
  return integer_entry(tag, kTypeLong, values);
}

MetadataSelection metadata_selection_from_settings(const ExportSettings& s) {
  const bool loc = !s.remove_location;
  switch (s.metadata_preset) {
    case 0:
      return {.copyright = true};
    case 1:
      return {.copyright = true, .creator = true};
    case 2:
      return {
          .copyright = true, .creator = true, .description = true, .dates = true, .location = loc};
    case 3:
      return {.copyright = true,
              .creator = true,
              .description = true,
              .dates = true,
              .camera = true,
              .location = loc};
    case 4:
      return {.copyright = true,
              .creator = true,
              .description = true,
              .dates = true,
              .camera = true,
              .location = loc,
              .develop = true};
    default: {
      const bool k = s.custom_copyright_and_texts;
      const bool f = s.custom_file_metadata;
      return {.custom = true,
              .copyright = k,
              .creator = k,
              .description = k,
              .dates = f,
              .camera = f,
              .location = f && s.custom_location,
              .develop = s.custom_develop_settings};
    }
  }
}

CameraFacts camera_facts_of(const decode::PhotoDescription& d) {
  return CameraFacts{d.make,          d.model,    d.lens_name,    d.iso,
                     d.exposure_time, d.f_number, d.focal_length, d.capture_date};
}

ExportExif camera_exif_entries(const CameraFacts& c) {
  ExportExif e;
  e.ifd0.push_back(tiff::tiff_ascii_entry(t::kMake, c.make));
  e.ifd0.push_back(tiff::tiff_ascii_entry(t::kModel, c.model));
  // A fact is written when the photo holds it: a value that rounds to 0 in its entry is none.
  auto rational = [&](uint16_t tag, float v) {
    if (scaled_u32(v, 1e6) != 0) e.exif.push_back(micro_rational(tag, v));
  };
  rational(t::kExposureTime, c.exposure_time);
  rational(t::kFNumber, c.f_number);
  const float iso = std::isnan(c.iso) ? 0.0f : std::clamp(c.iso, 0.0f, 65535.0f);
  if (static_cast<uint16_t>(iso) != 0)
    e.exif.push_back(tiff_short_entry(t::kIsoSpeed, {static_cast<uint16_t>(iso)}));
  rational(t::kFocalLength, c.focal_length);
  if (!c.lens.empty()) e.exif.push_back(tiff::tiff_ascii_entry(t::kLensModel, c.lens));
  return e;
}

ExportExif substitute_export_exif(const std::filesystem::path& source, const CameraFacts& c) {
  ExportExif e = camera_exif_entries(c);
  const auto own = interop::read_exif_walk(source.string(), interop::Ifd0Filter::kDateTime);
  if (own) {
    for (uint16_t tag : {t::kDateTimeOriginal, t::kSubSecTimeOriginal, t::kDateTimeDigitized,
                         t::kSubSecTimeDigitized}) {
      if (const TiffField* f = first_with(own->exif_entries, tag)) e.exif.push_back(*f);
    }
  }
  if (c.capture_date && !first_with(e.exif, t::kDateTimeOriginal))
    e.exif.push_back(tiff::tiff_ascii_entry(t::kDateTimeOriginal, *c.capture_date));
  return e;
}

ExportExif export_exif_of(const interop::ExifEntries& entries) {
  return ExportExif{entries.ifd0_entries, entries.exif_entries, entries.gps_entries, {}};
}

std::optional<TiffField> exif_text_entry(const MetadataSelection& s, uint16_t tag, bool include,
                                         bool cleared, std::optional<std::string_view> text,
                                         const TiffField* existing) {
  if (cleared) return std::nullopt;
  if (text && text->empty()) text.reset();
  if (s.custom) {
    if (!s.camera) return std::nullopt;
    if (!include) {
      if (!existing) return std::nullopt;
      return *existing;
    }
  } else if (!include) {
    return std::nullopt;
  }
  if (text) {
    if (text->size() > kMaxExifText) return std::nullopt;
    return tiff::tiff_ascii_entry(tag, *text);
  }
  if (!existing) return std::nullopt;
  return *existing;
}

std::vector<interop::LangAltItem> export_lang_alt(
    const interop::PropertyState<std::vector<interop::LangAltItem>>& field,
    const std::optional<std::string>& fallback) {
  switch (field.state) {
    case interop::PropertyPresence::kValue:
      return field.value;
    case interop::PropertyPresence::kEmpty:
      return {};
    case interop::PropertyPresence::kAbsent:
      break;
  }
  if (fallback && !fallback->empty()) return interop::xmp_lang_alt_default(*fallback);
  return {};
}

ExifDateTrio read_exif_date_trio(const std::vector<TiffField>& entries, uint16_t date_tag,
                                 uint16_t subsec_tag, uint16_t offset_tag) {
  auto text = [&](uint16_t tag) -> std::optional<std::string> {
    const TiffField* f = first_with(entries, tag);
    if (!f) return std::nullopt;
    return tiff::read_tiff_ascii_entry(*f);
  };
  return ExifDateTrio{text(date_tag), text(subsec_tag), text(offset_tag)};
}

TiffField gps_coordinate_entry(uint16_t tag, double v) {
  const double a = std::fabs(v);
  const double degrees = std::trunc(a);
  const double m = (a - degrees) * 60.0;
  const double minutes = std::trunc(m);
  const double s = std::round((m - minutes) * 60.0 * 10000.0);
  auto clamp_u32 = [](double x) -> uint32_t {
    if (!(x > 0)) return 0;
    if (x >= 4294967295.0) return std::numeric_limits<uint32_t>::max();
    return static_cast<uint32_t>(x);
  };
  TiffField f;
  f.tag = tag;
  f.field_type = kTypeRational;
  f.count = 3;
  f.value.resize(24);
  const uint32_t parts[6] = {clamp_u32(degrees), 1, clamp_u32(minutes), 1, clamp_u32(s), 10000};
  for (int i = 0; i < 6; ++i)
    base::store<uint32_t>(f.value.data() + 4 * i, parts[i], base::ByteOrder::kLittle);
  return f;
}

std::optional<std::string> lang_alt_default_text(
    const interop::PropertyState<std::vector<interop::LangAltItem>>& rights,
    const std::optional<ExportExif>& own) {
  switch (rights.state) {
    case interop::PropertyPresence::kEmpty:
      return std::nullopt;
    case interop::PropertyPresence::kValue: {
      auto text = lang_alt_text(rights);
      if (!text || text->empty()) return std::nullopt;
      return text;
    }
    case interop::PropertyPresence::kAbsent:
      break;
  }
  auto text = own_text(own, t::kCopyright);
  if (!text || text->empty()) return std::nullopt;
  return text;
}

BuiltExportExif build_export_exif(const MetadataSelection& s, const std::optional<ExportExif>& own,
                                  const std::optional<ExportExif>& substitute,
                                  const ExportDescriptive& given) {
  const interop::DescriptiveMetadata& m = given.fields;
  const std::optional<ExportExif>& base = own ? own : substitute;
  ExportExif out;

  if (s.camera && base) {
    for (const TiffField& f : base->ifd0) {
      if (f.tag == t::kImageDescription || f.tag == t::kArtist || f.tag == t::kCopyright) continue;
      out.ifd0.push_back(f);
    }
    for (const TiffField& f : base->exif)
      if (!is_date_tag(f.tag)) out.exif.push_back(f);
  }

  if (s.dates) {
    if (base)
      for (const TiffField& f : base->exif)
        if (is_date_tag(f.tag)) out.exif.push_back(f);
    if (m.capture_date) {
      const ExifDateTrio digitized = read_exif_date_trio(
          out.exif, t::kDateTimeDigitized, t::kSubSecTimeDigitized, t::kOffsetTimeDigitized);
      bool linked = false;
      if (digitized.date) {
        const ExifDateTrio original = read_exif_date_trio(
            out.exif, t::kDateTimeOriginal, t::kSubSecTimeOriginal, t::kOffsetTimeOriginal);
        linked = original.date.has_value() && original == digitized;
      }
      if (linked) {
        remove_tags(out.exif,
                    {t::kDateTimeOriginal, t::kDateTimeDigitized, t::kOffsetTimeOriginal,
                     t::kOffsetTimeDigitized, t::kSubSecTimeOriginal, t::kSubSecTimeDigitized});
      } else {
        remove_tags(out.exif,
                    {t::kDateTimeOriginal, t::kOffsetTimeOriginal, t::kSubSecTimeOriginal});
      }
      const std::string& when = m.capture_date->date_time;
      const std::size_t at = when.find('T');
      std::string date = when.substr(0, at);
      std::replace(date.begin(), date.end(), '-', ':');
      // A date without a time is written as midnight, so the EXIF text keeps its fixed form.
      const std::string time = at == std::string::npos ? "00:00:00" : when.substr(at + 1);
      const std::string exif_date = date + " " + time;
      auto append_trio = [&](uint16_t date_tag, uint16_t subsec_tag, uint16_t offset_tag) {
        out.exif.push_back(tiff::tiff_ascii_entry(date_tag, exif_date));
        if (m.capture_date->fraction && !m.capture_date->fraction->empty())
          out.exif.push_back(tiff::tiff_ascii_entry(subsec_tag, *m.capture_date->fraction));
        if (m.capture_date->offset && !m.capture_date->offset->empty())
          out.exif.push_back(tiff::tiff_ascii_entry(offset_tag, *m.capture_date->offset));
      };
      append_trio(t::kDateTimeOriginal, t::kSubSecTimeOriginal, t::kOffsetTimeOriginal);
      if (linked)
        append_trio(t::kDateTimeDigitized, t::kSubSecTimeDigitized, t::kOffsetTimeDigitized);
    }
  }

  if (s.location) {
    switch (m.gps.state) {
      case interop::PropertyPresence::kAbsent:
        if (own) out.gps = own->gps;
        break;
      case interop::PropertyPresence::kEmpty:
        break;
      case interop::PropertyPresence::kValue: {
        std::optional<interop::GpsPosition> file;
        if (own) file = interop::read_exif_gps_position(entries_of(*own));
        if (file && file->latitude == m.gps.value.latitude &&
            file->longitude == m.gps.value.longitude && file->altitude == m.gps.value.altitude) {
          out.gps = own->gps;
        } else {
          append_gps(out.gps, m.gps.value);
        }
        break;
      }
    }
  }

  const std::optional<std::string> description_text = lang_alt_text(m.description);
  if (auto e =
          exif_text_entry(s, t::kImageDescription, s.description, is_cleared(m.description.state),
                          description_text, own_entry(own, t::kImageDescription)))
    out.ifd0.push_back(std::move(*e));
  const std::optional<std::string> rights_text = lang_alt_text(m.rights);
  if (auto e = exif_text_entry(s, t::kCopyright, s.copyright, is_cleared(m.rights.state),
                               rights_text, own_entry(own, t::kCopyright)))
    out.ifd0.push_back(std::move(*e));
  std::optional<std::string> artist;
  if (m.creator.state == interop::PropertyPresence::kValue) {
    std::string joined;
    for (const std::string& c : m.creator.value) {
      if (!joined.empty()) joined += "; ";
      joined += c;
    }
    artist = std::move(joined);
  }
  if (auto e = exif_text_entry(s, t::kArtist, s.creator, is_cleared(m.creator.state), artist,
                               own_entry(own, t::kArtist)))
    out.ifd0.push_back(std::move(*e));

  if (out.ifd0.size() >= 2) sort_by_tag(out.ifd0);
  if (out.exif.size() >= 2) sort_by_tag(out.exif);

  BuiltExportExif built{std::move(out), std::nullopt};
  if (s.custom && !s.description && !s.develop) return built;

  ExportXmpMetadata x;
  if (s.description) {
    x.label = m.label.value_or("");
    x.keywords = m.keywords;
    x.regions = given.regions;
    x.rating = m.rating.value_or(0);
    x.title = export_lang_alt(m.title, std::nullopt);
    x.description = export_lang_alt(m.description,
                                    s.custom ? std::nullopt : own_text(own, t::kImageDescription));
  }
  if (s.copyright) {
    x.rights = export_lang_alt(m.rights, s.custom ? std::nullopt : own_text(own, t::kCopyright));
  }
  if (s.creator && !(s.custom && m.creator.state == interop::PropertyPresence::kAbsent)) {
    if (m.creator.state == interop::PropertyPresence::kValue) {
      x.creators = m.creator.value;
    } else if (m.creator.state == interop::PropertyPresence::kAbsent) {
      auto own_artist = own_text(own, t::kArtist);
      if (own_artist && !own_artist->empty()) x.creators.push_back(*own_artist);
    }
  }
  if (s.dates && base) {
    auto date = own_text(base, t::kDateTimeOriginal);
    if (date && !date->empty()) x.file_capture_date = std::move(date);
  }
  if (s.dates && m.capture_date) {
    std::string text = m.capture_date->date_time;
    if (m.capture_date->fraction && !m.capture_date->fraction->empty())
      text += "." + *m.capture_date->fraction;
    if (m.capture_date->offset) text += *m.capture_date->offset;
    x.capture_date = std::move(text);
  }
  x.camera = s.custom ? true : s.camera;
  x.develop = s.develop;
  built.xmp = std::move(x);
  return built;
}

ExportExif finish_export_exif(const std::optional<ExportExif>& given, const CameraFacts& camera,
                              uint32_t width, uint32_t height, uint16_t color_space,
                              std::vector<TiffField> interop, uint32_t resolution,
                              bool camera_flag) {
  ExportExif e = given ? *given : camera_exif_entries(camera);
  e.interop.clear();
  if (camera_flag) {
    if (!first_with(e.ifd0, t::kMake)) {
      e.ifd0.push_back(tiff::tiff_ascii_entry(t::kMake, camera.make));
      e.ifd0.push_back(tiff::tiff_ascii_entry(t::kModel, camera.model));
    }
    if (!camera.lens.empty() && !first_with(e.exif, t::kLensModel))
      e.exif.push_back(tiff::tiff_ascii_entry(t::kLensModel, camera.lens));
  }
  const uint32_t r = clamp_resolution(resolution);
  remove_tags(e.ifd0, {t::kOrientation, t::kXResolution, t::kYResolution, t::kResolutionUnit,
                       t::kSoftware});
  e.ifd0.push_back(tiff_short_entry(t::kOrientation, {1}));
  e.ifd0.push_back(tiff::tiff_rational_entry(t::kXResolution, r, 1));
  e.ifd0.push_back(tiff::tiff_rational_entry(t::kYResolution, r, 1));
  e.ifd0.push_back(tiff_short_entry(t::kResolutionUnit, {2}));
  e.ifd0.push_back(tiff::tiff_ascii_entry(t::kSoftware, kExportSoftware));
  remove_tags(e.exif, {t::kColorSpace});
  e.exif.push_back(tiff_short_entry(t::kColorSpace, {color_space}));
  e.exif.push_back(tiff_long_entry(t::kPixelXDimension, {width}));
  e.exif.push_back(tiff_long_entry(t::kPixelYDimension, {height}));
  e.interop = std::move(interop);
  complete_exif_versions(e);
  return e;
}

namespace {

// The EXIF version (as its four digits read as a number) that introduced a tag of the Exif
// directory; 0 for the tags of the earlier versions.
int exif_version_of_tag(uint16_t tag) {
  if (tag >= 0x8830 && tag <= 0x8835) return 230;  // sensitivity tags
  if (tag >= 0x9010 && tag <= 0x9012) return 231;  // time offsets
  if (tag >= 0x9400 && tag <= 0x9405) return 231;  // ambient conditions
  if (tag >= 0xA430 && tag <= 0xA435) return 230;  // owner, serial numbers and lens
  if (tag >= 0xA460 && tag <= 0xA462) return 232;  // composite images
  if (tag == 0xA500) return 221;                   // gamma
  if (tag == 0x9214 || tag == 0xA420 || (tag >= 0xA401 && tag <= 0xA40C)) return 220;
  return 0;
}

TiffField undefined_entry(uint16_t tag, std::string_view four) {
  TiffField f;
  f.tag = tag;
  f.field_type = 7;
  f.count = 4;
  f.value.assign(four.begin(), four.end());
  return f;
}

}  // namespace

ExportExif tiff_export_exif(ExportExif e) {
  remove_tags(e.exif, {t::kComponentsConfiguration, t::kPixelXDimension, t::kPixelYDimension});
  e.interop.clear();
  return e;
}

void complete_exif_versions(ExportExif& e) {
  int needed = 0;
  for (const TiffField& f : e.exif) needed = std::max(needed, exif_version_of_tag(f.tag));
  auto version = std::find_if(e.exif.begin(), e.exif.end(),
                              [](const TiffField& f) { return f.tag == t::kExifVersion; });
  if (version == e.exif.end()) {
    e.exif.push_back(undefined_entry(t::kExifVersion, "0232"));
  } else {
    int have = -1;
    if (version->value.size() == 4 && std::all_of(version->value.begin(), version->value.end(),
                                                  [](uint8_t c) { return c >= '0' && c <= '9'; })) {
      have = 0;
      for (uint8_t c : version->value) have = have * 10 + (c - '0');
    }
    if (have < needed || have < 0) {
      const int v = std::max(needed, 220);
      const char digits[4] = {'0', static_cast<char>('0' + v / 100),
                              static_cast<char>('0' + v / 10 % 10),
                              static_cast<char>('0' + v % 10)};
      *version = undefined_entry(t::kExifVersion, std::string_view(digits, 4));
    }
  }
  if (!first_with(e.exif, t::kFlashpixVersion))
    e.exif.push_back(undefined_entry(t::kFlashpixVersion, "0100"));
}

}  // namespace trevanoke::exports
