// The XMP packet a photo file carries inside itself, with the place and byte range it was found
// at: TIFF/DNG tag 700 of the first IFD, the CR3 XMP uuid box, a JPEG APP1 XMP segment, a PNG
// iTXt "XML:com.adobe.xmp" chunk, a WebP "XMP " chunk, a JPEG XL "xml " box (plain or Brotli
// "brob"), a HEIF/AVIF "mime" item of type "application/rdf+xml", and the plain-text scan of
// the first 512 KiB that finds a packet in any other container.
//
// How to use it (the photo packet reader, the DNG embedding):
//   auto xmp = find_embedded_xmp(path, is_raw);   // none: the file has no readable packet
//   xmp->text    the packet text (extract_xmp_text of the stored bytes)
//   xmp->refused why the stored bytes, judged whole as a sidecar's text is, are no packet this
//                application reads (check_xmp_packet); empty when they are one
//   xmp->range   where the stored bytes lie in the file, present only when they are stored there
//                uncompressed in one piece; for tag 700 it is exactly the tag's value bytes
//                (value offset, count), and tiff_entry_offset is the file offset of the 12-byte
//                directory entry, so a writer can patch the packet in place.
// The finders read only what they need, never write, and give none on any damage or read error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "trevanoke/base/byte_reader.h"
#include "trevanoke/interop/exif_container.h"
#include "trevanoke/interop/isobmff_items.h"
#include "trevanoke/tiff/ifd_reader.h"

namespace trevanoke::interop {

enum class XmpPlace {
  kTiffTag,      // tag 700 of the first IFD (TIFF, DNG and the TIFF-based raws)
  kCr3Uuid,      // the top-level uuid box BE7ACFCB-97A9-42E8-9C71-999491E3AFAC
  kJpegApp1,     // APP1 "http://ns.adobe.com/xap/1.0/"
  kPngItxt,      // iTXt "XML:com.adobe.xmp"
  kWebpChunk,    // "XMP " chunk
  kJxlBox,       // "xml " box
  kIsobmffItem,  // "mime" item "application/rdf+xml" (HEIF, AVIF)
  kScan,         // text found by the scan of the file's first 512 KiB
};

struct XmpLimits {
  // The scan of a file whose container has no structured place for a packet: one read.
  static constexpr std::size_t kScanBytes = 512 * 1024;
  // Tag 700 counts a packet can have: a packet is more than "<x:x>", and 16,000,000 bytes is
  // far above any real packet (Lightroom's largest with history are a few MiB).
  static constexpr uint32_t kMinTagCount = 5;
  static constexpr uint32_t kMaxTagCount = 16'000'000;
  // First-IFD entries the tag 700 search accepts.
  static constexpr uint16_t kMaxIfdEntries = 4096;
  // JPEG header bytes searched for the APP1 XMP segment: APP segments come before the scan
  // data; the window grows from 64 KiB to this cap only while the walk needs more.
  static constexpr uint64_t kMaxJpegHeader = 16 * 1024 * 1024;
  // Packet bytes kept (compressed or stored), as for the other metadata boxes.
  static constexpr uint64_t kMaxPacket = IsobmffItemLimits::kMaxSpan;
};

struct EmbeddedXmp {
  XmpPlace place = XmpPlace::kScan;
  std::string text;
  std::string refused;
  std::optional<FoundSpan> range;
  std::optional<uint64_t> tiff_entry_offset;  // kTiffTag only
};

// The packet text in a byte block: from the first "<x:xmpmeta" up to and including the first
// "</x:xmpmeta>" after it when that slice is valid UTF-8, else the whole block when it is valid
// UTF-8, holds a "<" and names "rdf:RDF" or "xmpmeta"; trailing NULs are dropped first.
std::optional<std::string> extract_xmp_text(ByteView bytes);

// The packet of tag 700 of the first IFD of a classic TIFF ("II"/"MM" and 42): type BYTE, ASCII
// or UNDEFINED, count 5 to 16,000,000, the value inside the file.
std::optional<EmbeddedXmp> find_tiff_xmp(tiff::ByteSource& file, uint64_t file_size);
std::optional<EmbeddedXmp> find_cr3_xmp(tiff::ByteSource& file, uint64_t file_size);
std::optional<EmbeddedXmp> find_jpeg_xmp(tiff::ByteSource& file, uint64_t file_size);
std::optional<EmbeddedXmp> find_png_xmp(tiff::ByteSource& file, uint64_t file_size);
std::optional<EmbeddedXmp> find_webp_xmp(tiff::ByteSource& file, uint64_t file_size);
std::optional<EmbeddedXmp> find_jxl_xmp(tiff::ByteSource& file, uint64_t file_size);
std::optional<EmbeddedXmp> find_isobmff_xmp(tiff::ByteSource& file, uint64_t file_size);
std::optional<EmbeddedXmp> scan_xmp(tiff::ByteSource& file, uint64_t file_size);

// The photo's embedded packet: the tag 700 route first; then for a raw photo the CR3 box (other
// raws give none); for other photos the place its container keeps a packet (by its signature),
// and the 512 KiB scan when that finds nothing.
std::optional<EmbeddedXmp> find_embedded_xmp(tiff::ByteSource& file, uint64_t file_size,
                                             bool is_raw);
std::optional<EmbeddedXmp> find_embedded_xmp(const std::string& path, bool is_raw);
// The same over a whole file in memory.
std::optional<EmbeddedXmp> find_embedded_xmp(ByteView file, bool is_raw);

}  // namespace trevanoke::interop
