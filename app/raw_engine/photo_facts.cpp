#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "app/raw_engine/raw_engine.h"
#include "trevanoke/base/byte_reader.h"
#include "trevanoke/base/text.h"
#include "trevanoke/decode/previews.h"
#include "trevanoke/decode/raster/sniff.h"
#include "trevanoke/tiff/ifd_reader.h"

namespace pelquora::app::raw_engine {

namespace fs = std::filesystem;
using trevanoke::decode::ExifEntry;
using trevanoke::decode::ExifIfdKind;

namespace {

constexpr uint16_t kTagMake = 271, kTagModel = 272, kTagOrientation = 274;
constexpr uint16_t kTagExposureTime = 33434, kTagFNumber = 33437, kTagIso = 34855;
constexpr uint16_t kTagDateTimeOriginal = 36867, kTagLensModel = 42036;
constexpr uint16_t kTagExifIfd = 34665;
// The JPEG head searched for its EXIF block: APP1 sits before the image data, within 64 KiB.
constexpr std::size_t kJpegHead = 64 * 1024;
// An entry larger than this is no fact the bridge reads.
constexpr uint64_t kMaxEntryBytes = 64 * 1024;

// The TIFF block's position in a JPEG file: the APP1 "Exif\0\0" payload after its six bytes.
std::optional<uint64_t> jpeg_exif_offset(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::vector<uint8_t> head(kJpegHead);
  const ssize_t n = ::pread(fd, head.data(), head.size(), 0);
  ::close(fd);
  if (n < 4) return std::nullopt;
  const trevanoke::base::ByteView view(head.data(), static_cast<std::size_t>(n));
  if (head[0] != 0xFF || head[1] != 0xD8) return std::nullopt;
  trevanoke::decode::JpegMarkerWalk walk(view);
  while (auto marker = walk.next()) {
    if (marker->code != 0xE1) continue;
    auto segment = marker->segment();
    if (!segment || segment->size() < 14) continue;
    if (std::memcmp(segment->data(), "Exif\0\0", 6) != 0) continue;
    return static_cast<uint64_t>(segment->data() - head.data()) + 6;
  }
  return std::nullopt;
}

void add_entries(trevanoke::tiff::IfdReader& reader, const trevanoke::tiff::IfdMap& ifd,
                 ExifIfdKind kind, std::vector<ExifEntry>& out) {
  for (const auto& [tag, entry] : ifd) {
    if (entry.byte_size() > kMaxEntryBytes) continue;
    auto bytes = trevanoke::tiff::entry_data_bytes(reader, entry);
    if (!bytes) continue;
    out.push_back({kind, tag, entry.field_type, entry.count, std::move(*bytes)});
  }
}

std::optional<ExifEntries> read_tiff_block(const fs::path& path, uint64_t base) {
  auto reader = trevanoke::tiff::open_tiff_header_file(path.string(), base);
  if (!reader) return std::nullopt;
  auto ifd0 = trevanoke::tiff::read_ifd(*reader, reader->first_ifd_offset);
  if (!ifd0) return std::nullopt;
  ExifEntries out;
  out.little_endian = reader->little_endian;
  add_entries(*reader, *ifd0, ExifIfdKind::kIfd0, out.ifd0);
  if (auto it = ifd0->find(kTagExifIfd); it != ifd0->end()) {
    if (auto exif = trevanoke::tiff::read_ifd(*reader, it->second.offset(reader->order()))) {
      add_entries(*reader, *exif, ExifIfdKind::kExif, out.exif);
    }
  }
  return out;
}

const ExifEntry* find_entry(const ExifEntries& e, uint16_t tag) {
  for (const auto* list : {&e.ifd0, &e.exif})
    for (const ExifEntry& entry : *list)
      if (entry.tag == tag) return &entry;
  return nullptr;
}

uint32_t read_u32(const std::vector<uint8_t>& v, std::size_t at, bool le) {
  uint32_t x = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const uint32_t b = v[at + i];
    x |= le ? b << (8 * i) : b << (8 * (3 - i));
  }
  return x;
}

}  // namespace

