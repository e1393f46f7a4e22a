#include "app/shell/loopback_server.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <deque>
#include <mutex>
#include <random>

#include "app/app_config.h"
#include "app/shell/http_server.h"
#include "app/shell/plugins.h"
#include "trevanoke/base/json.h"
#include "trevanoke/base/text.h"

namespace pelquora::app::shell {

extern const std::string_view kBridgeScript;

namespace json = trevanoke::base::json;

namespace {

constexpr std::size_t kMaxSessions = 256;

using http::Request;
using http::Response;

bool equal_secret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Calls `each` with every "&"-separated part of a query.
template <class Each>
void for_each_query_part(std::string_view query, Each each) {
  while (!query.empty()) {
    const std::size_t end = query.find('&');
    each(query.substr(0, end));
    query = end == std::string_view::npos ? std::string_view() : query.substr(end + 1);
  }
}

// Takes the parts of a query that `taken` picks out of it; true when there was one.
template <class Pick>
bool take_query_parts(std::string& query, Pick taken) {
  bool found = false;
  std::string kept;
  for_each_query_part(query, [&](std::string_view part) {
    if (taken(part)) {
      found = true;
      return;
    }
    if (!kept.empty()) kept.push_back('&');
    kept.append(part);
  });
  if (found) query = std::move(kept);
  return found;
}

// An image URL's key: "key=KEY" in its query.
constexpr std::string_view kImageKeyPart = "key=";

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

// The page marks its own image URLs with "placeholder=1": a browser reports every image answered
// with an error status as a console error, so for the page a refusal is an answer (200) whose
// body is no picture (the image fails to load as it would on the error) and whose status and
// reason travel in headers, read by the page with one fetch. Other clients get the statuses.
bool take_placeholder_marker(std::string& query) {
  return take_query_parts(query, [](std::string_view part) { return part == "placeholder=1"; });
}

ImageResponse placeholder_answer(ImageResponse refused) {
  ImageResponse r = ImageResponse::text(200, refused.body);
  r.headers = std::move(refused.headers);
  std::erase_if(r.headers, [](const auto& h) { return lower(h.first) == "cache-control"; });
  r.headers.emplace_back("Cache-Control", "no-store");
  r.headers.emplace_back("X-Pelquora-Status", std::to_string(refused.status));
  r.headers.emplace_back("X-Pelquora-Reason", trevanoke::base::percent_encode(refused.body));
  r.headers.emplace_back("Access-Control-Expose-Headers", "X-Pelquora-Status, X-Pelquora-Reason");
  return r;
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

// Every answer tells the browser to send no Referer from what it shows: an image URL, with its
// key, never leaves for another origin.
http::ServerOptions server_options() {
  http::ServerOptions options;
  options.headers.emplace_back("Referrer-Policy", "no-referrer");
  return options;
}

struct LoopbackServer::Impl {
  explicit Impl(LoopbackServer& o) : owner(o), server(server_options()) {}

  LoopbackServer& owner;
  http::HttpServer server;
  std::mutex mutex;
  // The image keys of the sessions, oldest first.
  std::deque<std::string> image_keys;

  bool bearer_ok(const Request& r) const {
    const std::string* auth = r.header("Authorization");
    return auth && auth->starts_with("Bearer ") &&
           equal_secret(std::string_view(*auth).substr(7), owner.token_);
  }

  // The browser sends nothing of its own accord that opens the server: cookies go to every port
  // of 127.0.0.1, and the pages of all of them are one site to it. So commands and the event
  // stream take the token in the Authorization field, and images (an <img> sends no field of
  // the page's choosing) the image key of a session in their query.
  bool image_key_ok(const Request& r) {
    bool found = false;
    std::lock_guard lock(mutex);
    for_each_query_part(r.query, [&](std::string_view part) {
      if (!part.starts_with(kImageKeyPart)) return;
      for (const auto& key : image_keys)
        found |= equal_secret(key, part.substr(kImageKeyPart.size()));
    });
    return found;
  }

  // Checks that apply to every request, before its body is read: Host, Origin, and (outside
  // the public assets) the token, or for images the image key.
  std::optional<Response> check(const Request& r) {
    const std::string port = std::to_string(owner.port_);
    const std::string* host = r.header("Host");
    if (!host || (*host != "127.0.0.1:" + port && *host != "localhost:" + port)) {
      return Response::text(403, "foreign host refused");
    }
    if (const std::string* origin = r.header("Origin")) {
      if (*origin != "http://127.0.0.1:" + port && *origin != "http://localhost:" + port) {
        return Response::text(403, "foreign origin refused");
      }
    }
    const bool reads = r.method == "GET" || r.method == "HEAD";
    const bool image = reads && r.path.starts_with("/pelquora-img/");
    const bool needs_token = !reads || r.path == "/events" || image;
    if (needs_token && !bearer_ok(r) && !(image && image_key_ok(r))) {
      return Response::text(401, "missing or wrong session token");
    }
    return std::nullopt;
  }

  void handle(Request r, http::HttpServer::Exchange exchange) {
    if (r.method == "POST") {
      if (r.path == "/session") return exchange.respond(open_session(r));
      if (r.path.size() > 5 && r.path.starts_with("/ipc/")) return run_command(r, exchange);
    } else if (r.method == "GET" || r.method == "HEAD") {
      if (r.path == "/events") {
        return exchange.open_stream(
            Response{200, "text/event-stream", {{"Cache-Control", "no-store"}}, ": connected\n\n"});
      }
      if (r.path.starts_with("/pelquora-img/")) return serve_image(std::move(r), exchange);
      if (r.path == "/__pelquora/bridge.js") {
        return exchange.respond(Response{
            200, "text/javascript", {{"Cache-Control", "no-store"}}, std::string(kBridgeScript)});
      }
      return exchange.respond(serve_asset(r));
    }
    exchange.respond(Response::text(404, "not found"));
  }

  // A session of a page: the key of its image URLs, given to the token holder only.
  Response open_session(const Request& r) {
    if (!bearer_ok(r)) return Response::text(401, "missing or wrong session token");
    std::string key = random_token();
    {
      std::lock_guard lock(mutex);
      if (image_keys.size() >= kMaxSessions) image_keys.pop_front();
      image_keys.push_back(key);
    }
    // The key is hex: it needs no escaping.
    return Response{
        200, "application/json", {{"Cache-Control", "no-store"}}, R"({"imageKey":")" + key + "\"}"};
  }

  void run_command(const Request& r, const http::HttpServer::Exchange& exchange) {
    const std::string name = r.path.substr(5);
    const std::string* type_field = r.header("Content-Type");
    const std::string type = lower(type_field ? *type_field : std::string());
    if (!(type == "application/json" || type.starts_with("application/json;"))) {
      return exchange.respond(
          Response::text(415, "commands take a JSON body (Content-Type: application/json)"));
    }
    std::string body = r.body.empty() ? std::string("{}") : r.body;
    if (auto parsed = json::parse(body); !parsed) {
      return exchange.respond(
          Response::text(400, "the body is not JSON: " + parsed.error().to_string()));
    }
    if (name.starts_with("plugin:")) {
      run_plugin_command(name, std::move(body), true, nullptr, [exchange](PluginResult result) {
        if (result) {
          exchange.respond(Response{200, "application/json", {}, std::move(*result)});
        } else {
          exchange.respond(Response::text(400, std::move(result.error())));
        }
      });
      return;
    }
    // The reply's text goes out as it is, shared with every other caller of the same reply.
    auto reply = [exchange](CommandResult result) {
      if (result) {
        Response res{200, "application/json", {}, {}};
        res.shared_body = std::move(*result);
        exchange.respond(std::move(res));
      } else {
        exchange.respond(Response::text(400, std::move(result.error())));
      }
    };
    if (!owner.dispatcher_->dispatch(name, std::move(body), reply)) {
      exchange.respond(Response::text(404, "unknown command " + name));
    }
  }

  void serve_image(Request r, const http::HttpServer::Exchange& exchange) {
    static constexpr std::string_view kPrefix = "/pelquora-img/";
    // The key stays here: the handler never sees it, so it goes into no message or log.
    take_query_parts(r.query,
                     [](std::string_view part) { return part.starts_with(kImageKeyPart); });
    const bool placeholder = take_placeholder_marker(r.query);
    ImageRequest ir;
    ir.method = std::move(r.method);
    ir.path = r.path.substr(kPrefix.size());
    ir.uri = r.target.substr(0, r.target.find('?')) + (r.query.empty() ? "" : "?" + r.query);
    ir.query = std::move(r.query);
    ir.headers = std::move(r.headers);
    ir.client_gone = exchange.client_gone();
    owner.dispatcher_->serve_image_protocol(
        std::move(ir), [exchange, placeholder](ImageResponse res) {
          if (placeholder && res.status >= 400) res = placeholder_answer(std::move(res));
          exchange.respond(Response{res.status, std::move(res.content_type), std::move(res.headers),
                                    std::move(res.body)});
        });
  }

  Response serve_asset(const Request& r) const {
    const std::string origin = "http://127.0.0.1:" + std::to_string(owner.port_);
    auto asset = lookup_asset(r.target, origin);
    if (!asset) return Response::text(404, "asset not found: " + r.path);
    Response res{
        200, std::move(asset->mime), {{"Access-Control-Allow-Origin", asset->allow_origin}}, {}};
    if (asset->content_security_policy) {
      res.headers.emplace_back("Content-Security-Policy", *asset->content_security_policy);
      res.headers.emplace_back("Cache-Control", "no-store");
      res.body = with_bridge_script(std::move(asset->body));
    } else {
      res.body = std::move(asset->body);
    }
    return res;
  }
};

LoopbackServer::LoopbackServer(LoopbackOptions options)
    : impl_(std::make_unique<Impl>(*this)),
      token_(options.token.empty() ? random_token() : std::move(options.token)),
      requested_port_(options.port) {}

LoopbackServer::~LoopbackServer() {
  stop();
}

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
  impl_->server.broadcast(std::move(frame));
}

void LoopbackServer::stop() {
  impl_->server.stop();
}

std::expected<uint16_t, std::string> LoopbackServer::start() {
  if (!dispatcher_) return std::unexpected(std::string("the loopback server has no dispatcher"));
  auto port = impl_->server.listen(requested_port_);
  if (!port) return std::unexpected(port.error());
  port_ = *port;
  Impl& im = *impl_;
  im.server.start(
      http::HttpServer::Handlers{[&im](const Request& head) { return im.check(head); },
                                 [&im](Request request, http::HttpServer::Exchange exchange) {
                                   im.handle(std::move(request), std::move(exchange));
                                 }});
  return port_;
}

}  // namespace pelquora::app::shell
