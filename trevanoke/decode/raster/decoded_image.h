// Decoded raster pixels before colour conversion: the colour type of a decoder, an image of
// interleaved samples held in one base plane, the orientation transforms and the sample
// conversions that every raster path shares.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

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

// The size of an image of width × height reduced by `factor` in each direction: each side
// divided and rounded up, so that every pixel of the image falls in one block.
std::pair<std::uint32_t, std::uint32_t> reduced_size(std::uint32_t width, std::uint32_t height,
                                                     std::uint32_t factor);
// The largest factor reductions take: far below it only for images hundreds of times wider
// than the size asked for, which then come out larger than asked; block sums of 16-bit samples
// stay within 32 bits.
inline constexpr std::uint32_t kMaxReduction = 256;
// The bytes of that reduced image of `type`.
std::uint64_t reduced_image_bytes(std::uint32_t width, std::uint32_t height, ColourType type,
                                  std::uint32_t factor);

// Reduces an image by a factor (1 to kMaxReduction) in each direction while its rows arrive: each
// pixel of the result is the rounded mean of the block of factor × factor pixels it covers (cut
// short at the right and bottom edges). Only one row of block sums is held beside the result, so a
// decoder that hands its rows on one by one never holds the whole image.
class RowReducer {
 public:
  static Result<RowReducer> create(std::uint32_t width, std::uint32_t height, ColourType type,
                                   std::uint32_t factor);
  // The next row of the image, width × channels samples of the type; rows past the height are
  // ignored.
  void add_row(const void* samples);
  // The result, once every row has been added (rows never added are taken as zero).
  Result<DecodedImage> finish();

 private:
  void flush_block_row();
  std::uint32_t width_ = 0, height_ = 0, factor_ = 1, next_ = 0;
  ColourType type_;
  // One block row of sums (reduced width × channels): integer samples in 32 bits, floats.
  std::vector<std::uint32_t> sums_;
  std::vector<float> float_sums_;
  DecodedImage out_;
};

// The same reduction for pixels that arrive in any order and from several threads at once
// (pieces of rows): the block sums of the whole result are held until the end.
class BlockReducer {
 public:
  static Result<BlockReducer> create(std::uint32_t width, std::uint32_t height, ColourType type,
                                     std::uint32_t factor);
  BlockReducer(BlockReducer&&) noexcept;
  BlockReducer& operator=(BlockReducer&&) noexcept;
  ~BlockReducer();
  // `count` pixels of row y from column x, interleaved samples of the type; safe to call from
  // several threads at once.
  void add(std::uint32_t x, std::uint32_t y, std::uint32_t count, const void* samples);
  Result<DecodedImage> finish();

 private:
  BlockReducer() = default;
  std::uint32_t width_ = 0, height_ = 0, factor_ = 1, out_width_ = 0, out_height_ = 0;
  ColourType type_;
  std::vector<std::uint32_t> sums_;
  std::vector<float> float_sums_;
  struct Locks;
  std::unique_ptr<Locks> locks_;
};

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
