// The bounded, incremental reader of HTTP/1.1 requests that the loopback server's connections
// use: request line, header fields and a body framed by Content-Length, each size limited.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelquora::app::shell::http {

// Every size the reader accepts; a request beyond one is refused with its status.
struct RequestLimits {
  std::size_t max_request_line = 8 * 1024;   // 414 beyond: targets are short paths
  std::size_t max_header_block = 32 * 1024;  // 431 beyond: the whole head, request line included
  std::size_t max_header_fields = 100;       // 431 beyond
  std::size_t max_body = 64u << 20;          // 413 beyond: the largest command argument text
};

struct Request {
  std::string method;     // "GET", "POST", ... (case kept: methods are case-sensitive)
  std::string target;     // as sent: "/pelquora-img/thumb/ID?max=420"
  std::string path;       // the target before "?", percent-decoded
  std::string query;      // after "?", as sent (empty without one)
  int minor_version = 1;  // HTTP/1.MINOR
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent, values trimmed
  std::string body;
  bool keep_alive = true;         // HTTP/1.1 unless "Connection: close"; 1.0 only on request
  bool expects_continue = false;  // "Expect: 100-continue"

  // The first field of that name (compared without case), or nullptr.
  const std::string* header(std::string_view name) const;
};

// A refused request: the status to answer with and a short reason for the body.
struct RequestError {
  int status = 400;
  std::string reason;
};

// Reads requests from the bytes of one connection, one after another (pipelined bytes are kept
// for the next request). Every byte is looked at a bounded number of times, so a client that
// sends its head one byte at a time costs no more than one that sends it at once.
class RequestReader {
 public:
  enum class State {
    kNeedMore,  // the current request is not complete yet
    kComplete,  // take() gives it
    kFailed,    // error() says why; the connection must answer and close
  };

  explicit RequestReader(RequestLimits limits = {}) : limits_(limits) {}

  // Adds received bytes and advances. Bytes given after kComplete wait for the next request;
  // after kFailed they are ignored.
  State append(std::string_view bytes);
  State state() const { return state_; }

  // True once a byte of the current request has arrived (blank lines between requests aside).
  bool started() const { return started_; }
  // True once the current request's head is complete (the body may still be on its way).
  bool head_complete() const { return head_.has_value(); }
  // The head of the current request once head_complete() (its body is still empty).
  const Request& head() const { return *head_; }

  // The complete request; the reader goes on with the bytes that followed it.
  Request take();
  const RequestError& error() const { return error_; }

 private:
  State advance();
  State fail(int status, std::string reason);
  State fail_oversized_head();

  RequestLimits limits_;
  std::string buffer_;
  std::size_t scanned_ = 0;    // the head terminator is not before this offset
  std::size_t body_size_ = 0;  // Content-Length of the current request
  std::size_t head_size_ = 0;  // bytes of the head, terminator included
  std::optional<Request> head_;
  bool started_ = false;
  State state_ = State::kNeedMore;
  RequestError error_;
};

// Parses one complete head (request line and fields, without the blank line that ends it).
// Exposed for tests; RequestReader uses it.
std::optional<RequestError> parse_head(std::string_view head, const RequestLimits& limits,
                                       Request& out, std::size_t& content_length);

}  // namespace pelquora::app::shell::http
