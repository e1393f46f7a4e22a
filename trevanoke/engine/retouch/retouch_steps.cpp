/*
 * Turns recipe operations into steps measured in buffer pixels. A frame is built from the crop and
 * orientation, every point goes through its turn, scale and offset, and each operation yields one
 * step, which carries a reason when it is not to be painted. Generated patches are attached in a
 * second pass, from a mutex-guarded cache shared by the whole process or else from the asset
 * store. That pass finds a spot's step by its position, so skipped steps keep their place in the
 * list.
 */
#include "trevanoke/engine/retouch/retouch_steps.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <span>

#include "trevanoke/base/digest.h"
#include "trevanoke/engine/pixel/sdr_coverage.h"

namespace trevanoke::engine {
namespace {

constexpr std::size_t kPatchCacheEntries = 4;
// Below this many buffer pixels per patch pixel a patch needs no margin around it.
constexpr float kMagnifiedPatch = 1.25f;

// Any code not listed counts as unturned.
uint8_t turns_of_orientation(uint32_t orientation) {
  switch (orientation) {
    case 3:
      return 2;
    case 5:
      return 3;
    case 6:
      return 1;
    default:
      return 0;
  }
}

bool finite2(Point2 p) {
  return std::isfinite(p[0]) && std::isfinite(p[1]);
}

// The oriented patch's pixel factors: buffer pixels per normalised unit along the patch's x and y.
Point2 oriented_pixel_factors(const RetouchFrame& frame) {
  const float fx = frame.scale[0] * static_cast<float>(frame.size[0]);
  const float fy = frame.scale[1] * static_cast<float>(frame.size[1]);
  // After an odd number of quarter turns the patch's x runs along the buffer's y, so the factors
  // swap.
  if (frame.turns % 2 == 1) return {fy, fx};
  return {fx, fy};
}

int32_t clamp_i64(int64_t v) {
  return static_cast<int32_t>(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

std::optional<std::array<int32_t, 4>> patch_margin_of(const model::RetouchPatch& patch,
                                                      const RetouchFrame& frame) {
  const auto [fx, fy] = oriented_pixel_factors(frame);
  const auto& r = patch.rect;
  // Buffer pixels per patch pixel: a rect from 0.25 to 0.5 across 4000 pixels, filled by a patch
  // 500 wide, gives 1000 / 500 = 2, which is enough to need a margin.
  const float mx = (r[2] - r[0]) * fx / static_cast<float>(patch.width);
  const float my = (r[3] - r[1]) * fy / static_cast<float>(patch.height);
  const float m = std::fmax(mx, my);
  if (std::isnan(m) || m < kMagnifiedPatch) return std::nullopt;
  // A turn can make either corner the smaller one, hence the min and max on each axis below.
  const Point2 a = map_retouch_point(frame, {r[0], r[1]});
  const Point2 b = map_retouch_point(frame, {r[2], r[3]});
  // In the example above grow is 2 + 2 = 4, and edges at 999.5 and 1999.5 become 995 and 2004. The
  // sums are 64-bit because a saturated edge plus grow would overflow 32 bits.
  const int64_t grow = int64_t{saturating_i32(std::ceil(m))} + 2;
  return std::array<int32_t, 4>{clamp_i64(saturating_i32(std::floor(std::min(a[0], b[0]))) - grow),
                                clamp_i64(saturating_i32(std::floor(std::min(a[1], b[1]))) - grow),
                                clamp_i64(saturating_i32(std::ceil(std::max(a[0], b[0]))) + grow),
                                clamp_i64(saturating_i32(std::ceil(std::max(a[1], b[1]))) + grow)};
}

// Why a spot removal cannot be painted, or empty.
std::string spot_skip_reason(const model::RetouchOp& op, const SpotStep& step,
                             const RetouchFrame& frame) {
  // A feather or opacity that is not a number is no matter of the shape: the recipe's own text
  // for settings out of their ranges says what it is.
  if (!std::isfinite(op.feather) || !std::isfinite(op.opacity)) {
    return "Invalid spot removal settings";
  }
  // The order of the tests matters: the first reason found is the one reported, and the later
  // tests can count on finite values.
  bool finite = std::isfinite(step.radius) && finite2(op.offset);
  for (const Point2& p : step.points) finite = finite && finite2(p);
  if (!finite) return "A spot removal whose shape is not a number was skipped";
  if (!(step.radius > 0.0f) || step.points.empty()) {
    return "A spot removal of zero size was skipped";
  }
  // Generate spots are not held to the source test below.
  if (op.mode == model::RetouchMode::kGenerate) return {};
  // A source wholly beyond the photo (every source point farther outside than the radius): the
  // whole image's, of which the buffer may be a window.
  const float w = static_cast<float>(frame.size[0]), h = static_cast<float>(frame.size[1]);
  const float ox = frame.origin[0], oy = frame.origin[1];
  const float r = step.radius_px;
  bool reaches = false;
  for (const Point2& p : step.points) {
    // Points are in buffer pixels, so the origin is added back before comparing with the whole
    // image's size.
    const float sx = p[0] + ox + step.source_offset[0], sy = p[1] + oy + step.source_offset[1];
    // With pixel centres on integers the image spans -0.5 to w - 0.5. For a radius of 5, a source
    // at x = -5.4 still reaches it and one at -5.5 does not.
    if (sx > -0.5f - r && sx < w - 0.5f + r && sy > -0.5f - r && sy < h - 0.5f + r) {
      reaches = true;
      break;
    }
  }
  if (!reaches) return "A spot removal whose source lies outside the photo was skipped";
  return {};
}

bool same_patch_key(const model::RetouchPatch& a, const model::RetouchPatch& b) {
  // The rect is compared by its bits: a NaN edge matches itself, so such an entry can be found
  // again, while 0 and -0 count as different.
  return a.id == b.id && a.width == b.width && a.height == b.height &&
         std::memcmp(a.rect.data(), b.rect.data(), sizeof(a.rect)) == 0;
}

// Dropping an entry releases just the cache's share; steps that hold the patch keep it alive.
struct PatchCacheEntry {
  model::RetouchPatch key;
  std::shared_ptr<const LoadedPatch> patch;
};
struct PatchCache {
  std::mutex mutex;
  std::vector<PatchCacheEntry> entries;  // newest first
};
PatchCache& patch_cache() {
  // Initialisation happens once even if threads race here, and with no destructor at exit the
  // cache stays usable during shutdown.
  static PatchCache* cache = new PatchCache();  // never dropped
  return *cache;
}

base::Error generated_spot_error(model::AssetError error) {
  error.role = model::AssetRole::kGeneratedSpot;
  return base::Error(error);
}

// Looks in the cache, then loads, checks and converts the asset. The lock is not held while
// loading, so a slow load does not block other lookups. Failures return before anything is stored,
// so the next call tries again.
base::Result<std::shared_ptr<const LoadedPatch>> load_patch(const model::RetouchPatch& patch,
                                                            model::AssetStore& assets) {
  PatchCache& cache = patch_cache();
  {
    std::lock_guard lock(cache.mutex);
    // A hit leaves the order alone, so entries age by when they were loaded, not by when they were
    // last used.
    for (const PatchCacheEntry& e : cache.entries) {
      if (same_patch_key(e.key, patch)) return e.patch;
    }
  }
  auto asset = model::load_generated_asset(assets, patch.id, model::AssetKind::kGeneratedPatch);
  if (!asset) return std::unexpected(generated_spot_error(asset.error()));
  if (auto size = model::check_asset_size(patch.id, **asset, patch.width, patch.height, "the spot");
      !size) {
    return std::unexpected(generated_spot_error(size.error()));
  }
  auto pixels = model::generated_patch_pixels(**asset);
  if (!pixels) {
    return std::unexpected(
        generated_spot_error(model::AssetError::damaged(patch.id, pixels.error().message)));
  }
  auto loaded = std::make_shared<LoadedPatch>();
  loaded->pixels = std::move(*pixels);
  loaded->rect = patch.rect;
  loaded->width = patch.width;
  loaded->height = patch.height;
  loaded->id_hash = base::fnv1a_64(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(patch.id.data()), patch.id.size()));
  std::shared_ptr<const LoadedPatch> shared = std::move(loaded);
  std::lock_guard lock(cache.mutex);
  // Another thread may have stored the same patch while this one was loading; erasing it first
  // keeps one entry per key.
  std::erase_if(cache.entries,
                [&](const PatchCacheEntry& e) { return same_patch_key(e.key, patch); });
  cache.entries.insert(cache.entries.begin(), PatchCacheEntry{clone_retouch_patch(patch), shared});
  if (cache.entries.size() > kPatchCacheEntries) cache.entries.resize(kPatchCacheEntries);
  return shared;
}

}  // namespace

int32_t saturating_i32(float v) {
  if (std::isnan(v)) return 0;
  // The checks come before the cast because converting an out-of-range float is undefined. The
  // constant rounds to 2147483648 as a float; the next float below it, 2147483520, still fits.
  if (v >= 2147483647.0f) return std::numeric_limits<int32_t>::max();
  if (v <= -2147483648.0f) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}

RetouchFrame retouch_frame(const DefaultCropFacts& crop, uint32_t orientation,
                           std::array<uint32_t, 2> buffer_size) {
  // Gives one axis as fractions of the full size. Full 4000, length 3000, start 400 gives scale
  // 0.75 and offset 0.1; a start of 1500 would end at 4500, past the edge, so the region is
  // centred instead at (1 - 0.75) / 2 = 0.125. A zero or too large length gives scale 1.
  const auto axis = [](uint32_t full, uint32_t length, uint32_t start, float& scale,
                       float& offset) {
    scale = (length != 0 && length <= full) ? static_cast<float>(length) / static_cast<float>(full)
                                            : 1.0f;
    // Added in 64 bits, so a huge start cannot wrap round to a small end.
    const uint64_t end = std::min<uint64_t>(uint64_t{start} + length, UINT32_MAX);
    offset = (full != 0 && end <= full) ? static_cast<float>(start) / static_cast<float>(full)
                                        : (1.0f - scale) / 2.0f;
  };
  // The origin stays zero here, which describes a whole image; a window needs it set afterwards.
  RetouchFrame f;
  axis(crop.full_width, crop.crop_width, crop.crop_x, f.scale[0], f.offset[0]);
  axis(crop.full_height, crop.crop_height, crop.crop_y, f.scale[1], f.offset[1]);
  f.size = buffer_size;
  f.turns = turns_of_orientation(orientation);
  return f;
}

Point2 turn_position(Point2 p, uint8_t turns) {
  // The mask wraps turn counts above 3. One turn takes (0.2, 0.1) to (0.1, 0.8), and three turns
  // take that back.
  switch (turns & 3) {
    case 1:
      return {p[1], 1.0f - p[0]};
    case 2:
      return {1.0f - p[0], 1.0f - p[1]};
    case 3:
      return {1.0f - p[1], p[0]};
    default:
      return p;
  }
}

Point2 map_retouch_point(const RetouchFrame& frame, Point2 p) {
  // The turn comes first because scale and offset belong to the buffer's own axes. With scale
  // 0.75, offset 0.125 and size 4000, 0.5 maps to 0.5 * 4000 - 0.5 = 1999.5, midway between two
  // pixel centres.
  const Point2 u = turn_position(p, frame.turns);
  return {(u[0] * frame.scale[0] + frame.offset[0]) * static_cast<float>(frame.size[0]) - 0.5f -
              frame.origin[0],
          (u[1] * frame.scale[1] + frame.offset[1]) * static_cast<float>(frame.size[1]) - 0.5f -
              frame.origin[1]};
}

Point2 unturned_retouch_position(const RetouchFrame& frame, float x, float y) {
  const float ix = x + frame.origin[0];
  const float iy = y + frame.origin[1];
  // Undoes the mapping from the outside in, so 1999.5 in the same frame gives 0.5 again. Size and
  // scale must not be zero.
  return {((ix + 0.5f) / static_cast<float>(frame.size[0]) - frame.offset[0]) / frame.scale[0],
          ((iy + 0.5f) / static_cast<float>(frame.size[1]) - frame.offset[1]) / frame.scale[1]};
}

float retouch_long_side(const RetouchFrame& frame) {
  return std::fmax(frame.scale[0] * static_cast<float>(frame.size[0]),
                   frame.scale[1] * static_cast<float>(frame.size[1]));
}

RedEyeStep red_eye_step(const model::RedEyeOp& op, const RetouchFrame& frame) {
  const float l = retouch_long_side(frame);
  RedEyeStep s;
  // Both radii are fractions of the long side and are kept to at least half a pixel, then swapped
  // when x and y trade places.
  float rx = std::max(l * op.radius[0], 0.5f), ry = std::max(l * op.radius[1], 0.5f);
  if (frame.turns % 2 == 1) std::swap(rx, ry);
  s.radius = {rx, ry};
  s.center = map_retouch_point(frame, op.center);
  s.pupil_scale = op.pupil_size * 0.975f + 0.585f;
  const auto* pet = std::get_if<model::RedEyeKind::Pet>(&op.kind.value);
  if (pet != nullptr) s.pupil_scale *= 0.953f;
  if (pet != nullptr && pet->catchlight) {
    const auto& c = *pet->catchlight;
    // The catchlight is an offset from the centre, but turn_position() turns about (0.5, 0.5),
    // hence the shift there and back: (0.2, 0) after one turn becomes (0, -0.2). It needs the
    // swapped radii and the final pupil scale, so both are settled earlier.
    const Point2 t = turn_position({c[0] + 0.5f, c[1] + 0.5f}, frame.turns);
    const float tx = t[0] - 0.5f, ty = t[1] - 0.5f;
    s.catchlight = Point2{s.center[0] + tx * s.radius[0] * s.pupil_scale,
                          s.center[1] + ty * s.radius[1] * s.pupil_scale};
  }
  // A quarter turn takes (x, y) to (y, -x), which flips the sign of their product; a half turn
  // keeps it.
  s.correlation = frame.turns % 2 == 1 ? -op.correlation : op.correlation;
  s.darken = op.darken;
  s.kind = op.kind;
  const bool finite = finite2(op.center) && finite2(op.radius) && std::isfinite(op.correlation) &&
                      std::isfinite(op.pupil_size) && std::isfinite(op.darken) &&
                      (!s.catchlight || finite2(*s.catchlight));
  if (!finite) {
    s.skipped = "A red-eye correction whose shape is not a number was skipped";
  } else if (!(op.radius[0] > 0.0f) || !(op.radius[1] > 0.0f)) {
    s.skipped = "A red-eye correction of zero size was skipped";
  }
  return s;
}

SpotStep spot_step(const model::RetouchOp& op, const RetouchFrame& frame) {
  SpotStep s;
  const ShapePoints flat = flatten_point_lists(op.shape);
  s.points.reserve(flat.points.size());
  for (const MaskPoint& p : flat.points) s.points.push_back(map_retouch_point(frame, p));
  // Points are mapped one for one, so the break indexes still fit.
  s.cuts = flat.breaks;
  // Mapping the last point with and without the offset and subtracting leaves the pure shift,
  // turned and scaled. In a 4000 by 3000 buffer with one turn and no crop, an offset of (0.1, 0)
  // becomes (0, -300). An empty shape uses (0, 0) as its anchor.
  const Point2 anchor = flat.points.empty() ? Point2{0.0f, 0.0f} : flat.points.back();
  const Point2 a = map_retouch_point(frame, anchor);
  const Point2 src = map_retouch_point(frame, {anchor[0] + op.offset[0], anchor[1] + op.offset[1]});
  s.source_offset = {src[0] - a[0], src[1] - a[1]};
  s.radius = std::visit([](const auto& shape) { return shape.radius; }, op.shape.value);
  // The fraction is kept beside the pixel radius, since the half-pixel minimum would hide a
  // zero-size spot from spot_skip_reason().
  s.radius_px = std::max(retouch_long_side(frame) * s.radius, 0.5f);
  s.feather = op.feather;
  s.opacity = op.opacity;
  s.mode = op.mode;
  s.shape = op.shape;
  s.tabulated_falloff = true;
  if (op.mode == model::RetouchMode::kGenerate && op.patch) {
    s.patch_margin = patch_margin_of(*op.patch, frame);
  }
  // Must come last: it reads the points, radii and source offset set above.
  s.skipped = spot_skip_reason(op, s, frame);
  return s;
}

std::vector<RetouchStep> build_plain_retouch_steps(const std::vector<model::RedEyeOp>& red_eye,
                                                   const std::vector<model::RetouchOp>& retouch,
                                                   const RetouchFrame& frame) {
  std::vector<RetouchStep> steps;
  steps.reserve(red_eye.size() + retouch.size());
  for (const model::RedEyeOp& op : red_eye) steps.emplace_back(red_eye_step(op, frame));
  for (const model::RetouchOp& op : retouch) steps.emplace_back(spot_step(op, frame));
  return steps;
}

base::Result<std::vector<RetouchStep>> build_retouch_steps(
    const std::vector<model::RedEyeOp>& red_eye, const std::vector<model::RetouchOp>& retouch,
    const RetouchFrame& frame, model::AssetStore& assets) {
  std::vector<RetouchStep> steps = build_plain_retouch_steps(red_eye, retouch, frame);
  for (std::size_t k = 0; k < retouch.size(); ++k) {
    if (!retouch[k].patch) continue;
    // Spot steps follow the red-eye steps without gaps: with 2 red eyes, spot 1 is steps[3].
    // Changing that order would make std::get throw or attach a patch to the wrong spot.
    auto& step = std::get<SpotStep>(steps[red_eye.size() + k]);
    TREVANOKE_ASSIGN_OR_RETURN(step.patch, load_patch(*retouch[k].patch, assets));
    step.patch_frame = frame;
  }
  return steps;
}

base::Result<std::vector<RetouchStep>> build_retouch_steps(
    const std::vector<model::RedEyeOp>& red_eye, const std::vector<model::RetouchOp>& retouch,
    const RetouchFrame& frame) {
  return build_retouch_steps(red_eye, retouch, frame, model::asset_store());
}

std::vector<std::string> skipped_step_notes(const std::vector<RetouchStep>& steps) {
  std::vector<std::string> notes;
  for (const RetouchStep& step : steps) {
    // Both step types need a skipped member for this visit; the explicit return type avoids
    // copying the string.
    const std::string& why =
        std::visit([](const auto& s) -> const std::string& { return s.skipped; }, step);
    if (!why.empty()) notes.push_back(why);
  }
  return notes;
}

std::vector<model::RetouchOp> clone_retouch_ops(const std::vector<model::RetouchOp>& ops) {
  return ops;  // a copy shares every point list
}

model::RetouchPatch clone_retouch_patch(const model::RetouchPatch& patch) {
  return patch;
}

// The answer can be out of date once the lock is released, as another thread may add or push out
// entries.
bool patch_cache_holds(const model::RetouchPatch& patch) {
  PatchCache& cache = patch_cache();
  std::lock_guard lock(cache.mutex);
  return std::any_of(cache.entries.begin(), cache.entries.end(),
                     [&](const PatchCacheEntry& e) { return same_patch_key(e.key, patch); });
}

}  // namespace trevanoke::engine
