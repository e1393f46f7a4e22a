// Error values shared by every component: a kind that callers branch on, the user-facing
// sentence, the propagation macros for std::expected and the context helper.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace trevanoke::base {

// What kind of failure an error is. Callers branch on the kind, never on the sentence: a probe
// falls through to the next format only on kNotThisFormat, never on kCorrupt.
enum class ErrorKind {
  kNotThisFormat,
  kTruncated,
  kCorrupt,
  kUnsupported,
  kIo,
  kCancelled,
  kInvalid,
  kTooLarge,
  kExists,
  kOther,
};

std::string_view error_kind_name(ErrorKind kind);

// The error of base facilities, and the model other components may reuse: a kind plus the
// sentence shown to the user (sentence case, no final full stop). A lower error wrapped with
// context prints outer to inner joined by ": ".
struct Error {
  ErrorKind kind = ErrorKind::kOther;
  std::string message;

  Error() = default;
  Error(ErrorKind k, std::string m) : kind(k), message(std::move(m)) {}

  friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// Creates an error value. With TREVANOKE_LOG_ERRORS the place of creation is written to
// standard error; with TREVANOKE_CRASH_ON_ERROR (fuzz and debug runs) the process aborts there,
// so a crash points at the first failure.
Error make_error(ErrorKind kind, std::string message);

inline std::unexpected<Error> fail(ErrorKind kind, std::string message) {
  return std::unexpected<Error>(make_error(kind, std::move(message)));
}

// Prefixes what was being done: with_context("Could not read the header", e) gives
// "Could not read the header: <e.message>" with e's kind.
template <class E>
E with_context(std::string_view context, E error) {
  std::string joined;
  joined.reserve(context.size() + 2 + error.message.size());
  joined.append(context);
  joined.append(": ");
  joined.append(error.message);
  error.message = std::move(joined);
  return error;
}

// The error of any expected, or of a plain error value (used by the propagation macros).
template <class T, class E>
E&& take_error(std::expected<T, E>&& r) {
  return std::move(r).error();
}

}  // namespace trevanoke::base

#define TREVANOKE_CONCAT_INNER(a, b) a##b
#define TREVANOKE_CONCAT(a, b) TREVANOKE_CONCAT_INNER(a, b)

// Evaluates an expected-returning expression once and returns its error on failure. The error
// converts to the caller's error type through that type's converting constructor.
#define TREVANOKE_TRY(expr)                                                   \
  do {                                                                        \
    auto&& trevanoke_try_result_ = (expr);                                    \
    if (!trevanoke_try_result_.has_value())                                   \
      return std::unexpected(std::move(trevanoke_try_result_).error());       \
  } while (0)

// As TREVANOKE_TRY, and wraps the error with a context prefix.
#define TREVANOKE_TRY_CONTEXT(expr, context)                                            \
  do {                                                                                  \
    auto&& trevanoke_try_result_ = (expr);                                              \
    if (!trevanoke_try_result_.has_value())                                             \
      return std::unexpected(                                                           \
          ::trevanoke::base::with_context((context), std::move(trevanoke_try_result_).error())); \
  } while (0)

#define TREVANOKE_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr)      \
  auto tmp = (expr);                                         \
  if (!tmp.has_value()) return std::unexpected(std::move(tmp).error()); \
  lhs = std::move(tmp).value()

// TREVANOKE_ASSIGN_OR_RETURN(auto value, parse(x)); declares or assigns lhs from the value, or
// returns the error. Uses a __LINE__-unique temporary, so two may stand in one scope.
#define TREVANOKE_ASSIGN_OR_RETURN(lhs, expr) \
  TREVANOKE_ASSIGN_OR_RETURN_IMPL(TREVANOKE_CONCAT(trevanoke_assign_tmp_, __LINE__), lhs, expr)

#define TREVANOKE_ASSIGN_OR_RETURN_CONTEXT_IMPL(tmp, lhs, expr, context)                     \
  auto tmp = (expr);                                                                         \
  if (!tmp.has_value())                                                                      \
    return std::unexpected(::trevanoke::base::with_context((context), std::move(tmp).error())); \
  lhs = std::move(tmp).value()

#define TREVANOKE_ASSIGN_OR_RETURN_CONTEXT(lhs, expr, context)                                  \
  TREVANOKE_ASSIGN_OR_RETURN_CONTEXT_IMPL(TREVANOKE_CONCAT(trevanoke_assign_tmp_, __LINE__), lhs, \
                                          expr, context)

// Debug-only check for indices into data that was already validated. Aborts with file and line
// in debug and sanitizer builds; compiles to nothing (and is never an optimiser assumption) in
// release builds.
#if defined(TREVANOKE_DEBUG_CHECKS) || !defined(NDEBUG)
#define TREVANOKE_DASSERT(cond)                                                          \
  do {                                                                                   \
    if (!(cond)) {                                                                       \
      std::fprintf(stderr, "%s:%d: assertion failed: %s\n", __FILE__, __LINE__, #cond);  \
      std::abort();                                                                      \
    }                                                                                    \
  } while (0)
#else
#define TREVANOKE_DASSERT(cond) \
  do {                          \
  } while (0)
#endif
