/*
 * Turns a rendered image file into a DevelopedPhoto. The full open decodes the pixels, builds the
 * description from EXIF facts, attaches infrared and HDR light, and then runs an unrender step
 * that takes display values back through the inverse of the default tone curve.
 * describe_rendered_photo builds the same kind of record from the header alone, and
 * rendered_open_cost estimates the memory of an open beforehand. The forward and inverse tone
 * functions share one curve and one per-pixel scheme, so a change to either has to be matched in
 * the other.
 */
#include "trevanoke/decode/rendered_open.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "trevanoke/base/file_read.h"
#include "trevanoke/base/pool.h"
#include "trevanoke/decode/metadata.h"
#include "trevanoke/decode/raster/decoded_image.h"
#include "trevanoke/decode/raster/gain_map_metadata.h"
#include "trevanoke/decode/raster/raster_image.h"
#include "trevanoke/decode/raster/rendered_photo.h"
#include "trevanoke/model/crop_frame.h"
#include "trevanoke/model/default_tone_curve.h"
#include "trevanoke/tiff/ifd_reader.h"
#include "trevanoke/tiff/tiff_reader.h"

namespace trevanoke::decode {

namespace {

constexpr uint16_t kTagLensModel = 42036;
constexpr std::size_t kMaxFactText = 256;

// The camera facts a rendered photo's EXIF gives.
struct CameraFacts {
  std::string make, model, lens;
  float iso = 0, exposure_time = 0, f_number = 0, focal_length = 0, focal_length_35mm = 0;
};

std::optional<std::string> entry_text(tiff::IfdReader& reader, const tiff::IfdMap& ifd,
                                      uint16_t tag) {
  const auto it = ifd.find(tag);
  if (it == ifd.end()) return std::nullopt;
  return ifd_entry_text(reader, it->second, kMaxFactText);
}

// Takes the first value of the entry. A missing, unreadable or empty entry gives 0 and so does a
// negative value, so 0 stands for "not known" in the facts.
float entry_float(tiff::IfdReader& reader, const tiff::IfdMap& ifd, uint16_t tag) {
  const auto it = ifd.find(tag);
  if (it == ifd.end()) return 0;
  const auto values = tiff::entry_as_floats(reader, it->second);
  return values && !values->empty() ? std::max((*values)[0], 0.0f) : 0.0f;
}

// Make and model from IFD0, lens and shot values from the EXIF directory; whatever cannot be read
// stays empty or 0.
CameraFacts read_camera_facts(tiff::IfdReader& reader) {
  CameraFacts facts;
  auto ifd0 = tiff::read_ifd(reader, reader.first_ifd_offset);
  if (!ifd0) return facts;
  facts.make = entry_text(reader, *ifd0, tiff::kTagMake).value_or("");
  facts.model = entry_text(reader, *ifd0, tiff::kTagModel).value_or("");
  const auto pointer = ifd0->find(tiff::kTagExifIfd);
  // The pointer is followed just when its type can hold a directory offset; otherwise the make and
  // model already read are still returned.
  if (pointer == ifd0->end() || (pointer->second.field_type != tiff::kTypeLong &&
                                 pointer->second.field_type != tiff::kTypeIfd)) {
    return facts;
  }
  auto exif = tiff::read_ifd(reader, pointer->second.offset(reader.order()));
  if (!exif) return facts;
  facts.lens = entry_text(reader, *exif, kTagLensModel).value_or("");
  facts.iso = entry_float(reader, *exif, tiff::kTagIsoSpeedRatings);
  facts.exposure_time = entry_float(reader, *exif, tiff::kTagExposureTime);
  facts.f_number = entry_float(reader, *exif, tiff::kTagFNumber);
  facts.focal_length = entry_float(reader, *exif, tiff::kTagFocalLength);
  facts.focal_length_35mm = entry_float(reader, *exif, tiff::kTagFocalLength35mm);
  return facts;
}

// A non-empty block from the decoder wins; a null or empty one falls back to the file itself. The
// reader works on a view of the block, so the block must stay alive until the facts have been
// copied out as strings and numbers.
CameraFacts camera_facts_of(const std::filesystem::path& path, const std::vector<uint8_t>* block) {
  if (block != nullptr && !block->empty()) {
    const base::ByteView bytes(block->data(), block->size());
    auto reader = tiff::open_tiff_header(std::make_unique<tiff::BufferSource>(bytes), 0);
    if (!reader) return {};
    reader->known_length = block->size();
    return read_camera_facts(*reader);
  }
  // TIFF files keep their EXIF in their own structure.
  auto reader = tiff::open_tiff_header_file(path.string(), 0);
  return reader ? read_camera_facts(*reader) : CameraFacts{};
}

// The format of the file's content, or of its extension when the content is not recognised.
uint8_t rendered_format_of(const std::filesystem::path& path) {
  // Twelve bytes reach the end of the longest patterns below: "WEBP" and the ftyp brand both
  // occupy bytes 8 to 11.
  std::array<uint8_t, 12> head{};
  std::size_t n = 0;
  if (auto file = base::open_regular_file(path, base::kAnyFileSize)) {
    // A failed read leaves n at 0, so no signature matches and the extension decides.
    n = file->read_full(head).value_or(0);
  }
  const auto starts = [&](std::initializer_list<uint8_t> sig, std::size_t at = 0) {
    // The check against n keeps the zero fill of a short file from passing as content; the JPEG XL
    // container signature itself begins with zeros.
    return n >= at + sig.size() && std::equal(sig.begin(), sig.end(), head.begin() + at);
  };
  using model::RasterFormat;
  const auto code = [](RasterFormat f) { return static_cast<uint8_t>(f); };
  if (starts({0xFF, 0xD8, 0xFF})) return code(RasterFormat::kJpeg);
  if (starts({0x89, 'P', 'N', 'G'})) return code(RasterFormat::kPng);
  // Both byte orders are accepted, each as classic TIFF (2A) and as BigTIFF (2B).
  if (starts({'I', 'I', 0x2A, 0x00}) || starts({'M', 'M', 0x00, 0x2A}) ||
      starts({'I', 'I', 0x2B, 0x00}) || starts({'M', 'M', 0x00, 0x2B})) {
    return code(RasterFormat::kTiff);
  }
  if (starts({'R', 'I', 'F', 'F'}) && starts({'W', 'E', 'B', 'P'}, 8)) {
    return code(RasterFormat::kWebp);
  }
  // JPEG XL comes either as a bare codestream (FF 0A) or inside a box container.
  if (starts({0xFF, 0x0A}) || starts({0, 0, 0, 0x0C, 'J', 'X', 'L', ' '})) {
    return code(RasterFormat::kJpegXl);
  }
  // Bytes 4 to 7 name the box and the next four its major brand. Brands other than the two AVIF
  // ones count as HEIF. If the file ends before the brand, the view sees the zero fill, still
  // within the array.
  if (starts({'f', 't', 'y', 'p'}, 4)) {
    const std::string_view brand(reinterpret_cast<const char*>(head.data()) + 8, 4);
    if (brand == "avif" || brand == "avis") return code(RasterFormat::kAvif);
    return code(RasterFormat::kHeif);
  }
  return model::image_format_from_path(path.string());
}

// The default rendering tone as a piecewise linear function through its 1025 points.
float tone_forward(float x) {
  const auto& curve = model::default_tone_curve();
  if (x <= curve.front().x) return curve.front().y;
  if (x >= curve.back().x) return curve.back().y;
  // The two range checks above guarantee a knot on each side, so hi is neither begin nor end.
  // upper_bound also makes hi->x greater than x while lo->x is not, so the divisor below is
  // positive.
  const auto hi = std::upper_bound(curve.begin(), curve.end(), x,
                                   [](float v, const model::CurvePoint& p) { return v < p.x; });
  const auto lo = hi - 1;
  const float t = (x - lo->x) / (hi->x - lo->x);
  return lo->y + t * (hi->y - lo->y);
}

// The curve applied to the largest and smallest channel; the middle one keeps its place between
// them, so the colour keeps its hue.
Rgb hue_preserving(Rgb p, float (*curve)(float)) {
  std::array<int, 3> order{0, 1, 2};
  std::sort(order.begin(), order.end(), [&](int a, int b) { return p[a] < p[b]; });
  // For channels 0.2, 0.4 and 0.6 and a curve giving 0.1 for 0.2 and 0.8 for 0.6, the middle
  // channel lies halfway and becomes 0.45. Because this fraction is kept, running the inverse
  // curve the same way recovers the middle channel too. A grey has hi equal to lo, so the division
  // is skipped and the three channels take the same value.
  const float lo = p[order[0]], mid = p[order[1]], hi = p[order[2]];
  const float new_lo = curve(lo), new_hi = curve(hi);
  Rgb out;
  out[order[0]] = new_lo;
  out[order[2]] = new_hi;
  out[order[1]] = hi > lo ? new_lo + (new_hi - new_lo) * ((mid - lo) / (hi - lo)) : new_hi;
  return out;
}

// Finiteness is tested first because clamp would let NaN through. Positive infinity therefore
// becomes 0, not 1.
float unit(float v) {
  return std::isfinite(v) ? std::clamp(v, 0.0f, 1.0f) : 0.0f;
}

// Refusals of the rendered decoder (unsupported features, unusable gain maps) are development
// errors; every other failure keeps its sentence and kind.
DecodeError rendered_error(const base::Error& e) {
  if (e.kind == base::ErrorKind::kUnsupported) return develop_error(e.message);
  return DecodeError(e);
}

// The brightest light a gain map can give a white of the base image: its largest boost, in
// linear units of SDR white.
float stated_gain_map_peak(const GainMapMetadata& metadata) {
  // Channel maxima are in log2 units: 1.5, 2 and 1 give a peak of 2² = 4. Starting from 0 means
  // that maxima below zero still give 1, and a maximum too large for exp2 falls back to 1 as well.
  float most = 0;
  for (const GainMapChannel& c : metadata.channels) most = std::max(most, c.gain_map_max);
  const float peak = std::exp2(most);
  return std::isfinite(peak) ? std::max(peak, 1.0f) : 1.0f;
}

}  // namespace

PhotoDescription raster_photo_description(const std::filesystem::path& path, uint32_t width,
                                          uint32_t height, bool linear_hdr_scan,
                                          const std::vector<uint8_t>* exif_block) {
  const CameraFacts facts = camera_facts_of(path, exif_block);
  PhotoDescription d;
  // The untrimmed strings are kept beside the trimmed ones, so both the file's exact spelling and
  // a tidy name are available.
  d.make_as_written = facts.make;
  d.model_as_written = facts.model;
  d.make = std::string(tiff::trim_unicode_space(facts.make));
  d.model = std::string(tiff::trim_unicode_space(facts.model));
  d.lens_name = std::string(tiff::trim_unicode_space(facts.lens));
  d.iso = facts.iso;
  d.exposure_time = facts.exposure_time;
  d.f_number = facts.f_number;
  d.focal_length = facts.focal_length;
  d.focal_length_35mm = facts.focal_length_35mm;
  d.image_size = {width, height};
  // A rendered file has no separate sensor area: sensor size, image size and crop all use the size
  // passed in. Unit gains and an identity matrix below keep the colour data neutral.
  d.sensor_size = {width, height};
  d.default_crop = {width, height, 0, 0};
  d.gains = {1, 1, 1};
  d.daylight_gains = {1, 1, 1};
  d.colour_matrix = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  d.xyz_to_camera = {};
  d.rendered = true;
  d.rendered_format = rendered_format_of(path);
  d.linear_hdr_scan = linear_hdr_scan;
  start_shared_state(d);
  return d;
}

float inverse_default_tone_curve(float y) {
  const auto& curve = model::default_tone_curve();
  // Written as a negated comparison because every comparison with NaN is false; a plain y <= front
  // test would let NaN reach the search.
  if (!(y > curve.front().y)) return curve.front().x;  // NaN included
  if (y >= curve.back().y) return curve.back().x;
  // lower_bound needs the curve's y values in non-decreasing order. Between knots (0.20, 0.50) and
  // (0.22, 0.54), y = 0.51 gives t = 0.25 and x = 0.205. On a flat stretch the first knot that has
  // the value is taken, so the smallest matching input is returned.
  const auto hi = std::lower_bound(curve.begin(), curve.end(), y,
                                   [](const model::CurvePoint& p, float v) { return p.y < v; });
  const auto lo = hi - 1;
  // Keeps the division below from dividing by zero.
  if (hi->y == lo->y) return hi->x;
  const float t = (y - lo->y) / (hi->y - lo->y);
  return lo->x + t * (hi->x - lo->x);
}

Rgb render_default_tone(Rgb p) {
  return hue_preserving({unit(p[0]), unit(p[1]), unit(p[2])}, tone_forward);
}

Rgb unrender_default_tone(Rgb p) {
  return hue_preserving({unit(p[0]), unit(p[1]), unit(p[2])}, inverse_default_tone_curve);
}

void unrender_image_pixels(DevelopedPhoto& photo) {
  PixelStore& store = photo.image.pixels;
  if (!store.is_dense()) {
    // Make a shared or overridden store the photo's own before changing it.
    const std::size_t w = store.width(), h = store.height();
    auto own = base::Image3F::create(w, h);
    // Without memory for the copy the photo stays as it was and its store stays non-dense, which
    // open_rendered_photo_with_unrender then reports as an error.
    if (!own) return;
    for (std::size_t i = 0; i < w * h; ++i) {
      const Rgb p = store.pixel_at(i);
      // pixel_at counts row by row, so i / w is the row and i % w the column: with w = 100, pixel
      // 250 is row 2, column 50. For a zero width the loop body is not entered, so nothing is
      // divided by it.
      for (std::size_t c = 0; c < 3; ++c) own->row(c, i / w)[i % w] = p[c];
    }
    store = PixelStore(std::move(*own));
  }
  // Taken after the replacement above, since a pointer fetched earlier would not refer to the new
  // image.
  base::Image3F& image = *store.dense();
  const std::size_t width = image.width();
  (void)base::parallel_for(image.height(), [&](std::size_t y) {
    // Channels are separate planes, and each task touches one row of each, so the tasks share no
    // samples.
    float* r = image.row(0, y);
    float* g = image.row(1, y);
    float* b = image.row(2, y);
    for (std::size_t x = 0; x < width; ++x) {
      const Rgb out = unrender_default_tone({r[x], g[x], b[x]});
      r[x] = out[0];
      g[x] = out[1];
      b[x] = out[2];
    }
  });
}

DecodeResult<DevelopedPhoto> describe_rendered_photo(const std::filesystem::path& path) {
  // The facts come from the header: the pixel data is not read.
  Result<RasterImage> raster = describe_raster(path.string());
  if (!raster) return std::unexpected(rendered_error(raster.error()));
  if (raster->unsupported_feature)
    return std::unexpected(develop_error(unsupported_feature_error(*raster->unsupported_feature)));
  auto [width, height] = raster->decoder->dimensions();
  // The decoder reports the size as coded. With a quarter-turn orientation, 6000 × 4000 is
  // described as 4000 × 6000.
  if (orientation_swaps_axes(raster->orientation)) std::swap(width, height);
  const std::optional<std::vector<uint8_t>> exif = raster->decoder->exif();
  DevelopedPhoto photo;
  photo.description = raster_photo_description(path, width, height, raster->linear_hdr_scan,
                                               exif ? &*exif : nullptr);
  // HDR light, of a colour description or a gain map, with the peak the file states: the
  // measured peak is the pixels'. (A 16-bit image's infrared page is part of its pixels, not of
  // its description.)
  if (raster->colour.present()) {
    // A colour description takes precedence: the gain map is looked at when there is none. The
    // last field is the from_gain_map flag that the full open fills from the decoded light.
    photo.description.hdr_description =
        HdrDescription{raster->peak, light_transfer(raster->colour), 0};
  } else if (raster->gain_map) {
    photo.description.hdr_description =
        HdrDescription{stated_gain_map_peak(raster->gain_map->metadata), 2, 1};
  }
  photo.image.width = width;
  photo.image.height = height;
  return photo;
}

DecodeResult<DevelopedPhoto> open_rendered_photo(const std::filesystem::path& path,
                                                 const base::CancelFlag* cancel) {
  return open_rendered_photo_with_unrender(path, cancel, [](DevelopedPhoto& photo) {
    // The built-in step has no failure of its own to return, so success is reported here and the
    // dense check after the callback catches a store it could not convert.
    unrender_image_pixels(photo);
    return base::Status{};
  });
}

DecodeResult<DevelopedPhoto> open_rendered_photo_with_unrender(const std::filesystem::path& path,
                                                               const base::CancelFlag* cancel,
                                                               const UnrenderPixels& unrender,
                                                               uint32_t long_side) {
  Result<RenderedPhoto> decoded = decode_rendered_photo(path.string(), cancel, long_side);
  if (!decoded) return std::unexpected(rendered_error(decoded.error()));
  RenderedPhoto& rendered = *decoded;

  DevelopedPhoto photo;
  // The description takes the full size, while the image below takes the decoded size. With a
  // reduced decode the two differ, for example 6000 × 4000 against 1500 × 1000, so code that walks
  // pixels must use the image's size.
  photo.description =
      raster_photo_description(path, rendered.full_width, rendered.full_height,
                               rendered.linear_hdr_scan, rendered.exif ? &*rendered.exif : nullptr);
  DevelopedImage& image = photo.image;
  image.width = rendered.width;
  image.height = rendered.height;
  image.pixels = PixelStore(std::move(rendered.pixels));
  image.infrared = std::move(rendered.infrared);
  image.has_infrared = image.infrared != nullptr;
  // Checked before the unrender step, so the callback can rely on the stated size matching the
  // store.
  if (image.pixels.width() != image.width || image.pixels.height() != image.height) {
    return decode_fail(DecodeErrorKind::kCorrupt, "Could not decode the image");
  }

  if (rendered.light) {
    // The light must have the same dimensions as the pixels, so that one position addresses the
    // same spot in both.
    if (rendered.light->pixels.width() != image.width ||
        rendered.light->pixels.height() != image.height) {
      return decode_fail(DecodeErrorKind::kCorrupt, "Could not decode the HDR image");
    }
    // Read from the light before the move below empties rendered.light.
    photo.description.hdr_description = HdrDescription{
        rendered.light->peak, rendered.light->transfer, uint8_t{rendered.light->from_gain_map}};
    image.light = std::move(rendered.light);
  }

  // Runs once the description, infrared and light are in place, so a custom callback sees the
  // whole photo. It must leave a dense store behind, or the open is refused.
  if (auto done = unrender(photo); !done) return std::unexpected(DecodeError(done.error()));
  if (!image.pixels.is_dense()) {
    return decode_fail(DecodeErrorKind::kCorrupt, "Could not decode the image");
  }
  // The finished pixels move, without a copy, into a shared read-only image. Code that changes
  // them later must first make its own copy, as unrender_image_pixels does.
  image.pixels =
      PixelStore(std::make_shared<const base::Image3F>(std::move(*image.pixels.dense())));
  return photo;
}

DecodeResult<RenderedOpenCost> rendered_open_cost(const std::filesystem::path& path,
                                                  uint32_t long_side) {
  Result<RasterReadCost> read = raster_read_cost(path.string(), long_side);
  if (!read) return std::unexpected(rendered_error(read.error()));
  RenderedOpenCost cost;
  cost.width = read->width;
  cost.height = read->height;
  cost.factor = read->factor;
  cost.hdr_light = read->gain_map;
  const auto [w, h] = reduced_size(read->width, read->height, read->factor);
  // Three floats a pixel in the working space.
  constexpr uint64_t kWorkingBytes = 12;
  // Widened to 64 bits before multiplying, so large images do not overflow. A reduced size of 1500
  // × 1000 adds 18,000,000 bytes to the raster decode's own figure.
  cost.bytes = read->bytes + uint64_t{w} * h * kWorkingBytes;
  return cost;
}

}  // namespace trevanoke::decode
