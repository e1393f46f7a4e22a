// The publish calls against the test's own service: creation replies, the upload paths with
// their attempts and fallbacks, order, publication and cancellation.
#include "extensions/galleries/gallery_calls.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "extensions/galleries/tests/fake_gallery_service.h"
#include "trevanoke/net/tests/loopback_server.h"

namespace pelquora::galleries {
namespace {

using namespace std::chrono_literals;
using testing::Call;
using testing::FakeGalleryService;
using testing::Reply;

// GoogleTest builds a new fixture for each test, so the service's log, script and settings, the
// folder and the cancel flag start fresh. Within one test they persist, which matters to the tests
// that loop over cases.
class GalleryCallsTest : public ::testing::Test {
 protected:
  // Retry waits are multiples of retry_second, so 1 ms lets tests run through all attempts
  // quickly. Each call gives a new client.
  GalleryClient client() {
    return new_gallery_client(
        {.origin = service_.origin(), .ca_bundle = service_.ca_bundle(), .retry_second = 1ms},
        "tok");
  }
  // The content is filler rather than a real image, which is enough because these tests compare
  // only byte counts. The temporary stream closes at the end of its statement, so the bytes are
  // written before the path is returned. Equal sizes share one file, and size 0 leaves an empty
  // one.
  std::filesystem::path jpeg(std::size_t size) {
    const auto path = folder_.path() / ("photo-" + std::to_string(size) + ".jpg");
    std::ofstream(path, std::ios::binary) << std::string(size, '\xAB');
    return path;
  }
  // The calls made, as "METHOD /path", without the "/api/v1/galleries/7" part.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (std::string line : service_.call_lines()) {
      // "POST /api/v1/galleries/7/photos" becomes "POST /photos"; storage PUTs lack that part and
      // stay whole.
      const auto at = line.find("/api/v1/galleries/7");
      if (at != std::string::npos) line.erase(at, std::string("/api/v1/galleries/7").size());
      out.push_back(line);
    }
    return out;
  }

  FakeGalleryService service_;
  trevanoke::net::testing::TempFolder folder_;
  CancelFlag cancel_;
  const PhotoUpload photo_{.lr_id = "p1", .filename = "IMG_1.jpg", .width = 30, .height = 20};
};

TEST_F(GalleryCallsTest, CreationRepliesAndTheirIds) {
  struct Case {
    std::string body;
    int status;
    std::expected<uint64_t, std::string> id;
  };
  // An id may be a number or a string of digits with an optional plus, inside "gallery" or at the
  // top level. 18446744073709551615 is the largest 64-bit value; one more must be refused, not
  // wrapped to 0. Signs below zero, fractions and empty strings are refused as well. "no id" is a
  // marker for the longer message checked below. For a refused creation the service's own message
  // comes first, and without one the status and body are shown.
  const std::vector<Case> cases = {
      {R"({"ok":true,"gallery":{"id":7,"url":"u"}})", 200, 7},
      {R"({"ok":true,"id":"42"})", 200, 42},
      {R"({"ok":true,"id":"+42"})", 200, 42},
      {R"({"ok":true,"id":18446744073709551615})", 200, UINT64_MAX},
      {R"({"ok":true,"id":"-42"})", 200, std::unexpected("no id")},
      {R"({"ok":true,"id":""})", 200, std::unexpected("no id")},
      {R"({"ok":true,"id":"+"})", 200, std::unexpected("no id")},
      {R"({"ok":true,"id":4.2})", 200, std::unexpected("no id")},
      {R"({"ok":true,"id":-1})", 200, std::unexpected("no id")},
      {R"({"ok":true,"id":"18446744073709551616"})", 200, std::unexpected("no id")},
      {R"({"ok":true,"gallery":[]})", 200, std::unexpected("no id")},
      {R"({"ok":true})", 200, std::unexpected("no id")},
      {R"({"ok":false,"message":"Title taken"})", 409, std::unexpected("Title taken")},
      {R"({"ok":false})", 422, std::unexpected("HTTP 422 {\"ok\":false}")},
  };
  for (const Case& c : cases) {
    // Only the creation path is scripted. The ping before it falls through to the service's own
    // answer, which permits native publishing.
    service_.set_script([&](const Call& call) -> std::optional<Reply> {
      if (call.path == "/api/v1/galleries") return Reply{c.status, c.body};
      return std::nullopt;
    });
    GalleryClient cl = client();
    auto created = create_gallery(cl, "Harbour Wedding", "key", "client", true);
    if (c.id) {
      ASSERT_TRUE(created.has_value()) << c.body << ": " << created.error();
      EXPECT_EQ(created->id, *c.id) << c.body;
    } else if (c.id.error() == "no id") {
      ASSERT_FALSE(created.has_value()) << c.body;
      // Only the start is compared, since the rest varies with the case.
      EXPECT_TRUE(created.error().starts_with("Server returned no gallery id (HTTP 200 "))
          << created.error();
    } else {
      ASSERT_FALSE(created.has_value()) << c.body;
      EXPECT_EQ(created.error(), c.id.error());
    }
  }
  // The log covers all cases: entry 0 is the first ping and entry 1 the first creation. The space
  // in the title is sent as %20 and the final true as publisher_order=1.
  const auto calls = service_.calls();
  EXPECT_EQ(calls[1].body,
            "title=Harbour%20Wedding&gallery_purpose=client&publisher_key=key&publisher_order=1");
}

