/*
 * Names error kinds and provides the hook that reports an error as it is built. A process-wide
 * atomic flag, set by arm_crash_on_error in builds that allow it, decides whether
 * note_error_created aborts after reporting.
 */
#include "trevanoke/base/error.h"

#include <atomic>

namespace trevanoke::base {

std::string_view error_kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kNotThisFormat:
      return "not this format";
    case ErrorKind::kTruncated:
      return "truncated";
    case ErrorKind::kCorrupt:
      return "corrupt";
    case ErrorKind::kUnsupported:
      return "unsupported";
    case ErrorKind::kIo:
      return "io";
    case ErrorKind::kCancelled:
      return "cancelled";
    case ErrorKind::kInvalid:
      return "invalid";
    case ErrorKind::kTooLarge:
      return "too large";
    case ErrorKind::kExists:
      return "exists";
    case ErrorKind::kOther:
      return "other";
  }
  // Reached just for a value outside the enumerators; with no default label, compilers can warn
  // when a new kind lacks a case.
  return "other";
}

namespace {

std::atomic<bool> g_crash_armed{false};

}  // namespace

void note_error_created(std::string_view module, std::string_view kind, std::string_view message,
                        const std::source_location& where) {
  // Relaxed order is enough because the flag publishes no other data.
  const bool crash = g_crash_armed.load(std::memory_order_relaxed);
#if !defined(TREVANOKE_LOG_ERRORS)
  if (!crash) return;
#endif
  // kind and message are string_views that need not end in a null, so they are printed with
  // explicit lengths; module is copied into a temporary string that lives until the call returns.
  std::fprintf(stderr, "%s:%u: %s error created (%.*s): %.*s\n", where.file_name(),
               static_cast<unsigned>(where.line()), std::string(module).c_str(),
               static_cast<int>(kind.size()), kind.data(), static_cast<int>(message.size()),
               message.data());
  if (crash) {
    std::fprintf(stderr, "%s: aborting at the first error (crash on error is armed)\n",
                 where.function_name());
    std::abort();
  }
}

bool arm_crash_on_error() {
#if defined(TREVANOKE_CRASH_ON_ERROR)
  g_crash_armed.store(true);
  return true;
#else
  return false;
#endif
}

}  // namespace trevanoke::base
