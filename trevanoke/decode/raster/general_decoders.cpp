// The PNG, TIFF and WebP decoders and the content-based choice of a general decoder.
#include "trevanoke/decode/raster/general_decoders.h"

#include <png.h>
#include <tiffio.h>
#include <unistd.h>
#include <webp/decode.h>
#include <webp/demux.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csetjmp>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

#include "trevanoke/base/file_read.h"
#include "trevanoke/decode/raster/colour_management.h"
#include "trevanoke/tiff/tiff_reader.h"

namespace trevanoke::decode {

std::uint8_t exif_orientation_code(ByteView tiff_block) {
  if (tiff_block.size() < 8) return 0;
  auto reader = tiff::open_tiff_block(tiff_block, 0);
  if (!reader) return 0;
  auto v = tiff::tiff_read_uint_tag(*reader, reader->ifd0(), 274);
  return v ? orientation_from_exif(*v) : 0;
}

namespace {

constexpr std::uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

bool has_pixels_within_limit(std::uint64_t w, std::uint64_t h) {
  return w > 0 && h > 0 && w * h <= RasterLimits::kMaxPixels;
}

// ---------------------------------------------------------------- PNG

struct PngRead {
  ByteView bytes;
  std::size_t pos = 0;
  char error[256] = {0};
};

void png_read_bytes(png_structp png, png_bytep out, png_size_t n) {
  auto* r = static_cast<PngRead*>(png_get_io_ptr(png));
  if (r->pos > r->bytes.size() || n > r->bytes.size() - r->pos) {
    png_error(png, "The PNG data ends early");
  }
  std::memcpy(out, r->bytes.data() + r->pos, n);
  r->pos += n;
}

void png_on_error(png_structp png, png_const_charp message) {
  auto* r = static_cast<PngRead*>(png_get_error_ptr(png));
  std::snprintf(r->error, sizeof(r->error), "%s", message);
  png_longjmp(png, 1);
}
void png_on_warning(png_structp, png_const_charp) {}

struct PngFacts {
  std::uint32_t width = 0, height = 0;
  int channels = 0;  // after expansion
  int depth = 8;     // 8 or 16 after expansion
  bool interlaced = false;
  std::vector<std::uint8_t> icc;
};

class PngSink {
 public:
  virtual ~PngSink() = default;
  virtual bool begin(const PngFacts& facts) = 0;
  virtual std::uint8_t* row(std::uint32_t y) = 0;
  // Row y has been read (its last pass).
  virtual void row_done(std::uint32_t y) {}
};

// The data of the first chunk of `type` before the image data of a PNG, if any.
std::optional<ByteView> png_chunk_before_image(ByteView bytes, std::string_view type_name) {
  base::ByteCursor c(bytes, base::ByteOrder::kBig);
  if (!c.skip(8)) return std::nullopt;
  for (int i = 0; i < 4096 && c.remaining() >= 12; ++i) {
    auto len = c.u32();
    auto type = c.bytes(4);
    if (!len || !type) return std::nullopt;
    if (type->as_chars() == "IDAT" || type->as_chars() == "IEND") return std::nullopt;
    auto data = c.bytes(*len);
    if (!data || !c.skip(4)) return std::nullopt;
    if (type->as_chars() == type_name) return *data;
  }
  return std::nullopt;
}

// The length the profile of a PNG's iCCP chunk declares (the first four bytes of the inflated
// profile, which the PNG library allocates whole before it checks anything else), if the chunk
// is there and those bytes inflate.
std::optional<std::uint32_t> png_declared_profile_length(ByteView bytes) {
  auto data = png_chunk_before_image(bytes, "iCCP");
  if (!data) return std::nullopt;
  const void* nul = std::memchr(data->data(), 0, std::min<std::size_t>(data->size(), 80));
  if (nul == nullptr) return std::nullopt;
  const std::size_t stream = static_cast<const std::uint8_t*>(nul) - data->data() + 2;
  if (stream >= data->size()) return std::nullopt;
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return std::nullopt;
  std::uint8_t head[4];
  z.next_in = const_cast<Bytef*>(data->data() + stream);
  z.avail_in = static_cast<uInt>(std::min<std::size_t>(data->size() - stream, UINT_MAX));
  z.next_out = head;
  z.avail_out = sizeof head;
  while (z.avail_out > 0 && inflate(&z, Z_NO_FLUSH) == Z_OK) {
  }
  const bool whole = z.avail_out == 0;
  inflateEnd(&z);
  if (!whole) return std::nullopt;
  return std::uint32_t{head[0]} << 24 | std::uint32_t{head[1]} << 16 | std::uint32_t{head[2]} << 8 |
         head[3];
}

// The IHDR chunk (the first chunk of every PNG) weighed against the pixel and row caps before
// the PNG library reads anything else. The row is sized as the decoder expands it: a tRNS chunk
// may add alpha to grey and RGB, a palette becomes RGB or RGBA. Damage is left to the library.
Status check_png_header(ByteView bytes) {
  base::ByteCursor c(bytes, base::ByteOrder::kBig);
  if (!c.skip(8)) return {};
  const auto length = c.u32();
  const auto type = c.bytes(4);
  const auto width = c.u32();
  const auto height = c.u32();
  const auto depth = c.u8();
  const auto colour = c.u8();
  if (!length || !type || !width || !height || !depth || !colour || *length != 13 ||
      type->as_chars() != "IHDR" || *width == 0 || *height == 0) {
    return {};
  }
  const std::uint64_t channels = *colour == 0 || *colour == 4 ? 2 : 4;
  const std::uint64_t row_bytes = std::uint64_t{*width} * channels * (*depth == 16 ? 2 : 1);
  if (!has_pixels_within_limit(*width, *height)) return image_too_large(*width, *height);
  if (row_bytes > RasterLimits::kMaxRowBytes) {
    return base::fail(ErrorKind::kTooLarge, "Image too large to preview");
  }
  return {};
}

// Frames hold only trivially destructible objects (libpng longjmps out of them).
bool run_png(ByteView bytes, PngFacts* facts, PngSink* sink, char* error) {
  PngRead read;
  read.bytes = bytes;
  png_structp png =
      png_create_read_struct(PNG_LIBPNG_VER_STRING, &read, png_on_error, png_on_warning);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    std::snprintf(error, 256, "%s", read.error);
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_set_read_fn(png, &read, png_read_bytes);
  png_set_chunk_malloc_max(png, 512u << 20);
  png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
  static constexpr png_byte kTextChunks[] = "tEXt\0zTXt\0iTXt";
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, kTextChunks, 3);
  // A profile the colour readers would refuse is passed over before it is inflated.
  if (auto length = png_declared_profile_length(bytes); length && *length > IccProfile::kMaxBytes) {
    static constexpr png_byte kProfileChunk[] = "iCCP";
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, kProfileChunk, 1);
  }
  png_read_info(png, info);
  png_set_expand(png);  // palette to RGB, low grey depths to 8 bits, tRNS to alpha
  if (png_get_bit_depth(png, info) == 16) png_set_swap(png);  // host order (little-endian)
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  facts->width = png_get_image_width(png, info);
  facts->height = png_get_image_height(png, info);
  facts->channels = png_get_channels(png, info);
  facts->depth = png_get_bit_depth(png, info);
  facts->interlaced = png_get_interlace_type(png, info) != PNG_INTERLACE_NONE;
  png_charp name = nullptr;
  int compression = 0;
  png_bytep profile = nullptr;
  png_uint_32 profile_len = 0;
  if (png_get_iCCP(png, info, &name, &compression, &profile, &profile_len) && profile != nullptr) {
    facts->icc.assign(profile, profile + profile_len);
  }
  if (sink == nullptr) {
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
  }
  if (!sink->begin(*facts)) {
    std::snprintf(error, 256, "%s", "Not enough memory for the image");
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  const int passes = png_set_interlace_handling(png);
  for (int pass = 0; pass < passes; ++pass) {
    for (std::uint32_t y = 0; y < facts->height; ++y) {
      png_read_row(png, sink->row(y), nullptr);
      if (pass + 1 == passes) sink->row_done(y);
    }
  }
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

ColourType png_colour_type(const PngFacts& f) {
  return ColourType{static_cast<std::uint8_t>(f.channels),
                    f.depth == 16 ? SampleType::kU16 : SampleType::kU8};
}

class PngPlaneSink final : public PngSink {
 public:
  bool begin(const PngFacts& facts) override {
    auto image = DecodedImage::create(facts.width, facts.height, png_colour_type(facts));
    if (!image) return false;
    image_ = std::move(*image);
    return true;
  }
  std::uint8_t* row(std::uint32_t y) override {
    if (image_.type().sample == SampleType::kU16) {
      return reinterpret_cast<std::uint8_t*>(image_.view<std::uint16_t>().row(y));
    }
    return image_.view<std::uint8_t>().row(y);
  }
  DecodedImage image_;
};

// Rows of a PNG without interlacing reduced as they are read: one row is held at a time.
class PngReducingSink final : public PngSink {
 public:
  explicit PngReducingSink(std::uint32_t factor) : factor_(factor) {}
  bool begin(const PngFacts& facts) override {
    auto reducer = RowReducer::create(facts.width, facts.height, png_colour_type(facts), factor_);
    if (!reducer) return false;
    reducer_ = std::move(*reducer);
    row_.resize(std::size_t{facts.width} * static_cast<std::size_t>(facts.channels) *
                (facts.depth == 16 ? 2 : 1));
    return true;
  }
  std::uint8_t* row(std::uint32_t) override { return row_.data(); }
  void row_done(std::uint32_t) override { reducer_->add_row(row_.data()); }

  std::optional<RowReducer> reducer_;

 private:
  std::uint32_t factor_;
  std::vector<std::uint8_t> row_;
};

// The eXIf chunk of a PNG (before the first IDAT), if any.
std::optional<std::vector<std::uint8_t>> png_exif_chunk(ByteView bytes) {
  auto data = png_chunk_before_image(bytes, "eXIf");
  if (!data) return std::nullopt;
  return std::vector<std::uint8_t>(data->data(), data->data() + data->size());
}

class PngDecoder final : public PixelDecoder {
 public:
  PngDecoder(FileBytes bytes, PngFacts facts) : bytes_(std::move(bytes)), facts_(std::move(facts)) {
    exif_ = png_exif_chunk(ByteView(*bytes_));
  }
  std::pair<std::uint32_t, std::uint32_t> dimensions() const override {
    return {facts_.width, facts_.height};
  }
  ColourType colour_type() const override { return png_colour_type(facts_); }
  std::optional<std::vector<std::uint8_t>> icc_profile() const override {
    if (facts_.icc.empty()) return std::nullopt;
    return facts_.icc;
  }
  std::optional<std::vector<std::uint8_t>> exif() const override { return exif_; }
  Result<std::uint8_t> orientation() const override {
    return exif_ ? exif_orientation_code(ByteView(*exif_)) : std::uint8_t{0};
  }
  Result<DecodedImage> read_image() override {
    PngPlaneSink sink;
    PngFacts facts;
    char error[256] = {0};
    if (!run_png(ByteView(*bytes_), &facts, &sink, error)) return corrupt(error);
    return std::move(sink.image_);
  }
  Result<DecodedImage> read_reduced(std::uint32_t factor) override {
    // An interlaced image's rows are final only in its last pass.
    if (factor <= 1 || facts_.interlaced) return PixelDecoder::read_reduced(factor);
    PngReducingSink sink(factor);
    PngFacts facts;
    char error[256] = {0};
    if (!run_png(ByteView(*bytes_), &facts, &sink, error)) return corrupt(error);
    if (!sink.reducer_) return corrupt("The PNG image has no rows");
    return sink.reducer_->finish();
  }
  std::uint64_t reduced_read_bytes(std::uint32_t factor) const override {
    if (factor <= 1 || facts_.interlaced) return PixelDecoder::reduced_read_bytes(factor);
    // The row read, the library's row and the one before it, and the result.
    const std::uint64_t row = std::uint64_t{facts_.width} * facts_.channels * (facts_.depth / 8);
    return 3 * row + reduced_image_bytes(facts_.width, facts_.height, colour_type(), factor);
  }

 private:
  FileBytes bytes_;
  PngFacts facts_;
  std::optional<std::vector<std::uint8_t>> exif_;
};

Result<std::unique_ptr<PixelDecoder>> open_png(FileBytes bytes) {
  TREVANOKE_TRY(check_png_header(ByteView(*bytes)));
  PngFacts facts;
  char error[256] = {0};
  if (!run_png(ByteView(*bytes), &facts, nullptr, error)) return corrupt(error);
  if (!has_pixels_within_limit(facts.width, facts.height)) {
    return image_too_large(facts.width, facts.height);
  }
  return std::unique_ptr<PixelDecoder>(new PngDecoder(std::move(bytes), std::move(facts)));
}

// ---------------------------------------------------------------- TIFF

struct TiffMemory {
  ByteView bytes;
  std::uint64_t pos = 0;
  std::string error;
};

tsize_t tiff_read(thandle_t h, tdata_t out, tsize_t n) {
  auto* m = static_cast<TiffMemory*>(h);
  if (n <= 0 || m->pos >= m->bytes.size()) return 0;
  const std::uint64_t take =
      std::min<std::uint64_t>(static_cast<std::uint64_t>(n), m->bytes.size() - m->pos);
  std::memcpy(out, m->bytes.data() + m->pos, take);
  m->pos += take;
  return static_cast<tsize_t>(take);
}
tsize_t tiff_write(thandle_t, tdata_t, tsize_t) {
  return 0;
}
toff_t tiff_seek(thandle_t h, toff_t off, int whence) {
  auto* m = static_cast<TiffMemory*>(h);
  std::uint64_t base = whence == SEEK_CUR ? m->pos : whence == SEEK_END ? m->bytes.size() : 0;
  m->pos = base + off;
  return m->pos;
}
int tiff_close(thandle_t) {
  return 0;
}
toff_t tiff_size(thandle_t h) {
  return static_cast<TiffMemory*>(h)->bytes.size();
}
int tiff_map(thandle_t h, tdata_t* base, toff_t* size) {
  auto* m = static_cast<TiffMemory*>(h);
  *base = const_cast<std::uint8_t*>(m->bytes.data());
  *size = m->bytes.size();
  return 1;
}
void tiff_unmap(thandle_t, tdata_t, toff_t) {}

// The first error libtiff reports is kept in the `error` of the source it reads (TiffMemory,
// TiffFile); warnings are passed over.
template <class Source>
int tiff_on_error(TIFF*, void* user, const char*, const char* fmt, va_list ap) {
  auto* source = static_cast<Source*>(user);
  char text[512];
  std::vsnprintf(text, sizeof(text), fmt, ap);
  if (source->error.empty()) source->error = text;
  return 1;
}
int tiff_on_warning(TIFF*, void*, const char*, const char*, va_list) {
  return 1;
}

struct TiffClose {
  void operator()(TIFF* t) const { TIFFClose(t); }
};
using TiffHandle = std::unique_ptr<TIFF, TiffClose>;

// A TIFF read by libtiff through the source's callbacks, read-only, its errors kept in the
// source and no one buffer of libtiff's above RasterLimits::kMaxTiffBufferBytes.
template <class Source>
TiffHandle open_tiff_client(const char* name, Source* source, TIFFReadWriteProc read,
                            TIFFSeekProc seek, TIFFSizeProc size, TIFFMapFileProc map) {
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  TIFFOpenOptionsSetErrorHandlerExtR(options, tiff_on_error<Source>, source);
  TIFFOpenOptionsSetWarningHandlerExtR(options, tiff_on_warning, source);
  TIFFOpenOptionsSetMaxSingleMemAlloc(options, RasterLimits::kMaxTiffBufferBytes);
  TIFF* t = TIFFClientOpenExt(name, "rm", source, read, tiff_write, seek, tiff_close, size, map,
                              tiff_unmap, options);
  TIFFOpenOptionsFree(options);
  return TiffHandle(t);
}

TiffHandle open_tiff_memory(TiffMemory* memory) {
  return open_tiff_client("memory", memory, tiff_read, tiff_seek, tiff_size, tiff_map);
}

// A TIFF read where it lies in a file, for its directories alone.
struct TiffFile {
  int fd = -1;
  std::uint64_t size = 0;
  std::uint64_t pos = 0;
  std::string error;
};

tsize_t tiff_file_read(thandle_t h, tdata_t out, tsize_t n) {
  auto* f = static_cast<TiffFile*>(h);
  if (n <= 0 || f->pos >= f->size) return 0;
  const std::uint64_t want =
      std::min<std::uint64_t>(static_cast<std::uint64_t>(n), f->size - f->pos);
  std::uint64_t done = 0;
  while (done < want) {
    const ssize_t got = ::pread(f->fd, static_cast<std::uint8_t*>(out) + done, want - done,
                                static_cast<off_t>(f->pos + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += static_cast<std::uint64_t>(got);
  }
  f->pos += done;
  return static_cast<tsize_t>(done);
}
toff_t tiff_file_seek(thandle_t h, toff_t off, int whence) {
  auto* f = static_cast<TiffFile*>(h);
  std::uint64_t base = whence == SEEK_CUR ? f->pos : whence == SEEK_END ? f->size : 0;
  f->pos = base + off;
  return f->pos;
}
toff_t tiff_file_size(thandle_t h) {
  return static_cast<TiffFile*>(h)->size;
}
int tiff_file_map(thandle_t, tdata_t*, toff_t*) {
  return 0;
}

struct TiffFacts {
  std::uint32_t width = 0, height = 0;
  std::uint16_t samples = 1, bits = 8, format = SAMPLEFORMAT_UINT, photometric = 1,
                planar = PLANARCONFIG_CONTIG, extra = 0;
  bool tiled = false;
  // Read through libtiff's RGBA path (palette, YCbCr, CMYK, odd depths): 8-bit RGBA.
  bool rgba_path = false;
  // The buffers a read by rows takes: a scanline, or a tile and a band of tile rows.
  std::uint64_t line_bytes = 0, tile_bytes = 0;
  std::uint32_t tile_width = 0, tile_height = 0;
  std::vector<std::uint8_t> icc;
  std::uint8_t orientation = 0;
};

TiffFacts tiff_facts(TIFF* t) {
  TiffFacts f;
  TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &f.width);
  TIFFGetField(t, TIFFTAG_IMAGELENGTH, &f.height);
  TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &f.samples);
  TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &f.bits);
  TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLEFORMAT, &f.format);
  TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &f.planar);
  if (!TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &f.photometric)) {
    f.photometric = f.samples >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
  }
  f.tiled = TIFFIsTiled(t) != 0;
  std::uint32_t icc_len = 0;
  void* icc = nullptr;
  if (TIFFGetField(t, TIFFTAG_ICCPROFILE, &icc_len, &icc) && icc != nullptr) {
    f.icc.assign(static_cast<std::uint8_t*>(icc), static_cast<std::uint8_t*>(icc) + icc_len);
  }
  std::uint16_t orientation = 1;
  if (TIFFGetField(t, TIFFTAG_ORIENTATION, &orientation)) {
    f.orientation = orientation_from_exif(orientation);
  }
  const bool grey = f.photometric == PHOTOMETRIC_MINISBLACK && (f.samples == 1 || f.samples == 2);
  const bool rgb = f.photometric == PHOTOMETRIC_RGB && (f.samples == 3 || f.samples == 4);
  const bool depth_ok = (f.format == SAMPLEFORMAT_UINT && (f.bits == 8 || f.bits == 16)) ||
                        (f.format == SAMPLEFORMAT_IEEEFP && f.bits == 32 && rgb);
  f.rgba_path = !((grey || rgb) && depth_ok && !(f.tiled && f.planar != PLANARCONFIG_CONTIG));
  if (f.tiled) {
    TIFFGetField(t, TIFFTAG_TILEWIDTH, &f.tile_width);
    TIFFGetField(t, TIFFTAG_TILELENGTH, &f.tile_height);
    f.tile_bytes = static_cast<std::uint64_t>(std::max<tmsize_t>(TIFFTileSize64(t), 0));
  } else {
    f.line_bytes = static_cast<std::uint64_t>(std::max<tmsize_t>(TIFFScanlineSize64(t), 0));
  }
  return f;
}

