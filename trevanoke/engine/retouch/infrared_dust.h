// Infrared dust removal, the entry every render calls: whether removal applies, the user's
// sensitivity as the dust ratio, and a per-photo cache so the page is analysed once per photo and
// the repair is redone only when the sensitivity changes.
#pragma once

#include <memory>

#include "trevanoke/base/cancel.h"
#include "trevanoke/base/error.h"
#include "trevanoke/decode/photo.h"

namespace trevanoke::engine {

// The ratio below the local background at which an infrared sample counts as dust: 0.92 at
// sensitivity 0, 0.97 at 50, 0.98 at 100, linear on each half (clamped to 0..100).
float infrared_dust_ratio(float sensitivity);

// The photo to render from: with removal switched on and an infrared page of the photo's size,
// the photo's light with the dust repaired (or the light itself when the page is unusable or
// the dust too much); otherwise the photo itself. "Render superseded" when cancelled; an error of
// the light's computation passes through.
base::Result<std::shared_ptr<const decode::DevelopedPhoto>> infrared_dust_mask(
    const std::shared_ptr<const decode::DevelopedPhoto>& photo, float sensitivity, bool enabled,
    const base::CancelFlag* cancel);

// How many times the page analysis and the repair have run in this process (for the tests).
struct InfraredWorkCounts {
  uint64_t analyses = 0;
  uint64_t repairs = 0;
};
InfraredWorkCounts infrared_work_counts();

}  // namespace trevanoke::engine
