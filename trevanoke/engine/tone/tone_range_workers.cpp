/*
 * Turns photo pixels or already converted triples into luminances and picks percentiles out of
 * long value ranges. The collectors give each chunk its own output slots, or each row its own
 * vector, and keep index order, so the thread count does not show in the result. For a percentile,
 * a heap size function turns the value count into k, a range worker feeds bounded heaps of that
 * size piece by piece and merges them, and root() reads the answer. The box grid and the 3 × 3
 * median work on whole small images instead.
 */
#include "trevanoke/engine/tone/tone_range_workers.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <utility>

#include "trevanoke/base/pool.h"

namespace trevanoke::engine {
namespace {

// A broken invariant of a worker (a piece writing past its slots, a rectangle outside its
// image): no caller passes such input, so it stops the program rather than corrupt memory.
[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "tone range worker: %s\n", what);
  std::abort();
}

// Chunk size for a collector over n items (a collector's minimum piece is one item).
std::size_t collector_chunk(std::size_t n) {
  // Rounds up so that no more than four pieces per thread arise: with 8 threads and 100 items,
  // (100 + 31) / 32 gives chunks of 4, hence 25 pieces.
  const std::size_t pieces = base::default_thread_count() * 4;
  return std::max<std::size_t>(1, (n + pieces - 1) / pieces);
}

template <class Fn>
std::vector<float> map_slots(std::size_t n, Fn&& fn) {
  std::vector<float> out(n);
  (void)base::parallel_chunks(std::span<float>(out), collector_chunk(n),
                              [&](std::size_t chunk, std::span<float> slots) {
                                // This must be the same chunk size that was handed to
                                // parallel_chunks, or values land in the wrong slots. The last
                                // chunk can be shorter, so the loop runs to slots.size().
                                const std::size_t first = chunk * collector_chunk(n);
                                for (std::size_t j = 0; j < slots.size(); ++j) {
                                  slots[j] = fn(first + j);
                                }
                              });
  return out;
}

// Per-row vectors over rows [y0, y1), chained in row order.
template <class RowFn>
std::vector<float> join_rows(std::uint64_t y0, std::uint64_t y1, RowFn&& row) {
  const std::size_t rows = static_cast<std::size_t>(y1 - y0);
  auto pieces = base::parallel_map(rows, [&](std::size_t r) {
    std::vector<float> v;
    row(y0 + r, v);
    return v;
  });
  // Rows can differ in length when a mask drops pixels, so the sizes are added up first and the
  // output is allocated once.
  std::size_t total = 0;
  for (const auto& v : *pieces) total += v.size();
  std::vector<float> out;
  out.reserve(total);
  for (const auto& v : *pieces) out.insert(out.end(), v.begin(), v.end());
  return out;
}

// x1 and y1 are exclusive, so they may equal the image size, and an empty rectangle passes.
void check_rect(const PixelRect& r, std::size_t width, std::size_t height) {
  if (r.x0 > r.x1 || r.y0 > r.y1 || r.x1 > width || r.y1 > height) {
    broken("rectangle outside its image");
  }
}

}  // namespace

BoundedHeap::BoundedHeap(Keep keep, std::size_t k) : keep_(keep), k_(k) {
  values_.reserve(k);
}

