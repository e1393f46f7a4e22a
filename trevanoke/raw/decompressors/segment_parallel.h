// Speculative parallel decoding of a Huffman-coded segment without restart points: chunks cut
// at fixed bit offsets are decoded in parallel as if a code began there, keeping their samples
// and where they begin; a serial join, beside them, follows the true path from bit 0 and copies
// the samples of the runs it meets into the output.
#pragma once

#include <algorithm>
#include <atomic>
#include <concepts>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <type_traits>
#include <vector>

#include "trevanoke/base/cancel.h"
#include "trevanoke/base/image.h"
#include "trevanoke/raw/bitstreams/bit_reader.h"
#include "trevanoke/raw/decompressors/file_pages.h"
#include "trevanoke/raw/decompressors/jpeg_unstuffed.h"
#include "trevanoke/raw/decompressors/parallel.h"
#include "trevanoke/raw/decompressors/raster_writer.h"

namespace trevanoke::raw {

// The bits one sample's difference takes at most, for every decoder here: a Huffman code and
// the difference's own bits, 16 each at most.
inline constexpr uint64_t kSpeculativeSampleBits = 64;
// Samples decoded after one hold of their bits: the window readers need not test their window
// before every sample.
inline constexpr uint64_t kSpeculativeHeldSamples = 1024;

// Where the decode reads its bits. Each source gives readers that start at a bit of the segment
// and report positions from its first bit; hold(bits) makes the next `bits` bits available;
// release(first, end) says the bytes [first, end) of the segment are read for now.
// A plain segment in memory, whose read pages go back when it lies in a mapped file:
class PlainSegmentBits {
 public:
  explicit PlainSegmentBits(std::span<const uint8_t> stream) : stream_(stream) {}
  uint64_t size() const { return stream_.size(); }

  class Reader {
   public:
    Reader(std::span<const uint8_t> stream, uint64_t bit)
        : base_(8 * (bit / 8)),
          reader_(BitReader::at_bit(stream.data(), stream.size(), bit, false)) {}
    void hold(uint64_t) {}
    uint64_t position() const { return base_ + reader_.position(); }
    BitReader& reader() { return reader_; }

   private:
    uint64_t base_;
    BitReader reader_;
  };
  Reader reader_at(uint64_t bit) const { return Reader(stream_, bit); }
  void release(uint64_t first, uint64_t end) const {
    end = std::min<uint64_t>(end, stream_.size());
    if (first < end) release_read_pages(stream_.data() + first, end - first);
  }

 private:
  std::span<const uint8_t> stream_;
};

// JPEG-stuffed data, read through windows of its unstuffed bytes (positions are unstuffed bits):
class UnstuffedSegmentBits {
 public:
  explicit UnstuffedSegmentBits(const UnstuffedData& data) : data_(data) {}
  uint64_t size() const { return data_.size(); }

  using Reader = UnstuffedWindowReader;
  Reader reader_at(uint64_t bit) const {
    Reader r(data_, kWindowBytes);
    r.open(bit);
    return r;
  }
  void release(uint64_t, uint64_t) const {}

 private:
  static constexpr uint64_t kWindowBytes = 16384;
  // A window holds a group of samples' bits from any bit of its first byte.
  static_assert(8 * kWindowBytes >= kSpeculativeHeldSamples * kSpeculativeSampleBits + 8);
  const UnstuffedData& data_;
};

inline constexpr uint64_t kSpeculativeMinStream = 524288;
inline constexpr uint64_t kSpeculativeMinChunk = 32768;
inline constexpr uint64_t kSpeculativeChunksPerThread = 8;
inline constexpr uint64_t kSpeculativeChunksAhead = 2;
// The decoded differences the chunks ahead of the join may hold, about (see speculative_plan).
inline constexpr uint64_t kSpeculativeHeldBytes = 2u << 20;
inline constexpr uint64_t kSpeculativePositions = 4096;
inline constexpr uint64_t kSpeculativeCheckpointEvery = 1024;
inline constexpr uint64_t kSpeculativeMaxSerial = 8192;

struct SpeculativeRun {
  bool synced = false;
  uint64_t sync_index = 0;
  uint64_t sync_target = 0;
  std::vector<uint64_t> positions;
  std::vector<uint64_t> checkpoints;
  uint64_t samples = 0;         // samples decoded (one more, unkept, when stalled)
  std::vector<uint16_t> diffs;  // the samples' differences as 16-bit values (0 for an invalid code)
  std::vector<uint64_t> invalid_at;
  uint64_t start_phase = 0;
  uint64_t end_position = 0;
  bool stalled = false;
};

// The buffers of differences of runs let go, for the next runs to fill.
class SpeculativeBuffers {
 public:
  std::vector<uint16_t> take() {
    std::lock_guard lock(mutex_);
    if (free_.empty()) return {};
    std::vector<uint16_t> b = std::move(free_.back());
    free_.pop_back();
    b.clear();
    return b;
  }
  void give(std::vector<uint16_t>&& b) {
    if (b.capacity() == 0) return;
    std::lock_guard lock(mutex_);
    free_.push_back(std::move(b));
  }

