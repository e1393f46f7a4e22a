// Device sign-in, the token store, the connection status and sign-out, against the test's own
// service and a Secret Service of the test's own (run under with_secret_service.sh).
#include "extensions/galleries/gallery_sign_in.h"

#include <gtest/gtest.h>

#include "extensions/galleries/gallery_account.h"
#include "extensions/galleries/tests/fake_gallery_service.h"
#include "extensions/galleries/token_store.h"

namespace pelquora::galleries {
namespace {

using namespace std::chrono_literals;
using testing::Call;
using testing::FakeGalleryService;
using testing::Reply;

// Takes the device sign-in from start through polling to a stored token, then covers status and
// sign-out. begin_gallery_sign_in leaves a pending record in state_, poll_gallery_sign_in uses it
// until an outcome ends it, and an approval moves the token into the store, where gallery_status
// and gallery_sign_out find it. The store is keyed by origin and the tests write to it directly to
// set a scene. Replies come from the service's own device state or from a script set for the case.
class SignInTest : public ::testing::Test {
 protected:
  // A token left under this origin would make a test start signed in. Deleting succeeds when there
  // is none, so this also holds for a fresh store.
  void SetUp() override { ASSERT_TRUE(delete_gallery_token(service_.origin()).has_value()); }
  GalleryConfig config() const {
    // The slash is added on purpose: the tests store tokens under the origin without it, and both
    // spellings must lead to one entry.
    return {
        .origin = service_.origin() + "/", .ca_bundle = service_.ca_bundle(), .retry_second = 1ms};
  }
  // Each call replaces the whole script, so one path at a time has a fixed reply and the others
  // get the service's own. Path and reply are captured by value because the script outlives this
  // function.
  void script_path(std::string path, Reply reply) {
    service_.set_script([path, reply](const Call& c) -> std::optional<Reply> {
      if (c.path == "/api/v1" + path) return reply;
      return std::nullopt;
    });
  }