ColourType tiff_colour_type(const TiffFacts& f) {
  if (f.rgba_path) return kRgba8;
  const SampleType s = f.format == SAMPLEFORMAT_IEEEFP ? SampleType::kF32
                       : f.bits == 16                  ? SampleType::kU16
                                                       : SampleType::kU8;
  return ColourType{static_cast<std::uint8_t>(f.samples), s};
}

// The tile or line buffer read_tiff_pixels needs, weighed against the caps before the image or
// the buffer is allocated (the RGBA path's buffers are the TIFF library's, under its own cap).
Status check_tiff_buffers(TIFF* t, const TiffFacts& f) {
  if (f.rgba_path) return {};
  const std::uint64_t bytes =
      static_cast<std::uint64_t>(f.tiled ? TIFFTileSize64(t) : TIFFScanlineSize64(t));
  if (bytes > (f.tiled ? RasterLimits::kMaxTiffBufferBytes : RasterLimits::kMaxRowBytes)) {
    return base::fail(ErrorKind::kTooLarge, "Image too large to preview");
  }
  return {};
}

Result<DecodedImage> read_tiff_pixels(TIFF* t, const TiffFacts& f, TiffMemory* memory) {
  TREVANOKE_TRY(check_tiff_buffers(t, f));
  const ColourType type = tiff_colour_type(f);
  TREVANOKE_ASSIGN_OR_RETURN(DecodedImage image, DecodedImage::create(f.width, f.height, type));
  auto fail_read = [&]() {
    return corrupt(memory->error.empty() ? "The TIFF image data cannot be read" : memory->error);
  };
  const std::size_t bytes_per_sample = sample_bytes(type.sample);
  auto row_ptr = [&](std::uint32_t y) -> std::uint8_t* {
    return std::visit([&](auto& plane) { return reinterpret_cast<std::uint8_t*>(plane.row(y)); },
                      image.samples());
  };
  if (f.rgba_path) {
    // libtiff's RGBA image reader returns ABGR-packed 32-bit words, bottom row first unless
    // asked for the top-left origin. It writes every word when it succeeds, so the words are not
    // filled first: a file whose data cannot be read costs no memory for them.
    auto raster = std::make_unique_for_overwrite<std::uint32_t[]>(std::size_t{f.width} * f.height);
    if (!TIFFReadRGBAImageOriented(t, f.width, f.height, raster.get(), ORIENTATION_TOPLEFT, 0)) {
      return fail_read();
    }
    for (std::uint32_t y = 0; y < f.height; ++y) {
      std::uint8_t* out = row_ptr(y);
      const std::uint32_t* in = raster.get() + std::size_t{y} * f.width;
      for (std::uint32_t x = 0; x < f.width; ++x) {
        out[4 * x] = static_cast<std::uint8_t>(TIFFGetR(in[x]));
        out[4 * x + 1] = static_cast<std::uint8_t>(TIFFGetG(in[x]));
        out[4 * x + 2] = static_cast<std::uint8_t>(TIFFGetB(in[x]));
        out[4 * x + 3] = static_cast<std::uint8_t>(TIFFGetA(in[x]));
      }
    }
    return image;
  }
  const std::size_t pixel_bytes = bytes_per_sample * f.samples;
  if (f.tiled) {
    std::uint32_t tw = 0, th = 0;
    TIFFGetField(t, TIFFTAG_TILEWIDTH, &tw);
    TIFFGetField(t, TIFFTAG_TILELENGTH, &th);
    if (tw == 0 || th == 0 || std::uint64_t{tw} * th > (64u << 20)) return fail_read();
    std::vector<std::uint8_t> tile(static_cast<std::size_t>(TIFFTileSize(t)));
    if (tile.size() < std::size_t{tw} * th * pixel_bytes) return fail_read();
    for (std::uint32_t ty = 0; ty < f.height; ty += th) {
      for (std::uint32_t tx = 0; tx < f.width; tx += tw) {
        if (TIFFReadTile(t, tile.data(), tx, ty, 0, 0) < 0) return fail_read();
        const std::uint32_t cw = std::min(tw, f.width - tx);
        const std::uint32_t ch = std::min(th, f.height - ty);
        for (std::uint32_t y = 0; y < ch; ++y) {
          std::memcpy(row_ptr(ty + y) + std::size_t{tx} * pixel_bytes,
                      tile.data() + std::size_t{y} * tw * pixel_bytes, cw * pixel_bytes);
        }
      }
    }
  } else if (f.planar == PLANARCONFIG_CONTIG) {
    if (static_cast<std::uint64_t>(TIFFScanlineSize64(t)) < std::uint64_t{f.width} * pixel_bytes) {
      return fail_read();
    }
    std::vector<std::uint8_t> line(static_cast<std::size_t>(TIFFScanlineSize64(t)));
    for (std::uint32_t y = 0; y < f.height; ++y) {
      if (TIFFReadScanline(t, line.data(), y, 0) < 0) return fail_read();
      std::memcpy(row_ptr(y), line.data(), std::size_t{f.width} * pixel_bytes);
    }
  } else {
    std::vector<std::uint8_t> line(static_cast<std::size_t>(TIFFScanlineSize64(t)));
    if (line.size() < std::size_t{f.width} * bytes_per_sample) return fail_read();
    for (std::uint16_t s = 0; s < f.samples; ++s) {
      for (std::uint32_t y = 0; y < f.height; ++y) {
        if (TIFFReadScanline(t, line.data(), y, s) < 0) return fail_read();
        std::uint8_t* out = row_ptr(y);
        for (std::uint32_t x = 0; x < f.width; ++x) {
          std::memcpy(out + x * pixel_bytes + s * bytes_per_sample,
                      line.data() + x * bytes_per_sample, bytes_per_sample);
        }
      }
    }
  }
  return image;
}

