/*
 * Walks the directories of a TIFF block held in memory and reads typed values out of their
 * entries. scan_tiff_block follows the main chain, the SubIFDs and the EXIF pointer, and records
 * every offset it tried and the first damage it met. open_tiff_block turns a scan with at least
 * one directory into a TiffReader, which the tag readers take together with one of its
 * directories. Those readers go through tiff_value_bytes, which decides whether a value sits in
 * the entry or elsewhere and checks its bounds. Offsets count from the start of the block, not of
 * the file, except in tiff_metadata_ranges, which adds the base back.
 */
#include "trevanoke/tiff/tiff_reader.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>

#include <fmt/format.h>

#include "trevanoke/base/text.h"

namespace trevanoke::tiff {

namespace {

using base::ByteCursor;
using base::ErrorKind;

// Clamps at the largest value, so that a large base plus an offset cannot wrap round to a place
// near the start of the file.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

// The next value of `size` bytes (1, 2 or 4) as u32. The caller has sized the cursor's view for
// all its values, so the reads cannot fail; a failure would read as 0, never past the data.
uint32_t next_uint(ByteCursor& c, uint32_t size) {
  switch (size) {
    case 1:
      return c.u8().value_or(0);
    case 2:
      return c.u16().value_or(0);
    default:
      return c.u32().value_or(0);
  }
}

// The working state of one scan. The main chain and the SubIFDs share the scan's lists, so the
// caps and the loop guard hold across both, and a directory reached by two ways is listed once.
struct Walk {
  ByteView data;
  ByteOrder order;
  TiffScan* scan;
  const TiffLimits& limits = kTiffLimits;

  bool visited(uint64_t offset) const {
    return std::find(scan->visited.begin(), scan->visited.end(), offset) != scan->visited.end();
  }

  // Keeps the first damage and drops later ones, so the report names the earliest problem of the
  // walk.
  void note(base::Error e) {
    if (!scan->damage) scan->damage = std::move(e);
  }

  // A bad SubIFDs list is noted and yields no offsets; the directory that holds it is still
  // listed.
  std::vector<uint32_t> sub_offsets(const TiffIfd& ifd) {
    const TiffEntry* e = ifd.find(kTagSubIfds);
    if (e == nullptr) return {};
    auto offsets = tiff_sub_ifd_offsets(data, order, *e);
    if (!offsets) {
      note(std::move(offsets).error());
      return {};
    }
    return std::move(*offsets);
  }

  // Reads the IFD at offset into the list, or notes why it could not.
  std::optional<TiffIfd> read(uint64_t offset) {
    // Recorded before parsing, so a failed offset is not tried again, counts toward max_visited,
    // and is still reported by tiff_metadata_ranges as a place to load.
    scan->visited.push_back(offset);
    auto ifd = tiff_read_ifd_at(data, order, offset);
    if (!ifd) {
      note(std::move(ifd).error());
      return std::nullopt;
    }
    return std::move(*ifd);
  }

  bool full() const {
    return scan->ifds.size() >= limits.max_ifds || scan->visited.size() >= limits.max_visited;
  }

