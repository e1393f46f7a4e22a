// Raw development of the EOS 30D raw (open, decode, full demosaic; all threads and one), the
// half-size form, a decode-cache hit against a miss, and a 256-pixel preview thumbnail (from the
// whole file in memory, from a partial read of the file, and the decode of the preview's bytes
// alone); each beside its peer (dcraw_emu AHD, dcraw_emu -h, exiftool | djpeg -scale 1/8) timed
// as a child process in the same run. With PELQUORA_BENCH_QUICK the peers are skipped.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "trevanoke/base/pool.h"
#include "trevanoke/decode/cached_develop.h"
#include "trevanoke/decode/develop.h"
#include "trevanoke/decode/previews.h"

// Times raw development, the decode cache and preview thumbnails in this process, and the peer
// programs as children. Before its loop each benchmark checks that the sample raw exists and skips
// with a message if it does not. Peers go through run(), whose working folder is by default the
// scratch folder that raw_copy() fills, and the cache benchmarks keep their entries below the same
// folder. The default thread count is state shared by the whole process, so develop() sets it
// before its loop, and main deletes the scratch folder last.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace trevanoke;

constexpr const char* kRaw = "/usr/share/doc/rawtran/IMG_5952.CR2";

// Only the presence of the variable counts here: a value of 0 also turns the quick pass on.
bool quick() {
  return std::getenv("PELQUORA_BENCH_QUICK") != nullptr;
}