// The image read in rows and reduced by blocks as they come (contiguous samples, in strips or
// tiles): one scanline, or one tile and one band of tile rows, is held beside the result.
Result<DecodedImage> read_tiff_reduced(TIFF* t, const TiffFacts& f, TiffMemory* memory,
                                       std::uint32_t factor) {
  TREVANOKE_TRY(check_tiff_buffers(t, f));
  const ColourType type = tiff_colour_type(f);
  TREVANOKE_ASSIGN_OR_RETURN(RowReducer reducer,
                             RowReducer::create(f.width, f.height, type, factor));
  auto fail_read = [&]() {
    return corrupt(memory->error.empty() ? "The TIFF image data cannot be read" : memory->error);
  };
  const std::size_t pixel_bytes = sample_bytes(type.sample) * f.samples;
  const std::size_t row_bytes = std::size_t{f.width} * pixel_bytes;
  if (f.tiled) {
    const std::uint32_t tw = f.tile_width, th = f.tile_height;
    if (tw == 0 || th == 0 || std::uint64_t{tw} * th > (64u << 20)) return fail_read();
    std::vector<std::uint8_t> tile(static_cast<std::size_t>(TIFFTileSize(t)));
    if (tile.size() < std::size_t{tw} * th * pixel_bytes) return fail_read();
    if (std::uint64_t{row_bytes} * th > RasterLimits::kMaxTiffBufferBytes) return fail_read();
    std::vector<std::uint8_t> band(row_bytes * th);
    for (std::uint32_t ty = 0; ty < f.height; ty += th) {
      const std::uint32_t ch = std::min(th, f.height - ty);
      for (std::uint32_t tx = 0; tx < f.width; tx += tw) {
        if (TIFFReadTile(t, tile.data(), tx, ty, 0, 0) < 0) return fail_read();
        const std::uint32_t cw = std::min(tw, f.width - tx);
        for (std::uint32_t y = 0; y < ch; ++y) {
          std::memcpy(band.data() + y * row_bytes + std::size_t{tx} * pixel_bytes,
                      tile.data() + std::size_t{y} * tw * pixel_bytes, cw * pixel_bytes);
        }
      }
      for (std::uint32_t y = 0; y < ch; ++y) reducer.add_row(band.data() + y * row_bytes);
    }
  } else {
    if (static_cast<std::uint64_t>(TIFFScanlineSize64(t)) < row_bytes) return fail_read();
    std::vector<std::uint8_t> line(static_cast<std::size_t>(TIFFScanlineSize64(t)));
    for (std::uint32_t y = 0; y < f.height; ++y) {
      if (TIFFReadScanline(t, line.data(), y, 0) < 0) return fail_read();
      reducer.add_row(line.data());
    }
  }
  return reducer.finish();
}

