// Fuzz target of the gallery service's replies: the first two bytes are the HTTP status, the
// rest the body. Reading the reply, a gallery creation's answer, a presign grant and the error
// texts built from them must give a value or a message, never a crash; a grant named direct
// has its three members.
#include <cstdint>
#include <cstdio>
#include <string>

#include "extensions/galleries/gallery_calls.h"
#include "extensions/galleries/gallery_client.h"
#include "trevanoke/base/fuzz/fuzz_check.h"

namespace g = pelquora::galleries;

namespace {

void check(bool ok, const char* what) {
  trevanoke::base::fuzz::fuzz_check(ok, "gallery_replies_fuzz", what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  trevanoke::net::Response response;
  response.status = static_cast<uint16_t>(data[0] | data[1] << 8);
  response.body.assign(reinterpret_cast<const char*>(data) + 2, size - 2);
  auto reply = g::read_service_response(std::move(response));
  if (!reply) {
    check(!reply.error().empty(), "a refused reply without a message");
    return 0;
  }
  auto created = g::created_gallery_of(*reply);
  if (!created) check(!created.error().empty(), "a refused gallery without a message");

  const g::PresignOutcome presign = g::presign_outcome_of(*reply);
  if (presign.kind == g::PresignOutcome::Kind::kDirect) {
    check(!presign.grant.url.empty() && !presign.grant.key.empty() && !presign.grant.token.empty(),
          "a direct grant without its url, key or token");
    (void)g::is_upload_target("https://gallery.example", presign.grant.url);
  }
  const g::UploadError error{g::string_member(reply->json, "message"),
                             g::http_error_detail(reply->status, reply->text), reply->status,
                             g::classify_service_error(reply->status, reply->text, reply->json)};
  check(!g::upload_error_message(error, "https://gallery.example").empty(),
        "an upload error without a sentence");
  (void)g::reply_ok(reply->json);
  (void)g::true_member(reply->json, "ok");
  (void)g::unsigned_member(reply->json, "expires");
  return 0;
}
