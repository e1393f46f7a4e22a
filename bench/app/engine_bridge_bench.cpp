// The engine bridge's costs through the image protocol: the thumbnails of a folder of raw files
// (copies of the real samples, made under /tmp when the benchmark starts), all served on worker
// threads, against the peer route `exiftool -b -PreviewImage FILE | djpeg -scale 1/8` over the
// same files on as many threads; and the preview of the Canon EOS 30D raw at the front end's
// 1800 pixels, first request (decoded anew) and after a slider change (the decoded photo kept).
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "app/app_state.h"
#include "app/library/image_requests.h"
#include "app/library/session.h"
#include "app/photo_id.h"
#include "app/raw_engine/engine_service.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace pelquora::app;

constexpr const char* kRaw = "/usr/share/doc/rawtran/IMG_5952.CR2";
// The thumbnail render queue's limit (ImageRenderQueues).
constexpr unsigned kThumbnailSlots = 6;

bool quick() {
  return std::getenv("PELQUORA_BENCH_QUICK") != nullptr;
}
std::size_t file_count() {
  return quick() ? 12 : 500;
}
// All threads, at most 8 on this shared machine; PELQUORA_BENCH_THREADS sets another count.
unsigned thread_count() {
  if (const char* t = std::getenv("PELQUORA_BENCH_THREADS")) return std::max(1, std::atoi(t));
  return std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
}

// The real raw files with an embedded preview: the 30D raw (the DNGs beside the project carry
// none, so their thumbnails are engine renders and measure something else).
std::vector<fs::path> samples() {
  std::vector<fs::path> out;
  if (fs::exists(kRaw)) out.emplace_back(kRaw);
  return out;
}

struct World {
  fs::path root;
  std::vector<fs::path> files;
  std::shared_ptr<AppState> state;
  library::ImageRenderQueues queues;
  std::vector<PhotoEntry> photos;
  PhotoEntry raw_photo;

  World() {
    std::random_device rd;
    root = fs::temp_directory_path() / ("pelquora-engine-bench-" + std::to_string(rd()));
    const fs::path folder = root / "shoot";
    fs::create_directories(folder);
    const auto from = samples();
    for (std::size_t i = 0; i < file_count() && !from.empty(); ++i) {
      const fs::path& src = from[i % from.size()];
      const fs::path dst = folder / ("IMG_" + std::to_string(10000 + i) + src.extension().string());
      // A hard link where the file system allows one, else a copy: the bytes are the same.
      std::error_code ec;
      fs::create_hard_link(src, dst, ec);
      if (ec) fs::copy_file(src, dst, ec);
      if (!ec) files.push_back(dst);
    }
    state = std::make_shared<AppState>();
    state->data_dir = root / "data";
    state->cache_dir = root / "cache";
    auto engine = raw_engine::start_photo_engine(state->data_dir, state->cache_dir);
    if (engine) state->services.engine = std::move(*engine);
    for (std::size_t i = 0; i < files.size(); ++i) {
      PhotoEntry p;
      p.id = photo_id_for_path(files[i].string());
      p.filename = files[i].filename().string();
      p.path = files[i].string();
      p.is_raw = true;
      p.rev = 1;
      photos.push_back(p);
    }
    if (!files.empty()) raw_photo = photos.front();
    std::lock_guard lock(state->library.session_mutex);
    library::install_scanned_folder(state->library.session, folder, photos, std::nullopt);
  }
  ~World() {
    state.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  ImageResponse get(const std::string& path, const std::string& query) {
    ImageRequest r;
    r.method = "GET";
    r.path = path;
    r.query = query;
    std::promise<ImageResponse> done;
    auto answer = done.get_future();
    library::handle_image_request(
        state, r, [&](ImageResponse resp) { done.set_value(std::move(resp)); }, queues);
    return answer.get();
  }
};

// Made on first use and ended before main returns: a preview starts the photo's full decode on
// a thread of its own, which the engine's cache waits for as it ends, and that decode reads the
// built-in tables that static destruction would already have freed.
std::unique_ptr<World>& the_world() {
  static std::unique_ptr<World> w;
  return w;
}

World& world() {
  if (!the_world()) the_world() = std::make_unique<World>();
  return *the_world();
}

// Runs job(i) for every i below n on the worker threads.
template <class F>
void on_threads(std::size_t n, F job) {
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < thread_count(); ++t) {
    workers.emplace_back([&] {
      for (std::size_t i; (i = next.fetch_add(1)) < n;) job(i);
    });
  }
  for (auto& w : workers) w.join();
}