// Whether the image's samples can be read in rows (contiguous samples of the plain depths).
bool tiff_reads_in_rows(const TiffFacts& f) {
  return !f.rgba_path && (f.tiled || f.planar == PLANARCONFIG_CONTIG);
}

class TiffDecoder final : public PixelDecoder {
 public:
  TiffDecoder(FileBytes bytes, TiffFacts facts)
      : bytes_(std::move(bytes)), facts_(std::move(facts)) {}
  std::pair<std::uint32_t, std::uint32_t> dimensions() const override {
    return {facts_.width, facts_.height};
  }
  ColourType colour_type() const override { return tiff_colour_type(facts_); }
  std::optional<std::vector<std::uint8_t>> icc_profile() const override {
    if (facts_.icc.empty()) return std::nullopt;
    return facts_.icc;
  }
  Result<std::uint8_t> orientation() const override { return facts_.orientation; }
  Result<DecodedImage> read_image() override {
    TiffMemory memory{ByteView(*bytes_)};
    TiffHandle t = open_tiff_memory(&memory);
    if (!t) return corrupt(memory.error.empty() ? "The TIFF file cannot be opened" : memory.error);
    return read_tiff_pixels(t.get(), facts_, &memory);
  }
  Result<DecodedImage> read_reduced(std::uint32_t factor) override {
    if (factor <= 1 || !tiff_reads_in_rows(facts_)) return PixelDecoder::read_reduced(factor);
    TiffMemory memory{ByteView(*bytes_)};
    TiffHandle t = open_tiff_memory(&memory);
    if (!t) return corrupt(memory.error.empty() ? "The TIFF file cannot be opened" : memory.error);
    return read_tiff_reduced(t.get(), facts_, &memory, factor);
  }
  std::uint64_t reduced_read_bytes(std::uint32_t factor) const override {
    // The RGBA path's words beside the image they become.
    const std::uint64_t rgba =
        facts_.rgba_path ? std::uint64_t{facts_.width} * facts_.height * 4 : 0;
    if (factor <= 1 || !tiff_reads_in_rows(facts_)) {
      return rgba + PixelDecoder::reduced_read_bytes(factor);
    }
    const std::uint64_t row =
        std::uint64_t{facts_.width} * facts_.samples * sample_bytes(colour_type().sample);
    const std::uint64_t buffers =
        facts_.tiled ? facts_.tile_bytes + row * facts_.tile_height : facts_.line_bytes;
    return buffers + reduced_image_bytes(facts_.width, facts_.height, colour_type(), factor);
  }

