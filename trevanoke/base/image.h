// The image type every stage shares: owning planes with aligned, padded rows and a pitch,
// non-owning views with debug-checked indexing, and planar three-channel images.
//
// Rules (they keep kernels fast and sanitizers useful):
//   - one plane per channel; a three-channel image is three planes of one size;
//   - every row starts on a kImageAlignment boundary, and the pitch leaves at least
//     kImageRowPadding bytes after the last sample, so a full-vector load at the last pixel of a
//     row stays inside the allocation;
//   - the pitch in bytes is kept off multiples of 2 KiB (rows that alias in the cache slow every
//     column walk);
//   - sizes are checked for overflow and against kMaxPlaneBytes before anything is allocated;
//   - planes cannot be copied by accident: the copy constructor is deleted and `copy()` is the
//     one explicit way;
//   - padding and fresh samples are left uninitialised unless the caller asks (`fill`), so the
//     sanitizers still catch a read of garbage.
// Indexing into a view is checked with TREVANOKE_DASSERT: every index comes from code that has
// already validated its sizes, so release builds pay nothing.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <type_traits>

#include "trevanoke/base/error.h"

namespace trevanoke::base {

// Row start alignment: a cache line, which also covers the widest vector (AVX-512).
inline constexpr std::size_t kImageAlignment = 64;
// Bytes after the last sample of a row that a full-vector load may touch.
inline constexpr std::size_t kImageRowPadding = 64;
// The largest single plane: 4 GiB, far above any sensor (a 150 MP float plane is 600 MB) and low
// enough that a size read from a damaged file cannot ask for the whole machine.
inline constexpr std::size_t kMaxPlaneBytes = std::size_t{4} << 30;

// The pitch in bytes of a row of `width` samples of `sample_size` bytes, or 0 when the row
// cannot be represented (overflow). Exposed for tests and for code that sizes scratch rows.
std::size_t image_row_bytes(std::size_t width, std::size_t sample_size);

// A non-owning window onto rows of samples: `width` samples per row, `height` rows, rows
// `pitch` samples apart. T may be const. Views are cheap to copy and never own memory.
template <class T>
class PlaneView {
 public:
  PlaneView() = default;
  PlaneView(T* data, std::size_t width, std::size_t height, std::size_t pitch)
      : data_(data), width_(width), height_(height), pitch_(pitch) {
    TREVANOKE_DASSERT(height == 0 || width <= pitch);
  }
  // A view of mutable samples converts to a view of const samples.
  template <class U>
  requires(std::is_same_v<const U, T> && !std::is_same_v<U, T>)
      PlaneView(const PlaneView<U>& other)  // NOLINT(google-explicit-constructor)
      : data_(other.data()),
        width_(other.width()),
        height_(other.height()),
        pitch_(other.pitch()) {}

  std::size_t width() const { return width_; }
  std::size_t height() const { return height_; }
  // Samples from the start of one row to the start of the next.
  std::size_t pitch() const { return pitch_; }
  bool empty() const { return width_ == 0 || height_ == 0; }
  T* data() const { return data_; }

  T* row(std::size_t y) const {
    TREVANOKE_DASSERT(y < height_);
    return data_ + y * pitch_;
  }
  T& operator()(std::size_t x, std::size_t y) const {
    TREVANOKE_DASSERT(x < width_ && y < height_);
    return data_[y * pitch_ + x];
  }

  // The rectangle [x, x + w) × [y, y + h), which must lie inside this view.
  PlaneView sub(std::size_t x, std::size_t y, std::size_t w, std::size_t h) const {
    TREVANOKE_DASSERT(x <= width_ && w <= width_ - x && y <= height_ && h <= height_ - y);
    if (w == 0 || h == 0) return PlaneView(data_, 0, 0, pitch_);
    return PlaneView(data_ + y * pitch_ + x, w, h, pitch_);
  }
  // Rows [y, y + h).
  PlaneView rows(std::size_t y, std::size_t h) const { return sub(0, y, width_, h); }

  // Sets every sample (not the padding).
  void fill(std::remove_const_t<T> value) const requires(!std::is_const_v<T>) {
    for (std::size_t y = 0; y < height_; ++y) std::fill_n(row(y), width_, value);
  }

 private:
  T* data_ = nullptr;
  std::size_t width_ = 0;
  std::size_t height_ = 0;
  std::size_t pitch_ = 0;
};

// Copies the samples of `from` into `to`; both must have the same size.
template <class T>
void copy_samples(PlaneView<const T> from, PlaneView<T> to) {
  static_assert(std::is_trivially_copyable_v<T>);
  TREVANOKE_DASSERT(from.width() == to.width() && from.height() == to.height());
  for (std::size_t y = 0; y < from.height(); ++y) {
    std::memcpy(to.row(y), from.row(y), from.width() * sizeof(T));
  }
}

namespace detail {
struct AlignedFree {
  void operator()(void* p) const { std::free(p); }
};
// Allocates `bytes` (a multiple of kImageAlignment) aligned to kImageAlignment; null on failure.
void* allocate_plane_bytes(std::size_t bytes);
}  // namespace detail

// An owning plane of samples. Move-only; `copy()` makes an explicit deep copy.
template <class T>
class Plane {
  static_assert(std::is_trivially_copyable_v<T> && !std::is_const_v<T>);

 public:
  Plane() = default;
  Plane(Plane&&) noexcept = default;
  Plane& operator=(Plane&&) noexcept = default;
  Plane(const Plane&) = delete;
  Plane& operator=(const Plane&) = delete;