 private:
  std::mutex mutex_;
  std::vector<std::vector<uint16_t>> free_;
};

// The room a run reserves for the differences of a chunk of `bytes` bytes of a `stream_bytes`
// segment of `total` samples: its share of the samples, and a little more.
inline uint64_t speculative_run_room(uint64_t bytes, uint64_t stream_bytes, uint64_t total) {
  const double share =
      static_cast<double>(bytes) / static_cast<double>(std::max<uint64_t>(stream_bytes, 1));
  return std::min<uint64_t>(
      total,
      static_cast<uint64_t>(1.125 * share * static_cast<double>(total)) + kSpeculativeHeldSamples);
}

// The decoder of one sample's difference: std::optional<int32_t> dec(BitReader&, uint64_t phase),
// returning std::nullopt for an invalid code and taking at least one bit either way. A decoder
// may also decode a group: uint64_t dec.group(BitReader&, uint64_t& phase, uint64_t limit,
// uint64_t n, uint16_t* out) writes the 16-bit differences of at most n samples to out while
// the reader's position() is below limit, stops before an invalid code, moves phase on and
// returns how many it decoded.
template <class Source, class Decoder>
std::expected<SpeculativeRun, RawError> decode_speculative_run(
    const Source& source, const Decoder& dec, uint64_t period, uint64_t start, uint64_t end,
    uint64_t start_phase, uint64_t total, const std::vector<uint64_t>* meeting,
    const CancelFlag* cancel, SpeculativeBuffers* buffers = nullptr) {
  SpeculativeRun run;
  if (buffers) run.diffs = buffers->take();
  run.start_phase = start_phase;
  auto reader = source.reader_at(start);
  uint64_t p = start;
  uint64_t q = start_phase % period;
  uint64_t j = 0;
  run.positions.reserve(kSpeculativePositions + 1);
  run.diffs.reserve(speculative_run_room((end - std::min(start, end)) / 8, source.size(), total));
  // Records a checkpoint every kSpeculativeCheckpointEvery samples; false once cancelled.
  auto checkpoint = [&]() -> bool {
    if (j % kSpeculativeCheckpointEvery == 0) {
      run.checkpoints.push_back(p);
      if (j % 65536 == 0 && is_cancelled(cancel)) return false;
    }
    return true;
  };
  // Decodes sample j and moves on; false when the reader did not move (the run stalls at p).
  // The caller holds its bits. The run's count of samples is set where it returns.
  auto step = [&](auto one_phase) -> bool {
    const std::optional<int32_t> d = dec(reader.reader(), one_phase ? 0 : q);
    if (!d) [[unlikely]]
      run.invalid_at.push_back(j);
    run.diffs.push_back(static_cast<uint16_t>(d.value_or(0)));
    const uint64_t p2 = reader.position();
    if (p2 == p) [[unlikely]] {
      run.stalled = true;
      run.end_position = p;
      run.samples = j + 1;
      return false;
    }
    p = p2;
    if (!one_phase && ++q == period) q = 0;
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
          run.samples = j;
          return run;
        }
      }
    }
    if (j < kSpeculativePositions) run.positions.push_back(p);
    if (!checkpoint()) return cancelled();
    reader.hold(kSpeculativeSampleBits);
    if (!step(std::false_type{})) return run;
  }
  // The rest of the chunk in groups of one checkpoint interval, with no per-sample bookkeeping
  // beyond the stop tests.
  while (p < end && j < total) {
    if (!checkpoint()) return cancelled();
    const uint64_t group_end =
        std::min(total, (j / kSpeculativeCheckpointEvery + 1) * kSpeculativeCheckpointEvery);
    static_assert(kSpeculativeCheckpointEvery <= kSpeculativeHeldSamples);
    reader.hold((group_end - j) * kSpeculativeSampleBits);
    if constexpr (requires(uint64_t & ph, uint16_t * o) {
                    { dec.group(reader.reader(), ph, end, j, o) } -> std::same_as<uint64_t>;
                  }) {
      // The decoder's own loop, as far as an invalid code, which one step then takes.
      const uint64_t window = reader.position() - reader.reader().position();
      while (p < end && j < group_end) {
        run.diffs.resize(group_end);
        const uint64_t got =
            dec.group(reader.reader(), q, end - window, group_end - j, run.diffs.data() + j);
        j += got;
        run.diffs.resize(j);
        p = reader.position();
        if (p < end && j < group_end && !step(std::false_type{})) return run;
      }
    } else if (period == 1) {
      do {
        if (!step(std::true_type{})) return run;
      } while (p < end && j < group_end);
    } else {
      do {
        if (!step(std::false_type{})) return run;
      } while (p < end && j < group_end);
    }
  }
  run.end_position = p;
  run.samples = j;
  return run;
}

