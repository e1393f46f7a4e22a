// URL facts the HTTP client and its callers check before a request or before opening an
// address: the origin of an absolute URL, whether a host is this computer's loopback address,
// and whether an address may be fetched (https, or http only to the loopback address).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "trevanoke/net/net_error.h"

namespace trevanoke::net {

// The scheme, host and port of an absolute URL, in lower case; the port is the scheme's
// default when the URL names none. IPv6 hosts keep their brackets ("[::1]").
struct Origin {
  std::string scheme;
  std::string host;
  uint16_t port = 0;

  // "scheme://host" with ":port" only when it is not the scheme's default.
  std::string text() const;

  friend bool operator==(const Origin&, const Origin&) = default;
};

// Parses an absolute http or https URL. Anything else (no scheme, another scheme, no host, a
// malformed URL) is kInvalidRequest; the message never repeats the URL.
NetResult<Origin> parse_origin(std::string_view url);

// "127.0.0.1", "localhost" and "[::1]" (or "::1"), in any letter case.
bool is_loopback_host(std::string_view host);

// Whether the client may send a request to this origin: https anywhere, http only to the
// loopback address. Other origins are kInsecure.
NetResult<Origin> check_fetchable(std::string_view url);

}  // namespace trevanoke::net
