// A writer and a reader that walk samples one after another in raster order (a plane's, or a
// list of runs' for the writer), for decoders whose coded data runs across row ends.
#pragma once

#include <algorithm>
#include <cstdint>

#include "trevanoke/base/error.h"
#include "trevanoke/base/image.h"

namespace trevanoke::raw {

// A stretch of memory that takes samples one after another: `size` samples from `data`, the
// first being sample `first` of the whole sequence.
struct SampleRun {
  uint16_t* data = nullptr;
  uint64_t size = 0;
  uint64_t first = 0;
};

// Where a decoder's samples go in order: a plane's rows one after another, or the plane cut
// into bands of columns that the samples fill one after another, each band top to bottom (a
// number of bands of one width, then a last band). A run is one band's row.
class SampleTarget {
 public:
  SampleTarget(base::PlaneView<uint16_t> plane)  // NOLINT(google-explicit-constructor)
      : plane_(plane), last_(plane.width()) {}
  // `count` bands `width` columns wide, then one `last` wide: as wide as the plane together,
  // with width > 0 when count > 0 and last > 0.
  static SampleTarget column_bands(base::PlaneView<uint16_t> plane, uint64_t count, uint64_t width,
                                   uint64_t last) {
    TREVANOKE_DASSERT(count * width + last == plane.width() && last > 0 && (count == 0 || width));
    SampleTarget t(plane);
    t.count_ = count;
    t.width_ = width;
    t.last_ = last;
    return t;
  }

  uint64_t run_count() const { return (count_ + 1) * plane_.height(); }
  SampleRun run(uint64_t k) const {
    const uint64_t h = plane_.height(), band = k / h, row = k % h;
    const uint64_t size = band < count_ ? width_ : last_;
    return SampleRun{plane_.row(row) + band * width_, size, band * width_ * h + row * size};
  }
  // The run that holds sample i (less than size()).
  uint64_t run_of(uint64_t i) const {
    const uint64_t h = plane_.height();
    const uint64_t band = count_ == 0 ? 0 : std::min(count_, i / (width_ * h));
    const uint64_t size = band < count_ ? width_ : last_;
    return band * h + (i - band * width_ * h) / size;
  }
  uint16_t& at(uint64_t i) const {
    const SampleRun r = run(run_of(i));
    return r.data[i - r.first];
  }
  uint64_t size() const { return uint64_t{plane_.width()} * plane_.height(); }
  // The plane, when the samples fill it row after row.
  const base::PlaneView<uint16_t>* plane() const { return count_ == 0 ? &plane_ : nullptr; }

 private:
  base::PlaneView<uint16_t> plane_;
  uint64_t count_ = 0;
  uint64_t width_ = 0;
  uint64_t last_ = 0;
};

class RasterWriter {
 public:
  explicit RasterWriter(SampleTarget out) : out_(out), count_(out.run_count()) {
    if (count_ > 0) open(0);
  }
  // From sample `first` in order (less than the target's samples).
  RasterWriter(SampleTarget out, uint64_t first) : out_(out), count_(out.run_count()) {
    TREVANOKE_DASSERT(first < out.size());
    open(out.run_of(first));
    x_ = first - out_.run(k_).first;
  }

  // The next sample.
  void put(uint16_t value) {
    TREVANOKE_DASSERT(k_ < count_);
    row_[x_] = value;
    if (++x_ == width_) next_row();
  }
  // Moves on n samples without writing them.
  void skip(uint64_t n) {
    while (n > 0 && k_ < count_) {
      const uint64_t take = std::min<uint64_t>(n, width_ - x_);
      n -= take;
      x_ += take;
      if (x_ == width_) next_row();
    }
  }
  // The next n samples, from src.
  template <class It>
  void put_n(It src, uint64_t n) {
    while (n > 0) {
      TREVANOKE_DASSERT(k_ < count_);
      const uint64_t take = std::min<uint64_t>(n, width_ - x_);
      std::copy_n(src, take, row_ + x_);
      src += static_cast<std::ptrdiff_t>(take);
      n -= take;
      x_ += take;
      if (x_ == width_) next_row();
    }
  }

 private:
  void open(uint64_t k) {
    k_ = k;
    const SampleRun r = out_.run(k);
    row_ = r.data;
    width_ = r.size;
  }
  void next_row() {
    x_ = 0;
    if (++k_ < count_) open(k_);
  }

  SampleTarget out_;
  uint64_t count_ = 0;
  uint16_t* row_ = nullptr;
  uint64_t width_ = 0;
  uint64_t x_ = 0;
  uint64_t k_ = 0;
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