enum class SpeculativeOutcome { kDone, kGaveUp };

struct SpeculativeResult {
  SpeculativeOutcome outcome = SpeculativeOutcome::kGaveUp;
  uint64_t final_position = 0;
};

// A stretch of the true path that a run decoded: `count` differences from output sample `at`,
// the run's from `diffs`.
struct SpeculativeStretch {
  uint64_t at = 0, count = 0;
  const uint16_t* diffs = nullptr;
};

// The serial join of the chunks' runs, taken as far as the chunks decoded so far allow each time:
// it follows the true path from bit 0, writes the differences it decodes itself into out and
// notes the stretches where the path went through a run's samples, `total` samples in all, in
// raster order. The true path only moves forward: once it has passed a chunk, the stretches it
// noted are copied from their runs into out, the chunk's runs are let go and its bytes released,
// so that only the runs of the chunks about the path are held at once.
template <class Source, class Decoder>
class SpeculativeJoin {
 public:
  SpeculativeJoin(std::vector<std::vector<SpeculativeRun>>& chunks, uint64_t chunk_bytes,
                  const Source& source, const Decoder& dec, uint64_t period, uint64_t total,
                  SampleTarget out, SpeculativeBuffers* buffers = nullptr)
      : chunks_(chunks),
        chunk_bytes_(chunk_bytes),
        source_(source),
        dec_(dec),
        period_(period),
        total_(total),
        out_(out),
        writer_(out),
        buffers_(buffers) {}

