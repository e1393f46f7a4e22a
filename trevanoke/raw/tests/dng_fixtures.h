// The DNG fixtures of the raw tests and benchmarks: made once per program by
// tests/data/dng/make_dng_fixtures.py (tifffile, libtiff, cjxl and cjpeg over the EOS 30D
// samples) in a temporary folder, with a reader of the .npy sample files it leaves beside them.
#pragma once

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "trevanoke/base/byte_reader.h"
#include "trevanoke/raw/tests/test_files.h"

extern char** environ;

namespace trevanoke::raw::testing {

inline constexpr const char* kRawSamples = "../shared/rawsamples";

inline base::ByteView view_of(const std::vector<uint8_t>& v) {
  return base::ByteView(v.data(), v.size());
}

// A file of ../shared/rawsamples, or nothing when it is absent.
inline std::optional<std::vector<uint8_t>> real_sample(const std::string& name) {
  const std::string path = std::string(kRawSamples) + "/" + name;
  if (!std::filesystem::exists(path)) return std::nullopt;
  return read_file(path);
}

// Runs a fixture script of the source tree (`script` relative to it) with a new temporary
// folder and `extra` as its arguments; the folder when the script wrote `marker` there, else
// empty (the folder is then removed). Folders made are removed when the program ends.
inline std::string make_fixture_dir(const std::string& script,
                                    const std::vector<std::string>& extra,
                                    const std::string& marker) {
  struct Made {
    std::vector<std::string> dirs;
    ~Made() {
      std::error_code ec;
      for (auto& d : dirs) std::filesystem::remove_all(d, ec);
    }
  };
  static Made made;
  const std::filesystem::path path = std::filesystem::path(TREVANOKE_SOURCE_DIR) / script;
  if (!std::filesystem::exists("/usr/bin/python3") || !std::filesystem::exists(path)) return {};
  std::string dir = (std::filesystem::temp_directory_path() / "pelquora-fixture-XXXXXX").string();
  if (mkdtemp(dir.data()) == nullptr) return {};
  made.dirs.push_back(dir);
  std::vector<std::string> args = {"/usr/bin/python3", path.string(), dir};
  args.insert(args.end(), extra.begin(), extra.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return {};
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  if (!std::filesystem::exists(std::filesystem::path(dir) / marker)) return {};
  return dir;
}

// The folder of generated fixtures (empty when the script could not run); `jxl_full` makes the
// JPEG XL and lossless JPEG files of the whole sensor (for benchmarks).
inline std::string dng_fixture_dir(bool jxl_full = false) {
  static std::optional<std::string> dirs[2];
  auto& dir = dirs[jxl_full ? 1 : 0];
  if (!dir) {
    dir = make_fixture_dir(
        "trevanoke/raw/tests/data/dng/make_dng_fixtures.py",
        jxl_full ? std::vector<std::string>{"--jxl-full"} : std::vector<std::string>{},
        "fixtures.json");
  }
  return *dir;
}

// A file of the fixture folder, or nothing when it was not made.
inline std::optional<std::vector<uint8_t>> dng_fixture(const std::string& name,
                                                       bool jxl_full = false) {
  const std::string dir = dng_fixture_dir(jxl_full);
  if (dir.empty()) return std::nullopt;
  const auto path = std::filesystem::path(dir) / name;
  if (!std::filesystem::exists(path)) return std::nullopt;
  return read_file(path.string());
}

// A little-endian .npy array of u16 or u8 (as u16): its shape and values.
struct NpyArray {
  std::vector<uint64_t> shape;
  std::vector<uint16_t> values;
};
inline std::optional<NpyArray> read_npy(const std::vector<uint8_t>& bytes) {
  if (bytes.size() < 10 || std::memcmp(bytes.data(), "\x93NUMPY", 6) != 0) return std::nullopt;
  const uint64_t header_len = bytes[8] | (uint64_t{bytes[9]} << 8);
  const std::string header(bytes.begin() + 10, bytes.begin() + 10 + header_len);
  const bool u8 = header.find("'|u1'") != std::string::npos;
  if (!u8 && header.find("'<u2'") == std::string::npos) return std::nullopt;
  NpyArray a;
  const auto open = header.find('('), close = header.find(')');
  std::string dims = header.substr(open + 1, close - open - 1);
  for (std::size_t p = 0; p < dims.size();) {
    while (p < dims.size() && (dims[p] == ' ' || dims[p] == ',')) ++p;
    if (p >= dims.size()) break;
    a.shape.push_back(std::strtoull(dims.c_str() + p, nullptr, 10));
    while (p < dims.size() && dims[p] != ',') ++p;
  }
  const uint8_t* d = bytes.data() + 10 + header_len;
  const uint64_t n = (bytes.size() - 10 - header_len) / (u8 ? 1 : 2);
  a.values.resize(n);
  for (uint64_t i = 0; i < n; ++i)
    a.values[i] = u8 ? d[i] : static_cast<uint16_t>(d[2 * i] | (d[2 * i + 1] << 8));
  return a;
}

inline std::optional<NpyArray> dng_fixture_npy(const std::string& name, bool jxl_full = false) {
  auto bytes = dng_fixture(name, jxl_full);
  if (!bytes) return std::nullopt;
  return read_npy(*bytes);
}

}  // namespace trevanoke::raw::testing
