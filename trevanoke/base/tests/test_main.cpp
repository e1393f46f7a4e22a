// The main of every test program: the tests run with XDG_DATA_HOME, XDG_CACHE_HOME and TMPDIR
// pointed at a fresh folder of their own, removed at the end, so that nothing a test does reads or
// writes the user's data and cache folders (another build's decode cache, camera looks, thumbnails
// or Lensfun copy) and what it makes in the temporary folder goes with it, whether the program
// runs under CTest or by hand. A test that needs other folders sets them itself.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include <unistd.h>

namespace {

std::filesystem::path temporary_base() {
  const char* tmp = std::getenv("TMPDIR");
  if (tmp != nullptr && tmp[0] == '/') return tmp;
  return "/tmp";
}

// The cache home the process was started with, as the XDG rules find it; empty without one.
std::filesystem::path user_cache_home() {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  if (xdg != nullptr && xdg[0] == '/') return xdg;
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::filesystem::path(home) / ".cache";
  return {};
}

// The process's folder, removed at exit also when a test ends the process with std::exit; never
// by a forked child, whose parent still uses it.
std::filesystem::path& process_home() {
  static std::filesystem::path home;
  return home;
}
pid_t& home_owner() {
  static pid_t owner = 0;
  return owner;
}
void remove_process_home() {
  std::error_code ec;
  if (!process_home().empty() && ::getpid() == home_owner()) {
    std::filesystem::remove_all(process_home(), ec);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string pattern = (temporary_base() / "pelquora-test-home-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("test main: cannot make the temporary home folder");
    return 1;
  }
  // Mesa's shader cache (the pipelines lavapipe compiled for the GPU tests) stays where it was:
  // it is the driver's own, keyed by shader and driver, and without it each GPU test program
  // compiles its pipelines afresh, several times slower.
  if (std::getenv("MESA_SHADER_CACHE_DIR") == nullptr) {
    if (const std::filesystem::path cache = user_cache_home(); !cache.empty()) {
      ::setenv("MESA_SHADER_CACHE_DIR", cache.c_str(), 1);
    }
  }
  const std::filesystem::path home = pattern;
  process_home() = home;
  home_owner() = ::getpid();
  std::atexit(remove_process_home);
  std::error_code ec;
  for (const char* sub : {"data", "cache", "tmp"})
    std::filesystem::create_directory(home / sub, ec);
  ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
  // The temporary files and folders of the tests go there too: the release programs end without
  // running static destructors, and those made once per program (the DNG fixtures, some 150 MB
  // each) would otherwise stay behind after every test.
  ::setenv("TMPDIR", (home / "tmp").c_str(), 1);

  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
#if !defined(__SANITIZE_ADDRESS__)
  // Like the application (app/main.cpp), the program ends without running static destructors:
  // background threads of the code under test (a camera-look fit, pictures made ahead) may still
  // be at work, and the statics they use must not be torn down under them. The sanitizer builds
  // return, so that the leak check runs at exit.
  remove_process_home();
  std::fflush(nullptr);
  std::_Exit(result);
#else
  return result;
#endif
}
