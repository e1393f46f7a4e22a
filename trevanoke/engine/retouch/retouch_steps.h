// The recipe's spot removals and red-eye corrections placed in one photo buffer: the frame that
// maps the recipe's normalised, oriented coordinates to buffer pixels, one step per operation,
// and the generated patches of Generate spots, decoded once and kept in a small process-wide
// cache.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "trevanoke/base/error.h"
#include "trevanoke/engine/pixel/photo_reduction.h"
#include "trevanoke/model/recipe_assets.h"
#include "trevanoke/model/retouch.h"

namespace trevanoke::engine {

using Point2 = std::array<float, 2>;

// Where the recipe's normalised coordinates fall in a photo buffer. The buffer is the image
// `size` measures, or a window of it whose first pixel is `origin`: positions, radii and scales
// are the image's, and the origin is subtracted to give buffer pixels.
struct RetouchFrame {
  Point2 offset{0.0f, 0.0f};  // the reference region's left and top, fractions of the full size
  Point2 scale{1.0f, 1.0f};   // its width and height, fractions of the full size
  std::array<uint32_t, 2> size{};  // the image's width and height (the buffer's, but a window)
  uint8_t turns = 0;               // quarter turns from the oriented view to the buffer
  Point2 origin{0.0f, 0.0f};       // the buffer's first pixel centre in that image
  friend bool operator==(const RetouchFrame&, const RetouchFrame&) = default;
};

// The frame of a buffer: the reference region (the default crop) of the full image, the
// buffer's size and the orientation code (3 a half turn, 5 and 6 quarter turns).
RetouchFrame retouch_frame(const DefaultCropFacts& crop, uint32_t orientation,
                           std::array<uint32_t, 2> buffer_size);

// Quarter turn k of a normalised position: 1 gives (v, 1 − u), 2 (1 − u, 1 − v), 3 (1 − v, u).
Point2 turn_position(Point2 p, uint8_t turns);
// A normalised oriented point in buffer pixels (pixel centres on integers).
Point2 map_retouch_point(const RetouchFrame& frame, Point2 p);
// A buffer pixel's centre as a normalised position in the buffer's (unturned) reference region:
// the inverse of map_retouch_point before its turn.
Point2 unturned_retouch_position(const RetouchFrame& frame, float x, float y);
// The length of the reference region's long side in buffer pixels.
float retouch_long_side(const RetouchFrame& frame);

// One generated patch's pixels, shared between the cache and every step using it.
struct TextureSourceField;
struct LoadedPatch {
  std::vector<float> pixels;  // camera RGB, three floats per pixel, row by row
  std::array<float, 4> rect{};
  uint64_t id_hash = 0;  // FNV-1a of the id's bytes
  uint32_t width = 0;
  uint32_t height = 0;
  // The texture fill's search results for this patch (at most 2, most recent first).
  struct TextureEntry {
    model::RetouchShape shape;
    Point2 aspect{};
    std::shared_ptr<const TextureSourceField> field;
  };
  mutable std::mutex texture_mutex;
  mutable std::vector<TextureEntry> texture_sources;
};

struct RedEyeStep {
  std::optional<Point2> catchlight;
  model::RedEyeKind kind;
  Point2 center{};
  Point2 radius{};
  float correlation = 0.0f;
  float pupil_scale = 0.0f;
  float darken = 0.0f;
  // Why the operation is not painted (a shape that is not a number), or empty.
  std::string skipped;
};

struct SpotStep {
  std::vector<Point2> points;
  std::vector<std::size_t> cuts;
  model::RetouchShape shape;
  Point2 source_offset{};
  std::shared_ptr<const LoadedPatch> patch;
  RetouchFrame patch_frame;
  std::optional<std::array<int32_t, 4>> patch_margin;
  float opacity = 1.0f;
  float radius_px = 0.5f;
  float feather = 0.0f;
  float radius = 0.0f;
  bool tabulated_falloff = true;
  model::RetouchMode mode = model::RetouchMode::kHeal;
  // Why the operation is not painted (a zero-size spot, a shape that is not a number, a source
  // wholly outside the photo), or empty.
  std::string skipped;
};

using RetouchStep = std::variant<RedEyeStep, SpotStep>;

RedEyeStep red_eye_step(const model::RedEyeOp& op, const RetouchFrame& frame);
SpotStep spot_step(const model::RetouchOp& op, const RetouchFrame& frame);

// Red-eye steps first (recipe order), then one spot step per spot removal. No patches.
std::vector<RetouchStep> build_plain_retouch_steps(const std::vector<model::RedEyeOp>& red_eye,
                                                   const std::vector<model::RetouchOp>& retouch,
                                                   const RetouchFrame& frame);

// The same with every Generate spot's patch attached, or the first patch's asset error.
base::Result<std::vector<RetouchStep>> build_retouch_steps(
    const std::vector<model::RedEyeOp>& red_eye, const std::vector<model::RetouchOp>& retouch,
    const RetouchFrame& frame);

// The same, loading patches from a given store (tests).
base::Result<std::vector<RetouchStep>> build_retouch_steps(
    const std::vector<model::RedEyeOp>& red_eye, const std::vector<model::RetouchOp>& retouch,
    const RetouchFrame& frame, model::AssetStore& assets);

// The notes of the steps that are not painted, in step order.
std::vector<std::string> skipped_step_notes(const std::vector<RetouchStep>& steps);

// Copies of operations for cache keys; point lists stay shared.
std::vector<model::RetouchOp> clone_retouch_ops(const std::vector<model::RetouchOp>& ops);
model::RetouchPatch clone_retouch_patch(const model::RetouchPatch& patch);

// Whether the process-wide patch cache holds this patch (same id, size and rect bits).
bool patch_cache_holds(const model::RetouchPatch& patch);

// A float converted to i32, saturating; NaN gives 0.
int32_t saturating_i32(float v);

}  // namespace trevanoke::engine
