#include "app/shell/loopback_server.h"

#include <httplib.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <future>
#include <list>
#include <mutex>
#include <set>
#include <thread>

#include "app/app_config.h"
#include "app/shell/plugins.h"
#include "trevanoke/base/json.h"

namespace pelquora::app::shell {

extern const std::string_view kBridgeScript;

namespace json = trevanoke::base::json;

namespace {

constexpr std::string_view kCookieName = "pelquora_session";
constexpr std::size_t kMaxQueuedEvents = 1024;

bool equal_secret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The session cookie's value from a Cookie header, or empty.
std::string cookie_value(const std::string& header) {
  std::size_t pos = 0;
  while (pos < header.size()) {
    std::size_t end = header.find(';', pos);
    if (end == std::string::npos) end = header.size();
    std::string_view part(header.data() + pos, end - pos);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    if (part.starts_with(kCookieName) && part.size() > kCookieName.size() &&
        part[kCookieName.size()] == '=') {
      return std::string(part.substr(kCookieName.size() + 1));
    }
    pos = end + 1;
  }
  return {};
}

// Puts the bridge script first in the head of an HTML page.
std::string with_bridge_script(std::string html) {
  static constexpr std::string_view kTag = "<script src=\"/__pelquora/bridge.js\"></script>";
  std::string low = lower(html);
  std::size_t head = low.find("<head");
  if (head != std::string::npos) {
    std::size_t close = low.find('>', head);
    if (close != std::string::npos) {
      html.insert(close + 1, kTag);
      return html;
    }
  }
  std::size_t doctype_end = low.starts_with("<!doctype") ? low.find('>') : std::string::npos;
  html.insert(doctype_end == std::string::npos ? 0 : doctype_end + 1, kTag);
  return html;
}

}  // namespace

std::string random_token(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
    std::random_device rd;
    for (auto& b : raw) b = static_cast<unsigned char>(rd());
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : raw) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

struct EventClient {
  std::deque<std::string> queue;
  bool closed = false;
};

struct LoopbackServer::Impl {
  httplib::Server server;
  std::thread thread;
  std::mutex mutex;
  std::condition_variable wake;
  std::list<std::shared_ptr<EventClient>> clients;
  std::set<std::string> sessions;
  bool stopping = false;
};

LoopbackServer::LoopbackServer(LoopbackOptions options)
    : impl_(std::make_unique<Impl>()),
      token_(options.token.empty() ? random_token() : std::move(options.token)),
      requested_port_(options.port) {}

LoopbackServer::~LoopbackServer() { stop(); }

std::string LoopbackServer::url() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/#token=" + token_;
}

void LoopbackServer::emit(std::string_view name, std::string payload_json) {
  std::string frame = "event: " + std::string(name) + "\ndata: ";
  // A payload is one JSON text; a line break inside strings is escaped, so it stays one line.
  for (char c : payload_json) {
    if (c == '\n') {
      frame += "\ndata: ";
    } else if (c != '\r') {
      frame.push_back(c);
    }
  }
  frame += "\n\n";
  {
    std::lock_guard lock(impl_->mutex);
    for (auto& client : impl_->clients) {
      if (client->queue.size() < kMaxQueuedEvents) client->queue.push_back(frame);
    }
  }
  impl_->wake.notify_all();
}