// Thumbnails per second over the whole folder, and the wall time per thumbnail on one thread
// (elapsed time × threads / thumbnails). The image protocol renders at most `slots` thumbnails
// at once, whatever the number of callers, so the time per thumbnail of one render slot
// (elapsed time × the slots in use / thumbnails) is given too.
void report(benchmark::State& st, double seconds, std::size_t n, unsigned slots) {
  const double total = static_cast<double>(n) * static_cast<double>(st.iterations());
  st.counters["thumbnails_per_second"] = total / seconds;
  st.counters["ms_per_thumbnail_per_thread"] = 1000.0 * seconds * thread_count() / total;
  st.counters["ms_per_thumbnail_per_slot"] =
      1000.0 * seconds * std::min(thread_count(), slots) / total;
  st.counters["files"] = static_cast<double>(n);
  st.counters["threads"] = thread_count();
}

void BM_ThumbnailsOfRawFolder(benchmark::State& st) {
  World& w = world();
  if (w.files.empty()) return st.SkipWithError("no raw samples");
  std::atomic<std::size_t> failed{0};
  double seconds = 0;
  for (auto _ : st) {
    {
      std::lock_guard lock(w.state->thumbnails.mutex);
      w.state->thumbnails.cache.clear();
    }
    const auto start = std::chrono::steady_clock::now();
    on_threads(w.photos.size(), [&](std::size_t i) {
      ImageResponse r = w.get("thumb/" + w.photos[i].id, "rev=1&max=420");
      if (r.status != 200 || r.body.size() < 100) ++failed;
    });
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  if (failed) st.SkipWithError("a thumbnail failed");
  report(st, seconds, w.photos.size(), kThumbnailSlots);
}
BENCHMARK(BM_ThumbnailsOfRawFolder)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

int shell(const std::string& command) {
  const char* argv[] = {"sh", "-c", command.c_str(), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, "sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void BM_PeerExiftoolAndDjpeg(benchmark::State& st) {
  World& w = world();
  if (w.files.empty() || shell("command -v exiftool >/dev/null && command -v djpeg >/dev/null"))
    return st.SkipWithError("no raw samples, exiftool or djpeg");
  std::atomic<std::size_t> failed{0};
  double seconds = 0;
  for (auto _ : st) {
    const auto start = std::chrono::steady_clock::now();
    on_threads(w.files.size(), [&](std::size_t i) {
      if (shell("exiftool -b -PreviewImage '" + w.files[i].string() +
                "' | djpeg -scale 1/8 > /dev/null") != 0)
        ++failed;
    });
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  if (failed) st.SkipWithError("the peer failed on a file");
  report(st, seconds, w.files.size(), thread_count());
}
BENCHMARK(BM_PeerExiftoolAndDjpeg)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void set_exposure(World& w, float exposure) {
  auto session = w.state->library.edit_session();
  for (PhotoEntry& p : session->photos) {
    if (p.id != w.raw_photo.id) continue;
    p.edits.exposure = exposure;
    p.edited = exposure != 0;
    ++p.rev;
  }
}

void BM_PreviewFirstRequest(benchmark::State& st) {
  World& w = world();
  if (!fs::exists(kRaw) || w.files.empty()) return st.SkipWithError("rawtran-doc is not installed");
  for (auto _ : st) {
    // A new folder generation empties the decoded-photo cache: the raw is decoded again.
    w.state->library.folder_generation.fetch_add(1);
    ImageResponse r = w.get("preview/" + w.raw_photo.id, "rev=1&before=0&max=1800");
    if (r.status != 200) return st.SkipWithError(r.body.c_str());
  }
}
BENCHMARK(BM_PreviewFirstRequest)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PreviewAfterSliderChange(benchmark::State& st) {
  World& w = world();
  if (!fs::exists(kRaw) || w.files.empty()) return st.SkipWithError("rawtran-doc is not installed");
  (void)w.get("preview/" + w.raw_photo.id, "rev=1&before=0&max=1800");
  float exposure = 0;
  for (auto _ : st) {
    exposure = exposure == 0 ? 0.5f : 0;
    set_exposure(w, exposure);
    ImageResponse r = w.get("preview/" + w.raw_photo.id, "rev=1&before=0&max=1800");
    if (r.status != 200) return st.SkipWithError(r.body.c_str());
  }
}
BENCHMARK(BM_PreviewAfterSliderChange)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  the_world().reset();
  return 0;
}
