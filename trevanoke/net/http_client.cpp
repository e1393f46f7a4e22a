/*
 * Sends HTTP requests through libcurl and either collects the reply in memory or streams it to a
 * sink. Both public calls go to perform, which checks the request and then runs one hop per
 * address, following redirects itself. A hop sets up the shared easy handle, drives it through the
 * multi handle and watches the cancel flag and time limits between polls. Meanwhile on_header and
 * on_body fill a Transfer, which also records why a callback stopped. The handles, error buffer
 * and header list belong to the client and are not locked, so one client runs one request at a
 * time.
 */
#include "trevanoke/net/http_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <system_error>

#include "trevanoke/base/text.h"
#include "trevanoke/net/url.h"

namespace trevanoke::net {

std::string_view net_error_kind_name(NetErrorKind kind) {
  switch (kind) {
    case NetErrorKind::kInvalidRequest:
      return "invalid request";
    case NetErrorKind::kInsecure:
      return "insecure";
    case NetErrorKind::kConnect:
      return "connect";
    case NetErrorKind::kTls:
      return "tls";
    case NetErrorKind::kTimeout:
      return "timeout";
    case NetErrorKind::kCancelled:
      return "cancelled";
    case NetErrorKind::kTooLarge:
      return "too large";
    case NetErrorKind::kSink:
      return "sink";
    case NetErrorKind::kTransport:
      return "transport";
  }
  // Reached just for a value outside the enumeration; the switch has no default, so a compiler can
  // warn when a new kind is not handled.
  return "transport";
}

base::Error NetError::to_base() const {
  // Connect, TLS, timeout, sink and transport failures all stay kIo; the kinds tested below are
  // the ones with a closer match.
  base::ErrorKind k = base::ErrorKind::kIo;
  if (kind == NetErrorKind::kCancelled) k = base::ErrorKind::kCancelled;
  if (kind == NetErrorKind::kTooLarge) k = base::ErrorKind::kTooLarge;
  if (kind == NetErrorKind::kInvalidRequest || kind == NetErrorKind::kInsecure) {
    k = base::ErrorKind::kInvalid;
  }
  return base::Error(k, message, origin);
}

// The first match wins when a name occurs twice. The result points into `headers`, so it is valid
// only while that list lives unchanged.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
  for (const Header& h : headers) {
    if (base::equals_ignore_ascii_case(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

namespace {

// Most header bytes a reply may send before the transfer is refused.
constexpr std::size_t kMaxHeaderBytes = 256 * 1024;
// Most bytes kept of a download reply that does not go to the sink.
constexpr std::size_t kMaxErrorBodyBytes = 64 * 1024;
// How often the transfer loop looks at the cancel flag and the time limits.
constexpr int kPollMilliseconds = 100;

using Clock = std::chrono::steady_clock;

// libcurl's global setup has to run before its other calls and may not be thread-safe, so the
// first client does it once for the process, whichever thread it is on.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // strchr also finds the terminating zero of its string, so a zero character has to be ruled out
  // separately.
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

bool is_token(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), is_token_char);
}

// Other 3xx codes, such as 304, are not redirects here and reach the caller as ordinary replies.
bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Headers kept on a redirect to another origin; every other header (keys, tokens, cookies)
// stays with the origin it was meant for.
bool travels_across_origins(std::string_view name) {
  // Range has to travel too: without it a resumed download would get the file from its beginning
  // at the new origin.
  return base::equals_ignore_ascii_case(name, "User-Agent") ||
         base::equals_ignore_ascii_case(name, "Accept") ||
         base::equals_ignore_ascii_case(name, "Range");
}

// curl_slist_free_all frees the whole chain, so the owner must hold the head of the list.
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// Where the body of the reply being received goes.
enum class BodyRoute { kUndecided, kBuffer, kSink, kDiscard };

// The state of one transfer (one hop of a redirect chain), read by the libcurl callbacks.
struct Transfer {
  // Fixed for the transfer.
  bool download = false;
  bool follow = false;  // a 3xx reply will be followed: its body is discarded
  // For send, a longer reply is an error. For a download it limits what is kept of a reply that
  // misses the sink, and the excess is dropped.
  uint64_t body_cap = 0;
  // This pointer and the two after it are borrowed from the caller and null for send, which never
  // takes the sink route.
  const Sink* sink = nullptr;
  const Progress* progress = nullptr;
  const HeadCheck* check_head = nullptr;

  // The reply as it arrives.
  long status = 0;
  // Set by the blank line that ends a final reply head, not an interim one. From then on hop
  // applies the idle limit instead of the head limit.
  bool head_done = false;
  Headers headers;
  // Counted over the whole transfer and not reset by a new reply head, so a run of interim replies
  // shares one allowance.
  std::size_t header_bytes = 0;
  // The length the reply declares, empty if absent or unreadable. For a ranged reply that is the
  // length of the part, not of the whole file.
  std::optional<uint64_t> content_length;
  BodyRoute route = BodyRoute::kUndecided;
  std::string body;
  // Bytes the sink has accepted in this transfer; it starts at 0 even when the download resumes
  // further on.
  uint64_t received = 0;
  Clock::time_point last_activity;

  // Why a callback stopped the transfer.
  bool too_large = false;
  // Kept apart from too_large because both end as kTooLarge but with different messages.
  bool headers_too_large = false;
  std::optional<base::Error> sink_error;
};

// The order matters: a redirect to be followed is discarded before anything else is considered. In
// a download 206 goes to the sink and 404 to the buffer; a 302 that is not followed is buffered
// too.
void decide_route(Transfer& t) {
  if (t.follow && is_redirect(t.status)) {
    t.route = BodyRoute::kDiscard;
  } else if (t.download && t.status >= 200 && t.status < 300) {
    t.route = BodyRoute::kSink;
  } else {
    t.route = BodyRoute::kBuffer;
  }
}

std::optional<long> status_of_line(std::string_view line) {
  if (!line.starts_with("HTTP/")) return std::nullopt;
  const auto space = line.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  // Takes the three characters after the first space, so "HTTP/1.1 404 Not Found" gives 404 and
  // "HTTP/2 200" gives 200. Without a number the line is handled as an ordinary header line.
  auto code = base::parse_int<long>(base::trim(line.substr(space + 1, 3)));
  if (!code) return std::nullopt;
  return *code;
}

// libcurl calls this once for each header line, the status line and the closing blank line
// included. Returning anything but n makes it abort the transfer, so a refusal first records its
// reason in the Transfer and then returns 0.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  t.last_activity = Clock::now();
  t.header_bytes += n;
  if (t.header_bytes > kMaxHeaderBytes) {
    t.headers_too_large = true;
    return 0;
  }
  const std::string_view line = base::trim_end(std::string_view(data, n));
  if (auto code = status_of_line(line)) {
    // A new reply head (after an interim 1xx reply): start afresh.
    t.status = *code;
    t.headers.clear();
    t.content_length.reset();
    return n;
  }
  if (line.empty()) {
    // The blank line after an interim 1xx head is passed over, since the real reply is still to
    // come. The head_done test keeps a later blank line from choosing the route or running the
    // check again.
    if (t.status >= 200 && !t.head_done) {
      t.head_done = true;
      decide_route(t);
      // Runs before the first body byte, so the caller can refuse a reply while the sink is still
      // untouched. Replies that do not go to the sink are not checked.
      if (t.route == BodyRoute::kSink && t.check_head != nullptr && *t.check_head) {
        auto accepted = (*t.check_head)(static_cast<uint16_t>(t.status), t.headers);
        if (!accepted) {
          t.sink_error = std::move(accepted).error();
          return 0;
        }
      }
    }
    return n;
  }
  const auto colon = line.find(':');
  // A line without a colon is skipped and does not fail the transfer.
  if (colon == std::string_view::npos) return n;
  Header h{std::string(base::trim(line.substr(0, colon))),
           std::string(base::trim(line.substr(colon + 1)))};
  if (base::equals_ignore_ascii_case(h.name, "Content-Length")) {
    // An unreadable length leaves the value as it was, but the header itself is still kept in the
    // list.
    if (auto v = base::parse_int<uint64_t>(h.value)) t.content_length = *v;
  }
  t.headers.push_back(std::move(h));
  return n;
}

// Receives the body in pieces of whatever size libcurl delivers. Returning n means the piece was
// dealt with, even when it was dropped.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  t.last_activity = Clock::now();
  // Covers a body that starts before a head was completed: the route then rests on the status seen
  // so far.
  if (t.route == BodyRoute::kUndecided) decide_route(t);
  switch (t.route) {
    case BodyRoute::kDiscard:
    case BodyRoute::kUndecided:
      return n;
    case BodyRoute::kSink: {
      // The sink gets the pieces in order, and its first error ends the transfer. The piece is
      // counted and reported only after the sink has taken it.
      auto status = (*t.sink)(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data), n));
      if (!status) {
        t.sink_error = std::move(status).error();
        return CURL_WRITEFUNC_ERROR;
      }
      t.received += n;
      if (t.progress && *t.progress) (*t.progress)(t.received, t.content_length);
      return n;
    }
    case BodyRoute::kBuffer: {
      if (t.download) {
        // An error page is cut short, not refused, so that the caller still sees its status. With
        // 60 KiB kept and 16 KiB arriving under a 64 KiB limit, 4 KiB are appended and the rest
        // dropped. The body never outgrows the smaller limit, so the subtraction cannot go below
        // zero.
        const std::size_t room = std::min<uint64_t>(t.body_cap, kMaxErrorBodyBytes) -
                                 std::min<uint64_t>(t.body.size(), kMaxErrorBodyBytes);
        t.body.append(data, std::min(room, n));
        return n;
      }
      // A reply of exactly body_cap bytes passes. With a cap of 1000 and 900 held, a piece of 200
      // is refused whole.
      if (t.body.size() + n > t.body_cap) {
        t.too_large = true;
        return CURL_WRITEFUNC_ERROR;
      }
      t.body.append(data, n);
      return n;
    }
  }
  return n;
}

