/*
 * Builds facade errors from chains of typed links and renders them as text. Errors of the lower
 * layers enter through chain_of as one-link chains, and facade_error_from_chain picks the kind,
 * looking for a cancellation first and then classifying from the outermost link inward. The text
 * functions read the same chain, skipping transparent links, so a link can decide the kind without
 * showing in the message.
 */
#include "trevanoke/core/facade_error.h"

#include <optional>

namespace trevanoke::core {

namespace {

// Runs before classify, so a cancellation wins over links further out: kModelInvalid followed by
// kCancelled gives kCancelled, not kInvalid. A wrapped facade error counts through the kind it
// carries.
bool holds_cancellation(const Chain& chain) {
  for (const Link& l : chain) {
    if (l.type == LinkType::kCancelled) return true;
    if (l.type == LinkType::kFacadeError && l.facade_kind.code == ErrorKind::kCancelled)
      return true;
  }
  return false;
}

// Links that say nothing about the kind are passed over: kText followed by kIoNotFound gives
// Missing(File). With nullopt no link decided, and facade_error_from_chain makes that kOther.
std::optional<ErrorKind> classify(const Chain& chain) {
  for (const Link& l : chain) {
    switch (l.type) {
      case LinkType::kFacadeError:
        // Ends the search even when the carried kind is kOther; links further in are not
        // consulted.
        return l.facade_kind;
      case LinkType::kAiDenoiseFailed:
        // The inner chain is asked first; if it decides nothing, the search goes on with the links
        // after this one.
        if (auto inner = classify(l.inner)) return inner;
        break;
      case LinkType::kRasterUnsupported:
      case LinkType::kRasterRefused:
      case LinkType::kRawUnsupported:
      case LinkType::kFacadeUnsupported:
        return ErrorKind::of(ErrorKind::kUnsupported);
      case LinkType::kModelMissingProfile:
        return ErrorKind::missing_item(MissingItem::kProfile);
      case LinkType::kModelChanged:
        return ErrorKind::of(ErrorKind::kChanged);
      case LinkType::kModelExists:
        return ErrorKind::of(ErrorKind::kExists);
      case LinkType::kModelInvalid:
      case LinkType::kModelOtherCamera:
        return ErrorKind::of(ErrorKind::kInvalid);
      case LinkType::kMaskAssetMissing:
        return ErrorKind::missing_item(MissingItem::kRaster);
      case LinkType::kIoNotFound:
        return ErrorKind::missing_item(MissingItem::kFile);
      // The switch has no default, so a link type added later needs its own case, or it is passed
      // over like these.
      case LinkType::kText:
      case LinkType::kCancelled:
      case LinkType::kMaskAssetCorrupt:
      case LinkType::kIoOther:
        break;
    }
  }
  return std::nullopt;
}

// The separator depends on whether out already holds text, so the recursion puts ": " after "AI
// Denoise" by itself. An inner chain of "a" and "b", followed by an outer "c", gives "AI Denoise:
// a: b: c".
void append_chain(const Chain& chain, std::string& out) {
  for (const Link& l : chain) {
    if (l.transparent) continue;
    if (!out.empty()) out += ": ";
    if (l.type == LinkType::kAiDenoiseFailed) {
      out += "AI Denoise";
      append_chain(l.inner, out);
      continue;
    }
    out += l.text;
  }
}

}  // namespace

std::string error_kind_debug(ErrorKind kind) {
  switch (kind.code) {
    case ErrorKind::kCancelled:
      return "Cancelled";
    case ErrorKind::kUnsupported:
      return "Unsupported";
    case ErrorKind::kMissing:
      switch (kind.missing) {
        case MissingItem::kFile:
          return "Missing(File)";
        case MissingItem::kProfile:
          return "Missing(Profile)";
        case MissingItem::kRaster:
          return "Missing(Raster)";
        case MissingItem::kModel:
          return "Missing(Model)";
      }
      return "Missing";
    case ErrorKind::kChanged:
      return "Changed";
    case ErrorKind::kExists:
      return "Exists";
    case ErrorKind::kInvalid:
      return "Invalid";
    case ErrorKind::kNotOpen:
      return "NotOpen";
    case ErrorKind::kOther:
      return "Other";
  }
  return "Other";
}

std::string Error::display() const {
  // A transparent link shows its cause's text: the first link that is not transparent.
  for (const Link& l : message) {
    if (l.transparent) continue;
    if (l.type == LinkType::kAiDenoiseFailed) {
      // Filled from empty, so it has no leading separator and the prefix supplies one. The whole
      // inner chain is shown, but not the links that follow this one.
      std::string inner;
      append_chain(l.inner, inner);
      return "AI Denoise: " + inner;
    }
    return l.text;
  }
  return {};
}

std::string Error::alternate() const {
  std::string out;
  append_chain(message, out);
  return out;
}

std::string Error::debug() const {
  return "Error { kind: " + error_kind_debug(kind) + ", message: " + alternate() + " }";
}

Link link(LinkType type, std::string text) {
  Link l;
  l.type = type;
  l.text = std::move(text);
  return l;
}

Error facade_error_from_chain(Chain chain) {
  Error e;
  if (holds_cancellation(chain)) {
    e.kind = ErrorKind::of(ErrorKind::kCancelled);
  } else {
    e.kind = classify(chain).value_or(ErrorKind::of(ErrorKind::kOther));
  }
  // The kind has to be settled before this move, which takes the links away from chain.
  e.message = std::move(chain);
  return e;
}

Error facade_error(std::string text) {
  return facade_error_from_chain(Chain{link(LinkType::kModelInvalid, std::move(text))});
}

// The wrapper goes in front, so its kModelInvalid decides before the cause's own links: a cause of
// kIoNotFound gives kInvalid, not kMissing. Being transparent, it leaves no empty text or stray ":
// " in the message.
Error facade_error(Chain cause) {
  Chain chain;
  chain.reserve(cause.size() + 1);
  Link wrapper = link(LinkType::kModelInvalid, {});
  wrapper.transparent = true;
  chain.push_back(std::move(wrapper));
  for (Link& l : cause) chain.push_back(std::move(l));
  return facade_error_from_chain(std::move(chain));
}

// Sets the kind directly, since a lone kText link would classify as kOther. No link type maps to
// kNotOpen, so that kind has to be given this way.
Error error_of_kind(ErrorKind kind, std::string text) {
  return Error{kind, Chain{link(LinkType::kText, std::move(text))}};
}

Error unsupported_error(std::string text) {
  return facade_error_from_chain(Chain{link(LinkType::kFacadeUnsupported, std::move(text))});
}

Chain chain_of(const decode::DecodeError& error) {
  using K = decode::DecodeErrorKind;
  switch (error.kind) {
    case K::kUnsupported:
      return {link(LinkType::kRawUnsupported, error.message)};
    case K::kCancelled:
      return {link(LinkType::kCancelled, error.message)};
    case K::kIo:
      // Only the file system's sentence comes up: a missing file is told apart where the
      // facade checks the path itself (open_photo).
      return {link(LinkType::kIoOther, error.message)};
    // These become plain text and end as kOther, unlike a base kInvalid, which stays kInvalid.
    case K::kCorrupt:
    case K::kTooLarge:
    case K::kInvalid:
      break;
  }
  return {link(LinkType::kText, error.message)};
}

Chain chain_of(const base::Error& error) {
  using K = base::ErrorKind;
  switch (error.kind) {
    case K::kCancelled:
      return {link(LinkType::kCancelled, error.message)};
    case K::kUnsupported:
      return {link(LinkType::kRasterUnsupported, error.message)};
    case K::kInvalid:
      return {link(LinkType::kModelInvalid, error.message)};
    case K::kExists:
      return {link(LinkType::kModelExists, error.message)};
    case K::kIo:
      return {link(LinkType::kIoOther, error.message)};
    default:
      break;
  }
  return {link(LinkType::kText, error.message)};
}

// Flattens the whole chain into one text and keeps the kind beside it, so a longer chain can still
// classify by it once the separate links are gone.
Link link_of(const Error& error) {
  Link l = link(LinkType::kFacadeError, error.alternate());
  l.facade_kind = error.kind;
  return l;
}

}  // namespace trevanoke::core
