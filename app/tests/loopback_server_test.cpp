// The loopback mode driven over HTTP: the built program started as `pelquora --serve`, and the
// server's event stream in process.
#include "app/shell/loopback_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <iterator>
#include <map>
#include <mutex>
#include <numeric>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "app/commands.h"
#include "app/jobs.h"
#include "app/shell/http_server.h"
#include "app/tests/metadata/test_files.h"
#include "app/tests/test_support.h"
#include "trevanoke/base/json.h"
#include "trevanoke/decode/previews.h"
#include "trevanoke/decode/raster/tests/gain_map_jpeg.h"
#include "trevanoke/decode/raster/tests/raster_test_support.h"
#include "trevanoke/decode/tests/crafted_raw_files.h"
#include "trevanoke/decode/tests/libtiff_files.h"

extern char** environ;

namespace pelquora::app {
namespace {

using testing::rewrite_keeping_time;
using testing::TempDir;
namespace fs = std::filesystem;

// The program under test, started with its own data and cache folders and ended with SIGTERM.
// `data_home`: the data folder's base as the environment writes it (by default DIR/data).
class ServeProcess {
 public:
  explicit ServeProcess(const TempDir& dir, const std::string& data_home = {}) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int err[2];
    EXPECT_EQ(pipe(err), 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, err[0]);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string_view kv(*e);
      if (kv.starts_with("XDG_DATA_HOME=") || kv.starts_with("XDG_CACHE_HOME=") ||
          kv.starts_with("PELQUORA_SERVE_TOKEN=")) {
        continue;
      }
      env.emplace_back(kv);
    }
    env.push_back("XDG_DATA_HOME=" +
                  (data_home.empty() ? (dir.path() / "data").string() : data_home));
    env.push_back("XDG_CACHE_HOME=" + (dir.path() / "cache").string());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char exe[] = PELQUORA_EXE;
    char serve[] = "--serve";
    char* argv[] = {exe, serve, nullptr};
    EXPECT_EQ(posix_spawn(&pid_, exe, &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    close(err[1]);
    out_ = fds[0];
    err_ = err[0];
  }
  ~ServeProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    if (out_ >= 0) close(out_);
    if (err_ >= 0) close(err_);
  }

  void signal(int sig) const { kill(pid_, sig); }
  pid_t pid() const { return pid_; }

  // The exit status once the process has ended, waiting at most `limit`.
  std::optional<int> wait_exit(std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return status;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }

  // What the process wrote on standard error (after it ended).
  std::string error_text() const {
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(err_, buffer, sizeof buffer)) > 0)
      text.append(buffer, static_cast<std::size_t>(n));
    return text;
  }

  // The first line of standard output, waiting at most 20 seconds.
  std::string first_line() {
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) continue;
      char c;
      if (read(out_, &c, 1) != 1) break;
      if (c == '\n') return line;
      line.push_back(c);
    }
    return line;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
};

// The port and token of the printed line.
std::optional<std::pair<int, std::string>> served_at(const std::string& line) {
  std::smatch m;
  if (!std::regex_match(
          line, m,
          std::regex(
              R"(Pelquora Editor is serving at http://127\.0\.0\.1:(\d+)/#token=([0-9a-f]+))"))) {
    return std::nullopt;
  }
  return std::make_pair(std::stoi(m[1]), std::string(m[2]));
}

// A plain TCP connection to the server, for clients that behave badly.
class RawConnection {
 public:
  explicit RawConnection(int port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawConnection() {
    if (fd_ >= 0) close(fd_);
  }
  RawConnection(RawConnection&& o) noexcept
      : fd_(std::exchange(o.fd_, -1)), connected_(o.connected_) {}
  bool connected() const { return connected_; }
  bool send_text(std::string_view text) const {
    return ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  }
  // Reads until `stop` says enough, the server closes, or `limit` passes; gives what came and
  // whether the server closed.
  std::pair<std::string, bool> read_for(
      std::chrono::milliseconds limit,
      const std::function<bool(const std::string&)>& stop = {}) const {
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return {got, false};
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[4096];
      ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return {got, true};
      got.append(buffer, static_cast<std::size_t>(n));
      if (stop && stop(got)) return {got, false};
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// Raises the soft limit of open descriptors to `wanted` where the hard limit allows.
bool allow_descriptors(rlim_t wanted) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur >= wanted) return true;
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted) return false;
  limit.rlim_cur = wanted;
  return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

httplib::Headers bearer(const std::string& token) {
  return {{"Authorization", "Bearer " + token}};
}

TEST(LoopbackProcess, ServesCommandsToTheTokenHolderOnly) {
  TempDir dir;
  ServeProcess process(dir);
  std::string line = process.first_line();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      line, m,
      std::regex(R"(Pelquora Editor is serving at http://127\.0\.0\.1:(\d+)/#token=([0-9a-f]+))")))
      << line;
  int port = std::stoi(m[1]);
  std::string token = m[2];

  httplib::Client cli("127.0.0.1", port);
  cli.set_read_timeout(10, 0);
  const std::string host = "127.0.0.1:" + std::to_string(port);

  // A command round trip.
  auto ok = cli.Post("/ipc/cancel_active_job", bearer(token), "{}", "application/json");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "null");

  // An unknown command and a command error.
  auto unknown = cli.Post("/ipc/Cancel_Active_Job", bearer(token), "{}", "application/json");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);
  EXPECT_EQ(unknown->body, "unknown command Cancel_Active_Job");
  auto bad_args =
      cli.Post("/ipc/remove_recent_folder", bearer(token), R"({"path":1})", "application/json");
  ASSERT_TRUE(bad_args);
  EXPECT_EQ(bad_args->status, 400);
  EXPECT_EQ(bad_args->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(bad_args->body,
            "invalid args `path` for command `remove_recent_folder`: invalid type: integer `1`, "
            "expected a string");

  // Refusals: no token, a wrong token, a foreign Host, a foreign Origin, a body that is not JSON.
  struct Refusal {
    const char* what;
    httplib::Headers headers;
    std::string body;
    std::string type;
    int status;
  };
  const Refusal refusals[] = {
      {"no token", {}, "{}", "application/json", 401},
      {"wrong token", bearer(token + "0"), "{}", "application/json", 401},
      {"foreign host",
       {{"Authorization", "Bearer " + token}, {"Host", "evil.example:" + std::to_string(port)}},
       "{}",
       "application/json",
       403},
      {"foreign origin",
       {{"Authorization", "Bearer " + token}, {"Origin", "http://evil.example"}},
       "{}",
       "application/json",
       403},
      {"not json", bearer(token), "{nope", "application/json", 400},
      {"form body", bearer(token), "a=1", "application/x-www-form-urlencoded", 415},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.what);
    auto res = cli.Post("/ipc/cancel_active_job", r.headers, r.body, r.type.c_str());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, r.status);
  }
  auto events = cli.Get("/events");  // the stream needs the token too
  ASSERT_TRUE(events);
  EXPECT_EQ(events->status, 401);
  auto image = cli.Get("/pelquora-img/thumb/0123456789abcdef0123?max=420");
  ASSERT_TRUE(image);
  EXPECT_EQ(image->status, 401);

  // A session gives the token holder the key of its image URLs, and no cookie.
  auto session = cli.Post("/session", bearer(token), "", "application/json");
  ASSERT_TRUE(session);
  EXPECT_EQ(session->status, 200);
  EXPECT_EQ(session->get_header_value("Set-Cookie"), "");
  auto session_reply = trevanoke::base::json::parse(session->body);
  ASSERT_TRUE(session_reply) << session->body;
  const auto* image_key = session_reply->find("imageKey");
  ASSERT_TRUE(image_key && image_key->is_string()) << session->body;
  auto keyed =
      cli.Get("/pelquora-img/thumb/0123456789abcdef0123?max=420&key=" + image_key->as_string());
  ASSERT_TRUE(keyed);
  EXPECT_NE(keyed->status, 401);
  auto no_session = cli.Post("/session", {}, "", "application/json");
  ASSERT_TRUE(no_session);
  EXPECT_EQ(no_session->status, 401);

  // The start page is public, under the window's policy, with the bridge script first.
  auto page = cli.Get("/cull");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->get_header_value("Content-Security-Policy").find("script-src 'self'"),
            std::string::npos);
  EXPECT_NE(page->body.find("<script src=\"/__pelquora/bridge.js\"></script>"), std::string::npos);
  auto bridge = cli.Get("/__pelquora/bridge.js");
  ASSERT_TRUE(bridge);
  EXPECT_NE(bridge->body.find("__PELQUORA__"), std::string::npos);
}

TEST(LoopbackServer, EventsReachTheStream) {
  TempDir dir;
  auto state = std::make_shared<AppState>();
  state->data_dir = dir.path();
  auto server = std::make_shared<shell::LoopbackServer>(shell::LoopbackOptions{0, "secret"});
  Dispatcher dispatcher([state] { return state; }, server);
  register_all_commands(dispatcher);
  server->set_dispatcher(&dispatcher);
  auto port = server->start();
  ASSERT_TRUE(port) << port.error();
  EXPECT_EQ(server->url(), "http://127.0.0.1:" + std::to_string(*port) + "/#token=secret");

  std::atomic<bool> received{false};
  std::string stream;
  std::thread reader([&] {
    httplib::Client cli("127.0.0.1", *port);
    cli.set_read_timeout(20, 0);
    cli.Get("/events", bearer("secret"), [&](const char* data, size_t n) {
      stream.append(data, n);
      if (stream.find("\n\n", stream.find("event: job-progress")) != std::string::npos &&
          stream.find("event: job-progress") != std::string::npos) {
        received = true;
        return false;
      }
      return true;
    });
  });
  for (int i = 0; i < 6000 && !received; ++i) {
    emit_job_progress(*server, "export", 1, 2, "Exporting a.jpg (1/2)\u2026");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  reader.join();
  ASSERT_TRUE(received.load());
  EXPECT_NE(stream.find("event: job-progress\ndata: {\"job\":\"export\",\"done\":1,\"total\":2,"
                        "\"label\":\"Exporting a.jpg (1/2)\u2026\"}\n\n"),
            std::string::npos)
      << stream;
  server->stop();
}

// A loopback server with the token "secret" whose image protocol is `images`.
struct ImageServer {
  explicit ImageServer(std::shared_ptr<ImageProtocol> images) {
    state->services.images = std::move(images);
    server->set_dispatcher(&dispatcher);
    port = server->start();
  }
  ~ImageServer() { server->stop(); }
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  std::shared_ptr<shell::LoopbackServer> server =
      std::make_shared<shell::LoopbackServer>(shell::LoopbackOptions{0, "secret"});
  Dispatcher dispatcher{[this] { return state; }, server};
  std::expected<uint16_t, std::string> port;
};

TEST(LoopbackServer, ImageRequestsReachThePluggedHandler) {
  struct EchoImages : ImageProtocol {
    void serve(std::shared_ptr<AppState>, ImageRequest r, ImageResponder respond) override {
      ImageResponse res;
      res.content_type = "image/jpeg";
      res.body = r.method + " " + r.path + " " + r.query;
      res.headers.emplace_back("Cache-Control", "private, max-age=3600");
      respond(std::move(res));
    }
  };
  ImageServer images(std::make_shared<EchoImages>());
  ASSERT_TRUE(images.port);
  httplib::Client cli("127.0.0.1", *images.port);
  auto res = cli.Get("/pelquora-img/thumb/0123456789abcdef0123?rev=3&max=420", bearer("secret"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "image/jpeg");
  EXPECT_EQ(res->get_header_value("Cache-Control"), "private, max-age=3600");
  EXPECT_EQ(res->body, "GET thumb/0123456789abcdef0123 rev=3&max=420");
}

// The page's image URLs carry "placeholder=1": a refusal then answers 200 with its status and
// percent-encoded reason in headers; without the marker it keeps its status. The handler never
// sees the marker.
TEST(LoopbackServer, RefusedPicturesAnswerThePageWithAPlaceholder) {
  struct RefusingImages : ImageProtocol {
    void serve(std::shared_ptr<AppState>, ImageRequest r, ImageResponder respond) override {
      if (r.path.ends_with("/good")) {
        ImageResponse ok;
        ok.content_type = "image/jpeg";
        ok.body = "jpeg " + r.query + " " + r.uri;
        return respond(std::move(ok));
      }
      ImageResponse res = ImageResponse::text(r.path.ends_with("/damaged") ? 422 : 415,
                                              "decode a b.nef: 100% «odd» kind " + r.query);
      res.headers = {{"Cache-Control", "no-store"}};
      respond(std::move(res));
    }
  };
  ImageServer images(std::make_shared<RefusingImages>());
  ASSERT_TRUE(images.port);
  auto port = images.port;
  httplib::Client cli("127.0.0.1", *port);
  struct Case {
    std::string target;
    int status;
    std::string page_status;  // empty: no placeholder headers
    std::string body;
    std::string reason = {};  // percent-encoded
  };
  const std::string kReason = "decode%20a%20b.nef%3A%20100%25%20%C2%ABodd%C2%BB%20kind%20";
  const std::vector<Case> cases = {
      {"/pelquora-img/thumb/unsupported?rev=3&max=420", 415, "",
       "decode a b.nef: 100% «odd» kind rev=3&max=420"},
      {"/pelquora-img/thumb/unsupported?rev=3&max=420&placeholder=1", 200, "415",
       "decode a b.nef: 100% «odd» kind rev=3&max=420", kReason + "rev%3D3%26max%3D420"},
      {"/pelquora-img/preview/damaged?placeholder=1&rev=3", 200, "422",
       "decode a b.nef: 100% «odd» kind rev=3", kReason + "rev%3D3"},
      {"/pelquora-img/thumb/damaged?placeholder=1", 200, "422", "decode a b.nef: 100% «odd» kind ",
       kReason},
      // Only the marker itself is taken out; a look-alike stays with the handler.
      {"/pelquora-img/thumb/unsupported?placeholder=10", 415, "",
       "decode a b.nef: 100% «odd» kind placeholder=10"},
      {"/pelquora-img/thumb/good?max=420&placeholder=1", 200, "",
       "jpeg max=420 /pelquora-img/thumb/good?max=420"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto res = cli.Get(c.target, bearer("secret"));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->body, c.body);
    EXPECT_EQ(res->get_header_value("X-Pelquora-Status"), c.page_status);
    if (c.page_status.empty()) continue;
    // As sent (the client decodes it): plain ASCII, whatever the reason holds.
    RawConnection raw(*port);
    ASSERT_TRUE(raw.send_text("GET " + c.target + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                              std::to_string(*port) + "\r\nAuthorization: Bearer secret\r\n\r\n"));
    const std::string head = raw.read_for(std::chrono::seconds(5),
                                          [](const std::string& got) {
                                            return got.find("\r\n\r\n") != std::string::npos;
                                          })
                                 .first;
    EXPECT_NE(head.find("\r\nX-Pelquora-Reason: " + c.reason + "\r\n"), std::string::npos) << head;
    EXPECT_EQ(res->get_header_value("X-Pelquora-Reason"), c.body);
    EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store");
    // No picture: the page's image fails to load, as it did on the error status.
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  }
}

// A server of the application's commands in this process, with the token "secret".
struct InProcessServer {
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  std::shared_ptr<shell::LoopbackServer> server =
      std::make_shared<shell::LoopbackServer>(shell::LoopbackOptions{0, "secret"});
  Dispatcher dispatcher{[this] { return state; }, server};
  int port = 0;

  explicit InProcessServer(const TempDir& dir) {
    state->data_dir = dir.path();
    register_all_commands(dispatcher);
    server->set_dispatcher(&dispatcher);
    auto started = server->start();
    EXPECT_TRUE(started) << started.error();
    port = started ? *started : 0;
  }
  ~InProcessServer() { server->stop(); }

  std::string head(std::string_view method, std::string_view path) const {
    return std::string(method) + " " + std::string(path) +
           " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  }
};

// A real command, answered while `meanwhile` runs every half second (bounded generously).
std::optional<httplib::Result> command_while(int port, const std::function<void()>& meanwhile) {
  auto answer = std::async(std::launch::async, [port] {
    httplib::Client cli("127.0.0.1", port);
    cli.set_connection_timeout(20, 0);
    cli.set_read_timeout(20, 0);
    return cli.Post("/ipc/cancel_active_job", bearer("secret"), "{}", "application/json");
  });
  for (int i = 0; i < 40; ++i) {
    if (answer.wait_for(std::chrono::milliseconds(500)) == std::future_status::ready) {
      return answer.get();
    }
    meanwhile();
  }
  return std::nullopt;
}

// A thousand connections that send nothing, send their head one line at a time, or hold an
// event stream open do not stop the token holder's commands.
TEST(LoopbackServer, AnswersWithAThousandIdleSlowOrStreamingConnectionsOpen) {
  constexpr int kConnections = 1000;
  if (!allow_descriptors(3 * kConnections + 512)) GTEST_SKIP() << "too few file descriptors";
  enum class Kind { kIdle, kSlowDrip, kStreaming };
  for (Kind kind : {Kind::kIdle, Kind::kSlowDrip, Kind::kStreaming}) {
    SCOPED_TRACE(static_cast<int>(kind));
    TempDir dir;
    InProcessServer s(dir);
    std::vector<RawConnection> clients;
    clients.reserve(kConnections);
    for (int i = 0; i < kConnections; ++i) {
      clients.emplace_back(s.port);
      ASSERT_TRUE(clients.back().connected()) << i;
      if (kind == Kind::kSlowDrip) {
        ASSERT_TRUE(clients.back().send_text(s.head("GET", "/")));
      } else if (kind == Kind::kStreaming) {
        ASSERT_TRUE(clients.back().send_text(s.head("GET", "/events") +
                                             "Authorization: Bearer secret\r\n\r\n"));
      }
    }
    if (kind == Kind::kStreaming) {
      // Every stream is open before the command goes.
      for (const RawConnection& c : clients) {
        auto [got, closed] = c.read_for(std::chrono::seconds(10), [](const std::string& t) {
          return t.find(": connected") != std::string::npos;
        });
        ASSERT_NE(got.find("text/event-stream"), std::string::npos) << got;
      }
    }
    int drips = 0;
    auto answer = command_while(s.port, [&] {
      if (kind != Kind::kSlowDrip) return;
      for (const RawConnection& c : clients)
        c.send_text("X-Drip: " + std::to_string(drips) + "\r\n");
      ++drips;
    });
    ASSERT_TRUE(answer.has_value()) << "no answer";
    ASSERT_TRUE(*answer);
    EXPECT_EQ((*answer)->status, 200);
    EXPECT_EQ((*answer)->body, "null");
    if (kind == Kind::kStreaming) {
      // The streams still carry events, to the first and the last alike.
      emit_job_progress(*s.server, "export", 1, 2, "x");
      for (const RawConnection* c : {&clients.front(), &clients.back()}) {
        auto [got, closed] = c->read_for(std::chrono::seconds(10), [](const std::string& t) {
          return t.find("event: job-progress") != std::string::npos;
        });
        EXPECT_NE(got.find("event: job-progress"), std::string::npos) << got;
      }
    }
  }
}

// Clients that stop half-way are cut off: an idle connection is closed, a head or a body that
// does not arrive in time gets 408 and the connection closes.
TEST(HttpServer, ClosesIdleAndLateClients) {
  shell::http::ServerOptions options;
  options.idle_timeout = std::chrono::milliseconds(200);
  options.head_timeout = std::chrono::milliseconds(300);
  options.body_timeout = std::chrono::milliseconds(300);
  shell::http::HttpServer server(options);
  auto port = server.listen(0);
  ASSERT_TRUE(port) << port.error();
  server.start({nullptr, [](shell::http::Request r, shell::http::HttpServer::Exchange e) {
                  e.respond(shell::http::Response::text(200, r.body));
                }});
  const std::string host = "Host: 127.0.0.1:" + std::to_string(*port) + "\r\n";
  struct Case {
    const char* what;
    std::string sent;
    const char* expected;  // the start of what comes back
  };
  const Case cases[] = {
      {"idle", "", ""},
      {"answered, then idle", "GET / HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 200 OK"},
      {"unfinished head", "GET / HTTP/1.1\r\n" + host, "HTTP/1.1 408"},
      {"unfinished body", "POST / HTTP/1.1\r\n" + host + "Content-Length: 10\r\n\r\nabc",
       "HTTP/1.1 408"},
      {"malformed", "GET / HTTP/1.1\r\n" + host + "Bad Field\r\n\r\n", "HTTP/1.1 400"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RawConnection conn(*port);
    ASSERT_TRUE(conn.connected());
    if (!c.sent.empty()) {
      ASSERT_TRUE(conn.send_text(c.sent));
    }
    auto [got, closed] = conn.read_for(std::chrono::seconds(10));
    EXPECT_TRUE(closed);
    EXPECT_TRUE(got.starts_with(c.expected)) << got;
  }
  server.stop();
}

// A request whose client closes its connection while the handler still has it is marked as
// left, so that its work can stop; a client that waits keeps its request and gets the answer.
TEST(HttpServer, MarksARequestWhoseClientLeft) {
  shell::http::HttpServer server;
  auto port = server.listen(0);
  ASSERT_TRUE(port) << port.error();
  std::mutex mutex;
  std::vector<shell::http::HttpServer::Exchange> held;
  server.start({nullptr, [&](shell::http::Request, shell::http::HttpServer::Exchange e) {
                  std::lock_guard lock(mutex);
                  held.push_back(std::move(e));
                }});
  const std::string request =
      "GET /x HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(*port) + "\r\n\r\n";
  const auto handed = [&](std::size_t n) {
    for (int i = 0; i < 12000; ++i) {
      {
        std::lock_guard lock(mutex);
        if (held.size() >= n) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  };
  {
    RawConnection leaving(*port);
    ASSERT_TRUE(leaving.connected());
    ASSERT_TRUE(leaving.send_text(request));
    ASSERT_TRUE(handed(1));
  }  // closed before the answer
  RawConnection waiting(*port);
  ASSERT_TRUE(waiting.connected());
  ASSERT_TRUE(waiting.send_text(request));
  ASSERT_TRUE(handed(2));
  const auto gone = [&](std::size_t i) {
    std::lock_guard lock(mutex);
    return held[i].client_gone()->load();
  };
  for (int i = 0; i < 12000 && !gone(0); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(gone(0)) << "the client that closed its connection has left";
  EXPECT_FALSE(gone(1)) << "the waiting client is still there";
  {
    std::lock_guard lock(mutex);
    held[1].respond(shell::http::Response::text(200, "here"));
  }
  auto [got, closed] = waiting.read_for(std::chrono::seconds(60), [](const std::string& t) {
    return t.find("here") != std::string::npos;
  });
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK")) << got;
  EXPECT_FALSE(gone(1));
  server.stop();
}

// A shared body goes out whole however the socket takes it (a reply far larger than the socket
// buffers, twice on one keep-alive connection), HEAD gets its length only, and the owner's text
// is the one that was sent, not a copy.
TEST(HttpServer, SendsASharedBodyWhole) {
  std::string text(24u << 20, 'x');
  for (std::size_t i = 0; i < text.size(); i += 4093) text[i] = static_cast<char>('a' + i % 26);
  auto body = std::make_shared<const std::string>(std::move(text));
  shell::http::HttpServer server;
  auto port = server.listen(0);
  ASSERT_TRUE(port) << port.error();
  std::atomic<const std::string*> handed{nullptr};
  server.start({nullptr, [&](shell::http::Request, shell::http::HttpServer::Exchange e) {
                  shell::http::Response res{200, "application/json", {}, {}};
                  res.shared_body = body;
                  handed = res.shared_body.get();
                  e.respond(std::move(res));
                }});
  httplib::Client cli("127.0.0.1", *port);
  cli.set_keep_alive(true);
  cli.set_read_timeout(30, 0);
  for (int round = 0; round < 2; ++round) {
    auto res = cli.Get("/big");
    ASSERT_TRUE(res) << round;
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body.size(), body->size());
    EXPECT_TRUE(res->body == *body) << round;
  }
  EXPECT_EQ(handed.load(), body.get());
  auto head = cli.Head("/big");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->get_header_value("Content-Length"), std::to_string(body->size()));
  EXPECT_TRUE(head->body.empty());
  server.stop();
}

// An image handler that tells what it was asked: the query and the URI it was handed.
struct EchoImages : ImageProtocol {
  void serve(std::shared_ptr<AppState>, ImageRequest r, ImageResponder respond) override {
    ImageResponse res;
    res.content_type = "image/jpeg";
    res.body = r.query + " " + r.uri;
    respond(std::move(res));
  }
};

// The image key that POST /session gives the token holder.
std::string open_image_session(int port) {
  httplib::Client cli("127.0.0.1", port);
  auto res = cli.Post("/session", bearer("secret"), "", "application/json");
  if (!res || res->status != 200) return {};
  auto reply = trevanoke::base::json::parse(res->body);
  const auto* key = reply ? reply->find("imageKey") : nullptr;
  return key && key->is_string() ? key->as_string() : std::string();
}

// The browser sends its cookies for 127.0.0.1 to every port of it (and the pages of any other
// server there get them too), so no cookie opens anything: a request with any cookie and no
// token is refused for commands, the event stream and images alike. The page's images carry the
// image key of its session instead, good for images only and only on the server that gave it,
// and never handed on to the image handler.
TEST(LoopbackServer, NoCookieAuthorisesAndTheImageKeyOpensOnlyImages) {
  TempDir dir_a, dir_b;
  InProcessServer a(dir_a), b(dir_b);
  a.state->services.images = std::make_shared<EchoImages>();
  b.state->services.images = std::make_shared<EchoImages>();
  httplib::Client cli("127.0.0.1", a.port);
  cli.set_read_timeout(5, 0);

  auto session = cli.Post("/session", bearer("secret"), "", "application/json");
  ASSERT_TRUE(session);
  const std::string set_cookie = session->get_header_value("Set-Cookie");
  const std::string port = std::to_string(a.port);
  std::vector<std::string> cookies = {
      "pelquora_session_" + port + "=secret",
      "pelquora_session=secret",
      "session=secret; token=secret",
  };
  if (!set_cookie.empty()) cookies.push_back(set_cookie.substr(0, set_cookie.find(';')));
  const std::string key = open_image_session(a.port);
  if (!key.empty()) cookies.push_back("pelquora_session_" + port + "=" + key);
  const std::string image = "/pelquora-img/thumb/0123456789abcdef0123?rev=3&max=420";
  for (const std::string& cookie : cookies) {
    SCOPED_TRACE(cookie);
    const httplib::Headers jar = {{"Cookie", cookie}};
    auto command = cli.Post("/ipc/get_session", jar, "{}", "application/json");
    ASSERT_TRUE(command);
    EXPECT_EQ(command->status, 401);
    auto events = cli.Get("/events", jar);
    ASSERT_TRUE(events);
    EXPECT_EQ(events->status, 401);
    auto picture = cli.Get(image, jar);
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->status, 401);
  }
  EXPECT_EQ(set_cookie, "");
  EXPECT_EQ(session->status, 200);
  EXPECT_EQ(session->get_header_value("Content-Type"), "application/json");
  ASSERT_FALSE(key.empty()) << session->body;

  // Each session has a key of its own, and none is the token.
  const std::string key_b = open_image_session(b.port);
  ASSERT_FALSE(key_b.empty());
  EXPECT_NE(key, "secret");
  EXPECT_NE(key, key_b);
  EXPECT_NE(open_image_session(a.port), key);

  // The key opens the images of its own server and is taken out of what the handler sees.
  auto shown = cli.Get(image + "&key=" + key);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->status, 200);
  EXPECT_EQ(shown->body, "rev=3&max=420 /pelquora-img/thumb/0123456789abcdef0123?rev=3&max=420");
  auto first = cli.Get("/pelquora-img/thumb/0123456789abcdef0123?key=" + key + "&placeholder=1");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->body, " /pelquora-img/thumb/0123456789abcdef0123");

  struct Refused {
    const char* what;
    int port;
    std::string target;
    httplib::Headers headers = {};
  };
  httplib::Client cli_b("127.0.0.1", b.port);
  const Refused refused[] = {
      {"a wrong key", a.port, image + "&key=" + key + "0"},
      {"an empty key", a.port, image + "&key="},
      {"the token as the key", a.port, image + "&key=secret"},
      {"another server's key", a.port, image + "&key=" + key_b},
      {"the key at another server", b.port, image + "&key=" + key},
      {"the key for the event stream", a.port, "/events?key=" + key},
      {"the key as the bearer", a.port, image, bearer(key)},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.what);
    auto res = (r.port == a.port ? cli : cli_b).Get(r.target, r.headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401);
  }
  auto command = cli.Post("/ipc/get_session?key=" + key, "{}", "application/json");
  ASSERT_TRUE(command);
  EXPECT_EQ(command->status, 401);
  auto as_bearer = cli.Post("/ipc/get_session", bearer(key), "{}", "application/json");
  ASSERT_TRUE(as_bearer);
  EXPECT_EQ(as_bearer->status, 401);
  auto no_session = cli.Post("/session", {{"Cookie", "pelquora_session_" + port + "=" + key}}, "",
                             "application/json");
  ASSERT_TRUE(no_session);
  EXPECT_EQ(no_session->status, 401);

  // No answer names where the page came from to anyone else: an image URL (with its key) never
  // goes out as a Referer.
  for (const std::string& target :
       {std::string("/"), std::string("/cull"), std::string("/__pelquora/bridge.js"),
        image + "&key=" + key, image + "&key=wrong", std::string("/events")}) {
    SCOPED_TRACE(target);
    auto res = cli.Get(target);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->get_header_value("Referrer-Policy"), "no-referrer");
  }
}