 private:
  FileBytes bytes_;
  TiffFacts facts_;
};

// The facts of an opened TIFF, weighed as the decoder's opening weighs them.
Result<TiffFacts> checked_tiff_facts(TIFF* t) {
  TiffFacts facts = tiff_facts(t);
  if (!has_pixels_within_limit(facts.width, facts.height)) {
    if (facts.width == 0 || facts.height == 0) return corrupt("The TIFF image has no size");
    return image_too_large(facts.width, facts.height);
  }
  TREVANOKE_TRY(check_tiff_buffers(t, facts));
  return facts;
}

Result<std::unique_ptr<PixelDecoder>> open_tiff(FileBytes bytes) {
  TiffMemory memory{ByteView(*bytes)};
  TiffHandle t = open_tiff_memory(&memory);
  if (!t) return corrupt(memory.error.empty() ? "The TIFF file cannot be opened" : memory.error);
  TREVANOKE_ASSIGN_OR_RETURN(TiffFacts facts, checked_tiff_facts(t.get()));
  return std::unique_ptr<PixelDecoder>(new TiffDecoder(std::move(bytes), std::move(facts)));
}

// ---------------------------------------------------------------- WebP

struct DemuxDelete {
  void operator()(WebPDemuxer* d) const { WebPDemuxDelete(d); }
};

