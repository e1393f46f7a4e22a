/*
 * Samples enter through one of three encode functions, which check the dimensions, pick a
 * codestream level and hand over to run_encoder for a single libjxl pass. Its output goes through
 * bare_codestream, so callers get raw codestream bytes even where libjxl added boxes of its own.
 * The lossless RGB path then tries to exchange the image header for one built by write_jxl_header;
 * the lossy and grey paths keep what libjxl wrote. The level travels with the bytes in
 * JxlCodestream, because write_jxl_container needs it to decide on a jxll box. Nothing is shared
 * between calls: each run creates and destroys its own encoder and thread pool.
 */
#include "trevanoke/export/jxl_writer.h"

#include <jxl/encode.h>
#include <jxl/thread_parallel_runner.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <thread>

#include "trevanoke/base/bytes.h"

namespace trevanoke::exports {

namespace {

constexpr uint8_t kPrimariesSrgb = 1;
constexpr uint8_t kTransferSrgb = 13;

// Packs fields least significant bit first, the bit order of a JPEG XL codestream. Unused high
// bits of the last byte stay zero, so a finished header ends on a whole byte.
class BitWriter {
 public:
  void bits(uint32_t value, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
      if (used_ == 0) bytes_.push_back(0);
      if ((value >> i) & 1) bytes_.back() |= static_cast<uint8_t>(1u << used_);
      used_ = (used_ + 1) % 8;
    }
  }
  // A two-bit selector picks the narrowest field that fits. For a height of 1080 the caller passes
  // 1079, which is at least 512 and below 8192, so selector 1 and 13 bits are written. Values must
  // be below 2^30, since higher bits are dropped.
  void u32_size(uint32_t v) {  // Bits(9), Bits(13), Bits(18), Bits(30)
    if (v < (1u << 9)) {
      bits(0, 2), bits(v, 9);
    } else if (v < (1u << 13)) {
      bits(1, 2), bits(v, 13);
    } else if (v < (1u << 18)) {
      bits(2, 2), bits(v, 18);
    } else {
      bits(3, 2), bits(v, 30);
    }
  }
  // Values from 2 up are stored less the start of their range: PQ (16) becomes selector 2 and 14
  // in four bits, HLG (18) becomes selector 3 and 0 in six bits. The largest value that fits is
  // 81.
  void enumeration(uint32_t v) {  // Val(0), Val(1), BitsOffset(4, 2), BitsOffset(6, 18)
    if (v < 2) {
      bits(v, 2);
    } else if (v < 18) {
      bits(2, 2), bits(v - 2, 4);
    } else {
      bits(3, 2), bits(v - 18, 6);
    }
  }
  // Call this last: the bytes are moved out but used_ is not reset, so the writer cannot be filled
  // again.
  std::vector<uint8_t> take() { return std::move(bytes_); }