// SIGTERM ends the server at once, with an idle keep-alive connection still open.
TEST(LoopbackProcess, EndsPromptlyWithAnIdleKeepAliveConnectionOpen) {
  TempDir dir;
  ServeProcess process(dir);
  auto served = served_at(process.first_line());
  ASSERT_TRUE(served);
  RawConnection conn(served->first);
  ASSERT_TRUE(conn.send_text("GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(served->first) +
                             "\r\nConnection: keep-alive\r\n\r\n"));
  auto [got, closed] = conn.read_for(std::chrono::seconds(10), [](const std::string& t) {
    return t.find("</html>") != std::string::npos;
  });
  ASSERT_TRUE(got.starts_with("HTTP/1.1 200 OK")) << got;
  ASSERT_FALSE(closed);
  process.signal(SIGTERM);
  auto status = process.wait_exit(std::chrono::seconds(10));
  ASSERT_TRUE(status) << "still running 10 s after SIGTERM";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

// One server per data folder: a second one on the same folder refuses and says why, however
// the folder's path is written ("data", "./data", "data/", through a symbolic link); one on
// another folder runs.
TEST(LoopbackProcess, ASecondServerOnTheSameDataFolderRefuses) {
  TempDir dir, other;
  ServeProcess first(dir);
  ASSERT_TRUE(served_at(first.first_line()));
  fs::create_directory_symlink(dir.path() / "data", dir.path() / "link");
  for (const fs::path& spelling : {dir.path() / "data", dir.path() / "." / "data",
                                   dir.path() / "data" / "", dir.path() / "link"}) {
    SCOPED_TRACE(spelling.string());
    ServeProcess second(dir, spelling.string());
    auto status = second.wait_exit(std::chrono::seconds(20));
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) != 0) << *status;
    EXPECT_NE(second.error_text().find("another instance is already running on the data folder"),
              std::string::npos);
  }
  ServeProcess elsewhere(other);
  EXPECT_TRUE(served_at(elsewhere.first_line()));
}

// A served process's port and token, and a client with a long read limit for jobs.
struct Served {
  int port = 0;
  std::string token;
  std::unique_ptr<httplib::Client> client;
};
std::optional<Served> connect_to(ServeProcess& process) {
  const auto at = served_at(process.first_line());
  if (!at) return std::nullopt;
  Served s{at->first, at->second, std::make_unique<httplib::Client>("127.0.0.1", at->first)};
  s.client->set_read_timeout(120, 0);
  return s;
}

// Opens the folder through the served process: the session it answers, or nothing with a
// failure added.
std::optional<trevanoke::base::json::Value> open_folder_session(httplib::Client& cli,
                                                                const std::string& token,
                                                                const fs::path& folder) {
  auto opened = cli.Post("/ipc/open_folder", bearer(token),
                         R"({"path":")" + folder.string() + R"("})", "application/json");
  if (!opened || opened->status != 200) {
    ADD_FAILURE() << "open_folder: " << (opened ? opened->body : std::string("no answer"));
    return std::nullopt;
  }
  auto session = trevanoke::base::json::parse(opened->body);
  if (!session) {
    ADD_FAILURE() << "open_folder: " << opened->body;
    return std::nullopt;
  }
  return std::move(*session);
}

// The same, its photos' ids by file name.
std::optional<std::map<std::string, std::string>> open_folder_ids(httplib::Client& cli,
                                                                  const std::string& token,
                                                                  const fs::path& folder) {
  auto session = open_folder_session(cli, token, folder);
  if (!session) return std::nullopt;
  std::map<std::string, std::string> ids;
  for (const auto& p : session->find("photos")->as_array())
    ids[p.find("filename")->as_string()] = p.find("id")->as_string();
  return ids;
}

// A shoot of real JPEGs and a raw, exported through the served process as a page would: every
// file written under its own name and decodable, progress in order on the event stream, and a
// cancel midway that stops within a photo and leaves no partial file.
TEST(LoopbackProcess, ExportsAShootOfRealPhotosAndStopsOnCancel) {
  const fs::path mate = "/usr/share/backgrounds/mate/nature";
  const fs::path raw = "/usr/share/doc/rawtran/IMG_5952.CR2";
  if (!fs::exists(mate / "Aqua.jpg") || !fs::exists(raw)) GTEST_SKIP() << "test photos missing";
  if (std::system("command -v djpeg > /dev/null 2>&1") != 0) GTEST_SKIP() << "no djpeg";
  TempDir dir;
  const fs::path shoot = dir.path() / "shoot";
  fs::create_directories(shoot);
  std::size_t total = 0;
  for (const char* name : {"Aqua.jpg", "Blinds.jpg", "Dune.jpg", "Garden.jpg", "LadyBird.jpg",
                           "Storm.jpg", "TwoWings.jpg", "Wood.jpg"}) {
    fs::copy_file(mate / name, shoot / name);
    ++total;
  }
  fs::copy_file(mate / "Aqua.jpg", shoot / "Aqua.JPEG");  // the same stem: a name of its own
  fs::copy_file(raw, shoot / "IMG_5952.CR2");
  total += 2;

  ServeProcess process(dir);
  const std::optional<Served> served = connect_to(process);
  ASSERT_TRUE(served);
  const auto& [port, token, client] = *served;
  httplib::Client& cli = *client;
  auto post = [&](const std::string& command, const std::string& body) {
    return cli.Post("/ipc/" + command, bearer(token), body, "application/json");
  };
  auto opened = post("open_folder", R"({"path":")" + shoot.string() + R"("})");
  ASSERT_TRUE(opened);
  ASSERT_EQ(opened->status, 200) << opened->body;

  // The event stream, read on its own connection; `first` is set at the first progress event.
  std::mutex mutex;
  std::string stream;
  std::atomic<bool> stop{false};
  std::promise<void> first_progress;
  std::atomic<bool> announced{false};
  std::thread reader([&] {
    httplib::Client events("127.0.0.1", port);
    events.set_read_timeout(120, 0);
    events.Get("/events", bearer(token), [&](const char* data, size_t n) {
      std::lock_guard lock(mutex);
      stream.append(data, n);
      if (!announced && stream.find("event: job-progress") != std::string::npos) {
        announced = true;
        first_progress.set_value();
      }
      return !stop.load();
    });
  });
  // The stream says ": connected" first: progress sent from then on reaches it.
  for (int wait = 0; wait < 6000; ++wait) {
    {
      std::lock_guard lock(mutex);
      if (stream.find(": connected") != std::string::npos) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto progress_done = [&] {
    std::lock_guard lock(mutex);
    std::vector<int> done;
    for (std::size_t at = stream.find("\"done\":"); at != std::string::npos;
         at = stream.find("\"done\":", at + 1)) {
      done.push_back(std::atoi(stream.c_str() + at + 7));
    }
    return done;
  };

  const fs::path out = dir.path() / "out";
  auto exported = post("export_jpegs", R"({"photoIds":[],"destDir":")" + out.string() +
                                           R"(","longEdge":256,"quality":85})");
  ASSERT_TRUE(exported);
  ASSERT_EQ(exported->status, 200) << exported->body;
  EXPECT_EQ(exported->body, R"({"exported":)" + std::to_string(total) +
                                R"(,"failed":0,"destDir":")" + out.string() + R"(","errors":[]})");
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(out)) {
    names.insert(entry.path().filename().string());
    EXPECT_EQ(std::system(("djpeg '" + entry.path().string() + "' > /dev/null 2>&1").c_str()), 0)
        << entry.path();
  }
  EXPECT_EQ(names.size(), total);
  EXPECT_TRUE(names.contains("Aqua.jpg") && names.contains("Aqua-2.jpg")) << names.size();
  EXPECT_TRUE(names.contains("IMG_5952.jpg"));
  // The stream's last events may come after the answer: until they are in (a guard of 60 s).
  for (int wait = 0; wait < 6000 && progress_done().size() < total; ++wait)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::vector<int> in_order(total);
  std::iota(in_order.begin(), in_order.end(), 1);
  EXPECT_EQ(progress_done(), in_order);

  // A second run, cancelled once the stream has shown its progress again.
  {
    std::lock_guard lock(mutex);
    stream.clear();
    announced = false;
    first_progress = std::promise<void>();
  }
  const fs::path again = dir.path() / "again";
  auto run = std::async(std::launch::async, [&] {
    httplib::Client job("127.0.0.1", port);
    job.set_read_timeout(120, 0);
    return job.Post(
        "/ipc/export_jpegs", bearer(token),
        R"({"photoIds":[],"destDir":")" + again.string() + R"(","longEdge":256,"quality":85})",
        "application/json");
  });
  ASSERT_EQ(first_progress.get_future().wait_for(std::chrono::seconds(60)),
            std::future_status::ready);
  auto cancel = post("cancel_active_job", "{}");
  ASSERT_TRUE(cancel);
  auto cancelled = run.get();
  ASSERT_TRUE(cancelled);
  EXPECT_NE(cancelled->status, 200);
  EXPECT_EQ(cancelled->body, "JPEG export canceled.");
  std::size_t written = 0;
  for (const auto& entry : fs::directory_iterator(again)) {
    EXPECT_EQ(entry.path().extension(), ".jpg") << "a partial file stayed: " << entry.path();
    ++written;
  }
  EXPECT_LT(written, total);
  EXPECT_LE(written, progress_done().size() + 1) << "it stopped within one photo";
  stop = true;
  process.signal(SIGTERM);  // the stream ends with the process
  reader.join();
}

// The AI cull through the served process as the Cull page runs it: a shoot of two real
// photographs, each with a shifted burst copy and a blurred copy made by netpbm, opened and
// culled over HTTP; the blurred copies are rejected and each burst keeps one frame.
TEST(LoopbackProcess, CullsAShootOfMadeDefects) {
  const fs::path mate = "/usr/share/backgrounds/mate/nature";
  if (!fs::exists(mate / "Aqua.jpg")) GTEST_SKIP() << "mate-backgrounds is not installed";
  if (std::system("command -v pnmsmooth > /dev/null 2>&1") != 0) GTEST_SKIP() << "no netpbm";
  TempDir dir;
  const fs::path shoot = dir.path() / "shoot";
  fs::create_directories(shoot);
  for (const char* name : {"Aqua", "Garden"}) {
    const std::string src = (mate / (std::string(name) + ".jpg")).string();
    const std::string out = (shoot / name).string();
    const std::string script = "set -e\ndjpeg '" + src + "' | pamscale -xyfit 1000 1000 > '" + out +
                               ".pnm'\ncjpeg -quality 92 '" + out + ".pnm' > '" + out +
                               "_a.jpg'\npamcut -left 4 -top 3 '" + out +
                               ".pnm' | cjpeg -quality 80 > '" + out +
                               "_b.jpg'\npnmsmooth -width 15 -height 15 '" + out +
                               ".pnm' | pnmsmooth -width 15 -height 15 | cjpeg > '" + out +
                               "_c.jpg'\nrm '" + out + ".pnm'\n";
    std::ofstream(dir.path() / "make.sh") << script;
    ASSERT_EQ(std::system(("bash '" + (dir.path() / "make.sh").string() + "'").c_str()), 0);
  }
  ServeProcess process(dir);
  const std::optional<Served> served = connect_to(process);
  ASSERT_TRUE(served);
  const auto& [port, token, client] = *served;
  httplib::Client& cli = *client;
  auto opened = cli.Post("/ipc/open_folder", bearer(token),
                         R"({"path":")" + shoot.string() + R"("})", "application/json");
  ASSERT_TRUE(opened);
  ASSERT_EQ(opened->status, 200) << opened->body;
  auto culled =
      cli.Post("/ipc/run_ai_cull", bearer(token), R"({"options":{}})", "application/json");
  ASSERT_TRUE(culled);
  ASSERT_EQ(culled->status, 200) << culled->body;
  auto reply = trevanoke::base::json::parse(culled->body);
  ASSERT_TRUE(reply);
  std::map<std::string, std::string> status;
  for (const auto& p : reply->find("photos")->as_array()) {
    status[p.find("filename")->as_string()] = p.find("cull")->find("status")->as_string();
  }
  ASSERT_EQ(status.size(), 6u) << culled->body;
  for (const char* name : {"Aqua", "Garden"}) {
    const std::string n(name);
    EXPECT_EQ(status[n + "_c.jpg"], "blurry") << culled->body;
    const int kept = (status[n + "_a.jpg"] == "keep") + (status[n + "_b.jpg"] == "keep");
    const int duplicates =
        (status[n + "_a.jpg"] == "duplicate") + (status[n + "_b.jpg"] == "duplicate");
    EXPECT_EQ(std::pair(kept, duplicates), std::pair(1, 1)) << name;
  }
  EXPECT_EQ(reply->find("summary")->find("analyzed")->as_unsigned(), 6u);
}

// A Nikon NEF whose own packet is the camera's empty rdf:RDF, culled through the served process:
// the pick and the rating are saved to the sidecar beside it, and a server started again shows
// them.
TEST(LoopbackProcess, MarksANefWhosePacketIsTheCamerasEmptyOne) {
  const fs::path nef = "../shared/rawsamples/metadata-only/imagemeta_Nikon-D7100_NEF.exif.nef";
  if (!fs::exists(nef)) GTEST_SKIP() << "no rawsamples";
  TempDir dir;
  const fs::path shoot = dir.path() / "shoot";
  fs::create_directories(shoot);
  fs::copy_file(nef, shoot / "DSC_7100.NEF");
  {
    ServeProcess process(dir);
    const std::optional<Served> served = connect_to(process);
    ASSERT_TRUE(served);
    auto ids = open_folder_ids(*served->client, served->token, shoot);
    ASSERT_TRUE(ids && ids->contains("DSC_7100.NEF"));
    const std::string id = (*ids)["DSC_7100.NEF"];
    for (const auto& [command, args] :
         {std::pair<std::string, std::string>{"set_photo_flag", R"("flag":1)"},
          {"set_photo_rating", R"("rating":4)"}}) {
      auto r =
          served->client->Post("/ipc/" + command, bearer(served->token),
                               R"({"ids":[")" + id + R"("],)" + args + "}", "application/json");
      ASSERT_TRUE(r) << command;
      ASSERT_EQ(r->status, 200) << r->body;
      auto reply = trevanoke::base::json::parse(r->body);
      ASSERT_TRUE(reply && reply->is_array() && reply->as_array().size() == 1u) << r->body;
      const auto* error = reply->as_array()[0].find("saveError");
      EXPECT_TRUE(!error || error->is_null() || error->as_string().empty()) << r->body;
    }
  }
  std::ifstream in(shoot / "DSC_7100.xmp");
  const std::string sidecar((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(sidecar.find("xmp:Rating=\"4\""), std::string::npos) << sidecar;
  EXPECT_NE(sidecar.find("digiKam:PickLabel=\"3\""), std::string::npos) << sidecar;

  ServeProcess again(dir);
  const std::optional<Served> served = connect_to(again);
  ASSERT_TRUE(served);
  auto opened = served->client->Post("/ipc/open_folder", bearer(served->token),
                                     R"({"path":")" + shoot.string() + R"("})", "application/json");
  ASSERT_TRUE(opened && opened->status == 200);
  auto session = trevanoke::base::json::parse(opened->body);
  ASSERT_TRUE(session);
  const auto& photo = session->find("photos")->as_array().at(0);
  EXPECT_EQ(photo.find("rating")->as_double(), 4) << opened->body;
  EXPECT_EQ(photo.find("flag")->as_double(), 1) << opened->body;
}

// A command through the served process that must succeed: its parsed reply, or null with the
// failure added.
trevanoke::base::json::Value served_ok(const Served& s, const std::string& command,
                                       const std::string& body) {
  auto r = s.client->Post("/ipc/" + command, bearer(s.token), body, "application/json");
  if (!r || r->status != 200) {
    ADD_FAILURE() << command << ": " << (r ? r->body : std::string("no answer"));
    return {};
  }
  auto v = trevanoke::base::json::parse(r->body);
  if (!v) ADD_FAILURE() << command << ": " << r->body;
  return v ? *v : trevanoke::base::json::Value();
}

// The photos of an open's reply by file name.
std::map<std::string, trevanoke::base::json::Value> photos_by_name(
    const trevanoke::base::json::Value& session) {
  std::map<std::string, trevanoke::base::json::Value> out;
  if (const auto* photos = session.is_object() ? session.find("photos") : nullptr) {
    for (const auto& p : photos->as_array()) out[p.find("filename")->as_string()] = p;
  }
  return out;
}

// Photos that carry a mark in a copy of their XMP the write does not go to (a JPEG's, PNG's or
// TIFF's own packet written by exiftool, a DNG's own packet while its marks go to its sidecar, a
// sidecar beside a DNG that keeps its marks in its own file): the mark the user or the cull
// clears is shown cleared when the folder is opened again, and the file written holds the cleared
// value where exiftool reads it. A photo whose marks are only the application's keeps no empty
// mark.
TEST(LoopbackProcess, AMarkClearedStaysClearedOverAnotherCopyOfThePhotosXmp) {
  const fs::path dng = "../shared/rawsamples/Blackmagic_PocketCinema4K_12bit.dng";
  for (const char* tool : {"ppmmake", "cjpeg", "pnmtopng", "pnmtotiff", "exiftool"}) {
    if (!metadata::test_files::have(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  if (!fs::exists(dng)) GTEST_SKIP() << "no rawsamples";
  using metadata::test_files::quoted;
  using metadata::test_files::run;
  using metadata::test_files::tag;
  TempDir dir;
  const fs::path shoot = dir.path() / "shoot";
  fs::create_directories(shoot);
  const fs::path ppm = dir.path() / "picture.ppm";
  ASSERT_EQ(std::system(("ppmmake rgb:80/a0/c0 64 48 > " + quoted(ppm)).c_str()), 0);
  // A flat picture has nothing sharp in it: the cull does not keep it, and in star mode takes
  // its stars.
  constexpr const char* kCull =
      R"({"photoIds":["ID"],"options":{"autoApplyFlags":true,"markMode":"star"}})";
  const struct Case {
    const char* photo;
    // exiftool's assignments to the photo's own packet, and to a sidecar made beside it.
    const char* own;
    const char* sidecar;
    // A mark set before the one cleared, and the clearing command with its body ("ID" the
    // photo's id).
    const char* first;
    const char* command;
    const char* body;
    // The mark as the photo shows it when opened, and as exiftool then reads the file written.
    const char* shown;
    double before;
    const char* written;
    const char* tag;
    const char* value;
  } cases[] = {
      {"rated.jpg", "-XMP-xmp:Rating=2", nullptr, nullptr, "set_photo_rating",
       R"({"ids":["ID"],"rating":0})", "rating", 2, "rated.jpg.xmp", "XMP-xmp:Rating", "0"},
      {"picked.jpg", "-XMP-xmp:Rating=2 -XMP-digiKam:PickLabel=3", nullptr, nullptr,
       "set_photo_flag", R"({"ids":["ID"],"flag":0})", "flag", 1, "picked.jpg.xmp",
       "XMP-digiKam:PickLabel", "0"},
      {"rejected.jpg", "-XMP-xmp:Rating=-1", nullptr, nullptr, "set_photo_flag",
       R"({"ids":["ID"],"flag":0})", "flag", -1, "rejected.jpg.xmp", "XMP-digiKam:PickLabel", "0"},
      {"rated.png", "-XMP-xmp:Rating=2", nullptr, R"({"ids":["ID"],"rating":5})",
       "set_photo_rating", R"({"ids":["ID"],"rating":0})", "rating", 2, "rated.png.xmp",
       "XMP-xmp:Rating", "0"},
      {"rated.tif", "-XMP-xmp:Rating=2", nullptr, nullptr, "set_photo_rating",
       R"({"ids":["ID"],"rating":0})", "rating", 2, "rated.tif.xmp", "XMP-xmp:Rating", "0"},
      {"own.dng", "-XMP-xmp:Rating=4", nullptr, nullptr, "set_photo_rating",
       R"({"ids":["ID"],"rating":0,"dngMode":"sidecar"})", "rating", 4, "own.xmp", "XMP-xmp:Rating",
       "0"},
      {"beside.dng", nullptr, "-XMP-xmp:Rating=3", nullptr, "set_photo_rating",
       R"({"ids":["ID"],"rating":0,"dngMode":"embed"})", "rating", 3, "beside.dng",
       "XMP-xmp:Rating", "0"},
      {"culled.jpg", "-XMP-xmp:Rating=2", nullptr, nullptr, "run_ai_cull", kCull, "rating", 2,
       "culled.jpg.xmp", "XMP-xmp:Rating", "0"},
      // Nothing else holds the mark: clearing it leaves none.
      {"plain.jpg", nullptr, nullptr, R"({"ids":["ID"],"rating":3})", "set_photo_rating",
       R"({"ids":["ID"],"rating":0})", "rating", 0, "plain.jpg.xmp", "XMP-xmp:Rating", ""},
  };
  for (const Case& c : cases) {
    const fs::path photo = shoot / c.photo;
    const std::string ext = photo.extension().string();
    std::string make = ext == ".jpg"   ? "cjpeg " + quoted(ppm) + " > " + quoted(photo)
                       : ext == ".png" ? "pnmtopng " + quoted(ppm) + " > " + quoted(photo)
                       : ext == ".tif" ? "pnmtotiff " + quoted(ppm) + " > " + quoted(photo)
                                       : "cp " + quoted(dng) + " " + quoted(photo) +
                                             " && chmod u+w " + quoted(photo);
    ASSERT_EQ(std::system((make + " 2>/dev/null").c_str()), 0) << c.photo;
    if (c.own) {
      run("exiftool -q -q -m -overwrite_original " + std::string(c.own) + " " + quoted(photo));
    }
    if (c.sidecar) {
      fs::path side = photo;
      side.replace_extension(".xmp");
      run("exiftool -q -q -m -o " + quoted(side) + " " + c.sidecar);
      ASSERT_TRUE(fs::exists(side));
    }
  }

  ServeProcess process(dir);
  const std::optional<Served> served = connect_to(process);
  ASSERT_TRUE(served);
  const std::string open = R"({"path":")" + shoot.string() + R"("})";
  auto opened = photos_by_name(served_ok(*served, "open_folder", open));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.photo);
    ASSERT_TRUE(opened.contains(c.photo));
    const auto& photo = opened[c.photo];
    ASSERT_EQ(photo.find(c.shown)->as_double(), c.before);
    const std::string id = photo.find("id")->as_string();
    const auto body = [&](std::string text) { return text.replace(text.find("ID"), 2, id); };
    if (c.first) served_ok(*served, c.command, body(c.first));
    const auto reply = served_ok(*served, c.command, body(c.body));
    const auto* photos = reply.is_object() ? reply.find("photos") : &reply;
    ASSERT_TRUE(photos && photos->is_array());
    const auto shown = std::find_if(photos->as_array().begin(), photos->as_array().end(),
                                    [&](const auto& p) { return p.find("id")->as_string() == id; });
    ASSERT_NE(shown, photos->as_array().end());
    EXPECT_EQ(shown->find(c.shown)->as_double(), 0);
  }
  const auto again = photos_by_name(served_ok(*served, "open_folder", open));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.photo);
    ASSERT_TRUE(again.contains(c.photo));
    EXPECT_EQ(again.at(c.photo).find(c.shown)->as_double(), 0);
    EXPECT_EQ(tag(shoot / c.written, c.tag), c.value);
  }
}

// exiftool's reading of the white balance, temperature, tint and vibrance of every sidecar under
// `folder`, by path.
std::map<fs::path, std::array<std::string, 4>> sidecar_balances(const fs::path& folder) {
  std::istringstream listed(metadata::test_files::run(
      "exiftool -q -q -m -r -ext xmp -T -f -Directory -FileName -XMP-crs:WhiteBalance "
      "-XMP-crs:ColorTemperature -XMP-crs:Tint -XMP-crs:Vibrance " +
      metadata::test_files::quoted(folder)));
  std::map<fs::path, std::array<std::string, 4>> out;
  for (std::string line; std::getline(listed, line);) {
    std::vector<std::string> f;
    std::istringstream fields(line);
    for (std::string v; std::getline(fields, v, '\t');) f.push_back(v);
    if (f.size() == 6) out[fs::path(f[0]) / f[1]] = {f[2], f[3], f[4], f[5]};
  }
  return out;
}

// Every real Lightroom sidecar that records "As Shot" with the temperature and tint it read from
// the camera, beside a raw: a Sync Batch of another group and one slider change keep the three as
// the sidecar held them, as exiftool reads them.
TEST(LoopbackProcess, DevelopWritesKeepAnAsShotWhiteBalancesTemperatureAndTint) {
  const fs::path raw = "/usr/share/doc/rawtran/IMG_5952.CR2";
  const fs::path samples = "../shared/xmpsamples";
  if (!fs::exists(raw) || !fs::exists(samples)) GTEST_SKIP() << "test files missing";
  if (!metadata::test_files::have("exiftool")) GTEST_SKIP() << "exiftool is not installed";
  TempDir dir;
  const fs::path shoot = dir.path() / "shoot";
  fs::create_directories(shoot);
  // The balance each copied sidecar holds, by its path in the shoot.
  std::map<fs::path, std::array<std::string, 4>> held;
  for (const auto& [path, balance] : sidecar_balances(samples)) {
    if (balance[0] != "As Shot" || balance[1] == "-" || balance[2] == "-") continue;
    const std::string name = "IMG_" + std::to_string(held.size() + 1);
    testing::copy_writable(path, shoot / (name + ".xmp"));
    fs::copy_file(raw, shoot / (name + ".CR2"));
    held[shoot / (name + ".xmp")] = balance;
  }
  ASSERT_FALSE(held.empty()) << "no As Shot sidecar among the samples";

  ServeProcess process(dir);
  const std::optional<Served> served = connect_to(process);
  ASSERT_TRUE(served);
  const std::string open = R"({"path":")" + shoot.string() + R"("})";
  auto opened = photos_by_name(served_ok(*served, "open_folder", open));
  ASSERT_EQ(opened.size(), held.size());
  const auto with = [](const trevanoke::base::json::Value& photo, const std::string& key,
                       double value) {
    return metadata::test_files::edits_json_with(trevanoke::base::json::write(*photo.find("edits")),
                                                 key, value);
  };
  // After each write the sidecars hold their balance, and the vibrance the sync set.
  const auto keeps_balance = [&](const char* after) {
    const auto now = sidecar_balances(shoot);
    for (auto [path, balance] : held) {
      SCOPED_TRACE(std::string(after) + ": " + path.filename().string());
      balance[3] = "+25";
      ASSERT_TRUE(now.contains(path));
      EXPECT_EQ(now.at(path), balance);
    }
  };
  std::string ids;
  for (const auto& [name, photo] : opened) {
    ids += (ids.empty() ? "[\"" : ",\"") + photo.find("id")->as_string() + "\"";
  }
  served_ok(*served, "apply_edits_batch",
            R"({"ids":)" + ids + R"(],"edits":)" + with(opened.begin()->second, "vibrance", 25) +
                R"(,"includeWb":false,"dngMode":"embed","groups":["presence"]})");
  keeps_balance("a sync of Presence");
  for (const auto& [name, photo] : photos_by_name(served_ok(*served, "open_folder", open))) {
    served_ok(*served, "update_photo_edits",
              R"({"id":")" + photo.find("id")->as_string() + R"(","persist":true,"edits":)" +
                  with(photo, "exposure", 0.5) + R"(,"dngMode":"embed"})");
  }
  keeps_balance("an exposure change");
}

// Lightroom's "As Shot" with its temperature and tint (7350 K, tint -5) in a raw's sidecar, and
// the same three in a DNG's own packet: each path that writes develop settings takes the balance
// to a custom one and back to the camera's, and the file then holds the three texts again as
// exiftool reads them: a slider moved back (as the page's undo of the move sends it), Reset, a
// Sync Batch of the white balance, Paste, Save Metadata of a move back not yet saved, the undos of
// an AI crop and of the move before it, and two Auto-Adjusts (which set a custom balance, the
// second the same as the first) and their two undos.
TEST(LoopbackProcess, EveryDevelopWriteSettingTheBalanceBackKeepsLightroomsAsShotTexts) {
  const fs::path raw = "/usr/share/doc/rawtran/IMG_5952.CR2";
  const fs::path dng = "../shared/rawsamples/Blackmagic_PocketCinema4K_12bit.dng";
  const fs::path lightroom = "../shared/xmpsamples/sidecars/ftlr_ZSC_2123_v17_rating_label.xmp";
  if (!fs::exists(raw) || !fs::exists(dng) || !fs::exists(lightroom)) {
    GTEST_SKIP() << "test files missing";
  }
  if (!metadata::test_files::have("exiftool")) GTEST_SKIP() << "exiftool is not installed";
  namespace json = trevanoke::base::json;
  using metadata::test_files::quoted;
  using metadata::test_files::run;
  TempDir dir;
  const fs::path shoot = dir.path() / "shoot";
  fs::create_directories(shoot);
  using Edits = std::string;
  // The photo's edits in a reply: the photo itself, or a list of photos alone or in "photos".
  const auto edits_in = [](const json::Value& reply, const std::string& id) {
    if (reply.is_object() && reply.find("id") && reply.find("id")->as_string() == id) {
      return json::write(*reply.find("edits"));
    }
    const json::Value* photos = reply.is_object() ? reply.find("photos") : &reply;
    if (photos && photos->is_array()) {
      for (const json::Value& p : photos->as_array()) {
        if (p.find("id")->as_string() == id) return json::write(*p.find("edits"));
      }
    }
    ADD_FAILURE() << "no photo " << id << " in the reply";
    return Edits("null");
  };
  // A command on one photo, its DNG's metadata in the DNG.
  const auto command = [](const Served& s, const std::string& name, const std::string& body) {
    return served_ok(s, name, "{" + body + R"(,"dngMode":"embed"})");
  };
  const auto update = [&](const Served& s, const std::string& id, const Edits& edits,
                          bool persist = true) {
    return edits_in(command(s, "update_photo_edits",
                            R"("id":")" + id + R"(","persist":)" + (persist ? "true" : "false") +
                                R"(,"edits":)" + edits),
                    id);
  };
  // The balance 800 K warmer than as shot: a custom one.
  const auto warmer = [&](const Served& s, const std::string& id, const Edits& opened) {
    const auto e = json::parse(opened);
    return update(s, id,
                  metadata::test_files::edits_json_with(
                      opened, "temperature", e->find("asShotTemperature")->as_double() + 800));
  };
  const auto batch = [&](const Served& s, const std::string& id, const Edits& edits,
                         const std::string& groups) {
    command(s, "apply_edits_batch",
            R"("ids":[")" + id + R"("],"edits":)" + edits + R"(,"includeWb":true)" + groups);
  };
  // A path's commands, given the photo's id and the edits it was opened with.
  using Path = std::function<void(const Served&, const std::string& id, const Edits& opened)>;
  const Path slider = [&](const Served& s, const std::string& id, const Edits& opened) {
    warmer(s, id, opened);
    update(s, id, opened);
  };
  const Path adjust = [&](const Served& s, const std::string& id, const Edits& opened) {
    std::string starter;
    const json::Value profiles = served_ok(s, "list_profiles", "{}");
    for (const json::Value& p : profiles.as_array()) {
      if (p.find("isStarter")->as_bool()) starter = p.find("id")->as_string();
    }
    ASSERT_FALSE(starter.empty()) << json::write(profiles);
    std::vector<Edits> before{opened};
    for (int run = 0; run < 2; ++run) {
      before.push_back(edits_in(command(s, "run_ai_auto_adjust",
                                        R"("photoIds":[")" + id + R"("],"profileId":")" + starter +
                                            R"(","options":{"visionAssist":false})"),
                                id));
    }
    // The runs set a custom balance, as the page's undos find it.
    EXPECT_NE(json::parse(before.back())->find("temperature")->as_double(),
              json::parse(opened)->find("asShotTemperature")->as_double());
    update(s, id, before[1]);
    update(s, id, before[0]);
  };
  const struct Case {
    const char* photo;
    Path path;
  } cases[] = {
      {"slider.CR2", slider},
      {"reset.CR2",
       [&](const Served& s, const std::string& id, const Edits& opened) {
         warmer(s, id, opened);
         command(s, "reset_photo_edits", R"("ids":[")" + id + R"("])");
       }},
      {"sync.CR2",
       [&](const Served& s, const std::string& id, const Edits& opened) {
         warmer(s, id, opened);
         batch(s, id, opened, R"(,"groups":["whiteBalance"])");
       }},
      {"paste.CR2",
       [&](const Served& s, const std::string& id, const Edits& opened) {
         warmer(s, id, opened);
         batch(s, id, opened, "");
       }},
      {"save.CR2",
       [&](const Served& s, const std::string& id, const Edits& opened) {
         warmer(s, id, opened);
         update(s, id, opened, false);
         command(s, "save_xmp_sidecars", R"("photoIds":[")" + id + R"("])");
       }},
      {"crop.CR2",
       [&](const Served& s, const std::string& id, const Edits& opened) {
         const Edits moved = warmer(s, id, opened);
         command(s, "run_ai_crop", R"("photoIds":[")" + id + R"("],"cropMode":"ruleOfThirds")");
         update(s, id, moved);
         update(s, id, opened);
       }},
      {"adjust.CR2", adjust},
      {"slider.dng", slider},
      {"adjust.dng", adjust},
  };
  // The file each photo's metadata goes to: a raw's sidecar, a DNG itself.
  const auto written = [&](const Case& c) {
    const fs::path photo = shoot / c.photo;
    return photo.extension() == ".dng" ? photo : fs::path(photo).replace_extension(".xmp");
  };
  const auto balance = [&](const fs::path& file) {
    return run(
        "exiftool -q -q -m -T -f -XMP-crs:WhiteBalance -XMP-crs:ColorTemperature "
        "-XMP-crs:Tint " +
        quoted(file));
  };
  for (const Case& c : cases) {
    const fs::path photo = shoot / c.photo;
    if (photo.extension() == ".dng") {
      fs::copy_file(dng, photo);
      fs::permissions(photo, fs::perms::owner_write, fs::perm_options::add);
      run("exiftool -q -q -m -overwrite_original '-XMP-crs:WhiteBalance=As Shot' "
          "-XMP-crs:ColorTemperature=7350 -XMP-crs:Tint=-5 " +
          quoted(photo));
    } else {
      fs::copy_file(raw, photo);
      fs::copy_file(lightroom, written(c));
      fs::permissions(written(c), fs::perms::owner_write, fs::perm_options::add);
    }
    ASSERT_EQ(balance(written(c)), "As Shot\t7350\t-5\n") << c.photo;
  }

  ServeProcess process(dir);
  const std::optional<Served> served = connect_to(process);
  ASSERT_TRUE(served);
  auto opened =
      photos_by_name(served_ok(*served, "open_folder", R"({"path":")" + shoot.string() + R"("})"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.photo);
    ASSERT_TRUE(opened.contains(c.photo));
    const json::Value& photo = opened.at(c.photo);
    c.path(*served, photo.find("id")->as_string(), json::write(*photo.find("edits")));
    EXPECT_EQ(balance(written(c)), "As Shot\t7350\t-5\n");
  }
}

