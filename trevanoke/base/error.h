// Error values shared by every component: a kind that callers branch on, the user-facing
// sentence, the propagation macros for std::expected and the context helper.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <expected>
#include <source_location>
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

// Where an error value was first built: each module's error type records it in its one
// constructor (a defaulted std::source_location argument, so it names the caller's line), keeps
// it through copies, context prefixes and conversions to another module's error type, and never
// compares it.
//
// Two build switches act at that constructor:
//   TREVANOKE_LOG_ERRORS      every error built is written to standard error with its place.
//   TREVANOKE_CRASH_ON_ERROR  compiles in a crash that a debugging run arms with
//                             arm_crash_on_error(): from then on the first error built anywhere
//                             is logged and the process aborts there, so a sanitizer or debugger
//                             stack points at the real first failure. It stays disarmed unless
//                             asked for, because damaged input legitimately makes errors (every
//                             fuzz input does, and a decoder's retry drops a first error): the
//                             fuzz driver arms it for the replay of one crasher
//                             (--crash-on-error, or the environment variable
//                             TREVANOKE_CRASH_ON_ERROR=1). The sanitizer build compiles it in.
void note_error_created(std::string_view module, std::string_view kind, std::string_view message,
                        const std::source_location& where);

// Arms the crash of TREVANOKE_CRASH_ON_ERROR for the rest of the process; false (and nothing
// armed) when the build does not have the switch.
bool arm_crash_on_error();

#if defined(TREVANOKE_LOG_ERRORS) || defined(TREVANOKE_CRASH_ON_ERROR)
#define TREVANOKE_ERROR_HOOKS 1
#endif

// The error of base facilities, and the model other components may reuse: a kind plus the
// sentence shown to the user (sentence case, no final full stop) and the place it was made. A
// lower error wrapped with context prints outer to inner joined by ": ".
struct Error {
  ErrorKind kind = ErrorKind::kOther;
  std::string message;
  std::source_location origin;

  Error() = default;
  Error(ErrorKind k, std::string m, std::source_location where = std::source_location::current())
      : kind(k), message(std::move(m)), origin(where) {
#if defined(TREVANOKE_ERROR_HOOKS)
    note_error_created("base", error_kind_name(kind), message, origin);
#endif
  }

  // Equal kinds and sentences; the origin is where, not what.
  friend bool operator==(const Error& a, const Error& b) {
    return a.kind == b.kind && a.message == b.message;
  }
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// Creates an error value recording the caller's place (see note_error_created).
inline Error make_error(ErrorKind kind, std::string message,
                        std::source_location where = std::source_location::current()) {
  return Error(kind, std::move(message), where);
}

inline std::unexpected<Error> fail(ErrorKind kind, std::string message,
                                   std::source_location where = std::source_location::current()) {
  return std::unexpected<Error>(Error(kind, std::move(message), where));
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

#define TREVANOKE_TRY_IMPL(tmp, expr)                                     \
  do {                                                                    \
    auto&& tmp = (expr);                                                  \
    if (!tmp.has_value()) return std::unexpected(std::move(tmp).error()); \
  } while (0)

// Evaluates an expected-returning expression once and returns its error on failure. The error
// converts to the caller's error type through that type's converting constructor. The temporary
// has a name of its own, so a TREVANOKE_TRY in a lambda inside another's expression shadows
// nothing.
#define TREVANOKE_TRY(expr) \
  TREVANOKE_TRY_IMPL(TREVANOKE_CONCAT(trevanoke_try_result_, __COUNTER__), expr)

#define TREVANOKE_TRY_CONTEXT_IMPL(tmp, expr, context)                                            \
  do {                                                                                            \
    auto&& tmp = (expr);                                                                          \
    if (!tmp.has_value())                                                                         \
      return std::unexpected(::trevanoke::base::with_context((context), std::move(tmp).error())); \
  } while (0)

// As TREVANOKE_TRY, and wraps the error with a context prefix.
#define TREVANOKE_TRY_CONTEXT(expr, context) \
  TREVANOKE_TRY_CONTEXT_IMPL(TREVANOKE_CONCAT(trevanoke_try_result_, __COUNTER__), expr, context)

#define TREVANOKE_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr)                 \
  auto tmp = (expr);                                                    \
  if (!tmp.has_value()) return std::unexpected(std::move(tmp).error()); \
  lhs = std::move(tmp).value()

// TREVANOKE_ASSIGN_OR_RETURN(auto value, parse(x)); declares or assigns lhs from the value, or
// returns the error. Uses a __LINE__-unique temporary, so two may stand in one scope.
#define TREVANOKE_ASSIGN_OR_RETURN(lhs, expr) \
  TREVANOKE_ASSIGN_OR_RETURN_IMPL(TREVANOKE_CONCAT(trevanoke_assign_tmp_, __LINE__), lhs, expr)

#define TREVANOKE_ASSIGN_OR_RETURN_CONTEXT_IMPL(tmp, lhs, expr, context)                        \
  auto tmp = (expr);                                                                            \
  if (!tmp.has_value())                                                                         \
    return std::unexpected(::trevanoke::base::with_context((context), std::move(tmp).error())); \
  lhs = std::move(tmp).value()

#define TREVANOKE_ASSIGN_OR_RETURN_CONTEXT(lhs, expr, context)                                    \
  TREVANOKE_ASSIGN_OR_RETURN_CONTEXT_IMPL(TREVANOKE_CONCAT(trevanoke_assign_tmp_, __LINE__), lhs, \
                                          expr, context)

// Debug-only check for indices into data that was already validated. Aborts with file and line
// in debug and sanitizer builds; compiles to nothing (and is never an optimiser assumption) in
// release builds.
#if defined(TREVANOKE_DEBUG_CHECKS) || !defined(NDEBUG)
#define TREVANOKE_DASSERT(cond)                                                         \
  do {                                                                                  \
    if (!(cond)) {                                                                      \
      std::fprintf(stderr, "%s:%d: assertion failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                     \
    }                                                                                   \
  } while (0)
#else
#define TREVANOKE_DASSERT(cond) \
  do {                          \
  } while (0)
#endif
