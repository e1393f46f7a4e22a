// The tone stage's range workers: bounded percentile heaps in IEEE total order, the luminance
// collectors and the NaN-ignoring minimum over index ranges, and the two small-grid operations
// beside them (the 128-cell box grid and the 3 × 3 median).
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "trevanoke/base/image.h"
#include "trevanoke/base/pool.h"
#include "trevanoke/engine/develop/pixel.h"
#include "trevanoke/engine/pixel/photo_reduction.h"

namespace trevanoke::engine {

// The key that orders floats by the IEEE 754 total order when compared as signed integers:
// -0 below +0, NaN with the sign bit clear above +infinity, with it set below -infinity.
inline std::int32_t total_order_key(float v) {
  const std::int32_t b = std::bit_cast<std::int32_t>(v);
  const auto sign = static_cast<std::uint32_t>(b >> 31);
  return b ^ static_cast<std::int32_t>(sign >> 1);
}

// Room for exactly k values kept as a binary heap: a largest-k heap keeps the k largest values
// seen (a min-heap, its root the k-th largest), a smallest-k heap the k smallest (a max-heap).
class BoundedHeap {
 public:
  enum class Keep : std::uint8_t { kLargest, kSmallest };

  BoundedHeap(Keep keep, std::size_t k);

  // Adds x; an x whose key equals the root's leaves a full heap unchanged. In line for the values
  // a full heap turns away, most of a long range's.
  void add(float x) {
    if (k_ != 0 && values_.size() == k_ && !before(values_[0], x)) return;
    take(x);
  }
  // Adds every value of `other`, in its storage order.
  void merge(const BoundedHeap& other);

  // The root (the k-th largest or smallest value seen), none when the heap is empty.
  std::optional<float> root() const;
  std::size_t size() const { return values_.size(); }
  std::size_t capacity() const { return k_; }
  std::span<const float> values() const { return values_; }
  Keep keep() const { return keep_; }

 private:
  // True when a belongs nearer the root than b.
  bool before(float a, float b) const {
    const std::int32_t ka = total_order_key(a), kb = total_order_key(b);
    return keep_ == Keep::kLargest ? ka < kb : ka > kb;
  }
  // add() of an x the heap takes.
  void take(float x);

