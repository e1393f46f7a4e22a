/*
 * Runs the device-code sign-in in two steps that share a GallerySignInState. begin_gallery_sign_in
 * asks the service for a code, stores it with the origin and returns what the user needs to
 * approve it. poll_gallery_sign_in is then called repeatedly: it asks about the stored code, saves
 * the token on approval and drops the record once the sign-in has ended. publisher_key stands
 * apart and only derives a hash.
 */
#include "extensions/galleries/gallery_sign_in.h"

#include <fmt/format.h>

#include <cstdio>

#include "extensions/galleries/token_store.h"
#include "trevanoke/base/digest.h"
#include "trevanoke/base/text.h"
#include "trevanoke/net/url.h"

namespace pelquora::galleries {

namespace base = trevanoke::base;

namespace {

constexpr std::string_view kStartFailed =
    "Could not start website sign-in. Check your connection and try again.";
constexpr std::string_view kInsecureService =
    "Could not start website sign-in: the gallery service address must be https (plain http is "
    "allowed only to this computer's loopback address)";

// A text from the service written to the error stream: controls become "?".
std::string printable(std::string_view text) {
  std::string out;
  for (const char c : text) {
    // Where char is signed, the bytes of a multi-byte character are negative and would all pass as
    // controls without this cast.
    const auto u = static_cast<unsigned char>(c);
    out.push_back(u < 0x20 || u == 0x7F ? '?' : c);
  }
  return out;
}

}  // namespace

std::expected<DeviceSignInStart, std::string> start_device_sign_in(GalleryClient& client,
                                                                   std::string_view label) {
  // An address the client will never send to is the settings' fault, not the connection's.
  if (auto fetchable = trevanoke::net::check_fetchable(client.base);
      !fetchable && fetchable.error().kind == trevanoke::net::NetErrorKind::kInsecure) {
    return std::unexpected(std::string(kInsecureService));
  }
  FormFields fields;
  if (!label.empty()) fields.emplace_back("label", std::string(label));
  auto reply = post_form(client, "/auth/device/start", fields, false, 20);
  if (!reply) return std::unexpected(std::string(kStartFailed));
  // Only the status is written, because the reply body can hold the device secret.
  std::fprintf(stderr, "pelquora-galleries: device start HTTP %u\n", unsigned{reply->status});
  if (reply_ok(reply->json)) {
    DeviceSignInStart start;
    start.user_code = string_member(reply->json, "user_code");
    start.device_secret = string_member(reply->json, "device_secret");
    if (start.user_code.empty() || start.device_secret.empty()) {
      return std::unexpected(
          std::string("Could not start website sign-in (unexpected server response)."));
    }
    const auto interval = unsigned_member(reply->json, "poll_interval");
    // The service can lengthen the pause but not shorten it: 10 stays 10, while 3 or a missing
    // value gives 5.
    start.poll_interval = interval && *interval >= 6 ? *interval : 5;
    const auto lifetime = unsigned_member(reply->json, "expires_in");
    // The lifetime is capped at 600: 300 stays 300, while 900 or a missing value gives 600.
    start.expires_in = lifetime && *lifetime < 600 ? *lifetime : 600;
    return start;
  }
  if (string_member(reply->json, "error") == "too_many_attempts") {
    return std::unexpected(
        std::string("Too many sign-in attempts \u2014 wait a few minutes and try again."));
  }
  return std::unexpected(std::string(kStartFailed));
}

DevicePollOutcome poll_device_sign_in(GalleryClient& client, std::string_view device_secret) {
  using Kind = DevicePollOutcome::Kind;
  auto reply = post_form(client, "/auth/device/poll",
                         {{"device_secret", std::string(device_secret)}}, false, 20);
  // No reply counts as unavailable, not failed, so poll_gallery_sign_in reports "pending" and a
  // short outage does not end the sign-in.
  if (!reply) return {.kind = Kind::kUnavailable};
  const std::string status = string_member(reply->json, "status");
  std::fprintf(stderr, "pelquora-galleries: device poll HTTP %u %s\n", unsigned{reply->status},
               printable(status).c_str());
  if (reply->status == 429) return {.kind = Kind::kSlowDown};
  // Tested before the body, so an error text in a 5xx reply cannot end the sign-in either.
  if (reply->status == 0 || (reply->status >= 500 && reply->status <= 599)) {
    return {.kind = Kind::kUnavailable};
  }
  if (reply_ok(reply->json)) {
    if (status == "pending") return {.kind = Kind::kPending};
    if (status == "approved") {
      std::string token = string_member(reply->json, "token");
      if (token.empty()) {
        return {.kind = Kind::kFailed, .message = "Website sign-in returned no credential."};
      }
      return {.kind = Kind::kApproved,
              .token = std::move(token),
              .studio = string_member(reply->json, "studio")};
    }
  }
  // An "ok" reply with an unknown status also gets here and fails unless it carries one of these
  // codes.
  const std::string error = string_member(reply->json, "error");
  if (error == "auth_unavailable") return {.kind = Kind::kUnavailable};
  if (error == "access_denied") return {.kind = Kind::kDenied};
  if (error == "expired_token") return {.kind = Kind::kExpired};
  if (error == "authorization_consumed") return {.kind = Kind::kConsumed};
  return {.kind = Kind::kFailed, .message = "Website sign-in could not be completed."};
}

std::string device_approval_url(std::string_view origin, std::string_view user_code) {
  return normalize_base_url(origin) + "/admin/device-approve.php?code=" + percent_encode(user_code);
}

// The NULs keep the parts apart, so "ab" with "c" and "a" with "bc" hash differently. " Summer
// Show" and "summer show" give the same key, but letters outside ASCII keep their case. Changing
// any part of the input changes the key of every gallery.
std::string publisher_key(std::string_view origin, std::string_view purpose,
                          std::string_view title) {
  std::string input = "pelquora-editor-v1";
  input.push_back('\0');
  input += normalize_base_url(origin);
  input.push_back('\0');
  input += base::ascii_lowercase(base::trim(purpose));
  input.push_back('\0');
  input += base::ascii_lowercase(base::trim(title));
  const auto digest = base::sha256(std::string_view(input));
  return base::to_hex(digest);
}

std::expected<SignInStartReply, std::string> begin_gallery_sign_in(const GalleryConfig& config,
                                                                   GallerySignInState& state) {
  const std::string origin = normalize_base_url(config.origin);
  if (origin.empty()) return std::unexpected(std::string(kNotSetUpMessage));
  GalleryClient client = new_gallery_client(config, std::nullopt);
  auto start = start_device_sign_in(client, kSignInLabel);
  if (!start) return std::unexpected(start.error());
  // Built before the record is stored, because the next statement moves the code out of start.
  SignInStartReply reply{start->user_code, device_approval_url(origin, start->user_code),
                         start->poll_interval, start->expires_in};
  // Reached only after a successful start, so a failed one leaves an earlier pending sign-in in
  // place.
  state.replace({origin, std::move(*start)});
  return reply;
}

std::expected<SignInPollReply, std::string> poll_gallery_sign_in(const GalleryConfig& config,
                                                                 GallerySignInState& state) {
  using Kind = DevicePollOutcome::Kind;
  // Works on a copy so that the state's lock is not held during the network call.
  const auto pending = state.copy();
  if (!pending) return SignInPollReply{"none", "", "No sign-in request in progress."};
  GalleryConfig for_origin = config;
  // The poll goes to the origin that issued the code, even if the settings have changed since; the
  // token is saved under that same origin.
  for_origin.origin = pending->origin;
  GalleryClient client = new_gallery_client(for_origin, std::nullopt);
  DevicePollOutcome outcome = poll_device_sign_in(client, pending->code.device_secret);
  constexpr std::string_view kExpired =
      "Sign-in code expired \u2014 click Sign in to Pelquora to start a fresh one.";
  switch (outcome.kind) {
    case Kind::kPending:
    case Kind::kSlowDown:
      return SignInPollReply{"pending", "", "Waiting for browser approval\u2026"};
    case Kind::kUnavailable:
      return SignInPollReply{"pending", "", "Checking connection\u2026"};
    case Kind::kApproved: {
      // Saved before the record is cleared, so a failed save returns its error with the sign-in
      // still pending.
      auto saved = save_gallery_token(pending->origin, outcome.token);
      if (!saved) return std::unexpected(saved.error());
      // Clearing by secret spares a newer sign-in that was started while this poll was under way.
      state.clear_if(pending->code.device_secret);
      return SignInPollReply{"approved", outcome.studio, "Connected to Pelquora Galleries!"};
    }
    case Kind::kDenied:
      state.clear_if(pending->code.device_secret);
      return SignInPollReply{"denied", "", "Sign-in was denied in the browser."};
    case Kind::kConsumed:
    case Kind::kExpired:
      state.clear_if(pending->code.device_secret);
      return SignInPollReply{"expired", "", std::string(kExpired)};
    case Kind::kFailed:
      state.clear_if(pending->code.device_secret);
      return SignInPollReply{"error", "", outcome.message};
  }
  // Reached only if kind holds none of the listed values.
  state.clear_if(pending->code.device_secret);
  return SignInPollReply{"error", "", "Website sign-in could not be completed."};
}

}  // namespace pelquora::galleries