class WebpDecoder final : public PixelDecoder {
 public:
  WebpDecoder(FileBytes bytes, std::uint32_t w, std::uint32_t h, bool alpha, bool lossless,
              std::optional<std::vector<std::uint8_t>> icc,
              std::optional<std::vector<std::uint8_t>> exif)
      : bytes_(std::move(bytes)),
        width_(w),
        height_(h),
        alpha_(alpha),
        lossless_(lossless),
        icc_(std::move(icc)),
        exif_(std::move(exif)) {}
  std::pair<std::uint32_t, std::uint32_t> dimensions() const override { return {width_, height_}; }
  ColourType colour_type() const override { return alpha_ ? kRgba8 : kRgb8; }
  std::optional<std::vector<std::uint8_t>> icc_profile() const override { return icc_; }
  std::optional<std::vector<std::uint8_t>> exif() const override { return exif_; }
  Result<std::uint8_t> orientation() const override {
    return exif_ ? exif_orientation_code(ByteView(*exif_)) : std::uint8_t{0};
  }
  Result<DecodedImage> read_image() override {
    WebPData data{bytes_->data(), bytes_->size()};
    std::unique_ptr<WebPDemuxer, DemuxDelete> demux(WebPDemux(&data));
    if (!demux) return corrupt("The WebP data cannot be read");
    WebPIterator frame;
    if (!WebPDemuxGetFrame(demux.get(), 1, &frame)) return corrupt("The WebP file has no image");
    TREVANOKE_ASSIGN_OR_RETURN(DecodedImage image,
                               DecodedImage::create(width_, height_, colour_type()));
    auto view = image.view<std::uint8_t>();
    const int stride = static_cast<int>(view.pitch());
    const std::size_t size =
        view.pitch() * (height_ - 1) + std::size_t{width_} * colour_type().channels;
    const bool full = static_cast<std::uint32_t>(frame.width) == width_ &&
                      static_cast<std::uint32_t>(frame.height) == height_;
    std::uint8_t* ok = nullptr;
    if (full) {
      ok = alpha_ ? WebPDecodeRGBAInto(frame.fragment.bytes, frame.fragment.size, view.data(), size,
                                       stride)
                  : WebPDecodeRGBInto(frame.fragment.bytes, frame.fragment.size, view.data(), size,
                                      stride);
    }
    WebPDemuxReleaseIterator(&frame);
    if (ok == nullptr) return corrupt("The WebP image data cannot be decoded");
    return image;
  }
  // The library's own scaled decode, straight to the reduced size.
  Result<DecodedImage> read_reduced(std::uint32_t factor) override {
    if (factor <= 1) return read_image();
    WebPData data{bytes_->data(), bytes_->size()};
    std::unique_ptr<WebPDemuxer, DemuxDelete> demux(WebPDemux(&data));
    if (!demux) return corrupt("The WebP data cannot be read");
    WebPIterator frame;
    if (!WebPDemuxGetFrame(demux.get(), 1, &frame)) return corrupt("The WebP file has no image");
    const bool full = static_cast<std::uint32_t>(frame.width) == width_ &&
                      static_cast<std::uint32_t>(frame.height) == height_;
    const auto [w, h] = reduced_size(width_, height_, factor);
    auto image = DecodedImage::create(w, h, colour_type());
    if (!image) {
      WebPDemuxReleaseIterator(&frame);
      return std::unexpected(image.error());
    }
    auto view = image->view<std::uint8_t>();
    WebPDecoderConfig config;
    VP8StatusCode status = VP8_STATUS_INVALID_PARAM;
    if (full && WebPInitDecoderConfig(&config)) {
      config.options.use_scaling = 1;
      config.options.scaled_width = static_cast<int>(w);
      config.options.scaled_height = static_cast<int>(h);
      config.output.colorspace = alpha_ ? MODE_RGBA : MODE_RGB;
      config.output.is_external_memory = 1;
      config.output.u.RGBA.rgba = view.data();
      config.output.u.RGBA.stride = static_cast<int>(view.pitch());
      config.output.u.RGBA.size = view.pitch() * (h - 1) + std::size_t{w} * colour_type().channels;
      status = WebPDecode(frame.fragment.bytes, frame.fragment.size, &config);
      WebPFreeDecBuffer(&config.output);
    }
    WebPDemuxReleaseIterator(&frame);
    if (status != VP8_STATUS_OK) return corrupt("The WebP image data cannot be decoded");
    return std::move(*image);
  }
  std::uint64_t reduced_read_bytes(std::uint32_t factor) const override {
    if (factor <= 1) return PixelDecoder::reduced_read_bytes(factor);
    // A lossless image is decoded whole into 32-bit pixels, a lossy one's alpha plane whole;
    // lossy colour comes a few rows at a time.
    const std::uint64_t pixels = std::uint64_t{width_} * height_;
    const std::uint64_t library = lossless_ ? pixels * 4 : alpha_ ? pixels : 0;
    return library + std::uint64_t{width_} * 64 +
           reduced_image_bytes(width_, height_, colour_type(), factor);
  }

