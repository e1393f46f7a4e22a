/*
 * Sends one picture and one prompt to the local model server and returns the text of the model's
 * reply without interpreting it. `run_local_vlm_request` first counts itself as active and tests
 * the state, then acquires a server, and only after that scales and encodes the picture, posts the
 * JSON body and unwraps the reply. The helpers for size, Base64 and body depend on their arguments
 * alone.
 */
#include "app/vision/vlm_request.h"

#include <algorithm>
#include <cmath>

#include "app/vision/vlm_server.h"
#include "trevanoke/base/json.h"
#include "trevanoke/net/http_client.h"

namespace pelquora::app::vision {

namespace json = trevanoke::base::json;

namespace {

// Lowers the in-flight count on every way out.
struct ActiveRequest {
  // Refers to the counter in the shared state, which must therefore outlive the request.
  std::atomic<uint64_t>& count;
  explicit ActiveRequest(std::atomic<uint64_t>& c) : count(c) { count.fetch_add(1); }
  ~ActiveRequest() { count.fetch_sub(1); }
};

}  // namespace

// Never enlarges: a picture within `kVisionLongEdge` keeps its size, and one twice as long is
// halved on both sides. The lower bound `kVisionMinSide` can change the proportions of a very
// narrow picture.
std::pair<uint32_t, uint32_t> vision_image_size(uint32_t width, uint32_t height) {
  const uint32_t long_side = std::max(width, height);
  if (long_side <= kVisionLongEdge) return {width, height};
  auto side = [long_side](uint32_t s) {
    // Computed as double, since the product of two 32-bit values could overflow.
    const double scaled = static_cast<double>(s) * kVisionLongEdge / long_side;
    return std::max<uint32_t>(kVisionMinSide, static_cast<uint32_t>(std::lround(scaled)));
  };
  return {side(width), side(height)};
}

std::string base64_encode(std::span<const uint8_t> bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Four characters for every three bytes begun: 4 bytes need 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Packs three bytes into 24 bits and reads them as four groups of 6, highest first: the bytes
    // of "Man" give "TWFu".
    const uint32_t v = uint32_t{bytes[i]} << 16 | uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(v >> s) & 63]);
  }
  // One or two bytes may be left. One gives two characters and "==", as "M" gives "TQ=="; two give
  // three characters and a single "=".
  if (i < bytes.size()) {
    const bool two = i + 1 < bytes.size();
    const uint32_t v = uint32_t{bytes[i]} << 16 | (two ? uint32_t{bytes[i + 1]} << 8 : 0u);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(two ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::string vision_request_body(std::string_view jpeg_base64, std::string_view prompt,
                                uint32_t max_tokens) {
  json::Writer w(json::Style::kCompact, jpeg_base64.size() + prompt.size() + 256);
  w.begin_object();
  w.field_string("model", "qwen3-vl");
  w.key("temperature");
  // Temperature 0 asks for the likeliest answer instead of a random pick, which keeps replies to
  // the same picture as steady as the server allows.
  w.f64(0.0);
  w.field_u64("max_tokens", max_tokens);
  w.key("response_format");
  w.begin_object();
  w.field_string("type", "json_object");
  w.end_object();
  w.key("messages");
  w.begin_array();
  w.begin_object();
  w.field_string("role", "user");
  w.key("content");
  w.begin_array();
  w.begin_object();
  w.field_string("type", "image_url");
  w.key("image_url");
  w.begin_object();
  // The picture travels inside the body as a data URL, so the server has no file or address to
  // fetch.
  w.field_string("url", "data:image/jpeg;base64," + std::string(jpeg_base64));
  w.end_object();
  w.end_object();
  w.begin_object();
  w.field_string("type", "text");
  w.field_string("text", prompt);
  w.end_object();
  w.end_array();
  w.end_object();
  w.end_array();
  w.end_object();
  return w.take();
}

std::expected<std::string, std::string> run_local_vlm_request(LocalVlmState& state,
                                                              const RgbImage& image,
                                                              std::string_view prompt,
                                                              uint32_t max_tokens,
                                                              const CancelFlag& cancel) {
  // Raised before the shutdown test, so a request that passes the test is already counted, and it
  // stays counted until the function returns.
  ActiveRequest in_flight(state.active_requests);
  if (state.shutting_down.load()) return std::unexpected(std::string("App is shutting down."));
  if (auto reason = vision_unavailable_reason(state)) return std::unexpected(*reason);
  if (!local_vlm_is_installed(state))
    return std::unexpected(std::string("Full Local Vision AI model is not downloaded yet."));
  auto access = acquire_local_vlm_server(state, cancel);
  if (!access) return std::unexpected(access.error());
  // Asked again because either may have changed while the server was being acquired.
  if (cancel.is_cancelled() || state.shutting_down.load())
    return std::unexpected(std::string("Canceled."));

  // The buffer must hold exactly three bytes per pixel, so 2 by 2 pixels need 12. Widening to
  // `size_t` first keeps the product from wrapping at 32 bits.
  if (image.width == 0 || image.height == 0 ||
      image.bytes.size() != std::size_t{image.width} * image.height * 3) {
    return std::unexpected(std::string("JPEG encode failed: cannot encode an empty image"));
  }
  const auto [w, h] = vision_image_size(image.width, image.height);
  const RgbImage sent =
      w == image.width && h == image.height ? image : raw_engine::scale_rgb_image(image, w, h);
  auto jpeg = raw_engine::encode_rgb_jpeg(sent, kVisionJpegQuality, 65'536);
  if (!jpeg) return std::unexpected("JPEG encode failed: " + jpeg.error());

  trevanoke::net::HttpClient client;
  trevanoke::net::Request request;
  request.method = "POST";
  request.url = "http://127.0.0.1:" + std::to_string(access->port) + "/v1/chat/completions";
  request.headers = {{"Authorization", "Bearer " + access->api_key},
                     {"Content-Type", "application/json"}};
  request.body = vision_request_body(base64_encode(*jpeg), prompt, max_tokens);
  request.timeouts.connect = state.timings.request_limit;
  request.timeouts.total = state.timings.request_limit;
  auto response = client.send(request);
  if (!response) {
    const trevanoke::net::NetError& e = response.error();
    // A failure once the reply head came is a failure to read the body.
    if (e.status >= 200 && e.status < 300 && e.kind != trevanoke::net::NetErrorKind::kTimeout)
      return std::unexpected("Could not read local Vision response: " + e.message);
    return std::unexpected("Local Vision inference request failed: " + e.message);
  }
  // An HTTP error status arrives as a normal response, so it is tested apart from the failed
  // exchange above.
  if (response->status >= 400) {
    return std::unexpected("Local Vision inference request failed: HTTP status " +
                           std::to_string(response->status) + " from the local Vision engine");
  }
  auto envelope = json::parse(response->body);
  if (!envelope)
    return std::unexpected("Invalid Vision JSON envelope: " + envelope.error().to_string());
  // Stays null when a level of the envelope is missing, so those cases end in the one message
  // below. Only the first choice is read.
  const json::Value* content = nullptr;
  if (const json::Value* choices = envelope->find("choices");
      choices && choices->is_array() && !choices->as_array().empty()) {
    if (const json::Value* message = choices->as_array()[0].find("message"))
      content = message->find("content");
  }
  if (!content || !content->is_string())
    return std::unexpected(std::string("Missing message content from local Vision engine."));
  return content->as_string();
}

}  // namespace pelquora::app::vision