  Keep keep_;
  std::size_t k_;
  std::vector<float> values_;
};

// The shortest piece of a range that a percentile heap worker runs on its own.
inline constexpr std::size_t kHeapMinPiece = 16384;

// The k largest or smallest of value(i) for i in [0, n), on the data-parallel pool in pieces of
// at least kHeapMinPiece values merged in range order. The root does not depend on the split.
template <class Value>
BoundedHeap bounded_heap_of(BoundedHeap::Keep keep, std::size_t n, std::size_t k,
                            const Value& value) {
  const std::size_t threads = base::default_thread_count();
  const std::size_t pieces = std::clamp<std::size_t>(n / kHeapMinPiece, 1, threads * 4);
  const std::size_t step = (n + pieces - 1) / std::max<std::size_t>(pieces, 1);
  auto heaps = base::parallel_map(pieces, [&](std::size_t p) {
    BoundedHeap heap(keep, k);
    const std::size_t end = std::min(n, (p + 1) * step);
    for (std::size_t i = p * step; i < end; ++i) heap.add(value(i));
    return heap;
  });
  BoundedHeap out = std::move((*heaps)[0]);
  for (std::size_t p = 1; p < heaps->size(); ++p) out.merge((*heaps)[p]);
  return out;
}

BoundedHeap largest_k(std::span<const float> v, std::size_t k);
BoundedHeap smallest_k(std::span<const float> v, std::size_t k);
// Plane elements of the rectangle x0, y0, w wide (index i is x0 + i mod w, y0 + i div w).
BoundedHeap smallest_k_in_rect(base::PlaneView<const float> plane, std::size_t x0, std::size_t y0,
                               std::size_t w, std::size_t n, std::size_t k);
BoundedHeap smallest_k_at_indices(std::span<const float> v, std::span<const std::size_t> indices,
                                  std::size_t k);

// The tone change at a map index: the first local-tone map's bin value, minus the second's when
// there is one, plus the offset table's entry. The bin values belong to the local-contrast code.
struct ToneChangeSource {
  std::span<const float> first;
  std::span<const float> second;  // empty without a second map
  std::span<const float> offsets;
  float at(std::size_t m) const;
};
BoundedHeap smallest_k_tone_change_at_indices(const ToneChangeSource& source,
                                              std::span<const std::size_t> indices, std::size_t k);
BoundedHeap smallest_k_tone_change_in_rect(const ToneChangeSource& source, std::size_t x0,
                                           std::size_t y0, std::size_t w, std::size_t stride,
                                           std::size_t n, std::size_t k);
void merge_largest_k(BoundedHeap& into, const BoundedHeap& other);
void merge_smallest_k(BoundedHeap& into, const BoundedHeap& other);

// The k the tone measurement uses for its 99 % (largest) and 0.1 % (smallest) percentiles of n
// values, and the k of the local tone (the product in single precision, at most n).
std::size_t highlight_heap_size(std::size_t n);
std::size_t black_heap_size(std::size_t n);
std::size_t local_tone_heap_size(std::size_t n);

// The smallest value, NaN ignored; +infinity for no values (or only NaN).
float min_ignoring_nan(std::span<const float> v);

// The triple of a planar image at (x, y), which must lie inside it.
inline Vec3 pixel_at(base::ImageView3<const float> image, std::size_t x, std::size_t y) {
  return {image.plane(0)(x, y), image.plane(1)(x, y), image.plane(2)(x, y)};
}

// One photo pixel in linear ProPhoto as the measurements develop it: scene colour (no mask, no
// local white balance), the exposure gain in Rec. 2020 primaries, back to sRGB primaries, then
// ProPhoto primaries.
Vec3 measure_pixel_prophoto(const Vec3& sample, const PixelContext& ctx);
// One photo pixel's luminance as the measurements see it: scene colour (no mask, no local white
// balance), the exposure gain in Rec. 2020 primaries, back to sRGB primaries, to ProPhoto, then
// the clarity luminance.
float measure_pixel_luminance(const Vec3& sample, const PixelContext& ctx);

// measure_pixel_luminance of every pixel of the rectangle, in row order (w · h values). The
// rectangle must lie inside the image.
std::vector<float> collect_rect_luminance(base::ImageView3<const float> photo,
                                          const PixelRect& rect, const PixelContext& ctx);
// The same for the pixels of the rectangle whose inside-mask byte (row stride `mask_stride`) is
// 1, rows in order, x ascending.
std::vector<float> collect_covered_luminance(base::ImageView3<const float> photo,
                                             const PixelRect& rect,
                                             std::span<const std::uint8_t> mask,
                                             std::size_t mask_stride, const PixelContext& ctx);

// The ProPhoto luminance of triples y·stride + x for x0 ≤ x < x1, rows y0 ≤ y < y1 in order.
std::vector<float> prophoto_luminance_of_rows(std::span<const Vec3> pixels, std::size_t stride,
                                              const PixelRect& rect);
std::vector<float> prophoto_luminance(std::span<const Vec3> pixels);
// log2(max(ProPhoto luminance, 2^-12)) of every triple.
std::vector<float> prophoto_log_luminance(std::span<const Vec3> pixels);

// The per-channel cell means of an image on a grid of at most 128 cells on its long edge.
struct BoxGrid {
  std::vector<Vec3> cells;
  std::uint32_t width = 0, height = 0;
};
// The grid size of a w × h rectangle: s = min(128 / max(w, h), 1), each side max(1, round(·s)).
std::array<std::uint32_t, 2> box_grid_size(std::uint64_t w, std::uint64_t h);
// The band [begin, end) of cell c of n over `length` samples (at least one sample).
Span grid_band(std::uint64_t c, std::uint64_t n, std::uint64_t length);
// The image must have at least one pixel.
BoxGrid box_grid_128(std::span<const Vec3> image, std::uint32_t width, std::uint32_t height);

// The 3 × 3 median of a plane (edges repeat, NaN ignored by the min and max), rows on the pool.
std::vector<float> median_3x3(std::span<const float> plane, std::size_t width, std::size_t height);

}  // namespace trevanoke::engine
