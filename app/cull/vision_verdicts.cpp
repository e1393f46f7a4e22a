/*
 * Turns one vision model answer into changes on a photo's cull result. There are two independent
 * entry points, one for a general review and one for re-judging closed eyes, and both draw on the
 * same blur and quality tests and score text. Each records the model's quality first, then takes
 * the first matching verdict, with blur tested ahead of low quality. The functions keep no state
 * and write only to the result passed in, so follow-up work is left to the caller through the
 * return value.
 */
#include "app/cull/vision_verdicts.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace pelquora::app::cull {

namespace {

// NaN needs its own test because std::clamp would hand it back unchanged; here it counts as 0.
float clamp01(float v) {
  return std::isnan(v) ? 0.0f : std::clamp(v, 0.0f, 1.0f);
}

// The review's quality bar from the options' quality threshold.
float quality_cut(const CullOptions& options) {
  // A threshold of 0.5 gives 0.64 * 0.5 + 0.3 = 0.62. From about 0.72 upwards the cap of 0.76
  // holds, so higher thresholds are no stricter.
  return std::clamp(0.64f * clamp01(options.quality_threshold) + 0.3f, 0.3f, 0.76f);
}

bool low_quality(const VlmCullReview& r, const CullOptions& options) {
  // Thresholds up to 0.01 switch the quality check off; the negated form makes NaN do so too.
  if (!(options.quality_threshold > 0.01f)) return false;
  const float cut = quality_cut(options);
  const float f = r.quality;
  // A named flaw raises the bar. With a cut of 0.62, an awkward expression fails below 0.76 and
  // bad light or framing below 0.73, so a quality of 0.7 passes only without such flaws. At the
  // top cut of 0.76, light and framing add nothing more.
  return f < cut || (r.awkward_expression && f < std::min(cut + 0.14f, 0.8f)) ||
         ((r.bad_lighting || r.bad_framing) && f < std::min(cut + 0.11f, 0.76f));
}

bool blurred(const VlmCullReview& r) {
  // Both signs are needed: a missed focus scored above 7 is not treated as blur.
  return r.score <= 7.0f && r.missed_focus;
}

void set_blurry(CullResult& result, const VlmCullReview& r) {
  result.status = CullStatus::kBlurry;
  result.quality_tags = r.tags;
  result.reason =
      fmt::format("Vision AI: Missed focus / motion blur ({})", vision_score_text(r.score));
}

}  // namespace

std::string vision_score_text(float score) {
  int32_t whole = 0;
  // The NaN test comes first because converting NaN to an integer is undefined; it prints as
  // "0/10". Verdicts compare the raw score, so 7.4 reads "7/10" yet lies above the limit of 7.
  if (!std::isnan(score)) whole = static_cast<int32_t>(std::round(std::clamp(score, 1.0f, 10.0f)));
  return fmt::format("{}/10", whole);
}

std::string vision_low_quality_reason(const VlmCullReview& r) {
  const std::string score = vision_score_text(r.score);
  std::string labels;
  for (const std::string& tag : r.tags) {
    if (tag == "Blink" || tag == "Missed Focus / Blur") continue;
    if (!labels.empty()) labels += ", ";
    labels += tag;
  }
  if (!labels.empty()) return fmt::format("Vision AI: {} ({})", labels, score);
  if (!r.reason.empty()) return fmt::format("Vision AI: {} ({})", r.reason, score);
  if (r.awkward_expression) return fmt::format("Vision AI: Awkward expression ({})", score);
  if (r.bad_lighting) return fmt::format("Vision AI: Poor lighting ({})", score);
  return fmt::format("Vision AI: Weak composition ({})", score);
}

