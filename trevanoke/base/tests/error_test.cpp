#include "trevanoke/base/error.h"

#include <gtest/gtest.h>

namespace trevanoke::base {
namespace {

Result<int> parse_digit(char c) {
  if (c < '0' || c > '9') return fail(ErrorKind::kInvalid, "Not a digit");
  return c - '0';
}

Result<int> sum_two(const char* s) {
  TREVANOKE_ASSIGN_OR_RETURN(int a, parse_digit(s[0]));
  TREVANOKE_ASSIGN_OR_RETURN_CONTEXT(int b, parse_digit(s[1]), "Could not read the second digit");
  return a + b;
}

Status check_both(const char* s) {
  TREVANOKE_TRY(parse_digit(s[0]));
  TREVANOKE_TRY_CONTEXT(parse_digit(s[1]), "Second");
  return {};
}

// A component's own error type converts from the base error.
struct RawLikeError {
  std::string message;
  RawLikeError(Error e) : message("Corrupt RAW data: " + e.message) {}  // NOLINT
};

std::expected<int, RawLikeError> convert(const char* s) {
  TREVANOKE_ASSIGN_OR_RETURN(int v, parse_digit(s[0]));
  return v;
}

TEST(Error, PropagationMacrosReturnTheFirstErrorWithContext) {
  EXPECT_EQ(*sum_two("34"), 7);
  EXPECT_EQ(sum_two("x4").error().message, "Not a digit");
  const auto e = sum_two("3x");
  EXPECT_EQ(e.error().message, "Could not read the second digit: Not a digit");
  EXPECT_EQ(e.error().kind, ErrorKind::kInvalid);
  EXPECT_TRUE(check_both("12"));
  EXPECT_EQ(check_both("1y").error().message, "Second: Not a digit");
  EXPECT_EQ(convert("z").error().message, "Corrupt RAW data: Not a digit");
}

TEST(Error, ContextChainsPrintOuterToInner) {
  Error inner(ErrorKind::kTruncated, "Data ends early");
  const Error outer = with_context("Could not read the header", with_context("IFD 0", inner));
  EXPECT_EQ(outer.message, "Could not read the header: IFD 0: Data ends early");
  EXPECT_EQ(outer.kind, ErrorKind::kTruncated);
}

}  // namespace
}  // namespace trevanoke::base
