/*
 * Turns 8-bit RGB samples into a PNG stream sent to a sink. write_png checks the sizes, filters
 * the rows in parallel with filter_row and compresses them with deflate_all before the first byte
 * goes out, so a failure up to there leaves the sink untouched. After that, write_chunk frames
 * each part with its length and CRC, and a failure can leave a partial stream.
 */
#include "trevanoke/export/png_writer.h"

#include <zlib.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include "trevanoke/base/bytes.h"
#include "trevanoke/base/pool.h"
#include "trevanoke/export/exif_block.h"

namespace trevanoke::exports {

namespace {

constexpr uint64_t kMaxChunk = 2147483647;

std::unexpected<base::Error> encoder_error(std::string_view what) {
  return base::fail(base::ErrorKind::kOther, "PNG encoding failed: " + std::string(what));
}

base::Status write_chunk(ExportSink& out, const char (&type)[5], std::span<const uint8_t> data) {
  if (data.size() > kMaxChunk) return encoder_error("a chunk is too long");
  uint8_t head[8];
  base::store<uint32_t>(head, static_cast<uint32_t>(data.size()), base::ByteOrder::kBig);
  std::copy(type, type + 4, head + 4);
  // The CRC covers the type and the data but not the length, so it starts at head + 4.
  uLong crc = crc32(0, head + 4, 4);
  // zlib's crc32 returns its start value when the buffer is null, which would discard the CRC of
  // the type, so empty data such as IEND's skips the call.
  if (!data.empty()) crc = crc32(crc, data.data(), static_cast<uInt>(data.size()));
  uint8_t tail[4];
  base::store<uint32_t>(tail, static_cast<uint32_t>(crc), base::ByteOrder::kBig);
  TREVANOKE_TRY(out.write(head));
  TREVANOKE_TRY(out.write(data));
  return out.write(tail);
}

base::Result<std::vector<uint8_t>> deflate_all(std::span<const uint8_t> data, int level) {
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, 15, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    return encoder_error("zlib could not start");
  }
  // deflateBound needs the initialised stream and gives the worst-case size, so one Z_FINISH call
  // can end the stream without growing the buffer.
  std::vector<uint8_t> out(deflateBound(&z, static_cast<uLong>(data.size())));
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const int r = deflate(&z, Z_FINISH);
  const uLong produced = z.total_out;
  deflateEnd(&z);
  if (r != Z_STREAM_END) return encoder_error("zlib did not finish");
  out.resize(produced);
  return out;
}

// Predicts from left (a), above (b) and upper left (c): the neighbour nearest a + b - c. For 10,
// 20 and 12 the estimate is 18, the distances are 8, 2 and 6, and the result is 20. Ties must go
// to a, then b, because a decoder repeats the same choice.
uint8_t paeth(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return static_cast<uint8_t>(a);
  if (pb <= pc) return static_cast<uint8_t>(b);
  return static_cast<uint8_t>(c);
}

// One filtered row (filter byte first): of the five filters, the one whose output has the
// smallest sum of absolute signed values.
void filter_row(const uint8_t* row, const uint8_t* prior, std::size_t n, uint8_t* out,
                std::vector<uint8_t>& trial) {
  constexpr std::size_t kBpp = 3;
  uint64_t best_sum = std::numeric_limits<uint64_t>::max();
  for (uint8_t f = 0; f < 5; ++f) {
    uint64_t sum = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const int a = i >= kBpp ? row[i - kBpp] : 0;
      const int b = prior ? prior[i] : 0;
      const int c = prior && i >= kBpp ? prior[i - kBpp] : 0;
      int v = row[i];
      switch (f) {
        case 1:
          v -= a;
          break;
        case 2:
          v -= b;
          break;
        case 3:
          v -= (a + b) / 2;
          break;
        case 4:
          v -= paeth(a, b, c);
          break;
        default:
          break;
      }
      // Differences wrap modulo 256: 5 - 10 gives 251, which the sum below reads as signed and
      // counts as 5.
      const uint8_t byte = static_cast<uint8_t>(v);
      trial[i] = byte;
      sum += byte < 128 ? byte : 256 - byte;
    }
    // A tie keeps the lower filter number.
    if (sum < best_sum) {
      best_sum = sum;
      out[0] = f;
      std::copy(trial.begin(), trial.begin() + static_cast<std::ptrdiff_t>(n), out + 1);
    }
  }
}

}  // namespace

uint32_t png_pixels_per_metre(uint32_t resolution) {
  const double v = std::round(clamp_resolution(resolution) / 0.0254);
  return static_cast<uint32_t>(std::min(v, 4294967295.0));
}

