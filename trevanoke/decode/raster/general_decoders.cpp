// The PNG, TIFF and WebP decoders and the content-based choice of a general decoder.
#include "trevanoke/decode/raster/general_decoders.h"

#include <png.h>
#include <tiffio.h>
#include <unistd.h>
#include <webp/decode.h>
#include <webp/demux.h>
#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>
#include <csetjmp>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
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

// What a PNG or TIFF is read from: its bytes in memory, or an open file read where it lies
// (never read whole). The first error libtiff reports is kept in `error`.
struct ImageInput {
  ByteView bytes;  // when fd < 0
  int fd = -1;
  std::uint64_t size = 0;
  std::uint64_t pos = 0;
  std::string error;

  static ImageInput of(ByteView b) { return ImageInput{b, -1, b.size()}; }
  static ImageInput of(const base::RegularFile& file) {
    return ImageInput{ByteView(), file.fd(), file.size()};
  }
  // Up to out.size() bytes at `offset`: fewer at the end of the data or on a failed read.
  std::size_t read_at(std::uint64_t offset, std::span<std::uint8_t> out) const {
    if (offset >= size) return 0;
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), size - offset));
    if (fd < 0) {
      std::memcpy(out.data(), bytes.data() + offset, want);
      return want;
    }
    std::size_t done = 0;
    while (done < want) {
      const ssize_t got =
          ::pread(fd, out.data() + done, want - done, static_cast<off_t>(offset + done));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      done += static_cast<std::size_t>(got);
    }
    return done;
  }
};

// ---------------------------------------------------------------- PNG

// The bytes of a PNG's file read ahead at a time.
constexpr std::size_t kPngReadAhead = 256 * 1024;

struct PngRead {
  const ImageInput* in = nullptr;
  std::uint64_t pos = 0;
  // A file's bytes read ahead, into the caller's buffer: [ahead_at, ahead_at + ahead_bytes).
  std::uint8_t* ahead = nullptr;
  std::size_t ahead_capacity = 0, ahead_bytes = 0;
  std::uint64_t ahead_at = 0;
  char error[256] = {0};
};

