#include "trevanoke/tiff/tiff_reader.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>

#include "trevanoke/base/text.h"

namespace trevanoke::tiff {

namespace {

uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

bool contains(ByteView data, uint64_t offset, uint64_t length) {
  return offset <= data.size() && length <= data.size() - offset;
}

struct Walk {
  ByteView data;
  ByteOrder order;
  TiffScan* scan;

  bool visited(uint64_t offset) const {
    return std::find(scan->visited.begin(), scan->visited.end(), offset) != scan->visited.end();
  }

  std::vector<uint32_t> sub_offsets(const TiffIfd& ifd) const {
    const TiffEntry* e = ifd.find(kTagSubIfds);
    if (e == nullptr) return {};
    auto offsets = tiff_sub_ifd_offsets(data, order, *e);
    return offsets ? std::move(*offsets) : std::vector<uint32_t>{};
  }

  void sub_ifd(uint64_t offset, int depth) {
    if (depth > kMaxSubIfdDepth || scan->ifds.size() >= kMaxIfds ||
        scan->visited.size() >= kMaxVisited || visited(offset)) {
      return;
    }
    scan->visited.push_back(offset);
    auto ifd = tiff_read_ifd_at(data, order, offset);
    if (!ifd) return;
    std::vector<uint32_t> subs = sub_offsets(*ifd);
    scan->ifds.push_back(std::move(*ifd));
    for (uint32_t s : subs) sub_ifd(s, depth + 1);
  }
};

}  // namespace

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
    if ((c == 0x2A && d == 0) || (c == 0x55 && d == 0) || (c == 'R' && (d == 'O' || d == 'S'))) {
      return ByteOrder::kLittle;
    }
  } else if (a == 'M' && b == 'M') {
    if ((c == 0 && d == 0x2A) || (c == 'O' && d == 'R')) return ByteOrder::kBig;
  }
  return std::nullopt;
}

std::optional<TiffIfd> tiff_read_ifd_at(ByteView data, ByteOrder order, uint64_t offset) {
  if (!contains(data, offset, 2)) return std::nullopt;
  const uint16_t n = base::load<uint16_t>(data.data() + offset, order);
  if (n == 0 || n > 1000) return std::nullopt;
  if (!contains(data, offset + 2, uint64_t{n} * 12)) return std::nullopt;
  std::vector<std::pair<uint16_t, TiffEntry>> list;
  list.reserve(n);
  const uint8_t* p = data.data() + offset + 2;
  for (uint16_t i = 0; i < n; ++i, p += 12) {
    TiffEntry e;
    e.field_type = base::load<uint16_t>(p + 2, order);
    e.count = base::load<uint32_t>(p + 4, order);
    std::memcpy(e.value.data(), p + 8, 4);
    list.emplace_back(base::load<uint16_t>(p, order), e);
  }
  std::stable_sort(list.begin(), list.end(),
                   [](const auto& x, const auto& y) { return x.first < y.first; });
  TiffIfd ifd;
  ifd.offset = offset;
  ifd.disk_count = n;
  for (auto& [tag, e] : list) ifd.entries.insert_or_assign(tag, e);
  return ifd;
}

std::optional<TiffIfd> tiff_read_ifd_of(const TiffReader& reader, uint64_t offset) {
  return tiff_read_ifd_at(reader.data, reader.order, offset);
}

std::optional<std::vector<uint32_t>> tiff_sub_ifd_offsets(ByteView data, ByteOrder order,
                                                          const TiffEntry& entry) {
  if (entry.field_type != kTypeLong && entry.field_type != kTypeIfd) return std::nullopt;
  const uint64_t size = uint64_t{entry.count} * 4;
  std::vector<uint32_t> out;
  if (size <= 4) {
    if (entry.count == 1) out.push_back(entry.offset(order));
    return out;
  }
  if (size > kMaxSubIfdBytes) return std::nullopt;
  const uint64_t at = entry.offset(order);
  if (!contains(data, at, size)) return std::nullopt;
  out.reserve(entry.count);
  for (uint32_t i = 0; i < entry.count; ++i) {
    out.push_back(base::load<uint32_t>(data.data() + at + uint64_t{i} * 4, order));
  }
  return out;
}

