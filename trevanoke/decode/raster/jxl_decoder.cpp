/*
 * Reads JPEG XL through libjxl, for header facts alone or for pixels. Each job is a loop around
 * JxlDecoderProcessInput, in which the library reports what it has reached and the loop answers.
 * The header reader feeds its input piece by piece, while the other loops hand over all the bytes
 * at once. In a pixel decode the basic info fixes the sample type, the request for an output
 * buffer creates the target, and the library then pushes runs of pixels into on_jxl_pixels until
 * the first frame is complete. JxlDecoder keeps the file's bytes and starts a new decode for each
 * read.
 */
#include "trevanoke/decode/raster/jxl_decoder.h"

#include <jxl/decode.h>
#include <jxl/decode_cxx.h>
#include <jxl/thread_parallel_runner.h>
#include <jxl/thread_parallel_runner_cxx.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "trevanoke/base/pool.h"
#include "trevanoke/decode/raster/colour_management.h"

namespace trevanoke::decode {
namespace {

constexpr std::size_t kChunk = 65536;
// What libjxl 0.7 holds while it renders an image to float output, a pixel: measured at 2.7
// bytes for 113 megapixels and 3.4 for 22 (cjxl's lossy and lossless files alike).
constexpr std::uint64_t kJxlLibraryBytesPerPixel = 4;
// With kChunk this bounds the header search to 256 × 65536 bytes, 16 MiB; a header that still
// wants input after that is refused.
constexpr int kMaxChunks = 256;

bool transfer_is_hdr(JxlTransferFunction t) {
  return t == JXL_TRANSFER_FUNCTION_PQ || t == JXL_TRANSFER_FUNCTION_HLG;
}

}  // namespace

// Ends at the colour encoding, which the library reports after the basic info and before any
// pixels, so no image data is decoded.
Result<JxlHeaderFacts> read_jpeg_xl_header(ByteView bytes) {
  JxlDecoderPtr dec = JxlDecoderMake(nullptr);
  if (!dec) return base::fail(ErrorKind::kOther, "Could not start the JPEG XL decoder");
  if (JxlDecoderSubscribeEvents(dec.get(), JXL_DEC_BASIC_INFO | JXL_DEC_COLOR_ENCODING) !=
      JXL_DEC_SUCCESS) {
    return base::fail(ErrorKind::kOther, "Could not start the JPEG XL decoder");
  }
  std::size_t fed = 0;       // bytes handed to the decoder so far
  std::size_t consumed = 0;  // bytes the decoder has taken
  int chunks = 0;
  JxlBasicInfo info{};
  bool have_info = false;
  JxlHeaderFacts facts;
  while (true) {
    // The first call has no input yet and asks for some, so the branch below also supplies the
    // first chunk. Empty `bytes` fail there at once, since 0 bytes fed is already all of them.
    const JxlDecoderStatus status = JxlDecoderProcessInput(dec.get());
    if (status == JXL_DEC_ERROR) {
      return corrupt("Could not read the JPEG XL header: the codestream is invalid");
    }
    if (status == JXL_DEC_NEED_MORE_INPUT) {
      // The library must be given its unprocessed bytes again at the front of the next input, and
      // the old input has to be released before a new one is set. With 65536 bytes fed and 100
      // unprocessed, consumed is 65436; fed then grows to 131072 and the next window is 65636
      // bytes from offset 65436.
      const std::size_t unprocessed = JxlDecoderReleaseInput(dec.get());
      consumed = fed - unprocessed;
      if (fed >= bytes.size()) return corrupt("The JPEG XL file ends before its header");
      if (chunks == kMaxChunks) return corrupt("The JPEG XL header is too large");
      ++chunks;
      fed = std::min(bytes.size(), fed + kChunk);
      JxlDecoderSetInput(dec.get(), bytes.data() + consumed, fed - consumed);
      continue;
    }
    if (status == JXL_DEC_BASIC_INFO) {
      if (JxlDecoderGetBasicInfo(dec.get(), &info) != JXL_DEC_SUCCESS) {
        return corrupt("Could not read the JPEG XL header: the basic information is invalid");
      }
      have_info = true;
      continue;
    }
    if (status == JXL_DEC_COLOR_ENCODING || status == JXL_DEC_SUCCESS) break;
  }
  // JXL_DEC_SUCCESS also leaves the loop, so reaching this point does not prove that the basic
  // info was seen.
  if (!have_info) return corrupt("Could not read the JPEG XL header: no basic information");
  std::uint32_t orientation = info.orientation;
  // Zero, or a value too large for the 8-bit field, becomes 1 (upright), so the cast below cannot
  // wrap.
  if (orientation == 0 || orientation >= 256) orientation = 1;
  facts.orientation = static_cast<std::uint8_t>(orientation);
  facts.turned = orientation != 1;
  facts.animated = info.have_animation != 0;
  // Orientations 5 to 8 exchange the axes: an image coded as 4000 × 3000 with orientation 6 is
  // reported as 3000 × 4000.
  const bool swap = orientation >= 5 && orientation <= 8;
  facts.width = swap ? info.ysize : info.xsize;
  facts.height = swap ? info.xsize : info.ysize;
  JxlColorEncoding encoding{};
  // The structured encoding is tried first; it is not available when the colours are described
  // only by an ICC profile. In that case just `hdr` is taken from the profile and `colour` keeps
  // its default.
  if (JxlDecoderGetColorAsEncodedProfile(dec.get(), nullptr, JXL_COLOR_PROFILE_TARGET_ORIGINAL,
                                         &encoding) == JXL_DEC_SUCCESS) {
    facts.colour = jxl_colour_to_raster_colour(encoding);
    facts.hdr = transfer_is_hdr(encoding.transfer_function);
  } else {
    std::size_t size = 0;
    // A profile that is empty, over 10 MiB or unreadable does not fail the header: `hdr` stays
    // false.
    if (JxlDecoderGetICCProfileSize(dec.get(), nullptr, JXL_COLOR_PROFILE_TARGET_ORIGINAL, &size) ==
            JXL_DEC_SUCCESS &&
        size > 0 && size <= (10u << 20)) {
      std::vector<std::uint8_t> icc(size);
      if (JxlDecoderGetColorAsICCProfile(dec.get(), nullptr, JXL_COLOR_PROFILE_TARGET_ORIGINAL,
                                         icc.data(), size) == JXL_DEC_SUCCESS) {
        if (auto profile = IccProfile::parse(ByteView(icc.data(), icc.size()))) {
          // 16 and 18 are the CICP codes for PQ and HLG, the same two curves transfer_is_hdr
          // accepts.
          if (auto cicp = profile->cicp()) facts.hdr = cicp->transfer == 16 || cicp->transfer == 18;
        }
      }
    }
  }
  return facts;
}

namespace {

// Shared by decode_jxl, which fills it in before registering the callback, and on_jxl_pixels,
// which can run on several runner threads at once. The callback must leave these fields as they
// are and write only to the pixels of its own run.
struct JxlTarget {
  DecodedImage image;
  // A reduced decode's block sums, in place of the image.
  std::optional<BlockReducer> reducer;
  std::size_t channels = 3;
  // The size of a sample as stored, after any conversion: 2 for 16-bit output, even when the
  // library delivers it as 4-byte floats.
  std::size_t sample_size = 1;
  // Integer samples asked of the library as floats (0 to 1), made integers here.
  SampleType from_float_to = SampleType::kF32;
};

// Floats of 0 to 1 as samples of `T` of its full range, rounded.
template <class T>
void floats_to(const float* in, std::size_t count, T* out) {
  constexpr float kMax = static_cast<float>(std::numeric_limits<T>::max());
  for (std::size_t i = 0; i < count; ++i) {
    // NaN fails the first comparison and becomes 0. Clamping comes before the cast because
    // converting an out-of-range float to an integer is undefined. For 8 bits, 0.5 gives 127.5 +
    // 0.5 = 128, and 1.0 gives 255.5, cut to 255.
    const float v = in[i] > 0.0f ? (in[i] < 1.0f ? in[i] : 1.0f) : 0.0f;
    out[i] = static_cast<T>(v * kMax + 0.5f);
  }
}

void on_jxl_pixels(void* opaque, std::size_t x, std::size_t y, std::size_t num_pixels,
                   const void* pixels) {
  auto* t = static_cast<JxlTarget*>(opaque);
  // One scratch buffer per thread, so concurrent calls do not overwrite each other's samples and
  // later runs on a thread reuse its capacity.
  thread_local std::vector<std::uint8_t> converted;
  if (t->from_float_to != SampleType::kF32) {
    const std::size_t count = num_pixels * t->channels;
    converted.resize(count * sample_bytes(t->from_float_to));
    const auto* in = static_cast<const float*>(pixels);
    if (t->from_float_to == SampleType::kU16) {
      floats_to(in, count, reinterpret_cast<std::uint16_t*>(converted.data()));
    } else {
      floats_to(in, count, converted.data());
    }
    // From here on `pixels` has the stored sample type whether or not it was converted, so the
    // reducer and the copy need no separate cases.
    pixels = converted.data();
  }
  if (t->reducer) {
    t->reducer->add(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y),
                    static_cast<std::uint32_t>(num_pixels), pixels);
    return;
  }
  // A run that does not fit in the image is dropped whole, not clipped; without this the copy
  // below would write outside the plane.
  if (y >= t->image.height() || x + num_pixels > t->image.width()) return;
  const std::size_t offset = x * t->channels * t->sample_size;
  const std::size_t length = num_pixels * t->channels * t->sample_size;
  // The copy works in bytes, so one body serves planes of every sample type. A run at x = 10 of
  // 16-bit RGB starts at byte 10 × 3 × 2 = 60.
  std::visit(
      [&](auto& plane) {
        std::memcpy(reinterpret_cast<std::uint8_t*>(plane.row(y)) + offset, pixels, length);
      },
      t->image.samples());
}

// Decodes the first frame of `bytes`, reduced by `factor` (reduced_size) as its pixels arrive;
// `keep_orientation` leaves the coded orientation alone. With `through_floats`, integer samples
// are asked of the library as floats and rounded here: libjxl 0.7 then renders the frame group
// by group (some 3 bytes a pixel beside the output), where for integer output it holds a whole
// frame of its own (some 15 bytes a pixel).
Result<DecodedImage> decode_jxl(ByteView bytes, std::uint64_t max_pixels, std::uint64_t max_bytes,
                                bool keep_orientation, std::vector<std::uint8_t>* icc_out,
                                std::uint32_t factor = 1, bool through_floats = false) {
  JxlDecoderPtr dec = JxlDecoderMake(nullptr);
  const std::size_t threads = std::min<std::size_t>(base::default_thread_count(), 16);
  JxlThreadParallelRunnerPtr runner = JxlThreadParallelRunnerMake(nullptr, threads);
  if (!dec || !runner) return base::fail(ErrorKind::kOther, "Could not start the JPEG XL decoder");
  // The runner, the orientation choice and the event subscription must all be set before the first
  // JxlDecoderProcessInput call.
  JxlDecoderSetParallelRunner(dec.get(), JxlThreadParallelRunner, runner.get());
  JxlDecoderSetKeepOrientation(dec.get(), keep_orientation ? JXL_TRUE : JXL_FALSE);
  JxlDecoderSubscribeEvents(dec.get(),
                            JXL_DEC_BASIC_INFO | JXL_DEC_COLOR_ENCODING | JXL_DEC_FULL_IMAGE);
  JxlDecoderSetInput(dec.get(), bytes.data(), bytes.size());
  // No further input will follow, so a request for more in the loop means the data is cut short.
  JxlDecoderCloseInput(dec.get());
  JxlBasicInfo info{};
  JxlPixelFormat format{3, JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
  ColourType type = kRgb8;
  JxlTarget target;
  while (true) {
    const JxlDecoderStatus status = JxlDecoderProcessInput(dec.get());
    switch (status) {
      case JXL_DEC_ERROR:
        return corrupt("The JPEG XL data cannot be decoded");
      case JXL_DEC_NEED_MORE_INPUT:
        return corrupt("The JPEG XL data ends early");
      case JXL_DEC_BASIC_INFO: {
        if (JxlDecoderGetBasicInfo(dec.get(), &info) != JXL_DEC_SUCCESS) {
          return corrupt("The JPEG XL header cannot be read");
        }
        // The size is checked here, before the target is allocated; the 64-bit product of two
        // 32-bit sides cannot overflow.
        const std::uint64_t pixels = std::uint64_t{info.xsize} * info.ysize;
        if (pixels == 0) return corrupt("The JPEG XL image has no size");
        if (pixels > max_pixels) return image_too_large(info.xsize, info.ysize, max_pixels);
        const bool grey = info.num_color_channels == 1;
        const bool alpha = info.alpha_bits > 0;
        const std::uint8_t channels = static_cast<std::uint8_t>((grey ? 1 : 3) + (alpha ? 1 : 0));
        SampleType sample = SampleType::kU8;
        // Any float file is decoded to 32-bit floats, and integers above 8 bits to 16-bit samples,
        // so a 10-bit file becomes kU16. colour_type() makes the same choice and must stay in
        // step.
        if (info.exponent_bits_per_sample > 0)
          sample = SampleType::kF32;
        else if (info.bits_per_sample > 8)
          sample = SampleType::kU16;
        type = ColourType{channels, sample};
        format.num_channels = channels;
        format.data_type = sample == SampleType::kF32   ? JXL_TYPE_FLOAT
                           : sample == SampleType::kU16 ? JXL_TYPE_UINT16
                                                        : JXL_TYPE_UINT8;
        // `format` is what the library delivers and `type` is what the caller receives. For a
        // 12-bit file they become float and kU16, and the callback converts between them. Float
        // files keep from_float_to at kF32, which means no conversion.
        if (through_floats && sample != SampleType::kF32) {
          format.data_type = JXL_TYPE_FLOAT;
          target.from_float_to = sample;
        }
        // Weighs the full-size image in its final sample type, even when `factor` will shrink it:
        // 4000 × 3000 16-bit RGB counts as 72,000,000 bytes.
        if (pixels * channels * sample_bytes(sample) > max_bytes) {
          return base::fail(ErrorKind::kTooLarge, "Image too large to preview");
        }
        break;
      }
      case JXL_DEC_COLOR_ENCODING: {
        std::size_t size = 0;
        if (icc_out != nullptr &&
            JxlDecoderGetICCProfileSize(dec.get(), nullptr, JXL_COLOR_PROFILE_TARGET_DATA, &size) ==
                JXL_DEC_SUCCESS &&
            size > 0 && size <= (10u << 20)) {
          icc_out->resize(size);
          if (JxlDecoderGetColorAsICCProfile(dec.get(), nullptr, JXL_COLOR_PROFILE_TARGET_DATA,
                                             icc_out->data(), size) != JXL_DEC_SUCCESS) {
            icc_out->clear();
          }
        }
        break;
      }
      case JXL_DEC_NEED_IMAGE_OUT_BUFFER: {
        // When the library applies the orientation, it delivers coordinates of the turned image,
        // so the target needs the exchanged sides. With keep_orientation the coded sides are right
        // as they stand.
        const bool swap = !keep_orientation && info.orientation >= 5 && info.orientation <= 8;
        const std::uint32_t w = swap ? info.ysize : info.xsize;
        const std::uint32_t h = swap ? info.xsize : info.ysize;
        if (factor > 1) {
          TREVANOKE_ASSIGN_OR_RETURN(target.reducer, BlockReducer::create(w, h, type, factor));
        } else {
          TREVANOKE_ASSIGN_OR_RETURN(target.image, DecodedImage::create(w, h, type));
        }
        target.channels = type.channels;
        target.sample_size = sample_bytes(type.sample);
        // Registered last, because pixels can arrive as soon as the loop calls the library again,
        // and the callback relies on the target being complete.
        if (JxlDecoderSetImageOutCallback(dec.get(), &format, on_jxl_pixels, &target) !=
            JXL_DEC_SUCCESS) {
          return corrupt("The JPEG XL image cannot be delivered");
        }
        break;
      }
      // Returning here leaves the later frames of an animation undecoded.
      case JXL_DEC_FULL_IMAGE:  // the first frame
        if (target.reducer) return target.reducer->finish();
        return std::move(target.image);
      case JXL_DEC_SUCCESS:
        return corrupt("The JPEG XL file has no image");
      default:
        break;
    }
  }
}

// What the library holds while it decodes an image of this many pixels to float output, beside
// the pixels it hands out.
std::uint64_t jxl_library_bytes(std::uint64_t pixels) {
  return pixels * kJxlLibraryBytesPerPixel;
}

class JxlDecoder final : public PixelDecoder {
 public:
  JxlDecoder(FileBytes bytes, JxlBasicInfo info, std::vector<std::uint8_t> icc)
      : bytes_(std::move(bytes)), info_(info), icc_(std::move(icc)) {}
  // Must exchange the sides exactly as decode_jxl does when it lets the library turn the image, or
  // the size announced would differ from the image read.
  std::pair<std::uint32_t, std::uint32_t> dimensions() const override {
    const bool swap = info_.orientation >= 5 && info_.orientation <= 8;
    return swap ? std::pair{info_.ysize, info_.xsize} : std::pair{info_.xsize, info_.ysize};
  }
  ColourType colour_type() const override {
    const std::uint8_t channels = static_cast<std::uint8_t>(
        (info_.num_color_channels == 1 ? 1 : 3) + (info_.alpha_bits ? 1 : 0));
    SampleType s = info_.exponent_bits_per_sample > 0 ? SampleType::kF32
                   : info_.bits_per_sample > 8        ? SampleType::kU16
                                                      : SampleType::kU8;
    return ColourType{channels, s};
  }
  std::optional<std::vector<std::uint8_t>> icc_profile() const override {
    if (icc_.empty()) return std::nullopt;
    return icc_;
  }
  Result<DecodedImage> read_image() override { return read_reduced(1); }
  Result<DecodedImage> read_reduced(std::uint32_t factor) override {
    // The byte limit allows 16 bytes a pixel, four float channels, so the pixel limit is the one
    // that decides. A factor of 0 is read as 1. Going through floats is also what
    // kJxlLibraryBytesPerPixel was measured for; integer output would make reduced_read_bytes far
    // too low.
    return decode_jxl(ByteView(*bytes_), RasterLimits::kMaxPixels, RasterLimits::kMaxPixels * 16,
                      false, nullptr, std::max(factor, 1u), true);
  }
  std::uint64_t reduced_read_bytes(std::uint32_t factor) const override {
    const auto [w, h] = dimensions();
    const ColourType type = colour_type();
    const std::uint64_t pixels = std::uint64_t{w} * h;
    // A reduced read is charged for its result plus four floats per reduced pixel for the block
    // sums. The library's share does not shrink with the factor, because the whole frame is still
    // rendered: 8000 × 4000 pixels cost 128,000,000 bytes there.
    const std::uint64_t result = factor <= 1 ? total_bytes()
                                             : reduced_image_bytes(w, h, type, factor) +
                                                   reduced_image_bytes(w, h, kRgbaF32, factor);
    return jxl_library_bytes(pixels) + result;
  }

 private:
  FileBytes bytes_;
  JxlBasicInfo info_;
  std::vector<std::uint8_t> icc_;
};

}  // namespace

Result<std::unique_ptr<PixelDecoder>> open_jxl_decoder(FileBytes bytes) {
  JxlDecoderPtr dec = JxlDecoderMake(nullptr);
  if (!dec) return base::fail(ErrorKind::kOther, "Could not start the JPEG XL decoder");
  JxlDecoderSubscribeEvents(dec.get(), JXL_DEC_BASIC_INFO | JXL_DEC_COLOR_ENCODING);
  JxlDecoderSetInput(dec.get(), bytes->data(), bytes->size());
  JxlDecoderCloseInput(dec.get());
  JxlBasicInfo info{};
  std::vector<std::uint8_t> icc;
  bool have_info = false;
  while (true) {
    const JxlDecoderStatus status = JxlDecoderProcessInput(dec.get());
    if (status == JXL_DEC_BASIC_INFO) {
      // A failure here does not stop the loop; it is caught by the have_info test after it.
      have_info = JxlDecoderGetBasicInfo(dec.get(), &info) == JXL_DEC_SUCCESS;
    } else if (status == JXL_DEC_COLOR_ENCODING) {
      std::size_t size = 0;
      // Asks for the profile of the pixels as the decoder outputs them, whereas
      // read_jpeg_xl_header asks for the original one.
      if (JxlDecoderGetICCProfileSize(dec.get(), nullptr, JXL_COLOR_PROFILE_TARGET_DATA, &size) ==
              JXL_DEC_SUCCESS &&
          size > 0 && size <= (10u << 20)) {
        icc.resize(size);
        if (JxlDecoderGetColorAsICCProfile(dec.get(), nullptr, JXL_COLOR_PROFILE_TARGET_DATA,
                                           icc.data(), size) != JXL_DEC_SUCCESS) {
          // Cleared so that icc_profile() reports no profile instead of a buffer that was sized
          // but not properly filled.
          icc.clear();
        }
      }
      break;
    } else {
      // Anything else before the colour encoding ends the attempt, including a request for more
      // input, since all the bytes were given at the start.
      return base::fail(ErrorKind::kCorrupt,
                        "Could not read the JPEG XL file: the header is invalid");
    }
  }
  if (!have_info || info.xsize == 0 || info.ysize == 0) {
    return corrupt("Could not read the JPEG XL file: the header is invalid");
  }
  if (std::uint64_t{info.xsize} * info.ysize > RasterLimits::kMaxPixels) {
    return image_too_large(info.xsize, info.ysize);
  }
  return std::unique_ptr<PixelDecoder>(new JxlDecoder(std::move(bytes), info, std::move(icc)));
}

// Unlike JxlDecoder's reads, this keeps the coded orientation, so rows and columns come back as
// stored, and it takes integer samples straight from the library without the float step.
Result<DecodedImage> decode_jxl_bytes(ByteView bytes, std::uint64_t max_bytes) {
  return decode_jxl(bytes, RasterLimits::kMaxPixels, max_bytes, true, nullptr);
}

}  // namespace trevanoke::decode