 private:
  std::vector<uint8_t> bytes_;
  // The next free bit in the last byte; 0 means the next bit opens a new byte.
  uint32_t used_ = 0;
};

bool is_hdr(JxlColour c) {
  return (c & 1) != 0;
}
uint8_t primaries_of(JxlColour c) {
  return static_cast<uint8_t>(c >> 8);
}
uint8_t transfer_of(JxlColour c) {
  return static_cast<uint8_t>(c >> 16);
}
float intensity_of(JxlColour c) {
  return std::bit_cast<float>(static_cast<uint32_t>(c >> 32));
}

// Level 5 needs 8-bit samples, sides of at most 2^18 and at most 2^28 pixels; anything else gets
// 10. A 6000 x 4000 image is level 5 at 8 bits and level 10 at 16. The product is taken in 64 bits
// because two 32-bit sides can overflow 32.
uint8_t level_for(uint32_t width, uint32_t height, bool eight_bit) {
  const bool fits = width <= 262144 && height <= 262144 && uint64_t{width} * height <= 268435456;
  return eight_bit && fits ? 5 : 10;
}

std::unexpected<base::Error> encoder_failed(std::string_view what) {
  return base::fail(base::ErrorKind::kOther, "JPEG XL encoding failed: " + std::string(what));
}

// Owns both handles, so every early return in run_encoder releases them. The encoder goes first
// because it was given the runner. Copying this struct would destroy the handles twice.
struct EncoderHandles {
  JxlEncoder* encoder = JxlEncoderCreate(nullptr);
  void* runner = nullptr;
  ~EncoderHandles() {
    if (encoder) JxlEncoderDestroy(encoder);
    if (runner) JxlThreadParallelRunnerDestroy(runner);
  }
};

// The numbers are cast straight to libjxl's enums, so they must be valid JxlPrimaries and
// JxlTransferFunction values.
JxlColorEncoding colour_encoding(uint8_t primaries, uint8_t transfer) {
  JxlColorEncoding c{};
  c.color_space = JXL_COLOR_SPACE_RGB;
  c.white_point = JXL_WHITE_POINT_D65;
  c.primaries = static_cast<JxlPrimaries>(primaries);
  c.transfer_function = static_cast<JxlTransferFunction>(transfer);
  c.rendering_intent = JXL_RENDERING_INTENT_RELATIVE;
  return c;
}

// The bare codestream of the encoder's output: as it is, or, where the encoder wrapped it in its
// own container (it does so for level 10), the payload of its "jxlc" box or its "jxlp" parts.
base::Result<std::vector<uint8_t>> bare_codestream(std::vector<uint8_t> out) {
  if (out.size() >= 2 && out[0] == 0xFF && out[1] == 0x0A) return out;
  std::vector<uint8_t> joined;
  std::size_t at = 0;
  while (at + 8 <= out.size()) {
    uint64_t size = base::load<uint32_t>(out.data() + at, base::ByteOrder::kBig);
    std::size_t head = 8;
    // A 32-bit size of 1 means the real size follows the type as 64 bits, making the box header 16
    // bytes; a size of 0 means the box runs to the end of the data.
    if (size == 1) {
      if (at + 16 > out.size()) break;
      size = base::load<uint64_t>(out.data() + at + 8, base::ByteOrder::kBig);
      head = 16;
    } else if (size == 0) {
      size = out.size() - at;
    }
    // The size counts the box's own header, so a smaller one is malformed. Refusing it also
    // guarantees that the loop advances, and the upper bound keeps the payload iterators inside
    // the buffer.
    if (size < head || size > out.size() - at) break;
    const std::string_view type(reinterpret_cast<const char*>(out.data() + at + 4), 4);
    const auto payload = out.begin() + static_cast<std::ptrdiff_t>(at + head);
    const auto end = out.begin() + static_cast<std::ptrdiff_t>(at + size);
    if (type == "jxlc") return std::vector<uint8_t>(payload, end);
    // Each jxlp payload starts with a four-byte part index, which is not codestream data and is
    // skipped. Parts are joined in the order they appear.
    if (type == "jxlp" && end - payload >= 4) joined.insert(joined.end(), payload + 4, end);
    at += size;
  }
  if (joined.size() >= 2 && joined[0] == 0xFF && joined[1] == 0x0A) return joined;
  return encoder_failed("its output holds no codestream");
}

// One libjxl run over interleaved RGB samples.
base::Result<std::vector<uint8_t>> run_encoder(uint32_t width, uint32_t height, const void* data,
                                               std::size_t size, bool sixteen, bool lossless,
                                               float distance, const JxlColorEncoding& colour,
                                               float intensity_target, uint8_t level,
                                               uint32_t channels = 3) {
  EncoderHandles h;
  if (!h.encoder) return encoder_failed("the encoder could not be created");
  // hardware_concurrency may return 0 when the count is unknown, hence the minimum of one thread.
  const std::size_t threads = std::max(1u, std::thread::hardware_concurrency());
  h.runner = JxlThreadParallelRunnerCreate(nullptr, threads);
  if (!h.runner ||
      JxlEncoderSetParallelRunner(h.encoder, JxlThreadParallelRunner, h.runner) != JXL_ENC_SUCCESS)
    return encoder_failed("no worker threads");
  if (JxlEncoderSetCodestreamLevel(h.encoder, level) != JXL_ENC_SUCCESS)
    return encoder_failed("the codestream level was refused");
  JxlBasicInfo info;
  JxlEncoderInitBasicInfo(&info);
  info.xsize = width;
  info.ysize = height;
  info.bits_per_sample = sixteen ? 16 : 8;
  info.num_color_channels = channels;
  // Lossless coding requires the samples to stay in their original colour space; with JXL_FALSE
  // libjxl converts them to XYB, which is what the lossy mode works in.
  info.uses_original_profile = lossless ? JXL_TRUE : JXL_FALSE;
  // A target of 0 leaves libjxl's default in place; the SDR and grey callers pass 0.
  if (intensity_target > 0) info.intensity_target = intensity_target;
  if (JxlEncoderSetBasicInfo(h.encoder, &info) != JXL_ENC_SUCCESS)
    return encoder_failed("the image description was refused");
  if (JxlEncoderSetColorEncoding(h.encoder, &colour) != JXL_ENC_SUCCESS)
    return encoder_failed("the colour encoding was refused");
  JxlEncoderFrameSettings* frame = JxlEncoderFrameSettingsCreate(h.encoder, nullptr);
  if (lossless) {
    if (JxlEncoderSetFrameLossless(frame, JXL_TRUE) != JXL_ENC_SUCCESS)
      return encoder_failed("lossless coding was refused");
  } else if (JxlEncoderSetFrameDistance(frame, distance) != JXL_ENC_SUCCESS) {
    return encoder_failed("the distance was refused");
  }
  // The final 0 is the row alignment: rows are tightly packed. Sixteen-bit samples are read in the
  // machine's own byte order.
  const JxlPixelFormat format{channels, sixteen ? JXL_TYPE_UINT16 : JXL_TYPE_UINT8,
                              JXL_NATIVE_ENDIAN, 0};
  if (JxlEncoderAddImageFrame(frame, &format, data, size) != JXL_ENC_SUCCESS)
    return encoder_failed("the image was refused");
  // Without closing the input the encoder would wait for further frames and never report success.
  JxlEncoderCloseInput(h.encoder);
  std::vector<uint8_t> out(1 << 16);
  uint8_t* next = out.data();
  std::size_t avail = out.size();
  for (;;) {
    const JxlEncoderStatus s = JxlEncoderProcessOutput(h.encoder, &next, &avail);
    if (s == JXL_ENC_SUCCESS) break;
    if (s != JXL_ENC_NEED_MORE_OUTPUT) {
      return encoder_failed("error " +
                            std::to_string(static_cast<int>(JxlEncoderGetError(h.encoder))));
    }
    // Resizing may move the buffer, so the write position is kept as an offset and the pointer
    // rebuilt from it afterwards.
    const std::size_t used = static_cast<std::size_t>(next - out.data());
    out.resize(out.size() * 2);
    next = out.data() + used;
    avail = out.size() - used;
  }
  out.resize(static_cast<std::size_t>(next - out.data()));
  return bare_codestream(std::move(out));
}

// The header swap where the encoder wrote the expected header; the encoder's codestream as it
// is otherwise.
std::vector<uint8_t> swap_when_expected(std::vector<uint8_t> codestream,
                                        const std::vector<uint8_t>& expected,
                                        const std::vector<uint8_t>& wanted) {
  if (expected == wanted) return codestream;
  auto swapped = replace_jxl_header(codestream, expected, wanted);
  if (swapped) return std::move(*swapped);
  return codestream;
}

}  // namespace