std::optional<uint32_t> apply_vision_review(CullResult& result, const VlmCullReview& r,
                                            const CullOptions& options) {
  result.vlm_quality_score = r.quality;
  const std::string score = vision_score_text(r.score);
  const bool blinks_count = options.eyes_closed_threshold > 0.01f;
  bool demoted = true;
  // The order decides which verdict wins: a photo with both missed focus and a blink, scored 5,
  // becomes blurry, not closed eyes.
  if (blurred(r)) {
    set_blurry(result, r);
  } else if (r.score <= 7.0f && r.blink && blinks_count) {
    result.status = CullStatus::kClosedEyes;
    result.quality_tags = r.tags;
    result.reason = fmt::format("Vision AI: Blink detected ({})", score);
  } else {
    // A blink the options ignore is no complaint: only poor framing can then fail the photo.
    const bool only_ignored_blink =
        r.blink && !r.missed_focus && !r.awkward_expression && !r.bad_lighting && !blinks_count;
    const bool low = only_ignored_blink
                         ? (options.quality_threshold > 0.01f && r.bad_framing &&
                            r.quality < std::min(quality_cut(options) + 0.11f, 0.76f))
                         : low_quality(r, options);
    if (low) {
      result.status = CullStatus::kLowQuality;
      result.quality_tags.clear();
      for (const std::string& tag : r.tags) {
        // The label goes too, so the tags don't show a blink the options ignore.
        if (!blinks_count && tag == "Blink") continue;
        result.quality_tags.push_back(tag);
      }
      result.reason = vision_low_quality_reason(r);
    } else {
      // The status is left as it was; only the tags and reason are rewritten.
      demoted = false;
      result.quality_tags.clear();
      result.reason = r.reason.empty() ? fmt::format("Keeper · Vision {}", score)
                                       : fmt::format("Keeper · Vision {} ({})", score, r.reason);
    }
  }
  // Clearing the flag means a second demotion of the same photo reports no group again.
  if (demoted && result.burst_best) {
    result.burst_best = false;
    return result.burst_group_id;
  }
  return std::nullopt;
}

bool apply_closed_eyes_review(CullResult& result, const VlmCullReview& r,
                              const CullOptions& options) {
  result.vlm_quality_score = r.quality;
  const std::string score = vision_score_text(r.score);
  switch (r.eye_verdict) {
    case vision::VlmEyeState::kUnclassified:
      // Without an eye verdict the earlier status, tags and reason stand; only the quality score
      // has been updated.
      return false;
    case vision::VlmEyeState::kAccidentalBlink:
      result.status = CullStatus::kClosedEyes;
      result.quality_tags = r.tags;
      result.reason = fmt::format("Eyes closed · Vision AI confirmed blink ({})", score);
      return false;
    case vision::VlmEyeState::kRomanticClosed:
      // Blur is tested before the exemption, so a blurred embrace is not kept even when romantic
      // closed eyes are allowed.
      if (blurred(r)) {
        set_blurry(result, r);
        return false;
      }
      if (options.allow_romantic_closed_eyes) {
        result.status = CullStatus::kRomanticClosedEyes;
        result.romantic_couple_exempt = true;
        result.quality_tags.clear();
        result.reason = fmt::format("Romantic embrace · Vision {} (Closed eyes kept)", score);
        return true;
      }
      result.status = CullStatus::kClosedEyes;
      result.reason = fmt::format("Eyes closed · Romantic exemption off ({})", score);
      return false;
    case vision::VlmEyeState::kOpen:
    case vision::VlmEyeState::kSquint:
      if (blurred(r)) {
        set_blurry(result, r);
        return false;
      }
      if (low_quality(r, options)) {
        result.status = CullStatus::kLowQuality;
        result.quality_tags = r.tags;
        result.reason = vision_low_quality_reason(r);
        return false;
      }
      // Unlike the general review, this sets the status outright, since the photo may arrive
      // marked as closed eyes.
      result.status = CullStatus::kKeep;
      result.quality_tags.clear();
      result.reason = r.eye_verdict == vision::VlmEyeState::kSquint
                          ? fmt::format("Keeper · Vision {} (Joyful laugh kept)", score)
                          : fmt::format("Keeper · Vision {} (Eyes open — rescued)", score);
      return true;
  }
  return false;
}

}  // namespace pelquora::app::cull
