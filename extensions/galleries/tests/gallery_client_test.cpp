// The client core: origins, form bodies, reply reading, error details and classification, the
// user's sentences and the cancellable wait; requests against the test's own service.
#include "extensions/galleries/gallery_client.h"

#include <gtest/gtest.h>

#include <thread>

#include "extensions/galleries/tests/fake_gallery_service.h"

namespace pelquora::galleries {
namespace {

using namespace std::chrono_literals;
using testing::FakeGalleryService;
using testing::Reply;

// Fixes the exact text the client's pure functions give for chosen inputs, then checks real
// requests against a FakeGalleryService run by the test. config_for ties the two together: it
// takes the origin and CA bundle from that service and shortens the client's retry second to 1 ms.
// The tests that send requests build their own service, so the calls it recorded can be counted
// and indexed from zero.
GalleryConfig config_for(const FakeGalleryService& s) {
  return {.origin = s.origin(), .ca_bundle = s.ca_bundle(), .retry_second = 1ms};
}

TEST(GalleryClient, NormalisesTheOriginAndNothingElse) {
  // The outer spaces have to go before the slashes, or the slashes would not be at the end to be
  // cut. U+00A0 counts as space too, a path such as /api/v1 stays, and no scheme is added to a
  // bare host.
  EXPECT_EQ(normalize_base_url("  https://g.example.com//  "), "https://g.example.com");
  EXPECT_EQ(normalize_base_url("\u00a0https://g.example.com/api/v1/"),
            "https://g.example.com/api/v1");
  EXPECT_EQ(normalize_base_url("g.example.com"), "g.example.com");
  EXPECT_EQ(normalize_base_url(" // "), "");
}

TEST(GalleryClient, FormBodiesArePercentEncodedUtf8) {
  // A space becomes %20 rather than a plus, and & and = inside a value are escaped so that they
  // cannot split the pair. U+00E9 is two UTF-8 bytes, hence the two escapes %C3%A9.
  EXPECT_EQ(form_body({{"title", "a b&c=d"}, {"x", "\u00e9"}}), "title=a%20b%26c%3Dd&x=%C3%A9");
  EXPECT_EQ(form_body({}), "");
  EXPECT_EQ(percent_encode("AZaz09-._~+/"), "AZaz09-._~%2B%2F");
}

TEST(GalleryClient, ErrorDetailsRedactKeysAndStopAt300Characters) {
  // A value is replaced only where the name k directly follows ? or &, which is why kk=1 stays.
  // The value ends at the first character that is not a letter, digit, hyphen or underscore, and
  // an empty value is marked as well.
  EXPECT_EQ(http_error_detail(400, "see https://x/y?k=abc-DEF_9&y=2 or &k= or ?kk=1"),
            "HTTP 400 see https://x/y?k=[redacted]&y=2 or &k=[redacted] or ?kk=1");
  const std::string exactly(300, 'a');
  EXPECT_EQ(http_error_detail(500, exactly), "HTTP 500 " + exactly);
  EXPECT_EQ(http_error_detail(500, exactly + "b"), "HTTP 500 " + exactly + "\u2026");
  // Characters, not bytes.
  std::string wide;
  // 301 characters of two bytes make 602 bytes. The cut keeps 300 characters, so 600 bytes; a cut
  // at 300 bytes would leave only 150 of them.
  for (int i = 0; i < 301; ++i) wide += "\u00e9";
  const std::string detail = http_error_detail(503, wide);
  EXPECT_EQ(detail, "HTTP 503 " + wide.substr(0, 600) + "\u2026");
}

TEST(GalleryClient, ClassifiesRefusals) {
  struct Case {
    uint16_t status;
    const char* body;
    std::optional<ServiceErrorKind> kind;
  };
  // The order of the tests shows here: 401 wins over what the body says, and storage_limit found
  // in the message wins over gallery_locked in the error field. Codes are matched with their case,
  // and a body that is not JSON is still searched as text.
  const Case cases[] = {
      {401, R"({"error":"storage_limit"})", ServiceErrorKind::kSignInEnded},
      {403, R"({"error":"storage_limit"})", ServiceErrorKind::kStorageLimit},
      {400, R"({"error":"gallery_locked","message":"storage_limit soon"})",
       ServiceErrorKind::kStorageLimit},
      {400, R"({"error":"website_gallery_full"})", ServiceErrorKind::kWebsiteGalleryFull},
      {423, R"({"error":"gallery_locked"})", ServiceErrorKind::kGalleryLocked},
      {500, "<html>website_gallery_full</html>", ServiceErrorKind::kWebsiteGalleryFull},
      {400, R"({"error":"Gallery_Locked"})", std::nullopt},
      {500, "oops", std::nullopt},
  };
  for (const Case& c : cases) {
    json::Value v;
    // When parsing fails, v stays null and the classification has only the status and the raw text
    // to go by, as for the HTML body and "oops".
    if (auto parsed = json::parse(c.body)) v = *parsed;
    EXPECT_EQ(classify_service_error(c.status, c.body, v), c.kind) << c.body;
  }
}

TEST(GalleryClient, UploadErrorSentences) {
  const std::string origin = "https://g.example.com/";
  using K = ServiceErrorKind;
  EXPECT_EQ(upload_error_message({"Locked by admin", "", 423, K::kGalleryLocked}, origin),
            "Locked by admin");
  EXPECT_EQ(upload_error_message({"", "", 423, K::kGalleryLocked}, origin),
            "This gallery is temporarily locked and cannot accept new uploads.");
  // The service's own text "anything" is not used once the sign-in has ended, unlike for a locked
  // gallery. Only the first 40 characters are compared.
  EXPECT_EQ(upload_error_message({"anything", "", 401, K::kSignInEnded}, origin).substr(0, 40),
            "Your Pelquora sign-in for Pelquora Edito");
  // The origin ends in a slash, yet the billing address must have just one slash before app.
  EXPECT_EQ(upload_error_message({"", "", 402, K::kStorageLimit}, origin),
            "Storage limit reached \u2014 upgrade your plan at "
            "https://g.example.com/app/settings/billing");
  EXPECT_EQ(upload_error_message({"", "", 400, K::kWebsiteGalleryFull}, origin),
            "This website gallery is full (maximum 1,000 photos).");
  // Without a kind, the service's own message comes first; the HTTP detail is shown in brackets
  // only when that message is empty.
  EXPECT_EQ(upload_error_message({"", "HTTP 500 x", 500, std::nullopt}, origin),
            "Upload failed (HTTP 500 x)");
  EXPECT_EQ(upload_error_message({"Own words", "HTTP 500 x", 500, std::nullopt}, origin),
            "Own words");
}

TEST(GalleryClient, TheWaitEndsSoonAfterTheFlagIsSet) {
  CancelFlag flag;
  // Two seconds of 5 ms each run out in about 10 ms. The next wait uses the default second, so a
  // flag that is already set must end it or the test would hang.
  EXPECT_TRUE(wait_unless_canceled(2, flag, 5ms));
  flag.cancel();
  EXPECT_FALSE(wait_unless_canceled(3600, flag));
  CancelFlag later;
  // The thread holds a copy of the flag, so this passes only if copies share one state.
  std::thread setter([later] {
    std::this_thread::sleep_for(50ms);
    later.cancel();
  });
  EXPECT_FALSE(wait_unless_canceled(3600, later));
  // A std::thread destroyed while still joinable ends the process. The check above is an EXPECT,
  // so the join is reached even when it fails.
  setter.join();
}

TEST(GalleryClient, RequestsCarryTheirHeadersAndTheTokenOnlyWhereDue) {
  FakeGalleryService service;
  GalleryClient client = new_gallery_client(config_for(service), "secret-token");
  // The boolean decides whether the token is sent: the first call leaves X-Api-Key out and the
  // second carries it, while get_json sends it without being asked.
  ASSERT_TRUE(post_form(client, "/galleries/1/order", {{"a", "1"}}, false, 10).has_value());
  ASSERT_TRUE(post_form(client, "/galleries/1/order", {{"a", "1"}}, true, 10).has_value());
  ASSERT_TRUE(get_json(client, "/ping").has_value());
  const auto calls = service.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].line(), "POST /api/v1/galleries/1/order");
  EXPECT_FALSE(calls[0].headers.contains("X-Api-Key"));
  EXPECT_EQ(calls[0].headers.at("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(calls[0].headers.at("X-Pelquora-Plugin-Version"), "0.8.3");
  EXPECT_EQ(calls[0].headers.at("User-Agent"), gallery_user_agent());
  EXPECT_EQ(calls[0].body, "a=1");
  EXPECT_EQ(calls[1].headers.at("X-Api-Key"), "secret-token");
  EXPECT_EQ(calls[2].headers.at("X-Api-Key"), "secret-token");
  EXPECT_FALSE(calls[2].headers.contains("Content-Type"));
}

TEST(GalleryClient, RepliesOfAnyStatusAndTheFailuresToReadThem) {
  FakeGalleryService service;
  service.set_script([](const testing::Call& c) -> std::optional<Reply> {
    if (c.path == "/api/v1/html") return Reply{500, "<html>down</html>"};
    // One byte over kMaxReplyBytes is a read error, while exactly that many bytes are accepted.
    // The body of spaces is not JSON, which alone does not make a reply fail.
    if (c.path == "/api/v1/huge") return Reply{200, std::string(kMaxReplyBytes + 1, 'x')};
    if (c.path == "/api/v1/limit") return Reply{200, std::string(kMaxReplyBytes, ' ')};
    // The byte e9 at the end is not complete UTF-8, so the reply cannot be read as text and comes
    // back as an error, not as a reply with null JSON.
    if (c.path == "/api/v1/latin1") return Reply{200, "caf\xe9"};
    return std::nullopt;
  });
  GalleryClient client = new_gallery_client(config_for(service), std::nullopt);
  // A 500 is still a reply: the error side is for requests that got no readable answer. Callers
  // must look at status themselves, and text keeps a body that json could not take.
  auto html = get_json(client, "/html");
  ASSERT_TRUE(html.has_value()) << html.error();
  EXPECT_EQ(html->status, 500);
  EXPECT_TRUE(html->json.is_null());
  EXPECT_EQ(html->text, "<html>down</html>");
  auto huge = get_json(client, "/huge");
  ASSERT_FALSE(huge.has_value());
  EXPECT_TRUE(huge.error().starts_with("response read error: ")) << huge.error();
  EXPECT_TRUE(get_json(client, "/limit").has_value());
  auto latin1 = get_json(client, "/latin1");
  ASSERT_FALSE(latin1.has_value());
  EXPECT_TRUE(latin1.error().starts_with("response read error: "));

  GalleryClient no_scheme =
      new_gallery_client({.origin = "g.example.com", .retry_second = 1ms}, std::nullopt);
  auto refused = get_json(no_scheme, "/ping");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with("network error: ")) << refused.error();
  GalleryClient plain =
      new_gallery_client({.origin = "http://g.example.com", .retry_second = 1ms}, "tok");
  auto insecure = get_json(plain, "/ping");
  ASSERT_FALSE(insecure.has_value());
  EXPECT_TRUE(insecure.error().starts_with("network error: Refused")) << insecure.error();
}

TEST(GalleryClient, ServicePagesAreHttpsOnTheServiceOrigin) {
  const std::string origin = "https://g.example.com/";
  EXPECT_TRUE(is_service_page_url(origin, "https://g.example.com/g/42"));
  // Host names ignore case and 443 is the default port of https, so this is the same origin in
  // another spelling.
  EXPECT_TRUE(is_service_page_url(origin, "https://G.EXAMPLE.COM:443/admin/x?code=1"));
  // The second address begins with the whole origin and the third holds it in its path, so neither
  // a prefix nor a substring comparison would do; scheme, host and port must each agree.
  for (const char* url : {"http://g.example.com/g/42", "https://g.example.com.evil/g",
                          "https://evil.example/https://g.example.com/", "javascript:alert(1)",
                          "https://g.example.com:8443/g", "", "/g/42"}) {
    EXPECT_FALSE(is_service_page_url(origin, url)) << url;
  }
  EXPECT_FALSE(is_service_page_url("", "https://g.example.com/g/42"));
}

}  // namespace
}  // namespace pelquora::galleries
