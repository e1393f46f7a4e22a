// The incremental retouch: the retouched photo of the last render kept with its operations, and
// on the next render of the same un-retouched photo only the 256-pixel cells that the changed
// operations (and the steps their change reaches) can alter restored and re-painted. It also
// tells which rectangles changed, so a caller can refresh reduced copies of just those parts.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "trevanoke/base/cancel.h"
#include "trevanoke/base/error.h"
#include "trevanoke/decode/photo.h"
#include "trevanoke/engine/retouch/retouch_steps.h"
#include "trevanoke/model/recipe_assets.h"

namespace trevanoke::engine {

using SharedDevelopedPhoto = std::shared_ptr<const decode::DevelopedPhoto>;

inline constexpr int32_t kRetouchCell = 256;

// A box of buffer pixels x0, y0, x1, y1.
using RetouchBox = std::array<int32_t, 4>;

// What the last recomputation changed: the photo equals `previous` outside `rects` (right and
// bottom exclusive, clipped to the photo).
struct RetouchChange {
  std::weak_ptr<const decode::DevelopedPhoto> previous;
  std::vector<RetouchBox> rects;
};

// Kept by one caller and handed to one render at a time.
struct RetouchCache {
  std::vector<model::RetouchOp> retouch;
  std::vector<model::RedEyeOp> red_eye;
  std::optional<RetouchChange> last_change;
  // The noise-reduced photo the layer handed on last (held weakly), and how many new ones it
  // has seen.
  std::weak_ptr<const decode::DevelopedPhoto> denoised;
  std::weak_ptr<const decode::DevelopedPhoto> base;
  // The frame the operations were placed through: another frame (a window of the photo placed
  // elsewhere, another default crop) places them elsewhere, so nothing is reused.
  RetouchFrame frame;
  SharedDevelopedPhoto result;
  uint64_t denoise_generation = 0;
  // The steps (by index in step order) the last recomputation painted.
  std::vector<std::size_t> last_run;
};

// A cache shared by the renders of a process, lent to one render at a time.
struct SharedRetouchCache {
  std::mutex mutex;
  RetouchCache cache;
};
std::shared_ptr<SharedRetouchCache> shared_retouch_cache();

using CellSet = std::set<std::pair<int32_t, int32_t>>;

// The plain box (right and bottom inclusive), target reach and source reach (exclusive) of a
// step, in buffer pixels.
RetouchBox plain_step_box(const RetouchStep& step);
RetouchBox target_reach(const RetouchStep& step);
RetouchBox source_reach(const RetouchStep& step);

// Adds the cells of a box, counted as exclusive or inclusive on its right and bottom, that lie
// on the photo's cell grid (`grid` columns and rows).
void add_box_cells(const RetouchBox& box, bool exclusive, std::array<int32_t, 2> grid,
                   CellSet& cells);
// Whether any cell of an exclusive box is in the set.
bool box_touches_cells(const CellSet& cells, const RetouchBox& box);

// The plain boxes of the operations that differ between the lists (old step's, then new one's).
std::vector<RetouchBox> changed_red_eye_boxes(const std::vector<model::RedEyeOp>& before,
                                              const std::vector<model::RedEyeOp>& after,
                                              const RetouchFrame& frame);
std::vector<RetouchBox> changed_spot_boxes(const std::vector<model::RetouchOp>& before,
                                           const std::vector<model::RetouchOp>& after,
                                           const RetouchFrame& frame);

// The photo with the operations painted in, reusing the cache's result where the operations
// and the un-retouched photo allow. "Render superseded" when cancelled before a step is re-run
// (the cache is then as it was); an asset error of a generated spot leaves it untouched too.
base::Result<SharedDevelopedPhoto> retouch_with_cache(
    RetouchCache& cache, const SharedDevelopedPhoto& photo,
    const std::vector<model::RedEyeOp>& red_eye, const std::vector<model::RetouchOp>& retouch,
    const RetouchFrame& frame, const base::CancelFlag* cancel, model::AssetStore* assets = nullptr);

// A copy of the photo with the given pixels: its own empty derived and recovered values.
decode::DevelopedPhoto photo_with_store(const decode::DevelopedPhoto& photo,
                                        decode::PixelStore pixels);

// The photo's pixels as an owned image (rows copied in parallel).
base::Result<base::Image3F> copy_photo_pixels(const decode::DevelopedPhoto& photo);

}  // namespace trevanoke::engine
