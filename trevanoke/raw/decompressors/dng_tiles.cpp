#include "trevanoke/raw/decompressors/dng_tiles.h"

#include <fmt/format.h>
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <memory>
#include <span>

#include "trevanoke/raw/bitstreams/bit_reader.h"
#include "trevanoke/raw/decompressors/coded_data.h"
#include "trevanoke/raw/decompressors/dct_jpeg.h"
#include "trevanoke/raw/decompressors/dng_jxl.h"
#include "trevanoke/raw/decompressors/ljpeg_decoder.h"
#include "trevanoke/raw/decompressors/ljpeg_header.h"
#include "trevanoke/raw/decompressors/parallel.h"

#include <tbb/enumerable_thread_specific.h>
#include <tbb/task_arena.h>

namespace trevanoke::raw {

namespace {

uint64_t ceil_div(uint64_t a, uint64_t b) {
  return a / b + (a % b != 0);
}

// Bytes of one row of n samples of `bits` bits (rows start on a byte boundary).
uint64_t packed_row_bytes(uint64_t n, uint32_t bits) {
  return ceil_div(n * bits, 8);
}

RawStatus check_params(const DngImageParams& p) {
  if (p.samples_per_pixel == 0) return corrupt("empty image");
  TREVANOKE_TRY(check_image_size(p.width, p.height));
  if (uint64_t{p.width} * p.height * p.samples_per_pixel > kMaxImageSamples) {
    return too_large("image samples");
  }
  TREVANOKE_TRY(check_image_size(p.tile_width, p.tile_height));
  if (p.tile_samples() > kMaxImageSamples) return too_large("image samples");
  const uint64_t across = ceil_div(p.width, p.tile_width);
  const uint64_t down = ceil_div(p.height, p.tile_height);
  if (p.tiles.size() < across * down) return corrupt("DNG tile count");
  return {};
}

std::unexpected<RawError> tile_short(const char* what, uint64_t index, uint64_t got,
                                     uint64_t need) {
  return corrupt(fmt::format("DNG {} tile {} ends after {} of {} bytes", what, index, got, need));
}

// The mask of samples of a depth: 2^min(bits, 16) − 1, or 1 for a depth of 0.
uint32_t depth_mask(uint32_t bits) {
  const uint32_t depth = std::min<uint32_t>(bits, 16);
  return depth == 0 ? 1 : (depth == 16 ? 0xFFFF : (1u << depth) - 1);
}

// Undoes horizontal differencing over one row: s[k] += s[k − stride], wrapped to the mask.
void undo_row_predictor(uint16_t* s, uint64_t n, uint64_t stride, uint32_t mask) {
  for (uint64_t k = stride; k < n; ++k) s[k] = static_cast<uint16_t>((s[k] + s[k - stride]) & mask);
}

// 16-bit words of one row in a byte order, with the predictor undone in the same pass: the
// running sums of the `stride` interleaved channels stay in registers (16-bit sums wrap by
// themselves).
template <base::ByteOrder kOrder, uint64_t kStride>
void words_row_fixed(const uint8_t* src, uint64_t n, uint16_t* dst) {
  uint16_t acc[kStride] = {};
  uint64_t k = 0;
  for (; k + kStride <= n; k += kStride) {
    for (uint64_t c = 0; c < kStride; ++c) {
      acc[c] = static_cast<uint16_t>(acc[c] + base::load<uint16_t>(src + 2 * (k + c), kOrder));
      dst[k + c] = acc[c];
    }
  }
  for (uint64_t c = 0; k < n; ++k, ++c) {
    dst[k] = static_cast<uint16_t>(acc[c] + base::load<uint16_t>(src + 2 * k, kOrder));
  }
}

template <base::ByteOrder kOrder>
void words_row(const uint8_t* src, uint64_t n, uint16_t* dst, uint64_t stride) {
  switch (stride) {
    case 0:
      for (uint64_t k = 0; k < n; ++k) dst[k] = base::load<uint16_t>(src + 2 * k, kOrder);
      return;
    case 1:
      return words_row_fixed<kOrder, 1>(src, n, dst);
    case 2:
      return words_row_fixed<kOrder, 2>(src, n, dst);
    case 3:
      return words_row_fixed<kOrder, 3>(src, n, dst);
    case 4:
      return words_row_fixed<kOrder, 4>(src, n, dst);
    default:
      break;
  }
  const uint64_t head = std::min(stride, n);
  for (uint64_t k = 0; k < head; ++k) dst[k] = base::load<uint16_t>(src + 2 * k, kOrder);
  for (uint64_t k = head; k < n; ++k) {
    dst[k] = static_cast<uint16_t>(base::load<uint16_t>(src + 2 * k, kOrder) + dst[k - stride]);
  }
}

// Unpacks rows of `n` samples of `bits` bits (every row on a byte boundary) into out, whose
// width may be less than n (the columns inside the image), undoing horizontal differencing of
// `stride` samples (0: none) as it goes. Rows are filled while bytes remain.
void unpack_rows(base::ByteView bytes, uint32_t bits, bool little_endian, uint64_t n,
                 base::PlaneView<uint16_t> out, uint64_t stride) {
  const uint64_t w = std::min<uint64_t>(out.width(), n);
  const uint64_t row_bytes = packed_row_bytes(n, bits);
  const uint32_t mask = depth_mask(bits);
  const uint8_t* d = bytes.data();
  for (uint64_t y = 0; y < out.height(); ++y) {
    const uint64_t at = y * row_bytes;
    if (at >= bytes.size()) break;
    const uint64_t avail = std::min<uint64_t>(row_bytes, bytes.size() - at);
    uint16_t* dst = out.row(y);
    const uint8_t* src = d + at;
    if (bits == 16 && avail == row_bytes) {
      if (little_endian)
        words_row<base::ByteOrder::kLittle>(src, w, dst, stride);
      else
        words_row<base::ByteOrder::kBig>(src, w, dst, stride);
      continue;  // 16-bit sums wrap by themselves
    }
    if (bits == 8) {
      const uint64_t m = std::min(w, avail);
      for (uint64_t k = 0; k < m; ++k) dst[k] = src[k];
    } else if (bits == 16) {
      const uint64_t m = std::min(w, avail / 2);
      for (uint64_t k = 0; k < m; ++k)
        dst[k] = base::load<uint16_t>(
            src + 2 * k, little_endian ? base::ByteOrder::kLittle : base::ByteOrder::kBig);
    } else if (bits == 12 && avail == row_bytes) {
      // The common packed depth: two samples in three bytes.
      const uint8_t* s = src;
      uint64_t k = 0;
      for (; k + 1 < w; k += 2, s += 3) {
        dst[k] = static_cast<uint16_t>((s[0] << 4) | (s[1] >> 4));
        dst[k + 1] = static_cast<uint16_t>(((s[1] & 0x0F) << 8) | s[2]);
      }
      if (k < w) dst[k] = static_cast<uint16_t>((s[0] << 4) | (s[1] >> 4));
    } else {
      BitReader reader(src, avail, false);
      for (uint64_t k = 0; k < w; ++k) dst[k] = static_cast<uint16_t>(reader.fill(bits));
    }
    if (stride != 0) undo_row_predictor(dst, w, stride, mask);
  }
}

// The integer predictors: 1 none, 2 horizontal differencing, 34892 and 34893 the same over
// two and four pixels.
RawResult<uint64_t> int_predictor_stride(uint32_t predictor, uint32_t samples_per_pixel) {
  switch (predictor) {
    case 1:
      return 0;
    case 2:
      return samples_per_pixel;
    case 34892:
      return uint64_t{2} * samples_per_pixel;
    case 34893:
      return uint64_t{4} * samples_per_pixel;
    default:
      return unsupported(fmt::format("DNG predictor {}", predictor));
  }
}

// The float predictors: 1 none, 3, 34894 and 34895 floating-point differencing with a factor
// of 1, 2 and 4.
RawResult<uint64_t> float_predictor_factor(uint32_t predictor) {
  switch (predictor) {
    case 1:
      return 0;
    case 3:
      return 1;
    case 34894:
      return 2;
    case 34895:
      return 4;
    default:
      return unsupported(fmt::format("DNG predictor {}", predictor));
  }
}

// Whether a stream of `width` × `height` samples fits a tile: the samples fill the tile in
// raster order, so its rows may be of another width (two tile rows in one stream row, as some
// cameras write), but its count must be the tile's (a shorter last strip: at least the rows
// inside the image, in whole tile rows).
bool stream_fits_tile(const DngImageParams& p, const DngTileExtent& extent, uint64_t width,
                      uint64_t height) {
  const uint64_t count = width * height, trs = p.tile_row_samples();
  return width != 0 && count <= p.tile_samples() && count >= extent.rows * trs && count % trs == 0;
}

// Copies a stream's samples into the tile in raster order; `stream` holds the stream's rows from
// first_row on.
void place_raster(base::PlaneView<const uint16_t> stream, base::PlaneView<uint16_t> tile,
                  uint64_t first_row = 0) {
  const uint64_t width = stream.width(), trs = tile.width();
  const uint64_t count = width * stream.height(), skip = first_row * width;
  for (uint64_t i = 0; i < count; i += width) {
    const uint16_t* src = stream.row(i / width);
    for (uint64_t k = 0; k < width;) {
      const uint64_t at = skip + i + k, y = at / trs, x = at % trs;
      const uint64_t n = std::min(width - k, trs - x);
      if (y >= tile.height()) return;
      std::memcpy(tile.row(y) + x, src + k, n * sizeof(uint16_t));
      k += n;
    }
  }
}

// The plain decode of a lossless JPEG stream, and the one in the long-16 mode when the plain
// one does not fit its data; a decode that ran out of data is a truncated tile.
RawStatus decode_ljpeg_stream(const LjpegHeader& header, base::ByteView bytes,
                              const DngTileExtent& extent, const CancelFlag* cancel,
                              base::PlaneView<uint16_t> out) {
  auto first = ljpeg_decode(header, bytes, cancel, out, false);
  if (!first) return std::unexpected(std::move(first).error());
  if (first->length16_count > 0 && (first->leftover_bits >= 8 || first->overrun)) {
    auto second = ljpeg_decode(header, bytes, cancel, out, true);
    if (second && !second->overrun && second->leftover_bits <= 7) return {};
    if (!second && second.error().kind == RawErrorKind::kCancelled) {
      return std::unexpected(std::move(second).error());
    }
    first = ljpeg_decode(header, bytes, cancel, out, false);
    if (!first) return std::unexpected(std::move(first).error());
  }
  if (first->overrun) {
    return corrupt(fmt::format("DNG JPEG tile {} ends before its last sample", extent.index));
  }
  return {};
}

// Decodes a lossless JPEG stream whose frame must cover the tile's part inside the image.
RawStatus decode_ljpeg_tile(const DngImageParams& p, base::ByteView bytes,
                            const DngTileExtent& extent, const CancelFlag* cancel,
                            base::PlaneView<uint16_t> tile) {
  TREVANOKE_ASSIGN_OR_RETURN(LjpegHeader header, parse_ljpeg_header(bytes));
  TREVANOKE_ASSIGN_OR_RETURN(const LjpegOutputSize size, ljpeg_output_size(header));
  bool plain = true;
  for (const LjpegComponent& c : header.components) plain = plain && c.h == 1 && c.v == 1;
  const uint64_t trs = p.tile_row_samples();
  if (!plain || !stream_fits_tile(p, extent, size.width, size.height)) {
    return corrupt(fmt::format("DNG JPEG tile {} of {} × {} samples in a tile of {} × {}",
                               extent.index, size.width, size.height, trs, p.tile_height));
  }
  if (size.width == trs)
    return decode_ljpeg_stream(header, bytes, extent, cancel, tile.rows(0, size.height));
  TREVANOKE_ASSIGN_OR_RETURN(base::Plane<uint16_t> stream,
                             allocate_unset_samples(size.width, size.height));
  TREVANOKE_TRY(decode_ljpeg_stream(header, bytes, extent, cancel, stream.view()));
  place_raster(stream.const_view(), tile);
  return {};
}

// Whether the end-of-image marker stands in the stream's last bytes (writers may pad after it).
bool ends_with_eoi(base::ByteView bytes) {
  constexpr std::size_t kTail = 64;
  const std::size_t from = bytes.size() > kTail ? bytes.size() - kTail : 0;
  for (std::size_t i = bytes.size(); i-- > from + 1;) {
    if (bytes[i - 1] == 0xFF && bytes[i] == 0xD9) return true;
  }
  return false;
}

// How many tiles decode side by side on the pool: all of them when there are several small
// ones, else one at a time.
uint64_t tiles_side_by_side(const DngImageParams& p) {
  const uint64_t count = ceil_div(p.width, p.tile_width) * ceil_div(p.height, p.tile_height);
  return count > 1 && p.tile_samples() <= DngTileLimits::kParallelTileSamples ? count : 1;
}

// A DCT stream (compression 7 or 34892): decoded, then copied into the tile.
RawStatus decode_dct_tile(const DngImageParams& p, base::ByteView bytes,
                          const DngTileExtent& extent, const CancelFlag* cancel,
                          base::PlaneView<uint16_t> tile, bool lossy) {
  auto frame = jpeg_frame_info(bytes);
  if (!frame) return corrupt(lossy ? "DNG lossy JPEG tile" : "DNG DCT JPEG tile");
  if (frame->components != p.samples_per_pixel) {
    return corrupt(lossy ? "DNG lossy JPEG tile size or samples" : "DNG DCT JPEG tile samples");
  }
  const uint64_t frame_row = frame->width * frame->components;
  // Lossy JPEG tiles have the tile's rows; compression-7 DCT streams fill it in raster order.
  const bool fits = lossy ? frame_row == p.tile_row_samples() && frame->height <= p.tile_height
                          : stream_fits_tile(p, extent, frame_row, frame->height);
  if (!fits) {
    return corrupt(lossy ? "DNG lossy JPEG tile size or samples"
                         : fmt::format("DNG JPEG tile {} of {} × {} samples in a tile of {} × {}",
                                       extent.index, frame_row, frame->height, p.tile_row_samples(),
                                       p.tile_height));
  }
  // A stream cut short has no end-of-image marker: FF D9 cannot stand in entropy-coded data,
  // so its absence from the stream's last bytes means the tile was truncated.
  if (!ends_with_eoi(bytes)) {
    return corrupt(fmt::format("DNG JPEG tile {} ends before its last sample", extent.index));
  }
  // The rows go into the tile as the decoder makes them (bands on several threads fill
  // different rows); rows of another width than the frame header's are never placed.
  // Tiles decoded side by side share the pool's threads, so each keeps only its share of bands
  // under way (twice its share of the threads, so that a band waiting for its turn in the
  // ordered stages does not leave a thread idle).
  std::atomic<bool> other_width{false};
  const uint64_t threads = pool_threads();
  const uint64_t at_once = std::min(tiles_side_by_side(p), threads);
  TREVANOKE_ASSIGN_OR_RETURN(
      const DctImageSize size,
      dct_jpeg_decode_rows(
          bytes, cancel,
          [&](uint64_t first, base::PlaneView<const uint16_t> rows) {
            if (rows.width() != frame_row || first + rows.height() > frame->height) {
              other_width = true;
              return;
            }
            place_raster(rows, tile, first);
          },
          at_once > 1 ? 2 * ceil_div(threads, at_once) + 2 : 0));
  const uint64_t row = size.width * size.components;
  if (row != frame_row || size.height != frame->height || other_width) {
    return corrupt(lossy ? "DNG lossy JPEG tile size or samples" : "DNG DCT JPEG tile samples");
  }
  return {};
}

// Inflates a Deflate tile that must give at least `need` of its `expected` bytes; the rest of
// scratch (up to expected) is zero.
RawStatus inflate_tile(base::ByteView bytes, uint64_t expected, uint64_t need, uint64_t index,
                       std::vector<uint8_t>& scratch) {
  TREVANOKE_ASSIGN_OR_RETURN(const uint64_t got, inflate_dng_tile(bytes, expected, scratch));
  if (got < need) return tile_short("Deflate", index, got, need);
  std::fill(scratch.begin() + static_cast<std::ptrdiff_t>(got), scratch.end(), uint8_t{0});
  return {};
}

// A Deflate tile inflated a band of rows at a time by zlib's streaming inflate, its bytes taken
// from the file a window at a time: neither the inflated tile nor, read through a reader, its
// compressed bytes are held whole. Its rows come as the whole inflate lays them out, and the
// predictors are undone row by row, so a band's edge changes nothing. A stream that ends before
// the rows asked for is short; one that gives more than the tile holds is corrupt.
class DeflateRows {
 public:
  DeflateRows() = default;
  DeflateRows(const DeflateRows&) = delete;
  DeflateRows& operator=(const DeflateRows&) = delete;
  ~DeflateRows() {
    if (open_) inflateEnd(&z_);
  }