// Replaces every occurrence of `secret` in `text`.
void redact_in(std::string& text, std::string_view secret, std::string_view with) {
  // Very short texts, such as the path "/", would match unrelated parts of the message. An empty
  // one would match at every position and the loop would not end.
  if (secret.size() < 4) return;
  // The search goes on behind the inserted text, so a replacement that contains `secret` is not
  // replaced again.
  for (std::size_t at = text.find(secret); at != std::string::npos;
       at = text.find(secret, at + with.size())) {
    text.replace(at, secret.size(), with);
  }
}

// libcurl's description of a failure, with the URL and every header value of the request
// taken out: only the origin is ever named.
std::string curl_reason(CURLcode code, const char* buffer, const Request& request,
                        const std::string& url, const std::string& origin_text) {
  std::string reason = curl_easy_strerror(code);
  if (buffer != nullptr && buffer[0] != '\0') {
    reason += " (";
    reason += buffer;
    reason += ")";
  }
  // The whole URL goes first; replacing the path first would break it up and this match would
  // fail. The path is then looked for by itself, as libcurl may name it without the host.
  redact_in(reason, url, origin_text);
  // Starts past the length of the origin, so that the slashes after the scheme are not taken for
  // the start of the path.
  const auto path_at = url.find('/', origin_text.size());
  if (path_at != std::string::npos) redact_in(reason, url.substr(path_at), "[path]");
  for (const Header& h : request.headers) redact_in(reason, h.value, "[redacted]");
  return reason;
}

