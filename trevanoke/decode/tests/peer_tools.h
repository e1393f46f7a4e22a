// Running the peer tools of the decode tests (LibRaw's dcraw_emu, exiftool) as black boxes and
// reading what they write: a child process with an argument vector, its standard output into a
// file, and 16-bit PPM images.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace trevanoke::decode::testing {

inline constexpr const char* kCanon30dCr2 = "/usr/share/doc/rawtran/IMG_5952.CR2";

inline bool tool_exists(const std::string& name) {
  for (const char* dir : {"/usr/bin/", "/usr/local/bin/", "/bin/"}) {
    if (access((std::string(dir) + name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// Runs argv with standard output into out_path (or discarded); the exit status, or -1.
inline int run_tool(const std::vector<std::string>& argv,
                    const std::string& out_path = "/dev/null") {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) < 0 || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

inline std::vector<uint8_t> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Ppm16 {
  std::size_t width = 0, height = 0;
  std::vector<uint16_t> rgb;  // interleaved
  uint16_t at(std::size_t x, std::size_t y, int c) const { return rgb[(y * width + x) * 3 + c]; }
};

// A binary 16-bit P6 image with a maximum of 65535.
inline std::optional<Ppm16> read_ppm16(const std::filesystem::path& path) {
  const std::vector<uint8_t> bytes = read_file(path);
  std::size_t pos = 0;
  auto token = [&]() {
    while (pos < bytes.size() && std::isspace(bytes[pos])) ++pos;
    std::string t;
    while (pos < bytes.size() && !std::isspace(bytes[pos]))
      t.push_back(static_cast<char>(bytes[pos++]));
    return t;
  };
  if (token() != "P6") return std::nullopt;
  Ppm16 p;
  p.width = std::stoul(token());
  p.height = std::stoul(token());
  if (token() != "65535") return std::nullopt;
  ++pos;
  const std::size_t n = p.width * p.height * 3;
  if (bytes.size() < pos + 2 * n) return std::nullopt;
  p.rgb.resize(n);
  for (std::size_t i = 0; i < n; ++i)
    p.rgb[i] = uint16_t(bytes[pos + 2 * i] << 8 | bytes[pos + 2 * i + 1]);
  return p;
}

// A fresh folder under the test temporary folder.
inline std::filesystem::path scratch_folder(const std::string& name) {
  const char* tmp = std::getenv("TMPDIR");
  auto dir = std::filesystem::path(tmp ? tmp : "/tmp") /
             ("trevanoke-decode-" + name + "-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

}  // namespace trevanoke::decode::testing