// Rec. 2020 (9), PQ (16) and 1000 nits give 0x447A000000100901: the float's bits on top, then
// 0x10, 0x09 and the HDR flag. The flag keeps any such value distinct from 0, which is SDR.
JxlColour jxl_hdr_colour(uint8_t primaries, uint8_t transfer, float intensity_target) {
  return 1u | (JxlColour{primaries} << 8) | (JxlColour{transfer} << 16) |
         (JxlColour{std::bit_cast<uint32_t>(intensity_target)} << 32);
}

// Two curves that meet at quality 30, where both give 6.4. Quality 90 gives 1.0 and 100 gives 0.1,
// so the result never reaches 0 within 1..100; quality 1 gives about 23.9.
float jxl_distance_from_quality(uint8_t quality) {
  const float q = static_cast<float>(std::max<uint8_t>(quality, 1));
  if (q >= 30.0f) return 0.09f * (100.0f - q) + 0.1f;
  return 0.017666666f * q * q - 1.15f * q + 25.0f;
}

uint16_t jxl_half_bits_up(float value) {
  const uint32_t b = std::bit_cast<uint32_t>(value);
  if ((b & 0x7FFFFFFFu) == 0) return 0;
  // Moving the exponent bias from 127 to 15 means subtracting 112 << 10, which modulo 2^16 equals
  // adding 16384. For 1000.0f, 0x447A0000 >> 13 is 0x223D0, the sum is 0x263D0 and the low 16 bits
  // are 0x63D0. This holds for values in the normal half-precision range.
  uint32_t h = (b >> 13) + 16384u;
  // Any set bit among the 13 dropped ones raises the result by one step; a carry out of the
  // mantissa correctly moves into the exponent.
  if (b & 0x1FFFu) h += 1;
  return static_cast<uint16_t>(h & 0xFFFFu);
}

