#include "trevanoke/raw/decompressors/crx_decoder.h"

#include <fmt/format.h>

#include <tbb/task_group.h>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "trevanoke/base/pool.h"
#include "trevanoke/raw/decompressors/crx_lanes.h"
#include "trevanoke/raw/decompressors/parallel.h"

namespace trevanoke::raw {

namespace {

constexpr std::array<int64_t, 6> kStepTable{40, 45, 51, 57, 64, 72};
constexpr int64_t kMaxStep = 0x7FFFFFFF;
constexpr uint32_t kPlanePoll = 64;
constexpr uint32_t kPassPoll = 256;
constexpr uint64_t kDequantChunk = 65536;
// The lines a band decoded ahead keeps ready.
constexpr uint64_t kRingLines = 64;
// The clamped lines of each plane on their way into the mosaic: planes that start together drift
// apart by tens of lines, and beyond the ring a plane stores its lines alone.
constexpr uint64_t kCellLines = 128;
// The most tasks that map the mosaic's pages in.
constexpr std::size_t kPageTasks = 2;

struct Markers {
  uint16_t tile, plane, subband;
};
Markers markers_of(uint16_t version) {
  return version == 0x200 ? Markers{0xFF11, 0xFF12, 0xFF13} : Markers{0xFF01, 0xFF02, 0xFF03};
}

RawResult<uint64_t> add_position(uint64_t a, uint64_t b) {
  uint64_t sum;
  if (__builtin_add_overflow(a, b, &sum)) return corrupt("CRX header");
  return sum;
}

template <class T>
RawResult<T> payload_value(base::ByteView block, uint64_t at) {
  auto v = block.read_at<T>(at, base::ByteOrder::kBig);
  if (!v) return corrupt("CRX tile header");
  return *v;
}

// One level of the wavelet geometry of a plane.
struct CrxLevel {
  uint64_t width = 0, height = 0;
  uint64_t low_width = 0, high_width = 0, low_height = 0, high_height = 0;
};

std::array<CrxLevel, 3> level_geometry(uint64_t w, uint64_t h, bool left, bool right) {
  std::array<CrxLevel, 3> out{};
  for (std::size_t k = 0; k < 3; ++k) {
    CrxLevel& l = out[k];
    l.width = w;
    l.height = h;
    l.low_height = (h + 1) / 2;
    l.high_height = h / 2;
    if (right) {
      l.high_width = w / 2 + 1;
      l.low_width = k < 2 ? ((w / 2 + 1) | 1) : w / 2 + 1;
    } else {
      l.low_width = (w + 1) / 2;
      l.high_width = w / 2 + (left ? 1 : 0);
    }
    w = l.low_width;
    h = l.low_height;
  }
  return out;
}

int32_t wrap_add(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
int32_t wrap_sub(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}
// (a + b + 2) >> 2 and (a + b) >> 1 on wrapping 32-bit sums, shifted arithmetically.
int32_t quarter_sum(int32_t a, int32_t b) {
  return wrap_add(wrap_add(a, b), 2) >> 2;
}
int32_t half_sum(int32_t a, int32_t b) {
  return wrap_add(a, b) >> 1;
}

// The inverse lifting over lines of `lanes` values: value e of line i lies at base[i * lanes + e]
// for low, high and out alike. One lane is one line of samples; a plane's width of lanes runs
// the vertical pass over all its columns at once.
void inverse_lifting_lanes(const int32_t* low, uint64_t nl, const int32_t* high, uint64_t nh,
                           int32_t* out, uint64_t n, bool left, bool right, uint64_t lanes) {
  if (lanes == 1) {
    crx_lift_row(low, nl, high, nh, out, n, left, right);
    return;
  }
  if (n == 0 || nl == 0) return;
  if (nh == 0) {
    std::copy_n(low, lanes, out);
    return;
  }
  const uint64_t a = left ? 1 : 0;
  auto low_line = [&](uint64_t i) { return low + std::min(i, nl - 1) * lanes; };
  // high[min(max(i, 0), nh − 1)], i given as a + index − 1 ≥ −1.
  auto high_line = [&](uint64_t plus_one) {
    const uint64_t i = plus_one == 0 ? 0 : plus_one - 1;
    return high + std::min(i, nh - 1) * lanes;
  };
  for (uint64_t i = 0; i < (n + 1) / 2; ++i) {
    crx_lift_even_lines(low_line(i), high_line(a + i), high_line(a + i + 1), out + 2 * i * lanes,
                        lanes);
  }
  for (uint64_t i = 0; i < n / 2; ++i) {
    const int32_t* even = out + 2 * i * lanes;
    const int32_t* h = high_line(a + i + 1);
    int32_t* o = out + (2 * i + 1) * lanes;
    if (2 * i + 2 < n) {
      crx_lift_odd_lines(even, out + (2 * i + 2) * lanes, h, o, lanes);
    } else if (!right) {
      crx_lift_odd_lines(even, even, h, o, lanes);
    } else {
      // The even sample beyond the last output, from the right neighbour's coefficients.
      const int32_t* l = low_line(i + 1);
      const int32_t* h1 = high_line(a + i + 2);
      for (uint64_t e = 0; e < lanes; ++e) {
        const int32_t next = wrap_sub(l[e], quarter_sum(h[e], h1[e]));
        o[e] = wrap_add(half_sum(even[e], next), h[e]);
      }
    }
  }
}

int32_t saturating_product(int32_t c, int64_t step) {
  const int64_t p = int64_t{c} * step;
  if (p > INT32_MAX) return INT32_MAX;
  if (p < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(p);
}

// The fixed step of a subband without a map.
int64_t fixed_step(const CrxSubband& s) {
  if (!s.has_quantizer_fields) return crx_step_for_parameter(static_cast<uint32_t>(s.quantizer));
  if (s.quantizer < 0) return kMaxStep;
  return s.quantizer == 0 ? 1 : s.quantizer;
}

// Dequantises row j (width coefficients) of subband `band`.
RawStatus dequantize_row(const CrxSubband& s, uint32_t band, uint64_t j, int32_t* row,
                         uint64_t width, const CrxQuantMap* map) {
  if (!s.has_quantizer_fields || s.multiplier == 0) {
    const int64_t step = fixed_step(s);
    if (step != 1) crx_scale_line(row, width, static_cast<int32_t>(step));
    return {};
  }
  if (map == nullptr) return corrupt("CRX quantization map missing");
  auto map_at = [&](uint64_t r, uint64_t column) -> RawResult<int64_t> {
    if (r >= map->height || column >= map->width) return corrupt("CRX quantization map too small");
    return map->values[r * map->width + column];
  };
  for (uint64_t i = 0; i < width; ++i) {
    int64_t qp;
    if (band >= 7) {
      TREVANOKE_ASSIGN_OR_RETURN(qp, map_at(j, i / 4));
    } else {
      TREVANOKE_ASSIGN_OR_RETURN(const int64_t a, map_at(2 * j, i / 2));
      TREVANOKE_ASSIGN_OR_RETURN(const int64_t b,
                                 map_at(std::min<uint64_t>(2 * j + 1, map->height - 1), i / 2));
      qp = (a + b) / 2;
    }
    if (qp < 124) return corrupt("CRX quantization parameter");
    const int64_t qs = qp > 273 ? kMaxStep : (kStepTable[(qp - 124) % 6] << ((qp - 124) / 6)) / 64;
    int64_t step = qs * int64_t{s.multiplier} / 8 + s.quantizer;
    step = step < 2 ? 1 : std::min(step, kMaxStep);
    row[i] = saturating_product(row[i], step);
  }
  return {};
}

RawStatus dequantize_subband(const CrxSubband& s, uint32_t band, uint64_t width,
                             std::vector<int32_t>& values, const CrxQuantMap* map,
                             const CancelFlag* cancel) {
  if (!s.has_quantizer_fields || s.multiplier == 0) {
    const int64_t step = fixed_step(s);
    for (uint64_t begin = 0; begin < values.size(); begin += kDequantChunk) {
      if (is_cancelled(cancel)) return cancelled();
      const uint64_t end = std::min<uint64_t>(values.size(), begin + kDequantChunk);
      if (step != 1) crx_scale_line(values.data() + begin, end - begin, static_cast<int32_t>(step));
    }
    return {};
  }
  if (map == nullptr) return corrupt("CRX quantization map missing");
  const uint64_t rows = width == 0 ? 0 : values.size() / width;
  for (uint64_t j = 0; j < rows; ++j) {
    if (j % kPlanePoll == 0 && is_cancelled(cancel)) return cancelled();
    TREVANOKE_TRY(dequantize_row(s, band, j, values.data() + j * width, width, map));
  }
  return {};
}

// The bytes of a subband, or Corrupt "CRX subband past the data".
RawResult<base::ByteView> subband_bytes(base::ByteView data, const CrxSubband& s) {
  if (s.start > s.end || s.end > data.size()) return corrupt("CRX subband past the data");
  return base::ByteView(data.data() + s.start, s.end - s.start);
}

// The rows of a rebuilt plane, handed over one at a time (row index, width values).
using CrxRowSink = std::function<void(uint64_t, const int32_t*)>;

// Row r of a level's horizontal pass (width values): the low_height rows from (low, band 0),
// then the high_height rows from (band 1, band 2).
void horizontal_row(const CrxLevel& l, const std::vector<int32_t>& low,
                    const std::array<std::vector<int32_t>, 3>& bands, bool left, bool right,
                    uint64_t r, int32_t* out) {
  const bool upper = r < l.low_height;
  const uint64_t row = upper ? r : r - l.low_height;
  const int32_t* lo = upper ? low.data() + row * l.low_width : bands[1].data() + row * l.low_width;
  const int32_t* hi =
      upper ? bands[0].data() + row * l.high_width : bands[2].data() + row * l.high_width;
  inverse_lifting_lanes(lo, l.low_width, hi, l.high_width, out, l.width, left, right, 1);
}

// A wavelet plane of w × h rebuilt band by band, each level whole.
RawResult<std::vector<int32_t>> decode_wavelet_plane(base::ByteView data, const CrxPlane& plane,
                                                     uint64_t w, uint64_t h, bool left, bool right,
                                                     const CrxQuantMap* map,
                                                     const CancelFlag* cancel) {
  if (left && right) return unsupported("C-RAW tiles between two neighbours");
  const auto levels = level_geometry(w, h, left, right);
  const CrxLevel& lowest = levels[2];
  if (lowest.low_width == 0 || lowest.low_height == 0) return corrupt("CRX plane too small");
  if (plane.subbands.size() != 10) return corrupt("CRX subband sizes");
  auto as32 = [](uint64_t v) { return static_cast<uint32_t>(std::min<uint64_t>(v, UINT32_MAX)); };

  // The bands of a level are coded apart: they are decoded side by side on the pool (the lowest
  // band with the last level's), and dequantised once all of them are decoded. The first error
  // in band order is the one a decode in that order would meet first.
  std::vector<int32_t> low;
  for (std::size_t k = 3; k-- > 0;) {
    const CrxLevel& l = levels[k];
    const uint32_t b = static_cast<uint32_t>(1 + 3 * (2 - k));
    std::array<std::vector<int32_t>, 3> bands;
    const std::array<std::pair<uint64_t, uint64_t>, 3> sizes{
        std::pair{l.high_width, l.low_height}, std::pair{l.low_width, l.high_height},
        std::pair{l.high_width, l.high_height}};
    const bool with_lowest = k == 2;
    TREVANOKE_TRY(parallel_for_each_index(with_lowest ? 4 : 3, [&](std::size_t task) -> RawStatus {
      if (with_lowest && task == 0) {
        TREVANOKE_ASSIGN_OR_RETURN(const base::ByteView band0,
                                   subband_bytes(data, plane.subbands[0]));
        TREVANOKE_ASSIGN_OR_RETURN(
            low, decode_crx_plane(band0, as32(lowest.low_width), as32(lowest.low_height), cancel));
        return dequantize_subband(plane.subbands[0], 0, lowest.low_width, low, map, cancel);
      }
      const std::size_t t = with_lowest ? task - 1 : task;
      TREVANOKE_ASSIGN_OR_RETURN(const base::ByteView bytes,
                                 subband_bytes(data, plane.subbands[b + t]));
      TREVANOKE_ASSIGN_OR_RETURN(
          bands[t], decode_crx_subband(bytes, as32(sizes[t].first), as32(sizes[t].second), cancel));
      return {};
    }));
    TREVANOKE_TRY(parallel_for_each_index(3, [&](std::size_t t) {
      return dequantize_subband(plane.subbands[b + t], static_cast<uint32_t>(b + t), sizes[t].first,
                                bands[t], map, cancel);
    }));
    if (l.low_width == 0 || low.size() != l.low_height * l.low_width || l.high_width == 0 ||
        bands[0].size() != l.low_height * l.high_width ||
        bands[1].size() != l.high_height * l.low_width ||
        l.low_height + l.high_height != l.height ||
        bands[2].size() != l.high_height * l.high_width) {
      return corrupt("CRX subband sizes");
    }
    TREVANOKE_ASSIGN_OR_RETURN(std::vector<int32_t> across,
                               crx_zeroed_buffer<int32_t>(l.height * l.width));
    for (uint64_t r = 0; r < l.height; ++r) {
      if (r % kPassPoll == 0 && is_cancelled(cancel)) return cancelled();
      horizontal_row(l, low, bands, left, right, r, across.data() + r * l.width);
    }
    low.clear();
    low.shrink_to_fit();
    for (auto& band : bands) std::vector<int32_t>().swap(band);
    if (is_cancelled(cancel)) return cancelled();
    TREVANOKE_ASSIGN_OR_RETURN(std::vector<int32_t> down,
                               crx_zeroed_buffer<int32_t>(l.height * l.width));
    inverse_lifting_lanes(across.data(), l.low_height, across.data() + l.low_height * l.width,
                          l.high_height, down.data(), l.height, false, false, l.width);
    low = std::move(down);
  }
  return low;
}

// The dequantised lines of one subband, in order, through a small ring. Whoever holds the band's
// decoder (a flag taken without waiting) decodes its next line into the ring: a task of the pool
// that runs ahead of the plane's rebuild, or the rebuild itself when it finds no line ready and
// the decoder free, so that the rebuild never waits for a task that has not started. A task ends
// when the ring is full, and the rebuild starts another once it has taken a quarter of the ring,
// so that no thread of the pool waits on a full ring.
class BandFeed {
 public:
  static RawResult<std::unique_ptr<BandFeed>> open(base::ByteView bytes, uint32_t width,
                                                   uint32_t height, const CrxSubband& info,
                                                   uint32_t band, const CrxQuantMap* map,
                                                   uint64_t capacity) {
    TREVANOKE_ASSIGN_OR_RETURN(CrxSubbandLines lines, CrxSubbandLines::open(bytes, width, height));
    auto feed = std::unique_ptr<BandFeed>(
        new BandFeed(std::move(lines), width, height, info, band, map, capacity));
    TREVANOKE_ASSIGN_OR_RETURN(feed->ring_, crx_zeroed_buffer<int32_t>(capacity * width));
    return feed;
  }

  uint64_t width() const { return width_; }

  // Lets tasks of `group` decode ahead from now on, and starts the first.
  void run_ahead(tbb::task_group& group, const CancelFlag* cancel) {
    group_ = &group;
    cancel_ = cancel;
    start_task();
  }

  // The next line (width values, valid until the next call), or the error decoding it met.
  RawResult<const int32_t*> next() {
    const uint64_t j = taken_++;
    released_.store(j, std::memory_order_seq_cst);
    if (group_ != nullptr && !running_.load(std::memory_order_seq_cst) &&
        produced_.load(std::memory_order_acquire) - j <= capacity_ - capacity_ / 4) {
      start_task();
    }
    for (uint64_t spins = 0;;) {
      if (produced_.load(std::memory_order_acquire) > j) break;
      if (failed_.load(std::memory_order_acquire)) return std::unexpected(*error_);
      if (!busy_.test_and_set(std::memory_order_acquire)) {
        if (produced_.load(std::memory_order_relaxed) <= j &&
            !failed_.load(std::memory_order_relaxed)) {
          step();
        }
        busy_.clear(std::memory_order_release);
      } else {
        // The holder is decoding one line; should it not be running, the thread is given up.
        if (++spins % 64 == 0) {
          std::this_thread::yield();
        } else {
          pause();
        }
      }
    }
    return ring_.data() + (j % capacity_) * width_;
  }

  // No further task starts; those running end at their next look.
  void close() { closed_.store(true, std::memory_order_seq_cst); }

 private:
  BandFeed(CrxSubbandLines lines, uint32_t width, uint32_t height, const CrxSubband& info,
           uint32_t band, const CrxQuantMap* map, uint64_t capacity)
      : lines_(std::move(lines)),
        width_(width),
        height_(height),
        info_(&info),
        band_(band),
        map_(map),
        capacity_(capacity) {}

  static void pause() {
#if defined(__x86_64__)
    __builtin_ia32_pause();
#endif
  }

  bool finished() const {
    return closed_.load(std::memory_order_acquire) || failed_.load(std::memory_order_acquire) ||
           produced_.load(std::memory_order_acquire) >= height_;
  }

  // Starts a task unless one runs or nothing is left to do.
  void start_task() {
    if (finished()) return;
    bool idle = false;
    if (!running_.compare_exchange_strong(idle, true, std::memory_order_seq_cst)) return;
    group_->run([this] { produce(); });
  }

  // Decodes lines ahead of next() until the ring is full, the band ends, fails, is closed or is
  // cancelled.
  void produce() {
    for (;;) {
      for (uint64_t n = 0;; ++n) {
        if (finished() || (n % kPlanePoll == 0 && is_cancelled(cancel_))) break;
        const uint64_t p = produced_.load(std::memory_order_acquire);
        if (p - released_.load(std::memory_order_seq_cst) >= capacity_) break;
        if (!busy_.test_and_set(std::memory_order_acquire)) {
          if (!failed_.load(std::memory_order_relaxed) &&
              produced_.load(std::memory_order_relaxed) -
                      released_.load(std::memory_order_seq_cst) <
                  capacity_) {
            step();
          }
          busy_.clear(std::memory_order_release);
        } else {
          pause();
        }
      }
      running_.store(false, std::memory_order_seq_cst);
      // next() may have found the task running just before it stopped: look again.
      if (finished() || is_cancelled(cancel_) ||
          produced_.load(std::memory_order_acquire) - released_.load(std::memory_order_seq_cst) >
              capacity_ - capacity_ / 4) {
        return;
      }
      bool idle = false;
      if (!running_.compare_exchange_strong(idle, true, std::memory_order_seq_cst)) return;
    }
  }

  // The next line into its slot, by the holder of the decoder.
  void step() {
    const uint64_t j = produced_.load(std::memory_order_relaxed);
    int32_t* slot = ring_.data() + (j % capacity_) * width_;
    const RawStatus status = [&]() -> RawStatus {
      TREVANOKE_TRY(lines_.next(slot));
      return dequantize_row(*info_, band_, j, slot, width_, map_);
    }();
    if (!status) {
      error_ = status.error();
      failed_.store(true, std::memory_order_release);
      return;
    }
    produced_.store(j + 1, std::memory_order_release);
  }

  CrxSubbandLines lines_;  // used by the holder of busy_ only
  uint64_t width_, height_;
  const CrxSubband* info_;
  uint32_t band_;
  const CrxQuantMap* map_;
  uint64_t capacity_;
  std::vector<int32_t> ring_;
  std::optional<RawError> error_;  // set before failed_
  uint64_t taken_ = 0;             // next()'s own count
  tbb::task_group* group_ = nullptr;
  const CancelFlag* cancel_ = nullptr;
  std::atomic_flag busy_;
  std::atomic<uint64_t> produced_{0};
  std::atomic<uint64_t> released_{0};  // lines before it are no longer read
  std::atomic<bool> failed_{false};
  std::atomic<bool> closed_{false};
  std::atomic<bool> running_{false};
};

// One wavelet level's output rows, in order, each made when asked for from a line of each of the
// level's three bands and the rows of the level below (or, for the lowest level, its low band,
// whole: a 64th of the plane), so that no level holds more than a few rows. The values are those
// of the whole-band rebuild: the same horizontal and vertical lifting, row by row.
class LevelRows {
 public:
  static RawResult<std::unique_ptr<LevelRows>> open(base::ByteView data, const CrxPlane& plane,
                                                    const CrxLevel& l, uint32_t first_band,
                                                    bool left, bool right, const CrxQuantMap* map,
                                                    std::unique_ptr<LevelRows> lower,
                                                    const std::vector<int32_t>* lowest,
                                                    uint64_t ring_lines) {
    auto rows = std::unique_ptr<LevelRows>(new LevelRows(l, left, right));
    rows->lower_ = std::move(lower);
    rows->lowest_ = lowest;
    const std::array<std::pair<uint64_t, uint64_t>, 3> sizes{
        std::pair{l.high_width, l.low_height}, std::pair{l.low_width, l.high_height},
        std::pair{l.high_width, l.high_height}};
    auto as32 = [](uint64_t v) { return static_cast<uint32_t>(std::min<uint64_t>(v, UINT32_MAX)); };
    for (uint32_t t = 0; t < 3; ++t) {
      const CrxSubband& info = plane.subbands[first_band + t];
      TREVANOKE_ASSIGN_OR_RETURN(const base::ByteView bytes, subband_bytes(data, info));
      TREVANOKE_ASSIGN_OR_RETURN(
          rows->bands_[t], BandFeed::open(bytes, as32(sizes[t].first), as32(sizes[t].second), info,
                                          first_band + t, map, ring_lines));
    }
    const uint64_t w = l.width;
    TREVANOKE_ASSIGN_OR_RETURN(rows->buffer_, crx_zeroed_buffer<int32_t>(7 * w));
    int32_t* at = rows->buffer_.data();
    for (int32_t*& row : {std::ref(rows->even_), std::ref(rows->next_even_), std::ref(rows->odd_),
                          std::ref(rows->scratch_)}) {
      row = at;
      at += w;
    }
    for (int32_t*& row : rows->high_rows_) {
      row = at;
      at += w;
    }
    return rows;
  }

  // The feed of the level's band t (0 to 2), and the level below (or none).
  BandFeed& band(uint32_t t) { return *bands_[t]; }
  LevelRows* lower() { return lower_.get(); }

  // The next output row (l.width values, valid until the next call).
  RawResult<const int32_t*> next() {
    const uint64_t n = l_.height, nh = l_.high_height;
    if (emitted_ == n) return corrupt("CRX subband sizes");
    ++emitted_;
    if (nh == 0) {
      TREVANOKE_TRY(low_half_row(0, even_));
      return even_;
    }
    if (emitted_ == 1) TREVANOKE_TRY(make_even(0, even_));
    if (!even_given_) {
      even_given_ = true;
      return even_;
    }
    // Odd row 2i + 1.
    const uint64_t i = pair_;
    TREVANOKE_ASSIGN_OR_RETURN(const int32_t* h, high_row(std::min(i, nh - 1)));
    const uint64_t w = l_.width;
    if (2 * i + 2 < n) {
      TREVANOKE_TRY(make_even(i + 1, next_even_));
      // make_even may have replaced the cached high row h pointed at: look it up again.
      TREVANOKE_ASSIGN_OR_RETURN(h, high_row(std::min(i, nh - 1)));
      crx_lift_odd_lines(even_, next_even_, h, odd_, w);
    } else {
      crx_lift_odd_lines(even_, even_, h, odd_, w);
    }
    std::swap(even_, next_even_);
    ++pair_;
    even_given_ = false;
    return odd_;
  }

 private:
  LevelRows(const CrxLevel& l, bool left, bool right) : l_(l), left_(left), right_(right) {}

  // The next line of band t, dequantised (valid until band t's next line is asked for).
  RawResult<const int32_t*> band_line(uint32_t t) { return bands_[t]->next(); }

  // Row r of the horizontal pass's low half: the level below's row r and band 0's line r.
  RawStatus low_half_row(uint64_t r, int32_t* out) {
    const int32_t* lo;
    if (lower_) {
      TREVANOKE_ASSIGN_OR_RETURN(lo, lower_->next());
    } else {
      lo = lowest_->data() + r * l_.low_width;
    }
    TREVANOKE_ASSIGN_OR_RETURN(const int32_t* hi, band_line(0));
    inverse_lifting_lanes(lo, l_.low_width, hi, l_.high_width, out, l_.width, left_, right_, 1);
    return {};
  }

  // Row j of the horizontal pass's high half (bands 1 and 2), the last three made kept; they
  // are asked for in increasing order.
  RawResult<const int32_t*> high_row(uint64_t j) {
    for (std::size_t k = 0; k < 3; ++k) {
      if (high_index_[k] == j) return high_rows_[k];
    }
    if (j != next_high_) return corrupt("CRX subband sizes");
    const std::size_t k = oldest_;
    oldest_ = (oldest_ + 1) % 3;
    TREVANOKE_ASSIGN_OR_RETURN(const int32_t* lo, band_line(1));
    TREVANOKE_ASSIGN_OR_RETURN(const int32_t* hi, band_line(2));
    inverse_lifting_lanes(lo, l_.low_width, hi, l_.high_width, high_rows_[k], l_.width, left_,
                          right_, 1);
    high_index_[k] = j;
    ++next_high_;
    return high_rows_[k];
  }

  // Even output row i from the low half's row i and the high half's rows max(i − 1, 0) and
  // min(i, nh − 1).
  RawStatus make_even(uint64_t i, int32_t* out) {
    const uint64_t nh = l_.high_height;
    TREVANOKE_TRY(low_half_row(i, scratch_));
    TREVANOKE_ASSIGN_OR_RETURN(const int32_t* h0, high_row(std::min(i == 0 ? 0 : i - 1, nh - 1)));
    TREVANOKE_ASSIGN_OR_RETURN(const int32_t* h1, high_row(std::min(i, nh - 1)));
    crx_lift_even_lines(scratch_, h0, h1, out, l_.width);
    return {};
  }

  CrxLevel l_;
  bool left_, right_;
  std::unique_ptr<LevelRows> lower_;
  const std::vector<int32_t>* lowest_ = nullptr;
  std::array<std::unique_ptr<BandFeed>, 3> bands_;
  std::vector<int32_t> buffer_;
  int32_t *even_ = nullptr, *next_even_ = nullptr, *odd_ = nullptr, *scratch_ = nullptr;
  std::array<int32_t*, 3> high_rows_{};
  std::array<uint64_t, 3> high_index_{~0ull, ~0ull, ~0ull};
  std::size_t oldest_ = 0;
  uint64_t next_high_ = 0;
  uint64_t emitted_ = 0, pair_ = 0;
  bool even_given_ = false;
};

// The tasks that decode a plane's bands ahead on the pool, waited for when it goes; the feeds are
// closed first, so that no task decodes lines that will not be taken.
class AheadTasks {
 public:
  AheadTasks() = default;
  AheadTasks(const AheadTasks&) = delete;
  AheadTasks& operator=(const AheadTasks&) = delete;
  ~AheadTasks() {
    for (BandFeed* feed : feeds_) feed->close();
    if (!feeds_.empty()) group_.wait();
  }
  void run(BandFeed& feed, const CancelFlag* cancel) {
    feeds_.push_back(&feed);
    feed.run_ahead(group_, cancel);
  }

 private:
  std::vector<BandFeed*> feeds_;
  tbb::task_group group_;
};

// Stores n samples into every other position of row: the filter cells of one plane. Four
// samples are read at once.
void store_cells(uint16_t* row, const uint16_t* samples, uint64_t n) {
  uint64_t i = 0;
  if constexpr (std::endian::native == std::endian::little) {
    for (; i + 4 <= n; i += 4) {
      uint64_t v;
      std::memcpy(&v, samples + i, 8);
      row[2 * i] = static_cast<uint16_t>(v);
      row[2 * i + 2] = static_cast<uint16_t>(v >> 16);
      row[2 * i + 4] = static_cast<uint16_t>(v >> 32);
      row[2 * i + 6] = static_cast<uint16_t>(v >> 48);
    }
  }
  for (; i < n; ++i) row[2 * i] = samples[i];
}

// The mosaic rows of a tile that two of its planes fill together (planes 0 and 1, or 2 and 3:
// the even and the odd positions of the same rows). Each plane puts its clamped lines into a
// small ring of its own, and whoever holds the store (a flag taken without waiting on a plane)
// writes each row once both planes' lines for it are in, the two interleaved on vectors: no
// cache line of the mosaic then passes between the two planes' threads. A plane never waits for
// the other, which may not have started: with its ring full it stores its oldest line alone
// into its own cells, and the other plane stores its line of that row alone when it comes. Once
// a plane has failed, the other stores all its lines alone.
class CellRows {
 public:
  static RawResult<std::unique_ptr<CellRows>> open(base::PlaneView<uint16_t> out, uint64_t y,
                                                   uint64_t x, uint64_t width, uint64_t capacity) {
    auto rows = std::unique_ptr<CellRows>(new CellRows(out, y, x, width, capacity));
    for (Side& side : rows->sides_) {
      TREVANOKE_ASSIGN_OR_RETURN(side.ring, crx_zeroed_buffer<uint16_t>(capacity * width));
    }
    return rows;
  }
  CellRows(const CellRows&) = delete;
  CellRows& operator=(const CellRows&) = delete;

  // The slot for plane `s`'s next line (width samples).
  uint16_t* slot(uint32_t s) {
    Side& side = sides_[s];
    const uint64_t i = side.put.load(std::memory_order_relaxed);
    while (i - side.stored.load(std::memory_order_acquire) >= capacity_) {
      lock();
      drain();
      const uint64_t r = side.stored.load(std::memory_order_relaxed);
      if (i - r >= capacity_) {
        // The other plane is behind: this line goes into its cells alone.
        store_alone(s, r, line(s, r));
        side.stored.store(r + 1, std::memory_order_release);
      }
      unlock();
    }
    return side.ring.data() + (i % capacity_) * width_;
  }
  // Plane s's slot holds its next line.
  void put(uint32_t s) {
    Side& side = sides_[s];
    side.put.store(side.put.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    if (!busy_.test_and_set(std::memory_order_acquire)) {
      drain();
      unlock();
    }
  }
  // Plane s has put all its lines.
  void finish(uint32_t s) {
    (void)s;
    lock();
    drain();
    unlock();
  }
  // Plane s puts no more lines, and those not yet stored are dropped.
  void fail(uint32_t s) {
    lock();
    sides_[s].failed.store(true, std::memory_order_relaxed);
    drain();
    unlock();
  }
  // Row r of plane s into its cells alone, whatever the ring holds.
  void store_line(uint32_t s, uint64_t r, const uint16_t* samples) {
    lock();
    store_alone(s, r, samples);
    unlock();
  }

 private:
  struct alignas(64) Side {
    std::vector<uint16_t> ring;
    std::atomic<uint64_t> put{0};     // by the plane
    std::atomic<uint64_t> stored{0};  // under the store's flag
    std::atomic<bool> failed{false};  // under the store's flag
  };

  CellRows(base::PlaneView<uint16_t> out, uint64_t y, uint64_t x, uint64_t width, uint64_t capacity)
      : out_(out), y_(y), x_(x), width_(width), capacity_(capacity) {}

  void lock() {
    for (uint64_t spins = 0; busy_.test_and_set(std::memory_order_acquire);) {
      // The holder is storing a few rows; should it not be running, the thread is given up.
      if (++spins % 64 == 0) {
        std::this_thread::yield();
      } else {
#if defined(__x86_64__)
        __builtin_ia32_pause();
#endif
      }
    }
  }
  void unlock() {
    busy_.clear(std::memory_order_release);
  }

  const uint16_t* line(uint32_t s, uint64_t r) const {
    return sides_[s].ring.data() + (r % capacity_) * width_;
  }
  // Every store into the rows is made by the holder of the flag, so that a plane's cells may go
  // in on vectors that rewrite the other plane's cells between them as they are: once the other
  // plane has stored the row (before that, the row's pages may not be mapped yet, and reading
  // them first would map them twice, so the cells go in one by one).
  void store_alone(uint32_t s, uint64_t r, const uint16_t* samples) {
    uint16_t* const row = out_.row(y_ + 2 * r) + x_;
    if (sides_[1 - s].stored.load(std::memory_order_relaxed) > r) {
      crx_merge_cells(row, samples, width_, s == 1);
    } else {
      store_cells(row + s, samples, width_);
    }
  }

  // Stores what can be stored, by the holder of the flag: each plane's lines of rows the other
  // plane has already stored alone (all of them once the other has failed), then the rows both
  // planes' lines are in for.
  void drain() {
    // The lines put so far, read once: a plane may put more meanwhile.
    const std::array<uint64_t, 2> put{sides_[0].put.load(std::memory_order_acquire),
                                      sides_[1].put.load(std::memory_order_acquire)};
    for (uint32_t s = 0; s < 2; ++s) {
      Side& me = sides_[s];
      const Side& other = sides_[1 - s];
      if (me.failed.load(std::memory_order_relaxed)) continue;
      const uint64_t upto = other.failed.load(std::memory_order_relaxed)
                                ? put[s]
                                : std::min(put[s], other.stored.load(std::memory_order_relaxed));
      uint64_t r = me.stored.load(std::memory_order_relaxed);
      if (r >= upto) continue;
      for (; r < upto; ++r) store_alone(s, r, line(s, r));
      me.stored.store(r, std::memory_order_release);
    }
    Side &even = sides_[0], &odd = sides_[1];
    if (even.failed.load(std::memory_order_relaxed) || odd.failed.load(std::memory_order_relaxed)) {
      return;
    }
    // Both planes have stored the same rows unless one has no line yet for the other's next.
    const uint64_t from = even.stored.load(std::memory_order_relaxed);
    if (odd.stored.load(std::memory_order_relaxed) != from) return;
    const uint64_t to = std::min(put[0], put[1]);
    if (to <= from) return;
    for (uint64_t r = from; r < to; ++r) {
      crx_interleave_lines(line(0, r), line(1, r), width_, out_.row(y_ + 2 * r) + x_);
    }
    even.stored.store(to, std::memory_order_release);
    odd.stored.store(to, std::memory_order_release);
  }

  base::PlaneView<uint16_t> out_;
  uint64_t y_, x_, width_, capacity_;
  std::array<Side, 2> sides_;
  std::atomic_flag busy_;
};

// A plane's part of its CellRows: fails the plane unless it finished.
class CellSide {
 public:
  CellSide(CellRows& rows, uint32_t s) : rows_(rows), s_(s) {}
  CellSide(const CellSide&) = delete;
  CellSide& operator=(const CellSide&) = delete;
  ~CellSide() {
    if (!finished_) rows_.fail(s_);
  }
  uint16_t* slot() { return rows_.slot(s_); }
  void put() { rows_.put(s_); }
  void finish() {
    finished_ = true;
    rows_.finish(s_);
  }
  // The plane's rows written anew into its cells alone (after its lines were dropped).
  void store_line(uint64_t r, const uint16_t* samples) { rows_.store_line(s_, r, samples); }

 private:
  CellRows& rows_;
  uint32_t s_;
  bool finished_ = false;
};

// The whole pages of `page` bytes (a power of two) in [begin, end): [first, last), maybe empty.
std::pair<uintptr_t, uintptr_t> whole_pages(uintptr_t begin, uintptr_t end, uintptr_t page) {
  const uintptr_t first = (begin + page - 1) & ~(page - 1), last = end & ~(page - 1);
  return {first, std::max(first, last)};
}

// Asks for the whole 2 MiB pages of [begin, end), not yet touched, to be mapped as huge pages:
// a mosaic of tens of megabytes then takes a few dozen page faults rather than thousands, and
// is unmapped as fast. A hint only.
void advise_huge_pages(uintptr_t begin, uintptr_t end) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  const auto [first, last] = whole_pages(begin, end, uintptr_t{2} << 20);
  if (last > first) (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)begin;
  (void)end;
#endif
}

// Maps the whole pages of [begin, end) in for writing, their contents kept; a hint only.
void map_pages(uintptr_t begin, uintptr_t end) {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
  const auto [first, last] = whole_pages(begin, end, 4096);
  if (last > first)
    (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
#else
  (void)begin;
  (void)end;
#endif
}

// A wavelet plane rebuilt level by level a few rows at a time (LevelRows), its rows handed to
// put_row in order. Any error comes from the order of this interleaved decode; the caller asks
// the whole-band rebuild for the error a decode in band order meets.
RawStatus stream_wavelet_plane(base::ByteView data, const CrxPlane& plane, uint64_t w, uint64_t h,
                               bool left, bool right, const CrxQuantMap* map,
                               const CancelFlag* cancel, const CrxRowSink& put_row) {
  if (left && right) return unsupported("C-RAW tiles between two neighbours");
  const auto levels = level_geometry(w, h, left, right);
  const CrxLevel& lowest = levels[2];
  if (lowest.low_width == 0 || lowest.low_height == 0) return corrupt("CRX plane too small");
  if (plane.subbands.size() != 10) return corrupt("CRX subband sizes");
  for (const CrxLevel& l : levels) {
    if (l.low_width == 0 || l.high_width == 0 || l.low_height + l.high_height != l.height) {
      return corrupt("CRX subband sizes");
    }
  }
  // With threads to spare, the bands of the two upper levels (all but a 64th of the plane's
  // coefficients) are decoded ahead by tasks of their own.
  const bool ahead = pool_threads() > 1;
  std::vector<int32_t> low;  // the lowest band, whole
  std::unique_ptr<LevelRows> rows;
  for (std::size_t k = 3; k-- > 0;) {
    const uint32_t b = static_cast<uint32_t>(1 + 3 * (2 - k));
    TREVANOKE_ASSIGN_OR_RETURN(
        rows, LevelRows::open(data, plane, levels[k], b, left, right, map, std::move(rows),
                              k == 2 ? &low : nullptr, ahead && k < 2 ? kRingLines : 2));
  }
  // Declared after rows: the producers are stopped and waited for before the feeds go.
  AheadTasks tasks;
  if (ahead) {
    for (LevelRows* level : {rows.get(), rows->lower()}) {
      for (uint32_t t = 0; t < 3; ++t) tasks.run(level->band(t), cancel);
    }
  }
  TREVANOKE_ASSIGN_OR_RETURN(const base::ByteView band0, subband_bytes(data, plane.subbands[0]));
  TREVANOKE_ASSIGN_OR_RETURN(low,
                             decode_crx_plane(band0, static_cast<uint32_t>(lowest.low_width),
                                              static_cast<uint32_t>(lowest.low_height), cancel));
  TREVANOKE_TRY(dequantize_subband(plane.subbands[0], 0, lowest.low_width, low, map, cancel));
  for (uint64_t r = 0; r < h; ++r) {
    if (r % kPassPoll == 0 && is_cancelled(cancel)) return cancelled();
    TREVANOKE_ASSIGN_OR_RETURN(const int32_t* row, rows->next());
    put_row(r, row);
  }
  return {};
}

}  // namespace

int64_t crx_step_for_parameter(uint32_t q) {
  // Parameters 0 to 3 would give a step of 0 and wipe the band (LibRaw 0.20 decodes them so, to a
  // flat image): the step is at least 1.
  if (q > 149) return kMaxStep;
  return std::max<int64_t>(1, (kStepTable[q % 6] << (q / 6)) / 64);
}

void crx_inverse_lifting(const int32_t* low, uint64_t nl, const int32_t* high, uint64_t nh,
                         int32_t* out, uint64_t n, bool left, bool right) {
  inverse_lifting_lanes(low, nl, high, nh, out, n, left, right, 1);
}

RawStatus check_crx_header(const CrxHeader& h, uint64_t data_length) {
  if ((h.version != 0x100 && h.version != 0x200) || h.planes != 4 || h.encoding != 0 ||
      (h.levels != 0 && h.levels != 3) || h.cfa_layout > 3 || h.bits < 8 || h.bits > 16) {
    return unsupported(fmt::format("CRX version {:#x}, {} planes, encoding {}, {} levels, {} bits",
                                   h.version, h.planes, h.encoding, h.levels, h.bits));
  }
  TREVANOKE_TRY(check_image_size(h.width, h.height));
  if (h.tile_width == 0 || h.tile_height == 0 ||
      (h.width | h.height | h.tile_width | h.tile_height) & 1) {
    return corrupt("CRX tile size");
  }
  if (h.header_size > kCrxMaxHeaderBytes) return too_large("CRX tile headers");
  const uint64_t columns = (uint64_t{h.width} + h.tile_width - 1) / h.tile_width;
  const uint64_t rows = (uint64_t{h.height} + h.tile_height - 1) / h.tile_height;
  if (columns * rows > kCrxMaxTiles) return too_large("CRX tiles");
  if (h.levels != 0 && h.tile_height < h.height) {
    return unsupported("C-RAW tiles stacked vertically");
  }
  if (data_length < h.header_size) return corrupt("CRX tile headers past the data");
  if (uint64_t{h.width} * h.height > data_length * kCrxMaxSamplesPerDataByte) {
    return too_large("CRX samples for the data");
  }
  return {};
}

RawResult<CrxHeaderEntry> read_crx_header_entry(base::ByteView block, uint64_t position,
                                                uint16_t marker) {
  const uint64_t length = block.size();
  if (position > length || length - position < 4) return corrupt("CRX tile header");
  TREVANOKE_ASSIGN_OR_RETURN(const uint16_t found, payload_value<uint16_t>(block, position));
  TREVANOKE_ASSIGN_OR_RETURN(const uint16_t size, payload_value<uint16_t>(block, position + 2));
  if (found != marker) return corrupt(fmt::format("CRX marker {:#x}, not {:#x}", found, marker));
  TREVANOKE_ASSIGN_OR_RETURN(const uint64_t next, add_position(position, uint64_t{size} + 4));
  if (next > length) return corrupt("CRX tile header past its end");
  return CrxHeaderEntry{position + 4, size, next};
}

RawResult<std::vector<CrxTile>> parse_crx_header_block(base::ByteView block, const CrxHeader& h,
                                                       uint64_t data_length) {
  const bool v2 = h.version == 0x200;
  const Markers m = markers_of(h.version);
  const uint64_t columns = (uint64_t{h.width} + h.tile_width - 1) / h.tile_width;
  const uint64_t rows = (uint64_t{h.height} + h.tile_height - 1) / h.tile_height;
  const uint32_t subbands = 3u * h.levels + 1;
  std::vector<CrxTile> tiles;
  tiles.reserve(columns * rows);
  uint64_t entry = 0;
  uint64_t data_position = h.header_size;
  for (uint64_t n = 0; n < columns * rows; ++n) {
    TREVANOKE_ASSIGN_OR_RETURN(const CrxHeaderEntry te,
                               read_crx_header_entry(block, entry, m.tile));
    entry = te.next;
    if (te.size < (v2 ? 16u : 8u)) return corrupt("CRX tile header");
    TREVANOKE_ASSIGN_OR_RETURN(const uint32_t tile_size,
                               payload_value<uint32_t>(block, te.payload));
    TREVANOKE_ASSIGN_OR_RETURN(const uint64_t tile_end, add_position(data_position, tile_size));
    if (tile_end > data_length) return corrupt("CRX tile past the data");
    CrxTile tile;
    uint64_t plane_position = data_position;
    if (v2) {
      TREVANOKE_ASSIGN_OR_RETURN(const uint32_t map_size,
                                 payload_value<uint32_t>(block, te.payload + 8));
      TREVANOKE_ASSIGN_OR_RETURN(const uint16_t extra,
                                 payload_value<uint16_t>(block, te.payload + 12));
      tile.map_start = data_position;
      TREVANOKE_ASSIGN_OR_RETURN(tile.map_end, add_position(data_position, map_size));
      tile.has_quant_map = map_size != 0;
      TREVANOKE_ASSIGN_OR_RETURN(plane_position, add_position(tile.map_end, extra));
      if (plane_position > tile_end) return corrupt("CRX quantization map past its tile");
    }
    for (CrxPlane& plane : tile.planes) {
      TREVANOKE_ASSIGN_OR_RETURN(const CrxHeaderEntry pe,
                                 read_crx_header_entry(block, entry, m.plane));
      entry = pe.next;
      TREVANOKE_ASSIGN_OR_RETURN(const uint32_t plane_size,
                                 payload_value<uint32_t>(block, pe.payload));
      TREVANOKE_ASSIGN_OR_RETURN(const uint64_t plane_end,
                                 add_position(plane_position, plane_size));
      if (plane_end > tile_end) return corrupt("CRX plane past its tile");
      uint64_t subband_position = plane_position;
      for (uint32_t s = 0; s < subbands; ++s) {
        TREVANOKE_ASSIGN_OR_RETURN(const CrxHeaderEntry se,
                                   read_crx_header_entry(block, entry, m.subband));
        entry = se.next;
        TREVANOKE_ASSIGN_OR_RETURN(const uint32_t size, payload_value<uint32_t>(block, se.payload));
        TREVANOKE_ASSIGN_OR_RETURN(const uint64_t end, add_position(subband_position, size));
        if (end > plane_end) return corrupt("CRX subband past its plane");
        CrxSubband band{subband_position, end, v2, 0, 0};
        TREVANOKE_ASSIGN_OR_RETURN(const uint32_t flags,
                                   payload_value<uint32_t>(block, se.payload + 4));
        if (v2) {
          if (se.size < 16) return corrupt("CRX subband header");
          TREVANOKE_ASSIGN_OR_RETURN(band.quantizer, payload_value<int32_t>(block, se.payload + 8));
          band.multiplier = flags & 0x7FFFFFF;
        } else {
          band.quantizer = static_cast<int32_t>((flags >> 19) & 0xFF);
        }
        plane.subbands.push_back(band);
        subband_position = end;
      }
      plane_position = plane_end;
    }
    tile.x = (n % columns) * h.tile_width;
    tile.y = (n / columns) * h.tile_height;
    tile.width = std::min<uint64_t>(h.tile_width, h.width - tile.x);
    tile.height = std::min<uint64_t>(h.tile_height, h.height - tile.y);
    tiles.push_back(std::move(tile));
    data_position = tile_end;
  }
  return tiles;
}

RawResult<CrxImage> open_crx(base::ByteView data, const CrxHeader& header) {
  TREVANOKE_TRY(check_crx_header(header, data.size()));
  CrxImage image{header, {}};
  TREVANOKE_ASSIGN_OR_RETURN(
      image.tiles,
      parse_crx_header_block(base::ByteView(data.data(), header.header_size), header, data.size()));
  return image;
}

RawResult<std::vector<int32_t>> crx_decode_plane(base::ByteView data, const CrxHeader& header,
                                                 const CrxTile& tile, uint32_t p,
                                                 const CrxQuantMap* map, const CancelFlag* cancel) {
  const CrxPlane& plane = tile.planes[p];
  const uint64_t w = tile.width / 2, h = tile.height / 2;
  if (header.levels == 0) {
    if (plane.subbands.empty()) return corrupt("CRX subband sizes");
    TREVANOKE_ASSIGN_OR_RETURN(const base::ByteView bytes, subband_bytes(data, plane.subbands[0]));
    return decode_crx_plane(bytes, static_cast<uint32_t>(w), static_cast<uint32_t>(h), cancel);
  }
  const bool left = tile.x != 0;
  const bool right = tile.x + tile.width < header.width;
  return decode_wavelet_plane(data, plane, w, h, left, right, map, cancel);
}

namespace {

// The quantisation map of a tile that has one (version 0x200), else none.
RawResult<std::optional<CrxQuantMap>> tile_quant_map(base::ByteView data, const CrxHeader& header,
                                                     const CrxTile& tile,
                                                     const CancelFlag* cancel) {
  if (tile.width % 2 != 0 || tile.height % 2 != 0) return corrupt("CRX tile of odd size");
  if (header.version != 0x200 || !tile.has_quant_map) return std::optional<CrxQuantMap>();
  if (tile.map_start > tile.map_end || tile.map_end > data.size()) {
    return corrupt("CRX quantization map");
  }
  const uint64_t pw = tile.width / 2, ph = tile.height / 2;
  TREVANOKE_ASSIGN_OR_RETURN(
      CrxQuantMap map,
      decode_crx_quantization_map(
          base::ByteView(data.data() + tile.map_start, tile.map_end - tile.map_start),
          static_cast<uint32_t>((pw + 7) / 8), static_cast<uint32_t>((ph + 1) / 2), cancel));
  return std::optional<CrxQuantMap>(std::move(map));
}

}  // namespace

RawResult<std::array<std::vector<int32_t>, 4>> crx_decode_tile(base::ByteView data,
                                                               const CrxHeader& header,
                                                               const CrxTile& tile,
                                                               const CancelFlag* cancel) {
  TREVANOKE_ASSIGN_OR_RETURN(const std::optional<CrxQuantMap> map,
                             tile_quant_map(data, header, tile, cancel));
  base::PoolOptions<RawError> options;
  options.threads = pool_threads();
  options.order = base::ErrorOrder::kByIndex;
  TREVANOKE_ASSIGN_OR_RETURN(std::vector<std::vector<int32_t>> planes,
                             base::parallel_map(
                                 4,
                                 [&](std::size_t p) {
                                   return crx_decode_plane(data, header, tile,
                                                           static_cast<uint32_t>(p),
                                                           map ? &*map : nullptr, cancel);
                                 },
                                 options));
  return std::array<std::vector<int32_t>, 4>{std::move(planes[0]), std::move(planes[1]),
                                             std::move(planes[2]), std::move(planes[3])};
}

// Every plane of every tile is a task of its own, which writes its samples into the mosaic as
// soon as they are decoded (the planes of a tile fill different positions of the same rows): a
// lossless plane line by line, a wavelet plane a row at a time as its last level is rebuilt.
RawStatus crx_decode(const CrxImage& image, base::ByteView data, base::PlaneView<uint16_t> out,
                     const CancelFlag* cancel) {
  const CrxHeader& h = image.header;
  if (out.width() != h.width || out.height() != h.height) return corrupt("CRX output size");
  // clamp(v + centre, 0, top) as clamp(v, −centre, top − centre) + centre, in 32 bits.
  const int32_t centre = int32_t{1} << (h.bits - 1);
  const int32_t low = -centre, high = (int32_t{1} << h.bits) - 1 - centre;
  // Threads the planes leave idle map the mosaic's pages in, so that the planes' first writes to
  // each page do not wait for the kernel: indices past the tiles, whose errors (none) come last.
  const std::size_t tiles = image.tiles.size();
  const std::size_t threads = pool_threads();
  const uint64_t cell_lines = threads > 1 ? kCellLines : 2;
  const std::size_t page_parts =
      threads > tiles * 4 + 1 ? std::min<std::size_t>(threads - tiles * 4, kPageTasks) : 0;
  const uint64_t bytes = (uint64_t{out.height()} - 1) * out.pitch() * 2 + uint64_t{out.width()} * 2;
  const uintptr_t start = reinterpret_cast<uintptr_t>(out.data());
  if (page_parts > 0) advise_huge_pages(start, start + bytes);
  return parallel_for_each_index(tiles + page_parts, [&](std::size_t n) -> RawStatus {
    if (n >= tiles) {
      const uint64_t k = n - tiles;
      map_pages(start + bytes * k / page_parts, start + bytes * (k + 1) / page_parts);
      return {};
    }
    const CrxTile& tile = image.tiles[n];
    if (is_cancelled(cancel)) return cancelled();
    TREVANOKE_ASSIGN_OR_RETURN(const std::optional<CrxQuantMap> map,
                               tile_quant_map(data, h, tile, cancel));
    const uint64_t pw = tile.width / 2, ph = tile.height / 2;
    // The rows of the tile's upper and lower filter cells, each filled by two planes (on one
    // thread one after the other, when a ring only delays each line's store). A ring holds no
    // more lines than its plane, so that its memory stays within the tile's share of the mosaic.
    const uint64_t ring_lines = std::clamp<uint64_t>(ph, 1, cell_lines);
    std::array<std::unique_ptr<CellRows>, 2> cell_rows;
    for (uint32_t half = 0; half < 2; ++half) {
      TREVANOKE_ASSIGN_OR_RETURN(cell_rows[half],
                                 CellRows::open(out, tile.y + half, tile.x, pw, ring_lines));
    }
    return parallel_for_each_index(4, [&](std::size_t p) -> RawStatus {
      CellSide cells(*cell_rows[p >> 1], static_cast<uint32_t>(p & 1));
      auto put_row = [&](uint64_t, const int32_t* src) {
        crx_clamp_line(src, pw, low, high, centre, cells.slot());
        cells.put();
      };
      if (h.levels == 0) {
        // A lossless plane goes into the mosaic line by line, as it is decoded.
        const CrxPlane& plane = tile.planes[p];
        if (plane.subbands.empty()) return corrupt("CRX subband sizes");
        TREVANOKE_ASSIGN_OR_RETURN(const base::ByteView bytes,
                                   subband_bytes(data, plane.subbands[0]));
        TREVANOKE_TRY(decode_crx_plane_lines(bytes, static_cast<uint32_t>(pw),
                                             static_cast<uint32_t>(ph), cancel, put_row));
        cells.finish();
        return {};
      }
      // A wavelet plane's rows go into the mosaic as they are rebuilt, a few rows of each level
      // at a time. Where that fails, the whole-band rebuild gives the error a decode in band
      // order meets first.
      const bool left = tile.x != 0;
      const bool right = tile.x + tile.width < h.width;
      const CrxQuantMap* const tile_map = map ? &*map : nullptr;
      auto streamed = stream_wavelet_plane(data, tile.planes[p], pw, ph, left, right, tile_map,
                                           cancel, put_row);
      if (streamed) {
        cells.finish();
        return {};
      }
      if (streamed.error().kind == RawErrorKind::kCancelled) return streamed;
      TREVANOKE_ASSIGN_OR_RETURN(
          const std::vector<int32_t> plane,
          decode_wavelet_plane(data, tile.planes[p], pw, ph, left, right, tile_map, cancel));
      if (plane.size() != pw * ph) return corrupt("CRX plane size");
      std::vector<uint16_t> clamped(pw);
      for (uint64_t r = 0; r < ph; ++r) {
        crx_clamp_line(plane.data() + r * pw, pw, low, high, centre, clamped.data());
        cells.store_line(r, clamped.data());
      }
      return {};
    });
  });
}

}  // namespace trevanoke::raw