std::optional<ExifEntries> read_photo_exif_entries(const fs::path& path) {
  if (auto offset = jpeg_exif_offset(path)) return read_tiff_block(path, *offset);
  auto record = trevanoke::decode::read_photo_metadata(path);
  if (!record) return std::nullopt;
  ExifEntries out;
  out.little_endian = record->little_endian;
  for (ExifEntry& e : record->entries) {
    if (e.ifd == ExifIfdKind::kIfd0) out.ifd0.push_back(std::move(e));
    if (e.ifd == ExifIfdKind::kExif) out.exif.push_back(std::move(e));
  }
  return out;
}

std::optional<double> exif_number(const ExifEntries& entries, uint16_t tag) {
  const ExifEntry* e = find_entry(entries, tag);
  if (e == nullptr) return std::nullopt;
  const bool le = entries.little_endian;
  const auto& v = e->value;
  switch (e->field_type) {
    case 3:
      if (v.size() < 2) return std::nullopt;
      return le ? v[0] | v[1] << 8 : v[0] << 8 | v[1];
    case 4:
      if (v.size() < 4) return std::nullopt;
      return read_u32(v, 0, le);
    case 5:
    case 10: {
      if (v.size() < 8) return std::nullopt;
      const uint32_t n = read_u32(v, 0, le), d = read_u32(v, 4, le);
      if (d == 0) return std::nullopt;
      if (e->field_type == 10) {
        return static_cast<double>(static_cast<int32_t>(n)) / static_cast<int32_t>(d);
      }
      return static_cast<double>(n) / d;
    }
    default:
      return std::nullopt;
  }
}

std::optional<std::string> exif_text(const ExifEntries& entries, uint16_t tag) {
  const ExifEntry* e = find_entry(entries, tag);
  if (e == nullptr || e->field_type != 2) return std::nullopt;
  const auto& v = e->value;
  const void* nul = std::memchr(v.data(), 0, v.size());
  const std::size_t len =
      nul ? static_cast<std::size_t>(static_cast<const uint8_t*>(nul) - v.data()) : v.size();
  return std::string(trevanoke::base::trim(
      trevanoke::base::utf8_lossy(std::string_view(reinterpret_cast<const char*>(v.data()), len))));
}

uint16_t read_exif_orientation_for_recipe(const fs::path& path) {
  auto entries = read_photo_exif_entries(path);
  if (!entries) return 1;
  auto value = exif_number(*entries, kTagOrientation);
  if (!value || !std::isfinite(*value)) return 1;
  return static_cast<uint16_t>(std::clamp(std::round(*value), 0.0, 65535.0));
}

std::optional<int64_t> capture_time_from_text(std::string_view raw) {
  const std::string_view s = trevanoke::base::trim(raw);
  if (s.size() < 19) return std::nullopt;
  auto field = [&](std::size_t from, std::size_t to) -> std::optional<int64_t> {
    // A field boundary inside a multi-byte character does not parse.
    for (std::size_t i = from; i < to; ++i)
      if (static_cast<unsigned char>(s[i]) >= 0x80) return std::nullopt;
    std::string_view f = s.substr(from, to - from);
    if (!f.empty() && f[0] == '+') f.remove_prefix(1);
    int64_t v = 0;
    auto [p, ec] = std::from_chars(f.data(), f.data() + f.size(), v);
    if (ec != std::errc() || p != f.data() + f.size() || f.empty()) return std::nullopt;
    return v;
  };
  auto year = field(0, 4), month = field(5, 7), day = field(8, 10), hour = field(11, 13),
       minute = field(14, 16), second = field(17, 19);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  // Days from the civil date (proleptic Gregorian), without range checks.
  int64_t y = *year, m = *month;
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t mp = (m + 9) % 12;
  const int64_t doy = (153 * mp + 2) / 5 + *day - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const int64_t days = era * 146097 + doe - 719468;
  return days * 86400 + *hour * 3600 + *minute * 60 + *second;
}

