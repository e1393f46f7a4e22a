/*
 * Asks the gallery service who is signed in and ends that sign-in. The status query loads the
 * stored token for the normalised origin, builds a client with it and tries the account call
 * first, then the ping. Signing out uses the same token for one last logout call before the entry
 * is deleted. Both work without a configured service: the status stays signed out and the sign-out
 * succeeds.
 */
#include "extensions/galleries/gallery_account.h"

#include "extensions/galleries/gallery_sign_in.h"
#include "extensions/galleries/token_store.h"

namespace pelquora::galleries {

std::expected<GalleryPing, std::string> fetch_ping(GalleryClient& client) {
  auto reply = get_json(client, "/ping");
  if (!reply) return std::unexpected(reply.error());
  GalleryPing ping;
  ping.status = reply->status;
  ping.studio = string_member(reply->json, "studio");
  ping.ok = reply->status == 200 && reply_ok(reply->json);
  // Read whatever the status was, so a caller has to test `ok` together with these flags, as
  // create_gallery does.
  ping.native_gallery_publishing = true_member(reply->json, "native_gallery_publishing");
  ping.gallery_scoped_delete = true_member(reply->json, "gallery_scoped_delete");
  return ping;
}

std::expected<std::optional<GalleryAccount>, std::string> fetch_account(GalleryClient& client) {
  auto reply = get_json(client, "/account");
  if (!reply) return std::unexpected(reply.error());
  // A refusal is an empty optional, not an error; the error is kept for a request that gave no
  // reply.
  if (reply->status != 200 || !reply_ok(reply->json)) return std::optional<GalleryAccount>();
  return GalleryAccount{
      .studio = string_member(reply->json, "studio"),
      .email = string_member(reply->json, "email"),
      .plan = string_member(reply->json, "plan"),
      .storage_text = string_member(reply->json, "storage_text"),
  };
}

bool post_logout(GalleryClient& client) {
  auto reply = post_form(client, "/auth/logout", {{"_", "1"}}, true, 15);
  return reply && reply_ok(reply->json);
}

GalleryStatus gallery_status(const GalleryConfig& config) {
  GalleryStatus status;
  status.origin = normalize_base_url(config.origin);
  if (status.origin.empty()) return status;
  auto token = load_gallery_token(status.origin);
  // A failed load and a missing entry both count as signed out.
  if (!token || !*token) return status;
  GalleryClient client = new_gallery_client(config, std::move(**token));
  if (auto account = fetch_account(client); account && *account) {
    status.signed_in = true;
    status.studio = (*account)->studio;
    status.email = (*account)->email;
    status.plan = (*account)->plan;
    status.storage = (*account)->storage_text;
    return status;
  }
  // The ping supplies only the studio, so email, plan and storage stay empty on this path.
  if (auto ping = fetch_ping(client); ping && ping->ok) {
    status.signed_in = true;
    status.studio = ping->studio;
  }
  return status;
}

std::expected<void, std::string> gallery_sign_out(const GalleryConfig& config,
                                                  GallerySignInState& state) {
  const std::string origin = normalize_base_url(config.origin);
  // Runs before the origin test, so a pending sign-in is dropped even when no service is
  // configured.
  state.clear();
  // Without a service there is no entry to remove.
  if (origin.empty()) return {};
  if (auto token = load_gallery_token(origin); token && *token) {
    GalleryClient client = new_gallery_client(config, std::move(**token));
    (void)post_logout(client);
  }
  return delete_gallery_token(origin);
}

}  // namespace pelquora::galleries
