// Development through the decode cache: a hit gives the developed photo and its recovered
// companion at once; a miss develops at full size, finishes the highlight recovery and stores.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "trevanoke/base/cancel.h"
#include "trevanoke/decode/decode_cache.h"
#include "trevanoke/decode/photo.h"

namespace trevanoke::decode {

// The render driver's highlight recovery, installed by the engine (which sits above this
// component): it fills the photo's recovered companion. Without one, the companion is the
// developed image itself (no pixel changed).
using HighlightRecovery =
    std::function<DecodeResult<DevelopedPhoto>(DevelopedPhoto, const base::CancelFlag*)>;
DecodeResult<DevelopedPhoto> recovery_without_changes(DevelopedPhoto photo,
                                                      const base::CancelFlag*);

struct CacheKey {
  std::string key;
  std::shared_ptr<const DecodeCache> cache;
};

DecodeResult<DevelopedPhoto> develop_raw_cached(
    const std::optional<CacheKey>& key, OpenedPhoto photo, bool store,
    const base::CancelFlag* cancel, const HighlightRecovery& recovery = recovery_without_changes);

}  // namespace trevanoke::decode