// The field order and widths are those of the codestream's image header, and every optional field
// depends on the flag before it, so no write can be moved or dropped alone. Both dimensions must
// be at least 1, as they are stored less one.
std::vector<uint8_t> write_jxl_header(uint32_t width, uint32_t height, uint32_t bits,
                                      JxlColour colour, uint8_t variant) {
  BitWriter w;
  w.bits(0xFF, 8);
  w.bits(0x0A, 8);
  w.bits(0, 1);  // div8
  w.u32_size(height - 1);
  // Ratio 0 means that the width is written out instead of being derived from the height.
  w.bits(0, 3);  // ratio
  w.u32_size(width - 1);
  w.bits(0, 1);  // all_default
  // The tone mapping block further down is present only if this flag was written as 1, so both
  // places must use the same condition. Variant 0 never has it, even for an HDR colour.
  const bool extra = variant != 0 && is_hdr(colour);
  w.bits(extra ? 1 : 0, 1);
  if (extra) {
    w.bits(0, 3);  // orientation 1
    w.bits(0, 1);  // have_intrinsic_size
    w.bits(0, 1);  // have_preview
    w.bits(0, 1);  // have_animation
  }
  w.bits(0, 1);  // float_sample
  if (bits == 8) {
    w.bits(0, 2);
  } else {
    // Selector 3 stores the depth less one in six bits, so 16 bits a sample is written as 15.
    w.bits(3, 2), w.bits(bits - 1, 6);
  }
  w.bits(bits < 15 || variant == 2 ? 1 : 0, 1);  // modular_16bit_buffers
  w.bits(0, 2);                                  // num_extra_channels
  w.bits(variant == 2 ? 1 : 0, 1);               // xyb_encoded
  if (is_hdr(colour)) {
    w.bits(0, 1), w.bits(0, 1);  // all_default, want_icc
    // Colour space RGB, white point D65, then the primaries, matching what colour_encoding tells
    // libjxl. The single bit after them says that no gamma value is used, and the closing 1 is the
    // relative rendering intent.
    w.enumeration(0), w.enumeration(1), w.enumeration(primaries_of(colour));
    w.bits(0, 1);
    w.enumeration(transfer_of(colour));
    w.enumeration(1);
  } else if (variant != 0) {
    // One all_default bit stands for the complete sRGB encoding that variant 0 spells out, which
    // makes this header shorter.
    w.bits(1, 1);
  } else {
    w.bits(0, 1), w.bits(0, 1);
    w.enumeration(0), w.enumeration(1), w.enumeration(kPrimariesSrgb);
    w.bits(0, 1);
    w.enumeration(kTransferSrgb);
    w.enumeration(1);
  }
  if (extra) {
    w.bits(0, 1);
    w.bits(jxl_half_bits_up(intensity_of(colour)), 16);
    w.bits(0, 16);  // min_nits
    w.bits(0, 1);   // relative_to_max_display
    w.bits(0, 16);  // linear_below
  }
  w.bits(0, 2);  // extensions
  w.bits(1, 1);  // transform data all_default
  return w.take();
}