// A transfer stopped by a callback would fall to kTransport here, which is why hop looks at the
// recorded reasons before calling this.
NetErrorKind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_BAD_FUNCTION_ARGUMENT:
      return NetErrorKind::kInvalidRequest;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      return NetErrorKind::kConnect;
    case CURLE_OPERATION_TIMEDOUT:
      return NetErrorKind::kTimeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
      return NetErrorKind::kTls;
    default:
      return NetErrorKind::kTransport;
  }
}

}  // namespace

// Owns the libcurl handles for the life of the client. Open connections are pooled in the multi
// handle, so redirects and later requests can reuse them.
struct HttpClient::Impl {
  ClientOptions options;
  // Either handle is null when libcurl could not create it; the constructor does not report that,
  // hop does.
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  // Pointed at by the easy handle while a transfer runs.
  char error_buffer[CURL_ERROR_SIZE] = {};
  // libcurl keeps a pointer to this list and makes no copy, so it has to outlive the transfer that
  // uses it.
  Slist header_list;

  explicit Impl(ClientOptions o) : options(std::move(o)) {
    global_init();
    multi = curl_multi_init();
    easy = curl_easy_init();
  }
  ~Impl() {
    // libcurl wants easy handles cleaned up before their multi handle. header_list is a member, so
    // it is freed after both.
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }

  // One request, following redirects as the request allows; `range_start` adds the Range
  // header.
  NetResult<Transfer> perform(const Request& request, bool download, uint64_t range_start,
                              const Sink* sink, const Progress* progress,
                              const HeadCheck* check_head);

