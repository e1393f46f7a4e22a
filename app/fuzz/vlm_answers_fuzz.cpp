// Fuzz target of the local model's answers: any text gives a cull review or lighting advice
// within their ranges, or an error with a message; the helpers that find JSON objects in free
// text return pieces of the text itself.
#include <cmath>
#include <cstdint>
#include <string_view>

#include "app/vision/vlm_answers.h"
#include "trevanoke/base/fuzz/fuzz_check.h"

namespace vision = pelquora::app::vision;

namespace {

void check(bool ok, const char* what) {
  trevanoke::base::fuzz::fuzz_check(ok, "vlm_answers_fuzz", what);
}

bool within(float v, float lo, float hi) {
  return std::isfinite(v) && v >= lo && v <= hi;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string_view answer = vision::strip_model_reasoning(text);
  check(answer.data() >= text.data() && answer.data() + answer.size() <= text.data() + size,
        "the answer is not part of the text");
  for (const std::string_view piece : vision::extract_json_candidates(answer)) {
    check(piece.data() >= answer.data() &&
              piece.data() + piece.size() <= answer.data() + answer.size(),
          "a JSON candidate is not part of the answer");
    check(!piece.empty() && piece.front() == '{' && piece.back() == '}',
          "a JSON candidate is not an object's text");
  }
  (void)vision::normalize_vlm_label(text);
  (void)vision::first_characters(text, 40);

  auto review = vision::parse_vlm_cull_review(text);
  if (review) {
    check(within(review->quality, 0, 1), "a review quality outside 0..1");
    check(within(review->score, 1, 10), "a review score outside 1..10");
  } else {
    check(!review.error().empty(), "a refused review without a message");
  }
  auto advice = vision::parse_vlm_lighting_advice(text);
  if (advice) {
    check(within(advice->exposure, -0.55f, 0.65f), "an exposure outside its range");
    check(within(advice->warmth, -1, 1) && within(advice->tint, -1, 1),
          "a warmth or tint outside -1..1");
    check(within(advice->shadows, -15, 22) && within(advice->highlights, -22, 10),
          "shadows or highlights outside their range");
  } else {
    check(!advice.error().empty(), "refused advice without a message");
  }
  return 0;
}