  // The tile's bytes [offset, offset + length) of the file (checked to lie within it), which
  // inflate to at most `expected` bytes, `need` of which its rows of `row_bytes` take.
  RawStatus start(base::ByteView file, const SensorDataReader* reader, uint64_t offset,
                  uint64_t length, uint64_t expected, uint64_t need, uint64_t row_bytes,
                  uint64_t index) {
    if (expected > length * DngTileLimits::kDeflateMaxRatio + 64 || need > expected) {
      return corrupt("DNG Deflate tile");
    }
    if (inflateInit(&z_) != Z_OK) return corrupt("DNG Deflate tile");
    open_ = true;
    file_ = file;
    reader_ = reader;
    offset_ = offset;
    length_ = length;
    expected_ = expected;
    need_ = need;
    row_bytes_ = row_bytes;
    index_ = index;
    return {};
  }

  // The bytes of the next n rows, valid until the next call.
  RawResult<std::span<uint8_t>> rows(uint64_t n) {
    const uint64_t want = n * row_bytes_;
    if (want > 0xFFFFFFFFu) return too_large("DNG Deflate band");
    out_.resize(want);
    z_.next_out = out_.data();
    z_.avail_out = static_cast<uInt>(want);
    TREVANOKE_TRY(inflate_until_full());
    produced_ += want - z_.avail_out;
    if (z_.avail_out > 0) return tile_short("Deflate", index_, produced_, need_);
    return std::span<uint8_t>(out_);
  }

