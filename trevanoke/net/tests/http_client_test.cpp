// The HTTP client against servers of our own on 127.0.0.1: HTTPS with a certificate made here,
// and plain HTTP for the loopback case.
#include "trevanoke/net/http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include "trevanoke/net/tests/loopback_server.h"

namespace trevanoke::net {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackServer;

// Holds slow handlers until the test lets them go, so a server stops at once.
class Gate {
 public:
  void open() { open_ = true; }
  // Waits until opened, at most a few seconds.
  void wait() const {
    // 500 polls of 10 ms make about 5 s at the longest. That is far beyond the 200 ms and 300 ms
    // limits the tests set, so the client's limit runs out before the handler gives up waiting.
    for (int i = 0; i < 500 && !open_; ++i) std::this_thread::sleep_for(10ms);
  }

 private:
  // Atomic because the test's thread sets it while server threads poll it. It is never set back,
  // so a handler that arrives after open() passes straight through.
  std::atomic<bool> open_{false};
};

// The bytes depend on the index alone, so a handler and a test that call this separately get the
// same content. Without i / 7 the pattern would repeat every 256 bytes, and a resume at a wrong
// offset could still compare equal. Byte 7, for example, is (917 + 1) & 0xFF = 150.
std::string blob(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
  return s;
}

class HttpClientTest : public ::testing::Test {
 protected:
  // Handlers run on the server's threads, so those that store the request take mutex_, as last()
  // does. Every route is added before start(), because the listening thread reads the route table
  // from then on.
  void SetUp() override {
    auto& s = server_.server();
    s.Post("/echo", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      last_ = req;
      res.status = 201;
      res.set_header("X-Reply", "yes");
      res.set_content("got " + req.body, "text/plain");
    });
    s.Get("/status/500", [](const httplib::Request&, httplib::Response& res) {
      res.status = 500;
      res.set_content("<html>oops</html>", "text/html");
    });
    s.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(100000, 'x'), "text/plain");
    });
    s.Get("/blob", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(blob(300000), "application/octet-stream");
    });
    s.Get("/slow-head", [this](const httplib::Request&, httplib::Response& res) {
      gate_.wait();
      res.set_content("late", "text/plain");
    });
    // Sends one byte and then stalls, so the client has a complete head with status 200 and a body
    // that does not end. This separates the idle and total limits from the head limit.
    s.Get("/slow-body", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [this](size_t, httplib::DataSink& sink) {
        sink.write("a", 1);
        gate_.wait();
        sink.done();
        return true;
      });
    });
    // The reply is the client's own port as the server sees it. Two equal replies therefore mean
    // that both requests came over one TCP connection.
    s.Get("/peer", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(std::to_string(req.remote_port), "text/plain");
    });
    s.Get("/headers", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      last_ = req;
      res.set_content("ok", "text/plain");
    });
    s.Get("/redirect",
          [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/headers"); });
    // Redirects to itself without end, so only the client's own redirect count can stop a request
    // here.
    s.Get("/loop",
          [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop"); });
    s.Get("/to-http", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("http://example.com/");
    });
    server_.start();
  }
  // The gate opens first because stop() joins the server's thread, and a handler still waiting
  // would hold that up for as long as 5 s.
  void TearDown() override {
    gate_.open();
    server_.stop();
  }

  std::string url(std::string_view path) const { return server_.origin() + std::string(path); }
  HttpClient client() const { return HttpClient({.ca_bundle = server_.ca_bundle()}); }
  // Returns a copy made under the lock, so a test can examine it while the server is still
  // running.
  httplib::Request last() {
    std::lock_guard lock(mutex_);
    return last_;
  }

  // Declared first, so destroyed last, after the gate and the mutex that its handlers use.
  // TearDown() must therefore have stopped the server before the fixture's members go.
  LoopbackServer server_;
  Gate gate_;
  std::mutex mutex_;
  httplib::Request last_;
};

TEST_F(HttpClientTest, BufferedPostSendsHeadersAndBodyAndReadsTheReply) {
  HttpClient c = HttpClient({.user_agent = "Tester/1", .ca_bundle = server_.ca_bundle()});
  auto r = c.send(
      {.method = "POST",
       .url = url("/echo"),
       .headers = {{"X-Api-Key", "k1"}, {"Content-Type", "application/x-www-form-urlencoded"}},
       .body = "a=1&b=2"});
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, "got a=1&b=2");
  // The server sent "X-Reply"; the lower-case lookup also shows that header names are compared
  // without case.
  EXPECT_EQ(find_header(r->headers, "x-reply"), "yes");
  const auto req = last();
  EXPECT_EQ(req.get_header_value("X-Api-Key"), "k1");
  EXPECT_EQ(req.get_header_value("User-Agent"), "Tester/1");
  EXPECT_EQ(req.get_header_value("Content-Type"), "application/x-www-form-urlencoded");
  // The body "a=1&b=2" is 7 bytes long. libcurl can add an "Expect: 100-continue" to a POST by
  // itself, so its absence is checked as well.
  EXPECT_EQ(req.get_header_value("Content-Length"), "7");
  EXPECT_FALSE(req.has_header("Expect"));
}

