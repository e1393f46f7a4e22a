// Shared helpers of the raw benchmarks: quick mode and a median timer for the summary lines.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <vector>

namespace trevanoke::raw::bench {

inline bool quick() {
  const char* q = std::getenv("PELQUORA_BENCH_QUICK");
  return q && q[0] == '1';
}

// Wall times in milliseconds of `runs` calls, sorted.
template <class Fn>
std::vector<double> times_ms(int runs, Fn&& fn) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    const auto a = std::chrono::steady_clock::now();
    fn();
    const auto b = std::chrono::steady_clock::now();
    t.push_back(std::chrono::duration<double, std::milli>(b - a).count());
  }
  std::sort(t.begin(), t.end());
  return t;
}

// Median wall time in milliseconds of `runs` calls.
template <class Fn>
double median_ms(int runs, Fn&& fn) {
  const std::vector<double> t = times_ms(runs, fn);
  return t[t.size() / 2];
}

}  // namespace trevanoke::raw::bench
