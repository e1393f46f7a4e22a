// Photos and assets for the retouch tests: developed photos from a pixel function, their pixels
// read back, and an asset source of generated patches.
#pragma once

#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "trevanoke/base/bytes.h"
#include "trevanoke/decode/photo.h"
#include "trevanoke/engine/retouch/retouch_steps.h"
#include "trevanoke/model/recipe_assets.h"

namespace trevanoke::engine::test {

using PixelFn = std::function<std::array<float, 3>(std::size_t x, std::size_t y)>;

// Calls fn once per pixel, row by row, and spreads its three values over the image's separate
// channel rows. The image is filled before it is moved into the store, because the store holds it
// as const.
inline std::shared_ptr<decode::DevelopedPhoto> make_photo(std::size_t w, std::size_t h,
                                                          const PixelFn& fn) {
  auto image = base::Image3F::create(w, h);
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x) {
      const auto p = fn(x, y);
      for (std::size_t c = 0; c < 3; ++c) image->row(c, y)[x] = p[c];
    }
  auto photo = std::make_shared<decode::DevelopedPhoto>();
  photo->image.pixels =
      decode::PixelStore(std::make_shared<const base::Image3F>(std::move(*image)));
  photo->image.width = static_cast<uint32_t>(w);
  photo->image.height = static_cast<uint32_t>(h);
  photo->description.image_size = {static_cast<uint32_t>(w), static_cast<uint32_t>(h)};
  photo->description.default_crop = {0, 0, 0, 0};
  return photo;
}

// A smooth gradient with a little deterministic noise.
inline std::array<float, 3> textured(std::size_t x, std::size_t y) {
  // The remainder runs from 0 to 100, so n lies between -0.5 and about 0.49 and the noise stays
  // within 0.005. Pixel (1, 0) gives 7919 % 101 = 41 and n of about -0.094. Nothing is random, so
  // repeated calls build identical photos.
  const float n = static_cast<float>((x * 7919 + y * 104729) % 101) / 101.0f - 0.5f;
  return {0.2f + 0.0005f * static_cast<float>(x) + 0.01f * n,
          0.3f + 0.0004f * static_cast<float>(y) + 0.01f * n, 0.25f + 0.01f * n};
}

inline float px(const decode::DevelopedPhoto& photo, std::size_t c, std::size_t x, std::size_t y) {
  // pixel_at takes one row-major index, so the row is multiplied by the buffer's width.
  return photo.image.pixels.pixel_at(y * photo.image.pixels.width() + x)[c];
}

// Compares bits, not values: 0.0 and -0.0 differ, while NaNs with the same bits match. The sizes
// are compared first, since a 2 × 6 and a 3 × 4 photo have equally many pixels.
inline bool same_pixels(const decode::DevelopedPhoto& a, const decode::DevelopedPhoto& b) {
  const auto& s = a.image.pixels;
  if (s.width() != b.image.pixels.width() || s.height() != b.image.pixels.height()) return false;
  for (std::size_t i = 0; i < s.pixel_count(); ++i) {
    const auto p = s.pixel_at(i), q = b.image.pixels.pixel_at(i);
    if (std::memcmp(p.data(), q.data(), sizeof(p)) != 0) return false;
  }
  return true;
}

// Offset 0, scale 1 and no turns make positions cover the whole buffer: with a width of 200, x =
// 0.5 maps to 99.5.
inline RetouchFrame full_frame(std::size_t w, std::size_t h) {
  return RetouchFrame{
      {0.0f, 0.0f}, {1.0f, 1.0f}, {static_cast<uint32_t>(w), static_cast<uint32_t>(h)}, 0};
}

// A float in 0..65504 as an IEEE half (rounded towards zero; tests use exact values).
inline uint16_t to_half(float v) {
  // Written as a negated comparison so that NaN gives 0 too, along with zero and negative values.
  if (!(v > 0.0f)) return 0;
  int e = 0;
  const float m = std::frexp(v, &e);  // v = m · 2^e, m in [0.5, 1)
  // A half stores 1.f times a power of two, while frexp returns m below 1, so the exponent drops
  // by one before the bias of 15 is added. For 0.75, m is 0.75 and e is 0: exponent 14, mantissa
  // 512, result 0x3A00.
  const int exponent = e - 1 + 15;
  // Below 2^-14 the half has no implicit leading one and counts in units of 2^-24, which is what
  // the scaling by 24 yields.
  if (exponent <= 0) return static_cast<uint16_t>(std::ldexp(v, 24));  // subnormal
  const auto mantissa = static_cast<uint16_t>((m * 2.0f - 1.0f) * 1024.0f);
  return static_cast<uint16_t>((exponent << 10) | mantissa);
}

// A generated patch asset of half floats from a pixel function.
inline model::RasterAsset patch_asset(uint32_t w, uint32_t h, const PixelFn& fn) {
  model::RasterAsset a;
  a.width = w;
  a.height = h;
  a.channels = 3;
  a.sample_bytes = 2;
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      for (float v : fn(x, y)) {
        const uint16_t half = to_half(v);
        // The low byte goes first: 0.5 is 0x3800 and is stored as 0x00, 0x38. The three channels
        // of a pixel follow one another, row by row.
        a.data.push_back(static_cast<uint8_t>(half & 0xFF));
        a.data.push_back(static_cast<uint8_t>(half >> 8));
      }
  return a;
}

class MapAssets final : public model::AssetSource {
 public:
  std::string add(model::RasterAsset asset) {
    // The id is derived from the content and must be taken before the asset is moved away. Adding
    // equal content again gives the same id and replaces the entry.
    std::string id = model::raster_content_id(asset);
    assets_[id] = std::make_shared<const model::RasterAsset>(std::move(asset));
    return id;
  }
  model::AssetResult<std::optional<model::SharedAsset>> load(std::string_view id) const override {
    const auto it = assets_.find(std::string(id));
    // An unknown id is a successful result holding an empty optional, not an error, so the caller
    // decides how to report a missing asset.
    if (it == assets_.end()) return std::optional<model::SharedAsset>{};
    return std::optional<model::SharedAsset>{it->second};
  }

 private:
  std::map<std::string, model::SharedAsset> assets_;
};

}  // namespace trevanoke::engine::test
