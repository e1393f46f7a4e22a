/*
 * Turns URL text into a scheme, host and port with libcurl's URL parser, and decides from those
 * whether a request may go out. parse_origin lowercases and checks the parts before it returns an
 * Origin; check_fetchable runs it first and then applies the plain http rule to the result.
 */
#include "trevanoke/net/url.h"

#include <curl/curl.h>

#include <charconv>
#include <memory>

#include "trevanoke/base/text.h"

namespace trevanoke::net {

namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
// Holds a string allocated by curl_url_get, which must be released with curl_free. Starting at
// null lets an early return drop parts that were not fetched yet.
struct CurlText {
  char* text = nullptr;
  ~CurlText() { curl_free(text); }
};

}  // namespace

std::string Origin::text() const {
  std::string out = scheme + "://" + host;
  // For https, port 8443 is written out and 443 is left off.
  const uint16_t default_port = scheme == "https" ? 443 : 80;
  if (port != default_port) out += ":" + std::to_string(port);
  return out;
}

NetResult<Origin> parse_origin(std::string_view url) {
  std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
  if (!handle) return std::unexpected(NetError(NetErrorKind::kInvalidRequest, "Out of memory"));
  // The view need not end in a zero byte, which curl_url_set expects.
  const std::string copy(url);
  // No guessed scheme: "example.com/x" is not an absolute URL.
  if (curl_url_set(handle.get(), CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
      CURLUE_OK) {
    return std::unexpected(
        NetError(NetErrorKind::kInvalidRequest, "The address is not a valid URL"));
  }
  Origin origin;
  CurlText scheme, host, port;
  if (curl_url_get(handle.get(), CURLUPART_SCHEME, &scheme.text, 0) != CURLUE_OK ||
      curl_url_get(handle.get(), CURLUPART_HOST, &host.text, 0) != CURLUE_OK) {
    return std::unexpected(NetError(NetErrorKind::kInvalidRequest, "The address names no host"));
  }
  origin.scheme = base::ascii_lowercase(scheme.text);
  origin.host = base::ascii_lowercase(host.text);
  // The flag given to curl_url_set lets through schemes libcurl does not support, so the narrowing
  // to these two happens here.
  if (origin.scheme != "https" && origin.scheme != "http") {
    return std::unexpected(
        NetError(NetErrorKind::kInvalidRequest, "The address is neither https nor http"));
  }
  if (origin.host.empty()) {
    return std::unexpected(NetError(NetErrorKind::kInvalidRequest, "The address names no host"));
  }
  // CURLU_DEFAULT_PORT fills in 443 or 80 when the URL names no port.
  if (curl_url_get(handle.get(), CURLUPART_PORT, &port.text, CURLU_DEFAULT_PORT) != CURLUE_OK) {
    return std::unexpected(NetError(NetErrorKind::kInvalidRequest, "The address has no port"));
  }
  const std::string_view port_text(port.text);
  // Wider than the port field, so that 65536 is refused below instead of becoming 0 in the cast.
  unsigned value = 0;
  const auto [end, ec] =
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
  if (ec != std::errc() || end != port_text.data() + port_text.size() || value == 0 ||
      value > 65535) {
    return std::unexpected(NetError(NetErrorKind::kInvalidRequest, "The address has a bad port"));
  }
  origin.port = static_cast<uint16_t>(value);
  return origin;
}

bool is_loopback_host(std::string_view host) {
  return base::equals_ignore_ascii_case(host, "127.0.0.1") ||
         base::equals_ignore_ascii_case(host, "localhost") || host == "[::1]" || host == "::1";
}

NetResult<Origin> check_fetchable(std::string_view url) {
  TREVANOKE_ASSIGN_OR_RETURN(Origin origin, parse_origin(url));
  if (origin.scheme == "http" && !is_loopback_host(origin.host)) {
    return std::unexpected(
        NetError(NetErrorKind::kInsecure, "Refused to send a request to " + origin.text() +
                                              " without TLS: plain http is allowed only to this "
                                              "computer's loopback address"));
  }
  return origin;
}

}  // namespace trevanoke::net
