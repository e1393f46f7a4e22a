/*
 * Asks the local model server for its health with one request and hands back the status code
 * without judging it, so a caller must still decide which codes mean ready.
 */
#include "app/vision/vision_http.h"

#include <string>

#include "trevanoke/net/http_client.h"

namespace pelquora::app::vision {

std::optional<int> request_health(uint16_t port, std::string_view api_key,
                                  std::chrono::milliseconds limit) {
  trevanoke::net::HttpClient client;
  trevanoke::net::Request request;
  request.url = "http://127.0.0.1:" + std::to_string(port) + "/health";
  request.headers = {{"Authorization", "Bearer " + std::string(api_key)}};
  request.timeouts.connect = limit;
  request.timeouts.total = limit;
  // The body is not used; this only bounds its size.
  request.max_response_bytes = 64 * 1024;
  auto response = client.send(request);
  if (!response) return std::nullopt;
  return response->status;
}

}  // namespace pelquora::app::vision
