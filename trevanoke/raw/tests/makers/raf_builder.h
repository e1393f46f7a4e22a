// A test-only writer of small Fujifilm RAF files: the header, a JPEG whose EXIF block names the
// camera, the raw directory, and a raw part that is a TIFF block (tag 0xF000) or bare samples.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "trevanoke/tiff/tests/tiff_builder.h"

namespace trevanoke::raw::testing {

using tiff::testing::TiffBuilder;

inline void put_be32(std::vector<uint8_t>& b, std::size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
inline void append_be16(std::vector<uint8_t>& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

struct DirRecord {
  uint16_t tag;
  std::vector<uint8_t> data;
};

// A RAF file: header, a JPEG whose EXIF names the camera, the raw directory, the raw part.
struct RafFile {
  std::string version = "0201";
  std::string model = "X-T3";  // in the header and the EXIF block
  uint32_t compression = 0;    // header byte 108
  uint32_t row_field = 0;      // header byte 112
  std::vector<DirRecord> directory;
  std::vector<uint8_t> raw;  // the raw part (a TIFF block, or bare samples)

  std::vector<uint8_t> build() const {
    std::vector<uint8_t> f(160, 0);
    const std::string magic = "FUJIFILMCCD-RAW ";
    std::copy(magic.begin(), magic.end(), f.begin());
    std::copy(version.begin(), version.end(), f.begin() + 16);
    std::copy(model.begin(), model.end(), f.begin() + 28);
    // JPEG with an EXIF block.
    TiffBuilder exif(false);
    exif.set_first(
        exif.add_ifd({exif.ascii(271, "FUJIFILM"), exif.ascii(272, model), exif.shorts(274, {6})}));
    std::vector<uint8_t> jpeg{0xFF, 0xD8, 0xFF, 0xE1};
    append_be16(jpeg, static_cast<uint32_t>(exif.data().size() + 8));
    for (char c : std::string("Exif\0\0", 6)) jpeg.push_back(static_cast<uint8_t>(c));
    jpeg.insert(jpeg.end(), exif.data().begin(), exif.data().end());
    jpeg.insert(jpeg.end(), {0xFF, 0xD9});
    put_be32(f, 84, static_cast<uint32_t>(f.size()));
    put_be32(f, 88, static_cast<uint32_t>(jpeg.size()));
    f.insert(f.end(), jpeg.begin(), jpeg.end());
    std::vector<uint8_t> dir(4, 0);
    put_be32(dir, 0, static_cast<uint32_t>(directory.size()));
    for (const DirRecord& r : directory) {
      append_be16(dir, r.tag);
      append_be16(dir, static_cast<uint32_t>(r.data.size()));
      dir.insert(dir.end(), r.data.begin(), r.data.end());
    }
    put_be32(f, 92, static_cast<uint32_t>(f.size()));
    put_be32(f, 96, static_cast<uint32_t>(dir.size()));
    f.insert(f.end(), dir.begin(), dir.end());
    put_be32(f, 100, static_cast<uint32_t>(f.size()));
    put_be32(f, 104, static_cast<uint32_t>(raw.size()));
    put_be32(f, 108, compression);
    put_be32(f, 112, row_field);
    f.insert(f.end(), raw.begin(), raw.end());
    return f;
  }
};

// A TIFF-described raw part: IFD0 with tag 0xF000 naming the IFD of the given entries, the
// samples after them (0xF007 and 0xF008 added here).
inline std::vector<uint8_t> tiff_part(std::vector<tiff::testing::Entry> entries,
                                      const std::vector<uint8_t>& samples) {
  TiffBuilder b(true);
  const uint32_t at = b.append(samples);
  entries.push_back(b.longs(0xF007, {at}));
  entries.push_back(b.longs(0xF008, {static_cast<uint32_t>(samples.size())}));
  std::sort(entries.begin(), entries.end(),
            [](const auto& x, const auto& y) { return x.tag < y.tag; });
  const uint32_t sub = b.add_ifd(entries);
  b.set_first(b.add_ifd({b.longs(0xF000, {sub})}));
  return b.data();
}

}  // namespace trevanoke::raw::testing
