// The HDR finish of the per-pixel develop: the look encoding of HDR values, the HDR forms of
// Contrast, the tone curves and the colour stage, giving an HDR master pixel (linear ProPhoto,
// not negative, not clipped at white).
#pragma once

#include "trevanoke/engine/develop/pixel.h"
#include "trevanoke/engine/pixel/profile_hdr_tone.h"

namespace trevanoke::engine {

inline constexpr float HDR_CONTRAST_TOP_ENCODED = 1.9534411f;
inline constexpr int HDR_CONTRAST_SAMPLES = 2048;
inline constexpr float HDR_CURVE_KNEE = 1.9534411f;
inline constexpr float HDR_CURVE_ROOM = 0.31885886f;
inline constexpr float HDR_CURVE_CEILING = 65536.0f;

// The HDR Contrast curve at an encoded value.
float hdr_contrast_evaluate(const HdrContrast& c, float e);

// HDR Contrast on a linear ProPhoto colour, DNG RGBTone fashion on look-encoded values.
Vec3 hdr_contrast_colour(const Vec3& q, const HdrContrast& contrast);

// The HDR forms of grading and the mask's Hue and Saturation (linear sRGB in and out).
Vec3 toning_hdr(const Vec3& rgb, const PixelContext& ctx);
Vec3 local_hue_saturation_hdr(const LocalVector* local, const Vec3& rgb);

// The scene colour (linear ProPhoto) through the HDR finish to an HDR master pixel.
Vec3 hdr_finish(const Vec3& scene, const HdrFinish& record, const PixelContext& ctx,
                const LocalVector* local);

}  // namespace trevanoke::engine
