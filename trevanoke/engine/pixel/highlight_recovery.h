// Highlight recovery: rebuilds the clipped channels of a developed raw photo from the channels
// still below clipping, once per photo. The photo keeps its light before reconstruction as the
// reconstructed buffer plus the changed pixels' old values, and its recovered companion shares
// that buffer.
#pragma once

#include <array>
#include <memory>
#include <optional>

#include "trevanoke/base/cancel.h"
#include "trevanoke/base/error.h"
#include "trevanoke/decode/cached_develop.h"
#include "trevanoke/decode/photo.h"

namespace trevanoke::engine {

// A photo that shares everything of `photo` but its pixels and its recovered cell (a new empty
// one), and drops the light image.
decode::DevelopedPhoto photo_like(const decode::DevelopedPhoto& photo, decode::PixelStore pixels);

// The values of a pixel store as an owned image: a dense store gives up its own image, a shared
// buffer is copied and the override form expanded (the developed values at the set bits).
base::Result<base::Image3F> take_recovered_values(decode::PixelStore& store);

// A channel's clipping point in developed light: the white-balance multiplier, floored at 0.001
// (NaN also becomes 0.001).
std::array<float, 3> clip_levels(const decode::Rgb& white_balance);

// The pixel with its clipped channels rebuilt, or nothing when every channel is at most a quarter
// of its clip level. A channel is only ever raised.
std::optional<decode::Rgb> reconstruct_clipped_pixel(const decode::Rgb& pixel,
                                                     const std::array<float, 3>& levels);

// A new photo whose pixels are the reconstruction of the photo's light before any earlier
// reconstruction; the photo is unchanged. "Render superseded" when cancelled.
base::Result<decode::DevelopedPhoto> recover_highlight_light(const decode::DevelopedPhoto& photo,
                                                             const base::CancelFlag* cancel);

// The photo's recovered companion, filling its once-only cell first when empty (a rendered photo
// gets a plain copy). On failure the cell stays empty.
base::Result<std::shared_ptr<const decode::DevelopedPhoto>> take_recovered_light(
    const decode::DevelopedPhoto& photo, const base::CancelFlag* cancel);

// Finishes a freshly developed photo: its recovered cell filled and, for a raw photo, its pixels
// the reconstructed buffer with the changed pixels' developed values beside it (the companion
// shares the buffer). A photo whose cell is already filled is returned unchanged. On failure the
// photo is dropped: "Render superseded", "Highlight recovery lost count of its pixels".
base::Result<decode::DevelopedPhoto> finish_highlight_recovery(decode::DevelopedPhoto photo,
                                                               const base::CancelFlag* cancel);

// finish_highlight_recovery in the form the decode cache's development takes.
decode::HighlightRecovery highlight_recovery_hook();

}  // namespace trevanoke::engine
