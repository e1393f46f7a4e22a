/*
 * Creates galleries, steers their publishing and uploads photos, all through requests on a shared
 * GalleryClient. create_gallery yields the id that the later calls put in their paths. A photo
 * upload reads the file, asks for a presigned address, puts the bytes there and confirms them;
 * when that route is not offered or fails without a classified refusal, the photo goes as a
 * multipart form instead. Confirming and the multipart upload share one retry loop, while the put
 * and the final publish call have loops of their own. The photo steps after the presign watch the
 * caller's cancel flag.
 */
#include "extensions/galleries/gallery_calls.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <span>
#include <thread>

#include "extensions/galleries/gallery_account.h"
#include "trevanoke/base/text.h"

namespace pelquora::galleries {

namespace base = trevanoke::base;
namespace net = trevanoke::net;

namespace {

// `rest` brings its own leading slash: id 7 with "/order" gives "/galleries/7/order". The
// multipart upload adds the base address and "/api/v1" itself; the other callers hand the path to
// post_form.
std::string gallery_path(uint64_t id, std::string_view rest) {
  return fmt::format("/galleries/{}{}", id, rest);
}

// Has status 0 and no kind, so upload_photo cannot mistake a cancellation for a classified refusal
// by the service.
UploadError canceled_error() {
  return UploadError{"Canceled", "canceled", 0, std::nullopt};
}

// The error of a reply that is not "ok": the service's message, the detail, the status, the kind.
UploadError reply_error(const ServiceResponse& reply) {
  return UploadError{
      .message = string_member(reply.json, "message"),
      .detail = http_error_detail(reply.status, reply.text),
      .status = reply.status,
      .kind = classify_service_error(reply.status, reply.text, reply.json),
  };
}

// A gallery id: an unsigned JSON integer, or a text of decimal digits with at most one
// leading "+" that fits 64 bits.
std::optional<uint64_t> read_gallery_id(const json::Value& gallery) {
  if (!gallery.is_object()) return std::nullopt;
  const json::Value* id = gallery.find("id");
  if (id == nullptr) return std::nullopt;
  if (id->is_number()) {
    // Any other kind of number is refused, not converted, so an id is never rounded or wrapped
    // into that of another gallery.
    if (id->number_kind() != json::NumberKind::kUnsigned) return std::nullopt;
    return id->as_unsigned();
  }
  if (!id->is_string()) return std::nullopt;
  std::string_view digits = id->as_string();
  // Only one sign is dropped: "+42" reads as 42, "++42" fails at the second plus and "+" alone is
  // left empty and refused.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, because unsigned overflow would wrap silently. With value
    // 1844674407370955161 a next digit 5 gives exactly UINT64_MAX and passes; for 6 the limit
    // drops to 1844674407370955160, so the text is refused.
    if (value > (UINT64_MAX - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

// `retry_second` is the length of one counted second, so the client sets the real pause. This
// sleep cannot be cut short by a cancel flag.
void pause_seconds(const GalleryClient& client, uint64_t seconds) {
  std::this_thread::sleep_for(client.retry_second * seconds);
}

// An unset value leaves its field out of the form altogether; a text that is set but empty is
// still sent.
FormFields optional_fields(const PhotoUpload& photo) {
  FormFields out;
  if (photo.set_id) out.emplace_back("set_id", std::to_string(*photo.set_id));
  if (photo.capture_date) out.emplace_back("capture_date", *photo.capture_date);
  if (photo.capture_datetime) out.emplace_back("capture_datetime", *photo.capture_datetime);
  if (photo.caption) out.emplace_back("caption", *photo.caption);
  return out;
}

// False covers a missing reply as well as a refusal, so the caller cannot tell them apart.
bool simple_call(GalleryClient& client, uint64_t id, std::string_view rest, uint32_t deadline) {
  auto reply = post_form(client, gallery_path(id, rest), {{"_", "1"}}, true, deadline);
  return reply && reply_ok(reply->json);
}

// The attempts of a call that confirms or uploads a photo: the cancel flag before each attempt
// and during the waits between them; a failed request or unreadable reply is recorded and tried
// again; a refusal with a kind, or one of `final_statuses` without, ends the attempts at once.
template <class Send>
std::expected<void, UploadError> attempt_photo_call(GalleryClient& client, const CancelFlag& cancel,
                                                    std::span<const uint64_t> waits,
                                                    std::initializer_list<uint16_t> final_statuses,
                                                    Send send) {
  UploadError last;
  // One more attempt than there are waits: waits of 2, 4 and 6 allow four attempts with 12 counted
  // seconds between them.
  for (std::size_t attempt = 0; attempt <= waits.size(); ++attempt) {
    if (attempt > 0 && !wait_unless_canceled(waits[attempt - 1], cancel, client.retry_second)) {
      return std::unexpected(canceled_error());
    }
    // Also covers the first attempt, which has no wait before it to notice the flag.
    if (cancel.is_cancelled()) return std::unexpected(canceled_error());
    auto reply = send();
    if (!reply) {
      // The reason goes into the detail and the kind stays unset. If this is still the last error
      // after a confirm, upload_photo falls back to the multipart form.
      last = UploadError{"", reply.error(), 0, std::nullopt};
      continue;
    }
    if (reply_ok(reply->json)) return {};
    last = reply_error(*reply);
    // For example, a 503 without a kind is tried again while attempts remain, but a 409 that is in
    // the list, or any status with a kind, is returned at once.
    if (last.kind || std::find(final_statuses.begin(), final_statuses.end(), last.status) !=
                         final_statuses.end()) {
      return std::unexpected(last);
    }
  }
  // The loop runs at least once, and each pass that does not return has set `last`, so this is the
  // error of the final attempt.
  return std::unexpected(last);
}

}  // namespace

std::expected<CreatedGallery, std::string> create_gallery(GalleryClient& client,
                                                          std::string_view title,
                                                          std::string_view publisher_key,
                                                          std::string_view purpose,
                                                          bool publisher_order) {
  // Asked before anything is posted, so a service without the capability is left with no
  // half-usable gallery.
  auto ping = fetch_ping(client);
  if (!ping) return std::unexpected(ping.error());
  if (!ping->ok || !ping->native_gallery_publishing) {
    return std::unexpected(std::string(
        "This server does not support native gallery publishing yet. No gallery was created."));
  }
  FormFields fields = {{"title", std::string(title)},
                       {"gallery_purpose", std::string(purpose)},
                       {"publisher_key", std::string(publisher_key)}};
  // Sent only when wanted; otherwise the field is absent, not "0".
  if (publisher_order) fields.emplace_back("publisher_order", "1");
  auto reply = post_form(client, "/galleries", fields, true, 30);
  if (!reply) return std::unexpected(reply.error());
  return created_gallery_of(*reply);
}

std::expected<CreatedGallery, std::string> created_gallery_of(const ServiceResponse& reply) {
  if (reply_ok(reply.json)) {
    // The gallery may sit under "gallery" or be the reply itself, so {"ok":true,"id":"12"} also
    // gives id 12.
    const json::Value* member = reply.json.is_object() ? reply.json.find("gallery") : nullptr;
    const json::Value& gallery = member != nullptr ? *member : reply.json;
    auto id = read_gallery_id(gallery);
    // An accepted reply without a readable id is still an error, since every later call on the
    // gallery needs the id in its path.
    if (!id) {
      return std::unexpected(fmt::format("Server returned no gallery id ({})",
                                         http_error_detail(reply.status, reply.text)));
    }
    return CreatedGallery{*id, string_member(gallery, "url")};
  }
  // The service's own sentence comes first; the HTTP detail stands in when there is none.
  if (std::string message = string_member(reply.json, "message"); !message.empty()) {
    return std::unexpected(std::move(message));
  }
  return std::unexpected(http_error_detail(reply.status, reply.text));
}

bool start_publish(GalleryClient& client, uint64_t id) {
  return simple_call(client, id, "/publish/start", 30);
}

bool cancel_publish(GalleryClient& client, uint64_t id) {
  return simple_call(client, id, "/publish/cancel", 15);
}

bool set_photo_order(GalleryClient& client, uint64_t id, const std::vector<std::string>& lr_ids,
                     std::optional<uint64_t> set_id) {
  // With nothing to order, no request is sent and the call counts as done.
  if (lr_ids.empty()) return true;
  std::string text;
  for (const std::string& lr_id : lr_ids) {
    // The line break goes between ids only, so "a" and "b" become "a\nb" with none at the end.
    if (!text.empty()) text.push_back('\n');
    text += lr_id;
  }
  FormFields fields = {{"lr_ids_text", std::move(text)}};
  if (set_id) fields.emplace_back("set_id", std::to_string(*set_id));
  auto reply = post_form(client, gallery_path(id, "/order"), fields, true, 60);
  return reply && reply_ok(reply->json);
}

// Makes up to three attempts, pausing 2 and then 4 counted seconds on the calling thread. A
// missing reply, a 5xx or a 200 without "ok" is tried again.
PublishResult complete_publish(GalleryClient& client, uint64_t id) {
  static constexpr uint64_t kPauses[] = {2, 4};
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) pause_seconds(client, kPauses[attempt - 1]);
    auto reply = post_form(client, gallery_path(id, "/publish"), {{"_", "1"}}, true, 30);
    if (reply && reply_ok(reply->json)) return {true, string_member(reply->json, "url")};
    // A 4xx is taken as final. "ok" is tested first, so an accepted reply wins whatever its
    // status.
    if (reply && reply->status >= 400 && reply->status <= 499) return {};
  }
  return {};
}

std::expected<void, UploadError> upload_photo(GalleryClient& client, uint64_t id,
                                              const std::filesystem::path& path,
                                              const PhotoUpload& photo, const CancelFlag& cancel) {
  std::string jpeg;
  {
    std::ifstream in(path, std::ios::binary);
    if (in) jpeg.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // A file that cannot be opened leaves the stream failed without end of file, which leads here
    // and not to the message for an empty file.
    if (!in && !in.eof()) {
      const std::string reason = std::strerror(errno);
      return std::unexpected(UploadError{"Could not read exported JPEG: " + reason,
                                         "read error: " + reason, 0, std::nullopt});
    }
  }
  if (jpeg.empty()) {
    return std::unexpected(UploadError{"Exported JPEG was empty.", "empty file", 0, std::nullopt});
  }
  const PresignOutcome grant = presign_photo(client, id, photo.lr_id, jpeg.size());
  // Only a classified refusal ends the upload here. kNotDirect and kFailed skip the block below
  // and go straight to the multipart form.
  if (grant.kind == PresignOutcome::Kind::kRejected) return std::unexpected(grant.error);
  if (grant.kind == PresignOutcome::Kind::kDirect) {
    // The text of a failed put is dropped, because the multipart form is tried next with the same
    // bytes.
    if (put_presigned(client, grant.grant, jpeg, cancel)) {
      auto confirmed = confirm_photo(client, id, grant.grant, jpeg.size(), photo, cancel);
      if (confirmed) return {};
      // A refusal with a kind is the service's verdict on the photo or account, so it is returned;
      // an error without one leads to the multipart form.
      if (confirmed.error().kind) return std::unexpected(confirmed.error());
    }
    // A cancelled put or confirm carries no kind and arrives here, where it is reported as
    // cancelled and not taken as a reason to fall back.
    if (cancel.is_cancelled()) return std::unexpected(canceled_error());
  }
  return upload_photo_multipart(client, id, jpeg, photo, cancel);
}

PresignOutcome presign_photo(GalleryClient& client, uint64_t id, std::string_view lr_id,
                             uint64_t size) {
  auto reply = post_form(client, gallery_path(id, "/photos/presign"),
                         {{"lr_id", std::string(lr_id)}, {"size", std::to_string(size)}}, true, 30);
  if (!reply) {
    PresignOutcome out;
    // Without a reply there is no refusal to report, so the outcome is kFailed and upload_photo
    // can still use the multipart form.
    out.kind = PresignOutcome::Kind::kFailed;
    out.message = "network error";
    return out;
  }
  return presign_outcome_of(*reply);
}

PresignOutcome presign_outcome_of(const ServiceResponse& reply_value) {
  const ServiceResponse* reply = &reply_value;
  PresignOutcome out;
  if (reply_ok(reply->json)) {
    const json::Value* direct = reply->json.find("direct");
    // Only an explicit false counts. A missing "direct", or one that is not a boolean, goes on to
    // the grant itself.
    if (direct != nullptr && direct->is_bool() && !direct->as_bool()) {
      out.kind = PresignOutcome::Kind::kNotDirect;
      return out;
    }
    out.grant = PresignedUpload{
        string_member(reply->json, "url"), string_member(reply->json, "key"),
        string_member(reply->json, "token"), unsigned_member(reply->json, "expires").value_or(0)};
    // Keeps the rule that kDirect has a url, key and token: a grant lacking one is demoted to
    // kNotDirect. A missing "expires" does not demote it; it becomes 0 and is sent back so by
    // confirm_photo.
    out.kind = out.grant.url.empty() || out.grant.key.empty() || out.grant.token.empty()
                   ? PresignOutcome::Kind::kNotDirect
                   : PresignOutcome::Kind::kDirect;
    return out;
  }
  UploadError error = reply_error(*reply);
  // The kind decides between kFailed, which lets the upload go on as a multipart form, and
  // kRejected, which ends it.
  if (!error.kind) {
    out.kind = PresignOutcome::Kind::kFailed;
    out.message = error.detail;
    return out;
  }
  out.kind = PresignOutcome::Kind::kRejected;
  out.error = std::move(error);
  return out;
}

std::expected<void, std::string> put_presigned(GalleryClient& client, const PresignedUpload& grant,
                                               const std::string& jpeg, const CancelFlag& cancel) {
  // The address comes from the service's reply: it is fetched only over https, or on the
  // configured service origin itself (the only place plain http to the loopback address is
  // allowed), never at another local port.
  if (!is_upload_target(client.base, grant.url)) {
    return std::unexpected("network error: Refused to upload to an address that is not https: " +
                           grant.url);
  }
  static constexpr uint64_t kWaits[] = {2, 4, 6};
  std::string last;
  for (int attempt = 0; attempt < 4; ++attempt) {
    // The first attempt has no wait, so attempt 1 uses kWaits[0]. Four attempts wait 12 counted
    // seconds in all.
    if (attempt > 0 && !wait_unless_canceled(kWaits[attempt - 1], cancel, client.retry_second)) {
      return std::unexpected(std::string("canceled"));
    }
    if (cancel.is_cancelled()) return std::unexpected(std::string("canceled"));
    net::Request r;
    r.method = "PUT";
    r.url = grant.url;
    // The client's token is not added, unlike in the multipart upload, because the address here
    // comes from a reply.
    r.headers = {{"Content-Type", "image/jpeg"}};
    r.body = jpeg;
    r.timeouts.connect = std::chrono::seconds(15);
    r.timeouts.total = std::chrono::seconds(600);
    auto reply = client.agent.send(r);
    if (!reply) {
      last = "network error: " + reply.error().message;
      // An address that may not be fetched (not https) stays so on every attempt.
      if (reply.error().kind == net::NetErrorKind::kInsecure ||
          reply.error().kind == net::NetErrorKind::kInvalidRequest) {
        return std::unexpected(last);
      }
      continue;
    }
    if (reply->status >= 200 && reply->status <= 299) return {};
    last = fmt::format("HTTP {}", reply->status);
    // A 4xx ends the attempts, while other statuses outside 2xx, such as 500, are tried again
    // until the fourth.
    if (reply->status >= 400 && reply->status <= 499) return std::unexpected(last);
  }
  return std::unexpected(last);
}

std::expected<void, UploadError> confirm_photo(GalleryClient& client, uint64_t id,
                                               const PresignedUpload& grant, uint64_t size,
                                               const PhotoUpload& photo, const CancelFlag& cancel) {
  FormFields fields = {{"key", grant.key},
                       {"token", grant.token},
                       {"expires", std::to_string(grant.expires)},
                       {"size", std::to_string(size)},
                       {"lr_id", photo.lr_id},
                       {"filename", photo.filename},
                       {"width", std::to_string(photo.width.value_or(0))},
                       {"height", std::to_string(photo.height.value_or(0))}};
  for (auto& field : optional_fields(photo)) fields.push_back(std::move(field));
  static constexpr uint64_t kWaits[] = {2, 4, 6};
  // The lambda borrows `fields`, which is sound because all attempts finish before this call
  // returns. A 400 is final here but not for the multipart form.
  return attempt_photo_call(client, cancel, kWaits, {400, 401, 403, 404, 409}, [&] {
    return post_form(client, gallery_path(id, "/photos/confirm"), fields, true, 60);
  });
}

std::string strip_header_quotes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // A quote would close the quoted header value early and a line break would start a new header
    // line. The name a"b.jpg becomes ab.jpg.
    if (c != '"' && c != '\r' && c != '\n') out.push_back(c);
  }
  return out;
}