TEST_F(GalleryCallsTest, NoGalleryRequestWithoutNativePublishing) {
  // The flag is the string "true", not the JSON value true, and must not count as support. The
  // call list then shows that the refusal came before any creation request.
  service_.set_script([](const Call& call) -> std::optional<Reply> {
    if (call.path == "/api/v1/ping")
      return Reply{200, R"({"ok":true,"native_gallery_publishing":"true"})"};
    return std::nullopt;
  });
  GalleryClient cl = client();
  auto created = create_gallery(cl, "T", "k", "client", true);
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error(),
            "This server does not support native gallery publishing yet. No gallery was created.");
  EXPECT_EQ(service_.call_lines(), std::vector<std::string>{"GET /api/v1/ping"});
}

TEST_F(GalleryCallsTest, ADirectUploadIsGrantedPutAndConfirmed) {
  GalleryClient cl = client();
  PhotoUpload p = photo_;
  // One optional field is set to show that it joins the confirmation, while unset ones such as the
  // caption leave no empty entry.
  p.capture_date = "2023-11-14";
  ASSERT_TRUE(upload_photo(cl, 7, jpeg(5000), p, cancel_).has_value());
  EXPECT_EQ(lines(), (std::vector<std::string>{"POST /photos/presign", "PUT /storage/k-p1",
                                               "POST /photos/confirm"}));
  const auto calls = service_.calls();
  // The size comes from the file and is the same 5000 in the grant request, the PUT's body and the
  // confirmation.
  EXPECT_EQ(calls[0].body, "lr_id=p1&size=5000");
  EXPECT_EQ(calls[1].headers.at("Content-Type"), "image/jpeg");
  // The storage address can belong to another host, so the API key must stay out of this request;
  // the plugin version is left out too, and only the user agent identifies the client.
  EXPECT_FALSE(calls[1].headers.contains("X-Api-Key"));
  EXPECT_FALSE(calls[1].headers.contains("X-Pelquora-Plugin-Version"));
  EXPECT_EQ(calls[1].headers.at("User-Agent"), gallery_user_agent());
  EXPECT_EQ(calls[1].body.size(), 5000u);
  // The key, token and expiry are handed back just as the grant gave them.
  EXPECT_EQ(calls[2].body,
            "key=k-p1&token=up-tok&expires=1700000600&size=5000&lr_id=p1&filename=IMG_1.jpg&"
            "width=30&height=20&capture_date=2023-11-14");
}

// The upload address comes from the service's reply: plain http is refused before anything is
// sent (at another local port it would hand the photo to whatever listens there); https and
// the configured service origin itself are fetched.
TEST_F(GalleryCallsTest, APresignedAddressMustBeHttpsOrTheServiceItself) {
  const std::pair<std::string, bool> targets[] = {
      {"http://127.0.0.1:9/storage/k", false},
      {"http://localhost:9/storage/k", false},
      {"http://example.com/storage/k", false},
      {"ftp://example.com/storage/k", false},
      {"not an address", false},
      {"https://storage.example.com/k?sig=1", true},
      {service_.origin() + "/storage/k", true},
  };
  for (const auto& [url, allowed] : targets)
    EXPECT_EQ(is_upload_target(service_.origin(), url), allowed) << url;
  // Plain http passes only when the configured origin itself uses it and the port matches: 8080 is
  // accepted, 8081 is not. The origin's trailing slash makes no difference.
  EXPECT_TRUE(is_upload_target("http://127.0.0.1:8080/", "http://127.0.0.1:8080/storage/k"));
  EXPECT_FALSE(is_upload_target("http://127.0.0.1:8080/", "http://127.0.0.1:8081/storage/k"));

  GalleryClient cl = client();
  PresignedUpload grant;
  grant.url = "http://127.0.0.1:9/storage/k";
  // Calls the PUT step directly, so the refusal is shown to hold there too and not just in the
  // address check.
  auto put = put_presigned(cl, grant, "jpeg", cancel_);
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error(),
            "network error: Refused to upload to an address that is not https: "
            "http://127.0.0.1:9/storage/k");
}