  // After the last rows: the rest of the stream must fit in the tile.
  RawStatus finish() {
    uint8_t rest[4096];
    while (!ended_ && produced_ <= expected_) {
      z_.next_out = rest;
      z_.avail_out = sizeof rest;
      TREVANOKE_TRY(inflate_until_full());
      const uint64_t got = sizeof rest - z_.avail_out;
      produced_ += got;
      if (got == 0) break;
    }
    if (produced_ > expected_) return corrupt("DNG Deflate tile");
    return {};
  }

 private:
  // Inflates until the output is full, the stream ends or its bytes run out.
  RawStatus inflate_until_full() {
    while (z_.avail_out > 0 && !ended_) {
      if (z_.avail_in == 0 && fed_ < length_) {
        const uint64_t take = std::min<uint64_t>(kCodedWindowBytes, length_ - fed_);
        TREVANOKE_ASSIGN_OR_RETURN(const base::ByteView in,
                                   sensor_bytes(file_, reader_, offset_ + fed_, take, window_));
        z_.next_in = const_cast<Bytef*>(in.data());
        z_.avail_in = static_cast<uInt>(in.size());
        fed_ += take;
      }
      const uInt in_before = z_.avail_in, out_before = z_.avail_out;
      const int status = inflate(&z_, Z_NO_FLUSH);
      if (status == Z_STREAM_END) {
        ended_ = true;
        break;
      }
      if (status == Z_OK) continue;
      if (status != Z_BUF_ERROR) return corrupt("DNG Deflate tile");
      // No progress: the stream's bytes have run out before its end.
      if (z_.avail_in == in_before && z_.avail_out == out_before && fed_ >= length_) break;
    }
    return {};
  }

