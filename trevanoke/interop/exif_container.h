// Where a photo file keeps its EXIF TIFF structure (TIFF-based raws, JPEG, RAF, PNG, WebP, ISO
// base media, JPEG XL), the reader placed on it, and the EXIF walk that reads IFD0, the Exif IFD
// and the GPS IFD into filtered lists of entries with little-endian values.
//
// Nothing here reports an error: a file that cannot be read, an unknown or damaged container or
// an unreadable IFD0 gives none, a damaged Exif or GPS IFD empties its own list and a damaged
// entry drops that entry. Every read is bounded: sniffing reads 108 bytes, the JPEG search 64 KiB,
// a positioned read at most 1 MiB (tiff::kTiffLimits.max_span), a kept value at most 4096 bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "trevanoke/base/byte_reader.h"
#include "trevanoke/interop/isobmff_items.h"
#include "trevanoke/tiff/ifd_reader.h"

namespace trevanoke::interop {

using base::ByteView;

struct ExifLimits {
  // Header bytes the container sniffing reads: enough for the RAF header's JPEG pointer (bytes
  // 84 to 91) and the first 64 bytes of an ftyp box's brands.
  static constexpr std::size_t kSniffBytes = 108;
  // A JPEG's EXIF segment is searched for within this many bytes: APP1 comes first in every
  // camera file, and a segment is at most 64 KiB long.
  static constexpr std::size_t kJpegSearch = 65536;
  // Value bytes of one decoded entry, and the count of an ASCII text read through a reader:
  // far above any descriptive text or GPS table, and it keeps maker blobs out of the lists.
  static constexpr uint64_t kMaxEntryValue = 4096;
  // Chunks a WebP walk lists: real files have a handful (VP8X, ICCP, ANIM frames, EXIF, XMP).
  static constexpr std::size_t kMaxWebpChunks = 4096;
  // Chunks a PNG walk steps over: a large PNG splits its pixels into thousands of IDAT chunks
  // (a 100 MB file of 8 KiB chunks has about 12,800) and may keep eXIf or iTXt after them, so the
  // cap is far above any real file while a file of empty chunks still ends the walk.
  static constexpr std::size_t kMaxPngChunks = std::size_t{1} << 20;
  // An ISO base media item or JPEG XL box, compressed or decompressed: the box readers' cap.
  static constexpr uint64_t kMaxBox = IsobmffItemLimits::kMaxSpan;
};

// A TIFF reader placed on a file's EXIF. The form says who holds the bytes: kFile reads the open
// file (base offset and optional limit in the reader), kBuffer owns the bytes of an ISO base
// media item or JPEG XL box, kBorrowed reads bytes the caller keeps alive. In every form offsets
// count from the TIFF header.
struct MetadataContainer {
  enum class Form { kFile, kBuffer, kBorrowed };
  Form form = Form::kFile;
  tiff::IfdReader reader;