std::optional<TiffScan> scan_tiff_block(ByteView file, uint64_t base) {
  if (base > file.size() || file.size() - base < 8) return std::nullopt;
  const ByteView data(file.data() + base, file.size() - base);
  auto order = tiff_header_order(data);
  if (!order) return std::nullopt;
  TiffScan scan;
  scan.order = *order;
  scan.base = base;
  scan.first_ifd_offset = base::load<uint32_t>(data.data() + 4, *order);
  Walk walk{data, *order, &scan};

  uint64_t offset = scan.first_ifd_offset;
  while (offset != 0) {
    if (scan.ifds.size() >= kMaxIfds) break;
    if (scan.visited.size() >= kMaxVisited || walk.visited(offset)) break;
    scan.visited.push_back(offset);
    auto ifd = tiff_read_ifd_at(data, *order, offset);
    if (!ifd) break;
    const uint64_t next_at = offset + 2 + uint64_t{ifd->disk_count} * 12;
    const uint64_t next =
        contains(data, next_at, 4) ? base::load<uint32_t>(data.data() + next_at, *order) : 0;
    std::vector<uint32_t> subs = walk.sub_offsets(*ifd);
    scan.ifds.push_back(std::move(*ifd));
    for (uint32_t s : subs) walk.sub_ifd(s, 1);
    offset = next;
  }

  if (!scan.ifds.empty()) {
    const TiffEntry* e = scan.ifds.front().find(kTagExifIfd);
    if (e != nullptr && (e->field_type == kTypeLong || e->field_type == kTypeIfd)) {
      const uint64_t exif_at = e->offset(*order);
      scan.exif = tiff_read_ifd_at(data, *order, exif_at);
      scan.visited.push_back(exif_at);
    }
  }
  return scan;
}

std::optional<TiffReader> open_tiff_block(ByteView file, uint64_t base) {
  auto scan = scan_tiff_block(file, base);
  if (!scan || scan->ifds.empty() || base > file.size()) return std::nullopt;
  TiffReader r;
  r.ifds = std::move(scan->ifds);
  r.exif = std::move(scan->exif);
  r.data = ByteView(file.data() + base, file.size() - base);
  r.order = scan->order;
  r.base = base;
  return r;
}

std::optional<ByteView> tiff_value_bytes(const TiffReader& reader, const TiffEntry& entry,
                                         uint64_t max_bytes) {
  const uint32_t type_size = field_type_size(entry.field_type);
  if (type_size == 0) return std::nullopt;
  const uint64_t full = uint64_t{entry.count} * type_size;
  const uint64_t size = std::min(full, max_bytes);
  if (full <= 4) return ByteView(entry.value.data(), static_cast<std::size_t>(size));
  const uint64_t at = entry.offset(reader.order);
  if (!contains(reader.data, at, size)) return std::nullopt;
  return ByteView(reader.data.data() + at, static_cast<std::size_t>(size));
}

std::optional<ByteView> tiff_tag_bytes(const TiffReader& reader, const TiffIfd& ifd, uint16_t tag) {
  const TiffEntry* e = ifd.find(tag);
  if (e == nullptr) return std::nullopt;
  return tiff_value_bytes(reader, *e, std::numeric_limits<uint64_t>::max());
}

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

bool tiff_has_tag(const TiffReader& reader, uint16_t tag) {
  return std::any_of(reader.ifds.begin(), reader.ifds.end(),
                     [tag](const TiffIfd& ifd) { return ifd.has(tag); });
}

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
  const uint32_t count = std::min(e->count, n);
  auto bytes = tiff_value_bytes(reader, *e, uint64_t{count} * size);
  if (!bytes) return std::nullopt;
  std::vector<uint32_t> out;
  out.reserve(count);
  const uint8_t* p = bytes->data();
  for (uint32_t i = 0; i < count; ++i, p += size) {
    switch (size) {
      case 1:
        out.push_back(*p);
        break;
      case 2:
        out.push_back(base::load<uint16_t>(p, reader.order));
        break;
      default:
        out.push_back(base::load<uint32_t>(p, reader.order));
        break;
    }
  }
  return out;
}

