// Two set-up computations of the colour and tone stages: the exposure-offset curve of an HDR
// edit's SDR rendition (from measured response tables) and the numbers that invert a scanned
// film negative into a positive, with the negative part of a render's profile set-up.
#pragma once

#include <array>
#include <optional>

#include "trevanoke/engine/pixel/pixel_colour.h"
#include "trevanoke/engine/pixel/pixel_stages.h"
#include "trevanoke/model/recipe.h"

namespace trevanoke::engine {

struct TonePhoto;  // tone_records.h

// The exposure offsets (stops) at the levels -12 + i/4, i = 0..48; none for a neutral rendition
// or one with an adjustment outside its accepted range (or any Clarity or Blend).
std::optional<std::array<float, 49>> sdr_rendition_response(const model::SdrRendition& r);

// The resolved film values of a negative conversion: base multipliers, lowest and highest
// log10 densities per channel, and the black-and-white flag.
struct NegativeFilm {
  Vec3 base{1.0f, 1.0f, 1.0f};
  Vec3 dmin{0.0f, 0.0f, 0.0f};
  Vec3 dmax{1.5f, 1.5f, 1.5f};
  bool black_white = false;
};

struct NegativeContext {
  Vec3 log2_base{};
  Vec3 dmin_stops{};
  Vec3 slope{};
  Vec3 range_stops{};
  Vec3 range_gain{};
  bool black_white = false;
  bool rendered = false;
};

NegativeContext negative_context(const NegativeFilm& film, bool rendered);
// A camera-scale linear colour of the negative turned into the positive.
Vec3 invert_negative(const NegativeContext& context, const Vec3& colour);

// The film values of a conversion as the colour stage uses it for a photo (`scan`: the decoder
// marked the photo as a film scan in linear form).
NegativeFilm negative_film_of(const model::Negative& conversion, bool scan);

// The negative part of a render's profile set-up: the recipe's conversion for the photo as the
// per-pixel develop inverts it (mode 1 for a rendered scan, 0 for a raw), or mode 2 without a
// conversion.
ProfileRenderSetup negative_response_context(const model::Recipe& recipe, const TonePhoto& photo);

}  // namespace trevanoke::engine