  // Follows the path while it lies in the first `ready` chunks, whose runs are all decoded.
  void advance(uint64_t ready) {
    const uint64_t stream_bits = 8 * source_.size();
    const uint64_t chunk_bits = 8 * chunk_bytes_;
    const uint64_t n_chunks = chunks_.size();
    while (state_ == State::kRunning) {
      if (i_ >= total_) {
        pass_chunks_below(n_chunks);
        state_ = State::kDone;
        return;
      }
      const uint64_t k = std::min(p_ / chunk_bits, n_chunks - 1);
      if (k >= ready) {
        needs_ = k;
        return;
      }
      pass_chunks_below(k);
      for (; checked_ <= k; ++checked_) {
        for (const auto& r : chunks_[checked_]) {
          if (r.stalled) return give_up();
        }
      }
      const uint64_t phase = i_ % period_;
      const SpeculativeRun* match = nullptr;
      uint64_t g = 0;
      if (p_ < stream_bits) {
        for (const auto& r : chunks_[k]) {
          if (r.positions.empty()) continue;
          auto it = std::upper_bound(r.positions.begin(), r.positions.end(), p_);
          if (it == r.positions.begin()) continue;
          const uint64_t gi = static_cast<uint64_t>(it - r.positions.begin()) - 1;
          // The appended meeting point of a synced run is not a sample start of this run.
          if (r.synced && gi >= r.sync_index) continue;
          if (r.positions[gi] == p_ && (r.start_phase + gi) % period_ == phase) {
            match = &r;
            g = gi;
            break;
          }
        }
      }
      if (match) {
        const SpeculativeRun& r = *match;
        const uint64_t avail = (r.synced ? r.sync_index : r.samples);
        const uint64_t usable = avail - g;
        const uint64_t n = std::min(usable, total_ - i_);
        auto lo = std::lower_bound(r.invalid_at.begin(), r.invalid_at.end(), g);
        if (lo != r.invalid_at.end() && *lo < g + n) return give_up();
        pending_.push_back(SpeculativeStretch{i_, n, r.diffs.data() + g});
        writer_.skip(n);
        i_ += n;
        const uint64_t e = g + n;
        if (r.synced && e == r.sync_index) {
          p_ = r.positions[r.sync_index];
        } else if (e == r.samples) {
          p_ = r.end_position;
        } else if (e < r.positions.size()) {
          p_ = r.positions[e];
        } else {
          const uint64_t m = e / kSpeculativeCheckpointEvery;
          auto rd = source_.reader_at(r.checkpoints[m]);
          for (uint64_t idx = m * kSpeculativeCheckpointEvery; idx < e; ++idx) {
            rd.hold(kSpeculativeSampleBits);
            (void)dec_(rd.reader(), (r.start_phase + idx) % period_);
          }
          p_ = rd.position();
        }
        serial_.reset();
        s_ = 0;
        continue;
      }
      if (p_ < stream_bits && s_ > kSpeculativeMaxSerial) return give_up();
      if (!serial_) serial_.emplace(source_.reader_at(p_));
      serial_->hold(kSpeculativeSampleBits);
      const std::optional<int32_t> d = dec_(serial_->reader(), phase);
      if (!d) return give_up();
      writer_.put(static_cast<uint16_t>(*d));
      p_ = serial_->position();
      ++i_;
      ++s_;
    }
  }

  bool finished() const { return state_ != State::kRunning; }
  // Chunks whose runs were let go, all from the first.
  uint64_t passed() const { return passed_; }
  // The chunk the path waits for, while it runs.
  uint64_t needs() const { return needs_; }
  SpeculativeResult result() const {
    if (state_ != State::kDone) return SpeculativeResult{};
    return SpeculativeResult{SpeculativeOutcome::kDone, p_};
  }

 private:
  enum class State { kRunning, kDone, kGaveUp };

  void give_up() { state_ = State::kGaveUp; }
  // The join met no invalid code in the stretches noted, and a sample decodes the same wherever
  // the decoding began: the runs' samples are the true ones.
  void pass_chunks_below(uint64_t k) {
    if (passed_ >= k) return;
    for (const SpeculativeStretch& stretch : pending_) {
      RasterWriter(out_, stretch.at).put_n(stretch.diffs, stretch.count);
    }
    pending_.clear();
    for (; passed_ < k; ++passed_) {
      if (buffers_) {
        for (SpeculativeRun& r : chunks_[passed_]) buffers_->give(std::move(r.diffs));
      }
      std::vector<SpeculativeRun>().swap(chunks_[passed_]);
      source_.release(passed_ * chunk_bytes_, (passed_ + 1) * chunk_bytes_);
    }
  }

  std::vector<std::vector<SpeculativeRun>>& chunks_;
  uint64_t chunk_bytes_;
  const Source& source_;
  const Decoder& dec_;
  uint64_t period_, total_;
  SampleTarget out_;
  RasterWriter writer_;
  SpeculativeBuffers* buffers_;
  State state_ = State::kRunning;
  uint64_t p_ = 0, i_ = 0, s_ = 0;
  std::optional<typename Source::Reader> serial_;
  std::vector<SpeculativeStretch> pending_;
  uint64_t passed_ = 0;   // chunks whose runs are let go
  uint64_t checked_ = 0;  // chunks whose runs were checked for a stall
  uint64_t needs_ = 0;
};

