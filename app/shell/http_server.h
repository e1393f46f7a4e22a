// An event-driven HTTP/1.1 server on 127.0.0.1 for the loopback transport: one thread waits on
// epoll for every connection, times out idle and slow clients, and writes the answers that
// handlers give later from any thread; event streams stay open without holding a thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/shell/http_request.h"

namespace pelquora::app::shell::http {

struct Response {
  int status = 200;
  std::string content_type;  // no Content-Type field when empty
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, the body instead of `body`: bytes shared with their owner and sent without a copy.
  std::shared_ptr<const std::string> shared_body;

  static Response text(int status, std::string message) {
    return Response{status, "text/plain; charset=utf-8", {}, std::move(message)};
  }
};

struct ServerOptions {
  RequestLimits limits;
  // A connection with no request under way is closed after this (between keep-alive requests
  // and before the first one).
  std::chrono::milliseconds idle_timeout{5000};
  // From a request's first byte to the end of its head, and from there to the end of its body.
  std::chrono::milliseconds head_timeout{10000};
  std::chrono::milliseconds body_timeout{30000};
  // A client that takes none of the bytes waiting for it for this long is dropped.
  std::chrono::milliseconds write_timeout{30000};
  // An event stream with nothing to send gets this comment, so that the client sees it alive.
  std::chrono::milliseconds stream_heartbeat{15000};
  std::string heartbeat_text = ": keep-alive\n\n";
  // Stream bytes waiting for a slow client beyond this are not queued (the event is dropped).
  std::size_t max_stream_backlog = 8u << 20;
  // Fields sent with every answer, the server's own refusals and streams included.
  std::vector<std::pair<std::string, std::string>> headers;
};

class HttpServer {
 public:
  struct Shared;

  // The handle of one request: answers it once, from any thread, at any time. Answers for a
  // connection that has closed in the meantime are dropped.
  class Exchange {
   public:
    void respond(Response response) const;
    // Answers with a stream: the head (with `response.body` as its first bytes), then whatever
    // HttpServer::broadcast sends, until the client leaves or the server stops.
    void open_stream(Response response) const;
    // Set once the client has closed the connection (or it was dropped) before the answer went
    // out: work for it can stop, its answer will be dropped.
    const std::shared_ptr<const std::atomic<bool>>& client_gone() const { return gone_; }

   private:
    friend class HttpServer;
    Exchange(std::shared_ptr<Shared> shared, uint64_t connection,
             std::shared_ptr<const std::atomic<bool>> gone)
        : shared_(std::move(shared)), connection_(connection), gone_(std::move(gone)) {}
    std::shared_ptr<Shared> shared_;
    uint64_t connection_ = 0;
    std::shared_ptr<const std::atomic<bool>> gone_;
  };

  struct Handlers {
    // Runs on the server thread when a head is complete, before its body is read: a response
    // refuses the request (and the connection closes after it).
    std::function<std::optional<Response>(const Request& head)> check;
    // Runs on the server thread with the whole request; must not block. HEAD requests are
    // handed over as they come and answered without the body.
    std::function<void(Request request, Exchange exchange)> handle;
  };

  explicit HttpServer(ServerOptions options = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds 127.0.0.1:port (0: a free port) and gives the port.
  std::expected<uint16_t, std::string> listen(uint16_t port);
  // Serves on a thread of its own until stop().
  void start(Handlers handlers);
  // Closes every connection at once (requests under way are not answered) and joins.
  void stop();

  // Sends bytes to every open stream (any thread).
  void broadcast(std::string bytes);

 private:
  struct Loop;
  ServerOptions options_;
  std::shared_ptr<Shared> shared_;
  std::unique_ptr<Loop> loop_;
  std::thread thread_;
};

}  // namespace pelquora::app::shell::http
