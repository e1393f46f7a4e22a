// main() of fuzz targets written in the LLVMFuzzerTestOneInput form: replays every corpus file,
// then runs a bounded number of seeded mutations. A crash is the sanitizer's abort; the input
// that caused it is in the file named by PELQUORA_FUZZ_LAST, written before each run.
//
//   target --runs=N --seed=S [--max-len=L] [--crash-on-error] DIR_OR_FILE...
//
// --crash-on-error (or TREVANOKE_CRASH_ON_ERROR=1 in the environment) is for replaying one
// crasher under a debugger: it arms the crash that the sanitizer build compiles in, so the
// process aborts where the first error value is built and the stack shows the real first
// failure. Most inputs make errors on purpose, so never arm it for a corpus run.
//
//   build/sanitize/trevanoke/tiff/trevanoke_tiff_fuzz --crash-on-error crash-file
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "trevanoke/base/error.h"
#include "trevanoke/base/fuzz/fuzz_mutator.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

using trevanoke::base::fuzz::Bytes;

bool parse_number(std::string_view text, uint64_t& out) {
  if (text.empty()) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  return true;
}

// Writes the input about to run, so a crash leaves it behind. Failures to write are reported
// once and do not stop the run.
void save_last(const char* path, const Bytes& data) {
  if (path == nullptr) return;
  static bool warned = false;
  std::FILE* f = std::fopen(path, "wb");
  if (f == nullptr) {
    if (!warned) std::fprintf(stderr, "fuzz: cannot write %s\n", path);
    warned = true;
    return;
  }
  if (!data.empty()) std::fwrite(data.data(), 1, data.size(), f);
  std::fclose(f);
}

void run_one(const char* last_path, const Bytes& data) {
  save_last(last_path, data);
  // A private copy, so reads past the end hit the sanitizer's redzone.
  std::vector<uint8_t> copy(data);
  LLVMFuzzerTestOneInput(copy.empty() ? nullptr : copy.data(), copy.size());
}

int usage() {
  std::fprintf(stderr,
               "usage: fuzz-target --runs=N --seed=S [--max-len=L] [--crash-on-error] "
               "DIR_OR_FILE...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t runs = 0;
  uint64_t seed = 1;
  uint64_t max_len = 4096;
  std::vector<std::filesystem::path> roots;
  const char* crash_env = std::getenv("TREVANOKE_CRASH_ON_ERROR");
  bool crash_on_error = crash_env != nullptr && std::string_view(crash_env) == "1";
  for (int i = 1; i < argc; ++i) {
    std::string_view arg(argv[i]);
    if (arg.starts_with("--runs=")) {
      if (!parse_number(arg.substr(7), runs)) return usage();
    } else if (arg.starts_with("--seed=")) {
      if (!parse_number(arg.substr(7), seed)) return usage();
    } else if (arg.starts_with("--max-len=")) {
      if (!parse_number(arg.substr(10), max_len) || max_len == 0) return usage();
    } else if (arg == "--crash-on-error") {
      crash_on_error = true;
    } else if (arg.starts_with("-")) {
      std::fprintf(stderr, "fuzz: unknown option %s\n", argv[i]);
      return usage();
    } else {
      roots.emplace_back(arg);
    }
  }
  if (crash_on_error && !trevanoke::base::arm_crash_on_error()) {
    std::fprintf(stderr, "fuzz: this build has no crash on error (build with PELQUORA_SANITIZE)\n");
    return 2;
  }
  if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);

  auto corpus = trevanoke::base::fuzz::load_corpus(roots);
  if (!corpus) {
    std::fprintf(stderr, "fuzz: %s\n", corpus.error().message.c_str());
    return 1;
  }
  const char* last_path = std::getenv("PELQUORA_FUZZ_LAST");

  std::size_t replay_bytes = 0;
  for (const auto& entry : *corpus) {
    run_one(last_path, entry.data);
    replay_bytes += entry.data.size();
  }

  trevanoke::base::fuzz::Mutator mutator(seed, static_cast<std::size_t>(max_len));
  std::size_t longest = 0;
  for (uint64_t r = 0; r < runs; ++r) {
    Bytes input = mutator.next(*corpus);
    if (input.size() > longest) longest = input.size();
    run_one(last_path, input);
  }
  std::printf(
      "fuzz: replayed %zu files (%zu bytes), ran %llu mutations (seed %llu, max length "
      "%llu, longest %zu), no crash\n",
      corpus->size(), replay_bytes, static_cast<unsigned long long>(runs),
      static_cast<unsigned long long>(seed), static_cast<unsigned long long>(max_len), longest);
  return 0;
}
