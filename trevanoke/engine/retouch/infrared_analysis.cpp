/*
 * Finds which part of an infrared page can be used and estimates its local background. A
 * brightness threshold separates light from dark, a flood from the image edges marks the dark
 * surround, the largest remaining component becomes the frame, and a distance transform trims its
 * rim to leave the interior. Only a page that passes the coverage tests goes on to the costly
 * median background. The floods share one stack, which each leaves empty for the next.
 */
#include "trevanoke/engine/retouch/infrared_analysis.h"

#include <algorithm>
#include <atomic>

#include "trevanoke/base/pool.h"
#include "trevanoke/engine/pixel/render_cancel.h"

namespace trevanoke::engine {
namespace {

constexpr int64_t kMedianHalf = 15;  // the window is 31 samples
constexpr uint32_t kInteriorDistance = 25;

}  // namespace

// Slides a sorted window along each row, replacing one sample per step instead of sorting anew.
// Rows are independent and run in parallel.
base::Result<std::vector<uint16_t>> median_filter_rows(const std::vector<uint16_t>& samples,
                                                       std::size_t row_length,
                                                       const base::CancelFlag* cancel) {
  std::vector<uint16_t> out(samples.size());
  if (row_length == 0) return out;
  const std::size_t rows = samples.size() / row_length;
  std::atomic<bool> stop{false};
  const auto len = static_cast<int64_t>(row_length);
  // Mirrors with the edge sample repeated: -1 reads 0 and len reads len - 1. The final clamp
  // serves rows shorter than the window: with len = 5, k = -15 becomes 14, then -5, then 0.
  const auto mirrored = [len](int64_t k) {
    int64_t s = k >= 0 ? k : -k - 1;
    if (s >= len) s = 2 * len - 1 - s;
    return std::clamp<int64_t>(s, 0, len - 1);
  };
  (void)base::parallel_for(rows, [&](std::size_t r) {
    if (stop.load(std::memory_order_relaxed)) return;
    if (is_cancelled(cancel)) {
      stop.store(true, std::memory_order_relaxed);
      return;
    }
    const uint16_t* in = samples.data() + r * row_length;
    uint16_t* o = out.data() + r * row_length;
    std::vector<uint16_t> window;
    window.reserve(2 * kMedianHalf + 1);
    for (int64_t k = -kMedianHalf; k <= kMedianHalf; ++k) window.push_back(in[mirrored(k)]);
    std::sort(window.begin(), window.end());
    for (int64_t x = 0; x < len; ++x) {
      // The middle of 31 sorted samples, stored before the window moves on.
      o[x] = window[kMedianHalf];
      // The sample leaving is x - 15 and the one entering x + 16. With duplicates any equal copy
      // may go, since only values matter.
      const uint16_t gone = in[mirrored(x - kMedianHalf)];
      if (auto it = std::lower_bound(window.begin(), window.end(), gone);
          it != window.end() && *it == gone) {
        window.erase(it);
      }
      const uint16_t come = in[mirrored(x + kMedianHalf + 1)];
      window.insert(std::lower_bound(window.begin(), window.end(), come), come);
    }
  });
  // Rows skipped after a cancel are still zero, so the partial result is withheld.
  if (stop.load() || is_cancelled(cancel)) return std::unexpected(render_superseded());
  return out;
}

// Each block of 64 columns writes its own output rows, so the parallel blocks do not overlap.
std::vector<uint16_t> transpose_samples(const std::vector<uint16_t>& samples,
                                        std::size_t row_length, std::size_t row_count) {
  std::vector<uint16_t> out(row_length * row_count);
  const std::size_t blocks = (row_length + 63) / 64;
  (void)base::parallel_for(blocks, [&](std::size_t b) {
    const std::size_t c1 = std::min(row_length, (b + 1) * 64);
    for (std::size_t c = b * 64; c < c1; ++c)
      for (std::size_t r = 0; r < row_count; ++r)
        out[c * row_count + r] = samples[r * row_length + c];
  });
  return out;
}

base::Result<std::shared_ptr<const InfraredAnalysis>> analyse_infrared_page(
    const base::Plane16& page, const base::CancelFlag* cancel) {
  const std::size_t w = page.width(), h = page.height(), n = w * h;
  std::vector<uint16_t> samples(n);
  for (std::size_t y = 0; y < h; ++y) std::copy_n(page.row(y), w, samples.data() + y * w);

  std::vector<uint64_t> histogram(65536, 0);
  for (const uint16_t s : samples) ++histogram[s];
  // The threshold is half the level at which the running count first passes 99 % of the pixels, so
  // a few very bright samples cannot raise it. If that level is 50000, the threshold is 25000. The
  // default remains only for an empty page.
  const uint64_t p = uint64_t{n} * 99 / 100;
  uint32_t threshold = 32767;
  uint64_t total = 0;
  for (uint32_t i = 0; i < 65536; ++i) {
    total += histogram[i];
    if (total > p) {
      threshold = i / 2;
      break;
    }
  }
  std::vector<uint8_t> bright(n);
  (void)base::parallel_for(h, [&](std::size_t y) {
    for (std::size_t x = 0; x < w; ++x) bright[y * w + x] = samples[y * w + x] > threshold ? 1 : 0;
  });

  // The dark area joined to the image edge.
  std::vector<uint8_t> outside(n, 0);
  std::vector<std::size_t> stack;
  // Marks a pixel as it is pushed, so corners, which both loops offer, enter the stack once.
  const auto seed = [&](std::size_t q) {
    if (!bright[q] && !outside[q]) {
      outside[q] = 1;
      stack.push_back(q);
    }
  };
  for (std::size_t x = 0; x < w && h > 0; ++x) {
    seed(x);
    seed((h - 1) * w + x);
  }
  for (std::size_t y = 0; y < h && w > 0; ++y) {
    seed(y * w);
    seed(y * w + w - 1);
  }
  flood_pixels(
      stack, w, h,
      [&](std::size_t q) {
        if (outside[q] || bright[q]) return false;
        outside[q] = 1;
        return true;
      },
      [](std::size_t) {});

  // The frame: the largest component of what is not outside (the first on equal sizes).
  std::vector<uint32_t> label(n, 0);  // 0: outside or not reached yet
  uint32_t next_label = 0, best_label = 0;
  std::size_t best_size = 0;
  for (std::size_t start = 0; start < n; ++start) {
    // Dark pixels the edge flood did not reach still belong to a component, so enclosed dust stays
    // part of the frame.
    if (outside[start] || label[start] != 0) continue;
    const uint32_t id = ++next_label;
    label[start] = id;
    stack.push_back(start);
    std::size_t size = 0;
    flood_pixels(
        stack, w, h,
        [&](std::size_t r) {
          if (outside[r] || label[r] != 0) return false;
          label[r] = id;
          return true;
        },
        [&](std::size_t) { ++size; });
    if (size > best_size) {
      best_size = size;
      best_label = id;
    }
  }
  std::vector<uint8_t> frame(n, 0);
  // Label 0 also marks outside pixels, so without the first test a page with no component would
  // count entirely as frame.
  for (std::size_t i = 0; i < n; ++i) frame[i] = best_label != 0 && label[i] == best_label;

  // City-block distance to the nearest pixel outside the frame (beyond the image counts).
  std::vector<uint32_t> dist(n);
  // Larger than any real distance here, as a pixel is at most half a side from beyond the image.
  const auto far = static_cast<uint32_t>(std::min<std::size_t>(w + h, UINT32_MAX));
  for (std::size_t i = 0; i < n; ++i) dist[i] = frame[i] ? far : 0;
  // The first pass carries distances from above and the left, the second from below and the right;
  // together they give the exact city-block distance.
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      uint32_t& d = dist[y * w + x];
      const uint32_t up = y > 0 ? dist[(y - 1) * w + x] + 1 : 1;
      const uint32_t left = x > 0 ? dist[y * w + x - 1] + 1 : 1;
      d = std::min({d, up, left});
    }
  }
  for (std::size_t y = h; y-- > 0;) {
    for (std::size_t x = w; x-- > 0;) {
      uint32_t& d = dist[y * w + x];
      const uint32_t down = y + 1 < h ? dist[(y + 1) * w + x] + 1 : 1;
      const uint32_t right = x + 1 < w ? dist[y * w + x + 1] + 1 : 1;
      d = std::min({d, down, right});
    }
  }
  auto analysis = std::make_shared<InfraredAnalysis>();
  analysis->interior.assign(n, 0);
  uint64_t interior = 0, dark_interior = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // In a frame filling the image, column 24 is 25 steps from beyond the left edge and is the
    // first that can be interior.
    if (dist[i] >= kInteriorDistance) {
      analysis->interior[i] = 1;
      ++interior;
      if (!bright[i]) ++dark_interior;
    }
  }
  // The interior must hold at least a quarter of the page and at most 1 % dark pixels: on a
  // million pixels, 250,000 interior ones allow 2,500 dark.
  if (0.25f * static_cast<float>(n) > static_cast<float>(interior) ||
      !(0.01f * static_cast<float>(interior) >= static_cast<float>(dark_interior))) {
    return std::make_shared<const InfraredAnalysis>();
  }
  TREVANOKE_TRY(superseded_if(cancel));
  TREVANOKE_ASSIGN_OR_RETURN(std::vector<uint16_t> rows, median_filter_rows(samples, w, cancel));
  // Transposing lets the row filter run down the columns. A row median followed by a column median
  // approximates a 31 by 31 square median at far lower cost.
  TREVANOKE_ASSIGN_OR_RETURN(std::vector<uint16_t> columns,
                             median_filter_rows(transpose_samples(rows, w, h), h, cancel));
  analysis->background = transpose_samples(columns, h, w);
  TREVANOKE_TRY(superseded_if(cancel));
  // Set only after both medians have finished; the rejecting return above hands back a fresh
  // object without the interior map.
  analysis->accepted = true;
  analysis->interior_count = interior;
  analysis->width = w;
  analysis->height = h;
  return std::shared_ptr<const InfraredAnalysis>(std::move(analysis));
}

}  // namespace trevanoke::engine
