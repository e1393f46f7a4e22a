/*
 * Wraps the raw layer for development code: the views and the sample count follow the image's
 * sample_kind, and the parse and decode calls pass their failures through map_raw_error.
 * parse_raw_info comes first, since decode_raw_image needs the RawInfo it yields.
 */
#include "trevanoke/decode/raw_access.h"

#include "trevanoke/raw/dispatch.h"

namespace trevanoke::decode {

base::PlaneView<const uint16_t> raw_sample_view(const raw::RawImage& image) {
  if (image.sample_kind != raw::SampleKind::kU16) return {};
  return image.samples.view();
}

base::PlaneView<const float> raw_float_sample_view(const raw::RawImage& image) {
  if (image.sample_kind != raw::SampleKind::kF32) return {};
  return image.float_samples.view();
}

// Counts plane elements, not pixels: a row holds width × samples per pixel, so a 4000 × 3000 image
// with three samples a pixel counts 36,000,000.
std::size_t raw_sample_count(const raw::RawImage& image) {
  return image.sample_kind == raw::SampleKind::kU16
             ? image.samples.width() * image.samples.height()
             : image.float_samples.width() * image.float_samples.height();
}

DecodeError map_raw_error(const raw::RawError& error) {
  switch (error.kind) {
    case raw::RawErrorKind::kNotRaw:
    case raw::RawErrorKind::kUnsupported:
      return {DecodeErrorKind::kUnsupported, error.display()};
    case raw::RawErrorKind::kCorrupt:
      return {DecodeErrorKind::kCorrupt, error.display()};
    case raw::RawErrorKind::kTooLarge:
      return {DecodeErrorKind::kTooLarge, error.display()};
    case raw::RawErrorKind::kCancelled:
      return {DecodeErrorKind::kCancelled, "Decoding cancelled"};
  }
  // A kind outside the listed values ends up here and counts as corrupt, so the caller still gets
  // an error.
  return {DecodeErrorKind::kCorrupt, error.display()};
}

DecodeResult<raw::RawInfo> parse_raw_info(base::ByteView file) {
  auto info = raw::read_raw_info(file);
  if (!info) return std::unexpected(map_raw_error(info.error()));
  return std::move(*info);
}

DecodeResult<raw::RawImage> decode_raw_image(base::ByteView file, const raw::RawInfo& info,
                                             const base::CancelFlag* cancel) {
  auto image = raw::decode_raw_pixels(file, info, cancel);
  if (!image) return std::unexpected(map_raw_error(image.error()));
  return std::move(*image);
}

}  // namespace trevanoke::decode
