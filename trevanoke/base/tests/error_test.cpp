/*
 * Checks how errors travel: the macros that return early from a failed call, the context put
 * before a message, the conversion to another error type, and the source place recorded at
 * creation. Small digit-parsing helpers supply the failures, and their messages show which step
 * failed. The last test depends on a build switch: with it an armed error ends the process,
 * without it errors stay plain values.
 */
#include "trevanoke/base/error.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace trevanoke::base {
namespace {

// Its errors come from a single line, so any two of them share one origin; the test of recorded
// places relies on this.
Result<int> parse_digit(char c) {
  if (c < '0' || c > '9') return fail(ErrorKind::kInvalid, "Not a digit");
  return c - '0';
}

// A bad first character returns before s[1] is read, so an empty string is not read past its
// terminator.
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
  // Implicit, so that the early return in convert can turn a base Error into this type without a
  // cast.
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
  // Each call puts its text and ": " in front, so the outermost context reads first while the kind
  // stays that of the inner error.
  const Error outer = with_context("Could not read the header", with_context("IFD 0", inner));
  EXPECT_EQ(outer.message, "Could not read the header: IFD 0: Data ends early");
  EXPECT_EQ(outer.kind, ErrorKind::kTruncated);
}

TEST(Error, RecordsThePlaceItWasMadeAndKeepsItThroughContext) {
  // make_error must stay on the line directly below, or the expected number is wrong.
  const auto line = __LINE__ + 1;
  const Error made = make_error(ErrorKind::kCorrupt, "Bad header");
  EXPECT_EQ(made.origin.line(), line);
  EXPECT_THAT(made.origin.file_name(), ::testing::EndsWith("error_test.cpp"));
  // An error that travels up keeps the place of its creation, not of its propagation.
  const auto propagated = sum_two("3x");
  const auto digit = parse_digit('x');
  EXPECT_EQ(propagated.error().origin.line(), digit.error().origin.line());
  EXPECT_STREQ(propagated.error().origin.function_name(), digit.error().origin.function_name());
  // The place is where, not what: equal kinds and sentences are equal errors.
  EXPECT_EQ(made, Error(ErrorKind::kCorrupt, "Bad header"));
  EXPECT_NE(made, Error(ErrorKind::kTruncated, "Bad header"));
}

TEST(ErrorDeathTest, CrashOnErrorAbortsAtTheFirstErrorOnceArmed) {
#if defined(TREVANOKE_CRASH_ON_ERROR)
  // Built with the switch (the sanitizer build): errors before arming are ordinary values.
  EXPECT_FALSE(parse_digit('x').has_value());
  // EXPECT_DEATH runs the block in a child process, so arming there does not reach the tests that
  // run in this one.
  EXPECT_DEATH(
      {
        arm_crash_on_error();
        (void)parse_digit('y');
      },
      "error_test.cpp:[0-9]+: base error created \\(invalid\\): Not a digit");
#else
  EXPECT_FALSE(arm_crash_on_error());
  EXPECT_FALSE(parse_digit('x').has_value());
#endif
}

}  // namespace
}  // namespace trevanoke::base
