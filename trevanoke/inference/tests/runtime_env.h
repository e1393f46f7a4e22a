// For the tests of the runtime and its users: a temporary folder, the runtime's library candidates
// from TREVANOKE_HOST_RUNTIME_DIRS alone (CTest points it at the installed copy), and the tests'
// model files.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <vector>

#include "trevanoke/inference/runtime_search.h"

namespace trevanoke::inference::testing {

// A fresh folder under /tmp, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/pelquora-inference-XXXXXX";
    path_ = mkdtemp(pattern);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // Writes a file below the folder (its folders made first) and returns its path.
  std::filesystem::path write(const std::filesystem::path& relative, std::string_view bytes) const {
    std::filesystem::create_directories((path_ / relative).parent_path());
    std::ofstream(path_ / relative, std::ios::binary) << bytes;
    return path_ / relative;
  }

 private:
  std::filesystem::path path_;
};

inline std::vector<std::filesystem::path> test_runtime_candidates() {
  const char* dirs = std::getenv(kHostRuntimeDirsVariable);
  if (dirs == nullptr) return {};
  return onnx_runtime_library_candidates(std::nullopt, split_runtime_dirs(dirs));
}

// A file of the source tree's data folder, as an absolute path (tests run in the source tree).
inline std::filesystem::path source_data_file(const char* relative) {
  return std::filesystem::absolute(std::filesystem::path("data") / relative);
}

}  // namespace trevanoke::inference::testing

// Skips a test when no runtime was installed; under CI (CI=true), where scripts/install-deps has
// run, a missing runtime is a failure instead, so a broken install step cannot pass unseen.
#define TREVANOKE_NEED_RUNTIME(candidates)                                   \
  do {                                                                       \
    if ((candidates).empty()) {                                              \
      const char* ci = std::getenv("CI");                                    \
      if (ci != nullptr && std::string_view(ci) == "true") {                 \
        FAIL() << "no ONNX Runtime in TREVANOKE_HOST_RUNTIME_DIRS under CI"; \
      }                                                                      \
      GTEST_SKIP() << "no ONNX Runtime (run scripts/install-deps)";          \
    }                                                                        \
  } while (0)