// A 6 MB sidecar that another program (a script's open(path, "w"): truncate, write half, pause,
// write the rest) rewrites while a pick is saved is never replaced: the pick is saved or "Not
// saved" with the reason, and the sidecar ends as the other program wrote it (or, where the
// rewrite ended before the write read the file again, as it wrote it with the pick). A pick after
// the rewrite takes up what it wrote.
TEST(LoopbackProcess, ASidecarAnotherProgramRewritesInPlaceDuringAPickIsNeverReplaced) {
  const fs::path raw = "/usr/share/doc/rawtran/IMG_5952.CR2";
  const fs::path lightroom = "../shared/xmpsamples/sidecars/el_DSC_8346_lens_splittone.xmp";
  if (!fs::exists(raw) || !fs::exists(lightroom)) GTEST_SKIP() << "test photos missing";
  if (std::system("command -v exiftool python3 > /dev/null 2>&1") != 0)
    GTEST_SKIP() << "no exiftool or python3";
  TempDir dir;
  const fs::path shoot = dir.path() / "shoot";
  fs::create_directories(shoot);
  fs::copy_file(raw, shoot / "IMG_5952.CR2");
  const fs::path sidecar = shoot / "IMG_5952.xmp";
  auto slurp = [](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  };
  // The other program's sidecar before (`before`, the label Blue) and after its rewrite
  // (`after`: the label Red and a title), each with a 6 MB description, made by exiftool.
  const fs::path caption = dir.path() / "caption.txt";
  {
    std::ofstream out(caption);
    for (int i = 0; i < 150'000; ++i) out << "a long caption of forty bytes, repeated\n";
  }
  const fs::path before = dir.path() / "before.xmp";
  const fs::path after = dir.path() / "after.xmp";
  // A sidecar's properties as exiftool reads them, but the time of its metadata, which each
  // write sets anew.
  const auto properties = [](const fs::path& file) {
    std::istringstream lines(
        metadata::test_files::run("exiftool -a -G1 -s -XMP:all '" + file.string() + "'"));
    std::set<std::string> out;
    for (std::string line; std::getline(lines, line);) {
      if (line.find(" MetadataDate ") == std::string::npos) out.insert(line);
    }
    return out;
  };
  testing::copy_writable(lightroom, before);
  fs::permissions(before, fs::perms::owner_write, fs::perm_options::add);
  const auto exiftool = [](const std::string& args, const fs::path& file) {
    return std::system(
        ("exiftool -q -q -m -overwrite_original " + args + " '" + file.string() + "'").c_str());
  };
  ASSERT_EQ(exiftool("-XMP-xmp:Label=Blue '-XMP-dc:Description<=" + caption.string() + "'", before),
            0);
  fs::copy_file(before, after);
  ASSERT_EQ(exiftool("-XMP-xmp:Label=Red '-XMP-dc:Title=Their title'", after), 0);
  const std::string rewritten = slurp(after);
  ASSERT_GT(rewritten.size(), 6'000'000u);
  const std::set<std::string> theirs = properties(after);
  ASSERT_TRUE(std::ranges::any_of(theirs, [](const std::string& line) {
    return line.starts_with("[XMP-xmp]") && line.find(" Label ") != std::string::npos &&
           line.ends_with(": Red");
  }));
  testing::copy_writable(lightroom, sidecar);
  fs::permissions(sidecar, fs::perms::owner_write, fs::perm_options::add);
  const fs::path script = dir.path() / "rewrite_in_place.py";
  std::ofstream(script) << "import sys, time\n"
                           "source, target, delay, done = sys.argv[1:5]\n"
                           "data = open(source, 'rb').read()\n"
                           "time.sleep(float(delay))\n"
                           "with open(target, 'wb') as f:\n"
                           "    f.write(data[:len(data) // 2])\n"
                           "    f.flush()\n"
                           "    time.sleep(1.0)\n"
                           "    f.write(data[len(data) // 2:])\n"
                           "open(done, 'w').close()\n";

  ServeProcess process(dir);
  const std::optional<Served> served = connect_to(process);
  ASSERT_TRUE(served);
  auto ids = open_folder_ids(*served->client, served->token, shoot);
  ASSERT_TRUE(ids && ids->contains("IMG_5952.CR2"));
  const std::string id = (*ids)["IMG_5952.CR2"];
  auto mark = [&](const std::string& command, const std::string& args) {
    auto r = served->client->Post("/ipc/" + command, bearer(served->token),
                                  R"({"ids":[")" + id + R"("],)" + args + "}", "application/json");
    EXPECT_TRUE(r && r->status == 200) << command << ": " << (r ? r->body : "no answer");
    auto reply = trevanoke::base::json::parse(r ? r->body : std::string("null"));
    const bool one = reply && reply->is_array() && reply->as_array().size() == 1u;
    EXPECT_TRUE(one) << (r ? r->body : "");
    return one ? std::optional(reply->as_array()[0]) : std::nullopt;
  };
  ASSERT_TRUE(mark("set_photo_rating", R"("rating":4)"));
  // The rewrite begins a moment after the pick is asked, while the pick is being saved.
  for (const char* delay : {"0.02", "0.1", "0.2"}) {
    SCOPED_TRACE(std::string("rewrite after ") + delay + " s");
    fs::copy_file(before, sidecar, fs::copy_options::overwrite_existing);
    const fs::path done = dir.path() / "done";
    fs::remove(done);
    const std::string command = "python3 '" + script.string() + "' '" + after.string() + "' '" +
                                sidecar.string() + "' " + delay + " '" + done.string() + "' &";
    ASSERT_EQ(std::system(command.c_str()), 0);
    const auto picked = mark("set_photo_flag", R"("flag":1)");
    // A guard against a hang, not a speed bound.
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(done) && std::chrono::steady_clock::now() < guard)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(fs::exists(done));
    ASSERT_TRUE(picked);
    const auto* error = picked->find("saveError");
    const bool refused = error && error->is_string();
    if (refused) {
      // Torn when read, or changed again at each of the write's tries (a loaded machine).
      const std::string& why = error->as_string();
      EXPECT_TRUE(why.find("cannot be read") != std::string::npos ||
                  why.find("was changed by another program") != std::string::npos)
          << why;
    }
    if (refused || slurp(sidecar) == rewritten) continue;
    // On a loaded machine the rewrite can end before the write reads the file again: the pick is
    // then saved over the whole rewrite, which keeps every property the other program wrote.
    EXPECT_TRUE(std::ranges::includes(properties(sidecar), theirs))
        << "the other program's rewrite was replaced";
    EXPECT_NE(slurp(sidecar).find("digiKam:PickLabel=\"3\""), std::string::npos);
  }
  const auto taken_up = mark("set_photo_flag", R"("flag":1)");
  ASSERT_TRUE(taken_up);
  EXPECT_EQ(taken_up->find("label")->as_string(), "Red");
  EXPECT_TRUE(taken_up->find("saveError")->is_null());
  const std::string held = slurp(sidecar);
  EXPECT_NE(held.find("Their title"), std::string::npos);
  EXPECT_NE(held.find("digiKam:PickLabel=\"3\""), std::string::npos);
  EXPECT_GT(held.size(), 6'000'000u);
}

// The save errors of a mark command's reply, one per photo (empty where it saved), or none with
// a failure recorded when it did not answer 200 with its photos.
std::optional<std::vector<std::string>> save_errors(const httplib::Result& r) {
  if (!r || r->status != 200) {
    ADD_FAILURE() << (r ? r->body : std::string("no answer"));
    return std::nullopt;
  }
  auto reply = trevanoke::base::json::parse(r->body);
  if (!reply || !reply->is_array()) {
    ADD_FAILURE() << r->body;
    return std::nullopt;
  }
  std::vector<std::string> out;
  for (const auto& photo : reply->as_array()) {
    const auto* error = photo.find("saveError");
    out.push_back(error && error->is_string() ? error->as_string() : std::string());
  }
  return out;
}