// The two headers may differ in length. Splicing whole bytes works because the header is padded to
// a byte boundary and the frame data after it starts on one.
base::Result<std::vector<uint8_t>> replace_jxl_header(std::span<const uint8_t> codestream,
                                                      std::span<const uint8_t> expected,
                                                      std::span<const uint8_t> replacement) {
  // The size is tested first because std::equal reads as many codestream bytes as expected holds.
  if (codestream.size() < expected.size() ||
      !std::equal(expected.begin(), expected.end(), codestream.begin())) {
    return base::fail(base::ErrorKind::kUnsupported, std::string(kJxlHeaderMismatch));
  }
  std::vector<uint8_t> out(replacement.begin(), replacement.end());
  out.insert(out.end(), codestream.begin() + static_cast<std::ptrdiff_t>(expected.size()),
             codestream.end());
  return out;
}

base::Result<JxlCodestream> encode_jxl_codestream(uint32_t width, uint32_t height,
                                                  const JxlSamples& samples, JxlColour colour,
                                                  bool lossy, float distance) {
  const bool sixteen = std::holds_alternative<std::span<const uint16_t>>(samples);
  if (lossy && (sixteen || is_hdr(colour))) {
    return base::fail(base::ErrorKind::kInvalid,
                      "Lossy JPEG XL of these samples goes through lossy_hdr_codestream");
  }
  const void* data = nullptr;
  std::size_t size = 0, count = 0;
  // Both sizes are needed: libjxl takes bytes, the check below counts samples. A 4 x 2 image has
  // 24 samples, which is 48 bytes at 16 bits.
  std::visit(
      [&](auto s) {
        data = s.data();
        size = s.size_bytes();
        count = s.size();
      },
      samples);
  if (width == 0 || height == 0 || count != uint64_t{width} * height * 3) {
    return base::fail(base::ErrorKind::kInvalid, "The JPEG XL samples do not match the image size");
  }
  const uint8_t level = level_for(width, height, !sixteen);
  const uint32_t bits = sixteen ? 16 : 8;
  const JxlColorEncoding wanted = is_hdr(colour)
                                      ? colour_encoding(primaries_of(colour), transfer_of(colour))
                                      : colour_encoding(kPrimariesSrgb, kTransferSrgb);
  const float target = is_hdr(colour) ? intensity_of(colour) : 0.0f;
  TREVANOKE_ASSIGN_OR_RETURN(
      std::vector<uint8_t> bytes,
      run_encoder(width, height, data, size, sixteen, !lossy, distance, wanted, target, level));
  if (!lossy) {
    // The expected header is built with colour 0 and variant 0, so the swap happens only where
    // libjxl wrote an explicit sRGB header of this size and depth.
    bytes = swap_when_expected(std::move(bytes), write_jxl_header(width, height, bits, 0, 0),
                               write_jxl_header(width, height, bits, colour, 1));
  }
  return JxlCodestream{std::move(bytes), level};
}

base::Result<JxlCodestream> encode_jxl_grey_codestream(uint32_t width, uint32_t height,
                                                       std::span<const uint8_t> samples, bool lossy,
                                                       float distance) {
  if (width == 0 || height == 0 || samples.size() != uint64_t{width} * height) {
    return base::fail(base::ErrorKind::kInvalid, "The JPEG XL samples do not match the image size");
  }
  JxlColorEncoding grey;
  // JXL_TRUE selects the single-channel form of sRGB, which has to agree with the channel count of
  // 1 passed to run_encoder.
  JxlColorEncodingSetToSRGB(&grey, JXL_TRUE);
  const uint8_t level = level_for(width, height, true);
  TREVANOKE_ASSIGN_OR_RETURN(std::vector<uint8_t> bytes,
                             run_encoder(width, height, samples.data(), samples.size(), false,
                                         !lossy, distance, grey, 0.0f, level, 1));
  return JxlCodestream{std::move(bytes), level};
}