  z_stream z_{};
  bool open_ = false;
  bool ended_ = false;
  base::ByteView file_;
  const SensorDataReader* reader_ = nullptr;
  uint64_t offset_ = 0, length_ = 0, fed_ = 0;
  uint64_t expected_ = 0, need_ = 0, row_bytes_ = 0, index_ = 0, produced_ = 0;
  std::vector<uint8_t> window_, out_;
};

// Deflate tiles above this many inflated bytes are inflated a band of rows at a time
// (DeflateRows); smaller ones whole, by libdeflate, which is about twice as fast as zlib.
constexpr uint64_t kInflateInBandsAbove = uint64_t{16} << 20;
// The inflated bytes of one band of such a tile decoded whole.
constexpr uint64_t kInflatedBandBytes = uint64_t{4} << 20;

float half_to_float(uint32_t h) {
  const uint32_t sign = h >> 15, exponent = (h >> 10) & 0x1F, fraction = h & 0x3FF;
  float v;
  if (exponent == 0) {
    v = std::ldexp(static_cast<float>(fraction), -24);
  } else if (exponent == 31) {
    v = fraction == 0 ? INFINITY : NAN;
  } else {
    v = std::ldexp(1.0f + static_cast<float>(fraction) / 1024.0f, static_cast<int>(exponent) - 15);
  }
  return sign ? -v : v;
}

float fp24_to_float(uint32_t b) {
  const uint32_t sign = b >> 23, exponent = (b >> 16) & 0x7F, fraction = b & 0xFFFF;
  float v;
  if (exponent == 0) {
    v = std::ldexp(static_cast<float>(fraction), -78);
  } else if (exponent == 127) {
    v = fraction == 0 ? INFINITY : NAN;
  } else {
    v = std::ldexp(1.0f + static_cast<float>(fraction) / 65536.0f, static_cast<int>(exponent) - 63);
  }
  return sign ? -v : v;
}

// The zero-filled whole-tile plane of a worker, for JPEG streams that fill a whole tile.
RawResult<base::PlaneView<uint16_t>> whole_tile(const DngImageParams& p, DngTileScratch& scratch) {
  if (scratch.int_tile.empty()) {
    TREVANOKE_ASSIGN_OR_RETURN(scratch.int_tile,
                               base::Plane<uint16_t>::create(p.tile_row_samples(), p.tile_height));
  }
  scratch.int_tile.fill(0);
  return scratch.int_tile.view();
}

// A JPEG XL tile straight into its place in the image: integers rounded and clamped to
// 0 .. 65535 (NaN 0), floats as they are; what lies beyond the image's edges is cut.
template <class T>
RawStatus decode_jxl_tile(const DngImageParams& p, base::ByteView bytes,
                          const DngTileExtent& extent, base::PlaneView<T> out, bool parallel) {
  const uint64_t spp = p.samples_per_pixel;
  const uint64_t columns = out.width() / spp;  // pixels inside the image
  DngJxlSink sink;
  sink.floats = [&](uint64_t x, uint64_t y, uint64_t n, const float* v) {
    if (y >= out.height() || x >= columns) return;
    const uint64_t count = std::min(n, columns - x) * spp;
    T* dst = out.row(y) + x * spp;
    if constexpr (std::is_same_v<T, float>) {
      std::memcpy(dst, v, count * sizeof(float));
    } else {
      for (uint64_t k = 0; k < count; ++k) {
        const float f = v[k];
        dst[k] = std::isnan(f)
                     ? 0
                     : static_cast<uint16_t>(std::clamp(std::nearbyint(f), 0.0f, 65535.0f));
      }
    }
  };
  if constexpr (std::is_same_v<T, uint16_t>) {
    sink.words = [&](uint64_t x, uint64_t y, uint64_t n, const uint16_t* v) {
      if (y >= out.height() || x >= columns) return;
      std::memcpy(out.row(y) + x * spp, v, std::min(n, columns - x) * spp * sizeof(uint16_t));
    };
  }
  TREVANOKE_ASSIGN_OR_RETURN(const DngJxlSize size,
                             decode_dng_jxl_tile_rows(bytes, p.tile_width, p.tile_height,
                                                      p.samples_per_pixel, sink, parallel));
  if (size.width * spp < extent.columns || size.height < extent.rows) {
    return corrupt(fmt::format("DNG JPEG XL tile {} of {} × {} pixels does not cover its {} × {}",
                               extent.index, size.width, size.height, extent.columns / spp,
                               extent.rows));
  }
  return {};
}

template <class T>
RawStatus decode_tile(const DngImageParams& p, base::ByteView bytes, const DngTileExtent& extent,
                      const CancelFlag* cancel, base::PlaneView<T> out, DngTileScratch& scratch,
                      bool jxl_parallel) {
  if (p.compression == kDngJpegXl) return decode_jxl_tile<T>(p, bytes, extent, out, jxl_parallel);
  if constexpr (std::is_same_v<T, float>) {
    (void)cancel;
    return decode_dng_float_tile(p, bytes, extent, out, scratch);
  } else {
    return decode_dng_int_tile(p, bytes, extent, cancel, out, scratch);
  }
}

// Decodes tile `index` into its place in out; the tiles of an image are independent, so any
// worker may take any of them.
template <class T>
RawStatus decode_one_tile(const DngImageParams& p, base::ByteView file, const CancelFlag* cancel,
                          uint64_t index, base::PlaneView<T> out, DngTileScratch& scratch,
                          bool jxl_parallel) {
  const uint64_t across = ceil_div(p.width, p.tile_width);
  const uint64_t trs = p.tile_row_samples();
  const uint64_t r = index / across, i = index % across;
  if (index >= p.tiles.size()) return corrupt("DNG tile count");
  if (is_cancelled(cancel)) return cancelled();
  const DngTileRange& range = p.tiles[index];
  if (range.offset > file.size() || range.length > file.size() - range.offset) {
    return raw_fail(past_end_error(range.offset, range.length));
  }
  const base::ByteView bytes(file.data() + range.offset, range.length);
  const uint64_t y0 = r * p.tile_height;
  const DngTileExtent extent{index, std::min(trs, out.width() - i * trs),
                             std::min<uint64_t>(p.tile_height, p.height - y0)};
  return decode_tile<T>(p, bytes, extent, cancel, out.sub(i * trs, y0, extent.columns, extent.rows),
                        scratch, jxl_parallel);
}

template <class T>
RawStatus decode_image(const DngImageParams& p, base::ByteView file, const CancelFlag* cancel,
                       base::PlaneView<T> out) {
  TREVANOKE_TRY(check_params(p));
  if (out.width() != uint64_t{p.width} * p.samples_per_pixel || out.height() != p.height) {
    return corrupt("DNG output size");
  }
  const uint64_t count = ceil_div(p.width, p.tile_width) * ceil_div(p.height, p.tile_height);
  if (tiles_side_by_side(p) > 1) {
    // Tiles in parallel, each worker with its own scratch; libjxl's own threads stay off. A
    // tile's decoder may wait on parallel work of its own (lossless and DCT JPEG): isolated, the
    // waiting worker takes no other tile, which would reuse the scratch it is still using.
    tbb::enumerable_thread_specific<DngTileScratch> scratch;
    return parallel_for_each_index(count, [&](std::size_t index) {
      return tbb::this_task_arena::isolate(
          [&] { return decode_one_tile<T>(p, file, cancel, index, out, scratch.local(), false); });
    });
  }
  // One tile, or tiles too large to gain from spreading: in order, libjxl spreading each.
  DngTileScratch scratch;
  for (uint64_t index = 0; index < count; ++index) {
    TREVANOKE_TRY(decode_one_tile<T>(p, file, cancel, index, out, scratch, true));
  }
  return {};
}

}  // namespace

RawStatus check_dng_data_plausible(const DngImageParams& p, base::ByteView file) {
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  ranges.reserve(p.tiles.size());
  for (const DngTileRange& t : p.tiles) {
    // A file cut short is damaged, whatever its header asks for.
    if (t.offset > file.size() || t.length > file.size() - t.offset) {
      return raw_fail(past_end_error(t.offset, t.length));
    }
    ranges.emplace_back(t.offset, t.length);
  }
  // Tiles that share their bytes are read from the same bytes: the data is what they cover.
  const uint64_t budget = distinct_byte_count(ranges);
  const uint64_t samples = uint64_t{p.width} * p.height * p.samples_per_pixel;
  const uint64_t bits = std::clamp<uint32_t>(p.bits_per_sample, 1, 32);
  uint64_t reach;  // the most samples the budget can hold
  switch (p.compression) {
    case kDngUncompressed:
      reach = budget * 8 / bits;
      break;
    case kDngDeflate:
      reach = budget * DngTileLimits::kDeflateMaxRatio / ceil_div(bits, 8);
      break;
    case kDngJpeg:
      // Compression 7 carries lossless streams and, rarely, DCT ones.
      reach = budget * DngTileLimits::kDctSamplesPerByte;
      break;
    case kDngLossyJpeg:
      reach = budget * DngTileLimits::kDctSamplesPerByte;
      break;
    case kDngJpegXl:
      reach = budget * DngTileLimits::kJxlSamplesPerByte;
      break;
    default:
      return {};  // refused by the tile decoders before anything is allocated
  }
  if (samples > reach) {
    return too_large(fmt::format("DNG image of {} samples from {} bytes", samples, budget));
  }
  return {};
}

RawStatus decode_dng_image(const DngImageParams& params, base::ByteView file,
                           const CancelFlag* cancel, base::PlaneView<uint16_t> out) {
  return decode_image<uint16_t>(params, file, cancel, out);
}

RawStatus decode_dng_image(const DngImageParams& params, base::ByteView file,
                           const CancelFlag* cancel, base::PlaneView<float> out) {
  return decode_image<float>(params, file, cancel, out);
}

namespace {

// Bytes [skip, skip + length) of tile `index` (cut to the tile): a view into the file held in
// memory, or read through the reader into `held`.
RawResult<base::ByteView> tile_bytes(const DngImageParams& p, base::ByteView file,
                                     const SensorDataReader* reader, uint64_t index, uint64_t skip,
                                     uint64_t length, std::vector<uint8_t>& held) {
  if (index >= p.tiles.size()) return corrupt("DNG tile count");
  const DngTileRange& range = p.tiles[index];
  if (range.offset > file.size() || range.length > file.size() - range.offset) {
    return raw_fail(past_end_error(range.offset, range.length));
  }
  if (skip >= range.length) return base::ByteView();
  length = std::min<uint64_t>(length, range.length - skip);
  return sensor_bytes(file, reader, range.offset + skip, length, held);
}

// The rows decoded so far and not yet handed on, from image row `first_`: bands of `band_` rows
// go to the sink as soon as they are whole, the rows after them move to the front.
class BandWriter {
 public:
  BandWriter(base::Plane<uint16_t> rows, uint64_t band, std::span<const uint16_t> linearization,
             const SampleBandSink& sink)
      : rows_(std::move(rows)), band_(band), linearization_(linearization), sink_(sink) {}