std::optional<uint32_t> tiff_read_uint_tag(const TiffReader& reader, const TiffIfd& ifd,
                                           uint16_t tag) {
  auto v = tiff_read_uints(reader, ifd, tag, 1);
  if (!v || v->empty()) return std::nullopt;
  return v->front();
}

std::optional<std::vector<uint32_t>> tiff_read_uints_max(const TiffReader& reader,
                                                         const TiffIfd& ifd, uint16_t tag,
                                                         uint32_t n) {
  const TiffEntry* e = ifd.find(tag);
  if (e == nullptr || e->count > n) return std::nullopt;
  return tiff_read_uints(reader, ifd, tag, n);
}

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
  const ByteOrder o = reader.order;
  std::vector<double> out;
  out.reserve(count);
  const uint8_t* p = bytes->data();
  for (uint32_t i = 0; i < count; ++i, p += size) {
    switch (e->field_type) {
      case kTypeByte:
        out.push_back(*p);
        break;
      case kTypeSByte:
        out.push_back(static_cast<int8_t>(*p));
        break;
      case kTypeShort:
        out.push_back(base::load<uint16_t>(p, o));
        break;
      case kTypeSShort:
        out.push_back(base::load<int16_t>(p, o));
        break;
      case kTypeLong:
      case kTypeIfd:
        out.push_back(base::load<uint32_t>(p, o));
        break;
      case kTypeSLong:
        out.push_back(base::load<int32_t>(p, o));
        break;
      case kTypeRational:
        out.push_back(double(base::load<uint32_t>(p, o)) / double(base::load<uint32_t>(p + 4, o)));
        break;
      case kTypeSRational:
        out.push_back(double(base::load<int32_t>(p, o)) / double(base::load<int32_t>(p + 4, o)));
        break;
      case kTypeFloat:
        out.push_back(base::load_f32(p, o));
        break;
      case kTypeDouble:
        out.push_back(base::load_f64(p, o));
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
  auto bytes = tiff_value_bytes(reader, *e, max_bytes);
  if (!bytes) return std::nullopt;
  std::size_t end = 0;
  while (end < bytes->size() && (*bytes)[end] != 0) ++end;
  return utf8_lossy(ByteView(bytes->data(), end));
}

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
    const uint64_t across = (uint64_t{*width} + *tw - 1) / *tw;
    const uint64_t down = (uint64_t{*rows} + *th - 1) / *th;
    expected = across * down;
  } else {
    expected = std::min<uint32_t>(*rows, 65535);
  }
  if (tiff_read_uint_tag(reader, ifd, kTagPlanarConfiguration) == 2u) {
    const uint32_t spp = tiff_read_uint_tag(reader, ifd, kTagSamplesPerPixel).value_or(1);
    expected *= std::min<uint32_t>(spp, 16);
  }
  const TiffEntry* e = ifd.find(tag);
  if (e == nullptr || e->count > expected) return std::nullopt;
  return tiff_read_uints(reader, ifd, tag, e->count);
}

std::vector<ByteRange> tiff_metadata_ranges(ByteView file, uint64_t base, uint64_t size_limit) {
  std::vector<ByteRange> out;
  auto scan = scan_tiff_block(file, base);
  if (!scan) return out;
  const ByteView data(file.data() + base, file.size() - base);
  for (uint64_t offset : scan->visited) {
    auto ifd = tiff_read_ifd_at(data, scan->order, offset);
    if (!ifd) {
      out.push_back({saturating_add(base, offset), 65536});
      continue;
    }
    out.push_back({saturating_add(base, offset), 12 * uint64_t{ifd->entries.size()} + 6});
    for (const auto& [tag, e] : ifd->entries) {
      const uint64_t size = e.byte_size();
      if (size == 0 || size < 5 || size > size_limit) continue;
      out.push_back({saturating_add(base, e.offset(scan->order)), size});
    }
  }
  return out;
}

std::string utf8_lossy(ByteView bytes) {
  return base::utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace trevanoke::tiff