base::Result<JxlCodestream> lossy_hdr_codestream(uint32_t width, uint32_t height,
                                                 std::span<const uint16_t> signal,
                                                 uint8_t primaries, uint8_t transfer,
                                                 float intensity_target, float distance) {
  if (primaries != 1 && primaries != 9 && primaries != 11) {
    return base::fail(base::ErrorKind::kInvalid,
                      "Lossy HDR JPEG XL exports are Rec. 709, Rec. 2020 or Display P3");
  }
  if (transfer != 16 && transfer != 18) {
    return base::fail(base::ErrorKind::kInvalid, "Lossy HDR JPEG XL exports are PQ or HLG");
  }
  if (width == 0 || height == 0 || signal.size() != uint64_t{width} * height * 3) {
    return base::fail(base::ErrorKind::kInvalid, "The JPEG XL samples do not match the image size");
  }
  const uint64_t pixels = uint64_t{width} * height;
  // The size limits are those of level_for, but 16-bit input does not force level 10 here because
  // the image is stored as XYB. A 20000 x 15000 image has 300,000,000 pixels, more than 2^28, and
  // gets 10.
  const uint8_t level = pixels <= 268435456 && width <= 262144 && height <= 262144 ? 5 : 10;
  // The encoder is told the signal's own encoding: it converts from it into its XYB space and
  // writes it into the image header, which then declares what the file holds.
  TREVANOKE_ASSIGN_OR_RETURN(
      std::vector<uint8_t> bytes,
      run_encoder(width, height, signal.data(), signal.size_bytes(), true, false, distance,
                  colour_encoding(primaries, transfer), intensity_target, level));
  return JxlCodestream{std::move(bytes), level};
}

// Type must have at least four characters, as exactly four are copied. The parts must not point
// into file, which may reallocate while they are appended. An oversized payload is refused before
// anything is written, leaving file as it was.
base::Status append_jxl_box(std::vector<uint8_t>& file, std::string_view type,
                            std::initializer_list<std::span<const uint8_t>> parts) {
  uint64_t payload = 0;
  for (auto p : parts) payload += p.size();
  if (payload + 8 > std::numeric_limits<uint32_t>::max()) {
    return base::fail(base::ErrorKind::kInvalid, "A JPEG XL box is too large");
  }
  uint8_t head[8];
  // The size field includes the eight header bytes: the ftyp box with its three four-byte parts is
  // written as 20.
  base::store<uint32_t>(head, static_cast<uint32_t>(payload + 8), base::ByteOrder::kBig);
  std::memcpy(head + 4, type.data(), 4);
  file.insert(file.end(), head, head + 8);
  for (auto p : parts) file.insert(file.end(), p.begin(), p.end());
  return {};
}

base::Result<std::vector<uint8_t>> write_jxl_container(
    const JxlCodestream& codestream, std::span<const uint8_t> exif,
    std::optional<std::string_view> xmp, std::optional<std::span<const uint8_t>> gain_map) {
  std::vector<uint8_t> file = {0, 0, 0, 0x0C, 'J', 'X', 'L', ' ', 0x0D, 0x0A, 0x87, 0x0A};
  file.reserve(codestream.bytes.size() + exif.size() + (xmp ? xmp->size() : 0) + 256);
  static constexpr uint8_t kBrand[4] = {'j', 'x', 'l', ' '};
  static constexpr uint8_t kZero[4] = {0, 0, 0, 0};
  TREVANOKE_TRY(append_jxl_box(file, "ftyp", {kBrand, kZero, kBrand}));
  // Readers assume level 5 when there is no jxll box, so only other levels are declared, ahead of
  // the codestream.
  if (codestream.level != 5) {
    const uint8_t level = codestream.level;
    TREVANOKE_TRY(append_jxl_box(file, "jxll", {std::span<const uint8_t>(&level, 1)}));
  }
  // The four zero bytes are the offset to the TIFF header that an Exif box begins with. With empty
  // EXIF the box still appears and holds just those four bytes.
  TREVANOKE_TRY(append_jxl_box(file, "Exif", {kZero, exif}));
  if (xmp) {
    TREVANOKE_TRY(append_jxl_box(
        file, "xml ", {std::span(reinterpret_cast<const uint8_t*>(xmp->data()), xmp->size())}));
  }
  if (gain_map) TREVANOKE_TRY(append_jxl_box(file, "jhgm", {*gain_map}));
  TREVANOKE_TRY(append_jxl_box(file, "jxlc", {codestream.bytes}));
  return file;
}

}  // namespace trevanoke::exports