// While there is room, x is appended and sifted up. Once full, x replaces the root and is sifted
// down. A smallest-3 heap fed 5, 1, 4 holds 5 at the root; a following 2 overwrites the 5, then
// swaps with 4, leaving 4 as the third smallest of the four.
void BoundedHeap::take(float x) {
  if (values_.size() < k_) {
    values_.push_back(x);
    std::size_t i = values_.size() - 1;
    while (i > 0) {
      const std::size_t parent = (i - 1) / 2;
      if (!before(values_[i], values_[parent])) break;
      std::swap(values_[i], values_[parent]);
      i = parent;
    }
    return;
  }
  // add() lets a zero-capacity heap through to here, and it has no root to compare with.
  if (k_ == 0) return;
  // A largest-k heap takes x when the root orders below it; a smallest-k heap when x orders
  // below the root. Either way: x belongs farther from the root than the root does.
  if (!before(values_[0], x)) return;
  values_[0] = x;
  std::size_t i = 0;
  const std::size_t n = values_.size();
  // The right child is compared with the winner of the first test, so the child that belongs
  // nearest the root moves up and the heap order holds against its sibling too.
  for (;;) {
    const std::size_t l = 2 * i + 1, r = l + 1;
    std::size_t best = i;
    if (l < n && before(values_[l], values_[best])) best = l;
    if (r < n && before(values_[r], values_[best])) best = r;
    if (best == i) break;
    std::swap(values_[i], values_[best]);
    i = best;
  }
}

// The values go through add(), so this heap's own direction and capacity apply. The root equals
// that of a single pass over both ranges when the two heaps share direction and k.
void BoundedHeap::merge(const BoundedHeap& other) {
  for (const float v : other.values_) add(v);
}

// With fewer than k values seen, the root is the extreme of what was seen: the smallest value in a
// largest-k heap, the largest in a smallest-k heap.
std::optional<float> BoundedHeap::root() const {
  if (values_.empty()) return std::nullopt;
  return values_[0];
}

BoundedHeap largest_k(std::span<const float> v, std::size_t k) {
  return bounded_heap_of(BoundedHeap::Keep::kLargest, v.size(), k,
                         [&](std::size_t i) { return v[i]; });
}

BoundedHeap smallest_k(std::span<const float> v, std::size_t k) {
  return bounded_heap_of(BoundedHeap::Keep::kSmallest, v.size(), k,
                         [&](std::size_t i) { return v[i]; });
}

BoundedHeap smallest_k_in_rect(base::PlaneView<const float> plane, std::size_t x0, std::size_t y0,
                               std::size_t w, std::size_t n, std::size_t k) {
  // n need not fill the last row: with w = 4 and n = 10 the last row touched is y0 + 2. Testing w
  // == 0 first keeps the division from running on a zero width, which is accepted when n is 0.
  if (w == 0 || (n > 0 && (x0 + w > plane.width() || y0 + (n - 1) / w >= plane.height()))) {
    if (n > 0) broken("rectangle outside its plane");
  }
  return bounded_heap_of(BoundedHeap::Keep::kSmallest, n, k,
                         [&](std::size_t i) { return plane(x0 + i % w, y0 + i / w); });
}

BoundedHeap smallest_k_at_indices(std::span<const float> v, std::span<const std::size_t> indices,
                                  std::size_t k) {
  return bounded_heap_of(BoundedHeap::Keep::kSmallest, indices.size(), k, [&](std::size_t i) {
    if (indices[i] >= v.size()) broken("index outside its values");
    return v[indices[i]];
  });
}

// m must lie inside `first`, `offsets` and a non-empty `second`; nothing is checked here.
float ToneChangeSource::at(std::size_t m) const {
  float change = first[m];
  if (!second.empty()) change -= second[m];
  return change + offsets[m];
}

BoundedHeap smallest_k_tone_change_at_indices(const ToneChangeSource& source,
                                              std::span<const std::size_t> indices, std::size_t k) {
  return bounded_heap_of(BoundedHeap::Keep::kSmallest, indices.size(), k,
                         [&](std::size_t i) { return source.at(indices[i]); });
}

BoundedHeap smallest_k_tone_change_in_rect(const ToneChangeSource& source, std::size_t x0,
                                           std::size_t y0, std::size_t w, std::size_t stride,
                                           std::size_t n, std::size_t k) {
  if (n > 0 && w == 0) broken("rectangle without width");
  // The source is flat, so the row is scaled by the map's stride, not by w: x0 = 2, y0 = 1, w = 3,
  // stride = 10 and i = 4 read index 2 + 1 + 2 · 10 = 23.
  return bounded_heap_of(BoundedHeap::Keep::kSmallest, n, k, [&](std::size_t i) {
    return source.at(x0 + i % w + (y0 + i / w) * stride);
  });
}

