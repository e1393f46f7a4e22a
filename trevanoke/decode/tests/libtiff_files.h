// RGB TIFFs written by libtiff in its usual layout (the image data first, the directory after
// it, as ImageMagick and tiffcp write them), for tests that need large ones: pixel data that is
// all zeros is passed over as a hole in the file, so hundreds of megabytes cost neither disk nor
// time.
#pragma once

#include <fcntl.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace trevanoke::decode::testing {

struct LibtiffImage {
  uint32_t width = 0, height = 0;
  uint16_t bits = 16;  // 8 or 16 per sample, three samples a pixel
  std::string make, model, software, xmp;
  // Fills the bytes of the rows [first_row, first_row + rows); none leaves them zero.
  std::function<void(uint32_t first_row, std::span<uint8_t> rows)> fill;
};

namespace libtiff_detail {

// A file written through libtiff's client callbacks, its zero writes left as a hole.
struct SparseFile {
  int fd = -1;
  uint64_t pos = 0, end = 0;
  bool failed = false;
};

inline tsize_t read(thandle_t h, tdata_t out, tsize_t n) {
  auto* f = static_cast<SparseFile*>(h);
  const ssize_t got = ::pread(f->fd, out, static_cast<size_t>(n), static_cast<off_t>(f->pos));
  if (got > 0) f->pos += static_cast<uint64_t>(got);
  return got;
}
inline tsize_t write(thandle_t h, tdata_t in, tsize_t n) {
  auto* f = static_cast<SparseFile*>(h);
  const auto* bytes = static_cast<const uint8_t*>(in);
  if (std::any_of(bytes, bytes + n, [](uint8_t b) { return b != 0; }) &&
      ::pwrite(f->fd, in, static_cast<size_t>(n), static_cast<off_t>(f->pos)) != n) {
    f->failed = true;
    return 0;
  }
  f->pos += static_cast<uint64_t>(n);
  f->end = std::max(f->end, f->pos);
  return n;
}
inline toff_t seek(thandle_t h, toff_t off, int whence) {
  auto* f = static_cast<SparseFile*>(h);
  const uint64_t base = whence == SEEK_CUR ? f->pos : whence == SEEK_END ? f->end : 0;
  f->pos = base + off;
  return f->pos;
}
inline int close(thandle_t) {
  return 0;
}
inline toff_t size(thandle_t h) {
  return static_cast<SparseFile*>(h)->end;
}
inline int map(thandle_t, tdata_t*, toff_t*) {
  return 0;
}
inline void unmap(thandle_t, tdata_t, toff_t) {}

}  // namespace libtiff_detail

// Writes the image uncompressed in strips of 16 rows; false on any failure.
inline bool write_libtiff_rgb(const std::string& path, const LibtiffImage& image) {
  namespace d = libtiff_detail;
  d::SparseFile file{::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
  if (file.fd < 0) return false;
  TIFF* t = TIFFClientOpen(path.c_str(), "w", &file, d::read, d::write, d::seek, d::close, d::size,
                           d::map, d::unmap);
  bool ok = t != nullptr;
  if (ok) {
    constexpr uint32_t kRowsPerStrip = 16;
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, image.width);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, image.height);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, image.bits);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, kRowsPerStrip);
    if (!image.make.empty()) TIFFSetField(t, TIFFTAG_MAKE, image.make.c_str());
    if (!image.model.empty()) TIFFSetField(t, TIFFTAG_MODEL, image.model.c_str());
    if (!image.software.empty()) TIFFSetField(t, TIFFTAG_SOFTWARE, image.software.c_str());
    if (!image.xmp.empty()) {
      TIFFSetField(t, TIFFTAG_XMLPACKET, static_cast<uint32_t>(image.xmp.size()), image.xmp.data());
    }
    const std::size_t row_bytes = std::size_t{image.width} * 3 * (image.bits / 8);
    std::vector<uint8_t> strip(row_bytes * kRowsPerStrip);
    for (uint32_t y = 0; ok && y < image.height; y += kRowsPerStrip) {
      const uint32_t rows = std::min(kRowsPerStrip, image.height - y);
      const std::span<uint8_t> bytes(strip.data(), row_bytes * rows);
      if (image.fill) image.fill(y, bytes);
      ok = TIFFWriteEncodedStrip(t, y / kRowsPerStrip, bytes.data(),
                                 static_cast<tmsize_t>(bytes.size())) >= 0;
    }
    TIFFClose(t);  // writes the directory after the image data
  }
  ok = ok && !file.failed && ::ftruncate(file.fd, static_cast<off_t>(file.end)) == 0;
  ::close(file.fd);
  return ok;
}

}  // namespace trevanoke::decode::testing