// Two instances of the application, each with its own data folder, on one shoot: one rates
// every photo while the other picks them, 0-20 ms apart, round after round. Each mark either
// instance acknowledged is in the files once both have answered, as exiftool reads them, for
// sidecars and for DNGs that keep their XMP in their own file.
TEST(LoopbackProcess, TwoInstancesOnOneShootNeverLoseEachOthersMarks) {
  namespace files = metadata::test_files;
  if (!fs::exists(files::kRaw) || !fs::exists(files::kDng)) GTEST_SKIP() << "test photos missing";
  if (!files::have("exiftool")) GTEST_SKIP() << "no exiftool";
  constexpr int kEachKind = 8;
  constexpr int kRounds = 8;
  TempDir dir, rater_home, picker_home;
  const fs::path shoot = dir.path() / "shoot";
  fs::create_directories(shoot);
  std::vector<fs::path> holders;  // the file each photo's marks are in
  for (int i = 0; i < kEachKind; ++i) {
    const std::string n = std::to_string(i);
    fs::copy_file(files::kRaw, shoot / ("IMG_" + n + ".CR2"));
    holders.push_back(shoot / ("IMG_" + n + ".xmp"));
    const fs::path dng = shoot / ("DNG_" + n + ".dng");
    fs::copy_file(files::kDng, dng);
    fs::permissions(dng, fs::perms::owner_write, fs::perm_options::add);
    holders.push_back(dng);
  }
  ServeProcess rater_process(rater_home), picker_process(picker_home);
  std::optional<Served> rater = connect_to(rater_process);
  std::optional<Served> picker = connect_to(picker_process);
  ASSERT_TRUE(rater && picker);
  const auto all_ids = [&](Served& served) {
    std::string list;
    for (const auto& [name, id] : open_folder_ids(*served.client, served.token, shoot)
                                      .value_or(std::map<std::string, std::string>{})) {
      list += (list.empty() ? "\"" : ",\"") + id + "\"";
    }
    return list;
  };
  const std::string rater_ids = all_ids(*rater);
  const std::string picker_ids = all_ids(*picker);
  ASSERT_FALSE(rater_ids.empty() || picker_ids.empty());
  std::string list;
  for (const fs::path& holder : holders) list += " " + files::quoted(holder);

  std::mt19937 random(20240611);
  int missing = 0;
  for (int round = 0; round < kRounds; ++round) {
    const int rating = round % 5 + 1;
    const int flag = round % 2 == 0 ? 1 : -1;
    const auto apart = std::chrono::microseconds(random() % 20'000);
    const bool rate_first = random() % 2 == 0;
    const auto post = [](Served& served, std::chrono::microseconds after,
                         const std::string& command, const std::string& args) {
      std::this_thread::sleep_for(after);
      return served.client->Post("/ipc/" + command, bearer(served.token), args, "application/json");
    };
    auto rated =
        std::async(std::launch::async, post, std::ref(*rater),
                   rate_first ? std::chrono::microseconds(0) : apart, "set_photo_rating",
                   "{\"ids\":[" + rater_ids + "],\"rating\":" + std::to_string(rating) + "}");
    auto picked =
        std::async(std::launch::async, post, std::ref(*picker),
                   rate_first ? apart : std::chrono::microseconds(0), "set_photo_flag",
                   "{\"ids\":[" + picker_ids + "],\"flag\":" + std::to_string(flag) + "}");
    for (auto* reply : {&rated, &picked}) {
      const auto errors = save_errors(reply->get());
      ASSERT_TRUE(errors);
      for (const std::string& error : *errors) EXPECT_EQ(error, "") << "round " << round;
    }
    std::istringstream held(files::run(
        "exiftool -q -q -m -f -T -FileName -XMP-xmp:Rating -XMP-digiKam:PickLabel" + list));
    const std::string want = "\t" + std::to_string(rating) + "\t" + (flag > 0 ? "3" : "1");
    int lines = 0;
    for (std::string line; std::getline(held, line); ++lines) {
      if (!line.ends_with(want)) {
        ++missing;
        ADD_FAILURE() << "round " << round << ": " << line << " (wanted" << want << ")";
      }
    }
    EXPECT_EQ(lines, static_cast<int>(holders.size()));
  }
  EXPECT_EQ(missing, 0) << "of " << kRounds * holders.size() << " photos' marks";
}

// Writes of one file racing inside one server, 0-10 ms apart: a rating of IMG_1.CR2 and a pick
// of IMG_1.DNG, which share IMG_1.xmp (DNG marks in sidecars), and a rating, a pick and a saved
// Exposure of IMG_2.CR2 from three threads. Every change answered as saved is in the files, as
// exiftool reads them, whichever write reaches its file first.
TEST(LoopbackProcess, WritesOfOneFileRacingInOneServerLoseNoChangeAnsweredAsSaved) {
  namespace files = metadata::test_files;
  if (!fs::exists(files::kRaw) || !fs::exists(files::kDng)) GTEST_SKIP() << "test photos missing";
  if (!files::have("exiftool")) GTEST_SKIP() << "no exiftool";
  constexpr int kRounds = 40;
  TempDir dir;
  const fs::path shoot = dir.path() / "shoot";
  fs::create_directories(shoot);
  fs::copy_file(files::kRaw, shoot / "IMG_1.CR2");
  fs::copy_file(files::kDng, shoot / "IMG_1.DNG");
  fs::copy_file(files::kRaw, shoot / "IMG_2.CR2");
  ServeProcess process(dir);
  std::optional<Served> served = connect_to(process);
  ASSERT_TRUE(served);
  httplib::Client& cli = *served->client;
  auto mode = cli.Post("/ipc/set_dng_metadata_mode", bearer(served->token), R"({"mode":"sidecar"})",
                       "application/json");
  ASSERT_TRUE(mode && mode->status == 200) << (mode ? mode->body : std::string("no answer"));
  const auto session = open_folder_session(cli, served->token, shoot);
  ASSERT_TRUE(session);
  std::map<std::string, std::string> ids;
  std::string edits;
  for (const auto& p : session->find("photos")->as_array()) {
    ids[p.find("filename")->as_string()] = p.find("id")->as_string();
    if (p.find("filename")->as_string() == "IMG_2.CR2")
      edits = trevanoke::base::json::write(*p.find("edits"));
  }
  ASSERT_EQ(ids.size(), 3u);
  const std::string list =
      files::quoted(shoot / "IMG_1.xmp") + " " + files::quoted(shoot / "IMG_2.xmp");
  std::mt19937 random(20261231);
  int missing = 0;
  for (int round = 0; round < kRounds; ++round) {
    const int rating = round % 5 + 1;
    const int flag = round % 2 == 0 ? 1 : -1;
    const std::string exposure = round % 2 == 0 ? "0.75" : "-0.5";
    const std::string exposed =
        std::regex_replace(edits, std::regex(R"("exposure":[^,}]*)"), "\"exposure\":" + exposure);
    const struct Send {
      std::string command, args;
    } sends[] = {
        {"set_photo_rating",
         R"({"ids":[")" + ids["IMG_1.CR2"] + R"("],"rating":)" + std::to_string(rating) + "}"},
        {"set_photo_flag",
         R"({"ids":[")" + ids["IMG_1.DNG"] + R"("],"flag":)" + std::to_string(flag) + "}"},
        {"set_photo_rating",
         R"({"ids":[")" + ids["IMG_2.CR2"] + R"("],"rating":)" + std::to_string(rating) + "}"},
        {"set_photo_flag",
         R"({"ids":[")" + ids["IMG_2.CR2"] + R"("],"flag":)" + std::to_string(flag) + "}"},
        {"update_photo_edits",
         R"({"id":")" + ids["IMG_2.CR2"] + R"(","edits":)" + exposed + R"(,"persist":true})"},
    };
    std::vector<std::future<httplib::Result>> replies;
    for (const Send& send : sends) {
      const auto after = std::chrono::microseconds(random() % 10'000);
      replies.push_back(std::async(std::launch::async, [&, send, after] {
        httplib::Client c("127.0.0.1", served->port);
        c.set_read_timeout(120, 0);
        std::this_thread::sleep_for(after);
        return c.Post("/ipc/" + send.command, bearer(served->token), send.args, "application/json");
      }));
    }
    for (auto& reply : replies) {
      const httplib::Result r = reply.get();
      ASSERT_TRUE(r && r->status == 200) << (r ? r->body : std::string("no answer"));
      EXPECT_EQ(r->body.find("saveError\":\""), std::string::npos) << r->body;
    }
    std::istringstream held(
        files::run("exiftool -q -q -m -f -T -FileName -XMP-xmp:Rating "
                   "-XMP-digiKam:PickLabel -XMP-crs:Exposure2012 " +
                   list));
    const std::string marks = "\t" + std::to_string(rating) + "\t" + (flag > 0 ? "3" : "1");
    const std::string want[] = {"IMG_1.xmp" + marks + "\t-",
                                "IMG_2.xmp" + marks + "\t" + (round % 2 == 0 ? "+0.75" : "-0.50")};
    int lines = 0;
    for (std::string line; std::getline(held, line); ++lines) {
      if (lines < 2 && line != want[lines]) {
        ++missing;
        ADD_FAILURE() << "round " << round << ": " << line << " (wanted " << want[lines] << ")";
      }
    }
    EXPECT_EQ(lines, 2);
  }
  EXPECT_EQ(missing, 0) << "of " << kRounds * 2 << " files' changes";
}

// The shoot the batch races below run on: eight CR2 copies, a JPEG and the Blackmagic DNG (its
// marks in its own file or in a sidecar, as `mode` says), served, and the page's copies of its
// photos as the folder's opening gives them.
struct BatchRaceShoot {
  TempDir dir;
  // By file name, the file its marks and edits are in.
  std::map<std::string, fs::path> holders;
  std::optional<ServeProcess> process;
  std::optional<Served> served;
  std::map<std::string, std::string> ids;  // by file name
  std::string id_list;
  std::map<std::string, std::string> edits;  // by id, as the page holds them
  std::string in_mode;                       // the commands' dngMode argument

  // What the races need that this machine lacks, or empty.
  static std::string missing() {
    namespace files = metadata::test_files;
    if (!fs::exists(files::kRaw) || !fs::exists(files::kDng) || !fs::exists(files::kJpeg))
      return "test photos missing";
    if (!files::have("exiftool")) return "no exiftool";
    return {};
  }

  explicit BatchRaceShoot(const std::string& mode) : in_mode(R"(,"dngMode":")" + mode + "\"") {
    namespace files = metadata::test_files;
    const fs::path shoot = dir.path() / "shoot";
    fs::create_directories(shoot);
    for (int i = 0; i < 8; ++i) {
      const std::string n = std::to_string(i);
      fs::copy_file(files::kRaw, shoot / ("IMG_" + n + ".CR2"));
      holders["IMG_" + n + ".CR2"] = shoot / ("IMG_" + n + ".xmp");
    }
    fs::copy_file(files::kJpeg, shoot / "photo.jpg");
    holders["photo.jpg"] = shoot / "photo.jpg.xmp";
    fs::copy_file(files::kDng, shoot / "D.dng");
    fs::permissions(shoot / "D.dng", fs::perms::owner_write, fs::perm_options::add);
    holders["D.dng"] = mode == "sidecar" ? shoot / "D.xmp" : shoot / "D.dng";
  }
  // Starts the application and opens the shoot; false when either fails.
  bool open() {
    namespace json = trevanoke::base::json;
    process.emplace(dir);
    served = connect_to(*process);
    if (!served) return false;
    auto session = open_folder_session(*served->client, served->token, dir.path() / "shoot");
    if (!session) return false;
    for (const auto& p : session->find("photos")->as_array()) {
      const std::string id = p.find("id")->as_string();
      ids[p.find("filename")->as_string()] = id;
      id_list += (id_list.empty() ? "\"" : ",\"") + id + "\"";
      edits[id] = json::write(*p.find("edits"));
    }
    return ids.size() == holders.size();
  }
  // A command on a connection of its own.
  httplib::Result post(const std::string& command, const std::string& args) const {
    httplib::Client c("127.0.0.1", served->port);
    c.set_read_timeout(120, 0);
    return c.Post("/ipc/" + command, bearer(served->token), args, "application/json");
  }
  // A Sync Batch of the first photo's edits with `exposure`, the Light group alone, over every
  // photo; the page's edits take its reply. False (the failure added) where it did not answer.
  bool sync_exposure(const std::string& exposure) {
    namespace json = trevanoke::base::json;
    const std::string exposed = std::regex_replace(
        edits[ids.begin()->second], std::regex(R"("exposure":[^,}]*)"), "\"exposure\":" + exposure);
    const auto synced =
        post("apply_edits_batch", "{\"ids\":[" + id_list + "],\"edits\":" + exposed +
                                      R"(,"groups":["light"],"includeWb":false)" + in_mode + "}");
    EXPECT_TRUE(synced && synced->status == 200) << (synced ? synced->body : "no answer");
    if (!synced || synced->status != 200) return false;
    const auto reply = json::parse(synced->body);
    EXPECT_TRUE(reply && reply->is_array());
    if (!reply || !reply->is_array()) return false;
    for (const auto& p : reply->as_array())
      edits[p.find("id")->as_string()] = json::write(*p.find("edits"));
    return true;
  }
  // Every photo's edits set to `to`, replayed from `from` (by id), all at once, as the page sends
  // an undo or a redo; the page's edits take the replies. False (the failure added) where one
  // did not answer.
  bool replay(const std::map<std::string, std::string>& to,
              const std::map<std::string, std::string>& from) {
    namespace json = trevanoke::base::json;
    std::vector<std::future<httplib::Result>> replies;
    for (const auto& [name, id] : ids) {
      replies.push_back(std::async(std::launch::async, [&, id] {
        return post("update_photo_edits", R"({"id":")" + id + R"(","persist":true,"edits":)" +
                                              to.at(id) + R"(,"replayFrom":)" + from.at(id) +
                                              in_mode + "}");
      }));
    }
    std::map<std::string, std::string> replied;
    bool answered = true;
    for (auto& f : replies) {
      const httplib::Result res = f.get();
      EXPECT_TRUE(res && res->status == 200) << (res ? res->body : "no answer");
      if (!res || res->status != 200) {
        answered = false;
        continue;
      }
      EXPECT_EQ(res->body.find("saveError\":\""), std::string::npos) << res->body;
      const auto p = json::parse(res->body);
      EXPECT_TRUE(p);
      if (!p) {
        answered = false;
        continue;
      }
      replied[p->find("id")->as_string()] = json::write(*p->find("edits"));
    }
    for (auto& [id, e] : replied) edits[id] = e;
    return answered;
  }
};

// A Sync Batch of the Light group over ten photos (eight CR2 copies, a JPEG and the DNG), its
// undo and its redo as the page sends them (each photo's edits of the step's other side, replayed
// from those it left), each raced by a rating or a pick of one of them sent 0-40 ms later on
// another connection, for sidecars and for a DNG that keeps its marks in its own file. Every
// mark answered as saved is in its file after each step, as exiftool reads it, and the session
// shows it: no step's putting back of what it found takes it away.
TEST(LoopbackProcess, BatchUndoAndRedoKeepEveryMarkSavedWhileTheyRan) {
  namespace files = metadata::test_files;
  namespace json = trevanoke::base::json;
  if (const std::string why = BatchRaceShoot::missing(); !why.empty()) GTEST_SKIP() << why;
  constexpr int kRounds = 5;
  std::mt19937 random(20270101);
  int lost = 0;
  int acknowledged = 0;
  for (const std::string mode : {"sidecar", "embed"}) {
    SCOPED_TRACE(mode);
    BatchRaceShoot race(mode);
    ASSERT_TRUE(race.open());
    auto& holders = race.holders;
    const auto post = [&](const std::string& command, const std::string& args) {
      return race.post(command, args);
    };
    const std::string& in_mode = race.in_mode;
    const std::map<std::string, std::string>& ids = race.ids;
    std::map<std::string, std::string>& edits = race.edits;
    // By file name, the rating and the PickLabel of the last mark answered as saved.
    std::map<std::string, std::pair<std::string, std::string>> marks;
    int mark_count = 0;
    // A mark of a photo picked at random, sent `after` the step on another connection.
    const auto mark = [&](std::chrono::microseconds after) {
      auto it = ids.begin();
      std::advance(it, random() % ids.size());
      const bool rating = random() % 2 == 0;
      const int value = ++mark_count;
      return std::async(
          std::launch::async, [&, name = it->first, id = it->second, rating, value, after] {
            std::this_thread::sleep_for(after);
            const int stars = value % 5 + 1;
            const int flag = value % 2 == 0 ? 1 : -1;
            auto r = post(rating ? "set_photo_rating" : "set_photo_flag",
                          R"({"ids":[")" + id + "\"]," +
                              (rating ? "\"rating\":" + std::to_string(stars)
                                      : "\"flag\":" + std::to_string(flag)) +
                              in_mode + "}");
            return std::tuple{name, rating, rating ? std::to_string(stars) : (flag > 0 ? "3" : "1"),
                              save_errors(r)};
          });
    };
    // Every photo's file holds the step's exposure, too: an undo or redo a mark's write reached
    // the file before still sets it.
    const auto check = [&](const std::string& step, double exposure) {
      std::string list;
      for (const auto& [name, holder] : holders) list += " " + files::quoted(holder);
      std::istringstream held(
          files::run("exiftool -q -q -m -f -T -FileName -XMP-xmp:Rating -XMP-digiKam:PickLabel "
                     "-XMP-crs:Exposure2012" +
                     list + " 2>/dev/null"));
      // A sidecar the undo removed gives no line: it holds no mark.
      std::map<fs::path, std::pair<std::string, std::string>> in_files;
      for (std::string line; std::getline(held, line);) {
        std::istringstream fields(line);
        std::string file, rating, pick, exposed;
        std::getline(fields, file, '\t');
        std::getline(fields, rating, '\t');
        std::getline(fields, pick, '\t');
        std::getline(fields, exposed, '\t');
        in_files[file] = {rating, pick};
        const double held_exposure = exposed == "-" ? 0.0 : std::atof(exposed.c_str());
        if (std::fabs(held_exposure - exposure) > 0.01) {
          ++lost;
          ADD_FAILURE() << step << ": " << file << " holds the exposure " << exposed << " (wanted "
                        << exposure << ")";
        }
      }
      const auto got = post("get_session", "{}");
      const auto shown = json::parse(got ? got->body : std::string("{}"));
      std::map<std::string, std::pair<std::string, std::string>> in_session;
      if (shown && shown->find("photos")) {
        for (const auto& p : shown->find("photos")->as_array()) {
          const int flag = static_cast<int>(p.find("flag")->as_double());
          in_session[p.find("filename")->as_string()] = {
              std::to_string(static_cast<int>(p.find("rating")->as_double())), flag > 0   ? "3"
                                                                               : flag < 0 ? "1"
                                                                                          : "0"};
        }
      }
      for (const auto& [name, want] : marks) {
        const auto& file = in_files[holders[name].filename()];
        const bool kept = (want.first.empty() || file.first == want.first) &&
                          (want.second.empty() || file.second == want.second);
        const bool shown_kept = (want.first.empty() || in_session[name].first == want.first) &&
                                (want.second.empty() || in_session[name].second == want.second);
        if (!kept || !shown_kept) {
          ++lost;
          ADD_FAILURE() << step << ": " << name << " holds " << file.first << "/" << file.second
                        << ", shows " << in_session[name].first << "/" << in_session[name].second
                        << " (wanted " << want.first << "/" << want.second << ")";
        }
      }
    };
    const auto collect = [&](auto& marked) {
      auto [name, rating, value, errors] = marked.get();
      if (!errors || errors->empty() || !errors->front().empty()) return;
      ++acknowledged;
      (rating ? marks[name].first : marks[name].second) = value;
    };
    for (int round = 0; round < kRounds; ++round) {
      const std::string r = "round " + std::to_string(round);
      // The batch: the exposure of the first photo, Light group alone.
      const std::map<std::string, std::string> before = edits;
      auto marked = mark(std::chrono::microseconds(random() % 40'000));
      ASSERT_TRUE(race.sync_exposure(round % 2 == 0 ? "0.75" : "-0.5"));
      std::map<std::string, std::string> after = edits;
      collect(marked);
      // The exposure the batch sets, and the one before it, which the last round's redo left.
      const double exposure = round % 2 == 0 ? 0.75 : -0.5;
      const double exposure_before = round == 0 ? 0.0 : round % 2 == 0 ? -0.5 : 0.75;
      check(r + ", the batch", exposure);
      // Its undo, then its redo, every photo's at once, as the page sends them.
      for (const bool undo : {true, false}) {
        marked = mark(std::chrono::microseconds(random() % 40'000));
        const std::map<std::string, std::string> current = edits;
        ASSERT_TRUE(race.replay(undo ? before : after, undo ? after : current));
        collect(marked);
        check(r + (undo ? ", the undo" : ", the redo"), undo ? exposure_before : exposure);
      }
    }
  }
  EXPECT_EQ(lost, 0) << "of " << acknowledged << " acknowledged marks";
}

// The same Sync Batch, undo and redo, each raced by a slider of one of the photos (its
// saturation) saved 0-40 ms later on another connection, with the page's edits of the photo it
// sent. Every saturation answered as saved is in its file after each step, as exiftool reads it,
// and the session shows it: no step takes away an edit saved while it ran, nor one whose own
// write the batch's write made.
TEST(LoopbackProcess, BatchUndoAndRedoKeepEverySliderSavedWhileTheyRan) {
  namespace files = metadata::test_files;
  namespace json = trevanoke::base::json;
  if (const std::string why = BatchRaceShoot::missing(); !why.empty()) GTEST_SKIP() << why;
  constexpr int kRounds = 4;
  std::mt19937 random(20270102);
  int lost = 0;
  int acknowledged = 0;
  for (const std::string mode : {"sidecar", "embed"}) {
    SCOPED_TRACE(mode);
    BatchRaceShoot race(mode);
    ASSERT_TRUE(race.open());
    auto& holders = race.holders;
    const auto post = [&](const std::string& command, const std::string& args) {
      return race.post(command, args);
    };
    const std::string& in_mode = race.in_mode;
    const std::map<std::string, std::string>& ids = race.ids;
    std::map<std::string, std::string>& edits = race.edits;
    const auto with_saturation = [](const std::string& e, int value) {
      return std::regex_replace(e, std::regex(R"("saturation":[^,}]*)"),
                                "\"saturation\":" + std::to_string(value));
    };
    // By file name, the saturation of the last slider answered as saved.
    std::map<std::string, int> slid;
    int slide_count = 0;
    // A slider of a photo picked at random, sent `after` the step on another connection.
    const auto slide = [&](std::chrono::microseconds after) {
      auto it = ids.begin();
      std::advance(it, random() % ids.size());
      const int value = ++slide_count % 90 + 5;
      const std::string sent = with_saturation(edits.at(it->second), value);
      return std::async(std::launch::async, [&, name = it->first, id = it->second, value, sent,
                                             after] {
        std::this_thread::sleep_for(after);
        auto r = post("update_photo_edits",
                      R"({"id":")" + id + R"(","persist":true,"edits":)" + sent + in_mode + "}");
        bool saved = r && r->status == 200 && r->body.find("saveError\":\"") == std::string::npos;
        EXPECT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
        return std::tuple{name, id, value, saved};
      });
    };
    const auto check = [&](const std::string& step) {
      std::string list;
      for (const auto& [name, holder] : holders) list += " " + files::quoted(holder);
      std::istringstream held(files::run("exiftool -q -q -m -f -T -FileName -XMP-crs:Saturation" +
                                         list + " 2>/dev/null"));
      std::map<fs::path, std::string> in_files;
      for (std::string line; std::getline(held, line);) {
        std::istringstream fields(line);
        std::string file, saturation;
        std::getline(fields, file, '\t');
        std::getline(fields, saturation, '\t');
        in_files[file] = saturation;
      }
      const auto got = post("get_session", "{}");
      const auto shown = json::parse(got ? got->body : std::string("{}"));
      std::map<std::string, int> in_session;
      if (shown && shown->find("photos")) {
        for (const auto& p : shown->find("photos")->as_array()) {
          in_session[p.find("filename")->as_string()] =
              static_cast<int>(std::lround(p.find("edits")->find("saturation")->as_double()));
        }
      }
      for (const auto& [name, want] : slid) {
        const std::string& file = in_files[holders[name].filename()];
        const std::string wanted = (want > 0 ? "+" : "") + std::to_string(want);
        if (file != wanted || in_session[name] != want) {
          ++lost;
          ADD_FAILURE() << step << ": " << name << " holds " << file << ", shows "
                        << in_session[name] << " (wanted " << want << ")";
        }
      }
    };
    // A saturation answered as saved is the page's, on each side of the step too.
    const auto collect = [&](auto& sliding, std::map<std::string, std::string>* sides) {
      auto [name, id, value, saved] = sliding.get();
      if (!saved) return;
      ++acknowledged;
      slid[name] = value;
      edits[id] = with_saturation(edits[id], value);
      for (int i = 0; i < 2; ++i) sides[i][id] = with_saturation(sides[i][id], value);
    };
    for (int round = 0; round < kRounds; ++round) {
      const std::string r = "round " + std::to_string(round);
      std::map<std::string, std::string> sides[2] = {edits, {}};  // before, after
      auto sliding = slide(std::chrono::microseconds(random() % 40'000));
      ASSERT_TRUE(race.sync_exposure(round % 2 == 0 ? "0.75" : "-0.5"));
      sides[1] = edits;
      collect(sliding, sides);
      check(r + ", the batch");
      for (const bool undo : {true, false}) {
        sliding = slide(std::chrono::microseconds(random() % 40'000));
        const std::map<std::string, std::string> current = edits;
        ASSERT_TRUE(race.replay(sides[undo ? 0 : 1], undo ? sides[1] : current));
        collect(sliding, sides);
        check(r + (undo ? ", the undo" : ", the redo"));
      }
    }
  }
  EXPECT_EQ(lost, 0) << "of " << acknowledged << " acknowledged sliders";
}

// A DNG another program rewrites in place, as exiftool's -overwrite_original_in_place does (a
// script writes a longer version over it from its start, in chunks), while ratings of it are
// saved: a save that finds it short of the data its directories name says that it changed and
// tries again, and never refuses it as a DNG that does not hold all its data.
TEST(LoopbackProcess, ADngRewrittenInPlaceDuringItsSavesIsTakenForChangedNotCut) {
  namespace files = metadata::test_files;
  if (!fs::exists(files::kDng)) GTEST_SKIP() << "no rawsamples";
  if (!files::have("exiftool") || !files::have("python3")) GTEST_SKIP() << "no exiftool or python3";
  TempDir dir;
  const fs::path shoot = dir.path() / "shoot";
  fs::create_directories(shoot);
  const fs::path dng = shoot / "CLIP_0001.dng";
  const fs::path shorter = dir.path() / "shorter.dng";
  const fs::path longer = dir.path() / "longer.dng";
  for (const fs::path& p : {dng, shorter, longer}) {
    fs::copy_file(files::kDng, p);
    fs::permissions(p, fs::perms::owner_write, fs::perm_options::add);
  }
  // exiftool puts the longer version's 200 kB packet ahead of the tiles and moves them on.
  const fs::path caption = dir.path() / "caption.txt";
  std::ofstream(caption) << std::string(200'000, 'x');
  ASSERT_EQ(std::system(("exiftool -q -q -m -overwrite_original '-XMP-dc:Description<=" +
                         caption.string() + "' " + files::quoted(longer))
                            .c_str()),
            0);
  ASSERT_GT(fs::file_size(longer), fs::file_size(shorter) + 150'000);
  const fs::path script = dir.path() / "rewrite_in_place.py";
  const fs::path done = dir.path() / "done";
  // The head, with the directories and the packet, goes in one write, so that a save reads
  // one whole packet or the other; the tiles follow in chunks.
  std::ofstream(script) << "import sys, time\n"
                           "target, done, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])\n"
                           "versions = [open(p, 'rb').read() for p in sys.argv[4:]]\n"
                           "end = time.time() + seconds\n"
                           "while time.time() < end:\n"
                           "    for data in versions:\n"
                           "        with open(target, 'r+b', buffering=0) as f:\n"
                           "            f.write(data[:262144])\n"
                           "            for at in range(262144, len(data), 65536):\n"
                           "                f.write(data[at:at + 65536])\n"
                           "                time.sleep(0.001)\n"
                           "            f.truncate(len(data))\n"
                           "        time.sleep(0.01)\n"
                           "open(done, 'w').close()\n";

  ServeProcess process(dir);
  std::optional<Served> served = connect_to(process);
  ASSERT_TRUE(served);
  auto ids = open_folder_ids(*served->client, served->token, shoot);
  ASSERT_TRUE(ids && ids->contains(dng.filename().string()));
  const std::string id = (*ids)[dng.filename().string()];
  ASSERT_EQ(std::system(("python3 " + files::quoted(script) + " " + files::quoted(dng) + " " +
                         files::quoted(done) + " 3 " + files::quoted(longer) + " " +
                         files::quoted(shorter) + " &")
                            .c_str()),
            0);
  int saves = 0;
  std::map<std::string, int> refused;
  const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!fs::exists(done) && std::chrono::steady_clock::now() < guard) {
    const auto errors = save_errors(served->client->Post(
        "/ipc/set_photo_rating", bearer(served->token),
        R"({"ids":[")" + id + R"("],"rating":)" + std::to_string(saves % 5 + 1) + "}",
        "application/json"));
    ASSERT_TRUE(errors && errors->size() == 1u);
    ++saves;
    const std::string& why = errors->front();
    if (why.empty()) continue;
    ++refused[why.find("changed by another program") != std::string::npos ? "changed" : why];
  }
  ASSERT_TRUE(fs::exists(done));
  for (const auto& [why, count] : refused) {
    EXPECT_EQ(why, "changed") << count << " of " << saves << " saves";
  }
  std::cout << saves << " saves, " << (refused.contains("changed") ? refused["changed"] : 0)
            << " found the DNG changed by the rewrite\n";
}

// The staged copies of the DNG saves in a folder, by name.
std::set<std::string> staged_copies(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".pelquora-dng-tmp-")) names.insert(name);
  }
  return names;
}

// Served processes killed while they save a DNG's embedded XMP leave its staged copy (the whole
// DNG) beside it; the next one to open the folder removes those, and a copy some writer still
// holds stays: a live process's, and one whose number is not running here (a writer in another
// PID space or on another machine) but whose lock is held.
TEST(LoopbackProcess, OpeningAFolderRemovesTheStagedDngCopiesOfKilledSavesAlone) {
  namespace files = metadata::test_files;
  if (!fs::exists(files::kDng)) GTEST_SKIP() << "no rawsamples";
  TempDir dir;
  const fs::path shoot = dir.path() / "shoot";
  fs::create_directories(shoot);
  const fs::path dng = shoot / "IMG_1.dng";
  fs::copy_file(files::kDng, dng);
  fs::permissions(dng, fs::perms::owner_write, fs::perm_options::add);

  // Kills during saves until one has left its copy (a kill falls inside a save about 1 in 3).
  std::mt19937 random(5952);
  std::set<std::string> left;
  for (int round = 0; round < 12 && left.empty(); ++round) {
    ServeProcess process(dir);
    std::optional<Served> served = connect_to(process);
    ASSERT_TRUE(served);
    auto ids = open_folder_ids(*served->client, served->token, shoot);
    ASSERT_TRUE(ids && ids->contains("IMG_1.dng"));
    const std::string id = (*ids)["IMG_1.dng"];
    std::atomic<bool> stop{false};
    std::thread rater([&, port = served->port, token = served->token] {
      httplib::Client cli("127.0.0.1", port);
      for (int i = 0; !stop; ++i) {
        (void)cli.Post("/ipc/set_photo_rating", bearer(token),
                       R"({"ids":[")" + id + R"("],"rating":)" + std::to_string(i % 5 + 1) + "}",
                       "application/json");
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30 + random() % 120));
    process.signal(SIGKILL);
    ASSERT_TRUE(process.wait_exit(std::chrono::seconds(10)));
    stop = true;
    rater.join();
    left = staged_copies(shoot);
  }
  std::cout << (left.empty() ? "no kill fell inside a save; " : "a killed save left its copy; ")
            << "a killed writer's copy is also made by hand\n";

  // A writer that ended without its cleanup: its number no longer runs, and no one holds its
  // copy.
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  ::waitpid(gone, nullptr, 0);
  const fs::path abandoned = shoot / (".pelquora-dng-tmp-" + std::to_string(gone) + "-1.dng");
  std::ofstream(abandoned) << "left";
  // A live writer in another process: its copy locked while it runs.
  int ready[2];
  int release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    char name[128];
    std::snprintf(name, sizeof name, "%s/.pelquora-dng-tmp-%d-7.dng", shoot.c_str(),
                  static_cast<int>(::getpid()));
    const int fd = ::open(name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    const char ok = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 'y' : 'n';
    (void)!::write(ready[1], &ok, 1);
    char c;
    (void)!::read(release[0], &c, 1);
    ::_exit(0);
  }
  char ok = 'n';
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, 'y');
  const fs::path live = shoot / (".pelquora-dng-tmp-" + std::to_string(writer) + "-7.dng");
  // A writer whose number is not running here, holding its copy locked.
  const pid_t elsewhere = ::fork();
  if (elsewhere == 0) ::_exit(0);
  ASSERT_GT(elsewhere, 0);
  ::waitpid(elsewhere, nullptr, 0);
  const fs::path remote = shoot / (".pelquora-dng-tmp-" + std::to_string(elsewhere) + "-3.dng");
  const int remote_fd = ::open(remote.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(remote_fd, 0);
  ASSERT_EQ(::flock(remote_fd, LOCK_EX | LOCK_NB), 0);

  {
    ServeProcess process(dir);
    std::optional<Served> served = connect_to(process);
    ASSERT_TRUE(served);
    auto ids = open_folder_ids(*served->client, served->token, shoot);
    ASSERT_TRUE(ids && ids->contains("IMG_1.dng"));
    EXPECT_EQ(staged_copies(shoot),
              (std::set<std::string>{live.filename().string(), remote.filename().string()}));
    // The folder's saves go on beside the copies that stay.
    const auto errors = save_errors(served->client->Post(
        "/ipc/set_photo_rating", bearer(served->token),
        R"({"ids":[")" + (*ids)["IMG_1.dng"] + R"("],"rating":4})", "application/json"));
    ASSERT_TRUE(errors && errors->size() == 1u);
    EXPECT_EQ(errors->front(), "");
    EXPECT_TRUE(fs::exists(live));
    EXPECT_TRUE(fs::exists(remote));
  }
  (void)!::write(release[1], "x", 1);
  ::waitpid(writer, nullptr, 0);
  ::close(remote_fd);
  for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
}

// Opens each FIFO's writing end, once armed, until it stops: a reader blocked in its open goes
// on (and reads an empty file), so a server that waits on one cannot hold the test forever.
class FifoReleaser {
 public:
  explicit FifoReleaser(std::vector<fs::path> fifos)
      : fifos_(std::move(fifos)), thread_([this] { run(); }) {}
  ~FifoReleaser() {
    stop_ = true;
    thread_.join();
  }
  void arm() { armed_ = true; }

 private:
  void run() {
    while (!stop_) {
      if (armed_) {
        for (const fs::path& f : fifos_) {
          const int fd = ::open(f.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
          if (fd >= 0) ::close(fd);
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  const std::vector<fs::path> fifos_;
  std::atomic<bool> armed_{false}, stop_{false};
  std::thread thread_;
};

// A photo replaced by a FIFO after the scan, a JPEG and a raw: each ask about it answers within
// seconds with an error, nothing waits on the FIFO, and the other photos' previews and the open of
// another folder answer after them.
TEST(LoopbackProcess, APhotoReplacedByAFifoAnswersWithAnError) {
  const fs::path mate = "/usr/share/backgrounds/mate/nature";
  const fs::path raw = "/usr/share/doc/rawtran/IMG_5952.CR2";
  if (!fs::exists(mate / "Aqua.jpg") || !fs::exists(raw)) GTEST_SKIP() << "test photos missing";
  TempDir dir;
  const fs::path shoot = dir.path() / "shoot", other = dir.path() / "other";
  fs::create_directories(shoot);
  fs::create_directories(other);
  fs::copy_file(mate / "Aqua.jpg", shoot / "Aqua.jpg");
  fs::copy_file(mate / "Dune.jpg", shoot / "Dune.jpg");
  fs::copy_file(raw, shoot / "IMG_5952.CR2");
  fs::copy_file(mate / "Garden.jpg", other / "Garden.jpg");
  const std::vector<fs::path> fifos = {shoot / "Aqua.jpg", shoot / "IMG_5952.CR2"};
  FifoReleaser releaser(fifos);
  ServeProcess process(dir);
  struct Arm {
    FifoReleaser& r;
    ~Arm() { r.arm(); }
  } arm{releaser};
  const std::optional<Served> served = connect_to(process);
  ASSERT_TRUE(served);
  const int port = served->port;
  const std::string token = served->token;
  auto opened = open_folder_ids(*served->client, token, shoot);
  ASSERT_TRUE(opened);
  std::map<std::string, std::string> ids = std::move(*opened);
  ASSERT_EQ(ids.size(), 3u);
  for (const fs::path& f : fifos) {
    fs::remove(f);
    ASSERT_EQ(::mkfifo(f.c_str(), 0644), 0);
  }

  // The asks, started in this order a moment apart, each on a connection of its own: two
  // previews of each FIFO (as many as previews render at once), a rating of each, a preview of
  // the photo still there and, once it has answered, the open of another folder. All must answer
  // within the bound.
  struct Ask {
    std::string what;
    std::future<std::pair<int, std::string>> answer;
  };
  std::vector<Ask> asks;
  auto ask = [&](std::string what, std::function<httplib::Result(httplib::Client&)> send) {
    asks.push_back({std::move(what), std::async(std::launch::async, [port, send] {
                      httplib::Client c("127.0.0.1", port);
                      c.set_read_timeout(120, 0);
                      auto res = send(c);
                      return res ? std::pair(res->status, res->body) : std::pair(-1, std::string());
                    })});
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  };
  auto preview = [&](const std::string& name) {
    ask("preview of " + name, [id = ids[name], token](httplib::Client& c) {
      return c.Get("/pelquora-img/preview/" + id + "?max=400", bearer(token));
    });
  };
  auto post = [&](std::string what, const std::string& command, const std::string& body) {
    ask(std::move(what), [command, body, token](httplib::Client& c) {
      return c.Post("/ipc/" + command, bearer(token), body, "application/json");
    });
  };
  for (const char* name : {"Aqua.jpg", "IMG_5952.CR2"}) {
    preview(name);
    preview(name);
  }
  for (const char* name : {"Aqua.jpg", "IMG_5952.CR2"})
    post(std::string("rating of ") + name, "set_photo_rating",
         R"({"ids":[")" + ids[name] + R"("],"rating":3})");
  preview("Dune.jpg");
  // The other folder opens once the photo still there has answered: a preview asked before the
  // open but answered after it is answered as superseded, however long the machine takes.
  EXPECT_EQ(asks.back().answer.wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "no answer to the preview of Dune.jpg";
  post("open of another folder", "open_folder", R"({"path":")" + other.string() + R"("})");

  // A read that waits for a writer waits for ever: the bound is long enough for a loaded machine.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  std::map<std::string, std::vector<std::pair<int, std::string>>> answers;
  for (Ask& a : asks) {
    if (a.answer.wait_until(deadline) != std::future_status::ready) {
      ADD_FAILURE() << "no answer to the " << a.what;
      continue;
    }
    answers[a.what].push_back(a.answer.get());
  }
  releaser.arm();  // what is still waiting goes on, and the asks end with it
  for (const char* name : {"Aqua.jpg", "IMG_5952.CR2"}) {
    for (const auto& [status, body] : answers["preview of " + std::string(name)]) {
      EXPECT_NE(status, 200) << name;
      EXPECT_NE(body.find("not a regular file"), std::string::npos) << name << ": " << body;
    }
    for (const auto& [status, body] : answers["rating of " + std::string(name)]) {
      EXPECT_EQ(status, 200) << name << ": " << body;
    }
  }
  for (const auto& [status, body] : answers["preview of Dune.jpg"]) EXPECT_EQ(status, 200) << body;
  for (const auto& [status, body] : answers["open of another folder"]) {
    EXPECT_EQ(status, 200) << body;
    EXPECT_NE(body.find("Garden.jpg"), std::string::npos) << body;
  }
}

// The most memory the process has held so far, in KiB (VmHWM of /proc/PID/status); 0 when it
// cannot be read.
uint64_t peak_resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6));
  }
  return 0;
}

// What one answer may take at most here, on a machine as loaded as CI's (the whole suite beside
// it, load averages past 60): a guard against a hang, not a speed target; the answers and the
// peak memory are the real measure.
constexpr double kAnswerGuardSeconds = 60.0;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The files named `*extension` in the served process's cache folder `folder` (under its
// "pelquora-editor"), none while it is missing.
std::size_t cache_files(const TempDir& dir, const char* folder, std::string_view extension) {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& e :
       fs::directory_iterator(dir.path() / "cache" / "pelquora-editor" / folder, ec)) {
    n += e.path().extension() == extension;
  }
  return n;
}

// Waits, within a guard against a hang, until the cache folder holds `n` such files: the end of
// the background work that writes them, observed where it leaves its result; `each_look` runs
// before each look. False at the guard.
bool wait_for_cache_files(const TempDir& dir, const char* folder, std::string_view extension,
                          std::size_t n, const std::function<void()>& each_look = {}) {
  const auto start = std::chrono::steady_clock::now();
  while (cache_files(dir, folder, extension) < n) {
    if (each_look) each_look();
    if (seconds_since(start) > 4 * kAnswerGuardSeconds) {
      ADD_FAILURE() << cache_files(dir, folder, extension) << " of " << n << " " << folder
                    << " files kept after " << seconds_since(start) << " s";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// The fields of /proc/PID/task/TID/stat from the third (the state) on: field N is [N - 3].
std::vector<std::string> thread_stat_fields(pid_t pid, const std::string& tid) {
  std::string stat;
  std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/task/" + tid + "/stat"), stat);
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream rest(stat.substr(close + 1));
  return {std::istream_iterator<std::string>(rest), {}};
}

// The fields of the process's thread named "camera-looks" while it runs at the lowest priority
// (the idle scheduling class), which the thread is then lent the ordinary priority from, where
// the caller may: the camera-look fit runs only on processors nothing else wants, which a
// machine as loaded as CI's may not leave it for minutes, and a test waits for its end. None
// when no such thread is seen so.
std::optional<std::vector<std::string>> lift_idle_camera_looks(pid_t pid) {
  std::optional<std::vector<std::string>> seen;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::string name;
    std::ifstream(task.path() / "comm") >> name;
    if (name != "camera-looks") continue;
    auto fields = thread_stat_fields(pid, task.path().filename());
    if (fields.size() < 39 || fields[41 - 3] != std::to_string(SCHED_IDLE)) continue;
    const pid_t tid = std::stoi(task.path().filename().string());
    const sched_param ordinary{};
    (void)sched_setscheduler(tid, SCHED_OTHER, &ordinary);
    (void)setpriority(PRIO_PROCESS, static_cast<id_t>(tid), 0);
    seen = std::move(fields);
  }
  return seen;
}

// The thumbnails the opening makes ahead of the grid (one for each photo, at the grid's size),
// each asked for as the grid does: once every answer is in, each is made and kept, and no such
// work is left running (a photo a worker is making answers when the worker has made it).
void ask_for_the_grid_thumbnails(httplib::Client& cli, const std::string& token,
                                 const trevanoke::base::json::Value& session) {
  for (const auto& photo : session.find("photos")->as_array()) {
    auto res =
        cli.Get("/pelquora-img/thumb/" + photo.find("id")->as_string() + "?max=440", bearer(token));
    EXPECT_TRUE(res && res->status == 200)
        << photo.find("filename")->as_string() << ": " << (res ? res->body : "no answer");
  }
}

// Reads the server's peak resident size every 20 ms and ends the server with SIGKILL once it
// passes 3 GiB, so that a fault costs the test and not the machine.
class MemoryWatch {
 public:
  explicit MemoryWatch(const ServeProcess& process)
      : thread_([this, &process] {
          while (!done_) {
            seen_ = std::max<uint64_t>(seen_, peak_resident_kib(process.pid()));
            if (seen_ > (uint64_t{3} << 20)) {
              ended_ = true;
              process.signal(SIGKILL);
              return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
        }) {}
  ~MemoryWatch() { finish(); }
  MemoryWatch(const MemoryWatch&) = delete;
  MemoryWatch& operator=(const MemoryWatch&) = delete;

  // The peak last read, kept when the watch ended the server.
  uint64_t seen() const { return seen_; }
  // Ends the watch, at the latest as the test ends: a failure when it ended the server.
  void finish() {
    if (!thread_.joinable()) return;
    done_ = true;
    thread_.join();
    EXPECT_FALSE(ended_) << "the server passed 3 GiB";
  }

 private:
  std::atomic<bool> done_{false};
  std::atomic<bool> ended_{false};
  std::atomic<uint64_t> seen_{0};
  std::thread thread_;
};

// A cull that marks as it goes, through the served process, of a shoot of JPEGs beside the GoPro
// raw, whose picture the engine cannot read: the analysis tells its progress once for each photo,
// 1 to n in order (a bar that follows it never steps back), each JPEG's mark is saved to its
// sidecar, and the raw, left to review with no mark, gets nothing written: no sidecar beside it.
TEST(LoopbackProcess, AMarkingCullTellsItsProgressInOrderAndWritesNothingForAnUnreadPhoto) {
  const fs::path jpeg = "/usr/share/backgrounds/mate/nature/Aqua.jpg";
  const fs::path gpr = "../shared/rawsamples/GoPro_HERO7-Black_GOPR8513.GPR";
  if (!fs::exists(jpeg) || !fs::exists(gpr)) GTEST_SKIP() << "test photos missing";
  TempDir dir;
  const fs::path shoot = dir.path() / "shoot";
  fs::create_directories(shoot);
  constexpr std::size_t kJpegs = 31;
  for (std::size_t i = 0; i < kJpegs; ++i)
    fs::copy_file(jpeg, shoot / ("IMG_" + std::to_string(100 + i) + ".jpg"));
  fs::copy_file(gpr, shoot / "GOPR8513.GPR");
  ServeProcess process(dir);
  const std::optional<Served> served = connect_to(process);
  ASSERT_TRUE(served);
  const auto& [port, token, client] = *served;
  const auto ids = open_folder_ids(*client, token, shoot);
  ASSERT_TRUE(ids);
  const std::size_t n = ids->size();
  ASSERT_EQ(n, kJpegs + 1);

  // The page's event stream, read until the marks are being saved (after every analysis event).
  std::mutex mutex;
  std::condition_variable changed;
  bool connected = false;
  std::string stream;
  std::thread reader([&] {
    httplib::Client cli("127.0.0.1", port);
    cli.set_read_timeout(static_cast<time_t>(kAnswerGuardSeconds), 0);
    cli.Get("/events", bearer(token), [&](const char* data, size_t size) {
      std::lock_guard lock(mutex);
      stream.append(data, size);
      connected = true;
      changed.notify_all();
      return stream.find("Saving AI cull flags") == std::string::npos;
    });
    std::lock_guard lock(mutex);
    connected = true;
    changed.notify_all();
  });
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return connected; });
  }
  auto culled = client->Post("/ipc/run_ai_cull", bearer(token),
                             R"({"options":{"autoApplyFlags":true}})", "application/json");
  reader.join();
  ASSERT_TRUE(culled);
  ASSERT_EQ(culled->status, 200) << culled->body;
  const auto reply = trevanoke::base::json::parse(culled->body);
  ASSERT_TRUE(reply);

  std::vector<uint64_t> told;
  for (std::size_t at = stream.find("event: job-progress\ndata: "); at != std::string::npos;
       at = stream.find("event: job-progress\ndata: ", at + 1)) {
    const std::size_t from = at + std::string_view("event: job-progress\ndata: ").size();
    const auto event =
        trevanoke::base::json::parse(stream.substr(from, stream.find('\n', from) - from));
    ASSERT_TRUE(event) << stream.substr(at, 200);
    if (event->find("label")->as_string().starts_with("Checking sharpness")) {
      EXPECT_EQ(event->find("total")->as_unsigned(), n);
      told.push_back(event->find("done")->as_unsigned());
    }
  }
  std::vector<uint64_t> in_order(n);
  std::iota(in_order.begin(), in_order.end(), uint64_t{1});
  EXPECT_EQ(told, in_order);

  for (const auto& p : reply->find("photos")->as_array()) {
    const std::string name = p.find("filename")->as_string();
    const std::string status = p.find("cull")->find("status")->as_string();
    if (name == "GOPR8513.GPR") {
      EXPECT_EQ(status, "review") << culled->body;
      EXPECT_EQ(p.find("flag")->as_double(), 0.0);
    } else {
      EXPECT_NE(status, "review") << name;
      EXPECT_TRUE(fs::exists(shoot / (name + ".xmp"))) << name;
    }
  }
  EXPECT_EQ(reply->find("savedMetadata")->as_unsigned(), kJpegs);
  for (const auto& e : fs::directory_iterator(shoot))
    EXPECT_FALSE(e.path().stem() == "GOPR8513" && e.path().extension() != ".GPR") << e.path();
}

// Sparse files under a raw name, one of 3 GB all zeros and one of 5 GB that is a real CR2
// followed by zeros, in a shoot beside a real photo: the
// folder opens, the zeros file's preview and thumbnail are refused with their reason, the real
// photos are still served, and the server never holds near the files' size.
TEST(LoopbackProcess, HugeFilesUnderARawNameAreReadOnlyWhereTheirHeaderPoints) {
  const fs::path jpeg = "/usr/share/backgrounds/mate/nature/Aqua.jpg";
  const fs::path raw = "/usr/share/doc/rawtran/IMG_5952.CR2";
  if (!fs::exists(jpeg) || !fs::exists(raw)) GTEST_SKIP() << "test photos missing";
  TempDir dir;
  const fs::path shoot = dir.path() / "shoot";
  fs::create_directories(shoot);
  fs::copy_file(jpeg, shoot / "Aqua.jpg");
  constexpr std::uintmax_t kHuge = std::uintmax_t{3} << 30;
  {
    std::ofstream(shoot / "huge.CR2").close();
    fs::resize_file(shoot / "huge.CR2", kHuge);
    fs::copy_file(raw, shoot / "headed.CR2");
    fs::resize_file(shoot / "headed.CR2", std::uintmax_t{5} << 30);
  }
  ServeProcess process(dir);
  const std::optional<Served> served = connect_to(process);
  ASSERT_TRUE(served);
  const auto& [port, token, client] = *served;
  httplib::Client& cli = *client;
  auto opened = open_folder_ids(cli, token, shoot);
  ASSERT_TRUE(opened);
  std::map<std::string, std::string> ids = std::move(*opened);
  ASSERT_EQ(ids.size(), 3u);

  auto get = [&](const std::string& kind, const std::string& name) {
    auto res = cli.Get("/pelquora-img/" + kind + "/" + ids[name] + "?max=400", bearer(token));
    return res ? std::pair(res->status, res->body) : std::pair(-1, std::string());
  };
  for (const char* kind : {"preview", "thumb"}) {
    const auto [status, body] = get(kind, "huge.CR2");
    EXPECT_TRUE(status == 415 || status == 422) << kind << ": " << status << " " << body;
    EXPECT_FALSE(body.empty()) << kind;
  }
  for (const char* name : {"headed.CR2", "Aqua.jpg"}) {
    EXPECT_EQ(get("preview", name).first, 200) << name;
    EXPECT_EQ(get("thumb", name).first, 200) << name;
  }
  const uint64_t peak = peak_resident_kib(process.pid());
  EXPECT_GT(peak, 0u);
  EXPECT_LT(peak, uint64_t{1} << 20) << "peak resident KiB";
}

// Crafted raw files whose declarations reach far past their data, in one folder: CR2s whose
// embedded JPEG is declared to run to their ends (1.2, 2.6 and 3.5 GB), DNGs declaring a sensor
// no camera reaches or one their strips' distinct bytes cannot fill (3 GB), 2 GiB of strips over
// the first 4 GiB of a 20 GB file, 65,535 one-byte strips or 262,144 one-byte tiles of a 100 GB
// file, and a valid CRW of 2.3 GB. The folder opens in seconds; each photo's thumbnail and
// preview answer in seconds, with a picture where the data allows one and the reason otherwise;
// and the served process never holds 1.5 GiB. A watch ends the server past 3 GiB.
TEST(LoopbackProcess, CraftedRawDeclarationsAreBoundedBeforeTheyAreRead) {
  namespace crafted = trevanoke::decode::testing;
  const fs::path cr2 = "/usr/share/doc/rawtran/IMG_5952.CR2";
  const fs::path crw = "../shared/rawsamples/Canon_EOS-D30.CRW";
  if (!fs::exists(cr2) || !fs::exists(crw)) GTEST_SKIP() << "test photos missing";
  TempDir dir;
  const fs::path shoot = dir.path() / "shoot";
  fs::create_directories(shoot);
  constexpr uint64_t kGB = 1'000'000'000;
  constexpr uint32_t kAt = 16 << 20;
  ASSERT_TRUE(crafted::write_cr2_with_long_preview(cr2, shoot / "a12.CR2", 12 * kGB / 10));
  ASSERT_TRUE(crafted::write_cr2_with_long_preview(cr2, shoot / "a26.CR2", 26 * kGB / 10));
  ASSERT_TRUE(crafted::write_cr2_with_long_preview(cr2, shoot / "a35.CR2", 35 * kGB / 10));
  const std::vector<std::tuple<std::string, crafted::CraftedDng, uint64_t>> dngs = {
      {"b_contiguous.dng",
       {32768, 32768, crafted::spaced(32768, kAt, 65536), std::vector<uint32_t>(32768, 65536)},
       3 * kGB},
      {"b_one_block.dng",
       {32768, 32768, crafted::spaced(32768, kAt, 0), std::vector<uint32_t>(32768, 65536)},
       3 * kGB},
      {"b_one_block_400mp.dng",
       {20000, 20000, crafted::spaced(20000, kAt, 0), std::vector<uint32_t>(20000, 40000)},
       3 * kGB},
      {"c_spread.dng",
       {32768, 32768, crafted::spaced(32768, kAt, 130000), std::vector<uint32_t>(32768, 65536)},
       20 * kGB},
      {"d_strips.dng",
       {6000, 65535, crafted::spaced(65535, kAt, 32768), std::vector<uint32_t>(65535, 1)},
       100 * kGB},
      {"d_tiles.dng",
       {8192, 8192, crafted::spaced(262144, kAt, 8192), std::vector<uint32_t>(262144, 1), 1, 16},
       100 * kGB},
  };
  for (const auto& [name, dng, length] : dngs) {
    ASSERT_TRUE(crafted::write_crafted_dng(shoot / name, dng, length)) << name;
  }
  ASSERT_TRUE(crafted::write_extended_crw(crw, shoot / "e_big.CRW", 23 * kGB / 10));

  ServeProcess process(dir);
  MemoryWatch watch(process);
  const std::optional<Served> served = connect_to(process);
  ASSERT_TRUE(served);
  const auto& [port, token, client] = *served;
  httplib::Client& cli = *client;
  auto start = std::chrono::steady_clock::now();
  auto opened = open_folder_ids(cli, token, shoot);
  EXPECT_LT(seconds_since(start), kAnswerGuardSeconds) << "open_folder";
  std::map<std::string, std::string> ids = opened.value_or(std::map<std::string, std::string>{});
  EXPECT_EQ(ids.size(), 10u);
  for (const auto& [name, id] : ids) {
    const bool picture = name.ends_with(".CR2") || name.ends_with(".CRW");
    for (const char* kind : {"thumb", "preview"}) {
      start = std::chrono::steady_clock::now();
      auto res =
          cli.Get("/pelquora-img/" + std::string(kind) + "/" + id + "?max=400", bearer(token));
      EXPECT_LT(seconds_since(start), kAnswerGuardSeconds) << name << " " << kind;
      ASSERT_TRUE(res) << name << " " << kind << ": no answer";
      if (picture) {
        EXPECT_EQ(res->status, 200) << name << " " << kind << ": " << res->body;
      } else if (res->status == 503) {
        // Refused by the image budget before it is read: work above the budget is never run.
        EXPECT_NE(res->body.find("MiB of memory, more than"), std::string::npos)
            << name << ": " << res->body;
      } else {
        EXPECT_TRUE(res->status == 415 || res->status == 422)
            << name << " " << kind << ": " << res->status << " " << res->body;
        EXPECT_NE(res->body.find("too large"), std::string::npos) << name << ": " << res->body;
      }
    }
  }
  // The loupe's preview of the CR2 whose preview runs to the end of its 1.2 GB (within the
  // whole-file cap), and the work it starts behind it (the camera look's fit reads the photo
  // again): neither holds the file whole.
  start = std::chrono::steady_clock::now();
  auto loupe =
      cli.Get("/pelquora-img/preview/" + ids["a12.CR2"] + "?max=2400&view=loupe", bearer(token));
  EXPECT_LT(seconds_since(start), kAnswerGuardSeconds) << "loupe preview";
  ASSERT_TRUE(loupe);
  EXPECT_EQ(loupe->status, 200) << loupe->body;
  // Until the camera's fit has ended, its entry written (a look or a refusal).
  wait_for_cache_files(dir, "camera-look", ".json", 1,
                       [&] { (void)lift_idle_camera_looks(process.pid()); });
  const uint64_t peak = peak_resident_kib(process.pid());
  watch.finish();
  EXPECT_GT(peak, 0u);
  EXPECT_LT(peak, uint64_t{3} << 19) << "peak resident KiB";
}

// Raws of the families whose decoders read on from a data offset, in one folder of sparse
// files: the real NEF, ARW, RW2 and RAF heads followed by zeros to 1.5-1.9 GB, a DNG head whose
// tiles the ranged read refuses followed by zeros to 1.9 GB, and ORF, PEF and SRW headers of
// 8000 × 6000 uncompressed sensors recording no white balance, their strip counts running to the
// ends of their 1.2-1.8 GB. The folder opens in seconds, holding beside an idle server no more
// than the quick development of one of those sensors (some 330 MB), in which it measures their
// white balance one at a time; its thumbnails answer with the served process below 1.5 GiB;
// each preview answers, with a picture or the reason. A watch ends the server past 3 GiB
// (developing an 8000 × 6000 sensor takes some 800 MB, however little of its file is read).
TEST(LoopbackProcess, RawsAreReadNoFurtherThanTheirSensorsCanNeed) {
  namespace crafted = trevanoke::decode::testing;
  const fs::path heads = "../shared/rawsamples/metadata-only";
  const std::vector<std::tuple<std::string, std::string, uint64_t>> padded = {
      {"a.NEF", "imagemeta_Nikon-D7100_NEF.exif.nef", 1'900'000'000},
      {"a.ARW", "imagemeta_Sony-SLT-A55_ARW.exif.arw", 1'700'000'000},
      {"a.RW2", "exiftool_Panasonic.rw2", 1'500'000'000},
      {"a.RAF", "exiftool_FujiFilm.raf", 1'600'000'000},
      {"a.dng", "exiftool_DNG.dng", 1'900'000'000},
  };
  for (const auto& [name, head, length] : padded) {
    if (!fs::exists(heads / head)) GTEST_SKIP() << "shared raw samples missing";
  }
  TempDir dir;
  const fs::path shoot = dir.path() / "shoot";
  fs::create_directories(shoot);
  for (const auto& [name, head, length] : padded) {
    ASSERT_TRUE(crafted::write_padded_copy(heads / head, shoot / name, length)) << name;
  }
  for (const auto& [name, family, length] :
       {std::tuple{"b.ORF", crafted::CraftedFamily::kOrf, uint64_t{1'800'000'000}},
        std::tuple{"b.PEF", crafted::CraftedFamily::kPef, uint64_t{1'400'000'000}},
        std::tuple{"b.SRW", crafted::CraftedFamily::kSrw, uint64_t{1'200'000'000}}}) {
    ASSERT_TRUE(crafted::write_crafted_tiff_raw(shoot / name, family, 8000, 6000, length)) << name;
  }

  ServeProcess process(dir);
  MemoryWatch watch(process);
  const std::optional<Served> served = connect_to(process);
  ASSERT_TRUE(served);
  const auto& [port, token, client] = *served;
  auto start = std::chrono::steady_clock::now();
  auto opened = open_folder_ids(*client, token, shoot);
  EXPECT_LT(seconds_since(start), kAnswerGuardSeconds) << "open_folder";
  const uint64_t at_open = peak_resident_kib(process.pid());
  RecordProperty("open_peak_kib", std::to_string(at_open));
  EXPECT_LT(at_open, uint64_t{640} << 10) << "peak resident KiB at the open";
  std::map<std::string, std::string> ids = opened.value_or(std::map<std::string, std::string>{});
  EXPECT_EQ(ids.size(), 8u);
  // Each of the photos' pictures of one kind, in turn: a picture or the reason, within the guard.
  auto ask_each = [&](const std::string& kind, int size) {
    for (const auto& [name, id] : ids) {
      start = std::chrono::steady_clock::now();
      auto res = client->Get(
          "/pelquora-img/" + kind + "/" + id + "?max=" + std::to_string(size) + "&view=loupe",
          bearer(token));
      EXPECT_LT(seconds_since(start), kAnswerGuardSeconds) << name << " " << kind;
      if (!res) {
        ADD_FAILURE() << name << " " << kind << ": no answer";
        return false;
      }
      // 503: refused by the image budget, saying the memory it needs, before it is read.
      EXPECT_TRUE(res->status == 200 || res->status == 415 || res->status == 422 ||
                  (res->status == 503 && res->body.find("MiB of memory") != std::string::npos))
          << name << " " << kind << ": " << res->status << " " << res->body.substr(0, 200);
      EXPECT_FALSE(res->body.empty()) << name << " " << kind;
    }
    return true;
  };
  const bool thumbnails = ask_each("thumb", 400);
  const uint64_t at_thumbnails = std::max<uint64_t>(watch.seen(), peak_resident_kib(process.pid()));
  RecordProperty("thumbnails_peak_kib", std::to_string(at_thumbnails));
  EXPECT_LT(at_thumbnails, uint64_t{3} << 19) << "peak resident KiB through the thumbnails";
  if (thumbnails) ask_each("preview", 2400);
  watch.finish();
  RecordProperty("previews_peak_kib", std::to_string(std::max<uint64_t>(
                                          watch.seen(), peak_resident_kib(process.pid()))));
}

// A DNG of one sensor of uncompressed 16-bit samples in four square tiles, at the size of a
// medium-format back or a pixel-shift composite: a sparse file (its samples all zero) of the
// tiles' length, with an as-shot balance unless `daylight`.
bool write_four_tile_dng(const fs::path& path, uint32_t width, uint32_t height, bool daylight) {
  namespace crafted = trevanoke::decode::testing;
  crafted::CraftedDng dng;
  dng.width = width;
  dng.height = height;
  dng.tile = (std::max(width, height) + 1) / 2;
  dng.daylight = daylight;
  const uint64_t tile_bytes = uint64_t{dng.tile} * dng.tile * 2;
  constexpr uint32_t kAt = 16 << 20;
  dng.offsets = crafted::spaced(4, kAt, static_cast<uint32_t>(tile_bytes));
  dng.lengths = std::vector<uint32_t>(4, static_cast<uint32_t>(tile_bytes));
  return crafted::write_crafted_dng(path, dng, kAt + 4 * tile_bytes);
}

// Folders of big DNGs, each on its own server: the folder opens (its thumbnails made ahead, the
// white balance of the one that records none measured), each photo's thumbnail answers, then
// three previews at once, then an export at 2048 pixels of the folder; the served process stays
// within 1.5 GiB for raws up to 200 MP and within 2 GiB above, up to the 512 MP refusal. A
// watch ends the server past 3 GiB.
TEST(LoopbackProcess, BigRawsAreDevelopedReducedWithinTheMemoryBound) {
  struct Folder {
    std::vector<std::tuple<std::string, uint32_t, uint32_t, bool>> dngs;
    uint64_t bound_kib;
  };
  const std::vector<Folder> folders = {
      {{{"a150.dng", 14204, 10652, false},
        {"b100.dng", 12000, 8400, true},
        {"c200.dng", 16330, 12250, false}},
       uint64_t{3} << 19},
      {{{"a500.dng", 22000, 22700, false}, {"b400.dng", 23000, 17400, true}}, uint64_t{2} << 20},
  };
  for (const Folder& folder : folders) {
    TempDir dir;
    const fs::path shoot = dir.path() / "shoot";
    fs::create_directories(shoot);
    for (const auto& [name, width, height, daylight] : folder.dngs) {
      ASSERT_TRUE(write_four_tile_dng(shoot / name, width, height, daylight)) << name;
    }
    const std::string label = std::get<0>(folder.dngs.front());
    ServeProcess process(dir);
    MemoryWatch watch(process);
    const std::optional<Served> served = connect_to(process);
    ASSERT_TRUE(served);
    const auto& [port, token, client] = *served;
    auto start = std::chrono::steady_clock::now();
    auto opened = open_folder_ids(*client, token, shoot);
    ASSERT_TRUE(opened) << label;
    ASSERT_EQ(opened->size(), folder.dngs.size()) << label;
    // The thumbnails made ahead run now, before the page asks anything: until each is kept.
    wait_for_cache_files(dir, "thumbnails", ".jpg", opened->size());
    const uint64_t at_open = peak_resident_kib(process.pid());
    EXPECT_LT(at_open, folder.bound_kib) << label << ": peak resident KiB at the open";
    for (const auto& [name, id] : *opened) {
      auto res = client->Get("/pelquora-img/thumb/" + id + "?max=440", bearer(token));
      ASSERT_TRUE(res) << name;
      EXPECT_EQ(res->status, 200) << name << ": " << res->body;
    }
    std::vector<std::thread> previews;
    for (const auto& [name, id] : *opened) {
      previews.emplace_back([&, id = id, name = name] {
        httplib::Client own("127.0.0.1", port);
        own.set_read_timeout(std::chrono::seconds(120));
        auto res = own.Get("/pelquora-img/preview/" + id + "?max=2048", bearer(token));
        EXPECT_TRUE(res && res->status == 200)
            << name << ": " << (res ? res->body : std::string("no answer"));
      });
    }
    for (std::thread& t : previews) t.join();
    const fs::path exported = dir.path() / "exported";
    auto res = client->Post(
        "/ipc/export_jpegs", bearer(token),
        R"({"photoIds":[],"destDir":")" + exported.string() + R"(","longEdge":2048,"quality":90})",
        "application/json");
    ASSERT_TRUE(res) << label;
    EXPECT_EQ(res->status, 200) << label << ": " << res->body;
    EXPECT_LT(seconds_since(start), 4 * kAnswerGuardSeconds) << label;
    const uint64_t peak = peak_resident_kib(process.pid());
    watch.finish();
    RecordProperty(label + "_peak_kib", std::to_string(peak));
    EXPECT_LT(peak, folder.bound_kib) << label << ": peak resident KiB";
  }
}

// A DNG of one sensor stored as one lossless JPEG strip of 16-bit samples, as a converter that
// writes the whole image as one stream makes it: its one Huffman code (two bits, "00") is the
// difference 0, so that every sample is the first one's prediction and the entropy data is zero
// bytes, left as the sparse file's hole.
bool write_one_strip_dng(const fs::path& path, uint16_t width, uint16_t height) {
  namespace crafted = trevanoke::decode::testing;
  const auto hi = [](uint16_t v) { return static_cast<uint8_t>(v >> 8); };
  const auto lo = [](uint16_t v) { return static_cast<uint8_t>(v & 0xFF); };
  std::vector<uint8_t> stream = {0xFF, 0xD8, 0xFF, 0xC4, 0, 20, 0x00, 0, 1};
  stream.resize(stream.size() + 14, 0);
  stream.push_back(0);  // the one symbol: a difference of 0
  for (uint8_t b :
       {uint8_t{0xFF}, uint8_t{0xC3}, uint8_t{0},    uint8_t{11}, uint8_t{16}, hi(height),
        lo(height),    hi(width),     lo(width),     uint8_t{1},  uint8_t{1},  uint8_t{0x11},
        uint8_t{0},    uint8_t{0xFF}, uint8_t{0xDA}, uint8_t{0},  uint8_t{8},  uint8_t{1},
        uint8_t{1},    uint8_t{0},    uint8_t{1},    uint8_t{0},  uint8_t{0}}) {
    stream.push_back(b);
  }
  const uint64_t length = stream.size() + uint64_t{width} * height / 4 + (1 << 16);
  constexpr uint32_t kAt = 1 << 16;
  crafted::CraftedDng dng;
  dng.width = width;
  dng.height = height;
  dng.compression = 7;
  dng.rows_per_strip = height;
  dng.offsets = {kAt};
  dng.lengths = {static_cast<uint32_t>(length)};
  if (!crafted::write_crafted_dng(path, dng, kAt + length)) return false;
  std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
  out.seekp(kAt);
  out.write(reinterpret_cast<const char*>(stream.data()),
            static_cast<std::streamsize>(stream.size()));
  return static_cast<bool>(out);
}

// Raws whose reduced development would hold more than its factor gives, each folder on its own
// server:
// - three 100 MP DNGs of four tiles whose default crop is 4096 × 2160 (the Blackmagic Pocket
//   Cinema 4K's): a preview at 2048 develops the whole sensor for the crop's pixels, within the
//   bound of raws up to 200 MP through the open, the thumbnails, three previews at once and an
//   export at 2048;
// - a 200 MP DNG of one lossless JPEG strip, which its decode holds whole at every scale: it is
//   weighed alike at every size, its thumbnail, preview and exports at 2048 and 4096 all made
//   one at a time where the machine's free memory holds the decode, or all refused with the
//   memory they need, never refused at one size for more than the budget and made at another.
// A watch ends the server past 3 GiB.
TEST(LoopbackProcess, RawsOfASmallCropOrOneCompressedStripHoldWhatTheyAreWeighed) {
  struct Folder {
    std::string label;
    std::function<bool(const fs::path&)> write;
    std::vector<uint32_t> export_edges;
    uint64_t bound_kib;
  };
  const auto cropped = [](const fs::path& shoot) {
    namespace crafted = trevanoke::decode::testing;
    for (const char* name : {"a.dng", "b.dng", "c.dng"}) {
      crafted::CraftedDng dng;
      dng.width = 12000;
      dng.height = 8400;
      dng.tile = 6000;
      dng.crop = {16, 8, 4096, 2160};
      const uint64_t tile_bytes = uint64_t{dng.tile} * dng.tile * 2;
      constexpr uint32_t kAt = 16 << 20;
      dng.offsets = crafted::spaced(4, kAt, static_cast<uint32_t>(tile_bytes));
      dng.lengths = std::vector<uint32_t>(4, static_cast<uint32_t>(tile_bytes));
      if (!crafted::write_crafted_dng(shoot / name, dng, kAt + 4 * tile_bytes)) return false;
    }
    return true;
  };
  const std::vector<Folder> folders = {
      {"cropped", cropped, {2048}, uint64_t{3} << 19},
      {"one strip",
       [](const fs::path& shoot) { return write_one_strip_dng(shoot / "a.dng", 16320, 12240); },
       {2048, 4096},
       uint64_t{3} << 20},
  };
  for (const Folder& folder : folders) {
    TempDir dir;
    const fs::path shoot = dir.path() / "shoot";
    fs::create_directories(shoot);
    ASSERT_TRUE(folder.write(shoot)) << folder.label;
    ServeProcess process(dir);
    MemoryWatch watch(process);
    const std::optional<Served> served = connect_to(process);
    ASSERT_TRUE(served);
    const auto& [port, token, client] = *served;
    auto opened = open_folder_ids(*client, token, shoot);
    ASSERT_TRUE(opened) << folder.label;
    // Each answer: a picture, or the refusal of the free memory, never of the budget alone.
    std::vector<std::string> outcomes;
    std::mutex outcomes_mutex;
    const auto note = [&](const std::string& what, int status, const std::string& body) {
      std::lock_guard lock(outcomes_mutex);
      if (status == 200) {
        outcomes.push_back("made");
        return;
      }
      EXPECT_NE(body.find("Not enough free memory"), std::string::npos)
          << folder.label << " " << what << ": " << status << " " << body.substr(0, 300);
      outcomes.push_back("refused");
    };
    for (const auto& [name, id] : *opened) {
      auto res = client->Get("/pelquora-img/thumb/" + id + "?max=440", bearer(token));
      ASSERT_TRUE(res) << name;
      note(name + " thumbnail", res->status, res->body);
    }
    std::vector<std::thread> previews;
    for (std::size_t i = 0; i < 3; ++i) {
      const std::string id =
          std::next(opened->begin(), static_cast<std::ptrdiff_t>(i % opened->size()))->second;
      previews.emplace_back([&, id] {
        httplib::Client own("127.0.0.1", port);
        own.set_read_timeout(std::chrono::seconds(120));
        auto res = own.Get("/pelquora-img/preview/" + id + "?max=2048", bearer(token));
        if (res) note("preview", res->status, res->body);
        EXPECT_TRUE(res) << folder.label << ": no answer to a preview";
      });
    }
    for (std::thread& t : previews) t.join();
    for (const uint32_t edge : folder.export_edges) {
      const fs::path exported = dir.path() / ("exported" + std::to_string(edge));
      auto res = client->Post("/ipc/export_jpegs", bearer(token),
                              R"({"photoIds":[],"destDir":")" + exported.string() +
                                  R"(","longEdge":)" + std::to_string(edge) + R"(,"quality":90})",
                              "application/json");
      ASSERT_TRUE(res) << folder.label;
      const bool made =
          res->status == 200 &&
          res->body.find(R"("exported":)" + std::to_string(opened->size())) != std::string::npos;
      note("export at " + std::to_string(edge), made ? 200 : res->status, res->body);
    }
    const uint64_t peak = peak_resident_kib(process.pid());
    watch.finish();
    RecordProperty(folder.label + "_peak_kib", std::to_string(peak));
    EXPECT_LT(peak, folder.bound_kib) << folder.label << ": peak resident KiB";
    // Made at every size, or refused at every size.
    std::string all;
    for (const std::string& o : outcomes) all += o + " ";
    EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), outcomes.front()),
              static_cast<std::ptrdiff_t>(outcomes.size()))
        << folder.label << ": " << all;
  }
}

// Three JPEGs of some hundred bytes whose frames declare 12240 × 12240 pixels: opening their
// folder (which makes their thumbnails ahead of the page) and asking their thumbnails, at the
// grid's size and the largest, answer within seconds, and the server never holds near what
// decoding the declared images whole would take (some 450 MB each in 8 bits, four times that in
// the engine's floats).
TEST(LoopbackProcess, JpegsDeclaringHugeFramesAreThumbnailedWithinTheMemoryBudget) {
  TempDir dir;
  const fs::path shoot = dir.path() / "shoot";
  fs::create_directories(shoot);
  const std::vector<uint8_t> jpeg = testing::jpeg_declaring(12240, 12240);
  ASSERT_FALSE(jpeg.empty());
  for (const char* name : {"a.jpg", "b.jpg", "c.jpg"}) {
    std::ofstream(shoot / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(jpeg.data()),
               static_cast<std::streamsize>(jpeg.size()));
  }
  ServeProcess process(dir);
  const std::optional<Served> served = connect_to(process);
  ASSERT_TRUE(served);
  const auto& [port, token, client] = *served;
  const auto start = std::chrono::steady_clock::now();
  auto opened = open_folder_ids(*client, token, shoot);
  ASSERT_TRUE(opened);
  ASSERT_EQ(opened->size(), 3u);
  // The thumbnails made ahead run now, before the page asks anything: until each is kept.
  wait_for_cache_files(dir, "thumbnails", ".jpg", opened->size());
  EXPECT_LT(peak_resident_kib(process.pid()), uint64_t{3} << 19) << "peak resident KiB";
  for (const auto& [name, id] : *opened) {
    for (const char* size : {"440", "1200"}) {
      auto res = client->Get("/pelquora-img/thumb/" + id + "?max=" + size, bearer(token));
      ASSERT_TRUE(res) << name;
      EXPECT_EQ(res->status, 200) << name << " " << size << ": " << res->body;
    }
  }
  EXPECT_LT(seconds_since(start), kAnswerGuardSeconds);
  const uint64_t peak = peak_resident_kib(process.pid());
  EXPECT_GT(peak, 0u);
  EXPECT_LT(peak, uint64_t{3} << 19) << "peak resident KiB";
}

// A PNG chunk: length, type, data and CRC.
std::string png_chunk(std::string_view type, std::string_view data) {
  std::string c;
  for (int i = 3; i >= 0; --i) c.push_back(static_cast<char>(data.size() >> (8 * i)));
  c.append(type);
  c.append(data);
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(type.data()), 4);
  crc = crc32(crc, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
  for (int i = 3; i >= 0; --i) c.push_back(static_cast<char>(crc >> (8 * i)));
  return c;
}

std::string zlib_packed(std::string_view data, int level) {
  uLongf size = compressBound(data.size());
  std::string out(size, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &size,
            reinterpret_cast<const Bytef*>(data.data()), data.size(), level);
  out.resize(size);
  return out;
}

// An RGB PNG of 8 or 16 bits a sample declaring width x height, its IHDR followed by `before`
// and the image data by `after`; the image data holds `rows` rows of grey.
std::string png_file(uint32_t width, uint32_t height, uint32_t rows, const std::string& before,
                     const std::string& after, char depth = 8) {
  std::string ihdr;
  for (uint32_t v : {width, height}) {
    for (int i = 3; i >= 0; --i) ihdr.push_back(static_cast<char>(v >> (8 * i)));
  }
  ihdr += depth + std::string("\x02\x00\x00\x00", 4);
  // The row is made only for rows there are: a header's width alone may declare gigabytes.
  std::string pixels;
  const std::string row =
      rows == 0 ? std::string()
                : '\0' + std::string(std::size_t{width} * 3 * static_cast<std::size_t>(depth / 8),
                                     '\x80');
  for (uint32_t y = 0; y < rows; ++y) pixels += row;
  return std::string("\x89PNG\r\n\x1a\n", 8) + png_chunk("IHDR", ihdr) + before +
         png_chunk("IDAT", zlib_packed(pixels.empty() ? std::string(1, '\0') : pixels,
                                       pixels.empty() ? 0 : 9)) +
         after + png_chunk("IEND", "");
}

// Two crafted PNGs and a TIFF beside a real photo: 69 bytes whose IHDR declares a row of
// 2,147,483,647 pixels, 2 MB whose 40 zTXt chunks hold 50 MB of text each, and 174 bytes
// declaring a 1 GiB tile. The folder opens in seconds, the first and the third's thumbnails and
// previews are refused with their reason, the second's show its picture, and the server's peak
// stays under 1.5 GiB.
TEST(LoopbackProcess, CraftedPngsAndTiffsAreWeighedByTheirHeadersAndPngTextIsNotInflated) {
  const fs::path jpeg = "/usr/share/backgrounds/mate/nature/Aqua.jpg";
  if (!fs::exists(jpeg)) GTEST_SKIP() << "test photo missing";
  TempDir dir;
  const fs::path shoot = dir.path() / "shoot";
  fs::create_directories(shoot);
  fs::copy_file(jpeg, shoot / "Aqua.jpg");
  const std::string wide = png_file(0x7fffffff, 1, 0, "", "");
  EXPECT_EQ(wide.size(), 69u);
  std::ofstream(shoot / "wide.png", std::ios::binary) << wide;
  const std::string text = png_chunk(
      "zTXt", std::string("Comment\0\0", 9) + zlib_packed(std::string(50'000'000, 'a'), 9));
  std::string texts;
  for (int i = 0; i < 20; ++i) texts += text;
  std::ofstream(shoot / "texts.png", std::ios::binary) << png_file(64, 48, 48, texts, texts);
  EXPECT_GT(fs::file_size(shoot / "texts.png"), 1'000'000u);
  // A 174-byte TIFF declaring one deflated 8192 x 8192 tile of float RGBA (1 GiB as decoded):
  // width, height, bits, compression, photometric, samples, planar, tile width, height, offset
  // and byte count, sample format; the tile's 16 bytes.
  std::string tiff("II*\0\x08\0\0\0\x0c\0", 10);
  const uint32_t entries[][3] = {{256, 4, 8192}, {257, 4, 8192}, {258, 3, 32}, {259, 3, 8},
                                 {262, 3, 2},    {277, 3, 4},    {284, 3, 1},  {322, 4, 8192},
                                 {323, 4, 8192}, {324, 4, 158},  {325, 4, 16}, {339, 3, 3}};
  for (const auto& [tag, type, value] : entries) {
    for (uint32_t v : {tag, type}) tiff += std::string{char(v & 0xff), char(v >> 8)};
    for (uint32_t v : {1u, value}) {
      for (int i = 0; i < 4; ++i) tiff.push_back(static_cast<char>(v >> (8 * i)));
    }
  }
  tiff += std::string(4, '\0') + "\x78\x9c" + std::string(14, '\0');
  EXPECT_EQ(tiff.size(), 174u);
  std::ofstream(shoot / "tile.tif", std::ios::binary) << tiff;

  ServeProcess process(dir);
  const std::optional<Served> served = connect_to(process);
  ASSERT_TRUE(served);
  const auto& [port, token, client] = *served;
  httplib::Client& cli = *client;
  const auto started = std::chrono::steady_clock::now();
  auto opened = open_folder_ids(cli, token, shoot);
  ASSERT_TRUE(opened);
  EXPECT_LT(seconds_since(started), kAnswerGuardSeconds) << "open_folder";
  std::map<std::string, std::string> ids = std::move(*opened);
  ASSERT_EQ(ids.size(), 4u);

  auto get = [&](const std::string& kind, const std::string& name) {
    const auto asked = std::chrono::steady_clock::now();
    auto res = cli.Get("/pelquora-img/" + kind + "/" + ids[name] + "?max=400", bearer(token));
    EXPECT_LT(seconds_since(asked), kAnswerGuardSeconds) << kind << " " << name;
    return res ? std::pair(res->status, res->body) : std::pair(-1, std::string());
  };
  for (const char* kind : {"thumb", "preview"}) {
    for (const char* name : {"wide.png", "tile.tif"}) {
      const auto [status, body] = get(kind, name);
      EXPECT_TRUE(status == 415 || status == 422) << kind << " " << name << ": " << status;
      EXPECT_NE(body.find("too large"), std::string::npos) << kind << " " << name << ": " << body;
    }
    for (const char* name : {"texts.png", "Aqua.jpg"}) {
      EXPECT_EQ(get(kind, name).first, 200) << kind << " " << name;
    }
  }
  const uint64_t peak = peak_resident_kib(process.pid());
  EXPECT_GT(peak, 0u);
  EXPECT_LT(peak, uint64_t{3} << 19) << "peak resident KiB";
}

// A folder of 24-megapixel photos of every rendered kind, each made at the test's run by the
// format's own encoder (cjpeg, netpbm's PNG and 16-bit TIFF, cwebp, cjxl, avifenc, heif-enc):
// the grid's thumbnails asked all at once, then the loupe's previews three at a time at its
// largest size, as it asks them while the photos are flipped through. Every one answers with
// its picture within seconds, and the served process never holds 1.5 GiB: the previews are
// decoded at the size they are shown, each waits for its room in the image budget, and the
// decoded photos kept for the next preview hold only what the budget allows. A watch ends the
// server past 3 GiB.
TEST(LoopbackProcess, AFolderOfLargeRenderedPhotosIsShownWithinTheBudget) {
  for (const char* tool : {"djpeg", "pamscale", "cjpeg", "pnmtopng", "pamdepth", "pnmtotiff",
                           "cwebp", "cjxl", "avifenc", "heif-enc"}) {
    if (!fs::exists(fs::path("/usr/bin") / tool)) GTEST_SKIP() << tool << " is not installed";
  }
  const fs::path source = "/usr/share/backgrounds/mate/nature/Garden.jpg";
  if (!fs::exists(source)) GTEST_SKIP() << "test photo missing";
  TempDir dir;
  const fs::path shoot = dir.path() / "shoot";
  fs::create_directories(shoot);
  const auto q = [](const fs::path& p) { return "'" + p.string() + "'"; };
  const fs::path ppm = dir.path() / "picture.ppm";
  const fs::path png = dir.path() / "picture.png";
  ASSERT_EQ(std::system(("djpeg " + q(source) + " | pamscale -width 6000 -height 4000 > " + q(ppm) +
                         " && pnmtopng " + q(ppm) + " > " + q(png))
                            .c_str()),
            0);
  // The encoders run side by side.
  const std::string encode = "cjpeg -quality 90 " + q(ppm) + " > " + q(shoot / "a.jpg") + " & cp " +
                             q(png) + " " + q(shoot / "b.png") + " & (pamdepth 65535 " + q(ppm) +
                             " | pnmtotiff -flate > " + q(shoot / "c.tif") +
                             " 2>/dev/null) & cwebp -quiet -m 0 " + q(png) + " -o " +
                             q(shoot / "d.webp") + " & cjxl --quiet -e 1 " + q(png) + " " +
                             q(shoot / "e.jxl") + " 2>/dev/null & avifenc -s 10 " + q(png) + " " +
                             q(shoot / "f.avif") + " >/dev/null & heif-enc -q 50 " + q(png) +
                             " -o " + q(shoot / "g.heic") + " >/dev/null & wait";
  ASSERT_EQ(std::system(("(" + encode + ")").c_str()), 0);
  for (const char* name : {"a.jpg", "b.png", "c.tif", "d.webp", "e.jxl", "f.avif", "g.heic"}) {
    ASSERT_TRUE(fs::exists(shoot / name)) << name;
  }

  ServeProcess process(dir);
  MemoryWatch watch(process);
  const std::optional<Served> served = connect_to(process);
  ASSERT_TRUE(served);
  const auto& [port, token, client] = *served;
  auto opened = open_folder_ids(*client, token, shoot);
  ASSERT_TRUE(opened);
  ASSERT_EQ(opened->size(), 7u);
  std::vector<std::pair<std::string, std::string>> photos(opened->begin(), opened->end());
  // Each request on a connection of its own, as a browser opens them.
  const auto ask = [&](const std::string& id, const std::string& route, const std::string& query) {
    httplib::Client cli("127.0.0.1", port);
    cli.set_read_timeout(120, 0);
    const auto start = std::chrono::steady_clock::now();
    auto res = cli.Get("/pelquora-img/" + route + "/" + id + "?" + query, bearer(token));
    EXPECT_LT(seconds_since(start), kAnswerGuardSeconds) << id << " " << route;
    ASSERT_TRUE(res) << id << " " << route << ": no answer";
    EXPECT_EQ(res->status, 200) << id << " " << route << ": " << res->body;
  };
  {
    std::vector<std::thread> grid;
    for (const auto& [name, id] : photos) grid.emplace_back(ask, id, "thumb", "max=440");
    for (std::thread& t : grid) t.join();
  }
  for (std::size_t i = 0; i < photos.size(); ++i) {
    std::vector<std::thread> loupe;
    for (std::size_t k = 0; k < 3; ++k) {
      loupe.emplace_back(ask, photos[(i + k) % photos.size()].second, "preview",
                         "max=2400&view=loupe" + std::to_string(k));
    }
    for (std::thread& t : loupe) t.join();
  }
  const uint64_t peak = peak_resident_kib(process.pid());
  watch.finish();
  EXPECT_GT(peak, 0u);
  EXPECT_LT(peak, uint64_t{3} << 19) << "peak resident KiB";
}

// The long side of the JPEG at `path`, from its frame header; 0 when it has none.
uint32_t jpeg_long_side(const fs::path& path) {
  const std::vector<std::uint8_t> bytes = trevanoke::decode::test::read_bytes(path.string());
  const auto frame = trevanoke::decode::jpeg_frame_size(
      trevanoke::base::ByteView(bytes.data(), bytes.size()), 0, bytes.size());
  return frame ? std::max(frame->first, frame->second) : 0;
}

// Rendered photos of 150 MP of the kinds whose reduced reads differ (a JPEG that cjpeg made, read
// DCT-scaled; a 16-bit Deflate TIFF that pnmtotiff made and a PNG of pnmtopng, read in reduced
// rows; a JPEG with a gain map of its own size, the map read reduced as well), and a 24 MP JPEG
// beside the same JPEG with such a map, exported one at a time through the served process at
// 2048 and 4096 pixels, as the Deliver page asks: each export is made, at the long edge asked
// for, and the process's peak through it (its mark set back before each) stays under 1 GiB; the
// gain-map JPEG's takes at most 1.5 times its twin's. The pictures are black but for a row
// (sparse files that the encoders read in a moment): what an export holds does not depend on
// what the pixels show. A watch ends the server past 3 GiB.
TEST(LoopbackProcess, ReducedExportsOfLargeRenderedPhotosStayWithinTheBudget) {
  namespace raster = trevanoke::decode::test;
  for (const char* tool : {"cjpeg", "pnmtotiff", "pnmtopng"}) {
    if (!raster::have_tool(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  TempDir dir;
  const fs::path shoot = dir.path() / "shoot";
  fs::create_directories(shoot);
  // Sparse PNMs of black, their first row coloured (so that the encoders keep them RGB): of
  // 150 MP in 8 and 16 bits, of 24 MP, and the grey renderings of both sizes.
  const auto pnm = [&](const std::string& name, uint32_t width, uint32_t height, uint32_t channels,
                       uint32_t bytes) {
    const fs::path path = dir.path() / name;
    std::ofstream out(path, std::ios::binary);
    out << (channels == 1 ? "P5" : "P6") << "\n"
        << width << " " << height << "\n"
        << (bytes == 1 ? 255 : 65535) << "\n";
    const auto head = static_cast<uint64_t>(out.tellp());
    for (uint32_t x = 0; x < width * channels * bytes; ++x) {
      out.put(x % 3 == 0 ? '\x80' : '\0');
    }
    out.close();
    fs::resize_file(path, head + uint64_t{width} * height * channels * bytes);
    return raster::quote(path.string());
  };
  constexpr uint32_t kWidth = 15000, kHeight = 10000;
  const std::string big = pnm("big.ppm", kWidth, kHeight, 3, 1);
  const std::string big16 = pnm("big16.ppm", kWidth, kHeight, 3, 2);
  const std::string big_grey = pnm("big.pgm", kWidth, kHeight, 1, 1);
  const std::string small = pnm("small.ppm", 6000, 4000, 3, 1);
  const std::string small_grey = pnm("small.pgm", 6000, 4000, 1, 1);
  const auto at = [&](const std::string& name) {
    return raster::quote((dir.path() / name).string());
  };
  // The encoders run side by side.
  ASSERT_EQ(std::system(("(cjpeg -quality 90 -outfile " + at("big.jpg") + " " + big +
                         " & cjpeg -quality 90 -outfile " + at("big-map.jpg") + " " + big_grey +
                         " & cjpeg -quality 90 -outfile " + at("small.jpg") + " " + small +
                         " & cjpeg -quality 90 -outfile " + at("small-map.jpg") + " " + small_grey +
                         " & pnmtotiff -flate -truecolor " + big16 + " > " +
                         raster::quote((shoot / "b150.tif").string()) +
                         " 2>/dev/null & pnmtopng -force " + big + " > " +
                         raster::quote((shoot / "f150.png").string()) + " & wait)")
                            .c_str()),
            0);
  const auto bytes_of = [&](const std::string& name) {
    return raster::read_bytes((dir.path() / name).string());
  };
  const auto write = [&](const std::string& name, const std::vector<std::uint8_t>& bytes) {
    ASSERT_FALSE(bytes.empty()) << name;
    std::ofstream(shoot / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  };
  write("a150.jpg", bytes_of("big.jpg"));
  write("c150map.jpg", raster::splice_gain_map_jpeg(bytes_of("big.jpg"), bytes_of("big-map.jpg"),
                                                    raster::kVersionOnly, raster::kMapXmp));
  write("d24.jpg", bytes_of("small.jpg"));
  write("e24map.jpg", raster::splice_gain_map_jpeg(bytes_of("small.jpg"), bytes_of("small-map.jpg"),
                                                   raster::kVersionOnly, raster::kMapXmp));
  for (const char* name : {"big.ppm", "big16.ppm", "big.pgm", "small.ppm", "small.pgm"}) {
    fs::remove(dir.path() / name);
  }

  ServeProcess process(dir);
  MemoryWatch watch(process);
  const std::optional<Served> served = connect_to(process);
  ASSERT_TRUE(served);
  const auto& [port, token, client] = *served;
  client->set_read_timeout(std::chrono::seconds(300));
  auto opened = open_folder_ids(*client, token, shoot);
  ASSERT_TRUE(opened);
  ASSERT_EQ(opened->size(), 6u);
  // The grid's thumbnails, which the opening makes ahead: once each has answered, nothing is
  // left of that work to run beside the exports.
  for (const auto& [name, id] : *opened) {
    auto res = client->Get("/pelquora-img/thumb/" + id + "?max=440", bearer(token));
    ASSERT_TRUE(res) << name;
    EXPECT_EQ(res->status, 200) << name << ": " << res->body;
  }
  std::map<std::pair<std::string, uint32_t>, uint64_t> peaks;
  for (const uint32_t edge : {2048u, 4096u}) {
    for (const auto& [name, id] : *opened) {
      SCOPED_TRACE(name + " at " + std::to_string(edge));
      const fs::path out = dir.path() / ("out-" + name + "-" + std::to_string(edge));
      std::ofstream("/proc/" + std::to_string(process.pid()) + "/clear_refs") << "5";
      const auto asked = std::chrono::steady_clock::now();
      auto res = client->Post("/ipc/export_jpegs", bearer(token),
                              R"({"photoIds":[")" + id + R"("],"destDir":")" + out.string() +
                                  R"(","longEdge":)" + std::to_string(edge) + R"(,"quality":90})",
                              "application/json");
      EXPECT_LT(seconds_since(asked), 2 * kAnswerGuardSeconds);
      ASSERT_TRUE(res) << "no answer";
      EXPECT_EQ(res->status, 200) << res->body;
      const uint64_t peak = peak_resident_kib(process.pid());
      peaks[std::pair(name, edge)] = peak;
      RecordProperty(name + "_" + std::to_string(edge) + "_peak_kib", std::to_string(peak));
      EXPECT_LT(peak, uint64_t{1} << 20) << "peak resident KiB";
      std::vector<fs::path> files;
      for (const auto& entry : fs::directory_iterator(out)) files.push_back(entry.path());
      ASSERT_EQ(files.size(), 1u);
      EXPECT_EQ(jpeg_long_side(files.front()), edge) << files.front();
    }
    const uint64_t with_map = peaks[std::pair<std::string, uint32_t>("e24map.jpg", edge)];
    const uint64_t without = peaks[std::pair<std::string, uint32_t>("d24.jpg", edge)];
    EXPECT_LE(with_map * 2, without * 3)
        << "the gain-map JPEG's peak against its twin's without the map, KiB";
  }
  watch.finish();
}

// A shoot of copies of a real CR2, the sample raws of every container (a DNG, a CRW, a KDC, a
// GPR, a NEF's head) and rendered photos of every kind made by independent encoders, culled
// through the served process several times as the Cull page runs it: every run answers, and the
// grid's and the loupe's pictures answer while it runs (the cull's renders wait for room in the
// image budget beside them, and none may wait where the work holding the room needs the pool).
// A run cancelled while it analyses answers at once.
TEST(LoopbackProcess, TheAiCullOfAMixedShootAlwaysAnswersAndPicturesAnswerMeanwhile) {
  const fs::path cr2 = "/usr/share/doc/rawtran/IMG_5952.CR2";
  const fs::path samples = "../shared/rawsamples";
  const fs::path source = "/usr/share/backgrounds/mate/nature/Garden.jpg";
  if (!fs::exists(cr2) || !fs::exists(samples) || !fs::exists(source)) {
    GTEST_SKIP() << "rawtran-doc, the raw samples or mate-backgrounds are missing";
  }
  for (const char* tool :
       {"djpeg", "pamscale", "cjpeg", "pnmtopng", "pnmtotiff", "cjxl", "avifenc", "heif-enc"}) {
    if (!fs::exists(fs::path("/usr/bin") / tool)) GTEST_SKIP() << tool << " is not installed";
  }
  TempDir dir;
  const fs::path shoot = dir.path() / "shoot";
  fs::create_directories(shoot);
  for (int i = 0; i < 8; ++i)
    fs::copy_file(cr2, shoot / ("IMG_" + std::to_string(5952 + i) + ".CR2"));
  for (const char* name : {"Blackmagic_PocketCinema4K_12bit.dng", "Canon_EOS-D30.CRW",
                           "Kodak_DC120_P003908_uncompressed.KDC", "GoPro_HERO7-Black_GOPR8513.GPR",
                           "metadata-only/imagemeta_Nikon-D7100_NEF.exif.nef"}) {
    if (fs::exists(samples / name))
      fs::copy_file(samples / name, shoot / fs::path(name).filename());
  }
  const auto q = [](const fs::path& p) { return "'" + p.string() + "'"; };
  for (int size : {1600, 2400}) {
    const fs::path ppm = dir.path() / ("p" + std::to_string(size) + ".ppm");
    const fs::path png = dir.path() / ("p" + std::to_string(size) + ".png");
    const fs::path out = shoot / ("r" + std::to_string(size));
    const std::string make =
        "djpeg " + q(source) + " | pamscale -xyfit " + std::to_string(size) + " " +
        std::to_string(size) + " > " + q(ppm) + " && pnmtopng " + q(ppm) + " > " + q(png) +
        " && (cjpeg -quality 88 " + q(ppm) + " > " + q(out.string() + ".jpg") + " & cp " + q(png) +
        " " + q(out.string() + ".png") + " & (pnmtotiff -lzw " + q(ppm) + " > " +
        q(out.string() + ".tif") + " 2>/dev/null) & cjxl --quiet -e 1 " + q(png) + " " +
        q(out.string() + ".jxl") + " 2>/dev/null & avifenc -s 10 " + q(png) + " " +
        q(out.string() + ".avif") + " >/dev/null & heif-enc -q 50 " + q(png) + " -o " +
        q(out.string() + ".heic") + " >/dev/null & wait)";
    ASSERT_EQ(std::system(("(" + make + ")").c_str()), 0) << make;
  }

  ServeProcess process(dir);
  const std::optional<Served> served = connect_to(process);
  ASSERT_TRUE(served);
  const auto& [port, token, client] = *served;
  auto opened = open_folder_ids(*client, token, shoot);
  ASSERT_TRUE(opened);
  ASSERT_GE(opened->size(), 20u);
  std::vector<std::string> ids;
  for (const auto& [name, id] : *opened) ids.push_back(id);

  // The cull on a connection of its own, answered within the guard.
  const auto cull = [&] {
    return std::async(std::launch::async, [&] {
      httplib::Client cli("127.0.0.1", port);
      cli.set_read_timeout(120, 0);
      return cli.Post("/ipc/run_ai_cull", bearer(token), R"({"options":{"autoApplyFlags":false}})",
                      "application/json");
    });
  };
  for (int run = 0; run < 3; ++run) {
    std::atomic<int> asked{0};
    auto culled = cull();
    // Pictures asked while the cull runs, each photo's once, on connections of their own: the
    // loupe's previews and the grid's thumbnails at a size of this run's (none made before).
    std::vector<std::thread> askers;
    for (std::size_t k = 0; k < 3; ++k) {
      askers.emplace_back([&, k] {
        httplib::Client cli("127.0.0.1", port);
        cli.set_read_timeout(120, 0);
        for (std::size_t i = k; i < ids.size(); i += 3) {
          const std::string route = k == 0 ? "preview" : "thumb";
          const std::string query =
              k == 0 ? "max=" + std::to_string(1000 + run * 100) + "&view=loupe"
                     : "max=" + std::to_string(300 + run * 20 + static_cast<int>(k));
          const auto start = std::chrono::steady_clock::now();
          auto res = cli.Get("/pelquora-img/" + route + "/" + ids[i] + "?" + query, bearer(token));
          ++asked;
          EXPECT_LT(seconds_since(start), kAnswerGuardSeconds) << route << " " << ids[i];
          EXPECT_TRUE(res && res->status != 500)
              << route << " " << ids[i] << ": " << (res ? res->body : std::string("no answer"));
        }
      });
    }
    for (std::thread& t : askers) t.join();
    EXPECT_EQ(asked.load(), static_cast<int>(ids.size()));
    ASSERT_EQ(culled.wait_for(std::chrono::seconds(120)), std::future_status::ready)
        << "run " << run << ": the cull never answered";
    auto reply = culled.get();
    ASSERT_TRUE(reply) << "run " << run;
    ASSERT_EQ(reply->status, 200) << "run " << run << ": " << reply->body;
    auto parsed = trevanoke::base::json::parse(reply->body);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->find("summary")->find("analyzed")->as_unsigned(), ids.size());
  }

  // A run cancelled while it analyses ends at once.
  auto culled = cull();
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  auto cancel = client->Post("/ipc/cancel_active_job", bearer(token), "{}", "application/json");
  ASSERT_TRUE(cancel);
  EXPECT_EQ(cancel->status, 200) << cancel->body;
  ASSERT_EQ(culled.wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "a cancelled cull never answered";
  auto reply = culled.get();
  ASSERT_TRUE(reply);
  if (reply->status != 200) {
    EXPECT_EQ(reply->body, "AI Culling canceled.");
  }
  // The server still answers pictures after it.
  auto thumb = client->Get("/pelquora-img/thumb/" + ids.front() + "?max=420", bearer(token));
  ASSERT_TRUE(thumb);
  EXPECT_NE(thumb->status, 500) << thumb->body;
}

// A shared profile whose sample bank beside it is 3.5 GiB (a sparse file declaring a million
// samples), imported as the page imports one: the reply gives the reason at once, nothing of the
// bank is read or copied into the store, and the server's peak grows by far less than the
// samples a read of it would hold.
TEST(LoopbackProcess, ProfileImportRefusesABankAboveWhatAProfileTakes) {
  TempDir dir;
  ServeProcess process(dir);
  const std::optional<Served> served = connect_to(process);
  ASSERT_TRUE(served);
  const auto& [port, token, client] = *served;
  auto post = [&](const std::string& command, const std::string& body) {
    return client->Post("/ipc/" + command, bearer(token), body, "application/json");
  };
  auto created = post("create_profile", R"({"name":"Shared"})");
  ASSERT_TRUE(created && created->status == 200) << (created ? created->body : "no answer");
  const fs::path store = dir.path() / "data" / "pelquora-editor" / "ai-profiles";
  const fs::path shared = dir.path() / "shared";
  fs::create_directories(shared);
  fs::copy_file(store / "profiles" / "shared.pqprofile", shared / "shared.pqprofile");
  std::ofstream(shared / "shared.pqbank", std::ios::binary)
      << std::string("PQBANK01\x40\x42\x0f\x00", 12);
  fs::resize_file(shared / "shared.pqbank", std::uintmax_t{3584} << 20);

  const uint64_t before = peak_resident_kib(process.pid());
  auto imported =
      post("import_profile", R"({"path":")" + (shared / "shared.pqprofile").string() + R"("})");
  ASSERT_TRUE(imported);
  EXPECT_NE(imported->status, 200);
  EXPECT_NE(imported->body.find("the sample bank is larger than 1073741824 bytes (1 GiB)"),
            std::string::npos)
      << imported->body;
  EXPECT_FALSE(fs::exists(store / "profiles" / "shared-2.pqprofile"));
  EXPECT_FALSE(fs::exists(store / "banks" / "shared-2.pqbank"));
  const uint64_t peak = peak_resident_kib(process.pid());
  EXPECT_GT(before, 0u);
  EXPECT_LT(peak, before + (uint64_t{64} << 10)) << "peak resident KiB, " << before << " before";
}

// The bytes of a file.
std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Gives `to` the modified time of `from` to the nanosecond.
void same_modified_time(const fs::path& from, const fs::path& to) {
  struct stat st {};
  ASSERT_EQ(::stat(from.c_str(), &st), 0);
  const timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, to.c_str(), times, 0), 0);
}

// The pixels of a JPEG as djpeg decodes them (its metadata aside).
std::string decoded_pixels(const TempDir& dir, const std::string& jpeg) {
  const fs::path in = dir.path() / "decoded.jpg", out = dir.path() / "decoded.ppm";
  std::ofstream(in, std::ios::binary) << jpeg;
  const std::string command = "djpeg '" + in.string() + "' > '" + out.string() + "' 2>/dev/null";
  EXPECT_EQ(std::system(command.c_str()), 0);
  return file_bytes(out);
}

// A PPM's size and samples (djpeg's output), or none.
struct Ppm {
  int width = 0, height = 0;
  std::string samples;  // RGB, row by row
  int at(int x, int y, int c) const {
    const auto at = (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                     static_cast<std::size_t>(x)) *
                        3 +
                    static_cast<std::size_t>(c);
    return static_cast<unsigned char>(samples[at]);
  }
};
std::optional<Ppm> parse_ppm(const std::string& bytes) {
  std::istringstream in(bytes);
  std::string magic;
  Ppm ppm;
  int max = 0;
  if (!(in >> magic >> ppm.width >> ppm.height >> max) || magic != "P6" || max != 255) return {};
  in.get();
  ppm.samples = bytes.substr(static_cast<std::size_t>(in.tellg()));
  if (ppm.samples.size() !=
      static_cast<std::size_t>(ppm.width) * static_cast<std::size_t>(ppm.height) * 3) {
    return {};
  }
  return ppm;
}

// Grey HDR photos preview and export as an RGB PQ JPEG XL does: libjxl's grey PQ gradient,
// djxl's decode of it as a 16-bit grey PNG labelled PQ by its cICP chunk, and that PNG as
// monochrome AVIFs with the PQ and the HLG transfer. The gradient's export is djxl's decode's
// picture: grey, rising from black at the left, the same pixels within the JPEGs' rounding.
TEST(LoopbackProcess, GreyHdrPhotosPreviewAndExportAsRgbOnesDo) {
  namespace raster = trevanoke::decode::test;
  const fs::path gradient = "/usr/share/libjxl-testdata/jxl/pq_gradient.jxl";
  if (!fs::exists(gradient)) GTEST_SKIP() << "no libjxl-testdata";
  if (std::system("command -v djpeg > /dev/null 2>&1") != 0) GTEST_SKIP() << "no djpeg";
  TempDir dir;
  const fs::path shoot = dir.path() / "shoot";
  fs::create_directories(shoot);
  fs::copy_file(gradient, shoot / "pq_gradient.jxl");
  for (const char* name : {"grey_pq.png", "grey_pq.avif", "grey_hlg.avif", "pq_rgb.jxl"}) {
    fs::copy_file(raster::fixture(name), shoot / name);
  }
  ServeProcess process(dir);
  std::optional<Served> served = connect_to(process);
  ASSERT_TRUE(served);
  auto ids = open_folder_ids(*served->client, served->token, shoot);
  ASSERT_TRUE(ids);
  ASSERT_EQ(ids->size(), 5u);
  const auto preview = [&](const std::string& id) {
    return served->client->Get("/pelquora-img/preview/" + id + "?max=1024", bearer(served->token));
  };
  for (const auto& [name, id] : *ids) {
    auto res = preview(id);
    ASSERT_TRUE(res) << name;
    EXPECT_EQ(res->status, 200) << name << ": " << res->body;
  }
  const fs::path out = dir.path() / "out";
  auto exported = served->client->Post(
      "/ipc/export_jpegs", bearer(served->token),
      R"({"photoIds":[],"destDir":")" + out.string() + R"(","longEdge":1088,"quality":95})",
      "application/json");
  ASSERT_TRUE(exported);
  ASSERT_EQ(exported->status, 200) << exported->body;
  EXPECT_EQ(exported->body,
            R"({"exported":5,"failed":0,"destDir":")" + out.string() + R"(","errors":[]})");
  // The previews again, now from the developments the exports made.
  for (const auto& [name, id] : *ids) {
    auto res = preview(id);
    ASSERT_TRUE(res) << name;
    EXPECT_EQ(res->status, 200) << name << ": " << res->body;
  }
  std::map<std::string, Ppm> pictures;
  for (const char* stem : {"pq_gradient", "grey_pq", "grey_hlg"}) {
    const fs::path written = out / (std::string(stem) + ".jpg");
    ASSERT_TRUE(fs::exists(written)) << written;
    auto ppm = parse_ppm(decoded_pixels(dir, file_bytes(written)));
    ASSERT_TRUE(ppm) << stem;
    EXPECT_EQ(ppm->width, 1088) << stem;
    EXPECT_EQ(ppm->height, 64) << stem;
    pictures[stem] = std::move(*ppm);
  }
  for (const auto& [stem, ppm] : pictures) {
    SCOPED_TRACE(stem);
    long unneutral = 0;
    for (int x = 0; x < ppm.width; ++x) {
      unneutral = std::max<long>(unneutral, std::abs(ppm.at(x, 32, 0) - ppm.at(x, 32, 1)));
      unneutral = std::max<long>(unneutral, std::abs(ppm.at(x, 32, 2) - ppm.at(x, 32, 1)));
    }
    EXPECT_LE(unneutral, 3);
    EXPECT_LE(ppm.at(2, 32, 1), 24);  // near black
    EXPECT_GE(ppm.at(ppm.width - 3, 32, 1), 200);
    for (int x = 32; x < ppm.width; x += 32) EXPECT_GE(ppm.at(x, 32, 1) + 3, ppm.at(x - 32, 32, 1));
  }
  // The JPEG XL's picture is that of djxl's decode.
  double difference = 0;
  const Ppm& jxl = pictures["pq_gradient"];
  const Ppm& png = pictures["grey_pq"];
  for (std::size_t i = 0; i < jxl.samples.size(); ++i) {
    difference += std::abs(static_cast<unsigned char>(jxl.samples[i]) -
                           static_cast<unsigned char>(png.samples[i]));
  }
  EXPECT_LT(difference / static_cast<double>(jxl.samples.size()), 1.0);
}

// The EOS 30D raw's picture is exactly 3:2 (3522 × 2348): its thumbnails keep that shape, from
// its embedded preview while it is unedited and from the engine's reduced development once it
// has an edit, at every size the page asks for.
TEST(LoopbackProcess, ARawsThumbnailsKeepItsProportionsEditedOrNot) {
  const fs::path raw = "/usr/share/doc/rawtran/IMG_5952.CR2";
  if (!fs::exists(raw)) GTEST_SKIP() << "no rawtran-doc";
  if (std::system("command -v djpeg > /dev/null 2>&1") != 0) GTEST_SKIP() << "no djpeg";
  TempDir dir;
  const fs::path shoot = dir.path() / "shoot";
  fs::create_directories(shoot);
  fs::copy_file(raw, shoot / "IMG_1.CR2");
  ServeProcess process(dir);
  std::optional<Served> served = connect_to(process);
  ASSERT_TRUE(served);
  auto session = open_folder_session(*served->client, served->token, shoot);
  ASSERT_TRUE(session);
  const auto& photo = session->find("photos")->as_array().at(0);
  const std::string id = photo.find("id")->as_string();
  const auto sizes = [&](const std::string& rev) {
    std::map<uint32_t, std::pair<int, int>> out;
    for (const uint32_t edge : {480u, 440u, 420u, 320u, 240u}) {
      auto res = served->client->Get(
          "/pelquora-img/thumb/" + id + "?max=" + std::to_string(edge) + "&rev=" + rev,
          bearer(served->token));
      if (!res || res->status != 200) {
        ADD_FAILURE() << edge << ": " << (res ? res->body : std::string("no answer"));
        continue;
      }
      auto ppm = parse_ppm(decoded_pixels(dir, res->body));
      if (ppm) out[edge] = {ppm->width, ppm->height};
    }
    return out;
  };
  const std::map<uint32_t, std::pair<int, int>> want = {{480, {480, 320}},
                                                        {440, {440, 293}},
                                                        {420, {420, 280}},
                                                        {320, {320, 213}},
                                                        {240, {240, 160}}};
  EXPECT_EQ(sizes("0"), want) << "unedited";
  // An edit saved with the photo: its thumbnails are the engine's.
  namespace json = trevanoke::base::json;
  json::Value changed = *photo.find("edits");
  bool found = false;
  for (json::Member& member : changed.as_object()) {
    if (member.key != "exposure") continue;
    member.value = json::Value::number(0.5);
    found = true;
  }
  ASSERT_TRUE(found);
  const std::string edits = json::write(changed);
  auto updated = served->client->Post(
      "/ipc/update_photo_edits", bearer(served->token),
      R"({"id":")" + id + R"(","edits":)" + edits + R"(,"persist":true})", "application/json");
  ASSERT_TRUE(updated);
  ASSERT_EQ(updated->status, 200) << updated->body;
  auto reply = trevanoke::base::json::parse(updated->body);
  ASSERT_TRUE(reply && reply->find("edited") && reply->find("edited")->as_bool()) << updated->body;
  EXPECT_EQ(sizes("1"), want) << "edited";
}

// The large preview of the folder's one photo once the full development serves it (the first
// answers may be the quick decode's stand-in) and its export, both as decoded pixels; empty with
// a failure added when either is refused.
std::pair<std::string, std::string> large_preview_and_export(httplib::Client& cli,
                                                             const std::string& token,
                                                             const TempDir& dir,
                                                             const fs::path& folder) {
  std::pair<std::string, std::string> out;
  auto ids = open_folder_ids(cli, token, folder);
  if (!ids || ids->size() != 1) {
    ADD_FAILURE() << folder;
    return out;
  }
  const std::string url = "/pelquora-img/preview/" + ids->begin()->second + "?max=2400";
  // The first answer stands in while the full development is made; the full one follows.
  std::string first_answer;
  for (int attempt = 0; attempt < 60; ++attempt) {
    auto res = cli.Get(url, bearer(token));
    if (!res || res->status != 200) {
      ADD_FAILURE() << folder << ": " << (res ? res->body : std::string("no answer"));
      return out;
    }
    out.first = res->body;
    if (attempt == 0) first_answer = res->body;
    if (res->body != first_answer) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  out.first = decoded_pixels(dir, out.first);
  const fs::path exported = dir.path() / "exported";
  auto res = cli.Post(
      "/ipc/export_jpegs", bearer(token),
      R"({"photoIds":[],"destDir":")" + exported.string() + R"(","longEdge":1200,"quality":90})",
      "application/json");
  if (!res || res->status != 200) {
    ADD_FAILURE() << "export of " << folder << ": " << (res ? res->body : std::string());
    out.first.clear();
    return out;
  }
  const fs::path written =
      exported / (ids->begin()->first.substr(0, ids->begin()->first.rfind('.')) + ".jpg");
  out.second = decoded_pixels(dir, file_bytes(written));
  fs::remove_all(exported);
  return out;
}

// Two copies of the Canon raw in two folders, the second with 400 KB of its sensor data changed,
// of one length and one modified time to the nanosecond, previewed and exported one after the
// other on one server: the second's large preview and its export are of its own pixels, not of
// the first's development kept in the decode cache.
TEST(LoopbackProcess, ACopyWithTheSameEndsLengthAndTimeGetsItsOwnPicture) {
  const fs::path raw = "/usr/share/doc/rawtran/IMG_5952.CR2";
  if (!fs::exists(raw)) GTEST_SKIP() << "test photo missing";
  if (std::system("command -v djpeg > /dev/null 2>&1") != 0) GTEST_SKIP() << "no djpeg";
  TempDir dir;
  const fs::path first = dir.path() / "first", second = dir.path() / "second";
  fs::create_directories(first);
  fs::create_directories(second);
  fs::copy_file(raw, first / "IMG_5952.CR2");
  std::string bytes = file_bytes(raw);
  ASSERT_GT(bytes.size(), 3'400'000u);
  for (std::size_t i = 3'000'000; i < 3'400'000; ++i) bytes[i] = static_cast<char>(bytes[i] ^ 0x5A);
  std::ofstream(second / "IMG_5952.CR2", std::ios::binary) << bytes;
  same_modified_time(first / "IMG_5952.CR2", second / "IMG_5952.CR2");

  ServeProcess process(dir);
  const std::optional<Served> served = connect_to(process);
  ASSERT_TRUE(served);
  const auto pictures = [&](const fs::path& folder) {
    return large_preview_and_export(*served->client, served->token, dir, folder);
  };
  const auto [first_preview, first_export] = pictures(first);
  const auto [second_preview, second_export] = pictures(second);
  ASSERT_FALSE(first_preview.empty());
  ASSERT_FALSE(first_export.empty());
  EXPECT_NE(second_preview, first_preview);
  EXPECT_NE(second_export, first_export);
  // Each again, now that both developments are kept: each still its own.
  const auto [first_again, first_export_again] = pictures(first);
  EXPECT_EQ(first_again, first_preview);
  EXPECT_EQ(first_export_again, first_export);
}

// A photo rewritten in place (the same inode, a new modified time) while its folder is open: the
// same preview and thumbnail requests show its new picture, not the one kept before.
TEST(LoopbackProcess, APhotoRewrittenInPlaceShowsItsNewPicture) {
  const fs::path mate = "/usr/share/backgrounds/mate/nature";
  if (!fs::exists(mate / "Aqua.jpg") || !fs::exists(mate / "Dune.jpg"))
    GTEST_SKIP() << "test photos missing";
  TempDir dir;
  const fs::path shoot = dir.path() / "shoot";
  fs::create_directories(shoot);
  const fs::path photo = shoot / "Aqua.jpg";
  fs::copy_file(mate / "Aqua.jpg", photo);
  ServeProcess process(dir);
  const std::optional<Served> served = connect_to(process);
  ASSERT_TRUE(served);
  const auto& [port, token, client] = *served;
  httplib::Client& cli = *client;
  auto ids = open_folder_ids(cli, token, shoot);
  ASSERT_TRUE(ids);
  const std::string id = ids->at("Aqua.jpg");
  auto get = [&](const std::string& route) {
    auto res = cli.Get("/pelquora-img/" + route + "/" + id + "?rev=1&max=600", bearer(token));
    EXPECT_TRUE(res && res->status == 200) << route << ": " << (res ? res->body : std::string());
    return res ? res->body : std::string();
  };
  const std::string preview = get("preview"), thumb = get("thumb");
  ASSERT_FALSE(preview.empty());
  ASSERT_EQ(get("preview"), preview);
  ASSERT_EQ(get("thumb"), thumb);
  struct stat before {};
  ASSERT_EQ(::stat(photo.c_str(), &before), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  {
    std::ofstream out(photo, std::ios::binary | std::ios::trunc);
    out << file_bytes(mate / "Dune.jpg");
  }
  struct stat after {};
  ASSERT_EQ(::stat(photo.c_str(), &after), 0);
  ASSERT_EQ(after.st_ino, before.st_ino);
  const std::string new_preview = get("preview"), new_thumb = get("thumb");
  EXPECT_NE(new_preview, preview);
  EXPECT_NE(new_thumb, thumb);
  // What a fresh server makes of the rewritten file.
  TempDir other;
  ServeProcess fresh(other);
  const std::optional<Served> fresh_served = connect_to(fresh);
  ASSERT_TRUE(fresh_served);
  auto fresh_ids = open_folder_ids(*fresh_served->client, fresh_served->token, shoot);
  ASSERT_TRUE(fresh_ids);
  auto fresh_get = [&](const std::string& route) {
    auto res = fresh_served->client->Get(
        "/pelquora-img/" + route + "/" + fresh_ids->at("Aqua.jpg") + "?rev=1&max=600",
        bearer(fresh_served->token));
    return res ? res->body : std::string();
  };
  EXPECT_EQ(new_preview, fresh_get("preview"));
  EXPECT_EQ(new_thumb, fresh_get("thumb"));
}

// The collections of the library as a served process lists them: name, notes and tags, sorted.
std::vector<std::string> listed_collections(ServeProcess& process) {
  const auto at = served_at(process.first_line());
  if (!at) {
    ADD_FAILURE() << "not served: " << process.error_text();
    return {};
  }
  httplib::Client cli("127.0.0.1", at->first);
  auto res = cli.Post("/ipc/list_collections", bearer(at->second), "{}", "application/json");
  if (!res || res->status != 200) {
    ADD_FAILURE() << "list_collections: " << (res ? res->body : std::string("no answer"));
    return {};
  }
  auto doc = trevanoke::base::json::parse(res->body);
  if (!doc || !doc->is_array()) {
    ADD_FAILURE() << res->body;
    return {};
  }
  std::vector<std::string> out;
  for (const auto& c : doc->as_array()) {
    std::string tags;
    for (const auto& t : c.find("tags")->as_array()) tags += t.as_string() + ",";
    out.push_back(c.find("name")->as_string() + " | " + c.find("notes")->as_string() + " | " +
                  tags);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Three collections with their names, notes and tags, made and changed through the served app,
// and the process stopped as a session ends (SIGTERM): the library is whole in "library.sqlite"
// and no journal beside it holds any of it. A copy of the file alone (a backup, a move of the
// data folder) opens with the three, and 1 KB of garbage where a write-ahead log's third frame
// lies costs nothing at the next start.
TEST(LoopbackProcess, TheLibraryIsWholeInItsFileAfterAStop) {
  TempDir dir;
  const fs::path data = dir.path() / "data" / "pelquora-editor";
  std::vector<std::string> made;
  {
    ServeProcess process(dir);
    const std::optional<Served> served = connect_to(process);
    ASSERT_TRUE(served);
    httplib::Client& cli = *served->client;
    for (int i = 0; i < 3; ++i) {
      const std::string n = std::to_string(i);
      const fs::path folder = dir.path() / ("Shoot " + n);
      fs::create_directories(folder);
      auto res = cli.Post("/ipc/create_collection", bearer(served->token),
                          R"({"input":{"name":"Wedding )" + n + R"(","folderPath":")" +
                              folder.string() + R"(","notes":"Second shooter )" + n +
                              R"(","tags":["client )" + n + R"(","print"]}})",
                          "application/json");
      ASSERT_TRUE(res && res->status == 200) << (res ? res->body : std::string("no answer"));
      auto session = trevanoke::base::json::parse(res->body);
      ASSERT_TRUE(session && session->find("collection")) << res->body;
      if (i == 2) {
        res =
            cli.Post("/ipc/update_collection", bearer(served->token),
                     R"({"input":{"id":")" + session->find("collection")->find("id")->as_string() +
                         R"(","notes":"Delivered on Friday"}})",
                     "application/json");
        ASSERT_TRUE(res && res->status == 200) << (res ? res->body : std::string("no answer"));
      }
    }
    made = {"Wedding 0 | Second shooter 0 | client 0,print,",
            "Wedding 1 | Second shooter 1 | client 1,print,",
            "Wedding 2 | Delivered on Friday | client 2,print,"};
    process.signal(SIGTERM);
    auto status = process.wait_exit(std::chrono::seconds(60));
    ASSERT_TRUE(status) << "still running 60 s after SIGTERM";
    ASSERT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  }
  for (const char* journal : {"library.sqlite-wal", "library.sqlite-journal"}) {
    std::error_code ec;
    EXPECT_TRUE(!fs::exists(data / journal) || fs::file_size(data / journal, ec) == 0)
        << journal << " holds " << fs::file_size(data / journal, ec) << " bytes";
  }

  TempDir copy;
  fs::create_directories(copy.path() / "data" / "pelquora-editor");
  fs::copy_file(data / "library.sqlite",
                copy.path() / "data" / "pelquora-editor" / "library.sqlite");
  {
    ServeProcess process(copy);
    EXPECT_EQ(listed_collections(process), made);
  }

  const std::string header = file_bytes(data / "library.sqlite").substr(0, 18);
  ASSERT_EQ(header.size(), 18u);
  uint64_t page_size = (static_cast<uint8_t>(header[16]) << 8) | static_cast<uint8_t>(header[17]);
  if (page_size == 1) page_size = 65536;
  std::string garbage(1024, '\0');
  uint32_t x = 2463534242u;
  for (char& c : garbage) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = static_cast<char>(x);
  }
  {
    const fs::path wal = data / "library.sqlite-wal";
    const int fd = ::open(wal.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    const off_t third_frame = static_cast<off_t>(32 + 2 * (24 + page_size));
    EXPECT_EQ(::pwrite(fd, garbage.data(), garbage.size(), third_frame),
              static_cast<ssize_t>(garbage.size()));
    ::close(fd);
  }
  ServeProcess again(dir);
  EXPECT_EQ(listed_collections(again), made);
}

// A JPEG made `length` bytes long by comment segments after its start marker: the same picture.
std::string padded_jpeg(const std::string& jpeg, std::size_t length) {
  EXPECT_GE(length, jpeg.size() + 8);
  std::string pad;
  std::size_t left = length - jpeg.size();
  while (left > 0) {
    std::size_t body = std::min<std::size_t>(left - 4, 65533);
    if (left - (body + 4) > 0 && left - (body + 4) < 4) body -= 4;
    pad += "\xFF\xFE";
    pad += static_cast<char>((body + 2) >> 8);
    pad += static_cast<char>((body + 2) & 0xFF);
    pad += std::string(body, ' ');
    left -= body + 4;
  }
  return jpeg.substr(0, 2) + pad + jpeg.substr(2);
}

// A photo another program rewrites in place to the same length and then gives its old modified
// time back (a script's write and `touch -d`): its new picture is shown by the running server,
// and by the next one, which finds the thumbnails the first kept in the cache folder.
TEST(LoopbackProcess, APhotoRewrittenToItsOldLengthAndTimeShowsItsNewPicture) {
  const fs::path mate = "/usr/share/backgrounds/mate/nature";
  if (!fs::exists(mate / "Aqua.jpg") || !fs::exists(mate / "GreenMeadow.jpg"))
    GTEST_SKIP() << "test photos missing";
  const std::string aqua = file_bytes(mate / "Aqua.jpg"),
                    meadow = file_bytes(mate / "GreenMeadow.jpg");
  const std::size_t length = std::max(aqua.size(), meadow.size()) + 64;
  const std::string first = padded_jpeg(aqua, length), second = padded_jpeg(meadow, length);
  TempDir dir;
  const fs::path shoot = dir.path() / "shoot";
  fs::create_directories(shoot);
  const fs::path photo = shoot / "Photo.jpg";
  std::ofstream(photo, std::ios::binary) << first;
  const auto thumbnail = [](Served& served, const std::string& id) {
    auto res =
        served.client->Get("/pelquora-img/thumb/" + id + "?rev=1&max=600", bearer(served.token));
    EXPECT_TRUE(res && res->status == 200) << (res ? res->body : std::string("no answer"));
    return res ? res->body : std::string();
  };
  std::string first_thumb, second_thumb;
  {
    ServeProcess process(dir);
    std::optional<Served> served = connect_to(process);
    ASSERT_TRUE(served);
    auto ids = open_folder_ids(*served->client, served->token, shoot);
    ASSERT_TRUE(ids);
    const std::string id = ids->at("Photo.jpg");
    first_thumb = thumbnail(*served, id);
    ASSERT_FALSE(first_thumb.empty());
    ASSERT_EQ(thumbnail(*served, id), first_thumb);
    rewrite_keeping_time(photo, second);
    second_thumb = thumbnail(*served, id);
    // (Pictures are compared as bools: a failure prints no JPEG bytes.)
    EXPECT_TRUE(second_thumb != first_thumb) << "the thumbnail of the bytes before";
    rewrite_keeping_time(photo, first);
    EXPECT_TRUE(thumbnail(*served, id) == first_thumb) << "not the first bytes' thumbnail";
  }
  // Rewritten while no server runs: the next one does not take the kept thumbnail of the bytes
  // that were there.
  rewrite_keeping_time(photo, second);
  ServeProcess process(dir);
  std::optional<Served> served = connect_to(process);
  ASSERT_TRUE(served);
  auto ids = open_folder_ids(*served->client, served->token, shoot);
  ASSERT_TRUE(ids);
  EXPECT_TRUE(thumbnail(*served, ids->at("Photo.jpg")) == second_thumb)
      << "not the thumbnail of the bytes there now";
}

// The width, height and capture time of the session's one photo as a reply gives them, and the
// size of its preview at a long edge of 600 as djpeg decodes it ("W H").
struct ShownFacts {
  std::string facts;
  std::string preview_size;
  friend bool operator==(const ShownFacts&, const ShownFacts&) = default;
};
std::ostream& operator<<(std::ostream& out, const ShownFacts& f) {
  return out << f.facts << ", preview " << f.preview_size;
}
ShownFacts shown_facts(Served& served, const TempDir& dir, const httplib::Result& reply) {
  ShownFacts shown;
  if (!reply || reply->status != 200) {
    ADD_FAILURE() << (reply ? reply->body : std::string("no answer"));
    return shown;
  }
  auto session = trevanoke::base::json::parse(reply->body);
  if (!session || session->find("photos")->as_array().size() != 1) {
    ADD_FAILURE() << reply->body;
    return shown;
  }
  const auto& photo = session->find("photos")->as_array()[0];
  const auto* captured = photo.find("capturedUnix");
  shown.facts = std::to_string(photo.find("width")->as_unsigned()) + "x" +
                std::to_string(photo.find("height")->as_unsigned()) + " taken " +
                (captured == nullptr || captured->is_null()
                     ? std::string("(none)")
                     : std::to_string(static_cast<int64_t>(captured->as_double())));
  auto preview = served.client->Get(
      "/pelquora-img/preview/" + photo.find("id")->as_string() + "?rev=1&max=600",
      bearer(served.token));
  if (!preview || preview->status != 200) {
    ADD_FAILURE() << "preview: " << (preview ? preview->body : std::string("no answer"));
    return shown;
  }
  const std::string ppm = decoded_pixels(dir, preview->body);
  std::istringstream header(ppm);
  std::string magic, width, height;
  header >> magic >> width >> height;
  shown.preview_size = width + " " + height;
  return shown;
}

// Three real photographs of one byte length, each with its own capture date (set by exiftool),
// written in turn over one file of a collection's folder, in place, its modified time given back
// each time: the collection reopened on the same server, and opened by the next server after a
// change made while none ran, shows the pixel size, capture date and preview of the file there
// now, not those of the row the library kept for the file first seen under that length and time.
TEST(LoopbackProcess, APhotoRewrittenToItsOldLengthAndTimeShowsItsNewFactsInItsCollection) {
  const fs::path mate = "/usr/share/backgrounds/mate/nature";
  const std::vector<std::string> names = {"Aqua.jpg", "FreshFlower.jpg", "GreenMeadow.jpg"};
  for (const std::string& name : names) {
    if (!fs::exists(mate / name)) GTEST_SKIP() << "test photos missing";
  }
  if (std::system("command -v exiftool > /dev/null 2>&1") != 0) GTEST_SKIP() << "no exiftool";
  if (std::system("command -v djpeg > /dev/null 2>&1") != 0) GTEST_SKIP() << "no djpeg";
  TempDir dir;
  const std::vector<std::string> dates = {"2011:01:01 10:00:00", "2012:02:02 11:11:11",
                                          "2013:03:03 12:12:12"};
  std::vector<std::string> dated;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const fs::path copy = dir.path() / names[i];
    fs::copy_file(mate / names[i], copy);
    const std::string command = "exiftool -q -overwrite_original '-DateTimeOriginal=" + dates[i] +
                                "' '" + copy.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    dated.push_back(file_bytes(copy));
  }
  // Of one length by zeros after their end marker, which no reader takes for the picture.
  std::size_t length = 0;
  for (const std::string& bytes : dated) length = std::max(length, bytes.size());
  std::vector<std::string> photos;
  for (const std::string& bytes : dated)
    photos.push_back(bytes + std::string(length - bytes.size(), '\0'));
  // A preview is made from the photo decoded reduced by a whole factor, 1600 x 1203 by two into
  // 800 x 602, whose rows round to 452 at 600 wide.
  const std::vector<ShownFacts> want = {{"2560x1600 taken 1293876000", "600 375"},
                                        {"1600x1203 taken 1328181071", "600 452"},
                                        {"1280x1024 taken 1362312732", "600 480"}};

  const fs::path shoot = dir.path() / "shoot";
  fs::create_directories(shoot);
  const fs::path photo = shoot / "Photo.jpg";
  std::ofstream(photo, std::ios::binary) << photos[0];
  std::string id;
  {
    ServeProcess process(dir);
    std::optional<Served> served = connect_to(process);
    ASSERT_TRUE(served);
    auto created = served->client->Post(
        "/ipc/create_collection", bearer(served->token),
        R"({"input":{"name":"Shoot","folderPath":")" + shoot.string() + R"("}})",
        "application/json");
    EXPECT_EQ(shown_facts(*served, dir, created), want[0]);
    auto session = trevanoke::base::json::parse(created->body);
    ASSERT_TRUE(session && session->find("collection")) << created->body;
    id = session->find("collection")->find("id")->as_string();
    const auto reopen = [&] {
      return served->client->Post("/ipc/open_collection", bearer(served->token),
                                  R"({"id":")" + id + R"("})", "application/json");
    };
    EXPECT_EQ(shown_facts(*served, dir, reopen()), want[0]);
    rewrite_keeping_time(photo, photos[1]);
    EXPECT_EQ(shown_facts(*served, dir, reopen()), want[1]) << "after a reopen";
  }
  rewrite_keeping_time(photo, photos[2]);
  ServeProcess process(dir);
  std::optional<Served> served = connect_to(process);
  ASSERT_TRUE(served);
  auto opened = served->client->Post("/ipc/open_collection", bearer(served->token),
                                     R"({"id":")" + id + R"("})", "application/json");
  EXPECT_EQ(shown_facts(*served, dir, opened), want[2]) << "after a restart";
}

// The Canon raw followed by zeros to 3 GiB (a file whose content digest covers only its ends),
// with 400 KB of its sensor data rewritten in place and its modified time given back: the folder
// opened again shows a large preview and gives an export of the pixels there now, not the
// development the decode cache kept of the bytes before.
TEST(LoopbackProcess, ALargeRawRewrittenToItsOldLengthAndTimeIsDevelopedAfresh) {
  const fs::path raw = "/usr/share/doc/rawtran/IMG_5952.CR2";
  if (!fs::exists(raw)) GTEST_SKIP() << "test photo missing";
  if (std::system("command -v djpeg > /dev/null 2>&1") != 0) GTEST_SKIP() << "no djpeg";
  TempDir dir;
  const fs::path shoot = dir.path() / "shoot";
  fs::create_directories(shoot);
  const fs::path photo = shoot / "IMG_5952.CR2";
  fs::copy_file(raw, photo);
  fs::resize_file(photo, std::uintmax_t{3} << 30);
  std::string sensor = file_bytes(raw).substr(3'000'000, 400'000);
  ASSERT_EQ(sensor.size(), 400'000u);

  ServeProcess process(dir);
  const std::optional<Served> served = connect_to(process);
  ASSERT_TRUE(served);
  const auto [preview, exported] =
      large_preview_and_export(*served->client, served->token, dir, shoot);
  ASSERT_FALSE(preview.empty());
  ASSERT_FALSE(exported.empty());
  for (char& c : sensor) c = static_cast<char>(c ^ 0x5A);
  rewrite_keeping_time(photo, sensor, 3'000'000);
  const auto [new_preview, new_export] =
      large_preview_and_export(*served->client, served->token, dir, shoot);
  // (Pictures are compared as bools: a failure prints no pixels.)
  EXPECT_TRUE(new_preview != preview) << "the preview of the bytes before";
  EXPECT_TRUE(new_export != exported) << "the export of the bytes before";
  // What a server with an empty cache makes of the file there now.
  TempDir other;
  ServeProcess fresh(other);
  const std::optional<Served> fresh_served = connect_to(fresh);
  ASSERT_TRUE(fresh_served);
  const auto [fresh_preview, fresh_export] =
      large_preview_and_export(*fresh_served->client, fresh_served->token, other, shoot);
  EXPECT_TRUE(new_preview == fresh_preview) << "not the preview of the bytes there now";
  EXPECT_TRUE(new_export == fresh_export) << "not the export of the bytes there now";
}

// The process's CPU time so far (user and system), in clock ticks.
long process_cpu_ticks(pid_t pid) {
  std::string stat;
  std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/stat"), stat);
  const auto fields = [&] {
    std::istringstream rest(stat.substr(stat.rfind(')') + 1));
    return std::vector<std::string>{std::istream_iterator<std::string>(rest), {}};
  }();
  return fields.size() > 12 ? std::stol(fields[14 - 3]) + std::stol(fields[15 - 3]) : 0;
}

// A saved Exposure change, as the Edit page sends it, on large photos of the kinds whose
// description their pixels or their whole file once decided: a 16-bit TIFF of 130 MP that libtiff
// wrote (its directory after 780 MB of image data), a 24 MP 10-bit PQ AVIF that avifenc made from
// a 16-bit PNG, and a 35 MP gain-map JPEG (cjpeg's noise of some 32 MB, its hdrgm map after
// it). Each write answers with the change and leaves it in the photo's XMP, the served process
// reads a few MiB at most and its peak memory (its mark set back to what it holds before each
// write) rises by a few MiB at most: the photo's head is read, not its pixels.
TEST(LoopbackProcess, ASavedSliderChangeOnALargePhotoReadsItsHeadAlone) {
  TempDir dir;
  const fs::path shoot = dir.path() / "shoot";
  fs::create_directories(shoot);
  trevanoke::decode::testing::LibtiffImage tiff{.width = 13200, .height = 9850};
  ASSERT_TRUE(
      trevanoke::decode::testing::write_libtiff_rgb((shoot / "large16.tif").string(), tiff));
  std::vector<std::string> names = {"large16.tif"};
  if (std::system("command -v avifenc > /dev/null 2>&1") == 0) {
    const fs::path png = dir.path() / "pq16.png";
    std::ofstream(png, std::ios::binary) << png_file(6000, 4000, 4000, "", "", 16);
    const std::string encode = "avifenc --cicp 9/16/9 -d 10 -s 10 -j 4 '" + png.string() + "' '" +
                               (shoot / "pq10.avif").string() + "' > /dev/null 2>&1";
    ASSERT_EQ(std::system(encode.c_str()), 0);
    names.push_back("pq10.avif");
  }
  namespace raster = trevanoke::decode::test;
  const std::string noise = (dir.path() / "noise.jpg").string();
  if (raster::write_noise_jpeg(noise, 7168, 4928)) {
    const std::vector<std::uint8_t> file = raster::splice_gain_map_jpeg(
        raster::read_bytes(noise), raster::read_bytes(raster::fixture("grey.jpg")),
        raster::kVersionOnly, raster::kMapXmp);
    std::ofstream(shoot / "gainmap.jpg", std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()),
               static_cast<std::streamsize>(file.size()));
    names.push_back("gainmap.jpg");
  }
  ServeProcess process(dir);
  const std::optional<Served> served = connect_to(process);
  ASSERT_TRUE(served);
  const auto& [port, token, client] = *served;
  httplib::Client& cli = *client;
  const auto session = open_folder_session(cli, token, shoot);
  ASSERT_TRUE(session);
  MemoryWatch watch(process);
  // The work the opening starts (thumbnails made ahead of the grid) is done first: the peak then
  // measures the writes alone.
  ask_for_the_grid_thumbnails(cli, token, *session);
  for (const auto& photo : session->find("photos")->as_array()) {
    const std::string name = photo.find("filename")->as_string();
    SCOPED_TRACE(name);
    const std::string edits =
        std::regex_replace(trevanoke::base::json::write(*photo.find("edits")),
                           std::regex(R"("exposure":[^,}]*)"), R"("exposure":0.5)");
    ASSERT_NE(edits.find(R"("exposure":0.5)"), std::string::npos) << edits;
    // The peak set back to what the process holds now (where the kernel allows it), so that
    // what the opening's thumbnails took before does not hide the write's own.
    std::ofstream("/proc/" + std::to_string(process.pid()) + "/clear_refs") << "5";
    const uint64_t before = peak_resident_kib(process.pid());
    const uint64_t read_before =
        trevanoke::decode::testing::bytes_read_so_far(std::to_string(process.pid()));
    const auto asked = std::chrono::steady_clock::now();
    auto res = cli.Post("/ipc/update_photo_edits", bearer(token),
                        R"({"id":")" + photo.find("id")->as_string() + R"(","edits":)" + edits +
                            R"(,"persist":true})",
                        "application/json");
    EXPECT_LT(seconds_since(asked), kAnswerGuardSeconds);
    ASSERT_TRUE(res && res->status == 200) << (res ? res->body : std::string("no answer"));
    EXPECT_NE(res->body.find(R"("exposure":0.5)"), std::string::npos) << res->body;
    // (The counts the kernel keeps of each thread can put the peak read after a little below the
    // one read before.)
    const uint64_t rise = std::max(peak_resident_kib(process.pid()), before) - before;
    EXPECT_LT(rise, uint64_t{16} << 10) << "KiB more at the peak";
    EXPECT_LT(
        trevanoke::decode::testing::bytes_read_so_far(std::to_string(process.pid())) - read_before,
        uint64_t{4} << 20)
        << "bytes read of a file of " << fs::file_size(shoot / name);
    std::ifstream xmp(shoot / (name + ".xmp"));
    const std::string sidecar{std::istreambuf_iterator<char>(xmp), {}};
    EXPECT_NE(sidecar.find("Exposure2012=\"+0.50\""), std::string::npos) << sidecar;
  }
  EXPECT_EQ(session->find("photos")->as_array().size(), names.size());
}

// A shoot of copies of the Canon raw, each beside a real Lightroom sidecar, opened and shown in the
// grid through the served process: its camera-look fit runs on the thread "camera-looks" at the
// lowest priority (the idle scheduling class, niceness 19), one fit stands for the camera's every
// photo (the photo's entry and the camera's in the cache, not one per file), and once the grid's
// thumbnails and that fit are done the process goes quiet.
TEST(LoopbackProcess, AnEditedShootIsFittedOnceAtTheLowestPriorityAndThenGoesQuiet) {
  const fs::path raw = "/usr/share/doc/rawtran/IMG_5952.CR2";
  const fs::path sidecars = "../shared/xmpsamples/sidecars";
  if (!fs::exists(raw) || !fs::exists(sidecars)) GTEST_SKIP() << "test photos missing";
  TempDir dir;
  const fs::path shoot = dir.path() / "shoot";
  fs::create_directories(shoot);
  const char* const edits[] = {"el_DSC_8346_lens_splittone.xmp", "el_DSC_0005_bw_curve.xmp",
                               "ftlr_ZSC_2123_v17_rating_label.xmp", "el_DSC_1172_brush_bw.xmp"};
  for (int i = 0; i < 4; ++i) {
    // Copies, each a file of its own with its own modified time, as the frames of a shoot are.
    const std::string name = "IMG_" + std::to_string(100 + i);
    fs::copy_file(raw, shoot / (name + ".CR2"));
    testing::copy_writable(sidecars / edits[i], shoot / (name + ".xmp"));
  }
  ServeProcess process(dir);
  const std::optional<Served> served = connect_to(process);
  ASSERT_TRUE(served);
  const auto& [port, token, client] = *served;
  httplib::Client& cli = *client;
  auto ids = open_folder_ids(cli, token, shoot);
  ASSERT_TRUE(ids);
  ASSERT_EQ(ids->size(), 4u);
  for (const auto& [name, id] : *ids) {
    auto res = cli.Get("/pelquora-img/thumb/" + id + "?rev=1&max=440", bearer(token));
    EXPECT_TRUE(res && res->status == 200) << name << ": " << (res ? res->body : std::string());
  }

  // Until the fit's entries are written (the fit's own end; the grid's thumbnails above are
  // made), with the fit's thread as it was seen at the lowest priority before it was lent the
  // ordinary one.
  const pid_t pid = process.pid();
  std::optional<std::vector<std::string>> fitter;
  const auto start = std::chrono::steady_clock::now();
  wait_for_cache_files(dir, "camera-look", ".json", 2, [&] {
    if (auto seen = lift_idle_camera_looks(pid); seen && !fitter) fitter = std::move(seen);
  });
  // With its work done the process is quiet: under 5% of a core over two seconds, however busy
  // the machine is (what takes no processor is given none to take).
  const long hz = sysconf(_SC_CLK_TCK);
  const long before = process_cpu_ticks(pid);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_LT(process_cpu_ticks(pid) - before, hz / 10) << "ticks in 2 s after its work";
  EXPECT_TRUE(fitter) << "no thread named camera-looks";
  if (fitter && fitter->size() >= 39) {
    EXPECT_EQ((*fitter)[19 - 3], "19") << "niceness";
    EXPECT_EQ((*fitter)[41 - 3], std::to_string(SCHED_IDLE)) << "scheduling policy";
  }
  EXPECT_EQ(cache_files(dir, "camera-look", ".json"), 2u)
      << "the fitted photo's entry and its camera's after " << seconds_since(start) << " s";
}

}  // namespace
}  // namespace pelquora::app
