// A writer and a reader that walk a plane's samples one after another in raster order, for
// decoders whose coded data runs across row ends.
#pragma once

#include <algorithm>
#include <cstdint>

#include "trevanoke/base/error.h"
#include "trevanoke/base/image.h"

namespace trevanoke::raw {

class RasterWriter {
 public:
  explicit RasterWriter(base::PlaneView<uint16_t> out)
      : out_(out), width_(out.width()), row_(out.empty() ? nullptr : out.row(0)) {}
  // From sample `first` in raster order (less than the plane's samples).
  RasterWriter(base::PlaneView<uint16_t> out, uint64_t first)
      : out_(out), width_(out.width()), x_(first % width_), y_(first / width_) {
    TREVANOKE_DASSERT(y_ < out.height());
    row_ = out.row(y_);
  }

  // The next sample.
  void put(uint16_t value) {
    TREVANOKE_DASSERT(y_ < out_.height());
    row_[x_] = value;
    if (++x_ == width_) next_row();
  }
  // Moves on n samples without writing them.
  void skip(uint64_t n) {
    const uint64_t at = x_ + n;
    y_ += at / width_;
    x_ = at % width_;
    if (y_ < out_.height()) row_ = out_.row(y_);
  }
  // The next n samples, from src.
  template <class It>
  void put_n(It src, uint64_t n) {
    while (n > 0) {
      TREVANOKE_DASSERT(y_ < out_.height());
      const uint64_t take = std::min<uint64_t>(n, width_ - x_);
      std::copy_n(src, take, row_ + x_);
      src += static_cast<std::ptrdiff_t>(take);
      n -= take;
      x_ += take;
      if (x_ == width_) next_row();
    }
  }

 private:
  void next_row() {
    x_ = 0;
    if (++y_ < out_.height()) row_ = out_.row(y_);
  }

  base::PlaneView<uint16_t> out_;
  uint64_t width_ = 0;
  uint16_t* row_ = nullptr;
  uint64_t x_ = 0;
  uint64_t y_ = 0;
};

// Reads a plane's samples one after another in raster order, from the first.
class RasterReader {
 public:
  explicit RasterReader(base::PlaneView<const uint16_t> in)
      : in_(in), width_(in.width()), row_(in.empty() ? nullptr : in.row(0)) {}

  // The next n samples, into dst.
  void take_n(uint16_t* dst, uint64_t n) {
    while (n > 0) {
      TREVANOKE_DASSERT(y_ < in_.height());
      const uint64_t take = std::min<uint64_t>(n, width_ - x_);
      std::copy_n(row_ + x_, take, dst);
      dst += take;
      n -= take;
      x_ += take;
      if (x_ == width_) {
        x_ = 0;
        if (++y_ < in_.height()) row_ = in_.row(y_);
      }
    }
  }

 private:
  base::PlaneView<const uint16_t> in_;
  uint64_t width_ = 0;
  const uint16_t* row_ = nullptr;
  uint64_t x_ = 0;
  uint64_t y_ = 0;
};

}  // namespace trevanoke::raw
