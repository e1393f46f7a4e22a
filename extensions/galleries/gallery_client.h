// The gallery service client's core: the service's configuration, the normalised origin, the
// HTTP agent every call shares, form and GET requests under "/api/v1", the reading of replies,
// the classification of refusals and the sentences the user sees for failed uploads.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "trevanoke/base/cancel.h"
#include "trevanoke/base/json.h"
#include "trevanoke/base/text.h"
#include "trevanoke/net/http_client.h"

namespace pelquora::galleries {

using trevanoke::base::CancelFlag;
namespace json = trevanoke::base::json;

// Where the gallery service is and how to reach it. The origin has no built-in value: without
// one, gallery publishing is not set up (see gallery_settings.h).
struct GalleryConfig {
  // The service's origin as configured (normalised by normalize_base_url).
  std::string origin;
  // Certificates trusted in place of the system store (a private service or a test's own).
  std::filesystem::path ca_bundle;
  // How long one second of the calls' pauses between attempts lasts (tests shorten it).
  std::chrono::milliseconds retry_second{1000};
};

// "PelquoraEditor/" and the product's version.
std::string gallery_user_agent();
inline constexpr std::string_view kPluginVersion = "0.8.3";
// The longest reply body of the service that is read.
inline constexpr uint64_t kMaxReplyBytes = 4'194'304;

// Trims Unicode white space and removes every trailing "/". Nothing else changes; an empty
// result means no service is configured.
std::string normalize_base_url(std::string_view origin);

struct GalleryClient {
  // The normalised origin, without "/api/v1".
  std::string base;
  // The signed-in user's gallery token; never logged or shown.
  std::optional<std::string> token;
  std::chrono::milliseconds retry_second{1000};
  // Shared by every request of this client (its connection cache).
  trevanoke::net::HttpClient agent;
};

GalleryClient new_gallery_client(const GalleryConfig& config, std::optional<std::string> token);

struct ServiceResponse {
  std::string text;
  uint16_t status = 0;
  // Null when the body is empty or not JSON.
  json::Value json;
};

enum class ServiceErrorKind { kSignInEnded, kStorageLimit, kWebsiteGalleryFull, kGalleryLocked };

struct UploadError {
  std::string message;
  std::string detail;
  uint16_t status = 0;
  std::optional<ServiceErrorKind> kind;

  friend bool operator==(const UploadError&, const UploadError&) = default;
};

using FormFields = std::vector<std::pair<std::string, std::string>>;

// A form POST to base + "/api/v1" + path. "X-Api-Key" goes only when `authenticated` and a
// token is held. Failures before a reply head: "network error: {}"; reading the reply:
// "response read error: {}".
std::expected<ServiceResponse, std::string> post_form(GalleryClient& client, std::string_view path,
                                                      const FormFields& fields, bool authenticated,
                                                      uint32_t deadline_seconds);
// A GET of base + "/api/v1" + path with a 20-second deadline; the token goes whenever held.
std::expected<ServiceResponse, std::string> get_json(GalleryClient& client, std::string_view path);

// The reply (or the transport failure) as the calls see it.
std::expected<ServiceResponse, std::string> read_service_response(
    trevanoke::net::NetResult<trevanoke::net::Response> reply);

// The form body of the fields: percent-encoded names and values, "=" and "&".
std::string form_body(const FormFields& fields);
// Every byte but A-Z, a-z, 0-9, "-", ".", "_" and "~" as "%XX" (upper-case hex).
using trevanoke::base::percent_encode;
// "HTTP {status} " and at most 300 characters of the body with "k=" query values redacted.
std::string http_error_detail(uint16_t status, std::string_view body);
std::optional<ServiceErrorKind> classify_service_error(uint16_t status, std::string_view body,
                                                       const json::Value& json);
// The sentence the user sees for a failed upload; the storage-limit sentence names the billing
// page of the service at `origin`.
std::string upload_error_message(const UploadError& error, std::string_view origin);

// Waits `seconds` of the client's seconds; false as soon as the cancel flag is seen set.
bool wait_unless_canceled(uint64_t seconds, const CancelFlag& cancel,
                          std::chrono::milliseconds second = std::chrono::seconds(1));

// ---- Reading the service's JSON ----

// "ok" counts only as the JSON value true.
bool reply_ok(const json::Value& reply);
// A string member, or the empty text (absent, or not a string).
std::string string_member(const json::Value& reply, std::string_view key);
// A non-negative integer member (unsigned JSON integer), or none.
std::optional<uint64_t> unsigned_member(const json::Value& reply, std::string_view key);
// The member is the JSON value true.
bool true_member(const json::Value& reply, std::string_view key);

// Whether an address the service gave may be opened: https, on the service's own origin.
bool is_service_page_url(std::string_view origin, std::string_view url);

// Whether an address a service reply names may receive an upload: any https address, or one on
// the configured service origin itself (which may be plain http on the loopback address).
bool is_upload_target(std::string_view origin, std::string_view url);

}  // namespace pelquora::galleries