  // Lists a directory before its children, depth first. The chain starts its SubIFDs at depth 1,
  // so with a limit of 3 depths 1 to 3 are read and 4 returns at once. The caps are tested again
  // on each call, so the rest of a long list falls through without parsing once the scan is full.
  void sub_ifd(uint64_t offset, int depth) {
    if (depth > limits.max_sub_ifd_depth || full() || visited(offset)) return;
    auto ifd = read(offset);
    if (!ifd) return;
    // The offsets have to be taken before the directory is moved into the list on the next line.
    std::vector<uint32_t> subs = sub_offsets(*ifd);
    scan->ifds.push_back(std::move(*ifd));
    for (uint32_t s : subs) sub_ifd(s, depth + 1);
  }
};

}  // namespace

// Returns 0 for an unknown type, which the value readers take as a value they cannot read.
uint32_t field_type_size(uint16_t field_type) {
  switch (field_type) {
    case kTypeByte:
    case kTypeAscii:
    case kTypeSByte:
    case kTypeUndefined:
      return 1;
    case kTypeShort:
    case kTypeSShort:
      return 2;
    case kTypeLong:
    case kTypeSLong:
    case kTypeFloat:
    case kTypeIfd:
      return 4;
    case kTypeRational:
    case kTypeSRational:
    case kTypeDouble:
      return 8;
    default:
      return 0;
  }
}

std::optional<ByteOrder> tiff_header_order(ByteView h) {
  if (h.size() < 4) return std::nullopt;
  const uint8_t a = h[0], b = h[1], c = h[2], d = h[3];
  if (a == 'I' && b == 'I') {
    // The standard mark is 42 in the file's own byte order: 2A 00 after II, 00 2A after MM. The
    // other pairs are variants whose directories are read the same way.
    if ((c == 0x2A && d == 0) || (c == 0x55 && d == 0) || (c == 'R' && (d == 'O' || d == 'S'))) {
      return ByteOrder::kLittle;
    }
  } else if (a == 'M' && b == 'M') {
    if ((c == 0 && d == 0x2A) || (c == 'O' && d == 'R')) return ByteOrder::kBig;
  }
  return std::nullopt;
}

// The refusal of 0 matters beyond damaged files: read_tiff_layout scans memory that is zero where
// nothing was loaded, and a directory there has to fail for its range to be asked for. At the
// upper end 1000 entries pass and 1001 fail.
base::Status tiff_check_entry_count(uint16_t count, uint64_t offset) {
  if (count == 0) {
    return base::fail(ErrorKind::kCorrupt, fmt::format("TIFF directory at {} is empty", offset));
  }
  if (count > kTiffLimits.max_entries) {
    return base::fail(ErrorKind::kCorrupt,
                      fmt::format("TIFF directory at {} claims {} entries, more than {}", offset,
                                  count, kTiffLimits.max_entries));
  }
  return {};
}

// `entries` starts at the first entry, after the 2-byte count, and needs 12 bytes for each: tag,
// type, count and 4 value bytes. The count is checked here as well, before the reserve, for
// callers that bring their own bytes.
TiffResult<TiffIfd> tiff_parse_ifd_entries(ByteView entries, ByteOrder order, uint16_t count,
                                           uint64_t offset) {
  TREVANOKE_TRY(tiff_check_entry_count(count, offset));
  ByteCursor c(entries, order);
  std::vector<std::pair<uint16_t, TiffEntry>> list;
  list.reserve(count);
  for (uint16_t i = 0; i < count; ++i) {
    TREVANOKE_ASSIGN_OR_RETURN(const uint16_t tag, c.u16());
    TiffEntry e;
    TREVANOKE_ASSIGN_OR_RETURN(e.field_type, c.u16());
    TREVANOKE_ASSIGN_OR_RETURN(e.count, c.u32());
    TREVANOKE_ASSIGN_OR_RETURN(const ByteView value, c.bytes(4));
    // The four bytes are kept as stored, without swapping, because their meaning depends on type
    // and count: a short value itself, or the offset of a longer one.
    std::copy(value.data(), value.data() + 4, e.value.begin());
    list.emplace_back(tag, e);
  }
  // The sort is stable, so entries with the same tag stay in file order and insert_or_assign below
  // lets the last one win.
  std::stable_sort(list.begin(), list.end(),
                   [](const auto& x, const auto& y) { return x.first < y.first; });
  TiffIfd ifd;
  ifd.offset = offset;
  // The count as stored, duplicates included. With 10 stored entries, two of them sharing a tag,
  // the map holds 9, yet the next offset still lies after all 10.
  ifd.disk_count = count;
  for (auto& [tag, e] : list) ifd.entries.insert_or_assign(tag, e);
  return ifd;
}

TiffResult<TiffIfd> tiff_read_ifd_at(ByteView data, ByteOrder order, uint64_t offset) {
  const std::string context = fmt::format("TIFF directory at {}", offset);
  if (offset > data.size()) {
    return base::fail(
        ErrorKind::kTruncated,
        fmt::format("{} lies past the end of the data ({} bytes)", context, data.size()));
  }
  ByteCursor c(data, order);
  TREVANOKE_TRY_CONTEXT(c.seek(offset), context);
  TREVANOKE_ASSIGN_OR_RETURN_CONTEXT(const uint16_t count, c.u16(), context);
  // Refuses an absurd count before the table is sized, so at most 12,000 bytes are asked for
  // below.
  TREVANOKE_TRY(tiff_check_entry_count(count, offset));
  TREVANOKE_ASSIGN_OR_RETURN_CONTEXT(const ByteView entries, c.counted(count, 12), context);
  return tiff_parse_ifd_entries(entries, order, count, offset);
}

TiffResult<TiffIfd> tiff_read_ifd_of(const TiffReader& reader, uint64_t offset) {
  return tiff_read_ifd_at(reader.data, reader.order, offset);
}

TiffResult<std::vector<uint32_t>> tiff_sub_ifd_offsets(ByteView data, ByteOrder order,
                                                       const TiffEntry& entry) {
  if (entry.field_type != kTypeLong && entry.field_type != kTypeIfd) {
    return base::fail(ErrorKind::kCorrupt,
                      fmt::format("TIFF SubIFDs of field type {}", entry.field_type));
  }
  const uint64_t size = uint64_t{entry.count} * 4;
  std::vector<uint32_t> out;
  // One offset fills the entry's four value bytes and is stored there; two or more take 8 bytes
  // and up and lie elsewhere. A count of 0 gives an empty list, not an error.
  if (size <= 4) {
    if (entry.count == 1) out.push_back(entry.offset(order));
    return out;
  }
  // Tested before the reserve below: 262,144 offsets make exactly 1 MiB and pass, one more is
  // refused.
  if (size > kTiffLimits.max_sub_ifd_bytes) {
    return base::fail(ErrorKind::kCorrupt,
                      fmt::format("TIFF SubIFDs list of {} offsets, more than {}", entry.count,
                                  kTiffLimits.max_sub_ifd_bytes / 4));
  }
  TREVANOKE_ASSIGN_OR_RETURN_CONTEXT(const ByteView values,
                                     data.counted(entry.offset(order), entry.count, 4),
                                     "TIFF SubIFDs list");
  ByteCursor c(values, order);
  out.reserve(entry.count);
  for (uint32_t i = 0; i < entry.count; ++i) out.push_back(next_uint(c, 4));
  return out;
}

// Fails only when there is no header at the base. Damage further in goes to scan.damage and the
// directories read so far are kept, so a caller must look at `ifds` and `damage` to know how the
// walk went.
TiffResult<TiffScan> scan_tiff_block(ByteView file, uint64_t base) {
  auto data = file.sub_from(base);
  if (!data || data->size() < 8 || !tiff_header_order(*data)) {
    return base::fail(ErrorKind::kNotThisFormat, fmt::format("No TIFF header at {}", base));
  }
  const ByteOrder order = *tiff_header_order(*data);
  TiffScan scan;
  scan.order = order;
  scan.base = base;
  scan.first_ifd_offset = data->read_at<uint32_t>(4, order).value_or(0);
  Walk walk{*data, order, &scan};

  // A directory's SubIFDs are listed right after it and before the next of the chain, so an index
  // in scan.ifds is not a position in the chain.
  uint64_t offset = scan.first_ifd_offset;
  while (offset != 0) {
    if (scan.ifds.size() >= walk.limits.max_ifds) break;
    // A chain that comes back to an offset already tried, be it by the chain or as a SubIFD, ends
    // here instead of looping.
    if (scan.visited.size() >= walk.limits.max_visited || walk.visited(offset)) break;
    auto ifd = walk.read(offset);
    // Without a readable entry count the place of the next offset is unknown, so the chain cannot
    // go on.
    if (!ifd) break;
    // The next offset follows the entries; a pointer cut off by the end of the data ends the
    // chain as 0 does.
    const uint64_t next =
        data->read_at<uint32_t>(offset + 2 + uint64_t{ifd->disk_count} * 12, order).value_or(0);
    std::vector<uint32_t> subs = walk.sub_offsets(*ifd);
    scan.ifds.push_back(std::move(*ifd));
    for (uint32_t s : subs) walk.sub_ifd(s, 1);
    offset = next;
  }

  // The EXIF pointer is looked up in the first directory alone. The result is kept apart from
  // `ifds`, so it takes no place under max_ifds.
  if (!scan.ifds.empty()) {
    const TiffEntry* e = scan.ifds.front().find(kTagExifIfd);
    if (e != nullptr && (e->field_type == kTypeLong || e->field_type == kTypeIfd)) {
      const uint64_t exif_at = e->offset(order);
      if (auto exif = tiff_read_ifd_at(*data, order, exif_at)) {
        scan.exif = std::move(*exif);
      } else {
        walk.note(with_context("EXIF", std::move(exif).error()));
      }
      // Added whether or not the read succeeded, so tiff_metadata_ranges can ask for the bytes of
      // an EXIF directory that is not loaded yet.
      scan.visited.push_back(exif_at);
    }
  }
  return scan;
}

// One readable directory is enough to open a block; damage found elsewhere travels along in the
// reader. With none, the first damage becomes the error. The reader keeps a view of the file's
// bytes, which must outlive it.
TiffResult<TiffReader> open_tiff_block(ByteView file, uint64_t base) {
  TREVANOKE_ASSIGN_OR_RETURN(TiffScan scan, scan_tiff_block(file, base));
  if (scan.ifds.empty()) {
    if (scan.damage) return std::unexpected(with_context("TIFF block", std::move(*scan.damage)));
    return base::fail(ErrorKind::kCorrupt, "TIFF block without a directory");
  }
  TiffReader r;
  r.ifds = std::move(scan.ifds);
  r.exif = std::move(scan.exif);
  r.data = *file.sub_from(base);  // scan_tiff_block checked the base
  r.order = scan.order;
  r.base = base;
  r.damage = std::move(scan.damage);
  return r;
}

// Returns at most max_bytes of a value, or none for an unknown type or a place outside the data.
// The bounds check covers just the bytes asked for, so the start of a value that is cut off
// further on can still be read.
std::optional<ByteView> tiff_value_bytes(const TiffReader& reader, const TiffEntry& entry,
                                         uint64_t max_bytes) {
  const uint32_t type_size = field_type_size(entry.field_type);
  if (type_size == 0) return std::nullopt;
  const uint64_t full = uint64_t{entry.count} * type_size;
  const uint64_t size = std::min(full, max_bytes);
  // The full size decides where the value lies, not the limited one. A 100-byte text read with a
  // limit of 4 still lies at its offset; going by the limited size would return the offset's own
  // bytes as text. This view points into the entry itself, so the entry must outlive it.
  if (full <= 4) return ByteView(entry.value.data(), static_cast<std::size_t>(size));
  auto bytes = reader.data.sub(entry.offset(reader.order), static_cast<std::size_t>(size));
  if (!bytes) return std::nullopt;
  return *bytes;
}

std::optional<ByteView> tiff_tag_bytes(const TiffReader& reader, const TiffIfd& ifd, uint16_t tag) {
  const TiffEntry* e = ifd.find(tag);
  if (e == nullptr) return std::nullopt;
  return tiff_value_bytes(reader, *e, std::numeric_limits<uint64_t>::max());
}

// Copies the bytes, so the result does not depend on the life of the reader or the directory. A
// value longer than max_bytes is cut, not refused.
std::optional<std::vector<uint8_t>> tiff_tag_bytes_owned(const TiffReader& reader,
                                                         const TiffIfd& ifd, uint16_t tag,
                                                         uint64_t max_bytes) {
  const TiffEntry* e = ifd.find(tag);
  if (e == nullptr) return std::nullopt;
  auto bytes = tiff_value_bytes(reader, *e, max_bytes);
  if (!bytes) return std::nullopt;
  return std::vector<uint8_t>(bytes->data(), bytes->data() + bytes->size());
}

std::optional<std::pair<uint16_t, uint32_t>> tiff_entry_type_count(const TiffIfd& ifd,
                                                                   uint16_t tag) {
  const TiffEntry* e = ifd.find(tag);
  if (e == nullptr) return std::nullopt;
  return std::pair{e->field_type, e->count};
}

bool tiff_has_tag(const TiffIfd& ifd, uint16_t tag) {
  return ifd.has(tag);
}

// Searches the listed directories; the EXIF directory is held apart and not looked at.
bool tiff_has_tag(const TiffReader& reader, uint16_t tag) {
  return std::any_of(reader.ifds.begin(), reader.ifds.end(),
                     [tag](const TiffIfd& ifd) { return ifd.has(tag); });
}

// Reads up to n values, fewer when the entry holds fewer. Signed types pass their bits through
// unsigned: a stored 16-bit -1 comes back as 65535.
std::optional<std::vector<uint32_t>> tiff_read_uints(const TiffReader& reader, const TiffIfd& ifd,
                                                     uint16_t tag, uint32_t n) {
  const TiffEntry* e = ifd.find(tag);
  if (e == nullptr) return std::nullopt;
  switch (e->field_type) {
    case kTypeByte:
    case kTypeShort:
    case kTypeLong:
    case kTypeUndefined:
    case kTypeSShort:
    case kTypeSLong:
    case kTypeIfd:
      break;
    default:
      return std::nullopt;
  }
  const uint32_t size = field_type_size(e->field_type);
  // Limiting the count before fetching means that a long list needs just its first n values inside
  // the data.
  const uint32_t count = std::min(e->count, n);
  auto bytes = tiff_value_bytes(reader, *e, uint64_t{count} * size);
  if (!bytes) return std::nullopt;
  ByteCursor c(*bytes, reader.order);
  std::vector<uint32_t> out;
  out.reserve(count);
  for (uint32_t i = 0; i < count; ++i) out.push_back(next_uint(c, size));
  return out;
}

std::optional<uint32_t> tiff_read_uint_tag(const TiffReader& reader, const TiffIfd& ifd,
                                           uint16_t tag) {
  auto v = tiff_read_uints(reader, ifd, tag, 1);
  // An entry with a count of 0 reads as an empty list, which has no front.
  if (!v || v->empty()) return std::nullopt;
  return v->front();
}

// Refuses a longer list, where tiff_read_uints would cut it to n, so a caller never mistakes a
// part for the whole.
std::optional<std::vector<uint32_t>> tiff_read_uints_max(const TiffReader& reader,
                                                         const TiffIfd& ifd, uint16_t tag,
                                                         uint32_t n) {
  const TiffEntry* e = ifd.find(tag);
  if (e == nullptr || e->count > n) return std::nullopt;
  return tiff_read_uints(reader, ifd, tag, n);
}

// Converts up to n numeric values to double. A rational with a zero denominator comes out as
// infinity or NaN; tiff_read_f64s_capped replaces those, the other readers pass them on.
std::optional<std::vector<double>> tiff_read_f64s(const TiffReader& reader, const TiffIfd& ifd,
                                                  uint16_t tag, uint32_t n) {
  const TiffEntry* e = ifd.find(tag);
  if (e == nullptr) return std::nullopt;
  if (e->field_type == kTypeAscii || e->field_type == kTypeUndefined) return std::nullopt;
  const uint32_t size = field_type_size(e->field_type);
  if (size == 0) return std::nullopt;
  const uint32_t count = std::min(e->count, n);
  auto bytes = tiff_value_bytes(reader, *e, uint64_t{count} * size);
  if (!bytes) return std::nullopt;
  // Every read below stays inside bytes, which holds count values of the type's size.
  ByteCursor c(*bytes, reader.order);
  std::vector<double> out;
  out.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    switch (e->field_type) {
      case kTypeByte:
        out.push_back(c.u8().value_or(0));
        break;
      case kTypeSByte:
        out.push_back(c.i8().value_or(0));
        break;
      case kTypeShort:
        out.push_back(c.u16().value_or(0));
        break;
      case kTypeSShort:
        out.push_back(c.i16().value_or(0));
        break;
      case kTypeLong:
      case kTypeIfd:
        out.push_back(c.u32().value_or(0));
        break;
      case kTypeSLong:
        out.push_back(c.i32().value_or(0));
        break;
      case kTypeRational: {
        // The numerator is read in a statement of its own, because C++ does not fix which operand
        // of a division is evaluated first and the cursor has to move in file order.
        const double num = c.u32().value_or(0);
        out.push_back(num / double(c.u32().value_or(0)));
        break;
      }
      case kTypeSRational: {
        const double num = c.i32().value_or(0);
        out.push_back(num / double(c.i32().value_or(0)));
        break;
      }
      case kTypeFloat:
        out.push_back(c.f32().value_or(0));
        break;
      case kTypeDouble:
        out.push_back(c.f64().value_or(0));
        break;
      default:
        return std::nullopt;
    }
  }
  return out;
}

