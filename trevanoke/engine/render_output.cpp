/*
 * Takes the float image out of a render's output, turning it into a threshold view in place when a
 * side is set.
 */
#include "trevanoke/engine/render_output.h"

namespace trevanoke::engine {

base::Result<FloatRgbImage> apply_threshold_view(const ThresholdSettings& settings,
                                                 RenderOutput output, float peak) {
  // An HDR master is accepted only with both a side and an HDR display mode; otherwise it ends in
  // the default error below.
  if (settings.side && settings.hdr_display) {
    if (auto* hdr = std::get_if<OutputHdrPixels>(&output)) {
      threshold_view_hdr(hdr->image.pixels, *settings.side,
                         HdrViewSettings{*settings.hdr_display, settings.headroom, peak});
      return std::move(hdr->image);
    }
  }
  switch (output.index()) {
    case 0: {
      // Plain pixels get the SDR view even when an HDR display mode is set.
      FloatRgbImage image = std::move(std::get<OutputPixels>(output).image);
      if (settings.side) threshold_view(image.pixels, *settings.side);
      return image;
    }
    case 1:
      return base::fail(base::ErrorKind::kOther, "A render without a display gave a frame");
    case 4:
      return base::fail(base::ErrorKind::kOther, "A pixel render gave a histogram");
    default:
      return base::fail(base::ErrorKind::kOther, "An SDR render gave an HDR master");
  }
}

}  // namespace trevanoke::engine
