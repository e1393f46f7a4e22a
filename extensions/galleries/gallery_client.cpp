/*
 * Builds form and GET requests to the gallery service, sends them through the client's shared HTTP
 * agent and turns what comes back into a ServiceResponse or an error text. post_form and get_json
 * both go through service_request on the way out and read_service_response on the way back. The
 * member readers then pick values from the parsed reply, while classify_service_error and
 * upload_error_message turn a refusal into a kind and then a sentence.
 */
#include "extensions/galleries/gallery_client.h"

#include <fmt/format.h>

#include <thread>

#include "trevanoke/base/product.h"
#include "trevanoke/base/text.h"
#include "trevanoke/net/url.h"

namespace pelquora::galleries {

namespace base = trevanoke::base;
namespace net = trevanoke::net;

std::string gallery_user_agent() {
  return "PelquoraEditor/" + std::string(base::kProductVersion);
}

std::string normalize_base_url(std::string_view origin) {
  // The trim comes first so that a "/" followed by spaces is at the end when the loop looks:
  // "host// " becomes "host", and "/" alone becomes empty.
  std::string_view s = base::trim(origin);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

GalleryClient new_gallery_client(const GalleryConfig& config, std::optional<std::string> token) {
  return GalleryClient{
      .base = normalize_base_url(config.origin),
      .token = std::move(token),
      .retry_second = config.retry_second,
      .agent = net::HttpClient({.user_agent = gallery_user_agent(), .ca_bundle = config.ca_bundle}),
  };
}

namespace {

constexpr std::chrono::seconds kConnectTimeout{15};
constexpr uint32_t kGetDeadlineSeconds = 20;

// The path is joined as given and so must begin with "/": "/auth/device/start" goes to base +
// "/api/v1/auth/device/start".
net::Request service_request(const GalleryClient& client, std::string method, std::string_view path,
                             uint32_t deadline_seconds) {
  net::Request r;
  r.method = std::move(method);
  r.url = client.base + "/api/v1" + std::string(path);
  r.timeouts.connect = kConnectTimeout;
  r.timeouts.total = std::chrono::seconds(deadline_seconds);
  r.max_response_bytes = kMaxReplyBytes;
  return r;
}

}  // namespace

// Spaces go as "%20", not "+": the fields (a, "1 2") and (b, "&") give "a=1%202&b=%26".
std::string form_body(const FormFields& fields) {
  std::string body;
  for (const auto& [name, value] : fields) {
    if (!body.empty()) body.push_back('&');
    body += percent_encode(name);
    body.push_back('=');
    body += percent_encode(value);
  }
  return body;
}

// An HTTP error status is still a value here, so callers must check the status or the JSON
// themselves. The unexpected side is kept for transport failures and bodies that are not UTF-8.
std::expected<ServiceResponse, std::string> read_service_response(
    net::NetResult<net::Response> reply) {
  if (!reply) {
    // A failure after the reply head arrived is a failure to read the reply.
    if (reply.error().status != 0)
      return std::unexpected("response read error: " + reply.error().message);
    return std::unexpected("network error: " + reply.error().message);
  }
  if (!base::is_valid_utf8(reply->body)) {
    return std::unexpected(std::string("response read error: the reply body is not valid UTF-8"));
  }
  ServiceResponse out;
  out.status = reply->status;
  out.text = std::move(reply->body);
  // A body that is not JSON leaves json null rather than failing, so the status and text still
  // reach the caller.
  if (auto parsed = json::parse(out.text)) out.json = std::move(*parsed);
  return out;
}

std::expected<ServiceResponse, std::string> post_form(GalleryClient& client, std::string_view path,
                                                      const FormFields& fields, bool authenticated,
                                                      uint32_t deadline_seconds) {
  net::Request r = service_request(client, "POST", path, deadline_seconds);
  r.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  r.headers.push_back({"X-Pelquora-Plugin-Version", std::string(kPluginVersion)});
  if (authenticated && client.token) r.headers.push_back({"X-Api-Key", *client.token});
  r.body = form_body(fields);
  return read_service_response(client.agent.send(r));
}

std::expected<ServiceResponse, std::string> get_json(GalleryClient& client, std::string_view path) {
  net::Request r = service_request(client, "GET", path, kGetDeadlineSeconds);
  r.headers.push_back({"X-Pelquora-Plugin-Version", std::string(kPluginVersion)});
  if (client.token) r.headers.push_back({"X-Api-Key", *client.token});
  return read_service_response(client.agent.send(r));
}

// Redaction runs before the cut, so the 300 characters are counted on the text that is shown.
// "?k=ab-1&x=2" becomes "?k=[redacted]&x=2", while "?key=ab" stays as it is because "=" must
// follow the k directly.
std::string http_error_detail(uint16_t status, std::string_view body) {
  std::string redacted;
  redacted.reserve(body.size());
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    redacted.push_back(c);
    if ((c == '?' || c == '&') && i + 2 < body.size() && body[i + 1] == 'k' && body[i + 2] == '=') {
      redacted += "k=[redacted]";
      std::size_t j = i + 3;
      while (j < body.size()) {
        const char v = body[j];
        const bool keep = (v >= 'a' && v <= 'z') || (v >= 'A' && v <= 'Z') ||
                          (v >= '0' && v <= '9') || v == '_' || v == '-';
        if (!keep) break;
        ++j;
      }
      // The loop's ++i then lands on the byte that ended the value, so an "&" there can start
      // another redaction.
      i = j - 1;
    }
  }
  // At most 300 characters (code points; an ill-formed byte counts as one).
  std::size_t end = 0;
  std::size_t characters = 0;
  while (end < redacted.size() && characters < 300) {
    end += base::decode_utf8(redacted, end).length;
    ++characters;
  }
  std::string out = fmt::format("HTTP {} ", status);
  out.append(redacted, 0, end);
  if (end < redacted.size()) out += "\u2026";
  return out;
}

// A 401 wins over anything in the body. The other kinds are tried in order, and the first match
// decides when a body names several.
std::optional<ServiceErrorKind> classify_service_error(uint16_t status, std::string_view body,
                                                       const json::Value& reply) {
  if (status == 401) return ServiceErrorKind::kSignInEnded;
  std::optional<std::string> code;
  if (reply.is_object()) {
    if (const json::Value* e = reply.find("error"); e != nullptr && e->is_string()) {
      code = e->as_string();
    }
  }
  const auto matches = [&](std::string_view name) {
    // The raw body is searched as well, which finds the name when the reply is not JSON or holds
    // it outside "error". An unset code equals no name.
    return code == name || body.find(name) != std::string_view::npos;
  };
  if (matches("storage_limit")) return ServiceErrorKind::kStorageLimit;
  if (matches("website_gallery_full")) return ServiceErrorKind::kWebsiteGalleryFull;
  if (matches("gallery_locked")) return ServiceErrorKind::kGalleryLocked;
  return std::nullopt;
}

// The error's own message is preferred where there is one, except for an ended sign-in, whose
// sentence is fixed. An error without a kind falls back to its detail.
std::string upload_error_message(const UploadError& error, std::string_view origin) {
  const auto own_or = [&](std::string fallback) {
    return error.message.empty() ? fallback : error.message;
  };
  if (!error.kind) return own_or(fmt::format("Upload failed ({})", error.detail));
  switch (*error.kind) {
    case ServiceErrorKind::kSignInEnded:
      return "Your Pelquora sign-in for Pelquora Editor ended. Open Preferences \u2192 Extensions "
             "\u2192 Pelquora Galleries, choose Sign Out, then Sign in to Pelquora. Check the "
             "gallery before retrying an interrupted publish.";
    case ServiceErrorKind::kStorageLimit:
      return own_or("Storage limit reached \u2014 upgrade your plan at " +
                    normalize_base_url(origin) + "/app/settings/billing");
    case ServiceErrorKind::kWebsiteGalleryFull:
      return own_or("This website gallery is full (maximum 1,000 photos).");
    case ServiceErrorKind::kGalleryLocked:
      return own_or("This gallery is temporarily locked and cannot accept new uploads.");
  }
  return error.message;
}

// Sleeps in slices of at most 100 ms so that a cancel is noticed soon: a 250 ms wait sleeps about
// 100, 100 and 50 ms.
bool wait_unless_canceled(uint64_t seconds, const CancelFlag& cancel,
                          std::chrono::milliseconds second) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + second * seconds;
  constexpr auto kSlice = std::chrono::milliseconds(100);
  while (true) {
    const auto now = Clock::now();
    if (now >= deadline) break;
    if (cancel.is_cancelled()) return false;
    std::this_thread::sleep_for(std::min<Clock::duration>(deadline - now, kSlice));
  }
  // Checked once more because the flag may be set during the last slice; this also makes a wait of
  // zero seconds report a cancel.
  return !cancel.is_cancelled();
}

