#include "trevanoke/decode/raw_access.h"

#include "trevanoke/raw/dispatch.h"

namespace trevanoke::decode {

namespace {

template <class T>
base::PlaneView<const T> sample_view(const std::vector<T>& samples, const raw::RawImage& image) {
  const std::size_t row = std::size_t{image.width} * image.samples_per_pixel;
  if (row == 0 || image.height == 0 || samples.size() / row < image.height) return {};
  return base::PlaneView<const T>(samples.data(), row, image.height, row);
}

}  // namespace

base::PlaneView<const uint16_t> raw_sample_view(const raw::RawImage& image) {
  if (image.sample_kind != raw::SampleKind::kU16) return {};
  return sample_view(image.samples, image);
}

base::PlaneView<const float> raw_float_sample_view(const raw::RawImage& image) {
  if (image.sample_kind != raw::SampleKind::kF32) return {};
  return sample_view(image.float_samples, image);
}

std::size_t raw_sample_count(const raw::RawImage& image) {
  return image.sample_kind == raw::SampleKind::kU16 ? image.samples.size()
                                                    : image.float_samples.size();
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