void LoopbackServer::stop() {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopping && !impl_->thread.joinable()) return;
    impl_->stopping = true;
  }
  impl_->wake.notify_all();
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::expected<uint16_t, std::string> LoopbackServer::start() {
  if (!dispatcher_) return std::unexpected(std::string("the loopback server has no dispatcher"));
  Impl& im = *impl_;
  auto& srv = im.server;
  srv.new_task_queue = [] { return new httplib::ThreadPool(64); };
  srv.set_tcp_nodelay(true);
  srv.set_keep_alive_max_count(1000);
  srv.set_keep_alive_timeout(30);
  srv.set_payload_max_length(64u << 20);

  const std::string origin_host = "127.0.0.1";

  // Checks that apply to every request: Host, Origin, and (outside the public assets) the
  // token or the session cookie.
  srv.set_pre_routing_handler([this, &im](const httplib::Request& req, httplib::Response& res) {
    const std::string port = std::to_string(port_);
    const std::string host = req.get_header_value("Host");
    if (host != "127.0.0.1:" + port && host != "localhost:" + port) {
      res.status = 403;
      res.set_content("foreign host refused", "text/plain; charset=utf-8");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.has_header("Origin")) {
      const std::string origin = req.get_header_value("Origin");
      if (origin != "http://127.0.0.1:" + port && origin != "http://localhost:" + port) {
        res.status = 403;
        res.set_content("foreign origin refused", "text/plain; charset=utf-8");
        return httplib::Server::HandlerResponse::Handled;
      }
    }
    const bool needs_token = req.method != "GET" || req.path == "/events" ||
                             req.path.starts_with("/pelquora-img/");
    if (!needs_token) return httplib::Server::HandlerResponse::Unhandled;

    bool authorised = false;
    const std::string auth = req.get_header_value("Authorization");
    if (auth.starts_with("Bearer ")) {
      authorised = equal_secret(std::string_view(auth).substr(7), token_);
    }
    if (!authorised && req.has_header("Cookie")) {
      std::string session = cookie_value(req.get_header_value("Cookie"));
      if (!session.empty()) {
        std::lock_guard lock(im.mutex);
        for (const auto& s : im.sessions) {
          if (equal_secret(s, session)) authorised = true;
        }
      }
    }
    if (!authorised) {
      res.status = 401;
      res.set_content("missing or wrong session token", "text/plain; charset=utf-8");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  srv.Post("/session", [this, &im](const httplib::Request& req, httplib::Response& res) {
    // Only the bearer token opens a session, never a cookie.
    const std::string auth = req.get_header_value("Authorization");
    if (!auth.starts_with("Bearer ") || !equal_secret(std::string_view(auth).substr(7), token_)) {
      res.status = 401;
      res.set_content("missing or wrong session token", "text/plain; charset=utf-8");
      return;
    }
    std::string session = random_token();
    {
      std::lock_guard lock(im.mutex);
      if (im.sessions.size() >= 256) im.sessions.erase(im.sessions.begin());
      im.sessions.insert(session);
    }
    res.status = 204;
    res.set_header("Set-Cookie", std::string(kCookieName) + "=" + session +
                                     "; Path=/; HttpOnly; SameSite=Strict");
  });

  srv.Post(R"(/ipc/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
    const std::string name = httplib::detail::decode_url(req.matches[1], false);
    std::string type = lower(req.get_header_value("Content-Type"));
    if (!(type == "application/json" || type.starts_with("application/json;"))) {
      res.status = 415;
      res.set_content("commands take a JSON body (Content-Type: application/json)",
                      "text/plain; charset=utf-8");
      return;
    }
    std::string body = req.body.empty() ? std::string("{}") : req.body;
    if (auto parsed = json::parse(body); !parsed) {
      res.status = 400;
      res.set_content("the body is not JSON: " + parsed.error().to_string(),
                      "text/plain; charset=utf-8");
      return;
    }
    std::promise<CommandResult> done;
    auto future = done.get_future();
    auto shared = std::make_shared<std::promise<CommandResult>>(std::move(done));
    auto reply = [shared](CommandResult r) { shared->set_value(std::move(r)); };
    if (name.starts_with("plugin:")) {
      run_plugin_command(name, body, true, nullptr, [shared](PluginResult r) {
        shared->set_value(std::move(r));
      });
    } else if (!dispatcher_->dispatch(name, body, reply)) {
      res.status = 404;
      res.set_content("unknown command " + name, "text/plain; charset=utf-8");
      return;
    }
    CommandResult result = future.get();
    if (result) {
      res.status = 200;
      res.set_content(*result, "application/json");
    } else {
      res.status = 400;
      res.set_content(result.error(), "text/plain; charset=utf-8");
    }
  });

  srv.Get("/events", [&im](const httplib::Request&, httplib::Response& res) {
    auto client = std::make_shared<EventClient>();
    {
      std::lock_guard lock(im.mutex);
      im.clients.push_back(client);
      client->queue.push_back(": connected\n\n");
    }
    res.set_header("Cache-Control", "no-store");
    res.set_chunked_content_provider(
        "text/event-stream",
        [&im, client](size_t, httplib::DataSink& sink) {
          std::unique_lock lock(im.mutex);
          im.wake.wait_for(lock, std::chrono::seconds(15),
                           [&] { return im.stopping || !client->queue.empty(); });
          if (im.stopping) return false;
          std::deque<std::string> frames;
          frames.swap(client->queue);
          lock.unlock();
          if (frames.empty()) frames.push_back(": keep-alive\n\n");
          for (const auto& f : frames) {
            if (!sink.write(f.data(), f.size())) return false;
          }
          return true;
        },
        [&im, client](bool) {
          std::lock_guard lock(im.mutex);
          im.clients.remove(client);
        });
  });

  srv.Get(R"(/pelquora-img/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
    ImageRequest ir;
    ir.method = req.method;
    ir.path = req.matches[1];
    std::size_t q = req.target.find('?');
    if (q != std::string::npos) ir.query = req.target.substr(q + 1);
    ir.uri = req.target;
    for (const auto& [k, v] : req.headers) ir.headers.emplace_back(k, v);
    std::promise<ImageResponse> done;
    auto future = done.get_future();
    auto shared = std::make_shared<std::promise<ImageResponse>>(std::move(done));
    auto once = std::make_shared<std::once_flag>();
    dispatcher_->serve_image_protocol(std::move(ir), [shared, once](ImageResponse r) {
      std::call_once(*once, [&] { shared->set_value(std::move(r)); });
    });
    ImageResponse r = future.get();
    res.status = r.status;
    for (const auto& [k, v] : r.headers) res.set_header(k, v);
    res.set_content(std::move(r.body), r.content_type);
  });

  srv.Get("/__pelquora/bridge.js", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    res.set_content(std::string(kBridgeScript), "text/javascript");
  });

  srv.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
    const std::string origin = "http://127.0.0.1:" + std::to_string(port_);
    auto asset = lookup_asset(req.path, origin);
    if (!asset) {
      res.status = 404;
      res.set_content("asset not found: " + req.path, "text/plain; charset=utf-8");
      return;
    }
    res.set_header("Access-Control-Allow-Origin", asset->allow_origin);
    if (asset->content_security_policy) {
      res.set_header("Content-Security-Policy", *asset->content_security_policy);
      res.set_header("Cache-Control", "no-store");
      res.set_content(with_bridge_script(std::move(asset->body)), asset->mime);
    } else {
      res.set_content(std::move(asset->body), asset->mime);
    }
  });

  int port = requested_port_ == 0 ? srv.bind_to_any_port(origin_host)
                                  : (srv.bind_to_port(origin_host, requested_port_)
                                         ? requested_port_
                                         : -1);
  if (port <= 0) {
    return std::unexpected("could not listen on 127.0.0.1" +
                           (requested_port_ ? ":" + std::to_string(requested_port_) : std::string()));
  }
  port_ = static_cast<uint16_t>(port);
  im.thread = std::thread([&im] { im.server.listen_after_bind(); });
  return port_;
}

}  // namespace pelquora::app::shell