void merge_largest_k(BoundedHeap& into, const BoundedHeap& other) {
  into.merge(other);
}
void merge_smallest_k(BoundedHeap& into, const BoundedHeap& other) {
  into.merge(other);
}

std::size_t highlight_heap_size(std::size_t n) {
  // The k-th largest of n values has ascending index n - k, here 99 (n - 1) / 100 rounded down.
  // For n = 1000 that index is 989, so k is 11.
  return n == 0 ? 0 : n - 99 * (n - 1) / 100;
}
std::size_t black_heap_size(std::size_t n) {
  // The root has ascending index (n - 1) / 1000 rounded down: 1000 values give k = 1, 1001 give k
  // = 2.
  return n == 0 ? 0 : (n - 1) / 1000 + 1;
}
std::size_t local_tone_heap_size(std::size_t n) {
  if (n == 0) return 0;
  // For n = 5000 the product is about 4.999, cut to 4, so k is 5. A float cannot hold every large
  // count exactly, so this can differ from the integer rule of black_heap_size.
  const float product = static_cast<float>(n - 1) * 0.001f;
  return std::min(n, static_cast<std::size_t>(product) + 1);
}

float min_ignoring_nan(std::span<const float> v) {
  const std::size_t chunk = std::max(kHeapMinPiece, collector_chunk(v.size()));
  const std::size_t pieces = base::chunk_count(v.size(), chunk);
  auto mins = base::parallel_map(pieces, [&](std::size_t p) {
    // Starting from infinity means a piece holding only NaN yields +infinity, which cannot
    // displace a real minimum from another piece.
    float m = std::numeric_limits<float>::infinity();
    const std::size_t end = std::min(v.size(), (p + 1) * chunk);
    for (std::size_t i = p * chunk; i < end; ++i) {
      if (v[i] < m) m = v[i];  // a NaN compares false and leaves m
    }
    return m;
  });
  float m = std::numeric_limits<float>::infinity();
  for (const float x : *mins) m = std::fmin(m, x);
  return m;
}

Vec3 measure_pixel_prophoto(const Vec3& sample, const PixelContext& ctx) {
  const Vec3 scene = scene_color(sample, ctx, nullptr);
  Vec3 wide = mul(kTo2020, scene);
  for (float& c : wide) c *= ctx.stages.exposure_gain;
  return mul(kRgbToPro, mul(kFrom2020, wide));
}

float measure_pixel_luminance(const Vec3& sample, const PixelContext& ctx) {
  // Sharing measure_pixel_prophoto keeps luminances taken straight from the photo equal to those
  // computed later from triples it produced.
  return prophoto_luminance(measure_pixel_prophoto(sample, ctx));
}

std::vector<float> collect_rect_luminance(base::ImageView3<const float> photo,
                                          const PixelRect& rect, const PixelContext& ctx) {
  check_rect(rect, photo.width(), photo.height());
  // An empty rectangle may have w = 0; n is then 0 too, so the modulo and division by w below
  // never run.
  const std::size_t w = static_cast<std::size_t>(rect.x1 - rect.x0);
  const std::size_t n = w * static_cast<std::size_t>(rect.y1 - rect.y0);
  return map_slots(n, [&](std::size_t i) {
    return measure_pixel_luminance(pixel_at(photo, static_cast<std::size_t>(rect.x0) + i % w,
                                            static_cast<std::size_t>(rect.y0) + i / w),
                                   ctx);
  });
}

