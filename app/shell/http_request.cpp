/*
 * Turns the bytes of one connection into checked requests, one after another. append() stores
 * bytes and advance() moves on from what is stored: it skips blank lines, looks for the end of the
 * head, has parse_head() check it, then waits until as many body bytes are there as Content-Length
 * announced. take() hands the request out and advances again over the bytes left behind. A refusal
 * travels up as a RequestError with its status, and fail() makes it final for the reader.
 */
#include "app/shell/http_request.h"

#include <charconv>

#include "app/app_config.h"

namespace pelquora::app::shell::http {

namespace {

constexpr std::string_view kLineEnd = "\r\n";
constexpr std::string_view kHeadEnd = "\r\n\r\n";

// Only A to Z change, whatever the locale; bytes from 0x80 stay as they are.
char lower_ascii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
  }
  return true;
}

// The characters of a token (method, field name, connection option).
bool is_token_char(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// An empty name is no token, so a field line that starts with a colon is refused.
bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!is_token_char(c)) return false;
  }
  return true;
}

// Visible ASCII, space, tab and bytes from 0x80: what a field value may hold.
bool is_field_value(std::string_view s) {
  // Refusing control bytes keeps a lone CR, LF or NUL out of the stored values. The cast matters
  // where char is signed: there a byte such as 0xe9 would compare as negative.
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u == '\t' || (u >= 0x20 && u != 0x7f)) continue;
    return false;
  }
  return true;
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The parsers return nullopt for success, so this wraps a refusal in the type they return.
std::optional<RequestError> refuse(int status, std::string reason) {
  return RequestError{status, std::move(reason)};
}

// Splits at the first two spaces only, so a further space lands in the version and fails there:
// "GET /a b HTTP/1.1" gives the version "b HTTP/1.1" and a 400.
std::optional<RequestError> parse_request_line(std::string_view line, Request& out) {
  std::size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return refuse(400, "malformed request line");
  std::size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return refuse(400, "malformed request line");
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  if (!is_token(method)) return refuse(400, "malformed request method");
  // Only targets that start with a slash are taken, and "*" for OPTIONS; a full URL as target gets
  // a 400.
  if (target.empty() || !(target.front() == '/' || (target == "*" && method == "OPTIONS"))) {
    return refuse(400, "malformed request target");
  }
  for (char c : target) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f) return refuse(400, "malformed request target");
  }
  if (version == "HTTP/1.1") {
    out.minor_version = 1;
  } else if (version == "HTTP/1.0") {
    // The length is tested first, so index 6 exists. "HTTP/2.0" has the right shape and gets 505,
    // while "HTTP/2" is too short and gets 400.
    out.minor_version = 0;
  } else if (version.size() == 8 && version.starts_with("HTTP/") && version[6] == '.') {
    return refuse(505, "only HTTP/1.0 and HTTP/1.1 are served");
  } else {
    return refuse(400, "malformed request line");
  }
  out.method = std::string(method);
  out.target = std::string(target);
  // The query is split off before decoding, so an encoded question mark (%3F) stays part of the
  // path. Without a query, q is npos and substr takes the whole target.
  std::size_t q = target.find('?');
  out.path = percent_decode(target.substr(0, q));
  out.query = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
  // This is only the version's default; parse_head() may change it when it meets a Connection
  // field.
  out.keep_alive = out.minor_version == 1;
  return std::nullopt;
}

}  // namespace

// The pointer leads into headers, so it holds only as long as that vector is left unchanged.
const std::string* Request::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equal_ignoring_case(key, name)) return &value;
  }
  return nullptr;
}