TEST_F(GalleryCallsTest, UploadPathsAttemptsAndFallbacks) {
  struct Case {
    const char* name;
    std::function<std::optional<Reply>(const Call&)> script;
    bool direct;
    std::vector<std::string> calls;
    std::optional<ServiceErrorKind> kind;  // of the failure; success when calls end in ok
    bool ok;
  };
  // Scripts one path ending and leaves other calls to the service. "/photos" does not match
  // "/photos/presign" or "/photos/confirm", so a grant can still succeed while the multipart
  // upload fails. Suffix and reply are captured by value because the returned function outlives
  // this call.
  const auto on = [](std::string suffix, Reply r) {
    return [suffix, r](const Call& c) -> std::optional<Reply> {
      if (c.path.ends_with(suffix)) return r;
      return std::nullopt;
    };
  };
  // The call lists fix the retry rules. A PUT or confirmation gets up to four attempts and a
  // multipart upload up to five. A direct upload that fails falls back to multipart unless the
  // error has a kind, which ends the photo at once. With a PUT answered 503 that makes one grant
  // request, four PUTs and one multipart upload, six calls. A 400 is final for a confirmation but
  // retried for multipart, where 413 is final. A failed row without a kind means that only this
  // photo is lost.
  const std::vector<Case> cases = {
      {"not direct goes multipart",
       nullptr,
       false,
       {"POST /photos/presign", "POST /photos"},
       std::nullopt,
       true},
      {"a grant without a token is not direct",
       on("/presign", Reply{200, R"({"ok":true,"url":"https://x/y","key":"k"})"}),
       true,
       {"POST /photos/presign", "POST /photos"},
       std::nullopt,
       true},
      {"a 401 grant ends the photo",
       on("/presign", Reply{401, R"({"ok":false})"}),
       true,
       {"POST /photos/presign"},
       ServiceErrorKind::kSignInEnded,
       false},
      {"a failing grant goes multipart",
       on("/presign", Reply{500, "down"}),
       true,
       {"POST /photos/presign", "POST /photos"},
       std::nullopt,
       true},
      {"a PUT answered 403 is not retried",
       on("/storage/k-p1", Reply{403, ""}),
       true,
       {"POST /photos/presign", "PUT /storage/k-p1", "POST /photos"},
       std::nullopt,
       true},
      {"a PUT answered 503 is tried four times",
       on("/storage/k-p1", Reply{503, ""}),
       true,
       {"POST /photos/presign", "PUT /storage/k-p1", "PUT /storage/k-p1", "PUT /storage/k-p1",
        "PUT /storage/k-p1", "POST /photos"},
       std::nullopt,
       true},
      {"a confirmation answered 400 is not retried",
       on("/confirm", Reply{400, R"({"ok":false})"}),
       true,
       {"POST /photos/presign", "PUT /storage/k-p1", "POST /photos/confirm", "POST /photos"},
       std::nullopt,
       true},
      {"a confirmation answered 502 is tried four times",
       on("/confirm", Reply{502, ""}),
       true,
       {"POST /photos/presign", "PUT /storage/k-p1", "POST /photos/confirm", "POST /photos/confirm",
        "POST /photos/confirm", "POST /photos/confirm", "POST /photos"},
       std::nullopt,
       true},
      {"a confirmation refused for storage ends the photo",
       on("/confirm", Reply{403, R"({"ok":false,"error":"storage_limit"})"}),
       true,
       {"POST /photos/presign", "PUT /storage/k-p1", "POST /photos/confirm"},
       ServiceErrorKind::kStorageLimit,
       false},
      {"a multipart upload answered 400 is retried",
       on("/photos", Reply{400, R"({"ok":false})"}),
       false,
       {"POST /photos/presign", "POST /photos", "POST /photos", "POST /photos", "POST /photos",
        "POST /photos"},
       std::nullopt,
       false},
      {"a multipart upload answered 413 is not",
       on("/photos", Reply{413, ""}),
       false,
       {"POST /photos/presign", "POST /photos"},
       std::nullopt,
       false},
      {"a locked gallery ends the photo",
       on("/photos", Reply{423, R"({"error":"gallery_locked"})"}),
       false,
       {"POST /photos/presign", "POST /photos"},
       ServiceErrorKind::kGalleryLocked,
       false},
  };
  for (const Case& c : cases) {
    // The service is shared by all rows, so the log is emptied and both settings are replaced each
    // time. The first row's null script simply leaves every answer to the service.
    service_.clear_calls();
    service_.set_direct_uploads(c.direct);
    service_.set_script(c.script);
    GalleryClient cl = client();
    auto r = upload_photo(cl, 7, jpeg(1000), photo_, cancel_);
    EXPECT_EQ(lines(), c.calls) << c.name;
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    // The kind exists only on a failure, so successful rows skip this check.
    if (!r) {
      EXPECT_EQ(r.error().kind, c.kind) << c.name;
    }
  }
}

TEST_F(GalleryCallsTest, FiveFailuresEndWithTheLastReply) {
  int n = 0;
  service_.set_direct_uploads(false);
  service_.set_script([&](const Call& c) -> std::optional<Reply> {
    // Numbering the replies shows which one is reported: "busy 5" proves that the error comes from
    // the fifth and last attempt, not from the first.
    if (c.path.ends_with("/photos")) return Reply{503, "busy " + std::to_string(++n)};
    return std::nullopt;
  });
  GalleryClient cl = client();
  auto r = upload_photo(cl, 7, jpeg(10), photo_, cancel_);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().status, 503);
  EXPECT_EQ(r.error().detail, "HTTP 503 busy 5");
  // The reply is not JSON and offers no text for the user, so only the detail is filled.
  EXPECT_EQ(r.error().message, "");
  EXPECT_EQ(n, 5);
}

TEST_F(GalleryCallsTest, EmptyOrMissingFilesSendNothing) {
  GalleryClient cl = client();
  auto empty = upload_photo(cl, 7, jpeg(0), photo_, cancel_);
  ASSERT_FALSE(empty.has_value());
  // Comparing the whole error also pins status 0 and no kind: no reply was involved, so the job
  // would count this as one failed photo and go on.
  EXPECT_EQ(empty.error(),
            (UploadError{"Exported JPEG was empty.", "empty file", 0, std::nullopt}));
  auto missing = upload_photo(cl, 7, folder_.path() / "none.jpg", photo_, cancel_);
  ASSERT_FALSE(missing.has_value());
  // What follows each prefix is left unchecked, because it describes the read failure itself. The
  // empty log afterwards shows that files are read before a grant is requested.
  EXPECT_TRUE(missing.error().message.starts_with("Could not read exported JPEG: "));
  EXPECT_TRUE(missing.error().detail.starts_with("read error: "));
  EXPECT_TRUE(service_.calls().empty());
}

TEST_F(GalleryCallsTest, CancellingDuringTheWaitsEndsTheUpload) {
  service_.set_direct_uploads(false);
  // Atomic because the server's thread raises it while the cancelling thread polls it.
  std::atomic<int> n = 0;
  service_.set_script([&](const Call& c) -> std::optional<Reply> {
    if (c.path.ends_with("/photos")) {
      ++n;
      return Reply{503, ""};
    }
    return std::nullopt;
  });
  // The first pause lasts two hours; the flag is set while it runs.
  std::thread canceller([&] {
    while (n == 0) std::this_thread::sleep_for(5ms);
    // Gives the client time to receive the 503 and enter its pause, so that the flag interrupts a
    // wait and not a request.
    std::this_thread::sleep_for(50ms);
    cancel_.cancel();
  });
  // With one hour as the retry second, the test can finish promptly only if the pause itself
  // watches the flag.
  GalleryClient cl = new_gallery_client(
      {.origin = service_.origin(), .ca_bundle = service_.ca_bundle(), .retry_second = 1h}, "t");
  auto r = upload_photo(cl, 7, jpeg(10), photo_, cancel_);
  // Joined before the first ASSERT, which returns from the test on failure: destroying a thread
  // that is still joinable would terminate the whole test program.
  canceller.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), (UploadError{"Canceled", "canceled", 0, std::nullopt}));
  // A count of one shows that no further attempt followed the cancellation.
  EXPECT_EQ(n, 1);
}

