// Speculative parallel decoding of a Huffman-coded segment without restart points: chunks cut
// at fixed bit offsets are decoded in parallel as if a code began there, and a serial join
// follows the true path from bit 0, copying a run's differences wherever the true path meets it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "trevanoke/base/cancel.h"
#include "trevanoke/base/image.h"
#include "trevanoke/raw/bitstreams/bit_reader.h"
#include "trevanoke/raw/decompressors/parallel.h"
#include "trevanoke/raw/decompressors/raster_writer.h"

namespace trevanoke::raw {

inline constexpr uint64_t kSpeculativeMinStream = 524288;
inline constexpr uint64_t kSpeculativeMinChunk = 262144;
inline constexpr uint64_t kSpeculativeChunksPerThread = 4;
inline constexpr uint64_t kSpeculativePositions = 4096;
inline constexpr uint64_t kSpeculativeCheckpointEvery = 1024;
inline constexpr uint64_t kSpeculativeMaxSerial = 8192;

struct SpeculativeRun {
  bool synced = false;
  uint64_t sync_index = 0;
  uint64_t sync_target = 0;
  std::vector<uint64_t> positions;
  std::vector<uint64_t> checkpoints;
  std::vector<uint16_t> differences;
  std::vector<uint64_t> invalid_at;
  uint64_t start_phase = 0;
  uint64_t end_position = 0;
  bool stalled = false;
};

// The decoder of one sample's difference: std::optional<int32_t> dec(BitReader&, uint64_t phase),
// returning std::nullopt for an invalid code and taking at least one bit either way.
template <class Decoder>
std::expected<SpeculativeRun, RawError> decode_speculative_run(std::span<const uint8_t> stream,
                                                               const Decoder& dec, uint64_t period,
                                                               uint64_t start, uint64_t end,
                                                               uint64_t start_phase, uint64_t total,
                                                               const std::vector<uint64_t>* meeting,
                                                               const CancelFlag* cancel) {
  SpeculativeRun run;
  run.start_phase = start_phase;
  const uint64_t base_bits = 8 * (start / 8);
  BitReader reader = BitReader::at_bit(stream.data(), stream.size(), start, false);
  uint64_t p = start;
  uint64_t q = start_phase % period;
  uint64_t j = 0;
  run.positions.reserve(kSpeculativePositions + 1);
  run.differences.reserve(meeting ? kSpeculativePositions
                                  : std::max<uint64_t>((end - start) / 4, 16));
  // Records a checkpoint every kSpeculativeCheckpointEvery samples; false once cancelled.
  auto checkpoint = [&]() -> bool {
    if (j % kSpeculativeCheckpointEvery == 0) {
      run.checkpoints.push_back(p);
      if (j % 65536 == 0 && is_cancelled(cancel)) return false;
    }
    return true;
  };
  // Decodes sample j and moves on; false when the reader did not move (the run stalls at p).
  auto step = [&]() -> bool {
    const std::optional<int32_t> d = dec(reader, q);
    if (!d) run.invalid_at.push_back(j);
    run.differences.push_back(d ? static_cast<uint16_t>(*d) : 0);
    const uint64_t p2 = base_bits + reader.position();
    if (p2 == p) {
      run.stalled = true;
      run.end_position = p;
      return false;
    }
    p = p2;
    if (++q == period) q = 0;
    ++j;
    return true;
  };
  // Samples while positions are recorded (and the meeting list is consulted).
  while (p < end && j < total && j <= kSpeculativePositions) {
    if (meeting && !meeting->empty()) {
      auto it = std::upper_bound(meeting->begin(), meeting->end(), p);
      if (it != meeting->begin()) {
        const uint64_t g = static_cast<uint64_t>(it - meeting->begin()) - 1;
        if ((*meeting)[g] == p && q == g % period) {
          run.positions.push_back(p);
          run.synced = true;
          run.sync_index = j;
          run.sync_target = g;
          run.end_position = p;
          return run;
        }
      }
    }
    if (j < kSpeculativePositions) run.positions.push_back(p);
    if (!checkpoint()) return cancelled();
    if (!step()) return run;
  }
  // The rest of the chunk in groups of one checkpoint interval, with no per-sample bookkeeping
  // beyond the stop tests.
  while (p < end && j < total) {
    if (!checkpoint()) return cancelled();
    const uint64_t group_end =
        std::min(total, (j / kSpeculativeCheckpointEvery + 1) * kSpeculativeCheckpointEvery);
    do {
      if (!step()) return run;
    } while (p < end && j < group_end);
  }
  run.end_position = p;
  return run;
}

enum class SpeculativeOutcome { kDone, kGaveUp };

struct SpeculativeResult {
  SpeculativeOutcome outcome = SpeculativeOutcome::kGaveUp;
  uint64_t final_position = 0;
};

// The serial join of the chunks' runs; writes `total` differences into out in raster order.
// The true path only moves forward, so a chunk's runs are let go once it has passed them: the
// differences held and those written stay about one image's worth together.
template <class Decoder>
SpeculativeResult join_speculative_runs(std::vector<std::vector<SpeculativeRun>>& chunks,
                                        uint64_t chunk_bytes, std::span<const uint8_t> stream,
                                        const Decoder& dec, uint64_t period, uint64_t total,
                                        base::PlaneView<uint16_t> out) {
  RasterWriter writer(out);
  SpeculativeResult gave_up;
  for (const auto& runs : chunks) {
    for (const auto& r : runs) {
      if (r.stalled) return gave_up;
    }
  }
  const uint64_t stream_bits = 8 * static_cast<uint64_t>(stream.size());
  const uint64_t chunk_bits = 8 * chunk_bytes;
  const uint64_t n_chunks = chunks.size();
  uint64_t p = 0, i = 0, s = 0;
  std::optional<BitReader> serial;
  uint64_t serial_base = 0;
  uint64_t released = 0;
  while (i < total) {
    const uint64_t k = std::min(p / chunk_bits, n_chunks - 1);
    for (; released < k; ++released) std::vector<SpeculativeRun>().swap(chunks[released]);
    const uint64_t phase = i % period;
    const SpeculativeRun* match = nullptr;
    uint64_t g = 0;
    if (p < stream_bits) {
      for (const auto& r : chunks[k]) {
        if (r.positions.empty()) continue;
        auto it = std::upper_bound(r.positions.begin(), r.positions.end(), p);
        if (it == r.positions.begin()) continue;
        const uint64_t gi = static_cast<uint64_t>(it - r.positions.begin()) - 1;
        // The appended meeting point of a synced run is not a sample start of this run.
        if (r.synced && gi >= r.sync_index) continue;
        if (r.positions[gi] == p && (r.start_phase + gi) % period == phase) {
          match = &r;
          g = gi;
          break;
        }
      }
    }
    if (match) {
      const SpeculativeRun& r = *match;
      const uint64_t avail = (r.synced ? r.sync_index : r.differences.size());
      const uint64_t usable = avail - g;
      const uint64_t n = std::min(usable, total - i);
      auto lo = std::lower_bound(r.invalid_at.begin(), r.invalid_at.end(), g);
      if (lo != r.invalid_at.end() && *lo < g + n) return gave_up;
      writer.put_n(r.differences.begin() + static_cast<std::ptrdiff_t>(g), n);
      i += n;
      const uint64_t e = g + n;
      if (r.synced && e == r.sync_index) {
        p = r.positions[r.sync_index];
      } else if (e == r.differences.size()) {
        p = r.end_position;
      } else if (e < r.positions.size()) {
        p = r.positions[e];
      } else {
        const uint64_t m = e / kSpeculativeCheckpointEvery;
        const uint64_t cp = r.checkpoints[m];
        BitReader rd = BitReader::at_bit(stream.data(), stream.size(), cp, false);
        for (uint64_t idx = m * kSpeculativeCheckpointEvery; idx < e; ++idx) {
          (void)dec(rd, (r.start_phase + idx) % period);
        }
        p = 8 * (cp / 8) + rd.position();
      }
      serial.reset();
      s = 0;
      continue;
    }
    if (p < stream_bits && s > kSpeculativeMaxSerial) return gave_up;
    if (!serial) {
      serial = BitReader::at_bit(stream.data(), stream.size(), p, false);
      serial_base = 8 * (p / 8);
    }
    const std::optional<int32_t> d = dec(*serial, phase);
    if (!d) return gave_up;
    writer.put(static_cast<uint16_t>(*d));
    p = serial_base + serial->position();
    ++i;
    ++s;
  }
  return SpeculativeResult{SpeculativeOutcome::kDone, p};
}

// The whole speculative decode: chunking, runs on the pool, join. The caller has checked
// eligibility (stream length and pool size); the result is kGaveUp when the runs are of no use.
// `total` is at most the samples of out.
template <class Decoder>
std::expected<SpeculativeResult, RawError> speculative_decode(
    std::span<const uint8_t> stream, const Decoder& dec, uint64_t period, uint64_t total,
    base::PlaneView<uint16_t> out, const CancelFlag* cancel, std::size_t threads) {
  const uint64_t L = stream.size();
  const uint64_t T = std::max<std::size_t>(threads, 1);
  const uint64_t C = std::max<uint64_t>((L + 4 * T - 1) / (4 * T), kSpeculativeMinChunk);
  const uint64_t N = std::max<uint64_t>((8 * L + 8 * C - 1) / (8 * C), 1);
  std::vector<std::vector<SpeculativeRun>> chunks(N);
  auto st = parallel_for_each_index(N, [&](std::size_t k) -> std::expected<void, RawError> {
    const uint64_t start = k * 8 * C;
    const uint64_t end = std::min((k + 1) * 8 * C, 8 * L);
    auto& runs = chunks[k];
    TREVANOKE_ASSIGN_OR_RETURN(
        SpeculativeRun r0,
        decode_speculative_run(stream, dec, period, start, end, 0, total, nullptr, cancel));
    runs.push_back(std::move(r0));
    if (k > 0 && period > 1) {
      for (uint64_t J = 1; J < period; ++J) {
        TREVANOKE_ASSIGN_OR_RETURN(SpeculativeRun rj,
                                   decode_speculative_run(stream, dec, period, start, end, J, total,
                                                          &runs[0].positions, cancel));
        runs.push_back(std::move(rj));
      }
    }
    return {};
  });
  if (!st) return std::unexpected(std::move(st).error());
  return join_speculative_runs(chunks, C, stream, dec, period, total, out);
}

}  // namespace trevanoke::raw
