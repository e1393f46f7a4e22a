// Shared helpers of the raw benchmarks: quick mode and a median timer for the summary lines.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <utility>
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

// Median wall times in milliseconds of `a` and `b`, `runs` calls of each taken in turns, so
// that a change in the machine's load falls on both alike.
template <class A, class B>
std::pair<double, double> paired_median_ms(int runs, A&& a, B&& b) {
  std::vector<double> ta, tb;
  for (int i = 0; i < runs; ++i) {
    ta.push_back(median_ms(1, a));
    tb.push_back(median_ms(1, b));
  }
  std::sort(ta.begin(), ta.end());
  std::sort(tb.begin(), tb.end());
  return {ta[ta.size() / 2], tb[tb.size() / 2]};
}

// A smooth 12-bit scene with sensor-like noise, width × height samples row after row.
inline std::vector<uint16_t> smooth_scene(uint32_t width, uint32_t height, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0, 12);
  std::vector<uint16_t> out(uint64_t{width} * height);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      const double s =
          256 + 2000 * (0.5 + 0.5 * std::sin(x * 0.002) * std::cos(y * 0.003)) + noise(rng);
      out[uint64_t{y} * width + x] = static_cast<uint16_t>(std::clamp(s, 0.0, 4095.0));
    }
  }
  return out;
}

}  // namespace trevanoke::raw::bench