  uint64_t base_offset() const { return reader.base_offset; }
  std::optional<uint64_t> limit() const { return reader.known_length; }
  uint32_t first_ifd_offset() const { return reader.first_ifd_offset; }
  bool little_endian() const { return reader.little_endian; }
};

// Sniffs the file and places a reader on its EXIF.
std::optional<MetadataContainer> open_metadata_container(const std::string& path);
// The same over a whole file held in memory (borrowed: the bytes must outlive the container).
std::optional<MetadataContainer> open_metadata_container(ByteView file);

// A reader over an ISO base media "Exif" item or JPEG XL "Exif" box payload (a 4-byte TIFF
// header offset, an optional "Exif\0\0", the TIFF structure); the container owns the bytes.
std::optional<MetadataContainer> open_exif_item_tiff(std::vector<uint8_t> bytes);
// A borrowed reader on a TIFF structure at `tiff_start` of bytes, `limit` bytes long.
std::optional<MetadataContainer> open_borrowed_tiff(ByteView bytes, uint64_t tiff_start,
                                                    uint64_t limit);

// A span the walkers found: relative to the file, or to `start` for the JPEG search.
struct FoundSpan {
  uint64_t offset = 0;
  uint64_t length = 0;
};

// The marker segments of a JPEG stream in `window` (which starts at its SOI), up to the start
// of scan or end of image: calls visit(marker, payload position, payload length) for every
// segment with a length; visit answers false to stop. A segment's payload may run past the
// window. kOutOfData when the window ends before the walk does.
enum class JpegWalk { kEnded, kOutOfData, kDamaged };
JpegWalk walk_jpeg_segments(ByteView window,
                            const std::function<bool(uint8_t, std::size_t, std::size_t)>& visit);

// The chunks of a PNG file after its signature, up to IEND or kMaxPngChunks chunks:
// visit(type, data offset, length) answers false to stop.
void walk_png_chunks(tiff::ByteSource& file,
                     const std::function<bool(uint32_t, uint64_t, uint64_t)>& visit);
// The data of the first chunk with the code in a RIFF WebP file (at most kMaxWebpChunks listed).
std::optional<FoundSpan> find_webp_chunk(tiff::ByteSource& file, uint32_t code);

std::optional<FoundSpan> find_jpeg_exif(tiff::ByteSource& file, uint64_t start, uint64_t length);
std::optional<FoundSpan> find_png_exif(tiff::ByteSource& file, uint64_t file_size);
std::optional<FoundSpan> find_webp_exif(tiff::ByteSource& file);
std::optional<std::vector<uint8_t>> find_jxl_exif(tiff::ByteSource& file, uint64_t file_size);
bool has_heif_brand(ByteView header);

// Brotli decompression of a JPEG XL "brob" box's payload after its inner type, read from the
// file through a 4096-byte input buffer; none above kMaxBox output bytes or on any damage.
std::optional<std::vector<uint8_t>> decompress_brob(tiff::ByteSource& file, uint64_t offset,
                                                    uint64_t length);

// The IFD at an offset (1 to 1000 entries; the later of two equal tags kept), or none.
std::optional<tiff::IfdMap> read_tiff_ifd(MetadataContainer& reader, uint64_t offset);
// An entry's value bytes as stored (inline up to 4, else at its offset), or none.
std::optional<std::vector<uint8_t>> read_tiff_entry_value(MetadataContainer& reader,
                                                          const tiff::IfdEntry& entry);
// The text of an ASCII entry of count at most 4096, trimmed, trailing NULs removed.
std::optional<std::string> read_tiff_ascii_tag(MetadataContainer& reader,
                                               const tiff::IfdEntry& entry);
// The offset an IFD pointer names, when the entry is LONG or IFD.
std::optional<uint32_t> ifd_pointer(const tiff::IfdMap& ifd, uint16_t tag, bool little_endian);

// One decoded entry: tag, field type (1 to 12), count and the value bytes with every multi-byte
// element little-endian.
using ExifEntry = tiff::TiffField;

struct ExifEntries {
  std::vector<ExifEntry> ifd0_entries;
  std::vector<ExifEntry> exif_entries;
  std::vector<ExifEntry> gps_entries;
};

// Which IFD0 entries a walk keeps.
enum class Ifd0Filter {
  kDescriptive,   // ImageDescription, Make, Model, Artist, Copyright
  kMakeAndModel,  // Make, Model
  kDateTime,      // DateTime
  kOrientation,   // Orientation
};

bool is_exif_copy_tag(uint16_t tag);
bool is_gps_tag(uint16_t tag);

// The EXIF walk: IFD0 through the filter, the Exif IFD through is_exif_copy_tag, the GPS IFD
// through is_gps_tag. None when IFD0 is unreadable or IFD0 and Exif lists are both empty.
std::optional<ExifEntries> read_exif_walk(MetadataContainer& container, Ifd0Filter filter);
std::optional<ExifEntries> read_exif_walk(const std::string& path, Ifd0Filter filter);

// The walk with the descriptive filter.
std::optional<ExifEntries> read_exif_entries(const std::string& path);

// The lists from up to three blocks the raw container code found, each a TIFF structure with
// its own header: the main block's IFD0, Exif and GPS IFDs, then the Exif block's first IFD in
// place of the Exif list and the GPS block's in place of the GPS list.
std::optional<ExifEntries> read_photo_exif_for_decode(std::optional<ByteView> main_block,
                                                      std::optional<ByteView> exif_block,
                                                      std::optional<ByteView> gps_block);

}  // namespace trevanoke::interop