  // Runs a single request to a single address. `redirect_to` is written only when the reply is a
  // redirect to be followed and names a target; otherwise it stays as passed in.
  NetResult<Transfer> hop(const Request& request, const std::string& url, const Origin& origin,
                          const Headers& headers, bool download, bool follow, const Sink* sink,
                          const Progress* progress, const HeadCheck* check_head,
                          std::string& redirect_to);
};

// The special members are defined here because Impl must be complete where unique_ptr deletes it.
// A moved-from client holds no Impl and must be assigned to before it sends again.
HttpClient::HttpClient(ClientOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}
HttpClient::~HttpClient() = default;
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;

NetResult<Transfer> HttpClient::Impl::hop(const Request& request, const std::string& url,
                                          const Origin& origin, const Headers& headers,
                                          bool download, bool follow, const Sink* sink,
                                          const Progress* progress, const HeadCheck* check_head,
                                          std::string& redirect_to) {
  const std::string origin_text = origin.text();
  if (multi == nullptr || easy == nullptr) {
    return std::unexpected(NetError(NetErrorKind::kTransport, "The HTTP client could not start"));
  }
  // Drops the options of the previous hop but keeps connections, so everything this hop relies on
  // has to be set again below.
  curl_easy_reset(easy);
  Transfer t;
  t.download = download;
  t.follow = follow;
  t.body_cap = request.max_response_bytes;
  t.sink = sink;
  t.progress = progress;
  t.check_head = check_head;

  error_buffer[0] = '\0';
  // Freed only after the reset, because until then the easy handle still pointed at the old list.
  header_list.reset();
  std::vector<std::string> lines;
  bool has_content_type = false;
  bool has_user_agent = false;
  for (const Header& h : headers) {
    if (base::equals_ignore_ascii_case(h.name, "Content-Type")) has_content_type = true;
    if (base::equals_ignore_ascii_case(h.name, "User-Agent")) has_user_agent = true;
    // "Name;" is libcurl's form of a header with an empty value.
    lines.push_back(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  }
  // The client's default name is added only if the request brings none; two User-Agent lines would
  // be sent otherwise.
  if (!has_user_agent && !options.user_agent.empty()) {
    lines.push_back("User-Agent: " + options.user_agent);
  }
  // No "Expect: 100-continue" round trip, and no content type a body did not ask for.
  lines.push_back("Expect:");
  if (!has_content_type) lines.push_back("Content-Type:");
  for (const std::string& line : lines) {
    // Append copies the text and returns the head of the list, which is the old pointer unless the
    // list was empty. Ownership is therefore released before reset, which would otherwise free the
    // list just extended. On failure the old list is untouched and still owned.
    curl_slist* next = curl_slist_append(header_list.get(), line.c_str());
    if (next == nullptr) {
      return std::unexpected(NetError(NetErrorKind::kTransport, "Out of memory"));
    }
    (void)header_list.release();
    header_list.reset(next);
  }

  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  // Holds libcurl to the scheme of the origin that perform has already accepted.
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, origin.scheme == "https" ? "https" : "http");
  // Redirects come back to perform, which checks each target and drops headers that must not leave
  // their origin.
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl from using signals for its timeouts, which would be unsafe in a program with
  // several threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, header_list.get());
  // Otherwise the headers of a proxy's CONNECT reply would reach on_header, and its 200 would pass
  // for the head of the real reply.
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 demands that the certificate names the host being asked; the option above checks
  // the chain of issuers.
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  // A given bundle replaces the default one, and clearing the directory keeps certificates found
  // there from counting as well.
  if (!options.ca_bundle.empty()) {
    curl_easy_setopt(easy, CURLOPT_CAINFO, options.ca_bundle.c_str());
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  }
  // Loopback servers are reached directly, never through a proxy of the environment.
  if (is_loopback_host(origin.host)) curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
  // A limit of zero sets nothing: libcurl's own connect limit then applies, and no limit on the
  // total. Both count afresh on every hop of a redirect chain.
  if (request.timeouts.connect.count() > 0) {
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(request.timeouts.connect.count()));
  }
  if (request.timeouts.total.count() > 0) {
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeouts.total.count()));
  }

  const std::string& method = request.method;
  if (method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    // Sends HEAD and tells libcurl not to wait for a body, which a Content-Length in the reply
    // would otherwise announce.
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else {
    // With the size given, the body may contain zero bytes. libcurl reads it in place without a
    // copy, so the request has to stay alive until the hop ends.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
    // POSTFIELDS has already selected POST; this changes just the method word, so PUT, for
    // example, sends its body the same way.
    if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  const Clock::time_point start = Clock::now();
  t.last_activity = start;
  if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
    return std::unexpected(NetError(NetErrorKind::kTransport, "The HTTP client could not start"));
  }
  // Set when the loop itself ends the transfer. There is then no result from libcurl to read.
  std::optional<NetError> stopped;
  int running = 1;
  while (running > 0) {
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      stopped = NetError(NetErrorKind::kTransport, "Request to " + origin_text + " failed");
      break;
    }
    if (running == 0) break;
    // The status goes into an error only once the head is complete; until then 0 stands for no
    // reply.
    const uint16_t reply = t.head_done ? static_cast<uint16_t>(t.status) : 0;
    if (request.cancel && request.cancel->load(std::memory_order_acquire)) {
      stopped =
          NetError(NetErrorKind::kCancelled, "Request to " + origin_text + " was cancelled", reply);
      break;
    }
    const auto now = Clock::now();
    // Measured from the start of the hop, so connecting, the TLS handshake and sending the body
    // all count against it.
    if (!t.head_done && request.timeouts.head.count() > 0 && now - start >= request.timeouts.head) {
      stopped = NetError(
          NetErrorKind::kTimeout,
          fmt::format("No reply from {} within {} ms", origin_text, request.timeouts.head.count()));
      break;
    }
    // Measured from the last header or body piece, so a slow download can run on as long as data
    // keeps arriving.
    if (t.head_done && request.timeouts.idle.count() > 0 &&
        now - t.last_activity >= request.timeouts.idle) {
      stopped = NetError(
          NetErrorKind::kTimeout,
          fmt::format("No data from {} for {} ms", origin_text, request.timeouts.idle.count()),
          reply);
      break;
    }
    // Returns early when a socket is ready, so the 100 ms delay the checks above but not the data.
    curl_multi_poll(multi, nullptr, 0, kPollMilliseconds, nullptr);
  }
  CURLcode code = CURLE_OK;
  if (!stopped) {
    int left = 0;
    // The result has to be read before the handle is removed, because removal discards its pending
    // message.
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) code = msg->data.result;
    }
  }
  // Done on both ways out of the loop: it aborts a transfer that is still running, and the handle
  // must be free before the next hop can add it again. It also ends the callbacks' use of the
  // local Transfer.
  curl_multi_remove_handle(multi, easy);
  if (stopped) return std::unexpected(std::move(*stopped));

  const uint16_t reply = t.head_done ? static_cast<uint16_t>(t.status) : 0;
  if (code != CURLE_OK) {
    // A refusal by a callback reaches here as a plain write error, so the recorded reasons are
    // looked at first to report the real cause.
    if (t.too_large) {
      return std::unexpected(NetError(NetErrorKind::kTooLarge,
                                      fmt::format("The reply of {} is longer than {} bytes",
                                                  origin_text, request.max_response_bytes),
                                      reply));
    }
    if (t.headers_too_large) {
      return std::unexpected(NetError(NetErrorKind::kTooLarge,
                                      "The reply head of " + origin_text + " is too long", reply));
    }
    if (t.sink_error) {
      return std::unexpected(NetError(
          NetErrorKind::kSink,
          "Could not keep the download from " + origin_text + ": " + t.sink_error->message, reply));
    }
    const NetErrorKind kind = kind_of(code);
    const std::string reason = curl_reason(code, error_buffer, request, url, origin_text);
    const std::string lead = kind == NetErrorKind::kTimeout
                                 ? "Request to " + origin_text + " timed out"
                                 : "Request to " + origin_text + " failed";
    return std::unexpected(NetError(kind, lead + ": " + reason, reply));
  }
  // libcurl may count a transfer as done although no final reply head came; without a status there
  // is nothing to return.
  if (!t.head_done) {
    return std::unexpected(
        NetError(NetErrorKind::kTransport, "Request to " + origin_text + " got no reply"));
  }
  if (follow && is_redirect(t.status)) {
    char* location = nullptr;
    // libcurl has already resolved a relative Location against the current address. The text
    // belongs to the easy handle, hence the copy before the next reset.
    if (curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &location) == CURLE_OK &&
        location != nullptr) {
      redirect_to = location;
    }
  }
  // An HTTP error status is not a failure at this level: a 404 is returned like a 200, and the
  // caller judges it.
  return t;
}