  FakeGalleryService service_;
  GallerySignInState state_;
};

TEST_F(SignInTest, TheTokenStoreKeepsOneEntryPerOrigin) {
  // The account name is trimmed, loses its closing slashes and is lower-cased. This is why the
  // different spellings below save and load the same token.
  EXPECT_EQ(token_account_name(" https://G.Example.com// "),
            "galleries-token:https://g.example.com");
  ASSERT_TRUE(save_gallery_token("https://G.example.com/", "t1").has_value());
  auto loaded = load_gallery_token("https://g.example.com");
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ(*loaded, "t1");
  ASSERT_TRUE(save_gallery_token("https://g.example.com", "t2").has_value());
  EXPECT_EQ(*load_gallery_token("https://G.EXAMPLE.COM///"), "t2");
  // No entry is a success holding nullopt, not an error; the error side is left for a store that
  // cannot be used.
  EXPECT_EQ(*load_gallery_token("https://other.example.com"), std::nullopt);
  // Saving an empty token leaves no entry, so a later load never yields an empty string as a
  // token.
  ASSERT_TRUE(save_gallery_token("https://g.example.com", "").has_value());
  EXPECT_EQ(*load_gallery_token("https://g.example.com"), std::nullopt);
  ASSERT_TRUE(delete_gallery_token("https://g.example.com").has_value());
  // The second delete finds nothing and must still succeed, which SetUp and signing out rely on.
  ASSERT_TRUE(delete_gallery_token("https://g.example.com").has_value());
  EXPECT_EQ(*load_gallery_token("https://g.example.com"), std::nullopt);
}

TEST_F(SignInTest, PublisherKeys) {
  const std::string a = publisher_key("https://g.example.com/", "Website", "  Harbour Wedding ");
  // A SHA-256 digest is 32 bytes, written as 64 hex digits.
  EXPECT_EQ(a.size(), 64u);
  // Purpose and title are compared without regard to case, and the title is trimmed, but the
  // origin only loses its closing slash. So the capital G in the next line gives another key,
  // although the token store treats both origins as one.
  EXPECT_EQ(a, publisher_key("https://g.example.com", "website", "harbour wedding"));
  EXPECT_NE(a, publisher_key("https://G.example.com", "website", "harbour wedding"));
  EXPECT_NE(a, publisher_key("https://g.example.com", "client", "harbour wedding"));
  // SHA-256 of "pelquora-editor-v1\0o\0p\0t".
  EXPECT_EQ(publisher_key("o", "p", "t"),
            "a10114fd8c91f71a16f9c17ae6a678919e02452e03005a0f35fb9297996faeaa");
}

TEST_F(SignInTest, StartRepliesAndTheirBounds) {
  struct Case {
    std::string body;
    int status;
    // The pair is poll_interval and then expires_in, as the caller should see them after the
    // bounds are applied.
    std::expected<std::pair<uint64_t, uint64_t>, std::string> result;
  };
  const std::string unexpected = "Could not start website sign-in (unexpected server response).";
  const std::string connection =
      "Could not start website sign-in. Check your connection and try again.";
  // An interval below 5 is raised to 5 and a lifetime above 600 is cut to 600, so 0 and 900 become
  // 5 and 600, while 7 and 120 pass. Values of the wrong kind, such as -7, "9" or 7.5, and a
  // missing lifetime give 5 and 600. An empty code or a missing secret is an unexpected response;
  // a reply without ok counts as a failed connection, even with status 200.
  const std::vector<Case> cases = {
      {R"({"ok":true,"user_code":"C","device_secret":"S","poll_interval":0,"expires_in":900})", 200,
       std::pair<uint64_t, uint64_t>{5, 600}},
      {R"({"ok":true,"user_code":"C","device_secret":"S","poll_interval":3,"expires_in":120})", 200,
       std::pair<uint64_t, uint64_t>{5, 120}},
      {R"({"ok":true,"user_code":"C","device_secret":"S","poll_interval":7,"expires_in":600})", 200,
       std::pair<uint64_t, uint64_t>{7, 600}},
      {R"({"ok":true,"user_code":"C","device_secret":"S","poll_interval":-7,"expires_in":"9"})",
       200, std::pair<uint64_t, uint64_t>{5, 600}},
      {R"({"ok":true,"user_code":"C","device_secret":"S","poll_interval":7.5})", 200,
       std::pair<uint64_t, uint64_t>{5, 600}},
      {R"({"ok":true,"user_code":"","device_secret":"S"})", 200, std::unexpected(unexpected)},
      {R"({"ok":true,"user_code":"C"})", 200, std::unexpected(unexpected)},
      {R"({"ok":false,"error":"too_many_attempts"})", 200,
       std::unexpected("Too many sign-in attempts \u2014 wait a few minutes and try again.")},
      {R"({"error":"too_many_attempts"})", 429,
       std::unexpected("Too many sign-in attempts \u2014 wait a few minutes and try again.")},
      {R"({"user_code":"C","device_secret":"S"})", 200, std::unexpected(connection)},
  };
  for (const Case& c : cases) {
    script_path("/auth/device/start", Reply{c.status, c.body});
    // The cases share state_, and a start does not need the earlier record to be gone.
    auto r = begin_gallery_sign_in(config(), state_);
    if (c.result) {
      ASSERT_TRUE(r.has_value()) << c.body << ": " << r.error();
      EXPECT_EQ(r->poll_interval, c.result->first) << c.body;
      EXPECT_EQ(r->expires_in, c.result->second) << c.body;
      // The address is built from the configured origin and the code, and the origin's closing
      // slash must not be doubled.
      EXPECT_EQ(r->approval_url, service_.origin() + "/admin/device-approve.php?code=C");
    } else {
      ASSERT_FALSE(r.has_value()) << c.body;
      EXPECT_EQ(r.error(), c.result.error()) << c.body;
    }
  }
  const Call start = service_.calls().back();
  EXPECT_EQ(start.body, "label=Pelquora%20Editor%200.3.0");
  // Starting a sign-in is how a token is obtained, so the request goes out without one.
  EXPECT_FALSE(start.headers.contains("X-Api-Key"));
  // The code is escaped as a query value: the space, the slash and both bytes of the accented
  // letter.
  EXPECT_EQ(device_approval_url("https://g.example.com/", "AB CD/é"),
            "https://g.example.com/admin/device-approve.php?code=AB%20CD%2F%C3%A9");
}

TEST_F(SignInTest, AServiceAddressWithoutTlsIsRefusedWithItsReason) {
  const std::string insecure =
      "Could not start website sign-in: the gallery service address must be https (plain http is "
      "allowed only to this computer's loopback address)";
  const std::size_t calls = service_.calls().size();
  GalleryConfig plain = config();
  // This host is not a loopback address, so plain http is refused, and the message gives that
  // reason instead of the general advice to check the connection.
  plain.origin = "http://gallery.example.com/";
  auto r = begin_gallery_sign_in(plain, state_);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), insecure);
  EXPECT_EQ(service_.calls().size(), calls);
  // A service on this computer may still be spoken to without TLS; one that is not there is a
  // connection failure.
  plain.origin = "http://127.0.0.1:9/";
  // The loopback address passes the scheme check and the attempt is really made, so its failure is
  // worded as a connection problem.
  r = begin_gallery_sign_in(plain, state_);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Could not start website sign-in. Check your connection and try again.");
}

