/*
 * Opens a photo into working-space pixels, with HDR light and an infrared page beside them where
 * the file has them. decode_rendered_photo first gathers what it needs from the decoder, then
 * picks a road. Upright integer images with a matrix-and-curves profile are converted by a second
 * thread while decoding goes on; the others are read whole, turned, and converted according to
 * their colour description, gain map or scan marker. Both roads use up the decoder, so size, EXIF
 * and colour type are taken beforehand.
 */
#include "trevanoke/decode/raster/rendered_photo.h"

#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "trevanoke/base/pool.h"
#include "trevanoke/decode/raster/general_decoders.h"
#include "trevanoke/decode/raster/raster_preview.h"
#include "trevanoke/decode/raster/working_space.h"

namespace trevanoke::decode {

// Cleans each sample before measuring it, so an infinity can't become the peak. Negative samples
// are kept, but the peak starts at 0: samples of -0.5, NaN and 3.2 are stored as -0.5, 0 and 3.2,
// with a peak of 3.2.
std::shared_ptr<const LightImage> make_rgb_float_image(base::Image3F pixels, std::uint8_t transfer,
                                                       bool from_gain_map) {
  auto light = std::make_shared<LightImage>();
  float peak = 0;
  for (std::size_t c = 0; c < 3; ++c) {
    for (std::size_t y = 0; y < pixels.height(); ++y) {
      float* row = pixels.row(c, y);
      for (std::size_t x = 0; x < pixels.width(); ++x) {
        if (!std::isfinite(row[x])) row[x] = 0;
        peak = std::max(peak, row[x]);
      }
    }
  }
  light->pixels = std::move(pixels);
  light->peak = peak;
  light->transfer = transfer;
  light->from_gain_map = from_gain_map;
  return light;
}

namespace {

// The ordinary SDR road for integer samples of a matrix-and-curves source: bands of rows are
// converted to the working space on the pool while the decoder goes on with the next ones.
Result<base::Image3F> convert_while_decoding(RasterImage& raster, const MatrixShaper& shaper,
                                             const std::string& path,
                                             const base::CancelFlag* cancel) {
  const auto [width, height] = raster.decoder->dimensions();
  TREVANOKE_ASSIGN_OR_RETURN(base::Image3F out, base::Image3F::create(width, height));
  advise_huge_pages(out);
  const ShaperConverter converter(shaper, raster.decoder->colour_type().sample);
  // The mutex guards `view`, `ready` and `finished`. `converted` is written by the worker alone
  // and read by this thread only after the join, so it needs no lock.
  std::mutex mutex;
  std::condition_variable wake;
  std::optional<RowsView> view;
  std::uint32_t ready = 0;
  bool finished = false;
  Status converted;
  std::thread worker([&] {
    std::uint32_t done = 0;
    while (true) {
      std::unique_lock lock(mutex);
      wake.wait(lock, [&] { return ready > done || finished; });
      // A snapshot is taken under the lock and the conversion runs without it, so the decoder can
      // publish more rows meanwhile.
      const std::uint32_t upto = ready;
      const bool last = finished;
      const std::optional<RowsView> rows = view;
      lock.unlock();
      if (upto > done) {
        // After a failed band, later bands are only counted as done, which lets the worker run on
        // to its normal end.
        if (rows && converted) {
          // `out` was sized from the dimensions given before decoding, so rows that disagree with
          // it are refused before anything is written.
          if (rows->width != out.width() || upto > out.height()) {
            converted = base::fail(ErrorKind::kCorrupt, "The image is not the size it says");
          } else {
            converted = converter.convert(*rows, done, upto, out, cancel);
          }
        }
        done = upto;
      } else if (last) {
        return;
      }
    }
  });
  auto image = raster.decoder->read_image_progressively([&](const RowsView& rows, std::uint32_t n) {
    {
      std::lock_guard lock(mutex);
      view = rows;
      // The row count never goes backwards, even if a call reports fewer rows than an earlier one.
      ready = std::max(ready, n);
    }
    wake.notify_one();
  });
  {
    // Set on failed decodes too; otherwise the worker would wait for ever and the join below would
    // not return.
    std::lock_guard lock(mutex);
    finished = true;
  }
  wake.notify_one();
  // Joined before the decoder is released, so no rows are still being read when it goes. A
  // decoding error is then reported ahead of a conversion error.
  worker.join();
  raster.decoder.reset();
  if (!image) return std::unexpected(read_failure(path, image.error()));
  if (!converted) return std::unexpected(converted.error());
  if (image->width() != out.width() || image->height() != out.height()) {
    return base::fail(ErrorKind::kCorrupt, "The image is not the size it says");
  }
  return out;
}

}  // namespace

Result<RenderedPhoto> decode_rendered_photo(const std::string& path, const base::CancelFlag* cancel,
                                            std::uint32_t long_side) {
  TREVANOKE_ASSIGN_OR_RETURN(RasterImage raster, decode_raster(path, false, 0));
  if (raster.unsupported_feature) {
    return base::fail(ErrorKind::kUnsupported,
                      unsupported_feature_error(*raster.unsupported_feature));
  }
  const auto [width, height] = raster.decoder->dimensions();
  const std::uint32_t factor = reduction_for_long_side(width, height, long_side);
  const ColourType type = raster.decoder->colour_type();
  RenderedPhoto photo;
  // Sizes are reported upright: a 6000 × 4000 image whose orientation swaps the axes has a full
  // size of 4000 × 6000.
  const bool swaps = orientation_swaps_axes(raster.orientation);
  photo.full_width = swaps ? height : width;
  photo.full_height = swaps ? width : height;
  // The infrared page is looked for at the full coded size, then reduced and turned like the
  // picture so the two still line up. It is optional: if reducing or turning it fails, the photo
  // opens without it.
  if (!raster.colour.present() && !raster.gain_map && type == kRgb16) {
    std::optional<base::Plane16> plane =
        raster.file ? read_infrared_page(*raster.file, width, height)
                    : read_infrared_page(ByteView(*raster.bytes), width, height);
    if (plane && factor > 1) {
      auto image = reduce_image(
          DecodedImage::from_samples(width, height, kGrey16, std::move(*plane)), factor);
      // A moved-from optional still counts as holding a value, so it is emptied here; a failed
      // reduction then leaves no plane.
      plane.reset();
      if (image) plane = std::move(std::get<base::Plane16>(image->samples()));
    }
    if (plane) {
      auto turned = orient_plane(*plane, 1, raster.orientation);
      if (turned) photo.infrared = std::make_shared<const base::Plane16>(std::move(*turned));
    }
  }
  // Everything below reads the reduced image as the image.
  raster.decoder = reduced_decoder(std::move(raster.decoder), factor);
  // Noted now for the gain map, which is decoded after the decoder has gone. This is the size
  // before turning, unlike photo.width and photo.height on the road that turns the image.
  const auto [reduced_width, reduced_height] = raster.decoder->dimensions();
  if (cancel != nullptr && cancel->is_cancelled()) {
    return base::fail(ErrorKind::kCancelled, "Opening cancelled");
  }
  photo.linear_hdr_scan = raster.linear_hdr_scan;
  photo.orientation = raster.orientation;
  if (raster.icc_profile) photo.icc_profile = raster.icc_profile->to_bytes();
  photo.exif = raster.decoder->exif();
  photo.container = raster.container;

  const IccProfile profile = raster.icc_profile ? *raster.icc_profile : IccProfile::srgb();
  // Bands are written to the rows they came from, so this road takes only images that need no
  // turning. A grey input or a profile without a shaper falls through with the decoder still
  // unread.
  if (!raster.colour.present() && !raster.gain_map && !raster.linear_hdr_scan &&
      raster.orientation == 0 && type.sample != SampleType::kF32) {
    TREVANOKE_ASSIGN_OR_RETURN(WorkingTransform transform, working_space_transform(profile, type));
    if (transform.shaper && !transform.grey_input) {
      if (transform.fell_back_to_srgb) photo.notes.push_back(kProfileFallbackNote);
      TREVANOKE_ASSIGN_OR_RETURN(photo.pixels,
                                 convert_while_decoding(raster, *transform.shaper, path, cancel));
      photo.width = photo.pixels.width();
      photo.height = photo.pixels.height();
      return photo;
    }
  }
  TREVANOKE_ASSIGN_OR_RETURN(DecodedImage image, read_oriented_pixels(raster, path));
  photo.width = image.width();
  photo.height = image.height();

  // Adds the fallback note itself; the band road above adds its own and returns, so a photo gets
  // the note once.
  const auto sdr_pixels = [&]() -> Result<base::Image3F> {
    RasterTransform t;
    TREVANOKE_ASSIGN_OR_RETURN(t.transform, working_space_transform(profile, image.type()));
    if (t.transform.fell_back_to_srgb) photo.notes.push_back(kProfileFallbackNote);
    return transform_raster_pixels(t, image, cancel);
  };

  if (raster.colour.present()) {
    TREVANOKE_ASSIGN_OR_RETURN(base::Image3F light, image_to_rgb_f32(raster.colour, image, cancel));
    // Copied before the light is cleaned, so only the light has its non-finite samples set to 0.
    TREVANOKE_ASSIGN_OR_RETURN(photo.pixels, light.copy());
    photo.light = make_rgb_float_image(std::move(light), light_transfer(raster.colour), false);
  } else if (raster.gain_map) {
    auto map = decode_gain_map(*raster.gain_map, ByteView(*raster.bytes), raster.orientation,
                               reduced_width, reduced_height);
    if (!map) return base::fail(ErrorKind::kUnsupported, unsupported_feature_error(map.error()));
    // The light made over the base, and the map let go, before the SDR pixels are made.
    TREVANOKE_ASSIGN_OR_RETURN(base::Image3F light, gain_map_base_pixels(profile, image, cancel));
    TREVANOKE_TRY(apply_gain_map_in_place(light, *map, raster.gain_map->metadata, cancel));
    map = GainMapResult<DecodedGainMap>();
    auto matrix = profile_to_working_matrix(profile);
    if (!matrix) {
      return base::fail(ErrorKind::kUnsupported, unsupported_feature_error(kTableProfileGainMap));
    }
    apply_matrix(light, *matrix);
    photo.light = make_rgb_float_image(std::move(light), 2, true);
    TREVANOKE_ASSIGN_OR_RETURN(photo.pixels, sdr_pixels());
  } else if (raster.linear_hdr_scan) {
    TREVANOKE_ASSIGN_OR_RETURN(Matrix3 m, srgb_to_prophoto_matrix());
    TREVANOKE_ASSIGN_OR_RETURN(photo.pixels,
                               image_to_rgb_f32(RasterColour::linear_matrix(m), image, cancel));
  } else {
    TREVANOKE_ASSIGN_OR_RETURN(photo.pixels, sdr_pixels());
  }
  // The light has to match the pixels sample for sample in size, whichever road made it.
  if (photo.light && (photo.light->pixels.width() != photo.width ||
                      photo.light->pixels.height() != photo.height)) {
    return base::fail(ErrorKind::kCorrupt, raster.gain_map ? "Could not decode the gain map"
                                                           : "Could not decode the HDR image");
  }
  // The developed photo record (the description from the EXIF facts, the light attached with
  // its HDR description, the pixels unrendered to scene light and shared) is assembled by
  // open_rendered_photo (rendered_open.h).
  return photo;
}

}  // namespace trevanoke::decode