TEST_F(HttpClientTest, ABodyWithoutAContentTypeGoesWithoutOne) {
  HttpClient c = client();
  auto r = c.send({.method = "POST", .url = url("/echo"), .body = "{}"});
  ASSERT_TRUE(r.has_value()) << r.error().message;
  // libcurl labels a POST body as form data by default, so the client has to suppress that header
  // actively. No User-Agent is expected either, since client() sets none.
  EXPECT_FALSE(last().has_header("Content-Type"));
  EXPECT_FALSE(last().has_header("User-Agent"));
}

TEST_F(HttpClientTest, ErrorStatusesAreReplies) {
  HttpClient c = client();
  auto r = c.send({.url = url("/status/500")});
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, "<html>oops</html>");
  // No route matches this path, so the server makes the 404 itself; it still counts as a reply and
  // not as an error.
  auto missing = c.send({.url = url("/nothing-here")});
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->status, 404);
}

TEST_F(HttpClientTest, ALongerBodyThanAllowedIsRefusedWithItsStatus) {
  HttpClient c = client();
  // The limit is inclusive. The body has 100000 bytes: a limit of 99999 refuses it, and one of
  // exactly 100000 lets it through. The refusal carries status 200 because the head had already
  // arrived.
  auto r = c.send({.url = url("/big"), .max_response_bytes = 99999});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, NetErrorKind::kTooLarge);
  EXPECT_EQ(r.error().status, 200);
  auto fits = c.send({.url = url("/big"), .max_response_bytes = 100000});
  ASSERT_TRUE(fits.has_value()) << fits.error().message;
  EXPECT_EQ(fits->body.size(), 100000u);
}

TEST_F(HttpClientTest, OneClientReusesItsConnection) {
  HttpClient c = client();
  auto a = c.send({.url = url("/peer")});
  auto b = c.send({.url = url("/peer")});
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->body, b->body);
}

TEST_F(HttpClientTest, TheSystemStoreDoesNotTrustTheTestCertificate) {
  // Built without a ca_bundle, so the system store judges the self-signed certificate. The
  // handshake fails before any HTTP is exchanged, hence status 0.
  HttpClient c;
  auto r = c.send({.url = url("/peer")});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, NetErrorKind::kTls);
  EXPECT_EQ(r.error().status, 0);
}

TEST_F(HttpClientTest, TimeLimitsOfTheHeadTheBodyAndTheWhole) {
  HttpClient c = client();
  // The handler sends nothing while the gate is shut, so no status is known when the 200 ms run
  // out.
  auto head = c.send({.url = url("/slow-head"), .timeouts = {.head = 200ms}});
  ASSERT_FALSE(head.has_value());
  EXPECT_EQ(head.error().kind, NetErrorKind::kTimeout);
  EXPECT_EQ(head.error().status, 0);

  // The head and one byte arrive, then silence. The idle limit ends the request, and the error
  // keeps the 200 from the head.
  auto idle = c.send({.url = url("/slow-body"), .timeouts = {.idle = 200ms}});
  ASSERT_FALSE(idle.has_value());
  EXPECT_EQ(idle.error().kind, NetErrorKind::kTimeout);
  EXPECT_EQ(idle.error().status, 200);

  // With idle left at zero, which means no limit, only the limit on the whole exchange can end
  // this one.
  auto total = c.send({.url = url("/slow-body"), .timeouts = {.total = 300ms}});
  ASSERT_FALSE(total.has_value());
  EXPECT_EQ(total.error().kind, NetErrorKind::kTimeout);
}

