/*
 * Finds the XMP packet inside a photo file by trying the places its container can hold one.
 * find_embedded_xmp tries the TIFF tag first, then picks a finder from the leading bytes, and for
 * photos that are not raw falls back to a plain text scan. Most finders only work out a byte span
 * and hand it to stored_packet, which reads it under a size cap; packet_of then extracts the text
 * and records why the bytes are refused, if they are. Compressed packets go to packet_of directly,
 * without a file range. No state is kept between calls, and damage or a failed read ends in an
 * empty result.
 */
#include "trevanoke/interop/embedded_xmp.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string_view>

#include "trevanoke/base/text.h"
#include "trevanoke/interop/isobmff_items.h"
#include "trevanoke/interop/table_text.h"
#include "trevanoke/interop/xmp_document.h"

namespace trevanoke::interop {

namespace {

using base::ByteOrder;

constexpr std::string_view kXmpMetaOpen = "<x:xmpmeta";
constexpr std::string_view kXmpMetaClose = "</x:xmpmeta>";
// The length is given explicitly because the closing NUL is part of the identifier: 28 characters
// and the NUL make 29. Built from the literal alone, the view would stop before it.
constexpr std::string_view kJpegXmpId{"http://ns.adobe.com/xap/1.0/\0", 29};
constexpr std::string_view kPngXmpKeyword{"XML:com.adobe.xmp\0", 18};
constexpr uint8_t kCr3XmpUuid[16] = {0xBE, 0x7A, 0xCF, 0xCB, 0x97, 0xA9, 0x42, 0xE8,
                                     0x9C, 0x71, 0x99, 0x94, 0x91, 0xE3, 0xAF, 0xAC};

// Where the packet text lies in a block (the rules of extract_xmp_text).
std::optional<FoundSpan> xmp_text_span(std::string_view s) {
  while (!s.empty() && s.back() == '\0') s.remove_suffix(1);
  // A block of nothing but NULs ends here. Trimming touches only the tail, so the offsets still
  // count from the start of the caller's block, which lets scan_xmp use them as file offsets.
  if (s.empty()) return std::nullopt;
  if (const std::size_t open = s.find(kXmpMetaOpen); open != std::string_view::npos) {
    // The search starts at the opening tag, so an earlier stray closing tag is ignored. With the
    // tags at 100 and 900, end is 912 and the span is 100 with length 812. A missing close or
    // invalid UTF-8 in the slice falls through to the test of the whole block.
    const std::size_t close = s.find(kXmpMetaClose, open);
    if (close != std::string_view::npos) {
      const std::size_t end = close + kXmpMetaClose.size();
      if (base::is_valid_utf8(s.substr(open, end - open))) return FoundSpan{open, end - open};
    }
  }
  if (s.find('<') != std::string_view::npos && base::is_valid_utf8(s) &&
      (s.find("rdf:RDF") != std::string_view::npos ||
       s.find("xmpmeta") != std::string_view::npos)) {
    return FoundSpan{0, s.size()};
  }
  return std::nullopt;
}

// The packet of stored bytes: its text, the check of the bytes whole (trailing NULs aside; what
// stands around the x:xmpmeta element, a document type declaration, is part of the packet) and
// the bytes' file range when they lie there as stored.
std::optional<EmbeddedXmp> packet_of(XmpPlace place, ByteView bytes,
                                     std::optional<FoundSpan> range) {
  // Only a block without packet text gives none. Text that fails the check is still returned, with
  // the reason in refused, so callers must look at that field. The range covers all the stored
  // bytes, not just the extracted slice.
  auto text = extract_xmp_text(bytes);
  if (!text) return std::nullopt;
  auto checked = check_stored_xmp_packet(bytes.as_chars(), *text);
  return EmbeddedXmp{place, std::move(*text), checked ? std::string() : checked.error().message,
                     range, std::nullopt};
}

std::optional<std::vector<uint8_t>> read_exact(tiff::ByteSource& file, uint64_t offset,
                                               uint64_t length) {
  return read_file_span(file, offset, length);
}

std::optional<EmbeddedXmp> stored_packet(XmpPlace place, tiff::ByteSource& file, FoundSpan span) {
  // Tested before the read, so a damaged length field cannot cause a huge allocation.
  if (span.length > XmpLimits::kMaxPacket) return std::nullopt;
  auto bytes = read_exact(file, span.offset, span.length);
  if (!bytes) return std::nullopt;
  return packet_of(place, ByteView(bytes->data(), bytes->size()), span);
}

// zlib data inflated, at most kMaxPacket bytes.
std::optional<std::vector<uint8_t>> inflate_capped(ByteView in) {
  // The cap is on the output, because a small compressed chunk can expand to far more than its own
  // size.
  auto out = inflate_zlib_bounded(in.data(), in.size(), XmpLimits::kMaxPacket);
  if (!out) return std::nullopt;
  return std::move(*out);
}

// The bounds test comes first, so a head shorter than the signature gives false and memcmp stays
// inside the buffer.
bool header_is(ByteView head, std::size_t at, std::string_view text) {
  return head.contains(at, text.size()) &&
         std::memcmp(head.data() + at, text.data(), text.size()) == 0;
}

}  // namespace

std::optional<std::string> extract_xmp_text(ByteView bytes) {
  const std::string_view s = bytes.as_chars();
  auto span = xmp_text_span(s);
  if (!span) return std::nullopt;
  return std::string(s.substr(span->offset, span->length));
}

std::optional<EmbeddedXmp> find_tiff_xmp(tiff::ByteSource& file, uint64_t file_size) {
  if (file_size <= 15) return std::nullopt;
  uint8_t header_bytes[8];
  if (!file.read_at(0, header_bytes)) return std::nullopt;
  // Only the plain TIFF signatures (II*\0 and MM\0*): the raw variants carry no packet here.
  const ByteView header(header_bytes, sizeof header_bytes);
  ByteOrder order;
  if (header.starts_with("II")) {
    order = ByteOrder::kLittle;
  } else if (header.starts_with("MM")) {
    order = ByteOrder::kBig;
  } else {
    return std::nullopt;
  }
  // Two, two and four bytes use up the eight-byte header exactly, which is why the reads below are
  // dereferenced without a check.
  base::ByteCursor head(header, order);
  (void)head.skip(2);
  // Read in the byte order just chosen, so the bytes 2A 00 after "II" and 00 2A after "MM" both
  // give 42.
  if (*head.u16() != 42) return std::nullopt;
  const uint64_t ifd = *head.u32();
  // A directory below offset 8 would overlap the header. The sums are made in 64 bits, so a large
  // 32-bit offset cannot wrap past the size test.
  if (ifd <= 7 || ifd + 2 > file_size) return std::nullopt;
  uint8_t count_bytes[2];
  if (!file.read_at(ifd, count_bytes)) return std::nullopt;
  const uint16_t count = *ByteView(count_bytes, 2).read_at<uint16_t>(0, order);
  // The entry count is limited before anything is allocated; at 4096 entries the directory is
  // 49,152 bytes.
  if (count < 1 || count > XmpLimits::kMaxIfdEntries || ifd + 2 + 12u * count > file_size) {
    return std::nullopt;
  }
  auto entry_bytes = read_exact(file, ifd + 2, 12u * count);
  if (!entry_bytes) return std::nullopt;
  base::ByteCursor entries(ByteView(entry_bytes->data(), entry_bytes->size()), order);
  for (uint16_t i = 0; i < count; ++i) {
    // count entries of 12 bytes were read, so each read is there.
    const uint16_t tag = *entries.u16();
    const uint16_t type = *entries.u16();
    const uint32_t n = *entries.u32();
    const uint64_t offset = *entries.u32();
    // The test stands after all four reads because the cursor must advance by the full 12 bytes
    // for each entry, wanted or not.
    if (tag != 700) continue;
    // A count of at least 5 cannot fit in the entry's four-byte value field, so that field is
    // surely an offset here. An unsuitable tag 700 ends the search instead of moving on to later
    // entries.
    if ((type != tiff::kTypeByte && type != tiff::kTypeAscii && type != tiff::kTypeUndefined) ||
        n < XmpLimits::kMinTagCount || n > XmpLimits::kMaxTagCount || offset <= 7 ||
        offset + n > file_size) {
      return std::nullopt;
    }
    auto packet = stored_packet(XmpPlace::kTiffTag, file, FoundSpan{offset, n});
    // With the directory at 8 and the tag in entry 3, this is 8 + 2 + 36 = 46.
    if (packet) packet->tiff_entry_offset = ifd + 2 + 12u * i;
    return packet;
  }
  return std::nullopt;
}

std::optional<EmbeddedXmp> find_cr3_xmp(tiff::ByteSource& file, uint64_t file_size) {
  for (const FileBox& box : list_file_boxes(file, file_size)) {
    // The minimum of 16 covers the uuid read and keeps the subtraction below from wrapping.
    if (box.box_type != fourcc("uuid") || box.payload_length < 16) continue;
    uint8_t uuid[16];
    if (!file.read_at(box.payload_offset, uuid)) return std::nullopt;
    if (std::memcmp(uuid, kCr3XmpUuid, 16) != 0) continue;
    return stored_packet(XmpPlace::kCr3Uuid, file,
                         FoundSpan{box.payload_offset + 16, box.payload_length - 16});
  }
  return std::nullopt;
}

std::optional<EmbeddedXmp> find_jpeg_xmp(tiff::ByteSource& file, uint64_t file_size) {
  const uint64_t cap = std::min(file_size, XmpLimits::kMaxJpegHeader);
  // Each pass reads again from the start of the file with a window four times as large: 64 KiB,
  // 256 KiB, 1 MiB, 4 MiB, then 16 MiB. The test at the end of the loop stops it once the window
  // reaches the cap.
  for (uint64_t window = ExifLimits::kJpegSearch;; window *= 4) {
    const uint64_t n = std::min(window, cap);
    auto bytes = read_exact(file, 0, n);
    if (!bytes) return std::nullopt;
    const ByteView b(bytes->data(), bytes->size());
    std::optional<FoundSpan> found;
    bool need_more = false;
    const JpegWalk walk =
        walk_jpeg_segments(b, [&](uint8_t marker, std::size_t payload, std::size_t length) {
          // APP1 also carries Exif, so the marker alone proves nothing and other segments are
          // passed over. Skipping those shorter than the identifier keeps the length subtraction
          // below from wrapping.
          if (marker != 0xE1 || length < kJpegXmpId.size()) return true;
          // The segment starts inside the window but its identifier runs past the end, so the walk
          // stops and a larger window is asked for.
          if (!b.contains(payload, kJpegXmpId.size())) {
            need_more = true;
            return false;
          }
          if (!header_is(b, payload, kJpegXmpId)) return true;
          found = FoundSpan{payload + kJpegXmpId.size(), length - kJpegXmpId.size()};
          return false;
        });
    // Only the identifier had to lie in the window. The packet is read from the file by its span,
    // so it may reach beyond the window.
    if (found) return stored_packet(XmpPlace::kJpegApp1, file, *found);
    // Gives up when the walk came to its own end without lacking data, or when there is nothing
    // more to read within the cap.
    if ((!need_more && walk != JpegWalk::kOutOfData) || n == cap) return std::nullopt;
  }
}

std::optional<EmbeddedXmp> find_png_xmp(tiff::ByteSource& file, uint64_t file_size) {
  std::optional<EmbeddedXmp> packet;
  walk_png_chunks(file, [&](uint32_t type, uint64_t data, uint64_t length) {
    // The two extra bytes are the compression flag and method, so both can be indexed below
    // without a further check. Returning true goes on to the next chunk, false ends the walk.
    if (type != fourcc("iTXt") || length < kPngXmpKeyword.size() + 2) return true;
    uint8_t keyword[18];
    if (!file.read_at(data, keyword)) return false;
    if (std::memcmp(keyword, kPngXmpKeyword.data(), kPngXmpKeyword.size()) != 0) return true;
    // From here on the chunk is the XMP one, and each path ends the walk, with or without a
    // packet.
    if (length > XmpLimits::kMaxPacket || data + length > file_size) return false;
    auto bytes = read_exact(file, data, length);
    if (!bytes) return false;
    // Keyword, compression flag and method, language tag, translated keyword, then the text.
    const ByteView chunk(bytes->data(), bytes->size());
    const std::size_t flags = kPngXmpKeyword.size();
    const bool compressed = chunk[flags] == 1;
    std::size_t at = flags + 2;
    // Steps over two NUL-terminated fields. When both are empty, at goes from 20 to 21 to 22,
    // where the text begins. A missing terminator means a damaged chunk.
    for (int field = 0; field < 2; ++field) {
      const void* nul =
          at < chunk.size() ? std::memchr(chunk.data() + at, 0, chunk.size() - at) : nullptr;
      if (nul == nullptr) return false;
      at = static_cast<std::size_t>(static_cast<const uint8_t*>(nul) - chunk.data()) + 1;
    }
    const ByteView text(chunk.data() + at, chunk.size() - at);
    if (!compressed) {
      packet = packet_of(XmpPlace::kPngItxt, text, FoundSpan{data + at, text.size()});
    } else if (chunk[flags + 1] == 0) {
      // Method 0 is zlib. No range is given, because the file holds the compressed bytes and not
      // the packet itself.
      if (auto inflated = inflate_capped(text)) {
        packet = packet_of(XmpPlace::kPngItxt, ByteView(inflated->data(), inflated->size()),
                           std::nullopt);
      }
    }
    return false;
  });
  return packet;
}

// The size is not needed here, but the parameter keeps the signature the Finder pointer requires.
std::optional<EmbeddedXmp> find_webp_xmp(tiff::ByteSource& file, uint64_t) {
  auto span = find_webp_chunk(file, fourcc("XMP "));
  if (!span) return std::nullopt;
  return stored_packet(XmpPlace::kWebpChunk, file, *span);
}

std::optional<EmbeddedXmp> find_jxl_xmp(tiff::ByteSource& file, uint64_t file_size) {
  for (const FileBox& box : list_file_boxes(file, file_size)) {
    if (box.box_type == fourcc("xml ")) {
      return stored_packet(XmpPlace::kJxlBox, file, {box.payload_offset, box.payload_length});
    }
    // A brob payload starts with the four-byte type of the box it wraps. The minimum of 4 covers
    // that read and the subtraction below.
    if (box.box_type != fourcc("brob") || box.payload_length < 4 ||
        box.payload_length > XmpLimits::kMaxPacket) {
      continue;
    }
    uint8_t inner[4];
    if (!file.read_at(box.payload_offset, inner)) return std::nullopt;
    // Other metadata can be wrapped the same way, so a different inner type is passed over and not
    // treated as an error.
    if (std::memcmp(inner, "xml ", 4) != 0) continue;
    auto bytes = decompress_brob(file, box.payload_offset + 4, box.payload_length - 4);
    if (!bytes) return std::nullopt;
    return packet_of(XmpPlace::kJxlBox, ByteView(bytes->data(), bytes->size()), std::nullopt);
  }
  return std::nullopt;
}

std::optional<EmbeddedXmp> find_isobmff_xmp(tiff::ByteSource& file, uint64_t file_size) {
  auto meta = read_heif_meta(file, file_size);
  if (!meta) return std::nullopt;
  const auto is_xmp_item = [&](uint32_t id) {
    return std::any_of(meta->items.begin(), meta->items.end(), [&](const HeifItemInfo& i) {
      return i.item_id == id && i.item_type == fourcc("mime") &&
             i.content_type == "application/rdf+xml";
    });
  };
  // The packet that describes the primary image first, then any other XMP item.
  std::vector<uint32_t> candidates =
      heif_referring_items(*meta, fourcc("cdsc"), meta->primary_item);
  // Items already listed as referring to the primary image are added again. The repeats do no
  // harm, because the loop returns at the first XMP item it meets.
  for (const HeifItemInfo& i : meta->items) candidates.push_back(i.item_id);
  for (uint32_t id : candidates) {
    if (!is_xmp_item(id)) continue;
    auto bytes = read_heif_item_bytes(*meta, file, file_size, id);
    if (!bytes) return std::nullopt;
    std::optional<FoundSpan> range;
    // Construction method 0 means the extents are file offsets. With another method or several
    // extents the bytes do not lie in the file as one piece, so the range stays empty.
    if (auto extents = heif_item_extents(meta->locations, id);
        extents && extents->construction_method == 0 && extents->extents.size() == 1) {
      range = FoundSpan{extents->extents[0].extent_offset, extents->extents[0].extent_length};
    }
    return packet_of(XmpPlace::kIsobmffItem, ByteView(bytes->data(), bytes->size()), range);
  }
  return std::nullopt;
}

std::optional<EmbeddedXmp> scan_xmp(tiff::ByteSource& file, uint64_t file_size) {
  // Reading from offset 0 makes the span found in the block a file range as well. A packet cut off
  // by the limit has no closing tag, so only the whole-block rule could still accept it.
  auto bytes = read_exact(file, 0, std::min<uint64_t>(file_size, XmpLimits::kScanBytes));
  if (!bytes) return std::nullopt;
  const std::string_view s(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  auto span = xmp_text_span(s);
  if (!span) return std::nullopt;
  // The text found is all the scan knows of the packet's bytes.
  const std::string_view text = s.substr(span->offset, span->length);
  auto checked = check_xmp_packet(text);
  return EmbeddedXmp{XmpPlace::kScan, std::string(text),
                     checked ? std::string() : checked.error().message, span, std::nullopt};
}

std::optional<EmbeddedXmp> find_embedded_xmp(tiff::ByteSource& file, uint64_t file_size,
                                             bool is_raw) {
  // Tried for raw and other photos alike, since many raw formats are built on TIFF.
  if (auto packet = find_tiff_xmp(file, file_size)) return packet;
  const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(file_size, 64));
  std::vector<uint8_t> head_bytes(n);
  if (!file.read_at(0, head_bytes)) return std::nullopt;
  const ByteView head(head_bytes.data(), head_bytes.size());
  if (is_raw) {
    // A CR3 file opens with a box whose four-byte size comes before the type and brand, hence the
    // offset of 4.
    if (file_size >= 16 && header_is(head, 4, "ftypcrx ")) return find_cr3_xmp(file, file_size);
    return std::nullopt;
  }
  using Finder = std::optional<EmbeddedXmp> (*)(tiff::ByteSource&, uint64_t);
  Finder finder = nullptr;
  // Compared as a byte array because it starts with zeros; a string_view made from such a literal
  // would be empty.
  static constexpr uint8_t kJxlSignature[12] = {0,   0,   0,    0x0C, 'J',  'X',
                                                'L', ' ', 0x0D, 0x0A, 0x87, 0x0A};
  if (header_is(head, 0, "\xFF\xD8")) {
    finder = find_jpeg_xmp;
  } else if (header_is(head, 0, "\x89PNG\r\n\x1a\n")) {
    finder = find_png_xmp;
  } else if (header_is(head, 0, "RIFF") && header_is(head, 8, "WEBP")) {
    finder = find_webp_xmp;
  } else if (n >= 12 && std::memcmp(head.data(), kJxlSignature, 12) == 0) {
    finder = find_jxl_xmp;
  } else if (has_heif_brand(head)) {
    finder = find_isobmff_xmp;
  }
  // A finder that comes back empty leaves the scan as a last try. A packet with a refusal reason
  // still counts as found and is returned without scanning.
  if (finder != nullptr) {
    if (auto packet = finder(file, file_size)) return packet;
  }
  return scan_xmp(file, file_size);
}

std::optional<EmbeddedXmp> find_embedded_xmp(const std::string& path, bool is_raw) {
  std::error_code ec;
  // The error_code overload reports a missing or unreadable path as none, where the other one
  // would throw.
  const uint64_t size = std::filesystem::file_size(path, ec);
  if (ec) return std::nullopt;
  auto file = tiff::FileSource::open(path);
  if (!file) return std::nullopt;
  return find_embedded_xmp(*file, size, is_raw);
}

std::optional<EmbeddedXmp> find_embedded_xmp(ByteView file, bool is_raw) {
  // The source lives only for this call, which is enough because the result owns its text and
  // holds plain offsets.
  tiff::BufferSource source(file);
  return find_embedded_xmp(source, file.size(), is_raw);
}

}  // namespace trevanoke::interop
