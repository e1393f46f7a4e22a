/*
 * Decodes a lossless JPEG scan in two passes over the same output: entropy decoding fills it with
 * 16-bit differences, then prediction turns them into samples in place, and the point transform
 * shifts them last. The entropy pass runs serially or, for long streams without restart intervals,
 * speculatively on several threads with the serial pass as fallback. An output row is one MCU row,
 * with the samples of an MCU side by side in slot order. Differences equal to 0x8000 must be
 * counted before prediction overwrites them, since decode_ljpeg_with_retry decides on a second
 * decode from that count.
 */
#include "trevanoke/raw/decompressors/ljpeg_decoder.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>

#include <tbb/blocked_range.h>
#include <tbb/parallel_reduce.h>

#include "trevanoke/raw/bitstreams/bit_reader.h"
#include "trevanoke/raw/decompressors/parallel.h"
#include "trevanoke/raw/decompressors/raster_writer.h"
#include "trevanoke/raw/decompressors/segment_parallel.h"

namespace trevanoke::raw {

namespace {

// One sample position within the MCU. Slots stand in stream order, component by component and
// block row by block row, so a slot's index is both its phase in the entropy pass and its place
// within the MCU's output samples. The table pointers are borrowed and must not outlive the header
// and the decode call.
struct Slot {
  const HuffmanTable* table = nullptr;
  const LjpegFastTable* fast = nullptr;
  uint32_t component = 0;
  uint32_t offset = 0;  // offset of the component within the MCU
  uint32_t w = 1;       // block columns
  uint32_t b = 1;       // block rows
  uint32_t r = 0;
  uint32_t c = 0;
};

struct Geometry {
  uint64_t mcu_cols = 0;
  uint64_t mcu_rows = 0;
  uint64_t s = 0;  // samples per MCU
  uint64_t row_len = 0;
  uint64_t total = 0;
};

Geometry geometry_of(const LjpegHeader& h) {
  Geometry g;
  uint64_t hmax = 1, vmax = 1;
  for (const auto& c : h.components) {
    hmax = std::max<uint64_t>(hmax, c.h);
    vmax = std::max<uint64_t>(vmax, c.v);
    g.s += static_cast<uint64_t>(c.h) * c.v;
  }
  // Rounded up, so an MCU that sticks out at the right or bottom is decoded whole: width 101 with
  // hmax 2 gives 51 columns. Starting hmax and vmax at 1 keeps the divisors above zero.
  g.mcu_cols = (h.width + hmax - 1) / hmax;
  g.mcu_rows = (h.height + vmax - 1) / vmax;
  g.row_len = g.mcu_cols * g.s;
  g.total = g.row_len * g.mcu_rows;
  return g;
}

// Data bits from pos up to the next marker or the end, counted as the JPEG-mode reader would.
uint64_t unfetched_bits(const BitReader& r) {
  if (r.marker || r.pos >= r.len) return 0;
  uint64_t bytes = 0;
  uint64_t p = r.pos;
  while (p < r.len) {
    // A 0xFF as the very last byte is data, FF 00 counts as one byte, and FF before another value
    // ends the count: 12 FF 00 34 FF D9 gives 3 bytes, so 24 bits.
    if (r.data[p] == 0xFF) {
      if (p + 1 == r.len) {
        ++bytes;
        break;
      }
      if (r.data[p + 1] == 0x00) {
        ++bytes;
        p += 2;
        continue;
      }
      break;  // a marker
    }
    ++bytes;
    ++p;
  }
  return bytes * 8;
}

// The tables of each phase of an MCU's samples, and whether one phase serves them all.
struct PhaseTables {
  std::vector<LjpegPhaseTables> phases;
  bool one = false;