// Runs fn(k) for k in [0, n) on `threads` threads that take the indices in order, so the work
// under way at any time covers neighbouring stretches of the segment (and of a mapped file's
// pages). The error of the lowest failing index is the result; no index starts after a failure.
// In background work each index waits, before it is taken, while an interactive render runs.
template <class Fn>
RawStatus for_each_index_in_order(std::size_t n, std::size_t threads, Fn&& fn) {
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex mutex;
  std::optional<std::pair<std::size_t, RawError>> first;
  TREVANOKE_TRY(parallel_for_each_index(std::min(n, threads), [&](std::size_t) -> RawStatus {
    for (std::size_t k; (base::yield_to_interactive(), !failed.load(std::memory_order_relaxed)) &&
                        (k = next.fetch_add(1, std::memory_order_relaxed)) < n;) {
      RawStatus st = fn(k);
      if (!st) {
        std::lock_guard lock(mutex);
        if (!first || k < first->first) first.emplace(k, std::move(st).error());
        failed.store(true, std::memory_order_relaxed);
      }
    }
    return {};
  }));
  if (first) return std::unexpected(std::move(first->second));
  return {};
}

// How a speculative decode cuts its segment and how far its chunks run ahead of the join.
struct SpeculativePlan {
  uint64_t chunk_bytes = 0;
  uint64_t ahead = 0;  // chunks from the join's that may be decoded or under way
  uint64_t held = 0;   // bytes of differences that many chunks' runs hold, about
};

// A few chunks a thread, and two a thread ahead of the join at most; where their runs (one per
// phase) would hold more than kSpeculativeHeldBytes of differences, the chunks are cut smaller,
// down to kSpeculativeMinChunk, and then fewer run ahead, one a thread and one more at least.
inline SpeculativePlan speculative_plan(uint64_t stream_bytes, uint64_t total, uint64_t period,
                                        uint64_t threads) {
  const uint64_t L = stream_bytes;
  const uint64_t T = std::max<uint64_t>(threads, 1);
  const auto chunk_held = [&](uint64_t c) {
    return 2 * std::max<uint64_t>(period, 1) * speculative_run_room(c, L, total);
  };
  uint64_t C = std::max<uint64_t>(
      (L + kSpeculativeChunksPerThread * T - 1) / (kSpeculativeChunksPerThread * T),
      kSpeculativeMinChunk);
  const uint64_t ahead_most = kSpeculativeChunksAhead * T;
  while (C > kSpeculativeMinChunk && ahead_most * chunk_held(C) > kSpeculativeHeldBytes) {
    C = std::max<uint64_t>(C - C / 8, kSpeculativeMinChunk);
  }
  const uint64_t ahead =
      std::clamp<uint64_t>(kSpeculativeHeldBytes / chunk_held(C), T + 1, ahead_most);
  return SpeculativePlan{C, ahead, ahead * chunk_held(C)};
}