TEST_F(HttpClientTest, TheCancelFlagStopsARequestBeforeAndDuring) {
  HttpClient c = client();
  // The flag is already set when the request is handed over, so it must fail although /peer would
  // answer at once.
  auto flag = std::make_shared<std::atomic<bool>>(true);
  auto before = c.send({.url = url("/peer"), .cancel = flag});
  ASSERT_FALSE(before.has_value());
  EXPECT_EQ(before.error().kind, NetErrorKind::kCancelled);

  flag->store(false);
  // The thread holds its own shared_ptr to the flag and sets it 150 ms later, while /slow-head is
  // still holding back its reply. The request has no head limit, so a timeout cannot be mistaken
  // for the cancellation.
  std::thread setter([flag] {
    std::this_thread::sleep_for(150ms);
    flag->store(true);
  });
  auto during = c.send({.url = url("/slow-head"), .cancel = flag});
  // Joined before the assertions: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable terminates the program.
  setter.join();
  ASSERT_FALSE(during.has_value());
  EXPECT_EQ(during.error().kind, NetErrorKind::kCancelled);
}

TEST_F(HttpClientTest, DownloadsWholeResumedAndPastTheEnd) {
  const std::string expected = blob(300000);
  HttpClient c = client();
  // Zero asks for the whole body without a Range and gets 200. 1000 leaves 299000 bytes, and
  // 299999 leaves the single last byte; both get 206.
  for (uint64_t start : {uint64_t{0}, uint64_t{1000}, uint64_t{299999}}) {
    std::string got;
    uint64_t last_progress = 0;
    std::optional<uint64_t> last_expected;
    auto r = c.download(
        {.url = url("/blob")}, start,
        [&](std::span<const uint8_t> chunk) -> base::Status {
          got.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
          return {};
        },
        [&](uint64_t received, std::optional<uint64_t> total) {
          EXPECT_GE(received, last_progress);
          last_progress = received;
          last_expected = total;
        });
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->status, start == 0 ? 200 : 206) << start;
    EXPECT_EQ(got, expected.substr(start)) << start;
    EXPECT_EQ(r->received, expected.size() - start);
    EXPECT_EQ(last_progress, r->received);
    // The expected length is that of this transfer, not of the whole file: for start 1000 it is
    // 299000, the same as the bytes received.
    EXPECT_EQ(last_expected, r->received);
    if (start > 0) {
      auto range = find_header(r->headers, "Content-Range");
      ASSERT_TRUE(range.has_value());
      EXPECT_TRUE(range->starts_with("bytes " + std::to_string(start) + "-")) << *range;
    }
  }
  bool sink_called = false;
  // Offsets run from 0 to 299999, so 300000 is the first start past the end. The 416 comes back as
  // a result, and its body goes into the result instead of the sink.
  auto past = c.download({.url = url("/blob")}, 300000, [&](std::span<const uint8_t>) {
    sink_called = true;
    return base::Status{};
  });
  ASSERT_TRUE(past.has_value()) << past.error().message;
  EXPECT_EQ(past->status, 416);
  EXPECT_FALSE(sink_called);
  EXPECT_EQ(past->received, 0u);
}

TEST_F(HttpClientTest, ASinkErrorStopsTheDownload) {
  HttpClient c = client();
  uint64_t taken = 0;
  auto r =
      c.download({.url = url("/blob")}, 0, [&](std::span<const uint8_t> chunk) -> base::Status {
        // Takes the first chunk and refuses the next, so the test relies on the 300000 bytes
        // arriving in more than one chunk. The sink's own text must turn up in the client's
        // message.
        if (taken > 0) return base::fail(base::ErrorKind::kIo, "No space left on device");
        taken += chunk.size();
        return {};
      });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, NetErrorKind::kSink);
  EXPECT_NE(r.error().message.find("No space left on device"), std::string::npos);
  EXPECT_EQ(r.error().status, 200);
}

