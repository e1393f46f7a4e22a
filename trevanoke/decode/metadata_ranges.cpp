#include "trevanoke/decode/metadata_ranges.h"

#include "trevanoke/raw/containers/cr2.h"
#include "trevanoke/raw/decompressors/ljpeg_header.h"
#include "trevanoke/tiff/tiff_reader.h"

namespace trevanoke::decode {

namespace {

constexpr uint16_t kTagCr2Slices = 0xC640;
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

ByteRanges tiff_plan(base::ByteView file) {
  ByteRanges out;
  for (const tiff::ByteRange& r : tiff::tiff_metadata_ranges(file, 0, kMaxPlannedValue)) {
    out.emplace_back(r.offset, r.length);
  }
  auto reader = tiff::open_tiff_block(file, 0);
  if (!reader) return out;
  if (raw::is_cr2_file(file, *reader)) {
    add_canon_maker_note(*reader, out);
    add_cr2_raw_headers(file, *reader, out);
  }
  return out;
}

}  // namespace

ByteRanges ljpeg_header_ranges(base::ByteView file, uint64_t offset) {
  if (offset >= file.size()) return {};
  const base::ByteView stream = *file.sub_from(offset);
  if (raw::parse_ljpeg_header(stream)) return {};
  ByteRanges out;
  auto u8 = [&](uint64_t at) { return stream.u8_at(at).value_or(0); };
  if (u8(0) != 0xFF || u8(1) != 0xD8) {
    out.emplace_back(offset, kPlanStep);
    return out;
  }
  uint64_t at = 2;
  for (int steps = 0; at < stream.size() && steps < kMaxHeaderSegments; ++steps) {
    if (u8(at) != 0xFF) {
      out.emplace_back(offset + at, kPlanStep);
      break;
    }
    const uint8_t code = u8(at + 1);
    if (code == 0xFF) {  // fill byte
      ++at;
      continue;
    }
    if (code == 0x01 || (code >= 0xD0 && code <= 0xD7)) {
      at += 2;
      continue;
    }
    auto length = stream.read_at<uint16_t>(at + 2, base::ByteOrder::kBig);
    if (!length) break;  // the stream ends with the file
    out.emplace_back(offset + at, uint64_t{2} + *length + 4);
    if (code == 0xDA || code == 0xD9) break;
    at += uint64_t{2} + *length;
  }
  return out;
}

DecodeResult<ByteRanges> metadata_byte_ranges(base::ByteView file) {
  // TIFF-based families. The others the raw layer reads (files known by their size) hold no
  // metadata beyond what the reader's first and last loads cover.
  if (file.size() >= 8 && tiff::tiff_header_order(*file.sub(0, 8))) return tiff_plan(file);
  return ByteRanges{};
}

}  // namespace trevanoke::decode
