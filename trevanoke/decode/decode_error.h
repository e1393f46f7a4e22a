// The error value of raw development and photo opening: a kind that callers branch on (an
// unsupported file, corrupt or too-large raw data, a cancellation, a file-system failure, a
// plain message) and the sentence shown to the user.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "trevanoke/base/error.h"

namespace trevanoke::decode {

enum class DecodeErrorKind : uint8_t {
  // The raw decoders do not take the file ("Unsupported file format or not RAW file",
  // "Unsupported RAW variant: ...") or development cannot handle its sensor data: the facade
  // reports these as an unsupported file.
  kUnsupported,
  // The raw decoders found damaged data ("Corrupt RAW data: ...").
  kCorrupt,
  // The raw decoders refused a size ("RAW too large: ...").
  kTooLarge,
  // "Decoding cancelled" or "Development cancelled".
  kCancelled,
  // A file could not be read; the message is the file system's.
  kIo,
  // Any other failure, told by its message.
  kInvalid,
};

struct DecodeError {
  DecodeErrorKind kind = DecodeErrorKind::kInvalid;
  std::string message;

  DecodeError() = default;
  DecodeError(DecodeErrorKind k, std::string m) : kind(k), message(std::move(m)) {}
  // Failures of the base facilities (allocation, file reads) keep their sentence.
  DecodeError(const base::Error& e);  // NOLINT(google-explicit-constructor)

  // The development error of an unsupported file, as opposed to errors reported by their text.
  bool is_unsupported() const { return kind == DecodeErrorKind::kUnsupported; }
  bool is_cancelled() const { return kind == DecodeErrorKind::kCancelled; }

  friend bool operator==(const DecodeError&, const DecodeError&) = default;
};

template <class T>
using DecodeResult = std::expected<T, DecodeError>;
using DecodeStatus = std::expected<void, DecodeError>;

inline std::unexpected<DecodeError> decode_fail(DecodeErrorKind kind, std::string message) {
  return std::unexpected<DecodeError>(DecodeError(kind, std::move(message)));
}
// "Development cancelled".
DecodeError development_cancelled();
// A sensor layout that development cannot handle ("Sensor data Trevanoke cannot develop").
DecodeError develop_error(std::string message);

}  // namespace trevanoke::decode