std::optional<double> tiff_read_f64_tag(const TiffReader& reader, const TiffIfd& ifd,
                                        uint16_t tag) {
  auto v = tiff_read_f64s(reader, ifd, tag, 1);
  if (!v || v->empty()) return std::nullopt;
  return v->front();
}

std::optional<std::vector<double>> tiff_read_f64s_max(const TiffReader& reader, const TiffIfd& ifd,
                                                      uint16_t tag, uint32_t n) {
  const TiffEntry* e = ifd.find(tag);
  if (e == nullptr || e->count > n) return std::nullopt;
  return tiff_read_f64s(reader, ifd, tag, n);
}

// Hides the difference between a missing, an unreadable and an overlong list: each gives an empty
// one. Non-finite values become 0, so 0/0 reads as 0 and the list keeps its length.
std::vector<double> tiff_read_f64s_capped(const TiffReader& reader, const TiffIfd& ifd,
                                          uint16_t tag, uint32_t n) {
  auto v = tiff_read_f64s_max(reader, ifd, tag, n);
  if (!v) return {};
  for (double& x : *v) {
    if (!std::isfinite(x)) x = 0;
  }
  return std::move(*v);
}

std::optional<std::string> tiff_read_ascii(const TiffReader& reader, const TiffIfd& ifd,
                                           uint16_t tag, uint32_t max_bytes) {
  const TiffEntry* e = ifd.find(tag);
  if (e == nullptr) return std::nullopt;
  if (e->field_type != kTypeByte && e->field_type != kTypeAscii &&
      e->field_type != kTypeUndefined) {
    return std::nullopt;
  }
  // The text ends at the first zero byte or at max_bytes, whichever comes first, so an
  // unterminated value is accepted.
  auto bytes = tiff_value_bytes(reader, *e, max_bytes);
  if (!bytes) return std::nullopt;
  std::size_t end = 0;
  while (end < bytes->size() && (*bytes)[end] != 0) ++end;
  return utf8_lossy(*bytes->sub(0, end));
}