  uint64_t held() const { return held_; }
  // Room for the next n rows (n at most the room left), zero-filled: samples a stream leaves
  // out stay 0, as in the whole decode.
  base::PlaneView<uint16_t> space(uint64_t n) {
    base::PlaneView<uint16_t> out = rows_.view().rows(held_, n);
    for (uint64_t y = 0; y < n; ++y) std::fill_n(out.row(y), out.width(), uint16_t{0});
    return out;
  }
  RawStatus added(uint64_t n) {
    held_ += n;
    while (held_ >= band_) TREVANOKE_TRY(hand_on(band_));
    return {};
  }
  RawStatus finish() { return held_ == 0 ? RawStatus() : hand_on(held_); }

 private:
  RawStatus hand_on(uint64_t n) {
    base::PlaneView<uint16_t> view = rows_.view();
    if (!linearization_.empty()) {
      const std::size_t last = linearization_.size() - 1;
      for (uint64_t y = 0; y < n; ++y) {
        uint16_t* s = view.row(y);
        for (std::size_t x = 0; x < view.width(); ++x) {
          s[x] = linearization_[std::min<std::size_t>(s[x], last)];
        }
      }
    }
    TREVANOKE_TRY(sink_(first_, base::PlaneView<const uint16_t>(view.rows(0, n))));
    if (held_ > n) {
      std::memmove(view.row(0), view.row(n), (held_ - n) * view.pitch() * sizeof(uint16_t));
    }
    held_ -= n;
    first_ += static_cast<uint32_t>(n);
    return {};
  }