// A head check judges a 2xx reply's head before the sink gets a byte of its body: refused, the
// transfer stops with kSink and the sink has nothing; a reply that is not 2xx is not judged.
TEST_F(HttpClientTest, AHeadCheckJudgesA2xxReplyBeforeTheSinkGetsAByte) {
  HttpClient c = client();
  const std::string expected = blob(300000);
  // The same resumed download runs twice, once refused and once accepted, so the difference in
  // what the sink got comes from the check's answer alone.
  for (const bool accept : {false, true}) {
    std::string got;
    std::vector<uint16_t> judged;
    std::string range;
    auto r = c.download(
        {.url = url("/blob")}, 1000,
        [&](std::span<const uint8_t> chunk) {
          got.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
          return base::Status{};
        },
        {},
        [&](uint16_t status, const Headers& headers) -> base::Status {
          judged.push_back(status);
          // Copied into a string because find_header returns a view, which must not be used after
          // the headers it points into are gone.
          range = std::string(find_header(headers, "Content-Range").value_or(""));
          if (accept) return {};
          return base::fail(base::ErrorKind::kInvalid, "not the range asked for");
        });
    // Exactly one entry in both passes: the check runs once per transfer and not once per chunk.
    EXPECT_EQ(judged, std::vector<uint16_t>{206});
    EXPECT_TRUE(range.starts_with("bytes 1000-")) << range;
    if (accept) {
      ASSERT_TRUE(r.has_value()) << r.error().message;
      EXPECT_EQ(got, expected.substr(1000));
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind, NetErrorKind::kSink);
      EXPECT_NE(r.error().message.find("not the range asked for"), std::string::npos);
      EXPECT_EQ(r.error().status, 206);
      EXPECT_EQ(got, "");
    }
  }
  bool judged = false;
  // Starting at the body's full length gives 416, which is not a 2xx reply, so the transfer
  // succeeds without the check being asked.
  auto past = c.download(
      {.url = url("/blob")}, 300000, [](std::span<const uint8_t>) { return base::Status{}; }, {},
      [&](uint16_t, const Headers&) {
        judged = true;
        return base::Status{};
      });
  ASSERT_TRUE(past.has_value()) << past.error().message;
  EXPECT_EQ(past->status, 416);
  EXPECT_FALSE(judged);
}

TEST_F(HttpClientTest, RedirectsOnlyWhenAskedAndNeverOffTls) {
  HttpClient c = client();
  // max_redirects is 0 by default, so the 302 itself is the reply.
  auto kept = c.send({.url = url("/redirect")});
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->status, 302);

  // The target is on the same origin, so the caller's own header must go along to /headers, whose
  // handler stores the request for last().
  auto followed = c.send(
      {.url = url("/redirect"), .headers = {{"X-Api-Key", "same-origin"}}, .max_redirects = 3});
  ASSERT_TRUE(followed.has_value()) << followed.error().message;
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(last().get_header_value("X-Api-Key"), "same-origin");

  // After three redirects the next reply is a 302 again. Running out of redirects is an error that
  // carries this status, unlike the case of zero, where the 302 is returned as a reply.
  auto loop = c.send({.url = url("/loop"), .max_redirects = 3});
  ASSERT_FALSE(loop.has_value());
  EXPECT_EQ(loop.error().status, 302);

  // The first request is https, but its Location names plain http on a host that is not loopback,
  // so following it is refused.
  auto off_tls = c.send({.url = url("/to-http"), .max_redirects = 3});
  ASSERT_FALSE(off_tls.has_value());
  EXPECT_EQ(off_tls.error().kind, NetErrorKind::kInsecure);
}

