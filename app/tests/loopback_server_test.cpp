// The loopback mode driven over HTTP: the built program started as `pelquora --serve`, and the
// server's event stream in process.
#include "app/shell/loopback_server.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <thread>

#include "app/commands.h"
#include "app/jobs.h"
#include "app/tests/test_support.h"

extern char** environ;

namespace pelquora::app {
namespace {

using testing::TempDir;

// The program under test, started with its own data and cache folders and ended with SIGTERM.
class ServeProcess {
 public:
  explicit ServeProcess(const TempDir& dir) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string_view kv(*e);
      if (kv.starts_with("XDG_DATA_HOME=") || kv.starts_with("XDG_CACHE_HOME=") ||
          kv.starts_with("PELQUORA_SERVE_TOKEN=")) {
        continue;
      }
      env.emplace_back(kv);
    }
    env.push_back("XDG_DATA_HOME=" + (dir.path() / "data").string());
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
    out_ = fds[0];
  }
  ~ServeProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    if (out_ >= 0) close(out_);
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
};

httplib::Headers bearer(const std::string& token) {
  return {{"Authorization", "Bearer " + token}};
}

TEST(LoopbackProcess, ServesCommandsToTheTokenHolderOnly) {
  TempDir dir;
  ServeProcess process(dir);
  std::string line = process.first_line();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(line, m, std::regex(
      R"(Pelquora Editor is serving at http://127\.0\.0\.1:(\d+)/#token=([0-9a-f]+))")))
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
  auto bad_args = cli.Post("/ipc/remove_recent_folder", bearer(token), R"({"path":1})", "application/json");
  ASSERT_TRUE(bad_args);
  EXPECT_EQ(bad_args->status, 400);
  EXPECT_EQ(bad_args->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(bad_args->body,
            "invalid args `path` for command `remove_recent_folder`: invalid type: integer `1`, expected a string");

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
      {"foreign host", {{"Authorization", "Bearer " + token}, {"Host", "evil.example:" + std::to_string(port)}},
       "{}", "application/json", 403},
      {"foreign origin", {{"Authorization", "Bearer " + token}, {"Origin", "http://evil.example"}},
       "{}", "application/json", 403},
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

  // The session cookie stands in for the token; it is set only for the token holder.
  auto session = cli.Post("/session", bearer(token), "", "application/json");
  ASSERT_TRUE(session);
  EXPECT_EQ(session->status, 204);
  std::string cookie = session->get_header_value("Set-Cookie");
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
  EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos);
  std::string pair = cookie.substr(0, cookie.find(';'));
  auto by_cookie = cli.Post("/ipc/cancel_active_job", {{"Cookie", pair}}, "{}", "application/json");
  ASSERT_TRUE(by_cookie);
  EXPECT_EQ(by_cookie->status, 200);
  auto no_session = cli.Post("/session", {{"Cookie", pair}}, "", "application/json");
  ASSERT_TRUE(no_session);
  EXPECT_EQ(no_session->status, 401);

  // The start page is public, under the window's policy, with the bridge script first.
  auto page = cli.Get("/cull");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->get_header_value("Content-Security-Policy").find("script-src 'self'"), std::string::npos);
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
  for (int i = 0; i < 500 && !received; ++i) {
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

TEST(LoopbackServer, ImageRequestsReachThePluggedHandler) {
  Subsystems saved = subsystems();
  subsystems().handle_image_request = [](std::shared_ptr<AppState>, ImageRequest r,
                                         ImageResponder respond) {
    ImageResponse res;
    res.content_type = "image/jpeg";
    res.body = r.method + " " + r.path + " " + r.query;
    res.headers.emplace_back("Cache-Control", "private, max-age=3600");
    respond(std::move(res));
  };
  auto state = std::make_shared<AppState>();
  auto server = std::make_shared<shell::LoopbackServer>(shell::LoopbackOptions{0, "secret"});
  Dispatcher dispatcher([state] { return state; }, server);
  server->set_dispatcher(&dispatcher);
  auto port = server->start();
  ASSERT_TRUE(port);
  httplib::Client cli("127.0.0.1", *port);
  auto res = cli.Get("/pelquora-img/thumb/0123456789abcdef0123?rev=3&max=420", bearer("secret"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "image/jpeg");
  EXPECT_EQ(res->get_header_value("Cache-Control"), "private, max-age=3600");
  EXPECT_EQ(res->body, "GET thumb/0123456789abcdef0123 rev=3&max=420");
  server->stop();
  subsystems() = saved;
}

}  // namespace
}  // namespace pelquora::app
