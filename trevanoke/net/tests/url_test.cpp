/*
 * Checks which address texts parse_origin accepts, how Origin::text() writes the accepted ones
 * back, and which origins check_fetchable lets through. Each case is a plain string put through
 * the parser, so no server or connection is involved.
 */
#include "trevanoke/net/url.h"

#include <gtest/gtest.h>

namespace trevanoke::net {
namespace {

TEST(Url, OriginsOfAbsoluteUrls) {
  struct Case {
    const char* url;
    const char* origin;
  };
  const Case cases[] = {
      {"https://Example.COM/a/b?c=d", "https://example.com"},
      {"https://example.com:443/", "https://example.com"},
      {"https://example.com:8443", "https://example.com:8443"},
      {"http://127.0.0.1:5000/v1/chat", "http://127.0.0.1:5000"},
      {"http://[::1]:81/x", "http://[::1]:81"},
      {"HTTPS://example.com", "https://example.com"},
  };
  for (const Case& c : cases) {
    auto origin = parse_origin(c.url);
    // Ends the test here on failure, because the next line dereferences the result.
    ASSERT_TRUE(origin.has_value()) << c.url << ": " << origin.error().message;
    EXPECT_EQ(origin->text(), c.origin) << c.url;
  }
}

TEST(Url, RefusesWhatIsNotAnAbsoluteHttpUrl) {
  for (const char* url : {"", "example.com/x", "ftp://example.com/", "javascript:alert(1)",
                          "file:///etc/passwd", "https://", "https://example.com:99999/"}) {
    auto origin = parse_origin(url);
    // error() may be read only once the result is known to hold one.
    ASSERT_FALSE(origin.has_value()) << url;
    EXPECT_EQ(origin.error().kind, NetErrorKind::kInvalidRequest) << url;
  }
}

TEST(Url, PlainHttpOnlyToTheLoopbackAddress) {
  for (const char* url : {"https://example.com/", "http://127.0.0.1:9/", "http://localhost:9/",
                          "http://LOCALHOST/", "http://[::1]:9/"}) {
    EXPECT_TRUE(check_fetchable(url).has_value()) << url;
  }
  for (const char* url :
       {"http://example.com/", "http://127.0.0.2/", "http://10.0.0.1/", "http://localhost.evil/"}) {
    auto r = check_fetchable(url);
    ASSERT_FALSE(r.has_value()) << url;
    EXPECT_EQ(r.error().kind, NetErrorKind::kInsecure) << url;
  }
}

}  // namespace
}  // namespace trevanoke::net
