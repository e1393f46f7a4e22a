/*
 * Evens out predicted sliders across photos that look alike and were taken close together. Entries
 * are ordered by capture time, cut into runs of similar neighbours, and each run's sliders are
 * pulled towards their median. Medians and blends read the original predictions, so earlier
 * results do not feed later ones, and the output keeps the input order.
 */
#include "extensions/ai_adjust/prediction_smoothing.h"

#include <algorithm>
#include <compare>
#include <numeric>

namespace pelquora::ai_adjust {

namespace {

// Limits the comparison to whole-image tone and colour; the zone slots start at index 34.
constexpr std::size_t kLookElements = 34;

// Subtracts as unsigned because the signed difference of two extreme times could overflow.
uint64_t seconds_apart(int64_t a, int64_t b) {
  return a > b ? static_cast<uint64_t>(a) - static_cast<uint64_t>(b)
               : static_cast<uint64_t>(b) - static_cast<uint64_t>(a);
}

// A missing flash fact or time does not separate two photos, and neither does an empty feature
// vector.
bool joins(const SmoothingEntry& last, const SmoothingEntry& next) {
  if (last.flash != FlashFact::kUnknown && next.flash != FlashFact::kUnknown &&
      last.flash != next.flash) {
    return false;
  }
  if (last.capture_unix && next.capture_unix &&
      seconds_apart(*last.capture_unix, *next.capture_unix) > 45) {
    return false;
  }
  const std::size_t n = std::min({last.features.size(), next.features.size(), kLookElements});
  if (n == 0) return true;
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double d = double{last.features[i]} - double{next.features[i]};
    sum += d * d;
  }
  const double mean = sum / static_cast<double>(n);
  return mean <= 0.045;  // false for NaN
}

// In IEEE total order: the middle value, or the mean of the two middle values.
float median_of(std::vector<float>& values) {
  // Plain less-than is not a valid sort order when NaN is present; the total order is. The list
  // must not be empty.
  std::ranges::sort(values, [](float a, float b) {
    return std::strong_order(a, b) == std::strong_ordering::less;
  });
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0f;
}

}  // namespace

std::vector<SliderValues> smooth_predictions(std::span<const SmoothingEntry> entries,
                                             float strength) {
  std::vector<SliderValues> out;
  out.reserve(entries.size());
  for (const SmoothingEntry& e : entries) out.push_back(e.predicted);
  // The negated test also returns the predictions unchanged for a NaN strength.
  if (entries.size() < 2 || !(strength > 0.001f)) return out;

  std::vector<std::size_t> order(entries.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::ranges::stable_sort(order, [&](std::size_t a, std::size_t b) {
    const auto& ta = entries[a].capture_unix;
    const auto& tb = entries[b].capture_unix;
    if (ta && tb) return *ta < *tb;
    // Undated photos go after the dated ones and keep their input order.
    return ta.has_value() && !tb.has_value();
  });
  std::vector<std::vector<std::size_t>> groups;
  for (std::size_t i : order) {
    // Compared with the last member, not the first, so runs can chain: similar photos at 0, 40 and
    // 80 seconds form one group.
    if (groups.empty() || !joins(entries[groups.back().back()], entries[i])) {
      groups.push_back({i});
    } else {
      groups.back().push_back(i);
    }
  }

  const float m = std::min(strength, 1.0f);
  std::vector<float> column;
  for (const auto& group : groups) {
    if (group.size() < 2) continue;
    SliderValues median{};
    for (std::size_t k = 0; k < kSliderCount; ++k) {
      column.clear();
      for (std::size_t i : group) column.push_back(entries[i].predicted[k]);
      median[k] = median_of(column);
    }
    bool burst = true;
    for (std::size_t j = 1; j < group.size() && burst; ++j) {
      const auto& a = entries[group[j - 1]].capture_unix;
      const auto& b = entries[group[j]].capture_unix;
      // One gap above 5 seconds, or one missing time, ends burst treatment for the whole group.
      burst = a && b && seconds_apart(*a, *b) <= 5;
    }
    const float factor = burst ? 1.15f : 1.0f;
    // Full strength in a burst gives weights of 0.4025, 0.69 and 0.9, the last capped from 0.92,
    // so each photo keeps at least a tenth of its own value.
    const float w0 = std::min(0.9f, 0.35f * m * factor);
    const float w1 = std::min(0.9f, 0.6f * m * factor);
    const float w2 = std::min(0.9f, 0.8f * m * factor);
    for (std::size_t i : group) {
      for (std::size_t k = 0; k < kSliderCount; ++k) {
        const float w = k == 0 ? w0 : k <= 10 ? w1 : w2;
        // A non-finite blend becomes the slider's stand-in (0, or 5500 K for temperature).
        out[i][k] = clamp_slider(k, entries[i].predicted[k] * (1.0f - w) + w * median[k]);
      }
    }
  }
  return out;
}

}  // namespace pelquora::ai_adjust
