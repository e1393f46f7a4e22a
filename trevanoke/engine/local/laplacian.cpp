/*
 * Halves and enlarges float planes by weighted sums of at most five neighbouring samples. A tap
 * set, chosen from position, lengths and kernel family, names the source samples and their
 * weights. The sequential plane functions build a table of tap sets per axis, filter all rows,
 * then all columns. The parallel ones use the classic family only: each band of output rows owns a
 * small store of horizontally filtered source rows and combines them on the vector unit.
 */
#include "trevanoke/engine/local/laplacian.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "trevanoke/base/pool.h"
#include "trevanoke/engine/local/laplacian_lanes.h"

namespace trevanoke::engine::laplacian {
namespace {

using Index = std::ptrdiff_t;

// Reflection about the edge sample without repeating it, then clamped (n of 1 or 2).
Index mirror(Index k, Index n) {
  // With n = 5, k = -2 gives 2, k = 5 gives 3 and k = 6 gives 2. With n = 1, k = -2 becomes 2 and
  // then -2, which only the clamp brings back to 0.
  Index j = k < 0 ? -k : k;
  if (j >= n) j = 2 * n - 2 - j;
  return std::clamp<Index>(j, 0, n - 1);
}
Index clamp_idx(Index k, Index n) {
  return std::clamp<Index>(k, 0, n - 1);
}

// How one output sample is formed from up to five source samples (indices already resolved).
enum class TapKind : std::uint8_t {
  kCopy,         // a
  kReduce5,      // ((((1/16 a + 1/4 b) + 3/8 c) + 1/4 d) + 1/16 e)
  kReduce4,      // (a + b) 3/8 + (c + d) 1/8
  kExpandEven,   // (3/4 a + 1/8 b) + 1/8 c
  kExpandOdd,    // 1/2 (a + b)
  kLinearLeft,   // 1/4 a + 3/4 b
  kLinearRight,  // 3/4 a + 1/4 b
};

struct Taps {
  TapKind kind = TapKind::kCopy;
  std::array<Index, 5> at{};
};

// The symmetric four taps centre output i between samples 2i and 2i + 1: for n = 4, output 0 reads
// 0, 1, 0, 2 and output 1 reads 2, 3, 1, 3, edges repeated by clamping. The five taps centre it on
// sample 2i: for n = 5, output 0 reads 2, 1, 0, 1, 2.
Taps reduce_taps(Index i, Index n, bool sym) {
  Taps t;
  if (sym && n == 1) {
    t.kind = TapKind::kCopy;
    t.at[0] = 0;
  } else if (sym && n % 2 == 0) {
    t.kind = TapKind::kReduce4;
    t.at = {2 * i, 2 * i + 1, clamp_idx(2 * i - 1, n), clamp_idx(2 * i + 2, n), 0};
  } else {
    t.kind = TapKind::kReduce5;
    for (Index k = 0; k < 5; ++k) t.at[static_cast<std::size_t>(k)] = mirror(2 * i - 2 + k, n);
  }
  return t;
}

// A symmetric expansion to exactly 2n puts two outputs around each source sample: for n = 2,
// outputs 0 to 3 read (0, 0), (0, 1), (0, 1), (1, 1). The classic taps put even outputs on source
// samples and odd ones halfway: for n = 3 and length 5, output 4 reads 2, 1, 1, the absent
// neighbour 3 being reflected to 1.
Taps expand_taps(Index i, Index n, Index length, bool sym) {
  Taps t;
  if (sym && length == n) {
    t.kind = TapKind::kCopy;
    t.at[0] = i;
  } else if (sym && length == 2 * n) {
    const Index s = i / 2;
    if (i % 2 == 0) {
      t.kind = TapKind::kLinearLeft;
      t.at = {clamp_idx(s - 1, n), s, 0, 0, 0};
    } else {
      t.kind = TapKind::kLinearRight;
      t.at = {s, clamp_idx(s + 1, n), 0, 0, 0};
    }
  } else {
    const Index k = i / 2;
    if (i % 2 == 0) {
      t.kind = TapKind::kExpandEven;
      t.at = {mirror(k, n), mirror(k - 1, n), mirror(k + 1, n), 0, 0};
    } else {
      t.kind = TapKind::kExpandOdd;
      t.at = {mirror(k, n), mirror(k + 1, n), 0, 0, 0};
    }
  }
  return t;
}

// The sample of `taps`, each source value fetched through get(index).
template <class Get>
inline float apply_taps(const Taps& t, Get&& get) {
  // The weights of each kind sum to 1, so a flat area keeps its level, rounding aside. The
  // brackets fix the rounding: the vector kernels add in the same order, and regrouping one side
  // alone would end the bit-identical results.
  switch (t.kind) {
    case TapKind::kCopy:
      return get(t.at[0]);
    case TapKind::kReduce5:
      return (((0.0625f * get(t.at[0]) + 0.25f * get(t.at[1])) + 0.375f * get(t.at[2])) +
              0.25f * get(t.at[3])) +
             0.0625f * get(t.at[4]);
    case TapKind::kReduce4:
      return (get(t.at[0]) + get(t.at[1])) * 0.375f + (get(t.at[2]) + get(t.at[3])) * 0.125f;
    case TapKind::kExpandEven:
      return (0.75f * get(t.at[0]) + 0.125f * get(t.at[1])) + 0.125f * get(t.at[2]);
    case TapKind::kExpandOdd:
      return 0.5f * (get(t.at[0]) + get(t.at[1]));
    case TapKind::kLinearLeft:
      return 0.25f * get(t.at[0]) + 0.75f * get(t.at[1]);
    case TapKind::kLinearRight:
      return 0.75f * get(t.at[0]) + 0.25f * get(t.at[1]);
  }
  return 0.0f;
}

std::vector<Taps> reduce_table(std::size_t n, bool sym) {
  std::vector<Taps> table(reduced_length(n));
  for (std::size_t i = 0; i < table.size(); ++i) {
    table[i] = reduce_taps(static_cast<Index>(i), static_cast<Index>(n), sym);
  }
  return table;
}
std::vector<Taps> expand_table(std::size_t n, std::size_t length, bool sym) {
  std::vector<Taps> table(length);
  for (std::size_t i = 0; i < length; ++i) {
    table[i] =
        expand_taps(static_cast<Index>(i), static_cast<Index>(n), static_cast<Index>(length), sym);
  }
  return table;
}

void row_through(const std::vector<Taps>& table, const float* source, float* out) {
  for (std::size_t i = 0; i < table.size(); ++i) {
    out[i] = apply_taps(table[i], [&](Index k) { return source[k]; });
  }
}
void column_through(const Taps& t, const float* const* rows, std::size_t width, float* out) {
  for (std::size_t x = 0; x < width; ++x) {
    out[x] = apply_taps(t, [&](Index k) { return rows[k][x]; });
  }
}

// A plane of the right size keeps its old contents, so callers must overwrite every sample they
// later read.
base::Status ensure_size(base::PlaneF& plane, std::size_t width, std::size_t height) {
  if (plane.width() == width && plane.height() == height) return {};
  TREVANOKE_ASSIGN_OR_RETURN(plane, base::PlaneF::create(width, height));
  return {};
}

// One separable pass pair: horizontal taps into scratch, vertical taps into out.
base::Status run_separable(base::PlaneView<const float> source, const std::vector<Taps>& across,
                           const std::vector<Taps>& down, base::PlaneF& out,
                           base::PlaneF& scratch) {
  const std::size_t w = across.size();
  const std::size_t h = down.size();
  // Scratch is as wide as the output but as tall as the source. Both planes may be recreated
  // before the source is read, so the source must not view either.
  TREVANOKE_TRY(ensure_size(scratch, w, source.height()));
  TREVANOKE_TRY(ensure_size(out, w, h));
  if (w == 0 || h == 0) return {};
  for (std::size_t y = 0; y < source.height(); ++y)
    row_through(across, source.row(y), scratch.row(y));
  std::vector<const float*> rows(source.height());
  for (std::size_t y = 0; y < rows.size(); ++y) rows[y] = scratch.row(y);
  for (std::size_t j = 0; j < h; ++j) column_through(down[j], rows.data(), w, out.row(j));
  return {};
}

// A row through the classic kernels: the samples that reflect at the ends through their taps,
// the rest on the vector unit.
void reduce_row_classic(const float* source, std::size_t n, float* out) {
  const std::size_t m = reduced_length(n);
  const auto at = [&](std::size_t i) {
    out[i] = apply_taps(reduce_taps(static_cast<Index>(i), static_cast<Index>(n), false),
                        [&](Index k) { return source[k]; });
  };
  std::size_t i = 0;
  // Output 0 needs samples -2 and -1, so it goes through the reflecting taps; the span starts at
  // 1, where its first read is sample 0. The loop below finishes from the index the span returned,
  // right edge included.
  if (m > 1) {
    at(0);
    i = reduce_row_span(source, n, 1, out);
  }
  for (; i < m; ++i) at(i);
}

void expand_row_classic(const float* source, std::size_t n, std::size_t length, float* out) {
  const auto at = [&](std::size_t i) {
    out[i] = apply_taps(expand_taps(static_cast<Index>(i), static_cast<Index>(n),
                                    static_cast<Index>(length), false),
                        [&](Index k) { return source[k]; });
  };
  std::size_t i = 0;
  // Pair 0 needs sample -1, so both its outputs are made here. The span counts source samples,
  // each giving two outputs: a returned k means outputs below 2k are done, hence the doubling.
  if (length > 2) {
    at(0);
    at(1);
    i = 2 * expand_row_span(source, n, length, 1, out);
  }
  for (; i < length; ++i) at(i);
}

// Rows a task of the parallel forms makes at once.
constexpr std::size_t kHalveBand = 16;
// An even band starts on an even output row, so the two rows centred on or just after one source
// row stay in one task. An inner band of 32 rows needs 18 source rows, two of which the next band
// filters again.
constexpr std::size_t kExpandBand = 32;

// Runs `fill(row, out_row)` over the rows of `out` in bands, each band with its own `make()`
// row source; a band reached while the cancel flag is set is zeroed instead.
template <class Make>
void fill_in_bands(base::PlaneF& out, std::size_t band,
                   const std::optional<base::CancelFlag>& cancel, Make&& make) {
  const std::size_t h = out.height(), w = out.width();
  (void)base::parallel_for(base::chunk_count(h, band), [&](std::size_t b) {
    const std::size_t end = std::min(h, (b + 1) * band);
    // The flag is read once per band, so a band already begun runs to its end and a cancelled
    // plane may mix finished bands with zeroed ones.
    if (cancel.has_value() && cancel->is_cancelled()) {
      for (std::size_t y = b * band; y < end; ++y) std::fill_n(out.row(y), w, 0.0f);
      return;
    }
    // Each band makes its own row source, so no two tasks write to the same row store.
    auto rows = make();
    for (std::size_t y = b * band; y < end; ++y) rows.row(y, out.row(y));
  });
}

}  // namespace

void reduce_row(const float* source, std::size_t n, bool sym, float* out) {
  row_through(reduce_table(n, sym), source, out);
}

void expand_row(const float* source, std::size_t n, std::size_t length, bool sym, float* out) {
  row_through(expand_table(n, length, sym), source, out);
}

void reduce_vertical_row(const float* const* rows, std::size_t n, std::size_t width, std::size_t j,
                         bool sym, float* out) {
  column_through(reduce_taps(static_cast<Index>(j), static_cast<Index>(n), sym), rows, width, out);
}

void expand_vertical_row(const float* const* rows, std::size_t n, std::size_t width, std::size_t j,
                         std::size_t length, bool sym, float* out) {
  column_through(
      expand_taps(static_cast<Index>(j), static_cast<Index>(n), static_cast<Index>(length), sym),
      rows, width, out);
}

base::Status reduce_plane(base::PlaneView<const float> source, bool sym, base::PlaneF& out,
                          base::PlaneF& scratch) {
  if (source.empty()) {
    out = base::PlaneF();
    scratch = base::PlaneF();
    return {};
  }
  // The kernel is settled per axis: with `sym`, a 6 × 5 plane takes four taps across and five
  // down.
  return run_separable(source, reduce_table(source.width(), sym),
                       reduce_table(source.height(), sym), out, scratch);
}

base::Status expand_plane(base::PlaneView<const float> source, std::size_t target_width,
                          std::size_t target_height, bool sym, base::PlaneF& out,
                          base::PlaneF& scratch) {
  // Tested before the source, so an empty target succeeds even when the source is empty too.
  if (target_width == 0 || target_height == 0) {
    out = base::PlaneF();
    scratch = base::PlaneF();
    return {};
  }
  if (source.empty()) {
    return base::fail(base::ErrorKind::kInvalid, "An empty plane cannot be expanded");
  }
  return run_separable(source, expand_table(source.width(), target_width, sym),
                       expand_table(source.height(), target_height, sym), out, scratch);
}

base::Result<base::PlaneF> laplacian_halve(base::PlaneView<const float> source,
                                           const std::optional<base::CancelFlag>& cancel) {
  if (source.empty()) return base::PlaneF();
  TREVANOKE_ASSIGN_OR_RETURN(
      base::PlaneF out,
      base::PlaneF::create(reduced_length(source.width()), reduced_length(source.height())));
  fill_in_bands(out, kHalveBand, cancel, [&] { return HalvedRows(source); });
  return out;
}

base::Result<base::PlaneF> laplacian_expand(base::PlaneView<const float> source,
                                            std::size_t target_width, std::size_t target_height,
                                            const std::optional<base::CancelFlag>& cancel) {
  if (target_width == 0 || target_height == 0) return base::PlaneF();
  if (source.empty()) {
    return base::fail(base::ErrorKind::kInvalid, "An empty plane cannot be expanded");
  }
  TREVANOKE_ASSIGN_OR_RETURN(base::PlaneF out, base::PlaneF::create(target_width, target_height));
  fill_in_bands(out, kExpandBand, cancel, [&] { return ExpandedRows(source, target_width); });
  return out;
}

FilteredRowStore::FilteredRowStore(base::PlaneView<const float> source, std::size_t width)
    : source_(source), width_(width), store_(kSlots * width) {
  // Source rows count from 0, so -1 matches none. Left at their initial zeros, the tags would make
  // slot 0 pass for an already filtered row 0.
  tags_.fill(-1);
}

float* FilteredRowStore::slot(Index k, bool& held) {
  // Row k lives in slot k mod 8, so row 9 displaces row 1. The tag is set before the data exists:
  // a caller told the row is not held must fill it at once. The pointer keeps its row until
  // another row with the same remainder is asked for.
  const auto at = static_cast<std::size_t>(k) % kSlots;
  held = tags_[at] == k;
  tags_[at] = k;
  return store_.data() + at * width_;
}

HalvedRows::HalvedRows(base::PlaneView<const float> source)
    : FilteredRowStore(source, reduced_length(source.width())),
      height_(reduced_length(source.height())) {}

const float* HalvedRows::filtered(Index k) {
  bool held = false;
  float* row = slot(k, held);
  if (!held) reduce_row_classic(source_.row(static_cast<std::size_t>(k)), source_.width(), row);
  return row;
}

void HalvedRows::row(std::size_t j, float* out) {
  const auto n = static_cast<Index>(source_.height());
  std::array<const float*, 5> rows;
  for (Index t = 0; t < 5; ++t) {
    // The five rows, reflections included, lie within five consecutive source rows, so none
    // displaces another in the eight slots. Row 3 needs source rows 4 to 8 and row 4 needs 6 to
    // 10, so only 9 and 10 are filtered anew.
    rows[static_cast<std::size_t>(t)] = filtered(mirror(2 * static_cast<Index>(j) - 2 + t, n));
  }
  reduce_rows(rows.data(), width_, out);
}

ExpandedRows::ExpandedRows(base::PlaneView<const float> source, std::size_t target_width)
    : FilteredRowStore(source, target_width) {}

const float* ExpandedRows::filtered(Index k) {
  bool held = false;
  float* row = slot(k, held);
  if (!held) {
    expand_row_classic(source_.row(static_cast<std::size_t>(k)), source_.width(), width_, row);
  }
  return row;
}

void ExpandedRows::row(std::size_t y, float* out) {
  const auto n = static_cast<Index>(source_.height());
  const Index k = static_cast<Index>(y) / 2;
  // Row 6 reads source rows 3, 2 and 4; row 7 reads 3 and 4, both already held. The row at k is
  // passed first because it takes the 3/4 weight. The calls may run in any order, as neighbouring
  // rows use different slots.
  if (y % 2 == 0) {
    expand_even_rows(filtered(mirror(k, n)), filtered(mirror(k - 1, n)), filtered(mirror(k + 1, n)),
                     width_, out);
  } else {
    expand_odd_rows(filtered(mirror(k, n)), filtered(mirror(k + 1, n)), width_, out);
  }
}

}  // namespace trevanoke::engine::laplacian