TEST_F(GalleryCallsTest, MultipartBodiesKeepQuotesOutOfTheirHeaders) {
  // A quote would close the quoted name early and a line break would begin a new header line, so
  // all three characters are removed.
  EXPECT_EQ(strip_header_quotes("a\"b\r\nc"), "abc");
  // The field name and file name sit in headers and lose their quotes and breaks, giving "lr_id"
  // and "x.jpg". The value is part of the body, so its quote stays: v"1.
  const std::string body = multipart_body("BOUND", {{"lr\"_id", "v\"1"}}, "x\".jpg\r\n", "JPEG");
  EXPECT_EQ(body,
            "--BOUND\r\nContent-Disposition: form-data; name=\"lr_id\"\r\n\r\nv\"1\r\n"
            "--BOUND\r\nContent-Disposition: form-data; name=\"original\"; filename=\"x.jpg\"\r\n"
            "Content-Type: image/jpeg\r\n\r\nJPEG\r\n--BOUND--\r\n");
  service_.set_direct_uploads(false);
  GalleryClient cl = client();
  PhotoUpload p = photo_;
  p.caption = "Dock";
  ASSERT_TRUE(upload_photo(cl, 7, jpeg(777), p, cancel_).has_value());
  // The last call is the multipart upload, since the declined grant request came first.
  const Call call = service_.calls().back();
  EXPECT_TRUE(call.headers.at("Content-Type")
                  .starts_with("multipart/form-data; boundary=----PelquoraEditor"));
  EXPECT_EQ(call.headers.at("X-Api-Key"), "tok");
  // Comparing the whole map also shows that width and height are not sent this way, although the
  // photo has both.
  EXPECT_EQ(call.fields, (std::map<std::string, std::string>{
                             {"lr_id", "p1"}, {"filename", "IMG_1.jpg"}, {"caption", "Dock"}}));
  EXPECT_EQ(call.file_name, "IMG_1.jpg");
  EXPECT_EQ(call.file_size, 777u);
}

