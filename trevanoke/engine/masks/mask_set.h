// The masks of one render prepared for evaluation (the mask frame, each active group's
// components in the scaled frame, brush rasters through a caller-kept cache, stored bitmap
// rasters, the local adjustment vectors), and the check that every bitmap raster of a group
// loads at its recorded size.
#pragma once

#include <array>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "trevanoke/engine/masks/brush_mask.h"
#include "trevanoke/engine/pixel/pixel_stages.h"
#include "trevanoke/model/mask.h"
#include "trevanoke/model/recipe_assets.h"

namespace trevanoke::engine {

// The width over the height of the oriented default crop, and the scales that make its longer
// side span 0..1: a stored position (u, v) becomes (u · sx, v · sy).
struct MaskFrameScales {
  float aspect = 1.0f;
  float sx = 1.0f, sy = 1.0f;
};
MaskFrameScales mask_frame_scales(const MaskFrame& frame);

// One component as the evaluator reads it, positions and lengths in the scaled mask frame.
struct PreparedComponent {
  struct Brush {
    std::shared_ptr<const BrushRaster> raster;
  };
  struct Linear {
    std::array<float, 2> start{}, step{};
  };
  struct Radial {
    std::array<float, 2> centre{}, radii{};
    float sin = 0.0f, cos = 1.0f, feather = 0.0f;
  };
  struct ColorRange {
    std::vector<model::OklabColor> values;  // every colour of every sample, in order
    float amount = 0.0f;
  };
  struct LuminanceRange {
    float low = 0.0f, high = 0.0f, falloff_below = 0.0f, falloff_above = 0.0f;
  };
  struct Bitmap {
    model::SharedAsset raster;  // none when it did not load at its recorded size
  };
  // The kind is the variant's index: 0 Brush, 1 Linear, 2 Radial, 3 ColorRange,
  // 4 LuminanceRange, 5 Bitmap.
  std::variant<Brush, Linear, Radial, ColorRange, LuminanceRange, Bitmap> shape;
  float opacity = 1.0f;
  bool invert = false;
  bool invert_after = false;
  model::MaskOp op = model::MaskOp::kAdd;
};

struct PreparedMask {
  std::vector<PreparedComponent> components;
  bool invert = false;
};

struct MaskSet {
  std::vector<PreparedMask> masks;
  std::vector<LocalVector> adjustments;
  float sx = 1.0f, sy = 1.0f;
  float aspect = 1.0f;
  // Some group, active or not, has a colour-range or luminance-range component.
  bool has_range_masks = false;
};

// A photo's identity as the cache keys it: a weak reference to its shared data, compared by
// identity only and never used to reach the photo.
using PhotoIdentity = std::weak_ptr<const void>;

// Brush rasters kept between renders, most recently used first, within 256 MiB of values.
class BrushRasterCache {
 public:
  static constexpr std::uint64_t kBudget = 268'435'456;

  // A cache that keeps at most `budget` bytes of values (tests use small budgets).
  explicit BrushRasterCache(std::uint64_t budget = kBudget) : budget_(budget) {}

  // The raster of these strokes at these frame scales (and, for auto-mask strokes, this photo),
  // from the cache or freshly rasterised and kept.
  std::shared_ptr<const BrushRaster> raster_for(const std::vector<model::BrushStroke>& strokes,
                                                float sx, float sy, const MaskPhoto& photo,
                                                const PhotoIdentity& identity);

  std::size_t size() const { return entries_.size(); }
  std::uint64_t bytes() const;

 private:
  struct Entry {
    std::uint64_t hash = 0;
    float sx = 0.0f, sy = 0.0f;
    std::optional<PhotoIdentity> photo;
    // The strokes themselves, so that a hash collision can never hand out another raster (they
    // share their point lists with the recipe).
    std::vector<model::BrushStroke> strokes;
    std::shared_ptr<const BrushRaster> raster;
  };
  std::list<Entry> entries_;
  std::uint64_t budget_;
};

// The SipHash-1-3 (keys zero) of a stroke list: the stroke count, then per stroke its point
// count, each point's x and y bits, the bits of radius, feather, flow and density, and erase and
// auto_mask as a byte each.
std::uint64_t brush_strokes_hash(const std::vector<model::BrushStroke>& strokes);

// Prepares the active groups of a recipe. Without a cache every brush is rasterised afresh. A
// bitmap raster that is missing or not of its recorded size is left out (it weighs 0); use
// load_mask_rasters first to report it.
MaskSet build_mask_set(const MaskPhoto& photo, std::span<const model::MaskGroup> groups,
                       BrushRasterCache* cache, const PhotoIdentity& identity,
                       model::AssetStore& assets);

// Loads every bitmap raster of the components and checks its size against its BitmapMask; the
// first failure, unchanged, or success.
model::AssetResult<void> load_mask_rasters(std::span<const model::MaskComponent> components,
                                           model::AssetStore& assets);

}  // namespace trevanoke::engine