bool reply_ok(const json::Value& reply) {
  return true_member(reply, "ok");
}

// The object check comes before find because a reply's JSON is null when its body did not parse.
bool true_member(const json::Value& reply, std::string_view key) {
  if (!reply.is_object()) return false;
  const json::Value* v = reply.find(key);
  return v != nullptr && v->is_bool() && v->as_bool();
}

std::string string_member(const json::Value& reply, std::string_view key) {
  if (!reply.is_object()) return {};
  const json::Value* v = reply.find(key);
  return v != nullptr && v->is_string() ? v->as_string() : std::string();
}

std::optional<uint64_t> unsigned_member(const json::Value& reply, std::string_view key) {
  if (!reply.is_object()) return std::nullopt;
  const json::Value* v = reply.find(key);
  if (v == nullptr || !v->is_number() || v->number_kind() != json::NumberKind::kUnsigned) {
    return std::nullopt;
  }
  return v->as_unsigned();
}

// https is required even when the service itself runs on plain http, so no page address of such a
// service passes.
bool is_service_page_url(std::string_view origin, std::string_view url) {
  auto service = net::parse_origin(normalize_base_url(origin));
  auto page = net::parse_origin(url);
  return service && page && page->scheme == "https" && *page == *service;
}

// The service origin matters only for an address that is not https; an address that does not parse
// is refused.
bool is_upload_target(std::string_view origin, std::string_view url) {
  auto target = net::parse_origin(url);
  if (!target) return false;
  if (target->scheme == "https") return true;
  auto service = net::parse_origin(normalize_base_url(origin));
  return service && *target == *service;
}

}  // namespace pelquora::galleries
