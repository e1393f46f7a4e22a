// What one answer of the local vision model does to a photo's cull verdict: the general review of
// a keeper (focus, expression, light, framing) and the double-check of a blink, each setting the
// status, a reason carrying the model's score out of 10 and the model's labels as quality tags.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/payloads.h"
#include "app/vision/vlm_answers.h"

namespace pelquora::app::cull {

using vision::VlmCullReview;

// "{}/10" with the score rounded to a whole number within 1..10.
std::string vision_score_text(float score);

// The reason of a low-quality verdict: the review's labels other than the blink and blur ones,
// else its own reason, else the flaw it names, else weak composition; each with the score text.
std::string vision_low_quality_reason(const VlmCullReview& review);

// The general review of a photo. Gives the photo's burst group when the review took its
// `burstBest` away, so that the group's best alternate can be promoted.
std::optional<uint32_t> apply_vision_review(CullResult& result, const VlmCullReview& review,
                                            const CullOptions& options);

// The closed-eyes double-check. True when the photo ends up kept (`keep` or
// `romanticClosedEyes`).
bool apply_closed_eyes_review(CullResult& result, const VlmCullReview& review,
                              const CullOptions& options);

}  // namespace pelquora::app::cull