 private:
  FileBytes bytes_;
  std::uint32_t width_, height_;
  bool alpha_;
  bool lossless_;
  std::optional<std::vector<std::uint8_t>> icc_, exif_;
};

Result<std::unique_ptr<PixelDecoder>> open_webp(FileBytes bytes) {
  WebPData data{bytes->data(), bytes->size()};
  std::unique_ptr<WebPDemuxer, DemuxDelete> demux(WebPDemux(&data));
  if (!demux) return corrupt("The WebP data cannot be read");
  const std::uint32_t w = WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_WIDTH);
  const std::uint32_t h = WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_HEIGHT);
  const std::uint32_t flags = WebPDemuxGetI(demux.get(), WEBP_FF_FORMAT_FLAGS);
  if (!has_pixels_within_limit(w, h)) {
    if (w == 0 || h == 0) return corrupt("The WebP image has no size");
    return image_too_large(w, h);
  }
  auto chunk = [&](const char* name) -> std::optional<std::vector<std::uint8_t>> {
    WebPChunkIterator it;
    if (!WebPDemuxGetChunk(demux.get(), name, 1, &it)) return std::nullopt;
    std::vector<std::uint8_t> out(it.chunk.bytes, it.chunk.bytes + it.chunk.size);
    WebPDemuxReleaseChunkIterator(&it);
    return out;
  };
  bool alpha = (flags & ALPHA_FLAG) != 0;
  bool lossless = false;
  WebPIterator frame;
  if (WebPDemuxGetFrame(demux.get(), 1, &frame)) {
    alpha = alpha || frame.has_alpha;
    WebPBitstreamFeatures features;
    if (WebPGetFeatures(frame.fragment.bytes, frame.fragment.size, &features) == VP8_STATUS_OK) {
      lossless = features.format == 2;
    }
    WebPDemuxReleaseIterator(&frame);
  }
  auto exif = chunk("EXIF");
  if (exif && exif->size() >= 6 && std::memcmp(exif->data(), "Exif\0\0", 6) == 0) {
    exif->erase(exif->begin(), exif->begin() + 6);
  }
  return std::unique_ptr<PixelDecoder>(
      new WebpDecoder(std::move(bytes), w, h, alpha, lossless, chunk("ICCP"), std::move(exif)));
}

}  // namespace