std::string multipart_body(std::string_view boundary, const FormFields& fields,
                           std::string_view filename, const std::string& jpeg) {
  std::string body;
  // The extra 1024 bytes are room for the fields and headers, not a limit; longer text only makes
  // the string grow.
  body.reserve(jpeg.size() + 1024);
  for (const auto& [name, value] : fields) {
    body += "--";
    body += boundary;
    body += "\r\nContent-Disposition: form-data; name=\"";
    body += strip_header_quotes(name);
    body += "\"\r\n\r\n";
    body += value;
    body += "\r\n";
  }
  body += "--";
  body += boundary;
  body += "\r\nContent-Disposition: form-data; name=\"original\"; filename=\"";
  body += strip_header_quotes(filename);
  body += "\"\r\nContent-Type: image/jpeg\r\n\r\n";
  body += jpeg;
  // The line break before the boundary belongs to the delimiter, so the image bytes arrive
  // unchanged.
  body += "\r\n--";
  body += boundary;
  // The two dashes after the boundary mark the end of the form; without them a reader would expect
  // another part.
  body += "--\r\n";
  return body;
}

std::expected<void, UploadError> upload_photo_multipart(GalleryClient& client, uint64_t id,
                                                        const std::string& jpeg,
                                                        const PhotoUpload& photo,
                                                        const CancelFlag& cancel) {
  FormFields fields = {{"lr_id", photo.lr_id}, {"filename", photo.filename}};
  for (auto& field : optional_fields(photo)) fields.push_back(std::move(field));
  // Four waits make five attempts, with 20 counted seconds between them.
  static constexpr uint64_t kWaits[] = {2, 4, 6, 8};
  return attempt_photo_call(client, cancel, kWaits, {401, 403, 404, 409, 413}, [&] {
    // Each attempt has a boundary of its own.
    const auto now = std::time(nullptr);
    const std::string boundary =
        fmt::format("----PelquoraEditor{}{}", ::getpid(), now < 0 ? 0 : now);
    net::Request r;
    r.method = "POST";
    r.url = client.base + "/api/v1" + gallery_path(id, "/photos");
    r.headers = {{"Content-Type", "multipart/form-data; boundary=" + boundary},
                 {"X-Pelquora-Plugin-Version", std::string(kPluginVersion)}};
    // Built by hand here, since this request does not go through post_form; without a token the
    // header is left out.
    if (client.token) r.headers.push_back({"X-Api-Key", *client.token});
    r.body = multipart_body(boundary, fields, photo.filename, jpeg);
    r.timeouts.connect = std::chrono::seconds(15);
    r.timeouts.total = std::chrono::seconds(600);
    r.max_response_bytes = kMaxReplyBytes;
    // Gives the retry loop the same kind of result as post_form, so a failed send and an
    // unreadable reply are handled alike.
    return read_service_response(client.agent.send(r));
  });
}

}  // namespace pelquora::galleries