// On a refusal, out may be partly filled and must not be used; RequestReader parses into a local
// Request and keeps it only on success.
std::optional<RequestError> parse_head(std::string_view head, const RequestLimits& limits,
                                       Request& out, std::size_t& content_length) {
  std::size_t line_end = head.find(kLineEnd);
  std::string_view request_line = head.substr(0, line_end);
  if (request_line.size() > limits.max_request_line) return refuse(414, "request line too long");
  if (auto e = parse_request_line(request_line, out)) return e;

  content_length = 0;
  bool have_length = false;
  bool have_host = false;
  bool keep_alive_asked = false;
  bool close_asked = false;
  // The last line has no line end of its own, since the caller cuts the head before its
  // terminator; hence the fallbacks to head.size() here and in the loop.
  std::size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    std::size_t end = head.find(kLineEnd, pos);
    if (end == std::string_view::npos) end = head.size();
    std::string_view line = head.substr(pos, end - pos);
    pos = end + 2;
    // Tested before the field is parsed: with a limit of 100, the 101st field is refused whatever
    // it holds.
    if (out.headers.size() >= limits.max_header_fields) {
      return refuse(431, "too many header fields");
    }
    if (line.empty() || line.front() == ' ' || line.front() == '\t') {
      return refuse(400, "malformed header field");  // folded lines are obsolete
    }
    // A blank before the colon, as in "Host : x", is refused too, because a space is no token
    // character.
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || !is_token(line.substr(0, colon))) {
      return refuse(400, "malformed header field");
    }
    std::string_view name = line.substr(0, colon);
    std::string_view value = trim_blanks(line.substr(colon + 1));
    if (!is_field_value(value)) return refuse(400, "malformed header field");

    if (equal_ignoring_case(name, "Content-Length")) {
      std::size_t n = 0;
      auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      // The whole value must be digits and the field may come once, even if a repeat has the same
      // value. "12abc" stops at the "a", and "-1" or "+1" at the sign, so all three get 400.
      if (have_length || value.empty() || ptr != value.data() + value.size()) {
        return refuse(400, "malformed Content-Length");
      }
      // A number too big for size_t still has all its digits consumed, so it passes the test above
      // and is refused here as too large, not as malformed.
      if (ec == std::errc::result_out_of_range || n > limits.max_body) {
        return refuse(413, "request body too large");
      }
      if (ec != std::errc()) return refuse(400, "malformed Content-Length");
      content_length = n;
      have_length = true;
    } else if (equal_ignoring_case(name, "Transfer-Encoding")) {
      // Bodies are framed by length alone; if this field were passed over, the chunks of its body
      // would be read as the next request.
      return refuse(501, "request bodies are taken only with a Content-Length");
    } else if (equal_ignoring_case(name, "Host")) {
      if (have_host) return refuse(400, "more than one Host field");
      have_host = true;
    } else if (equal_ignoring_case(name, "Connection")) {
      // Walks the comma-separated options: "keep-alive, close" sets both flags. They live outside
      // the field loop, so several Connection fields add up.
      std::string_view rest = value;
      while (!rest.empty()) {
        std::size_t comma = rest.find(',');
        std::string_view option = trim_blanks(rest.substr(0, comma));
        if (equal_ignoring_case(option, "close")) close_asked = true;
        if (equal_ignoring_case(option, "keep-alive")) keep_alive_asked = true;
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      }
    } else if (equal_ignoring_case(name, "Expect")) {
      if (!equal_ignoring_case(value, "100-continue")) return refuse(417, "unknown expectation");
      out.expects_continue = true;
    }
    out.headers.emplace_back(std::string(name), std::string(value));
  }
  // Close wins over keep-alive in whatever order they came; with neither, the version's default
  // stands.
  if (close_asked) {
    out.keep_alive = false;
  } else if (keep_alive_asked) {
    out.keep_alive = true;
  }
  return std::nullopt;
}

RequestReader::State RequestReader::fail(int status, std::string reason) {
  error_ = RequestError{status, std::move(reason)};
  state_ = State::kFailed;
  // Later bytes are ignored, so the memory is given back at once, not when the connection ends.
  buffer_.clear();
  buffer_.shrink_to_fit();
  return state_;
}

RequestReader::State RequestReader::fail_oversized_head() {
  // 414 when even the request line has not ended within its own bound.
  std::size_t line_end = buffer_.find('\n');
  // The LF of a line of exactly max_request_line bytes sits one past that length, behind the CR:
  // for 8192 bytes it is at index 8193, which is still allowed.
  if (line_end == std::string::npos || line_end > limits_.max_request_line + 1) {
    return fail(414, "request line too long");
  }
  return fail(431, "request head too large");
}

RequestReader::State RequestReader::append(std::string_view bytes) {
  if (state_ == State::kFailed) return state_;
  buffer_.append(bytes);
  return advance();
}

RequestReader::State RequestReader::advance() {
  if (state_ != State::kNeedMore) return state_;
  if (!head_) {
    if (!started_) {
      // Blank lines before a request line are skipped.
      std::size_t skip = 0;
      while (skip + 2 <= buffer_.size() && buffer_.compare(skip, 2, kLineEnd) == 0) skip += 2;
      buffer_.erase(0, skip);
      // A lone CR may be the first half of another blank line, so it does not yet count as the
      // start of a request.
      if (buffer_.empty() || buffer_ == "\r") return state_;
      started_ = true;
      scanned_ = 0;
    }
    // The terminator may straddle two reads, with up to three of its four bytes already scanned.
    // After 100 bytes that end in CR LF CR, the search resumes at 97, not at 100 or at 0.
    std::size_t from = scanned_ >= 3 ? scanned_ - 3 : 0;
    std::size_t end = buffer_.find(kHeadEnd, from);
    if (end == std::string::npos) {
      scanned_ = buffer_.size();
      if (buffer_.size() > limits_.max_header_block) return fail_oversized_head();
      return state_;
    }
    head_size_ = end + kHeadEnd.size();
    // A head that arrives whole in one read never met the size test above, so it is tested here.
    if (head_size_ > limits_.max_header_block) return fail_oversized_head();
    Request request;
    std::size_t length = 0;
    if (auto e = parse_head(std::string_view(buffer_).substr(0, end), limits_, request, length)) {
      return fail(e->status, std::move(e->reason));
    }
    body_size_ = length;
    head_ = std::move(request);
  }
  // Once head_ is set, later calls come straight here. The buffer still holds the head, so the
  // subtraction cannot wrap; a body size of zero completes at once.
  if (buffer_.size() - head_size_ >= body_size_) {
    head_->body = buffer_.substr(head_size_, body_size_);
    state_ = State::kComplete;
  }
  return state_;
}

// Call only in kComplete, since head_ is read without a test. The closing advance() may already
// complete or refuse the next pipelined request, so look at state() again afterwards.
Request RequestReader::take() {
  Request request = std::move(*head_);
  buffer_.erase(0, head_size_ + body_size_);
  head_.reset();
  head_size_ = body_size_ = scanned_ = 0;
  started_ = false;
  state_ = State::kNeedMore;
  advance();
  return request;
}

}  // namespace pelquora::app::shell::http