void png_read_bytes(png_structp png, png_bytep out, png_size_t n) {
  auto* r = static_cast<PngRead*>(png_get_io_ptr(png));
  const ImageInput& in = *r->in;
  if (in.fd < 0) {
    if (r->pos > in.bytes.size() || n > in.bytes.size() - r->pos) {
      png_error(png, "The PNG data ends early");
    }
    std::memcpy(out, in.bytes.data() + r->pos, n);
    r->pos += n;
    return;
  }
  while (n > 0) {
    if (r->pos < r->ahead_at || r->pos - r->ahead_at >= r->ahead_bytes) {
      r->ahead_at = r->pos;
      r->ahead_bytes = in.read_at(r->pos, std::span(r->ahead, r->ahead_capacity));
      if (r->ahead_bytes == 0) png_error(png, "The PNG data ends early");
    }
    const std::size_t offset = static_cast<std::size_t>(r->pos - r->ahead_at);
    const std::size_t take = std::min(n, r->ahead_bytes - offset);
    std::memcpy(out, r->ahead + offset, take);
    out += take;
    n -= take;
    r->pos += take;
  }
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

// The PNG read from the input, `head` its first bytes (at least its chunks before the image
// data, or all of them), `ahead` the buffer of a file's reads. Frames hold only trivially
// destructible objects (libpng longjmps out of them).
bool run_png_over(const ImageInput& in, ByteView head, std::span<std::uint8_t> ahead,
                  PngFacts* facts, PngSink* sink, char* error) {
  PngRead read;
  read.in = &in;
  read.ahead = ahead.data();
  read.ahead_capacity = ahead.size();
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
  if (auto length = png_declared_profile_length(head); length && *length > IccProfile::kMaxBytes) {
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

bool run_png(const ImageInput& in, ByteView head, PngFacts* facts, PngSink* sink, char* error) {
  std::vector<std::uint8_t> ahead(in.fd < 0 ? 0 : kPngReadAhead);
  return run_png_over(in, head, ahead, facts, sink, error);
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

// A PNG's decoder, reading its pixels from the file's bytes in memory (`head` then holds them
// all) or from the open file where they lie; `head` holds at least its chunks before the image
// data.
class PngDecoder final : public PixelDecoder {
 public:
  PngDecoder(FileBytes head, std::shared_ptr<const base::RegularFile> file, PngFacts facts)
      : head_(std::move(head)), file_(std::move(file)), facts_(std::move(facts)) {
    exif_ = png_exif_chunk(ByteView(*head_));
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
    if (!run_png(input(), ByteView(*head_), &facts, &sink, error)) return corrupt(error);
    return std::move(sink.image_);
  }
  Result<DecodedImage> read_reduced(std::uint32_t factor) override {
    // An interlaced image's rows are final only in its last pass.
    if (factor <= 1 || facts_.interlaced) return PixelDecoder::read_reduced(factor);
    PngReducingSink sink(factor);
    PngFacts facts;
    char error[256] = {0};
    if (!run_png(input(), ByteView(*head_), &facts, &sink, error)) return corrupt(error);
    if (!sink.reducer_) return corrupt("The PNG image has no rows");
    return sink.reducer_->finish();
  }
  std::uint64_t reduced_read_bytes(std::uint32_t factor) const override {
    // A file's bytes read ahead.
    const std::uint64_t ahead = file_ ? kPngReadAhead : 0;
    if (factor <= 1 || facts_.interlaced) return ahead + PixelDecoder::reduced_read_bytes(factor);
    // The row read, the library's row and the one before it, and the result.
    const std::uint64_t row = std::uint64_t{facts_.width} * facts_.channels * (facts_.depth / 8);
    return ahead + 3 * row +
           reduced_image_bytes(facts_.width, facts_.height, colour_type(), factor);
  }

 private:
  ImageInput input() const {
    return file_ ? ImageInput::of(*file_) : ImageInput::of(ByteView(*head_));
  }

  FileBytes head_;
  std::shared_ptr<const base::RegularFile> file_;
  PngFacts facts_;
  std::optional<std::vector<std::uint8_t>> exif_;
};

// The decoder of a PNG read from the input, `head` its first bytes.
Result<std::unique_ptr<PixelDecoder>> open_png_from(const ImageInput& in, FileBytes head,
                                                    std::shared_ptr<const base::RegularFile> file) {
  TREVANOKE_TRY(check_png_header(ByteView(*head)));
  PngFacts facts;
  char error[256] = {0};
  if (!run_png(in, ByteView(*head), &facts, nullptr, error)) return corrupt(error);
  if (!has_pixels_within_limit(facts.width, facts.height)) {
    return image_too_large(facts.width, facts.height);
  }
  return std::unique_ptr<PixelDecoder>(
      new PngDecoder(std::move(head), std::move(file), std::move(facts)));
}

Result<std::unique_ptr<PixelDecoder>> open_png(FileBytes bytes) {
  const ImageInput in = ImageInput::of(ByteView(*bytes));
  return open_png_from(in, std::move(bytes), nullptr);
}

// ---------------------------------------------------------------- TIFF

tsize_t tiff_read(thandle_t h, tdata_t out, tsize_t n) {
  auto* in = static_cast<ImageInput*>(h);
  if (n <= 0) return 0;
  const std::size_t got =
      in->read_at(in->pos, std::span(static_cast<std::uint8_t*>(out), static_cast<std::size_t>(n)));
  in->pos += got;
  return static_cast<tsize_t>(got);
}
tsize_t tiff_write(thandle_t, tdata_t, tsize_t) {
  return 0;
}
toff_t tiff_seek(thandle_t h, toff_t off, int whence) {
  auto* in = static_cast<ImageInput*>(h);
  std::uint64_t base = whence == SEEK_CUR ? in->pos : whence == SEEK_END ? in->size : 0;
  in->pos = base + off;
  return in->pos;
}
int tiff_close(thandle_t) {
  return 0;
}
toff_t tiff_size(thandle_t h) {
  return static_cast<ImageInput*>(h)->size;
}
int tiff_map(thandle_t, tdata_t*, toff_t*) {
  return 0;
}
void tiff_unmap(thandle_t, tdata_t, toff_t) {}

int tiff_on_error(TIFF*, void* user, const char*, const char* fmt, va_list ap) {
  auto* in = static_cast<ImageInput*>(user);
  char text[512];
  std::vsnprintf(text, sizeof(text), fmt, ap);
  if (in->error.empty()) in->error = text;
  return 1;
}
int tiff_on_warning(TIFF*, void*, const char*, const char*, va_list) {
  return 1;
}

struct TiffClose {
  void operator()(TIFF* t) const { TIFFClose(t); }
};
using TiffHandle = std::unique_ptr<TIFF, TiffClose>;

// A TIFF read by libtiff from the input, read-only and unmapped, its errors kept in the input
// and no one buffer of libtiff's above RasterLimits::kMaxTiffBufferBytes.
TiffHandle open_tiff_input(ImageInput* in) {
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  TIFFOpenOptionsSetErrorHandlerExtR(options, tiff_on_error, in);
  TIFFOpenOptionsSetWarningHandlerExtR(options, tiff_on_warning, in);
  TIFFOpenOptionsSetMaxSingleMemAlloc(options, RasterLimits::kMaxTiffBufferBytes);
  TIFF* t = TIFFClientOpenExt(in->fd < 0 ? "memory" : "file", "rm", in, tiff_read, tiff_write,
                              tiff_seek, tiff_close, tiff_size, tiff_map, tiff_unmap, options);
  TIFFOpenOptionsFree(options);
  return TiffHandle(t);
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
  // Strips that DeflateStripRows inflates from where they lie (contiguous samples of 8 or 16
  // bits, or 32-bit floats, stored by Deflate with no predictor or their own), in strips of
  // `rows_per_strip` rows, their samples byte-swapped for the host when `swapped`.
  bool deflate_rows = false;
  bool swapped = false;
  std::uint16_t predictor = PREDICTOR_NONE;
  std::uint32_t rows_per_strip = 0;
  // The largest compressed strip or tile that libtiff reads whole into its own buffer before it
  // decodes it (of any compression but none, the strips above excepted), at most the file.
  std::uint64_t raw_bytes = 0;
  std::vector<std::uint8_t> icc;
  std::uint8_t orientation = 0;
};

// The largest strip or tile's byte count, at most `file_size` (the file itself for more than
// this many, whose counts are not looked through).
constexpr tstrile_t kMaxStrilesWeighed = 65536;
std::uint64_t largest_strile_bytes(TIFF* t, bool tiled, std::uint64_t file_size) {
  const tstrile_t count = tiled ? TIFFNumberOfTiles(t) : TIFFNumberOfStrips(t);
  if (count > kMaxStrilesWeighed) return file_size;
  std::uint64_t largest = 0;
  for (tstrile_t i = 0; i < count; ++i) largest = std::max(largest, TIFFGetStrileByteCount(t, i));
  return std::min(largest, file_size);
}

TiffFacts tiff_facts(TIFF* t, std::uint64_t file_size) {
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
  std::uint16_t compression = COMPRESSION_NONE, fill = FILLORDER_MSB2LSB;
  TIFFGetFieldDefaulted(t, TIFFTAG_COMPRESSION, &compression);
  TIFFGetFieldDefaulted(t, TIFFTAG_FILLORDER, &fill);
  const bool deflate =
      compression == COMPRESSION_ADOBE_DEFLATE || compression == COMPRESSION_DEFLATE;
  if (deflate && !f.tiled && !f.rgba_path && f.planar == PLANARCONFIG_CONTIG &&
      fill == FILLORDER_MSB2LSB) {
    std::uint32_t rows = 0;
    TIFFGetFieldDefaulted(t, TIFFTAG_PREDICTOR, &f.predictor);
    TIFFGetFieldDefaulted(t, TIFFTAG_ROWSPERSTRIP, &rows);
    f.rows_per_strip = std::min(rows, f.height);
    const bool integer = f.format == SAMPLEFORMAT_UINT && (f.bits == 8 || f.bits == 16) &&
                         (f.predictor == PREDICTOR_NONE || f.predictor == PREDICTOR_HORIZONTAL);
    const bool floats = f.format == SAMPLEFORMAT_IEEEFP && f.bits == 32 &&
                        (f.predictor == PREDICTOR_NONE || f.predictor == PREDICTOR_FLOATINGPOINT);
    f.deflate_rows = (integer || floats) && f.rows_per_strip > 0 &&
                     f.line_bytes == std::uint64_t{f.width} * f.samples * (f.bits / 8);
    f.swapped = TIFFIsByteSwapped(t) != 0;
  }
  if (compression != COMPRESSION_NONE && !f.deflate_rows) {
    f.raw_bytes = largest_strile_bytes(t, f.tiled, file_size);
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

// The strips of a TIFF whose facts say deflate_rows, inflated a row at a time from where they
// lie in the input: a chunk of a strip's compressed bytes and the inflater's state are held,
// never a whole strip, compressed or inflated. The rows are libtiff's TIFFReadScanline's: the
// predictor undone (horizontal differencing of integer samples, the floating-point predictor of
// floats, each within its row) and the samples in the host's order. A strip whose stream ends
// before its rows, or whose bytes do not inflate, fails the read as damage.
class DeflateStripRows {
 public:
  // The compressed bytes read at a time.
  static constexpr std::size_t kChunkBytes = 256 * 1024;
  // What a read holds beside its row: the chunk, zlib's state and its 32 KiB window, and for
  // the floating-point predictor a second row.
  static std::uint64_t held_bytes(const TiffFacts& f) {
    return kChunkBytes + 64 * 1024 + (f.predictor == PREDICTOR_FLOATINGPOINT ? f.line_bytes : 0);
  }

  DeflateStripRows(TIFF* t, const TiffFacts& f, const ImageInput& in)
      : t_(t), f_(f), in_(in), chunk_(kChunkBytes) {
    if (f.predictor == PREDICTOR_FLOATINGPOINT) row_.resize(static_cast<std::size_t>(f.line_bytes));
  }
  DeflateStripRows(const DeflateStripRows&) = delete;
  DeflateStripRows& operator=(const DeflateStripRows&) = delete;
  ~DeflateStripRows() {
    if (started_) inflateEnd(&z_);
  }

  // Row y into `out` (the facts' line_bytes), the rows read in order from the first.
  Status read_row(std::uint32_t y, std::uint8_t* out) {
    const std::uint32_t strip = y / f_.rows_per_strip;
    if (!started_ || strip != strip_) TREVANOKE_TRY(start_strip(strip));
    z_.next_out = out;
    z_.avail_out = static_cast<uInt>(f_.line_bytes);
    while (z_.avail_out > 0) {
      if (z_.avail_in == 0) {
        const std::size_t asked =
            static_cast<std::size_t>(std::min<std::uint64_t>(end_ - next_, chunk_.size()));
        const std::size_t got = asked == 0 ? 0 : in_.read_at(next_, std::span(chunk_).first(asked));
        if (got == 0) return corrupt(ends_early(y));
        next_ += got;
        z_.next_in = chunk_.data();
        z_.avail_in = static_cast<uInt>(got);
      }
      const int r = inflate(&z_, Z_NO_FLUSH);
      if (r == Z_STREAM_END) {
        if (z_.avail_out > 0) return corrupt(ends_early(y));
        break;
      }
      if (r != Z_OK) {
        return corrupt("The TIFF image data cannot be inflated at row " + std::to_string(y) +
                       (z_.msg != nullptr ? std::string(": ") + z_.msg : std::string()));
      }
    }
    undo_predictor(out);
    return {};
  }

 private:
  static std::string ends_early(std::uint32_t y) {
    return "The TIFF image data ends early, at row " + std::to_string(y);
  }

  Status start_strip(std::uint32_t strip) {
    if (strip >= TIFFNumberOfStrips(t_)) return corrupt("The TIFF image has too few strips");
    int failed = 0;
    const std::uint64_t offset = TIFFGetStrileOffsetWithErr(t_, strip, &failed);
    const std::uint64_t count = TIFFGetStrileByteCountWithErr(t_, strip, &failed);
    if (failed) {
      return corrupt(in_.error.empty() ? "The TIFF strip offsets cannot be read" : in_.error);
    }
    const int r = started_ ? inflateReset(&z_) : inflateInit(&z_);
    if (r != Z_OK) return base::fail(ErrorKind::kOther, "The TIFF inflater cannot be started");
    started_ = true;
    strip_ = strip;
    // Never past the input: a strip cut short ends its stream early.
    next_ = offset;
    end_ = offset >= in_.size ? offset : offset + std::min(count, in_.size - offset);
    z_.avail_in = 0;
    return {};
  }

  void undo_predictor(std::uint8_t* out) {
    const std::size_t n = static_cast<std::size_t>(f_.line_bytes);
    const std::size_t stride = f_.samples;
    if (f_.bits == 8) {
      if (f_.predictor != PREDICTOR_HORIZONTAL) return;
      for (std::size_t i = stride; i < n; ++i)
        out[i] = static_cast<std::uint8_t>(out[i] + out[i - stride]);
    } else if (f_.bits == 16) {
      if (!f_.swapped && f_.predictor != PREDICTOR_HORIZONTAL) return;
      for (std::size_t i = 0; i < n; i += 2) {
        std::uint16_t v;
        std::memcpy(&v, out + i, 2);
        if (f_.swapped) v = __builtin_bswap16(v);
        if (f_.predictor == PREDICTOR_HORIZONTAL && i >= 2 * stride) {
          std::uint16_t before;
          std::memcpy(&before, out + i - 2 * stride, 2);
          v = static_cast<std::uint16_t>(v + before);
        }
        std::memcpy(out + i, &v, 2);
      }
    } else if (f_.predictor == PREDICTOR_FLOATINGPOINT) {
      // The row's bytes differenced as one run, and stored as planes of the floats' bytes, most
      // significant first.
      for (std::size_t i = stride; i < n; ++i)
        out[i] = static_cast<std::uint8_t>(out[i] + out[i - stride]);
      std::memcpy(row_.data(), out, n);
      const std::size_t words = n / 4;
      for (std::size_t w = 0; w < words; ++w) {
        for (std::size_t b = 0; b < 4; ++b) {
          const std::size_t plane = std::endian::native == std::endian::little ? 3 - b : b;
          out[4 * w + b] = row_[plane * words + w];
        }
      }
    } else if (f_.swapped) {
      for (std::size_t i = 0; i + 4 <= n; i += 4) {
        std::uint32_t v;
        std::memcpy(&v, out + i, 4);
        v = __builtin_bswap32(v);
        std::memcpy(out + i, &v, 4);
      }
    }
  }

  TIFF* t_;
  const TiffFacts& f_;
  const ImageInput& in_;
  std::vector<std::uint8_t> chunk_;
  std::vector<std::uint8_t> row_;
  z_stream z_{};
  bool started_ = false;
  std::uint32_t strip_ = 0;
  std::uint64_t next_ = 0, end_ = 0;
};

// The rows of an image in strips of contiguous samples, in order: DeflateStripRows's where the
// facts allow them, else libtiff's scanlines.
class TiffStripLines {
 public:
  TiffStripLines(TIFF* t, const TiffFacts& f, const ImageInput& in) : t_(t), in_(in) {
    if (f.deflate_rows) deflate_.emplace(t, f, in);
  }
  Status read(std::uint32_t y, std::uint8_t* out) {
    if (deflate_) return deflate_->read_row(y, out);
    if (TIFFReadScanline(t_, out, y, 0) < 0) {
      return corrupt(in_.error.empty() ? "The TIFF image data cannot be read" : in_.error);
    }
    return {};
  }

 private:
  TIFF* t_;
  const ImageInput& in_;
  std::optional<DeflateStripRows> deflate_;
};

Result<DecodedImage> read_tiff_pixels(TIFF* t, const TiffFacts& f, ImageInput* memory) {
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
    TiffStripLines lines(t, f, *memory);
    for (std::uint32_t y = 0; y < f.height; ++y) {
      TREVANOKE_TRY(lines.read(y, line.data()));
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
Result<DecodedImage> read_tiff_reduced(TIFF* t, const TiffFacts& f, ImageInput* memory,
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
    TiffStripLines lines(t, f, *memory);
    for (std::uint32_t y = 0; y < f.height; ++y) {
      TREVANOKE_TRY(lines.read(y, line.data()));
      reducer.add_row(line.data());
    }
  }
  return reducer.finish();
}

// Whether the image's samples can be read in rows (contiguous samples of the plain depths).
bool tiff_reads_in_rows(const TiffFacts& f) {
  return !f.rgba_path && (f.tiled || f.planar == PLANARCONFIG_CONTIG);
}

// A TIFF's decoder, reading its pixels from the file's bytes in memory or from the open file
// where they lie (neither given: a decoder for its facts alone, whose reads fail).
class TiffDecoder final : public PixelDecoder {
 public:
  TiffDecoder(FileBytes bytes, std::shared_ptr<const base::RegularFile> file, TiffFacts facts)
      : bytes_(std::move(bytes)), file_(std::move(file)), facts_(std::move(facts)) {}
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
    ImageInput in = input();
    TiffHandle t = open_tiff_input(&in);
    if (!t) return corrupt(in.error.empty() ? "The TIFF file cannot be opened" : in.error);
    return read_tiff_pixels(t.get(), facts_, &in);
  }
  Result<DecodedImage> read_reduced(std::uint32_t factor) override {
    if (factor <= 1 || !tiff_reads_in_rows(facts_)) return PixelDecoder::read_reduced(factor);
    ImageInput in = input();
    TiffHandle t = open_tiff_input(&in);
    if (!t) return corrupt(in.error.empty() ? "The TIFF file cannot be opened" : in.error);
    return read_tiff_reduced(t.get(), facts_, &in, factor);
  }
  std::uint64_t reduced_read_bytes(std::uint32_t factor) const override {
    // The RGBA path's words beside the image they become, and libtiff's buffer of a compressed
    // strip or tile.
    const std::uint64_t rgba =
        facts_.rgba_path ? std::uint64_t{facts_.width} * facts_.height * 4 : 0;
    if (factor <= 1 || !tiff_reads_in_rows(facts_)) {
      const std::uint64_t inflating =
          facts_.deflate_rows ? facts_.line_bytes + DeflateStripRows::held_bytes(facts_) : 0;
      return rgba + facts_.raw_bytes + inflating + PixelDecoder::reduced_read_bytes(factor);
    }
    const std::uint64_t row =
        std::uint64_t{facts_.width} * facts_.samples * sample_bytes(colour_type().sample);
    const std::uint64_t buffers =
        facts_.tiled ? facts_.tile_bytes + row * facts_.tile_height : facts_.line_bytes;
    const std::uint64_t compressed =
        facts_.deflate_rows ? DeflateStripRows::held_bytes(facts_) : facts_.raw_bytes;
    return buffers + compressed +
           reduced_image_bytes(facts_.width, facts_.height, colour_type(), factor);
  }

 private:
  ImageInput input() const {
    if (file_) return ImageInput::of(*file_);
    return ImageInput::of(bytes_ ? ByteView(*bytes_) : ByteView());
  }

  FileBytes bytes_;
  std::shared_ptr<const base::RegularFile> file_;
  TiffFacts facts_;
};

// The facts of an opened TIFF, weighed as the decoder's opening weighs them.
Result<TiffFacts> checked_tiff_facts(TIFF* t, std::uint64_t file_size) {
  TiffFacts facts = tiff_facts(t, file_size);
  if (!has_pixels_within_limit(facts.width, facts.height)) {
    if (facts.width == 0 || facts.height == 0) return corrupt("The TIFF image has no size");
    return image_too_large(facts.width, facts.height);
  }
  TREVANOKE_TRY(check_tiff_buffers(t, facts));
  return facts;
}

// The decoder of a TIFF read from the input (the bytes or the file it was made of).
Result<std::unique_ptr<PixelDecoder>> open_tiff_from(
    ImageInput in, FileBytes bytes, std::shared_ptr<const base::RegularFile> file) {
  TiffHandle t = open_tiff_input(&in);
  if (!t) return corrupt(in.error.empty() ? "The TIFF file cannot be opened" : in.error);
  TREVANOKE_ASSIGN_OR_RETURN(TiffFacts facts, checked_tiff_facts(t.get(), in.size));
  return std::unique_ptr<PixelDecoder>(
      new TiffDecoder(std::move(bytes), std::move(file), std::move(facts)));
}

Result<std::unique_ptr<PixelDecoder>> open_tiff(FileBytes bytes) {
  const ImageInput in = ImageInput::of(ByteView(*bytes));
  return open_tiff_from(in, std::move(bytes), nullptr);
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
  // No pixel data: the decoder is for its facts.
  return open_tiff_from(ImageInput::of(opened), nullptr, nullptr);
}

Result<std::unique_ptr<PixelDecoder>> open_png_file(std::shared_ptr<const base::RegularFile> file,
                                                    FileBytes head) {
  const ImageInput in = ImageInput::of(*file);
  return open_png_from(in, std::move(head), std::move(file));
}

Result<std::unique_ptr<PixelDecoder>> open_tiff_file(
    std::shared_ptr<const base::RegularFile> file) {
  const ImageInput in = ImageInput::of(*file);
  return open_tiff_from(in, nullptr, std::move(file));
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

namespace {

std::optional<base::Plane16> read_infrared_page(ImageInput memory, std::uint32_t width,
                                                std::uint32_t height) {
  std::uint8_t head[4];
  if (memory.read_at(0, head) < 4 ||
      !(std::memcmp(head, "II*\0", 4) == 0 || std::memcmp(head, "II+\0", 4) == 0 ||
        std::memcmp(head, "MM\0*", 4) == 0 || std::memcmp(head, "MM\0+", 4) == 0)) {
    return std::nullopt;
  }
  const std::uint64_t pixels = std::uint64_t{width} * height;
  if (pixels < 1 || pixels > RasterLimits::kMaxPixels) return std::nullopt;
  TiffHandle t = open_tiff_input(&memory);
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
  TiffFacts facts = tiff_facts(t.get(), memory.size);
  if (facts.rgba_path) return std::nullopt;
  auto image = read_tiff_pixels(t.get(), facts, &memory);
  if (!image || image->type() != kGrey16) return std::nullopt;
  return std::move(std::get<base::Plane16>(image->samples()));
}

}  // namespace

std::optional<base::Plane16> read_infrared_page(ByteView file, std::uint32_t width,
                                                std::uint32_t height) {
  return read_infrared_page(ImageInput::of(file), width, height);
}

std::optional<base::Plane16> read_infrared_page(const base::RegularFile& file, std::uint32_t width,
                                                std::uint32_t height) {
  return read_infrared_page(ImageInput::of(file), width, height);
}

}  // namespace trevanoke::decode
