// Device-code sign-in with the gallery service: the start and poll calls, the approval page's
// address, the pending sign-in the application keeps, the application's start and poll
// operations with their replies, and the publisher key that gallery creation sends.
#pragma once

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "extensions/galleries/gallery_client.h"
#include "extensions/galleries/reply_record.h"
#include "trevanoke/base/product.h"

namespace pelquora::galleries {

struct DeviceSignInStart {
  std::string user_code;
  std::string device_secret;
  uint64_t poll_interval = 5;
  uint64_t expires_in = 600;
};

struct DevicePollOutcome {
  enum class Kind {
    kPending,
    kSlowDown,
    kUnavailable,
    kApproved,
    kDenied,
    kConsumed,
    kExpired,
    kFailed
  };
  Kind kind = Kind::kFailed;
  std::string token;    // kApproved
  std::string studio;   // kApproved
  std::string message;  // kFailed
};

// POST "/auth/device/start" with the label (left out when empty); no token, 20 seconds.
std::expected<DeviceSignInStart, std::string> start_device_sign_in(GalleryClient& client,
                                                                   std::string_view label);
// POST "/auth/device/poll" with the device secret; no token, 20 seconds.
DevicePollOutcome poll_device_sign_in(GalleryClient& client, std::string_view device_secret);
// origin + "/admin/device-approve.php?code=" + the percent-encoded user code.
std::string device_approval_url(std::string_view origin, std::string_view user_code);

// SHA-256 of "pelquora-editor-v1", NUL, the origin, NUL, the purpose and NUL, the title (both
// trimmed and ASCII lower-cased), as 64 lower-case hex digits.
std::string publisher_key(std::string_view origin, std::string_view purpose,
                          std::string_view title);

// The origin the sign-in was started with and the service's code for it (the device secret is
// never shown or logged).
struct PendingDeviceSignIn {
  std::string origin;
  DeviceSignInStart code;
};

// The pending sign-in of the application: at most one, under its own lock, held only to read,
// replace or clear it.
class GallerySignInState {
 public:
  void replace(PendingDeviceSignIn pending) {
    std::lock_guard lock(mutex_);
    pending_ = std::move(pending);
  }
  void clear() {
    std::lock_guard lock(mutex_);
    pending_.reset();
  }
  // Clears the record only while it is still the sign-in with this device secret (a newer
  // start replaced it otherwise).
  void clear_if(std::string_view device_secret) {
    std::lock_guard lock(mutex_);
    if (pending_ && pending_->code.device_secret == device_secret) pending_.reset();
  }
  std::optional<PendingDeviceSignIn> copy() const {
    std::lock_guard lock(mutex_);
    return pending_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<PendingDeviceSignIn> pending_;
};

struct SignInStartReply {
  std::string user_code;
  std::string approval_url;
  uint64_t poll_interval = 0;
  uint64_t expires_in = 0;

  // The JSON form's keys, in order (the application's command table writes it).
  PELQUORA_GALLERY_REPLY(SignInStartReply)
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    v("userCode", self.user_code);
    v("approvalUrl", self.approval_url);
    v("pollInterval", self.poll_interval);
    v("expiresIn", self.expires_in);
  }
};

struct SignInPollReply {
  // "none", "pending", "approved", "denied", "expired" or "error".
  std::string state;
  std::string studio;
  std::string message;

  // The JSON form's keys, in order (the application's command table writes it).
  PELQUORA_GALLERY_REPLY(SignInPollReply)
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    v("state", self.state);
    v("studio", self.studio);
    v("message", self.message);
  }
};

inline constexpr std::string_view kSignInLabel = trevanoke::base::kProductShortNameAndVersion;
// What every gallery operation answers while no service address is configured.
inline constexpr std::string_view kNotSetUpMessage =
    "Gallery publishing is not set up: no gallery service address is configured";

std::expected<SignInStartReply, std::string> begin_gallery_sign_in(const GalleryConfig& config,
                                                                   GallerySignInState& state);
std::expected<SignInPollReply, std::string> poll_gallery_sign_in(const GalleryConfig& config,
                                                                 GallerySignInState& state);

}  // namespace pelquora::galleries