// Reads a strip or tile list after checking its count against the most the image's dimensions
// allow. A longer list is refused before it is read; a shorter one is returned as it is, so
// callers cannot assume a full set.
std::optional<std::vector<uint32_t>> tiff_read_strip_list(const TiffReader& reader,
                                                          const TiffIfd& ifd, uint16_t tag) {
  auto rows = tiff_read_uint_tag(reader, ifd, kTagImageLength);
  if (!rows) return std::nullopt;
  uint64_t expected = 0;
  if (tag == kTagTileOffsets || tag == kTagTileByteCounts) {
    auto width = tiff_read_uint_tag(reader, ifd, kTagImageWidth);
    auto tw = tiff_read_uint_tag(reader, ifd, kTagTileWidth);
    auto th = tiff_read_uint_tag(reader, ifd, kTagTileLength);
    if (!width || !tw || !th || *tw == 0 || *th == 0) return std::nullopt;
    // Rounds up, so partly filled edge tiles count. An image of 4000 by 3000 with tiles of 256 by
    // 256 gives 16 across and 12 down, 192 in all; with 3 separate planes, the step below makes
    // that 576.
    const uint64_t across = (uint64_t{*width} + *tw - 1) / *tw;
    const uint64_t down = (uint64_t{*rows} + *th - 1) / *th;
    expected = across * down;
  } else {
    // At most one strip per row, whatever the file says about rows per strip.
    expected = std::min<uint32_t>(*rows, kTiffLimits.max_strips);
  }
  if (tiff_read_uint_tag(reader, ifd, kTagPlanarConfiguration) == 2u) {
    const uint32_t spp = tiff_read_uint_tag(reader, ifd, kTagSamplesPerPixel).value_or(1);
    expected *= std::min<uint32_t>(spp, kTiffLimits.max_planes);
  }
  const TiffEntry* e = ifd.find(tag);
  if (e == nullptr || e->count > expected) return std::nullopt;
  return tiff_read_uints(reader, ifd, tag, e->count);
}

