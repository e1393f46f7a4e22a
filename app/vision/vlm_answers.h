// The local model's answers as typed results: the cull review of a frame and the lighting
// advice of the auto-adjust. Both find the last JSON object of the expected shape in free text
// (reasoning blocks, prose, code fences and other objects around it).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelquora::app::vision {

enum class VlmEyeState : uint8_t {
  kUnclassified = 0,
  kOpen = 1,
  kSquint = 2,
  kRomanticClosed = 3,
  kAccidentalBlink = 4,
};

struct VlmCullReview {
  std::vector<std::string> tags;
  std::string reason;
  float quality = 0;  // 0..1
  float score = 7;    // 1..10
  bool missed_focus = false;
  bool blink = false;
  bool awkward_expression = false;
  bool bad_framing = false;
  bool bad_lighting = false;
  VlmEyeState eye_verdict = VlmEyeState::kUnclassified;
  friend bool operator==(const VlmCullReview&, const VlmCullReview&) = default;
};

struct VlmLightingAdvice {
  std::string scene;
  std::string note;
  float exposure = 0;    // -0.55..0.65
  float warmth = 0;      // -1..1
  float tint = 0;        // -1..1
  float shadows = 0;     // -15..22
  float highlights = 0;  // -22..10
  friend bool operator==(const VlmLightingAdvice&, const VlmLightingAdvice&) = default;
};

// The text after the last "</think>", or all of it.
std::string_view strip_model_reasoning(std::string_view answer);
// The balanced top-level objects of the text, first to last (strings and escapes respected).
std::vector<std::string_view> extract_json_candidates(std::string_view text);
// Trimmed, ASCII letters lowered, spaces and hyphens as "_"; absent gives "".
std::string normalize_vlm_label(std::optional<std::string_view> text);
// The first `count` Unicode characters of the text.
std::string first_characters(std::string_view text, std::size_t count);

std::expected<VlmCullReview, std::string> parse_vlm_cull_review(std::string_view answer);
std::expected<VlmLightingAdvice, std::string> parse_vlm_lighting_advice(std::string_view answer);

}  // namespace pelquora::app::vision
