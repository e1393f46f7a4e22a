#include "trevanoke/decode/metadata_ranges.h"

#include "trevanoke/base/jpeg_segments.h"
#include "trevanoke/raw/containers/cr2.h"
#include "trevanoke/raw/containers/orf.h"
#include "trevanoke/raw/containers/raf.h"
#include "trevanoke/raw/containers/shared_readers.h"
#include "trevanoke/raw/decompressors/ljpeg_header.h"
#include "trevanoke/raw/tiff_exif.h"
#include "trevanoke/tiff/tiff_reader.h"

namespace trevanoke::decode {

namespace {

constexpr uint16_t kTagCr2Slices = 0xC640;
// What is asked for a maker note or sub-IFD that cannot be read yet: the size the notes of
// these makers stay within.
constexpr uint64_t kNoteStep = 65536;
// The two-field ORF preview follows the fields, each aligned to this many bytes.
constexpr uint64_t kOrfFieldAlign = 2048;
// The RAF header: its magic and the u32 fields the parse reads (JPEG, directory, raw data).
constexpr std::string_view kRafMagic = "FUJIFILMCCD-RAW ";
constexpr uint64_t kRafHeaderBytes = 160;
constexpr uint16_t kCompressionJpeg = 6;
constexpr uint64_t kUnreadableIfd = 65536;
// A lossless JPEG header is a handful of segments (SOI, tables, frame, scan); a walk that meets
// more is not reading one, and stops.
constexpr int kMaxHeaderSegments = 64;

uint64_t saturating_add(uint64_t a, uint64_t b) {
  return b > UINT64_MAX - a ? UINT64_MAX : a + b;
}

// The ranges of the values of one IFD that do not fit in their entries.
void add_value_ranges(const tiff::TiffReader& reader, const tiff::TiffIfd& ifd, ByteRanges& out) {
  for (const auto& [tag, entry] : ifd.entries) {
    const uint64_t size = entry.byte_size();
    if (size <= 4 || size > kMaxPlannedValue) continue;
    out.emplace_back(saturating_add(reader.base, entry.offset(reader.order)), size);
  }
}

// Canon's maker note: an IFD inside the EXIF IFD's MakerNote value whose own values lie outside
// it (the sensor area the CR2 parse reads among them).
void add_canon_maker_note(const tiff::TiffReader& reader, ByteRanges& out) {
  if (!reader.exif) return;
  const tiff::TiffEntry* note = reader.exif->find(tiff::kTagMakerNote);
  if (note == nullptr || note->byte_size() <= 4) return;
  const uint64_t at = note->offset(reader.order);
  auto ifd = tiff::tiff_read_ifd_of(reader, at);
  if (!ifd) {
    out.emplace_back(saturating_add(reader.base, at), std::min(note->byte_size(), kUnreadableIfd));
    return;
  }
  add_value_ranges(reader, *ifd, out);
}

// The IFDs whose strip may be the raw lossless JPEG stream: the one with Canon's slice tag, and
// JPEG-compressed strips of IFDs without an image width (the parse tells them by their SOI).
void add_cr2_raw_headers(base::ByteView file, const tiff::TiffReader& reader, ByteRanges& out) {
  for (const tiff::TiffIfd& ifd : reader.ifds) {
    const bool sliced = ifd.has(kTagCr2Slices);
    const bool candidate =
        tiff::tiff_read_uint_tag(reader, ifd, tiff::kTagCompression) == kCompressionJpeg &&
        !ifd.has(tiff::kTagImageWidth);
    if (!sliced && !candidate) continue;
    auto offset = tiff::tiff_read_uint_tag(reader, ifd, tiff::kTagStripOffsets);
    if (!offset) continue;
    const ByteRanges header = ljpeg_header_ranges(file, saturating_add(reader.base, *offset));
    out.insert(out.end(), header.begin(), header.end());
  }
}

void add_ranges(const std::vector<tiff::ByteRange>& ranges, ByteRanges& out) {
  for (const tiff::ByteRange& r : ranges) out.emplace_back(r.offset, r.length);
}

// Where a value lies when it does not fit in its entry (5 bytes or more), counted from `base`.
std::optional<uint64_t> out_of_line_at(const tiff::TiffEntry& e, base::ByteOrder order,
                                       uint64_t base) {
  auto range = raw::tiff_entry_value_range(e, order, base);
  if (!range) return std::nullopt;
  return range->offset;
}

// The Olympus maker note: the note itself while it cannot be read, the camera-settings sub-IFD
// while it cannot be read, the picture style's value once it can; then the JPEG that some
// cameras store after two-field data.
void add_orf(const tiff::TiffReader& reader, ByteRanges& out) {
  const tiff::TiffEntry* entry = reader.exif ? reader.exif->find(tiff::kTagMakerNote) : nullptr;
  if (entry != nullptr) {
    auto note = raw::olympus_maker_note(reader);
    if (!note) {
      if (auto at = out_of_line_at(*entry, reader.order, reader.base)) {
        out.emplace_back(*at, kNoteStep);
      }
    } else if (note->camera_settings) {
      const tiff::TiffEntry* style = note->camera_settings->find(0x0520);
      if (style != nullptr) {
        if (auto at = out_of_line_at(*style, note->reader.order, note->reader.base)) {
          out.emplace_back(*at, 4);
        }
      }
    } else if (const tiff::TiffEntry* sub = note->reader.ifd0().find(0x2020)) {
      std::optional<uint64_t> offset;
      if (sub->field_type == tiff::kTypeUndefined) {
        if (sub->count >= 5) offset = sub->offset(note->reader.order);
      } else if (auto v = tiff::tiff_read_uint_tag(note->reader, note->reader.ifd0(), 0x2020)) {
        offset = *v;
      }
      if (offset) out.emplace_back(saturating_add(note->reader.base, *offset), kNoteStep);
    }
  }
  auto info = raw::parse_orf(reader);
  if (!info) return;
  const auto* layout = std::get_if<std::shared_ptr<const raw::OrfLayout>>(&info->layout.payload);
  if (layout == nullptr || *layout == nullptr || (*layout)->packing != raw::OrfPacking::kFields) {
    return;
  }
  // The candidate of the JPEG after the two fields of 12-bit rows: 3 bytes tell whether it is.
  const auto width = tiff::tiff_read_uint_tag(reader, reader.ifd0(), tiff::kTagImageWidth);
  const auto height = tiff::tiff_read_uint_tag(reader, reader.ifd0(), tiff::kTagImageLength);
  const auto strip = tiff::tiff_read_uint_tag(reader, reader.ifd0(), tiff::kTagStripOffsets);
  if (!width || !height || !strip) return;
  const auto align = [](uint64_t v) {
    return (v + kOrfFieldAlign - 1) / kOrfFieldAlign * kOrfFieldAlign;
  };
  const uint64_t rb = (uint64_t{*width} * 12 + 7) / 8, half = *height / 2;
  const uint64_t c = align(align(rb * (*height - half)) + *strip + half * rb);
  out.emplace_back(saturating_add(reader.base, c), 3);
}

// The Pentax-style maker note: its IFD's out-of-line values ("AOC" notes count them from the
// file's TIFF block, "PENTAX " and "SAMSUNG" notes from the note's start), or the note itself
// while its IFD cannot be read.
void add_pentax(const tiff::TiffReader& reader, ByteRanges& out) {
  const tiff::TiffEntry* entry = reader.exif ? reader.exif->find(tiff::kTagMakerNote) : nullptr;
  if (entry == nullptr || entry->byte_size() <= 4) return;
  const uint64_t at = entry->offset(reader.order);
  auto head = reader.data.sub(at, 10);
  if (!head) {
    out.emplace_back(saturating_add(reader.base, at), std::min(entry->byte_size(), kNoteStep));
    return;
  }
  auto order_at = [&](uint64_t i) -> std::optional<base::ByteOrder> {
    if ((*head)[i] == 'I' && (*head)[i + 1] == 'I') return base::ByteOrder::kLittle;
    if ((*head)[i] == 'M' && (*head)[i + 1] == 'M') return base::ByteOrder::kBig;
    return std::nullopt;
  };
  using namespace std::string_view_literals;
  base::ByteOrder order = reader.order;
  uint64_t base = reader.base, ifd_at = 0;
  if (head->starts_with("AOC\0"sv)) {
    order = order_at(4).value_or(reader.order);
    ifd_at = at + 6;
  } else if (head->starts_with("PENTAX \0"sv) || head->starts_with("SAMSUNG\0"sv)) {
    auto o = order_at(8);
    if (!o) return;
    order = *o;
    base = reader.base + at;
    ifd_at = 10;
  } else {
    return;
  }
  const uint64_t block = base - reader.base;
  const base::ByteView data = reader.data.sub_from(block).value_or(base::ByteView());
  auto ifd = tiff::tiff_read_ifd_at(data, order, ifd_at);
  if (!ifd) {
    out.emplace_back(saturating_add(base, ifd_at), kNoteStep);
    return;
  }
  add_ranges(raw::ifd_value_ranges(*ifd, order, base), out);
}

// RAF: the header's directory, the head of its JPEG (for the EXIF block, whose own TIFF ranges
// follow once it is there) and the TIFF block of the raw data with its 0xF000 IFD.
ByteRanges raf_plan(base::ByteView file) {
  ByteRanges out;
  if (file.size() < kRafHeaderBytes) return out;
  auto field = [&](uint32_t i) { return raw::raf_header_u32(file, i).value_or(0); };
  const uint64_t jpeg_offset = field(0), jpeg_length = field(1);
  const uint64_t dir_offset = field(2), dir_length = field(3);
  const uint64_t raw_offset = field(4);
  if (dir_length > 0) out.emplace_back(dir_offset, std::min(dir_length, kMaxPlannedValue));
  if (jpeg_length > 0) {
    out.emplace_back(jpeg_offset, std::min(jpeg_length, kNoteStep));
    if (auto exif = raw::find_jpeg_exif_block(file, jpeg_offset, jpeg_length)) {
      add_ranges(tiff::tiff_metadata_ranges(file, exif->first, kMaxPlannedValue), out);
    }
  }
  if (raw_offset > 0) {
    auto block = raw::raf_open_tiff_block(file, raw_offset);
    if (!block) {
      out.emplace_back(raw_offset, kPlanStep);
    } else {
      add_ranges(tiff::tiff_metadata_ranges(file, raw_offset, kMaxPlannedValue), out);
      const uint64_t at = block->raw_ifd.offset;
      out.emplace_back(saturating_add(raw_offset, at),
                       12 * uint64_t{block->raw_ifd.disk_count} + 6);
      add_ranges(raw::ifd_value_ranges(block->raw_ifd, block->reader.order, raw_offset), out);
    }
  }
  return out;
}

// Canon's CIFF heaps (CRW): each heap's directory (found from the heap's last 4 bytes) and the
// records of the heaps and their sub-heaps; the raw data and the JPEG are the ranged read's and
// the preview reader's. Bytes never read are zero, so a directory not read yet has no entries.
constexpr uint16_t kCiffRawData = 0x2005;
constexpr uint16_t kCiffJpeg = 0x2007;

void add_ciff_heap(base::ByteView file, uint64_t start, uint64_t end, uint32_t depth,
                   uint32_t& budget, ByteRanges& out) {
  if (end < start || end - start < 6 || end > file.size() ||
      depth > raw::CiffWalkLimits::kMaxDepth) {
    return;
  }
  out.emplace_back(end - 4, 4);
  const uint64_t t = start + base::load<uint32_t>(file.data() + end - 4, base::ByteOrder::kLittle);
  if (t >= end || end - t < 2) return;
  // The directory runs to the heap's end: asked whole where it is not too long to plan.
  out.emplace_back(t, std::min(end - t, kMaxPlannedValue));
  const uint64_t count = base::load<uint16_t>(file.data() + t, base::ByteOrder::kLittle);
  if (end - t - 2 < 10 * count) return;
  for (uint64_t i = 0; i < count && budget > 0; ++i, --budget) {
    const uint8_t* e = file.data() + t + 2 + 10 * i;
    const uint16_t tag = base::load<uint16_t>(e, base::ByteOrder::kLittle);
    if (tag & 0xC000) continue;  // the data lies in the entry itself
    const uint64_t size = base::load<uint32_t>(e + 2, base::ByteOrder::kLittle);
    const uint64_t at = start + base::load<uint32_t>(e + 6, base::ByteOrder::kLittle);
    if (at > t || t - at < size) continue;
    const uint32_t type = (tag >> 8) & 0x3F;
    if (type >= 0x28 && type <= 0x37) {
      add_ciff_heap(file, at, at + size, depth + 1, budget, out);
    } else if ((tag & 0x3FFF) != kCiffRawData && (tag & 0x3FFF) != kCiffJpeg &&
               size <= kMaxPlannedValue) {
      out.emplace_back(at, size);
    }
  }
}

ByteRanges crw_plan(base::ByteView file) {
  ByteRanges out;
  const uint64_t header = base::load<uint32_t>(file.data() + 2, base::ByteOrder::kLittle);
  uint32_t budget = raw::CiffWalkLimits::kEntryBudget;
  add_ciff_heap(file, header, file.size(), 0, budget, out);
  return out;
}

ByteRanges tiff_plan(base::ByteView file) {
  ByteRanges out;
  add_ranges(tiff::tiff_metadata_ranges(file, 0, kMaxPlannedValue), out);
  auto reader = tiff::open_tiff_block(file, 0);
  if (!reader) return out;
  if (raw::is_cr2_file(file, *reader)) {
    add_canon_maker_note(*reader, out);
    add_cr2_raw_headers(file, *reader, out);
  } else if (raw::is_olympus_make(*reader, file)) {
    add_orf(*reader, out);
  } else if (raw::is_pentax_family_make(*reader)) {
    add_pentax(*reader, out);
  }
  return out;
}

}  // namespace

ByteRanges ljpeg_header_ranges(base::ByteView file, uint64_t offset) {
  if (offset >= file.size()) return {};
  const base::ByteView stream = *file.sub_from(offset);
  if (raw::parse_ljpeg_header(stream)) return {};
  ByteRanges out;
  if (stream.u8_at(0).value_or(0) != 0xFF || stream.u8_at(1).value_or(0) != base::kJpegSoi) {
    out.emplace_back(offset, kPlanStep);
    return out;
  }
  // Bytes never read are zero: a marker that is not there, or a length of zero, is a place the
  // reads have not reached yet.
  base::JpegSegmentReader segments(stream);
  for (int steps = 0; steps < kMaxHeaderSegments; ++steps) {
    auto seg = segments.next_partial();
    if (!seg) {
      if (seg.error() == base::JpegSegmentFault::kNotMarker ||
          seg.error() == base::JpegSegmentFault::kShortLength) {
        out.emplace_back(offset + segments.position(), kPlanStep);
      }
      break;  // otherwise the stream ends with the file
    }
    if (seg->marker == base::kJpegEoi) break;
    if (base::jpeg_standalone_marker(seg->marker)) continue;
    out.emplace_back(offset + seg->offset, seg->end - seg->offset + 4);
    if (seg->marker == base::kJpegSos) break;
  }
  return out;
}

DecodeResult<ByteRanges> metadata_byte_ranges(base::ByteView file) {
  // TIFF-based families, RAF and CRW. The others the raw layer reads (files known by their size)
  // hold no metadata beyond what the reader's first and last loads cover.
  if (file.size() >= 8 && tiff::tiff_header_order(*file.sub(0, 8))) return tiff_plan(file);
  if (file.starts_with(kRafMagic)) return raf_plan(file);
  if (file.size() >= 14 && file.starts_with(std::string_view("II")) &&
      file.sub(6, 8)->starts_with(std::string_view("HEAPCCDR"))) {
    return crw_plan(file);
  }
  return ByteRanges{};
}

}  // namespace trevanoke::decode
