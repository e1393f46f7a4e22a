// The service's capability check, the account query and the server-side logout.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "extensions/galleries/gallery_client.h"
#include "extensions/galleries/reply_record.h"

namespace pelquora::galleries {

struct GalleryPing {
  std::string studio;
  uint16_t status = 0;
  bool ok = false;
  bool native_gallery_publishing = false;
  bool gallery_scoped_delete = false;
};

struct GalleryAccount {
  std::string studio;
  std::string email;
  std::string plan;
  std::string storage_text;
};

// GET "/ping"; the client's failure message when no reply could be read.
std::expected<GalleryPing, std::string> fetch_ping(GalleryClient& client);
// GET "/account": the account on HTTP 200 with "ok" true, otherwise none.
std::expected<std::optional<GalleryAccount>, std::string> fetch_account(GalleryClient& client);
// POST "/auth/logout" with "_=1"; true when the service answered "ok" true.
bool post_logout(GalleryClient& client);

class GallerySignInState;

// The reply of the connection status: every text empty when the service gave none; `origin`
// empty when no service is configured.
struct GalleryStatus {
  bool signed_in = false;
  std::string origin;
  std::string studio;
  std::string email;
  std::string plan;
  std::string storage;

  // The JSON form's keys, in order (the application's command table writes it).
  PELQUORA_GALLERY_REPLY(GalleryStatusReply)
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    v("signedIn", self.signed_in);
    v("origin", self.origin);
    v("studio", self.studio);
    v("email", self.email);
    v("plan", self.plan);
    v("storage", self.storage);
  }
};

// Worked out afresh from the stored token and the service's answers; never fails and never
// changes the stored token.
GalleryStatus gallery_status(const GalleryConfig& config);
// Clears the pending sign-in, tells the service (best effort) and deletes the token entry; the
// deletion's failure is the result.
std::expected<void, std::string> gallery_sign_out(const GalleryConfig& config,
                                                  GallerySignInState& state);

}  // namespace pelquora::galleries