  explicit PhaseTables(const std::vector<Slot>& slots) {
    one = true;
    for (const Slot& sl : slots) {
      phases.push_back(LjpegPhaseTables{sl.fast, sl.table});
      // Comparing the entries as well as the pointers lets identical tables stored twice count as
      // one.
      one &= sl.table == slots[0].table || sl.table->entries == slots[0].table->entries;
    }
  }
  // ljpeg_decode_diffs over these phases.
  uint64_t decode(uint64_t& phase, bool long16, BitReader& r, uint64_t limit, uint64_t n,
                  uint16_t* out) const {
    // Taking the first phase needs a non-empty slot list; ljpeg_output_size sees to that by
    // rejecting g.s == 0 before the slots are built.
    return one ? ljpeg_decode_diffs<true>(std::span(phases).first(1), phase, long16, r, limit, n,
                                          out)
               : ljpeg_decode_diffs<false>(phases, phase, long16, r, limit, n, out);
  }
};

// Decodes g.total differences in stream order into out. The index i moves no further than the
// nearest poll or restart point, so the equality tests on next_poll and next_restart cannot step
// over one.
std::expected<void, RawError> serial_entropy_pass(const Geometry& g, const PhaseTables& tables,
                                                  uint16_t restart_interval, const uint8_t* data,
                                                  uint64_t len, const CancelFlag* cancel,
                                                  SampleTarget out, bool long16,
                                                  LjpegDecodeStats& stats) {
  BitReader reader(data, len, true);
  RasterWriter writer(out);
  std::array<uint16_t, 1024> group;
  const uint64_t s_count = g.s;
  // Counted in samples: 3 samples per MCU and a restart interval of 100 MCUs give a restart after
  // each 300 samples.
  const uint64_t interval = restart_interval ? s_count * restart_interval : 0;
  uint64_t i = 0;
  uint64_t next_restart = interval ? interval : ~0ull;
  uint64_t next_poll = 0;
  const uint64_t total = g.total;
  while (i < total) {
    if (i == next_poll) {
      if (is_cancelled(cancel)) return cancelled();
      next_poll += 65536;
    }
    if (i == next_restart) {
      // Recorded before the reset, so that an overrun in an earlier interval still shows in the
      // stats of the whole scan.
      if (reader.overrun()) stats.overrun = true;
      reader.restart_reset();
      if (reader.pos + 1 < reader.len) {
        uint64_t p = reader.pos;
        bool found = false;
        for (; p + 1 < reader.len; ++p) {
          // The search goes on from the reader's position, which skips what is left of the
          // interval just decoded; whichever of RST0 to RST7 comes first ends it.
          if (data[p] == 0xFF && data[p + 1] >= 0xD0 && data[p + 1] <= 0xD7) {
            found = true;
            break;
          }
        }
        reader.pos = found ? p + 2 : reader.len - 1;
      }
      next_restart += interval;
    }
    // Decode up to the next poll or restart point in groups, without further checks.
    const uint64_t stop = std::min({total, next_restart, next_poll});
    uint64_t phase = i % s_count;
    while (i < stop) {
      const uint64_t want = std::min<uint64_t>(stop - i, group.size());
      const uint64_t got = tables.decode(phase, long16, reader, ~0ull, want, group.data());
      writer.put_n(group.data(), got);
      i += got;
      if (got < want) {
        // The decode stopped before a code it has no difference for (its bits are held).
        const uint16_t e =
            tables.phases[tables.one ? 0 : phase].table->entries[reader.buffer >> 48];
        return corrupt((e & 0xFF) == 0 ? "invalid Huffman code" : "difference length");
      }
    }
  }
  if (reader.overrun()) stats.overrun = true;
  const uint64_t z = reader.zeros * 8;
  // Bits held in the reader count as left over, except those of the zero bytes it supplied itself:
  // 20 held bits with one such byte leave 12. Data not yet fetched is added on top.
  stats.leftover_bits = (reader.count > z ? reader.count - z : 0) + unfetched_bits(reader);
  return {};
}

// The speculative decoder's differences: one at a time, or a group of them (see
// decode_speculative_run).
struct SpeculativeDiffs {
  const PhaseTables* tables;
  bool long16;