NetResult<Transfer> HttpClient::Impl::perform(const Request& request, bool download,
                                              uint64_t range_start, const Sink* sink,
                                              const Progress* progress,
                                              const HeadCheck* check_head) {
  // The address, the cancel flag, the method and the headers are all checked before anything is
  // sent.
  TREVANOKE_ASSIGN_OR_RETURN(Origin origin, check_fetchable(request.url));
  const Origin first_origin = origin;
  if (request.cancel && request.cancel->load(std::memory_order_acquire)) {
    return std::unexpected(
        NetError(NetErrorKind::kCancelled, "Request to " + origin.text() + " was cancelled"));
  }
  if (!is_token(request.method)) {
    return std::unexpected(
        NetError(NetErrorKind::kInvalidRequest, "The request method is invalid"));
  }
  Headers headers;
  for (const Header& h : request.headers) {
    if (!is_token(h.name)) {
      return std::unexpected(
          NetError(NetErrorKind::kInvalidRequest, "A request header has an invalid name"));
    }
    // A line break in a value would end the header line and start another one, and a zero would
    // cut it short. The explicit length 3 is needed for the zero to be part of the search set.
    if (h.value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return std::unexpected(NetError(NetErrorKind::kInvalidRequest,
                                      "The request header " + h.name + " has an invalid value"));
    }
    headers.push_back(h);
  }
  // Start 0 means the whole file and sends no Range header; 500 sends "bytes=500-".
  if (range_start > 0) headers.push_back({"Range", fmt::format("bytes={}-", range_start)});

  // For other methods, or with max_redirects 0, a 3xx reply is returned to the caller with its
  // body, as repeating a POST elsewhere could act twice.
  const bool may_follow =
      request.max_redirects > 0 && (request.method == "GET" || request.method == "HEAD");
  std::string url = request.url;
  for (unsigned redirects = 0;; ++redirects) {
    std::string redirect_to;
    TREVANOKE_ASSIGN_OR_RETURN(Transfer t, hop(request, url, origin, headers, download, may_follow,
                                               sink, progress, check_head, redirect_to));
    if (!may_follow || !is_redirect(t.status) || redirect_to.empty()) return t;
    // With max_redirects 2 up to three requests are sent; a redirect in the third reply is the
    // error.
    if (redirects >= request.max_redirects) {
      return std::unexpected(NetError(NetErrorKind::kTransport,
                                      fmt::format("Request to {} was redirected more than {} times",
                                                  first_origin.text(), request.max_redirects),
                                      static_cast<uint16_t>(t.status)));
    }
    auto next = parse_origin(redirect_to);
    if (!next) {
      return std::unexpected(
          NetError(NetErrorKind::kInvalidRequest,
                   "Request to " + origin.text() + " was redirected to an invalid address",
                   static_cast<uint16_t>(t.status)));
    }
    // A redirect stays on https, or on the loopback address when the request began there.
    const bool allowed = next->scheme == "https" ||
                         (is_loopback_host(first_origin.host) && is_loopback_host(next->host));
    if (!allowed) {
      return std::unexpected(
          NetError(NetErrorKind::kInsecure,
                   "Request to " + origin.text() + " was redirected to an address without TLS",
                   static_cast<uint16_t>(t.status)));
    }
    if (*next != origin) {
      // The headers are removed for the rest of the chain, so a redirect back to the first origin
      // does not bring them back.
      std::erase_if(headers, [](const Header& h) { return !travels_across_origins(h.name); });
    }
    origin = *next;
    url = std::move(redirect_to);
  }
}

NetResult<Response> HttpClient::send(const Request& request) {
  // With `download` false the sink route is never chosen, so the null sink is not called and the
  // body is gathered in memory.
  TREVANOKE_ASSIGN_OR_RETURN(Transfer t,
                             impl_->perform(request, false, 0, nullptr, nullptr, nullptr));
  return Response{static_cast<uint16_t>(t.status), std::move(t.headers), std::move(t.body)};
}

NetResult<DownloadResult> HttpClient::download(const Request& request, uint64_t range_start,
                                               const Sink& sink, const Progress& progress,
                                               const HeadCheck& check_head) {
  TREVANOKE_ASSIGN_OR_RETURN(
      Transfer t, impl_->perform(request, true, range_start, &sink, &progress, &check_head));
  // The body is empty after a 2xx reply, whose bytes went to the sink; otherwise it holds the
  // start of the error reply. The byte count leaves out range_start.
  return DownloadResult{static_cast<uint16_t>(t.status), std::move(t.headers), t.received,
                        std::move(t.body)};
}

}  // namespace trevanoke::net
