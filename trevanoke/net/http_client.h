// The project's one HTTP client, over libcurl with OpenSSL and the system certificate store:
// buffered requests, streaming downloads into a sink with a Range start, and uploads whose body
// is read from a file. Only https is spoken, except plain http to this computer's loopback
// address (local servers). Error texts name the origin alone, never a header value, a path or a
// query, so a token or a signed address cannot reach a message or a log.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "trevanoke/base/error.h"
#include "trevanoke/net/net_error.h"

namespace trevanoke::net {

struct Header {
  std::string name;
  std::string value;

  friend bool operator==(const Header&, const Header&) = default;
};
using Headers = std::vector<Header>;

// The value of the first header of that name (compared without letter case), or none.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);

// The time limits of one request; a zero limit is no limit.
struct Timeouts {
  // Name lookup, TCP connection and TLS handshake together.
  std::chrono::milliseconds connect{15000};
  // From the start of the request to the end of the reply head (sending the body included).
  std::chrono::milliseconds head{0};
  // The longest time without a received byte once the reply head has arrived.
  std::chrono::milliseconds idle{0};
  // The whole exchange, from connecting to the end of the reply body.
  std::chrono::milliseconds total{0};
};

// The size a buffered reply body may have unless the request says otherwise.
inline constexpr uint64_t kDefaultMaxResponseBytes = 16ull << 20;

struct Request {
  // Any token; GET and HEAD send no body.
  std::string method = "GET";
  // An absolute https URL, or http to the loopback address.
  std::string url;
  // Sent in this order. Header names are tokens; values may not hold CR, LF or NUL. Without a
  // "Content-Type" of its own, a body goes without one.
  Headers headers;
  // Sent in one piece with its length (for any method but GET and HEAD).
  std::string body;
  Timeouts timeouts;
  // A longer buffered reply body fails with kTooLarge. Downloads pass their 2xx body to the
  // sink without a limit and keep at most this much (and at most 64 KiB) of any other body.
  uint64_t max_response_bytes = kDefaultMaxResponseBytes;
  // Redirects followed for GET and HEAD (0: a 3xx reply is returned as it is). A redirect must
  // stay on https (or on the loopback address when the request started there); when it leaves
  // the request's origin, only the headers User-Agent, Accept and Range go along.
  unsigned max_redirects = 0;
  // Set by the owner of the operation; the request stops within about 100 ms with kCancelled.
  std::shared_ptr<const std::atomic<bool>> cancel;
};

struct Response {
  uint16_t status = 0;
  // The final reply's headers, in the order received.
  Headers headers;
  std::string body;
};

// Receives the 2xx body of a download chunk by chunk; an error stops the transfer with kSink.
using Sink = std::function<base::Status(std::span<const uint8_t> chunk)>;
// Called after each chunk the sink took: the body bytes of this transfer so far and the
// reply's Content-Length when it gave one (for a 206, the length of the rest).
using Progress = std::function<void(uint64_t received, std::optional<uint64_t> expected)>;
// Called when the head of a download's 2xx reply has arrived, before any byte of its body goes to
// the sink, with the reply's status and headers; an error stops the transfer with kSink, the
// sink given nothing of that reply.
using HeadCheck = std::function<base::Status(uint16_t status, const Headers& headers)>;

struct DownloadResult {
  // 200 or 206 when the sink got the body; any other status is reported with its body in
  // `body` (for example 416 when the Range start lies past the end). Judging it is the caller's.
  uint16_t status = 0;
  Headers headers;
  // Bytes passed to the sink.
  uint64_t received = 0;
  // The body of a reply that did not go to the sink, capped (see Request::max_response_bytes).
  std::string body;
};

struct ClientOptions {
  // Sent as "User-Agent" on every request that has none of its own; empty sends none.
  std::string user_agent;
  // A PEM file of certificates trusted in place of the system store (tests with a certificate
  // of their own). Empty: the system store.
  std::filesystem::path ca_bundle;
};

// One client keeps one connection cache: requests made through it one after another reuse
// connections. A client is used by one thread at a time; build one per command, job or thread.
class HttpClient {
 public:
  explicit HttpClient(ClientOptions options = {});
  ~HttpClient();
  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and reads the whole reply. Every status is a reply: 4xx and 5xx are
  // the caller's to judge.
  NetResult<Response> send(const Request& request);

  // GET (or the request's method) with "Range: bytes=START-" when range_start is above 0; a
  // 2xx body goes to the sink (once check_head, when given, has accepted the reply's head), any
  // other reply is returned with its status and capped body.
  NetResult<DownloadResult> download(const Request& request, uint64_t range_start, const Sink& sink,
                                     const Progress& progress = {},
                                     const HeadCheck& check_head = {});

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace trevanoke::net
