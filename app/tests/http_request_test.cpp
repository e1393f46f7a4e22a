// The loopback server's request reader: well-formed requests in any split, refusals of
// malformed and oversized heads with their status, and seeded mutations of both.
#include "app/shell/http_request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "trevanoke/base/fuzz/fuzz_mutator.h"

namespace pelquora::app::shell::http {
namespace {

using State = RequestReader::State;

// What a reader makes of a byte sequence: the requests in order, then the refusal if any.
struct Outcome {
  // Requests completed before a refusal stay in the list.
  std::vector<Request> requests;
  // Zero means no refusal. Input that merely ends too early also leaves it at zero.
  int error_status = 0;
};

Outcome read_all(const std::vector<std::string_view>& pieces, const RequestLimits& limits = {}) {
  RequestReader reader(limits);
  Outcome out;
  // One piece can complete several pipelined requests, and take() may uncover the next one already
  // buffered, so this repeats until the reader stops being complete.
  auto drain = [&] {
    while (reader.state() == State::kComplete) out.requests.push_back(reader.take());
  };
  for (std::string_view piece : pieces) {
    reader.append(piece);
    // Draining comes before the failure check, so good requests ahead of a bad one in the same
    // piece are still collected, and a failure met while draining is seen right after.
    drain();
    if (reader.state() == State::kFailed) {
      out.error_status = reader.error().status;
      break;
    }
  }
  return out;
}

Outcome read_whole(std::string_view bytes, const RequestLimits& limits = {}) {
  return read_all({bytes}, limits);
}

Outcome read_bytewise(std::string_view bytes, const RequestLimits& limits = {}) {
  std::vector<std::string_view> pieces;
  // The pieces are views into the caller's bytes, not copies, so those bytes must live until the
  // reading is done.
  for (std::size_t i = 0; i < bytes.size(); ++i) pieces.push_back(bytes.substr(i, 1));
  return read_all(pieces, limits);
}

void expect_same(const Outcome& a, const Outcome& b) {
  EXPECT_EQ(a.error_status, b.error_status);
  // A failed assertion returns from this helper only, not from the calling test. It keeps the loop
  // from indexing past the shorter list.
  ASSERT_EQ(a.requests.size(), b.requests.size());
  for (std::size_t i = 0; i < a.requests.size(); ++i) {
    EXPECT_EQ(a.requests[i].method, b.requests[i].method);
    EXPECT_EQ(a.requests[i].target, b.requests[i].target);
    EXPECT_EQ(a.requests[i].headers, b.requests[i].headers);
    EXPECT_EQ(a.requests[i].body, b.requests[i].body);
    EXPECT_EQ(a.requests[i].keep_alive, b.requests[i].keep_alive);
  }
}

TEST(HttpRequestReader, ReadsRequestsInAnySplit) {
  // The leading blank line has to be skipped. The length of 12 covers the 11 characters of JSON
  // and the line feed after them; one byte less would leave that line feed in front of the next
  // request.
  const std::string pipelined =
      "\r\nPOST /ipc/plugin%3Aopener%7Copen_url?x=%41 HTTP/1.1\r\n"
      "Host: 127.0.0.1:8080\r\nContent-Type: application/json\r\ncontent-length: 12\r\n"
      "X-Empty:\r\n\r\n"
      "{\"url\":\"a\"}\n"
      "GET /events HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"
      "GET / HTTP/1.1\r\nConnection: Upgrade, close\r\n\r\n";
  Outcome whole = read_whole(pipelined);
  ASSERT_EQ(whole.error_status, 0);
  ASSERT_EQ(whole.requests.size(), 3u);
  const Request& post = whole.requests[0];
  EXPECT_EQ(post.method, "POST");
  EXPECT_EQ(post.target, "/ipc/plugin%3Aopener%7Copen_url?x=%41");
  // Only the path is percent-decoded: %3A becomes a colon and %7C a bar, while target and query
  // keep their escapes.
  EXPECT_EQ(post.path, "/ipc/plugin:opener|open_url");
  EXPECT_EQ(post.query, "x=%41");
  EXPECT_EQ(post.body, "{\"url\":\"a\"}\n");
  ASSERT_NE(post.header("CONTENT-TYPE"), nullptr);
  EXPECT_EQ(*post.header("content-type"), "application/json");
  // A field without a value is found and empty; a null pointer would mean the field is absent.
  ASSERT_NE(post.header("x-empty"), nullptr);
  EXPECT_EQ(*post.header("x-empty"), "");
  // HTTP/1.1 keeps the connection open unless told otherwise, and this request has no Connection
  // field.
  EXPECT_TRUE(post.keep_alive);
  EXPECT_EQ(whole.requests[1].minor_version, 0);
  EXPECT_TRUE(whole.requests[1].keep_alive);  // 1.0 asked for it
  // The word close counts even as the second entry of the list.
  EXPECT_FALSE(whole.requests[2].keep_alive);
  expect_same(whole, read_bytewise(pipelined));

  // The head can be complete before the body; 100-continue is noted.
  RequestReader reader;
  reader.append("POST /ipc/x HTTP/1.1\r\nExpect: 100-Continue\r\nContent-Length: 2\r\n\r\n");
  EXPECT_TRUE(reader.head_complete());
  EXPECT_TRUE(reader.head().expects_continue);
  // The head is done, but the two body bytes it announces are still to come.
  EXPECT_EQ(reader.state(), State::kNeedMore);
  EXPECT_EQ(reader.append("{}"), State::kComplete);
  EXPECT_EQ(reader.take().body, "{}");
  // Taking the request leaves nothing buffered, so the reader is back between requests.
  EXPECT_FALSE(reader.started());
}

TEST(HttpRequestReader, RefusesMalformedAndOversizedRequests) {
  // Bounds small enough for short inputs to cross: five fields against four, a length of 17
  // against 16, a header value of 300 bytes against 256.
  RequestLimits small;
  small.max_request_line = 64;
  small.max_header_block = 256;
  small.max_header_fields = 4;
  small.max_body = 16;
  struct Case {
    const char* what;
    std::string bytes;
    int status;
  };
  const std::string ok_line = "GET / HTTP/1.1\r\n";
  // A length too large for 64 bits counts as too big (413), not as malformed (400). The unfinished
  // inputs are refused without waiting for a line end, so a peer can't make the reader buffer
  // without limit. The NUL case passes an explicit length because a string built from a plain
  // literal would stop at the NUL.
  const Case cases[] = {
      {"no version", "GET /\r\n\r\n", 400},
      {"two spaces", "GET  / HTTP/1.1\r\n\r\n", 400},
      {"absolute target", "GET http://a/ HTTP/1.1\r\n\r\n", 400},
      {"control byte in target", std::string("GET /\x01 HTTP/1.1\r\n\r\n"), 400},
      {"bad method", "G(T / HTTP/1.1\r\n\r\n", 400},
      {"lower-case version", "GET / http/1.1\r\n\r\n", 400},
      {"other version", "GET / HTTP/2.0\r\n\r\n", 505},
      {"space in a field name", ok_line + "Bad Name: x\r\n\r\n", 400},
      {"space before the colon", ok_line + "Host : x\r\n\r\n", 400},
      {"no colon", ok_line + "Host\r\n\r\n", 400},
      {"folded line", ok_line + "A: b\r\n c\r\n\r\n", 400},
      {"NUL in a value", ok_line + std::string("A: b\0c\r\n\r\n", 11), 400},
      {"bare line feed", ok_line + "A: b\nB: c\r\n\r\n", 400},
      {"bare carriage return", ok_line + "A: b\rB: c\r\n\r\n", 400},
      {"negative length", ok_line + "Content-Length: -1\r\n\r\n", 400},
      {"length with text", ok_line + "Content-Length: 1x\r\n\r\n", 400},
      {"two lengths", ok_line + "Content-Length: 1\r\nContent-Length: 1\r\n\r\nx", 400},
      {"huge length", ok_line + "Content-Length: 99999999999999999999999\r\n\r\n", 413},
      {"body over the bound", ok_line + "Content-Length: 17\r\n\r\n", 413},
      {"chunked body", ok_line + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 501},
      {"unknown expectation", ok_line + "Expect: tea\r\n\r\n", 417},
      {"two hosts", ok_line + "Host: a\r\nHost: b\r\n\r\n", 400},
      {"too many fields", ok_line + "A: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\nE: 5\r\n\r\n", 431},
      {"head over the bound", ok_line + "A: " + std::string(300, 'a') + "\r\n\r\n", 431},
      {"unfinished head over the bound", ok_line + "A: " + std::string(300, 'a'), 431},
      {"request line over the bound", "GET /" + std::string(100, 'a') + " HTTP/1.1\r\n\r\n", 414},
      {"unfinished request line", "GET /" + std::string(300, 'a'), 414},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Outcome whole = read_whole(c.bytes, small);
    EXPECT_EQ(whole.error_status, c.status);
    EXPECT_TRUE(whole.requests.empty());
    // The status must not depend on how the bytes arrive, even where the bound is crossed in the
    // middle of a line.
    expect_same(whole, read_bytewise(c.bytes, small));
  }
  // Nothing of a refused connection is read any more.
  RequestReader reader(small);
  // Failure is final: the well-formed request appended next is not read.
  EXPECT_EQ(reader.append("BAD\r\n\r\n"), State::kFailed);
  EXPECT_EQ(reader.append("GET / HTTP/1.1\r\n\r\n"), State::kFailed);
}

// Seeded mutations of valid and invalid requests: every input is read to the same outcome
// whether it arrives at once, byte by byte or in uneven pieces, and nothing read exceeds the
// bounds.
TEST(HttpRequestReader, MutatedRequestsKeepTheirBounds) {
  RequestLimits small;
  small.max_request_line = 96;
  small.max_header_block = 512;
  small.max_header_fields = 8;
  small.max_body = 64;
  namespace fuzz = trevanoke::base::fuzz;
  std::vector<fuzz::CorpusEntry> corpus;
  // The seeds mix accepted forms, such as two requests back to back, with a refused chunked one,
  // so mutations start on both sides of the line.
  for (std::string_view seed : {
           std::string_view("GET /cull?x=1 HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n"),
           std::string_view("POST /ipc/a HTTP/1.1\r\nContent-Length: 2\r\nContent-Type: "
                            "application/json\r\n\r\n{}GET / HTTP/1.0\r\n\r\n"),
           std::string_view("POST /session HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: "
                            "0\r\nConnection: close\r\n\r\n"),
           std::string_view("GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"),
           std::string_view("\r\n\r\nGET /%00%zz HTTP/1.1\r\nA:\t b \t\r\n\r\n"),
       }) {
    corpus.push_back({"seed", fuzz::Bytes(seed.begin(), seed.end())});
  }
  fuzz::Mutator mutator(1, 1024);
  // Chooses the cuts apart from the mutator. Both start from fixed numbers, so a failing run can
  // be repeated.
  fuzz::Rng rng(7);
  for (int run = 0; run < 20000; ++run) {
    fuzz::Bytes input = mutator.next(corpus);
    // A view into input, valid only for this round of the loop.
    std::string_view bytes(reinterpret_cast<const char*>(input.data()), input.size());
    Outcome whole = read_whole(bytes, small);
    // The bounds hold for each request handed out, including those read before a later refusal.
    for (const Request& r : whole.requests) {
      ASSERT_LE(r.body.size(), small.max_body);
      ASSERT_LE(r.headers.size(), small.max_header_fields);
      ASSERT_LE(r.target.size(), small.max_request_line);
    }
    if (whole.error_status != 0) {
      // The same seven statuses as in the table of refusals above; a new one in the reader has to
      // be added here too.
      ASSERT_TRUE(whole.error_status == 400 || whole.error_status == 413 ||
                  whole.error_status == 414 || whole.error_status == 417 ||
                  whole.error_status == 431 || whole.error_status == 501 ||
                  whole.error_status == 505)
          << whole.error_status;
    }
    std::vector<std::string_view> pieces;
    for (std::size_t pos = 0; pos < bytes.size();) {
      // At least one byte each time, so the loop always advances. substr shortens the last piece
      // when n runs past the end.
      std::size_t n = 1 + rng.below(40);
      pieces.push_back(bytes.substr(pos, n));
      pos += n;
    }
    SCOPED_TRACE(std::string(bytes));
    expect_same(whole, read_all(pieces, small));
    // Reading byte by byte is the slowest split, so only every eighth input gets it, 2500 of the
    // 20000.
    if (run % 8 == 0) expect_same(whole, read_bytewise(bytes, small));
    // Failures inside expect_same don't leave this loop, so it stops here at the first bad input
    // instead of reporting thousands.
    if (HasFailure()) break;
  }
}

}  // namespace
}  // namespace pelquora::app::shell::http
