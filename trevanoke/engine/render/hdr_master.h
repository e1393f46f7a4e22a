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
#include "trevanoke/engine/pixel/rendered.h"
#include "trevanoke/engine/render/render_context.h"
#include "trevanoke/engine/retouch/retouch_layers.h"
#include "trevanoke/engine/tone/rendered_tone_inverse.h"
#include "trevanoke/model/photo_details.h"
#include "trevanoke/model/profile_services.h"
#include "trevanoke/model/recipe.h"

namespace trevanoke::engine {

inline constexpr std::string_view kHdrOff = "This edit has HDR off";
inline constexpr std::string_view kProfileNotHdr =
    "This photo's camera profile does not render in HDR";
inline constexpr std::string_view kHdrLightMissing = "This HDR file's light was not decoded";

// A photo as the HDR master reads it: the render photo (camera pixels with their crop,
// orientation and sizes, the facts the develop settings model checks, the development the
// retouch layer reads) and, for an HDR file, its kind of source and decoded light.
struct HdrMasterPhoto {
  RenderPhoto photo;
  // Present for an HDR file (a rendered file that brought its own HDR light), none otherwise.
  std::optional<decode::HdrDescription> hdr_source;
  // The decoded light of an HDR file, three floats a pixel; usable only at the photo's size.
  std::shared_ptr<const base::Image3F> light;

  std::uint32_t width() const { return photo.tone ? photo.tone->width() : 0; }
  std::uint32_t height() const { return photo.tone ? photo.tone->height() : 0; }
  bool rendered() const { return photo.tone && photo.tone->rendered; }
  // A reduced copy of a larger photo.
  bool reduced() const { return photo.pixel_scale() < 1.0f; }
  // The light image exists and has the photo's size.
  bool light_fits() const;
  // The photo's facts (defaults when the render photo has none).
  const model::PhotoDetails& facts() const;
};

// A development of the same description whose pixels are `pixels`, without light.
SharedDevelopedPhoto development_with_pixels(const decode::DevelopedPhoto& photo,
                                             std::shared_ptr<const base::Image3F> pixels,
                                             float scale_factor);
// A new render photo of the same description whose pixels are `pixels` (the photo's own or a
// reduced copy of them), without light; its development, when it has one, holds the same pixels.
RenderPhoto with_pixels(const RenderPhoto& photo,
                        const std::shared_ptr<const base::Image3F>& pixels, float scale_factor);

// The HDR master's view of a render photo: the source and light of its development.
HdrMasterPhoto hdr_master_photo(RenderPhoto photo);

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

// What an HDR master render asks of a view: a long edge (0: full size), or a region of the
// output in output pixels.
struct HdrView {
  std::uint32_t long_edge = 0;
  std::optional<RenderRegion> region;
};

// An HDR master: linear ProPhoto, 1.0 graphics white, no value above the peak (2^limit).
struct HdrMasterPixels {
  FloatRgbImage image;
  float peak = 1.0f;
};

// The CPU HDR master render: every step the per-pixel develop cannot take (defringe, sharpening
// and the masks' local noise above white, post-crop vignette and grain, the resize to the long
// edge) over a stage render of the asked region plus the margin those steps read. With
// `mark_outside`, pixels outside the photo are NaN. The request check's refusals, "Invalid
// viewport region", "CPU measurement copy unavailable", "Render superseded", and the errors of
// the retouch, the stage render, the sharpening and the tone pass. An HDR file's light is made
// scene light through the process's rendered tone inverse.
base::Result<HdrMasterPixels> render_hdr_defringe(const HdrMasterPhoto& photo,
                                                  const model::Recipe& recipe,
                                                  const SharedDevelopedPhoto& denoised,
                                                  const HdrView& view, bool mark_outside,
                                                  const base::CancelFlag* cancel,
                                                  const RenderServices& services);

// A preview's HDR master at long edge Y (negative or 0: full size), rendered from a copy of the
// photo and its light reduced to 2 × Y, with pixels outside the photo marked.
base::Result<HdrMasterPixels> render_hdr_master_preview(
    const HdrMasterPhoto& photo, const model::Recipe& recipe, const SharedDevelopedPhoto& denoised,
    std::int32_t long_edge, const base::CancelFlag* cancel, const RenderServices& services);

}  // namespace trevanoke::engine
