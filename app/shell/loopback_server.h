// The loopback transport (`pelquora --serve`): an HTTP server on 127.0.0.1 that serves the
// front end, the IPC commands, the event stream and the image protocol to a browser holding the
// session token.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "app/dispatcher.h"
#include "app/events.h"

namespace pelquora::app::shell {

struct LoopbackOptions {
  uint16_t port = 0;  // 0: a random free port
  std::string token;  // empty: a random token
};

// Random URL-safe text of `bytes` random bytes (hex).
std::string random_token(std::size_t bytes = 24);

// The event sink of the loopback mode: fans events out to every open event stream.
class LoopbackServer final : public EventSink {
 public:
  explicit LoopbackServer(LoopbackOptions options);
  ~LoopbackServer() override;

  // The dispatcher must be set before start() and outlive the server.
  void set_dispatcher(Dispatcher* dispatcher) { dispatcher_ = dispatcher; }

  // Binds and starts serving on a thread of its own; gives the port.
  std::expected<uint16_t, std::string> start();
  void stop();

  uint16_t port() const { return port_; }
  const std::string& token() const { return token_; }
  // "http://127.0.0.1:PORT/#token=TOKEN"
  std::string url() const;

  void emit(std::string_view name, std::string payload_json) override;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  Dispatcher* dispatcher_ = nullptr;
  std::string token_;
  uint16_t requested_port_ = 0;
  uint16_t port_ = 0;
};

}  // namespace pelquora::app::shell