  base::Plane<uint16_t> rows_;
  uint64_t band_;
  std::span<const uint16_t> linearization_;
  const SampleBandSink& sink_;
  uint64_t held_ = 0;
  uint32_t first_ = 0;
};

// What a worker reuses from tile to tile of a banded decode: the tile decoders' scratch and the
// bytes read for its tile.
struct BandScratch {
  DngTileScratch tile;
  std::vector<uint8_t> read;
};

}  // namespace

RawStatus decode_dng_image_in_bands(const DngImageParams& p, base::ByteView file,
                                    const SensorDataReader* reader,
                                    std::span<const uint16_t> linearization, uint32_t band_rows,
                                    const SampleBandSink& sink, const CancelFlag* cancel) {
  TREVANOKE_TRY(check_params(p));
  if (p.is_float()) return unsupported("DNG of float samples");
  const uint64_t width = uint64_t{p.width} * p.samples_per_pixel;
  const uint64_t across = ceil_div(p.width, p.tile_width);
  const uint64_t down = ceil_div(p.height, p.tile_height);
  const uint64_t trs = p.tile_row_samples();
  const uint64_t band = std::max<uint64_t>(2, (uint64_t{band_rows} + 1) / 2 * 2);
  const uint64_t tile_rows = std::min<uint64_t>(p.tile_height, p.height);
  const bool plain = p.compression == kDngUncompressed;
  const uint64_t row_bytes = packed_row_bytes(trs, p.bits_per_sample);
  if (plain) {
    if (p.bits_per_sample == 0 || p.bits_per_sample > 16) {
      return unsupported(fmt::format("DNG with {}-bit samples", p.bits_per_sample));
    }
    // Every tile is checked before any is read, as the whole decode finds a short one.
    for (uint64_t index = 0; index < across * down; ++index) {
      const DngTileRange& range = p.tiles[index];
      if (range.offset > file.size() || range.length > file.size() - range.offset) {
        return raw_fail(past_end_error(range.offset, range.length));
      }
      const uint64_t rows =
          std::min<uint64_t>(p.tile_height, p.height - index / across * p.tile_height);
      if (range.length < rows * row_bytes) {
        return tile_short("uncompressed", index, range.length, rows * row_bytes);
      }
    }
  }
  // Deflate tiles taller than a band (a whole image in one strip) are inflated a band at a time.
  const bool inflated_in_bands = p.compression == kDngDeflate && tile_rows > band;
  if (inflated_in_bands && (p.bits_per_sample == 0 || p.bits_per_sample > 16)) {
    return unsupported(fmt::format("DNG with {}-bit samples", p.bits_per_sample));
  }
  // An uncompressed or banded Deflate band is filled to its end; another compressed row of tiles
  // lands after what the last band left.
  const uint64_t capacity =
      std::min<uint64_t>(plain || inflated_in_bands ? band : band + tile_rows, p.height + band);
  if (width * capacity > kMaxImageSamples) return too_large("image samples");
  auto rows = base::Plane<uint16_t>::create(width, capacity);
  if (!rows) return too_large("image allocation");
  BandWriter writer(std::move(*rows), band, linearization, sink);
  tbb::enumerable_thread_specific<BandScratch> scratch;
  // Runs fn(i, worker's scratch) for each tile i of a row of tiles: side by side in parallel
  // (isolated, as in the whole decode), a single tile on this thread.
  const auto each_tile = [&](auto&& fn) -> RawStatus {
    if (across > 1) {
      return parallel_for_each_index(across, [&](std::size_t i) {
        return tbb::this_task_arena::isolate([&] { return fn(i, scratch.local(), false); });
      });
    }
    return fn(0, scratch.local(), true);
  };
  for (uint64_t r = 0; r < down; ++r) {
    const uint64_t y0 = r * p.tile_height;
    const uint64_t rows_in = std::min<uint64_t>(p.tile_height, p.height - y0);
    if (plain) {
      for (uint64_t done = 0; done < rows_in;) {
        if (is_cancelled(cancel)) return cancelled();
        const uint64_t n = std::min(rows_in - done, band - writer.held());
        const base::PlaneView<uint16_t> out = writer.space(n);
        TREVANOKE_TRY(each_tile([&](std::size_t i, BandScratch& s, bool) -> RawStatus {
          TREVANOKE_ASSIGN_OR_RETURN(
              base::ByteView bytes,
              tile_bytes(p, file, reader, r * across + i, done * row_bytes, n * row_bytes, s.read));
          unpack_rows(bytes, p.bits_per_sample, p.little_endian, trs,
                      out.sub(i * trs, 0, std::min(trs, width - i * trs), n), 0);
          return {};
        }));
        TREVANOKE_TRY(writer.added(n));
        done += n;
      }
      continue;
    }
    if (inflated_in_bands) {
      TREVANOKE_ASSIGN_OR_RETURN(const uint64_t stride,
                                 int_predictor_stride(p.predictor, p.samples_per_pixel));
      const uint64_t expected = trs * p.tile_height * ceil_div(p.bits_per_sample, 8);
      // One inflate for each tile of the row, each fed from its own bytes.
      std::vector<std::unique_ptr<DeflateRows>> inflates(across);
      for (uint64_t i = 0; i < across; ++i) {
        const uint64_t index = r * across + i;
        const DngTileRange& range = p.tiles[index];
        if (range.offset > file.size() || range.length > file.size() - range.offset) {
          return raw_fail(past_end_error(range.offset, range.length));
        }
        inflates[i] = std::make_unique<DeflateRows>();
        TREVANOKE_TRY(inflates[i]->start(file, reader, range.offset, range.length, expected,
                                         rows_in * row_bytes, row_bytes, index));
      }
      for (uint64_t done = 0; done < rows_in;) {
        if (is_cancelled(cancel)) return cancelled();
        const uint64_t n = std::min(rows_in - done, band - writer.held());
        const base::PlaneView<uint16_t> out = writer.space(n);
        TREVANOKE_TRY(each_tile([&](std::size_t i, BandScratch&, bool) -> RawStatus {
          TREVANOKE_ASSIGN_OR_RETURN(const std::span<uint8_t> got, inflates[i]->rows(n));
          unpack_rows(base::ByteView(got.data(), got.size()), p.bits_per_sample, p.little_endian,
                      trs, out.sub(i * trs, 0, std::min(trs, width - i * trs), n), stride);
          return {};
        }));
        TREVANOKE_TRY(writer.added(n));
        done += n;
      }
      for (const std::unique_ptr<DeflateRows>& inflate : inflates) TREVANOKE_TRY(inflate->finish());
      continue;
    }
    if (is_cancelled(cancel)) return cancelled();
    const base::PlaneView<uint16_t> out = writer.space(rows_in);
    TREVANOKE_TRY(each_tile([&](std::size_t i, BandScratch& s, bool jxl_parallel) -> RawStatus {
      const uint64_t index = r * across + i;
      if (is_cancelled(cancel)) return cancelled();
      TREVANOKE_ASSIGN_OR_RETURN(base::ByteView bytes,
                                 tile_bytes(p, file, reader, index, 0, UINT64_MAX, s.read));
      const DngTileExtent extent{index, std::min(trs, width - i * trs), rows_in};
      return decode_tile<uint16_t>(p, bytes, extent, cancel,
                                   out.sub(i * trs, 0, extent.columns, extent.rows), s.tile,
                                   jxl_parallel);
    }));
    TREVANOKE_TRY(writer.added(rows_in));
  }
  return writer.finish();
}

RawStatus unpack_dng_samples(base::ByteView bytes, uint32_t bits, bool little_endian,
                             base::PlaneView<uint16_t> out) {
  if (bits == 0 || bits > 16) return unsupported(fmt::format("DNG with {}-bit samples", bits));
  unpack_rows(bytes, bits, little_endian, out.width(), out, 0);
  return {};
}

RawStatus convert_dng_floats(base::ByteView bytes, uint32_t bits, bool little_endian,
                             std::span<float> out) {
  if (bits != 16 && bits != 24 && bits != 32) {
    return unsupported(fmt::format("DNG with {}-bit floats", bits));
  }
  const uint64_t size = bits / 8;
  const uint64_t count = std::min<uint64_t>(out.size(), bytes.size() / size);
  const uint8_t* d = bytes.data();
  for (uint64_t i = 0; i < count; ++i) {
    const uint8_t* s = d + i * size;
    float v;
    if (bits == 32) {
      v = std::bit_cast<float>(base::load<uint32_t>(
          s, little_endian ? base::ByteOrder::kLittle : base::ByteOrder::kBig));
    } else if (bits == 16) {
      v = half_to_float(base::load<uint16_t>(
          s, little_endian ? base::ByteOrder::kLittle : base::ByteOrder::kBig));
    } else {
      const uint32_t b = little_endian ? (uint32_t{s[2]} << 16 | uint32_t{s[1]} << 8 | s[0])
                                       : (uint32_t{s[0]} << 16 | uint32_t{s[1]} << 8 | s[2]);
      v = fp24_to_float(b);
    }
    out[i] = std::isnan(v) ? 0.0f : v;
  }
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(count), out.end(), 0.0f);
  return {};
}

