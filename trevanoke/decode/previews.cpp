/*
 * Chooses one of the previews a raw file lists, takes its bytes and decodes them into an 8-bit RGB
 * image turned for display. Choosing needs only the first bytes or the JPEG frame header of a
 * preview, so it works on a file read in part as well as on one held whole. Decoding goes to
 * libjxl or to a JPEG decoder, with a second JPEG decoder for streams the first does not support.
 * Both branches hand back a Decoded, from which embedded_preview_decode does the last resize and
 * then the turn. The disk functions run the whole chain: open, read metadata, pick a span, load
 * it, decode.
 */
#include "trevanoke/decode/previews.h"

#include <unistd.h>

#include <cmath>
#include <cstring>

#include <fmt/format.h>
#include <jxl/decode.h>

#include "trevanoke/base/file_read.h"
#include "trevanoke/base/jpeg_segments.h"
#include "trevanoke/decode/partial_file.h"
#include "trevanoke/decode/preview_jpeg.h"
#include "trevanoke/decode/raster/decoded_image.h"
#include "trevanoke/raw/decompressors/dct_jpeg.h"
#include "trevanoke/tiff/tiff_reader.h"

namespace trevanoke::decode {

namespace {

constexpr uint8_t kJxlSignature[12] = {0, 0, 0, 0x0C, 'J', 'X', 'L', ' ', 0x0D, 0x0A, 0x87, 0x0A};

DecodeError thumbnail_error(raw::ThumbnailError kind) {
  return {DecodeErrorKind::kInvalid, std::string(raw::thumbnail_error_message(kind))};
}

// Saturates instead of wrapping, so that comparing the result with a file size also refuses
// damaged offsets. For offset 10 and length UINT64_MAX a plain sum would wrap to 9 and look valid,
// while this returns UINT64_MAX.
uint64_t end_of(uint64_t offset, uint64_t length) {
  return length > UINT64_MAX - offset ? UINT64_MAX : offset + length;
}

// End of image or start of scan: a walk of the header segments stops there.
bool ends_walk(uint8_t marker) {
  return marker == base::kJpegEoi || marker == base::kJpegSos;
}

// A start-of-frame marker (0xC0 to 0xCF other than DHT, JPG and DAC).
bool is_frame(uint8_t marker) {
  return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

// The part of the range that lies in the file, cut at its end: offset 90 and length 50 in a
// 100-byte file give 10 bytes. An offset at or past the end gives an empty view, which the
// callers' size checks then turn away.
base::ByteView window(base::ByteView file, uint64_t offset, uint64_t length) {
  if (offset >= file.size()) return {};
  return base::ByteView(file.data() + offset, std::min<uint64_t>(length, file.size() - offset));
}

// Where a preview is read, 1-based EXIF orientation codes: raw flips 3, 5 and 6 as 3, 8 and 6.
uint32_t orientation_of_flip(uint32_t flip) {
  switch (flip) {
    case 3:
      return 3;
    case 5:
      return 8;
    case 6:
      return 6;
    // Flip 0 and values with no case here mean that no turn is applied.
    default:
      return 1;
  }
}

// The EXIF orientation in the JPEG's own APP1 segment, 1 when it has none.
uint32_t jpeg_exif_orientation(base::ByteView jpeg) {
  return jpeg_own_orientation(jpeg).value_or(1);
}

// Applies an EXIF orientation (2..8) to the image, plane by plane, with the raster decoders'
// transforms.
base::Result<base::Image3<uint8_t>> orient(base::Image3<uint8_t> image, uint32_t orientation) {
  const std::uint8_t code = orientation_from_exif(orientation);
  // Code 0 stands for nothing to do, so the image goes back without a copy.
  if (code == 0) return image;
  base::Image3<uint8_t> out;
  for (std::size_t c = 0; c < 3; ++c) {
    TREVANOKE_ASSIGN_OR_RETURN(out.plane(c), orient_plane(image.plane(c), 1, code));
  }
  return out;
}

// What either decoder hands to embedded_preview_decode. rgb may already be reduced by the JPEG
// transform, so the full size travels with it: the fitted size must come from the full one, or the
// result would depend on the reduction that was used.
struct Decoded {
  base::Image3<uint8_t> rgb;
  uint32_t orientation = 1;  // still to apply
  // The image's size before any reduction in the decoder.
  std::size_t full_width = 0;
  std::size_t full_height = 0;
};

// The size a fitted preview of width × height gets: its longer side made `size`.
std::pair<std::size_t, std::size_t> fitted_size(std::size_t w, std::size_t h, uint32_t size) {
  // The longer side must not be zero. Both callers come here only when it exceeds size, so scale
  // is below 1. A 6000 × 4000 frame fitted to 1024 gives 1024 × 683, as 4000 × 0.17067 is 682.67.
  const float scale = static_cast<float>(size) / static_cast<float>(std::max(w, h));
  auto scaled = [&](std::size_t v) {
    const float r = std::round(static_cast<float>(v) * scale);
    // A very narrow image keeps at least one pixel on its short side: 5000 × 1 fitted to 100 would
    // round to a height of 0. The upper bound is there because converting a float beyond the
    // integer's range is undefined.
    return std::max<std::size_t>(1, r <= 0               ? 0
                                    : r >= 4294967295.0f ? 4294967295u
                                                         : static_cast<std::size_t>(r));
  };
  return {scaled(w), scaled(h)};
}

// Takes no target size: a JPEG XL preview is decoded in full, and the caller's box filter does all
// of the reduction.
DecodeResult<Decoded> decode_jxl(base::ByteView bytes, uint32_t raw_orientation) {
  auto fail_with = [](std::string_view what) {
    return decode_fail(DecodeErrorKind::kCorrupt,
                       fmt::format("Could not read the embedded preview: {}", what));
  };
  // The deleter frees the decoder on each early return below.
  std::unique_ptr<JxlDecoder, void (*)(JxlDecoder*)> dec(JxlDecoderCreate(nullptr),
                                                         JxlDecoderDestroy);
  if (!dec) return fail_with("decoder unavailable");
  JxlDecoderSubscribeEvents(dec.get(), JXL_DEC_BASIC_INFO | JXL_DEC_FULL_IMAGE);
  JxlDecoderSetKeepOrientation(dec.get(), JXL_FALSE);
  std::size_t fed = 0;
  JxlBasicInfo info{};
  // The header, in pieces of 4096 bytes.
  for (;;) {
    const std::size_t piece = std::min<std::size_t>(4096, bytes.size() - fed);
    if (piece == 0 && fed == bytes.size() && fed != 0) {
      // Everything was fed already.
    }
    JxlDecoderSetInput(dec.get(), bytes.data(), fed + piece);
    fed += piece;
    const JxlDecoderStatus s = JxlDecoderProcessInput(dec.get());
    if (s == JXL_DEC_BASIC_INFO) break;
    if (s == JXL_DEC_NEED_MORE_INPUT) {
      if (fed >= bytes.size()) return fail_with("reader ended before parsing image header");
      JxlDecoderReleaseInput(dec.get());
      continue;
    }
    return fail_with("invalid JPEG XL stream");
  }
  if (JxlDecoderGetBasicInfo(dec.get(), &info) != JXL_DEC_SUCCESS)
    return fail_with("invalid header");
  uint64_t w = info.xsize, h = info.ysize;
  if (info.orientation >= 5) std::swap(w, h);
  // Refused on the header alone, before the pixel buffer and the planes are allocated.
  if (w * h > kMaxPreviewPixels) return std::unexpected(preview_too_large(w, h));
  JxlDecoderReleaseInput(dec.get());
  JxlDecoderSetInput(dec.get(), bytes.data(), bytes.size());
  JxlDecoderCloseInput(dec.get());
  // Three interleaved 8-bit channels with alignment 0, so the rows have no padding. The size check
  // and the index (y * w + x) * 3 + c below both depend on that.
  const JxlPixelFormat format{3, JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
  std::vector<uint8_t> pixels;
  for (;;) {
    const JxlDecoderStatus s = JxlDecoderProcessInput(dec.get());
    if (s == JXL_DEC_NEED_IMAGE_OUT_BUFFER) {
      std::size_t size = 0;
      // The decoder's own idea of the output size must match the size the copy loop uses, or that
      // loop would read pixels at the wrong places.
      if (JxlDecoderImageOutBufferSize(dec.get(), &format, &size) != JXL_DEC_SUCCESS ||
          size != w * h * 3) {
        return fail_with("unexpected image size");
      }
      pixels.resize(size);
      JxlDecoderSetImageOutBuffer(dec.get(), &format, pixels.data(), pixels.size());
    } else if (s == JXL_DEC_FULL_IMAGE) {
      break;
    } else if (s == JXL_DEC_SUCCESS) {
      break;
    } else {
      // Any other status ends the decode, a request for more input included, since the whole
      // stream was already given. A truncated preview therefore fails instead of coming back half
      // filled.
      return fail_with("invalid JPEG XL stream");
    }
  }
  // The loop can also end on success without ever having asked for a buffer; pixels is then empty
  // and must not be indexed.
  if (pixels.size() != w * h * 3) return fail_with("no image");
  TREVANOKE_ASSIGN_OR_RETURN(auto rgb, base::Image3<uint8_t>::create(w, h));
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      for (std::size_t c = 0; c < 3; ++c) rgb.plane(c)(x, y) = pixels[(y * w + x) * 3 + c];
    }
  }
  return Decoded{std::move(rgb), info.orientation == 1 ? raw_orientation : 1, w, h};
}

// Streams that libjpeg-turbo does not take in 8 bits (12-bit samples) go to the raw layer's DCT
// decoder, at full size or, when an eighth still covers the target, from the DC coefficients.
DecodeResult<base::Image3<uint8_t>> decode_jpeg_other(base::ByteView bytes, bool eighth) {
  base::Plane<uint16_t> samples;
  auto decoded = eighth ? raw::dct_jpeg_decode_dc(bytes, nullptr, samples)
                        : raw::dct_jpeg_decode(bytes, nullptr, samples);
  if (!decoded) return decode_fail(DecodeErrorKind::kCorrupt, decoded.error().display());
  const std::size_t w = decoded->width, h = decoded->height, nf = decoded->components;
  // The decoder lays the components side by side, so a row needs w * nf samples. This is checked
  // before the loops index by that layout.
  if (nf == 0 || samples.width() < w * nf || samples.height() < h) {
    return decode_fail(DecodeErrorKind::kCorrupt, "Corrupt RAW data: JPEG preview without samples");
  }
  const auto sof = raw::find_sof_segment(bytes);
  // The first byte of the frame header's payload is the sample precision. With 12 bits the shift
  // is 4, so the top value 4095 becomes 255; with 8 bits or fewer nothing is shifted. The clamp
  // below catches samples that exceed the stated precision.
  const uint8_t precision = sof && sof->payload.size() > 0 ? sof->payload[0] : 8;
  const uint32_t shift = precision > 8 ? precision - 8 : 0;
  TREVANOKE_ASSIGN_OR_RETURN(auto rgb, base::Image3<uint8_t>::create(w, h));
  for (std::size_t y = 0; y < h; ++y) {
    const uint16_t* in = samples.row(y);
    for (std::size_t c = 0; c < 3; ++c) {
      uint8_t* out = rgb.row(c, y);
      // With one or two components the first one fills red, green and blue, which shows a grey
      // image as grey.
      const std::size_t channel = nf >= 3 ? c : 0;
      for (std::size_t x = 0; x < w; ++x)
        out[x] = static_cast<uint8_t>(std::min<uint32_t>(in[x * nf + channel] >> shift, 255));
    }
  }
  return rgb;
}

// With fit, the decoder reduces the image in its transform by the largest of 1/2, 1/4 and 1/8
// that still covers the fitted size, and the box filter does the rest.
DecodeResult<Decoded> decode_jpeg(base::ByteView bytes, uint32_t raw_orientation, bool fit,
                                  uint32_t size) {
  // The same pixel bound as the JPEG XL branch, checked on the frame header before anything is
  // allocated.
  const auto frame = jpeg_frame_size(bytes, 0, bytes.size());
  if (frame && uint64_t{frame->first} * frame->second > kMaxPreviewPixels) {
    return std::unexpected(preview_too_large(frame->first, frame->second));
  }
  // Stays at 1 unless a frame size was read and the image is larger than asked. For 6000 × 4000
  // fitted to 1000 the target is 1000 × 667: a quarter gives 1500 × 1000 and covers it, an eighth
  // gives 750 × 500 and does not, so the reduction is 4.
  uint32_t reduction = 1;
  if (fit && frame && std::max(frame->first, frame->second) > size) {
    const auto [w, h] = fitted_size(frame->first, frame->second, size);
    reduction = preview_reduction_for(frame->first, frame->second, w, h);
  }
  const uint32_t own = jpeg_exif_orientation(bytes);
  // An own orientation of 1 counts the same as none, so the raw file's flip applies in both cases.
  const uint32_t orientation = own != 1 ? own : raw_orientation;
  auto decoded = decode_preview_jpeg(bytes, reduction);
  if (decoded) {
    return Decoded{std::move(decoded->rgb), orientation, decoded->frame_width,
                   decoded->frame_height};
  }
  // Only a stream of an unsupported kind gets a second try. Corrupt data keeps its first error.
  if (decoded.error().kind != DecodeErrorKind::kUnsupported) {
    return std::unexpected(std::move(decoded).error());
  }
  // The fallback knows only full size and an eighth. Reductions of 2 and 4 are decoded in full
  // here, and the box filter makes up the difference.
  TREVANOKE_ASSIGN_OR_RETURN(auto rgb, decode_jpeg_other(bytes, reduction == 8));
  // After the DC decode rgb is an eighth of the frame, so the full size has to come from the frame
  // header. Otherwise the decoded image is the full size.
  const std::size_t w = frame && reduction == 8 ? frame->first : rgb.width();
  const std::size_t h = frame && reduction == 8 ? frame->second : rgb.height();
  return Decoded{std::move(rgb), orientation, w, h};
}

}  // namespace

bool preview_within_limits(const raw::EmbeddedPreview& preview) {
  return preview.length > 2 && preview.length <= RawReadLimits::kMaxPreviewBytes;
}

DecodeError preview_too_large(uint64_t w, uint64_t h) {
  return {DecodeErrorKind::kTooLarge, fmt::format("Embedded preview of {} × {} pixels", w, h)};
}

std::optional<uint32_t> jpeg_own_orientation(base::ByteView jpeg) {
  base::JpegSegmentReader segments(jpeg);
  // Segments are also returned when the data ends inside them, marked by cut, so a partly loaded
  // preview can be walked. The walk stops at the scan because coded data follows it.
  for (auto m = segments.next_partial(); m && !ends_walk(m->marker); m = segments.next_partial()) {
    if (m->marker != 0xE1) continue;
    if (m->cut) return std::nullopt;
    const base::ByteView segment = m->payload;
    // APP1 also carries other data, such as XMP, so a segment without the EXIF prefix is passed
    // over. The explicit length 6 keeps the two zero bytes in the comparison; without it the
    // string would end at the first one.
    if (segment.size() < 6 || !segment.starts_with(std::string_view("Exif\0\0", 6))) continue;
    // Offsets inside the block count from its own start, so the six prefix bytes are taken off
    // first.
    auto reader = tiff::open_tiff_block(*segment.sub_from(6), 0);
    if (!reader) return std::nullopt;
    const tiff::TiffEntry* e = reader->ifd0().find(tiff::kTagOrientation);
    // From here on an unusable EXIF segment ends the search; later segments are not tried in its
    // place.
    if (e == nullptr || e->field_type != tiff::kTypeShort || e->count < 1) return std::nullopt;
    const uint32_t v = base::load<uint16_t>(e->value.data(), reader->order);
    if (v < 1 || v > 8) return std::nullopt;
    return v;
  }
  return std::nullopt;
}

bool is_jpeg_stream(base::ByteView b) {
  if (b.size() >= 2 && (b[0] == 0xFF || b[0] == 0xEE) && b[1] == 0xD8) return true;
  // The first byte is not looked at in this form. A stream starting 00 D8 FF is accepted, and
  // first_byte_needs_repair later has that byte replaced.
  return b.size() >= 3 && b[1] == 0xD8 && b[2] == 0xFF;
}

bool is_jxl_stream(base::ByteView b) {
  if (b.size() >= 2 && b[0] == 0xFF && b[1] == 0x0A) return true;
  return b.size() >= 12 && std::memcmp(b.data(), kJxlSignature, 12) == 0;
}

std::optional<std::pair<uint32_t, uint32_t>> jpeg_frame_size(base::ByteView file, uint64_t offset,
                                                             uint64_t count) {
  // A frame header cut by the window still gives its size when its first five bytes are there
  // (the partial reads load a preview's head step by step).
  base::JpegSegmentReader segments(window(file, offset, count));
  for (auto m = segments.next_partial(); m && !ends_walk(m->marker); m = segments.next_partial()) {
    if (!is_frame(m->marker)) continue;
    // The payload holds the precision in byte 0, the height in bytes 1 and 2 and the width in
    // bytes 3 and 4, big-endian. 08 0F A0 17 70 is 4000 high and 6000 wide and returns (6000,
    // 4000), the width first.
    auto height = m->payload.read_at<uint16_t>(1, base::ByteOrder::kBig);
    auto width = m->payload.read_at<uint16_t>(3, base::ByteOrder::kBig);
    // A zero side counts as no size, which also keeps the aspect test and fitted_size free of
    // zeros.
    if (!height || !width || *height == 0 || *width == 0) return std::nullopt;
    return std::make_pair(uint32_t{*width}, uint32_t{*height});
  }
  return std::nullopt;
}

std::optional<ByteSpan> pick_largest_preview(const std::vector<raw::EmbeddedPreview>& previews,
                                             base::ByteView file) {
  const raw::EmbeddedPreview* best = nullptr;
  for (const raw::EmbeddedPreview& p : previews) {
    // The saturated end is compared, so a listed offset near the top of the range can't wrap past
    // the check. This comes before the bytes at the offset are looked at.
    if (!preview_within_limits(p) || end_of(p.offset, p.length) > file.size()) continue;
    const base::ByteView head = window(file, p.offset, p.length);
    if (!is_jpeg_stream(head) && !is_jxl_stream(head)) continue;
    // The rank is the listed width, not one read from the stream. With >= on the length, two
    // entries of equal width and length resolve to the later one.
    if (best == nullptr || p.width > best->width ||
        (p.width == best->width && p.length >= best->length)) {
      best = &p;
    }
  }
  if (best == nullptr) return std::nullopt;
  return ByteSpan{best->offset, best->length};
}

std::optional<ByteSpan> pick_preview_for_size(const std::vector<raw::EmbeddedPreview>& previews,
                                              base::ByteView file, uint32_t size) {
  const auto largest = pick_largest_preview(previews, file);
  if (!largest) return std::nullopt;
  const auto big = jpeg_frame_size(file, largest->offset, largest->length);
  // A JPEG XL preview has no JPEG frame header, so when the largest is one it is returned whatever
  // size was asked for.
  if (!big) return largest;
  const uint64_t lw = big->first, lh = big->second;
  std::optional<ByteSpan> best;
  uint64_t best_pixels = UINT64_MAX;
  for (const raw::EmbeddedPreview& p : previews) {
    if (!preview_within_limits(p)) continue;
    const auto f = jpeg_frame_size(file, p.offset, p.length);
    if (!f) continue;
    const uint64_t w = f->first, h = f->second;
    if (std::max(w, h) < size) continue;
    // Compares w / h with lw / lh by cross-multiplying, which needs no division. Against 6000 ×
    // 4000, a 1616 × 1080 preview gives 6,464,000 and 6,480,000; the difference times 50 is
    // 800,000, below 6,464,000, so it stays. A 160 × 120 one gives 640,000 and 720,000, and
    // 4,000,000 exceeds 640,000, so it is dropped. Sides come from 16-bit fields, so the products
    // fit in 64 bits.
    const uint64_t a = lh * w, b = lw * h;
    if ((a > b ? a - b : b - a) * 50 > lh * w) continue;
    // The strict comparison lets the first of several equally large previews win.
    if (w * h < best_pixels) {
      best_pixels = w * h;
      best = ByteSpan{p.offset, p.length};
    }
  }
  // The fallback can be smaller than size. A caller that needs the size covered has to check it,
  // as preview_from_disk does.
  return best ? best : largest;
}

namespace {

// A JPEG preview whose first byte is not the FF of its SOI marker (some cameras store another
// byte there) is read with FF in its place.
bool first_byte_needs_repair(base::ByteView bytes) {
  // JPEG XL is left out because its container form starts with a zero byte, and writing FF there
  // would destroy the signature.
  return !bytes.empty() && bytes[0] != 0xFF && !is_jxl_stream(bytes);
}

}  // namespace

DecodeResult<std::vector<uint8_t>> embedded_preview_bytes(base::ByteView file, uint64_t offset,
                                                          uint64_t count) {
  // Must come before the pointer arithmetic below. The saturating sum lets an overlong count fail
  // here instead of wrapping to a small end.
  if (end_of(offset, count) > file.size())
    return std::unexpected(thumbnail_error(raw::ThumbnailError::kNoThumbnail));
  const base::ByteView b(file.data() + offset, count);
  std::vector<uint8_t> out(b.data(), b.data() + b.size());
  if (first_byte_needs_repair(b)) out[0] = 0xFF;
  return out;
}

// Without a repair view_ points into the caller's memory, which must then outlive this object. The
// copy is made only when the first byte has to change, since the source bytes are read-only.
PreviewBytes::PreviewBytes(base::ByteView bytes) : view_(bytes) {
  if (first_byte_needs_repair(bytes)) {
    repaired_.assign(bytes.data(), bytes.data() + bytes.size());
    repaired_[0] = 0xFF;
    view_ = base::ByteView(repaired_.data(), repaired_.size());
  }
}

// A repaired object's view must point into its own vector, so it is set again after the move. An
// unrepaired one has an empty vector and keeps the view of the outside memory.
PreviewBytes::PreviewBytes(PreviewBytes&& other) noexcept
    : repaired_(std::move(other.repaired_)), view_(other.view_) {
  if (!repaired_.empty()) view_ = base::ByteView(repaired_.data(), repaired_.size());
}

std::optional<PreviewBytes> read_preview_bytes(PartialRawFile& file, ByteSpan span) {
  // The order matters: the limit and the file's end are checked first, so a damaged span never
  // causes a read. The result usually views the partial file's own buffer, so the file has to stay
  // alive while it is used.
  if (span.length > RawReadLimits::kMaxPreviewBytes ||
      end_of(span.offset, span.length) > file.length() ||
      !file.read_missing_ranges(span.offset, span.length)) {
    return std::nullopt;
  }
  return PreviewBytes(base::ByteView(file.bytes().data() + span.offset, span.length));
}

namespace {

DecodeResult<std::vector<uint8_t>> preview_bytes(base::ByteView file, const raw::RawInfo& info,
                                                 std::optional<ByteSpan> span) {
  if (!span) {
    // With no span to read, the error tells a file that has only an uncompressed preview from one
    // with none at all.
    return std::unexpected(thumbnail_error(info.has_uncompressed_preview
                                               ? raw::ThumbnailError::kNotJpeg
                                               : raw::ThumbnailError::kNoThumbnail));
  }
  return embedded_preview_bytes(file, span->offset, span->length);
}

}  // namespace

DecodeResult<std::vector<uint8_t>> embedded_preview_bytes_sized(const OpenedPhoto& photo,
                                                                uint32_t size) {
  const auto& bytes = *photo.sensor.file.contents;
  const base::ByteView view(bytes.data(), bytes.size());
  const raw::RawInfo& info = photo.sensor.file.info;
  return preview_bytes(view, info, pick_preview_for_size(info.previews, view, size));
}

DecodeResult<std::vector<uint8_t>> largest_embedded_preview_bytes(base::ByteView file,
                                                                  const raw::RawInfo& info) {
  return preview_bytes(file, info, pick_largest_preview(info.previews, file));
}

DecodeResult<std::vector<uint8_t>> largest_embedded_preview_bytes(const OpenedPhoto& photo) {
  const auto& bytes = *photo.sensor.file.contents;
  return largest_embedded_preview_bytes(base::ByteView(bytes.data(), bytes.size()),
                                        photo.sensor.file.info);
}

base::Result<base::Image3<uint8_t>> box_resize(const base::Image3<uint8_t>& image, std::size_t W,
                                               std::size_t H) {
  const std::size_t w = image.width(), h = image.height();
  // Limits the target to the source size, so this never enlarges. The source must have at least
  // one row and one column.
  W = std::clamp<std::size_t>(W, 1, w);
  H = std::clamp<std::size_t>(H, 1, h);
  if (W == w && H == h) return image.copy();
  // Splits one axis into a half-open range of source samples for each output sample. From 10 to 4
  // the ratio is 2.5 and the ranges are [0, 3), [3, 5), [5, 8) and [8, 10), so the widths differ
  // by one. The min and clamp keep float rounding from stepping past the source.
  auto spans = [](std::size_t old_size, std::size_t new_size) {
    const float r = static_cast<float>(old_size) / static_cast<float>(new_size);
    std::vector<std::pair<std::size_t, std::size_t>> out(new_size);
    for (std::size_t i = 0; i < new_size; ++i) {
      const float fi = static_cast<float>(i);
      const std::size_t start = std::min(static_cast<std::size_t>(std::ceil(fi * r)), old_size - 1);
      const std::size_t end =
          std::clamp(static_cast<std::size_t>(std::ceil(r + fi * r)), start, old_size);
      out[i] = {start, end};
    }
    return out;
  };
  const auto xs = spans(w, W), ys = spans(h, H);
  TREVANOKE_ASSIGN_OR_RETURN(auto out, base::Image3<uint8_t>::create(W, H));
  for (std::size_t c = 0; c < 3; ++c) {
    const auto& in = image.plane(c);
    for (std::size_t oy = 0; oy < H; ++oy) {
      for (std::size_t ox = 0; ox < W; ++ox) {
        uint64_t sum = 0;
        for (std::size_t y = ys[oy].first; y < ys[oy].second; ++y) {
          const uint8_t* row = in.row(y);
          for (std::size_t x = xs[ox].first; x < xs[ox].second; ++x) sum += row[x];
        }
        const uint64_t area =
            uint64_t(xs[ox].second - xs[ox].first) * (ys[oy].second - ys[oy].first);
        // Adding half the area rounds to nearest: a sum of 10 over 4 samples gives (10 + 2) / 4 =
        // 3. An empty box gives 0 instead of a division by zero.
        out.plane(c)(ox, oy) = area == 0 ? 0 : static_cast<uint8_t>((sum + area / 2) / area);
      }
    }
  }
  return out;
}

DecodeResult<DecodedPreview> embedded_preview_decode(base::ByteView bytes, uint32_t raw_flip,
                                                     bool fit, uint32_t size) {
  const uint32_t raw_orientation = orientation_of_flip(raw_flip);
  DecodeResult<Decoded> decoded = bytes.size() >= 2 && is_jxl_stream(bytes)
                                      ? decode_jxl(bytes, raw_orientation)
                                      : decode_jpeg(bytes, raw_orientation, fit, size);
  if (!decoded) return std::unexpected(decoded.error());
  base::Image3<uint8_t> rgb = std::move(decoded->rgb);
  const std::size_t w = decoded->full_width, h = decoded->full_height;
  // Compares the full size, not that of rgb, which the JPEG transform may have reduced already.
  // 6000 × 4000 fitted to 1000 arrives as 1500 × 1000 and leaves here as 1000 × 667.
  if (fit && std::max(w, h) > size) {
    const auto [fw, fh] = fitted_size(w, h, size);
    TREVANOKE_ASSIGN_OR_RETURN(rgb, box_resize(rgb, fw, fh));
  }
  // Turned last, because the fitted size was worked out in the frame's own orientation; a quarter
  // turn before the resize would swap the sides. It also leaves fewer pixels to turn.
  TREVANOKE_ASSIGN_OR_RETURN(rgb, orient(std::move(rgb), decoded->orientation));
  return DecodedPreview{std::move(rgb), decoded->orientation};
}

DecodeResult<PreviewRows> embedded_preview_rows(
    base::ByteView bytes, uint32_t raw_flip, uint32_t reduction,
    const std::function<void(std::size_t, std::span<const uint8_t>)>& take) {
  if (bytes.size() >= 2 && is_jxl_stream(bytes)) {
    return decode_fail(DecodeErrorKind::kUnsupported, "JPEG XL preview");
  }
  TREVANOKE_ASSIGN_OR_RETURN(const auto frame, decode_preview_jpeg_rows(bytes, reduction, take));
  const uint32_t own = jpeg_exif_orientation(bytes);
  // The same precedence as in decode_jpeg. It is returned only after take has had the rows, so the
  // caller turns what it collected.
  return PreviewRows{frame.first, frame.second, own != 1 ? own : orientation_of_flip(raw_flip)};
}

namespace {

// for_size sets the least size a preview must have, while fit and size control only the reduction
// after decoding. Failures between an empty file and an unreadable span share one message, since
// reading the whole file might still find a preview.
DecodeResult<DecodedPreview> preview_from_disk(const std::filesystem::path& path,
                                               std::optional<uint32_t> for_size, bool fit,
                                               uint32_t size) {
  auto opened = base::open_regular_file(path, base::kAnyFileSize);
  if (!opened) return decode_fail(DecodeErrorKind::kIo, opened.error().message);
  const int fd = opened->fd();
  auto none = [] {
    return decode_fail(DecodeErrorKind::kInvalid, std::string(kNoPreviewWithoutWholeFile));
  };
  if (opened->size() == 0) return none();
  auto file = PartialRawFile::create(fd, opened->size());
  if (!file) return none();
  auto info = partial_raw_metadata(*file);
  if (!info) return none();
  const auto span = for_size ? pick_preview_for_size(info->previews, file->bytes(), *for_size)
                             : pick_largest_preview(info->previews, file->bytes());
  if (!span) return none();
  const std::optional<PreviewBytes> bytes = read_preview_bytes(*file, *span);
  if (!bytes) return none();
  // pick_preview_for_size may fall back to a smaller preview. Asked for 2048 with a largest of
  // 1616 × 1080, this refuses instead of returning too few pixels. A JPEG XL preview has no JPEG
  // frame to measure and is refused here too.
  if (for_size) {
    const auto frame = jpeg_frame_size(bytes->view(), 0, bytes->view().size());
    if (!frame || std::max(frame->first, frame->second) < *for_size) return none();
  }
  return embedded_preview_decode(bytes->view(), info->flip, fit, size);
}

}  // namespace

DecodeResult<DecodedPreview> embedded_preview_for_size(const std::filesystem::path& path,
                                                       uint32_t size) {
  // The size serves twice: as the least the preview must cover and as the size it is reduced to.
  return preview_from_disk(path, size, true, size);
}

DecodeResult<DecodedPreview> largest_embedded_preview(const std::filesystem::path& path, bool fit,
                                                      uint32_t size) {
  // Without a least size, a preview smaller than size is accepted and returned unenlarged.
  return preview_from_disk(path, std::nullopt, fit, size);
}

}  // namespace trevanoke::decode
