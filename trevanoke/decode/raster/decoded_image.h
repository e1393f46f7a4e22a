// Decoded raster pixels before colour conversion: the colour type of a decoder, an image of
// interleaved samples held in one base plane, the orientation transforms and the sample
// conversions that every raster path shares.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "trevanoke/base/error.h"
#include "trevanoke/base/image.h"

namespace trevanoke::decode {

using base::Error;
using base::ErrorKind;
using base::Result;
using base::Status;

enum class SampleType : std::uint8_t { kU8, kU16, kF32 };

// Channels 1 grey, 2 grey with alpha, 3 RGB, 4 RGBA.
struct ColourType {
  std::uint8_t channels = 3;
  SampleType sample = SampleType::kU8;
  friend bool operator==(const ColourType&, const ColourType&) = default;
};

inline constexpr ColourType kGrey8{1, SampleType::kU8};
inline constexpr ColourType kGreyAlpha8{2, SampleType::kU8};
inline constexpr ColourType kRgb8{3, SampleType::kU8};
inline constexpr ColourType kRgba8{4, SampleType::kU8};
inline constexpr ColourType kGrey16{1, SampleType::kU16};
inline constexpr ColourType kGreyAlpha16{2, SampleType::kU16};
inline constexpr ColourType kRgb16{3, SampleType::kU16};
inline constexpr ColourType kRgba16{4, SampleType::kU16};
inline constexpr ColourType kRgbF32{3, SampleType::kF32};
inline constexpr ColourType kRgbaF32{4, SampleType::kF32};

inline bool is_rgb(ColourType t) {
  return t.channels >= 3;
}
inline bool is_grey(ColourType t) {
  return t.channels <= 2;
}
std::size_t sample_bytes(SampleType s);

// Pixels as a decoder delivers them: `width` pixels of `type.channels` interleaved samples per
// row, held in one plane whose rows are width × channels samples wide.
class DecodedImage {
 public:
  using Samples =
      std::variant<base::Plane<std::uint8_t>, base::Plane<std::uint16_t>, base::Plane<float>>;

  DecodedImage() = default;
  // An image of uninitialised samples; fails when the size overflows or cannot be allocated.
  static Result<DecodedImage> create(std::uint32_t width, std::uint32_t height, ColourType type);

  // Wraps samples of the right shape (rows of width × channels samples, `height` rows).
  static DecodedImage from_samples(std::uint32_t width, std::uint32_t height, ColourType type,
                                   Samples samples) {
    DecodedImage image;
    image.width_ = width;
    image.height_ = height;
    image.type_ = type;
    image.samples_ = std::move(samples);
    return image;
  }

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  ColourType type() const { return type_; }

  template <class T>
  base::PlaneView<T> view() {
    return std::get<base::Plane<T>>(samples_).view();
  }
  template <class T>
  base::PlaneView<const T> view() const {
    return std::get<base::Plane<T>>(samples_).const_view();
  }
  const Samples& samples() const { return samples_; }
  Samples& samples() { return samples_; }

 private:
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  ColourType type_;
  Samples samples_;
};

// A non-owning view of decoded rows (rows of width × channels samples).
struct RowsView {
  ColourType type;
  std::uint32_t width = 0;
  std::variant<base::PlaneView<const std::uint8_t>, base::PlaneView<const std::uint16_t>,
               base::PlaneView<const float>>
      rows;
};

inline RowsView rows_view_of(const DecodedImage& image) {
  RowsView v;
  v.type = image.type();
  v.width = image.width();
  std::visit([&](const auto& plane) { v.rows = plane.const_view(); }, image.samples());
  return v;
}

// Asks the kernel to back a large plane with huge pages (a hint; small planes are left alone).
// A photo's planes are hundreds of megabytes written once: with 4 KiB pages the first touch
// of each page is a fault, and faults from many threads serialise on the process's memory map.
template <class T>
void advise_huge_pages(base::Plane<T>& plane);
void advise_huge_pages_bytes(void* data, std::size_t bytes);
template <class T>
void advise_huge_pages(base::Plane<T>& plane) {
  if (plane.empty()) return;
  advise_huge_pages_bytes(plane.row(0), plane.pitch() * sizeof(T) * plane.height());
}
inline void advise_huge_pages(base::Image3F& image) {
  for (std::size_t c = 0; c < 3; ++c) advise_huge_pages(image.plane(c));
}

// Orientation codes of the raster decoders: 0 none, 1 rotate 90° clockwise, 2 rotate 180°,
// 3 rotate 270° clockwise, 4 flip horizontally, 5 flip vertically, 6 rotate 90° clockwise then
// flip horizontally (transpose), 7 rotate 270° clockwise then flip horizontally (transverse).
std::uint8_t orientation_from_exif(std::uint32_t exif);  // EXIF 1..8; other values give 0
std::uint32_t exif_from_orientation(std::uint8_t code);
bool orientation_swaps_axes(std::uint8_t code);

// The plane of `channels`-sample pixels turned by `code`. Codes above 7 leave it unchanged.
template <class T>
Result<base::Plane<T>> orient_plane(const base::Plane<T>& plane, std::size_t channels,
                                    std::uint8_t code);
Result<DecodedImage> orient_image(DecodedImage image, std::uint8_t code);

// One row as float RGB triples (grey spread to three channels, alpha dropped, integers over their
// maximum) or as float grey (RGB inputs give their first channel). `out` holds width × 3 (or
// width) floats.
void row_to_rgb_f32(const DecodedImage& image, std::size_t y, float* out);
void row_to_grey_f32(const DecodedImage& image, std::size_t y, float* out);
// One row as 8-bit RGB (16-bit samples rounded, floats clamped to 0..1 and rounded).
void row_to_rgb8(const DecodedImage& image, std::size_t y, std::uint8_t* out);
// One row as 8-bit or 16-bit samples of `channels` (1 grey or 3 RGB), for colour transforms.
void row_to_u8(const DecodedImage& image, std::size_t y, std::size_t channels, std::uint8_t* out);
void row_to_u16(const DecodedImage& image, std::size_t y, std::size_t channels, std::uint16_t* out);

}  // namespace trevanoke::decode