base::Status write_png(ExportSink& out, uint32_t width, uint32_t height,
                       std::span<const uint8_t> rgb, std::span<const uint8_t> icc, ExportExif exif,
                       const std::optional<std::string>& xmp, uint32_t resolution) {
  if (width == 0 || height == 0 || width > kMaxChunk || height > kMaxChunk) {
    return encoder_error("the image size is out of range");
  }
  const std::size_t stride = std::size_t{width} * 3;
  // The row pointers below are not bounds-checked, so the sample count must match exactly.
  if (rgb.size() != stride * height) return encoder_error("the samples do not match the size");

  const std::vector<uint8_t> block = build_exif_block(std::move(exif));
  const uint32_t ppm = png_pixels_per_metre(resolution);

  // The rows are filtered in parallel (each reads only itself and the row above), then the
  // whole stream is compressed at once.
  std::vector<uint8_t> filtered((stride + 1) * height);
  constexpr uint32_t kRowsPerTask = 64;
  // Rounded up: 130 rows make 3 tasks, the last with rows 128 and 129.
  const uint32_t tasks = (height + kRowsPerTask - 1) / kRowsPerTask;
  (void)base::parallel_for(tasks, [&](std::size_t t) {
    // Scratch of this task alone; a shared one would be overwritten by rows filtered at the same
    // time.
    std::vector<uint8_t> trial(stride);
    const uint32_t end = std::min<uint32_t>(height, static_cast<uint32_t>(t + 1) * kRowsPerTask);
    for (uint32_t y = static_cast<uint32_t>(t) * kRowsPerTask; y < end; ++y) {
      const uint8_t* row = rgb.data() + stride * y;
      const uint8_t* prior = y ? row - stride : nullptr;
      filter_row(row, prior, stride, filtered.data() + (stride + 1) * y, trial);
    }
  });
  TREVANOKE_ASSIGN_OR_RETURN(const std::vector<uint8_t> idat, deflate_all(filtered, 9));
  std::vector<uint8_t>().swap(filtered);

  static constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  TREVANOKE_TRY(out.write(kSignature));
  uint8_t ihdr[13];
  base::store<uint32_t>(ihdr, width, base::ByteOrder::kBig);
  base::store<uint32_t>(ihdr + 4, height, base::ByteOrder::kBig);
  // Depth 8 and colour type 2 (RGB without alpha); the zeros are the compression method, the
  // filter method and no interlace.
  ihdr[8] = 8;
  ihdr[9] = 2;
  ihdr[10] = ihdr[11] = ihdr[12] = 0;
  TREVANOKE_TRY(write_chunk(out, "IHDR", ihdr));
  uint8_t phys[9];
  base::store<uint32_t>(phys, ppm, base::ByteOrder::kBig);
  base::store<uint32_t>(phys + 4, ppm, base::ByteOrder::kBig);
  phys[8] = 1;
  TREVANOKE_TRY(write_chunk(out, "pHYs", phys));
  {
    // A one-character profile name, its terminator, and compression method 0 (deflate).
    std::vector<uint8_t> iccp = {'_', 0, 0};
    TREVANOKE_ASSIGN_OR_RETURN(const std::vector<uint8_t> packed, deflate_all(icc, 9));
    iccp.insert(iccp.end(), packed.begin(), packed.end());
    TREVANOKE_TRY(write_chunk(out, "iCCP", iccp));
  }
  TREVANOKE_TRY(write_chunk(out, "eXIf", block));
  if (xmp) {
    static constexpr std::string_view kKeyword = "XML:com.adobe.xmp";
    std::vector<uint8_t> itxt(kKeyword.begin(), kKeyword.end());
    // The keyword's terminator, the compression flag and method (uncompressed), then the
    // terminators of an empty language tag and an empty translated keyword.
    itxt.insert(itxt.end(), {0, 0, 0, 0, 0});
    itxt.insert(itxt.end(), xmp->begin(), xmp->end());
    TREVANOKE_TRY(write_chunk(out, "iTXt", itxt));
  }
  // Data longer than one chunk may hold continues in further IDAT chunks; at == 0 lets the first
  // pass run even for empty data.
  for (std::size_t at = 0; at < idat.size() || at == 0; at += kMaxChunk) {
    const std::size_t n = std::min<std::size_t>(kMaxChunk, idat.size() - at);
    TREVANOKE_TRY(write_chunk(out, "IDAT", std::span(idat).subspan(at, n)));
    if (n == 0) break;
  }
  return write_chunk(out, "IEND", {});
}

}  // namespace trevanoke::exports