  std::optional<int32_t> operator()(BitReader& r, uint64_t phase) const {
    const LjpegPhaseTables& t = tables->phases[phase];
    return ljpeg_decode_diff_fast(*t.fast, *t.table, long16, r);
  }
  uint64_t group(BitReader& r, uint64_t& phase, uint64_t limit, uint64_t n, uint16_t* out) const {
    return tables->decode(phase, long16, r, limit, n, out);
  }
};

// Adds the prediction to every difference of out (one MCU row per row), or only to those of the
// first MCU column.
std::expected<void, RawError> prediction_pass_general(const LjpegHeader& h, const Geometry& g,
                                                      const std::vector<Slot>& slots,
                                                      base::PlaneView<uint16_t> out,
                                                      bool only_first_column,
                                                      const CancelFlag* cancel) {
  const int32_t pbits = h.precision;
  const int32_t pt = h.point_transform;
  // Half of the range that remains after the point transform: 14 bits without a transform start at
  // 8192.
  const int32_t init = 1 << (pbits - pt - 1);
  // Differences are stored as unsigned 16-bit values, and the mask makes the sum wrap back into
  // range: at 14 bits, 100 plus -3 (stored as 0xFFFD) is 65633, which masks to 97.
  const uint32_t mask = pbits >= 32 ? ~0u : ((1u << pbits) - 1);
  const uint64_t S = g.s;
  const uint64_t ri = h.restart_interval;
  const uint64_t cols = only_first_column ? std::min<uint64_t>(1, g.mcu_cols) : g.mcu_cols;
  const int predictor = h.predictor;
  for (uint64_t y = 0; y < g.mcu_rows; ++y) {
    if (y % 64 == 0 && is_cancelled(cancel)) return cancelled();
    // A restart on the row's first MCU cuts the whole row off from the one above. Without restart
    // intervals this concerns row 0 alone.
    const bool row_opens_at_0 = (ri == 0) ? (y == 0) : ((y * g.mcu_cols) % ri == 0);
    const bool above_allowed = y > 0 && !row_opens_at_0;
    uint16_t* const cur = out.row(y);
    const uint16_t* const above = y > 0 ? out.row(y - 1) : nullptr;
    for (uint64_t x = 0; x < cols; ++x) {
      const uint64_t m = y * g.mcu_cols + x;
      const bool opens = (m == 0) || (ri != 0 && m % ri == 0);
      const uint64_t base_idx = x * S;
      for (uint64_t s = 0; s < S; ++s) {
        const Slot& sl = slots[s];
        const uint64_t idx = base_idx + s;  // within the row
        const uint32_t w = sl.w;
        // Start of the block row in the MCU above that supplies the upper neighbour, relative to
        // the component's top block row: the bottom one by default, so 2 for a 2x2 component, or 0
        // when above_from_first_block_row is set.
        const uint64_t R = h.above_from_first_block_row ? 0 : uint64_t{sl.b - 1} * w;
        int32_t px;
        // Applies to the first sample of each component in the MCU, as components are predicted
        // independently of one another.
        if (opens && sl.r == 0 && sl.c == 0) {
          px = init;
        } else {
          const bool has_a = sl.c > 0 || x > 0;
          const bool has_b = sl.r > 0 || above_allowed;
          if (has_a && has_b) {
            // In the first block column the left neighbour is the last column of the same block
            // row one MCU back: with S = 6 and w = 2, idx 6 reads idx 1.
            const int32_t ra = sl.c > 0 ? cur[idx - 1] : cur[idx - S + w - 1];
            int32_t rb, rc;
            if (sl.r > 0) {
              rb = cur[idx - w];
              // In the first block column, one MCU back and one sample less is the end of the
              // block row above: with S = 4 and w = 2, idx 6 is at r = 1, c = 0 and reads idx 1.
              rc = sl.c > 0 ? cur[idx - w - 1] : cur[idx - S - 1];
            } else {
              rb = above[idx + R];
              rc = sl.c > 0 ? above[idx + R - 1] : above[idx - S + R + w - 1];
            }
            switch (predictor) {
              case 1:
                px = ra;
                break;
              case 2:
                px = rb;
                break;
              case 3:
                px = rc;
                break;
              case 4:
                px = ra + rb - rc;
                break;
              case 5:
                // The shift rounds a negative difference down, where a division would round toward
                // zero: -3 >> 1 is -2, not -1.
                px = ra + ((rb - rc) >> 1);
                break;
              case 6:
                px = rb + ((ra - rc) >> 1);
                break;
              default:
                px = (ra + rb) >> 1;
                break;
            }
          } else if (has_a) {
            // At an edge the one neighbour that exists replaces the header's predictor: the left
            // one along the top, the upper one (next branch) down the left side.
            px = sl.c > 0 ? cur[idx - 1] : cur[idx - S + w - 1];
          } else if (has_b) {
            px = sl.r > 0 ? cur[idx - w] : above[idx + R];
          } else {
            px = init;
          }
        }
        cur[idx] = static_cast<uint16_t>(
            static_cast<uint32_t>(px + static_cast<int32_t>(cur[idx])) & mask);
      }
    }
  }
  return {};
}

// The prediction of predictor 1 without restart intervals, for MCUs of one sample per
// component, on samples laid in runs: the first samples of each MCU row from the row above (a
// serial walk down the first column), then each row on its own, every sample from the one a
// whole MCU before it. As it reads the differences it counts those equal to 0x8000, and returns
// the count.
std::expected<uint64_t, RawError> prediction_pass_runs(const LjpegHeader& h, const Geometry& g,
                                                       SampleTarget out, const CancelFlag* cancel) {
  const uint32_t mask = h.precision >= 32 ? ~0u : ((1u << h.precision) - 1);
  const uint32_t init = 1u << (h.precision - h.point_transform - 1);
  const uint64_t S = g.s, L = g.row_len;
  uint64_t length16 = 0;
  for (uint64_t y = 0; y < g.mcu_rows; ++y) {
    if (y % 64 == 0 && is_cancelled(cancel)) return cancelled();
    for (uint64_t s = 0; s < S; ++s) {
      uint16_t& cur = out.at(y * L + s);
      // Counted before the sum below replaces the difference. The row tasks leave these first S
      // samples out of their own count, so none is counted twice.
      length16 += cur == 0x8000;
      const uint32_t px = y == 0 ? init : out.at((y - 1) * L + s);
      cur = static_cast<uint16_t>((px + cur) & mask);
    }
  }
  if (g.mcu_cols < 2) return length16;
  std::atomic<uint64_t> rows_length16{0};
  auto row_task = [&](std::size_t y) -> std::expected<void, RawError> {
    if (is_cancelled(cancel)) return cancelled();
    // The most recent samples of the row by phase. A run may end inside an MCU, so the sample one
    // MCU back can lie in an earlier run. ljpeg_decodes_into_runs keeps S within this array's
    // size.
    std::array<uint32_t, kLjpegMaxRunSamplesPerMcu> last{};
    const uint64_t first = y * L, end = first + L;
    uint64_t i = first, q = 0, count = 0;
    for (uint64_t k = out.run_of(first); i < end; ++k) {
      const SampleRun run = out.run(k);
      uint16_t* const p = run.data + (i - run.first);
      const uint64_t n = std::min(end, run.first + run.size) - i;
      // The piece's first MCU from the samples held, the rest from the piece itself.
      const uint64_t head = std::min(n, S);
      for (uint64_t j = 0; j < head; ++j, ++i) {
        // The row's first MCU was predicted and counted by the serial walk above, and adding to it
        // again would spoil it. It may be spread over several short runs, hence a test on i and
        // not on the run.
        if (i >= first + S) {
          count += p[j] == 0x8000;
          p[j] = static_cast<uint16_t>((p[j] + last[q]) & mask);
        }
        if (++q == S) q = 0;
      }
      // Entered when n exceeds S, so head equals S here and p[j - S] is inside the piece and
      // already predicted.
      for (uint64_t j = head; j < n; ++j) {
        count += p[j] == 0x8000;
        p[j] = static_cast<uint16_t>((p[j] + p[j - S]) & mask);
      }
      i += n - head;
      // The last MCU's samples, by phase, for the next piece.
      q = (q + (n - head)) % S;
      // q is now the phase of the sample after the piece, and sample j stands n - j before it.
      // With S = 3 and a piece of 7 from phase 0, q is 1, and j = 4, 5, 6 go to phases 1, 2, 0.
      for (uint64_t j = n - head; j < n; ++j) last[(q + S - (n - j) % S) % S] = p[j];
    }
    rows_length16.fetch_add(count, std::memory_order_relaxed);
    return {};
  };
  TREVANOKE_TRY(parallel_for_each_index(g.mcu_rows, row_task, 16));
  return length16 + rows_length16.load();
}

}  // namespace

std::pair<uint64_t, uint64_t> ljpeg_mcu_grid(const LjpegHeader& header) {
  const Geometry g = geometry_of(header);
  return {g.mcu_cols, g.mcu_rows};
}

std::expected<LjpegOutputSize, RawError> ljpeg_output_size(const LjpegHeader& header) {
  const Geometry g = geometry_of(header);
  if (g.s == 0 || g.mcu_cols == 0 || g.mcu_rows == 0) return corrupt("empty image");
  // Bounding both sides first keeps their product below 2^32, which leaves the 64-bit sample count
  // in the next check room for the factor g.s.
  if (g.mcu_cols >= 65536 || g.mcu_rows >= 65536) return too_large("image side");
  if (g.mcu_cols * g.mcu_rows * g.s > kMaxImageSamples) return too_large("image samples");
  // The width is in samples, not pixels: two 1x1 components over 3000 columns give 6000. The
  // height is in MCU rows.
  return LjpegOutputSize{g.row_len, g.mcu_rows};
}

std::expected<LjpegDecodeStats, RawError> ljpeg_decode_with_options(
    const LjpegHeader& h, base::ByteView bytes, const CancelFlag* cancel, SampleTarget out,
    bool long16, const LjpegDecodeOptions& options) {
  TREVANOKE_ASSIGN_OR_RETURN(const LjpegOutputSize size, ljpeg_output_size(h));
  const base::PlaneView<uint16_t>* plane = out.plane();
  // A plane must match in both dimensions, while runs need just the right total, since their
  // samples are addressed by one running index.
  if (plane ? plane->width() != size.width || plane->height() != size.height
            : out.size() != size.width * size.height) {
    return corrupt("lossless JPEG output size");
  }
  // The general prediction needs the rows of a plane, and prediction_pass_runs handles no more
  // than what ljpeg_decodes_into_runs accepts.
  if (!plane && !ljpeg_decodes_into_runs(h)) return unsupported("lossless JPEG into runs");
  const Geometry g = geometry_of(h);

  // The fast tables of the slots that the stream's components use.
  std::array<LjpegFastTable, 4> fast_tables;
  for (std::size_t ts = 0; ts < 4; ++ts) {
    if (h.tables[ts] && std::find(h.component_tables.begin(), h.component_tables.end(), ts) !=
                            h.component_tables.end()) {
      fast_tables[ts] = build_ljpeg_fast_table(*h.tables[ts]);
    }
  }
  std::vector<Slot> slots;
  slots.reserve(g.s);
  uint32_t offset = 0;
  for (std::size_t k = 0; k < h.components.size(); ++k) {
    const auto& c = h.components[k];
    // 4 stands for a component without a table assignment; the test below rejects it before it can
    // index h.tables.
    const uint8_t ts = k < h.component_tables.size() ? h.component_tables[k] : 4;
    if (ts >= 4 || !h.tables[ts]) return corrupt("Huffman table");
    // With block_as_one_row a 2x2 component becomes one row of 4 samples, so its third sample has
    // the second as left neighbour instead of opening a new block row.
    const uint32_t w = h.block_as_one_row ? static_cast<uint32_t>(c.h) * c.v : c.h;
    const uint32_t b = h.block_as_one_row ? 1 : c.v;
    for (uint32_t r = 0; r < b; ++r) {
      for (uint32_t cc = 0; cc < w; ++cc) {
        slots.push_back(Slot{h.tables[ts].get(), &fast_tables[ts], static_cast<uint32_t>(k), offset,
                             w, b, r, cc});
      }
    }
    offset += static_cast<uint32_t>(c.h) * c.v;
  }

  const PhaseTables tables(slots);
  // A scan start past the end of the data is pulled back to it, which gives an empty stream
  // instead of a wrapped length.
  const uint64_t start = std::min<uint64_t>(h.scan_start, bytes.size());
  const uint8_t* data = bytes.data() + start;
  const uint64_t len = bytes.size() - start;
  LjpegDecodeStats stats;

  bool done = false;
  const std::size_t threads = options.threads ? options.threads : pool_threads();
  if (options.allow_speculative && h.restart_interval == 0 && len >= kSpeculativeMinStream &&
      threads >= 2) {
    const UnstuffedData unstuffed(base::ByteView(data, len));
    // Tested again because a marker may end the data long before len, and stuffing makes the
    // stored length larger than the unstuffed one.
    if (unstuffed.size() >= kSpeculativeMinStream) {
      // With one table for the whole MCU there is a single phase to tell apart; otherwise a code
      // can be decoded only when its slot among the g.s is known.
      const uint64_t period = tables.one ? 1 : g.s;
      const SpeculativeDiffs dec{&tables, long16};
      TREVANOKE_ASSIGN_OR_RETURN(SpeculativeResult res,
                                 speculative_decode_from(UnstuffedSegmentBits(unstuffed), dec,
                                                         period, g.total, out, cancel, threads));
      // Any other outcome leaves done false, and the serial pass then writes the output again from
      // its first sample.
      if (res.outcome == SpeculativeOutcome::kDone) {
        const uint64_t bits = 8 * unstuffed.size();
        stats.leftover_bits = res.final_position <= bits ? bits - res.final_position : 0;
        stats.overrun = res.final_position > bits;
        stats.speculative = true;
        done = true;
      }
    }
  }
  if (!done) {
    TREVANOKE_TRY(
        serial_entropy_pass(g, tables, h.restart_interval, data, len, cancel, out, long16, stats));
  }
  // Prediction pass, and the count of differences equal to 0x8000 (the runs' as it goes).
  const bool fast = h.predictor == 1 && h.restart_interval == 0;
  if (!plane) {
    TREVANOKE_ASSIGN_OR_RETURN(stats.length16_count, prediction_pass_runs(h, g, out, cancel));
  } else {
    // This must finish before prediction_pass_general runs, as the differences are gone
    // afterwards. The grain aims at 2^18 samples per task, for example 43 rows at width 6000, and
    // at least one row for very wide planes.
    stats.length16_count = tbb::parallel_reduce(
        tbb::blocked_range<uint64_t>(0, plane->height(),
                                     std::max<uint64_t>(1, (1 << 18) / plane->width())),
        uint64_t{0},
        [plane](const tbb::blocked_range<uint64_t>& r, uint64_t acc) {
          for (uint64_t y = r.begin(); y < r.end(); ++y) {
            const uint16_t* row = plane->row(y);
            acc += static_cast<uint64_t>(std::count(row, row + plane->width(), uint16_t{0x8000}));
          }
          return acc;
        },
        [](uint64_t a, uint64_t b) { return a + b; });
    // When fast is set this covers just the first MCU column, the part where a row depends on the
    // one above. The rest of each row then needs nothing outside the row and is finished in
    // parallel below.
    TREVANOKE_TRY(prediction_pass_general(h, g, slots, *plane, fast, cancel));
  }
  if (plane && fast) {
    if (g.mcu_cols >= 2) {
      const uint32_t mask = (h.precision >= 32) ? ~0u : ((1u << h.precision) - 1);
      std::vector<uint32_t> left(g.s);
      for (uint64_t s = 0; s < g.s; ++s)
        left[s] = slots[s].c > 0 ? 1 : static_cast<uint32_t>(g.s - slots[s].w + 1);
      const uint64_t S = g.s;
      const uint64_t rowlen = g.row_len;
      auto row_task = [&](std::size_t y) -> std::expected<void, RawError> {
        if (is_cancelled(cancel)) return cancelled();
        uint16_t* row = plane->row(y);
        if (S == 1) {
          uint32_t prev = row[0];
          for (uint64_t i = 1; i < rowlen; ++i) {
            prev = (prev + row[i]) & mask;
            row[i] = static_cast<uint16_t>(prev);
          }
        } else {
          // Starts at the second MCU, as the first is already predicted, and goes left to right so
          // that row[i - left[s]] is a finished sample when it is read.
          for (uint64_t i = S, s = 0; i < rowlen; ++i) {
            row[i] = static_cast<uint16_t>((row[i] + row[i - left[s]]) & mask);
            if (++s == S) s = 0;
          }
        }
        return {};
      };
      TREVANOKE_TRY(parallel_for_each_index(g.mcu_rows, row_task, 16));
    }
  }
  if (h.point_transform != 0) {
    // Has to follow the prediction, which works on unshifted samples: a shifted neighbour would
    // enter the next sums at the wrong scale.
    const int pt = h.point_transform;
    for (uint64_t k = 0; k < out.run_count(); ++k) {
      const SampleRun run = out.run(k);
      for (uint64_t x = 0; x < run.size; ++x)
        run.data[x] = static_cast<uint16_t>(run.data[x] << pt);
    }
  }
  return stats;
}

// Under these conditions the left neighbour of a sample is exactly one MCU of samples back, the
// single distance that prediction_pass_runs works with.
bool ljpeg_decodes_into_runs(const LjpegHeader& header) {
  return header.predictor == 1 && header.restart_interval == 0 &&
         header.components.size() <= kLjpegMaxRunSamplesPerMcu &&
         std::all_of(header.components.begin(), header.components.end(),
                     [](const LjpegComponent& c) { return c.h == 1 && c.v == 1; });
}

std::expected<LjpegDecodeStats, RawError> ljpeg_decode(const LjpegHeader& header,
                                                       base::ByteView bytes,
                                                       const CancelFlag* cancel,
                                                       SampleTarget output, bool long16) {
  return ljpeg_decode_with_options(header, bytes, cancel, output, long16, LjpegDecodeOptions{});
}

// Decodes with long16 off and, when that result is doubtful, once more with it on. The sign of a
// good decode is how the stream ends: fewer than 8 bits left, as padding of the last byte would
// leave, and no overrun.
std::expected<void, RawError> decode_ljpeg_with_retry(const LjpegHeader& header,
                                                      base::ByteView bytes,
                                                      const CancelFlag* cancel,
                                                      SampleTarget output) {
  auto first = ljpeg_decode(header, bytes, cancel, output, false);
  // Without a 0x8000 difference the first result is kept however the stream ends. With some, it is
  // kept if the end fits: 5 bits left pass, 40 bits left lead to the second decode.
  if (first && (first->length16_count == 0 || (first->leftover_bits < 8 && !first->overrun)))
    return {};
  // A cancelled decode is not tried again, whereas other errors of the first decode may still be
  // cured by the second.
  if (!first && first.error().kind == RawErrorKind::kCancelled)
    return std::unexpected(first.error());
  // The second decode goes to its own plane: the first result stands when neither fits.
  TREVANOKE_ASSIGN_OR_RETURN(const LjpegOutputSize size, ljpeg_output_size(header));
  TREVANOKE_ASSIGN_OR_RETURN(base::Plane<uint16_t> second_buf,
                             allocate_unset_samples(size.width, size.height));
  auto second = ljpeg_decode(header, bytes, cancel, second_buf.view(), true);
  // The second result replaces the first only if its own end fits, and output is not touched
  // before that is known.
  if (second && second->leftover_bits <= 7 && !second->overrun) {
    if (const base::PlaneView<uint16_t>* plane = output.plane()) {
      base::copy_samples<uint16_t>(second_buf.const_view(), *plane);
    } else {
      // Runs have no rows to copy into, so the samples are appended row after row in the running
      // order of the target.
      RasterWriter writer(output);
      for (uint64_t y = 0; y < size.height; ++y) writer.put_n(second_buf.row(y), size.width);
    }
    return {};
  }
  // The second decode did not convince, so the outcome of the first is reported: its error, or
  // success with the samples it left in output.
  if (!first) return std::unexpected(std::move(first).error());
  return {};
}

}  // namespace trevanoke::raw