std::vector<float> collect_covered_luminance(base::ImageView3<const float> photo,
                                             const PixelRect& rect,
                                             std::span<const std::uint8_t> mask,
                                             std::size_t mask_stride, const PixelContext& ctx) {
  check_rect(rect, photo.width(), photo.height());
  // The mask is indexed by image coordinates, not relative to the rectangle. It has to reach just
  // past the last pixel read, so with stride 10, x1 = 4 and y1 = 3 it needs 24 bytes, not 30. An
  // empty rectangle skips the test, as y1 - 1 would wrap at y1 = 0.
  if (rect.y1 > rect.y0 && rect.x1 > rect.x0 &&
      (rect.x1 > mask_stride || (rect.y1 - 1) * mask_stride + rect.x1 > mask.size())) {
    broken("mask index outside the mask");
  }
  return join_rows(rect.y0, rect.y1, [&](std::uint64_t y, std::vector<float>& out) {
    for (std::uint64_t x = rect.x0; x < rect.x1; ++x) {
      // The byte must be exactly 1; other non-zero values count as outside.
      if (mask[y * mask_stride + x] != 1) continue;
      out.push_back(measure_pixel_luminance(pixel_at(photo, x, y), ctx));
    }
  });
}

std::vector<float> prophoto_luminance_of_rows(std::span<const Vec3> pixels, std::size_t stride,
                                              const PixelRect& rect) {
  // Unlike the mask test above, this asks for the whole last row, up to y1 · stride.
  if (rect.x0 > rect.x1 || rect.x1 > stride ||
      (rect.y1 > rect.y0 && rect.y1 * stride > pixels.size())) {
    broken("rectangle row outside the image");
  }
  return join_rows(rect.y0, rect.y1, [&](std::uint64_t y, std::vector<float>& out) {
    out.reserve(rect.x1 - rect.x0);
    for (std::uint64_t x = rect.x0; x < rect.x1; ++x) {
      out.push_back(prophoto_luminance(pixels[y * stride + x]));
    }
  });
}

std::vector<float> prophoto_luminance(std::span<const Vec3> pixels) {
  return map_slots(pixels.size(), [&](std::size_t i) { return prophoto_luminance(pixels[i]); });
}

std::vector<float> prophoto_log_luminance(std::span<const Vec3> pixels) {
  return map_slots(pixels.size(), [&](std::size_t i) {
    // The floor turns black and negative luminances into -12 instead of minus infinity or NaN.
    return std::log2(std::max(prophoto_luminance(pixels[i]), 0x1p-12f));
  });
}

std::array<std::uint32_t, 2> box_grid_size(std::uint64_t w, std::uint64_t h) {
  // A 6000 × 4000 image gives s ≈ 0.0213 and a 128 × 85 grid. The cap at 1 leaves a 100 × 50 image
  // at its own size, and at 6000 × 10 the short side rounds to 0 and is lifted to 1.
  const float s = std::min(128.0f / static_cast<float>(std::max(w, h)), 1.0f);
  const auto side = [&](std::uint64_t n) {
    return std::max<std::uint32_t>(
        1, static_cast<std::uint32_t>(std::round(static_cast<float>(n) * s)));
  };
  return {side(w), side(h)};
}

Span grid_band(std::uint64_t c, std::uint64_t n, std::uint64_t length) {
  // Each band ends where the next begins, so no sample is skipped: 10 samples in 4 cells give [0,
  // 2), [2, 5), [5, 7), [7, 10). When n exceeds length, the begin + 1 keeps a band from being
  // empty and neighbours may share a sample. n must not be 0.
  const std::uint64_t begin = length * c / n;
  const std::uint64_t end = std::max(begin + 1, length * (c + 1) / n);
  return {static_cast<std::size_t>(begin), static_cast<std::size_t>(end)};
}

