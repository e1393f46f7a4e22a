/*
 * Sorts the frames by capture time, cuts them into runs that resemble their first frame, and
 * settles each run of two or more into a numbered group with one best frame. Status counts before
 * score in that choice, and the other keepers become duplicates. promote_burst_alternate works on
 * the group numbers and duplicate marks that group_bursts leaves in the results, so it has to run
 * after it.
 */
#include "trevanoke/cull/burst_grouping.h"

#include <algorithm>
#include <cmath>
#include <compare>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "trevanoke/cull/float_cast.h"

#include "trevanoke/cull/image_measures.h"

namespace trevanoke::cull {
namespace {

// Higher is better; any keeper outranks the rejected frames, whatever their scores.
int status_rank(CullStatus status) {
  switch (status) {
    case CullStatus::kKeep:
      return 5;
    case CullStatus::kRomanticClosedEyes:
      return 4;
    case CullStatus::kReview:
      return 3;
    case CullStatus::kLowQuality:
      return 2;
    case CullStatus::kClosedEyes:
      return 1;
    case CullStatus::kBlurry:
    case CullStatus::kDuplicate:
      return 0;
  }
  return 0;
}

// Blends in the vision score when there is one: 0.8 with sharpness 0.6 gives 0.44 + 0.27 = 0.71.
float quality_score(const CullResult& r) {
  return r.vlm_quality_score ? 0.55f * *r.vlm_quality_score + 0.45f * r.sharpness_score
                             : r.sharpness_score;
}

// Whether a is better than or as good as b by the later-wins rule: with `later` true ties go to a.
bool better_or_tie(const CullResult& a, const CullResult& b) {
  const int ra = status_rank(a.status);
  const int rb = status_rank(b.status);
  if (ra != rb) return ra > rb;
  // strong_order ranks every float, NaN included, so the outcome is always defined.
  return !std::is_lt(std::strong_order(quality_score(a), quality_score(b)));
}

// Needs at least one member. The best frame keeps its own status, even a poor one if the group has
// no keeper.
void settle_group(std::span<CullItem> items, const std::vector<std::size_t>& members,
                  uint32_t group) {
  std::size_t best = members.front();
  for (std::size_t m : members) {
    // The later member is passed first, so it wins ties.
    if (better_or_tie(items[m].result, items[best].result)) best = m;
  }
  for (std::size_t m : members) {
    CullResult& r = items[m].result;
    r.burst_group_id = group;
    if (m == best) {
      // Only keepers are rewritten; a blurry or closed-eyes frame keeps its status and reason.
      r.burst_best = true;
    } else if (r.status == CullStatus::kKeep || r.status == CullStatus::kRomanticClosedEyes) {
      r.status = CullStatus::kDuplicate;
      r.romantic_couple_exempt = false;
      r.reason = fmt::format("Similar burst shot (Group #{})", group);
    }
  }
}

}  // namespace

BurstThresholds burst_thresholds(float duplicate_sensitivity) {
  // A sensitivity of 0.5 gives 6 seconds and distances of 7, 3 and 11, as halves round away from
  // zero.
  const float s = std::clamp(duplicate_sensitivity, 0.0f, 1.0f);
  return {.window_seconds = saturating_float_cast<int64_t>(std::round(8.0f * s + 2.0f)),
          .burst_distance = saturating_float_cast<uint32_t>(std::round(7.0f * s + 3.0f)),
          .near_duplicate_distance = saturating_float_cast<uint32_t>(std::round(3.0f * s + 1.0f)),
          .face_distance = saturating_float_cast<uint32_t>(std::round(14.0f * s + 4.0f))};
}

void group_bursts(std::span<CullItem> items, float duplicate_sensitivity) {
  const float s = std::clamp(duplicate_sensitivity, 0.0f, 1.0f);
  const BurstThresholds t = burst_thresholds(duplicate_sensitivity);
  std::vector<std::size_t> candidates;
  for (std::size_t i = 0; i < items.size(); ++i) {
    // Frames without hashes can't be compared, and those in review are left as they are.
    if (items[i].hashes && items[i].result.status != CullStatus::kReview) candidates.push_back(i);
  }
  // Dated frames come first by time, then undated ones; ties keep the input order.
  std::stable_sort(candidates.begin(), candidates.end(), [&items](std::size_t a, std::size_t b) {
    const auto& ta = items[a].captured_unix;
    const auto& tb = items[b].captured_unix;
    if (ta.has_value() != tb.has_value()) return ta.has_value();
    if (ta && *ta != *tb) return *ta < *tb;
    return a < b;
  });
  uint32_t next_group = 1;
  std::vector<std::size_t> run;
  auto close_run = [&] {
    // A lone frame stays ungrouped and uses up no number.
    if (run.size() >= 2) settle_group(items, run, next_group++);
    run.clear();
  };
  for (std::size_t c : candidates) {
    if (run.empty()) {
      run.push_back(c);
      continue;
    }
    // Comparing with the run's first frame, not the previous one, stops a run from drifting: at a
    // window of 6 seconds, frames at 0, 5 and 10 split before the third unless it is a near
    // duplicate.
    const CullItem& anchor = items[run.front()];
    const CullItem& item = items[c];
    bool ends = false;
    bool faces_differ = false;
    // Above this sensitivity, differences in faces no longer keep frames apart.
    if (s <= 0.55f) {
      if (item.result.face_count != anchor.result.face_count) ends = true;
      if (item.hashes->face && anchor.hashes->face &&
          hash_distance(*item.hashes->face, *anchor.hashes->face) > t.face_distance) {
        faces_differ = true;
      }
    }
    // The worse of both distances counts, so whole and centre must both match.
    const uint32_t d = std::max(hash_distance(item.hashes->whole, anchor.hashes->whole),
                                hash_distance(item.hashes->center, anchor.hashes->center));
    bool joins = false;
    if (!ends) {
      if (item.captured_unix && anchor.captured_unix) {
        const int64_t a = *anchor.captured_unix;
        const int64_t b = *item.captured_unix;
        // Subtracting as unsigned avoids signed overflow for timestamps far apart.
        const uint64_t gap = a > b ? static_cast<uint64_t>(a) - static_cast<uint64_t>(b)
                                   : static_cast<uint64_t>(b) - static_cast<uint64_t>(a);
        // Near duplicates join at any gap in time; looser matches must also fall within the
        // window.
        joins = !faces_differ &&
                ((gap <= static_cast<uint64_t>(t.window_seconds) && d <= t.burst_distance) ||
                 d <= t.near_duplicate_distance);
      } else {
        joins = !faces_differ && d <= t.near_duplicate_distance;
      }
    }
    if (joins) {
      run.push_back(c);
    } else {
      close_run();
      run.push_back(c);
    }
  }
  // The last run has no following frame to close it.
  close_run();
}

void promote_burst_alternate(std::span<CullItem> items, uint32_t group) {
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const CullResult& r = items[i].result;
    if (r.burst_group_id != group || r.status != CullStatus::kDuplicate) continue;
    // Ties go to the later frame, as in settle_group.
    if (!best ||
        !std::is_lt(std::strong_order(quality_score(r), quality_score(items[*best].result)))) {
      best = i;
    }
  }
  if (!best) return;
  CullResult& r = items[*best].result;
  r.burst_best = true;
  r.status = CullStatus::kKeep;
  r.reason = fmt::format("Promoted best alternate in burst (Group #{})", group);
}

}  // namespace trevanoke::cull
