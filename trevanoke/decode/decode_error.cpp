/*
 * Converts the base library's errors into the decode error kinds that callers branch on, keeping
 * the message, and builds the cancelled and unsupported errors that development raises itself.
 */
#include "trevanoke/decode/decode_error.h"

namespace trevanoke::decode {

DecodeError::DecodeError(const base::Error& e) : message(e.message) {
  switch (e.kind) {
    case base::ErrorKind::kTooLarge:
      kind = DecodeErrorKind::kTooLarge;
      break;
    case base::ErrorKind::kIo:
      kind = DecodeErrorKind::kIo;
      break;
    case base::ErrorKind::kCancelled:
      kind = DecodeErrorKind::kCancelled;
      break;
    case base::ErrorKind::kTruncated:
    case base::ErrorKind::kCorrupt:
      kind = DecodeErrorKind::kCorrupt;
      break;
    // The remaining base kinds become kInvalid, so a converted error never answers true to
    // is_unsupported().
    default:
      kind = DecodeErrorKind::kInvalid;
      break;
  }
}

DecodeError development_cancelled() {
  return {DecodeErrorKind::kCancelled, "Development cancelled"};
}

DecodeError develop_error(std::string message) {
  return {DecodeErrorKind::kUnsupported, std::move(message)};
}

}  // namespace trevanoke::decode
