/*
 * Finds Exif metadata inside several image containers and turns its TIFF directories into lists of
 * little-endian entries. open_container sniffs the first bytes, picks the search for that format,
 * and places a TIFF reader at the header found, limited to the length of the Exif data when that
 * is known. The read functions then walk from the first directory to the Exif and GPS directories
 * it points to, keep the tags their filters allow, and decode each value. Sources are read through
 * tiff::ByteSource, while payloads from HEIF and JPEG XL are first gathered in memory. A failed
 * search yields none, without a reason.
 */
#include "trevanoke/interop/exif_container.h"

#include <brotli/decode.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <limits>

#include "trevanoke/base/jpeg_segments.h"
#include "trevanoke/interop/isobmff_items.h"

namespace trevanoke::interop {

namespace {

using base::ByteOrder;

constexpr uint16_t kTagExifIfd = 34665;
constexpr uint16_t kTagGpsIfd = 34853;
constexpr char kExifId[6] = {'E', 'x', 'i', 'f', 0, 0};

// The bytes of an ISO base media item or JPEG XL box, owned by the reader placed on them.
class OwnedBytes final : public tiff::ByteSource {
 public:
  explicit OwnedBytes(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  bool read_at(uint64_t position, std::span<uint8_t> out) override {
    return tiff::BufferSource(ByteView(bytes_.data(), bytes_.size())).read_at(position, out);
  }

 private:
  std::vector<uint8_t> bytes_;
};

std::optional<std::vector<uint8_t>> read_exact(tiff::ByteSource& file, uint64_t offset,
                                               std::size_t n) {
  std::vector<uint8_t> out(n);
  if (!file.read_at(offset, out)) return std::nullopt;
  return out;
}

// A reader on the TIFF header at `base` of the source, under the limit when one is set.
std::optional<MetadataContainer> place_reader(std::unique_ptr<tiff::ByteSource> source,
                                              MetadataContainer::Form form, uint64_t base,
                                              std::optional<uint64_t> limit) {
  if (limit && *limit < 8) return std::nullopt;
  auto reader = tiff::open_tiff_header(std::move(source), base);
  if (!reader) return std::nullopt;
  reader->known_length = limit;
  return MetadataContainer{form, std::move(*reader)};
}

bool starts_with(ByteView v, std::size_t at, std::string_view text) {
  return v.contains(at, text.size()) && std::memcmp(v.data() + at, text.data(), text.size()) == 0;
}

bool is_exif_id(ByteView v, std::size_t at) {
  return starts_with(v, at, std::string_view(kExifId, sizeof kExifId));
}

std::optional<MetadataContainer> open_container(std::unique_ptr<tiff::ByteSource> file,
                                                std::optional<uint64_t> file_size,
                                                MetadataContainer::Form form) {
  // Each recognised format returns from its own branch, so a JPEG without Exif gives none and is
  // not tried as TIFF. Without a known size nothing is opened.
  if (!file_size) return std::nullopt;
  const std::size_t n =
      static_cast<std::size_t>(std::min<uint64_t>(*file_size, ExifLimits::kSniffBytes));
  auto head_bytes = read_exact(*file, 0, n);
  if (!head_bytes) return std::nullopt;
  const ByteView head(head_bytes->data(), head_bytes->size());
  // Moves the file into the reader, so it can be used once. The search passed as its argument has
  // finished with the file by then, since arguments are evaluated before the body runs. The offset
  // counts from `start`, and the test keeps the sum from wrapping.
  const auto file_span = [&](std::optional<FoundSpan> span, uint64_t start) {
    if (!span || span->offset > std::numeric_limits<uint64_t>::max() - start) {
      return std::optional<MetadataContainer>();
    }
    return place_reader(std::move(file), form, start + span->offset, span->length);
  };

  // The JPEG inside is located by two big-endian words at bytes 84 and 88, so the sniffed head
  // must reach 92 bytes. With that JPEG at 148 and its Exif span at 12, the TIFF header sits at
  // 160.
  if (n >= 15 && starts_with(head, 0, "FUJIFILMCCD-RAW")) {
    const auto jpeg_offset = head.read_at<uint32_t>(84, ByteOrder::kBig);
    const auto jpeg_length = head.read_at<uint32_t>(88, ByteOrder::kBig);
    if (!jpeg_offset || !jpeg_length) return std::nullopt;
    return file_span(find_jpeg_exif(*file, *jpeg_offset, *jpeg_length), *jpeg_offset);
  }
  if (n >= 2 && head[0] == 0xFF && head[1] == 0xD8) {
    return file_span(
        find_jpeg_exif(*file, 0, std::min<uint64_t>(*file_size, ExifLimits::kJpegSearch)), 0);
  }
  if (n >= 8 && starts_with(head, 0, "\x89PNG\r\n\x1a\n")) {
    return file_span(find_png_exif(*file, *file_size), 0);
  }
  if (n >= 12 && starts_with(head, 0, "RIFF") && starts_with(head, 8, "WEBP")) {
    return file_span(find_webp_exif(*file), 0);
  }
  if (n >= 8 && starts_with(head, 4, "ftyp") && has_heif_brand(head)) {
    auto item = read_isobmff_metadata(*file, *file_size);
    if (!item) return std::nullopt;
    return open_exif_item_tiff(std::move(*item));
  }
  static constexpr uint8_t kJxlSignature[12] = {0,   0,   0,    0x0C, 'J',  'X',
                                                'L', ' ', 0x0D, 0x0A, 0x87, 0x0A};
  if (n >= 12 && std::memcmp(head.data(), kJxlSignature, 12) == 0) {
    auto payload = find_jxl_exif(*file, *file_size);
    if (!payload) return std::nullopt;
    return open_exif_item_tiff(std::move(*payload));
  }
  // TIFF, DNG and the TIFF-based raw formats: the header at offset 0, no limit.
  return place_reader(std::move(file), form, 0, std::nullopt);
}

std::optional<uint64_t> path_size(const std::string& path) {
  std::error_code ec;
  const uint64_t size = std::filesystem::file_size(path, ec);
  if (ec) return std::nullopt;
  return size;
}

}  // namespace

std::optional<MetadataContainer> open_metadata_container(const std::string& path) {
  auto file = tiff::FileSource::open(path);
  if (!file) return std::nullopt;
  return open_container(std::move(file), path_size(path), MetadataContainer::Form::kFile);
}

std::optional<MetadataContainer> open_metadata_container(ByteView file) {
  return open_container(std::make_unique<tiff::BufferSource>(file), file.size(),
                        MetadataContainer::Form::kBorrowed);
}

std::optional<MetadataContainer> open_exif_item_tiff(std::vector<uint8_t> bytes) {
  // The length is saved first because the vector is moved into its source in the call at the end.
  const uint64_t length = bytes.size();
  const auto tiff_offset =
      ByteView(bytes.data(), bytes.size()).read_at<uint32_t>(0, ByteOrder::kBig);
  if (!tiff_offset) return std::nullopt;
  // The first word is the distance from byte 4 to the TIFF header, added in 64 bits so it cannot
  // wrap. With a distance of 0 and an Exif id at byte 4, the header is at 10; a distance of 6
  // leads to the same place directly.
  uint64_t start = 4 + uint64_t{*tiff_offset};
  if (start >= length || length - start < 8) return std::nullopt;
  // More than 13 bytes means at least 14, the 6 of the id plus the 8 of a TIFF header.
  if (length - start > 13 && is_exif_id(ByteView(bytes.data(), bytes.size()), start)) start += 6;
  return place_reader(std::make_unique<OwnedBytes>(std::move(bytes)),
                      MetadataContainer::Form::kBuffer, start, length - start);
}

std::optional<MetadataContainer> open_borrowed_tiff(ByteView bytes, uint64_t tiff_start,
                                                    uint64_t limit) {
  return place_reader(std::make_unique<tiff::BufferSource>(bytes),
                      MetadataContainer::Form::kBorrowed, tiff_start, limit);
}

// The visitor gets the marker, the payload position and its length, and returns false to stop.
// Stopping, the end marker and the start of scan all count as kEnded; a window that runs out gives
// kOutOfData, and other faults give kDamaged.
JpegWalk walk_jpeg_segments(ByteView b,
                            const std::function<bool(uint8_t, std::size_t, std::size_t)>& visit) {
  if (b.size() < 2 || b[0] != 0xFF || b[1] != base::kJpegSoi) return JpegWalk::kDamaged;
  base::JpegSegmentReader segments(b);
  for (;;) {
    auto seg = segments.next_partial();
    if (!seg) {
      // The window ends inside a marker or its length: more of the stream would go on.
      const bool short_window = seg.error() == base::JpegSegmentFault::kEnd ||
                                seg.error() == base::JpegSegmentFault::kNoLength;
      return short_window ? JpegWalk::kOutOfData : JpegWalk::kDamaged;
    }
    if (seg->marker == base::kJpegEoi || seg->marker == base::kJpegSos) return JpegWalk::kEnded;
    if (base::jpeg_standalone_marker(seg->marker)) continue;
    const std::size_t payload = seg->offset + base::JpegLimits::kSegmentHeaderBytes;
    // A segment cut off by the window is still handed to the visitor, with its bytes up to
    // seg->end, and only then reported as out of data, so a partial Exif segment can be used.
    if (!visit(seg->marker, payload, seg->end - payload)) return JpegWalk::kEnded;
    if (seg->cut) return JpegWalk::kOutOfData;
  }
}

std::optional<FoundSpan> find_jpeg_exif(tiff::ByteSource& file, uint64_t start, uint64_t length) {
  if (length < 2) return std::nullopt;
  auto bytes = read_exact(
      file, start, static_cast<std::size_t>(std::min<uint64_t>(length, ExifLimits::kJpegSearch)));
  if (!bytes) return std::nullopt;
  const ByteView b(bytes->data(), bytes->size());
  std::optional<FoundSpan> found;
  // Segments with the same marker but no Exif id are passed over; the first with the id ends the
  // walk. For a segment right after the two opening bytes, the payload starts at 6, so the TIFF
  // data is at 12, and a payload of 1000 leaves 994. Offsets count from `start`.
  walk_jpeg_segments(b, [&](uint8_t marker, std::size_t payload, std::size_t payload_length) {
    if (marker != 0xE1 || !is_exif_id(b, payload)) return true;
    if (payload_length >= 6) found = FoundSpan{payload + 6, payload_length - 6};
    return false;
  });
  return found;
}

void walk_png_chunks(tiff::ByteSource& file,
                     const std::function<bool(uint32_t, uint64_t, uint64_t)>& visit) {
  // Chunks start after the 8-byte signature. Each takes 12 bytes beyond its data, for length, type
  // and checksum, so a first chunk of 13 bytes at 8 puts the next at 33. The step cap ends the
  // walk on files with very many chunks.
  uint64_t p = 8;
  for (std::size_t steps = 0; steps < ExifLimits::kMaxPngChunks; ++steps) {
    uint8_t head_bytes[8];
    if (!file.read_at(p, head_bytes)) return;
    base::ByteCursor head(ByteView(head_bytes, sizeof head_bytes), ByteOrder::kBig);
    const uint64_t length = *head.u32();
    const uint32_t type = *head.u32();
    if (type == fourcc("IEND") || !visit(type, p + 8, length)) return;
    p += length + 12;
  }
}

std::optional<FoundSpan> find_png_exif(tiff::ByteSource& file, uint64_t file_size) {
  std::optional<FoundSpan> found;
  walk_png_chunks(file, [&](uint32_t type, uint64_t data, uint64_t length) {
    if (type != fourcc("eXIf")) return true;
    uint8_t id[6];
    if (file_size < data + length || !file.read_at(data, id)) return false;
    // The id is optional here: with it, a chunk of 100 bytes yields a span of 94 that starts 6
    // later. The length test keeps the subtraction from wrapping.
    const uint64_t skip = is_exif_id(ByteView(id, sizeof id), 0) && length > 5 ? 6 : 0;
    found = FoundSpan{data + skip, length - skip};
    return false;
  });
  return found;
}

std::optional<FoundSpan> find_webp_chunk(tiff::ByteSource& file, uint32_t code) {
  uint8_t head_bytes[12];
  if (!file.read_at(0, head_bytes)) return std::nullopt;
  const ByteView head(head_bytes, sizeof head_bytes);
  if (!head.starts_with("RIFF") || !starts_with(head, 8, "WEBP")) return std::nullopt;
  const uint64_t riff_size = *head.read_at<uint32_t>(4, ByteOrder::kLittle);
  uint64_t b = 12;
  // The RIFF size counts from byte 8, so the data ends at riff_size + 8; b <= riff_size therefore
  // means that a chunk header of 8 bytes still fits.
  for (std::size_t listed = 0; b <= riff_size && listed < ExifLimits::kMaxWebpChunks; ++listed) {
    uint8_t chunk_bytes[8];
    if (!file.read_at(b, chunk_bytes)) break;
    const ByteView chunk(chunk_bytes, sizeof chunk_bytes);
    const uint64_t size = *chunk.read_at<uint32_t>(4, ByteOrder::kLittle);
    if (b + 8 + size > riff_size + 8) break;
    if (*chunk.read_at<uint32_t>(0, ByteOrder::kBig) == code) return FoundSpan{b + 8, size};
    // Chunks are padded to an even length: one of 5 bytes at 12 is followed by the next at 26.
    b += 8 + size + (size % 2);
  }
  return std::nullopt;
}

std::optional<FoundSpan> find_webp_exif(tiff::ByteSource& file) {
  auto found = find_webp_chunk(file, fourcc("EXIF"));
  if (!found || found->length < 8) return std::nullopt;
  uint8_t id[6];
  if (found->length > 13 && file.read_at(found->offset, id) &&
      is_exif_id(ByteView(id, sizeof id), 0)) {
    found->offset += 6;
    found->length -= 6;
  }
  return found;
}

bool has_heif_brand(ByteView header) {
  static constexpr const char* kBrands[] = {"mif1", "msf1", "heic", "hevc", "miaf", "avif", "heim",
                                            "hevm", "heis", "avis", "hevs", "heix", "hevx"};
  const auto is_brand = [&](std::size_t at) {
    return std::any_of(std::begin(kBrands), std::end(kBrands),
                       [&](const char* b) { return std::memcmp(header.data() + at, b, 4) == 0; });
  };
  if (header.size() < 8 || !starts_with(header, 4, "ftyp")) return false;
  // Works on at most 64 bytes, rounded down to whole brands: 30 bytes give 28, so brands at 16, 20
  // and 24 are tried. A result of 8 means that the major brand at 8 is incomplete. Bytes 12 to 15
  // hold a version number and are skipped.
  const std::size_t a = std::min<std::size_t>(header.size(), 64) / 4 * 4;
  if (a == 8) return false;
  if (is_brand(8)) return true;
  for (std::size_t at = 16; at + 4 <= a; at += 4) {
    if (is_brand(at)) return true;
  }
  return false;
}

std::optional<std::vector<uint8_t>> decompress_brob(tiff::ByteSource& file, uint64_t offset,
                                                    uint64_t length) {
  std::unique_ptr<BrotliDecoderState, void (*)(BrotliDecoderState*)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
  if (!state) return std::nullopt;
  std::vector<uint8_t> out;
  uint8_t input[4096];
  uint8_t chunk[65536];
  uint64_t consumed = 0;
  std::size_t avail_in = 0;
  const uint8_t* next_in = input;
  for (;;) {
    // New input is fetched only when the last block is used up, since the decoder may stop with
    // input left when the output chunk is full.
    if (avail_in == 0 && consumed < length) {
      const std::size_t n =
          static_cast<std::size_t>(std::min<uint64_t>(sizeof input, length - consumed));
      if (!file.read_at(offset + consumed, std::span<uint8_t>(input, n))) return std::nullopt;
      consumed += n;
      avail_in = n;
      next_in = input;
    }
    std::size_t avail_out = sizeof chunk;
    uint8_t* next_out = chunk;
    const BrotliDecoderResult result = BrotliDecoderDecompressStream(
        state.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    const std::size_t produced = sizeof chunk - avail_out;
    // The limit applies to the unpacked size, because a small box can expand a great deal, and it
    // is tested before the bytes are added.
    if (out.size() + produced > ExifLimits::kMaxBox) return std::nullopt;
    out.insert(out.end(), chunk, chunk + produced);
    if (result == BROTLI_DECODER_RESULT_SUCCESS) return out;
    if (result == BROTLI_DECODER_RESULT_ERROR) return std::nullopt;
    // The decoder wants more but the box has been read to its end, so the stream is cut short and
    // its partial output is dropped.
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT && avail_in == 0 && consumed >= length) {
      return std::nullopt;
    }
  }
}

std::optional<std::vector<uint8_t>> find_jxl_exif(tiff::ByteSource& file, uint64_t file_size) {
  for (const FileBox& box : list_file_boxes(file, file_size)) {
    // A brob box starts with the four-letter type of the box it packs, and the compressed data
    // follows. Packed boxes of other types are passed over. The result has the same form as a
    // plain Exif box, so open_exif_item_tiff takes either.
    if (box.box_type == fourcc("brob")) {
      const uint64_t m = box.payload_length;
      if (m < 4 || m > ExifLimits::kMaxBox) continue;
      uint8_t inner[4];
      if (!file.read_at(box.payload_offset, inner)) return std::nullopt;
      if (std::memcmp(inner, "Exif", 4) == 0) {
        return decompress_brob(file, box.payload_offset + 4, m - 4);
      }
    } else if (box.box_type == fourcc("Exif")) {
      return read_file_span(file, box.payload_offset, box.payload_length);
    }
  }
  return std::nullopt;
}

std::optional<tiff::IfdMap> read_tiff_ifd(MetadataContainer& reader, uint64_t offset) {
  auto ifd = tiff::read_ifd(reader.reader, offset);
  if (!ifd) return std::nullopt;
  return std::move(*ifd);
}

std::optional<std::vector<uint8_t>> read_tiff_entry_value(MetadataContainer& reader,
                                                          const tiff::IfdEntry& entry) {
  if (tiff::field_type_size(entry.field_type) == 0) return std::nullopt;
  auto bytes = tiff::entry_data_bytes(reader.reader, entry);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

std::optional<std::string> read_tiff_ascii_tag(MetadataContainer& reader,
                                               const tiff::IfdEntry& entry) {
  if (entry.field_type != tiff::kTypeAscii || entry.count > ExifLimits::kMaxEntryValue) {
    return std::nullopt;
  }
  auto value = read_tiff_entry_value(reader, entry);
  if (!value) return std::nullopt;
  tiff::TiffField field;
  field.field_type = entry.field_type;
  field.count = entry.count;
  field.value = std::move(*value);
  return tiff::read_tiff_ascii_entry(field);
}

std::optional<uint32_t> ifd_pointer(const tiff::IfdMap& ifd, uint16_t tag, bool little_endian) {
  auto it = ifd.find(tag);
  // A pointer stored in any other type, such as SHORT, is refused. The offset is decoded from the
  // entry here, hence the need for the byte order.
  if (it == ifd.end() ||
      (it->second.field_type != tiff::kTypeLong && it->second.field_type != tiff::kTypeIfd)) {
    return std::nullopt;
  }
  return it->second.offset(little_endian ? ByteOrder::kLittle : ByteOrder::kBig);
}

bool is_exif_copy_tag(uint16_t tag) {
  // Applied to the Exif directory: tags from 0xC000 up are left out, as are four single ones
  // below, so 40961 passes and 40962 does not.
  return tag < 0xC000 && tag != 37500 && tag != 40962 && tag != 40963 && tag != 40965;
}

bool is_gps_tag(uint16_t tag) {
  return tag < 32;
}

namespace {

using TagFilter = bool (*)(uint16_t);

bool keeps_ifd0(Ifd0Filter filter, uint16_t tag) {
  switch (filter) {
    case Ifd0Filter::kDescriptive:
      return tag == 270 || tag == 271 || tag == 272 || tag == 315 || tag == 33432;
    case Ifd0Filter::kMakeAndModel:
      return tag == 271 || tag == 272;
    case Ifd0Filter::kDateTime:
      return tag == 306;
    case Ifd0Filter::kOrientation:
      return tag == 274;
  }
  return false;
}

// Turns every multi-byte element of a big-endian value little-endian.
void to_little_endian(std::vector<uint8_t>& value, uint16_t field_type) {
  // A rational is swapped as two separate words: 00 00 00 01 00 00 00 02 becomes 01 00 00 00 02 00
  // 00 00. Swapping all eight bytes at once would also exchange numerator and denominator. Types
  // not listed keep their bytes.
  std::size_t width = 0;
  switch (field_type) {
    case tiff::kTypeShort:
    case tiff::kTypeSShort:
      width = 2;
      break;
    case tiff::kTypeLong:
    case tiff::kTypeSLong:
    case tiff::kTypeFloat:
    case tiff::kTypeRational:  // numerator and denominator each
    case tiff::kTypeSRational:
      width = 4;
      break;
    case tiff::kTypeDouble:
      width = 8;
      break;
    default:
      return;
  }
  for (std::size_t at = 0; at + width <= value.size(); at += width) {
    std::reverse(value.begin() + at, value.begin() + at + width);
  }
}

// Entries that are filtered out, too large, of a type outside 1 to 12, or unreadable are skipped
// one by one and do not fail the list. Values come out little-endian whatever the order of the
// source, so an ExifEntry carries no byte order.
template <class Keep>
std::vector<ExifEntry> decode_entries(MetadataContainer& reader, const tiff::IfdMap& ifd,
                                      Keep keep) {
  std::vector<ExifEntry> out;
  for (const auto& [tag, entry] : ifd) {
    if (!keep(tag) || entry.field_type < 1 || entry.field_type > 12) continue;
    if (entry.byte_size() > ExifLimits::kMaxEntryValue) continue;
    auto value = read_tiff_entry_value(reader, entry);
    if (!value) continue;
    if (!reader.little_endian()) to_little_endian(*value, entry.field_type);
    out.push_back(ExifEntry{std::move(*value), entry.count, tag, entry.field_type});
  }
  return out;
}

std::vector<ExifEntry> read_pointed(MetadataContainer& reader, const tiff::IfdMap& ifd0,
                                    uint16_t pointer_tag, TagFilter keep) {
  // Each failure gives an empty list, so a missing or damaged Exif or GPS directory does not cost
  // the entries already read from IFD0.
  auto offset = ifd_pointer(ifd0, pointer_tag, reader.little_endian());
  if (!offset) return {};
  auto ifd = read_tiff_ifd(reader, *offset);
  if (!ifd) return {};
  return decode_entries(reader, *ifd, keep);
}

// Steps IFD0 to GPS of the walk; none only when IFD0 cannot be read.
std::optional<ExifEntries> walk_lists(MetadataContainer& reader, Ifd0Filter filter) {
  auto ifd0 = read_tiff_ifd(reader, reader.first_ifd_offset());
  if (!ifd0) return std::nullopt;
  ExifEntries lists;
  lists.ifd0_entries =
      decode_entries(reader, *ifd0, [filter](uint16_t tag) { return keeps_ifd0(filter, tag); });
  // The pointers are looked up in the unfiltered IFD0, so they are found although no Ifd0Filter
  // keeps their tags.
  lists.exif_entries = read_pointed(reader, *ifd0, kTagExifIfd, is_exif_copy_tag);
  lists.gps_entries = read_pointed(reader, *ifd0, kTagGpsIfd, is_gps_tag);
  return lists;
}

std::optional<ExifEntries> unless_empty(ExifEntries lists) {
  // GPS entries alone do not count: a result with only those becomes none.
  if (lists.ifd0_entries.empty() && lists.exif_entries.empty()) return std::nullopt;
  return lists;
}

bool has_tiff_header(ByteView block) {
  return block.size() >= 8 && tiff::tiff_header_order(ByteView(block.data(), 8)).has_value();
}

// The first IFD of a separate Exif or GPS block decoded through its filter, or none.
std::optional<std::vector<ExifEntry>> read_block_ifd(std::optional<ByteView> block,
                                                     TagFilter keep) {
  if (!block || !has_tiff_header(*block)) return std::nullopt;
  auto reader = open_borrowed_tiff(*block, 0, block->size());
  if (!reader) return std::nullopt;
  auto ifd = read_tiff_ifd(*reader, reader->first_ifd_offset());
  if (!ifd) return std::nullopt;
  return decode_entries(*reader, *ifd, keep);
}

}  // namespace

std::optional<ExifEntries> read_exif_walk(MetadataContainer& container, Ifd0Filter filter) {
  auto lists = walk_lists(container, filter);
  if (!lists) return std::nullopt;
  return unless_empty(std::move(*lists));
}

std::optional<ExifEntries> read_exif_walk(const std::string& path, Ifd0Filter filter) {
  auto container = open_metadata_container(path);
  if (!container) return std::nullopt;
  return read_exif_walk(*container, filter);
}

std::optional<ExifEntries> read_exif_entries(const std::string& path) {
  return read_exif_walk(path, Ifd0Filter::kDescriptive);
}

std::optional<ExifEntries> read_photo_exif_for_decode(std::optional<ByteView> main_block,
                                                      std::optional<ByteView> exif_block,
                                                      std::optional<ByteView> gps_block) {
  ExifEntries lists;
  if (main_block && has_tiff_header(*main_block)) {
    if (auto reader = open_borrowed_tiff(*main_block, 0, main_block->size())) {
      if (auto read = walk_lists(*reader, Ifd0Filter::kDescriptive)) {
        // A main block that yields neither IFD0 nor Exif entries is dropped whole, along with its
        // GPS entries.
        if (!read->ifd0_entries.empty() || !read->exif_entries.empty()) lists = std::move(*read);
      }
    }
  }
  // Runs after the main block because a separate block replaces the matching list as a whole,
  // without merging. A readable block with no kept entries replaces it too, with an empty list.
  if (auto exif = read_block_ifd(exif_block, is_exif_copy_tag))
    lists.exif_entries = std::move(*exif);
  if (auto gps = read_block_ifd(gps_block, is_gps_tag)) lists.gps_entries = std::move(*gps);
  return unless_empty(std::move(lists));
}

}  // namespace trevanoke::interop