// The whole speculative decode: chunking, runs on the pool and the join beside them, taken on by
// whichever thread has just decoded a chunk. The caller has checked eligibility (stream length
// and pool size); the result is kGaveUp when the runs are of no use. `total` is at most the
// samples of out. Beyond the output, it holds the runs of the chunks decoded ahead of the join
// (16 bits a sample, about kSpeculativeHeldBytes in all, in buffers that pass from the chunks the
// join let go to the next ones), a few positions per chunk and one per
// kSpeculativeCheckpointEvery samples.
template <class Source, class Decoder>
std::expected<SpeculativeResult, RawError> speculative_decode_from(
    const Source& source, const Decoder& dec, uint64_t period, uint64_t total, SampleTarget out,
    const CancelFlag* cancel, std::size_t threads) {
  const uint64_t L = source.size();
  const uint64_t T = std::max<std::size_t>(threads, 1);
  const SpeculativePlan plan = speculative_plan(L, total, period, T);
  const uint64_t C = plan.chunk_bytes;
  const uint64_t window = plan.ahead;
  const uint64_t N = std::max<uint64_t>((8 * L + 8 * C - 1) / (8 * C), 1);
  // A fresh output's pages are first touched here, side by side, rather than under the join; the
  // decode writes every sample later.
  const uint64_t out_runs = out.run_count();
  TREVANOKE_TRY(parallel_for_each_index(N, [&](std::size_t k) -> RawStatus {
    for (uint64_t y = out_runs * k / N; y < out_runs * (k + 1) / N; ++y) {
      const SampleRun run = out.run(y);
      for (uint64_t x = 0; x < run.size; x += 2048) run.data[x] = 0;
    }
    return {};
  }));
  std::vector<std::vector<SpeculativeRun>> chunks(N);
  const std::unique_ptr<std::atomic<bool>[]> decoded(new std::atomic<bool>[N]());
  SpeculativeBuffers buffers;
  SpeculativeJoin<Source, Decoder> join(chunks, C, source, dec, period, total, out, &buffers);
  std::mutex join_mutex;
  uint64_t ready = 0;  // chunks from the first that are all decoded, under join_mutex
  std::atomic<bool> gave_up{false};
  std::atomic<uint64_t> passed{0};  // join.passed(), for the chunks' decodes
  // Takes the join as far as the decoded chunks allow, unless another thread has it; tries again
  // when the chunk it stopped for was decoded meanwhile. The last call after all chunks finishes
  // the join in any case.
  auto advance_join = [&] {
    while (join_mutex.try_lock()) {
      while (ready < N && decoded[ready].load(std::memory_order_acquire)) ++ready;
      join.advance(ready);
      passed.store(join.passed(), std::memory_order_release);
      const bool finished = join.finished();
      const uint64_t needs = join.needs();
      if (finished && join.result().outcome != SpeculativeOutcome::kDone) gave_up.store(true);
      join_mutex.unlock();
      if (finished || !decoded[needs].load(std::memory_order_acquire)) return;
    }
  };
  std::atomic<bool> failed{false};  // a chunk's decode failed (was cancelled)
  auto decode_chunk = [&](uint64_t k, uint64_t start, uint64_t end) -> RawStatus {
    auto& runs = chunks[k];
    TREVANOKE_ASSIGN_OR_RETURN(SpeculativeRun r0,
                               decode_speculative_run(source, dec, period, start, end, 0, total,
                                                      nullptr, cancel, &buffers));
    runs.push_back(std::move(r0));
    if (k > 0 && period > 1) {
      for (uint64_t J = 1; J < period; ++J) {
        TREVANOKE_ASSIGN_OR_RETURN(SpeculativeRun rj,
                                   decode_speculative_run(source, dec, period, start, end, J, total,
                                                          &runs[0].positions, cancel, &buffers));
        runs.push_back(std::move(rj));
      }
    }
    return {};
  };
  auto st = for_each_index_in_order(N, T, [&](std::size_t k) -> RawStatus {
    const uint64_t start = k * 8 * C;
    const uint64_t end = std::min((k + 1) * 8 * C, 8 * L);
    // The chunks before k are under way on other threads, and whichever finishes takes the join
    // on (as this one does while it waits), so the join passes them unless one fails.
    auto ahead = [&] { return k >= passed.load(std::memory_order_acquire) + window; };
    while (ahead() && !gave_up.load() && !failed.load() && !is_cancelled(cancel)) {
      advance_join();
      if (ahead()) std::this_thread::yield();
    }
    if (!gave_up.load(std::memory_order_relaxed)) {
      RawStatus decoded_chunk = decode_chunk(k, start, end);
      if (!decoded_chunk) {
        failed.store(true);
        return decoded_chunk;
      }
    }
    // The chunk's bytes are read again only by the join, which reads them from the file once
    // more.
    source.release(start / 8, end / 8);
    decoded[k].store(true, std::memory_order_release);
    advance_join();
    return {};
  });
  if (!st) return std::unexpected(std::move(st).error());
  if (is_cancelled(cancel)) return cancelled();
  std::lock_guard lock(join_mutex);
  join.advance(N);
  // Reads about a chunk after its bytes were let go, and the neighbours the system maps in with
  // each fault, left some of its pages in: they go back now.
  source.release(0, L);
  return join.result();
}

template <class Decoder>
std::expected<SpeculativeResult, RawError> speculative_decode(std::span<const uint8_t> stream,
                                                              const Decoder& dec, uint64_t period,
                                                              uint64_t total, SampleTarget out,
                                                              const CancelFlag* cancel,
                                                              std::size_t threads) {
  return speculative_decode_from(PlainSegmentBits(stream), dec, period, total, out, cancel,
                                 threads);
}

}  // namespace trevanoke::raw
