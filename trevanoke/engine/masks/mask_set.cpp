/*
 * Prepares a recipe's mask groups for evaluation. build_mask_set derives the frame scales,
 * converts each active group's components into the scaled frame and pairs each mask with its
 * adjustment vector. Brushes are the costly part, so they can go through BrushRasterCache, which
 * finds an entry by hash, scales and photo identity, confirms it by comparing the strokes, and
 * evicts from the least recently used end. Bitmaps that fail to load are silently left without a
 * raster here, while load_mask_rasters performs the same load and returns the error.
 */
#include "trevanoke/engine/masks/mask_set.h"

#include <bit>
#include <cmath>
#include <cstring>

#include "trevanoke/engine/masks/mask_adjustments.h"

namespace trevanoke::engine {
namespace {

// b must lie in 1 to 63, since a shift by 64 is undefined.
std::uint64_t rotl(std::uint64_t x, int b) {
  return (x << b) | (x >> (64 - b));
}

struct SipState {
  std::uint64_t v0 = 0x736f6d6570736575ull, v1 = 0x646f72616e646f6dull;
  std::uint64_t v2 = 0x6c7967656e657261ull, v3 = 0x7465646279746573ull;
  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
  // The block is mixed in on both sides of the round, so neither xor can move across it.
  void word(std::uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

// SipHash-1-3 with both keys zero (one compression round, three finalisation rounds).
std::uint64_t siphash13(std::span<const std::uint8_t> bytes) {
  SipState s;
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t m = 0;
    // Assembled lowest byte first, so the hash does not depend on the machine's byte order.
    for (int b = 0; b < 8; ++b) m |= std::uint64_t{bytes[i + b]} << (8 * b);
    s.word(m);
  }
  // The final word holds the length modulo 256 in its top byte and the 0 to 7 leftover bytes below
  // it. It is hashed even when nothing is left over: 10 bytes make two words, and 16 bytes make
  // three.
  std::uint64_t last = std::uint64_t{n & 0xff} << 56;
  for (std::size_t b = 0; i + b < n; ++b) last |= std::uint64_t{bytes[i + b]} << (8 * b);
  s.word(last);
  s.v2 ^= 0xff;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int b = 0; b < 8; ++b) out.push_back(static_cast<std::uint8_t>(v >> (8 * b)));
}
// Writes the bit pattern, so 0.0 and -0.0 hash differently; in the cache that can cost a repeated
// rasterisation, not a wrong raster.
void put_f32(std::vector<std::uint8_t>& out, float f) {
  const auto v = std::bit_cast<std::uint32_t>(f);
  for (int b = 0; b < 4; ++b) out.push_back(static_cast<std::uint8_t>(v >> (8 * b)));
}

// owner_before compares the shared control blocks, which works even after the photo is gone. The
// weak reference in a cache entry keeps that block allocated, so a newer photo cannot take on the
// same identity.
bool same_identity(const std::optional<PhotoIdentity>& a, const std::optional<PhotoIdentity>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  return !a->owner_before(*b) && !b->owner_before(*a);
}

// Counts the float values alone; the strokes stored in an entry are not charged to the budget.
std::uint64_t raster_bytes(const BrushRaster& r) {
  return 4 * static_cast<std::uint64_t>(r.values.size());
}

bool any_auto_mask(const std::vector<model::BrushStroke>& strokes) {
  for (const auto& s : strokes)
    if (s.auto_mask) return true;
  return false;
}

// The mask raster of a bitmap component when it loads at its recorded size, else none.
model::SharedAsset bitmap_raster(const model::BitmapMask& bitmap, model::AssetStore& assets) {
  auto loaded = model::load_generated_asset(assets, bitmap.id, model::AssetKind::kMaskRaster);
  if (!loaded) return nullptr;
  if ((*loaded)->width != bitmap.width || (*loaded)->height != bitmap.height) return nullptr;
  return *loaded;
}

}  // namespace

MaskFrameScales mask_frame_scales(const MaskFrame& f) {
  const float w = static_cast<float>(f.image_size[0]) * f.width_fraction;
  const float h = static_cast<float>(f.image_size[1]) * f.height_fraction;
  MaskFrameScales s;
  // Odd quarter turns swap the sides. A full 6000 by 4000 frame has aspect 1.5, sx 1 and sy 0.667;
  // turned once it has aspect 0.667, sx 0.667 and sy 1.
  s.aspect = (f.quarter_turns == 1 || f.quarter_turns == 3) ? h / w : w / h;
  s.sx = std::fmin(1.0f, s.aspect);
  s.sy = s.aspect >= 1.0f ? 1.0f / s.aspect : 1.0f;
  return s;
}

std::uint64_t brush_strokes_hash(const std::vector<model::BrushStroke>& strokes) {
  std::vector<std::uint8_t> bytes;
  // Each count goes ahead of its items, so two strokes of one point do not produce the same bytes
  // as one stroke of two.
  put_u64(bytes, strokes.size());
  for (const auto& s : strokes) {
    put_u64(bytes, s.points.size());
    for (const auto& p : s.points) {
      put_f32(bytes, p[0]);
      put_f32(bytes, p[1]);
    }
    put_f32(bytes, s.radius);
    put_f32(bytes, s.feather);
    put_f32(bytes, s.flow);
    put_f32(bytes, s.density);
    bytes.push_back(s.erase ? 1 : 0);
    bytes.push_back(s.auto_mask ? 1 : 0);
  }
  return siphash13(bytes);
}

std::uint64_t BrushRasterCache::bytes() const {
  std::uint64_t total = 0;
  for (const auto& e : entries_) total += raster_bytes(*e.raster);
  return total;
}

std::shared_ptr<const BrushRaster> BrushRasterCache::raster_for(
    const std::vector<model::BrushStroke>& strokes, float sx, float sy, const MaskPhoto& photo,
    const PhotoIdentity& identity) {
  const bool auto_mask = any_auto_mask(strokes);
  const std::uint64_t hash = brush_strokes_hash(strokes);
  // Plain strokes do not depend on the photo, so they are keyed without one and their raster can
  // serve several photos. One auto-mask stroke ties the whole list to this photo.
  const std::optional<PhotoIdentity> key =
      auto_mask ? std::optional<PhotoIdentity>(identity) : std::nullopt;
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    // Cheap comparisons run first and the full stroke comparison last. The scales are compared by
    // bits, so even a NaN scale matches itself.
    if (it->hash != hash ||
        std::bit_cast<std::uint32_t>(it->sx) != std::bit_cast<std::uint32_t>(sx) ||
        std::bit_cast<std::uint32_t>(it->sy) != std::bit_cast<std::uint32_t>(sy) ||
        !same_identity(it->photo, key) || it->strokes != strokes) {
      continue;
    }
    // Moves the hit to the front without copying it, which is what keeps the list in order of use.
    entries_.splice(entries_.begin(), entries_, it);
    return entries_.front().raster;
  }
  auto raster = rasterize_brush_mask(strokes, sx, sy, auto_mask ? &photo : nullptr);
  entries_.push_front(Entry{hash, sx, sy, key, strokes, raster});
  // Walks from the newest entry and drops the first one that passes the budget together with
  // everything older. With a budget of 100 and sizes 60, 30 and 20, the running total hits 110 at
  // the third, which goes. A new raster larger than the whole budget empties the cache, itself
  // included, yet is still returned, because callers share ownership.
  std::uint64_t total = 0;
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    total += raster_bytes(*it->raster);
    if (total > budget_) {
      entries_.erase(it, entries_.end());
      break;
    }
  }
  return raster;
}

