#include "trevanoke/base/error.h"

namespace trevanoke::base {

std::string_view error_kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kNotThisFormat: return "not this format";
    case ErrorKind::kTruncated: return "truncated";
    case ErrorKind::kCorrupt: return "corrupt";
    case ErrorKind::kUnsupported: return "unsupported";
    case ErrorKind::kIo: return "io";
    case ErrorKind::kCancelled: return "cancelled";
    case ErrorKind::kInvalid: return "invalid";
    case ErrorKind::kTooLarge: return "too large";
    case ErrorKind::kExists: return "exists";
    case ErrorKind::kOther: return "other";
  }
  return "other";
}

Error make_error(ErrorKind kind, std::string message) {
#if defined(TREVANOKE_LOG_ERRORS) || defined(TREVANOKE_CRASH_ON_ERROR)
  std::fprintf(stderr, "error created (%s): %s\n", std::string(error_kind_name(kind)).c_str(),
               message.c_str());
#endif
#if defined(TREVANOKE_CRASH_ON_ERROR)
  std::abort();
#endif
  return Error(kind, std::move(message));
}

}  // namespace trevanoke::base