TEST_F(HttpClientTest, ARedirectToAnotherOriginKeepsOnlyHarmlessHeaders) {
  LoopbackServer other;
  std::mutex m;
  httplib::Request seen;
  other.server().Get("/file", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(m);
    seen = req;
    res.set_content(blob(5000), "application/octet-stream");
  });
  other.start();
  server_.server();  // the first server redirects there
  LoopbackServer first;
  first.server().Get("/moved", [&](const httplib::Request&, httplib::Response& res) {
    // The address is built for each request, after other.start() has settled the port.
    res.set_redirect(other.origin() + "/file");
  });
  first.start();
  // Both certificates are trusted through one bundle.
  testing::TempFolder folder;
  const auto bundle = folder.path() / "both.pem";
  {
    // PEM certificates can simply be joined in one file. The inner block closes the stream, so the
    // bundle is fully written before the client is built.
    std::ofstream out(bundle);
    for (const auto& p : {first.ca_bundle(), other.ca_bundle()}) out << std::ifstream(p).rdbuf();
  }
  HttpClient c({.user_agent = "Tester/1", .ca_bundle = bundle});
  std::string got;
  // Combines a redirect with a resume from byte 10. The Range has to survive the change of origin,
  // or the reply would be a 200 with all 5000 bytes instead of a 206 with 4990.
  auto r = c.download({.url = first.origin() + "/moved",
                       .headers = {{"X-Api-Key", "secret-key"}, {"Authorization", "Bearer tok"}},
                       .max_redirects = 10},
                      10, [&](std::span<const uint8_t> chunk) {
                        got.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
                        return base::Status{};
                      });
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->status, 206);
  EXPECT_EQ(got, blob(5000).substr(10));
  std::lock_guard lock(m);
  EXPECT_FALSE(seen.has_header("X-Api-Key"));
  EXPECT_FALSE(seen.has_header("Authorization"));
  EXPECT_EQ(seen.get_header_value("Range"), "bytes=10-");
  EXPECT_EQ(seen.get_header_value("User-Agent"), "Tester/1");
}

TEST(HttpClient, PlainHttpToTheLoopbackAddressOnly) {
  LoopbackServer plain(LoopbackServer::Transport::kHttp);
  plain.server().Post(
      "/v1/chat/completions", [](const httplib::Request& req, httplib::Response& res) {
        // The reply tells whether the Authorization header arrived, so the body check below covers
        // the request's headers too.
        res.set_content(req.get_header_value("Authorization") == "Bearer key" ? "{\"ok\":1}" : "no",
                        "application/json");
      });
  plain.start();
  HttpClient c;
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    auto r = c.send(
        {.method = "POST",
         .url = "http://" + host + ":" + std::to_string(plain.port()) + "/v1/chat/completions",
         .headers = {{"Authorization", "Bearer key"}, {"Content-Type", "application/json"}},
         .body = "{}"});
    ASSERT_TRUE(r.has_value()) << host << ": " << r.error().message;
    EXPECT_EQ(r->body, "{\"ok\":1}");
  }
  auto remote = c.send({.url = "http://example.com/"});
  ASSERT_FALSE(remote.has_value());
  EXPECT_EQ(remote.error().kind, NetErrorKind::kInsecure);
}

TEST(HttpClient, ErrorTextsHoldNoSecrets) {
  // A port with nothing listening: bind one, note it, close it.
  uint16_t port = 0;
  {
    // The server's destructor stops it at the end of the block, leaving a port number on which a
    // connection should be refused.
    LoopbackServer s;
    s.start();
    port = s.port();
  }
  const std::string token = "sekrit-token-value";
  const std::string signature = "sig-0123456789abcdef";
  HttpClient c;
  // Each request fails for a different reason: a refused connection, a line break in a header
  // value, plain http to a remote host, and a space in the host name. Between them the two marker
  // strings sit in paths, queries and header values.
  const std::vector<Request> requests = {
      {.url = "https://127.0.0.1:" + std::to_string(port) + "/upload/" + token +
              "?X-Signature=" + signature,
       .headers = {{"Authorization", "Bearer " + token}, {"X-Api-Key", token}}},
      {.url = "https://127.0.0.1:" + std::to_string(port) + "/a",
       .headers = {{"X-Api-Key", token + "\r\nInjected: 1"}}},
      {.url = "http://example.com/" + token + "?k=" + signature},
      {.url = "https://exa mple.com/" + token},
  };
  for (const Request& request : requests) {
    auto r = c.send(request);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message.find(token), std::string::npos) << r.error().message;
    EXPECT_EQ(r.error().message.find(signature), std::string::npos) << r.error().message;
    EXPECT_EQ(r.error().message.find("/upload"), std::string::npos) << r.error().message;
  }
}

}  // namespace
}  // namespace trevanoke::net