std::string shutter_text(double e) {
  if (!(e > 0)) return {};
  char buf[64];
  if (e >= 0.99999997) {
    std::snprintf(buf, sizeof buf, "%.1fs", e);
  } else {
    std::snprintf(buf, sizeof buf, "1/%.0fs", std::max(1.0, std::round(1.0 / e)));
  }
  return buf;
}

namespace {

std::string joined_camera(std::string_view make, std::string_view model) {
  using trevanoke::base::trim;
  return std::string(trim(std::string(trim(make)) + " " + std::string(trim(model))));
}

// The pixel size in a rendered file's header, without decoding pixels.
std::optional<std::pair<uint32_t, uint32_t>> header_size(const fs::path& path) {
  auto raster = trevanoke::decode::open_raster_file(path.string(), false, 0);
  if (!raster || !raster->decoder) return std::nullopt;
  return raster->decoder->dimensions();
}

}  // namespace

PhotoFacts read_photo_facts(const RawEngine& engine, const fs::path& path, bool is_raw) {
  PhotoFacts f;
  if (auto exif = read_photo_exif_entries(path)) {
    if (auto t = exif_text(*exif, kTagDateTimeOriginal))
      f.captured_unix = capture_time_from_text(*t);
    f.camera = joined_camera(exif_text(*exif, kTagMake).value_or(""),
                             exif_text(*exif, kTagModel).value_or(""));
    if (auto lens = exif_text(*exif, kTagLensModel); lens && !lens->empty()) f.lens = *lens;
    if (auto iso = exif_number(*exif, kTagIso)) f.iso = static_cast<float>(*iso);
    if (auto fn = exif_number(*exif, kTagFNumber)) f.aperture = static_cast<float>(*fn);
    if (auto e = exif_number(*exif, kTagExposureTime)) f.shutter = shutter_text(*e);
  }
  if (is_raw) {
    f.as_shot_temperature = 5500.0f;
    auto opened = core::open_photo(engine.context, path);
    if (!opened) return f;
    const core::OpenedPhoto& photo = **opened;
    f.width = photo.summary.width;
    f.height = photo.summary.height;
    f.opened_as_rendered = photo.is_rendered();
    // A raw photo turned a quarter by its orientation is shown, and listed, with its sides
    // exchanged, as its thumbnail and preview are.
    if (!f.opened_as_rendered) {
      const uint32_t o = exif_orientation_of_raw_code(photo.summary.orientation);
      if (o >= 5 && o <= 8) std::swap(f.width, f.height);
    }
    if (f.camera.empty() && !photo.summary.model.empty()) {
      f.camera = joined_camera(photo.summary.make, photo.summary.model);
    }
    if (f.lens.empty() && !photo.summary.lens.empty()) f.lens = photo.summary.lens;
    if (f.opened_as_rendered) {
      f.as_shot_temperature = 0.0f;
      return f;
    }
    auto start = core::default_recipe_for_photo(photo, *engine.defaults);
    if (!start) return f;
    auto copy = roundtrip_saved_recipe(start->recipe);
    if (!copy) return f;
    const float t = copy->temperature;
    f.as_shot_temperature = t >= 1500.0f && t <= 55000.0f ? t : 5500.0f;
    f.as_shot_tint = copy->tint;
    return f;
  }
  f.opened_as_rendered = true;
  if (auto size = header_size(path)) {
    f.width = size->first;
    f.height = size->second;
    const uint16_t o = read_exif_orientation_for_recipe(path);
    if (o >= 5 && o <= 8) std::swap(f.width, f.height);
  }
  return f;
}

}  // namespace pelquora::app::raw_engine