// The folder is made on the first call and the same path is returned afterwards. The process id in
// its name keeps two runs at the same time apart.
fs::path scratch() {
  static const fs::path dir = [] {
    auto d = fs::temp_directory_path() / ("trevanoke-decode-bench-" + std::to_string(getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

// Runs a command line of argument vectors joined by a pipe (at most two), output discarded.
bool run(const std::vector<std::vector<std::string>>& stages, const fs::path& cwd = scratch()) {
  int pipefd[2] = {-1, -1};
  // The pipe must exist before the first spawn, because both children receive its ends by
  // descriptor number.
  if (stages.size() == 2 && ::pipe(pipefd) != 0) return false;
  std::vector<pid_t> pids;
  for (std::size_t s = 0; s < stages.size(); ++s) {
    std::vector<char*> argv;
    // The pointers borrow from the strings in stages, which outlive the spawn call. The cast only
    // satisfies the argv type.
    for (const auto& a : stages[s]) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child alone changes folder, so the peers can name their input relatively while this
    // process stays where it was.
    posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    if (stages.size() == 2 && s == 0)
      posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
    else
      posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    if (stages.size() == 2 && s == 1) posix_spawn_file_actions_adddup2(&fa, pipefd[0], 0);
    // The closes come after the duplications, since file actions run in the order added. A reader
    // that kept its own copy of the write end would never see end of file.
    if (stages.size() == 2) {
      posix_spawn_file_actions_addclose(&fa, pipefd[0]);
      posix_spawn_file_actions_addclose(&fa, pipefd[1]);
    }
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    // posix_spawnp looks the program up on PATH, and a non-zero result means that no child was
    // started.
    const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return false;
    pids.push_back(pid);
  }
  // The parent drops both ends before it waits. If it kept the write end open, the second stage
  // would wait for more input and waitpid would not return.
  if (stages.size() == 2) {
    ::close(pipefd[0]);
    ::close(pipefd[1]);
  }
  bool ok = true;
  for (pid_t pid : pids) {
    int status = 0;
    // waitpid stands first and ok last, so that every child is reaped even after an earlier one
    // has failed. A child ended by a signal counts as a failure, and a failing first stage fails
    // the whole pipeline.
    ok = waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0 && ok;
  }
  return ok;
}

// Peers work on this copy because dcraw_emu writes its TIFF next to its input, which then lands in
// the scratch folder. The copy is made once and reused by later peers.
fs::path raw_copy() {
  const fs::path p = scratch() / "IMG_5952.CR2";
  if (!fs::exists(p)) fs::copy_file(kRaw, p);
  return p;
}

void develop(benchmark::State& state, bool full, std::size_t threads) {
  if (!fs::exists(kRaw)) return state.SkipWithError("the EOS 30D raw (rawtran-doc) is absent");
  // This applies to the whole process, not only to this benchmark. Zero is what the all-threads
  // benchmarks pass, and setting it again after the loop keeps the one-thread setting from
  // reaching the benchmarks that follow.
  base::set_default_thread_count(threads);
  for (auto _ : state) {
    // Opening is inside the timed loop: developing takes the photo by move, so each iteration
    // needs a new one, and the peers read the file each time too.
    auto photo = decode::open_raw_photo(kRaw);
    auto developed = decode::develop_raw_photo(std::move(*photo), full, nullptr);
    if (!developed) return state.SkipWithError(developed.error().message.c_str());
    benchmark::DoNotOptimize(developed->image.width);
  }
  base::set_default_thread_count(0);
}

void BM_DevelopFullAllThreads(benchmark::State& s) {
  develop(s, true, 0);
}
void BM_DevelopFullOneThread(benchmark::State& s) {
  develop(s, true, 1);
}
void BM_DevelopHalfAllThreads(benchmark::State& s) {
  develop(s, false, 0);
}

// The measured time includes starting the child processes and waiting for them to exit.
void peer(benchmark::State& state, std::vector<std::vector<std::string>> stages) {
  if (quick()) return state.SkipWithError("peers are not run in the quick pass");
  if (!fs::exists(kRaw)) return state.SkipWithError("the EOS 30D raw is absent");
  raw_copy();
  for (auto _ : state) {
    if (!run(stages)) return state.SkipWithError("the peer failed or is not installed");
  }
}
void BM_LibRawAhd(benchmark::State& s) {
  // Here -q 3 selects AHD interpolation, -4 gives linear 16-bit output and -T writes a TIFF.
  peer(s, {{"dcraw_emu", "-q", "3", "-4", "-T", "IMG_5952.CR2"}});
}
void BM_LibRawHalf(benchmark::State& s) {
  peer(s, {{"dcraw_emu", "-h", "-4", "-T", "IMG_5952.CR2"}});
}
void BM_ExiftoolDjpegThumbnail(benchmark::State& s) {
  // djpeg reads the extracted preview from the pipe. At 1/8 a 1728 × 1152 preview comes out at 216
  // × 144, somewhat below the 256 pixels asked of our own decoder.
  peer(s, {{"exiftool", "-b", "-PreviewImage", "IMG_5952.CR2"}, {"djpeg", "-scale", "1/8"}});
}

void cache(benchmark::State& state, bool hit) {
  if (!fs::exists(kRaw)) return state.SkipWithError("the EOS 30D raw is absent");
  // The brace-typed 1 makes this a 64-bit shift, giving 4,294,967,296; shifting a plain int by 32
  // would be undefined.
  auto c = std::make_shared<decode::DecodeCache>(scratch() / "decoded", "bench", uint64_t{1} << 32);
  const auto key = decode::decode_cache_key_for_file(kRaw, *c);
  const decode::CacheKey k{*key, c};
  // One untimed call fills the entry, so that the first timed iteration already finds it.
  if (hit) (void)decode::develop_raw_cached(k, decode::open_raw_photo(kRaw).value(), true, nullptr);
  for (auto _ : state) {
    if (!hit) {
      state.PauseTiming();
      // The previous iteration stored the entry again, so it is deleted before each miss with the
      // clock stopped. On the first pass there may be nothing to delete, which fs::remove reports
      // without an error.
      fs::remove(scratch() / "decoded" / decode::decode_cache_file_name(*key));
      state.ResumeTiming();
    }
    // The raw is opened for a hit as well, so both figures include that cost and differ only in
    // the develop call.
    auto photo = decode::open_raw_photo(kRaw);
    auto r = decode::develop_raw_cached(k, std::move(*photo), true, nullptr);
    benchmark::DoNotOptimize(r->image.width);
  }
}
void BM_CacheMiss(benchmark::State& s) {
  cache(s, false);
}
void BM_CacheHit(benchmark::State& s) {
  cache(s, true);
}

void BM_PreviewThumbnail256(benchmark::State& state) {
  if (!fs::exists(kRaw)) return state.SkipWithError("the EOS 30D raw is absent");
  for (auto _ : state) {
    // The whole chain is timed here: opening the raw, finding the largest preview, then decoding
    // it with the orientation read from the raw.
    auto photo = decode::open_raw_photo(kRaw);
    auto bytes = decode::largest_embedded_preview_bytes(*photo);
    auto p = decode::embedded_preview_decode(base::ByteView(bytes->data(), bytes->size()),
                                             photo->sensor.file.info.flip, true, 256);
    if (!p) return state.SkipWithError(p.error().message.c_str());
    benchmark::DoNotOptimize(p->rgb.width());
  }
}

// The same thumbnail from a partial read: the file's metadata, its raw stream's header and the
// preview, never the sensor data.
void BM_PreviewThumbnail256Partial(benchmark::State& state) {
  if (!fs::exists(kRaw)) return state.SkipWithError("the EOS 30D raw is absent");
  for (auto _ : state) {
    auto p = decode::largest_embedded_preview(kRaw, true, 256);
    if (!p) return state.SkipWithError(p.error().message.c_str());
    benchmark::DoNotOptimize(p->rgb.width());
  }
}

// The 1728 × 1152 preview's bytes decoded to 256 pixels (reduced by 4 in the decoder, then the
// box filter).
void BM_PreviewDecode256(benchmark::State& state) {
  if (!fs::exists(kRaw)) return state.SkipWithError("the EOS 30D raw is absent");
  // Opening and extraction happen once before the loop, which leaves only the decode in the
  // timing.
  auto photo = decode::open_raw_photo(kRaw);
  auto bytes = decode::largest_embedded_preview_bytes(*photo);
  if (!bytes) return state.SkipWithError(bytes.error().message.c_str());
  for (auto _ : state) {
    auto p = decode::embedded_preview_decode(base::ByteView(bytes->data(), bytes->size()),
                                             photo->sensor.file.info.flip, true, 256);
    if (!p) return state.SkipWithError(p.error().message.c_str());
    benchmark::DoNotOptimize(p->rgb.width());
  }
}

// Wall-clock time is needed throughout, since the work is done on pool threads or in child
// processes and the calling thread's CPU time would miss it.
BENCHMARK(BM_DevelopFullAllThreads)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DevelopFullOneThread)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LibRawAhd)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DevelopHalfAllThreads)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LibRawHalf)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CacheMiss)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CacheHit)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PreviewThumbnail256)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PreviewThumbnail256Partial)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PreviewDecode256)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ExiftoolDjpegThumbnail)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// A main of its own is needed in place of the library's macro, so that the scratch folder can be
// removed after the last benchmark.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fs::remove_all(scratch());
  return 0;
}
