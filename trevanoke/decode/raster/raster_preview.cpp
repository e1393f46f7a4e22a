/*
 * Renders an opened raster as 8-bit sRGB by one of four roads, tried in order: linear HDR scan,
 * colour description, scene-referred, then ordinary SDR. The first three pass through float
 * working-space pixels, while the last maps rows straight to sRGB bytes. Whatever a road needs
 * from the decoder has to be taken before read_oriented_pixels, because that call uses the decoder
 * up. Rows are worked on in parallel, each by one task.
 */
#include "trevanoke/decode/raster/raster_preview.h"

#include <cstring>
#include <vector>

#include "trevanoke/base/pool.h"

namespace trevanoke::decode {
namespace {

// Rewrites the image in place, a whole pixel at a time because highlight_shoulder takes the three
// channels together. The colour-description road asks for negatives to be zeroed first; the
// scene-referred road passes them through.
void shoulder_image(base::Image3F& image, bool clamp_negatives) {
  (void)base::parallel_for(image.height(), [&](std::size_t y) {
    float* r = image.row(0, y);
    float* g = image.row(1, y);
    float* b = image.row(2, y);
    for (std::size_t x = 0; x < image.width(); ++x) {
      std::array<float, 3> p{r[x], g[x], b[x]};
      if (clamp_negatives) {
        for (float& v : p) v = v < 0 ? 0 : v;
      }
      p = highlight_shoulder(p);
      r[x] = p[0];
      g[x] = p[1];
      b[x] = p[2];
    }
  });
}

void scale_image(base::Image3F& image, float factor) {
  (void)base::parallel_for(image.height(), [&](std::size_t y) {
    for (std::size_t c = 0; c < 3; ++c) {
      float* row = image.row(c, y);
      for (std::size_t x = 0; x < image.width(); ++x) row[x] *= factor;
    }
  });
}

}  // namespace

// The decoder is released before the result is checked, so raster.decoder is null afterwards even
// when reading failed. The profile, colour and orientation in the raster stay usable.
Result<DecodedImage> read_oriented_pixels(RasterImage& raster, const std::string& path) {
  auto image = raster.decoder->read_image();
  raster.decoder.reset();
  if (!image) return std::unexpected(read_failure(path, image.error()));
  return orient_image(std::move(*image), raster.orientation);
}

Result<Srgb8Image> raster_to_srgb8(RasterImage raster, const std::string& path) {
  // Kept here because the decoder that answers this is gone once the pixels are read.
  const ColourType type = raster.decoder->colour_type();
  if (raster.linear_hdr_scan) {
    TREVANOKE_ASSIGN_OR_RETURN(Matrix3 m, srgb_to_prophoto_matrix());
    TREVANOKE_ASSIGN_OR_RETURN(DecodedImage image, read_oriented_pixels(raster, path));
    TREVANOKE_ASSIGN_OR_RETURN(base::Image3F working,
                               image_to_rgb_f32(RasterColour::linear_matrix(m), image, nullptr));
    return prophoto_to_srgb8(working);
  }
  if (raster.colour.present()) {
    TREVANOKE_ASSIGN_OR_RETURN(DecodedImage image, read_oriented_pixels(raster, path));
    TREVANOKE_ASSIGN_OR_RETURN(base::Image3F working,
                               image_to_rgb_f32(raster.colour, image, nullptr));
    shoulder_image(working, true);
    return prophoto_to_srgb8(working);
  }
  if (raster.scene_referred) {
    // Without a profile the samples count as linear light in sRGB's primaries. A profile's CICP
    // transfer decides first (8 is linear, 18 is HLG); its curves are tested for linearity only
    // when it has no CICP. Everything else keeps the profile's own curves, with kind 0.
    RasterTransform t;
    IccProfile source = IccProfile::srgb().linearised();
    t.kind = 1;
    if (raster.icc_profile) {
      const IccProfile& p = *raster.icc_profile;
      const auto cicp = p.cicp();
      if (cicp && cicp->transfer == 8) {
        source = p.linearised();
      } else if (cicp && cicp->transfer == 18) {
        source = p.linearised();
        t.kind = 2;
        // Equal weights stand unless the colorants give a positive sum. Elements 3 to 5 are
        // divided by that sum so the weights add up to 1: 0.1, 0.3, 0.1 become 0.2, 0.6, 0.2.
        t.luminance = {0.33333334f, 0.33333334f, 0.33333334f};
        if (auto c = p.colorants()) {
          const double sum = (*c)[3] + (*c)[4] + (*c)[5];
          if (sum > 0) {
            t.luminance = {static_cast<float>((*c)[3] / sum), static_cast<float>((*c)[4] / sum),
                           static_cast<float>((*c)[5] / sum)};
          }
        }
      } else if (!cicp && has_linear_curves(p)) {
        source = p.linearised();
      } else {
        source = p;
        t.kind = 0;
      }
    }
    TREVANOKE_ASSIGN_OR_RETURN(t.transform, working_space_transform(source, type));
    TREVANOKE_ASSIGN_OR_RETURN(DecodedImage image, read_oriented_pixels(raster, path));
    TREVANOKE_ASSIGN_OR_RETURN(base::Image3F working, transform_raster_pixels(t, image, nullptr));
    // The scaling must precede the shoulder, which then sees the multiplied values: a sample of
    // 0.5 with a peak of 4 reaches it as 2.0.
    scale_image(working, raster.peak);
    shoulder_image(working, false);
    return prophoto_to_srgb8(working);
  }
  // Ordinary SDR images: the ICC profile straight to sRGB, or the samples taken as sRGB.
  std::optional<RowTransform> transform;
  std::size_t channels = 3;
  const bool sixteen = type.sample != SampleType::kU8;
  // A transform that can't be made, or a grey profile on a colour image, leaves `transform` empty,
  // and the samples are then taken as sRGB.
  if (raster.icc_profile) {
    const IccProfile& p = *raster.icc_profile;
    const auto precision = sixteen ? RowTransform::Precision::kU16 : RowTransform::Precision::kU8;
    if (p.space() == ProfileSpace::kRgb) {
      auto t = RowTransform::create(p, IccProfile::srgb(), 3, precision);
      if (t) transform = std::move(*t);
    } else if (p.space() == ProfileSpace::kGrey && is_grey(type)) {
      auto t = RowTransform::create(p, IccProfile::srgb(), 1, precision);
      if (t) {
        transform = std::move(*t);
        channels = 1;
      }
    }
  }
  TREVANOKE_ASSIGN_OR_RETURN(DecodedImage image, read_oriented_pixels(raster, path));
  Srgb8Image out;
  out.width = image.width();
  out.height = image.height();
  if (!transform && image.type() == kRgb8) {
    // Already 8-bit RGB taken as sRGB: the decoded rows are the result.
    out.pixels = std::move(std::get<base::Plane<std::uint8_t>>(image.samples()));
    return out;
  }
  // Every row is written below.
  TREVANOKE_ASSIGN_OR_RETURN(
      out.pixels, base::Plane<std::uint8_t>::create(std::size_t{out.width} * 3, out.height));
  const std::size_t w = image.width();
  (void)base::parallel_for(image.height(), [&](std::size_t y) {
    std::uint8_t* o = out.pixels.row(y);
    if (!transform) {
      row_to_rgb8(image, y, o);
      return;
    }
    if (sixteen) {
      // Each thread keeps its buffers from row to row, so resizing rarely allocates.
      thread_local std::vector<std::uint16_t> in, res;
      in.resize(w * channels);
      res.resize(w * 3);
      row_to_u16(image, y, channels, in.data());
      transform->run(in.data(), res.data(), w);
      // Scales 0..65535 to 0..255 with rounding: 32768 gives 8388607 / 65535 = 128, and 65535
      // gives 255. The largest sum, 16744192, fits in 32 bits.
      for (std::size_t i = 0; i < w * 3; ++i) {
        o[i] = static_cast<std::uint8_t>((static_cast<std::uint32_t>(res[i]) * 255u + 32767u) /
                                         65535u);
      }
    } else {
      thread_local std::vector<std::uint8_t> in;
      in.resize(w * channels);
      row_to_u8(image, y, channels, in.data());
      transform->run(in.data(), o, w);
    }
  });
  return out;
}

}  // namespace trevanoke::decode