  // A plane of width × height uninitialised samples. Fails with kTooLarge when the size
  // overflows, passes kMaxPlaneBytes or cannot be allocated. A zero width or height gives an
  // empty plane without allocating.
  static Result<Plane> create(std::size_t width, std::size_t height) {
    Plane p;
    if (width == 0 || height == 0) return p;
    const std::size_t row_bytes = image_row_bytes(width, sizeof(T));
    if (row_bytes == 0 || height > kMaxPlaneBytes / row_bytes) {
      return fail(ErrorKind::kTooLarge, "The image is too large to hold in memory");
    }
    void* memory = detail::allocate_plane_bytes(row_bytes * height);
    if (memory == nullptr) {
      return fail(ErrorKind::kTooLarge, "Not enough memory for the image");
    }
    p.storage_.reset(memory);
    p.view_ = PlaneView<T>(static_cast<T*>(memory), width, height, row_bytes / sizeof(T));
    return p;
  }
  // As create, with every sample set to `value`.
  static Result<Plane> filled(std::size_t width, std::size_t height, T value) {
    TREVANOKE_ASSIGN_OR_RETURN(Plane p, create(width, height));
    p.view_.fill(value);
    return p;
  }

  // A deep copy of the samples (the padding stays uninitialised).
  Result<Plane> copy() const {
    TREVANOKE_ASSIGN_OR_RETURN(Plane p, create(width(), height()));
    copy_samples<T>(const_view(), p.view());
    return p;
  }

  std::size_t width() const { return view_.width(); }
  std::size_t height() const { return view_.height(); }
  std::size_t pitch() const { return view_.pitch(); }
  bool empty() const { return view_.empty(); }

  PlaneView<T> view() { return view_; }
  PlaneView<const T> view() const { return view_; }
  PlaneView<const T> const_view() const { return view_; }

  T* row(std::size_t y) { return view_.row(y); }
  const T* row(std::size_t y) const { return view_.row(y); }
  T& operator()(std::size_t x, std::size_t y) { return view_(x, y); }
  const T& operator()(std::size_t x, std::size_t y) const { return view_(x, y); }

  void fill(T value) { view_.fill(value); }

 private:
  std::unique_ptr<void, detail::AlignedFree> storage_;
  PlaneView<T> view_;
};

// Three planes of one size: the planar form of every colour image (R, G, B or Y, Cb, Cr).
template <class T>
class ImageView3 {
 public:
  ImageView3() = default;
  explicit ImageView3(std::array<PlaneView<T>, 3> planes) : planes_(planes) {
    TREVANOKE_DASSERT(
        planes[1].width() == planes[0].width() && planes[2].width() == planes[0].width() &&
        planes[1].height() == planes[0].height() && planes[2].height() == planes[0].height());
  }
  template <class U>
  requires(std::is_same_v<const U, T> && !std::is_same_v<U, T>)
      ImageView3(const ImageView3<U>& other)  // NOLINT(google-explicit-constructor)
      : planes_{other.plane(0), other.plane(1), other.plane(2)} {}

  std::size_t width() const { return planes_[0].width(); }
  std::size_t height() const { return planes_[0].height(); }
  bool empty() const { return planes_[0].empty(); }
  PlaneView<T> plane(std::size_t c) const {
    TREVANOKE_DASSERT(c < 3);
    return planes_[c];
  }
  T* row(std::size_t c, std::size_t y) const { return plane(c).row(y); }
  ImageView3 sub(std::size_t x, std::size_t y, std::size_t w, std::size_t h) const {
    return ImageView3(
        {planes_[0].sub(x, y, w, h), planes_[1].sub(x, y, w, h), planes_[2].sub(x, y, w, h)});
  }

 private:
  std::array<PlaneView<T>, 3> planes_;
};

template <class T>
class Image3 {
 public:
  Image3() = default;
  Image3(Image3&&) noexcept = default;
  Image3& operator=(Image3&&) noexcept = default;
  Image3(const Image3&) = delete;
  Image3& operator=(const Image3&) = delete;

  static Result<Image3> create(std::size_t width, std::size_t height) {
    Image3 image;
    for (auto& p : image.planes_) {
      TREVANOKE_ASSIGN_OR_RETURN(p, Plane<T>::create(width, height));
    }
    return image;
  }
  Result<Image3> copy() const {
    Image3 image;
    for (std::size_t c = 0; c < 3; ++c) {
      TREVANOKE_ASSIGN_OR_RETURN(image.planes_[c], planes_[c].copy());
    }
    return image;
  }

  std::size_t width() const { return planes_[0].width(); }
  std::size_t height() const { return planes_[0].height(); }
  bool empty() const { return planes_[0].empty(); }

  Plane<T>& plane(std::size_t c) {
    TREVANOKE_DASSERT(c < 3);
    return planes_[c];
  }
  const Plane<T>& plane(std::size_t c) const {
    TREVANOKE_DASSERT(c < 3);
    return planes_[c];
  }
  ImageView3<T> view() {
    return ImageView3<T>({planes_[0].view(), planes_[1].view(), planes_[2].view()});
  }
  ImageView3<const T> view() const {
    return ImageView3<const T>({planes_[0].view(), planes_[1].view(), planes_[2].view()});
  }
  T* row(std::size_t c, std::size_t y) { return plane(c).row(y); }
  const T* row(std::size_t c, std::size_t y) const { return plane(c).row(y); }

 private:
  std::array<Plane<T>, 3> planes_;
};

using Plane16 = Plane<std::uint16_t>;
using PlaneF = Plane<float>;
using Image3F = Image3<float>;

}  // namespace trevanoke::base
