/*
 * Gets EXIF data out of a photo by two routes. Dates are first looked up directly in the
 * directories of a file that opens as TIFF; failing that, container readers supply entry lists,
 * which are flattened into one record and searched by directory and tag. Both routes fill the same
 * three date pairs, from which the capture time and the export entries are derived. No state is
 * kept between calls: each read opens the file again, and failure comes back as an empty optional
 * or an empty vector.
 */
#include "trevanoke/decode/metadata.h"

#include <charconv>
#include <cstring>
#include <filesystem>

#include "trevanoke/base/text.h"
#include "trevanoke/interop/isobmff_items.h"

namespace trevanoke::decode {

namespace {

constexpr uint16_t kTagDateTime = 306;
constexpr uint16_t kTagGpsIfd = 34853;
constexpr uint16_t kTagDateTimeOriginal = 36867;
constexpr uint16_t kTagDateTimeDigitized = 36868;
// Qualifies DateTime but is stored in the Exif IFD, while DateTime itself is in IFD0, so the
// modified pair draws on two directories.
constexpr uint16_t kTagSubSecTime = 37520;
constexpr uint16_t kTagSubSecTimeOriginal = 37521;
constexpr uint16_t kTagSubSecTimeDigitized = 37522;

// The search is bounded by n, so a value without a terminator is used whole. With one, the rest is
// dropped: "abc\0xyz" gives "abc".
std::string cut_at_nul(const uint8_t* data, std::size_t n) {
  const void* nul = std::memchr(data, 0, n);
  const std::size_t len = nul ? static_cast<const uint8_t*>(nul) - data : n;
  return base::utf8_lossy(std::string_view(reinterpret_cast<const char*>(data), len));
}

// A pointer of another field type is treated as absent, so its value is never followed as an
// offset.
std::optional<uint32_t> pointer_of(const tiff::IfdMap& ifd, uint16_t tag, base::ByteOrder order) {
  auto it = ifd.find(tag);
  if (it == ifd.end() ||
      (it->second.field_type != tiff::kTypeLong && it->second.field_type != tiff::kTypeIfd)) {
    return std::nullopt;
  }
  return it->second.offset(order);
}

// The reader travels with the directories because an entry longer than 4 bytes holds only an
// offset; text_of needs the reader to fetch the text.
struct Opened {
  tiff::IfdReader reader;
  tiff::IfdMap ifd0;
  std::optional<tiff::IfdMap> exif;
  std::optional<tiff::IfdMap> gps;
};

// Empty only when the header or IFD0 cannot be read, which is what sends read_exif_dates to the
// container lists.
std::optional<Opened> open_exif(const std::filesystem::path& path) {
  auto reader = tiff::open_tiff_header_file(path.string(), 0);
  if (!reader) return std::nullopt;
  auto ifd0 = tiff::read_ifd(*reader, reader->first_ifd_offset);
  if (!ifd0) return std::nullopt;
  // reader and ifd0 are moved from here, so the steps below must go through o.
  Opened o{std::move(*reader), std::move(*ifd0), {}, {}};
  // A damaged EXIF or GPS directory leaves that block out; the rest of the metadata stands.
  if (auto p = pointer_of(o.ifd0, tiff::kTagExifIfd, o.reader.order())) {
    if (auto exif = tiff::read_ifd(o.reader, *p)) o.exif = std::move(*exif);
  }
  if (auto p = pointer_of(o.ifd0, kTagGpsIfd, o.reader.order())) {
    if (auto gps = tiff::read_ifd(o.reader, *p)) o.gps = std::move(*gps);
  }
  return o;
}

// A missing directory, a missing tag and an unreadable value all give the same empty result. Text
// is capped at 256 bytes, well above the 20 of a terminated EXIF date.
std::optional<std::string> text_of(Opened& o, const std::optional<tiff::IfdMap>& ifd,
                                   uint16_t tag) {
  if (!ifd) return std::nullopt;
  auto it = ifd->find(tag);
  if (it == ifd->end()) return std::nullopt;
  return ifd_entry_text(o.reader, it->second, 256);
}

// The whole field must be consumed: "07" parses, while "7 " stops early and " 7" fails at once,
// since from_chars skips no spaces.
bool parse_int(std::string_view s, int& out) {
  return !s.empty() &&
         std::from_chars(s.data(), s.data() + s.size(), out).ptr == s.data() + s.size();
}

}  // namespace

// The directory is part of the key because tag numbers are only unique within one. The first match
// wins, and the pointer goes into entries, so it is invalid once that vector reallocates.
const ExifEntry* ExifRecord::find(ExifIfdKind ifd, uint16_t tag) const {
  for (const ExifEntry& e : entries) {
    if (e.ifd == ifd && e.tag == tag) return &e;
  }
  return nullptr;
}

std::optional<std::string> ExifRecord::text(ExifIfdKind ifd, uint16_t tag) const {
  const ExifEntry* e = find(ifd, tag);
  if (e == nullptr || e->field_type != tiff::kTypeAscii) return std::nullopt;
  return cut_at_nul(e->value.data(), e->value.size());
}

std::optional<std::string> ifd_entry_text(tiff::IfdReader& reader, const tiff::IfdEntry& entry,
                                          uint64_t limit) {
  if (entry.field_type != tiff::kTypeByte && entry.field_type != tiff::kTypeAscii &&
      entry.field_type != tiff::kTypeUndefined) {
    return std::nullopt;
  }
  const uint64_t n = std::min<uint64_t>(entry.count, limit);
  // Tests the entry's own count, not the limited n: the size decides where the value lies. These
  // types take one byte per item, so a count of 20 with a limit of 3 still reads its 3 bytes at
  // the offset.
  if (entry.count > 4) {
    auto bytes = tiff::read_span(reader, entry.offset(reader.order()), n);
    if (!bytes) return std::nullopt;
    return cut_at_nul(bytes->data(), bytes->size());
  }
  return cut_at_nul(entry.value.data(), static_cast<std::size_t>(n));
}

namespace {

// The array of five is four characters plus the literal's NUL. Going through uint8_t stops a
// negative char from spreading its sign into the higher bytes; "moov" gives 0x6D6F6F76.
constexpr uint32_t fourcc(const char (&c)[5]) {
  return uint32_t(uint8_t(c[0])) << 24 | uint32_t(uint8_t(c[1])) << 16 |
         uint32_t(uint8_t(c[2])) << 8 | uint32_t(uint8_t(c[3]));
}

// Canon's uuid box inside moov that holds the CMT boxes of a CR3.
constexpr uint8_t kCanonUuid[16] = {0x85, 0xc0, 0xb6, 0x87, 0x82, 0x0f, 0x11, 0xe0,
                                    0x81, 0x11, 0xf4, 0xce, 0x46, 0x2b, 0x6a, 0x48};

// The metadata blocks of a CR3: IFD0 (CMT1), the Exif IFD (CMT2) and the GPS IFD (CMT4), each
// a TIFF structure of its own, read from the moov box (at most the box readers' span).
std::optional<interop::ExifEntries> read_cr3_blocks(const std::filesystem::path& path) {
  auto file = tiff::FileSource::open(path.string());
  if (!file) return std::nullopt;
  std::error_code ec;
  const uint64_t size = std::filesystem::file_size(path, ec);
  if (ec || size < 16) return std::nullopt;
  uint8_t head[12];
  // A file box starts with a 4-byte size, so the type and major brand are compared from byte 4.
  if (!file->read_at(0, head) || std::memcmp(head + 4, "ftypcrx ", 8) != 0) return std::nullopt;
  for (const interop::FileBox& top : interop::list_file_boxes(*file, size)) {
    if (top.box_type != fourcc("moov")) continue;
    auto moov = interop::read_file_span(*file, top.payload_offset, top.payload_length);
    if (!moov) return std::nullopt;
    // Indexed by the digit in the box name, so slot 0 stays empty.
    std::optional<base::ByteView> blocks[5];
    for (const interop::IsoBox& b : interop::list_isobmff_boxes(base::ByteView(*moov))) {
      // The size test has to come before the comparison, which reads 16 bytes of payload.
      if (b.box_type != fourcc("uuid") || b.payload.size() < 16 ||
          std::memcmp(b.payload.data(), kCanonUuid, 16) != 0) {
        continue;
      }
      auto inner = b.payload.sub_from(16);
      if (!inner) continue;
      for (const interop::IsoBox& c : interop::list_isobmff_boxes(*inner)) {
        for (uint32_t k = 1; k <= 4; ++k) {
          // Adding k changes only the last character: "CMT0" + 2 is "CMT2". The first box of each
          // name wins.
          if (c.box_type == fourcc("CMT0") + k && !blocks[k]) blocks[k] = c.payload;
        }
      }
    }
    // The blocks borrow moov's bytes, which live until the lists are read.
    return interop::read_photo_exif_for_decode(blocks[1], blocks[2], blocks[4]);
  }
  return std::nullopt;
}

// The TIFF block of a Minolta MRW: the TTW block among the blocks of its MRM header (each an
// 8-byte name and big-endian length, then the payload), IFD0 with its Exif IFD inside.
std::optional<interop::ExifEntries> read_mrw_block(const std::filesystem::path& path) {
  auto file = tiff::FileSource::open(path.string());
  if (!file) return std::nullopt;
  std::error_code ec;
  const uint64_t size = std::filesystem::file_size(path, ec);
  uint8_t head[8];
  // The magic begins with a NUL, so it is compared as four raw bytes rather than as a string. The
  // size test also keeps size - 8 below from wrapping.
  if (ec || size < 8 || !file->read_at(0, head) || std::memcmp(head, "\0MRM", 4) != 0) {
    return std::nullopt;
  }
  // The header lies before the image data; the box readers' span bounds it.
  const auto header = base::ByteView(head, sizeof head).read_at<uint32_t>(4, base::ByteOrder::kBig);
  if (!header) return std::nullopt;
  auto bytes = interop::read_file_span(*file, 8, std::min<uint64_t>(*header, size - 8));
  if (!bytes) return std::nullopt;
  base::ByteCursor blocks(base::ByteView(*bytes), base::ByteOrder::kBig);
  while (blocks.remaining() >= 8) {
    auto name = blocks.bytes(4);
    auto length = blocks.u32();
    if (!name || !length) return std::nullopt;
    // A length running past the header is cut to what is left. Reading the payload also moves the
    // cursor to the next block, and the 8 bytes of name and length guarantee progress even for an
    // empty one.
    auto payload = blocks.bytes(std::min<std::size_t>(*length, blocks.remaining()));
    if (!payload) return std::nullopt;
    // The explicit length matters: without it the view would end at the leading NUL and be empty,
    // and every block would match.
    if (name->starts_with(std::string_view("\0TTW", 4))) {
      return interop::read_photo_exif_for_decode(*payload, std::nullopt, std::nullopt);
    }
  }
  return std::nullopt;
}

}  // namespace

// The first reader to return lists wins, even if those lists hold few entries. The two fallbacks
// check their own signatures, so their order does not affect the result.
std::optional<interop::ExifEntries> read_photo_exif_lists(const std::filesystem::path& path) {
  if (auto lists = interop::read_exif_entries(path.string())) return lists;
  if (auto lists = read_cr3_blocks(path)) return lists;
  return read_mrw_block(path);
}

std::optional<ExifRecord> read_photo_metadata(const std::filesystem::path& path) {
  auto lists = read_photo_exif_lists(path);
  if (!lists) return std::nullopt;
  ExifRecord record;
  record.little_endian = true;
  auto add = [&](std::vector<interop::ExifEntry>& list, ExifIfdKind kind) {
    for (interop::ExifEntry& e : list) {
      // The value bytes are moved out, so the lists must not be read afterwards.
      record.entries.push_back({kind, e.tag, e.field_type, e.count, std::move(e.value)});
    }
  };
  add(lists->ifd0_entries, ExifIfdKind::kIfd0);
  add(lists->exif_entries, ExifIfdKind::kExif);
  add(lists->gps_entries, ExifIfdKind::kGps);
  return record;
}

// The fallback depends on whether the file opens as TIFF, not on whether dates were found: a TIFF
// without date tags returns three empty pairs and does not go on to the lists.
std::optional<ExifDates> read_exif_dates(const std::filesystem::path& path) {
  auto o = open_exif(path);
  if (!o) {
    // JPEG, PNG, WebP, HEIF, JPEG XL and CR3 photos: their EXIF lists. DateTime is not among
    // the first directory's entries the lists keep.
    auto record = read_photo_metadata(path);
    if (!record) return std::nullopt;
    auto text = [&](uint16_t tag) { return record->text(ExifIfdKind::kExif, tag); };
    ExifDates d;
    d.original = {text(kTagDateTimeOriginal), text(kTagSubSecTimeOriginal)};
    d.digitized = {text(kTagDateTimeDigitized), text(kTagSubSecTimeDigitized)};
    // When the date is missing here, exif_capture_time skips the pair even if a sub-second text is
    // present.
    d.modified = {record->text(ExifIfdKind::kIfd0, kTagDateTime), text(kTagSubSecTime)};
    return d;
  }
  ExifDates d;
  d.original = {text_of(*o, o->exif, kTagDateTimeOriginal),
                text_of(*o, o->exif, kTagSubSecTimeOriginal)};
  d.digitized = {text_of(*o, o->exif, kTagDateTimeDigitized),
                 text_of(*o, o->exif, kTagSubSecTimeDigitized)};
  d.modified = {text_of(*o, o->ifd0, kTagDateTime), text_of(*o, o->exif, kTagSubSecTime)};
  return d;
}

// A pair that is absent, malformed or out of range is passed over and the next one tried, so a
// damaged original date can still yield the digitized one.
std::optional<CaptureTime> exif_capture_time(const ExifDates& dates) {
  for (const DatePair* p : {&dates.original, &dates.digitized, &dates.modified}) {
    if (!p->date) continue;
    const std::string_view s = base::trim(*p->date);
    // The length test comes first so that the indexing stays in bounds. In "2021:07:14 09:05:33"
    // the separators are at 4, 7, 10, 13 and 16; text after the 19th character is ignored.
    if (s.size() < 19 || s[4] != ':' || s[7] != ':' || s[10] != ' ' || s[13] != ':' || s[16] != ':')
      continue;
    CaptureTime t;
    if (!parse_int(s.substr(0, 4), t.year) || !parse_int(s.substr(5, 2), t.month) ||
        !parse_int(s.substr(8, 2), t.day) || !parse_int(s.substr(11, 2), t.hour) ||
        !parse_int(s.substr(14, 2), t.minute) || !parse_int(s.substr(17, 2), t.second)) {
      continue;
    }
    // An unset date of "0000:00:00 00:00:00" parses but fails here on month 0. Second 60 is let
    // through, which leaves room for a leap second.
    if (t.month < 1 || t.month > 12 || t.day < 1 || t.day > 31 || t.hour > 23 || t.minute > 59 ||
        t.second > 60) {
      continue;
    }
    if (p->subsec) {
      const std::string_view sub = base::trim(*p->subsec);
      uint32_t ns = 0;
      std::size_t digits = 0;
      for (char c : sub) {
        // Stops at the first non-digit or after nine digits, so ns is at most 999999999 and fits
        // 32 bits.
        if (c < '0' || c > '9' || digits == 9) break;
        ns = ns * 10 + (c - '0');
        ++digits;
      }
      // The digits are a decimal fraction, so they are scaled up to nine places: "25" is
      // multiplied by ten seven times and becomes 250000000 ns, a quarter of a second.
      for (; digits > 0 && digits < 9; ++digits) ns *= 10;
      t.nanosecond = ns;
    }
    return t;
  }
  return std::nullopt;
}

std::optional<CaptureTime> read_capture_dates(const std::filesystem::path& path) {
  auto dates = read_exif_dates(path);
  if (!dates) return std::nullopt;
  return exif_capture_time(*dates);
}

// The texts are passed on as read, without the checks of exif_capture_time, so a date that does
// not parse is still listed. The modified pair is left out.
std::vector<tiff::TiffField> read_exif_date_list(const std::filesystem::path& path) {
  std::vector<tiff::TiffField> out;
  auto dates = read_exif_dates(path);
  if (!dates) return out;
  const std::pair<const DatePair*, std::pair<uint16_t, uint16_t>> pairs[] = {
      {&dates->original, {kTagDateTimeOriginal, kTagSubSecTimeOriginal}},
      {&dates->digitized, {kTagDateTimeDigitized, kTagSubSecTimeDigitized}}};
  for (const auto& [pair, tags] : pairs) {
    // A sub-second text without its date is dropped too, as it would have nothing to refine.
    if (!pair->date) continue;
    out.push_back(tiff::tiff_ascii_entry(tags.first, *pair->date));
    if (pair->subsec) out.push_back(tiff::tiff_ascii_entry(tags.second, *pair->subsec));
  }
  return out;
}

}  // namespace trevanoke::decode
