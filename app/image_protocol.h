// The request and response of the custom image protocol `pelquora-img`, and the responder
// through which an answer goes back.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace pelquora::app {

struct ImageRequest {
  std::string method;  // "GET"
  std::string uri;     // as received, e.g. "pelquora-img://localhost/thumb/ID?max=420"
  std::string path;    // after the base, without the leading "/", percent-decoded: "thumb/ID"
  std::string query;   // as sent, without "?": "max=420&rev=3"
  std::vector<std::pair<std::string, std::string>> headers;
  // Set once the asker has left (the loopback client closed its connection): its answer would
  // be dropped, so no render is started for it. None where the transport cannot tell.
  std::shared_ptr<const std::atomic<bool>> client_gone;

  bool abandoned() const { return client_gone && client_gone->load(); }
};

struct ImageResponse {
  int status = 200;
  std::string content_type;  // "image/jpeg", "text/plain; charset=utf-8"
  std::string body;          // bytes
  std::vector<std::pair<std::string, std::string>> headers;  // e.g. Cache-Control

  static ImageResponse text(int status, std::string message) {
    return ImageResponse{status, "text/plain; charset=utf-8", std::move(message), {}};
  }
};

// Called exactly once per request, from any thread.
using ImageResponder = std::function<void(ImageResponse)>;

}  // namespace pelquora::app
