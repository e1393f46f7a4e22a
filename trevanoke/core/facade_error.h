// The engine facade's one error: a chain of causes (outermost first), each link typed, and the
// kind callers branch on, chosen from the links' types by one rule, never from their text.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "trevanoke/base/error.h"
#include "trevanoke/decode/decode_error.h"

namespace trevanoke::core {

enum class MissingItem : std::uint8_t { kFile, kProfile, kRaster, kModel };

// What callers branch on. `missing` is meaningful for kMissing only.
struct ErrorKind {
  enum Code : std::uint8_t {
    kCancelled,
    kUnsupported,
    kMissing,
    kChanged,
    kExists,
    kInvalid,
    kNotOpen,
    kOther,
  };
  Code code = kOther;
  MissingItem missing = MissingItem::kFile;

  static ErrorKind of(Code c) { return ErrorKind{c, MissingItem::kFile}; }
  static ErrorKind missing_item(MissingItem m) { return ErrorKind{kMissing, m}; }
  friend bool operator==(const ErrorKind& a, const ErrorKind& b) {
    return a.code == b.code && (a.code != kMissing || a.missing == b.missing);
  }
};

// "Cancelled", "Missing(File)", ...
std::string error_kind_debug(ErrorKind kind);

// The concrete type of one link of a chain: what the kind rule recognises.
enum class LinkType : std::uint8_t {
  kText,                 // a plain message with no typed value behind it
  kFacadeError,          // a facade error passed back in through a lower layer
  kCancelled,            // the engine's one cancellation ("Decoding cancelled", ...)
  kFacadeUnsupported,    // the facade's own refusal
  kRasterUnsupported,    // the raster decoders' unsupported kind
  kRasterRefused,        // the raster decoders' refusal of a file
  kRawUnsupported,       // raw development's unsupported file
  kModelInvalid,         // the develop settings model's invalid value
  kModelChanged,         // a file changed since it was opened
  kModelExists,          // something that must not exist does
  kModelMissingProfile,  // a camera profile that is not there
  kModelOtherCamera,     // a profile of another camera
  kMaskAssetMissing,     // a mask asset (or patch) that is not there
  kMaskAssetCorrupt,     // a mask asset (or patch) that cannot be read
  kIoNotFound,           // an operating-system not-found error
  kIoOther,              // any other operating-system error
  kAiDenoiseFailed,      // "AI Denoise: " and its inner chain
};

struct Link {
  LinkType type = LinkType::kText;
  std::string text;
  // kFacadeError: that error's kind.
  ErrorKind facade_kind;
  // A link that shows its cause's text as its own and adds no text to the chain (an Invalid
  // value wrapping a cause).
  bool transparent = false;
  // kAiDenoiseFailed: the chain inside it.
  std::vector<Link> inner;
};

using Chain = std::vector<Link>;

struct Error {
  ErrorKind kind;
  Chain message;

  // The outermost link's text.
  std::string display() const;
  // Every link, outer to inner, joined by ": ".
  std::string alternate() const;
  // "Error { kind: <kind>, message: <alternate> }".
  std::string debug() const;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// One link of a chain.
Link link(LinkType type, std::string text);

// Takes the chain and picks its kind: a cancellation anywhere, else the outermost recognised
// link, else kOther.
Error facade_error_from_chain(Chain chain);
// An Invalid value holding the text: always kInvalid.
Error facade_error(std::string text);
// An Invalid value wrapping the cause (its text shown): kCancelled when the cause holds a
// cancellation, else kInvalid.
Error facade_error(Chain cause);
// A plain text with a kind chosen by the caller.
Error error_of_kind(ErrorKind kind, std::string text);
// The facade's own Unsupported value.
Error unsupported_error(std::string text);

// The chains of the lower layers' errors: their concrete types become link types.
Chain chain_of(const decode::DecodeError& error);
Chain chain_of(const base::Error& error);
// A facade error as one link of a longer chain.
Link link_of(const Error& error);

}  // namespace trevanoke::core
