// A test helper that measures how much a piece of work grows the process's peak resident size.
#pragma once

#include <cstdint>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace trevanoke::base::testing {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kPeakTellsTheWorksOwn = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kPeakTellsTheWorksOwn = false;
#else
inline constexpr bool kPeakTellsTheWorksOwn = true;
#endif
#else
inline constexpr bool kPeakTellsTheWorksOwn = true;
#endif

// The growth of the test process's peak resident size (KiB) while `run` runs, or none where the
// peak cannot be reset or says nothing of the work's own memory: under the address sanitizer,
// whose quarantine keeps freed blocks resident (up to 256 MiB) and whose shadow adds an eighth of
// every allocation. `run` runs either way.
inline std::optional<uint64_t> peak_growth_kib(const std::function<void()>& run) {
  if (!kPeakTellsTheWorksOwn) {
    run();
    return std::nullopt;
  }
  const auto status_kib = [](std::string_view key) -> uint64_t {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.starts_with(key)) return std::stoull(line.substr(key.size()));
    }
    return 0;
  };
  {
    std::ofstream clear("/proc/self/clear_refs");
    if (!(clear << "5" << std::flush)) return std::nullopt;
  }
  const uint64_t before = status_kib("VmRSS:");
  run();
  const uint64_t peak = status_kib("VmHWM:");
  return peak > before ? peak - before : 0;
}

}  // namespace trevanoke::base::testing
