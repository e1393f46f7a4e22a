// The raw engine's error value: its five kinds, the sentence each shows, the place it was made,
// and the helpers that build one and return it from a function answering RawResult.
#pragma once

#include <cstdint>
#include <expected>
#include <source_location>
#include <string>
#include <string_view>

#include "trevanoke/base/error.h"

namespace trevanoke::raw {

// What went wrong. Identification tries the next container only on kNotRaw, never on kCorrupt.
enum class RawErrorKind : uint8_t {
  kNotRaw,
  kUnsupported,
  kCorrupt,
  kTooLarge,
  kCancelled,
};

// "not raw", "unsupported", "corrupt", "too large", "cancelled".
std::string_view raw_error_kind_name(RawErrorKind kind);

// The raw engine's error value. `message` is the payload (the part after the variant's own
// words); display() gives the sentence shown to the user:
//   NotRaw       "Unsupported file format or not RAW file"
//   Unsupported  "Unsupported RAW variant: {}"
//   Corrupt      "Corrupt RAW data: {}"
//   TooLarge     "RAW too large: {}"
//   Cancelled    "Decoding cancelled"
// Every raw error is built by the one constructor below, which records the caller's place in
// `origin` and passes it to the error switches of trevanoke/base/error.h.
struct RawError {
  RawErrorKind kind = RawErrorKind::kCorrupt;
  std::string message;
  std::source_location origin;

  RawError() = default;
  RawError(RawErrorKind k, std::string m,
           std::source_location where = std::source_location::current())
      : kind(k), message(std::move(m)), origin(where) {
#if defined(TREVANOKE_ERROR_HOOKS)
    base::note_error_created("raw", raw_error_kind_name(kind), message, origin);
#endif
  }
  // Errors of the base facilities (checked byte reads, the TIFF walk) become raw errors with
  // their origin kept: not this format is not raw, a cancelled base operation a cancelled
  // decode, a read past the data or any other failure corrupt data.
  RawError(const base::Error& e);  // NOLINT(google-explicit-constructor)

  static RawError not_raw(std::source_location where = std::source_location::current()) {
    return RawError(RawErrorKind::kNotRaw, {}, where);
  }
  static RawError unsupported(std::string text,
                              std::source_location where = std::source_location::current()) {
    return RawError(RawErrorKind::kUnsupported, std::move(text), where);
  }
  static RawError corrupt(std::string text,
                          std::source_location where = std::source_location::current()) {
    return RawError(RawErrorKind::kCorrupt, std::move(text), where);
  }
  static RawError too_large(std::string_view text,
                            std::source_location where = std::source_location::current()) {
    return RawError(RawErrorKind::kTooLarge, std::string(text), where);
  }
  static RawError cancelled(std::source_location where = std::source_location::current()) {
    return RawError(RawErrorKind::kCancelled, {}, where);
  }

  std::string display() const;

  // Equal kinds and payloads; the origin is where, not what.
  friend bool operator==(const RawError& a, const RawError& b) {
    return a.kind == b.kind && a.message == b.message;
  }
};

template <class T>
using RawResult = std::expected<T, RawError>;
using RawStatus = std::expected<void, RawError>;

inline std::unexpected<RawError> raw_fail(RawError e) {
  return std::unexpected<RawError>(std::move(e));
}
inline std::unexpected<RawError> corrupt(
    std::string text, std::source_location where = std::source_location::current()) {
  return raw_fail(RawError::corrupt(std::move(text), where));
}
inline std::unexpected<RawError> unsupported(
    std::string text, std::source_location where = std::source_location::current()) {
  return raw_fail(RawError::unsupported(std::move(text), where));
}
inline std::unexpected<RawError> too_large(
    std::string_view text, std::source_location where = std::source_location::current()) {
  return raw_fail(RawError::too_large(text, where));
}
inline std::unexpected<RawError> cancelled(
    std::source_location where = std::source_location::current()) {
  return raw_fail(RawError::cancelled(where));
}

// Corrupt with a copy of the text, for code that has the text at hand.
RawError raw_string_error(std::string_view text,
                          std::source_location where = std::source_location::current());

// Corrupt "{length} bytes at {offset} past the end of the file".
RawError past_end_error(uint64_t offset, uint64_t length,
                        std::source_location where = std::source_location::current());

}  // namespace trevanoke::raw
