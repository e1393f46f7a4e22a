#include "trevanoke/export/exif_block.h"

#include <algorithm>

#include "trevanoke/base/bytes.h"

namespace trevanoke::exports {

namespace {

constexpr auto kLe = base::ByteOrder::kLittle;

void put16(std::vector<uint8_t>& out, uint16_t v) {
  const std::size_t at = out.size();
  out.resize(at + 2);
  base::store<uint16_t>(out.data() + at, v, kLe);
}
void put32(std::vector<uint8_t>& out, uint32_t v) {
  const std::size_t at = out.size();
  out.resize(at + 4);
  base::store<uint32_t>(out.data() + at, v, kLe);
}

void set_long_value(std::vector<TiffField>& list, uint16_t tag, uint32_t value) {
  for (TiffField& f : list) {
    if (f.tag != tag) continue;
    f.value.assign(4, 0);
    base::store<uint32_t>(f.value.data(), value, kLe);
  }
}

}  // namespace

std::vector<uint8_t> write_ifd_block(std::vector<TiffField> list, uint32_t base) {
  std::stable_sort(list.begin(), list.end(),
                   [](const TiffField& a, const TiffField& b) { return a.tag < b.tag; });
  const uint32_t n = static_cast<uint32_t>(list.size());
  std::vector<uint8_t> entries;
  std::vector<uint8_t> data;
  put16(entries, static_cast<uint16_t>(n));
  const uint32_t data_start = base + 6 + 12 * n;
  for (const TiffField& f : list) {
    put16(entries, f.tag);
    put16(entries, f.field_type);
    put32(entries, f.count);
    if (f.value.size() <= 4) {
      uint8_t inline_value[4] = {0, 0, 0, 0};
      std::copy(f.value.begin(), f.value.end(), inline_value);
      entries.insert(entries.end(), inline_value, inline_value + 4);
    } else {
      put32(entries, data_start + static_cast<uint32_t>(data.size()));
      data.insert(data.end(), f.value.begin(), f.value.end());
      if (data.size() % 2) data.push_back(0);
    }
  }
  put32(entries, 0);
  entries.insert(entries.end(), data.begin(), data.end());
  return entries;
}

std::vector<uint8_t> build_exif_block(ExportExif e) {
  namespace t = exif_tags;
  std::erase_if(e.exif, [](const TiffField& f) { return f.tag == t::kInteropPointer; });
  if (!e.interop.empty()) e.exif.push_back(tiff_long_entry(t::kInteropPointer, {0}));
  std::erase_if(e.ifd0, [](const TiffField& f) {
    return f.tag == t::kExifPointer || f.tag == t::kGpsPointer;
  });
  if (!e.exif.empty()) e.ifd0.push_back(tiff_long_entry(t::kExifPointer, {0}));
  if (!e.gps.empty()) e.ifd0.push_back(tiff_long_entry(t::kGpsPointer, {0}));

  const uint32_t d = static_cast<uint32_t>(write_ifd_block(e.ifd0, 8).size());
  const uint32_t exif_offset = 8 + d;
  const uint32_t ex = static_cast<uint32_t>(write_ifd_block(e.exif, exif_offset).size());
  set_long_value(e.exif, t::kInteropPointer, exif_offset + ex);
  std::vector<uint8_t> exif_bytes, interop_bytes;
  if (!e.exif.empty()) {
    exif_bytes = write_ifd_block(e.exif, exif_offset);
    if (!e.interop.empty()) interop_bytes = write_ifd_block(e.interop, exif_offset + ex);
  }
  const uint32_t i = static_cast<uint32_t>(interop_bytes.size());
  const uint32_t gps_offset = e.exif.empty() ? exif_offset : exif_offset + ex + i;
  set_long_value(e.ifd0, t::kExifPointer, exif_offset);
  set_long_value(e.ifd0, t::kGpsPointer, gps_offset);

  std::vector<uint8_t> out = {0x49, 0x49, 0x2A, 0x00, 0x08, 0x00, 0x00, 0x00};
  const std::vector<uint8_t> ifd0 = write_ifd_block(std::move(e.ifd0), 8);
  out.insert(out.end(), ifd0.begin(), ifd0.end());
  out.insert(out.end(), exif_bytes.begin(), exif_bytes.end());
  out.insert(out.end(), interop_bytes.begin(), interop_bytes.end());
  if (!e.gps.empty()) {
    const std::vector<uint8_t> gps = write_ifd_block(std::move(e.gps), gps_offset);
    out.insert(out.end(), gps.begin(), gps.end());
  }
  return out;
}

}  // namespace trevanoke::exports