Result<std::unique_ptr<PixelDecoder>> open_tiff_head(const base::RegularFile& opened) {
  TiffFile file{opened.fd(), opened.size()};
  TiffHandle t = open_tiff_client("file", &file, tiff_file_read, tiff_file_seek, tiff_file_size,
                                  tiff_file_map);
  if (!t) return corrupt(file.error.empty() ? "The TIFF file cannot be opened" : file.error);
  TREVANOKE_ASSIGN_OR_RETURN(TiffFacts facts, checked_tiff_facts(t.get()));
  // No pixel data: the decoder is for its facts.
  return std::unique_ptr<PixelDecoder>(
      new TiffDecoder(std::make_shared<const std::vector<std::uint8_t>>(), std::move(facts)));
}

Result<std::unique_ptr<PixelDecoder>> open_webp_head(FileBytes head) {
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(head->data(), head->size(), &features) != VP8_STATUS_OK) {
    return corrupt("The WebP data cannot be read");
  }
  const auto w = static_cast<std::uint32_t>(std::max(features.width, 0));
  const auto h = static_cast<std::uint32_t>(std::max(features.height, 0));
  if (!has_pixels_within_limit(w, h)) {
    if (w == 0 || h == 0) return corrupt("The WebP image has no size");
    return image_too_large(w, h);
  }
  return std::unique_ptr<PixelDecoder>(
      new WebpDecoder(std::move(head), w, h, features.has_alpha != 0, features.format == 2,
                      std::nullopt, std::nullopt));
}

Result<std::unique_ptr<PixelDecoder>> open_general_decoder(FileBytes bytes) {
  const ByteView b(*bytes);
  if (b.size() >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) {
    return open_jpeg_decoder(std::move(bytes));
  }
  if (b.size() >= 8 && std::memcmp(b.data(), kPngSignature, 8) == 0)
    return open_png(std::move(bytes));
  if (b.size() >= 4 &&
      (std::memcmp(b.data(), "II*\0", 4) == 0 || std::memcmp(b.data(), "MM\0*", 4) == 0 ||
       std::memcmp(b.data(), "II+\0", 4) == 0 || std::memcmp(b.data(), "MM\0+", 4) == 0)) {
    return open_tiff(std::move(bytes));
  }
  if (b.size() >= 12 && std::memcmp(b.data(), "RIFF", 4) == 0 &&
      std::memcmp(b.data() + 8, "WEBP", 4) == 0) {
    return open_webp(std::move(bytes));
  }
  return unsupported("The image format could not be determined");
}

}  // namespace trevanoke::decode

namespace trevanoke::decode {

std::optional<base::Plane16> read_infrared_page(ByteView file, std::uint32_t width,
                                                std::uint32_t height) {
  if (file.size() < 4 ||
      !(std::memcmp(file.data(), "II*\0", 4) == 0 || std::memcmp(file.data(), "II+\0", 4) == 0 ||
        std::memcmp(file.data(), "MM\0*", 4) == 0 || std::memcmp(file.data(), "MM\0+", 4) == 0)) {
    return std::nullopt;
  }
  const std::uint64_t pixels = std::uint64_t{width} * height;
  if (pixels < 1 || pixels > RasterLimits::kMaxPixels) return std::nullopt;
  TiffMemory memory{file};
  TiffHandle t = open_tiff_memory(&memory);
  if (!t) return std::nullopt;
  char* software = nullptr;
  if (!TIFFGetField(t.get(), TIFFTAG_SOFTWARE, &software) || software == nullptr)
    return std::nullopt;
  const std::string text = tiff::utf8_lossy(ByteView::of(std::string_view(software)));
  if (text.size() < 10 || text.size() > 1024 || !text.starts_with("SilverFast"))
    return std::nullopt;
  std::optional<tdir_t> found;
  for (tdir_t dir = 1; dir <= 15; ++dir) {
    if (!TIFFSetDirectory(t.get(), dir)) break;
    std::uint32_t subfile = 0, w = 0, h = 0;
    std::uint16_t photometric = 0, spp = 1, bps = 1;
    if (!TIFFGetField(t.get(), TIFFTAG_SUBFILETYPE, &subfile)) continue;
    if (!TIFFGetField(t.get(), TIFFTAG_PHOTOMETRIC, &photometric)) continue;
    TIFFGetField(t.get(), TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(t.get(), TIFFTAG_IMAGELENGTH, &h);
    TIFFGetFieldDefaulted(t.get(), TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetFieldDefaulted(t.get(), TIFFTAG_BITSPERSAMPLE, &bps);
    if ((subfile & 5u) != 4u || photometric != PHOTOMETRIC_MINISBLACK || w != width ||
        h != height || spp != 1 || bps != 16) {
      continue;
    }
    if (found) return std::nullopt;  // two infrared pages: neither is trusted
    found = dir;
  }
  if (!found || !TIFFSetDirectory(t.get(), *found)) return std::nullopt;
  TiffFacts facts = tiff_facts(t.get());
  if (facts.rgba_path) return std::nullopt;
  auto image = read_tiff_pixels(t.get(), facts, &memory);
  if (!image || image->type() != kGrey16) return std::nullopt;
  return std::move(std::get<base::Plane16>(image->samples()));
}

}  // namespace trevanoke::decode
