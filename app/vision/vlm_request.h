// One question about one photo to the local model: the image cut down to a long edge of 448
// pixels, sent as a JPEG data URL with the prompt to the server's OpenAI chat endpoint, and the
// answer text. The cull's review and the auto-adjust's lighting advice call it, then parse the
// answer (vlm_answers.h).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "app/raw_engine/raw_engine.h"
#include "app/vision/local_vlm_state.h"

namespace pelquora::app::vision {

using raw_engine::RgbImage;

inline constexpr uint32_t kVisionLongEdge = 448;
inline constexpr uint32_t kVisionMinSide = 16;
inline constexpr int kVisionJpegQuality = 80;

// The size the image is sent at: unchanged up to 448 on its long side, otherwise each side
// × 448 / long side, rounded, at least 16.
std::pair<uint32_t, uint32_t> vision_image_size(uint32_t width, uint32_t height);

// Standard base64 with padding.
std::string base64_encode(std::span<const uint8_t> bytes);

// The JSON body of a chat request.
std::string vision_request_body(std::string_view jpeg_base64, std::string_view prompt,
                                uint32_t max_tokens);

// Asks the model; the answer's message content, or a message for the user. Starts the server
// when needed; blocks for the whole exchange.
std::expected<std::string, std::string> run_local_vlm_request(LocalVlmState& state,
                                                              const RgbImage& image,
                                                              std::string_view prompt,
                                                              uint32_t max_tokens,
                                                              const CancelFlag& cancel);

}  // namespace pelquora::app::vision
