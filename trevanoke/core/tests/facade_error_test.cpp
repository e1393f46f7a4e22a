// The facade error's kind rule over chains of typed links, and its display forms.
#include <gtest/gtest.h>

#include "trevanoke/core/facade_error.h"

namespace trevanoke::core {
namespace {

// The kind is set after link() has built the link, since link() takes only a type and a text. A
// kFacadeError link carries its own kind, which the cases below expect to come back unchanged.
Link facade_link(ErrorKind kind, std::string text) {
  Link l = link(LinkType::kFacadeError, std::move(text));
  l.facade_kind = kind;
  return l;
}

// Chains are written outermost link first. The first link with a kind of its own decides, so
// kModelInvalid before kIoNotFound gives kInvalid, not Missing(File); a cancellation further in
// still overrides it.
TEST(FacadeError, KindComesFromTheOutermostRecognisedLinkUnlessCancelled) {
  struct Case {
    const char* name;
    Chain chain;
    ErrorKind want;
  };
  const ErrorKind invalid = ErrorKind::of(ErrorKind::kInvalid);
  // The inner chain holds a text, which is passed over, and then kRasterRefused, which gives
  // kUnsupported. The case puts kModelInvalid after this link, so a search that skipped the inner
  // chain would answer kInvalid instead.
  Link denoise = link(LinkType::kAiDenoiseFailed, "");
  denoise.inner = {link(LinkType::kText, "x"), link(LinkType::kRasterRefused, "refused")};
  // Nothing inside has a kind, so the search must move on to the next outer link: with
  // kModelExists there the answer is kExists, not kOther.
  Link empty_denoise = link(LinkType::kAiDenoiseFailed, "");
  empty_denoise.inner = {link(LinkType::kText, "x")};
  Link cancelled_inside = link(LinkType::kAiDenoiseFailed, "");
  cancelled_inside.inner = {facade_link(ErrorKind::of(ErrorKind::kCancelled), "gone")};
  // kOther is the fallback and does not end the search: a corrupt mask asset alone gives kOther,
  // but with kIoNotFound after it the chain gives Missing(File).
  const std::vector<Case> cases = {
      {"invalid outside a missing file",
       {link(LinkType::kModelInvalid, "a"), link(LinkType::kIoNotFound, "b")},
       invalid},
      {"cancellation anywhere wins",
       {link(LinkType::kModelInvalid, "a"), link(LinkType::kText, "b"),
        link(LinkType::kCancelled, "Decoding cancelled")},
       ErrorKind::of(ErrorKind::kCancelled)},
      {"a cancelled facade error inside",
       {link(LinkType::kIoNotFound, "a"), facade_link(ErrorKind::of(ErrorKind::kCancelled), "b")},
       ErrorKind::of(ErrorKind::kCancelled)},
      {"plain text", {link(LinkType::kText, "a")}, ErrorKind::of(ErrorKind::kOther)},
      {"empty chain", {}, ErrorKind::of(ErrorKind::kOther)},
      {"missing mask asset",
       {link(LinkType::kMaskAssetMissing, "a")},
       ErrorKind::missing_item(MissingItem::kRaster)},
      {"corrupt mask asset",
       {link(LinkType::kMaskAssetCorrupt, "a")},
       ErrorKind::of(ErrorKind::kOther)},
      {"corrupt asset then a missing file",
       {link(LinkType::kMaskAssetCorrupt, "a"), link(LinkType::kIoNotFound, "b")},
       ErrorKind::missing_item(MissingItem::kFile)},
      {"permission denied",
       {link(LinkType::kIoOther, "Permission denied")},
       ErrorKind::of(ErrorKind::kOther)},
      {"a facade error's own kind",
       {link(LinkType::kText, "t"), facade_link(ErrorKind::of(ErrorKind::kChanged), "c")},
       ErrorKind::of(ErrorKind::kChanged)},
      {"AI Denoise looks inside",
       {denoise, link(LinkType::kModelInvalid, "later")},
       ErrorKind::of(ErrorKind::kUnsupported)},
      {"AI Denoise with nothing inside goes on",
       {empty_denoise, link(LinkType::kModelExists, "e")},
       ErrorKind::of(ErrorKind::kExists)},
      {"cancelled only inside AI Denoise is its inner kind",
       {cancelled_inside},
       ErrorKind::of(ErrorKind::kCancelled)},
      {"other camera", {link(LinkType::kModelOtherCamera, "o")}, invalid},
      {"missing profile",
       {link(LinkType::kModelMissingProfile, "p")},
       ErrorKind::missing_item(MissingItem::kProfile)},
  };
  for (const Case& c : cases) {
    // The case name is printed on a mismatch, and EXPECT_EQ lets the remaining cases run.
    EXPECT_EQ(facade_error_from_chain(c.chain).kind, c.want) << c.name;
  }
}

TEST(FacadeError, BuildersAndDisplayForms) {
  EXPECT_EQ(facade_error("bad").kind, ErrorKind::of(ErrorKind::kInvalid));
  // Wrapping a chain gives kInvalid unless the chain holds a cancellation, which survives.
  Error wrapped = facade_error(Chain{link(LinkType::kText, "A"), link(LinkType::kCancelled, "B")});
  EXPECT_EQ(wrapped.kind, ErrorKind::of(ErrorKind::kCancelled));
  // The wrapping Invalid value shows its cause's text and adds none to the chain.
  EXPECT_EQ(wrapped.display(), "A");
  // The alternate form joins the links from the outermost in; a wrapper with a text of its own
  // would add a third part here.
  EXPECT_EQ(wrapped.alternate(), "A: B");
  // facade_error_from_chain would classify this same link as Missing(File); facade_error replaces
  // that kind with kInvalid.
  EXPECT_EQ(facade_error(Chain{link(LinkType::kIoNotFound, "gone")}).kind,
            ErrorKind::of(ErrorKind::kInvalid));

  Error e = facade_error_from_chain({link(LinkType::kText, "A"), link(LinkType::kText, "B")});
  EXPECT_EQ(e.display(), "A");
  EXPECT_EQ(e.alternate(), "A: B");
  // The debug form shows the joined chain as its message, not just the outermost text that
  // display() gives.
  EXPECT_EQ(e.debug(), "Error { kind: Other, message: A: B }");
  EXPECT_EQ(error_kind_debug(ErrorKind::missing_item(MissingItem::kRaster)), "Missing(Raster)");
  EXPECT_EQ(error_kind_debug(ErrorKind::missing_item(MissingItem::kFile)), "Missing(File)");
}

// chain_of turns a lower layer's error into typed links, and the kind is then found from those
// links by the same rule as above.
TEST(FacadeError, LowerLayerErrorsKeepTheirMeaning) {
  using decode::DecodeError;
  using decode::DecodeErrorKind;
  EXPECT_EQ(facade_error_from_chain(chain_of(DecodeError(DecodeErrorKind::kUnsupported, "u"))).kind,
            ErrorKind::of(ErrorKind::kUnsupported));
  EXPECT_EQ(facade_error_from_chain(chain_of(decode::development_cancelled())).kind,
            ErrorKind::of(ErrorKind::kCancelled));
  // Corrupt data has no facade kind of its own, so it ends at the fallback.
  EXPECT_EQ(facade_error_from_chain(chain_of(DecodeError(DecodeErrorKind::kCorrupt, "c"))).kind,
            ErrorKind::of(ErrorKind::kOther));
  // The base:: qualifiers matter: inside this namespace a plain ErrorKind is the facade's own
  // type.
  EXPECT_EQ(facade_error_from_chain(chain_of(base::Error(base::ErrorKind::kUnsupported, "r"))).kind,
            ErrorKind::of(ErrorKind::kUnsupported));
}

}  // namespace
}  // namespace trevanoke::core