MaskSet build_mask_set(const MaskPhoto& photo, std::span<const model::MaskGroup> groups,
                       BrushRasterCache* cache, const PhotoIdentity& identity,
                       model::AssetStore& assets) {
  const MaskFrameScales scales = mask_frame_scales(photo.frame);
  MaskSet set;
  set.sx = scales.sx;
  set.sy = scales.sy;
  set.aspect = scales.aspect;
  const float sx = scales.sx, sy = scales.sy;
  for (const model::MaskGroup& group : groups) {
    for (const auto& c : group.components) {
      // Runs before the activity check, so inactive groups count too. The numbers 3 and 4 rely on
      // the order of alternatives in the model's shape variant.
      const std::size_t kind = c.shape.value.index();
      if (kind == 3 || kind == 4) set.has_range_masks = true;
    }
    // A skipped group adds to neither list, so masks[i] and adjustments[i] belong to the same
    // group, though i need not be the group's own index.
    if (!model::mask_group_has_effect(group)) continue;
    PreparedMask mask;
    mask.invert = group.invert;
    for (const model::MaskComponent& c : group.components) {
      PreparedComponent p;
      p.opacity = c.opacity;
      p.invert = c.invert;
      p.invert_after = c.invert_after;
      p.op = c.op;
      std::visit(
          [&](const auto& s) {
            using S = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<S, model::MaskShape::Brush>) {
              if (cache != nullptr) {
                p.shape =
                    PreparedComponent::Brush{cache->raster_for(s.strokes, sx, sy, photo, identity)};
              } else {
                // Applies the cache's rule for passing the photo, so both paths give the same
                // raster.
                p.shape = PreparedComponent::Brush{rasterize_brush_mask(
                    s.strokes, sx, sy, any_auto_mask(s.strokes) ? &photo : nullptr)};
              }
            } else if constexpr (std::is_same_v<S, model::MaskShape::Linear>) {
              const float fx = s.from[0] * sx, fy = s.from[1] * sy;
              const float dx = s.to[0] * sx - fx, dy = s.to[1] * sy - fy;
              // Dividing by the squared length makes the dot product of (position - start) with
              // step run from 0 at `from` to 1 at `to`. From (0, 0) to (0.5, 0) the step is (2,
              // 0), so x = 0.25 gives 0.5. The floor avoids dividing by zero when both ends
              // coincide, leaving a zero step.
              const float l = std::fmax(dx * dx + dy * dy, 1e-12f);
              p.shape = PreparedComponent::Linear{{fx, fy}, {dx / l, dy / l}};
            } else if constexpr (std::is_same_v<S, model::MaskShape::Radial>) {
              // Degrees to radians; the sine and cosine are taken once here instead of at every
              // evaluated position.
              const float a = s.angle * 0.017453292f;
              p.shape = PreparedComponent::Radial{{s.center[0] * sx, s.center[1] * sy},
                                                  s.radii,
                                                  std::sin(a),
                                                  std::cos(a),
                                                  s.feather};
            } else if constexpr (std::is_same_v<S, model::MaskShape::ColorRange>) {
              PreparedComponent::ColorRange r;
              r.amount = s.amount;
              for (const model::StoredSample& sample : s.samples) {
                // A sample is either one colour or an area of several; both end up in one flat
                // list, which no longer shows which sample a colour came from.
                if (const auto* one = std::get_if<model::OklabColor>(&sample.value)) {
                  r.values.push_back(*one);
                } else {
                  const auto& area = std::get<model::StoredSample::Area>(sample.value);
                  r.values.insert(r.values.end(), area.colors.begin(), area.colors.end());
                }
              }
              p.shape = std::move(r);
            } else if constexpr (std::is_same_v<S, model::MaskShape::LuminanceRange>) {
              p.shape =
                  PreparedComponent::LuminanceRange{s.low, s.high, s.falloff[0], s.falloff[1]};
            } else {
              // A null raster still yields a component, so the mask keeps the same number and
              // order of components as its group.
              p.shape = PreparedComponent::Bitmap{bitmap_raster(s, assets)};
            }
          },
          c.shape.value);
      mask.components.push_back(std::move(p));
    }
    set.masks.push_back(std::move(mask));
    set.adjustments.push_back(local_adjustment_vector(group.adjust, group.amount));
  }
  return set;
}

model::AssetResult<void> load_mask_rasters(std::span<const model::MaskComponent> components,
                                           model::AssetStore& assets) {
  for (const model::MaskComponent& c : components) {
    const auto* bitmap = std::get_if<model::MaskShape::Bitmap>(&c.shape.value);
    if (bitmap == nullptr) continue;
    // Stops at the first bitmap that fails to load or has the wrong size, so later ones are not
    // tried. Components of other kinds, and an empty list, count as success.
    auto loaded = model::load_generated_asset(assets, bitmap->id, model::AssetKind::kMaskRaster);
    if (!loaded) return std::unexpected(std::move(loaded).error());
    auto sized =
        model::check_asset_size(bitmap->id, **loaded, bitmap->width, bitmap->height, "the mask");
    if (!sized) return sized;
  }
  return {};
}

}  // namespace trevanoke::engine
