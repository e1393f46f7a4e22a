// The profile library over a tree of RawTherapee's real DCPs (one folder per make, as users
// install them), for a Canon EOS 20D raw: a cold listing with an empty cache (every file read,
// its camera remembered, the 20D's profile parsed), the warm listing that every later photo
// pays (walk, stamps, cached camera texts, the built-ins and built-in looks), and a warm listing
// after one file changed (only that file read again). Skips when rawtherapee-data is absent.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "trevanoke/core/profile_library.h"

namespace {

namespace fs = std::filesystem;
using namespace trevanoke;

const fs::path kDcps = "/usr/share/rawtherapee/dcpprofiles";

// The tree: hard links where the file system allows them, copies otherwise.
const fs::path& tree() {
  static const fs::path root = [] {
    const fs::path r =
        fs::temp_directory_path() / ("pq-profile-bench-" + std::to_string(::getpid()));
    if (!fs::exists(kDcps)) return fs::path();
    for (const auto& e : fs::directory_iterator(kDcps)) {
      if (e.path().extension() != ".dcp") continue;
      const std::string name = e.path().filename().string();
      const std::string make = name.substr(0, name.find(' '));
      const fs::path dest = r / "camera-profiles" / make / name;
      fs::create_directories(dest.parent_path());
      std::error_code ec;
      fs::create_hard_link(e.path(), dest, ec);
      if (ec) fs::copy_file(e.path(), dest, fs::copy_options::overwrite_existing);
    }
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(fs::temp_directory_path() / ("pq-profile-bench-" + std::to_string(::getpid())),
                     ec);
    });
    return r;
  }();
  return root;
}

model::PhotoDetails eos_20d() {
  model::PhotoDetails p;
  p.make = "Canon";
  p.model = "EOS 20D";
  p.color.xyz_to_camera = {0.6599f, -0.0537f, -0.0891f, -0.8071f, 1.5783f,
                           0.2424f, -0.1983f, 0.2234f,  0.7462f};
  p.color.as_shot = {2.0f, 1.0f, 1.5f};
  return p;
}

void report(benchmark::State& state, const core::ProfileLibrary& lib) {
  state.counters["profiles"] = static_cast<double>(lib.profiles.size());
  state.counters["errors"] = static_cast<double>(lib.errors.size());
}

void BM_ColdListing(benchmark::State& state) {
  if (tree().empty()) {
    state.SkipWithError("rawtherapee-data is not installed");
    return;
  }
  core::ProfileLibrary lib;
  for (auto _ : state) {
    auto cache = core::camera_profiles_folder({tree()});
    lib = core::build_profile_library(eos_20d(), *cache);
    benchmark::DoNotOptimize(lib.profiles.data());
  }
  report(state, lib);
}
BENCHMARK(BM_ColdListing)->Unit(benchmark::kMillisecond);

void BM_WarmListing(benchmark::State& state) {
  if (tree().empty()) {
    state.SkipWithError("rawtherapee-data is not installed");
    return;
  }
  auto cache = core::camera_profiles_folder({tree()});
  core::ProfileLibrary lib = core::build_profile_library(eos_20d(), *cache);
  for (auto _ : state) {
    lib = core::build_profile_library(eos_20d(), *cache);
    benchmark::DoNotOptimize(lib.profiles.data());
  }
  report(state, lib);
}
BENCHMARK(BM_WarmListing)->Unit(benchmark::kMillisecond);

void BM_WarmListingOneFileChanged(benchmark::State& state) {
  if (tree().empty()) {
    state.SkipWithError("rawtherapee-data is not installed");
    return;
  }
  auto cache = core::camera_profiles_folder({tree()});
  (void)core::build_profile_library(eos_20d(), *cache);
  // A copy of its own, so that touching it leaves the shared source alone.
  const fs::path changed = tree() / "camera-profiles" / "Canon" / "Canon EOS 20D.dcp";
  const fs::path own = changed.string() + ".tmp";
  fs::copy_file(changed, own, fs::copy_options::overwrite_existing);
  fs::rename(own, changed);
  core::ProfileLibrary lib;
  for (auto _ : state) {
    fs::last_write_time(changed, fs::last_write_time(changed) + std::chrono::seconds(1));
    lib = core::build_profile_library(eos_20d(), *cache);
    benchmark::DoNotOptimize(lib.profiles.data());
  }
  report(state, lib);
}
BENCHMARK(BM_WarmListingOneFileChanged)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
