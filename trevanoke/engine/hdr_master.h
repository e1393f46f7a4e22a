// HDR masters: the rules that decide whether a photo and recipe can give an HDR master and whether
// the per-pixel develop alone can give it, the preparation of HDR files (their decoded light made
// scene light), the sRGB-curve and peak roll-off steps of the master's finishing, and the CPU
// master render with defringe, sharpening above white, post-crop effects and resizing.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "trevanoke/base/error.h"
#include "trevanoke/base/image.h"
#include "trevanoke/decode/photo.h"
#include "trevanoke/engine/rendered.h"
#include "trevanoke/engine/rendered_tone_inverse.h"
#include "trevanoke/engine/tone_records.h"
#include "trevanoke/model/photo_facts.h"
#include "trevanoke/model/profile_services.h"
#include "trevanoke/model/recipe.h"

namespace trevanoke::engine {

inline constexpr std::string_view kHdrOff = "This edit has HDR off";
inline constexpr std::string_view kProfileNotHdr =
    "This photo's camera profile does not render in HDR";
inline constexpr std::string_view kHdrLightMissing = "This HDR file's light was not decoded";

// A photo as the HDR master reads it: the linear camera pixels with their crop, orientation and
// sizes (`photo`; a reduced copy keeps the developed size of the photo it came from), the facts
// the develop settings model checks, and for an HDR file its kind of source and decoded light.
struct HdrMasterPhoto {
  SharedPhoto photo;
  std::shared_ptr<const model::PhotoFacts> facts;
  // Present for an HDR file (a rendered file that brought its own HDR light), none otherwise.
  std::optional<decode::HdrDescription> hdr_source;
  // The decoded light of an HDR file, three floats a pixel; usable only at the photo's size.
  std::shared_ptr<const base::Image3F> light;

  std::uint32_t width() const { return photo ? photo->width() : 0; }
  std::uint32_t height() const { return photo ? photo->height() : 0; }
  bool rendered() const { return photo && photo->rendered; }
  // A reduced copy of a larger photo.
  bool reduced() const {
    return photo &&
           (photo->width() != photo->developed_width || photo->height() != photo->developed_height);
  }
  // The light image exists and has the photo's size.
  bool light_fits() const;
};

// The light of a developed photo as the master reads it (shared with the photo's light record).
std::shared_ptr<const base::Image3F> light_pixels(const decode::DevelopedPhoto& photo);

// Nothing when the photo and recipe can give an HDR master, else the first refusal in this order:
// HDR off, the model's HDR support check, an HDR file without its light, the camera profile
// (none, or a tone curve HDR rendering cannot extend), the profile's camera.
base::Status check_hdr_master_request(const HdrMasterPhoto& photo, const model::Recipe& recipe,
                                      const model::ProfileServices& profiles);

// Whether the per-pixel develop alone can give the HDR master: HDR on; no grain, no post-crop
// vignette, no defringe, no active mask, no Point Color swatch; the masks within HDR's limits; a
// camera profile made for HDR or whose tone curve HDR rendering extends; and for a photo that is
// not an HDR file, a raw photo.
bool hdr_master_possible(const model::Recipe& recipe,
                         const std::optional<decode::HdrDescription>& hdr_source, bool rendered,
                         const model::ProfileServices& profiles);

// Whether the per-pixel develop alone gives the SDR render: a camera profile not made for HDR,
// HDR off, and no response curve from the recipe's seven SDR rendition values.
bool sdr_develop_possible(const model::Recipe& recipe);

// For an HDR file's light, which is already tone-rendered: the render recipe's exposure taken out
// as a gain (2^exposure; the recipe's exposure becomes 0) and its camera profile, or the photo's
// embedded one when it has none, given a linear tone curve.
float resolve_profile_and_baseline_gain(model::Recipe& render_recipe, const HdrMasterPhoto& photo,
                                        const model::ProfileServices& profiles);

// A new photo whose pixels are the HDR file's light times the gain, made scene light through the
// rendered tone inverse (each pixel's channels mapped between the inverses of its lowest and
// highest channel); no light image, pixel scale 1. "This HDR file's light was not decoded" when
// the light is missing or of another size.
base::Result<HdrMasterPhoto> use_hdr_file_light(const HdrMasterPhoto& photo, float gain,
                                                const RenderedToneInverse& inverse);

// The sRGB curve on every channel after max(v, 0) (a NaN gives 0), with no clip at white; and its
// inverse under the same rule. In parallel over the pixels.
void encode_srgb_in_place(std::span<RgbF> pixels);
void decode_srgb_in_place(std::span<RgbF> pixels);

// The pixels with every channel above 0.97 × peak rolled off exponentially toward the peak,
// which no value exceeds; a NaN becomes 0.
std::vector<RgbF> roll_off_to_peak(std::span<const RgbF> pixels, float peak);

}  // namespace trevanoke::engine
