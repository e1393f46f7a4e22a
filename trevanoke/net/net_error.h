// The HTTP client's error value: a kind that callers branch on, a sentence that never holds a
// secret (no header value, no query, no path), the reply's status when a reply head arrived, and
// the place it was made.
#pragma once

#include <cstdint>
#include <expected>
#include <source_location>
#include <string>
#include <string_view>

#include "trevanoke/base/error.h"

namespace trevanoke::net {

enum class NetErrorKind : uint8_t {
  kInvalidRequest,  // a malformed URL, method or header, or an upload file that cannot be read
  kInsecure,        // plain http to a host other than this computer's loopback address
  kConnect,         // name lookup or connection failed
  kTls,             // the TLS handshake or the certificate check failed
  kTimeout,         // a time limit of the request ran out
  kCancelled,       // the shared cancel flag was set
  kTooLarge,        // the reply body is longer than the request allows
  kSink,            // the download's sink refused a chunk (its error is in the message)
  kTransport,       // any other failure while sending or receiving
};

// "invalid request", "insecure", "connect", "tls", "timeout", "cancelled", "too large", "sink",
// "transport".
std::string_view net_error_kind_name(NetErrorKind kind);

struct NetError {
  NetErrorKind kind = NetErrorKind::kTransport;
  std::string message;
  // The HTTP status of the reply whose head had arrived when the failure happened; 0 when no
  // reply head arrived (nothing was received, or the failure came before sending).
  uint16_t status = 0;
  std::source_location origin;

  NetError() = default;
  NetError(NetErrorKind k, std::string m, uint16_t reply_status = 0,
           std::source_location where = std::source_location::current())
      : kind(k), message(std::move(m)), status(reply_status), origin(where) {
#if defined(TREVANOKE_ERROR_HOOKS)
    base::note_error_created("net", net_error_kind_name(kind), message, origin);
#endif
  }

  // The same sentence as a base error (cancelled stays cancelled, too large too large, the rest
  // is an I/O failure), for callers that answer base results.
  base::Error to_base() const;

  friend bool operator==(const NetError& a, const NetError& b) {
    return a.kind == b.kind && a.message == b.message && a.status == b.status;
  }
};

template <class T>
using NetResult = std::expected<T, NetError>;

}  // namespace trevanoke::net
