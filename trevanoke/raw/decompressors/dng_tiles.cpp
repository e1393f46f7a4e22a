#include "trevanoke/raw/decompressors/dng_tiles.h"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "trevanoke/raw/bitstreams/bit_reader.h"
#include "trevanoke/raw/decompressors/dct_jpeg.h"
#include "trevanoke/raw/decompressors/dng_jxl.h"
#include "trevanoke/raw/decompressors/ljpeg_decoder.h"
#include "trevanoke/raw/decompressors/ljpeg_header.h"
#include "trevanoke/raw/decompressors/parallel.h"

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

// Undoes horizontal differencing over each row: s[k] += s[k − stride], wrapped to the depth.
void undo_int_predictor(base::PlaneView<uint16_t> tile, uint64_t stride, uint32_t bits) {
  const uint32_t depth = std::min<uint32_t>(bits, 16);
  const uint32_t mask = depth == 0 ? 1 : (depth == 16 ? 0xFFFF : (1u << depth) - 1);
  for (std::size_t y = 0; y < tile.height(); ++y) {
    uint16_t* s = tile.row(y);
    for (std::size_t k = stride; k < tile.width(); ++k) {
      s[k] = static_cast<uint16_t>((s[k] + s[k - stride]) & mask);
    }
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

// Copies a stream's samples into the tile in raster order.
void place_raster(base::PlaneView<const uint16_t> stream, base::PlaneView<uint16_t> tile) {
  const uint64_t width = stream.width(), trs = tile.width();
  const uint64_t count = width * stream.height();
  for (uint64_t i = 0; i < count; i += width) {
    const uint16_t* src = stream.row(i / width);
    for (uint64_t k = 0; k < width;) {
      const uint64_t at = i + k, y = at / trs, x = at % trs;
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
  base::Plane<uint16_t> decoded;
  TREVANOKE_ASSIGN_OR_RETURN(const DctImageSize size, dct_jpeg_decode(bytes, cancel, decoded));
  const uint64_t row = size.width * size.components;
  if (row != frame_row || size.height != frame->height || decoded.width() < row ||
      decoded.height() < size.height) {
    return corrupt(lossy ? "DNG lossy JPEG tile size or samples" : "DNG DCT JPEG tile samples");
  }
  place_raster(decoded.const_view().sub(0, 0, row, size.height), tile);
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

// Per tile row: scratch reused from tile to tile.
struct RowScratch {
  std::vector<uint8_t> bytes;
  base::Plane<uint16_t> int_tile;
  base::Plane<float> float_tile;
};

template <class T>
base::Plane<T>& scratch_plane(RowScratch& s);
template <>
base::Plane<uint16_t>& scratch_plane<uint16_t>(RowScratch& s) {
  return s.int_tile;
}
template <>
base::Plane<float>& scratch_plane<float>(RowScratch& s) {
  return s.float_tile;
}

// Stores a JPEG XL tile's values: integers rounded and clamped to 0 .. 65535 (NaN 0).
void store_jxl(const DngJxlTile& t, uint64_t spp, base::PlaneView<uint16_t> tile) {
  const uint64_t row = t.width * spp;
  for (uint64_t y = 0; y < t.height; ++y) {
    const float* src = t.samples.data() + y * row;
    uint16_t* dst = tile.row(y);
    for (uint64_t k = 0; k < row; ++k) {
      const float v = src[k];
      dst[k] =
          std::isnan(v) ? 0 : static_cast<uint16_t>(std::clamp(std::nearbyint(v), 0.0f, 65535.0f));
    }
  }
}
void store_jxl(const DngJxlTile& t, uint64_t spp, base::PlaneView<float> tile) {
  const uint64_t row = t.width * spp;
  for (uint64_t y = 0; y < t.height; ++y) {
    std::memcpy(tile.row(y), t.samples.data() + y * row, row * sizeof(float));
  }
}

template <class T>
RawStatus decode_tile(const DngImageParams& p, base::ByteView bytes, const DngTileExtent& extent,
                      const CancelFlag* cancel, base::PlaneView<T> tile, RowScratch& scratch) {
  if (p.compression == kDngJpegXl) {
    TREVANOKE_ASSIGN_OR_RETURN(
        const DngJxlTile t,
        decode_dng_jxl_tile(bytes, p.tile_width, p.tile_height, p.samples_per_pixel));
    if (t.width * p.samples_per_pixel < extent.columns || t.height < extent.rows) {
      return corrupt(fmt::format("DNG JPEG XL tile {} of {} × {} pixels does not cover its {} × {}",
                                 extent.index, t.width, t.height,
                                 extent.columns / p.samples_per_pixel, extent.rows));
    }
    store_jxl(t, p.samples_per_pixel, tile);
    return {};
  }
  if constexpr (std::is_same_v<T, float>) {
    (void)cancel;
    return decode_dng_float_tile(p, bytes, extent, tile, scratch.bytes);
  } else {
    return decode_dng_int_tile(p, bytes, extent, cancel, tile, scratch.bytes);
  }
}

// Decodes tile row r into band (its rows of the output).
template <class T>
RawStatus decode_tile_row(const DngImageParams& p, base::ByteView file, const CancelFlag* cancel,
                          uint64_t r, base::PlaneView<T> band) {
  RowScratch scratch;
  const uint64_t across = ceil_div(p.width, p.tile_width);
  const uint64_t trs = p.tile_row_samples();
  const uint64_t image_row = uint64_t{p.width} * p.samples_per_pixel;
  for (uint64_t i = 0; i < across; ++i) {
    const uint64_t index = r * across + i;
    if (index >= p.tiles.size()) return corrupt("DNG tile count");
    if (is_cancelled(cancel)) return cancelled();
    const DngTileRange& range = p.tiles[index];
    if (range.offset > file.size() || range.length > file.size() - range.offset) {
      return raw_fail(past_end_error(range.offset, range.length));
    }
    const base::ByteView bytes(file.data() + range.offset, range.length);
    const DngTileExtent extent{index, std::min(trs, image_row - i * trs), band.height()};
    if (extent.columns == trs && extent.rows == p.tile_height) {
      // A tile wholly inside the image is decoded in place.
      TREVANOKE_TRY(decode_tile<T>(p, bytes, extent, cancel, band.sub(i * trs, 0, trs, extent.rows),
                                   scratch));
      continue;
    }
    base::Plane<T>& plane = scratch_plane<T>(scratch);
    if (plane.empty()) {
      TREVANOKE_ASSIGN_OR_RETURN(plane, base::Plane<T>::create(trs, p.tile_height));
    }
    plane.fill(T{0});
    TREVANOKE_TRY(decode_tile<T>(p, bytes, extent, cancel, plane.view(), scratch));
    copy_samples<T>(plane.const_view().sub(0, 0, extent.columns, extent.rows),
                    band.sub(i * trs, 0, extent.columns, extent.rows));
  }
  return {};
}

template <class T>
RawStatus decode_image(const DngImageParams& p, base::ByteView file, const CancelFlag* cancel,
                       base::PlaneView<T> out) {
  TREVANOKE_TRY(check_params(p));
  if (out.width() != uint64_t{p.width} * p.samples_per_pixel || out.height() != p.height) {
    return corrupt("DNG output size");
  }
  const uint64_t down = ceil_div(p.height, p.tile_height);
  auto row = [&](std::size_t r) -> RawStatus {
    const uint64_t y0 = r * p.tile_height;
    const uint64_t rows = std::min<uint64_t>(p.tile_height, p.height - y0);
    return decode_tile_row<T>(p, file, cancel, r, out.rows(y0, rows));
  };
  if (p.tile_samples() <= DngTileLimits::kParallelTileSamples) {
    return parallel_for_each_index(down, row);
  }
  for (uint64_t r = 0; r < down; ++r) TREVANOKE_TRY(row(r));
  return {};
}

}  // namespace

RawStatus check_dng_data_plausible(const DngImageParams& p, base::ByteView file) {
  uint64_t total = 0;
  for (const DngTileRange& t : p.tiles) {
    total += t.length;
    if (total >= file.size()) break;
  }
  const uint64_t budget = std::min<uint64_t>(total, file.size());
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

RawStatus unpack_dng_samples(base::ByteView bytes, uint32_t bits, bool little_endian,
                             base::PlaneView<uint16_t> out) {
  if (bits == 0 || bits > 16) return unsupported(fmt::format("DNG with {}-bit samples", bits));
  const uint64_t n = out.width();
  const uint64_t row_bytes = packed_row_bytes(n, bits);
  const uint8_t* d = bytes.data();
  for (uint64_t y = 0; y < out.height(); ++y) {
    const uint64_t at = y * row_bytes;
    if (at >= bytes.size()) break;
    const uint64_t avail = std::min<uint64_t>(row_bytes, bytes.size() - at);
    uint16_t* dst = out.row(y);
    if (bits == 8) {
      for (uint64_t k = 0; k < avail; ++k) dst[k] = d[at + k];
    } else if (bits == 16) {
      const uint64_t whole = avail / 2;
      if (little_endian) {
        for (uint64_t k = 0; k < whole; ++k)
          dst[k] = base::load<uint16_t>(d + at + 2 * k, base::ByteOrder::kLittle);
      } else {
        for (uint64_t k = 0; k < whole; ++k)
          dst[k] = base::load<uint16_t>(d + at + 2 * k, base::ByteOrder::kBig);
      }
    } else if (bits == 12 && avail == row_bytes) {
      // The common packed depth: two samples in three bytes.
      const uint8_t* s = d + at;
      uint64_t k = 0;
      for (; k + 1 < n; k += 2, s += 3) {
        dst[k] = static_cast<uint16_t>((s[0] << 4) | (s[1] >> 4));
        dst[k + 1] = static_cast<uint16_t>(((s[1] & 0x0F) << 8) | s[2]);
      }
      if (k < n) dst[k] = static_cast<uint16_t>((s[0] << 4) | (s[1] >> 4));
    } else {
      BitReader reader(d + at, avail, false);
      for (uint64_t k = 0; k < n; ++k) dst[k] = static_cast<uint16_t>(reader.fill(bits));
    }
  }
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
                              base::PlaneView<uint16_t> tile, std::vector<uint8_t>& scratch) {
  const uint64_t trs = p.tile_row_samples();
  switch (p.compression) {
    case kDngUncompressed: {
      if (p.bits_per_sample == 0 || p.bits_per_sample > 16) {
        return unsupported(fmt::format("DNG with {}-bit samples", p.bits_per_sample));
      }
      const uint64_t need = extent.rows * packed_row_bytes(trs, p.bits_per_sample);
      if (bytes.size() < need) return tile_short("uncompressed", extent.index, bytes.size(), need);
      return unpack_dng_samples(bytes, p.bits_per_sample, p.little_endian, tile);
    }
    case kDngJpeg: {
      auto sof = find_sof_segment(bytes);
      if (sof && (sof->marker == 0xC0 || sof->marker == 0xC1 || sof->marker == 0xC2)) {
        return decode_dct_tile(p, bytes, extent, cancel, tile, false);
      }
      return decode_ljpeg_tile(p, bytes, extent, cancel, tile);
    }
    case kDngDeflate: {
      if (p.bits_per_sample == 0 || p.bits_per_sample > 16) {
        return unsupported(fmt::format("DNG with {}-bit samples", p.bits_per_sample));
      }
      TREVANOKE_ASSIGN_OR_RETURN(const uint64_t stride,
                                 int_predictor_stride(p.predictor, p.samples_per_pixel));
      const uint64_t expected = trs * p.tile_height * ceil_div(p.bits_per_sample, 8);
      const uint64_t need = extent.rows * packed_row_bytes(trs, p.bits_per_sample);
      TREVANOKE_TRY(inflate_tile(bytes, expected, need, extent.index, scratch));
      TREVANOKE_TRY(unpack_dng_samples(base::ByteView(scratch.data(), scratch.size()),
                                       p.bits_per_sample, p.little_endian, tile));
      if (stride != 0) undo_int_predictor(tile, stride, p.bits_per_sample);
      return {};
    }
    case kDngLossyJpeg: {
      auto sof = find_sof_segment(bytes);
      if (!sof || sof->payload.size() <= 5) return corrupt("DNG lossy JPEG tile");
      return decode_dct_tile(p, bytes, extent, cancel, tile, true);
    }
    default:
      return unsupported(fmt::format("DNG compression {}", p.compression));
  }
}

RawStatus decode_dng_float_tile(const DngImageParams& p, base::ByteView bytes,
                                const DngTileExtent& extent, base::PlaneView<float> tile,
                                std::vector<uint8_t>& scratch) {
  const uint64_t n = p.tile_row_samples();
  const uint32_t bits = p.bits_per_sample;
  if (bits != 16 && bits != 24 && bits != 32) {
    return unsupported(fmt::format("DNG with {}-bit floats", bits));
  }
  const uint64_t size = bits / 8;
  const uint64_t row_bytes = n * size;
  switch (p.compression) {
    case kDngUncompressed: {
      const uint64_t need = extent.rows * row_bytes;
      if (bytes.size() < need) return tile_short("uncompressed", extent.index, bytes.size(), need);
      for (uint64_t y = 0; y < tile.height(); ++y) {
        const uint64_t at = std::min<uint64_t>(y * row_bytes, bytes.size());
        const uint64_t len = std::min<uint64_t>(row_bytes, bytes.size() - at);
        TREVANOKE_TRY(convert_dng_floats(base::ByteView(bytes.data() + at, len), bits,
                                         p.little_endian, std::span<float>(tile.row(y), n)));
      }
      return {};
    }
    case kDngDeflate: {
      TREVANOKE_ASSIGN_OR_RETURN(const uint64_t factor, float_predictor_factor(p.predictor));
      TREVANOKE_TRY(inflate_tile(bytes, row_bytes * p.tile_height, extent.rows * row_bytes,
                                 extent.index, scratch));
      bool big = !p.little_endian;
      if (factor != 0) {
        // Bytes differenced factor × samples apart, then split into byte planes, most
        // significant first.
        big = true;
        const uint64_t stride = factor * p.samples_per_pixel;
        std::vector<uint8_t> row(row_bytes);
        for (uint64_t y = 0; y < p.tile_height; ++y) {
          uint8_t* b = scratch.data() + y * row_bytes;
          for (uint64_t k = stride; k < row_bytes; ++k)
            b[k] = static_cast<uint8_t>(b[k] + b[k - stride]);
          for (uint64_t j = 0; j < n; ++j) {
            for (uint64_t plane = 0; plane < size; ++plane)
              row[j * size + plane] = b[plane * n + j];
          }
          std::memcpy(b, row.data(), row_bytes);
        }
      }
      for (uint64_t y = 0; y < p.tile_height; ++y) {
        TREVANOKE_TRY(convert_dng_floats(base::ByteView(scratch.data() + y * row_bytes, row_bytes),
                                         bits, !big, std::span<float>(tile.row(y), n)));
      }
      return {};
    }
    default:
      return unsupported(
          fmt::format("DNG of floating-point samples in compression {}", p.compression));
  }
}

}  // namespace trevanoke::raw