TEST_F(GalleryCallsTest, OrderPublishAndCancel) {
  GalleryClient cl = client();
  // An empty order counts as success without a request, so callers need no check of their own.
  EXPECT_TRUE(set_photo_order(cl, 7, {}, std::nullopt));
  EXPECT_TRUE(service_.calls().empty());
  EXPECT_TRUE(set_photo_order(cl, 7, {"a", "b", "c"}, 3));
  // The ids are joined by line breaks, sent as %0A, in the order given.
  EXPECT_EQ(service_.calls().back().body, "lr_ids_text=a%0Ab%0Ac&set_id=3");
  EXPECT_TRUE(start_publish(cl, 7));
  EXPECT_EQ(service_.calls().back().body, "_=1");
  EXPECT_TRUE(cancel_publish(cl, 7));
  EXPECT_EQ(service_.calls().back().line(), "POST /api/v1/galleries/7/publish/cancel");

  int n = 0;
  service_.set_script([&](const Call& c) -> std::optional<Reply> {
    if (!c.path.ends_with("/publish")) return std::nullopt;
    // Calls one and two fail with 500 and the third succeeds, so publication must retry server
    // errors and take the address from the reply that worked.
    if (++n < 3) return Reply{500, ""};
    return Reply{200, R"({"ok":true,"url":"https://g/7"})"};
  });
  const PublishResult published = complete_publish(cl, 7);
  EXPECT_TRUE(published.published);
  EXPECT_EQ(published.url, "https://g/7");
  EXPECT_EQ(n, 3);
  // The counter is shared with the next script, so it restarts. A 404 is final, and one call is
  // expected.
  n = 0;
  service_.set_script([&](const Call& c) -> std::optional<Reply> {
    if (!c.path.ends_with("/publish")) return std::nullopt;
    ++n;
    return Reply{404, R"({"ok":false})"};
  });
  EXPECT_FALSE(complete_publish(cl, 7).published);
  EXPECT_EQ(n, 1);
  // Status 200 is not enough: with "ok" false in the body, both calls must report failure.
  service_.set_script([](const Call& c) -> std::optional<Reply> {
    return Reply{200, R"({"ok":false})"};
  });
  EXPECT_FALSE(start_publish(cl, 7));
  EXPECT_FALSE(set_photo_order(cl, 7, {"a"}, std::nullopt));
}

}  // namespace
}  // namespace pelquora::galleries