TEST_F(SignInTest, PollOutcomesAndThePendingRecord) {
  struct Case {
    int status;
    std::string body;
    std::string state;
    std::string message;
    // Tells whether the pending record must survive the poll. If it were dropped on a passing
    // fault, the next poll would answer "none" although the user could still approve in the
    // browser.
    bool kept;
  };
  const std::string expired =
      "Sign-in code expired \u2014 click Sign in to Pelquora to start a fresh one.";
  // The status is weighed before the body: 429 and 503 mean wait, even with an approval and a
  // token inside. An auth_unavailable error also means try again. The other refusals, an approval
  // with an empty token and a body that is not JSON end the sign-in.
  const std::vector<Case> cases = {
      {200, R"({"ok":true,"status":"pending"})", "pending", "Waiting for browser approval\u2026",
       true},
      {429, R"({"ok":true,"status":"approved","token":"x"})", "pending",
       "Waiting for browser approval\u2026", true},
      {503, R"({"ok":true,"status":"approved","token":"x"})", "pending",
       "Checking connection\u2026", true},
      {400, R"({"ok":false,"error":"auth_unavailable"})", "pending", "Checking connection\u2026",
       true},
      {200, R"({"ok":true,"status":"approved","token":""})", "error",
       "Website sign-in returned no credential.", false},
      {200, R"({"ok":true,"status":"denied"})", "error", "Website sign-in could not be completed.",
       false},
      {400, R"({"ok":false,"error":"access_denied"})", "denied",
       "Sign-in was denied in the browser.", false},
      {400, R"({"ok":false,"error":"expired_token"})", "expired", expired, false},
      {400, R"({"ok":false,"error":"authorization_consumed"})", "expired", expired, false},
      {200, "not json", "error", "Website sign-in could not be completed.", false},
  };
  for (const Case& c : cases) {
    service_.set_script(nullptr);
    // Outcomes that end the sign-in drop the record, so each case starts a new one; otherwise the
    // next poll would answer "none" without using its scripted reply.
    ASSERT_TRUE(begin_gallery_sign_in(config(), state_).has_value());
    script_path("/auth/device/poll", Reply{c.status, c.body});
    auto r = poll_gallery_sign_in(config(), state_);
    ASSERT_TRUE(r.has_value()) << c.body;
    EXPECT_EQ(r->state, c.state) << c.body;
    EXPECT_EQ(r->message, c.message) << c.body;
    EXPECT_EQ(r->studio, "");
    EXPECT_EQ(state_.copy().has_value(), c.kept) << c.body;
  }
  // The poll names the sign-in by the secret that the start reply gave and that state_ held in
  // between.
  EXPECT_EQ(service_.calls().back().body, "device_secret=dev-secret-1");
  // The 429 and 503 cases carried a token in their bodies; it must not have reached the store.
  EXPECT_EQ(*load_gallery_token(service_.origin()), std::nullopt);
}

TEST_F(SignInTest, ApprovalStoresTheTokenAndEndsTheSignIn) {
  // Without a pending record the poll answers "none" as a normal result and sends nothing, so a
  // caller may poll at any time.
  auto none = poll_gallery_sign_in(config(), state_);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->state, "none");
  EXPECT_EQ(none->message, "No sign-in request in progress.");
  EXPECT_TRUE(service_.calls().empty());

  ASSERT_TRUE(begin_gallery_sign_in(config(), state_).has_value());
  // A second start replaces the first; polls use the new secret.
  service_.set_script([](const Call& c) -> std::optional<Reply> {
    if (c.path == "/api/v1/auth/device/start") {
      return Reply{200, R"({"ok":true,"user_code":"NEW","device_secret":"dev-secret-2"})"};
    }
    return std::nullopt;
  });
  // state_ holds one record, so this start overwrites the first, and the poll below has to send
  // dev-secret-2.
  auto second = begin_gallery_sign_in(config(), state_);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->user_code, "NEW");
  service_.set_script(nullptr);
  auto waiting = poll_gallery_sign_in(config(), state_);
  ASSERT_TRUE(waiting.has_value());
  EXPECT_EQ(waiting->state, "pending");
  EXPECT_EQ(service_.calls().back().body, "device_secret=dev-secret-2");

  service_.set_device_state("approved", "tok-123");
  auto approved = poll_gallery_sign_in(config(), state_);
  ASSERT_TRUE(approved.has_value());
  EXPECT_EQ(approved->state, "approved");
  EXPECT_EQ(approved->studio, "Harbour Studio");
  EXPECT_EQ(approved->message, "Connected to Pelquora Galleries!");
  // The record is gone and the token is stored; from here on the store alone says that the user is
  // signed in.
  EXPECT_FALSE(state_.copy().has_value());
  EXPECT_EQ(*load_gallery_token(service_.origin()), "tok-123");
}