// Lists the byte ranges a caller should have loaded for a scan to succeed, in offsets from the
// start of the file. It works on partly loaded data: load the ranges and call again, and more may
// appear. Ranges are not cut to the end of the data, and the same range may occur twice, so the
// caller handles both. Without a header the list is empty.
std::vector<ByteRange> tiff_metadata_ranges(ByteView file, uint64_t base, uint64_t size_limit) {
  std::vector<ByteRange> out;
  auto scan = scan_tiff_block(file, base);
  if (!scan) return out;
  const ByteView data = *file.sub_from(base);  // scan_tiff_block checked the base
  for (uint64_t offset : scan->visited) {
    auto ifd = tiff_read_ifd_at(data, scan->order, offset);
    if (!ifd) {
      // The size of an unreadable directory is unknown, so a fixed 64 KiB is asked for. The
      // largest accepted table, 2 + 12 * 1000 + 4 = 12,006 bytes, fits in it.
      out.push_back({saturating_add(base, offset), 65536});
      continue;
    }
    out.push_back({saturating_add(base, offset), 12 * uint64_t{ifd->entries.size()} + 6});
    for (const auto& [tag, e] : ifd->entries) {
      const uint64_t size = e.byte_size();
      // Values of up to 4 bytes sit in the entry and are covered by the directory's own range;
      // those above the limit are left out whole, not cut.
      if (size == 0 || size < 5 || size > size_limit) continue;
      out.push_back({saturating_add(base, e.offset(scan->order)), size});
    }
  }
  return out;
}

std::string utf8_lossy(ByteView bytes) {
  return base::utf8_lossy(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace trevanoke::tiff