BoxGrid box_grid_128(std::span<const Vec3> image, std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0 || image.size() != std::size_t{width} * height) {
    broken("box grid of an empty or mis-sized image");
  }
  const auto [gw, gh] = box_grid_size(width, height);
  BoxGrid grid;
  grid.width = gw;
  grid.height = gh;
  grid.cells.resize(std::size_t{gw} * gh);
  for (std::uint32_t r = 0; r < gh; ++r) {
    // The band rule's 32-bit products stay in range: a side is at most 2^32 - 1 and a cell
    // index below 129, so the 64-bit band arithmetic gives the same bands.
    const Span rows = grid_band(r, gh, height);
    for (std::uint32_t c = 0; c < gw; ++c) {
      const Span cols = grid_band(c, gw, width);
      // The float sums run in row order on the calling thread, so their rounding does not vary
      // with the pool.
      Vec3 sum{0, 0, 0};
      for (std::size_t y = rows.begin; y < rows.end; ++y) {
        for (std::size_t x = cols.begin; x < cols.end; ++x) {
          for (int k = 0; k < 3; ++k) sum[k] += image[y * width + x][k];
        }
      }
      // grid_band gives at least one sample each way, so the count is never 0.
      const float count = static_cast<float>((rows.end - rows.begin) * (cols.end - cols.begin));
      for (int k = 0; k < 3; ++k) grid.cells[std::size_t{r} * gw + c][k] = sum[k] / count;
    }
  }
  return grid;
}

namespace {

// std::fmin and std::fmax in line (the other value when one is NaN, the first when both are, the
// second of two equal values, as the C library gives them): the median's were calls, most of
// its time.
float min_of(float a, float b) {
  // A NaN in a makes the comparison false and selects b, so only b needs its own test.
  return std::isnan(b) ? a : (a < b ? a : b);
}
float max_of(float a, float b) {
  return std::isnan(b) ? a : (a > b ? a : b);
}

}  // namespace

// Takes the median of nine as the median of three numbers: the greatest row minimum, the median of
// the row middles and the least row maximum. Rows (1, 5, 9), (2, 3, 8) and (4, 6, 7) give 4, 5 and
// 7, hence 5.
std::vector<float> median_3x3(std::span<const float> plane, std::size_t width, std::size_t height) {
  if (plane.size() != width * height) broken("median of a mis-sized plane");
  const auto med3 = [](float a, float b, float c) {
    return max_of(min_of(a, b), min_of(max_of(a, b), c));
  };
  // Each row's least, middle and greatest of the three samples about each pixel, made once for
  // the three output rows that read them.
  const std::size_t n = width * height;
  std::vector<float> lo(n), mid(n), hi(n);
  (void)base::parallel_for(height, [&](std::size_t y) {
    const float* row = plane.data() + y * width;
    for (std::size_t x = 0; x < width; ++x) {
      // Clamping the neighbours repeats the edge sample; in a plane one pixel wide all three are
      // the same.
      const float a = row[x == 0 ? 0 : x - 1], b = row[x], c = row[std::min(x + 1, width - 1)];
      const std::size_t i = y * width + x;
      lo[i] = min_of(min_of(a, b), c);
      hi[i] = max_of(max_of(a, b), c);
      mid[i] = med3(a, b, c);
    }
  });
  std::vector<float> out(n, 0.0f);
  (void)base::parallel_for(height, [&](std::size_t y) {
    // Reads the sorted triples of the rows above and below, which other workers may have made, so
    // the first loop has to be complete before this one starts.
    const std::size_t r0 = (y == 0 ? 0 : y - 1) * width, r1 = y * width,
                      r2 = std::min(y + 1, height - 1) * width;
    for (std::size_t x = 0; x < width; ++x) {
      out[r1 + x] = med3(max_of(max_of(lo[r0 + x], lo[r1 + x]), lo[r2 + x]),
                         med3(mid[r0 + x], mid[r1 + x], mid[r2 + x]),
                         min_of(min_of(hi[r0 + x], hi[r1 + x]), hi[r2 + x]));
    }
  });
  return out;
}

}  // namespace trevanoke::engine