RawResult<uint64_t> inflate_dng_tile(base::ByteView bytes, uint64_t expected,
                                     std::vector<uint8_t>& out) {
  // zlib counts in 32 bits; a tile's bytes cannot inflate beyond kDeflateMaxRatio to one.
  if (expected > 0xFFFFFFFFu || bytes.size() > 0xFFFFFFFFu ||
      expected > bytes.size() * DngTileLimits::kDeflateMaxRatio + 64) {
    return corrupt("DNG Deflate tile");
  }
  out.resize(expected);
  // libdeflate inflates a whole stream about twice as fast as zlib; a stream it does not take
  // (damaged, or ending early) goes to zlib, which tells the two apart.
  struct Decompressor {
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    ~Decompressor() { libdeflate_free_decompressor(d); }
  };
  thread_local Decompressor fast;
  if (fast.d != nullptr) {
    std::size_t produced = 0;
    const libdeflate_result r = libdeflate_zlib_decompress(fast.d, bytes.data(), bytes.size(),
                                                           out.data(), expected, &produced);
    if (r == LIBDEFLATE_SUCCESS) return produced;
    if (r == LIBDEFLATE_INSUFFICIENT_SPACE) return corrupt("DNG Deflate tile");
  }
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return corrupt("DNG Deflate tile");
  struct End {
    z_stream* z;
    ~End() { inflateEnd(z); }
  } end{&z};
  z.next_in = const_cast<Bytef*>(bytes.data());
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(expected);
  int status = inflate(&z, Z_FINISH);
  const uint64_t produced = expected - z.avail_out;
  if (status == Z_STREAM_END) return produced;
  if (status != Z_BUF_ERROR && status != Z_OK) return corrupt("DNG Deflate tile");
  if (z.avail_out == 0) {
    // Full before the stream's end: it must not give more.
    uint8_t extra = 0;
    z.next_out = &extra;
    z.avail_out = 1;
    status = inflate(&z, Z_FINISH);
    if (z.avail_out == 0) return corrupt("DNG Deflate tile");
    if (status != Z_STREAM_END && status != Z_BUF_ERROR && status != Z_OK) {
      return corrupt("DNG Deflate tile");
    }
  }
  return produced;  // the stream may end early: the caller judges the count
}

