// Test-only writers of small Olympus ORF files: a TIFF block with IFD0's sensor tags and an EXIF
// IFD whose maker note has the "OLYMPUS" form with optional processing and camera-settings
// sub-IFDs.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "trevanoke/tiff/tests/tiff_builder.h"

namespace trevanoke::raw::testing {

using tiff::testing::Entry;
using tiff::testing::TiffBuilder;

// An Olympus maker note of the "OLYMPUS" form: main IFD entries, and a processing sub-IFD
// (tag 0x2040) and a camera-settings sub-IFD (tag 0x2020) when given.
inline std::vector<uint8_t> olympus_note(const std::vector<Entry>& main,
                                         const std::vector<Entry>& processing,
                                         const std::vector<Entry>& settings) {
  TiffBuilder n(true);
  n.append({0, 0, 0, 0});
  std::vector<Entry> entries = main;
  const uint32_t ifd_at = 12;
  std::vector<uint8_t> pending;
  // The main IFD must sit at 12: write it first with placeholders for the sub-IFD offsets.
  const bool has_p = !processing.empty(), has_s = !settings.empty();
  if (has_s) entries.push_back(n.longs(0x2020, {0}));
  if (has_p) entries.push_back(n.longs(0x2040, {0}));
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.tag < b.tag; });
  const uint32_t at = n.add_ifd(entries);
  (void)ifd_at;  // the main IFD follows the 12-byte header
  auto patch = [&](uint16_t tag, uint32_t value) {
    auto& d = n.data();
    const uint16_t count = static_cast<uint16_t>(d[at] | d[at + 1] << 8);
    for (uint16_t i = 0; i < count; ++i) {
      uint8_t* e = d.data() + at + 2 + 12 * i;
      if ((e[0] | e[1] << 8) == tag) base::store<uint32_t>(e + 8, value, base::ByteOrder::kLittle);
    }
  };
  if (has_s) patch(0x2020, n.add_ifd(settings));
  if (has_p) patch(0x2040, n.add_ifd(processing));
  auto bytes = n.data();
  const char head[12] = {'O', 'L', 'Y', 'M', 'P', 'U', 'S', 0, 'I', 'I', 3, 0};
  std::copy(head, head + 12, bytes.begin());
  return bytes;
}

struct OrfFile {
  uint32_t width = 40, height = 30, bits = 16;
  std::optional<uint32_t> photometric;
  std::vector<uint8_t> data;
  std::optional<uint32_t> strip_bytes;  // the StripByteCounts value (default: the data size)
  std::vector<uint8_t> note;            // empty: no maker note
  bool big_endian = false;

  std::vector<uint8_t> build() const {
    TiffBuilder b(!big_endian);
    const uint32_t at = b.append(data);
    std::vector<Entry> exif_entries{b.shorts(34855, {200})};
    if (!note.empty()) exif_entries.push_back(b.bytes(37500, 7, note));
    const uint32_t exif = b.add_ifd(exif_entries);
    std::vector<Entry> e{b.longs(256, {width}),
                         b.longs(257, {height}),
                         b.shorts(258, {static_cast<uint16_t>(bits)}),
                         b.shorts(259, {1}),
                         b.ascii(271, "OLYMPUS IMAGING CORP."),
                         b.ascii(272, "E-M5"),
                         b.longs(273, {at}),
                         b.shorts(274, {8}),
                         b.longs(279, {strip_bytes.value_or(static_cast<uint32_t>(data.size()))}),
                         b.longs(34665, {exif})};
    if (photometric) e.push_back(b.shorts(262, {static_cast<uint16_t>(*photometric)}));
    std::sort(e.begin(), e.end(), [](const Entry& x, const Entry& y) { return x.tag < y.tag; });
    b.set_first(b.add_ifd(e));
    return b.data();
  }
};

}  // namespace trevanoke::raw::testing