TEST_F(SignInTest, StatusFromTheTokenAndTheService) {
  // No token: signed out, and nothing asked of the service.
  GalleryStatus out = gallery_status(config());
  EXPECT_FALSE(out.signed_in);
  // The origin is reported without the slash that config() adds.
  EXPECT_EQ(out.origin, service_.origin());
  EXPECT_TRUE(service_.calls().empty());

  ASSERT_TRUE(save_gallery_token(service_.origin(), "tok").has_value());
  GalleryStatus in = gallery_status(config());
  EXPECT_TRUE(in.signed_in);
  EXPECT_EQ(in.studio, "Harbour Studio");
  EXPECT_EQ(in.email, "ann@example.com");
  EXPECT_EQ(in.plan, "Pro");
  EXPECT_EQ(in.storage, "2 GB of 100 GB");
  EXPECT_EQ(service_.calls().back().headers.at("X-Api-Key"), "tok");

  // A 401 from the account call does not by itself mean signed out. The ping is still answered, so
  // the status is signed in with the studio name, while the email, which the account call gave
  // before, is empty.
  script_path("/account", Reply{401, R"({"ok":false})"});
  GalleryStatus by_ping = gallery_status(config());
  EXPECT_TRUE(by_ping.signed_in);
  EXPECT_EQ(by_ping.studio, "Harbour Studio");
  EXPECT_EQ(by_ping.email, "");

  // With every call failing the user is shown as signed out, but the token stays, so a passing
  // fault does not force a new sign-in.
  service_.set_script([](const Call&) -> std::optional<Reply> { return Reply{503, "down"}; });
  EXPECT_FALSE(gallery_status(config()).signed_in);
  EXPECT_EQ(*load_gallery_token(service_.origin()), "tok");

  // An unreachable service: signed out, the token kept; reachable again, signed in.
  GalleryConfig unreachable = config();
  unreachable.origin = "https://127.0.0.1:1";
  // This origin has an entry of its own, apart from the token of the running service.
  ASSERT_TRUE(save_gallery_token(unreachable.origin, "tok").has_value());
  EXPECT_FALSE(gallery_status(unreachable).signed_in);
  EXPECT_EQ(*load_gallery_token(unreachable.origin), "tok");
  service_.set_script(nullptr);
  // The token stored at the start is still there after the failures, so signing in again is not
  // needed.
  EXPECT_TRUE(gallery_status(config()).signed_in);

  // No service configured: signed out with no origin.
  GalleryStatus unset = gallery_status({});
  EXPECT_FALSE(unset.signed_in);
  EXPECT_EQ(unset.origin, "");
}

TEST_F(SignInTest, SignOutEndsEverything) {
  // Nothing stored: no request, success.
  ASSERT_TRUE(gallery_sign_out(config(), state_).has_value());
  EXPECT_TRUE(service_.calls().empty());

  // A pending record and a stored token exist together here, so one sign-out has to clear both.
  ASSERT_TRUE(begin_gallery_sign_in(config(), state_).has_value());
  ASSERT_TRUE(save_gallery_token(service_.origin(), "tok").has_value());
  ASSERT_TRUE(gallery_sign_out(config(), state_).has_value());
  EXPECT_EQ(service_.calls().back().line(), "POST /api/v1/auth/logout");
  // The logout call needs the token, so it must be read before the entry is deleted.
  EXPECT_EQ(service_.calls().back().headers.at("X-Api-Key"), "tok");
  EXPECT_EQ(*load_gallery_token(service_.origin()), std::nullopt);
  // The answer "none" shows that the pending sign-in was dropped too; a poll could otherwise still
  // store a token after the user signed out.
  auto after = poll_gallery_sign_in(config(), state_);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->state, "none");

  // An unreachable service: the token goes all the same.
  GalleryConfig unreachable = config();
  unreachable.origin = "https://127.0.0.1:1";
  ASSERT_TRUE(save_gallery_token(unreachable.origin, "tok").has_value());
  // The failed logout call is not reported as an error. gallery_status keeps the token when the
  // service cannot be reached, but here the user asked for it to go.
  ASSERT_TRUE(gallery_sign_out(unreachable, state_).has_value());
  EXPECT_EQ(*load_gallery_token(unreachable.origin), std::nullopt);
}

TEST_F(SignInTest, NoServiceConfiguredIsSaidPlainly) {
  // An empty configuration has no origin, which gets its own message instead of the one about the
  // connection.
  auto start = begin_gallery_sign_in({}, state_);
  ASSERT_FALSE(start.has_value());
  EXPECT_EQ(start.error(), kNotSetUpMessage);
}

}  // namespace
}  // namespace pelquora::galleries