RawStatus decode_dng_int_tile(const DngImageParams& p, base::ByteView bytes,
                              const DngTileExtent& extent, const CancelFlag* cancel,
                              base::PlaneView<uint16_t> out, DngTileScratch& scratch) {
  const uint64_t trs = p.tile_row_samples();
  // JPEG streams fill a whole tile: an edge tile is decoded aside and its inside copied.
  auto jpeg = [&](auto&& decode) -> RawStatus {
    if (out.width() == trs && out.height() == p.tile_height) return decode(out);
    TREVANOKE_ASSIGN_OR_RETURN(base::PlaneView<uint16_t> tile, whole_tile(p, scratch));
    TREVANOKE_TRY(decode(tile));
    base::copy_samples<uint16_t>(tile.sub(0, 0, out.width(), out.height()), out);
    return {};
  };
  switch (p.compression) {
    case kDngUncompressed: {
      if (p.bits_per_sample == 0 || p.bits_per_sample > 16) {
        return unsupported(fmt::format("DNG with {}-bit samples", p.bits_per_sample));
      }
      const uint64_t need = extent.rows * packed_row_bytes(trs, p.bits_per_sample);
      if (bytes.size() < need) return tile_short("uncompressed", extent.index, bytes.size(), need);
      unpack_rows(bytes, p.bits_per_sample, p.little_endian, trs, out, 0);
      return {};
    }
    case kDngJpeg: {
      auto sof = find_sof_segment(bytes);
      if (sof && (sof->marker == 0xC0 || sof->marker == 0xC1 || sof->marker == 0xC2)) {
        return jpeg([&](base::PlaneView<uint16_t> tile) {
          return decode_dct_tile(p, bytes, extent, cancel, tile, false);
        });
      }
      return jpeg([&](base::PlaneView<uint16_t> tile) {
        return decode_ljpeg_tile(p, bytes, extent, cancel, tile);
      });
    }
    case kDngDeflate: {
      if (p.bits_per_sample == 0 || p.bits_per_sample > 16) {
        return unsupported(fmt::format("DNG with {}-bit samples", p.bits_per_sample));
      }
      TREVANOKE_ASSIGN_OR_RETURN(const uint64_t stride,
                                 int_predictor_stride(p.predictor, p.samples_per_pixel));
      const uint64_t expected = trs * p.tile_height * ceil_div(p.bits_per_sample, 8);
      const uint64_t row_bytes = packed_row_bytes(trs, p.bits_per_sample);
      const uint64_t need = extent.rows * row_bytes;
      if (expected > kInflateInBandsAbove) {
        DeflateRows rows;
        TREVANOKE_TRY(
            rows.start(bytes, nullptr, 0, bytes.size(), expected, need, row_bytes, extent.index));
        const uint64_t band = std::max<uint64_t>(1, kInflatedBandBytes / row_bytes);
        for (uint64_t y = 0; y < extent.rows; y += band) {
          if (is_cancelled(cancel)) return cancelled();
          const uint64_t n = std::min(band, extent.rows - y);
          TREVANOKE_ASSIGN_OR_RETURN(const std::span<uint8_t> got, rows.rows(n));
          unpack_rows(base::ByteView(got.data(), got.size()), p.bits_per_sample, p.little_endian,
                      trs, out.rows(y, n), stride);
        }
        return rows.finish();
      }
      TREVANOKE_TRY(inflate_tile(bytes, expected, need, extent.index, scratch.bytes));
      unpack_rows(base::ByteView(scratch.bytes.data(), scratch.bytes.size()), p.bits_per_sample,
                  p.little_endian, trs, out, stride);
      return {};
    }
    case kDngLossyJpeg: {
      auto sof = find_sof_segment(bytes);
      if (!sof || sof->payload.size() <= 5) return corrupt("DNG lossy JPEG tile");
      return jpeg([&](base::PlaneView<uint16_t> tile) {
        return decode_dct_tile(p, bytes, extent, cancel, tile, true);
      });
    }
    default:
      return unsupported(fmt::format("DNG compression {}", p.compression));
  }
}

namespace {

// Floats of `size` bytes kept as byte planes (most significant plane first, n bytes each):
// sample j's bytes are plane 0's byte j, plane 1's byte j, ..., read as big-endian.
void convert_float_planes(const uint8_t* b, uint64_t n, uint32_t bits, float* out, uint64_t count) {
  const uint64_t size = bits / 8;
  for (uint64_t j = 0; j < count; ++j) {
    uint32_t v = 0;
    for (uint64_t plane = 0; plane < size; ++plane) v = v << 8 | b[plane * n + j];
    float f;
    if (bits == 32) {
      f = std::bit_cast<float>(v);
    } else if (bits == 16) {
      f = half_to_float(v);
    } else {
      f = fp24_to_float(v);
    }
    out[j] = std::isnan(f) ? 0.0f : f;
  }
}

}  // namespace

RawStatus decode_dng_float_tile(const DngImageParams& p, base::ByteView bytes,
                                const DngTileExtent& extent, base::PlaneView<float> out,
                                DngTileScratch& scratch) {
  const uint64_t n = p.tile_row_samples();
  const uint32_t bits = p.bits_per_sample;
  if (bits != 16 && bits != 24 && bits != 32) {
    return unsupported(fmt::format("DNG with {}-bit floats", bits));
  }
  const uint64_t size = bits / 8;
  const uint64_t row_bytes = n * size;
  const uint64_t w = std::min<uint64_t>(out.width(), n);
  switch (p.compression) {
    case kDngUncompressed: {
      const uint64_t need = extent.rows * row_bytes;
      if (bytes.size() < need) return tile_short("uncompressed", extent.index, bytes.size(), need);
      for (uint64_t y = 0; y < out.height(); ++y) {
        const uint64_t at = std::min<uint64_t>(y * row_bytes, bytes.size());
        const uint64_t len = std::min<uint64_t>(w * size, bytes.size() - at);
        TREVANOKE_TRY(convert_dng_floats(base::ByteView(bytes.data() + at, len), bits,
                                         p.little_endian, std::span<float>(out.row(y), w)));
      }
      return {};
    }
    case kDngDeflate: {
      TREVANOKE_ASSIGN_OR_RETURN(const uint64_t factor, float_predictor_factor(p.predictor));
      const uint64_t expected = row_bytes * p.tile_height;
      const uint64_t need = extent.rows * row_bytes;
      // A large tile a band of rows at a time; its rows past the image's are not inflated.
      DeflateRows banded;
      const bool in_bands = expected > kInflateInBandsAbove;
      const uint64_t band =
          in_bands ? std::max<uint64_t>(1, kInflatedBandBytes / row_bytes) : out.height();
      if (in_bands) {
        TREVANOKE_TRY(
            banded.start(bytes, nullptr, 0, bytes.size(), expected, need, row_bytes, extent.index));
      } else {
        TREVANOKE_TRY(inflate_tile(bytes, expected, need, extent.index, scratch.bytes));
      }
      // The inflated rows from row `first` of the tile.
      uint8_t* rows = scratch.bytes.data();
      uint64_t first = 0;
      for (uint64_t y = 0; y < out.height(); ++y) {
        if (in_bands && y % band == 0) {
          TREVANOKE_ASSIGN_OR_RETURN(const std::span<uint8_t> got,
                                     banded.rows(std::min(band, out.height() - y)));
          rows = got.data();
          first = y;
        }
        uint8_t* b = rows + (y - first) * row_bytes;
        if (factor == 0) {
          TREVANOKE_TRY(convert_dng_floats(base::ByteView(b, w * size), bits, p.little_endian,
                                           std::span<float>(out.row(y), w)));
          continue;
        }
        // Bytes differenced factor × samples apart, kept as byte planes.
        const uint64_t stride = factor * p.samples_per_pixel;
        for (uint64_t k = stride; k < row_bytes; ++k)
          b[k] = static_cast<uint8_t>(b[k] + b[k - stride]);
        convert_float_planes(b, n, bits, out.row(y), w);
      }
      return in_bands ? banded.finish() : RawStatus();
    }
    default:
      return unsupported(
          fmt::format("DNG of floating-point samples in compression {}", p.compression));
  }
}

}  // namespace trevanoke::raw
