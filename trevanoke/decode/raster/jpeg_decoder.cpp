// The JPEG decoder over libjpeg-turbo: header facts (size, components, ICC and EXIF segments),
// scaled decoding for previews, CMYK converted to RGB (through the file's CMYK profile when it
// has one).
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include <jerror.h>
#include <jpeglib.h>

#include "trevanoke/base/pool.h"
#include "trevanoke/decode/raster/colour_management.h"
#include "trevanoke/decode/raster/general_decoders.h"

namespace trevanoke::decode {
namespace {

struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
  bool ended_early;
};

[[noreturn]] void on_jpeg_error(j_common_ptr c) {
  auto* e = reinterpret_cast<JpegError*>(c->err);
  (*c->err->format_message)(c, e->message);
  std::longjmp(e->jump, 1);
}
void on_jpeg_message(j_common_ptr) {}
// Warnings are ignored except one: data that ends before the image does, which libjpeg would
// otherwise fill with grey and report as a success.
void on_jpeg_emit(j_common_ptr c, int level) {
  if (level < 0 && c->err->msg_code == JWRN_JPEG_EOF) {
    reinterpret_cast<JpegError*>(c->err)->ended_early = true;
  }
}

struct JpegFacts {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int components = 0;
  J_COLOR_SPACE colour_space = JCS_UNKNOWN;
  bool adobe = false;
  // A progressive (or multi-scan) file: libjpeg holds every coefficient of the image, 128 bytes
  // for each 8 × 8 block of each component, until its last scan.
  bool progressive = false;
  std::uint64_t coefficient_bytes = 0;
  std::vector<std::uint8_t> icc;
  std::vector<std::uint8_t> exif;
};

// Where the decode writes: asked for rows once the output size is known.
class RowSink {
 public:
  virtual ~RowSink() = default;
  virtual bool begin(std::uint32_t width, std::uint32_t height, int channels) = 0;
  virtual std::uint8_t* row(std::uint32_t y) = 0;
  // The first `rows` rows are final.
  virtual void rows_done(std::uint32_t rows) {}
  // Row y has been written.
  virtual void row_read(std::uint32_t y) {}
};

// Rows are handed on in bands of this many.
constexpr std::uint32_t kBandRows = 64;

// Both functions keep only trivially destructible objects in their frames, so the library's
// longjmp on an error skips no destructor.
bool read_jpeg_facts(ByteView bytes, JpegFacts* facts, char* error) {
  jpeg_decompress_struct cinfo;
  JpegError err;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = on_jpeg_error;
  err.mgr.output_message = on_jpeg_message;
  err.mgr.emit_message = on_jpeg_emit;
  err.message[0] = 0;
  err.ended_early = false;
  if (setjmp(err.jump)) {
    std::snprintf(error, JMSG_LENGTH_MAX, "%s", err.message);
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
  jpeg_save_markers(&cinfo, JPEG_APP0 + 1, 0xFFFF);
  jpeg_save_markers(&cinfo, JPEG_APP0 + 2, 0xFFFF);
  jpeg_read_header(&cinfo, TRUE);
  facts->width = cinfo.image_width;
  facts->height = cinfo.image_height;
  facts->components = cinfo.num_components;
  facts->colour_space = cinfo.jpeg_color_space;
  facts->adobe = cinfo.saw_Adobe_marker != 0;
  facts->progressive = jpeg_has_multiple_scans(&cinfo) != 0;
  for (int c = 0; c < cinfo.num_components; ++c) {
    const jpeg_component_info& comp = cinfo.comp_info[c];
    facts->coefficient_bytes += std::uint64_t{comp.width_in_blocks} * comp.height_in_blocks * 128;
  }
  JOCTET* icc = nullptr;
  unsigned int icc_len = 0;
  if (jpeg_read_icc_profile(&cinfo, &icc, &icc_len) && icc != nullptr) {
    facts->icc.assign(icc, icc + icc_len);
    std::free(icc);
  }
  for (jpeg_saved_marker_ptr m = cinfo.marker_list; m != nullptr; m = m->next) {
    if (m->marker == JPEG_APP0 + 1 && m->data_length > 6 &&
        std::memcmp(m->data, "Exif\0\0", 6) == 0 && facts->exif.empty()) {
      facts->exif.assign(m->data + 6, m->data + m->data_length);
    }
  }
  jpeg_destroy_decompress(&cinfo);
  return true;
}

bool decode_jpeg(ByteView bytes, unsigned scale, bool cmyk, RowSink* sink, char* error) {
  jpeg_decompress_struct cinfo;
  JpegError err;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = on_jpeg_error;
  err.mgr.output_message = on_jpeg_message;
  err.mgr.emit_message = on_jpeg_emit;
  err.message[0] = 0;
  err.ended_early = false;
  if (setjmp(err.jump)) {
    std::snprintf(error, JMSG_LENGTH_MAX, "%s", err.message);
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&cinfo, TRUE);
  if (cmyk) {
    cinfo.out_color_space = JCS_CMYK;
  } else if (cinfo.num_components == 1) {
    cinfo.out_color_space = JCS_GRAYSCALE;
  } else {
    cinfo.out_color_space = JCS_RGB;
  }
  cinfo.scale_num = 1;
  cinfo.scale_denom = scale;
  if (scale > 1) {
    // A reduced preview: the fast integer transform and plain chroma replication cost a level
    // or two of accuracy and a third of the time.
    cinfo.dct_method = JDCT_IFAST;
    cinfo.do_fancy_upsampling = FALSE;
  }
  jpeg_start_decompress(&cinfo);
  if (!sink->begin(cinfo.output_width, cinfo.output_height, cinfo.output_components)) {
    std::snprintf(error, JMSG_LENGTH_MAX, "%s", "Not enough memory for the image");
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = sink->row(cinfo.output_scanline);
    jpeg_read_scanlines(&cinfo, &row, 1);
    sink->row_read(cinfo.output_scanline - 1);
    if (cinfo.output_scanline % kBandRows == 0) sink->rows_done(cinfo.output_scanline);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  if (err.ended_early) {
    std::snprintf(error, JMSG_LENGTH_MAX, "%s", "The JPEG data ends before the image does");
    return false;
  }
  return true;
}

class PlaneSink final : public RowSink {
 public:
  bool begin(std::uint32_t width, std::uint32_t height, int channels) override {
    auto plane = base::Plane<std::uint8_t>::create(std::size_t{width} * channels, height);
    if (!plane) return false;
    plane_ = std::move(*plane);
    advise_huge_pages(plane_);
    width_ = width;
    height_ = height;
    channels_ = channels;
    return true;
  }
  std::uint8_t* row(std::uint32_t y) override { return plane_.row(y); }
  void rows_done(std::uint32_t rows) override {
    if (ready_ != nullptr) ready_(rows);
  }

  base::Plane<std::uint8_t> plane_;
  std::function<void(std::uint32_t)> ready_;
  std::uint32_t width_ = 0, height_ = 0;
  int channels_ = 0;
};

// Rows reduced by blocks as they arrive: one row of the decode is held at a time.
class ReducingSink final : public RowSink {
 public:
  explicit ReducingSink(std::uint32_t factor) : factor_(factor) {}
  bool begin(std::uint32_t width, std::uint32_t height, int channels) override {
    auto reducer = RowReducer::create(
        width, height, ColourType{static_cast<std::uint8_t>(channels), SampleType::kU8}, factor_);
    if (!reducer) return false;
    reducer_ = std::move(*reducer);
    row_.resize(std::size_t{width} * static_cast<std::size_t>(channels));
    return true;
  }
  std::uint8_t* row(std::uint32_t) override { return row_.data(); }
  void row_read(std::uint32_t) override { reducer_->add_row(row_.data()); }

  std::optional<RowReducer> reducer_;

 private:
  std::uint32_t factor_;
  std::vector<std::uint8_t> row_;
};

bool is_cmyk(const JpegFacts& f) {
  return f.components == 4 && (f.colour_space == JCS_CMYK || f.colour_space == JCS_YCCK);
}

class JpegDecoder final : public PixelDecoder {
 public:
  JpegDecoder(FileBytes bytes, JpegFacts facts, unsigned scale)
      : bytes_(std::move(bytes)), facts_(std::move(facts)), scale_(scale) {
    if (is_cmyk(facts_) && !facts_.icc.empty()) {
      auto p = IccProfile::parse(ByteView(facts_.icc.data(), facts_.icc.size()));
      if (p && p->space() == ProfileSpace::kCmyk) cmyk_profile_ = std::move(p);
    }
  }

  std::pair<std::uint32_t, std::uint32_t> dimensions() const override {
    return {(facts_.width + scale_ - 1) / scale_, (facts_.height + scale_ - 1) / scale_};
  }
  ColourType colour_type() const override { return facts_.components == 1 ? kGrey8 : kRgb8; }
  std::optional<std::vector<std::uint8_t>> icc_profile() const override {
    // A CMYK profile has been applied by the decoder: the pixels it gives are sRGB.
    if (facts_.icc.empty() || cmyk_profile_) return std::nullopt;
    return facts_.icc;
  }
  std::optional<std::vector<std::uint8_t>> exif() const override {
    if (facts_.exif.empty()) return std::nullopt;
    return facts_.exif;
  }
  Result<std::uint8_t> orientation() const override {
    return exif_orientation_code(ByteView(facts_.exif));
  }

  Result<DecodedImage> read_image() override { return read_image_progressively(nullptr); }

  Result<DecodedImage> read_image_progressively(const RowsReady& ready) override {
    const bool cmyk = is_cmyk(facts_);
    // The decoder owns the rows while they arrive, so a caller still reading them after a
    // failed decode reads live memory until the decoder itself is dropped.
    sink_ = std::make_unique<PlaneSink>();
    PlaneSink& sink = *sink_;
    const auto view = [&]() {
      return RowsView{sink.channels_ == 1 ? kGrey8 : kRgb8, sink.width_, sink.plane_.const_view()};
    };
    if (ready && !cmyk) sink.ready_ = [&](std::uint32_t rows) { ready(view(), rows); };
    char error[JMSG_LENGTH_MAX] = {0};
    if (!decode_jpeg(ByteView(*bytes_), scale_, cmyk, &sink, error)) return corrupt(error);
    if (!cmyk) {
      const ColourType type = sink.channels_ == 1 ? kGrey8 : kRgb8;
      if (ready) ready(view(), sink.height_);
      return DecodedImage::from_samples(sink.width_, sink.height_, type, std::move(sink.plane_));
    }
    TREVANOKE_ASSIGN_OR_RETURN(DecodedImage rgb,
                               cmyk_to_rgb(sink.plane_.const_view(), sink.width_, sink.height_));
    if (ready) ready(rows_view_of(rgb), rgb.height());
    return rgb;
  }

  Result<DecodedImage> read_reduced(std::uint32_t factor) override {
    if (factor <= 1) return read_image();
    // libjpeg's own scaling takes the largest power of two (up to its 1/8) that divides the
    // factor; blocks of the rows it gives take the rest.
    unsigned dct = 1;
    while (scale_ * dct * 2 <= 8 && factor % (dct * 2) == 0) dct *= 2;
    const bool cmyk = is_cmyk(facts_);
    ReducingSink sink(factor / dct);
    char error[JMSG_LENGTH_MAX] = {0};
    if (!decode_jpeg(ByteView(*bytes_), scale_ * dct, cmyk, &sink, error)) return corrupt(error);
    if (!sink.reducer_) return corrupt("The JPEG image has no rows");
    TREVANOKE_ASSIGN_OR_RETURN(DecodedImage reduced, sink.reducer_->finish());
    if (!cmyk) return reduced;
    return cmyk_to_rgb(reduced.view<std::uint8_t>(), reduced.width(), reduced.height());
  }

  std::uint64_t reduced_read_bytes(std::uint32_t factor) const override {
    const auto [w, h] = dimensions();
    const std::uint64_t channels = is_cmyk(facts_) ? 4 : facts_.components == 1 ? 1 : 3;
    // The library's own buffers: the coefficients of a progressive file, else a few rows of
    // blocks per component.
    const std::uint64_t library = facts_.progressive
                                      ? facts_.coefficient_bytes
                                      : std::uint64_t{facts_.width} * 64 * facts_.components;
    const std::uint64_t rows =
        factor <= 1 ? std::uint64_t{w} * h * channels
                    : std::uint64_t{w} * channels + reduced_image_bytes(w, h, kRgba8, factor);
    return library + rows + (is_cmyk(facts_) ? reduced_image_bytes(w, h, kRgb8, factor) : 0);
  }

 private:
  // The CMYK rows (4 samples a pixel) as sRGB, through the file's CMYK profile when it has one.
  Result<DecodedImage> cmyk_to_rgb(base::PlaneView<const std::uint8_t> cmyk, std::uint32_t width,
                                   std::uint32_t height) const {
    TREVANOKE_ASSIGN_OR_RETURN(DecodedImage rgb, DecodedImage::create(width, height, kRgb8));
    auto out = rgb.view<std::uint8_t>();
    std::optional<RowTransform> transform;
    if (cmyk_profile_) {
      auto t = RowTransform::create(*cmyk_profile_, IccProfile::srgb(), 4,
                                    RowTransform::Precision::kU8, facts_.adobe);
      if (t) transform = std::move(*t);
    }
    auto status = base::parallel_for(height, [&](std::size_t y) {
      const std::uint8_t* in = cmyk.row(y);
      std::uint8_t* o = out.row(y);
      if (transform) {
        transform->run(in, o, width);
        return;
      }
      for (std::uint32_t x = 0; x < width; ++x) {
        // Adobe's files store inverted inks; others store them plainly.
        unsigned c = in[4 * x], m = in[4 * x + 1], yy = in[4 * x + 2], k = in[4 * x + 3];
        if (!facts_.adobe) {
          c = 255 - c;
          m = 255 - m;
          yy = 255 - yy;
          k = 255 - k;
        }
        o[3 * x] = static_cast<std::uint8_t>((c * k + 127) / 255);
        o[3 * x + 1] = static_cast<std::uint8_t>((m * k + 127) / 255);
        o[3 * x + 2] = static_cast<std::uint8_t>((yy * k + 127) / 255);
      }
    });
    (void)status;
    return rgb;
  }

  FileBytes bytes_;
  JpegFacts facts_;
  unsigned scale_;
  std::unique_ptr<PlaneSink> sink_;
  std::optional<IccProfile> cmyk_profile_;
};

}  // namespace

Result<std::unique_ptr<PixelDecoder>> open_jpeg_decoder(FileBytes bytes, unsigned scale) {
  JpegFacts facts;
  char error[JMSG_LENGTH_MAX] = {0};
  if (!read_jpeg_facts(ByteView(*bytes), &facts, error)) return corrupt(error);
  if (facts.width == 0 || facts.height == 0) return corrupt("The JPEG image has no size");
  if (facts.components != 1 && facts.components != 3 && !is_cmyk(facts)) {
    return unsupported("JPEG images with " + std::to_string(facts.components) +
                       " components are not supported");
  }
  if (std::uint64_t{facts.width} * facts.height > RasterLimits::kMaxPixels) {
    return image_too_large(facts.width, facts.height);
  }
  if (scale != 1 && scale != 2 && scale != 4 && scale != 8) scale = 1;
  return std::unique_ptr<PixelDecoder>(new JpegDecoder(std::move(bytes), std::move(facts), scale));
}

}  // namespace trevanoke::decode

namespace trevanoke::decode {

std::unique_ptr<PixelDecoder> reduce_jpeg_decoder(FileBytes bytes,
                                                  std::unique_ptr<PixelDecoder> decoder,
                                                  std::uint32_t asked) {
  const auto [w, h] = decoder->dimensions();
  asked = std::max<std::uint32_t>(asked, 1);
  unsigned scale = 1;
  if (std::max(w / 4, h / 4) >= asked) {
    scale = 4;
  } else if (std::max(w / 2, h / 2) >= asked) {
    scale = 2;
  } else {
    return decoder;
  }
  if (std::uint64_t{w} * h > RasterLimits::kMaxPixels || decoder->colour_type() != kRgb8) {
    return decoder;
  }
  if (auto icc = decoder->icc_profile()) {
    auto profile = IccProfile::parse(ByteView(icc->data(), icc->size()));
    if (!profile || profile->space() != ProfileSpace::kRgb) return decoder;
  }
  auto reduced = open_jpeg_decoder(std::move(bytes), scale);
  if (!reduced) return decoder;
  const auto [rw, rh] = (*reduced)->dimensions();
  const auto fits = [scale](std::uint32_t full, std::uint32_t got) {
    return got == full / scale || (full % scale != 0 && got == full / scale + 1);
  };
  if (!fits(w, rw) || !fits(h, rh)) return decoder;
  return std::move(*reduced);
}

}  // namespace trevanoke::decode
